// What a user would run instead: gst-rtsp-server serving the benchmark's
// pre-encoded H.264 frames from memory, one shared media per channel
// (appsrc ! rtph264pay), RTSP over TCP interleaved only. One thread pushes
// every channel at the frame rate, stamping each frame just before the push
// as the library's host does.
//
//   fanout_peer --frames FILE [--port P] [--control P] [--channels N]
//               [--fps N] [--limit S]
#include <gst/app/gstappsrc.h>
#include <gst/gst.h>
#include <gst/rtsp-server/rtsp-server.h>

#include <mutex>
#include <string>

#include "fanout_common.h"

namespace {

// Two threads share the work: main runs the GLib loop that answers RTSP clients, and a pusher
// thread paces the frames. They meet in gSources: the media-configure callback adds an appsrc to
// its channel's list, the unprepared callback takes it out, and PushFrames copies the list under
// gSourcesLock before each push. Options and frames are filled in before the pusher starts and
// only read afterwards, so they need no lock. gQuit ends both sides: the pusher tests it before
// each frame, and a timer on the loop polls it.
struct Options {
    uint16_t port = 18854;
    uint16_t control = 18900;
    int channels = 16;
    int fps = 25;
    int limit = 600;
    std::string frames;
};

Options gOpt;
std::vector<fanout::Frame> gFrames;
std::atomic<bool> gQuit{false};
std::mutex gSourcesLock;
// Each entry owns one reference to its element. The array size is the upper bound that
// ParseOptions sets for --channels, so a channel number is a valid index.
std::vector<GstElement*> gSources[64];  // a channel's live medias' sources
GMainLoop* gLoop = nullptr;
std::atomic<int> gMediasMade{0};

// A media of a channel and its appsrc. Concurrent first clients may make a
// channel's media more than once; every live one is fed, and each takes
// only its own source away when it goes.
struct MediaSource {
    int channel;
    // Borrowed: the reference belongs to the entry in gSources, and this pointer is only compared
    // with the entries there.
    GstElement* src;
};

// Drops the list's reference only. A pusher that copied the list just before holds a reference of
// its own, so the element outlives that push. The loop must stop after erase, which invalidates
// the iterator.
void OnUnprepared(GstRTSPMedia*, gpointer data) {
    const MediaSource* ms = static_cast<const MediaSource*>(data);
    std::lock_guard<std::mutex> guard(gSourcesLock);
    auto& list = gSources[ms->channel];
    for (auto it = list.begin(); it != list.end(); ++it) {
        if (*it == ms->src) {
            gst_object_unref(*it);
            list.erase(it);
            break;
        }
    }
}

// GLib calls this when the signal handler goes away, so the MediaSource lives as long as
// OnUnprepared can be called with it.
void FreeMediaSource(gpointer data, GClosure*) { delete static_cast<MediaSource*>(data); }

void OnMediaConfigure(GstRTSPMediaFactory*, GstRTSPMedia* media, gpointer data) {
    const int ch = GPOINTER_TO_INT(data);
    GstElement* element = gst_rtsp_media_get_element(media);
    // The lookup returns a new reference, which passes into gSources below. The name must match
    // the one in the launch line in main.
    GstElement* src = gst_bin_get_by_name_recurse_up(GST_BIN(element), "src");
    gst_object_unref(element);
    if (src == nullptr) return;
    GstCaps* caps =
        gst_caps_new_simple("video/x-h264", "stream-format", G_TYPE_STRING, "byte-stream",
                            "alignment", G_TYPE_STRING, "au", "width", G_TYPE_INT, 352, "height",
                            G_TYPE_INT, 288, "framerate", GST_TYPE_FRACTION, gOpt.fps, 1, nullptr);
    // With do-timestamp the source stamps each buffer with the pipeline's running time on arrival,
    // which is why PushFrames sets no timestamps on its buffers.
    g_object_set(src, "caps", caps, "is-live", TRUE, "format", GST_FORMAT_TIME, "do-timestamp",
                 TRUE, nullptr);
    gst_caps_unref(caps);
    g_signal_connect_data(media, "unprepared", G_CALLBACK(OnUnprepared), new MediaSource{ch, src},
                          FreeMediaSource, GConnectFlags(0));
    std::lock_guard<std::mutex> guard(gSourcesLock);
    gSources[ch].push_back(src);
    gMediasMade.fetch_add(1);
}

void OnNewSession(GstRTSPClient*, GstRTSPSession* session, gpointer) {
    // In seconds, and equal to the largest --limit, so a client that sends no keep-alives is not
    // timed out during a run.
    gst_rtsp_session_set_timeout(session, 3600);
}

void OnClientConnected(GstRTSPServer*, GstRTSPClient* client, gpointer) {
    g_signal_connect(client, "new-session", G_CALLBACK(OnNewSession), nullptr);
}

// Runs on the loop's thread every 100 ms. Returning TRUE keeps the timer installed.
gboolean CheckQuit(gpointer) {
    if (gQuit.load()) g_main_loop_quit(gLoop);
    return TRUE;
}

void PushFrames() {
    // aligned_alloc wants a size that is a multiple of the alignment, so the largest frame is
    // rounded up to 64: 1000 bytes become 1024.
    const size_t room = (fanout::LargestFrame(gFrames) + 63) / 64 * 64;
    uint8_t* scratch = static_cast<uint8_t*>(std::aligned_alloc(64, room));
    const int64_t period = 1000000000LL / gOpt.fps;
    const int64_t stagger = period / gOpt.channels;
    const int64_t start = fanout::NowNs() + period;
    const int64_t end = start + static_cast<int64_t>(gOpt.limit) * 1000000000LL;
    for (uint32_t index = 0; !gQuit.load(); ++index) {
        for (int c = 0; c < gOpt.channels && !gQuit.load(); ++c) {
            // Due times are counted from start, not from the previous push, so a late frame does
            // not delay those after it. At 25 fps and 16 channels the period is 40 ms and the
            // stagger 2.5 ms: frame 2 of channel 3 is due 87.5 ms after start.
            const int64_t due = start + index * period + c * stagger;
            if (due > end) {
                gQuit.store(true);
                break;
            }
            fanout::SleepUntilNs(due);
            // The references taken here let the pushes run without the lock, so that the callbacks
            // on the RTSP side never wait for a push.
            std::vector<GstElement*> sources;
            {
                std::lock_guard<std::mutex> guard(gSourcesLock);
                for (GstElement* e : gSources[c]) sources.push_back(GST_ELEMENT(gst_object_ref(e)));
            }
            // A channel without a media skips the frame, but index still counts it: a client that
            // joins later starts at the current number, not at 0.
            if (sources.empty()) continue;
            const fanout::Frame& frame = gFrames[index % gFrames.size()];
            const size_t length = frame.data.size();
            // The stamp is written into a copy, so the loaded frames stay as they were when the
            // sequence wraps round to the first one again.
            std::memcpy(scratch, frame.data.data(), length);
            fanout::Stamp(scratch, index, static_cast<uint32_t>(c), fanout::NowNs());
            for (GstElement* src : sources) {
                // Every source gets a buffer of its own, because the push takes ownership of it
                // and scratch is overwritten for the next channel.
                GstBuffer* buffer = gst_buffer_new_memdup(scratch, length);
                if (!frame.key) GST_BUFFER_FLAG_SET(buffer, GST_BUFFER_FLAG_DELTA_UNIT);
                gst_app_src_push_buffer(GST_APP_SRC(src), buffer);
                gst_object_unref(src);
            }
        }
    }
    std::free(scratch);
}

bool ParseOptions(int argc, char** argv) {
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string k = argv[i], v = argv[i + 1];
        if (k == "--port")
            gOpt.port = static_cast<uint16_t>(std::stoi(v));
        else if (k == "--control")
            gOpt.control = static_cast<uint16_t>(std::stoi(v));
        else if (k == "--channels")
            gOpt.channels = std::stoi(v);
        else if (k == "--fps")
            gOpt.fps = std::stoi(v);
        else if (k == "--limit")
            gOpt.limit = std::stoi(v);
        else if (k == "--frames")
            gOpt.frames = v;
        else
            return false;
    }
    // The loop above reads pairs and never looks at a lone last argument; the parity test rejects
    // it. With argc 4 one pair is read, and 4 % 2 is 0. The lower bounds on fps and channels also
    // keep the divisions in PushFrames from dividing by zero.
    return (argc % 2) == 1 && !gOpt.frames.empty() && gOpt.channels >= 1 && gOpt.channels <= 64 &&
           gOpt.fps >= 1 && gOpt.limit >= 1 && gOpt.limit <= 3600;
}

}  // namespace

