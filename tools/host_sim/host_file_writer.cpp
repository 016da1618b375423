// Host-side files, written as a recorder host keeps them.
#include "host_sim/host_file_writer.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <system_error>

namespace {

// Edits the host's small files by building the new content whole in memory and swapping it in, so
// nothing is changed in place. INI edits go line by line and user entries are packed into
// fixed-size records; both end in MakeParent and then ReplaceFile. The super-user entry takes the
// INI path on POSIX and the registry on Windows. The INI writer and reader share the same trimming
// and case-blind comparison, so a key written here is found again whatever its spacing or letter
// case.
std::string Trim(const std::string& text) {
    const size_t first = text.find_first_not_of(" \t\r");
    if (first == std::string::npos) return std::string();
    return text.substr(first, text.find_last_not_of(" \t\r") - first + 1);
}

// Folds only A to Z, whatever the locale. The length test comes first, which keeps b[i] within
// bounds.
bool SameNoCase(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

// A bare file name has no parent and needs no folder. Success is read from the error code, because
// create_directories also returns false when the folder already exists.
bool MakeParent(const std::string& path, std::string* error) {
    const auto parent = std::filesystem::path(path).parent_path();
    if (parent.empty()) return true;
    std::error_code failed;
    std::filesystem::create_directories(parent, failed);
    if (failed) *error = "cannot make " + parent.string() + ": " + failed.message();
    return !failed;
}

// Read in binary so that carriage returns survive and untouched lines go back as they were. When
// the file cannot be opened, text keeps its old content.
bool ReadWhole(const std::string& path, std::string* text) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    std::ostringstream all;
    all << in.rdbuf();
    *text = all.str();
    return true;
}

// Written beside the file and renamed over it, so a reader (the library)
// never sees half a file.
bool ReplaceFile(const std::string& path, const std::string& content, int mode,
                 std::string* error) {
    // The temporary lies in the same folder, since a rename replaces a file in one step only
    // within one file system.
    const std::string temporary = path + ".new";
#ifdef _WIN32
    (void)mode;
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    out << content;
    // Closing flushes the last bytes, so a failed write shows in the stream's state before the
    // move is tried.
    out.close();
    if (!out || !MoveFileExA(temporary.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING)) {
        *error = "cannot write " + path;
        return false;
    }
#else
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC, mode);
    // The umask can narrow the mode given to open, and a leftover temporary keeps its old one;
    // fchmod settles it before any content is written. The rename then brings this mode to the
    // target on every replacement, not only the first.
    bool ok = fd >= 0 && ::fchmod(fd, static_cast<mode_t>(mode)) == 0;
    ok = ok && ::write(fd, content.data(), content.size()) == static_cast<ssize_t>(content.size());
    // Closed on failure too; close stands first in the expression so that an earlier error cannot
    // skip it.
    if (fd >= 0) ok = ::close(fd) == 0 && ok;
    if (!ok || ::rename(temporary.c_str(), path.c_str()) != 0) {
        *error = "cannot write " + path + ": " + std::strerror(errno);
        ::unlink(temporary.c_str());
        return false;
    }
#endif
    return true;
}

// A value with blanks at an end or quotes around it would lose them on
// reading; a pair of quotes keeps it whole.
std::string IniValueText(const std::string& value) {
    // For example, a value of one blank and abc is stored as " abc" in double quotes, while abc
    // and the empty value are stored bare.
    const bool needsQuotes = !value.empty() && (value.front() == ' ' || value.back() == ' ' ||
                                                value.front() == '"' || value.front() == '\'');
    return needsQuotes ? "\"" + value + "\"" : value;
}

}  // namespace

// Replaces the first matching key of the first matching section, or else adds the key at that
// section's end, or else appends a new section. With [A], x=1, a blank line and [B], setting z in
// A gives sectionEnd 2, so z lands right after x=1 and the blank line still parts the sections.
bool SetIniValue(const std::string& path, const std::string& section, const std::string& key,
                 const std::string& value, int mode, std::string* error) {
    std::string text;
    // The result is not needed: a missing file leaves text empty, and the edit then builds a new
    // file from nothing.
    ReadWhole(path, &text);
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);

    const std::string entry = key + "=" + IniValueText(value);
    int sectionEnd = -1;  // one past the section's last line
    bool inSection = false, done = false;
    for (size_t i = 0; i < lines.size() && !done; ++i) {
        const std::string line = Trim(lines[i]);
        if (!line.empty() && line.front() == '[') {
            // The next header ends the search, with sectionEnd still marking where a new key
            // belongs.
            if (inSection) break;
            const size_t close = line.find(']');
            inSection =
                close != std::string::npos && SameNoCase(Trim(line.substr(1, close - 1)), section);
            if (inSection) sectionEnd = static_cast<int>(i) + 1;
            continue;
        }
        if (!inSection) continue;
        // Blank lines do not move the mark, so a new key joins the section's entries instead of
        // following the gap.
        if (!line.empty()) sectionEnd = static_cast<int>(i) + 1;
        const size_t equals = line.find('=');
        if (equals != std::string::npos && SameNoCase(Trim(line.substr(0, equals)), key)) {
            // The whole line gives way, including its old spacing and anything after the value.
            lines[i] = entry;
            done = true;
        }
    }
    if (!done && sectionEnd >= 0) {
        lines.insert(lines.begin() + sectionEnd, entry);
    } else if (!done) {
        lines.push_back("[" + section + "]");
        lines.push_back(entry);
    }
    std::string content;
    // Each line gets a newline, so a file that lacked the final one gains it.
    for (const auto& line : lines) content += line + "\n";
    return MakeParent(path, error) && ReplaceFile(path, content, mode, error);
}

