// Seams for the tests, beside platform.h: they write what the host would have
// written, or stand in for what the machine would answer. They are defined in
// the seams/ folders, which only test builds link; the library never calls
// them.
#pragma once

#include <cstdint>

#include "platform/platform.h"

namespace platform {

// Creates the key with a string value (RegCreateKeyExA + RegSetValueExA).
int32_t RegistrySetString(const char* subKey, const char* name, const char* value);
// Deletes a key with everything below it.
int32_t RegistryDeleteKey(const char* subKey);

// Makes IsLeadByte answer for codePage (0: the host's own again). POSIX sets
// MOBILESTREAM_CODEPAGE, as a user would; Windows stands it in for the ANSI
// code page, which a process cannot change.
void UseCodePage(uint32_t codePage);

// Removes the POSIX shared-memory object of the shared relay block from the
// system, leaving this process's mapping in place; nothing on Windows.
void SharedRelayDiscard();

// From now on InterfaceList answers with these count entries (at most
// kFakeEntries), or fails when count is -1 or the entries do not fit its room.
constexpr int32_t kFakeEntries = 64;
void FakeInterfaceList(const InterfaceEntry* entries, int32_t count);
// From now on VisitHostAddresses answers with these count addresses, whatever the
// name, or fails when count is -1.
void FakeHostAddresses(const uint32_t* addresses, int32_t count);
// Both queries ask the machine again.
void UseMachineInterfaces();

}  // namespace platform

namespace platform {

// A connect that waits for its end, as a blocking connect does; s is in
// blocking mode afterwards. The library connects only through
// SocketConnectStart, which it can give up on.
bool SocketConnect(Socket s, uint32_t address, uint16_t port, Error* error = nullptr);

// From now on every SocketSend and SocketSendPieces hands the system at most
// bytes of what it is given and reports that count, as a send cut short by
// its time-out does; 0 lifts the limit.
void SocketSendLimit(int32_t bytes);
// From now on every SocketSend and SocketSendPieces on a socket whose local
// port is port takes nothing and reports would-block, as one whose buffers
// are full does; 0 lifts it.
void SocketSendsFullOnPort(uint16_t port);

// From now on SocketWaitReadable fails, once its wait is over, on every
// socket whose local port is port: a listening socket and the connections it
// accepted. 0 lifts it.
void SocketWaitFailsOnPort(uint16_t port);

// From now on, once after more StartThread calls have gone through, the next
// count of them fail as if the system had no thread to give; -1 refuses every
// one, 0 lifts it.
void RefuseThreadStarts(int32_t count, int32_t after = 0);
// Threads StartThread has started since the program began.
uint64_t ThreadsStarted();

}  // namespace platform
