// The RTSP outlet's feed into a media's appsrc, in a pipeline of its own:
// what reaches the sink when the pipeline keeps up, and when it has fallen
// more than the feed's bound behind.
#include <gst/app/gstappsrc.h>
#include <gst/gst.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "gateway/publish/rtsp_feed.h"

namespace {

constexpr size_t kUnitBytes = 1u << 20;
constexpr auto kWaitLimit = std::chrono::seconds(10);

// What the sink was handed: each buffer's size, and whether it was a key frame.
struct Seen {
    std::mutex lock;
    std::vector<std::pair<size_t, bool>> buffers;
};

// The buffer is read through GStreamer's own calls: it came from the
// feed's thread through the pipeline's queue, whose synchronisation the
// thread sanitizer cannot see, so a read of its fields here would look
// like a race with the feed's writes.
void OnHandoff(GstElement*, GstBuffer* buffer, GstPad*, gpointer data) {
    auto* seen = static_cast<Seen*>(data);
    std::lock_guard<std::mutex> hold(seen->lock);
    seen->buffers.emplace_back(gst_buffer_get_size(buffer),
                               !gst_buffer_has_flags(buffer, GST_BUFFER_FLAG_DELTA_UNIT));
}

AccessUnitPtr Unit(bool key, size_t bytes, uint8_t fill) {
    auto unit = std::make_shared<AccessUnit>();
    unit->key = key;
    unit->timeUs = 0;
    unit->sps = {0x67, 0x42, 0xc0, 0x0d};
    unit->pps = {0x68, 0xce, 0x3c, 0x80};
    unit->data.assign(bytes, fill);
    return unit;
}

template <typename Condition>
bool WaitFor(Condition condition) {
    const auto until = std::chrono::steady_clock::now() + kWaitLimit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

class RtspFeedTest : public ::testing::Test {
protected:
    void SetUp() override {
        gst_init(nullptr, nullptr);
        pipeline_ = gst_parse_launch(
            "appsrc name=src ! fakesink name=sink sync=false "
            "signal-handoffs=true",
            nullptr);
        ASSERT_NE(pipeline_, nullptr);
        appsrc_ = gst_bin_get_by_name(GST_BIN(pipeline_), "src");
        GstElement* sink = gst_bin_get_by_name(GST_BIN(pipeline_), "sink");
        g_signal_connect(sink, "handoff", G_CALLBACK(OnHandoff), &seen_);
        gst_object_unref(sink);
    }
    void TearDown() override {
        feed_.reset();
        if (appsrc_) gst_object_unref(appsrc_);
        if (pipeline_) {
            gst_element_set_state(pipeline_, GST_STATE_NULL);
            gst_object_unref(pipeline_);
        }
    }
    size_t Queued() const { return gst_app_src_get_current_level_bytes(GST_APP_SRC(appsrc_)); }
    std::vector<std::pair<size_t, bool>> Buffers() {
        std::lock_guard<std::mutex> hold(seen_.lock);
        return seen_.buffers;
    }

    GstElement* pipeline_ = nullptr;
    GstElement* appsrc_ = nullptr;
    Seen seen_;
    std::shared_ptr<RtspFeed> feed_;
};

TEST_F(RtspFeedTest, AfterFallingBehindItGoesOnFromTheNextKeyFrame) {
    feed_ = std::make_shared<RtspFeed>(appsrc_);
    // Paused, the sink holds its first buffer and the rest queue in the appsrc.
    gst_element_set_state(pipeline_, GST_STATE_PAUSED);
    feed_->OnUnit(Unit(true, kUnitBytes, 1));
    size_t pushed = 1;
    while (Queued() <= (4u << 20)) {
        feed_->OnUnit(Unit(false, kUnitBytes, 2));
        ++pushed;
    }
    // Over the bound: these go, up to the next key frame.
    feed_->OnUnit(Unit(false, kUnitBytes, 3));
    feed_->OnUnit(Unit(false, kUnitBytes, 3));
    gst_element_set_state(pipeline_, GST_STATE_PLAYING);
    ASSERT_TRUE(WaitFor([&] { return Buffers().size() == pushed && Queued() == 0; }));
    feed_->OnUnit(Unit(false, 100, 4));
    feed_->OnUnit(Unit(true, 200, 5));
    feed_->OnUnit(Unit(false, 300, 6));
    feed_->OnUnit(Unit(false, 400, 7));
    ASSERT_TRUE(WaitFor([&] { return Buffers().size() == pushed + 3; }))
        << "the frames after the key frame never came";

    const auto buffers = Buffers();
    const size_t head = 2 * 4 + 8;  // the parameter sets with their start codes
    EXPECT_EQ(buffers.front(), std::make_pair(head + kUnitBytes, true));
    for (size_t i = 1; i < pushed; ++i) EXPECT_EQ(buffers[i], std::make_pair(kUnitBytes, false));
    EXPECT_EQ(buffers[pushed], std::make_pair(head + 200, true));
    EXPECT_EQ(buffers[pushed + 1], std::make_pair(size_t{300}, false));
    EXPECT_EQ(buffers[pushed + 2], std::make_pair(size_t{400}, false));
}

}  // namespace
