// Basic authentication for the RTSP outlet: the gateway's password, checked
// as the HTTP server checks it, under the HTTP server's guessing limit. A
// GstRTSPAuth of its own kind; no state but what it is made with.
#pragma once

#include <gst/rtsp-server/rtsp-server.h>

#include <string>

class GuessLimit;

struct RtspLogin {
    std::string credentials;  // "USER:PASS"
    GuessLimit* guesses;
};

// Gives a request with the right password the token, any other none (a
// 401 with the challenge). The login and the token must outlive it.
GstRTSPAuth* MakeRtspAuth(const RtspLogin* login, GstRTSPToken* token);
