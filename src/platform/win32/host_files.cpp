// The host's files: current directory, path separator and the exclusive
// read-only open of the user file.
#include "platform/path_separator.h"
#include "platform/win32/native.h"

namespace platform {

// The result is the length without the terminator when the path fits, the size needed with it when
// it does not, and 0 on failure, so a result of size or more means no path was stored.
uint32_t CurrentDirectory(char* buffer, uint32_t size) {
    return GetCurrentDirectoryA(size, buffer);
}

char PathSeparator() { return '\\'; }

static_assert(sizeof(FileHandle) == sizeof(HANDLE), "a HANDLE fits a FileHandle");

FileHandle OpenExclusiveRead(const char* path) {
    // Share mode 0 makes the open exclusive: it fails while another handle conflicts, and later
    // opens fail until FileClose.
    const HANDLE file = CreateFileA(path, GENERIC_READ, 0, nullptr, OPEN_EXISTING,
                                    FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return kInvalidFile;
    return reinterpret_cast<FileHandle>(file);
}

int32_t FileRead(FileHandle file, void* buffer, uint32_t size) {
    if (file == kInvalidFile) return -1;
    // Capped so that the count fits the signed result and stays distinct from -1.
    if (size > 0x7FFFFFFFu) size = 0x7FFFFFFFu;
    DWORD read = 0;
    if (!ReadFile(reinterpret_cast<HANDLE>(file), buffer, size, &read, nullptr)) return -1;
    return static_cast<int32_t>(read);
}

void FileClose(FileHandle file) {
    if (file != kInvalidFile) CloseHandle(reinterpret_cast<HANDLE>(file));
}

}  // namespace platform
