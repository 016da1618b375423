// Large frames from a small picture: an H.264 filler-data unit after a
// frame's slices brings it to a size of its own choosing, the size a camera
// with a detailed picture sends. Decoders skip the filler; the phone and the
// links carry every byte of it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

// The frame followed by a filler-data unit that makes it size bytes long;
// a frame that is that long already (or within a unit's header of it)
// comes back as it is.
std::vector<uint8_t> FillFrame(const uint8_t* data, size_t length, size_t size);
