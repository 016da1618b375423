/*
 * Reads and edits INI text held in one string, so that lines outside an edit keep their bytes.
 * Parse cuts the text into records of byte offsets and views into that text; the Find functions
 * search the records, and the editing functions use the offsets to splice the string. A splice
 * makes the records stale, so SetValue and RemoveEntry parse for themselves, and RemoveSection
 * needs records of the text as it stands. Load and Store move the text from and to disk; a caller
 * that changes a file holds WriteMutex from one through the other.
 */
#include "platform/posix/ini_file.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "wire/ascii_fold.h"

namespace platform::ini {

namespace {

bool IsBlank(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
}

std::string_view Trim(std::string_view s) {
    while (!s.empty() && IsBlank(s.front())) s.remove_prefix(1);
    while (!s.empty() && IsBlank(s.back())) s.remove_suffix(1);
    return s;
}

// The line break the file already uses; Windows's own for a new file.
std::string_view LineBreak(std::string_view text) {
    // The first LF decides for the whole text, even if later lines differ. The lf == 0 test keeps
    // the look at the preceding byte inside the text.
    const size_t lf = text.find('\n');
    if (lf != std::string_view::npos && (lf == 0 || text[lf - 1] != '\r')) return "\n";
    return "\r\n";
}

// Ends an unterminated last line. A lone CR there is the line's own break
// cut short: completing it keeps the line's content as it reads now.
void EndLastLine(std::string* text, std::string_view lineBreak) {
    if (text->empty() || text->back() == '\n') return;
    text->append(text->back() == '\r' ? std::string_view("\n") : lineBreak);
}

bool IsBlankLine(std::string_view text, const Line& line) {
    return Trim(text.substr(line.begin, line.end - line.begin)).empty();
}

}  // namespace

// The records point into text, which must outlive them unchanged. For "a=1\r\nb" the offsets
// begin, end, next are 0, 3, 5 and then 5, 6, 6.
std::vector<Line> Parse(std::string_view text) {
    std::vector<Line> lines;
    size_t pos = 0;
    while (pos < text.size()) {
        Line line{};
        line.begin = pos;
        const size_t lf = text.find('\n', pos);
        line.next = (lf == std::string_view::npos) ? text.size() : lf + 1;
        line.end = (lf == std::string_view::npos) ? text.size() : lf;
        if (line.end > line.begin && text[line.end - 1] == '\r') --line.end;
        const std::string_view content = Trim(text.substr(line.begin, line.end - line.begin));
        // The last ']' closes a header, so "[a]b]" is named "a]b", while the first '=' splits an
        // entry, so "k=a=b" has the value "a=b". The header test comes first: "[a=b]" is a
        // section, but "[a=b" is an entry named "[a". There is no comment syntax, so ";k=1" is an
        // entry named ";k".
        const size_t close = content.rfind(']');
        const size_t equals = content.find('=');
        if (!content.empty() && content.front() == '[' && close != std::string_view::npos) {
            line.kind = Line::kSection;
            line.name = Trim(content.substr(1, close - 1));
        } else if (equals != std::string_view::npos) {
            line.kind = Line::kEntry;
            line.name = Trim(content.substr(0, equals));
            line.value = Trim(content.substr(equals + 1));
        } else {
            line.kind = Line::kOther;
        }
        lines.push_back(line);
        pos = line.next;
    }
    return lines;
}

std::string_view Unquoted(std::string_view value) {
    // The size test keeps a lone quote from counting as both ends of a pair.
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
        value.back() == value.front()) {
        return value.substr(1, value.size() - 2);
    }
    return value;
}

int FindSection(const std::vector<Line>& lines, std::string_view section) {
    section = Trim(section);
    for (size_t i = 0; i < lines.size(); ++i) {
        // Case is ignored for ASCII letters, and the first of several equal headers wins; entries
        // under a later one are not found.
        if (lines[i].kind == Line::kSection && EqualFoldingAscii(lines[i].name, section)) {
            return static_cast<int>(i);
        }
    }
    return -1;
}

int SectionEnd(const std::vector<Line>& lines, int header) {
    int i = header + 1;
    while (i < static_cast<int>(lines.size()) && lines[i].kind != Line::kSection) ++i;
    return i;
}

int FindEntry(const std::vector<Line>& lines, int header, std::string_view key) {
    key = Trim(key);
    const int end = SectionEnd(lines, header);
    for (int i = header + 1; i < end; ++i) {
        if (lines[i].kind == Line::kEntry && EqualFoldingAscii(lines[i].name, key)) return i;
    }
    return -1;
}

