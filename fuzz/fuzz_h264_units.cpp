// The gateway's reading of a recorder's H.264 access units: NAL units,
// parameter sets, the picture size in a sequence parameter set, and the
// unit with its parameter sets stripped.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "gateway/media/h264_units.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const AccessUnitInfo info = InspectAccessUnit(data, size);
    int width = 0, height = 0;
    if (SpsPictureSize(info.sps, &width, &height) && (width <= 0 || height <= 0)) std::abort();
    const std::vector<uint8_t> whole(data, data + size);  // the input as a bare SPS
    if (SpsPictureSize(whole, &width, &height) && (width <= 0 || height <= 0)) std::abort();
    if (CodecString(info.sps).size() != 11) std::abort();
    const std::vector<uint8_t> extradata = AnnexBExtradata(info.sps, info.pps);
    if (extradata.size() != 8 + info.sps.size() + info.pps.size()) std::abort();

    const std::vector<uint8_t> stripped = StripParameterSets(data, size);
    for (const NalUnit& unit : SplitAnnexB(stripped.data(), stripped.size())) {
        const uint8_t type = unit.type();
        if (type == kNalSps || type == kNalPps || type == kNalDelimiter) std::abort();
    }
    return 0;
}
