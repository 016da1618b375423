// Seams for the tests, beside platform.h and never called by the library:
// they write what the host would have written, or stand in for what the
// machine would answer.
#pragma once

#include <cstdint>

namespace platform {

// Creates the key with a string value (RegCreateKeyExA + RegSetValueExA).
int32_t RegistrySetString(const char* subKey, const char* name, const char* value);
// Deletes a key with everything below it.
int32_t RegistryDeleteKey(const char* subKey);

}  // namespace platform
