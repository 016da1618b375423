// Writes to the file that stands for HKEY_CURRENT_USER, as the host's
// installer would have made its keys: RegistrySetString, RegistryDeleteKey.
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "platform/posix/ini_file.h"
#include "platform/posix/registry_file.h"
#include "platform/test_seams.h"

namespace platform {

namespace {

using registry_file::InTree;
using registry_file::kAccessDenied;
using registry_file::KeyPath;
using registry_file::kFileMode;
using registry_file::kInvalidParameter;
using registry_file::Readable;

// Stored values keep their blanks and quotes: the reader drops one pair of
// quotes, so such a value is written inside a pair.
std::string StoredForm(std::string_view value) {
    const bool blankEdge = !value.empty() && (std::strchr(" \t\v\f", value.front()) != nullptr ||
                                              std::strchr(" \t\v\f", value.back()) != nullptr);
    if (blankEdge || ini::Unquoted(value).size() != value.size()) {
        // Built by appends: GCC 12 at -O3 misreads '"' + std::string as an
        // overlapping copy (-Wrestrict).
        std::string quoted;
        quoted.reserve(value.size() + 2);
        quoted.append(1, '"').append(value).append(1, '"');
        return quoted;
    }
    return std::string(value);
}

bool Storable(std::string_view text) {
    return text.find_first_of("\r\n") == std::string_view::npos;
}

// The reader trims blanks around section names and value names, and takes a
// line that opens with '[' for a section header.
bool StorableName(std::string_view name) {
    constexpr std::string_view kBlanks = " \t\v\f";
    if (name.empty()) return true;
    return kBlanks.find(name.front()) == std::string_view::npos &&
           kBlanks.find(name.back()) == std::string_view::npos;
}

}  // namespace

int32_t RegistrySetString(const char* subKey, const char* name, const char* value) {
    if (value == nullptr) return kInvalidParameter;
    const std::string_view path = KeyPath(subKey);
    const std::string_view valueName = name != nullptr ? name : "";
    // The file format holds neither line breaks, nor '=' in a name or one
    // that opens with '[', nor brackets in a key path, nor blanks at the
    // edges of either.
    if (!Storable(path) || !Storable(valueName) || !Storable(value) || !StorableName(path) ||
        !StorableName(valueName) || valueName.find('=') != std::string_view::npos ||
        valueName.starts_with('[') || path.find_first_of("[]") != std::string_view::npos) {
        return kInvalidParameter;
    }
    try {
        const std::string file = registry_file::Path();
        if (file.empty()) return kAccessDenied;
        std::error_code ignored;
        const std::filesystem::path folder = std::filesystem::path(file).parent_path();
        if (!folder.empty()) std::filesystem::create_directories(folder, ignored);
        std::lock_guard<std::mutex> hold(ini::WriteMutex());
        std::string text;
        bool missing = false;
        if (!ini::Load(file.c_str(), &text, &missing)) return kAccessDenied;
        ini::SetValue(&text, path, valueName, StoredForm(value));
        return ini::Store(file.c_str(), text, kFileMode) ? kRegOk : kAccessDenied;
    } catch (const std::exception&) {
        return kAccessDenied;
    }
}

int32_t RegistryDeleteKey(const char* subKey) {
    const std::string_view path = KeyPath(subKey);
    if (path.empty()) return kAccessDenied;  // never the root
    try {
        const std::string file = registry_file::Path();
        std::lock_guard<std::mutex> hold(ini::WriteMutex());
        std::string text;
        if (!Readable(file, &text)) return kRegNotFound;
        bool removed = false;
        for (;;) {
            const std::vector<ini::Line> lines = ini::Parse(text);
            int header = -1;
            for (size_t i = 0; i < lines.size() && header < 0; ++i) {
                if (lines[i].kind == ini::Line::kSection && InTree(lines[i].name, path)) {
                    header = static_cast<int>(i);
                }
            }
            if (header < 0) break;
            ini::RemoveSection(&text, lines, header);
            removed = true;
        }
        if (!removed) return kRegNotFound;
        return ini::Store(file.c_str(), text, kFileMode) ? kRegOk : kAccessDenied;
    } catch (const std::exception&) {
        return kAccessDenied;
    }
}

}  // namespace platform
