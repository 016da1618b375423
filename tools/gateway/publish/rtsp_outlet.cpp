// Tiles over RTSP with gst-rtsp-server.
#include "gateway/publish/rtsp_outlet.h"

#include <gst/app/gstappsrc.h>
#include <gst/gst.h>
#include <gst/rtsp-server/rtsp-server.h>

#include <chrono>
#include <map>
#include <mutex>
#include <set>
#include <vector>

#include "gateway/guard/guess_limit.h"
#include "gateway/log/gateway_log.h"
#include "gateway/media/h264_units.h"
#include "gateway/guard/request_checks.h"
#include "gateway/hub/tile_hub.h"

#if defined(__SANITIZE_ADDRESS__)
// GLib's constructor allocates before main and never frees. Its frames keep
// no frame pointers, so the sanitizer's stacks end in g_malloc and cannot
// tell that allocation from GLib's others: all of GLib's are left out.
extern "C" const char* __lsan_default_suppressions() { return "leak:libglib-2.0.so\n"; }
// Nor is the list of what was left out any of the gateway's output.
extern "C" const char* __lsan_default_options() { return "print_suppressions=0"; }
#endif
#if defined(__SANITIZE_THREAD__)
// GLib and GStreamer are not built for the sanitizer, so it sees none of
// their own synchronisation (atomics, futexes): what they do among their
// threads is theirs to answer for.
extern "C" const char* __tsan_default_suppressions() {
    return "race:libglib-2.0.so\nrace:libgobject-2.0.so\nrace:libgio-2.0.so\nrace:libgst\n"
           "mutex:libglib-2.0.so\nmutex:libgobject-2.0.so\nmutex:libgst\n"
           "deadlock:libglib-2.0.so\ndeadlock:libgobject-2.0.so\ndeadlock:libgst\n"
           "called_from_lib:libglib-2.0.so\ncalled_from_lib:libgstreamer-1.0.so\n";
}
#endif

namespace {

using Clock = std::chrono::steady_clock;

// A media's appsrc that holds more than this (a pipeline that cannot keep
// up) gets nothing more until the next key frame.
constexpr guint64 kMaxQueuedBytes = 4u << 20;
// Every client of one tile shares its media; this many threads serve the
// clients' requests and sends, the main loop the rest. A media's start (an
// on-demand channel's opening) holds up the other clients of its thread.
constexpr int kClientThreads = 4;
// A connection that has not played within this is closed, so that idle
// ones cannot hold the outlet.
constexpr auto kPlayTime = std::chrono::seconds(10);
constexpr size_t kMaxClients = 1024;
constexpr int kListenBacklog = 1024;
constexpr int kMaxClientsPerAddress = 256;
constexpr guint kSyncMs = 500;  // the mounts follow the tiles, the deadlines are checked
constexpr int kSessionCleanupTicks = 4;
constexpr const char* kRole = "viewer";
// Outsiders can make many of these.
constexpr LogThrottle kWrongPasswordLines{"wrong passwords", 20, 2};
constexpr LogThrottle kRefusalLines{"refusals", 5, 1};
constexpr LogThrottle kPlayLines{"clients that play", 20, 5};
constexpr const char* kFeedKey = "gateway-feed";
// The host's access units as they come, stamped on arrival; the payloader
// sends the parameter sets with every key frame, so a client that joins
// a shared media decodes from the next one.
constexpr const char* kLaunch =
    "( appsrc name=src is-live=true do-timestamp=true format=time "
    "caps=video/x-h264,stream-format=byte-stream,alignment=au "
    "! h264parse ! rtph264pay name=pay0 pt=96 config-interval=-1 )";

// Hands a tile's access units to one media's appsrc.
class Feed : public UnitSubscriber {
public:
    explicit Feed(GstElement* appsrc) : appsrc_(GST_APP_SRC(gst_object_ref(appsrc))) {}
    ~Feed() override { End(); }
    // From a source's thread, under its tile's lock: appsrc only queues.
    void OnUnit(const AccessUnitPtr& unit) override {
        std::lock_guard<std::mutex> hold(lock_);
        if (!appsrc_ || (awaitKey_ && !unit->key)) return;
        if (gst_app_src_get_current_level_bytes(appsrc_) > kMaxQueuedBytes) {
            awaitKey_ = true;
            return;
        }
        // The first unit carries the parameter sets whatever it is, so that
        // the media starts at once (its description needs them) rather than
        // at the next key frame; its clients' decoders start there, as a
        // client that joins a running media does.
        const std::vector<uint8_t> head = unit->key || first_
                                              ? AnnexBExtradata(unit->sps, unit->pps)
                                              : std::vector<uint8_t>();
        first_ = false;
        GstBuffer* buffer = gst_buffer_new_allocate(nullptr, head.size() + unit->data.size(), nullptr);
        if (!buffer) return;
        gst_buffer_fill(buffer, 0, head.data(), head.size());
        gst_buffer_fill(buffer, head.size(), unit->data.data(), unit->data.size());
        if (!unit->key) GST_BUFFER_FLAG_SET(buffer, GST_BUFFER_FLAG_DELTA_UNIT);
        gst_app_src_push_buffer(appsrc_, buffer);
    }
    void End() {
        std::lock_guard<std::mutex> hold(lock_);
        if (appsrc_) gst_object_unref(appsrc_);
        appsrc_ = nullptr;
    }

private:
    std::mutex lock_;  // guards the rest
    GstAppSrc* appsrc_;
    bool first_ = true, awaitKey_ = false;  // after an overflow, the next key frame
};

}  // namespace

