// The library's only door to the operating system: locks, time, threads, the
// shared relay block, host files and INI profiles, the registry, and sockets.
// The build links exactly one backend (posix/ or win32/); each keeps the
// Win32 meaning of the call it stands for. No system header is included here.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "platform/thread_annotations.h"

namespace platform {

// ---- Critical sections ----------------------------------------------------
// Re-entrant for the owning thread, like a Win32 critical section. The
// opaque storage holds the native object in place; it must not be copied
// or moved once made.
struct CAPABILITY("mutex") Lock {
    alignas(8) unsigned char opaque[64];
};

void LockInit(Lock* lock);
void LockDelete(Lock* lock);
void LockEnter(Lock* lock) ACQUIRE(lock);
void LockLeave(Lock* lock) RELEASE(lock);

// Holds a lock for one scope.
class SCOPED_CAPABILITY LockGuard {
public:
    explicit LockGuard(Lock* lock) ACQUIRE(lock) : lock_(lock) { LockEnter(lock_); }
    ~LockGuard() RELEASE() { LockLeave(lock_); }
    LockGuard(const LockGuard&) = delete;
    LockGuard& operator=(const LockGuard&) = delete;

private:
    Lock* lock_;
};

// ---- Events ---------------------------------------------------------------
// An auto-reset event, like a Win32 one: a set with no thread waiting stays
// until the next wait takes it; a wait takes it, or returns false once
// timeoutMs has passed. Sets that meet no wait fold into one. One thread
// waits on an event; any thread sets it. Made in place like a Lock.
struct Event {
    alignas(8) unsigned char opaque[128];
};

void EventInit(Event* event);
void EventDelete(Event* event);
void EventSet(Event* event);
bool EventWait(Event* event, uint32_t timeoutMs);

// ---- Time -----------------------------------------------------------------
void SleepMs(uint32_t milliseconds);
// Monotonic milliseconds since an arbitrary start.
uint64_t MonotonicMs();
// How long a wait for a timer due at deadline (on the MonotonicMs clock)
// lasts from now: 0 once it is due.
uint32_t MsUntil(uint64_t deadline);

// ---- Threads --------------------------------------------------------------
// Starts a detached thread running proc(arg). Every such thread is counted
// from the start call until proc returns, so the library can tell when its
// last thread has left its code. Returns false when no thread could be made.
// Each thread reserves kThreadStackBytes of stack. The library's own frames
// take under 10 KB (8.9 KB at most, a sender's, painted and measured over
// the test suite); the rest is room for the host's procedures, which run on
// library threads. The 32-bit host's address space holds thousands of them.
constexpr uint32_t kThreadStackBytes = 256 * 1024;
using ThreadProc = void (*)(void* arg);
bool StartThread(ThreadProc proc, void* arg);
// Threads started by StartThread whose proc has not yet returned.
int32_t ActiveThreads();

// ---- The shared relay block ("MobileDL") -----------------------------------
// Eight bytes that every process with the library loaded sees alike. On
// Windows a shared PE section; on POSIX the shared-memory object named by
// $MOBILESTREAM_SHARED_BLOCK, else "/MobileDL", or process-local memory when
// that object cannot be had.
struct SharedRelayBlock {
    std::atomic<uint8_t> relayQueueBusy;
    uint8_t padding[3];
    std::atomic<int32_t> pendingRelayCount;
};
static_assert(sizeof(SharedRelayBlock) == 8, "the shared section is 8 bytes");

// Never null. The first call maps the block.
SharedRelayBlock* SharedRelay();

// ---- Host files -----------------------------------------------------------
// The Win32 path limit: every host path is built in a buffer of this size.
constexpr uint32_t kMaxPath = 260;

// GetCurrentDirectoryA: copies the current directory with its terminating
// zero into buffer and returns its length without the zero; when size is too
// small returns the size needed (zero included) and leaves buffer alone;
// 0 on failure.
uint32_t CurrentDirectory(char* buffer, uint32_t size);

// Builds "<current directory><separator><relative>" into a kMaxPath buffer.
// relative uses '/' between its parts; the backend turns it into the native
// separator. Returns false, with buffer emptied, when the path does not fit.
bool HostPath(char (&buffer)[kMaxPath], const char* relative);

// GetPrivateProfileIntA: the integer value of key in section of the INI file
// at path, or defaultValue when the file, section or key is missing.
// Sections and keys match case-insensitively.
int32_t ProfileReadInt(const char* section, const char* key, int32_t defaultValue,
                       const char* path);

// WritePrivateProfileStringA: sets key in section to value, adding the
// section or key when missing and keeping every other line as it was.
bool ProfileWriteString(const char* section, const char* key, const char* value,
                        const char* path);

// An open file; kInvalidFile when none.
using FileHandle = intptr_t;
constexpr FileHandle kInvalidFile = -1;

// Opens an existing file for reading with no sharing: fails while another
// opener holds it, and other exclusive opens fail while this one is open.
FileHandle OpenExclusiveRead(const char* path);
// Reads up to size bytes; returns the count read (0 at the end) or -1.
int32_t FileRead(FileHandle file, void* buffer, uint32_t size);
void FileClose(FileHandle file);

// ---- Registry (HKEY_CURRENT_USER) ------------------------------------------
using RegistryKey = uintptr_t;

// Result codes of the registry calls, numbered as Win32 does.
constexpr int32_t kRegOk = 0;
constexpr int32_t kRegNotFound = 2;   // ERROR_FILE_NOT_FOUND
constexpr int32_t kRegMoreData = 234; // ERROR_MORE_DATA

// RegOpenKeyExA with KEY_READ under HKEY_CURRENT_USER. subKey uses
// backslashes; a trailing backslash is allowed.
int32_t RegistryOpen(const char* subKey, RegistryKey* key);
// RegQueryValueExA for a string value: on entry *size is the buffer's size;
// on kRegOk the value (terminating zero included) is in buffer and *size is
// its stored size; on kRegMoreData *size is the size needed.
int32_t RegistryQueryString(RegistryKey key, const char* name, char* buffer,
                            uint32_t* size);
void RegistryClose(RegistryKey key);

// ---- Sockets --------------------------------------------------------------
// IPv4 only. Addresses are 32-bit values in network byte order, as they stand
// in a socket address; ports are in host byte order. Sends never raise
// SIGPIPE. The host process starts the sockets interface, never the library.
using Socket = uintptr_t;
constexpr Socket kInvalidSocket = ~static_cast<Socket>(0);

// Whether the host has started the sockets interface: false on Windows
// before WSAStartup (no socket can be made), always true on POSIX.
bool SocketsStarted();

// Why a socket or poller call failed, taken by the backend right after the
// system call, before any other call can overwrite errno or
// WSAGetLastError(): the kind the callers act on, and the system's own code,
// which SocketErrorText puts into words. Every socket and poller call that
// can fail fills one when given a place for it (kNone on success). Kinds:
// kTimedOut: a blocking call's time-out ran out; kWouldBlock: a non-blocking
// call found nothing to do now; kClosed: the peer closed, or the socket was
// shut down; kReset: the connection was reset or aborted; kOther: any other
// failure, such as a refused connect or a port in use.
struct Error {
    enum class Kind : int32_t { kNone = 0, kTimedOut, kWouldBlock, kClosed, kReset, kOther };
    static constexpr Kind kNone = Kind::kNone;
    static constexpr Kind kTimedOut = Kind::kTimedOut;
    static constexpr Kind kWouldBlock = Kind::kWouldBlock;
    static constexpr Kind kClosed = Kind::kClosed;
    static constexpr Kind kReset = Kind::kReset;
    static constexpr Kind kOther = Kind::kOther;

