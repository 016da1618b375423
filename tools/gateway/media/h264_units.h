// Reading the host's Annex B access units: where the NAL units are, the
// parameter sets a muxer needs as its extradata, and the codec string a
// browser's Media Source asks for. Pure byte work, no state.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

constexpr uint8_t kNalIdr = 5;
constexpr uint8_t kNalSps = 7;
constexpr uint8_t kNalPps = 8;
constexpr uint8_t kNalDelimiter = 9;

struct NalUnit {
    const uint8_t* data;  // behind its start code
    size_t size;
    uint8_t type() const { return size > 0 ? data[0] & 0x1F : 0; }
};

std::vector<NalUnit> SplitAnnexB(const uint8_t* data, size_t size);

struct AccessUnitInfo {
    bool idr = false;
    std::vector<uint8_t> sps, pps;  // the first of each, bare; empty when absent
};
AccessUnitInfo InspectAccessUnit(const uint8_t* data, size_t size);

// The unit without its parameter sets and delimiters, which the container
// carries once in its own header, as Annex B again.
std::vector<uint8_t> StripParameterSets(const uint8_t* data, size_t size);

// Annex B extradata: a start code before each of SPS and PPS.
std::vector<uint8_t> AnnexBExtradata(const std::vector<uint8_t>& sps,
                                     const std::vector<uint8_t>& pps);

// "avc1.PPCCLL" from the SPS's profile, constraint flags and level.
std::string CodecString(const std::vector<uint8_t>& sps);

// The coded picture size from an SPS, cropping applied; false when the SPS
// is malformed.
bool SpsPictureSize(const std::vector<uint8_t>& sps, int* width, int* height);