// The first matching key wins. Text that does not begin with a number gives 0, not fallback, and
// trailing text is ignored: "8080 x" reads as 8080.
int64_t GetIniInt(const std::string& path, const std::string& section, const std::string& key,
                  int64_t fallback) {
    std::ifstream in(path);
    bool inSection = false;
    for (std::string raw; std::getline(in, raw);) {
        const std::string line = Trim(raw);
        if (!line.empty() && line.front() == '[') {
            const size_t close = line.find(']');
            inSection =
                close != std::string::npos && SameNoCase(Trim(line.substr(1, close - 1)), section);
            continue;
        }
        const size_t equals = line.find('=');
        if (inSection && equals != std::string::npos &&
            SameNoCase(Trim(line.substr(0, equals)), key)) {
            return std::strtoll(Trim(line.substr(equals + 1)).c_str(), nullptr, 10);
        }
    }
    return fallback;
}

bool WriteUserFile(const std::string& path, const std::vector<UserEntry>& users,
                   std::string* error) {
    std::string content;
    for (const auto& user : users) {
        // Zeroed first, so short texts are padded with NULs and unused bytes are defined. Copying
        // at most one byte less than the field leaves each text its terminator.
        char record[kUserRecordSize] = {};
        std::memcpy(record + kUserNameOffset, user.name.data(),
                    std::min<size_t>(user.name.size(), kUserNameSize - 1));
        std::memcpy(record + kPasswordOffset, user.password.data(),
                    std::min<size_t>(user.password.size(), kPasswordSize - 1));
        for (uint32_t i = 0; i < kRightsCount; ++i) {
            record[kRightsOffset + i] = user.rights[i] ? 1 : 0;
        }
        content.append(record, sizeof(record));
    }
    // An empty list gives an empty file.
    return MakeParent(path, error) && ReplaceFile(path, content, 0644, error);
}

bool WriteSuperUser(const std::string& name, const std::string& password, std::string* where,
                    std::string* error) {
#ifdef _WIN32
    *where = "HKEY_CURRENT_USER\\Orvalle\\SuperUser";
    HKEY key = nullptr;
    if (RegCreateKeyExA(HKEY_CURRENT_USER, "Orvalle\\SuperUser", 0, nullptr, 0, KEY_WRITE, nullptr,
                        &key, nullptr) != ERROR_SUCCESS) {
        *error = "cannot create " + *where;
        return false;
    }
    const auto set = [key](const char* valueName, const std::string& text) {
        // A REG_SZ value is stored with its terminating NUL, hence the one added to the size.
        return RegSetValueExA(key, valueName, 0, REG_SZ,
                              reinterpret_cast<const BYTE*>(text.c_str()),
                              static_cast<DWORD>(text.size() + 1)) == ERROR_SUCCESS;
    };
    const bool ok = set(kSuperUserNameValue, name) && set(kSuperUserPasswordValue, password);
    RegCloseKey(key);
    if (!ok) *error = "cannot write " + *where;
    return ok;
#else
    const char* chosen = std::getenv("MOBILESTREAM_REGISTRY");
    const char* home = std::getenv("HOME");
    // The explicit path wins over the home folder, and a variable set to nothing counts as unset.
    if (chosen != nullptr && chosen[0] != '\0') {
        *where = chosen;
    } else if (home != nullptr && home[0] != '\0') {
        *where = std::string(home) + "/.config/mobilestream/registry.ini";
    } else {
        *error = "no registry file: neither MOBILESTREAM_REGISTRY nor HOME is set";
        return false;
    }
    // The file holds a password: only its owner may read it.
    return SetIniValue(*where, "Orvalle\\SuperUser", kSuperUserNameValue, name, 0600, error) &&
           SetIniValue(*where, "Orvalle\\SuperUser", kSuperUserPasswordValue, password, 0600, error);
#endif
}
