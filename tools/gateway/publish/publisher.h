// The media-server outlet: pushes one tile's frames to a URL (FLV over
// RTMP, or RTSP push) with libavformat, on a thread of its own behind a
// bounded queue, and reconnects with a bounded back-off when the server goes
// away. An RTMP push starts once a few frames tell the stream's frame rate,
// which goes into its metadata; a second thread checks every few seconds
// that the server still shows the stream to a new player, and has the push
// reconnect when it does not (a server reloaded under it).
#pragma once

#include <atomic>
#include <deque>
#include <memory>
#include <string>
#include <thread>

#include "common/mutex.h"
#include "gateway/hub/tile_hub.h"

class Publisher : public UnitSubscriber, public std::enable_shared_from_this<Publisher> {
public:
    Publisher(std::string url, const std::atomic<bool>* stop);
    ~Publisher() override;
    void Start();
    // Ends the push (its tile is gone) and waits for the thread.
    void Stop();
    void Join();

    // From a source's thread, under its tile's lock: only queue.
    void OnUnit(const AccessUnitPtr& unit) override EXCLUDES(mutex_);

private:
    struct Push;
    // The push thread: each unit from the queue, by step.
    void Run();
    AccessUnitPtr NextUnit() EXCLUDES(mutex_);
    void NoteKeyFrame(Push* push, const AccessUnit& unit);
    void LeaveUnseenPush(Push* push);
    void FollowParameters(Push* push, const AccessUnit& unit);
    bool Write(Push* push, const AccessUnit& unit);
    void Fail(Push* push, const std::string& why) EXCLUDES(mutex_);
    void Gather(Push* push, const AccessUnitPtr& unit);
    void Connect(Push* push);
    // The checker thread.
    void Check();

    std::string url_;
    const std::atomic<bool>* stop_;
    std::atomic<bool> ended_{false};
    std::thread thread_, checker_;
    // The push's connection count, and the one the checker found unseen.
    std::atomic<uint64_t> pushes_{0}, unseen_{0};
    std::atomic<bool> pushing_{false};
    std::atomic<int64_t> keyIntervalUs_{0};  // between the last two key frames
    Mutex mutex_;
    CondVar wake_;
    std::deque<AccessUnitPtr> queue_ GUARDED_BY(mutex_);
    size_t queuedBytes_ GUARDED_BY(mutex_) = 0;
    bool awaitKey_ GUARDED_BY(mutex_) = true;
};

// The URL for a channel: every "{channel}" replaced by its id.
std::string PublishUrl(const std::string& pattern, const std::string& channel);
