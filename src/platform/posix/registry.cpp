// HKEY_CURRENT_USER as an INI file: one section per key path below the root
// ("[Orvalle\SuperUser]"), one "Name=text" line per string value. The file
// is $MOBILESTREAM_REGISTRY, or $HOME/.config/mobilestream/registry.ini.
// Every query reads the file afresh; a handle only names its key.
#include <sys/types.h>

#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "platform/platform.h"
#include "platform/posix/ini_file.h"
#include "platform/posix/registry_file.h"
#include "wire/ascii_fold.h"

namespace platform {

namespace registry_file {

// A variable set to an empty string counts as unset. The environment is read on each call, so a
// change takes effect at the next query.
std::string Path() {
    const char* chosen = std::getenv("MOBILESTREAM_REGISTRY");
    if (chosen != nullptr && chosen[0] != '\0') return chosen;
    const char* home = std::getenv("HOME");
    if (home == nullptr || home[0] == '\0') return std::string();
    return std::string(home) + "/.config/mobilestream/registry.ini";
}

// The result views the caller's string. Null, "" and "\\" alike give the empty path, which stands
// for the root.
std::string_view KeyPath(const char* subKey) {
    std::string_view path = subKey != nullptr ? subKey : "";
    while (!path.empty() && path.back() == '\\') path.remove_suffix(1);
    return path;
}

bool InTree(std::string_view section, std::string_view key) {
    if (EqualFoldingAscii(section, key)) return true;
    // Demanding a backslash right after the prefix keeps siblings apart: for the key "A", "A\B" is
    // in the tree and "AB" is not.
    return section.size() > key.size() && section[key.size()] == '\\' &&
           EqualFoldingAscii(section.substr(0, key.size()), key);
}

bool Readable(const std::string& file, std::string* text) {
    bool missing = false;
    return !file.empty() && ini::Load(file.c_str(), text, &missing) && !missing;
}

}  // namespace registry_file

namespace {

using registry_file::InTree;
using registry_file::KeyPath;
using registry_file::Readable;

// A RegistryKey is the address of one of these on the heap. It owns its path, so the caller's
// subKey may go away after the open.
struct OpenKey {
    std::string path;
};

}  // namespace

int32_t RegistryOpen(const char* subKey, RegistryKey* key) {
    if (key == nullptr) return registry_file::kInvalidParameter;
    *key = 0;
    try {
        const std::string_view path = KeyPath(subKey);
        // The root opens even when there is no file.
        bool exists = path.empty();  // the root itself
        std::string text;
        if (!exists && Readable(registry_file::Path(), &text)) {
            for (const ini::Line& line : ini::Parse(text)) {
                // A section below the path is enough: "[A\B]" alone lets "A" be opened, though a
                // query on "A" then finds no value.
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
    if (key == 0) return registry_file::kInvalidHandle;
    if (size == nullptr && buffer != nullptr) return registry_file::kInvalidParameter;
    try {
        const auto* open = reinterpret_cast<const OpenKey*>(key);
        std::string text;
        std::string value;
        // Here the section must match the path itself, not just lie below it. A null name looks up
        // the entry with nothing before its '='.
        if (!Readable(registry_file::Path(), &text) ||
            !ini::FindValue(text, open->path, name != nullptr ? name : "", &value)) {
            return kRegNotFound;
        }
        // The size counts the terminating zero. "abc" needs 4: a buffer of 3 is left unwritten and
        // *size becomes 4, while a null buffer just asks for the size.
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

// Zero, which a failed open leaves in *key, is accepted, as deleting null does nothing. Any other
// handle may be closed only once.
void RegistryClose(RegistryKey key) { delete reinterpret_cast<OpenKey*>(key); }

}  // namespace platform
