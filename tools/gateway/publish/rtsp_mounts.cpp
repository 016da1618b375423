// Mount points that follow the tiles.
#include "gateway/publish/rtsp_mounts.h"

#include <memory>

#include "gateway/hub/tile_hub.h"
#include "gateway/publish/rtsp_feed.h"

namespace {

constexpr const char* kFeedKey = "gateway-feed";
// The host's access units as they come, stamped on arrival; the payloader
// sends the parameter sets with every key frame, so a client that joins
// a shared media decodes from the next one.
constexpr const char* kLaunch =
    "( appsrc name=src is-live=true do-timestamp=true format=time "
    "caps=video/x-h264,stream-format=byte-stream,alignment=au "
    "! h264parse ! rtph264pay name=pay0 pt=96 config-interval=-1 )";

// A tile's mount: which tile its medias feed from.
struct Mount {
    TileHub* hub;
    std::string id;
};

void DeleteMount(gpointer data, GClosure*) { delete static_cast<Mount*>(data); }
void DeleteFeed(gpointer data) { delete static_cast<std::shared_ptr<RtspFeed>*>(data); }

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
    const int tile = mount->hub->FindTile(mount->id);
    if (appsrc && tile >= 0) {
        auto feed = std::make_shared<RtspFeed>(appsrc);
        mount->hub->SubscribeUnits(tile, feed);
        g_object_set_data_full(G_OBJECT(media), kFeedKey, new std::shared_ptr<RtspFeed>(feed),
                               DeleteFeed);
        g_signal_connect(media, "unprepared", G_CALLBACK(OnUnprepared), nullptr);
    }
    if (appsrc) gst_object_unref(appsrc);
    if (element) gst_object_unref(element);
}

}  // namespace

void RtspMounts::Sync() {
    std::set<std::string> ids;
    for (const std::string& id : hub_->Ids()) ids.insert(id);
    for (const std::string& id : ids) {
        if (mounted_.count(id) != 0) continue;
        GstRTSPMediaFactory* factory = gst_rtsp_media_factory_new();
        gst_rtsp_media_factory_set_launch(factory, kLaunch);
        gst_rtsp_media_factory_set_shared(factory, TRUE);
        gst_rtsp_media_factory_set_protocols(
            factory,
            static_cast<GstRTSPLowerTrans>(GST_RTSP_LOWER_TRANS_TCP | GST_RTSP_LOWER_TRANS_UDP));
        if (roles_) {
            gst_rtsp_media_factory_add_role(
                factory, kRtspRole, GST_RTSP_PERM_MEDIA_FACTORY_ACCESS, G_TYPE_BOOLEAN, TRUE,
                GST_RTSP_PERM_MEDIA_FACTORY_CONSTRUCT, G_TYPE_BOOLEAN, TRUE, nullptr);
        }
        g_signal_connect_data(factory, "media-configure", G_CALLBACK(OnMediaConfigure),
                              new Mount{hub_, id}, DeleteMount, GConnectFlags(0));
        gst_rtsp_mount_points_add_factory(points_, ("/" + id).c_str(), factory);
        mounted_.insert(id);
    }
    for (auto it = mounted_.begin(); it != mounted_.end();) {
        if (ids.count(*it) != 0) {
            ++it;
            continue;
        }
        gst_rtsp_mount_points_remove_factory(points_, ("/" + *it).c_str());
        it = mounted_.erase(it);
    }
}
