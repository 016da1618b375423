// The log queue on its own: escaping, the per-kind limits and their
// summaries, the report of lines lost to a full queue, and the delivery
// thread, which runs only while the library runs and a procedure is set.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "diag/log.h"
#include "platform/platform.h"
#include "test_support.h"

namespace {

struct Line {
    int32_t level;
    std::string text;
    std::thread::id thread;
};

std::mutex linesLock;
std::vector<Line> lines;
// While set, the procedure waits at its first line until it is cleared.
std::atomic<bool> holdProc{false};
std::atomic<bool> procHeld{false};

void MOBILE_CALL Collect(int32_t level, const char* text) {
    if (holdProc.load()) {
        procHeld = true;
        while (holdProc.load()) platform::SleepMs(1);
    }
    std::lock_guard<std::mutex> hold(linesLock);
    lines.push_back({level, text, std::this_thread::get_id()});
}

std::vector<Line> Lines() {
    std::lock_guard<std::mutex> hold(linesLock);
    return lines;
}

size_t LineCount() {
    std::lock_guard<std::mutex> hold(linesLock);
    return lines.size();
}

// The number at the start of a summary such as "log: 80 login lines ...".
uint32_t SummaryCount(const std::string& text) {
    return static_cast<uint32_t>(std::stoul(text.substr(std::strlen("log: "))));
}

class LogTest : public TempDirTest {
protected:
    void TearDown() override {
        SetLogProc(nullptr, MOBILE_LOG_OFF);
        StopLogDelivery();
        EXPECT_TRUE(WaitFor([] { return ThreadsBesideSenders() == 0; }));
        TempDirTest::TearDown();
    }
};

TEST(LogText, EscapeText) {
    struct Case {
        const char* name;
        std::string source;
        size_t sourceMax;
        size_t room;
        const char* escaped;
    };
    // clang-format off
    const Case cases[] = {
        {"printable text stays",          "bob 42",           50, 64, "bob 42"},
        {"quote and backslash",           "a\"b\\c",          50, 64, "a\\\"b\\\\c"},
        {"control bytes",                 "x\r\n\ty",         50, 64, "x\\x0D\\x0A\\x09y"},
        {"bytes above 0x7E",              "\x7F\x80\xFF",     50, 64, "\\x7F\\x80\\xFF"},
        {"cut at the field",              "abcdefgh",          4, 64, "abcd"},
        {"stops at the first zero",       std::string("ab\0cd", 5), 5, 64, "ab"},
        {"an escape never split",         "ab\x01",           50,  5, "ab"},
        {"the room holds the zero",       "abcdef",           50,  4, "abc"},
    };
    // clang-format on
    for (const Case& c : cases) {
        char out[64];
        std::memset(out, '#', sizeof(out));
        EscapeText(out, c.room, c.source.data(), c.sourceMax);
        EXPECT_STREQ(out, c.escaped) << c.name;
    }
    char out[4] = "xyz";
    EscapeText(out, sizeof(out), nullptr, 10);
    EXPECT_STREQ(out, "");
}

TEST(LogText, AddressAndPort) {
    char text[kAddressTextSize];
    FormatAddress(text, platform::AddressFromText("127.1.0.1"), 40000);
    EXPECT_STREQ(text, "127.1.0.1:40000");
    FormatAddress(text, platform::AddressFromText("255.255.255.254"), 65535);
    EXPECT_STREQ(text, "255.255.255.254:65535");
}

TEST(LogText, ThrottleGivesOneLinePerPeriodWithTheCount) {
    LogThrottle throttle{};
    uint64_t inLine = 0;
    EXPECT_TRUE(LogThrottleDue(&throttle, 1000, 10000, 3, &inLine));
    EXPECT_EQ(inLine, 3u);
    EXPECT_FALSE(LogThrottleDue(&throttle, 5000, 10000, 4, &inLine));
    EXPECT_FALSE(LogThrottleDue(&throttle, 10999, 10000, 1, &inLine));
    EXPECT_TRUE(LogThrottleDue(&throttle, 11000, 10000, 2, &inLine));
    EXPECT_EQ(inLine, 7u) << "everything since the last line";
}

// Lines reach the procedure in order, on the delivery thread, filtered by
// the level; the thread lives only while delivery is allowed and a
// procedure is set.
TEST_F(LogTest, DeliveryThreadRunsOnlyWhileAllowedAndSet) {
    SetLogProc(Collect, MOBILE_LOG_INFO);
    platform::SleepMs(50);
    EXPECT_EQ(ThreadsBesideSenders(), 0) << "no delivery before the library runs";
    Log(LogKind::kLibrary, MOBILE_LOG_INFO, "first %d", 1);
    Log(LogKind::kLibrary, MOBILE_LOG_DEBUG, "too detailed");
    Log(LogKind::kListener, MOBILE_LOG_ERROR, "second");
    Log(LogKind::kLibrary, MOBILE_LOG_OFF, "level 0 is no line");
    EXPECT_EQ(LineCount(), 0u);

    StartLogDelivery();
    EXPECT_EQ(ThreadsBesideSenders(), 1);
    ASSERT_TRUE(WaitFor([] { return LineCount() == 2; }));
    std::vector<Line> got = Lines();
    EXPECT_EQ(got[0].level, MOBILE_LOG_INFO);
    EXPECT_EQ(got[0].text, "first 1");
    EXPECT_EQ(got[1].level, MOBILE_LOG_ERROR);
    EXPECT_EQ(got[1].text, "second");
    EXPECT_NE(got[0].thread, std::this_thread::get_id());

    // Off: the thread leaves, and lines logged meanwhile are not kept.
    SetLogProc(nullptr, MOBILE_LOG_DEBUG);
    EXPECT_TRUE(WaitFor([] { return ThreadsBesideSenders() == 0; }));
    Log(LogKind::kLibrary, MOBILE_LOG_ERROR, "nobody listens");
    SetLogProc(Collect, MOBILE_LOG_OFF);
    EXPECT_FALSE(LogWanted(MOBILE_LOG_ERROR));
    platform::SleepMs(50);
    EXPECT_EQ(ThreadsBesideSenders(), 0) << "level off is off";

    // On again; a level above debug means debug.
    SetLogProc(Collect, 99);
    EXPECT_EQ(ThreadsBesideSenders(), 1);
    Log(LogKind::kRate, MOBILE_LOG_DEBUG, "third");
    // The stop delivers what waits, then the thread returns.
    StopLogDelivery();
    EXPECT_TRUE(WaitFor([] { return ThreadsBesideSenders() == 0; }));
    got = Lines();
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[2].text, "third");
    EXPECT_EQ(LogDeliveryThreads(), 0);
}

