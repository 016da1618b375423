// The RelayRegistration, the first message on an outbound relay connection,
// as both ends lay it out: code 1004, the request's eight registration
// values, the channel and its picture size, little-endian u32s, zero up to
// 128 bytes.
#pragma once

#include <cstdint>

constexpr uint32_t kRegistrationCode = 1004;
constexpr uint32_t kRegistrationSize = 128;
constexpr uint32_t kRegistrationDataOffset = 4;
constexpr uint32_t kRegistrationChannelOffset = 36;
constexpr uint32_t kRegistrationWidthOffset = 40;
constexpr uint32_t kRegistrationHeightOffset = 44;
