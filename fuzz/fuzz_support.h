// What every fuzz target shares: a private working directory, and a check
// that aborts with a message (a finding, which the engine then saves).
#pragma once

#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <string_view>

#define FUZZ_CHECK(condition)                                                       \
    do {                                                                            \
        if (!(condition)) {                                                         \
            fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #condition); \
            abort();                                                                \
        }                                                                           \
    } while (0)

// Moves the process into a fresh directory below /dev/shm (memory, so file
// round trips stay cheap) or $TMPDIR; parallel runs never share a file. The
// directory goes when the engine exits normally.
inline void EnterScratchDirectory() {
    static std::string directory;
    const char* base = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : getenv("TMPDIR");
    directory = std::string(base != nullptr ? base : "/tmp") + "/ms-fuzz-XXXXXX";
    if (mkdtemp(directory.data()) == nullptr || chdir(directory.c_str()) != 0) {
        perror("scratch directory");
        abort();
    }
    atexit([] {
        std::error_code ignored;
        std::filesystem::remove_all(directory, ignored);
    });
}

// Writes a whole file; aborts when it cannot, since every later check would
// then test the wrong input.
inline void WriteWholeFile(const char* path, std::string_view content) {
    FILE* file = fopen(path, "wb");
    FUZZ_CHECK(file != nullptr);
    FUZZ_CHECK(fwrite(content.data(), 1, content.size(), file) == content.size());
    FUZZ_CHECK(fclose(file) == 0);
}
