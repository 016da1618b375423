// The listener: its port choice from the host's configuration file, and
// phones served end to end through the exports on loopback.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "front/listener.h"
#include "platform/platform.h"
#include "test_support.h"

namespace {

constexpr const char* kConfig = "SysConfig/SysSet.ext";

class ListenPortTest : public TempDirTest {
protected:
    std::string ReadConfig() {
        std::ifstream in(dir_ / kConfig, std::ios::binary);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }

    int32_t ConfiguredPort() {
        const std::string path = (dir_ / kConfig).string();
        return platform::ProfileReadInt("Transfers Options", "MobileStreamPort", -1, path.c_str());
    }

    // The file's lines without their breaks, leaving out those that hold drop.
    static std::vector<std::string> LinesWithout(const std::string& text, const std::string& drop) {
        std::vector<std::string> lines;
        std::stringstream in(text);
        for (std::string line; std::getline(in, line);) {
            if (!line.empty() && line.back() == '\r') line.pop_back();
            if (line.find(drop) == std::string::npos) lines.push_back(line);
        }
        return lines;
    }
};

struct PortCase {
    const char* what;
    std::optional<std::string> file;  // none: no file at all
    uint32_t port;
    int32_t writtenBack;  // -1: the file is left as it was
};

TEST_F(ListenPortTest, PortFromTheHostsFile) {
    const PortCase cases[] = {
        {"no file: 8800, written", std::nullopt, 8800, 8800},
        {"no keys: 8800, written", "[Other]\r\nKey=1\r\n", 8800, 8800},
        {"web site on 8800: 8801, written", "[Http Options]\r\nWebSitePort=8800\r\n", 8801, 8801},
        {"port 0 counts as none",
         "[Http Options]\r\nWebSitePort=8800\r\n[Transfers Options]\r\nMobileStreamPort=0\r\n",
         8801, 8801},
        {"another web site port: 8800", "[Http Options]\r\nWebSitePort=80\r\n", 8800, 8800},
        {"both on 8800: kept, not written",
         "[Http Options]\r\nWebSitePort=8800\r\n[Transfers Options]\r\nMobileStreamPort=8800\r\n",
         8800, -1},
        {"above 65535: kept as written", "[Transfers Options]\r\nMobileStreamPort=74336\r\n",
         74336, -1},
    };
    for (const PortCase& c : cases) {
        SCOPED_TRACE(c.what);
        std::filesystem::remove_all(dir_ / "SysConfig");
        std::filesystem::create_directories(dir_ / "SysConfig");
        if (c.file) WriteFile(kConfig, *c.file);
        EXPECT_EQ(ChooseListenPort(), c.port);
        if (c.writtenBack < 0) {
            EXPECT_EQ(ReadConfig(), *c.file);
        } else {
            EXPECT_EQ(ConfiguredPort(), c.writtenBack);
        }
    }
}

TEST_F(ListenPortTest, WriteBackKeepsTheRestOfTheFile) {
    const std::string original =
        "; recorder settings\r\n[Http Options]\r\nWebSitePort=8800\r\n"
        "[Transfers Options]\r\nFirst=1\r\nMobileStreamPort=0\r\nLast=2\r\n"
        "[Other]\r\nMobileStreamPort=5\r\n";
    WriteFile(kConfig, original);
    EXPECT_EQ(ChooseListenPort(), 8801u);
    const std::string changed = ReadConfig();
    EXPECT_EQ(ConfiguredPort(), 8801);
    EXPECT_EQ(LinesWithout(changed, "=8801"), LinesWithout(original, "=0"));
    // Written in place, between its neighbours.
    EXPECT_LT(changed.find("First=1"), changed.find("=8801"));
    EXPECT_LT(changed.find("=8801"), changed.find("Last=2"));
}

TEST_F(ListenPortTest, NoFolderForTheFile) {
    EXPECT_EQ(ChooseListenPort(), 8800u);
    EXPECT_FALSE(std::filesystem::exists(dir_ / "SysConfig"));
}

}  // namespace
