// INI-format text files as the Win32 profile functions read and write them,
// shared by the profile calls and the file-backed registry. Reads take no
// lock (a file is only ever replaced whole, by rename); read-modify-write
// cycles of this process hold WriteMutex().
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace platform::ini {

// One line of the text. name and value are trimmed of blanks; an entry's
// value keeps any quotes (see Unquoted).
struct Line {
    enum Kind { kOther, kSection, kEntry };
    Kind kind;
    size_t begin;  // first byte of the line
    size_t end;    // end of its content, line break excluded
    size_t next;   // first byte of the next line
    std::string_view name;   // section name or key
    std::string_view value;  // entries only
};

std::vector<Line> Parse(std::string_view text);

// A value as GetPrivateProfileString returns it: one pair of matching
// single or double quotes around it is dropped.
std::string_view Unquoted(std::string_view value);

// Index of the first section header named section, or -1. A section runs
// up to the next header.
int FindSection(const std::vector<Line>& lines, std::string_view section);
// One past the last line of the section that starts at header.
int SectionEnd(const std::vector<Line>& lines, int header);
// Index of the first entry named key in the section at header, or -1.
int FindEntry(const std::vector<Line>& lines, int header, std::string_view key);

// The value of key in section, unquoted; false when file, section or key is
// missing.
bool FindValue(std::string_view text, std::string_view section, std::string_view key,
               std::string* value);

// Sets key in section to value in place: an existing entry keeps its line,
// a new key goes after the section's last non-blank line, a new section at
// the end. Every other line stays as it was.
void SetValue(std::string* text, std::string_view section, std::string_view key,
              std::string_view value);
// Removes the first entry named key of the section; false when there is none.
bool RemoveEntry(std::string* text, std::string_view section, std::string_view key);
// Removes the section at header with its lines.
void RemoveSection(std::string* text, const std::vector<Line>& lines, int header);

// Reads the whole file. A missing file gives true with *missing set and an
// empty text; other failures give false.
bool Load(const char* path, std::string* text, bool* missing);
// Replaces the file with text through a temporary file and a rename, so a
// reader sees either the old or the new file, never a torn one. An existing
// file keeps its permissions; a new one gets newFileMode.
bool Store(const char* path, const std::string& text, mode_t newFileMode);

std::mutex& WriteMutex();

}  // namespace platform::ini
