// String values under HKEY_CURRENT_USER.
#include "platform/win32/native.h"

namespace platform {

static_assert(sizeof(RegistryKey) == sizeof(HKEY), "an HKEY fits a RegistryKey");

// On failure *key becomes 0, which RegistryClose ignores, so a caller may close it whatever the
// result.
int32_t RegistryOpen(const char* subKey, RegistryKey* key) {
    HKEY opened = nullptr;
    const LONG status = RegOpenKeyExA(HKEY_CURRENT_USER, subKey, 0, KEY_READ, &opened);
    *key = status == ERROR_SUCCESS ? reinterpret_cast<RegistryKey>(opened) : 0;
    return native::RegistryResult(status);
}

int32_t RegistryQueryString(RegistryKey key, const char* name, char* buffer,
                            uint32_t* size) {
    // *size goes in as the buffer's capacity and comes out as the value's byte count; with
    // kRegMoreData it is the size needed, so the caller can retry with a larger buffer.
    DWORD bytes = *size;
    const LONG status = RegQueryValueExA(reinterpret_cast<HKEY>(key), name, nullptr, nullptr,
                                         reinterpret_cast<BYTE*>(buffer), &bytes);
    *size = bytes;
    return native::RegistryResult(status);
}

void RegistryClose(RegistryKey key) {
    if (key != 0) RegCloseKey(reinterpret_cast<HKEY>(key));
}

}  // namespace platform
