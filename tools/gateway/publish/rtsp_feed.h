// One RTSP media's feed: a tile's access units pushed into the media's
// appsrc as they come, from the first with the parameter sets in front, and
// after an overflow (a pipeline that cannot keep up) from the next key
// frame. The hub calls it under its tile's lock; its own lock guards the
// appsrc and what it knows of the stream.
#pragma once

#include <gst/app/gstappsrc.h>
#include <gst/gst.h>

#include "common/mutex.h"
#include "gateway/hub/tile_hub.h"

class RtspFeed : public UnitSubscriber {
public:
    // Holds a reference to the appsrc until End.
    explicit RtspFeed(GstElement* appsrc);
    ~RtspFeed() override;
    // appsrc only queues.
    void OnUnit(const AccessUnitPtr& unit) override EXCLUDES(lock_);
    // The media is gone: nothing more is pushed.
    void End() EXCLUDES(lock_);

private:
    Mutex lock_;
    GstAppSrc* appsrc_ GUARDED_BY(lock_);
    bool first_ GUARDED_BY(lock_) = true;
    bool awaitKey_ GUARDED_BY(lock_) = false;  // after an overflow, the next key frame
};
