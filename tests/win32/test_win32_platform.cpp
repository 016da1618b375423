// The win32 backend against the Win32 meaning of each call it wraps: host
// paths, INI profiles, exclusive opens, the registry, Winsock options and
// queries, threads and locks. Built into the Windows test programs only.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>

#include "platform/platform.h"
#include "platform/test_seams.h"
#include "test_support.h"

namespace {

using namespace platform;

class Win32PlatformTest : public TempDirTest {
protected:
    std::string Here() { return dir_.string(); }
    std::string Read(const std::string& relative) {
        std::ifstream in(dir_ / relative, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
};

TEST_F(Win32PlatformTest, HostPathUsesBackslashesAndTheWin32Limit) {
    char path[kMaxPath];
    ASSERT_TRUE(HostPath(path, "SysConfig/SysSet.ext"));
    char here[kMaxPath];
    const uint32_t length = CurrentDirectory(here, kMaxPath);
    ASSERT_GT(length, 0u);
    EXPECT_EQ(std::string(path), std::string(here, length) + "\\SysConfig\\SysSet.ext");

    // Exactly filling 260 bytes (zero included) fits; one more does not.
    std::string tail(kMaxPath - length - 2, 'x');
    EXPECT_TRUE(HostPath(path, tail.c_str()));
    tail += 'x';
    std::memset(path, 'q', sizeof(path));
    EXPECT_FALSE(HostPath(path, tail.c_str()));
    EXPECT_EQ(path[0], '\0');

    char small[4] = {'a', 'b', 'c', 'd'};
    EXPECT_EQ(CurrentDirectory(small, sizeof(small)), length + 1);
    EXPECT_EQ(small[0], 'a');
}

TEST_F(Win32PlatformTest, ProfileReadsWritesAndKeepsOtherLines) {
    WriteFile("SysConfig/SysSet.ext",
              "[Http Options]\r\nWebSitePort=8800\r\n[Other]\r\nKeep=this line\r\n");
    char path[kMaxPath];
    ASSERT_TRUE(HostPath(path, "SysConfig/SysSet.ext"));
    EXPECT_EQ(ProfileReadInt("http options", "websiteport", 0, path), 8800);
    EXPECT_EQ(ProfileReadInt("Transfers Options", "MobileStreamPort", 0, path), 0);
    EXPECT_EQ(ProfileReadInt("Http Options", "Missing", 17, path), 17);

    ASSERT_TRUE(ProfileWriteString("Transfers Options", "MobileStreamPort", "8801", path));
    EXPECT_EQ(ProfileReadInt("Transfers Options", "MobileStreamPort", 0, path), 8801);
    const std::string text = Read("SysConfig/SysSet.ext");
    EXPECT_NE(text.find("Keep=this line"), std::string::npos) << text;
    EXPECT_NE(text.find("WebSitePort=8800"), std::string::npos) << text;

    char missing[kMaxPath];
    ASSERT_TRUE(HostPath(missing, "SysConfig/None.ext"));
    EXPECT_EQ(ProfileReadInt("Http Options", "WebSitePort", 5, missing), 5);
}

TEST_F(Win32PlatformTest, ExclusiveOpenSharesWithNobody) {
    char path[kMaxPath];
    ASSERT_TRUE(HostPath(path, "User/User.she"));
    EXPECT_EQ(OpenExclusiveRead(path), kInvalidFile);  // must exist already

    WriteFile("User/User.she", std::string(150, 'u'));
    const FileHandle file = OpenExclusiveRead(path);
    ASSERT_NE(file, kInvalidFile);
    EXPECT_EQ(OpenExclusiveRead(path), kInvalidFile);  // held by us
    char record[112];
    EXPECT_EQ(FileRead(file, record, sizeof(record)), 112);
    EXPECT_EQ(FileRead(file, record, sizeof(record)), 38);
    EXPECT_EQ(FileRead(file, record, sizeof(record)), 0);
    FileClose(file);

    {
        std::ifstream other(dir_ / "User/User.she");  // another reader holds it
        ASSERT_TRUE(other.is_open());
        EXPECT_EQ(OpenExclusiveRead(path), kInvalidFile);
    }
    const FileHandle again = OpenExclusiveRead(path);
    EXPECT_NE(again, kInvalidFile);
    FileClose(again);
}

TEST_F(Win32PlatformTest, RegistryStringsUnderTheCurrentUser) {
    RegistryKey key = 0;
    EXPECT_EQ(RegistryOpen("Orvalle\\SuperUser\\", &key), kRegNotFound);

    ASSERT_EQ(RegistrySetString("Orvalle\\SuperUser", "UserName", "Admin"), kRegOk);
    ASSERT_EQ(RegistryOpen("Orvalle\\SuperUser\\", &key), kRegOk);
    char value[64] = {};
    uint32_t size = 3;
    EXPECT_EQ(RegistryQueryString(key, "UserName", value, &size), kRegMoreData);
    EXPECT_EQ(size, 6u);
    size = sizeof(value);
    EXPECT_EQ(RegistryQueryString(key, "UserName", value, &size), kRegOk);
    EXPECT_EQ(size, 6u);
    EXPECT_STREQ(value, "Admin");
    size = sizeof(value);
    EXPECT_EQ(RegistryQueryString(key, "UserPwd", value, &size), kRegNotFound);
    RegistryClose(key);

    ASSERT_EQ(RegistrySetString("Orvalle\\SuperUser\\Below", "X", "y"), kRegOk);
    EXPECT_EQ(RegistryDeleteKey("Orvalle\\SuperUser"), kRegOk);
    EXPECT_EQ(RegistryOpen("Orvalle\\SuperUser\\", &key), kRegNotFound);
}

// A listening socket on 127.0.0.1 at the first free port from a base.
struct Listener {
    Socket socket = kInvalidSocket;
    uint16_t port = 0;
    Listener() {
        for (uint16_t candidate = 47310; candidate < 47410; ++candidate) {
            socket = SocketOpenStream();
            if (SocketBind(socket, AddressFromText("127.0.0.1"), candidate) &&
                SocketListen(socket, 5)) {
                port = candidate;
                return;
            }
            SocketClose(socket);
        }
        socket = kInvalidSocket;
    }
    ~Listener() {
        if (socket != kInvalidSocket) SocketClose(socket);
    }
};

TEST_F(Win32PlatformTest, StreamSocketsOptionsAndWaits) {
    Listener listener;
    ASSERT_NE(listener.socket, kInvalidSocket);
    EXPECT_EQ(SocketWaitReadable(listener.socket, 0), 0);

    const Socket client = SocketOpenStream();
    ASSERT_NE(client, kInvalidSocket);
    ASSERT_TRUE(SocketBind(client, AddressFromText("127.1.0.1"), 0));
    ASSERT_TRUE(SocketConnect(client, AddressFromText("127.0.0.1"), listener.port));
    EXPECT_EQ(SocketWaitReadable(listener.socket, 2000), 1);
    uint32_t peer = 0;
    const Socket served = SocketAccept(listener.socket, &peer);
    ASSERT_NE(served, kInvalidSocket);
    EXPECT_EQ(peer, AddressFromText("127.1.0.1"));

    // The session's set-up, in its order, with Win32 option meanings.
    EXPECT_TRUE(SocketSetBlocking(served, false));
    EXPECT_TRUE(SocketSetBlocking(served, true));
    EXPECT_TRUE(SocketSetLinger(served, true, 1));
    EXPECT_TRUE(SocketSetSendTimeout(served, 5000));
    EXPECT_TRUE(SocketSetReceiveTimeout(served, 200));  // milliseconds, not seconds
    EXPECT_TRUE(SocketSetReceiveBuffer(served, 32768));
    EXPECT_TRUE(SocketSetSendBuffer(served, 32768));
    EXPECT_TRUE(SocketSetReuseAddress(served));

    char buffer[16] = {};
    EXPECT_EQ(SocketReceive(served, buffer, sizeof(buffer)), -1);  // the time-out
    EXPECT_EQ(SocketSend(client, "hello", 5), 5);
    EXPECT_EQ(SocketWaitReadable(served, 2000), 1);
    EXPECT_EQ(SocketReceive(served, buffer, sizeof(buffer)), 5);
    EXPECT_STREQ(buffer, "hello");

    SocketShutdown(client);
    SocketClose(client);
    EXPECT_EQ(SocketReceive(served, buffer, sizeof(buffer)), 0);  // peer closed
    SocketClose(served);
}

TEST_F(Win32PlatformTest, AddressesInterfacesAndHostName) {
    const uint32_t loopback = AddressFromText("127.0.0.1");
    const auto* bytes = reinterpret_cast<const uint8_t*>(&loopback);
    EXPECT_EQ(bytes[0], 127);
    EXPECT_EQ(bytes[3], 1);
    EXPECT_EQ(AddressFromText("not an address"), 0xFFFFFFFFu);

    const Socket probe = SocketOpenDatagram();
    ASSERT_NE(probe, kInvalidSocket);
    InterfaceEntry entries[21] = {};
    const int32_t count = InterfaceList(probe, entries, 21);
    ASSERT_GE(count, 1);
    bool upSeen = false;
    for (int32_t i = 0; i < count; ++i) {
        if (entries[i].flags & kInterfaceUp) upSeen = true;
        if (entries[i].address == loopback) {
            EXPECT_NE(entries[i].flags & kInterfaceLoopback, 0u);
        }
    }
    EXPECT_TRUE(upSeen);
    EXPECT_EQ(InterfaceList(probe, entries, 0), -1);
    SocketClose(probe);
    EXPECT_EQ(InterfaceList(kInvalidSocket, entries, 21), -1);

    char name[128] = {};
    ASSERT_TRUE(HostName(name, sizeof(name)));
    EXPECT_NE(name[0], '\0');
    uint32_t addresses[8] = {};
    EXPECT_GE(HostAddresses(name, addresses, 8), 1);
    EXPECT_EQ(HostAddresses("no-such-host.invalid", addresses, 8), -1);
}

void Count(void* arg) { static_cast<std::atomic<int>*>(arg)->fetch_add(1); }

TEST_F(Win32PlatformTest, CountedThreadsAndReentrantLocks) {
    std::atomic<int> ran{0};
    for (int i = 0; i < 4; ++i) ASSERT_TRUE(StartThread(Count, &ran));
    for (int waited = 0; ActiveThreads() > 0 && waited < 5000; waited += 10) SleepMs(10);
    EXPECT_EQ(ActiveThreads(), 0);
    EXPECT_EQ(ran.load(), 4);

    Lock lock;
    LockInit(&lock);
    LockEnter(&lock);
    LockEnter(&lock);  // re-entrant for its owner
    std::atomic<bool> taken{false};
    std::thread other([&] {
        LockGuard hold(&lock);
        taken = true;
    });
    SleepMs(50);
    EXPECT_FALSE(taken.load());
    LockLeave(&lock);
    SleepMs(50);
    EXPECT_FALSE(taken.load());
    LockLeave(&lock);
    other.join();
    EXPECT_TRUE(taken.load());
    LockDelete(&lock);

    const uint64_t before = MonotonicMs();
    SleepMs(50);
    EXPECT_GE(MonotonicMs() - before, 45u);
    EXPECT_EQ(SharedRelay(), SharedRelay());
}

}  // namespace
