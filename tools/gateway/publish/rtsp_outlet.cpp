// Tiles over RTSP with gst-rtsp-server: its main loop, its start and stop.
#include "gateway/publish/rtsp_outlet.h"

#include <gst/gst.h>
#include <gst/rtsp-server/rtsp-server.h>

#include <memory>

#include "gateway/publish/rtsp_auth.h"
#include "gateway/publish/rtsp_clients.h"
#include "gateway/publish/rtsp_mounts.h"

namespace {

// Every client of one tile shares its media; this many threads serve the
// clients' requests and sends, the main loop the rest. A media's start (an
// on-demand channel's opening) holds up the other clients of its thread.
constexpr int kClientThreads = 4;
constexpr int kListenBacklog = 1024;
constexpr guint kSyncMs = 500;  // the mounts follow the tiles, the deadlines are checked
constexpr int kSessionCleanupTicks = 4;

}  // namespace

struct RtspOutlet::Impl {
    TileHub* hub;
    RtspLogin login;
    GMainContext* context = nullptr;
    GMainLoop* loop = nullptr;
    GstRTSPServer* server = nullptr;
    GstRTSPMountPoints* points = nullptr;
    GstRTSPToken* token = nullptr;
    GSource* listening = nullptr;
    GSource* ticker = nullptr;
    std::unique_ptr<RtspMounts> mounts;  // the main loop's
    RtspClients clients;
    int ticks = 0;

    void Sync();
};

// On the main loop: a mount for every tile, none for a removed one; closes
// the connections over a bound or past their deadline; ends timed-out
// sessions.
void RtspOutlet::Impl::Sync() {
    mounts->Sync();
    clients.CloseRefused(server);
    if (++ticks % kSessionCleanupTicks == 0) {
        GstRTSPSessionPool* pool = gst_rtsp_server_get_session_pool(server);
        gst_rtsp_session_pool_cleanup(pool);
        g_object_unref(pool);
    }
}

RtspOutlet::RtspOutlet(TileHub* hub, GuessLimit* guesses) : impl_(std::make_unique<Impl>()) {
    impl_->hub = hub;
    impl_->login.guesses = guesses;
}

RtspOutlet::~RtspOutlet() { Stop(); }

bool RtspOutlet::Start(const RtspOptions& options, std::string* error) {
    GError* failure = nullptr;
    if (!gst_init_check(nullptr, nullptr, &failure)) {
        *error = std::string("GStreamer does not start: ") + (failure ? failure->message : "?");
        if (failure) g_error_free(failure);
        return false;
    }
    Impl& o = *impl_;
    o.login.credentials = options.auth;
    o.context = g_main_context_new();
    o.loop = g_main_loop_new(o.context, FALSE);
    o.server = gst_rtsp_server_new();
    gst_rtsp_server_set_address(o.server, options.address.c_str());
    gst_rtsp_server_set_service(o.server, std::to_string(options.port).c_str());
    // Room for clients that connect at once (its default is 5: the others'
    // SYNs are dropped, and they come back seconds later).
    gst_rtsp_server_set_backlog(o.server, kListenBacklog);
    GstRTSPThreadPool* threads = gst_rtsp_server_get_thread_pool(o.server);
    gst_rtsp_thread_pool_set_max_threads(threads, kClientThreads);
    g_object_unref(threads);
    o.points = gst_rtsp_server_get_mount_points(o.server);
    if (!options.auth.empty()) {
        o.token = gst_rtsp_token_new(GST_RTSP_TOKEN_MEDIA_FACTORY_ROLE, G_TYPE_STRING, kRtspRole,
                                     nullptr);
        GstRTSPAuth* auth = MakeRtspAuth(&o.login, o.token);
        gst_rtsp_server_set_auth(o.server, auth);
        g_object_unref(auth);
    }
    o.mounts = std::make_unique<RtspMounts>(o.hub, o.points, o.token != nullptr);
    o.clients.Follow(o.server);
    o.Sync();
    o.listening = gst_rtsp_server_create_source(o.server, nullptr, &failure);
    if (!o.listening) {
        *error = "cannot listen for RTSP on " + options.address + ":" +
                 std::to_string(options.port) + ": " + (failure ? failure->message : "?");
        if (failure) g_error_free(failure);
        return false;
    }
    g_source_attach(o.listening, o.context);
    o.ticker = g_timeout_source_new(kSyncMs);
    g_source_set_callback(
        o.ticker,
        [](gpointer data) -> gboolean {
            static_cast<Impl*>(data)->Sync();
            return G_SOURCE_CONTINUE;
        },
        &o, nullptr);
    g_source_attach(o.ticker, o.context);
    thread_ = std::thread([loop = o.loop] { g_main_loop_run(loop); });
    return true;
}

uint16_t RtspOutlet::port() const {
    return impl_->server ? static_cast<uint16_t>(gst_rtsp_server_get_bound_port(impl_->server)) : 0;
}

void RtspOutlet::Stop() {
    Impl& o = *impl_;
    if (thread_.joinable()) {
        // The clients go on the loop's own thread, then the loop ends.
        GSource* closing = g_idle_source_new();
        g_source_set_callback(
            closing,
            [](gpointer data) -> gboolean {
                auto* impl = static_cast<Impl*>(data);
                gst_rtsp_server_client_filter(
                    impl->server,
                    [](GstRTSPServer*, GstRTSPClient*, gpointer) { return GST_RTSP_FILTER_REMOVE; },
                    nullptr);
                g_main_loop_quit(impl->loop);
                return G_SOURCE_REMOVE;
            },
            &o, nullptr);
        g_source_attach(closing, o.context);
        g_source_unref(closing);
        thread_.join();
    }
    for (GSource** source : {&o.ticker, &o.listening}) {
        if (*source) {
            g_source_destroy(*source);
            g_source_unref(*source);
            *source = nullptr;
        }
    }
    if (o.token) gst_rtsp_token_unref(o.token);
    o.token = nullptr;
    o.mounts.reset();
    if (o.points) g_object_unref(o.points);
    o.points = nullptr;
    if (o.server) g_object_unref(o.server);
    o.server = nullptr;
    if (o.loop) g_main_loop_unref(o.loop);
    o.loop = nullptr;
    if (o.context) g_main_context_unref(o.context);
    o.context = nullptr;
}
