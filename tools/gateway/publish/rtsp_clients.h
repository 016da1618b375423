// The RTSP outlet's clients: each connection counted at once against the
// outlet's bounds (so many in all, so many from one client), its first play
// logged, and the connections over a bound, or that have not played in
// time, closed on the main loop's next tick. gst-rtsp-server's threads call
// in; one lock guards the table.
#pragma once

#include <gst/rtsp-server/rtsp-server.h>

#include <chrono>
#include <map>
#include <string>

#include "common/mutex.h"

// The client's address (empty when unknown) into *address, and its peer as
// the log writes it: "192.0.2.1:5000", "[2001:db8::1]:5000".
std::string RtspClientPeer(GstRTSPClient* client, std::string* address);

class RtspClients {
public:
    // Counts the server's clients from now on; the table must outlive it.
    void Follow(GstRTSPServer* server);
    // On the main loop: closes the connections over a bound or past their
    // time to play.
    void CloseRefused(GstRTSPServer* server) EXCLUDES(lock_);

private:
    struct Client {
        std::string address, peer;  // the address as the bounds count it (ClientKey)
        std::chrono::steady_clock::time_point since;
        bool playing = false, refused = false;
    };

    static void OnConnected(GstRTSPServer* server, GstRTSPClient* client, gpointer data);
    static void OnClosed(GstRTSPClient* client, gpointer data);
    static void OnPlayRequest(GstRTSPClient* client, GstRTSPContext* context, gpointer data);
    void Count(GstRTSPClient* client) EXCLUDES(lock_);
    void Forget(GstRTSPClient* client) EXCLUDES(lock_);
    void Played(GstRTSPClient* client, GstRTSPContext* context) EXCLUDES(lock_);
    // Whether the connection is to be closed now; logs a late one.
    bool Refused(GstRTSPClient* client) EXCLUDES(lock_);

    Mutex lock_;
    std::map<GstRTSPClient*, Client> clients_ GUARDED_BY(lock_);
    std::map<std::string, int> perAddress_ GUARDED_BY(lock_);
};