struct RtspOutlet::Impl {
    TileHub* hub;
    GuessLimit* guesses;
    std::string credentials;
    GMainContext* context = nullptr;
    GMainLoop* loop = nullptr;
    GstRTSPServer* server = nullptr;
    GstRTSPMountPoints* mounts = nullptr;
    GstRTSPToken* token = nullptr;
    GSource* listening = nullptr;
    GSource* ticker = nullptr;
    std::set<std::string> mounted;  // tile ids; the main loop's
    int ticks = 0;

    struct Client {
        std::string address, peer;
        Clock::time_point since;
        bool playing = false, refused = false;
    };
    std::mutex lock;  // guards clients and perAddress
    std::map<GstRTSPClient*, Client> clients;
    std::map<std::string, int> perAddress;

    void Sync();
};

namespace {

// A tile's mount: which tile its medias feed from.
struct Mount {
    RtspOutlet::Impl* impl;
    std::string id;
};

void DeleteMount(gpointer data, GClosure*) { delete static_cast<Mount*>(data); }
void DeleteFeed(gpointer data) { delete static_cast<std::shared_ptr<Feed>*>(data); }

// The last client left: the tile's units stop, and an on-demand channel
// closes after its linger.
void OnUnprepared(GstRTSPMedia* media, gpointer) {
    g_object_set_data(G_OBJECT(media), kFeedKey, nullptr);
}

// A media made for a tile's first client: its appsrc takes the tile's units.
void OnMediaConfigure(GstRTSPMediaFactory*, GstRTSPMedia* media, gpointer data) {
    const Mount* mount = static_cast<const Mount*>(data);
    GstElement* element = gst_rtsp_media_get_element(media);
    GstElement* appsrc = element ? gst_bin_get_by_name(GST_BIN(element), "src") : nullptr;
    const int tile = mount->impl->hub->FindTile(mount->id);
    if (appsrc && tile >= 0) {
        auto feed = std::make_shared<Feed>(appsrc);
        mount->impl->hub->SubscribeUnits(tile, feed);
        g_object_set_data_full(G_OBJECT(media), kFeedKey, new std::shared_ptr<Feed>(feed), DeleteFeed);
        g_signal_connect(media, "unprepared", G_CALLBACK(OnUnprepared), nullptr);
    }
    if (appsrc) gst_object_unref(appsrc);
    if (element) gst_object_unref(element);
}

std::string ClientPeer(GstRTSPClient* client, std::string* address) {
    GstRTSPConnection* connection = gst_rtsp_client_get_connection(client);
    const gchar* ip = connection ? gst_rtsp_connection_get_ip(connection) : nullptr;
    *address = ip ? ip : "";
    GSocket* socket = connection ? gst_rtsp_connection_get_read_socket(connection) : nullptr;
    GSocketAddress* remote = socket ? g_socket_get_remote_address(socket, nullptr) : nullptr;
    std::string peer;
    if (address->find(':') != std::string::npos) {
        peer.append("[").append(*address).append("]");
    } else {
        peer = *address;
    }
    if (remote && G_IS_INET_SOCKET_ADDRESS(remote)) {
        peer.append(":").append(
            std::to_string(g_inet_socket_address_get_port(G_INET_SOCKET_ADDRESS(remote))));
    }
    if (remote) g_object_unref(remote);
    return peer;
}

void OnClientClosed(GstRTSPClient* client, gpointer data) {
    auto* impl = static_cast<RtspOutlet::Impl*>(data);
    std::lock_guard<std::mutex> hold(impl->lock);
    const auto found = impl->clients.find(client);
    if (found == impl->clients.end()) return;
    if (--impl->perAddress[found->second.address] <= 0) impl->perAddress.erase(found->second.address);
    impl->clients.erase(found);
}

void OnPlayRequest(GstRTSPClient* client, GstRTSPContext* ctx, gpointer data) {
    auto* impl = static_cast<RtspOutlet::Impl*>(data);
    std::string peer;
    {
        std::lock_guard<std::mutex> hold(impl->lock);
        const auto found = impl->clients.find(client);
        if (found == impl->clients.end() || found->second.playing) return;
        found->second.playing = true;
        peer = found->second.peer;
    }
    const char* path = ctx && ctx->uri && ctx->uri->abspath ? ctx->uri->abspath : "?";
    GatewayLog("rtsp", kPlayLines, peer + " plays " + LogText(path));
}

// Counted at once; one over a budget is closed by the next Sync.
void OnClientConnected(GstRTSPServer*, GstRTSPClient* client, gpointer data) {
    auto* impl = static_cast<RtspOutlet::Impl*>(data);
    std::string address;
    const std::string peer = ClientPeer(client, &address);
    g_signal_connect(client, "closed", G_CALLBACK(OnClientClosed), impl);
    g_signal_connect(client, "play-request", G_CALLBACK(OnPlayRequest), impl);
    std::lock_guard<std::mutex> hold(impl->lock);
    RtspOutlet::Impl::Client& entry = impl->clients[client];
    entry.address = ClientKey(address);
    entry.peer = peer;
    entry.since = Clock::now();
    const int held = ++impl->perAddress[entry.address];
    if (impl->clients.size() > kMaxClients || held > kMaxClientsPerAddress) {
        entry.refused = true;
        GatewayLog("limit", kRefusalLines,
                   "RTSP " + peer + " closed: " +
                                (held > kMaxClientsPerAddress
                                     ? "client " + entry.address + " holds " +
                                           std::to_string(kMaxClientsPerAddress) + " connections"
                                     : "all " + std::to_string(kMaxClients) + " taken"));
    }
}

}  // namespace

