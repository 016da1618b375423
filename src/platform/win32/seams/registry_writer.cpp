// Writes below HKEY_CURRENT_USER, as the host's installer would have made
// its keys: RegistrySetString, RegistryDeleteKey.
#include <cstring>

#include "platform/test_seams.h"
#include "platform/win32/native.h"

namespace platform {

int32_t RegistrySetString(const char* subKey, const char* name, const char* value) {
    HKEY key = nullptr;
    // Opens the key if it exists, otherwise creates it along with any missing parents.
    LONG status = RegCreateKeyExA(HKEY_CURRENT_USER, subKey, 0, nullptr, 0, KEY_WRITE, nullptr,
                                  &key, nullptr);
    if (status != ERROR_SUCCESS) return native::RegistryResult(status);
    // The stored size counts the terminator: "abc" takes 4 bytes.
    status = RegSetValueExA(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value),
                            static_cast<DWORD>(std::strlen(value) + 1));
    // Closed whether or not the write succeeded; status already holds the write's result.
    RegCloseKey(key);
    return native::RegistryResult(status);
}

// Removes the key with its values and subkeys; an absent key gives kRegNotFound.
int32_t RegistryDeleteKey(const char* subKey) {
    return native::RegistryResult(RegDeleteTreeA(HKEY_CURRENT_USER, subKey));
}

}  // namespace platform
