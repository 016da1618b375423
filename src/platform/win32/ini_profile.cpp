// GetPrivateProfileIntA and WritePrivateProfileStringA, as they are.
#include "platform/win32/native.h"

namespace platform {

int32_t ProfileReadInt(const char* section, const char* key, int32_t defaultValue,
                       const char* path) {
    // The API returns the default as unsigned; the cast restores its sign, so -1 comes back as -1.
    return static_cast<int32_t>(GetPrivateProfileIntA(section, key, defaultValue, path));
}

// A null value deletes the key, and a null key deletes the whole section.
bool ProfileWriteString(const char* section, const char* key, const char* value,
                        const char* path) {
    return WritePrivateProfileStringA(section, key, value, path) != FALSE;
}

}  // namespace platform
