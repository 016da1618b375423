// What a Windows host does before it loads the library, for the test
// programs: start Winsock (the library never does) and give the process a
// registry of its own, so that tests running side by side never see each
// other's keys. Linked into every test program, never into the DLL.
#include <cstdio>
#include <cstdlib>

#include "platform/win32/native.h"

namespace {

class TestHost {
public:
    TestHost() {
        WSADATA data;
        if (WSAStartup(MAKEWORD(2, 2), &data) != 0) {
            std::fprintf(stderr, "WSAStartup failed\n");
            std::abort();
        }
        std::snprintf(scratch_, sizeof(scratch_), "Software\\mobilestream-tests\\%lu",
                      static_cast<unsigned long>(GetCurrentProcessId()));
        RegDeleteTreeA(HKEY_CURRENT_USER, scratch_);
        if (RegCreateKeyExA(HKEY_CURRENT_USER, scratch_, 0, nullptr, 0, KEY_ALL_ACCESS,
                            nullptr, &root_, nullptr) != ERROR_SUCCESS ||
            RegOverridePredefKey(HKEY_CURRENT_USER, root_) != ERROR_SUCCESS) {
            std::fprintf(stderr, "cannot give the test its own registry\n");
            std::abort();
        }
    }

    ~TestHost() {
        RegOverridePredefKey(HKEY_CURRENT_USER, nullptr);
        RegCloseKey(root_);
        RegDeleteTreeA(HKEY_CURRENT_USER, scratch_);
        WSACleanup();
    }

    TestHost(const TestHost&) = delete;
    TestHost& operator=(const TestHost&) = delete;

private:
    char scratch_[64] = {};
    HKEY root_ = nullptr;
};

TestHost testHost;

}  // namespace
