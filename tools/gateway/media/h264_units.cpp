// Annex B reading.
#include "gateway/media/h264_units.h"

#include <cstdio>
#include <cstring>

// Cuts Annex B buffers into NAL units and reads from them what a muxer and a player need.
// SplitAnnexB is the base: InspectAccessUnit and StripParameterSets both walk its result, the one
// copying parameter sets out, the other leaving them behind. The copied SPS, header byte included,
// is the form that AnnexBExtradata, CodecString and SpsPictureSize work on. The split units point
// into the caller's buffer and last only as long as it does.
std::vector<NalUnit> SplitAnnexB(const uint8_t* data, size_t size) {
    std::vector<NalUnit> units;
    size_t i = 0, begin = SIZE_MAX;
    while (i + 3 <= size) {
        if (data[i] == 0 && data[i + 1] == 0 && data[i + 2] == 1) {
            if (begin != SIZE_MAX) {
                // Of 00 00 00 01 the last three bytes match, which leaves the first zero on the
                // unit before. Stopping at begin means two adjacent start codes give an empty
                // unit.
                size_t end = i;
                while (end > begin && data[end - 1] == 0) --end;  // a four-byte start code's zero
                units.push_back({data + begin, end - begin});
            }
            i += 3;
            begin = i;
            continue;
        }
        ++i;
    }
    // The last unit has no start code behind it and runs to the buffer's end; a start code that
    // ends the buffer adds nothing.
    if (begin != SIZE_MAX && begin < size) units.push_back({data + begin, size - begin});
    return units;
}

AccessUnitInfo InspectAccessUnit(const uint8_t* data, size_t size) {
    AccessUnitInfo info;
    for (const NalUnit& unit : SplitAnnexB(data, size)) {
        if (unit.type() == kNalIdr) info.idr = true;
        // The empty() test keeps the first set when one is repeated.
        if (unit.type() == kNalSps && info.sps.empty()) info.sps.assign(unit.data, unit.data + unit.size);
        if (unit.type() == kNalPps && info.pps.empty()) info.pps.assign(unit.data, unit.data + unit.size);
    }
    return info;
}

std::vector<uint8_t> StripParameterSets(const uint8_t* data, size_t size) {
    std::vector<uint8_t> out;
    out.reserve(size);
    for (const NalUnit& unit : SplitAnnexB(data, size)) {
        const uint8_t type = unit.type();
        if (unit.size == 0 || type == kNalSps || type == kNalPps || type == kNalDelimiter) continue;
        static constexpr uint8_t kStart[] = {0, 0, 0, 1};
        // Three-byte start codes come out as four bytes, so out may outgrow its reserve.
        out.insert(out.end(), kStart, kStart + 4);
        out.insert(out.end(), unit.data, unit.data + unit.size);
    }
    return out;
}

std::vector<uint8_t> AnnexBExtradata(const std::vector<uint8_t>& sps,
                                     const std::vector<uint8_t>& pps) {
    static constexpr uint8_t kStart[] = {0, 0, 0, 1};
    std::vector<uint8_t> out(2 * sizeof(kStart) + sps.size() + pps.size());
    uint8_t* at = out.data();
    for (const std::vector<uint8_t>* unit : {&sps, &pps}) {
        std::memcpy(at, kStart, sizeof(kStart));
        at += sizeof(kStart);
        // An empty vector may hand out a null pointer, which memcpy must not get even for zero
        // bytes.
        if (!unit->empty()) std::memcpy(at, unit->data(), unit->size());
        at += unit->size();
    }
    return out;
}

std::string CodecString(const std::vector<uint8_t>& sps) {
    // Byte 0 is the NAL header, so 67 64 00 28 gives avc1.640028; an SPS too short for that gets a
    // fixed string.
    if (sps.size() < 4) return "avc1.42e01e";
    char text[16];
    std::snprintf(text, sizeof(text), "avc1.%02x%02x%02x", sps[1], sps[2], sps[3]);
    return text;
}

