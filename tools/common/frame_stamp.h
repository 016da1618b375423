// The wall-clock stamp that the host simulator puts into a frame and the
// phone client reads back, so that a phone can tell how far behind live it
// is: an H.264 SEI message of unregistered user data (decoders skip it)
// holding the microseconds since the Unix epoch as 16 ASCII digits, which
// keeps the payload free of zero bytes and so of emulation prevention.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

// Microseconds since the Unix epoch: one clock for every process on the
// machine, whatever network namespace it runs in.
uint64_t WallMicros();

// The Annex B frame with the stamp's SEI unit before its first picture
// slice (after its parameter sets), or at its end when it has none; a stamp
// the frame already carries (a recording's) is replaced.
std::vector<uint8_t> StampFrame(const uint8_t* data, size_t length, uint64_t unixMicros);

// The stamp of an Annex B frame; false when it carries none.
bool ReadFrameStamp(const uint8_t* data, size_t length, uint64_t* unixMicros);
