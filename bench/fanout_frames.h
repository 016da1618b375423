// The stamp that the fan-out hosts write into every frame and the load
// client reads back, and the pre-encoded frame file: plain C++, shared by
// the Linux programs and the Windows host.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

namespace fanout {

// ---- The stamp --------------------------------------------------------------
// Every access unit starts with an H.264 SEI NAL (user data unregistered) of
// 56 bytes whose payload carries, as hex text (no zero bytes, so no
// emulation prevention is ever needed), the monotonic time at which the
// host handed the frame over, the frame's index on its channel and the
// channel. Offsets count from the start of the frame data.
constexpr uint32_t kStampSeiSize = 56;
constexpr uint32_t kStampMagicOffset = 23;    // "MSTS"
constexpr uint32_t kStampTimeOffset = 27;     // 16 hex digits, nanoseconds
constexpr uint32_t kStampIndexOffset = 43;    // 8 hex digits
constexpr uint32_t kStampChannelOffset = 51;  // 4 hex digits

inline void WriteStampSei(uint8_t* au) {
    static const uint8_t head[7] = {0, 0, 0, 1, 0x06, 0x05, 48};
    static const uint8_t uuid[16] = {0x6d, 0x73, 0x2d, 0x66, 0x61, 0x6e, 0x6f, 0x75,
                                     0x74, 0x2d, 0x73, 0x74, 0x61, 0x6d, 0x70, 0x31};
    std::memcpy(au, head, 7);
    std::memcpy(au + 7, uuid, 16);
    std::memcpy(au + kStampMagicOffset, "MSTS", 4);
    std::memset(au + kStampTimeOffset, '0', kStampSeiSize - 1 - kStampTimeOffset);
    au[kStampSeiSize - 1] = 0x80;
}

inline void PutHex(uint8_t* at, uint64_t value, int digits) {
    static const char hex[] = "0123456789abcdef";
    for (int i = digits - 1; i >= 0; --i) {
        at[i] = static_cast<uint8_t>(hex[value & 0xF]);
        value >>= 4;
    }
}

inline bool GetHex(const uint8_t* at, int digits, uint64_t* value) {
    uint64_t v = 0;
    for (int i = 0; i < digits; ++i) {
        const uint8_t c = at[i];
        uint64_t d;
        if (c >= '0' && c <= '9')
            d = c - '0';
        else if (c >= 'a' && c <= 'f')
            d = c - 'a' + 10;
        else
            return false;
        v = (v << 4) | d;
    }
    *value = v;
    return true;
}

inline void Stamp(uint8_t* au, uint32_t index, uint32_t channel, int64_t timeNs) {
    PutHex(au + kStampIndexOffset, index, 8);
    PutHex(au + kStampChannelOffset, channel, 4);
    PutHex(au + kStampTimeOffset, static_cast<uint64_t>(timeNs), 16);
}

struct StampFields {
    int64_t timeNs;
    uint32_t index;
    uint32_t channel;
};

// magic points at the stamp's "MSTS", wherever the SEI was found.
inline bool ReadStampAt(const uint8_t* magic, StampFields* out) {
    if (std::memcmp(magic, "MSTS", 4) != 0) return false;
    uint64_t t, i, c;
    if (!GetHex(magic + (kStampTimeOffset - kStampMagicOffset), 16, &t) ||
        !GetHex(magic + (kStampIndexOffset - kStampMagicOffset), 8, &i) ||
        !GetHex(magic + (kStampChannelOffset - kStampMagicOffset), 4, &c)) {
        return false;
    }
    out->timeNs = static_cast<int64_t>(t);
    out->index = static_cast<uint32_t>(i);
    out->channel = static_cast<uint32_t>(c);
    return true;
}

// au points at the frame data's first byte, where the host put the SEI.
inline bool ReadStamp(const uint8_t* au, StampFields* out) {
    return ReadStampAt(au + kStampMagicOffset, out);
}

// Searches the first bytes of a packet for the stamp; null when absent.
inline const uint8_t* FindStamp(const uint8_t* data, size_t size) {
    const size_t limit = size < 96 ? size : 96;
    for (size_t i = 0; i + 4 <= limit && i + 32 <= size; ++i) {
        if (data[i] == 'M' && std::memcmp(data + i, "MSTS", 4) == 0) return data + i;
    }
    return nullptr;
}

// ---- Pre-encoded frames -----------------------------------------------------
// File: "MSFR", u32 count, then per frame u32 key (1 for an IDR access
// unit), u32 length, the bytes. Every frame starts with a stamp SEI and is
// padded with a filler NAL to its length, the same for all frames or not.
struct Frame {
    bool key;
    std::vector<uint8_t> data;
};

inline bool LoadFrames(const char* path, std::vector<Frame>* frames) {
    FILE* f = std::fopen(path, "rb");
    if (f == nullptr) return false;
    char magic[4];
    uint32_t count = 0;
    bool ok = std::fread(magic, 1, 4, f) == 4 && std::memcmp(magic, "MSFR", 4) == 0 &&
              std::fread(&count, 4, 1, f) == 1;
    for (uint32_t i = 0; ok && i < count; ++i) {
        uint32_t key = 0, length = 0;
        ok = std::fread(&key, 4, 1, f) == 1 && std::fread(&length, 4, 1, f) == 1 && length <= 49140;
        if (!ok) break;
        Frame frame{key != 0, std::vector<uint8_t>(length)};
        ok = std::fread(frame.data.data(), 1, length, f) == length;
        frames->push_back(std::move(frame));
    }
    std::fclose(f);
    return ok && !frames->empty();
}

// What a host's frame buffer must hold.
inline size_t LargestFrame(const std::vector<Frame>& frames) {
    size_t largest = 0;
    for (const auto& f : frames) largest = std::max(largest, f.data.size());
    return largest;
}

// Frames without an encoder: a stamp SEI and filler, key every 25th.
inline void SyntheticFrames(uint32_t size, std::vector<Frame>* frames) {
    static const uint8_t filler[5] = {0, 0, 0, 1, 0x0C};
    std::vector<uint8_t> data(size < kStampSeiSize + 6 ? kStampSeiSize + 6 : size, 0xFF);
    uint8_t sei[kStampSeiSize];
    WriteStampSei(sei);
    std::copy(sei, sei + kStampSeiSize, data.begin());
    std::copy(filler, filler + 5, data.begin() + kStampSeiSize);
    data.back() = 0x80;
    for (int i = 0; i < 50; ++i) frames->push_back(Frame{i % 25 == 0, data});
}

}  // namespace fanout
