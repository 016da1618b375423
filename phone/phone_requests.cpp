// Building the phone's requests.
#include "phone/phone_requests.h"

#include <algorithm>
#include <cstring>

#include "wire/byte_order.h"

namespace {

void PutText(uint8_t* field, std::string_view text) {
    std::memcpy(field, text.data(), std::min<size_t>(text.size(), kTextFieldSize));
}

bool OpeningSizeOk(uint32_t size) {
    return size >= kOpeningMinSize && size <= kMessageBufferSize;
}

}  // namespace

uint32_t BuildLoginRequest(MessageBuffer& request, uint32_t size, std::string_view userName,
                           std::string_view password) {
    if (!OpeningSizeOk(size)) return 0;
    std::memset(request, 0, kMessageBufferSize);
    PutU32(request, kCodeOffset, kLoginRequestCode);
    PutText(request + kLoginUserNameOffset, userName);
    PutText(request + kLoginPasswordOffset, password);
    return size;
}

uint32_t BuildOpenRequest(MessageBuffer& request, uint32_t size, int32_t channel,
                          StreamOptions options) {
    if (!OpeningSizeOk(size)) return 0;
    std::memset(request, 0, kMessageBufferSize);
    PutU32(request, kCodeOffset, kOpenCode);
    PutI32(request, kChannelOffset, channel);
    PutU8(request, kClientVersionOffset, static_cast<uint8_t>(options.clientVersion));
    PutU32(request, kOpenSideFramesOffset, options.sideFrames);
    return size;
}

uint32_t BuildStartRequest(MessageBuffer& request, uint32_t size) {
    if (!OpeningSizeOk(size)) return 0;
    std::memset(request, 0, kMessageBufferSize);
    PutU32(request, kCodeOffset, kStartCode);
    return size;
}

uint32_t BuildRelayStartRequest(MessageBuffer& request, uint32_t size, StreamOptions options) {
    if (BuildStartRequest(request, size) == 0) return 0;
    PutU8(request, kClientVersionOffset, static_cast<uint8_t>(options.clientVersion));
    PutU32(request, kStartSideFramesOffset, options.sideFrames);
    return size;
}

void BuildStreamCommand(CommandBuffer& command, uint32_t code, int32_t first, int32_t second) {
    std::memset(command, 0, kStreamCommandSize);
    PutU32(command, kCodeOffset, code);
    PutI32(command, kFirstArgOffset, first);
    PutI32(command, kSecondArgOffset, second);
}
