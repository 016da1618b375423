// HKEY_CURRENT_USER as an INI file: one section per key path below the root
// ("[Orvalle\SuperUser]"), one "Name=text" line per string value. The file
// is $MOBILESTREAM_REGISTRY, or $HOME/.config/mobilestream/registry.ini.
// Every query reads the file afresh; a handle only names its key.
#include <sys/types.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <new>
#include <string>

#include "platform/platform.h"
#include "platform/test_seams.h"
#include "platform/posix/ini_file.h"
#include "wire/ascii_fold.h"

namespace platform {

namespace {

constexpr int32_t kRegAccessDenied = 5;       // ERROR_ACCESS_DENIED
constexpr int32_t kRegInvalidHandle = 6;      // ERROR_INVALID_HANDLE
constexpr int32_t kRegInvalidParameter = 87;  // ERROR_INVALID_PARAMETER

// The file holds the super user's password: only its owner may read it.
constexpr mode_t kRegistryFileMode = 0600;

struct OpenKey {
    std::string path;
};

std::string RegistryFile() {
    const char* chosen = std::getenv("MOBILESTREAM_REGISTRY");
    if (chosen != nullptr && chosen[0] != '\0') return chosen;
    const char* home = std::getenv("HOME");
    if (home == nullptr || home[0] == '\0') return std::string();
    return std::string(home) + "/.config/mobilestream/registry.ini";
}

// Key paths are kept without trailing backslashes.
std::string_view KeyPath(const char* subKey) {
    std::string_view path = subKey != nullptr ? subKey : "";
    while (!path.empty() && path.back() == '\\') path.remove_suffix(1);
    return path;
}

// True for the key itself and every key below it.
bool InTree(std::string_view section, std::string_view key) {
    if (EqualFoldingAscii(section, key)) return true;
    return section.size() > key.size() && section[key.size()] == '\\' &&
           EqualFoldingAscii(section.substr(0, key.size()), key);
}

bool Readable(const std::string& file, std::string* text) {
    bool missing = false;
    return !file.empty() && ini::Load(file.c_str(), text, &missing) && !missing;
}

// Stored values keep their blanks and quotes: the reader drops one pair of
// quotes, so such a value is written inside a pair.
std::string StoredForm(std::string_view value) {
    const bool blankEdge =
        !value.empty() && (std::strchr(" \t\v\f", value.front()) != nullptr ||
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

int32_t RegistryOpen(const char* subKey, RegistryKey* key) {
    if (key == nullptr) return kRegInvalidParameter;
    *key = 0;
    try {
        const std::string_view path = KeyPath(subKey);
        bool exists = path.empty();  // the root itself
        std::string text;
        if (!exists && Readable(RegistryFile(), &text)) {
            for (const ini::Line& line : ini::Parse(text)) {
                if (line.kind == ini::Line::kSection && InTree(line.name, path)) {
                    exists = true;
                    break;
                }
            }
        }
        if (!exists) return kRegNotFound;
        *key = reinterpret_cast<RegistryKey>(new OpenKey{std::string(path)});
        return kRegOk;
    } catch (const std::bad_alloc&) {
        return kRegNotFound;
    }
}

int32_t RegistryQueryString(RegistryKey key, const char* name, char* buffer,
                            uint32_t* size) {
    if (key == 0) return kRegInvalidHandle;
    if (size == nullptr && buffer != nullptr) return kRegInvalidParameter;
    try {
        const auto* open = reinterpret_cast<const OpenKey*>(key);
        std::string text;
        std::string value;
        if (!Readable(RegistryFile(), &text) ||
            !ini::FindValue(text, open->path, name != nullptr ? name : "", &value)) {
            return kRegNotFound;
        }
        const uint32_t stored = static_cast<uint32_t>(value.size() + 1);
        if (buffer != nullptr) {
            if (*size < stored) {
                *size = stored;
                return kRegMoreData;
            }
            std::memcpy(buffer, value.c_str(), stored);
        }
        if (size != nullptr) *size = stored;
        return kRegOk;
    } catch (const std::bad_alloc&) {
        return kRegNotFound;
    }
}

void RegistryClose(RegistryKey key) { delete reinterpret_cast<OpenKey*>(key); }

int32_t RegistrySetString(const char* subKey, const char* name, const char* value) {
    if (value == nullptr) return kRegInvalidParameter;
    const std::string_view path = KeyPath(subKey);
    const std::string_view valueName = name != nullptr ? name : "";
    // The file format holds neither line breaks, nor '=' in a name or one
    // that opens with '[', nor brackets in a key path, nor blanks at the
    // edges of either.
    if (!Storable(path) || !Storable(valueName) || !Storable(value) ||
        !StorableName(path) || !StorableName(valueName) ||
        valueName.find('=') != std::string_view::npos ||
        valueName.starts_with('[') || path.find_first_of("[]") != std::string_view::npos) {
        return kRegInvalidParameter;
    }
    try {
        const std::string file = RegistryFile();
        if (file.empty()) return kRegAccessDenied;
        std::error_code ignored;
        const std::filesystem::path folder = std::filesystem::path(file).parent_path();
        if (!folder.empty()) std::filesystem::create_directories(folder, ignored);
        std::lock_guard<std::mutex> hold(ini::WriteMutex());
        std::string text;
        bool missing = false;
        if (!ini::Load(file.c_str(), &text, &missing)) return kRegAccessDenied;
        ini::SetValue(&text, path, valueName, StoredForm(value));
        return ini::Store(file.c_str(), text, kRegistryFileMode) ? kRegOk : kRegAccessDenied;
    } catch (const std::exception&) {
        return kRegAccessDenied;
    }
}

int32_t RegistryDeleteKey(const char* subKey) {
    const std::string_view path = KeyPath(subKey);
    if (path.empty()) return kRegAccessDenied;  // never the root
    try {
        const std::string file = RegistryFile();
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
        return ini::Store(file.c_str(), text, kRegistryFileMode) ? kRegOk : kRegAccessDenied;
    } catch (const std::exception&) {
        return kRegAccessDenied;
    }
}

}  // namespace platform
