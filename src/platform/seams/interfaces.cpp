// The interface list and the host's addresses as a test has set them, or as
// the machine answers them. seamLock guards the fake answers; a query that
// no test has faked reads one flag and takes no lock.
#include <atomic>
#include <cstring>
#include <mutex>

#include "platform/native_interfaces.h"
#include "platform/test_seams.h"

namespace platform {

namespace {

struct FakeAnswers {
    int32_t interfaceCount = 0;
    InterfaceEntry interfaces[kFakeEntries] = {};
    int32_t addressCount = 0;
    uint32_t addresses[kFakeEntries] = {};
};

std::atomic<bool> interfacesSet{false};
std::atomic<bool> addressesSet{false};
std::mutex seamLock;
FakeAnswers fake;

int32_t ClampCount(int32_t count) {
    if (count < 0) return -1;
    return count > kFakeEntries ? kFakeEntries : count;
}

}  // namespace

int32_t InterfaceList(Socket s, InterfaceEntry* entries, int32_t capacity) {
    if (interfacesSet.load(std::memory_order_acquire)) {
        std::lock_guard<std::mutex> hold(seamLock);
        const int32_t count = fake.interfaceCount;
        if (count < 0 || count > capacity) return -1;
        std::memcpy(entries, fake.interfaces, sizeof(InterfaceEntry) * static_cast<size_t>(count));
        return count;
    }
    return NativeInterfaceList(s, entries, capacity);
}

// The fake list is copied out first: visit runs with no lock held.
int32_t VisitHostAddresses(const char* name, AddressVisit visit, void* context) {
    if (!addressesSet.load(std::memory_order_acquire)) {
        return NativeVisitHostAddresses(name, visit, context);
    }
    uint32_t addresses[kFakeEntries];
    int32_t count = 0;
    {
        std::lock_guard<std::mutex> hold(seamLock);
        count = fake.addressCount;
        if (count > 0) {
            std::memcpy(addresses, fake.addresses, sizeof(uint32_t) * static_cast<size_t>(count));
        }
    }
    if (count < 0) return -1;
    for (int32_t i = 0; i < count; ++i) {
        if (visit(addresses[i], context)) return 1;
    }
    return 0;
}

void FakeInterfaceList(const InterfaceEntry* entries, int32_t count) {
    std::lock_guard<std::mutex> hold(seamLock);
    fake.interfaceCount = ClampCount(count);
    if (fake.interfaceCount > 0) {
        std::memcpy(fake.interfaces, entries,
                    sizeof(InterfaceEntry) * static_cast<size_t>(fake.interfaceCount));
    }
    interfacesSet.store(true, std::memory_order_release);
}

void FakeHostAddresses(const uint32_t* addresses, int32_t count) {
    std::lock_guard<std::mutex> hold(seamLock);
    fake.addressCount = ClampCount(count);
    if (fake.addressCount > 0) {
        std::memcpy(fake.addresses, addresses,
                    sizeof(uint32_t) * static_cast<size_t>(fake.addressCount));
    }
    addressesSet.store(true, std::memory_order_release);
}

void UseMachineInterfaces() {
    interfacesSet.store(false, std::memory_order_release);
    addressesSet.store(false, std::memory_order_release);
}

}  // namespace platform