bool FindValue(std::string_view text, std::string_view section, std::string_view key,
               std::string* value) {
    const std::vector<Line> lines = Parse(text);
    const int header = FindSection(lines, section);
    if (header < 0) return false;
    const int entry = FindEntry(lines, header, key);
    if (entry < 0) return false;
    // Copies the bytes, since the entry's view is good only as long as text. On the false returns
    // above, *value is left untouched.
    value->assign(Unquoted(lines[entry].value));
    return true;
}

void SetValue(std::string* text, std::string_view section, std::string_view key,
              std::string_view value) {
    const std::string_view lineBreak = LineBreak(*text);
    const std::vector<Line> lines = Parse(*text);
    const int header = FindSection(lines, section);
    if (header < 0) {
        EndLastLine(text, lineBreak);
        text->append("[").append(section).append("]").append(lineBreak);
        text->append(key).append("=").append(value).append(lineBreak);
        return;
    }
    const int entry = FindEntry(lines, header, key);
    if (entry >= 0) {
        const Line& line = lines[entry];
        // The name is copied out before the replace because it views the bytes being overwritten.
        // The key keeps its spelling in the file but loses the blanks around it: " Key = 1" set to
        // 2 becomes "Key=2". The line break lies past end and survives.
        std::string replacement(line.name);
        replacement.append("=").append(value);
        text->replace(line.begin, line.end - line.begin, replacement);
        return;
    }
    // Starting at the header puts the first key of an empty section right below it. Blank lines
    // that separate this section from the next stay behind the new key.
    int last = header;
    for (int i = header + 1; i < SectionEnd(lines, header); ++i) {
        if (!IsBlankLine(*text, lines[i])) last = i;
    }
    size_t at = lines[last].next;
    // Only the text's last line can lack an LF. Ending it makes the text longer, so the insertion
    // point has to be taken again.
    if ((*text)[at - 1] != '\n') {  // the file's last line
        EndLastLine(text, lineBreak);
        at = text->size();
    }
    std::string addition(key);
    addition.append("=").append(value).append(lineBreak);
    text->insert(at, addition);
}

bool RemoveEntry(std::string* text, std::string_view section, std::string_view key) {
    const std::vector<Line> lines = Parse(*text);
    const int header = FindSection(lines, section);
    if (header < 0) return false;
    const int entry = FindEntry(lines, header, key);
    if (entry < 0) return false;
    // Erasing up to next takes the line break along. If the key occurs twice, the second entry is
    // the one found from now on.
    text->erase(lines[entry].begin, lines[entry].next - lines[entry].begin);
    return true;
}

void RemoveSection(std::string* text, const std::vector<Line>& lines, int header) {
    const int end = SectionEnd(lines, header);
    const size_t stop = end < static_cast<int>(lines.size()) ? lines[end].begin : text->size();
    text->erase(lines[header].begin, stop - lines[header].begin);
}

bool Load(const char* path, std::string* text, bool* missing) {
    text->clear();
    *missing = false;
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        *missing = (errno == ENOENT || errno == ENOTDIR);
        return *missing;
    }
    char chunk[4096];
    bool ok = true;
    for (;;) {
        const ssize_t got = read(fd, chunk, sizeof(chunk));
        if (got < 0 && errno == EINTR) continue;
        // The text keeps what was read before the error, so a caller must not store it after a
        // false return.
        if (got < 0) ok = false;
        if (got <= 0) break;
        text->append(chunk, static_cast<size_t>(got));
    }
    close(fd);
    return ok;
}

bool Store(const char* path, const std::string& text, mode_t newFileMode) {
    // The temporary file sits beside the target because rename cannot cross file systems.
    std::string temporary = std::string(path) + ".XXXXXX";
    mode_t mode = newFileMode;
    struct stat existing;
    if (stat(path, &existing) == 0) mode = existing.st_mode & 07777;
    // mkostemp writes the chosen name over the X's and creates the file for its owner only, hence
    // the fchmod to the wanted mode.
    const int fd = mkostemp(temporary.data(), O_CLOEXEC);
    if (fd >= 0 && fchmod(fd, mode) != 0) {
        close(fd);
        unlink(temporary.c_str());
        return false;
    }
    if (fd < 0) return false;
    bool ok = true;
    for (size_t done = 0; ok && done < text.size();) {
        const ssize_t put = write(fd, text.data() + done, text.size() - done);
        if (put < 0 && errno == EINTR) continue;
        if (put <= 0) ok = false;
        else done += static_cast<size_t>(put);
    }
    // close can report a late write error, so it is checked before the rename; on failure the old
    // file stays in place.
    if (close(fd) != 0) ok = false;
    if (ok && rename(temporary.c_str(), path) != 0) ok = false;
    if (!ok) unlink(temporary.c_str());
    return ok;
}

// Not recursive: Load and Store leave locking to their caller. The static is built on first use,
// which the language makes thread-safe.
std::mutex& WriteMutex() {
    static std::mutex mutex;
    return mutex;
}

}  // namespace platform::ini
