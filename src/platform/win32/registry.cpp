// String values under HKEY_CURRENT_USER.
#include <cstring>

#include "platform/test_seams.h"
#include "platform/win32/native.h"

namespace platform {

static_assert(sizeof(RegistryKey) == sizeof(HKEY), "an HKEY fits a RegistryKey");

int32_t RegistryOpen(const char* subKey, RegistryKey* key) {
    HKEY opened = nullptr;
    const LONG status = RegOpenKeyExA(HKEY_CURRENT_USER, subKey, 0, KEY_READ, &opened);
    *key = status == ERROR_SUCCESS ? reinterpret_cast<RegistryKey>(opened) : 0;
    return native::RegistryResult(status);
}

int32_t RegistryQueryString(RegistryKey key, const char* name, char* buffer,
                            uint32_t* size) {
    DWORD bytes = *size;
    const LONG status = RegQueryValueExA(reinterpret_cast<HKEY>(key), name, nullptr, nullptr,
                                         reinterpret_cast<BYTE*>(buffer), &bytes);
    *size = bytes;
    return native::RegistryResult(status);
}

void RegistryClose(RegistryKey key) {
    if (key != 0) RegCloseKey(reinterpret_cast<HKEY>(key));
}

int32_t RegistrySetString(const char* subKey, const char* name, const char* value) {
    HKEY key = nullptr;
    LONG status = RegCreateKeyExA(HKEY_CURRENT_USER, subKey, 0, nullptr, 0, KEY_WRITE,
                                  nullptr, &key, nullptr);
    if (status != ERROR_SUCCESS) return native::RegistryResult(status);
    status = RegSetValueExA(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value),
                            static_cast<DWORD>(std::strlen(value) + 1));
    RegCloseKey(key);
    return native::RegistryResult(status);
}

int32_t RegistryDeleteKey(const char* subKey) {
    return native::RegistryResult(RegDeleteTreeA(HKEY_CURRENT_USER, subKey));
}

}  // namespace platform