// Basic authentication against the gateway's password, checked in constant
// time, and the HTTP server's guessing limit for wrong ones.
struct GatewayAuth {
    GstRTSPAuth parent;
    RtspOutlet::Impl* impl;
};
struct GatewayAuthClass {
    GstRTSPAuthClass parent_class;
};
G_DEFINE_TYPE(GatewayAuth, gateway_auth, GST_TYPE_RTSP_AUTH)

namespace {

// Leaves ctx->token null (a 401 with the challenge) unless the password is right.
gboolean Authenticate(GstRTSPAuth* auth, GstRTSPContext* ctx) {
    RtspOutlet::Impl* impl = reinterpret_cast<GatewayAuth*>(auth)->impl;
    ctx->token = nullptr;
    gchar* header = nullptr;
    gst_rtsp_message_get_header(ctx->request, GST_RTSP_HDR_AUTHORIZATION, &header, 0);
    std::string user, address;
    const Credentials given = CheckCredentials(header ? header : "", impl->credentials, &user);
    if (given == Credentials::kNone) return TRUE;
    const std::string peer = ClientPeer(ctx->client, &address);
    const std::string client = ClientKey(address);
    const auto now = Clock::now();
    if (!impl->guesses->MayGuess(client, now)) return TRUE;
    if (given == Credentials::kGood) {
        impl->guesses->Right(client, now);
        ctx->token = impl->token;
        return TRUE;
    }
    impl->guesses->Wrong(client, peer, now);
    GatewayLog("login", kWrongPasswordLines,
               "wrong password for user \"" + LogText(user, 64) + "\" from " + peer + " (RTSP)");
    return TRUE;
}

}  // namespace

