// The host-file, INI-profile and registry calls of the platform layer, held
// to what the Win32 calls they stand for do, so the same cases pass on both
// backends.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "platform/test_seams.h"
#include "test_support.h"

namespace {

// Fixture for tests that work on files below dir_. A test writes a file, lets the platform layer
// read or change it, and then compares either the value returned or the file's remaining lines.
class PlatformConfigTest : public TempDirTest {
protected:
    // Returns a temporary. Its c_str() may be used inside one call, but a test that keeps the
    // pointer must first store the string, as those with a file variable do.
    std::string PathOf(const std::string& relative) { return (dir_ / relative).string(); }

    std::string ReadBack(const std::string& relative) {
        // Binary mode keeps the \r\n pairs as they are on disk. A file that cannot be opened
        // yields an empty string, not an error.
        std::ifstream in(dir_ / relative, std::ios::binary);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }

    // The file's lines without their breaks, leaving out those that hold drop.
    std::vector<std::string> LinesWithout(const std::string& text, const std::string& drop) {
        std::vector<std::string> lines;
        std::stringstream in(text);
        for (std::string line; std::getline(in, line);) {
            // getline splits at \n and leaves the \r behind. Removing it makes the comparison
            // independent of which line break was written.
            if (!line.empty() && line.back() == '\r') line.pop_back();
            // The test for an empty drop is needed: find("") succeeds at position 0 in every line,
            // so without it an empty drop would discard everything instead of keeping it. Blank
            // lines are kept as well.
            if (drop.empty() || line.find(drop) == std::string::npos) lines.push_back(line);
        }
        return lines;
    }
};

struct IntCase {
    const char* value;
    int32_t expected;
};

// Blanks and a sign may lead, and reading stops at the first character that is no digit, so
// 42A94967297 gives 42. Text without digits gives 0, but an empty value gives the default, 77. A
// 0x prefix means hexadecimal, while leading zeros do not mean octal. Large numbers wrap at 32
// bits: 4294967297 - 4294967296 = 1.
TEST_F(PlatformConfigTest, ProfileIntParsesAsWindowsDoes) {
    // clang-format off
    const IntCase cases[] = {
        {"16", 16},         {"-1", -1},        {"+5", 5},
        {"   12   ", 12},   {"12abc", 12},     {"42A94967297", 42},
        {"abc", 0},         {"", 77},          {"0x1F", 31},
        {"4294967297", 1},  {"-4294967297", -1}, {"007", 7},
    };
    // clang-format on
    const std::string path = PathOf("SysSet.ext");
    for (const IntCase& c : cases) {
        SCOPED_TRACE(c.value);
        // The same key stands first in another section with the value 3, which no case expects, so
        // a lookup that ignores sections fails in every row.
        WriteFile("SysSet.ext", std::string("[Other]\r\nMaxRecCount=3\r\n[System Options]\r\n"
                                            "MaxRecCount=") +
                                    c.value + "\r\n");
        EXPECT_EQ(platform::ProfileReadInt("System Options", "MaxRecCount", 77, path.c_str()),
                  c.expected);
    }
}

TEST_F(PlatformConfigTest, ProfileIntFindsSectionsAndKeysInAnyCase) {
    WriteFile("SysSet.ext", "; host settings\r\n[System Options]\r\nWebSitePort = 80\r\n"
                            "MaxRecCount=9\r\n[Net]\r\nMobileStreamPort=8800\r\n");
    const std::string path = PathOf("SysSet.ext");
    const char* file = path.c_str();
    EXPECT_EQ(platform::ProfileReadInt("system options", "MAXRECCOUNT", 77, file), 9);
    // The file has blanks around this equals sign; they belong neither to the key nor to the
    // value.
    EXPECT_EQ(platform::ProfileReadInt("System Options", "WebSitePort", 77, file), 80);
    EXPECT_EQ(platform::ProfileReadInt("net", "mobilestreamport", 77, file), 8800);
    // The key exists, but only under [Net], so the default comes back. A missing section and a
    // missing file end the same way.
    EXPECT_EQ(platform::ProfileReadInt("System Options", "MobileStreamPort", 77, file), 77);
    EXPECT_EQ(platform::ProfileReadInt("Missing", "MaxRecCount", 77, file), 77);
    const std::string absent = PathOf("absent.ext");
    EXPECT_EQ(platform::ProfileReadInt("System Options", "MaxRecCount", -5, absent.c_str()), -5);
}

TEST_F(PlatformConfigTest, ProfileWriteKeepsEveryOtherLine) {
    const std::string original =
        "; host settings\r\n[System Options]\r\nMaxRecCount=4\r\n"
        "[Net]\r\nWebSitePort=80\r\nMobileStreamPort=8800\r\n[Tail]\r\nLast=1\r\n";
    WriteFile("SysSet.ext", original);
    const std::string path = PathOf("SysSet.ext");
    const char* file = path.c_str();

    // The names differ in case from those in the file. The write must still find the existing line
    // and replace it, not add a second one.
    ASSERT_TRUE(platform::ProfileWriteString("net", "mobilestreamport", "9000", file));
    EXPECT_EQ(platform::ProfileReadInt("Net", "MobileStreamPort", 0, file), 9000);
    const std::string changed = ReadBack("SysSet.ext");
    // Each side leaves out its own version of the changed line. What remains must match in content
    // and order, the comment line at the top included.
    EXPECT_EQ(LinesWithout(changed, "9000"), LinesWithout(original, "8800"));

    ASSERT_TRUE(platform::ProfileWriteString("Net", "Extra", "5", file));
    EXPECT_EQ(platform::ProfileReadInt("Net", "Extra", 0, file), 5);
    const std::string added = ReadBack("SysSet.ext");
    // An empty drop keeps every line of the earlier text, so the new key may be the only
    // difference.
    EXPECT_EQ(LinesWithout(added, "Extra=5"), LinesWithout(changed, ""));
    // The new key belongs to its section, not to the one after it.
    EXPECT_LT(added.find("Extra=5"), added.find("[Tail]"));

    ASSERT_TRUE(platform::ProfileWriteString("Fresh", "Key", "6", file));
    EXPECT_EQ(platform::ProfileReadInt("Fresh", "Key", 0, file), 6);
    // Only the new section's header line is left out. The rest must equal the old text followed
    // directly by Key=6, so the section goes to the end and no blank line is put before it.
    EXPECT_EQ(LinesWithout(ReadBack("SysSet.ext"), "Fresh"),
              LinesWithout(added + "Key=6\r\n", ""));
}

TEST_F(PlatformConfigTest, ProfileWriteMakesAMissingFileButNoFolder) {
    const std::string path = PathOf("new.ext");
    ASSERT_TRUE(platform::ProfileWriteString("Net", "MobileStreamPort", "8801", path.c_str()));
    EXPECT_EQ(platform::ProfileReadInt("Net", "MobileStreamPort", 0, path.c_str()), 8801);
    // The parent folder is missing here, and the write must report failure instead of creating it.
    const std::string nowhere = PathOf("no-such-folder/new.ext");
    EXPECT_FALSE(platform::ProfileWriteString("Net", "MobileStreamPort", "1", nowhere.c_str()));
}

TEST_F(PlatformConfigTest, CurrentDirectoryAndHostPaths) {
    const std::string cwd = std::filesystem::current_path().string();
    const auto length = static_cast<uint32_t>(cwd.size());
    char buffer[platform::kMaxPath];
    std::memset(buffer, 'x', sizeof(buffer));
    // The result has two meanings. With too little room it is the size needed, zero included, and
    // the buffer stays as it was; on success it is the length without the zero.
    EXPECT_EQ(platform::CurrentDirectory(buffer, length), length + 1);  // too small
    EXPECT_EQ(buffer[0], 'x');
    EXPECT_EQ(platform::CurrentDirectory(buffer, length + 1), length);
    EXPECT_EQ(std::string(buffer), cwd);

    ASSERT_TRUE(platform::HostPath(buffer, "User/User.she"));
    // Compared as paths, not as text, so that either kind of separator is accepted where the
    // platform allows both.
    EXPECT_EQ(std::filesystem::path(buffer), std::filesystem::current_path() / "User" / "User.she");

    // Exactly the 260 bytes, zero included, and one byte more.
    const std::string fits(platform::kMaxPath - 2 - cwd.size(), 'f');
    // Two bytes are set aside for the separator and the zero. With a directory of 20 characters
    // the name gets 238, and 20 + 1 + 238 = 259 characters plus the zero fill the buffer.
    ASSERT_TRUE(platform::HostPath(buffer, fits.c_str()));
    EXPECT_EQ(std::strlen(buffer), platform::kMaxPath - 1);
    EXPECT_FALSE(platform::HostPath(buffer, (fits + "g").c_str()));
    // The buffer still held the previous path, so this shows that a failure clears it.
    EXPECT_EQ(buffer[0], '\0');
}

// 0xB1 is the telling byte: a lead byte in 936, 949 and 950, but a single-byte character in 932,
// whose lead bytes form two ranges with a gap between 0x9F and 0xE0. Code page 1252 has none.
TEST_F(PlatformConfigTest, LeadBytesOfTheDoubleByteCodePages) {
    struct Case {
        uint32_t codePage;
        std::vector<uint8_t> leads, others;
    } cases[] = {
        {932, {0x81, 0x9F, 0xE0, 0xFC}, {0x00, 0x41, 0x7F, 0x80, 0xA0, 0xB1, 0xDF, 0xFD, 0xFF}},
        {936, {0x81, 0xB1, 0xFE}, {0x00, 0x41, 0x7F, 0x80, 0xFF}},
        {949, {0x81, 0xB1, 0xFE}, {0x00, 0x41, 0x7F, 0x80, 0xFF}},
        {950, {0x81, 0xB1, 0xFE}, {0x00, 0x41, 0x7F, 0x80, 0xFF}},
        {1252, {}, {0x00, 0x41, 0x81, 0xB1, 0xFE, 0xFF}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.codePage);
        platform::UseCodePage(c.codePage);
        // The plus promotes the byte to int, so a failure prints a number and not a raw character.
        for (uint8_t byte : c.leads) EXPECT_TRUE(platform::IsLeadByte(byte)) << +byte;
        for (uint8_t byte : c.others) EXPECT_FALSE(platform::IsLeadByte(byte)) << +byte;
    }
    // The chosen code page outlasts the call that sets it, so the last one, 1252, must not stay in
    // force for later tests.
    platform::UseCodePage(0);
}

TEST_F(PlatformConfigTest, ExclusiveOpenShutsOutOtherOpeners) {
    WriteFile("data.bin", std::string(250, 'a'));
    const std::string path = PathOf("data.bin");
    EXPECT_EQ(platform::OpenExclusiveRead(PathOf("absent.bin").c_str()), platform::kInvalidFile);

    const platform::FileHandle first = platform::OpenExclusiveRead(path.c_str());
    ASSERT_NE(first, platform::kInvalidFile);
    // The second open comes from the same process and must fail too; the lock is not merely
    // against other programs.
    EXPECT_EQ(platform::OpenExclusiveRead(path.c_str()), platform::kInvalidFile);
    char chunk[112];
    // 250 bytes come out as 112 + 112 + 26. A short read is therefore no error, and 0 marks the
    // end.
    EXPECT_EQ(platform::FileRead(first, chunk, sizeof(chunk)), 112);
    EXPECT_EQ(platform::FileRead(first, chunk, sizeof(chunk)), 112);
    EXPECT_EQ(platform::FileRead(first, chunk, sizeof(chunk)), 26);
    EXPECT_EQ(platform::FileRead(first, chunk, sizeof(chunk)), 0);
    platform::FileClose(first);

    // Succeeds only if closing the first handle gave up the exclusive hold.
    const platform::FileHandle second = platform::OpenExclusiveRead(path.c_str());
    EXPECT_NE(second, platform::kInvalidFile);
    platform::FileClose(second);
}

constexpr char kTestKey[] = "Software\\MobileStreamTest";

// Registry keys live outside the temporary folder and would survive it. The test key is therefore
// deleted before each test, in case an earlier run broke off, and again afterwards.
class RegistryTest : public PlatformConfigTest {
protected:
    void SetUp() override {
        PlatformConfigTest::SetUp();
        // The result is ignored because the key normally does not exist yet.
        platform::RegistryDeleteKey(kTestKey);
    }
    void TearDown() override {
        platform::RegistryDeleteKey(kTestKey);
        PlatformConfigTest::TearDown();
    }
};

TEST_F(RegistryTest, StringValuesQueryAsRegQueryValueExDoes) {
    platform::RegistryKey key = 0;
    EXPECT_EQ(platform::RegistryOpen("Software\\MobileStreamTest\\Inner\\", &key),
              platform::kRegNotFound);
    // The open just before found no such key, so setting a value has to create the missing levels
    // of the path itself.
    ASSERT_EQ(platform::RegistrySetString("Software\\MobileStreamTest\\Inner", "UserName",
                                          "Admin"),
              0);
    ASSERT_EQ(platform::RegistrySetString("Software\\MobileStreamTest\\Inner", "Spaced",
                                          "  \"quoted\" = text  "),
              0);
    // Key names ignore case, and a trailing backslash makes no difference.
    ASSERT_EQ(platform::RegistryOpen("software\\mobilestreamtest\\INNER\\", &key),
              platform::kRegOk);

    char buffer[64];
    // size goes in as the buffer's capacity and comes back as the bytes of the value, its zero
    // counted.
    uint32_t size = 6;  // "Admin" and its zero exactly
    EXPECT_EQ(platform::RegistryQueryString(key, "username", buffer, &size), platform::kRegOk);
    EXPECT_EQ(size, 6u);
    EXPECT_STREQ(buffer, "Admin");

    // One byte too few: the query reports kRegMoreData and puts the needed 6 into size, so a
    // caller can retry with enough room.
    size = 5;
    EXPECT_EQ(platform::RegistryQueryString(key, "UserName", buffer, &size),
              platform::kRegMoreData);
    EXPECT_EQ(size, 6u);

    // Must be set again before each query, since the previous one overwrote it with a value's
    // size.
    size = sizeof(buffer);
    EXPECT_EQ(platform::RegistryQueryString(key, "Spaced", buffer, &size), platform::kRegOk);
    EXPECT_STREQ(buffer, "  \"quoted\" = text  ");

    size = sizeof(buffer);
    EXPECT_EQ(platform::RegistryQueryString(key, "UserPwd", buffer, &size),
              platform::kRegNotFound);
    platform::RegistryClose(key);

    // The value changes under an open key: every query reads afresh.
    ASSERT_EQ(platform::RegistryOpen("Software\\MobileStreamTest\\Inner", &key),
              platform::kRegOk);
    ASSERT_EQ(platform::RegistrySetString("Software\\MobileStreamTest\\Inner", "UserName", "Root"),
              0);
    size = sizeof(buffer);
    EXPECT_EQ(platform::RegistryQueryString(key, "UserName", buffer, &size), platform::kRegOk);
    EXPECT_STREQ(buffer, "Root");
    platform::RegistryClose(key);

    // Deleting the parent has to take Inner along, which is what lets the fixture clean up with a
    // single call.
    EXPECT_EQ(platform::RegistryDeleteKey(kTestKey), 0);
    EXPECT_EQ(platform::RegistryOpen("Software\\MobileStreamTest\\Inner", &key),
              platform::kRegNotFound);
}

}  // namespace
