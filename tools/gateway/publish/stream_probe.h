// Whether a media server shows a stream to a new player: the check that
// finds a push the server no longer serves. nginx keeps a push that was
// connected before a reload on its old, draining worker, which takes every
// byte but serves only the players it had; new players reach the new
// worker, which has no such stream. Blocking, bounded by its limit.
#pragma once

#include <chrono>
#include <string>

// For rtmp:// URLs: plays the stream and waits up to `limit` for its first
// tag (a live stream's metadata comes at once). False when none comes.
bool RtmpStreamShown(const std::string& url, std::chrono::milliseconds limit);
