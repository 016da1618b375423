// The RTSP outlet's mount points, /ID for every tile of the hub and none
// for a removed one. A tile's media is made when its first client comes and
// shared by the rest: it takes the tile's access units (so an on-demand
// channel opens for it) and lets them go once the last client has left.
// The main loop's own.
#pragma once

#include <gst/rtsp-server/rtsp-server.h>

#include <set>
#include <string>

class TileHub;

// The role a right password's token carries, which every media admits.
constexpr const char* kRtspRole = "viewer";

class RtspMounts {
public:
    // points: the server's; roles: whether a media admits only kRtspRole.
    RtspMounts(TileHub* hub, GstRTSPMountPoints* points, bool roles)
        : hub_(hub), points_(points), roles_(roles) {}
    // On the main loop: the mounts follow the tiles.
    void Sync();

private:
    TileHub* hub_;
    GstRTSPMountPoints* points_;
    const bool roles_;
    std::set<std::string> mounted_;  // tile ids
};