namespace {

// Exp-Golomb reading over the SPS's payload, emulation bytes removed.
class BitReader {
public:
    explicit BitReader(const std::vector<uint8_t>& nal) {
        // Starts behind the NAL header. A 3 after two zeros is dropped, so 00 00 03 01 is read as
        // 00 00 01.
        for (size_t i = 1; i < nal.size(); ++i) {
            if (i >= 3 && nal[i] == 3 && nal[i - 1] == 0 && nal[i - 2] == 0) continue;
            bytes_.push_back(nal[i]);
        }
    }
    bool ok() const { return ok_; }
    // Past the end this returns 0 and clears ok_, which stays cleared, so a caller can read many
    // fields and test ok() once.
    uint32_t Bit() {
        if (position_ >= bytes_.size() * 8) {
            ok_ = false;
            return 0;
        }
        const uint32_t bit = (bytes_[position_ / 8] >> (7 - position_ % 8)) & 1;
        ++position_;
        return bit;
    }
    uint32_t Bits(int n) {
        uint32_t value = 0;
        for (int i = 0; i < n; ++i) value = (value << 1) | Bit();
        return value;
    }
    // Counts the zeros before the first 1, then reads as many bits: 00101 gives 3 + 1 = 4. The cap
    // of 31 keeps the shift inside 32 bits.
    uint32_t Ue() {
        int zeros = 0;
        while (ok_ && Bit() == 0) {
            if (++zeros > 31) {
                ok_ = false;
                return 0;
            }
        }
        return ((1u << zeros) - 1) + Bits(zeros);
    }
    // Unsigned 1, 2, 3, 4 become 1, -1, 2, -2.
    int64_t Se() {
        const int64_t k = Ue();
        return (k & 1) ? (k + 1) / 2 : -(k / 2);
    }

private:
    std::vector<uint8_t> bytes_;
    size_t position_ = 0;
    bool ok_ = true;
};

// Keeps no values and just moves the reader past the list. Once next is 0, as after a first delta
// of -8, the remaining entries take no bits.
void SkipScalingList(BitReader& bits, int size) {
    int64_t last = 8, next = 8;
    for (int j = 0; j < size && bits.ok(); ++j) {
        if (next != 0) next = ((last + bits.Se()) % 256 + 256) % 256;
        last = next == 0 ? last : next;
    }
}

}  // namespace

// Each field's position depends on the lengths of those before it, so unused ones must be read
// too, in this order. The outputs are written on success only.
bool SpsPictureSize(const std::vector<uint8_t>& sps, int* width, int* height) {
    BitReader bits(sps);
    const uint32_t profile = bits.Bits(8);
    bits.Bits(16);  // constraint flags, level
    bits.Ue();      // seq_parameter_set_id
    uint32_t chromaFormat = 1;
    if (profile == 100 || profile == 110 || profile == 122 || profile == 244 || profile == 44 ||
        profile == 83 || profile == 86 || profile == 118 || profile == 128 || profile == 138 ||
        profile == 139 || profile == 134 || profile == 135) {
        chromaFormat = bits.Ue();
        if (chromaFormat == 3) bits.Bit();
        bits.Ue();
        bits.Ue();
        bits.Bit();
        if (bits.Bit()) {
            for (int i = 0; i < (chromaFormat != 3 ? 8 : 12); ++i) {
                if (bits.Bit()) SkipScalingList(bits, i < 6 ? 16 : 64);
            }
        }
    }
    bits.Ue();  // log2_max_frame_num_minus4
    const uint32_t pocType = bits.Ue();
    if (pocType == 0) {
        bits.Ue();
    } else if (pocType == 1) {
        bits.Bit();
        bits.Se();
        bits.Se();
        const uint32_t cycle = bits.Ue();
        // A corrupt count can be huge; ok() ends the loop when the bits run out.
        for (uint32_t i = 0; i < cycle && bits.ok(); ++i) bits.Se();
    }
    bits.Ue();  // max_num_ref_frames
    bits.Bit();
    const uint32_t widthMbs = bits.Ue() + 1;
    const uint32_t heightUnits = bits.Ue() + 1;
    const uint32_t frameMbsOnly = bits.Bit();
    if (!frameMbsOnly) bits.Bit();
    bits.Bit();
    uint32_t cropLeft = 0, cropRight = 0, cropTop = 0, cropBottom = 0;
    if (bits.Bit()) {
        cropLeft = bits.Ue();
        cropRight = bits.Ue();
        cropTop = bits.Ue();
        cropBottom = bits.Ue();
    }
    if (!bits.ok() || widthMbs > 1024 || heightUnits > 1024) return false;
    const uint32_t cropX = chromaFormat == 0 || chromaFormat == 3 ? 1 : 2;
    // Cropping counts in chroma samples, and in field pairs when frameMbsOnly is 0. For 4:2:0
    // frames, 68 units with a bottom crop of 4 give 1088 - 2 * 4 = 1080.
    const uint32_t cropY = (chromaFormat == 1 ? 2 : 1) * (2 - frameMbsOnly);
    const int64_t w = static_cast<int64_t>(widthMbs) * 16 - cropX * (cropLeft + cropRight);
    const int64_t h = static_cast<int64_t>(heightUnits) * 16 * (2 - frameMbsOnly) -
                      cropY * (cropTop + cropBottom);
    if (w <= 0 || h <= 0) return false;
    *width = static_cast<int>(w);
    *height = static_cast<int>(h);
    return true;
}
