// The quality profiles: the sub-stream settings that rate control hands the
// host, one row per level (rows 0 to 4 for channels with remote viewers, 5
// to 9 for local ones only). Constants only, so that the host simulator can
// name the level a call applies without linking the library.
#pragma once

#include <cstdint>

constexpr int32_t kProfileRows = 10;

struct QualityProfile {
    uint32_t rate;
    uint32_t value2;
    uint32_t value3;
    uint32_t value4;
};

// The table that InitMobileDll writes into rate control's profileTable.
inline constexpr QualityProfile kProfileTable[kProfileRows] = {
    {12, 5, 200, 48}, {10, 5, 130, 40}, {8, 5, 90, 32},   {5, 6, 70, 20},   {3, 6, 50, 12},
    {15, 4, 512, 60}, {13, 5, 420, 50}, {12, 5, 380, 48}, {11, 5, 320, 44}, {10, 5, 280, 40},
};
