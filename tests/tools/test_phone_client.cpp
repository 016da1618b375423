// The phone client as a process against a scripted server on loopback that
// speaks the protocol with the library's own modules and streams frames of
// the host simulator's encoder: a good stream is recorded, decoded and
// snapshot; bad servers end the client with one line and exit code 1.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "buffering/frame_ring.h"
#include "common/frame_stamp.h"
#include "engine/stream_commands.h"
#include "host_sim/frame_filler.h"
#include "host_sim/frame_source.h"
#include "opening/phone_protocol.h"
#include "phone/frame_packer.h"
#include "test_support.h"
#include "wire/byte_order.h"

namespace {

using Frames = std::vector<std::vector<uint8_t>>;

// How far the server goes: kRefuseChannel closes right after the open request, kSilent keeps the
// connection open without a word, kCorruptPacket and kCloseMidFrame break off after the open reply
// and the start message, and only kStream goes through all the frames.
enum class Script { kStream, kRefuseChannel, kCorruptPacket, kCloseMidFrame, kSilent };

// The tests spell this count out as 30 in the output they expect, so both change together. At 40
// ms a frame the stream lasts about 1.2 s, which fits into the shortest watch of 2 s.
constexpr int kFrameCount = 30;
// Differs from the 8 that the stream test sets, so a reply of 8 shows that the set command reached
// the server.
constexpr uint32_t kStartRate = 10;

// The size 352x288 must agree with the open reply and with the sizes the tests expect. The bytes
// are copied, so the frames do not depend on the source, which is destroyed on return.
Frames EncodeFrames() {
    std::string error;
    auto source = MakeEncoderSource(1, &error);
    EXPECT_TRUE(source != nullptr && source->Configure({352, 288, 25, 300, 10}, &error)) << error;
    Frames frames;
    // A failed EXPECT does not leave the function, so the loop itself has to guard against a null
    // source.
    for (int i = 0; i < kFrameCount && source != nullptr; ++i) {
        EncodedFrame frame{};
        EXPECT_TRUE(source->Next(false, &frame));
        frames.emplace_back(frame.data, frame.data + frame.length);
    }
    return frames;
}

bool SendAll(int fd, const uint8_t* data, size_t size) {
    // A short write counts as a failure. MSG_NOSIGNAL turns a write to a client that has gone into
    // an error; without it SIGPIPE would end the whole test process.
    return ::send(fd, data, size, MSG_NOSIGNAL) == static_cast<ssize_t>(size);
}

// One connection, served as the script says.
class FakeServer {
public:
    // The port stays 0 for bind, so the system picks a free one and getsockname reads it back. The
    // socket listens before the constructor returns, so a client may connect before the thread
    // reaches accept. The frames are not copied and must outlive the server.
    FakeServer(Script script, const Frames* frames) : script_(script), frames_(frames) {
        listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof(address);
        EXPECT_EQ(::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
        EXPECT_EQ(::listen(listener_, 1), 0);
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
        port_ = ntohs(address.sin_port);
        // Started last, because Serve uses the listener, the script and the frames.
        thread_ = std::thread([this] { Serve(); });
    }
    ~FakeServer() {
        // Joined before the listener is closed, since Serve polls and accepts on it. If no client
        // ever connects, this waits out the 10 s of the first poll.
        thread_.join();
        ::close(listener_);
    }
    uint16_t port() const { return port_; }

private:
    // Everything bounded: the test never waits for a client that is gone.
    bool Readable(int fd, int ms) {
        pollfd entry{fd, POLLIN, 0};
        // A peer that has closed counts as readable too, and recv then returns 0. With 0 ms this
        // only looks and does not wait.
        return ::poll(&entry, 1, ms) == 1;
    }

    void Serve() {
        if (!Readable(listener_, 10000)) return;
        const int fd = ::accept(listener_, nullptr, nullptr);
        if (fd < 0) return;
        MessageBuffer request = {};
        // The open request has to arrive in one recv of at least 256 bytes; with less, or with
        // another code, the connection is closed unanswered.
        if (Readable(fd, 5000) && ::recv(fd, request, sizeof(request), 0) >= 256 &&
            RequestCode(request) == kOpenCode) {
            Converse(fd, request);
        }
        // A good stream lets the client end it; the bad ones end at once.
        for (char sink[512]; script_ == Script::kStream && Readable(fd, 5000) &&
                             ::recv(fd, sink, sizeof(sink), 0) > 0;) {
        }
        ::close(fd);
    }

    // The order is fixed: the open request is already read, then come the open reply, the client's
    // start message and the frames. Each return leads back to Serve, which closes the connection.
    void Converse(int fd, const MessageBuffer& request) {
        OpenFields open;
        ParseOpenRequest(request, &open);
        if (script_ == Script::kRefuseChannel) return;
        if (script_ == Script::kSilent) {
            // Has to outlast the client's wait for the open reply. Closing earlier would look like
            // kRefuseChannel, for which the test expects another message.
            std::this_thread::sleep_for(std::chrono::seconds(4));
            return;
        }
        MessageBuffer reply = {};
        SendAll(fd, reply, BuildOpenReply(reply, open.channel, 352, 288));
        MessageBuffer start = {};
        // Only the arrival of the start message matters; its content is not parsed.
        if (!Readable(fd, 2000) || ::recv(fd, start, sizeof(start), 0) < 256) return;
        // The version in the client's open request decides how the frames are cut into packets
        // below.
        const bool compact = IsCompact(open.options.clientVersion);
        if (script_ == Script::kCorruptPacket) {
            // As long as a full packet, so that the client fails on the content and not on missing
            // bytes. The bytes after the first four are zero.
            uint8_t garbage[kFullPacketSize] = {0x55, 1, 2, 3};
            SendAll(fd, garbage, sizeof(garbage));
            return;
        }
        auto slot = std::make_unique<FrameSlot>();
        uint32_t rate = kStartRate;
        for (size_t i = 0; i < frames_->size(); ++i) {
            // Called between frames, so a reply never lands among the packets of a frame. It takes
            // one command a time: a set and a get that wait together are answered before two
            // successive frames.
            Command(fd, open.channel, &rate);
            const auto& data = (*frames_)[i];
            // Counts from 1 without a hole, which is why the stream test can expect "gaps 0".
            slot->sequence = static_cast<uint32_t>(i + 1);
            // The type follows from the position alone: the first frame is the key frame and the
            // rest are deltas.
            slot->type = i == 0 ? MOBILE_FRAME_KEY : MOBILE_FRAME_DELTA;
            // The length covers the header as well as the data, and both together must fit the
            // slot's payload.
            slot->length = static_cast<uint32_t>(kFrameHeaderSize + data.size());
            // The header is written field by field at offsets 0, 4 and 8. With no command answered
            // yet, the first frame carries 1, 10 and 36, and the second 2, 10 and 37.
            PutU32(slot->payload, 0, slot->sequence);
            PutU32(slot->payload, 4, rate);
            PutU32(slot->payload, 8, i == 0 ? 36 : 37);
            std::memcpy(slot->payload + kFrameHeaderSize, data.data(), data.size());
            PacketCutter cutter;
            StartCut(&cutter, PacketFrameOf(*slot), compact);
            MessageBuffer packet;
            uint32_t chunk = 0;
            // NextPacket returns the size of the packet it cut, and 0 once the frame is used up.
            for (uint32_t size; (size = NextPacket(&cutter, packet, &chunk)) != 0;) {
                if (!SendAll(fd, packet, size)) return;
                // Checked after a packet has gone out: of a frame of three packets the client gets
                // one and then the end of the connection. A frame that fits one packet goes out
                // whole, and the cut waits for a larger one.
                if (script_ == Script::kCloseMidFrame && cutter.packetCount > 1) return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(40));
        }
    }

    // Answers a waiting command as the library would, without the levels.
    void Command(int fd, int32_t channel, uint32_t* rate) {
        // Does not wait, so a client without commands does not slow the stream.
        if (!Readable(fd, 0)) return;
        CommandBuffer command;
        // A command that comes in pieces is dropped, not put together.
        if (::recv(fd, command, sizeof(command), 0) != sizeof(command)) return;
        const StreamCommand parsed = ParseStreamCommand(command);
        MessageBuffer reply = {};
        // The new rate goes into the caller's variable before the header is written, so the very
        // next frame already carries it. Codes other than set and get are read and left
        // unanswered.
        if (parsed.code == kSetRateCode) {
            *rate = static_cast<uint32_t>(parsed.second);
            SendAll(fd, reply, BuildCommandReply(reply, kSetRateReplyCode, parsed.first, 0));
        } else if (parsed.code == kGetRateCode) {
            SendAll(fd, reply, BuildCommandReply(reply, kGetRateReplyCode, channel, *rate));
        }
    }

    Script script_;
    // Not owned.
    const Frames* frames_;
    int listener_ = -1;
    uint16_t port_ = 0;
    std::thread thread_;
};

struct ClientRun {
    // -1 when the client did not exit by itself, for example when a signal ended it.
    int exitCode;
    std::string out;
    std::string err;
    double seconds;
};

// A file that cannot be opened gives an empty string, so the caller's own checks on the text fail.
std::string ReadAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream all;
    all << in.rdbuf();
    return all.str();
}

// Blocks until the client has ended. The arguments pass through the shell, which splits them at
// spaces. Each run overwrites client.out and client.err in the current directory, so runs must not
// overlap.
ClientRun RunClient(const std::string& arguments) {
    const auto start = std::chrono::steady_clock::now();
    const std::string command =
        std::string(MS_PHONE_CLIENT) + " " + arguments + " >client.out 2>client.err </dev/null";
    const int status = std::system(command.c_str());
    return ClientRun{
        WIFEXITED(status) ? WEXITSTATUS(status) : -1, ReadAll("client.out"), ReadAll("client.err"),
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count()};
}

int Lines(const std::string& text) {
    // Counts line ends, so a last line without its newline is not counted; an expected count of 1
    // also asks for that newline.
    return static_cast<int>(std::count(text.begin(), text.end(), '\n'));
}

class PhoneClientTest : public TempDirTest {};

TEST_F(PhoneClientTest, RecordsDecodesAndSnapshotsAStream) {
    const Frames frames = EncodeFrames();
    FakeServer server(Script::kStream, &frames);
    // The commands go out at second 0 because the server answers them only while it has frames
    // left, for about 1.2 s; later ones are read and thrown away.
    const ClientRun watch = RunClient("watch 127.0.0.1:" + std::to_string(server.port()) +
                                      " 0 --out ch0.h264 --snapshot ch0.png --set-rate 8 --get-rate"
                                      " --command-at 0 --seconds 3");
    ASSERT_EQ(watch.exitCode, 0) << watch.out << watch.err;
    EXPECT_NE(watch.out.find("recorded 30 frames to ch0.h264"), std::string::npos) << watch.out;
    EXPECT_NE(watch.out.find("GetRate reply: channel 0 rate 8"), std::string::npos) << watch.out;
    EXPECT_NE(watch.out.find("gaps 0 rate 8"), std::string::npos) << watch.out;

    const ClientRun decode = RunClient("decode ch0.h264");
    EXPECT_EQ(decode.exitCode, 0) << decode.out << decode.err;
    EXPECT_NE(decode.out.find("decoded 30 of 30 frames, 0 errors, 352x288"), std::string::npos)
        << decode.out;

    // The PNG's IHDR: width and height, big-endian, at bytes 16 and 20.
    const std::string png = ReadAll("ch0.png");
    // be32(20) reads bytes 20 to 23, so the file must be longer than that before it is indexed.
    ASSERT_GT(png.size(), 24u);
    // Each char goes through uint8_t first, because a signed char of 0x80 or more would spread its
    // sign over the upper bits. The width's bytes 0, 0, 1, 0x60 give 256 + 96 = 352.
    const auto be32 = [&](size_t at) {
        return (uint32_t(uint8_t(png[at])) << 24) | (uint32_t(uint8_t(png[at + 1])) << 16) |
               (uint32_t(uint8_t(png[at + 2])) << 8) | uint32_t(uint8_t(png[at + 3]));
    };
    // The first byte of a PNG file is 0x89, and the letters follow it.
    EXPECT_EQ(png.substr(1, 3), "PNG");
    EXPECT_EQ(be32(16), 352u);
    EXPECT_EQ(be32(20), 288u);
}

// Frames stamped two seconds ago, as a host's are when the phone is that far
// behind: the watch tells it, and the stamps cost the decoder nothing.
TEST_F(PhoneClientTest, StampedFramesTellHowFarBehindLiveTheWatchIs) {
    Frames frames = EncodeFrames();
    // Taken once for all frames, so the delay grows as they are sent: the first is at least 2000
    // ms late on arrival, and the thirtieth, 29 pauses of 40 ms later, at least 3160 ms.
    const uint64_t past = WallMicros() - 2000000;
    for (auto& frame : frames) frame = StampFrame(frame.data(), frame.size(), past);
    FakeServer server(Script::kStream, &frames);
    const ClientRun watch = RunClient("watch 127.0.0.1:" + std::to_string(server.port()) +
                                      " 0 --out ch0.h264 --seconds 2");
    ASSERT_EQ(watch.exitCode, 0) << watch.out << watch.err;
    long end = -1, most = -1;
    const size_t at = watch.out.find("behind live: at the end ");
    ASSERT_NE(at, std::string::npos) << watch.out;
    ASSERT_EQ(std::sscanf(watch.out.c_str() + at, "behind live: at the end %ld ms, at most %ld ms",
                          &end, &most),
              2)
        << watch.out;
    EXPECT_GE(end, 2000) << watch.out;
    EXPECT_LT(end, 30000) << watch.out;
    EXPECT_GE(most, end);
    EXPECT_NE(watch.out.find(" behind "), at) << "no per-second figure: " << watch.out;

    const ClientRun decode = RunClient("decode ch0.h264");
    EXPECT_NE(decode.out.find("decoded 30 of 30 frames, 0 errors, 352x288"), std::string::npos)
        << decode.out;
}

// A phone on a slow link: large frames read at a set rate through a small
// receive buffer. It takes no more than its rate lets it in its time, and
// what it took decodes whole, the filler skipped.
TEST_F(PhoneClientTest, APacedPhoneTakesNoMoreThanItsRateAndDecodesWhatItTook) {
    Frames frames = EncodeFrames();
    // Thirty frames of 20000 bytes make 600000 bytes, far more than the client may read in its 2
    // s.
    for (auto& frame : frames) frame = FillFrame(frame.data(), frame.size(), 20000);
    // Sends may block while the client holds back. Once it leaves they fail, Serve ends, and the
    // destructor can join the thread.
    FakeServer server(Script::kStream, &frames);
    const ClientRun watch = RunClient("watch 127.0.0.1:" + std::to_string(server.port()) +
                                      " 0 --out ch0.h264 --read-rate 40000 --receive-buffer 4096"
                                      " --seconds 2");
    ASSERT_EQ(watch.exitCode, 0) << watch.out << watch.err;
    // How many frames fit depends on timing, so the count is read from the output and then used
    // for what the decoder must report.
    unsigned recorded = 0;
    const size_t at = watch.out.find("recorded ");
    ASSERT_NE(at, std::string::npos) << watch.out;
    ASSERT_EQ(std::sscanf(watch.out.c_str() + at, "recorded %u frames", &recorded), 1);
    // 2 s at 40000 bytes a second, and the budget's first piece: 4 frames of
    // 20000 bytes at most, where an unpaced phone takes all 30.
    EXPECT_GE(recorded, 1u) << watch.out;
    EXPECT_LE(recorded, 4u) << watch.out;
    const ClientRun decode = RunClient("decode ch0.h264");
    EXPECT_NE(decode.out.find("decoded " + std::to_string(recorded) + " of " +
                              std::to_string(recorded) + " frames, 0 errors, 352x288"),
              std::string::npos)
        << decode.out;
}

TEST_F(PhoneClientTest, BadServersEndTheWatchWithOneLine) {
    const Frames frames = EncodeFrames();
    const struct {
        Script script;
        const char* message;
    } cases[] = {
        {Script::kRefuseChannel, "the server refused channel 0"},
        {Script::kCorruptPacket, "corrupt message from the server"},
        {Script::kCloseMidFrame, "in the middle of a frame"},
        {Script::kSilent, "no answer to opening channel 0"},
    };
    for (const auto& c : cases) {
        // A new server for each case, since one serves a single connection. It is joined at the
        // end of each pass.
        FakeServer server(c.script, &frames);
        const ClientRun run = RunClient("watch 127.0.0.1:" + std::to_string(server.port()) +
                                        " 0 --version 1 --seconds 6");
        EXPECT_EQ(run.exitCode, 1) << c.message << ": " << run.out << run.err;
        EXPECT_EQ(Lines(run.err), 1) << run.err;
        EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
        // Below the 6 s of --seconds, so the client must have stopped because of the server and
        // not because its time was up.
        EXPECT_LT(run.seconds, 5.5) << c.message;
    }
}

TEST_F(PhoneClientTest, BadInputIsRefusedWithoutAServer) {
    // A port that was free a moment ago: nobody listens there.
    const int probe = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    ::bind(probe, reinterpret_cast<sockaddr*>(&address), sizeof(address));
    ::getsockname(probe, reinterpret_cast<sockaddr*>(&address), &length);
    const std::string closedPort = std::to_string(ntohs(address.sin_port));
    ::close(probe);

    // Exit code 2 stands for arguments the client cannot use, and 1 for a run that failed, such as
    // a refused connection or a missing file.
    const struct {
        std::string arguments;
        int exitCode;
        const char* message;
    } cases[] = {
        {"watch 127.0.0.1:" + closedPort + " 0 --seconds 2", 1, "cannot connect"},
        {"login 127.0.0.1:" + closedPort + " admin admin", 1, "cannot connect"},
        {"watch 127.0.0.1 0", 2, "bad address"},
        {"watch 127.0.0.1:99999 0", 2,
         "bad address '127.0.0.1:99999'; expected HOST:PORT, a port from 1 to 65535"},
        {"watch 127.0.0.1:1 zero", 2, "bad channel"},
        {"watch 127.0.0.1:1 0 --seconds", 2, "needs a value"},
        {"relay-endpoint", 2, "needs --port"},
        {"decode missing.h264", 1, "cannot read missing.h264"},
        {"fly", 2, "unknown command"},
    };
    for (const auto& c : cases) {
        const ClientRun run = RunClient(c.arguments);
        EXPECT_EQ(run.exitCode, c.exitCode) << c.arguments << ": " << run.err;
        // Bad arguments too must give one line, not a longer usage text.
        EXPECT_EQ(Lines(run.err), 1) << c.arguments << ": " << run.err;
        EXPECT_NE(run.err.find(c.message), std::string::npos) << c.arguments << ": " << run.err;
    }
}

}  // namespace
