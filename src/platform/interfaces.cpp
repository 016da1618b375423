// The interface list and the host's addresses, as the machine answers them
// or as a test has set them. seamLock guards the fake answers.
#include <cstring>
#include <mutex>

#include "platform/native_interfaces.h"
#include "platform/test_seams.h"

namespace platform {

namespace {

struct FakeAnswers {
    bool interfacesSet = false;
    int32_t interfaceCount = 0;
    InterfaceEntry interfaces[kFakeEntries] = {};
    bool addressesSet = false;
    int32_t addressCount = 0;
    uint32_t addresses[kFakeEntries] = {};
};

std::mutex seamLock;
FakeAnswers fake;

int32_t ClampCount(int32_t count) {
    if (count < 0) return -1;
    return count > kFakeEntries ? kFakeEntries : count;
}

}  // namespace

int32_t InterfaceList(Socket s, InterfaceEntry* entries, int32_t capacity) {
    {
        std::lock_guard<std::mutex> hold(seamLock);
        if (fake.interfacesSet) {
            const int32_t count = fake.interfaceCount;
            if (count < 0 || count > capacity) return -1;
            std::memcpy(entries, fake.interfaces,
                        sizeof(InterfaceEntry) * static_cast<size_t>(count));
            return count;
        }
    }
    return NativeInterfaceList(s, entries, capacity);
}

int32_t HostAddresses(const char* name, uint32_t* addresses, int32_t capacity) {
    {
        std::lock_guard<std::mutex> hold(seamLock);
        if (fake.addressesSet) {
            if (fake.addressCount < 0) return -1;
            const int32_t count = fake.addressCount < capacity ? fake.addressCount : capacity;
            std::memcpy(addresses, fake.addresses, sizeof(uint32_t) * static_cast<size_t>(count));
            return count;
        }
    }
    return NativeHostAddresses(name, addresses, capacity);
}

void FakeInterfaceList(const InterfaceEntry* entries, int32_t count) {
    std::lock_guard<std::mutex> hold(seamLock);
    fake.interfacesSet = true;
    fake.interfaceCount = ClampCount(count);
    if (fake.interfaceCount > 0) {
        std::memcpy(fake.interfaces, entries,
                    sizeof(InterfaceEntry) * static_cast<size_t>(fake.interfaceCount));
    }
}

void FakeHostAddresses(const uint32_t* addresses, int32_t count) {
    std::lock_guard<std::mutex> hold(seamLock);
    fake.addressesSet = true;
    fake.addressCount = ClampCount(count);
    if (fake.addressCount > 0) {
        std::memcpy(fake.addresses, addresses,
                    sizeof(uint32_t) * static_cast<size_t>(fake.addressCount));
    }
}

void UseMachineInterfaces() {
    std::lock_guard<std::mutex> hold(seamLock);
    fake.interfacesSet = false;
    fake.addressesSet = false;
}

}  // namespace platform
