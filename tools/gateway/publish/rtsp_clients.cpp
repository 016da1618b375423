// The RTSP outlet's bounds on its clients.
#include "gateway/publish/rtsp_clients.h"

#include "gateway/guard/request_checks.h"
#include "gateway/log/gateway_log.h"

namespace {

using Clock = std::chrono::steady_clock;

// A connection that has not played within this is closed, so that idle
// ones cannot hold the outlet.
constexpr auto kPlayTime = std::chrono::seconds(10);
constexpr size_t kMaxClients = 1024;
// A quarter of the total, so it takes at least four addresses to fill the outlet.
constexpr int kMaxClientsPerAddress = 256;
// Outsiders can make many of these.
constexpr LogThrottle kRefusalLines{"refusals", 5, 1};
constexpr LogThrottle kPlayLines{"clients that play", 20, 5};

}  // namespace

// An IPv6 address is bracketed so that its colons stay apart from the port's. Without a remote
// socket address the peer is written without a port, and without a connection both strings end up
// empty.
std::string RtspClientPeer(GstRTSPClient* client, std::string* address) {
    GstRTSPConnection* connection = gst_rtsp_client_get_connection(client);
    const gchar* ip = connection ? gst_rtsp_connection_get_ip(connection) : nullptr;
    *address = ip ? ip : "";
    GSocket* socket = connection ? gst_rtsp_connection_get_read_socket(connection) : nullptr;
    // This call returns a reference of our own, released below; the connection and its read socket
    // are borrowed.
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

// Only new connections are hooked here; Count hooks each client's own signals.
void RtspClients::Follow(GstRTSPServer* server) {
    g_signal_connect(server, "client-connected", G_CALLBACK(OnConnected), this);
}

void RtspClients::OnConnected(GstRTSPServer*, GstRTSPClient* client, gpointer data) {
    static_cast<RtspClients*>(data)->Count(client);
}

void RtspClients::OnClosed(GstRTSPClient* client, gpointer data) {
    static_cast<RtspClients*>(data)->Forget(client);
}

void RtspClients::OnPlayRequest(GstRTSPClient* client, GstRTSPContext* context, gpointer data) {
    static_cast<RtspClients*>(data)->Played(client, context);
}

// Counted at once; one over a bound is closed by the next CloseRefused.
void RtspClients::Count(GstRTSPClient* client) {
    std::string address;
    const std::string peer = RtspClientPeer(client, &address);
    g_signal_connect(client, "closed", G_CALLBACK(OnClosed), this);
    g_signal_connect(client, "play-request", G_CALLBACK(OnPlayRequest), this);
    MutexLock hold(lock_);
    Client& entry = clients_[client];
    // The key is stored with the entry so that Forget lowers the same counter that is raised here.
    entry.address = ClientKey(address);
    entry.peer = peer;
    entry.since = Clock::now();
    // A refused connection counts too, until its closed signal reaches Forget. The 257th from one
    // address makes this 257, over 256, and is refused; the 256th is still accepted.
    const int held = ++perAddress_[entry.address];
    if (clients_.size() > kMaxClients || held > kMaxClientsPerAddress) {
        entry.refused = true;
        GatewayLog("limit", kRefusalLines,
                   "RTSP " + peer + " closed: " +
                       (held > kMaxClientsPerAddress
                            ? "client " + entry.address + " holds " +
                                  std::to_string(kMaxClientsPerAddress) + " connections"
                            : "all " + std::to_string(kMaxClients) + " taken"));
    }
}

void RtspClients::Forget(GstRTSPClient* client) {
    MutexLock hold(lock_);
    const auto found = clients_.find(client);
    if (found == clients_.end()) return;
    // Lowered before the entry is erased, since the address is read from it. A counter that
    // reaches zero is dropped, so the map holds only addresses with open connections.
    if (--perAddress_[found->second.address] <= 0) perAddress_.erase(found->second.address);
    clients_.erase(found);
}

// Only the first play request gets past the check: it lifts the time limit for good and is the one
// logged. Later ones, such as a resume after a pause, return early.
void RtspClients::Played(GstRTSPClient* client, GstRTSPContext* context) {
    std::string peer;
    {
        MutexLock hold(lock_);
        const auto found = clients_.find(client);
        if (found == clients_.end() || found->second.playing) return;
        found->second.playing = true;
        // Copied under the lock, because the entry may be erased by another thread once the lock
        // is released.
        peer = found->second.peer;
    }
    const char* path =
        context && context->uri && context->uri->abspath ? context->uri->abspath : "?";
    GatewayLog("rtsp", kPlayLines, peer + " plays " + LogText(path));
}

bool RtspClients::Refused(GstRTSPClient* client) {
    MutexLock hold(lock_);
    const auto found = clients_.find(client);
    if (found == clients_.end()) return false;
    const Client& c = found->second;
    // Strictly more than the limit: at exactly 10 s a connection may still play, and one that has
    // played is never late.
    const bool late = !c.playing && Clock::now() - c.since > kPlayTime;
    // A connection over a bound was already logged by Count, so it gets no second line for being
    // late.
    if (late && !c.refused) {
        GatewayLog("limit", kRefusalLines,
                   "RTSP " + c.peer + " closed: it did not play within " +
                       std::to_string(kPlayTime.count()) + " s");
    }
    return c.refused || late;
}

// The lambda captures nothing, as a C callback requires, and gets the table through the data
// pointer. Refused releases the lock before the library acts on the answer, so a closed signal set
// off by the removal can take it in Forget. The filter returns only clients answered with REF, so
// there is no list to free.
void RtspClients::CloseRefused(GstRTSPServer* server) {
    gst_rtsp_server_client_filter(
        server,
        [](GstRTSPServer*, GstRTSPClient* client, gpointer data) {
            return static_cast<RtspClients*>(data)->Refused(client) ? GST_RTSP_FILTER_REMOVE
                                                                    : GST_RTSP_FILTER_KEEP;
        },
        this);
}
