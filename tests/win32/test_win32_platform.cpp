// The win32 backend against the Win32 meaning of the calls that only it
// has tests for: host paths with backslashes, INI profiles, exclusive opens,
// the registry, the interface list through a socket, and a host that has
// not started Winsock. Threads, locks,
// the clock, the socket calls and the name lookups are held to the same
// cases on both backends in tests/test_platform_*.cpp. Built into the
// Windows test programs only.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "mobilestream.h"
#include "platform/platform.h"
#include "platform/test_seams.h"
#include "platform/win32/native.h"
#include "test_support.h"

namespace {

using namespace platform;

class Win32PlatformTest : public TempDirTest {
protected:
    // A listener on a port of the system's choice, with the listener's own
    // exclusive use or as a plain socket; kInvalidSocket when it failed.
    static Socket Listening(bool exclusive) {
        const Socket s = SocketOpenStream();
        if (s != kInvalidSocket && (!exclusive || SocketSetReuseAddress(s)) &&
            SocketBind(s, 0, 0) && SocketListen(s, 5)) {
            return s;
        }
        SocketClose(s);
        return kInvalidSocket;
    }
    // Another program's socket with Winsock's own SO_REUSEADDR.
    static SOCKET Intruder() {
        const SOCKET s = socket(AF_INET, SOCK_STREAM, 0);
        const BOOL on = TRUE;
        if (s != INVALID_SOCKET &&
            setsockopt(s, SOL_SOCKET, SO_REUSEADDR, reinterpret_cast<const char*>(&on),
                       sizeof(on)) != 0) {
            closesocket(s);
            return INVALID_SOCKET;
        }
        return s;
    }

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

// Winsock answers the interface list through a socket, and only when the
// list fits; the machine's own name looks up. (The flags' encoding and the
// other name calls are held to one contract on both backends.)
TEST_F(Win32PlatformTest, InterfaceListThroughASocketAndTheOwnName) {
    const uint32_t loopback = AddressFromText("127.0.0.1");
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
    int32_t seen = 0;
    const AddressVisit countOne = [](uint32_t, void* context) {
        ++*static_cast<int32_t*>(context);
        return false;
    };
    EXPECT_EQ(VisitHostAddresses(name, countOne, &seen), 0);
    EXPECT_GE(seen, 1);
}

// Another program's socket with Winsock's SO_REUSEADDR cannot take over a
// port that a listener of ours holds.
TEST_F(Win32PlatformTest, ListeningPortIsOursAlone) {
    const Socket ours = Listening(true);
    ASSERT_NE(ours, kInvalidSocket);
    sockaddr_in where{};
    int length = sizeof(where);
    ASSERT_EQ(getsockname(static_cast<SOCKET>(ours), reinterpret_cast<sockaddr*>(&where),
                          &length),
              0);

    const SOCKET intruder = Intruder();
    ASSERT_NE(intruder, INVALID_SOCKET);
    for (const char* address : {"0.0.0.0", "127.0.0.1"}) {
        where.sin_addr.s_addr = inet_addr(address);
        EXPECT_NE(bind(intruder, reinterpret_cast<const sockaddr*>(&where), sizeof(where)), 0)
            << address;
    }
    closesocket(intruder);
    SocketClose(ours);
}

// Only a port that another socket holds is worth the listener's retries;
// WSAEACCES, the answer for a port the system keeps from us (reserved, in an
// excluded range) and here for a socket with Winsock's SO_REUSEADDR on our
// exclusive port, is any other failure. Its words come with it.
TEST_F(Win32PlatformTest, OnlyAPortHeldByAnotherSocketIsInUse) {
    const Socket ours = Listening(true);
    ASSERT_NE(ours, kInvalidSocket);
    const uint16_t port = SocketLocalPort(ours);

    // A plain socket on the port, as a listener before us leaves it.
    const Socket plain = Listening(false);
    ASSERT_NE(plain, kInvalidSocket);
    const Socket second = SocketOpenStream();
    ASSERT_TRUE(SocketSetReuseAddress(second));
    Error held;
    EXPECT_EQ(SocketBindReport(second, 0, SocketLocalPort(plain), &held), BindResult::kInUse);
    EXPECT_EQ(held.code, WSAEADDRINUSE);
    SocketClose(second);
    SocketClose(plain);

    // Against our exclusive listener the bind fails with WSAEACCES, and the
    // listener answers: held.
    const SOCKET intruder = Intruder();
    ASSERT_NE(intruder, INVALID_SOCKET);
    Error exclusive;
    EXPECT_EQ(SocketBindReport(static_cast<Socket>(intruder), 0, port, &exclusive),
              BindResult::kInUse);
    EXPECT_EQ(exclusive.code, WSAEACCES);
    closesocket(intruder);

    // WSAEACCES with nothing that answers on the port, as for a port the
    // system keeps: no wait frees it.
    const Socket bound = SocketOpenStream();
    ASSERT_TRUE(SocketSetReuseAddress(bound) && SocketBind(bound, 0, 0));
    const SOCKET late = Intruder();
    ASSERT_NE(late, INVALID_SOCKET);
    Error refused;
    EXPECT_EQ(SocketBindReport(static_cast<Socket>(late), 0, SocketLocalPort(bound), &refused),
              BindResult::kFailed);
    EXPECT_EQ(refused.code, WSAEACCES);
    char text[128];
    SocketErrorText(refused, text, sizeof(text));
    const std::string words(text);
    const std::string number = " (" + std::to_string(WSAEACCES) + ")";
    ASSERT_GT(words.size(), number.size()) << words;
    EXPECT_EQ(words.substr(words.size() - number.size()), number) << words;
    closesocket(late);
    SocketClose(bound);
    SocketClose(ours);
}

std::mutex linesLock;
std::vector<std::string> lines;
void MOBILE_CALL KeepLine(int32_t, const char* line) {
    std::lock_guard<std::mutex> hold(linesLock);
    lines.emplace_back(line);
}

// A host that calls InitMobileDll before WSAStartup: no socket can be made,
// so the start answers a result of its own, says why in the log before it
// returns, and keeps nothing; once Winsock runs, the library starts.
TEST_F(Win32PlatformTest, InitWithoutWinsockSaysSo) {
    Mobile_SetLogProc(KeepLine, MOBILE_LOG_ERROR);
    ASSERT_EQ(WSACleanup(), 0);  // the test host's own start
    EXPECT_FALSE(SocketsStarted());
    EXPECT_EQ(InitMobileDll(), MOBILE_INIT_NO_WINSOCK);
    EXPECT_EQ(ActiveThreads(), 0);
    EXPECT_EQ(GetServerState(), 0);
    {
        std::lock_guard<std::mutex> hold(linesLock);
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_NE(lines[0].find("Winsock is not started"), std::string::npos) << lines[0];
    }
    WSADATA data;
    ASSERT_EQ(WSAStartup(MAKEWORD(2, 2), &data), 0);
    EXPECT_TRUE(SocketsStarted());
    EXPECT_EQ(InitMobileDll(), MOBILE_INIT_OK);
    EXPECT_EQ(DestroyMobileDll(), 0);
    Mobile_SetLogProc(nullptr, MOBILE_LOG_OFF);
}

}  // namespace
