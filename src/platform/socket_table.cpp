// Open stream sockets for SocketShutdownAll; the same on both backends,
// which supply the socket calls themselves.
#include "platform/socket_table.h"

namespace platform {

namespace {

struct SocketTable {
    SocketTable() { LockInit(&lock); }
    Lock lock;
    int32_t count GUARDED_BY(lock) = 0;
    Socket open[kMaxOpenSockets] GUARDED_BY(lock) = {};
};

// Made on first use; its lock is never deleted, since sockets may still be
// closed while the process exits.
SocketTable& Table() {
    static SocketTable table;
    return table;
}

}  // namespace

bool TrackSocket(Socket s) {
    SocketTable& table = Table();
    LockGuard hold(&table.lock);
    if (table.count >= kMaxOpenSockets) return false;
    table.open[table.count++] = s;
    return true;
}

void UntrackSocket(Socket s) {
    SocketTable& table = Table();
    LockGuard hold(&table.lock);
    for (int32_t i = 0; i < table.count; ++i) {
        if (table.open[i] == s) {
            table.open[i] = table.open[--table.count];
            return;
        }
    }
}

// The lock stays held across the shutdowns: a socket still in the table has
// not been closed, so its descriptor cannot have been reused. Data that a
// phone never took is dropped, so that the owner's close does not linger.
void SocketShutdownAll() {
    SocketTable& table = Table();
    LockGuard hold(&table.lock);
    for (int32_t i = 0; i < table.count; ++i) {
        SocketSetLinger(table.open[i], true, 0);
        SocketShutdown(table.open[i]);
    }
}

}  // namespace platform
