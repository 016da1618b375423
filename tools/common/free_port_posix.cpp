// The bind that shows a port free, on POSIX sockets.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "common/free_port.h"

bool PortBindsNow(uint16_t port) {
    const int probe = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (probe < 0) return false;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    address.sin_port = htons(port);
    // The answer holds only for this moment, as the probe is closed before returning. Without
    // SO_REUSEADDR, a port with connections in TIME_WAIT can count as taken.
    const bool free = ::bind(probe, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
    ::close(probe);
    return free;
}
