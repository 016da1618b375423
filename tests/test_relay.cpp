#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "buffering/channel_table.h"
#include "library/lifecycle.h"
#include "loopback.h"
#include "phone/frame_assembler.h"
#include "phone/frame_packer.h"
#include "phone/phone_requests.h"
#include "platform/platform.h"
#include "relay/relay_queue.h"
#include "relay/relay_slots.h"
#include "relay/relay_worker.h"
#include "relay/seams/relay_views.h"
#include "state/server_state.h"
#include "test_support.h"
#include "wire/byte_order.h"

namespace {

RelayRequest Request(const char* address, uint16_t port, std::vector<uint8_t> channels) {
    RelayRequest request{};
    std::strncpy(request.address, address, sizeof(request.address));
    request.port = port;
    for (uint32_t i = 0; i < 8; ++i) request.registrationData[i] = 0x01010101u * (i + 1);
    request.listedChannels = static_cast<uint8_t>(channels.size());
    for (size_t i = 0; i < channels.size() && i < sizeof(request.channels); ++i) {
        request.channels[i] = channels[i];
    }
    return request;
}

RelayRequest PendingEntry(int32_t index) {
    platform::LockGuard hold(&relayQueue.relayQueueLock);
    return relayQueue.pendingRelay[index];
}

int32_t PendingCount() { return platform::SharedRelay()->pendingRelayCount.load(); }

// The queue works from the library's load on; these cases need no started
// library, whose listener would drain it.
class RelayQueueTest : public TempDirTest {
protected:
    void SetUp() override {
        TempDirTest::SetUp();
        ClearRelayQueue();
    }
};

TEST_F(RelayQueueTest, StoresThreeRequestsAndDropsTheFourth) {
    for (uint16_t port : {7001, 7002, 7003}) {
        RelayRequest request = Request("127.0.0.1", port, {2, 5});
        request.occupied = 0;  // the host's value is overwritten
        EXPECT_EQ(Mobile_SetMobileRelayReq(&request), 0);
    }
    EXPECT_EQ(PendingCount(), 3);
    const RelayRequest fourth = Request("127.0.0.1", 7004, {1});
    EXPECT_EQ(Mobile_SetMobileRelayReq(&fourth), 0);
    EXPECT_EQ(PendingCount(), 3);
    for (int32_t i = 0; i < kPendingRelays; ++i) {
        RelayRequest expected = Request("127.0.0.1", static_cast<uint16_t>(7001 + i), {2, 5});
        expected.occupied = 1;
        const RelayRequest stored = PendingEntry(i);
        EXPECT_EQ(std::memcmp(&stored, &expected, sizeof(stored)), 0) << i;
    }
    EXPECT_EQ(platform::SharedRelay()->relayQueueBusy.load(), 0);
    EXPECT_EQ(Mobile_SetMobileRelayReq(nullptr), 0);
    EXPECT_EQ(PendingCount(), 3);
}

// Another process's store that lasts, or one that died while storing and
// left relayQueueBusy set in the block every process shares: the host's call
// waits no longer than a store takes and answers as for a full queue. The
// listener's relay turn clears a flag left so (RelayWorkerTest below).
TEST_F(RelayQueueTest, ABusyFlagOfAnotherProcessHoldsTheHostUpOnlyAMoment) {
    platform::SharedRelay()->relayQueueBusy.store(1);
    const RelayRequest request = Request("127.0.0.1", 7001, {0});
    const uint64_t begun = platform::MonotonicMs();
    EXPECT_EQ(Mobile_SetMobileRelayReq(&request), 0);
    std::printf("the host waited %llu ms\n",
                static_cast<unsigned long long>(platform::MonotonicMs() - begun));
    EXPECT_EQ(PendingEntry(0).occupied, 0);
    EXPECT_EQ(PendingCount(), 0);
    EXPECT_EQ(platform::SharedRelay()->relayQueueBusy.load(), 1);  // not the host's to clear
    platform::SharedRelay()->relayQueueBusy.store(0);
    EXPECT_EQ(Mobile_SetMobileRelayReq(&request), 0);
    EXPECT_EQ(PendingEntry(0).occupied, 1);
}

TEST_F(RelayQueueTest, InitDiscardsWhatWasStoredBeforeIt) {
    const RelayRequest request = Request("127.0.0.1", 7001, {0});
    EXPECT_EQ(Mobile_SetMobileRelayReq(&request), 0);
    platform::SharedRelay()->relayQueueBusy.store(1);
    ASSERT_EQ(InitMobileDll(), 0);
    EXPECT_EQ(PendingEntry(0).occupied, 0);
    EXPECT_EQ(PendingCount(), 0);
    EXPECT_EQ(platform::SharedRelay()->relayQueueBusy.load(), 0);
    EXPECT_EQ(DestroyMobileDll(), 0);
}

class RelaySlotTest : public TempDirTest {
protected:
    void SetUp() override {
        TempDirTest::SetUp();
        ClearRelaySlots();
        serverState.serverRunning = 1;
    }
    void TearDown() override {
        serverState.serverRunning = 0;
        ClearRelaySlots();
        TempDirTest::TearDown();
    }
};

TEST_F(RelaySlotTest, ClaimsTakeTheLowestFreeSlotWithACopyOfTheRequest) {
    const RelayRequest request = Request("127.0.0.1", 7001, {2, 5});
    RelayClaim first{};
    RelayClaim second{};
    ASSERT_TRUE(ClaimRelaySlot(request, 2, &first));
    ASSERT_TRUE(ClaimRelaySlot(request, 5, &second));
    EXPECT_EQ(first.slot, 0);
    EXPECT_EQ(second.slot, 1);
    EXPECT_EQ(RelayWorkerCount(), 2);

    RelayRequest record{};
    ASSERT_TRUE(ReadRelayClaim(second, &record));
    RelayRequest expected = request;
    expected.occupied = 1;
    expected.listedChannels = 5;
    EXPECT_EQ(std::memcmp(&record, &expected, sizeof(record)), 0);

    FreeRelaySlot(first);
    EXPECT_FALSE(RelaySlotInUse(0));
    EXPECT_EQ(RelayWorkerCount(), 1);
    RelayClaim third{};
    ASSERT_TRUE(ClaimRelaySlot(request, 7, &third));
    EXPECT_EQ(third.slot, 0);
    EXPECT_NE(third.ticket, first.ticket);

    const RelayClaim passed = RelayClaimFromArgument(RelayClaimArgument(third));
    EXPECT_EQ(passed.slot, third.slot);
    EXPECT_EQ(passed.ticket, third.ticket);
}

TEST_F(RelaySlotTest, SixteenSlotsAtMostAndNoneOnceTheServerStopped) {
    const RelayRequest request = Request("127.0.0.1", 7001, {0});
    RelayClaim claim{};
    for (int32_t i = 0; i < kRelayWorkers; ++i) ASSERT_TRUE(ClaimRelaySlot(request, 0, &claim));
    EXPECT_FALSE(ClaimRelaySlot(request, 0, &claim));
    EXPECT_EQ(RelayWorkerCount(), kRelayWorkers);
    FreeRelaySlot(claim);
    serverState.serverRunning = 0;
    EXPECT_FALSE(ClaimRelaySlot(request, 0, &claim));
    EXPECT_EQ(RelayWorkerCount(), kRelayWorkers - 1);
}

// StopServer (or InitMobileDll) empties the slots while a worker still runs,
// and a later dispatch hands its slot to a new worker: the old worker's
// claim is void, so its end frees nothing of the new one's.
TEST_F(RelaySlotTest, AClearedClaimNeverFreesTheSlotsNextHolder) {
    const RelayRequest request = Request("127.0.0.1", 7001, {3});
    RelayClaim old{};
    ASSERT_TRUE(ClaimRelaySlot(request, 3, &old));
    StopServer();
    EXPECT_EQ(RelayWorkerCount(), 0);
    RelayRequest record{};
    EXPECT_FALSE(ReadRelayClaim(old, &record));

    serverState.serverRunning = 1;
    RelayClaim next{};
    ASSERT_TRUE(ClaimRelaySlot(request, 4, &next));
    ASSERT_EQ(next.slot, old.slot);
    FreeRelaySlot(old);
    EXPECT_TRUE(RelaySlotInUse(next.slot));
    EXPECT_EQ(RelayWorkerCount(), 1);
    ASSERT_TRUE(ReadRelayClaim(next, &record));
    EXPECT_EQ(record.listedChannels, 4);
    FreeRelaySlot(next);
    FreeRelaySlot(next);
    EXPECT_EQ(RelayWorkerCount(), 0);
}

// Claims, frees and clears from many threads at once: the count always
// equals the slots in use and stays within 0..16.
TEST_F(RelaySlotTest, TheCountFollowsTheSlotsUnderContention) {
    const RelayRequest request = Request("127.0.0.1", 7001, {0});
    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
    for (int32_t t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (int32_t round = 0; round < 2000; ++round) {
                RelayClaim claim{};
                if (ClaimRelaySlot(request, 1, &claim)) FreeRelaySlot(claim);
                if (ClaimRelaySlot(request, 2, &claim) && round % 3 == 0) FreeRelaySlot(claim);
            }
        });
    }
    threads.emplace_back([&] {
        while (!stop.load()) {
            ClearRelaySlots();
            std::this_thread::yield();
        }
    });
    for (size_t t = 0; t + 1 < threads.size(); ++t) threads[t].join();
    stop = true;
    threads.back().join();
    platform::LockGuard hold(&relaySlots.relaySlotLock);
    int32_t inUse = 0;
    for (const RelayWorkerSlot& slot : relaySlots.relayWorkers) inUse += slot.inUse != 0;
    EXPECT_EQ(relaySlots.relayWorkerCount, inUse);
}

