// A phone's TCP connection, with every wait bounded by a deadline so that
// no command outlives its --seconds. IPv4 only, as the server is.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

using Clock = std::chrono::steady_clock;

// "HOST:PORT" with a dotted address or a name.
bool ParseHostPort(const std::string& text, std::string* host, uint16_t* port);

class Connection {
public:
    Connection() = default;
    ~Connection() { Close(); }
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // The receive buffer the next Connect gives its socket; 0 leaves the
    // system's.
    void SetReceiveBuffer(int bytes) { receiveBuffer_ = bytes; }
    // from: a local address to connect from, or empty.
    bool Connect(const std::string& host, uint16_t port, const std::string& from,
                 Clock::time_point deadline, std::string* error);
    void Adopt(int fd);
    void Close();
    bool open() const { return fd_ >= 0; }

    // One block in one piece, as the server takes each request.
    bool Send(const void* data, size_t size, std::string* error);

    // Receive's results besides a byte count above 0.
    static constexpr int kClosed = 0;
    static constexpr int kFailed = -1;
    static constexpr int kTimedOut = -2;
    int Receive(void* data, size_t size, Clock::time_point deadline);
    // Exactly size bytes; kClosed, kFailed, kTimedOut, or size.
    int ReceiveAll(void* data, size_t size, Clock::time_point deadline);

private:
    int fd_ = -1;
    int receiveBuffer_ = 0;
};

class ListeningSocket {
public:
    ~ListeningSocket();
    // The receive buffer of the connections it accepts; 0 leaves the system's.
    void SetReceiveBuffer(int bytes) { receiveBuffer_ = bytes; }
    bool Listen(const std::string& address, uint16_t port, std::string* error);
    uint16_t port() const { return port_; }
    // The first connection before the deadline; false on time-out or error.
    bool Accept(Connection* connection, Clock::time_point deadline, std::string* peer,
                std::string* error);

private:
    int fd_ = -1;
    uint16_t port_ = 0;
    int receiveBuffer_ = 0;
};
