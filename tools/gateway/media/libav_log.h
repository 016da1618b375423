// libavformat's and libavcodec's own lines (warnings and errors about the
// streams they mux and decode) go to the gateway's log, as lines of the
// kind "libav" with its throttle, instead of stderr, where a broken or
// hostile stream could make one for every frame. No state of its own.
#pragma once

// Before the first stream is muxed or decoded.
void RouteLibavLines();