// ---- Workers against a relay endpoint of the tests' own ---------------------

using platform::kInvalidSocket;
using platform::Socket;

constexpr uint32_t kEndpointWaitMs = 5000;
constexpr uint32_t kPhoneAfterReplyMs = 300;

bool ReceiveAll(Socket s, uint8_t* buffer, int32_t size) {
    for (int32_t got = 0; got < size;) {
        const int32_t n = platform::SocketReceive(s, buffer + got, size - got);
        if (n <= 0) return false;
        got += n;
    }
    return true;
}

struct Registration {
    uint32_t code;
    uint32_t data[8];
    uint32_t channel;
    uint32_t width;
    uint32_t height;
    bool tailZero;  // bytes 48 to 127
};

// The relay's side: listens on 127.0.0.1, takes the workers' connections,
// reads their registrations at the fixed offsets, answers, and then speaks
// the phone's side of the session.
class RelayEndpoint {
public:
    explicit RelayEndpoint(int32_t backlog = 16) {
        listener_ = platform::SocketOpenStream();
        if (listener_ == kInvalidSocket) return;
        if (platform::SocketBind(listener_, platform::AddressFromText("127.0.0.1"), 0) &&
            platform::SocketListen(listener_, backlog)) {
            port_ = platform::SocketLocalPort(listener_);
        }
    }
    ~RelayEndpoint() {
        for (Socket s : accepted_) platform::SocketClose(s);
        if (listener_ != kInvalidSocket) platform::SocketClose(listener_);
    }
    uint16_t port() const { return port_; }

