// Little-endian reads and writes of wire and file fields at a byte offset.
// Byte by byte, so any offset works (some fields sit at odd offsets) and the
// result does not depend on the machine's own byte order. No state.
#pragma once

#include <cstddef>
#include <cstdint>

inline void PutU8(uint8_t* buf, size_t off, uint8_t v) { buf[off] = v; }

inline void PutU16(uint8_t* buf, size_t off, uint16_t v) {
    buf[off] = static_cast<uint8_t>(v);
    buf[off + 1] = static_cast<uint8_t>(v >> 8);
}

inline void PutU32(uint8_t* buf, size_t off, uint32_t v) {
    buf[off] = static_cast<uint8_t>(v);
    buf[off + 1] = static_cast<uint8_t>(v >> 8);
    buf[off + 2] = static_cast<uint8_t>(v >> 16);
    buf[off + 3] = static_cast<uint8_t>(v >> 24);
}

inline void PutI32(uint8_t* buf, size_t off, int32_t v) {
    PutU32(buf, off, static_cast<uint32_t>(v));
}

inline uint8_t GetU8(const uint8_t* buf, size_t off) { return buf[off]; }

// Byte values 128 to 255 read as -128 to -1.
inline int8_t GetI8(const uint8_t* buf, size_t off) { return static_cast<int8_t>(buf[off]); }

inline uint16_t GetU16(const uint8_t* buf, size_t off) {
    return static_cast<uint16_t>(buf[off] | (buf[off + 1] << 8));
}

inline uint32_t GetU32(const uint8_t* buf, size_t off) {
    return static_cast<uint32_t>(buf[off]) | (static_cast<uint32_t>(buf[off + 1]) << 8) |
           (static_cast<uint32_t>(buf[off + 2]) << 16) |
           (static_cast<uint32_t>(buf[off + 3]) << 24);
}

inline int32_t GetI32(const uint8_t* buf, size_t off) {
    return static_cast<int32_t>(GetU32(buf, off));
}
