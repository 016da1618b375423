// The POSIX backend's INI files where their text format shows through: file
// endings the host may leave, and names the registry file cannot hold.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "platform/platform.h"
#include "platform/test_seams.h"
#include "test_support.h"

namespace {

class PosixIniTest : public TempDirTest {
protected:
    std::string ReadBack(const std::string& relative) {
        std::ifstream in(dir_ / relative, std::ios::binary);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }
};

// A last line cut after its CR keeps its content: the write completes the
// break instead of adding a second one behind the CR.
TEST_F(PosixIniTest, WriteAfterALastLineEndingInACarriageReturn) {
    struct Case {
        const char* original;
        const char* section;
        const char* expected;
    } cases[] = {
        {"[Net]\r\nWebSitePort=80\r", "Net", "[Net]\r\nWebSitePort=80\r\nMobileStreamPort=1\r\n"},
        {"[Net]\r\nWebSitePort=80\r", "Fresh",
         "[Net]\r\nWebSitePort=80\r\n[Fresh]\r\nMobileStreamPort=1\r\n"},
        {"PPPPP\r\r\r\r\r", "Fresh", "PPPPP\r\r\r\r\r\n[Fresh]\r\nMobileStreamPort=1\r\n"},
        {"[Net]\nWebSitePort=80", "Net", "[Net]\nWebSitePort=80\nMobileStreamPort=1\n"},
    };
    for (const Case& c : cases) {
        WriteFile("SysSet.ext", c.original);
        const std::string path = (dir_ / "SysSet.ext").string();
        ASSERT_TRUE(platform::ProfileWriteString(c.section, "MobileStreamPort", "1", path.c_str()));
        EXPECT_EQ(ReadBack("SysSet.ext"), c.expected) << c.original;
    }
}

// What the file would read back as another key or value is refused rather
// than written.
TEST_F(PosixIniTest, RegistryRefusesNamesTheFileCannotHold) {
    struct Case {
        const char* key;
        const char* name;
    } refused[] = {
        {"Software\\Edge\v", "Host"},  {" Software\\Edge", "Host"}, {"Software\\Edge", " Host"},
        {"Software\\Edge", "Host\t"}, {"Software\\Edge", "[Host]"},  {"Software\\Ed]ge", "Host"},
    };
    for (const Case& c : refused) {
        EXPECT_NE(platform::RegistrySetString(c.key, c.name, "cam7"), platform::kRegOk)
            << c.key << " / " << c.name;
        platform::RegistryKey key = 0;
        EXPECT_EQ(platform::RegistryOpen("Software\\Edge", &key), platform::kRegNotFound);
    }
    EXPECT_EQ(platform::RegistrySetString("Software\\Edge", "Host", " cam7 "), platform::kRegOk);
}

}  // namespace
