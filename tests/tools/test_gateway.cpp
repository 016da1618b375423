// The gateway as a process: against a scripted recorder that streams the
// host simulator's encoder output with the library's own packet cutter and
// then breaks its stream (a corrupt packet, a close in the middle of a
// frame), through its HTTP server's answers (404, 405, basic
// authentication), and with bad options.
#include <sys/resource.h>

#include <algorithm>
#include <filesystem>
#include <regex>

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

extern "C" {
#include <libavcodec/avcodec.h>
}

#include "gateway_fixture.h"

namespace {

using namespace gateway_test;

TEST_F(GatewayTest, ABrokenStreamMarksTheTileLostAndResyncsAtTheNextKeyFrame) {
    const std::vector<Frame> frames = EncodeFrames();
    ASSERT_EQ(frames.size(), 40u);
    ASSERT_TRUE(frames[0].key && frames[20].key && frames[30].key && !frames[15].key);
    // Second turn: five frames ahead of the key frame, which must not count.
    ScriptedRecorder recorder(&frames, {{0, 15, Conversation::kCorrupt},
                                        {15, 26, Conversation::kCloseMidFrame},
                                        {30, 40, Conversation::kHold}});
    GatewayProcess gateway({"--connect", "127.0.0.1:" + std::to_string(recorder.port()),
                            "--channels", "0", "--always", "0", "--http", "127.0.0.1:0",
                            "--seconds", "60"});
    const uint16_t http = gateway.AwaitPort("http");
    ASSERT_NE(http, 0) << ReadAll("gateway.out") << ReadAll("gateway.err");

    recorder.Release();
    std::string status = AwaitStatus(http, "lost", 15);
    EXPECT_NE(status.find("corrupt"), std::string::npos) << status;
    EXPECT_NE(status.find("\"label\":\"Channel 0\""), std::string::npos) << status;
    EXPECT_NE(status.find("\"width\":352,\"height\":288"), std::string::npos) << status;

    recorder.Release();
    status = AwaitStatus(http, "lost", 21);
    EXPECT_NE(status.find("in the middle of a frame"), std::string::npos) << status;

    recorder.Release();
    status = AwaitStatus(http, "live", 31);
    EXPECT_NE(status.find("\"reason\":\"\""), std::string::npos) << status;

    EXPECT_EQ(gateway.Stop(), 0) << ReadAll("gateway.err");
    EXPECT_NE(ReadAll("gateway.out").find("gateway stopped"), std::string::npos);
}

TEST_F(GatewayTest, ServesThePageOnlyAndAsksForItsPassword) {
    const std::string good = "Authorization: Basic " + std::string("dmlld2VyOnMzY3JldA==") + "\r\n";
    GatewayProcess gateway({"--relay-port", "0", "--relay-bind", "127.0.0.1", "--http",
                            "127.0.0.1:0", "--auth", "viewer:s3cret", "--seconds", "60"});
    const uint16_t http = gateway.AwaitPort("http");
    ASSERT_NE(http, 0) << ReadAll("gateway.err");

    const struct {
        const char* path;
        std::string headers;
        int status;
    } cases[] = {
        {"/", "", 401},
        {"/channels.json", "", 401},
        {"/stream/0", "Upgrade: websocket\r\nSec-WebSocket-Version: 13\r\n"
                      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n", 401},
        {"/", "Authorization: Basic dmlld2VyOndyb25n\r\n", 401},  // viewer:wrong
        {"/", "Authorization: Basic dmlld2VyOnMzY3JldA\r\n", 401},  // cut short
        {"/", good, 200},
        {"/?x=1", good, 200},
        {"/channels.json", good, 200},
        {"/index.html", good, 404},
        {"/../../etc/passwd", good, 404},
        {"/stream/0", good, 404},  // no such tile
        {"/stream/", good, 404},
        {"//", good, 404},
    };
    for (const auto& c : cases) {
        const std::string answer = Get(http, c.path, c.headers);
        EXPECT_EQ(Status(answer), c.status) << c.path << " " << c.headers << "\n" << answer;
        if (c.status == 401) {
            EXPECT_NE(answer.find("WWW-Authenticate: Basic"), std::string::npos) << answer;
        }
    }
    EXPECT_EQ(Status(HttpGet(http, "POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n" + good +
                                       "Content-Length: 0\r\n\r\n")),
              405);
    EXPECT_EQ(Status(Get(http, "/channels.json", good).substr(0)), 200);
    EXPECT_NE(Get(http, "/channels.json", good).find("\r\n\r\n[]"), std::string::npos);
    // Junk instead of a request closes the connection; the server goes on.
    HttpGet(http, std::string(20000, 'x'));
    EXPECT_EQ(Status(Get(http, "/", good)), 200);
    EXPECT_EQ(gateway.Stop(), 0) << ReadAll("gateway.err");
}

TEST_F(GatewayTest, ASecondRelayForTheSameRecorderAndChannelReplacesTheFirst) {
    const std::vector<Frame> frames = EncodeFrames();
    RelayGateway gateway;
    ASSERT_TRUE(gateway.up()) << ReadAll("gateway.err");

    RelayRecorder first("127.0.0.1", gateway.relay, 0);
    ASSERT_TRUE(first.Streams(frames, 10));
    ASSERT_TRUE(Within(5000, [&] {
        return TileStatus(gateway.http, "relay-127.0.0.1-0").find("\"frames\":10}") !=
               std::string::npos;
    })) << Tiles(gateway.http);

    // Another host's channel 0 is a tile of its own.
    RelayRecorder elsewhere("127.1.0.1", gateway.relay, 0);
    ASSERT_TRUE(elsewhere.Streams(frames, 3));

    RelayRecorder second("127.0.0.1", gateway.relay, 0);
    ASSERT_TRUE(second.Started());
    EXPECT_TRUE(AwaitOutput("replaces 127.0.0.1:")) << ReadAll("gateway.out");
    // The first goes on sending its picture: none of it may reach the tile,
    // and the gateway closes it.
    std::thread stale([&] { first.Send(frames, 10, 30); });
    EXPECT_TRUE(second.Send(frames, 20, 30));
    stale.join();
    EXPECT_TRUE(ClosedByPeer(first.fd(), 3000));
    // Once the second's frames are all in, the tile holds the first's ten
    // and the second's ten, nothing of the first's stale ones.
    const int64_t bytes = BytesOf(frames, 0, 10) + BytesOf(frames, 20, 30);
    EXPECT_TRUE(Within(3000, [&] {
        return TileMetric(gateway.http, "gateway_tile_bytes_total", "relay-127.0.0.1-0") >= bytes;
    })) << Get(gateway.http, "/metrics");
    EXPECT_EQ(TileMetric(gateway.http, "gateway_tile_bytes_total", "relay-127.0.0.1-0"), bytes);
    const std::string tile = TileStatus(gateway.http, "relay-127.0.0.1-0");
    EXPECT_NE(tile.find("\"frames\":20}"), std::string::npos) << tile;
    EXPECT_NE(tile.find("\"state\":\"live\""), std::string::npos) << tile;
    EXPECT_NE(TileStatus(gateway.http, "relay-127.1.0.1-0").find("(127.1.0.1)"),
              std::string::npos)
        << Tiles(gateway.http);
    // The replacement is the tile's reconnect; the other host's tile has none.
    EXPECT_EQ(TileMetric(gateway.http, "gateway_tile_reconnects_total", "relay-127.0.0.1-0"), 1);
    EXPECT_EQ(TileMetric(gateway.http, "gateway_tile_reconnects_total", "relay-127.1.0.1-0"), 0);
    EXPECT_EQ(TileMetric(gateway.http, "gateway_tile_frames_total", "relay-127.1.0.1-0"), 3);
    EXPECT_EQ(gateway.process.Stop(), 0) << ReadAll("gateway.err");
}

TEST_F(GatewayTest, APagesOneWebSocketCarriesTheTilesItWatchesEachByItsSlot) {
    const std::vector<Frame> frames = EncodeFrames();
    RelayGateway gateway;
    ASSERT_TRUE(gateway.up()) << ReadAll("gateway.err");
    RelayRecorder a("127.0.0.1", gateway.relay, 0), b("127.0.0.1", gateway.relay, 1);
    ASSERT_TRUE(a.Started() && b.Started());
    // Both recorders stream until the test is done with them.
    struct Streaming {
        std::atomic<bool> done{false};
        std::thread thread;
        ~Streaming() {
            done = true;
            thread.join();
        }
    } streaming;
    streaming.thread = std::thread([&] {
        for (int round = 0; round < 10 && !streaming.done; ++round) {
            std::thread other([&] { b.Send(frames, 0, 40); });
            a.Send(frames, 0, 40);
            other.join();
        }
    });
    ASSERT_TRUE(Within(5000, [&] { return TileStatus(gateway.http, "relay-127.0.0.1-1").find("\"live\"") != std::string::npos; }));

    StreamViewer page(gateway.http, StreamViewer::kPage);
    ASSERT_TRUE(page.upgraded());
    ASSERT_TRUE(page.SendText("watch 5 relay-127.0.0.1-0"));
    ASSERT_TRUE(page.SendText("watch 300 relay-127.0.0.1-1"));
    ASSERT_TRUE(page.SendText("watch 7 no-such-tile"));
    ASSERT_TRUE(page.SendText("watch 9999 relay-127.0.0.1-0"));  // past the slots a page has
    ASSERT_TRUE(page.SendText("hello"));
    // Per slot: its codec first (text), its init segment, then fragments from
    // a key frame on.
    struct Seen {
        bool codec = false, init = false;
        int fragments = 0, firstKey = -1;
    };
    std::map<int, Seen> seen;
    double leftAtMs = 0;
    bool afterLeave = false, leftSlotAfterLeave = false;
    const auto end = Clock::now() + std::chrono::seconds(10);
    while (Clock::now() < end && !afterLeave) {
        auto [opcode, m] = page.Next(2000);
        ASSERT_NE(opcode, 0) << "no message\n" << ReadAll("gateway.out");
        if (opcode == 1) {
            const std::string text(m.begin(), m.end());
            const std::regex codec(R"(\{"codec":"avc1\.[0-9a-f]{6}","slot":(\d+)\})");
            std::smatch parts;
            ASSERT_TRUE(std::regex_match(text, parts, codec)) << text;
            seen[std::stoi(parts[1].str())].codec = true;
            continue;
        }
        ASSERT_EQ(opcode, 2);
        ASSERT_GE(m.size(), 12u);
        const int slot = m[10] | m[11] << 8;
        Seen& s = seen[slot];
        EXPECT_TRUE(s.codec) << slot;
        if (m[0] == 1) {
            s.init = true;
            continue;
        }
        EXPECT_TRUE(s.init) << slot;
        if (s.fragments++ == 0) s.firstKey = m[1] & 1;
        double receivedMs = 0;
        std::memcpy(&receivedMs, m.data() + 2, sizeof(receivedMs));
        if (leftAtMs == 0 && seen[5].fragments >= 15 && seen[300].fragments >= 15) {
            // Slot 5 left: once a frame the gateway got later has come,
            // nothing more of it.
            ASSERT_TRUE(page.SendText("leave 5"));
            leftAtMs = WallMs();
        } else if (leftAtMs > 0 && slot == 5 && receivedMs > leftAtMs + 200) {
            leftSlotAfterLeave = true;
        } else if (leftAtMs > 0 && slot == 300 && receivedMs > leftAtMs + 400) {
            afterLeave = true;
        }
    }
    EXPECT_TRUE(afterLeave);
    EXPECT_FALSE(leftSlotAfterLeave);
    EXPECT_EQ(seen.size(), 2u);  // 5 and 300 only
    for (const int slot : {5, 300}) {
        EXPECT_EQ(seen[slot].firstKey, 1) << "slot " << slot << ": a joiner starts at a key frame";
    }
    // One connection for both.
    const std::string out = ReadAll("gateway.out");
    EXPECT_EQ(CountOf(out, "\"GET /streams HTTP/1.1\" 101"), 1u) << out;
    EXPECT_EQ(gateway.process.Stop(), 0) << ReadAll("gateway.err");
}

TEST_F(GatewayTest, ARelayThatTricklesBytesButNoFrameIsClosed) {
    const std::vector<Frame> frames = EncodeFrames();
    RelayGateway gateway({}, {"GATEWAY_FRAME_LIMIT_MS=1500"});
    ASSERT_TRUE(gateway.up()) << ReadAll("gateway.err");
    RelayRecorder recorder("127.0.0.1", gateway.relay, 0);
    ASSERT_TRUE(recorder.Streams(frames, 2));
    // The first packet of a frame, then a byte of its next every 200 ms.
    MessageBuffer packet = {};
    auto slot = std::make_unique<FrameSlot>();
    slot->sequence = 3;
    slot->length = 3 * kPacketChunkMax;
    PacketCutter cutter;
    StartCut(&cutter, PacketFrameOf(*slot), true);
    uint32_t chunk = 0;
    const uint32_t size = NextPacket(&cutter, packet, &chunk);
    ASSERT_TRUE(SendAll(recorder.fd(), packet, size));
    const uint32_t next = NextPacket(&cutter, packet, &chunk);
    const auto began = Clock::now();
    bool closed = false;
    for (uint32_t i = 0; i < next && Clock::now() - began < std::chrono::seconds(6); ++i) {
        if (!SendAll(recorder.fd(), packet + i, 1) || ClosedByPeer(recorder.fd(), 200)) {
            closed = true;
            break;
        }
    }
    EXPECT_TRUE(closed);
    EXPECT_TRUE(AwaitOutput("no whole frame from the recorder")) << ReadAll("gateway.out");
    EXPECT_EQ(gateway.process.Stop(), 0) << ReadAll("gateway.err");
}

TEST_F(GatewayTest, ARelayTileIsRemovedOnceItsRecorderHasBeenGoneForTheLimit) {
    const std::vector<Frame> frames = EncodeFrames();
    RelayGateway gateway({}, {"GATEWAY_RELAY_GONE_MS=1000"});
    ASSERT_TRUE(gateway.up()) << ReadAll("gateway.err");
    // Channel 4 leaves just after channel 3: its removal shows that the
    // limit has run out for channel 3's loss too.
    auto marker = std::make_unique<RelayRecorder>("127.0.0.1", gateway.relay, 4);
    ASSERT_TRUE(marker->Streams(frames, 5));
    {
        RelayRecorder recorder("127.0.0.1", gateway.relay, 3);
        ASSERT_TRUE(recorder.Streams(frames, 5));
        ASSERT_TRUE(Within(3000, [&] { return !TileStatus(gateway.http, "relay-127.0.0.1-3").empty(); }));
    }
    ASSERT_TRUE(Within(3000, [&] {
        return TileStatus(gateway.http, "relay-127.0.0.1-3").find("\"state\":\"lost\"") !=
               std::string::npos;
    })) << Tiles(gateway.http);
    marker.reset();
    // Back within the limit: the same tile goes on, past the limit too.
    {
        RelayRecorder recorder("127.0.0.1", gateway.relay, 3);
        ASSERT_TRUE(recorder.Streams(frames, 5));
        EXPECT_TRUE(AwaitOutput("tile relay-127.0.0.1-4 removed")) << ReadAll("gateway.out");
        EXPECT_NE(TileStatus(gateway.http, "relay-127.0.0.1-3").find("\"state\":\"live\""),
                  std::string::npos)
            << Tiles(gateway.http);
    }
    const auto gone = Clock::now();
    EXPECT_TRUE(Within(4000, [&] { return TileStatus(gateway.http, "relay-127.0.0.1-3").empty(); }))
        << Tiles(gateway.http);
    EXPECT_GE(Clock::now() - gone, std::chrono::milliseconds(900));
    EXPECT_TRUE(AwaitOutput("tile relay-127.0.0.1-3 removed")) << ReadAll("gateway.out");
    EXPECT_EQ(Status(Get(gateway.http, "/stream/relay-127.0.0.1-3")), 404);
    EXPECT_EQ(gateway.process.Stop(), 0) << ReadAll("gateway.err");
}

TEST_F(GatewayTest, TheRelayEndpointRefusesAddressesOffItsListAndImpossibleSizes) {
    RelayGateway gateway({"--relay-allow", "127.1.0.0/16", "--relay-allow", "127.0.0.9"});
    ASSERT_TRUE(gateway.up()) << ReadAll("gateway.err");
    const struct {
        const char* from;
        uint32_t width, height;
        bool served;
    } cases[] = {
        {"127.1.0.1", 352, 288, true},
        {"127.1.255.7", 8192, 8192, true},
        {"127.0.0.9", 352, 288, true},
        {"127.0.0.1", 352, 288, false},  // off the list
        {"127.2.0.1", 352, 288, false},
        {"127.1.0.2", 0, 288, false},
        {"127.1.0.3", 352, 0, false},
        {"127.1.0.4", 8193, 288, false},
        {"127.1.0.5", 4294967295u, 4294967295u, false},
    };
    uint32_t channel = 0;
    for (const auto& c : cases) {
        RelayRecorder recorder(c.from, gateway.relay, channel++, c.width, c.height);
        EXPECT_EQ(recorder.Started(), c.served) << c.from << " " << c.width << "x" << c.height;
        if (!c.served) {
            EXPECT_TRUE(ClosedByPeer(recorder.fd(), 3000)) << c.from;
        }
    }
    const std::string tiles = Tiles(gateway.http);
    EXPECT_EQ(std::count(tiles.begin(), tiles.end(), '{'), 3) << tiles;
    EXPECT_NE(ReadAll("gateway.out").find("refused 127.0.0.1:"), std::string::npos);
    EXPECT_EQ(gateway.process.Stop(), 0) << ReadAll("gateway.err");
}

TEST_F(GatewayTest, AChannelIsWatchedOnlyWhileSomeoneViewsIt) {
    const std::vector<Frame> frames = EncodeFrames();
    uint16_t port = 0;
    const int listener = ListenLoopback(&port);
    GatewayProcess gateway({"--connect", "127.0.0.1:" + std::to_string(port), "--channels", "0,1",
                            "--http", "127.0.0.1:0", "--seconds", "60"},
                           {"GATEWAY_LINGER_MS=500"});
    const uint16_t http = gateway.AwaitPort("http");
    ASSERT_NE(http, 0) << ReadAll("gateway.err");
    // Both tiles are listed, and nothing connects to the recorder.
    EXPECT_FALSE(Readable(listener, 1500));
    EXPECT_FALSE(TileStatus(http, "0").empty());
    EXPECT_FALSE(TileStatus(http, "1").empty());

    for (int round = 0; round < 2; ++round) {
        StreamViewer viewer(http, "0");
        ASSERT_TRUE(viewer.upgraded());
        ASSERT_TRUE(Readable(listener, 2000)) << "round " << round;
        const int fd = ::accept(listener, nullptr, nullptr);
        MessageBuffer request = {};
        ASSERT_TRUE(ReceiveExactly(fd, request, 256, 2000));
        ASSERT_EQ(RequestCode(request), kOpenCode);
        OpenFields open;
        ParseOpenRequest(request, &open);
        EXPECT_EQ(open.channel, 0);
        MessageBuffer reply = {};
        ASSERT_TRUE(SendAll(fd, reply, BuildOpenReply(reply, open.channel, 352, 288)));
        ASSERT_TRUE(ReceiveExactly(fd, request, 256, 2000));
        // The library sends a key frame first, as the open asks the host
        // for one, and the rest at 25 a second; the viewer must have the key
        // frame within a second.
        auto slot = std::make_unique<FrameSlot>();
        const bool compact = IsCompact(open.options.clientVersion);
        const auto sent = Clock::now();
        const double sentWallMs = WallMs();
        std::thread recorder([&] {
            for (uint32_t i = 0; i < 10 && SendFrame(fd, frames[i], i + 1, compact, slot.get()); ++i) {
                std::this_thread::sleep_for(std::chrono::milliseconds(40));
            }
        });
        // From the second round on, the tile holds the last connection's
        // frames: a joiner must get none of them, only the new key frame on.
        bool keyFragment = false;
        std::vector<double> staleMs;
        for (std::vector<uint8_t> m; !keyFragment && !(m = viewer.NextBinary(1000)).empty();) {
            if (m.size() < 10 || m[0] != 2) continue;
            keyFragment = (m[1] & 1) != 0;
            double receivedMs = 0;
            std::memcpy(&receivedMs, m.data() + 2, sizeof(receivedMs));
            if (receivedMs < sentWallMs) staleMs.push_back(sentWallMs - receivedMs);
        }
        const auto played = Clock::now() - sent;
        recorder.join();
        EXPECT_TRUE(keyFragment);
        EXPECT_TRUE(staleMs.empty()) << "round " << round << ": " << staleMs.size()
                                     << " fragments, the first " << staleMs.front() << " ms old";
        EXPECT_LT(played, std::chrono::milliseconds(1000));
        // The last viewer leaves: the connection closes after the linger,
        // though frames keep coming.
        viewer.Close();
        bool closed = false;
        for (uint32_t i = 10; i < 160 && !closed; ++i) {
            closed = !SendFrame(fd, frames[i % 10], i + 1, compact, slot.get()) ||
                     ClosedByPeer(fd, 40);
        }
        EXPECT_TRUE(closed);
        ::close(fd);
        EXPECT_FALSE(Readable(listener, 700)) << "round " << round;
    }
    EXPECT_NE(TileStatus(http, "0").find("\"state\":\"idle\""), std::string::npos)
        << Tiles(http);

    // The idle tile's picture is old: its snapshot opens the channel and
    // waits for the new connection's key frame.
    const int asker = ConnectFrom("127.0.0.1", http);
    ASSERT_TRUE(SendText(asker,
                         "GET /snapshot/0.jpg HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                         "Connection: close\r\n\r\n"));
    bool compact = false;
    const int fd = AcceptViewer(listener, 2000, &compact);
    EXPECT_GE(fd, 0);
    // The channel's connection is open and started: an answer that did not
    // wait for its key frame would be here.
    EXPECT_FALSE(Readable(asker, 0)) << ReadUntilClose(asker, 1000).substr(0, 200);
    auto slot = std::make_unique<FrameSlot>();
    if (fd >= 0) SendFrame(fd, frames[10], 1, compact, slot.get());
    const std::string snapshot = ReadUntilClose(asker, 5000);
    ::close(asker);
    EXPECT_EQ(Status(snapshot), 200) << snapshot.substr(0, 200);
    if (fd >= 0) ::close(fd);
    // Three openings for viewers, none after a loss: no reconnect.
    EXPECT_EQ(TileMetric(http, "gateway_tile_reconnects_total", "0"), 0);
    EXPECT_EQ(gateway.Stop(), 0) << ReadAll("gateway.err");
    ::close(listener);
}

TEST_F(GatewayTest, ATileComesBackSoonAfterTheRecorderServesAgain) {
    const std::vector<Frame> frames = EncodeFrames();
    uint16_t port = 0;
    int listener = ListenLoopback(&port);
    GatewayProcess gateway({"--connect", "127.0.0.1:" + std::to_string(port), "--channels", "0",
                            "--always", "0", "--http", "127.0.0.1:0", "--seconds", "60"});
    const uint16_t http = gateway.AwaitPort("http");
    ASSERT_NE(http, 0) << ReadAll("gateway.err");
    bool compact = false;
    int fd = AcceptViewer(listener, 5000, &compact);
    ASSERT_GE(fd, 0);
    auto slot = std::make_unique<FrameSlot>();
    ASSERT_TRUE(SendFrame(fd, frames[0], 1, compact, slot.get()));
    // The recorder goes away: every connect is refused for 4 s, which a
    // doubling back-off would have stretched to a wait of 4 s.
    ::close(fd);
    ::close(listener);
    std::this_thread::sleep_for(std::chrono::seconds(4));
    listener = ListenLoopback(&port);
    const auto back = Clock::now();
    fd = AcceptViewer(listener, 5000, &compact);
    EXPECT_GE(fd, 0);
    EXPECT_LT(Clock::now() - back, std::chrono::milliseconds(2000));
    EXPECT_TRUE(Within(2000, [&] {
        return TileMetric(http, "gateway_tile_reconnects_total", "0") == 1;
    })) << Get(http, "/metrics");
    if (fd >= 0) ::close(fd);
    ::close(listener);
    EXPECT_EQ(gateway.Stop(), 0) << ReadAll("gateway.err");
}

// The AMF number that follows the name in the file's FLV metadata; -1 when
// the name is not there.
double FlvMetadataNumber(const std::string& flv, const std::string& name) {
    const size_t at = flv.find(name);
    if (at == std::string::npos || at + name.size() + 9 > flv.size() ||
        flv[at + name.size()] != 0) {  // AMF's number marker
        return -1;
    }
    uint64_t bits = 0;
    for (size_t i = 0; i < 8; ++i) {
        bits = (bits << 8) | static_cast<uint8_t>(flv[at + name.size() + 1 + i]);
    }
    double value = 0;
    std::memcpy(&value, &bits, sizeof(value));
    return value;
}

TEST_F(GatewayTest, APushCarriesTheStreamsFrameRateInItsMetadata) {
    const std::vector<Frame> frames = EncodeFrames();
    ScriptedRecorder recorder(&frames, {{0, 40, Conversation::kHold}});
    GatewayProcess gateway({"--connect", "127.0.0.1:" + std::to_string(recorder.port()),
                            "--channels", "0", "--http", "127.0.0.1:0", "--publish",
                            "file://" + dir_.string() + "/push-{channel}.flv", "--seconds", "60"});
    ASSERT_NE(gateway.AwaitPort("http"), 0) << ReadAll("gateway.err");
    recorder.Release();  // 25 frames a second
    // It connects once the first frames have told the rate, which goes into
    // the metadata at once.
    ASSERT_TRUE(AwaitOutput("push-0.flv: connected, ")) << ReadAll("gateway.out");
    EXPECT_EQ(gateway.Stop(), 0) << ReadAll("gateway.err");
    const std::string flv = ReadAll("push-0.flv");
    ASSERT_EQ(flv.rfind("FLV", 0), 0u) << ReadAll("gateway.out");
    const double rate = FlvMetadataNumber(flv, "framerate");
    EXPECT_GT(rate, 20);
    EXPECT_LT(rate, 30);
}

TEST_F(GatewayTest, BadOptionsGetOneLineAndExitCodeTwo) {
    const std::vector<std::vector<std::string>> cases = {
        {},
        {"--bogus"},
        {"--connect"},
        {"--connect", "127.0.0.1"},
        {"--connect", "127.0.0.1:0"},
        {"--connect", "127.0.0.1:70000"},
        {"--channels", "0"},  // without --connect
        {"--connect", "127.0.0.1:9", "--channels", "0,x"},
        {"--connect", "127.0.0.1:9", "--channels", "36"},
        {"--connect", "127.0.0.1:9", "--channels", ""},
        {"--relay-port", "65536"},
        {"--relay-port", "0", "--relay-bind", "nowhere"},
        {"--relay-port", "0", "--http", "10.1.2.3:8080"},  // off loopback, no password
        {"--relay-port", "0", "--http", "0.0.0.0:8080"},
        {"--relay-port", "0", "--http", "local host:8080"},
        {"--relay-port", "0", "--http", "::1:8080"},  // IPv6 needs its brackets
        {"--relay-port", "0", "--allow-host", "bad/name"},
        {"--relay-port", "0", "--tls-cert", "cert.pem"},  // without its key
        {"--relay-port", "0", "--auth", "nopassword"},
        {"--relay-port", "0", "--auth", "user:"},
        {"--relay-port", "0", "--publish", "nginx/live"},
        {"--relay-port", "0", "--seconds", "0"},
        {"--connect", "127.0.0.1:9", "--login", "admin"},
        {"--relay-port", "0", "--always", "0"},  // without --connect
        {"--connect", "127.0.0.1:9", "--always", "0,36"},
        {"--relay-port", "0", "--relay-bind", "0.0.0.0"},  // off loopback, no list
        {"--relay-port", "0", "--relay-bind", "10.1.2.3"},
        {"--relay-port", "0", "--relay-allow", "10.0.0.0/33"},
        {"--relay-port", "0", "--relay-allow", "10.0.0"},
        {"--relay-port", "0", "--relay-allow", "10.0.0.256"},
        {"--relay-port", "0", "--relay-allow", "10.0.0.1/-1"},
        {"--relay-port", "0", "--relay-allow", " 10.0.0.1"},
        {"--relay-port", "0", "--rtsp", "10.1.2.3:8554"},  // off loopback, no password
        {"--relay-port", "0", "--rtsp", "8554"},
        {"--relay-port", "0", "--rtsp", "::1:8554"},
    };
    for (const auto& args : cases) {
        std::string joined;
        for (const auto& a : args) joined += " '" + a + "'";
        GatewayProcess gateway(args);
        EXPECT_EQ(gateway.Wait(), 2) << joined;
        const std::string err = ReadAll("gateway.err");
        EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << joined << ": " << err;
        EXPECT_EQ(err.rfind("gateway: ", 0), 0u) << err;
        EXPECT_EQ(ReadAll("gateway.out"), "") << joined;
    }
    // A port that is taken fails the start with one line too.
    uint16_t taken = 0;
    const int holder = ListenLoopback(&taken);
    GatewayProcess busy({"--relay-port", "0", "--http", "127.0.0.1:" + std::to_string(taken)});
    EXPECT_EQ(busy.Wait(), 1);
    const std::string err = ReadAll("gateway.err");
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    EXPECT_NE(err.find("cannot listen"), std::string::npos) << err;
    GatewayProcess busyRtsp({"--relay-port", "0", "--http", "127.0.0.1:0", "--rtsp",
                             "127.0.0.1:" + std::to_string(taken)});
    EXPECT_EQ(busyRtsp.Wait(), 1);
    const std::string rtspErr = ReadAll("gateway.err");
    EXPECT_EQ(std::count(rtspErr.begin(), rtspErr.end(), '\n'), 1) << rtspErr;
    EXPECT_NE(rtspErr.find("cannot listen for RTSP"), std::string::npos) << rtspErr;
    ::close(holder);
}

// A bad option's line says what the option takes.
TEST_F(GatewayTest, BadOptionsSayWhatIsAllowed) {
    const struct {
        std::vector<std::string> args;
        const char* message;
    } cases[] = {
        {{"--connect", "127.0.0.1:99999"},
         "bad value for --connect: '127.0.0.1:99999'; expected HOST:PORT, a port from 1 to 65535"},
        {{"--relay-port", "70000"}, "bad value for --relay-port: '70000'; expected 0 to 65535"},
        {{"--relay-port", "0", "--http", "127.0.0.1:70000"}, "a port from 0 to 65535"},
        {{"--connect", "127.0.0.1:9", "--channels", "36"}, "expected channels from 0 to 35"},
        {{"--relay-port", "0", "--relay-allow", "10.0.0.0/33"}, "a prefix from 0 to 32"},
        {{"--relay-port", "0", "--tls-cert", "/nope.pem", "--tls-key", "key.pem"},
         "--tls-cert /nope.pem: No such file or directory"},
    };
    WriteFile("key.pem", "not read");
    for (const auto& c : cases) {
        GatewayProcess gateway(c.args);
        EXPECT_EQ(gateway.Wait(), 2) << c.message;
        const std::string err = ReadAll("gateway.err");
        EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
        EXPECT_NE(err.find(c.message), std::string::npos) << err;
    }
}

// A channel the recorder does not serve: its tile says which ones it does,
// and so does the log.
TEST_F(GatewayTest, AChannelTheRecorderDoesNotServeSaysWhichItServes) {
    SetChannelCount(4);
    const uint16_t port = ServeOnFreePort();
    ASSERT_NE(port, 0);
    GatewayProcess gateway({"--connect", "127.0.0.1:" + std::to_string(port), "--channels", "1,7",
                            "--always", "7", "--http", "127.0.0.1:0", "--seconds", "30"});
    const uint16_t http = gateway.AwaitPort("http");
    ASSERT_NE(http, 0) << ReadAll("gateway.err");
    const std::string said = "the recorder serves channels 0 to 3, not 7";
    EXPECT_TRUE(AwaitOutput("source: channel 7: lost: " + said)) << ReadAll("gateway.out");
    const std::string tile = TileStatus(http, "7");
    EXPECT_NE(tile.find("\"state\":\"waiting\""), std::string::npos) << tile;
    EXPECT_NE(tile.find(said), std::string::npos) << tile;
    EXPECT_EQ(gateway.Stop(), 0);
    DestroyMobileDll();
}

// What the HTTP server does against clients that try to spend it for the
// others, foreign pages and names, and malformed requests; HTTPS, metrics
// and snapshots. A client from 127.1.0.x is another host than the test's
// own 127.0.0.1.

TEST_F(GatewayTest, FloodsOfHalfOpenRequestsAndIdleWebSocketsLeaveARealClientServed) {
    GatewayProcess gateway({"--connect", DeadRecorder(), "--channels", "0", "--http", "127.0.0.1:0",
                            "--seconds", "60"});
    const uint16_t http = gateway.AwaitPort("http");
    ASSERT_NE(http, 0) << ReadAll("gateway.err");

    // More than the whole server's connections, from one client: requests
    // that never end, then WebSockets of a tile with no video that only pong.
    std::vector<int> flood;
    for (int i = 0; i < 600; ++i) {
        const int fd = ConnectFrom("127.1.0.1", http);
        if (fd >= 0 && SendText(fd, "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n")) flood.push_back(fd);
    }
    int upgraded = 0;
    for (int i = 0; i < 300; ++i) {
        const int fd = ConnectFrom("127.1.0.2", http);
        if (fd < 0) continue;
        flood.push_back(fd);
        if (SendText(fd, Upgrade("/stream/0", "")) && Status(ReadHead(fd)) == 101) {
            ++upgraded;
            SendAll(fd, kPong, sizeof(kPong));
        }
    }
    EXPECT_GT(upgraded, 0);
    EXPECT_LT(upgraded, 100);

    const auto began = Clock::now();
    EXPECT_EQ(Status(Get(http, "/channels.json")), 200);
    const int viewer = ConnectFrom("127.0.0.1", http);
    ASSERT_TRUE(SendText(viewer, Upgrade("/stream/0", "")));
    EXPECT_EQ(Status(ReadHead(viewer)), 101);
    EXPECT_LT(Clock::now() - began, std::chrono::seconds(1));
    ::close(viewer);
    for (const int fd : flood) ::close(fd);

    const std::string out = ReadAll("gateway.out");
    EXPECT_NE(out.find("limit: 503 to 127.1.0.1:"), std::string::npos) << out.substr(0, 2000);
    // A flood makes about a line a second, not one per refusal.
    EXPECT_LT(CountOf(out, " limit: "), 20u);
    EXPECT_EQ(gateway.Stop(), 0) << ReadAll("gateway.err");
}

TEST_F(GatewayTest, RequestsAuthenticationAndVideoHaveDeadlinesThatPongsDoNotReset) {
    GatewayProcess gateway({"--connect", DeadRecorder(), "--channels", "0", "--http", "127.0.0.1:0",
                            "--auth", "viewer:s3cret", "--seconds", "60"});
    const uint16_t http = gateway.AwaitPort("http");
    ASSERT_NE(http, 0) << ReadAll("gateway.err");

    const int halfOpen = ConnectFrom("127.1.0.1", http);
    ASSERT_TRUE(SendText(halfOpen, "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n"));
    const int unproven = ConnectFrom("127.1.0.2", http);  // asks again and again, no password
    const int idle = ConnectFrom("127.1.0.3", http);      // a WebSocket that only pongs
    ASSERT_TRUE(SendText(idle, Upgrade("/stream/0", kGood)));
    ASSERT_EQ(Status(ReadHead(idle)), 101);

    struct Watched {
        int fd;
        const char* what;
        int boundMs;
        Clock::time_point closedAt{};
    } watched[] = {{halfOpen, "half-open request", 8000},
                   {unproven, "connection without a password", 14000},
                   {idle, "WebSocket without video", 15000}};
    const auto began = Clock::now();
    auto nextPoke = began;
    char buffer[4096];
    while (Clock::now() - began < std::chrono::seconds(16)) {
        if (Clock::now() >= nextPoke) {
            SendText(unproven, "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
            SendAll(idle, kPong, sizeof(kPong));
            nextPoke += std::chrono::milliseconds(500);
        }
        bool allClosed = true;
        for (auto& w : watched) {
            if (w.closedAt != Clock::time_point{}) continue;
            allClosed = false;
            if (Readable(w.fd, 10) && ::recv(w.fd, buffer, sizeof(buffer), 0) <= 0) {
                w.closedAt = Clock::now();
            }
        }
        if (allClosed) break;
    }
    for (const auto& w : watched) {
        EXPECT_NE(w.closedAt, Clock::time_point{}) << w.what << " still open";
        if (w.closedAt != Clock::time_point{}) {
            EXPECT_LT(w.closedAt - began, std::chrono::milliseconds(w.boundMs)) << w.what;
        }
        ::close(w.fd);
    }
    EXPECT_NE(ReadAll("gateway.out").find("no video taken for 10 s"), std::string::npos);
    EXPECT_EQ(gateway.Stop(), 0) << ReadAll("gateway.err");
}

TEST_F(GatewayTest, PasswordGuessingIsRefusedPerClientAndLogged) {
    GatewayProcess gateway({"--relay-port", "0", "--http", "127.0.0.1:0", "--auth", "viewer:s3cret",
                            "--seconds", "60"});
    const uint16_t http = gateway.AwaitPort("http");
    ASSERT_NE(http, 0) << ReadAll("gateway.err");
    const auto request = [](const std::string& credentials) {
        return "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\nAuthorization: Basic " +
               credentials + "\r\n\r\n";
    };
    const std::string wrong = request("dmlld2VyOmd1ZXNz");  // viewer:guess
    const std::string right = request("dmlld2VyOnMzY3JldA==");
    for (int i = 0; i < 10; ++i) EXPECT_EQ(Status(RequestFrom(http, "127.1.0.1", wrong)), 401) << i;
    const std::string refused = RequestFrom(http, "127.1.0.1", wrong);
    EXPECT_EQ(Status(refused), 429) << refused;
    EXPECT_NE(refused.find("Retry-After: "), std::string::npos);
    // The right password too, or guessing would go on: 429 tells nothing.
    EXPECT_EQ(Status(RequestFrom(http, "127.1.0.1", right)), 429);
    EXPECT_EQ(Status(RequestFrom(http, "127.1.0.9", right)), 200);
    EXPECT_EQ(Status(RequestFrom(http, "127.1.0.9", wrong)), 401);

    const std::string out = ReadAll("gateway.out");
    EXPECT_EQ(CountOf(out, "login: wrong password for user \"viewer\" from 127.1.0.1:"), 10u)
        << out;
    EXPECT_EQ(CountOf(out, "limit: client 127.1.0.1 "), 1u) << out;
    EXPECT_EQ(gateway.Stop(), 0) << ReadAll("gateway.err");
}

TEST_F(GatewayTest, ForeignHostsAndOtherSitesPagesAreRefused) {
    GatewayProcess gateway({"--connect", DeadRecorder(), "--channels", "0", "--http", "127.0.0.1:0",
                            "--allow-host", "cams.example", "--seconds", "60"});
    const uint16_t http = gateway.AwaitPort("http");
    ASSERT_NE(http, 0) << ReadAll("gateway.err");
    const std::string own = "127.0.0.1:" + std::to_string(http);
    const auto get = [](const std::string& hostLine) {
        return "GET / HTTP/1.1\r\n" + hostLine + "Connection: close\r\n\r\n";
    };
    const auto upgrade = [&own](const std::string& origin) {
        return "GET /stream/0 HTTP/1.1\r\nHost: " + own +
               "\r\nUpgrade: websocket\r\n"
               "Connection: Upgrade\r\nSec-WebSocket-Version: 13\r\n"
               "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n" +
               origin + "\r\n";
    };
    const struct {
        const char* what;
        std::string request;
        int status;
    } cases[] = {
        {"its own address", get("Host: " + own + "\r\n"), 200},
        {"its address, no port", get("Host: 127.0.0.1\r\n"), 200},
        {"localhost on loopback", get("Host: localhost:" + std::to_string(http) + "\r\n"), 200},
        {"an allowed name", get("Host: cams.example\r\n"), 200},
        {"an allowed name, other case, dot", get("Host: CAMS.Example.:8080\r\n"), 200},
        {"a rebound name", get("Host: evil.example:" + std::to_string(http) + "\r\n"), 421},
        {"another address", get("Host: 127.0.0.2\r\n"), 421},
        {"an allowed name's subdomain", get("Host: x.cams.example\r\n"), 421},
        {"no Host in HTTP/1.1", get(""), 400},
        {"a WebSocket from its page", upgrade("Origin: http://" + own + "\r\n"), 101},
        {"a WebSocket of a program", upgrade(""), 101},
        {"a WebSocket from another site", upgrade("Origin: http://evil.example\r\n"), 403},
        {"a WebSocket from another port", upgrade("Origin: http://127.0.0.1:1\r\n"), 403},
        {"a WebSocket from a sandboxed page", upgrade("Origin: null\r\n"), 403},
    };
    for (const auto& c : cases) {
        const int fd = ConnectFrom("127.0.0.1", http);
        ASSERT_GE(fd, 0);
        SendText(fd, c.request);
        const std::string answer = ReadHead(fd);
        EXPECT_EQ(Status(answer), c.status) << c.what << "\n" << answer;
        ::close(fd);
    }
    EXPECT_EQ(gateway.Stop(), 0) << ReadAll("gateway.err");
}

TEST_F(GatewayTest, RequestsThatCannotBeServedGetTheirStatusAndEveryRequestALogLine) {
    GatewayProcess gateway({"--relay-port", "0", "--http", "127.0.0.1:0", "--auth", "viewer:s3cret",
                            "--seconds", "60"});
    const uint16_t http = gateway.AwaitPort("http");
    ASSERT_NE(http, 0) << ReadAll("gateway.err");
    const std::string start = "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n";
    const struct {
        const char* what;
        std::string request;
        int status;
    } cases[] = {
        {"lower-case scheme", start + "Authorization: basic dmlld2VyOnMzY3JldA==\r\n\r\n", 200},
        {"upper-case scheme", start + "Authorization: BASIC   dmlld2VyOnMzY3JldA==\r\n\r\n", 200},
        {"another scheme", start + "Authorization: Bearer dmlld2VyOnMzY3JldA==\r\n\r\n", 401},
        {"malformed header line", start + "no colon here\r\n\r\n", 400},
        {"malformed request line", "GET\r\n\r\n", 400},
        {"bad length", "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: x\r\n\r\n", 400},
        {"headers too large", start + "X-Pad: " + std::string(9000, 'a') + "\r\n\r\n", 431},
        {"body too large",
         "POST / HTTP/1.1\r\nHost: 127.0.0.1\r\n" + kGood + "Content-Length: 100000\r\n\r\n" +
             std::string(100000, 'b'),
         413},
        {"small body, other method",
         "POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n" + kGood +
             "Content-Length: 3\r\n\r\nabc",
         405},
    };
    for (const auto& c : cases) {
        const std::string answer = HttpGet(http, c.request);
        EXPECT_EQ(Status(answer), c.status) << c.what << "\n" << answer.substr(0, 300);
    }
    // HEAD: GET's head, its length, no body.
    const std::string head = HttpGet(
        http, "HEAD / HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n" + kGood + "\r\n");
    const std::string get = Get(http, "/", kGood);
    EXPECT_EQ(Status(head), 200) << head;
    EXPECT_EQ(head, get.substr(0, get.find("\r\n\r\n") + 4));
    EXPECT_NE(head.find("Content-Length: " + std::to_string(get.size() - head.size())),
              std::string::npos)
        << head;

    // One access line per request, each with its UTC time.
    const std::string out = ReadAll("gateway.out");
    const std::regex line(
        R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z access: 127\.0\.0\.1:\d+ "[^"]*" \d{3} \d+.*)");
    size_t lines = 0;
    std::istringstream in(out);
    for (std::string text; std::getline(in, text);) {
        if (text.find(" access: ") == std::string::npos) continue;
        EXPECT_TRUE(std::regex_match(text, line)) << text;
        ++lines;
    }
    EXPECT_EQ(lines, std::size(cases) + 2);
    EXPECT_NE(out.find("\"HEAD / HTTP/1.1\" 200 "), std::string::npos);
    EXPECT_NE(out.find("\"GET / HTTP/1.1\" 200 "), std::string::npos);
    EXPECT_EQ(gateway.Stop(), 0) << ReadAll("gateway.err");
}

TEST_F(GatewayTest, ListensOnHostNamesAndIpv6Addresses) {
    {
        GatewayProcess gateway({"--relay-port", "0", "--http", "localhost:0", "--seconds", "60"});
        const uint16_t http = gateway.AwaitPort("http");
        ASSERT_NE(http, 0) << ReadAll("gateway.err");
        EXPECT_EQ(Status(Get(http, "/channels.json")), 200);
        EXPECT_EQ(gateway.Stop(), 0) << ReadAll("gateway.err");
    }
    std::filesystem::remove("gateway.out");  // the next one's line, not this one's
    const int probe = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    address.sin6_addr = in6addr_loopback;
    const bool haveIpv6 =
        probe >= 0 && ::bind(probe, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
    if (probe >= 0) ::close(probe);
    if (!haveIpv6) GTEST_SKIP() << "no IPv6 loopback here";
    GatewayProcess gateway({"--relay-port", "0", "--http", "[::1]:0", "--seconds", "60"});
    const uint16_t http = gateway.AwaitPort("http");
    ASSERT_NE(http, 0) << ReadAll("gateway.err");
    EXPECT_NE(ReadAll("gateway.out").find("http listening on [::1]:"), std::string::npos);
    const int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    address.sin6_port = htons(http);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    SendText(fd, "GET /channels.json HTTP/1.1\r\nHost: [::1]:" + std::to_string(http) + "\r\n\r\n");
    EXPECT_EQ(Status(ReadHead(fd)), 200);
    ::close(fd);
    EXPECT_EQ(gateway.Stop(), 0) << ReadAll("gateway.err");
}

// A TLS client that trusts only the test's certificate, for "localhost".
class TlsClient {
public:
    TlsClient(uint16_t port, const std::string& caFile) {
        ctx_ = SSL_CTX_new(TLS_client_method());
        SSL_CTX_load_verify_locations(ctx_, caFile.c_str(), nullptr);
        SSL_CTX_set_verify(ctx_, SSL_VERIFY_PEER, nullptr);
        fd_ = ConnectFrom("127.0.0.1", port);
        ssl_ = SSL_new(ctx_);
        SSL_set_tlsext_host_name(ssl_, "localhost");
        X509_VERIFY_PARAM_set1_host(SSL_get0_param(ssl_), "localhost", 0);
        SSL_set_fd(ssl_, fd_);
        timeval limit{5, 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
        connected_ = fd_ >= 0 && SSL_connect(ssl_) == 1;
    }
    ~TlsClient() {
        SSL_free(ssl_);
        SSL_CTX_free(ctx_);
        if (fd_ >= 0) ::close(fd_);
    }
    bool connected() const { return connected_; }
    bool Send(const std::string& text) {
        return SSL_write(ssl_, text.data(), static_cast<int>(text.size())) ==
               static_cast<int>(text.size());
    }
    // Reads until at least `until` is in what came (or the close, or 5 s).
    std::string Receive(const std::string& until) {
        char buffer[4096];
        while (received_.find(until) == std::string::npos) {
            const int got = SSL_read(ssl_, buffer, sizeof(buffer));
            if (got <= 0) break;
            received_.append(buffer, static_cast<size_t>(got));
        }
        return received_;
    }

private:
    SSL_CTX* ctx_ = nullptr;
    SSL* ssl_ = nullptr;
    int fd_ = -1;
    bool connected_ = false;
    std::string received_;
};

TEST_F(GatewayTest, ServesHttpsAndWebSocketsOverTlsWithTheGivenCertificate) {
    ASSERT_EQ(
        std::system("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes "
                    "-keyout key.pem -out cert.pem -days 2 -subj /CN=localhost "
                    "-addext subjectAltName=DNS:localhost 2>/dev/null"),
        0);
    const std::vector<Frame> frames = EncodeFrames();
    ScriptedRecorder recorder(&frames, {{0, 40, Conversation::kHold}});
    GatewayProcess gateway({"--connect", "127.0.0.1:" + std::to_string(recorder.port()),
                            "--channels", "0", "--http", "127.0.0.1:0", "--tls-cert", "cert.pem",
                            "--tls-key", "key.pem", "--seconds", "60"});
    const uint16_t https = gateway.AwaitPort("http");
    ASSERT_NE(https, 0) << ReadAll("gateway.err");
    recorder.Release();

    TlsClient page(https, "cert.pem");
    ASSERT_TRUE(page.connected()) << ReadAll("gateway.out");
    ASSERT_TRUE(page.Send("GET / HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n"));
    const std::string answer = page.Receive("</html>");
    EXPECT_EQ(Status(answer), 200) << answer.substr(0, 300);
    EXPECT_NE(answer.find("WebSocket"), std::string::npos);

    // The stream's first message is the codec, as text.
    TlsClient stream(https, "cert.pem");
    ASSERT_TRUE(stream.connected());
    ASSERT_TRUE(stream.Send(
        "GET /stream/0 HTTP/1.1\r\nHost: localhost:" + std::to_string(https) +
        "\r\nOrigin: https://localhost:" + std::to_string(https) +
        "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
        "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n"));
    const std::string upgraded = stream.Receive("avc1.");
    EXPECT_EQ(Status(upgraded), 101) << upgraded.substr(0, 300);
    EXPECT_NE(upgraded.find("{\"codec\":\"avc1."), std::string::npos);

    // Plain HTTP on the TLS port gets no page.
    EXPECT_EQ(Get(https, "/").find("200 OK"), std::string::npos);
    EXPECT_EQ(gateway.Stop(), 0) << ReadAll("gateway.err");
}

// The picture size of a JPEG, decoded with libavcodec; 0x0 when it does not.
std::pair<int, int> JpegSize(const std::string& jpeg) {
    const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_MJPEG);
    AVCodecContext* decoder = avcodec_alloc_context3(codec);
    AVPacket* packet = av_packet_alloc();
    AVFrame* frame = av_frame_alloc();
    std::pair<int, int> size{0, 0};
    if (avcodec_open2(decoder, codec, nullptr) == 0 &&
        av_new_packet(packet, static_cast<int>(jpeg.size())) == 0) {
        std::memcpy(packet->data, jpeg.data(), jpeg.size());
        if (avcodec_send_packet(decoder, packet) == 0 &&
            avcodec_receive_frame(decoder, frame) == 0) {
            size = {frame->width, frame->height};
        }
    }
    av_frame_free(&frame);
    av_packet_free(&packet);
    avcodec_free_context(&decoder);
    return size;
}

std::string Body(const std::string& answer) {
    const size_t end = answer.find("\r\n\r\n");
    return end == std::string::npos ? std::string() : answer.substr(end + 4);
}

TEST_F(GatewayTest, SnapshotsDecodeToThePictureSizeAndMetricsParse) {
    const std::vector<Frame> frames = EncodeFrames();
    ScriptedRecorder recorder(&frames, {{0, 40, Conversation::kHold}});
    recorder.Release();
    GatewayProcess gateway({"--connect", "127.0.0.1:" + std::to_string(recorder.port()),
                            "--channels", "0", "--relay-port", "0", "--http", "127.0.0.1:0",
                            "--seconds", "60"});
    const uint16_t http = gateway.AwaitPort("http");
    const uint16_t relayPort = gateway.AwaitPort("relay endpoint");
    ASSERT_NE(http, 0) << ReadAll("gateway.err");
    ASSERT_NE(relayPort, 0) << ReadAll("gateway.err");

    // A relay tile before its first key frame: the snapshot waits a moment
    // for one, then says there is none.
    RelayRecorder relay("127.0.0.1", relayPort, 2);
    ASSERT_TRUE(relay.Started());
    EXPECT_EQ(Status(Get(http, "/snapshot/relay-127.0.0.1-2.jpg")), 503);
    ASSERT_TRUE(relay.Send(frames, 0, 12));
    const std::string relayed = Get(http, "/snapshot/relay-127.0.0.1-2.jpg");
    ASSERT_EQ(Status(relayed), 200) << relayed.substr(0, 300);
    EXPECT_EQ(JpegSize(Body(relayed)), std::make_pair(352, 288));

    // Nobody watches channel 0, so nothing is connected: its snapshot opens
    // the channel and waits for the key frame that the opening brings.
    EXPECT_NE(TileStatus(http, "0").find("\"state\":\"waiting\""), std::string::npos)
        << Tiles(http);
    const std::string first = Get(http, "/snapshot/0.jpg");
    ASSERT_EQ(Status(first), 200) << first.substr(0, 300);
    EXPECT_NE(first.find("Content-Type: image/jpeg"), std::string::npos);
    EXPECT_EQ(JpegSize(Body(first)), std::make_pair(352, 288));
    // The sources' lines are the log's, as the access lines: time, kind, text.
    const std::string out = ReadAll("gateway.out");
    const std::string stamp = R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z )";
    EXPECT_TRUE(std::regex_search(
        out, std::regex(stamp + R"(source: channel 0: streaming from 127\.0\.0\.1:\d+, 352x288\n)")))
        << out;
    EXPECT_TRUE(std::regex_search(
        out, std::regex(stamp + R"(relay: channel 2 from 127\.0\.0\.1:\d+, 352x288\n)")))
        << out;
    const std::string status = AwaitStatus(http, "live", 40);
    ASSERT_NE(status.find("\"frames\":40"), std::string::npos) << status;

    const std::string snapshot = Get(http, "/snapshot/0.jpg");
    ASSERT_EQ(Status(snapshot), 200) << snapshot.substr(0, 300);
    EXPECT_EQ(Body(Get(http, "/snapshot/0.jpg")), Body(snapshot));  // made once per key frame
    EXPECT_EQ(Status(Get(http, "/snapshot/7.jpg")), 404);
    EXPECT_EQ(Status(Get(http, "/snapshot/0.png")), 404);

    const int viewer = ConnectFrom("127.0.0.1", http);
    ASSERT_TRUE(SendText(viewer, Upgrade("/stream/0", "")));
    ASSERT_EQ(Status(ReadHead(viewer)), 101);
    // The session takes the tile once its answer is out.
    EXPECT_TRUE(Within(2000, [&] { return TileMetric(http, "gateway_tile_viewers", "0") == 1; }));

    const std::string metrics = Get(http, "/metrics");
    ASSERT_EQ(Status(metrics), 200);
    EXPECT_NE(metrics.find("Content-Type: text/plain; version=0.0.4"), std::string::npos);
    // Every line: a comment (HELP, TYPE) or a sample, name{labels} value.
    std::string bad;
    std::map<std::string, uint64_t> values = Metrics(http, &bad);
    EXPECT_EQ(bad, "");
    EXPECT_EQ(values["gateway_tile_frames_total{tile=\"0\"}"], 40u);
    EXPECT_GT(values["gateway_tile_bytes_total{tile=\"0\"}"], 10000u);
    EXPECT_EQ(values["gateway_tile_viewers{tile=\"0\"}"], 1u);
    EXPECT_EQ(values["gateway_tile_live{tile=\"0\"}"], 1u);
    EXPECT_EQ(values.count("gateway_tile_reconnects_total{tile=\"0\"}"), 1u);
    EXPECT_EQ(values.count("gateway_tile_drops_total{tile=\"0\"}"), 1u);
    EXPECT_EQ(values["gateway_tile_frames_total{tile=\"relay-127.0.0.1-2\"}"], 12u);
    EXPECT_EQ(values["gateway_tile_live{tile=\"relay-127.0.0.1-2\"}"], 1u);
    EXPECT_EQ(values["gateway_tile_viewers{tile=\"relay-127.0.0.1-2\"}"], 0u);
    EXPECT_EQ(values["gateway_connections"], 2u);  // the viewer and this request
    EXPECT_EQ(values.count("gateway_refusals_total{reason=\"client_full\"}"), 1u);
    EXPECT_GE(values["gateway_websockets_total"], 1u);
    ::close(viewer);
    EXPECT_EQ(gateway.Stop(), 0) << ReadAll("gateway.err");
}

TEST_F(GatewayTest, AnotherSitesPageCannotLoadASnapshotNorOpenACameraForOne) {
    const std::vector<Frame> frames = EncodeFrames();
    uint16_t port = 0;
    const int listener = ListenLoopback(&port);
    GatewayProcess gateway({"--connect", "127.0.0.1:" + std::to_string(port), "--channels", "0",
                            "--http", "127.0.0.1:0", "--seconds", "60"});
    const uint16_t http = gateway.AwaitPort("http");
    ASSERT_NE(http, 0) << ReadAll("gateway.err");
    const std::string own = "http://127.0.0.1";  // as Get's Host header names it
    // What a browser sends for an <img> or a fetch of another page.
    const struct {
        const char* what;
        std::string headers;
    } foreign[] = {
        {"an <img> of another site", "Sec-Fetch-Site: cross-site\r\nSec-Fetch-Dest: image\r\n"},
        {"an <img> of another port", "Sec-Fetch-Site: same-site\r\nSec-Fetch-Dest: image\r\n"},
        {"in another case", "Sec-Fetch-Site: Cross-Site\r\n"},
        {"a fetch of another site", "Origin: http://evil.example\r\nSec-Fetch-Site: cross-site\r\n"},
        {"an Origin alone", "Origin: http://127.0.0.1:1\r\n"},
        {"a sandboxed page", "Origin: null\r\n"},
    };
    for (const auto& c : foreign) {
        const std::string answer = Get(http, "/snapshot/0.jpg", c.headers);
        EXPECT_EQ(Status(answer), 403) << c.what << "\n" << answer;
        EXPECT_NE(answer.find("Cross-Origin-Resource-Policy: same-origin"), std::string::npos)
            << c.what;
    }
    // None of them opened the on-demand channel.
    EXPECT_FALSE(Readable(listener, 1500));

    // The gateway's own page, and a program, get the picture, which the
    // browser keeps to pages of the gateway's origin.
    for (const std::string& headers :
         {"Sec-Fetch-Site: same-origin\r\nOrigin: " + own + "\r\n", std::string("Sec-Fetch-Site: none\r\n"),
          std::string()}) {
        std::string snapshot;
        std::thread asker([&] { snapshot = Get(http, "/snapshot/0.jpg", headers); });
        bool compact = false;
        const int fd = AcceptViewer(listener, 3000, &compact);
        auto slot = std::make_unique<FrameSlot>();
        if (fd >= 0) SendFrame(fd, frames[0], 1, compact, slot.get());
        asker.join();
        EXPECT_EQ(Status(snapshot), 200) << headers << snapshot.substr(0, 200);
        EXPECT_NE(snapshot.find("Cross-Origin-Resource-Policy: same-origin"), std::string::npos);
        EXPECT_EQ(JpegSize(Body(snapshot)), std::make_pair(352, 288));
        if (fd >= 0) ::close(fd);
        // Lost with the connection: the next request waits for a new one.
        ASSERT_TRUE(Within(3000, [&] { return TileStatus(http, "0").find("\"live\"") == std::string::npos; }));
    }
    EXPECT_EQ(gateway.Stop(), 0) << ReadAll("gateway.err");
    ::close(listener);
}

// A program's output (stdout and stderr) and its exit code, run by the
// shell in the test's directory.
std::pair<std::string, int> RunProgram(const std::string& command) {
    FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
    std::string out;
    if (!pipe) return {out, -1};
    char buffer[4096];
    for (size_t got; (got = std::fread(buffer, 1, sizeof(buffer), pipe)) > 0;) out.append(buffer, got);
    const int status = ::pclose(pipe);
    return {out, WIFEXITED(status) ? WEXITSTATUS(status) : -1};
}

bool OnPath(const std::string& program) {
    return RunProgram("command -v " + program).second == 0;
}

TEST_F(GatewayTest, ServesEachTileOverRtspOnDemandToFfprobeAndRtspsrcWithThePassword) {
    for (const char* program : {"ffprobe", "gst-launch-1.0", "timeout"}) {
        if (!OnPath(program)) GTEST_SKIP() << "no " << program;
    }
    const std::vector<Frame> frames = EncodeFrames();
    uint16_t port = 0;
    const int listener = ListenLoopback(&port);
    GatewayProcess gateway({"--connect", "127.0.0.1:" + std::to_string(port), "--channels", "0",
                            "--http", "127.0.0.1:0", "--rtsp", "127.0.0.1:0", "--auth",
                            "viewer:s3cret", "--seconds", "90"},
                           {"GATEWAY_LINGER_MS=500"});
    const uint16_t rtsp = gateway.AwaitPort("rtsp");
    ASSERT_NE(rtsp, 0) << ReadAll("gateway.err") << ReadAll("gateway.out");
    // Nobody plays yet: the channel stays closed.
    EXPECT_FALSE(Readable(listener, 1000));

    // The recorder streams to each connection the gateway opens, the
    // 40 frames over and over, until it closes or the test is done.
    std::atomic<bool> done{false};
    std::atomic<int> connections{0}, closed{0};
    std::thread recorder([&] {
        auto slot = std::make_unique<FrameSlot>();
        while (!done) {
            bool compact = false;
            const int fd = AcceptViewer(listener, 200, &compact);
            if (fd < 0) continue;
            ++connections;
            uint32_t i = 0;
            while (!done && SendFrame(fd, frames[i % 40], i + 1, compact, slot.get()) &&
                   !ClosedByPeer(fd, 40)) {
                ++i;
            }
            ::close(fd);
            if (!done) ++closed;
        }
    });

    const std::string url = "rtsp://viewer:s3cret@127.0.0.1:" + std::to_string(rtsp) + "/0";
    const std::string probe = "timeout 30 ffprobe -v error -count_frames -select_streams v "
                              "-show_entries stream=width,height,nb_read_frames "
                              "-read_intervals %+1.5 -rtsp_transport ";
    const std::string rtspsrc = "timeout 30 gst-launch-1.0 -q rtspsrc location=" + url +
                                " protocols=";
    const std::string decode = " ! rtph264depay ! h264parse ! avdec_h264 ! fakesink num-buffers=20";
    const struct {
        const char* what;
        std::string command;
    } players[] = {
        {"ffprobe over TCP", probe + "tcp " + url},
        {"ffprobe over UDP", probe + "udp " + url},
        {"rtspsrc over TCP", rtspsrc + "tcp" + decode},
        {"rtspsrc over UDP", rtspsrc + "udp" + decode},
    };
    for (const auto& player : players) {
        const auto [out, code] = RunProgram(player.command);
        EXPECT_EQ(code, 0) << player.what << "\n" << out << ReadAll("gateway.out");
        if (player.command.rfind("timeout 30 ffprobe", 0) != 0) continue;
        EXPECT_NE(out.find("width=352\nheight=288\n"), std::string::npos) << player.what << "\n" << out;
        const size_t at = out.find("nb_read_frames=");
        EXPECT_TRUE(at != std::string::npos && std::stoi(out.substr(at + 15)) >= 10)
            << player.what << "\n" << out;
    }
    EXPECT_GE(connections.load(), 1);
    // The last client gone, the channel closes after its linger.
    EXPECT_TRUE(Within(5000, [&] { return closed.load() == connections.load(); }))
        << closed << " of " << connections << " connections closed";

    // Without the password, or with a wrong one: 401, and no picture.
    const std::string plain = "rtsp://127.0.0.1:" + std::to_string(rtsp) + "/0";
    for (const std::string& refused : {plain, "rtsp://viewer:wrong@127.0.0.1:" + std::to_string(rtsp) + "/0"}) {
        const auto [out, code] = RunProgram(probe + "tcp " + refused);
        EXPECT_NE(code, 0) << refused << "\n" << out;
        EXPECT_NE(out.find("401"), std::string::npos) << refused << "\n" << out;
    }
    const std::string log = ReadAll("gateway.out");
    EXPECT_EQ(CountOf(log, " plays /0\n"), 4u) << log;
    EXPECT_EQ(CountOf(log, "login: wrong password for user \"viewer\" from 127.0.0.1:"), 1u) << log;
    done = true;
    recorder.join();
    EXPECT_EQ(gateway.Stop(), 0) << ReadAll("gateway.err");
    ::close(listener);
}

TEST_F(GatewayTest, OutOfDescriptorsTheAcceptLoopPausesAndRecovers) {
    GatewayProcess gateway({"--relay-port", "0", "--http", "127.0.0.1:0", "--seconds", "60"});
    const uint16_t http = gateway.AwaitPort("http");
    ASSERT_NE(http, 0) << ReadAll("gateway.err");
    size_t open = 0;
    for (const auto& entry :
         std::filesystem::directory_iterator("/proc/" + std::to_string(gateway.pid()) + "/fd")) {
        (void)entry;
        ++open;
    }
    const rlimit few{open + 6, open + 6};
    ASSERT_EQ(::prlimit(gateway.pid(), RLIMIT_NOFILE, &few, nullptr), 0);

    std::vector<int> held;
    for (int i = 0; i < 20; ++i) {
        const int fd = ConnectFrom("127.1.0.1", http);
        if (fd >= 0 && SendText(fd, "GET / HTTP/1.1\r\n")) held.push_back(fd);
    }
    ASSERT_TRUE(AwaitOutput("limit: accepting failed: Too many open files"))
        << ReadAll("gateway.out");
    // A loop that re-arms at once on EMFILE takes a whole core: the CPU
    // time over a span of its waits tells.
    const auto cpuBefore = CpuTime(gateway.pid());
    std::this_thread::sleep_for(std::chrono::seconds(2));
    const auto spent = CpuTime(gateway.pid()) - cpuBefore;
    EXPECT_LT(spent, std::chrono::milliseconds(600));

    for (const int fd : held) ::close(fd);
    const auto began = Clock::now();
    int status = -1;
    while ((status = Status(Get(http, "/channels.json"))) != 200 &&
           Clock::now() - began < std::chrono::seconds(5)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_EQ(status, 200);
    EXPECT_EQ(gateway.Stop(), 0) << ReadAll("gateway.err");
}

}  // namespace
