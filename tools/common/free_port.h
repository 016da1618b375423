// A TCP port for a server under test or a tool's listener to bind: free now,
// and below the ranges the systems hand out to port-0 binds and outgoing
// connections (Linux from 32768, Windows from 49152), so that no socket
// opened meanwhile can take it first. The pick is shared; each system's
// file supplies only the bind that shows a port free.
#pragma once

#include <cstdint>

constexpr uint32_t kServerPortFirst = 20000;
constexpr uint32_t kServerPortCount = 12000;

// A port of the range that a bind on every address shows free, or 0. On
// Windows the caller has started Winsock.
uint16_t FreeServerPort();

// The backend's part: true when a stream socket binds port on every address.
bool PortBindsNow(uint16_t port);
