// The socket calls of the platform layer, held to Winsock's meaning so the
// same cases pass on both backends: options, one send or receive per call,
// -1 for a time-out, 0 for an orderly close, readability waits, sends to a
// closed peer that never raise SIGPIPE, and the shutdown of every open
// stream socket.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <thread>

#include "platform/platform.h"
#include "platform/test_seams.h"
#include "test_support.h"

using namespace platform;

namespace {

uint32_t Local() { return AddressFromText("127.0.0.1"); }

int64_t MsSince(uint64_t start) { return static_cast<int64_t>(MonotonicMs() - start); }

// A connected pair: client from a chosen source address to a port-0
// listener on 127.0.0.1.
struct Pair {
    Socket listener = kInvalidSocket;
    Socket client = kInvalidSocket;
    Socket served = kInvalidSocket;
    uint32_t peer = 0;

    explicit Pair(const char* from = "127.0.0.1") {
        listener = SocketOpenStream();
        if (listener == kInvalidSocket || !SocketBind(listener, Local(), 0) ||
            !SocketListen(listener, 4)) {
            return;
        }
        const uint16_t port = SocketLocalPort(listener);
        client = SocketOpenStream();
        if (port == 0 || !SocketBind(client, AddressFromText(from), 0) ||
            !SocketConnect(client, Local(), port)) {
            return;
        }
        served = SocketAccept(listener, &peer);
    }
    ~Pair() {
        SocketClose(served);
        SocketClose(client);
        SocketClose(listener);
    }
    bool Ok() const { return served != kInvalidSocket; }
};

class PlatformSocketsTest : public TempDirTest {};

TEST_F(PlatformSocketsTest, AcceptHandsOverABlockingSocketWithThePeersAddress) {
    const Socket listener = SocketOpenStream();
    ASSERT_NE(listener, kInvalidSocket);
    ASSERT_TRUE(SocketBind(listener, Local(), 0));
    ASSERT_TRUE(SocketListen(listener, 4));
    const uint16_t port = SocketLocalPort(listener);
    ASSERT_NE(port, 0);
    ASSERT_TRUE(SocketSetBlocking(listener, false));
    EXPECT_EQ(SocketWaitReadable(listener, 0), WaitResult::kTimedOut);
    EXPECT_EQ(SocketAccept(listener, nullptr), kInvalidSocket);  // nothing pending

    const Socket client = SocketOpenStream();
    ASSERT_TRUE(SocketBind(client, AddressFromText("127.1.0.1"), 0));
    ASSERT_TRUE(SocketConnect(client, Local(), port));
    EXPECT_EQ(SocketWaitReadable(listener, 2000), WaitResult::kReadable);
    uint32_t peer = 0;
    const Socket served = SocketAccept(listener, &peer);
    ASSERT_NE(served, kInvalidSocket);
    EXPECT_EQ(peer, AddressFromText("127.1.0.1"));

    // A non-blocking socket would answer at once; this one waits out its
    // time-out, given in milliseconds.
    ASSERT_TRUE(SocketSetReceiveTimeout(served, 200));
    char buffer[8];
    const uint64_t start = MonotonicMs();
    EXPECT_EQ(SocketReceive(served, buffer, sizeof(buffer)), -1);
    EXPECT_GE(MsSince(start), 150);
    EXPECT_LT(MsSince(start), 3000);

    SocketClose(served);
    SocketClose(client);
    SocketClose(listener);
}

TEST_F(PlatformSocketsTest, SessionOptionsSendsAndReceives) {
    Pair pair("127.1.0.1");
    ASSERT_TRUE(pair.Ok());
    const Socket s = pair.served;
    EXPECT_TRUE(SocketSetBlocking(s, false));
    EXPECT_TRUE(SocketSetBlocking(s, true));
    EXPECT_TRUE(SocketSetLinger(s, true, 1));
    EXPECT_TRUE(SocketSetSendTimeout(s, 5000));
    EXPECT_TRUE(SocketSetReceiveTimeout(s, 5000));
    EXPECT_TRUE(SocketSetReceiveBuffer(s, 32768));
    EXPECT_TRUE(SocketSetSendBuffer(s, 32768));
    EXPECT_TRUE(SocketSetReuseAddress(s));

    // Readability: a time-out, then data, each receive taking what it asks.
    EXPECT_EQ(SocketWaitReadable(s, 20), WaitResult::kTimedOut);
    EXPECT_EQ(SocketSend(pair.client, "hello world", 11), 11);
    EXPECT_EQ(SocketWaitReadable(s, 2000), WaitResult::kReadable);
    char buffer[16] = {};
    EXPECT_EQ(SocketReceive(s, buffer, 5), 5);
    EXPECT_EQ(std::memcmp(buffer, "hello", 5), 0);
    EXPECT_EQ(SocketReceive(s, buffer, sizeof(buffer)), 6);
    EXPECT_EQ(std::memcmp(buffer, " world", 6), 0);

    // An orderly close is readable and reads as 0.
    SocketShutdown(pair.client);
    EXPECT_EQ(SocketWaitReadable(s, 2000), WaitResult::kReadable);
    EXPECT_EQ(SocketReceive(s, buffer, sizeof(buffer)), 0);
}

// What the link model is told of a socket's sending side: the bytes the
// peer acknowledged, counted from the connection's start (where the system
// tells at all), and about the most the socket keeps before a send would
// block (a send may take one segment beyond it), which a non-blocking
// socket whose peer reads nothing reaches.
TEST_F(PlatformSocketsTest, AcknowledgedBytesAndSendCapacity) {
    Pair pair("127.1.0.1");
    ASSERT_TRUE(pair.Ok());
    const Socket s = pair.served;
    const int64_t before = SocketBytesAcked(s);
    if (before >= 0) {
        char data[3000] = {};
        ASSERT_EQ(SocketSend(s, data, sizeof(data)), static_cast<int32_t>(sizeof(data)));
        char sink[4096];
        int32_t got = 0;
        while (got < static_cast<int32_t>(sizeof(data)) &&
               SocketWaitReadable(pair.client, 2000) == WaitResult::kReadable) {
            const int32_t n = SocketReceive(pair.client, sink, sizeof(sink));
            if (n <= 0) break;
            got += n;
        }
        ASSERT_EQ(got, static_cast<int32_t>(sizeof(data)));
        EXPECT_TRUE(WaitFor([&] { return SocketBytesAcked(s) >= before + 3000; }))
            << SocketBytesAcked(s) - before;
    } else {
        EXPECT_EQ(before, -1);
    }

    ASSERT_TRUE(SocketSetSendBuffer(s, 16384));
    const int32_t capacity = SocketSendCapacity(s);
    EXPECT_GE(capacity, 16384);
    ASSERT_TRUE(SocketSetReceiveBuffer(pair.client, 4096));
    ASSERT_TRUE(SocketSetBlocking(s, false));
    static char block[1000] = {};
    int32_t taken = 0;
    for (int i = 0; i < 1000; ++i) {
        const int32_t n = SocketSend(s, block, sizeof(block));
        if (n <= 0) break;
        taken += n;
    }
    EXPECT_LT(taken, 1000 * 1000) << "the socket never refused";
}

TEST_F(PlatformSocketsTest, SendsToAClosedPeerFailWithoutASignal) {
    Pair pair;
    ASSERT_TRUE(pair.Ok());
    // Linger 0: the close resets the connection.
    ASSERT_TRUE(SocketSetLinger(pair.client, true, 0));
    SocketClose(pair.client);
    pair.client = kInvalidSocket;
    ASSERT_TRUE(SocketSetSendTimeout(pair.served, 2000));
    static char block[4096];
    int32_t result = 0;
    for (int i = 0; i < 1000 && result >= 0; ++i) {
        result = SocketSend(pair.served, block, sizeof(block));
        if (result >= 0) SleepMs(1);
    }
    EXPECT_EQ(result, -1);  // and the process is still here
}

// The send seams: one cuts every send short, the other has the sockets of
// one port take nothing, as full ones would.
TEST_F(PlatformSocketsTest, SendSeamsCutASendShortOrFindTheSocketFull) {
    Pair pair;
    ASSERT_TRUE(pair.Ok());
    static char block[412];
    SocketSendLimit(100);
    EXPECT_EQ(SocketSend(pair.served, block, sizeof(block)), 100);
    SocketSendLimit(0);
    EXPECT_EQ(SocketSend(pair.served, block, sizeof(block)), 412);

    SocketSendsFullOnPort(SocketLocalPort(pair.served));
    Error full;
    EXPECT_EQ(SocketSend(pair.served, block, sizeof(block), &full), -1);
    EXPECT_EQ(full, Error::kWouldBlock);
    const SendPiece pieces[] = {{block, 10}, {block, 20}};
    EXPECT_EQ(SocketSendPieces(pair.served, pieces, 2, &full), -1);
    EXPECT_EQ(full, Error::kWouldBlock);
    EXPECT_EQ(SocketSend(pair.client, block, sizeof(block)), 412) << "another port sends";
    SocketSendsFullOnPort(0);
    EXPECT_EQ(SocketSend(pair.served, block, sizeof(block)), 412);
}

// Shutting the sending side down alone: the peer reads what was sent, then
// the end of the stream, and may still send the other way.
TEST_F(PlatformSocketsTest, ShutdownOfTheSendingSideLeavesTheOtherWayOpen) {
    Pair pair;
    ASSERT_TRUE(pair.Ok());
    ASSERT_TRUE(SocketSetReceiveTimeout(pair.client, 2000));
    ASSERT_TRUE(SocketSetReceiveTimeout(pair.served, 2000));
    ASSERT_EQ(SocketSend(pair.served, "last", 4), 4);
    ASSERT_TRUE(SocketShutdownSend(pair.served));
    char got[8] = {};
    EXPECT_EQ(SocketReceive(pair.client, got, sizeof(got)), 4);
    Error end;
    EXPECT_EQ(SocketReceive(pair.client, got, sizeof(got), &end), 0);
    EXPECT_EQ(end, Error::kClosed);
    ASSERT_EQ(SocketSend(pair.client, "back", 4), 4);
    EXPECT_EQ(SocketReceive(pair.served, got, sizeof(got)), 4);
    EXPECT_EQ(std::string(got, 4), "back");
}

// A listener with the system's largest backlog keeps many connections that
// come together waiting, unaccepted, each connected at once.
TEST_F(PlatformSocketsTest, TheLargestBacklogHoldsConnectionsThatComeTogether) {
    constexpr int kClients = 64;
    const Socket listener = SocketOpenStream();
    ASSERT_TRUE(SocketBind(listener, Local(), 0) && SocketListen(listener, kLargestBacklog));
    const uint16_t port = SocketLocalPort(listener);
    Socket clients[kClients];
    for (Socket& client : clients) {
        client = SocketOpenStream();
        ASSERT_NE(client, kInvalidSocket);
        ASSERT_NE(SocketConnectStart(client, Local(), port), ConnectState::kFailed);
    }
    // Well under the second after which a lost connection attempt is tried
    // again.
    int connected = 0;
    for (Socket client : clients) {
        connected += SocketConnectWait(client, 500) == ConnectState::kConnected ? 1 : 0;
    }
    EXPECT_EQ(connected, kClients);
    for (Socket client : clients) SocketClose(client);
    SocketClose(listener);
}

// Pieces go as their joined bytes, in order; the limit seam cuts across a
// piece; a send that is not one fails with nothing sent; a non-blocking
// socket whose buffers are full tells so.
TEST_F(PlatformSocketsTest, SendPiecesSendsThePiecesJoined) {
    Pair pair;
    ASSERT_TRUE(pair.Ok());
    const std::string first(300, 'a');
    const std::string second = "bc";
    const std::string third(5000, 'd');
    const SendPiece pieces[] = {{first.data(), 300}, {nullptr, 0}, {second.data(), 2},
                                {third.data(), 5000}};
    SocketSendLimit(301);
    EXPECT_EQ(SocketSendPieces(pair.served, pieces, 4), 301);
    SocketSendLimit(0);
    EXPECT_EQ(SocketSendPieces(pair.served, pieces + 2, 2), 5002);
    const std::string joined = first + "b" + second + third;
    std::string got;
    char buffer[4096];
    while (got.size() < joined.size()) {
        const int32_t n = SocketReceive(pair.client, buffer, sizeof(buffer));
        ASSERT_GT(n, 0);
        got.append(buffer, static_cast<size_t>(n));
    }
    EXPECT_EQ(got, joined);

    Error error = Error::kNone;
    const SendPiece negative[] = {{first.data(), 1}, {second.data(), -1}};
    EXPECT_EQ(SocketSendPieces(pair.served, negative, 2, &error), -1);
    EXPECT_EQ(error, Error::kOther);
    SendPiece many[kMaxSendPieces + 1];
    for (SendPiece& piece : many) piece = {first.data(), 1};
    error = Error::kNone;
    EXPECT_EQ(SocketSendPieces(pair.served, many, kMaxSendPieces + 1, &error), -1);
    EXPECT_EQ(error, Error::kOther);
    EXPECT_EQ(SocketSendPieces(pair.served, many, kMaxSendPieces), kMaxSendPieces);

    ASSERT_TRUE(SocketSetBlocking(pair.served, false));
    int32_t sent = 0;
    for (int i = 0; i < 100000 && sent >= 0; ++i) {
        sent = SocketSendPieces(pair.served, pieces + 2, 2, &error);
    }
    EXPECT_EQ(sent, -1);
    EXPECT_EQ(error, Error::kWouldBlock);
}

// A listening socket's port with the listener's own options: taken by a
// listener, free again once it closes; an address not of this machine fails
// otherwise.
TEST_F(PlatformSocketsTest, BindReportTellsAHeldPortFromOtherFailures) {
    const Socket holder = SocketOpenStream();
    ASSERT_TRUE(SocketBind(holder, 0, 0));
    ASSERT_TRUE(SocketListen(holder, 4));
    const uint16_t port = SocketLocalPort(holder);
    const Socket wanting = SocketOpenStream();
    ASSERT_TRUE(SocketSetReuseAddress(wanting));
    EXPECT_EQ(SocketBindReport(wanting, 0, port), BindResult::kInUse);
    SocketClose(holder);
    EXPECT_EQ(SocketBindReport(wanting, 0, port), BindResult::kBound);
    SocketClose(wanting);
    const Socket elsewhere = SocketOpenStream();
    EXPECT_EQ(SocketBindReport(elsewhere, AddressFromText("203.0.113.1"), 0), BindResult::kFailed);
    SocketClose(elsewhere);
}

// The peer of each end of a connection, nothing for a socket that has none;
// the system's words for a failure, with its number, from the failure the
// call saved: a later call, failing otherwise, changes none of it.
TEST_F(PlatformSocketsTest, PeerAndErrorText) {
    Pair pair("127.1.0.1");
    ASSERT_TRUE(pair.Ok());
    uint32_t address = 1;
    uint16_t port = 1;
    ASSERT_TRUE(SocketPeer(pair.served, &address, &port));
    EXPECT_EQ(address, AddressFromText("127.1.0.1"));
    EXPECT_EQ(port, SocketLocalPort(pair.client));
    ASSERT_TRUE(SocketPeer(pair.client, &address, &port));
    EXPECT_EQ(address, Local());
    EXPECT_EQ(port, SocketLocalPort(pair.listener));
    Error error;
    EXPECT_FALSE(SocketPeer(pair.listener, &address, &port, &error));
    EXPECT_EQ(address, 0u);
    EXPECT_EQ(port, 0);
    EXPECT_NE(error, Error::kNone);

    const auto textOf = [](const Error& failure) {
        char text[128];
        std::memset(text, '#', sizeof(text));
        SocketErrorText(failure, text, sizeof(text));
        return std::string(text);
    };
    const Socket wanting = SocketOpenStream();
    Error inUse;
    ASSERT_FALSE(SocketBind(wanting, 0, SocketLocalPort(pair.listener), &inUse));
    EXPECT_EQ(inUse, Error::kOther);
    const std::string inUseText = textOf(inUse);
    EXPECT_GT(inUseText.size(), 6u) << inUseText;
    EXPECT_EQ(inUseText.substr(inUseText.rfind(" (")), " (" + std::to_string(inUse.code) + ")");
    SocketClose(wanting);

    // A port nobody listens on: the connect fails while it is under way.
    const Socket probe = SocketOpenStream();
    ASSERT_TRUE(SocketBind(probe, Local(), 0));
    const uint16_t closed = SocketLocalPort(probe);
    SocketClose(probe);
    const Socket refused = SocketOpenStream();
    Error why;
    ConnectState state = SocketConnectStart(refused, Local(), closed, &why);
    for (int i = 0; state == ConnectState::kUnderWay && i < 100; ++i) {
        state = SocketConnectWait(refused, 50, &why);
    }
    EXPECT_EQ(state, ConnectState::kFailed);
    EXPECT_NE(why.code, inUse.code) << "the connect's own failure, not the one before";
    const std::string whyText = textOf(why);
    EXPECT_EQ(whyText.back(), ')') << whyText;
    EXPECT_EQ(textOf(inUse), inUseText) << "a saved failure keeps its words";
    SocketClose(refused);

    char small[8];
    SocketErrorText(inUse, small, sizeof(small));
    EXPECT_EQ(std::strlen(small), sizeof(small) - 1) << "cut to its room";
}

// Every socket and poller call fills the Error it is given: kNone with no
// code when it did its work, the kind and the system's own code when it
// failed, whatever the Error held before.
TEST_F(PlatformSocketsTest, EveryCallSavesItsOwnFailure) {
    Pair pair;
    ASSERT_TRUE(pair.Ok());
    const Socket fresh = SocketOpenStream();
    ASSERT_NE(fresh, kInvalidSocket);
    const Poller poller = PollerOpen();
    ASSERT_NE(poller, kInvalidPoller);
    const uint16_t held = SocketLocalPort(pair.listener);
    const uint32_t foreign = AddressFromText("203.0.113.1");
    uint32_t peer = 0;
    uint16_t peerPort = 0;
    PollEvent events[4];
    struct Case {
        const char* call;
        std::function<bool(Error*)> run;
        bool succeeds;
    };
    // clang-format off
    const Case cases[] = {
        {"an option on a live socket",
         [&](Error* e) { return SocketSetReceiveBuffer(pair.served, 8192, e); }, true},
        {"linger on a live socket",
         [&](Error* e) { return SocketSetLinger(pair.served, true, 1, e); }, true},
        {"a bind to a held port", [&](Error* e) { return SocketBind(fresh, 0, held, e); }, false},
        {"a bind to an address of no interface",
         [&](Error* e) { return SocketBindReport(fresh, foreign, 0, e) == BindResult::kBound; }, false},
        {"an accept on a socket that does not listen",
         [&](Error* e) { return SocketAccept(pair.client, &peer, e) != kInvalidSocket; }, false},
        {"a listen on a connected socket",
         [&](Error* e) { return SocketListen(pair.client, 4, e); }, false},
        {"a connect of a connected socket",
         [&](Error* e) { return SocketConnect(pair.client, Local(), held, e); }, false},
        {"the peer of a socket that has none",
         [&](Error* e) { return SocketPeer(fresh, &peer, &peerPort, e); }, false},
        {"the peer of a connected socket",
         [&](Error* e) { return SocketPeer(pair.client, &peer, &peerPort, e); }, true},
        {"a shutdown of a socket never connected",
         [&](Error* e) { return SocketShutdown(fresh, e); }, false},
        {"a wait on a live socket",
         [&](Error* e) { return SocketWaitReadable(pair.served, 1, e) == WaitResult::kTimedOut; }, true},
        {"a poller's token out of range",
         [&](Error* e) { return PollerAdd(poller, pair.served, kPollReadable, 1ull << 63, e); }, false},
        {"a poller's change of a socket it lacks",
         [&](Error* e) { return PollerChange(poller, pair.client, kPollReadable, 1, e); }, false},
        {"a poller's add",
         [&](Error* e) { return PollerAdd(poller, pair.served, kPollReadable, 7, e); }, true},
        {"a poller's second add of the same socket",
         [&](Error* e) { return PollerAdd(poller, pair.served, kPollReadable, 8, e); }, false},
        {"a poller's wait", [&](Error* e) { return PollerWait(poller, events, 4, 1, e) == 0; }, true},
    };
    // clang-format on
    for (const Case& c : cases) {
        // What an earlier failure left must not show through.
        Error error(c.succeeds ? Error::kReset : Error::kNone, c.succeeds ? 104 : 0);
        const bool done = c.run(&error);
        EXPECT_EQ(done, c.succeeds) << c.call;
        if (c.succeeds) {
            EXPECT_EQ(error, Error::kNone) << c.call;
            EXPECT_EQ(error.code, 0) << c.call;
        } else {
            EXPECT_NE(error, Error::kNone) << c.call;
            EXPECT_NE(error.code, 0) << c.call;
            char text[128];
            SocketErrorText(error, text, sizeof(text));
            const std::string number = " (" + std::to_string(error.code) + ")";
            const std::string words(text);
            EXPECT_GT(words.size(), number.size()) << c.call << ": " << words;
            EXPECT_EQ(words.substr(words.size() - number.size()), number) << c.call;
        }
    }
    PollerRemove(poller, pair.served);
    PollerClose(poller);
    SocketClose(fresh);
}

// The port's listening socket and its connections fail their waits; other
// sockets wait as before.
TEST_F(PlatformSocketsTest, WaitSeamFailsTheWaitsOfOnePort) {
    Pair pair;
    ASSERT_TRUE(pair.Ok());
    SocketWaitFailsOnPort(SocketLocalPort(pair.listener));
    EXPECT_EQ(SocketWaitReadable(pair.listener, 10), WaitResult::kFailed);
    EXPECT_EQ(SocketWaitReadable(pair.served, 10), WaitResult::kFailed);
    EXPECT_EQ(SocketWaitReadable(pair.client, 10), WaitResult::kTimedOut);
    SocketWaitFailsOnPort(0);
    EXPECT_EQ(SocketWaitReadable(pair.served, 10), WaitResult::kTimedOut);
}

TEST_F(PlatformSocketsTest, ShutdownAllCutsABlockedReceiveShortAndClosesNothing) {
    Pair pair;
    ASSERT_TRUE(pair.Ok());
    ASSERT_TRUE(SocketSetReceiveTimeout(pair.served, 10000));
    std::atomic<int32_t> result{-2};
    std::atomic<int64_t> took{0};
    std::thread reader([&] {
        char buffer[16];
        const uint64_t start = MonotonicMs();
        result = SocketReceive(pair.served, buffer, sizeof(buffer));
        took = MsSince(start);
    });
    SleepMs(100);  // the reader is blocked by now
    SocketShutdownAll();
    reader.join();
    EXPECT_EQ(result.load(), 0);
    EXPECT_LT(took.load(), 5000);
    // Shut down, not closed: the socket still answers for its address.
    EXPECT_NE(SocketLocalPort(pair.served), 0);
    // Every stream socket went, the client end too: its receive ends at once
    // (Winsock reports a shut-down socket as a failure, POSIX as a close).
    char buffer[16];
    ASSERT_TRUE(SocketSetReceiveTimeout(pair.client, 5000));
    const uint64_t start = MonotonicMs();
    EXPECT_LE(SocketReceive(pair.client, buffer, sizeof(buffer)), 0);
    EXPECT_LT(MsSince(start), 4000);
}

TEST_F(PlatformSocketsTest, AddressesAndDatagramSockets) {
    const uint32_t loopback = AddressFromText("127.0.0.1");
    const auto* bytes = reinterpret_cast<const uint8_t*>(&loopback);
    EXPECT_EQ(bytes[0], 127);
    EXPECT_EQ(bytes[3], 1);
    EXPECT_EQ(AddressFromText("not an address"), 0xFFFFFFFFu);
    const Socket probe = SocketOpenDatagram();
    ASSERT_NE(probe, kInvalidSocket);
    EXPECT_TRUE(SocketBind(probe, loopback, 0));
    EXPECT_NE(SocketLocalPort(probe), 0);
    SocketClose(probe);
}

}  // namespace