// Each kind passes its budget per second; the rest of the second is held
// back and summarised in one line at the most severe level held. Other kinds
// are not touched by one kind's flood.
TEST_F(LogTest, EachKindHasItsBudgetPerSecondAndASummary) {
    SetLogProc(Collect, MOBILE_LOG_DEBUG);
    StartLogDelivery();
    constexpr uint32_t kFlood = 100;
    for (uint32_t i = 0; i < kFlood; ++i) {
        Log(LogKind::kLogin, i == 50 ? MOBILE_LOG_WARNING : MOBILE_LOG_INFO, "login %u", i);
    }
    Log(LogKind::kRelay, MOBILE_LOG_INFO, "relay line");
    const uint64_t logged = platform::MonotonicMs();
    ASSERT_TRUE(WaitFor([] { return LineCount() == kLogLinesPerSecond + 2; }, 3000));
    const std::vector<Line> got = Lines();
    uint32_t logins = 0;
    uint32_t held = 0;
    bool relay = false;
    for (const Line& line : got) {
        if (line.text.rfind("login ", 0) == 0) ++logins;
        if (line.text == "relay line") relay = true;
        if (line.text.find("login lines held back") != std::string::npos) {
            held = SummaryCount(line.text);
            EXPECT_EQ(line.level, MOBILE_LOG_WARNING);
        }
    }
    const uint32_t passed = logins;
    EXPECT_TRUE(relay);
    EXPECT_EQ(held + passed, kFlood);
    // Unless this machine took a whole second over the loop, exactly the budget.
    if (platform::MonotonicMs() - logged < 900) {
        EXPECT_EQ(passed, kLogLinesPerSecond);
    }
    EXPECT_EQ(got.back().text.find("log: "), 0u) << "the summary comes after its second";
}

// With the procedure stuck on a line, the queue fills; what could not wait
// is counted and reported in one line once the queue has room again, so
// that every line logged is either delivered or counted.
TEST_F(LogTest, LinesLostToAFullQueueAreReportedOnceThereIsRoom) {
    SetLogProc(Collect, MOBILE_LOG_DEBUG);
    StartLogDelivery();
    holdProc = true;
    Log(LogKind::kLibrary, MOBILE_LOG_INFO, "stuck");
    ASSERT_TRUE(WaitFor([] { return procHeld.load(); }));
    uint32_t logged = 0;
    // Every kind but the stuck line's, each within its budget.
    for (uint8_t kind = 1; kind < static_cast<uint8_t>(LogKind::kCount); ++kind) {
        for (uint32_t i = 0; i < kLogLinesPerSecond; ++i, ++logged) {
            Log(static_cast<LogKind>(kind), i + 1 == kLogLinesPerSecond ? MOBILE_LOG_ERROR : MOBILE_LOG_DEBUG,
                "kind %u line %u", kind, i);
        }
    }
    ASSERT_GT(logged, kLogQueueLines);
    holdProc = false;
    ASSERT_TRUE(WaitFor([] {
        const std::vector<Line> got = Lines();
        return !got.empty() && got.back().text.find("queue was full") != std::string::npos;
    }));
    platform::SleepMs(100);
    const std::vector<Line> got = Lines();
    uint32_t delivered = 0;
    uint32_t lost = 0;
    for (const Line& line : got) {
        if (line.text.find("queue was full") != std::string::npos) {
            lost += SummaryCount(line.text);
            EXPECT_EQ(line.level, MOBILE_LOG_ERROR);
        } else if (line.text.rfind("kind ", 0) == 0) {
            ++delivered;
        }
    }
    EXPECT_GT(lost, 0u);
    EXPECT_EQ(delivered + lost, logged);
}

// A line longer than the limit is cut, not dropped.
TEST_F(LogTest, LongLinesAreCut) {
    SetLogProc(Collect, MOBILE_LOG_INFO);
    StartLogDelivery();
    const std::string wide(1000, 'w');
    Log(LogKind::kLibrary, MOBILE_LOG_INFO, "%s", wide.c_str());
    ASSERT_TRUE(WaitFor([] { return LineCount() == 1; }));
    EXPECT_EQ(Lines()[0].text, wide.substr(0, kLogLineSize - 1));
}

}  // namespace