    constexpr Error(Kind what = Kind::kNone, int32_t native = 0) : kind(what), code(native) {}
    // What the callers test: the kind, whatever the system's code.
    friend constexpr bool operator==(Error error, Kind what) { return error.kind == what; }

    Kind kind;
    int32_t code;  // errno or the WSA code; 0 with kNone
};

Socket SocketOpenStream(Error* error = nullptr);
Socket SocketOpenDatagram(Error* error = nullptr);
bool SocketSetBlocking(Socket s, bool blocking, Error* error = nullptr);
bool SocketSetLinger(Socket s, bool on, uint16_t seconds, Error* error = nullptr);
bool SocketSetSendTimeout(Socket s, uint32_t milliseconds, Error* error = nullptr);
bool SocketSetReceiveTimeout(Socket s, uint32_t milliseconds, Error* error = nullptr);
bool SocketSetReceiveBuffer(Socket s, int32_t bytes, Error* error = nullptr);
bool SocketSetSendBuffer(Socket s, int32_t bytes, Error* error = nullptr);
// Lets a listening socket bind its port again over connections still in
// TIME_WAIT, but never beside another live socket on that port.
bool SocketSetReuseAddress(Socket s, Error* error = nullptr);
bool SocketBind(Socket s, uint32_t address, uint16_t port, Error* error = nullptr);
// SocketBind, telling a port that another socket holds (kInUse) from any
// other failure (kFailed: a port the system reserves or excludes among
// them). On Windows the port stays held while connections accepted by an
// earlier listener on it wind down, for up to minutes.
enum class BindResult : int32_t { kBound, kInUse, kFailed };
BindResult SocketBindReport(Socket s, uint32_t address, uint16_t port, Error* error = nullptr);
// backlog kLargestBacklog asks for the system's largest queue of pending
// connections (SOMAXCONN).
constexpr int32_t kLargestBacklog = -1;
bool SocketListen(Socket s, int32_t backlog, Error* error = nullptr);
// Returns the connected socket, in blocking mode whatever the listening
// socket's mode, and the peer's address; or kInvalidSocket.
Socket SocketAccept(Socket s, uint32_t* peerAddress, Error* error = nullptr);
// A connect the caller can give up on: SocketConnectStart switches s to
// non-blocking mode and begins the connect (connected already, under way,
// or failed); SocketConnectWait waits up to timeoutMs for one under way
// (connected, still under way, or failed, with the connect's own failure
// in error). s stays non-blocking.
enum class ConnectState : int32_t { kConnected, kUnderWay, kFailed };
ConnectState SocketConnectStart(Socket s, uint32_t address, uint16_t port, Error* error = nullptr);
ConnectState SocketConnectWait(Socket s, uint32_t timeoutMs, Error* error = nullptr);
// One send or receive call; the byte count, or -1 on failure (0 from
// SocketReceive: the peer closed). error says why the call moved no bytes
// (kClosed for a receive of 0), and kNone otherwise.
int32_t SocketSend(Socket s, const void* data, int32_t size, Error* error = nullptr);
int32_t SocketReceive(Socket s, void* buffer, int32_t size, Error* error = nullptr);
// One send of up to kMaxSendPieces pieces taken back to back, as one
// SocketSend of them joined would be (sendmsg, WSASend): the byte count
// taken from the front, or -1 with the error as SocketSend gives it.
struct SendPiece {
    const void* data;
    int32_t size;
};
constexpr int32_t kMaxSendPieces = 16;
int32_t SocketSendPieces(Socket s, const SendPiece* pieces, int32_t count,
                         Error* error = nullptr);
// The send buffer a streaming socket to a phone gets where each send is
// dear: on Windows 256 KB to a local phone (a fast link, so that a burst of
// frames goes in one send); to a remote one 64 KB (what Linux makes of the
// set-up's 32 KB) where the system counts its acknowledgements (told), and
// where it does not 4 KB, so that what the socket holds out of the sender's
// sight stays short. 0 where the set-up's buffer serves (POSIX, whose count
// keeps a slow phone's socket from filling with stale frames).
int32_t StreamingSendBuffer(bool remote, bool told);
// The bytes of s's sending side that the peer has acknowledged since the
// connection opened; -1 where the system does not tell (Wine, Windows
// before 10 version 1703).
int64_t SocketBytesAcked(Socket s);
// The most that s keeps of the bytes handed to it, sent or not, before a
// send would block, as far as the system tells (0 where it does not).
int32_t SocketSendCapacity(Socket s);
// Whether s turned readable within timeoutMs (a closed or failed
// connection counts as readable: the receive that follows tells which), or
// the wait failed.
enum class WaitResult : int32_t { kReadable, kTimedOut, kFailed };
WaitResult SocketWaitReadable(Socket s, uint32_t timeoutMs, Error* error = nullptr);
bool SocketShutdown(Socket s, Error* error = nullptr);
// Shuts down the sending side alone: the peer gets what was sent, then the
// end of the stream, and may go on sending.
bool SocketShutdownSend(Socket s, Error* error = nullptr);
void SocketClose(Socket s);
// getsockname: the port the socket is bound to, 0 when it has none.
uint16_t SocketLocalPort(Socket s, Error* error = nullptr);
// getpeername: the connected peer's address and port; false, with both 0,
// when the socket has none.
bool SocketPeer(Socket s, uint32_t* address, uint16_t* port, Error* error = nullptr);
// The system's text for a failure that a socket or poller call saved in
// error, with its number, such as "Address already in use (98)".
void SocketErrorText(const Error& error, char* buffer, uint32_t size);
// Shuts down (never closes) every stream socket open now, so that receives,
// sends and connects blocked on them return at once. Stream sockets are
// tracked from their open or accept until SocketClose; an open or accept
// that would exceed the fixed table fails, so no socket escapes this.
void SocketShutdownAll();
// inet_addr: dotted text to an address; 0xFFFFFFFF when it is not one.
uint32_t AddressFromText(const char* text);

// One entry of the interface list, flags in Win32's IFF_ encoding.
constexpr uint32_t kInterfaceUp = 0x1;
constexpr uint32_t kInterfaceLoopback = 0x4;
struct InterfaceEntry {
    uint32_t flags;
    uint32_t address;
    uint32_t netmask;
};
// SIO_GET_INTERFACE_LIST into room for capacity entries, through socket s.
// Returns the number of entries, or -1 when the list cannot be had (also
// when it does not fit).
int32_t InterfaceList(Socket s, InterfaceEntry* entries, int32_t capacity);

// gethostname into buffer; false on failure.
bool HostName(char* buffer, int32_t size);
// gethostbyname: hands the host's IPv4 addresses to visit one by one, in the
// list's order and to its end, until visit answers true. 1 when it did, 0
// when the list ran out, -1 when the lookup failed.
using AddressVisit = bool (*)(uint32_t address, void* context);
int32_t VisitHostAddresses(const char* name, AddressVisit visit, void* context);

// ---- Event poller ---------------------------------------------------------
// One thread waits on many non-blocking sockets at once, level-triggered:
// a socket is reported for as long as it is readable or writable and that
// interest is set. A hang-up or error is reported as both, so that the next
// call on the socket tells what happened. Every call but PollerWake belongs
// to the one thread that waits.
using Poller = uintptr_t;
constexpr Poller kInvalidPoller = 0;
constexpr uint32_t kPollReadable = 0x1;
constexpr uint32_t kPollWritable = 0x2;

// Tokens are the caller's, below 2^63.
struct PollEvent {
    uint64_t token;   // as given to PollerAdd or PollerChange
    uint32_t events;  // kPollReadable, kPollWritable or both
};

// kInvalidPoller when the system has none to give.
Poller PollerOpen(Error* error = nullptr);
void PollerClose(Poller poller);
// The socket stays the caller's; remove it before closing it.
bool PollerAdd(Poller poller, Socket s, uint32_t interest, uint64_t token,
               Error* error = nullptr);
bool PollerChange(Poller poller, Socket s, uint32_t interest, uint64_t token,
                  Error* error = nullptr);
void PollerRemove(Poller poller, Socket s);
// Any thread, any time: the current wait returns, or the next one at once
// when none is under way; either way the waiter's first look at its state
// after that return sees what the waker wrote before its wake (written and
// read with sequentially consistent atomics). Wakes that meet no wait in
// between fold into one; only a wake that finds the waiter in its wait, or
// about to enter it, costs a system call: one while the waiter is busy
// between waits is noted and ends its next wait at once.
void PollerWake(Poller poller);
// Waits up to timeoutMs for sockets or a wake. Returns the events filled in
// (0 after a wake or the time-out), or -1 on failure.
int32_t PollerWait(Poller poller, PollEvent* events, int32_t capacity, uint32_t timeoutMs,
                   Error* error = nullptr);

// ---- Text -----------------------------------------------------------------
// IsDBCSLeadByte: true when byte begins a double-byte character in the host's
// ANSI code page. POSIX has none of its own: the code page is the one that
// MOBILESTREAM_CODEPAGE names (932, 936, 949 or 950), read at every call;
// unset or any other value means single-byte characters only.
bool IsLeadByte(uint8_t byte);

// ---- Settings -------------------------------------------------------------
// The dynamic-DNS domain appended to a short registry label.
const char* DdnsDomain();

}  // namespace platform