    // One worker's connection, or kInvalidSocket when none came in time.
    Socket Accept(uint32_t timeoutMs = kEndpointWaitMs) {
        if (platform::SocketWaitReadable(listener_, timeoutMs) != platform::WaitResult::kReadable) {
            return kInvalidSocket;
        }
        const Socket s = platform::SocketAccept(listener_, nullptr);
        if (s == kInvalidSocket) return s;
        platform::SocketSetReceiveTimeout(s, kEndpointWaitMs);
        platform::SocketSetSendTimeout(s, kEndpointWaitMs);
        accepted_.push_back(s);
        return s;
    }

    void Close(Socket s) {
        for (auto it = accepted_.begin(); it != accepted_.end(); ++it) {
            if (*it != s) continue;
            platform::SocketClose(s);
            accepted_.erase(it);
            return;
        }
    }

    static bool ReadRegistration(Socket s, Registration* out) {
        uint8_t bytes[kRegistrationSize];
        if (!ReceiveAll(s, bytes, kRegistrationSize)) return false;
        out->code = GetU32(bytes, 0);
        for (uint32_t i = 0; i < 8; ++i) out->data[i] = GetU32(bytes, 4 + 4 * i);
        out->channel = GetU32(bytes, 36);
        out->width = GetU32(bytes, 40);
        out->height = GetU32(bytes, 44);
        out->tailZero = true;
        for (uint32_t i = 48; i < kRegistrationSize; ++i) out->tailZero &= bytes[i] == 0;
        return true;
    }

