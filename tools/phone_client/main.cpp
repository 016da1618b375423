// Phone client: logs in to, watches, and serves as the relay endpoint of a
// mobilestream server, speaking the phone protocol with the library's own
// wire modules. Every wait is bounded; bad input ends with one line on
// stderr and a non-zero exit.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "common/connection.h"
#include "common/flag_parser.h"
#include "phone/phone_replies.h"
#include "phone/phone_requests.h"
#include "phone_client/stream_reader.h"
#include "phone_client/video_sink.h"
#include "wire/byte_order.h"
#include "wire/relay_registration.h"

namespace {

// Put before the user name when login gets --phone. It takes 32 bytes of the 50 that a name may
// hold, so 18 are left for the user's own name.
constexpr const char* kPhoneLoginPrefix = "_PhoneLogin_Prefix_201111181758_";
// Upper limits for a single connect and a single reply. Watch and RelayEndpoint cut them shorter
// where their own deadline comes first.
constexpr auto kConnectTime = std::chrono::seconds(3);
constexpr auto kReplyTime = std::chrono::seconds(3);

// The endpoint's answer to the relay registration; the library reads it whole and ignores it.
constexpr size_t kRegistrationReplySize = 16;
constexpr uint32_t kRegistrationReplyCode = 1005;
// Time for the library to take the answer alone before the StartRequest.
constexpr auto kAnswerGap = std::chrono::milliseconds(300);

constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;
// Returned by Login when a well-formed reply carries a verdict that Accepted turns down. A missing
// or corrupt reply gives kExitFailed instead, so a script can tell a refusal from a broken
// connection.
constexpr int kExitRefused = 3;

// A signal handler receives no object, so the request goes through a static method of
// StreamWatcher.
void OnSnapshotSignal(int) { StreamWatcher::RequestSnapshot(); }
// An interrupted watch still closes its recording and writes its snapshot.
void OnStopSignal(int) { StreamWatcher::RequestStop(); }

// The caller picks the stream: stdout for a requested --help, which exits 0, and stderr for a call
// without arguments, which exits 2.
void Usage(FILE* out) {
    std::fprintf(
        out,
        "usage:\n"
        "  phone_client login HOST:PORT USER PASS [--phone]\n"
        "  phone_client watch HOST:PORT CHANNEL [watch options]\n"
        "  phone_client relay-endpoint --port P [--bind ADDRESS] [watch options]\n"
        "  phone_client decode FILE.h264 [--snapshot FILE.png]\n"
        "watch options:\n"
        "  --version V         client version byte: 2 or more asks for compact packets\n"
        "                      (default 2)\n"
        "  --side-frames       asks for side frames too\n"
        "  --from ADDRESS      connects from this local IPv4 address\n"
        "  --out FILE.h264     records the host's H.264 data as Annex B\n"
        "  --snapshot FILE.png the last decoded picture, written at the end and on SIGUSR1\n"
        "  --set-rate R        sends SetRate with R ...\n"
        "  --get-rate          ... then GetRate ...\n"
        "  --change-channel C  ... then ChangeChannel C, half a second apart\n"
        "  --command-at S      seconds after the first frame for the first command (default 1)\n"
        "  --read-rate B       reads at most B bytes a second, in steady pieces\n"
        "  --receive-buffer B  the socket's receive buffer in bytes (the system may double it)\n"
        "  --seconds S         stops after S seconds (default: until interrupted)\n"
        "relay-endpoint --port 0 picks a free port and prints it.\n"
        "Exit: 0 done, 1 failed, 2 bad usage, 3 login refused.\n");
}

// Returns the exit code, so that a command can print its one line and leave in a single return
// statement.
int Fail(const std::string& message) {
    std::fprintf(stderr, "phone_client: %s\n", message.c_str());
    return kExitFailed;
}

// What a good address is, beside the one given.
std::string BadAddress(const std::string& given) {
    return "bad address '" + given + "'; expected HOST:PORT, a port from 1 to 65535";
}

int BadUsage(const std::string& message) {
    std::fprintf(stderr, "phone_client: %s (see --help)\n", message.c_str());
    return kExitUsage;
}

// The flags of a watching connection, into options.
std::vector<Flag> WatchFlags(WatchOptions* options) {
    // These flags write through the options pointer while the arguments are parsed, so the options
    // must outlive the returned list.
    return {
        SwitchFlag("--side-frames", &options->sideFrames),
        SwitchFlag("--get-rate", &options->getRate),
        CallFlag("--version",
                 [options](const std::string& v) {
                     int number = 0;
                     // Both spellings of a byte are accepted, signed and unsigned. The mask folds
                     // them together: 255 and -1 both become 0xFF and are stored as -1, and 200 is
                     // stored as -56.
                     if (!ParseInt(v, -128, 255, &number)) return false;
                     options->clientVersion = static_cast<int8_t>(static_cast<uint8_t>(number & 0xFF));
                     return true;
                 },
                 "-128 to 255"),
        TextFlag("--from", &options->from),
        TextFlag("--out", &options->out),
        TextFlag("--snapshot", &options->snapshot),
        IntFlag("--set-rate", &options->setRate, 0, 1 << 30),
        IntFlag("--change-channel", &options->changeChannel, 0, 1 << 30),
        CallFlag("--command-at",
                 [options](const std::string& v) {
                     int number = 0;
                     if (!ParseInt(v, 0, 3600, &number)) return false;
                     options->commandAt = number;
                     return true;
                 },
                 "0 to 3600"),
        IntFlag("--seconds", &options->seconds, 0, 1 << 30),
        IntFlag("--read-rate", &options->readRate, 1, 1 << 30),
        IntFlag("--receive-buffer", &options->receiveBuffer, 1, 1 << 26),
    };
}

// Zero or less means no practical limit and gives a time a year ahead. Callers can then pass the
// result to std::min and to the waits without a special case for an endless run.
Clock::time_point Deadline(int seconds) {
    return seconds > 0 ? Clock::now() + std::chrono::seconds(seconds)
                       : Clock::now() + std::chrono::hours(24 * 365);
}

// Turns a verdict into text from one of two encodings. The phone form is 201000 plus the channel
// count, so 201004 means 4 channels, or 101000 for a refusal. The other form is channels * 100 +
// code: 410 splits into 4 channels and code 10, which has bit 8 set and reads "accepted, rights:
// first, 4 channels".
std::string DescribeVerdict(int32_t verdict) {
    if (verdict >= 201000) {
        return "accepted (phone form), " + std::to_string(verdict - 201000) + " channels";
    }
    // Has to come before the split below, which would read 101000 as code 0 with 1010 channels and
    // report an unknown user.
    if (verdict == 101000) return "refused (phone form)";
    const int code = verdict % 100, channels = verdict / 100;
    std::string text;
    if (code == 0) {
        text = "refused: unknown user";
    } else if (code == 1) {
        text = "refused: wrong password";
    } else if (code % 2 == 0 && code <= 58) {
        // The rights are separate bits on top of the accepted code, so several can be listed. The
        // highest code, 58, is 2 + 8 + 16 + 32 and carries all three; code 2 has none of them and
        // prints "none".
        text = "accepted, rights:";
        if (code & 8) text += " first";
        if (code & 16) text += " second";
        if (code & 32) text += " third";
        if ((code & 56) == 0) text += " none";
    } else {
        text = "unknown code " + std::to_string(code);
    }
    return text + ", " + std::to_string(channels) + " channels";
}

// Decides the exit status, while DescribeVerdict only words the result. The two repeat the same
// code ranges, so a new code has to be added to both. For example, 302 has code 2 and is accepted,
// and 301 has code 1 and is refused.
bool Accepted(int32_t verdict) {
    if (verdict >= 201000) return true;
    if (verdict == 101000) return false;
    const int code = verdict % 100;
    return code >= 2 && code % 2 == 0 && code <= 58;
}

int Login(const std::vector<std::string>& args) {
    // args[0] is the command name, so four entries are a plain login and a fifth can only be the
    // switch, in last place.
    if (args.size() < 4 || args.size() > 5 || (args.size() == 5 && args[4] != "--phone")) {
        return BadUsage("login takes HOST:PORT USER PASS [--phone]");
    }
    std::string host;
    uint16_t port = 0;
    if (!ParseHostPort(args[1], &host, &port)) return BadUsage(BadAddress(args[1]));
    const bool phone = args.size() == 5;
    const std::string name = phone ? kPhoneLoginPrefix + args[2] : args[2];
    // Checked after the prefix is added, because the combined name is what goes into the
    // fixed-size field.
    if (name.size() > kTextFieldSize || args[3].size() > kTextFieldSize) {
        return BadUsage("user name and password hold at most 50 bytes");
    }
    Connection connection;
    std::string error;
    if (!connection.Connect(host, port, "", Clock::now() + kConnectTime, &error))
        return Fail(error);
    MessageBuffer request = {};
    const uint32_t size = BuildLoginRequest(request, kMessageBufferSize, name, args[3]);
    if (!connection.Send(request, size, &error)) return Fail(error);
    LoginReplyBuffer reply;
    const int got = connection.ReceiveAll(reply, sizeof(reply), Clock::now() + kReplyTime);
    // The reply has a fixed size, so anything shorter is unusable. The result then serves only to
    // choose between a timeout message and a closed connection.
    if (got != static_cast<int>(sizeof(reply))) {
        return Fail(got == Connection::kTimedOut
                        ? "no login reply in time"
                        : "the server closed the connection without a login reply");
    }
    LoginReplyFields fields;
    if (!ParseLoginReply(reply, sizeof(reply), &fields)) return Fail("corrupt login reply");
    std::printf("verdict %d: %s\n", fields.verdict, DescribeVerdict(fields.verdict).c_str());
    std::printf("dynamic DNS: %s\n", fields.ddnsValid != 0 ? fields.ddnsHost : "(none)");
    return Accepted(fields.verdict) ? 0 : kExitRefused;
}

// Watches channel on host:port, over a new connection for each channel that
// a ChangeChannel moves to.
int Watch(const std::vector<std::string>& args) {
    if (args.size() < 3) return BadUsage("watch takes HOST:PORT CHANNEL");
    std::string host;
    uint16_t port = 0;
    int channel = 0;
    if (!ParseHostPort(args[1], &host, &port)) return BadUsage(BadAddress(args[1]));
    // Lets through the whole signed 32-bit range, negative numbers included. It checks that the
    // text is a number, not that the channel exists.
    if (!ParseInt(args[2], -(1L << 31), (1L << 31) - 1, &channel)) {
        return BadUsage("bad channel " + args[2]);
    }
    WatchOptions options;
    const std::string complaint = ParseFlags(args, 3, WatchFlags(&options));
    if (!complaint.empty()) return BadUsage(complaint);

    // Set once, before the loop, so --seconds covers the whole run, including reconnects after
    // channel changes.
    const auto deadline = Deadline(options.seconds);
    // One watcher serves all the connections of the run: Start comes once before the first, and
    // Finish once the watching ends.
    StreamWatcher watcher(options, deadline);
    std::string error;
    if (!watcher.Start(&error)) return Fail(error);
    // Each pass connects, opens the channel, waits for the reply, sends the StartRequest and hands
    // the connection to the watcher. A pass that ends in neither failure nor deadline leads to
    // another one on the new channel.
    for (;;) {
        Connection connection;
        // Set before connecting, because TCP settles its window scaling during the handshake,
        // based on the buffer size at that time.
        connection.SetReceiveBuffer(options.receiveBuffer);
        // Taken before Connect, so the span from here includes connecting and opening the channel.
        // RelayEndpoint takes its own time after Accept.
        const auto connectedAt = Clock::now();
        // The earlier limit wins: with --seconds 1 the connect gets at most about one second
        // instead of three.
        if (!connection.Connect(host, port, options.from,
                                std::min(deadline, connectedAt + kConnectTime), &error)) {
            return Fail(error);
        }
        MessageBuffer request = {};
        const uint32_t size =
            BuildOpenRequest(request, kMessageBufferSize, channel,
                             StreamOptions{options.clientVersion, options.sideFrames ? 1u : 0u});
        if (!connection.Send(request, size, &error)) return Fail(error);
        uint8_t reply[kOpenReplySize];
        const int got = connection.ReceiveAll(reply, sizeof(reply),
                                              std::min(deadline, Clock::now() + kReplyTime));
        // Any short result other than a timeout is reported as a refusal by the server.
        if (got != static_cast<int>(sizeof(reply))) {
            return Fail(got == Connection::kTimedOut
                            ? "no answer to opening channel " + std::to_string(channel)
                            : "the server refused channel " + std::to_string(channel));
        }
        OpenReplyFields opened;
        if (!ParseOpenReply(reply, sizeof(reply), &opened)) return Fail("corrupt open reply");
        std::printf("channel %d open: %ux%u\n", opened.channel, opened.width, opened.height);
        // Output to a pipe or file is buffered in full, so without the flush a reading program
        // might not see this line until much later.
        std::fflush(stdout);
        MessageBuffer start = {};
        if (!connection.Send(start, BuildStartRequest(start, kMessageBufferSize), &error)) {
            return Fail(error);
        }
        const auto outcome = watcher.Run(&connection, channel, IsCompact(options.clientVersion),
                                         connectedAt, &error);
        if (outcome == StreamWatcher::kFailed) {
            // A failed run still goes through Finish. Its result is not tested, since the exit
            // code is kExitFailed either way.
            watcher.Finish(&error);
            return Fail(error);
        }
        if (outcome == StreamWatcher::kDeadline) break;
        // Reached for every outcome other than kFailed and kDeadline, which is taken as a move to
        // another channel. The next pass opens that one over a new connection.
        channel = watcher.newChannel();
        std::printf("moving to channel %d\n", channel);
    }
    if (!watcher.Finish(&error)) return Fail(error);
    return 0;
}

// Reverses the roles of Watch: this side listens, takes one connection and reads a registration
// from it. It then answers and requests the stream on that same connection. The order of answer,
// pause and StartRequest matters.
int RelayEndpoint(const std::vector<std::string>& args) {
    WatchOptions options;
    // Port 0 is a valid request for a free port, so -1 marks a missing --port.
    int port = -1;
    std::string bind = "127.0.0.1";
    std::vector<Flag> flags = WatchFlags(&options);
    flags.push_back(IntFlag("--port", &port, 0, 65535));
    flags.push_back(TextFlag("--bind", &bind));
    const std::string complaint = ParseFlags(args, 1, flags);
    if (!complaint.empty()) return BadUsage(complaint);
    if (port < 0) return BadUsage("relay-endpoint needs --port P");
    if (options.changeChannel >= 0) return BadUsage("a relay connection serves one channel");

    const auto deadline = Deadline(options.seconds);
    ListeningSocket listener;
    // Set on the listening socket before Listen, because accepted connections take over its buffer
    // size and their handshake may be over before Accept returns.
    listener.SetReceiveBuffer(options.receiveBuffer);
    std::string error;
    if (!listener.Listen(bind, static_cast<uint16_t>(port), &error)) return Fail(error);
    // Prints the listener's own port rather than the one given, since with --port 0 the real
    // number is known only after Listen.
    std::printf("relay endpoint listening on %s:%u\n", bind.c_str(), listener.port());
    std::fflush(stdout);
    StreamWatcher watcher(options, deadline);
    if (!watcher.Start(&error)) return Fail(error);

    Connection connection;
    std::string peer;
    // Waiting for the peer counts against --seconds, as the deadline was set before listening.
    if (!listener.Accept(&connection, deadline, &peer, &error)) return Fail(error);
    const auto connectedAt = Clock::now();
    uint8_t registration[kRegistrationSize];
    const int got = connection.ReceiveAll(registration, sizeof(registration),
                                          std::min(deadline, Clock::now() + kReplyTime));
    if (got != static_cast<int>(sizeof(registration))) {
        return Fail("no complete registration from " + peer);
    }
    // The code is checked before any other field is read, so an unrelated sender is turned away
    // without its bytes being taken for a channel and a size.
    if (GetU32(registration, 0) != kRegistrationCode) {
        return Fail("not a registration: code " + std::to_string(GetU32(registration, 0)));
    }
    // The channel comes from the registration, not from the command line, and is what the watcher
    // is told it is receiving.
    const int channel = static_cast<int>(GetU32(registration, kRegistrationChannelOffset));
    std::printf("registration from %s: channel %d, %ux%u, data", peer.c_str(), channel,
                GetU32(registration, kRegistrationWidthOffset),
                GetU32(registration, kRegistrationHeightOffset));
    // Prints eight 32-bit words, 32 bytes in all, in hexadecimal and without interpreting them.
    for (size_t i = 0; i < 8; ++i) {
        std::printf(" %08x", GetU32(registration, kRegistrationDataOffset + 4 * i));
    }
    std::printf("\n");
    std::fflush(stdout);

    // Zero-filled, so the bytes after the four-byte code go out as zeros.
    uint8_t answer[kRegistrationReplySize] = {};
    PutU32(answer, 0, kRegistrationReplyCode);
    if (!connection.Send(answer, sizeof(answer), &error)) return Fail(error);
    // TCP keeps no borders between messages. Without the pause, both sends could arrive in one
    // read, and the StartRequest could be dropped along with the ignored answer.
    std::this_thread::sleep_for(kAnswerGap);
    MessageBuffer start = {};
    // The version and side-frame choice travel in this request, as a relay connection has no open
    // request to carry them the way Watch does.
    const uint32_t size =
        BuildRelayStartRequest(start, kMessageBufferSize,
                               StreamOptions{options.clientVersion, options.sideFrames ? 1u : 0u});
    if (!connection.Send(start, size, &error)) return Fail(error);
    const auto outcome =
        watcher.Run(&connection, channel, IsCompact(options.clientVersion), connectedAt, &error);
    if (outcome == StreamWatcher::kFailed) {
        watcher.Finish(&error);
        return Fail(error);
    }
    if (!watcher.Finish(&error)) return Fail(error);
    return 0;
}

// Works on a file alone, without a connection or a StreamWatcher. The snapshot name stays empty
// unless --snapshot follows the file name.
int Decode(const std::vector<std::string>& args) {
    std::string snapshot;
    if (args.size() == 4 && args[2] == "--snapshot") {
        snapshot = args[3];
    } else if (args.size() != 2) {
        return BadUsage("decode takes FILE.h264 [--snapshot FILE.png]");
    }
    FileDecodeReport report;
    std::string error;
    if (!DecodeAnnexBFile(args[1], snapshot, &report, &error)) return Fail(error);
    std::printf("decoded %llu of %llu frames, %llu errors, %dx%d\n",
                static_cast<unsigned long long>(report.pictures),
                static_cast<unsigned long long>(report.units),
                static_cast<unsigned long long>(report.errors), report.width, report.height);
    // Success needs every frame decoded without errors and at least one frame present: 299 of 300
    // exits with 1, and so does a file in which no frame was found.
    return report.errors == 0 && report.pictures == report.units && report.units > 0 ? 0
                                                                                     : kExitFailed;
}

}  // namespace

int main(int argc, char** argv) {
    const std::vector<std::string> args(argv + 1, argv + argc);
    if (args.empty()) {
        Usage(stderr);
        return kExitUsage;
    }
    // Help wins wherever it stands among the arguments, before a command is looked at.
    for (const auto& arg : args) {
        if (arg == "--help" || arg == "-h") {
            Usage(stdout);
            return 0;
        }
    }
    // Writing to a socket that the other side has closed raises SIGPIPE, which would end the
    // process by default. Ignored, it leaves the write to fail with an error code instead.
    std::signal(SIGPIPE, SIG_IGN);
    // Handlers are installed before a command starts, because the default action of these signals
    // would end the process before a watch could finish its files.
    std::signal(SIGUSR1, OnSnapshotSignal);
    std::signal(SIGINT, OnStopSignal);
    std::signal(SIGTERM, OnStopSignal);
    if (args[0] == "login") return Login(args);
    if (args[0] == "watch") return Watch(args);
    if (args[0] == "relay-endpoint") return RelayEndpoint(args);
    if (args[0] == "decode") return Decode(args);
    return BadUsage("unknown command " + args[0]);
}
