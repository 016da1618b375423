// WritePrivateProfileStringA over an arbitrary existing file: a write sets,
// removes one key or removes one section, and must keep every other line
// and every other key's value exactly as they were.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "fuzz_support.h"
#include "platform/platform.h"
#include "platform/posix/ini_file.h"

namespace ini = platform::ini;

namespace {

constexpr char kPath[] = "SysSet.ext";

bool IsBlank(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
}

std::string_view Trim(std::string_view s) {
    while (!s.empty() && IsBlank(s.front())) s.remove_prefix(1);
    while (!s.empty() && IsBlank(s.back())) s.remove_suffix(1);
    return s;
}

std::string Folded(std::string_view s) {
    std::string out(Trim(s));
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + ('a' - 'A'));
    }
    return out;
}

using KeyName = std::pair<std::string, std::string>;  // folded section, folded key

// Every key a reader can reach, with the value the reader gives: the first
// section of a name, its first entry of a name.
std::map<KeyName, std::string> Readable(std::string_view text) {
    std::map<KeyName, std::string> values;
    std::map<std::string, bool> sectionSeen;
    const std::vector<ini::Line> lines = ini::Parse(text);
    std::string current;
    bool reachable = false;
    for (const ini::Line& line : lines) {
        if (line.kind == ini::Line::kSection) {
            current = Folded(line.name);
            reachable = !sectionSeen[current];
            sectionSeen[current] = true;
        } else if (line.kind == ini::Line::kEntry && reachable) {
            values.emplace(KeyName{current, Folded(line.name)}, std::string(ini::Unquoted(line.value)));
        }
    }
    return values;
}

std::vector<std::string> LineContents(std::string_view text) {
    std::vector<std::string> contents;
    for (const ini::Line& line : ini::Parse(text)) {
        contents.emplace_back(text.substr(line.begin, line.end - line.begin));
    }
    return contents;
}

// The lines that differ between before and after, once the common head and
// tail are taken away.
struct Difference {
    std::vector<std::string> removed;
    std::vector<std::string> added;
};

Difference Diff(const std::vector<std::string>& before, const std::vector<std::string>& after) {
    size_t head = 0;
    while (head < before.size() && head < after.size() && before[head] == after[head]) ++head;
    size_t tail = 0;
    while (tail < before.size() - head && tail < after.size() - head &&
           before[before.size() - 1 - tail] == after[after.size() - 1 - tail]) {
        ++tail;
    }
    return {{before.begin() + head, before.end() - tail}, {after.begin() + head, after.end() - tail}};
}

bool HasLineBreak(std::string_view s) { return s.find_first_of("\r\n") != std::string_view::npos; }

// Names and values the file format can hold: no line break anywhere, no
// '=' in a key, no key that reads as a section header.
bool Writable(std::string_view section, std::string_view key, std::string_view value) {
    if (HasLineBreak(section) || HasLineBreak(key) || HasLineBreak(value)) return false;
    if (section.find('\0') != std::string_view::npos || key.find('\0') != std::string_view::npos ||
        value.find('\0') != std::string_view::npos) {
        return false;  // the C strings would end there
    }
    const std::string_view name = Trim(key);
    return !name.empty() && name.find('=') == std::string_view::npos && name.front() != '[' &&
           !Trim(section).empty();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    EnterScratchDirectory();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider input(data, size);
    const int operation = input.ConsumeIntegralInRange(0, 5);  // mostly sets
    const std::string section = input.ConsumeRandomLengthString(32);
    const std::string key = input.ConsumeRandomLengthString(32);
    const std::string value = input.ConsumeRandomLengthString(32);
    const std::string before = input.ConsumeRemainingBytesAsString();
    if (!Writable(section, key, value)) return 0;

    WriteWholeFile(kPath, before);
    const bool removeSection = operation == 4;
    const bool removeKey = operation == 5;
    FUZZ_CHECK(platform::ProfileWriteString(section.c_str(), removeSection ? nullptr : key.c_str(),
                                            removeKey ? nullptr : value.c_str(), kPath));
    std::string after;
    bool missing = true;
    FUZZ_CHECK(ini::Load(kPath, &after, &missing) && !missing);

    const KeyName written{Folded(section), Folded(key)};
    const auto oldValues = Readable(before);
    const auto newValues = Readable(after);
    // Every key outside the write reads as before, and no key appears.
    for (const auto& [name, old] : oldValues) {
        if (name == written || (removeSection && name.first == written.first)) continue;
        const auto now = newValues.find(name);
        FUZZ_CHECK(now != newValues.end() && now->second == old);
    }
    for (const auto& [name, now] : newValues) {
        if (name == written || (removeSection && name.first == written.first)) continue;
        FUZZ_CHECK(oldValues.count(name) == 1);
    }

    const Difference change = Diff(LineContents(before), LineContents(after));
    if (removeSection) {
        // What went is the section's header with its lines.
        FUZZ_CHECK(change.added.empty());
        bool header = change.removed.empty();
        for (const std::string& line : change.removed) {
            const std::vector<ini::Line> parsed = ini::Parse(line);
            header = header || (!parsed.empty() && parsed.front().kind == ini::Line::kSection &&
                                Folded(parsed.front().name) == written.first);
        }
        FUZZ_CHECK(header);
    } else if (removeKey) {
        FUZZ_CHECK(change.added.empty() && change.removed.size() <= 1);
    } else {
        std::string read;
        FUZZ_CHECK(ini::FindValue(after, section, key, &read));
        FUZZ_CHECK(read == ini::Unquoted(Trim(value)));
        // One entry changed or added, a new section with its entry, or
        // nothing when the entry already held the value.
        FUZZ_CHECK(change.removed.size() <= 1 && change.added.size() <= 2);
        FUZZ_CHECK(change.removed.empty() || change.added.size() == 1);
        FUZZ_CHECK(!change.added.empty() || before == after);
    }
    return 0;
}
