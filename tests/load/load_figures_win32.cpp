// The process's figures from the Win32 calls.
#include <windows.h>
#include <psapi.h>
#include <tlhelp32.h>

#include "load_support.h"

namespace load {

ProcessFigures MeasureProcess() {
    // Every figure but the library's own count starts at -1 and stays so if its call fails;
    // heapInUseKb is never filled in here.
    ProcessFigures figures{platform::ActiveThreads(), -1, -1, -1, -1};
    DWORD handles = 0;
    if (GetProcessHandleCount(GetCurrentProcess(), &handles)) figures.descriptors = handles;
    PROCESS_MEMORY_COUNTERS memory{};
    if (K32GetProcessMemoryInfo(GetCurrentProcess(), &memory, sizeof(memory))) {
        figures.residentKb = static_cast<int64_t>(memory.WorkingSetSize / 1024);
    }
    const HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
    if (snapshot != INVALID_HANDLE_VALUE) {
        THREADENTRY32 entry{};
        // Thread32First fails unless dwSize is set beforehand.
        entry.dwSize = sizeof(entry);
        int64_t count = 0;
        for (BOOL more = Thread32First(snapshot, &entry); more; more = Thread32Next(snapshot, &entry)) {
            // The snapshot lists the threads of the whole system, whatever process id it was
            // given, so the owner has to be compared.
            if (entry.th32OwnerProcessID == GetCurrentProcessId()) ++count;
        }
        CloseHandle(snapshot);
        figures.threads = count;
    }
    return figures;
}

// Empty, so callers need no platform switch.
void RaiseDescriptorLimit() {}

}  // namespace load