    // Accepts a worker and reads its registration; the channel it announced,
    // or -1.
    int32_t AcceptRegistered(Socket* s, Registration* registration = nullptr) {
        Registration local{};
        Registration* out = registration != nullptr ? registration : &local;
        *s = Accept();
        if (*s == kInvalidSocket || !ReadRegistration(*s, out)) return -1;
        return static_cast<int32_t>(out->channel);
    }

    // Answers the registration and opens the relay session as a phone does.
    // The worker takes whatever one receive brings as the reply, so the
    // phone's request must come after the reply has been read.
    static bool AnswerAndStart(Socket s, uint32_t replySize, StreamOptions options) {
        const uint8_t reply[16] = {1};
        if (platform::SocketSend(s, reply, static_cast<int32_t>(replySize)) !=
            static_cast<int32_t>(replySize)) {
            return false;
        }
        platform::SleepMs(kPhoneAfterReplyMs);
        MessageBuffer start;
        const uint32_t size = BuildRelayStartRequest(start, kOpeningMinSize, options);
        return platform::SocketSend(s, start, static_cast<int32_t>(size)) ==
               static_cast<int32_t>(size);
    }

    // Reads compact packets until one frame is whole, into inbox's reader;
    // false on a failed receive, a reply or an error of the stream.
    static bool ReceiveFrame(Socket s, loopback::StreamInbox* inbox) {
        return inbox->Next(s) == loopback::Received::kFrame;
    }

    // Fills the backlog, so that further connects are never answered.
    bool FillBacklog() {
        for (int32_t filler = 0; filler < 8; ++filler) {
            const Socket s = platform::SocketOpenStream();
            if (s == kInvalidSocket) return false;
            fillers_.push_back(s);
            platform::ConnectState state =
                platform::SocketConnectStart(s, platform::AddressFromText("127.0.0.1"), port_);
            for (uint32_t waited = 0; state == platform::ConnectState::kUnderWay && waited < 300;
                 waited += 50) {
                state = platform::SocketConnectWait(s, 50);
            }
            if (state == platform::ConnectState::kUnderWay) return true;
        }
        return false;
    }

    void CloseFillers() {
        for (Socket s : fillers_) platform::SocketClose(s);
        fillers_.clear();
    }

private:
    Socket listener_ = kInvalidSocket;
    uint16_t port_ = 0;
    std::vector<Socket> accepted_;
    std::vector<Socket> fillers_;
};

int32_t SlotsInUse() {
    int32_t inUse = 0;
    for (int32_t slot = 0; slot < kRelayWorkers; ++slot) inUse += RelaySlotInUse(slot) ? 1 : 0;
    return inUse;
}

RelayRequest SlotRecord(int32_t slot) {
    platform::LockGuard hold(&relaySlots.relaySlotLock);
    return relaySlots.relayWorkers[slot].record;
}

