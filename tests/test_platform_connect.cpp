// The watched connect, alike on both backends: one that completes, one
// refused, and one that an endpoint with a full backlog leaves under way.
#include <gtest/gtest.h>

#include <vector>

#include "platform/platform.h"
#include "test_support.h"

using namespace platform;

namespace {

uint32_t Local() { return AddressFromText("127.0.0.1"); }

// Waits up to timeoutMs in short slices; the last state.
ConnectState Settle(Socket s, ConnectState state, uint32_t timeoutMs) {
    for (uint32_t waited = 0; state == ConnectState::kUnderWay && waited < timeoutMs;
         waited += 50) {
        state = SocketConnectWait(s, 50);
    }
    return state;
}

class ConnectTest : public TempDirTest {
protected:
    void TearDown() override {
        for (Socket s : open_) SocketClose(s);
        TempDirTest::TearDown();
    }
    Socket Open() {
        const Socket s = SocketOpenStream();
        EXPECT_NE(s, kInvalidSocket);
        open_.push_back(s);
        return s;
    }
    // A listener on a free loopback port; its port.
    uint16_t Listen(int32_t backlog) {
        const Socket listener = Open();
        EXPECT_TRUE(SocketBind(listener, Local(), 0));
        EXPECT_TRUE(SocketListen(listener, backlog));
        return SocketLocalPort(listener);
    }
    std::vector<Socket> open_;
};

TEST_F(ConnectTest, CompletesAgainstAListenerAndCarriesData) {
    const uint16_t port = Listen(4);
    const Socket s = Open();
    ASSERT_EQ(Settle(s, SocketConnectStart(s, Local(), port), 3000), ConnectState::kConnected);
    ASSERT_TRUE(SocketSetBlocking(s, true));
    EXPECT_EQ(SocketSend(s, "x", 1), 1);
}

TEST_F(ConnectTest, FailsWhenNobodyListens) {
    const Socket probe = Open();
    ASSERT_TRUE(SocketBind(probe, Local(), 0));
    const uint16_t port = SocketLocalPort(probe);  // bound, never listening
    const Socket s = Open();
    EXPECT_EQ(Settle(s, SocketConnectStart(s, Local(), port), 3000), ConnectState::kFailed);
}

// Once the backlog is full the endpoint drops further connection requests,
// as a busy or filtered endpoint does: the connect stays under way.
TEST_F(ConnectTest, StaysUnderWayAtAnEndpointThatNeverAccepts) {
    const uint16_t port = Listen(0);
    ConnectState state = ConnectState::kConnected;
    for (int32_t filler = 0; filler < 8 && state == ConnectState::kConnected; ++filler) {
        const Socket s = Open();
        state = Settle(s, SocketConnectStart(s, Local(), port), 300);
    }
    EXPECT_EQ(state, ConnectState::kUnderWay);
}

}  // namespace
