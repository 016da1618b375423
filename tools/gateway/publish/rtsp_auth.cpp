// The RTSP outlet's basic authentication.
#include "gateway/publish/rtsp_auth.h"

#include <chrono>

#include "gateway/guard/guess_limit.h"
#include "gateway/guard/request_checks.h"
#include "gateway/log/gateway_log.h"
#include "gateway/publish/rtsp_clients.h"

// The parent must stay the first member: GObject and the cast in Authenticate treat a GstRTSPAuth
// pointer as a pointer to this struct. Both other fields are borrowed and not released here.
struct GatewayAuth {
    GstRTSPAuth parent;
    const RtspLogin* login;
    GstRTSPToken* token;
};
struct GatewayAuthClass {
    GstRTSPAuthClass parent_class;
};
// Generates gateway_auth_get_type and expects functions named gateway_auth_init and
// gateway_auth_class_init, so those names cannot change on their own.
G_DEFINE_TYPE(GatewayAuth, gateway_auth, GST_TYPE_RTSP_AUTH)

namespace {

// Outsiders can make many of these.
constexpr LogThrottle kWrongPasswordLines{"wrong passwords", 20, 2};

// Leaves ctx->token null (a 401 with the challenge) unless the password is right.
gboolean Authenticate(GstRTSPAuth* auth, GstRTSPContext* ctx) {
    const GatewayAuth* self = reinterpret_cast<GatewayAuth*>(auth);
    ctx->token = nullptr;
    gchar* header = nullptr;
    gst_rtsp_message_get_header(ctx->request, GST_RTSP_HDR_AUTHORIZATION, &header, 0);
    std::string user, address;
    const Credentials given =
        CheckCredentials(header ? header : "", self->login->credentials, &user);
    // RTSP clients commonly send their first request without a password and wait for the
    // challenge, so this neither counts as a guess nor is logged.
    if (given == Credentials::kNone) return TRUE;
    const std::string peer = RtspClientPeer(ctx->client, &address);
    const std::string client = ClientKey(address);
    const auto now = std::chrono::steady_clock::now();
    GuessLimit* guesses = self->login->guesses;
    // Asked before the verdict is used: while a client is held off, even the right password gets
    // no token.
    if (!guesses->MayGuess(client, now)) return TRUE;
    if (given == Credentials::kGood) {
        guesses->Right(client, now);
        ctx->token = self->token;
        return TRUE;
    }
    guesses->Wrong(client, peer, now);
    GatewayLog("login", kWrongPasswordLines,
               "wrong password for user \"" + LogText(user, 64) + "\" from " + peer + " (RTSP)");
    return TRUE;
}

}  // namespace

// Only authenticate is replaced; the base class keeps its other methods, the access check among
// them.
static void gateway_auth_class_init(GatewayAuthClass* klass) {
    GST_RTSP_AUTH_CLASS(klass)->authenticate = Authenticate;
}
// Runs inside g_object_new, before MakeRtspAuth fills in the fields.
static void gateway_auth_init(GatewayAuth* auth) {
    auth->login = nullptr;
    auth->token = nullptr;
}

// The caller owns the returned reference.
GstRTSPAuth* MakeRtspAuth(const RtspLogin* login, GstRTSPToken* token) {
    auto* auth = static_cast<GatewayAuth*>(g_object_new(gateway_auth_get_type(), nullptr));
    auth->login = login;
    auth->token = token;
    return GST_RTSP_AUTH(auth);
}