// A started library that serves, with 16 channels; the relay turn is taken
// by the test itself.
class RelayWorkerTest : public StartedLibraryTest {
protected:
    void SetUp() override {
        StartedLibraryTest::SetUp();
        ASSERT_NE(endpoint_.port(), 0);
        SetChannelCount(16);
        serverState.serverRunning = 1;
    }
    void TearDown() override {
        // Destroy stops the workers; none may be left behind.
        StartedLibraryTest::TearDown();
        EXPECT_EQ(ThreadsBesideSenders(), 0);
    }
    RelayRequest To(std::vector<uint8_t> channels) {
        return Request("127.0.0.1", endpoint_.port(), std::move(channels));
    }
    RelayEndpoint endpoint_;
};

TEST_F(RelayWorkerTest, TwoChannelsTakeSlotsZeroAndOneAndRegisterTheirPictureSizes) {
    serverState.pictureWidth[5] = 704;
    serverState.pictureHeight[5] = 576;
    const RelayRequest request = To({2, 5});
    ASSERT_EQ(Mobile_SetMobileRelayReq(&request), 0);
    RelayTurn();
    EXPECT_EQ(PendingCount(), 0);
    EXPECT_EQ(PendingEntry(0).occupied, 0);

    Socket byChannel[16] = {};
    for (int32_t i = 0; i < 2; ++i) {
        Socket s = kInvalidSocket;
        Registration registration{};
        const int32_t channel = endpoint_.AcceptRegistered(&s, &registration);
        ASSERT_TRUE(channel == 2 || channel == 5) << channel;
        byChannel[channel] = s;
        EXPECT_EQ(registration.code, 1004u);
        for (uint32_t k = 0; k < 8; ++k)
            EXPECT_EQ(registration.data[k], request.registrationData[k]);
        EXPECT_EQ(registration.width, channel == 5 ? 704u : 352u);
        EXPECT_EQ(registration.height, channel == 5 ? 576u : 288u);
        EXPECT_TRUE(registration.tailZero);
    }
    // Slot 0 serves the first listed channel, slot 1 the second.
    EXPECT_EQ(RelayWorkerCount(), 2);
    EXPECT_EQ(SlotRecord(0).listedChannels, 2);
    EXPECT_EQ(SlotRecord(0).occupied, 0);
    EXPECT_EQ(SlotRecord(1).listedChannels, 5);
    EXPECT_EQ(SlotRecord(1).occupied, 1);

    // Each session serves its worker's channel.
    for (int32_t channel : {2, 5}) {
        ASSERT_TRUE(RelayEndpoint::AnswerAndStart(byChannel[channel], 1, {2, 0}));
    }
    EXPECT_TRUE(WaitFor([] { return GetChannelState(2) == 1 && GetChannelState(5) == 1; }));
    EXPECT_EQ(GetChannelState(3), 0);
}

// The shared block is every process's: another process's InitMobileDll or
// drain may have reset the count under this process's pending request, and a
// process that died while storing may have left the busy flag set. The
// request goes out all the same, and the flag is clear again.
TEST_F(RelayWorkerTest, AQueuedRequestGoesOutWhateverTheSharedBlockSays) {
    const RelayRequest request = To({6});
    ASSERT_EQ(Mobile_SetMobileRelayReq(&request), 0);
    platform::SharedRelay()->pendingRelayCount = 0;
    platform::SharedRelay()->relayQueueBusy = 1;
    RelayTurn();
    EXPECT_EQ(platform::SharedRelay()->relayQueueBusy.load(), 0);
    Socket s = kInvalidSocket;
    EXPECT_EQ(endpoint_.AcceptRegistered(&s), 6);
    EXPECT_EQ(PendingEntry(0).occupied, 0);
    EXPECT_EQ(PendingCount(), 0);

    // A count with nothing behind it here is reset by the drain.
    platform::SharedRelay()->pendingRelayCount = 2;
    RelayTurn();
    EXPECT_EQ(PendingCount(), 0);
}

