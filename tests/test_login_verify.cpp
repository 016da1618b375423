/*
 * Checks the verdict MobileVerify returns for a name and password, and the channel count it leaves
 * in serverState. The logins it is checked against come from two places set up per case: a super
 * user in the registry and fixed-size records in User/User.she, with an optional channel count in
 * SysConfig/SysSet.ext. One table of cases drives most of this through the fixture's Build, which
 * has to run after the previous case's files and key are removed. The remaining tests cover null
 * texts, a user file held open elsewhere, an overlong current directory and parallel calls.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "access/login_verify.h"
#include "buffering/channel_table.h"
#include "state/server_state.h"
#include "platform/platform.h"
#include "platform/test_seams.h"
#include "test_support.h"

namespace {

// 32 bytes long. The table expects it to count only at the very start of a name and in exactly
// this letter case; otherwise the whole text is looked up as an ordinary name.
const std::string kTag = "_PhoneLogin_Prefix_201111181758_";
constexpr char kSuperUserKey[] = "Orvalle\\SuperUser";

// One 112-byte user record: name, password and the three right bytes.
std::string Record(const std::string& name, const std::string& password, uint8_t first = 0,
                   uint8_t second = 0, uint8_t third = 0) {
    // Starting from zeros matters because std::string::copy writes no terminator: the bytes left
    // after the name and password end them. A name must therefore stay under 32 bytes, or it would
    // run into the password at offset 32.
    std::string record(112, '\0');
    name.copy(record.data(), name.size());
    password.copy(record.data() + 32, password.size());
    record[68] = static_cast<char>(first);
    record[69] = static_cast<char>(second);
    record[70] = static_cast<char>(third);
    std::memset(record.data() + 71, 0x5A, 41);  // the host's own data
    return record;
}

// The order and the odd entries carry meaning. "twin" appears twice with different passwords and
// rights, so a wrong password on the first must not end the search. The record with an empty name
// can be matched by an empty login, and "admin" shares the super user's name, so that a failed
// super user password can still succeed here, without rights.
std::string StandardUsers() {
    return Record("alice", "pw-a") + Record("bob", "pw-b", 1) + Record("carol", "pw-c", 0, 1) +
           Record("dave", "pw-d", 0, 0, 1) + Record("erin", "pw-e", 1, 1, 1) +
           Record("twin", "first") + Record("twin", "second", 0, 1) +
           Record("odd", "pw-o", 0x80, 0xFF, 0x02) + Record("", "nameless", 1) +
           Record("admin", "file-pw");
}

// kNone leaves the file out, while kEmpty writes one of zero length; both must read as an unknown
// user.
enum class Users { kNone, kStandard, kTwoAndAHalf, kEmpty };
// kNameOnly stores a name but no password value, which must not let an empty password in.
enum class SuperUser { kNone, kAdmin, kNameOnly, kTooLong, kLongest, kDoubleByte };

// An ordinary verdict is the channel count times 100 plus a result: 0 for an unknown name, 1 for a
// wrong password, 2 for a match, with 8, 16 and 32 added for the three rights. Four channels and
// all rights give 400 + 2 + 56 = 458. A tagged name gives 101000 on failure and 201000 plus the
// configured count on success, so 16 gives 201016; a configured 40 or no configuration adds
// nothing.
struct VerifyCase {
    const char* label;
    SuperUser superUser;
    Users users;
    const char* maxRecCount;  // nullptr: no configuration file
    int32_t channelCount;
    std::string name;
    const char* password;
    int32_t verdict;
    // Tells whether the call refreshed the count from the configuration. A starting count of 4
    // stays although 16 is configured, while 0, -3 and 37 are replaced. A tagged super user leaves
    // even 0 alone, whereas a tagged name looked up in the user file refreshes it, even when the
    // login fails.
    int32_t countAfter;
    // The default lets rows that don't depend on the code page leave it out.
    uint32_t codePage = 0;  // the host's code page; 0: single-byte
};

// These two sit on either side of the length limit for a stored super user name: 63 bytes still
// match, 64 bytes are treated as no super user.
const std::string kLongName(64, 'l');
const std::string kLongestName(63, 'l');

// Texts with double-byte characters. 0x83 leads a character in 932, 936,
// 949 and 950; 0xB1 leads one in 936, 949 and 950 but stands alone in 932.
// Trail bytes in A to Z must never fold: "83 41" and "83 61" are two
// characters.
const std::string kDbcsName = "Chen\x83\x41";
// The literals are split because a hex escape takes every hex digit that follows, so "\xB1A" would
// be read as one escape. In 936 the bytes pair up as B1 41 and 83 83, leaving the last A on its
// own, free to fold; in 932 the first A stands alone as well.
const std::string kDbcsPassword = "pw\xB1" "A\x83\x83" "A";

// clang-format off
const VerifyCase kCases[] = {
    {"no sources", SuperUser::kNone, Users::kNone, "8", 4, "alice", "pw-a", 400, 4},
    {"no sources, phone", SuperUser::kNone, Users::kNone, "8", 4, kTag + "alice", "pw-a",
     101000, 4},
    {"unknown user", SuperUser::kAdmin, Users::kStandard, "8", 4, "zoe", "pw-a", 400, 4},
    {"wrong password", SuperUser::kNone, Users::kStandard, nullptr, 4, "alice", "pw-b", 401, 4},
    {"no rights", SuperUser::kNone, Users::kStandard, nullptr, 4, "alice", "pw-a", 402, 4},
    {"first right", SuperUser::kNone, Users::kStandard, nullptr, 4, "bob", "pw-b", 410, 4},
    {"second right", SuperUser::kNone, Users::kStandard, nullptr, 4, "carol", "pw-c", 418, 4},
    {"third right", SuperUser::kNone, Users::kStandard, nullptr, 4, "dave", "pw-d", 434, 4},
    {"all rights", SuperUser::kNone, Users::kStandard, nullptr, 4, "erin", "pw-e", 458, 4},
    {"any nonzero right byte", SuperUser::kNone, Users::kStandard, nullptr, 4, "odd", "pw-o",
     458, 4},
    {"same name, second password", SuperUser::kNone, Users::kStandard, nullptr, 4, "twin",
     "second", 418, 4},
    {"same name, first password", SuperUser::kNone, Users::kStandard, nullptr, 4, "twin",
     "first", 402, 4},
    {"user file is case-sensitive (name)", SuperUser::kNone, Users::kStandard, nullptr, 4,
     "ALICE", "pw-a", 400, 4},
    {"user file is case-sensitive (password)", SuperUser::kNone, Users::kStandard, nullptr, 4,
     "alice", "PW-A", 401, 4},
    {"super user", SuperUser::kAdmin, Users::kNone, nullptr, 4, "Admin", "Top-Secret", 458, 4},
    {"super user, other letter case", SuperUser::kAdmin, Users::kNone, nullptr, 4, "aDMIN",
     "tOP-sECRET", 458, 4},
    {"super user name, file password", SuperUser::kAdmin, Users::kStandard, nullptr, 4, "admin",
     "file-pw", 402, 4},
    {"super user without a password value", SuperUser::kNameOnly, Users::kNone, nullptr, 4,
     "Admin", "", 400, 4},
    {"super user name of 64 bytes", SuperUser::kTooLong, Users::kNone, nullptr, 4, kLongName,
     "Top-Secret", 400, 4},
    {"phone super user, 16 channels", SuperUser::kAdmin, Users::kNone, "16", 0,
     kTag + "admin", "TOP-SECRET", 201016, 0},
    {"phone super user, 40 channels", SuperUser::kAdmin, Users::kNone, "40", 0,
     kTag + "Admin", "Top-Secret", 201000, 0},
    {"phone super user, no count", SuperUser::kAdmin, Users::kNone, nullptr, 7,
     kTag + "Admin", "Top-Secret", 201000, 7},
    {"phone user file", SuperUser::kNone, Users::kStandard, "16", 4, kTag + "alice", "pw-a",
     201016, 4},
    {"phone wrong password", SuperUser::kNone, Users::kStandard, "16", 4, kTag + "alice",
     "pw-x", 101000, 4},
    {"phone unknown user", SuperUser::kNone, Users::kStandard, "16", 4, kTag + "zoe", "pw-a",
     101000, 4},
    {"phone refreshes the count", SuperUser::kNone, Users::kStandard, "16", 0, kTag + "zoe",
     "pw-a", 101000, 16},
    {"tag in other case", SuperUser::kNone, Users::kStandard, "16", 4,
     "_phonelogin_prefix_201111181758_alice", "pw-a", 400, 4},
    {"tag not at the start", SuperUser::kNone, Users::kStandard, "16", 4, "x" + kTag + "alice",
     "pw-a", 400, 4},
    {"tag alone", SuperUser::kNone, Users::kStandard, "16", 4, kTag, "nameless", 201016, 4},
    {"empty name, ordinary", SuperUser::kNone, Users::kStandard, "16", 4, "", "nameless", 410,
     4},
    {"count 0, configured 8", SuperUser::kNone, Users::kStandard, "8", 0, "alice", "pw-a", 802,
     8},
    {"count 0, nothing configured", SuperUser::kNone, Users::kStandard, nullptr, 0, "alice",
     "pw-a", 2, 0},
    {"count 37, configured 40 kept", SuperUser::kNone, Users::kStandard, "40", 37, "alice",
     "pw-a", 4002, 40},
    {"super user refreshes the count", SuperUser::kAdmin, Users::kNone, "8", -3, "Admin",
     "Top-Secret", 858, 8},
    {"250-byte file, second record", SuperUser::kNone, Users::kTwoAndAHalf, nullptr, 4, "bob",
     "pw-b", 410, 4},
    {"250-byte file, partial record", SuperUser::kNone, Users::kTwoAndAHalf, nullptr, 4,
     "carol", "pw-c", 400, 4},
    {"empty file", SuperUser::kNone, Users::kEmpty, nullptr, 4, "alice", "pw-a", 400, 4},
    {"super user name of 63 bytes", SuperUser::kLongest, Users::kNone, nullptr, 4,
     std::string(63, 'L'), "Top-Secret", 458, 4},
    {"double-byte texts as stored", SuperUser::kDoubleByte, Users::kNone, nullptr, 4,
     kDbcsName, kDbcsPassword.c_str(), 458, 4, 936},
    {"double-byte name, letters around it fold", SuperUser::kDoubleByte, Users::kNone, nullptr,
     4, "CHEN\x83\x41", kDbcsPassword.c_str(), 458, 4, 936},
    {"double-byte name, trail byte in other case, 936", SuperUser::kDoubleByte, Users::kNone,
     nullptr, 4, "Chen\x83\x61", kDbcsPassword.c_str(), 400, 4, 936},
    {"double-byte name, trail byte in other case, 932", SuperUser::kDoubleByte, Users::kNone,
     nullptr, 4, "Chen\x83\x61", kDbcsPassword.c_str(), 400, 4, 932},
    {"double-byte name, trail byte in other case, 949", SuperUser::kDoubleByte, Users::kNone,
     nullptr, 4, "Chen\x83\x61", kDbcsPassword.c_str(), 400, 4, 949},
    {"double-byte name, trail byte in other case, 950", SuperUser::kDoubleByte, Users::kNone,
     nullptr, 4, "Chen\x83\x61", kDbcsPassword.c_str(), 400, 4, 950},
    {"single-byte code page 1252 folds every letter", SuperUser::kDoubleByte, Users::kNone,
     nullptr, 4, "Chen\x83\x61", "pw\xB1" "a\x83\x83" "a", 458, 4, 1252},
    {"a trail byte is never a lead byte", SuperUser::kDoubleByte, Users::kNone, nullptr, 4,
     kDbcsName, "PW\xB1" "A\x83\x83" "a", 458, 4, 936},
    {"0xB1 leads in 936", SuperUser::kDoubleByte, Users::kNone, nullptr, 4, kDbcsName,
     "pw\xB1" "a\x83\x83" "A", 400, 4, 936},
    {"0xB1 stands alone in 932", SuperUser::kDoubleByte, Users::kNone, nullptr, 4, kDbcsName,
     "pw\xB1" "a\x83\x83" "A", 458, 4, 932},
};
// clang-format on

class LoginVerifyTest : public StartedLibraryTest {
protected:
    // The key lies outside the test's temporary directory, so one left by an earlier run would add
    // a super user to cases that expect none.
    void SetUp() override {
        StartedLibraryTest::SetUp();
        platform::RegistryDeleteKey(kSuperUserKey);
    }
    void TearDown() override {
        platform::RegistryDeleteKey(kSuperUserKey);
        // Build may have switched the code page; without this, the last row's choice would carry
        // over into later tests.
        platform::UseCodePage(0);
        StartedLibraryTest::TearDown();
    }

    // Puts one row's sources in place. It only adds, so the caller must have removed the previous
    // row's key and directories first. A failed ASSERT returns from this function alone, which is
    // why the caller checks HasFatalFailure afterwards.
    void Build(const VerifyCase& c) {
        switch (c.superUser) {
        case SuperUser::kNone: break;
        case SuperUser::kAdmin:
            ASSERT_EQ(platform::RegistrySetString(kSuperUserKey, "UserName", "Admin"), 0);
            ASSERT_EQ(platform::RegistrySetString(kSuperUserKey, "UserPwd", "Top-Secret"), 0);
            break;
        case SuperUser::kNameOnly:
            ASSERT_EQ(platform::RegistrySetString(kSuperUserKey, "UserName", "Admin"), 0);
            break;
        case SuperUser::kTooLong:
        case SuperUser::kLongest: {
            const std::string& name = c.superUser == SuperUser::kTooLong ? kLongName : kLongestName;
            ASSERT_EQ(platform::RegistrySetString(kSuperUserKey, "UserName", name.c_str()), 0);
            ASSERT_EQ(platform::RegistrySetString(kSuperUserKey, "UserPwd", "Top-Secret"), 0);
            break;
        }
        case SuperUser::kDoubleByte:
            ASSERT_EQ(platform::RegistrySetString(kSuperUserKey, "UserName", kDbcsName.c_str()), 0);
            ASSERT_EQ(
                platform::RegistrySetString(kSuperUserKey, "UserPwd", kDbcsPassword.c_str()), 0);
            break;
        }
        // Set for every row, including those with 0, so that a double-byte page from the row
        // before does not stay in force.
        platform::UseCodePage(c.codePage);
        switch (c.users) {
        case Users::kNone: break;
        case Users::kStandard: WriteFile("User/User.she", StandardUsers()); break;
        case Users::kTwoAndAHalf:
            // Two whole records take 224 bytes, so the cut leaves 26 bytes of the third. That is
            // enough for the complete name "carol" but not for her password at offset 32; the
            // expected 400, not 401, shows that a partial record is not compared at all.
            WriteFile("User/User.she",
                      (Record("alice", "pw-a") + Record("bob", "pw-b", 1) +
                       Record("carol", "pw-c"))
                          .substr(0, 250));
            break;
        case Users::kEmpty: WriteFile("User/User.she", ""); break;
        }
        if (c.maxRecCount != nullptr) {
            WriteFile("SysConfig/SysSet.ext", std::string("[System Options]\r\nMaxRecCount=") +
                                                  c.maxRecCount + "\r\n");
        }
        // The starting count is set anew because the previous row may have refreshed it, for
        // example from 0 to 16.
        SetChannelCount(c.channelCount);
    }
};

TEST_F(LoginVerifyTest, VerdictsOfEveryForm) {
    for (const VerifyCase& c : kCases) {
        SCOPED_TRACE(c.label);
        std::filesystem::remove_all(dir_ / "User");
        std::filesystem::remove_all(dir_ / "SysConfig");
        platform::RegistryDeleteKey(kSuperUserKey);
        Build(c);
        // Going on with half-built sources would report misleading verdicts for this row.
        if (HasFatalFailure()) return;
        const auto nameLength = static_cast<int32_t>(c.name.size());
        const auto passwordLength = static_cast<int32_t>(std::strlen(c.password));
        EXPECT_EQ(MobileVerify(c.name.c_str(), nameLength, c.password, passwordLength),
                  c.verdict);
        EXPECT_EQ(serverState.channelCount.load(), c.countAfter);
    }
}

TEST_F(LoginVerifyTest, NullTextsAreEmpty) {
    WriteFile("User/User.she", StandardUsers());
    SetChannelCount(4);
    EXPECT_EQ(MobileVerify(nullptr, 0, "nameless", 8), 410);
    EXPECT_EQ(MobileVerify("alice", 5, nullptr, 0), 401);
    // The empty name finds the nameless record, so the result is a wrong password (401) and not an
    // unknown user (400).
    EXPECT_EQ(MobileVerify(nullptr, 0, nullptr, 0), 401);  // the nameless record
}

// While another opener holds the file, a correct login must look like an unknown user: 400, or
// 101000 with the tag. The same login gives 402 once the handle is closed, which shows that the
// failure is not remembered.
TEST_F(LoginVerifyTest, UserFileHeldByAnotherOpenerReadsAsAbsent) {
    WriteFile("User/User.she", StandardUsers());
    SetChannelCount(4);
    char path[platform::kMaxPath];
    ASSERT_TRUE(platform::HostPath(path, "User/User.she"));
    const platform::FileHandle held = platform::OpenExclusiveRead(path);
    ASSERT_NE(held, platform::kInvalidFile);
    EXPECT_EQ(MobileVerify("alice", 5, "pw-a", 4), 400);
    // 37 is the 32 bytes of the tag plus the 5 of "alice".
    EXPECT_EQ(MobileVerify((kTag + "alice").c_str(), 37, "pw-a", 4), 101000);
    platform::FileClose(held);
    EXPECT_EQ(MobileVerify("alice", 5, "pw-a", 4), 402);
    // The library closed the file again: another opener gets it.
    const platform::FileHandle after = platform::OpenExclusiveRead(path);
    EXPECT_NE(after, platform::kInvalidFile);
    platform::FileClose(after);
}

TEST_F(LoginVerifyTest, CurrentDirectoryTooLongForAPathReadsAsAbsent) {
    WriteFile("User/User.she", StandardUsers());
    std::filesystem::path deep = dir_;
    while (deep.string().size() < 300) deep /= std::string(40, 'd');
    std::error_code failed;
    std::filesystem::create_directories(deep / "User", failed);
    // The user file is copied to the deep directory so that it really exists there; the expected
    // 400 then comes from the length of the path and not from a missing file.
    if (!failed) std::filesystem::copy_file(dir_ / "User/User.she", deep / "User/User.she", failed);
    if (!failed) std::filesystem::current_path(deep, failed);
    // Some systems refuse to create or enter such a path, and then there is nothing to test. The
    // directory has not been changed at this point, so leaving early needs no restoring.
    if (failed) GTEST_SKIP() << "no directory this deep here";
    SetChannelCount(4);
    EXPECT_EQ(MobileVerify("alice", 5, "pw-a", 4), 400);
    SetChannelCount(0);
    // With no count configured the count stays 0, so an unknown user gives 0 * 100 + 0.
    EXPECT_EQ(MobileVerify("alice", 5, "pw-a", 4), 0);
    // Goes back before the fixture cleans up, since some platforms won't remove a directory that
    // is still current. The checks above are EXPECTs, so a failed one still reaches this line.
    std::filesystem::current_path(dir_);
}

// Eight threads make 30 calls each over a mix of sources and outcomes; state shared between calls
// would show up as a verdict belonging to another login.
TEST_F(LoginVerifyTest, ConcurrentCallsAgree) {
    WriteFile("User/User.she", StandardUsers());
    WriteFile("SysConfig/SysSet.ext", "[System Options]\r\nMaxRecCount=16\r\n");
    ASSERT_EQ(platform::RegistrySetString(kSuperUserKey, "UserName", "Admin"), 0);
    ASSERT_EQ(platform::RegistrySetString(kSuperUserKey, "UserPwd", "Top-Secret"), 0);
    SetChannelCount(4);
    struct Call {
        std::string name;
        const char* password;
        int32_t verdict;
    };
    const std::vector<Call> calls = {
        {"alice", "pw-a", 402},         {"twin", "second", 418},
        {"zoe", "pw-a", 400},           {"admin", "top-secret", 458},
        {kTag + "bob", "pw-b", 201016}, {kTag + "bob", "nope", 101000},
    };
    std::atomic<int> mismatches{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        // t is captured by value because the loop changes it while threads are running; the rest
        // is taken by reference and outlives them thanks to the joins below.
        threads.emplace_back([&, t] {
            for (int i = 0; i < 30; ++i) {
                // Thread t starts at row t modulo 6, so neighbouring threads work on different
                // logins at the same time.
                const Call& call = calls[static_cast<size_t>(t + i) % calls.size()];
                // Both lengths are passed as 0, yet the full verdicts are expected: the texts must
                // be read up to their terminating zero.
                if (MobileVerify(call.name.c_str(), 0, call.password, 0) != call.verdict) {
                    ++mismatches;
                }
            }
        });
    }
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(mismatches.load(), 0);
    // Still 4 although 16 is configured, because a count already in range is not refreshed,
    // whichever thread calls.
    EXPECT_EQ(serverState.channelCount.load(), 4);
}

}  // namespace
