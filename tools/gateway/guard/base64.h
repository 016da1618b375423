// Base64 (RFC 4648, the standard alphabet, padded), for HTTP basic
// credentials. No state.
#pragma once

#include <optional>
#include <string>
#include <string_view>

std::string Base64Encode(std::string_view bytes);
// The bytes, or nothing when the text is not padded base64 of the
// standard alphabet.
std::optional<std::string> Base64Decode(std::string_view text);
