// The current directory, the path separator, and files opened for reading
// with no sharing: flock(LOCK_EX) stands for Win32's share mode 0 among the
// openers that use it.
#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstring>

#include "platform/path_separator.h"
#include "platform/platform.h"

namespace platform {

uint32_t CurrentDirectory(char* buffer, uint32_t size) {
    char path[4096];
    if (getcwd(path, sizeof(path)) == nullptr) return 0;
    const size_t length = std::strlen(path);
    if (buffer == nullptr || size < length + 1) return static_cast<uint32_t>(length + 1);
    std::memcpy(buffer, path, length + 1);
    return static_cast<uint32_t>(length);
}

char PathSeparator() { return '/'; }

FileHandle OpenExclusiveRead(const char* path) {
    if (path == nullptr) return kInvalidFile;
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return kInvalidFile;
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        close(fd);
        return kInvalidFile;
    }
    return fd;
}

int32_t FileRead(FileHandle file, void* buffer, uint32_t size) {
    // Like ReadFile on a disk file: fills the buffer unless the file ends.
    auto* bytes = static_cast<unsigned char*>(buffer);
    uint32_t done = 0;
    while (done < size) {
        const ssize_t got = read(static_cast<int>(file), bytes + done, size - done);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return done > 0 ? static_cast<int32_t>(done) : -1;
        if (got == 0) break;
        done += static_cast<uint32_t>(got);
    }
    return static_cast<int32_t>(done);
}

void FileClose(FileHandle file) {
    if (file != kInvalidFile) close(static_cast<int>(file));  // drops the lock too
}

}  // namespace platform