TEST_F(RelayWorkerTest, RefusedRequestsStartNoWorker) {
    struct Case {
        const char* what;
        std::vector<uint8_t> channels;
        bool serving;
        int32_t result;
    };
    const Case cases[] = {
        {"no channel listed", {}, true, -3},
        {"eight channels listed", {0, 1, 2, 3, 4, 5, 6, 7}, true, -3},
        {"server stopped", {1}, false, -3},
    };
    for (const Case& c : cases) {
        RelayRequest request = To(c.channels);
        serverState.serverRunning = c.serving ? 1 : 0;
        EXPECT_EQ(DispatchRelayRequest(&request), c.result) << c.what;
        EXPECT_EQ(RelayWorkerCount(), 0) << c.what;
        // Drained all the same: the entry is freed.
        ASSERT_EQ(Mobile_SetMobileRelayReq(&request), 0);
        RelayTurn();
        EXPECT_EQ(PendingEntry(0).occupied, 0) << c.what;
        EXPECT_EQ(PendingCount(), 0) << c.what;
        EXPECT_EQ(RelayWorkerCount(), 0) << c.what;
    }
    EXPECT_EQ(DispatchRelayRequest(nullptr), -1);
    EXPECT_EQ(endpoint_.Accept(200), kInvalidSocket);
}

// Seven channels, one of them twice: seven workers, two connections for the
// channel listed twice.
TEST_F(RelayWorkerTest, EveryListedChannelGetsItsOwnWorker) {
    const RelayRequest request = To({1, 2, 3, 3, 4, 5, 6});
    EXPECT_EQ(DispatchRelayRequest(&request), 0);
    EXPECT_EQ(RelayWorkerCount(), 7);
    int32_t seen[16] = {};
    for (int32_t i = 0; i < 7; ++i) {
        Socket s = kInvalidSocket;
        const int32_t channel = endpoint_.AcceptRegistered(&s);
        ASSERT_GE(channel, 0);
        ++seen[channel];
    }
    EXPECT_EQ(seen[3], 2);
    for (int32_t channel : {1, 2, 4, 5, 6}) EXPECT_EQ(seen[channel], 1) << channel;
}

TEST_F(RelayWorkerTest, WithFifteenSlotsTakenOnlyTheFirstChannelIsServed) {
    const RelayRequest held = Request("127.0.0.1", 1, {0});
    RelayClaim claim{};
    for (int32_t i = 0; i < kRelayWorkers - 1; ++i) ASSERT_TRUE(ClaimRelaySlot(held, 0, &claim));
    const RelayRequest request = To({7, 8, 9});
    EXPECT_EQ(DispatchRelayRequest(&request), -3);
    EXPECT_EQ(RelayWorkerCount(), kRelayWorkers);
    Socket s = kInvalidSocket;
    EXPECT_EQ(endpoint_.AcceptRegistered(&s), 7);
    EXPECT_EQ(SlotRecord(15).listedChannels, 7);
    EXPECT_EQ(endpoint_.Accept(200), kInvalidSocket);
}

// A channel that is not served goes out as channel 0 with the default
// picture size, whatever channel 0's own size is, and its session serves
// channel 0.
TEST_F(RelayWorkerTest, AChannelBeyondTheCountIsAnnouncedAsChannelZero) {
    serverState.pictureWidth[0] = 704;
    serverState.pictureHeight[0] = 576;
    const RelayRequest request = To({40});
    EXPECT_EQ(DispatchRelayRequest(&request), 0);
    Socket s = kInvalidSocket;
    Registration registration{};
    ASSERT_EQ(endpoint_.AcceptRegistered(&s, &registration), 0);
    EXPECT_EQ(registration.width, 352u);
    EXPECT_EQ(registration.height, 288u);
    ASSERT_TRUE(RelayEndpoint::AnswerAndStart(s, 1, {2, 0}));
    EXPECT_TRUE(WaitFor([] { return GetChannelState(0) == 1; }));
}

