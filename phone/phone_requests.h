// The phone's requests: opening requests built into a cleared 412-byte
// buffer and sent as its first size bytes, and the 16-byte stream commands.
// No state; for the tools, tests and fuzz targets, never the shipped library.
#pragma once

#include <cstdint>
#include <string_view>

#include "wire/phone_messages.h"

// Each opening builder takes a size of 256 to 412 and returns it, or 0 (and
// builds nothing) when size is out of range.

// Texts longer than 50 bytes are cut to their first 50.
uint32_t BuildLoginRequest(MessageBuffer& request, uint32_t size, std::string_view userName,
                           std::string_view password);
uint32_t BuildOpenRequest(MessageBuffer& request, uint32_t size, int32_t channel,
                          StreamOptions options);
// The second message of a viewing connection: the code alone.
uint32_t BuildStartRequest(MessageBuffer& request, uint32_t size);
// The opening request of a relay connection.
uint32_t BuildRelayStartRequest(MessageBuffer& request, uint32_t size, StreamOptions options);
void BuildStreamCommand(CommandBuffer& command, uint32_t code, int32_t first, int32_t second);
