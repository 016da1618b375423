// The host simulator's pieces against the library's own readers: the user
// file, super-user entry and configuration keys it writes are what
// MobileVerify reads, and a replayed recording cuts into the very frames the
// encoder made, IDRs where they were.
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "common/frame_stamp.h"
#include "host_sim/frame_filler.h"
#include "host_sim/frame_source.h"
#include "host_sim/host_file_writer.h"
#include "test_support.h"

namespace {

class HostFilesTest : public StartedLibraryTest {};

TEST_F(HostFilesTest, WrittenFilesAreWhatTheLibraryVerifies) {
    // The file already holds a comment and a foreign section, so the full-text comparison below
    // also shows that setting a key leaves the other lines alone and puts a missing section at the
    // end.
    WriteFile(kConfigPath, "; the host's own\n[Http Options]\nWebSitePort=80\n");
    std::string error;
    ASSERT_TRUE(SetIniValue(kConfigPath, kSystemSection, kChannelCountKey, "4", 0644, &error));
    ASSERT_TRUE(SetIniValue(kConfigPath, kPortSection, kPortKey, "9100", 0644, &error));
    // The port key is set twice on purpose: the second call must replace 9100 in place, not add a
    // second line, so the expected text has only 9101.
    ASSERT_TRUE(SetIniValue(kConfigPath, kPortSection, kPortKey, "9101", 0644, &error));
    // The three flags are a user's rights. The last user's 31-character name and 35-character
    // password check that long texts come back whole from the user file.
    ASSERT_TRUE(WriteUserFile(kUserFilePath,
                              {{"bob", "pw", {true, false, true}},
                               {"eve", "x", {false, false, false}},
                               {std::string(31, 'n'), std::string(35, 'p'), {false, true, false}}},
                              &error));
    std::string where;
    // WriteSuperUser picks the path itself and returns it in where. The mode check below needs it:
    // the entry must be readable and writable by its owner alone.
    ASSERT_TRUE(WriteSuperUser("Boss", "Secret", &where, &error)) << error;

    std::ifstream in(kConfigPath);
    std::stringstream config;
    config << in.rdbuf();
    EXPECT_EQ(config.str(),
              "; the host's own\n[Http Options]\nWebSitePort=80\n[System Options]\n"
              "MaxRecCount=4\n[Transfers Options]\nMobileStreamPort=9101\n");
    // The lookup is in lower case although the file has mixed case, so section and key names must
    // match in any case. The default 0 makes a missed lookup fail.
    EXPECT_EQ(GetIniInt(kConfigPath, "transfers options", "mobilestreamport", 0), 9101);
    struct stat info {};
    ASSERT_EQ(stat(where.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);

    SetChannelCount(0);  // the count then comes from MaxRecCount
    const struct {
        const char* name;
        const char* password;
        // The verdicts add up: 402 is a known user without rights, the second right adds 16 and
        // the first and third together add 40. So bob gets 402 + 40 = 442, the long name 402 + 16
        // = 418 and the super user, with all three, 402 + 56 = 458. 400 is an unknown name and 401
        // a wrong password.
        int32_t verdict;
    } rows[] = {
        {"bob", "pw", 442},  // rights one and three
        {"eve", "x", 402},   // no rights
        {"bob", "PW", 401},  // the user file's texts keep their case
        {"nnnnnnnnnnnnnnnnnnnnnnnnnnnnnnn", "ppppppppppppppppppppppppppppppppppp", 418},
        {"BOSS", "secret", 458},  // the super user in any case
        {"mallory", "pw", 400},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(MobileVerify(row.name, 0, row.password, 0), row.verdict) << row.name;
    }
}

TEST(ReplayTest, ARecordingCutsIntoTheEncodedFramesAndJumpsToIdrs) {
    std::string error;
    auto encoder = MakeEncoderSource(2, &error);
    ASSERT_TRUE(encoder != nullptr && encoder->Configure({176, 144, 25, 200, 10}, &error)) << error;
    std::vector<std::vector<uint8_t>> encoded;
    std::vector<bool> keys;
    std::string recording;
    for (int i = 0; i < 24; ++i) {
        EncodedFrame frame{};
        // The request at frame 13 also restarts the count of ten, so the next IDR comes at 23, not
        // at 20.
        ASSERT_TRUE(encoder->Next(i == 13, &frame));
        // The bytes are copied out, so the later comparison does not depend on how long the
        // encoder keeps its buffer.
        encoded.emplace_back(frame.data, frame.data + frame.length);
        keys.push_back(frame.key);
        recording.append(reinterpret_cast<const char*>(frame.data), frame.length);
    }
    // IDRs every ten frames and on request; every one carries its own
    // parameter sets, so a phone can start at any of them.
    EXPECT_EQ(keys, std::vector<bool>(
                        {1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}));
    const std::string path = "recording.h264";
    // The stream is a temporary: it is flushed and closed at the end of this statement, before
    // LoadAnnexB opens the file.
    std::ofstream(path, std::ios::binary) << recording;

    std::vector<std::vector<uint8_t>> units;
    ASSERT_TRUE(LoadAnnexB(path, &units, &error)) << error;
    // A unit is a whole frame, not a single NAL unit: the parameter sets must stay joined to the
    // IDR they precede, or the counts would differ.
    ASSERT_EQ(units, encoded);

    auto replay = MakeReplaySource(&units);
    ASSERT_TRUE(replay->Configure({176, 144, 25, 200, 10}, &error));
    EncodedFrame frame{};
    std::vector<int> played;
    // Frames are told apart by address, not by content. This works because the replay hands out
    // pointers into units; a copied frame would give -1 and fail the comparison.
    const auto indexOf = [&](const EncodedFrame& f) {
        for (size_t i = 0; i < units.size(); ++i) {
            if (units[i].data() == f.data) return static_cast<int>(i);
        }
        return -1;
    };
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(replay->Next(false, &frame));
        played.push_back(indexOf(frame));
    }
    // Three frames have played, so the request skips 3 to 9 and lands on the IDR at 10. The next
    // request must move on to 13, not repeat 10.
    ASSERT_TRUE(replay->Next(true, &frame));  // a key-frame request
    played.push_back(indexOf(frame));
    EXPECT_TRUE(frame.key);
    ASSERT_TRUE(replay->Next(true, &frame));
    played.push_back(indexOf(frame));
    for (int i = 0; i < 12; ++i) {  // past the end: on from the first IDR
        ASSERT_TRUE(replay->Next(false, &frame));
        played.push_back(indexOf(frame));
    }
    EXPECT_EQ(played,
              std::vector<int>({0, 1, 2, 10, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 0, 1}));

    std::ofstream("noise.h264", std::ios::binary) << std::string(1000, '\x11');
    // A run of one repeated byte holds no start code, so there is nothing to cut. units is passed
    // again only now, after the last call to the replay, which still points to it.
    EXPECT_FALSE(LoadAnnexB("noise.h264", &units, &error));
    EXPECT_NE(error.find("no H.264 IDR"), std::string::npos) << error;
}

// The stamp goes before the first picture slice, behind the parameter sets
// that a phone starting at this IDR needs first, and reads back exactly.
TEST(FrameStampTest, StampSitsBeforeTheFirstSliceAndReadsBack) {
    std::string error;
    auto encoder = MakeEncoderSource(0, &error);
    ASSERT_TRUE(encoder != nullptr && encoder->Configure({176, 144, 25, 200, 10}, &error)) << error;
    for (int i = 0; i < 2; ++i) {
        EncodedFrame frame{};
        ASSERT_TRUE(encoder->Next(false, &frame));
        uint64_t stamp = 0;
        EXPECT_FALSE(ReadFrameStamp(frame.data, frame.length, &stamp));
        const uint64_t now = 1766649600123456;
        const std::vector<uint8_t> stamped = StampFrame(frame.data, frame.length, now);
        ASSERT_TRUE(ReadFrameStamp(stamped.data(), stamped.size(), &stamp));
        EXPECT_EQ(stamp, now);
        std::vector<int> types;
        for (size_t k = 0; k + 3 < stamped.size(); ++k) {
            if (stamped[k] == 0 && stamped[k + 1] == 0 && stamped[k + 2] == 1) {
                types.push_back(stamped[k + 3] & 0x1F);
            }
        }
        const auto slice =
            std::find_if(types.begin(), types.end(), [](int t) { return t == 1 || t == 5; });
        ASSERT_NE(slice, types.end());
        ASSERT_NE(slice, types.begin());
        EXPECT_EQ(*(slice - 1), 6);
        EXPECT_EQ(stamped.size(), frame.length + 40u);  // the frame is otherwise whole
        if (frame.key) {
            EXPECT_EQ(types.front(), 7);  // the SPS still leads the IDR
        }
        // A replayed recording is stamped anew: the recorded stamp goes.
        const std::vector<uint8_t> again = StampFrame(stamped.data(), stamped.size(), now + 7);
        ASSERT_TRUE(ReadFrameStamp(again.data(), again.size(), &stamp));
        EXPECT_EQ(stamp, now + 7);
        EXPECT_EQ(again.size(), stamped.size());
    }
}

// Filler brings a frame to the size asked and leaves its units as they were;
// a frame too large for it stays whole.
TEST(FrameFillerTest, FillerMakesTheSizeAskedBehindTheFramesOwnUnits) {
    std::string error;
    auto encoder = MakeEncoderSource(0, &error);
    ASSERT_TRUE(encoder != nullptr && encoder->Configure({176, 144, 25, 200, 10}, &error)) << error;
    EncodedFrame frame{};
    ASSERT_TRUE(encoder->Next(false, &frame));
    const std::vector<uint8_t> original(frame.data, frame.data + frame.length);
    const size_t sizes[] = {original.size() + 7, 15000, 20000, original.size() + 3, 10};
    for (const size_t size : sizes) {
        const std::vector<uint8_t> filled = FillFrame(original.data(), original.size(), size);
        ASSERT_TRUE(std::equal(original.begin(), original.end(), filled.begin())) << size;
        if (size < original.size() + 7) {
            EXPECT_EQ(filled, original) << size;
            continue;
        }
        ASSERT_EQ(filled.size(), size);
        const std::vector<uint8_t> header = {0, 0, 0, 1, 12};
        EXPECT_TRUE(std::equal(header.begin(), header.end(), filled.begin() + original.size()));
        EXPECT_EQ(filled.back(), 0x80);
        EXPECT_EQ(std::count(filled.begin() + original.size() + 5, filled.end() - 1, 0xFF),
                  static_cast<long>(size - original.size() - 6));
    }
}

class HostSimProcessTest : public TempDirTest {};

TEST_F(HostSimProcessTest, BadOptionsAndAnUnloadableLibraryGetOneClearLine) {
    WriteFile("not_a_library.so", "plain text");
    const struct {
        const char* arguments;
        int exitCode;
        const char* message;
    } cases[] = {
        {"--channels 37", 2, "bad value for --channels: '37'"},
        {"--size 352x", 2, "bad value for --size"},
        {"--user bob", 2, "bad value for --user: 'bob'"},
        {"--relay 127.0.0.1:9000", 2, "bad value for --relay"},
        {"--relay 127.0.0.1:9000:0,1,2,3,4,5,6,7", 2, "bad value for --relay"},
        {"--seconds", 2, "--seconds needs a value"},
        {"--colour red", 2, "unknown option --colour"},
        {"--log loud", 2, "bad value for --log: 'loud'; expected error, warning, info, debug or off"},
        {"--port 70000", 2, "bad value for --port: '70000'; expected 0 to 65535"},
        {"--status wide", 2, "bad value for --status: 'wide'; expected full, short or off"},
        {"--replay missing.h264", 2, "cannot read missing.h264"},
        {"--frame-bytes 20000-15000", 2, "bad value for --frame-bytes"},
        {"--pause 20", 2, "bad value for --pause: '20'"},
        {"--library not_a_library.so --seconds 1", 1, "cannot load"},
        {"--library missing.so --seconds 1", 1, "cannot load"},
    };
    for (const auto& c : cases) {
        const std::string command =
            std::string(MS_HOST_SIM) + " " + c.arguments + " >sim.out 2>sim.err </dev/null";
        const int status = std::system(command.c_str());
        std::ifstream in("sim.err");
        std::stringstream text;
        text << in.rdbuf();
        const std::string err = text.str();
        EXPECT_EQ(WIFEXITED(status) ? WEXITSTATUS(status) : -1, c.exitCode) << c.arguments;
        EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
        EXPECT_NE(err.find(c.message), std::string::npos) << c.arguments << ": " << err;
    }
}

// With --log the library's lines come out beside the status line, whose
// counts are the library's own. A frame pushed before the listener listens
// is counted "not serving" at the line's end, as a host's early frames are.
TEST_F(HostSimProcessTest, LogLinesAndTheLibrarysCountsOnTheStatusLine) {
    const std::string command = std::string(MS_HOST_SIM) +
                                " --channels 1 --port 0 --seconds 2 --log info --dir host"
                                " >sim.out 2>sim.err </dev/null";
    const int status = std::system(command.c_str());
    EXPECT_EQ(WIFEXITED(status) ? WEXITSTATUS(status) : -1, 0);
    std::ifstream in("sim.out");
    std::stringstream text;
    text << in.rdbuf();
    const std::string out = text.str();
    for (const char* expected :
         {"log I InitMobileDll: 1 channels\n", "log I listener: serving on port ",
          "[1 s] serving 1 port ", " | ch0 v0+0 main 25fps 512k enc ", " sent 0 0k | key requests 0",
          " refused 0 sent 0 lost 0 | detached 0", "log I DestroyMobileDll: stopped, drain took "}) {
        EXPECT_NE(out.find(expected), std::string::npos) << expected << " in\n" << out;
    }
    EXPECT_EQ(out.find("log D "), std::string::npos) << "info and above only";
}

}  // namespace
