// Links against the DLL's import library through mobilestream.h, as a host
// built with the header does: proves that the import library ties each
// stdcall symbol to its plain export.
#include <cstdio>

#include "mobilestream.h"

int main() {
    if (SetChannelCount(2) != 0 || GetServerState() != 0 || GetChannelState(0) != 0) {
        std::fprintf(stderr, "FAILED: calls through the import library\n");
        return 1;
    }
    std::printf("mobilestream.dll: import library links by plain names\n");
    return 0;
}
