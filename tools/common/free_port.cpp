// Picking a free server port.
#include "common/free_port.h"

#include <chrono>
#include <cstdint>
#include <random>

uint16_t FreeServerPort() {
    // Seeded from the clock and a stack address too, which differ between
    // processes started together even where random_device repeats itself.
    int here = 0;
    std::mt19937 pick(std::random_device{}() ^
                      static_cast<uint32_t>(
                          std::chrono::steady_clock::now().time_since_epoch().count() ^
                          reinterpret_cast<uintptr_t>(&here)));
    for (int attempt = 0; attempt < 200; ++attempt) {
        const auto port = static_cast<uint16_t>(kServerPortFirst + pick() % kServerPortCount);
        if (PortBindsNow(port)) return port;
    }
    return 0;
}
