// The file that stands for HKEY_CURRENT_USER, shared by the registry's
// reader (registry.cpp) and the test builds' writer (seams/).
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <string_view>

namespace platform::registry_file {

constexpr int32_t kAccessDenied = 5;       // ERROR_ACCESS_DENIED
constexpr int32_t kInvalidHandle = 6;      // ERROR_INVALID_HANDLE
constexpr int32_t kInvalidParameter = 87;  // ERROR_INVALID_PARAMETER

// The file holds the super user's password: only its owner may read it.
constexpr mode_t kFileMode = 0600;

// $MOBILESTREAM_REGISTRY, else $HOME/.config/mobilestream/registry.ini;
// empty when neither can be had.
std::string Path();

// A key path as it is kept: without trailing backslashes.
std::string_view KeyPath(const char* subKey);

// True for the key itself and every key below it.
bool InTree(std::string_view section, std::string_view key);

// True with the file's text when it exists and could be read.
bool Readable(const std::string& file, std::string* text);

}  // namespace platform::registry_file
