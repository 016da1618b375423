// /snapshot/ID.jpg: a tile's key frame as a JPEG, decoded with libavcodec's
// H.264 decoder and encoded with its MJPEG encoder (libswscale between
// them for the full-range pixel format). No state; the caller keeps the
// result for as long as the key frame is the newest.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// One access unit in Annex B with its parameter sets; false with a reason
// when it does not decode.
bool KeyFrameToJpeg(const std::vector<uint8_t>& accessUnit, std::vector<uint8_t>* jpeg,
                    std::string* error);
