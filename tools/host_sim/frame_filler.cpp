#include "host_sim/frame_filler.h"

#include <cstring>

namespace {

constexpr uint8_t kFillerUnit = 12;
// A start code, the unit's header, at least one filler byte and the
// trailing bits.
constexpr size_t kSmallestFiller = 4 + 1 + 1 + 1;

}  // namespace

std::vector<uint8_t> FillFrame(const uint8_t* data, size_t length, size_t size) {
    std::vector<uint8_t> out(data, data + length);
    if (size < length + kSmallestFiller) return out;
    out.resize(size, 0xFF);  // filler bytes are 0xFF, never a start code
    uint8_t* unit = out.data() + length;
    const uint8_t header[5] = {0, 0, 0, 1, kFillerUnit};
    std::memcpy(unit, header, sizeof(header));
    out.back() = 0x80;  // the unit's trailing bits
    return out;
}
