// The process's figures from /proc.
#include <malloc.h>
#include <sys/resource.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "load_support.h"

namespace load {

namespace {

// Goes through the error_code overloads, so a folder that can't be opened or read gives -1 instead
// of an exception. For /proc/self/fd the count includes the descriptor the iterator itself holds
// open.
int64_t CountEntries(const char* folder) {
    std::error_code failed;
    int64_t count = 0;
    for (std::filesystem::directory_iterator it(folder, failed), end; !failed && it != end;
         it.increment(failed)) {
        ++count;
    }
    return failed ? -1 : count;
}

}  // namespace

ProcessFigures MeasureProcess() {
    // Hands freed heap back to the system first, so that the resident figure read below holds less
    // of it.
    malloc_trim(0);
    ProcessFigures figures{platform::ActiveThreads(), CountEntries("/proc/self/task"),
                           CountEntries("/proc/self/fd"), -1, -1};
    const struct mallinfo2 heap = mallinfo2();
    // uordblks leaves out blocks that malloc mapped on their own; hblkhd adds them.
    figures.heapInUseKb = static_cast<int64_t>((heap.uordblks + heap.hblkhd) / 1024);
    std::ifstream statm("/proc/self/statm");
    int64_t size = 0, resident = 0;
    // statm counts in pages: 25 resident pages of 4096 bytes give 100 KiB. The total size is read
    // only to get past it.
    if (statm >> size >> resident) figures.residentKb = resident * (sysconf(_SC_PAGESIZE) / 1024);
    return figures;
}

void RaiseDescriptorLimit() {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        setrlimit(RLIMIT_NOFILE, &limit);
    }
}

}  // namespace load