// An endpoint that hangs up after the registration, or never answers it,
// ends its worker; the slot is freed and the count drops.
TEST_F(RelayWorkerTest, AWorkerWhoseEndpointDoesNotAnswerFreesItsSlot) {
    const RelayRequest request = To({1, 2});
    ASSERT_EQ(DispatchRelayRequest(&request), 0);
    Socket first = kInvalidSocket;
    Socket second = kInvalidSocket;
    const int32_t closedChannel = endpoint_.AcceptRegistered(&first);
    ASSERT_GE(closedChannel, 0);
    ASSERT_GE(endpoint_.AcceptRegistered(&second), 0);
    platform::SocketShutdown(first);
    EXPECT_TRUE(WaitFor([] { return RelayWorkerCount() == 1; }));
    EXPECT_EQ(SlotsInUse(), 1);
    // The other waits out the 3-second receive time-out.
    EXPECT_TRUE(WaitFor([] { return RelayWorkerCount() == 0; }));
    EXPECT_EQ(SlotsInUse(), 0);
    EXPECT_EQ(GetChannelState(1) + GetChannelState(2), 0);
}

// StopServer empties the slots while the workers wait for their replies; a
// slot handed on afterwards stays with its new holder when the old workers
// give up.
TEST_F(RelayWorkerTest, StopServerWhileWorkersRegisterAndTheSlotsAreHandedOn) {
    const RelayRequest request = To({1, 2, 3});
    ASSERT_EQ(DispatchRelayRequest(&request), 0);
    Socket s = kInvalidSocket;
    for (int32_t i = 0; i < 3; ++i) ASSERT_GE(endpoint_.AcceptRegistered(&s), 0);
    StopServer();
    EXPECT_EQ(RelayWorkerCount(), 0);
    EXPECT_EQ(SlotsInUse(), 0);

    serverState.serverRunning = 1;
    RelayClaim next{};
    ASSERT_TRUE(ClaimRelaySlot(Request("127.0.0.1", 1, {9}), 9, &next));
    ASSERT_EQ(next.slot, 0);
    // The old workers time out and end, each with its void claim.
    EXPECT_TRUE(WaitFor([] { return ThreadsBesideSenders() == 0; }));
    EXPECT_TRUE(RelaySlotInUse(0));
    EXPECT_EQ(RelayWorkerCount(), 1);
    EXPECT_EQ(SlotRecord(0).listedChannels, 9);
}

// An endpoint that never takes the connection: the workers notice the stop
// while they connect, and DestroyMobileDll leaves no thread behind.
TEST_F(RelayWorkerTest, DestroyEndsWorkersConnectingToAnEndpointThatNeverAccepts) {
    RelayEndpoint silent(0);
    ASSERT_TRUE(silent.FillBacklog());
    const RelayRequest request = Request("127.0.0.1", silent.port(), {1, 2});
    ASSERT_EQ(DispatchRelayRequest(&request), 0);
    platform::SleepMs(500);
    EXPECT_EQ(RelayWorkerCount(), 2);  // still connecting
    EXPECT_EQ(DestroyMobileDll(), 0);
    EXPECT_EQ(ThreadsBesideSenders(), 0);
    EXPECT_EQ(RelayWorkerCount(), 0);
    silent.CloseFillers();
    ASSERT_EQ(InitMobileDll(), 0);  // for the fixture's own Destroy
}