static void gateway_auth_class_init(GatewayAuthClass* klass) {
    GST_RTSP_AUTH_CLASS(klass)->authenticate = Authenticate;
}
static void gateway_auth_init(GatewayAuth* auth) { auth->impl = nullptr; }

// On the main loop: a mount for every tile, none for a removed one; closes
// the connections over a budget or past their deadline; ends timed-out
// sessions.
void RtspOutlet::Impl::Sync() {
    std::set<std::string> ids;
    for (const std::string& id : hub->Ids()) ids.insert(id);
    for (const std::string& id : ids) {
        if (mounted.count(id) != 0) continue;
        GstRTSPMediaFactory* factory = gst_rtsp_media_factory_new();
        gst_rtsp_media_factory_set_launch(factory, kLaunch);
        gst_rtsp_media_factory_set_shared(factory, TRUE);
        gst_rtsp_media_factory_set_protocols(
            factory, static_cast<GstRTSPLowerTrans>(GST_RTSP_LOWER_TRANS_TCP | GST_RTSP_LOWER_TRANS_UDP));
        if (token) {
            gst_rtsp_media_factory_add_role(factory, kRole, GST_RTSP_PERM_MEDIA_FACTORY_ACCESS,
                                            G_TYPE_BOOLEAN, TRUE, GST_RTSP_PERM_MEDIA_FACTORY_CONSTRUCT,
                                            G_TYPE_BOOLEAN, TRUE, nullptr);
        }
        g_signal_connect_data(factory, "media-configure", G_CALLBACK(OnMediaConfigure),
                              new Mount{this, id}, DeleteMount, GConnectFlags(0));
        gst_rtsp_mount_points_add_factory(mounts, ("/" + id).c_str(), factory);
        mounted.insert(id);
    }
    for (auto it = mounted.begin(); it != mounted.end();) {
        if (ids.count(*it) != 0) {
            ++it;
            continue;
        }
        gst_rtsp_mount_points_remove_factory(mounts, ("/" + *it).c_str());
        it = mounted.erase(it);
    }
    gst_rtsp_server_client_filter(
        server,
        [](GstRTSPServer*, GstRTSPClient* client, gpointer data) {
            auto* impl = static_cast<Impl*>(data);
            std::lock_guard<std::mutex> hold(impl->lock);
            const auto found = impl->clients.find(client);
            if (found == impl->clients.end()) return GST_RTSP_FILTER_KEEP;
            const Client& c = found->second;
            const bool late = !c.playing && Clock::now() - c.since > kPlayTime;
            if (late && !c.refused) {
                GatewayLog("limit", kRefusalLines,
                           "RTSP " + c.peer + " closed: it did not play within " +
                               std::to_string(kPlayTime.count()) + " s");
            }
            return c.refused || late ? GST_RTSP_FILTER_REMOVE : GST_RTSP_FILTER_KEEP;
        },
        this);
    if (++ticks % kSessionCleanupTicks == 0) {
        GstRTSPSessionPool* pool = gst_rtsp_server_get_session_pool(server);
        gst_rtsp_session_pool_cleanup(pool);
        g_object_unref(pool);
    }
}

RtspOutlet::RtspOutlet(TileHub* hub, GuessLimit* guesses) : impl_(std::make_unique<Impl>()) {
    impl_->hub = hub;
    impl_->guesses = guesses;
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
    o.credentials = options.auth;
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
    o.mounts = gst_rtsp_server_get_mount_points(o.server);
    if (!options.auth.empty()) {
        auto* auth = static_cast<GatewayAuth*>(g_object_new(gateway_auth_get_type(), nullptr));
        auth->impl = &o;
        o.token = gst_rtsp_token_new(GST_RTSP_TOKEN_MEDIA_FACTORY_ROLE, G_TYPE_STRING, kRole, nullptr);
        gst_rtsp_server_set_auth(o.server, GST_RTSP_AUTH(auth));
        g_object_unref(auth);
    }
    g_signal_connect(o.server, "client-connected", G_CALLBACK(OnClientConnected), &o);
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
    if (o.mounts) g_object_unref(o.mounts);
    o.mounts = nullptr;
    if (o.server) g_object_unref(o.server);
    o.server = nullptr;
    if (o.loop) g_main_loop_unref(o.loop);
    o.loop = nullptr;
    if (o.context) g_main_context_unref(o.context);
    o.context = nullptr;
}
