// Access units into an appsrc.
#include "gateway/publish/rtsp_feed.h"

#include <vector>

#include "gateway/media/h264_units.h"

namespace {

// A media's appsrc that holds more than this (a pipeline that cannot keep
// up) gets nothing more until the next key frame.
constexpr guint64 kMaxQueuedBytes = 4u << 20;

}  // namespace

RtspFeed::RtspFeed(GstElement* appsrc) : appsrc_(GST_APP_SRC(gst_object_ref(appsrc))) {}

RtspFeed::~RtspFeed() { End(); }

void RtspFeed::OnUnit(const AccessUnitPtr& unit) {
    MutexLock hold(lock_);
    if (!appsrc_ || (awaitKey_ && !unit->key)) return;
    if (gst_app_src_get_current_level_bytes(appsrc_) > kMaxQueuedBytes) {
        awaitKey_ = true;
        return;
    }
    awaitKey_ = false;
    // The first unit carries the parameter sets whatever it is, so that
    // the media starts at once (its description needs them) rather than
    // at the next key frame; its clients' decoders start there, as a
    // client that joins a running media does.
    const std::vector<uint8_t> head =
        unit->key || first_ ? AnnexBExtradata(unit->sps, unit->pps) : std::vector<uint8_t>();
    first_ = false;
    GstBuffer* buffer = gst_buffer_new_allocate(nullptr, head.size() + unit->data.size(), nullptr);
    if (!buffer) return;
    gst_buffer_fill(buffer, 0, head.data(), head.size());
    gst_buffer_fill(buffer, head.size(), unit->data.data(), unit->data.size());
    if (!unit->key) GST_BUFFER_FLAG_SET(buffer, GST_BUFFER_FLAG_DELTA_UNIT);
    gst_app_src_push_buffer(appsrc_, buffer);
}

void RtspFeed::End() {
    MutexLock hold(lock_);
    if (appsrc_) gst_object_unref(appsrc_);
    appsrc_ = nullptr;
}