// An endpoint whose backlog drops the worker's SYN: the connect outlasts the
// first resends, and goes through once the endpoint takes connections again.
TEST_F(RelayWorkerTest, AConnectWhoseFirstSynsAreLostStillRegisters) {
    RelayEndpoint busy(0);
    ASSERT_TRUE(busy.FillBacklog());
    const RelayRequest request = Request("127.0.0.1", busy.port(), {3});
    ASSERT_EQ(DispatchRelayRequest(&request), 0);
    platform::SleepMs(3500);
    EXPECT_EQ(RelayWorkerCount(), 1);  // still connecting
    // The filler still connecting goes first, then the one the backlog holds.
    busy.CloseFillers();
    const Socket queued = busy.Accept(1000);
    ASSERT_NE(queued, kInvalidSocket);
    busy.Close(queued);
    const Socket worker = busy.Accept(8000);
    ASSERT_NE(worker, kInvalidSocket);
    Registration registration{};
    ASSERT_TRUE(RelayEndpoint::ReadRegistration(worker, &registration));
    EXPECT_EQ(registration.code, kRegistrationCode);
    EXPECT_EQ(registration.channel, 3u);
}

// A library that serves on a free port of its own, so that its listener
// takes the relay turns.
class RelayServingTest : public TempDirTest {
protected:
    void SetUp() override {
        TempDirTest::SetUp();
        ASSERT_NE(endpoint_.port(), 0);
        const uint16_t port = loopback::FreeServerPort();
        ASSERT_NE(port, 0);
        WriteFile("SysConfig/SysSet.ext",
                  "[Transfers Options]\r\nMobileStreamPort=" + std::to_string(port) + "\r\n");
        SetChannelCount(16);
        ASSERT_EQ(InitMobileDll(), 0);
        started_ = true;
        ASSERT_TRUE(WaitFor([] { return GetServerState() == 1; }));
    }
    void TearDown() override {
        if (started_) {
            EXPECT_EQ(DestroyMobileDll(), 0);
        }
        EXPECT_EQ(ThreadsBesideSenders(), 0);
        TempDirTest::TearDown();
    }
    RelayEndpoint endpoint_;
    bool started_ = false;
};

// The whole relay: queued by the host, dispatched in the listener's relay
// turn, registered, and then a session that serves the host's frames over
// the outbound connection until the relay hangs up.
TEST_F(RelayServingTest, ARelaySessionServesTheHostsFramesUntilTheEndpointCloses) {
    const RelayRequest request = Request("127.0.0.1", endpoint_.port(), {4});
    ASSERT_EQ(Mobile_SetMobileRelayReq(&request), 0);
    Socket s = kInvalidSocket;
    ASSERT_EQ(endpoint_.AcceptRegistered(&s), 4);
    ASSERT_TRUE(RelayEndpoint::AnswerAndStart(s, 1, {2, 0}));
    ASSERT_TRUE(WaitFor([] { return GetChannelState(4) == 1; }));

    std::vector<uint8_t> frame(3000);
    for (size_t i = 0; i < frame.size(); ++i) frame[i] = static_cast<uint8_t>(i * 7 + 1);
    std::atomic<bool> stop{false};
    std::thread host([&] {
        while (!stop.load()) {
            MobilePutSubFrame(4, frame.data(), static_cast<uint32_t>(frame.size()), 0);
            platform::SleepMs(20);
        }
    });
    loopback::StreamInbox inbox(true);
    const FrameAssembler* assembler = &inbox.reader->assembler;
    bool received = true;
    for (int32_t i = 0; i < 3 && received; ++i) {
        received = RelayEndpoint::ReceiveFrame(s, &inbox);
        EXPECT_EQ(assembler->length, kFrameHeaderSize + frame.size());
        EXPECT_EQ(std::memcmp(assembler->image + kFrameHeaderSize, frame.data(), frame.size()), 0);
        EXPECT_EQ(assembler->frame.kind, kKindKey);
    }
    EXPECT_TRUE(received);

    // The relay hangs up while frames flow: a later send fails and the
    // session ends, and with it the worker, which frees its slot.
    endpoint_.Close(s);
    EXPECT_TRUE(WaitFor([] { return RelayWorkerCount() == 0 && GetChannelState(4) == 0; }));
    stop = true;
    host.join();
    EXPECT_EQ(SlotsInUse(), 0);
}

}  // namespace
