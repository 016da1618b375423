// What both sources do with a started viewing connection: read the phone
// protocol's stream off it and hand every whole frame to a tile, until the
// stream breaks, stops delivering frames, or its owner ends it.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include "common/connection.h"
#include "gateway/hub/tile_hub.h"

// How often a source's blocking waits look at the stop flag and its checks.
constexpr auto kSourcePoll = std::chrono::milliseconds(250);

// Sleeps for d unless the stop flag rises first.
void PauseUnlessStopped(std::chrono::milliseconds d, const std::atomic<bool>* stop);

// Why the owner ends the stream now, empty to go on; asked between receives.
using StreamCheck = std::function<std::string()>;

// Reads frames into the tile as its source number `source` until the stream
// ends; returns why it ended. A connection that brings no whole frame within
// frameLimit ends, however many bytes it sends.
std::string StreamFrames(Connection* connection, bool compact, TileHub* hub, int tile,
                         uint64_t source, std::chrono::milliseconds frameLimit,
                         const std::atomic<bool>* stop, const StreamCheck& check);
