/*
 * Writes a time into an H.264 frame as a unit of its own and finds it again. Writing and reading
 * both walk the frame with NextUnit, which yields the index of each unit's header byte, and both
 * rely on IsStampUnit to recognise a stamp. StampFrame first removes old stamps, then builds the
 * new unit and copies it in. The functions keep no state; what ties them together is the unit's
 * layout, so a change to it must be made in the writer, the recogniser and the reader alike.
 */
#include "common/frame_stamp.h"

#include <chrono>
#include <cstring>

namespace {

constexpr uint8_t kSeiUnit = 6;
constexpr uint8_t kUserDataUnregistered = 5;
constexpr size_t kDigits = 16;
// Our own identifier of the user data; no byte of it is zero.
constexpr uint8_t kStampUuid[16] = {0x6d, 0x73, 0x2d, 0x77, 0x61, 0x6c, 0x6c, 0x2d,
                                    0x63, 0x6c, 0x6f, 0x63, 0x6b, 0x2d, 0x76, 0x31};
constexpr uint8_t kStartCode[4] = {0, 0, 0, 1};
// 16 + 16 = 32 bytes. The size is written as a single byte, which H.264 allows only below 255.
constexpr size_t kPayloadSize = sizeof(kStampUuid) + kDigits;

bool IsSliceUnit(uint8_t header) {
    // The low five bits of the header are the unit type: 0x65 gives 5, a slice of an IDR picture,
    // and 0x41 gives 1, a slice of another picture.
    const uint8_t type = header & 0x1F;
    return type == 1 || type == 5;
}

// Where the unit behind the start code at or after from begins, or length.
size_t NextUnit(const uint8_t* data, size_t length, size_t from) {
    for (size_t i = from; i + 3 <= length; ++i) {
        // For 0, 0, 0, 1, 0x65 the match is at i = 1 and the result is 4. A start code at the very
        // end gives length, which callers take as no unit.
        if (data[i] == 0 && data[i + 1] == 0 && data[i + 2] == 1) return i + 3;
    }
    return length;
}

// The start of the start code that opens the unit at unitStart.
size_t StartCodeOf(const uint8_t* data, size_t unitStart) {
    size_t at = unitStart - 3;
    // A zero before the three-byte code is counted as part of a four-byte one, so a cut or
    // insertion here doesn't split it.
    if (at > 0 && data[at - 1] == 0) --at;
    return at;
}

// Whether the unit at unit (its header byte) is a stamp of ours.
bool IsStampUnit(const uint8_t* data, size_t length, size_t unit) {
    const size_t body = unit + 3 + sizeof(kStampUuid);
    // The length test stands before the reads past the header, so a unit cut off at the end of the
    // data is refused without reading beyond it.
    return (data[unit] & 0x1F) == kSeiUnit && body + kDigits <= length &&
           data[unit + 1] == kUserDataUnregistered && data[unit + 2] == kPayloadSize &&
           std::memcmp(data + unit + 3, kStampUuid, sizeof(kStampUuid)) == 0;
}

}  // namespace

uint64_t WallMicros() {
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(
                                     std::chrono::system_clock::now().time_since_epoch())
                                     .count());
}

std::vector<uint8_t> StampFrame(const uint8_t* data, size_t length, uint64_t unixMicros) {
    // A recorded frame's stamp tells when it was first made: it goes, so
    // that the stamp read back is this one.
    std::vector<uint8_t> unstamped;
    for (size_t unit = NextUnit(data, length, 0); unit < length;
         unit = NextUnit(data, length, unit)) {
        if (!IsStampUnit(data, length, unit)) continue;
        const size_t from = StartCodeOf(data, unit);
        const size_t next = NextUnit(data, length, unit);
        const size_t to = next < length ? StartCodeOf(data, next) : length;
        unstamped.assign(data, data + from);
        unstamped.insert(unstamped.end(), data + to, data + length);
        // Each call drops one stamp, so the recursion ends once none is left.
        return StampFrame(unstamped.data(), unstamped.size(), unixMicros);
    }
    uint8_t sei[sizeof(kStartCode) + 3 + kPayloadSize + 1];
    size_t at = 0;
    std::memcpy(sei, kStartCode, sizeof(kStartCode));
    at += sizeof(kStartCode);
    sei[at++] = kSeiUnit;
    sei[at++] = kUserDataUnregistered;
    sei[at++] = static_cast<uint8_t>(kPayloadSize);
    std::memcpy(sei + at, kStampUuid, sizeof(kStampUuid));
    at += sizeof(kStampUuid);
    uint64_t value = unixMicros;
    // Filled from the last digit backwards with zeros in front: 42 becomes fourteen zeros and
    // "42". Values need to stay below 10^16 to fit.
    for (size_t i = kDigits; i-- > 0;) {
        sei[at + i] = static_cast<uint8_t>('0' + value % 10);
        value /= 10;
    }
    at += kDigits;
    sei[at++] = 0x80;  // the message's trailing bits

    size_t insertAt = length;
    for (size_t unit = NextUnit(data, length, 0); unit < length;
         unit = NextUnit(data, length, unit)) {
        if (IsSliceUnit(data[unit])) {
            insertAt = StartCodeOf(data, unit);
            break;
        }
    }
    std::vector<uint8_t> out(length + sizeof(sei));
    // The length tests skip copies of nothing, so an empty frame's pointer is not handed to
    // memcpy.
    if (insertAt > 0) std::memcpy(out.data(), data, insertAt);
    std::memcpy(out.data() + insertAt, sei, sizeof(sei));
    if (length > insertAt) std::memcpy(out.data() + insertAt + sizeof(sei), data + insertAt, length - insertAt);
    return out;
}

bool ReadFrameStamp(const uint8_t* data, size_t length, uint64_t* unixMicros) {
    for (size_t unit = NextUnit(data, length, 0); unit < length;
         unit = NextUnit(data, length, unit)) {
        if (!IsStampUnit(data, length, unit)) continue;
        const size_t body = unit + 3 + sizeof(kStampUuid);
        uint64_t value = 0;
        for (size_t i = 0; i < kDigits; ++i) {
            const uint8_t digit = data[body + i];
            // The first stamp found decides: a byte that is no digit ends the search, and
            // *unixMicros stays unchanged.
            if (digit < '0' || digit > '9') return false;
            value = value * 10 + (digit - '0');
        }
        *unixMicros = value;
        return true;
    }
    return false;
}