int main(int argc, char** argv) {
    // Must come before ParseOptions: it removes GStreamer's own options from argv, which
    // ParseOptions would reject as unknown.
    gst_init(&argc, &argv);
    if (!ParseOptions(argc, argv) || !fanout::LoadFrames(gOpt.frames.c_str(), &gFrames)) {
        std::fprintf(stderr,
                     "usage: fanout_peer --frames FILE [--port P] [--control P]\n"
                     "  [--channels N] [--fps N] [--limit S]\n");
        return 2;
    }
    GstRTSPServer* server = gst_rtsp_server_new();
    gst_rtsp_server_set_address(server, "127.0.0.1");
    gst_rtsp_server_set_service(server, std::to_string(gOpt.port).c_str());
    gst_rtsp_server_set_backlog(server, 1024);
    g_signal_connect(server, "client-connected", G_CALLBACK(OnClientConnected), nullptr);
    GstRTSPMountPoints* mounts = gst_rtsp_server_get_mount_points(server);
    for (int c = 0; c < gOpt.channels; ++c) {
        GstRTSPMediaFactory* factory = gst_rtsp_media_factory_new();
        // The RTSP server finds the stream to serve by the payloader's name, pay0.
        gst_rtsp_media_factory_set_launch(
            factory, "( appsrc name=src ! rtph264pay name=pay0 pt=96 config-interval=0 )");
        gst_rtsp_media_factory_set_shared(factory, TRUE);
        gst_rtsp_media_factory_set_protocols(factory, GST_RTSP_LOWER_TRANS_TCP);
        g_signal_connect(factory, "media-configure", G_CALLBACK(OnMediaConfigure),
                         GINT_TO_POINTER(c));
        const std::string path = "/ch" + std::to_string(c);
        // The mount points take over the factory's reference, so there is no unref here.
        gst_rtsp_mount_points_add_factory(mounts, path.c_str(), factory);
    }
    g_object_unref(mounts);
    if (gst_rtsp_server_attach(server, nullptr) == 0) {
        std::fprintf(stderr, "cannot serve RTSP on port %u\n", gOpt.port);
        return 1;
    }
    fanout::ServeControl(gOpt.control, &gQuit);
    gLoop = g_main_loop_new(nullptr, FALSE);
    // CheckQuit uses gLoop, so the loop has to exist before the timer is added.
    g_timeout_add(100, CheckQuit, nullptr);
    std::thread pusher(PushFrames);
    std::printf("ready mode=peer port=%u frame_bytes=%zu\n", gOpt.port, gFrames[0].data.size());
    std::fflush(stdout);
    g_main_loop_run(gLoop);
    // The pusher must see the flag before the join, whatever ended the loop, or the join would not
    // return.
    gQuit.store(true);
    pusher.join();
    std::fprintf(stderr, "peer: medias made %d for %d channels\n", gMediasMade.load(),
                 gOpt.channels);
    std::fflush(stderr);
    // Skips destructors and exit handlers, and with them the flushing of stdio, hence the fflush
    // just before.
    _exit(0);
}
