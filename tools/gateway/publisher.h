// The media-server outlet: pushes one tile's frames to a URL (FLV over
// RTMP, or RTSP push) with libavformat, on a thread of its own behind a bounded queue, and
// reconnects with a bounded back-off when the server goes away.
#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "gateway/tile_hub.h"

class Publisher : public UnitSubscriber, public std::enable_shared_from_this<Publisher> {
public:
    Publisher(std::string url, const std::atomic<bool>* stop);
    ~Publisher() override;
    void Start();
    // Ends the push (its tile is gone) and waits for the thread.
    void Stop();
    void Join();

    // From a source's thread, under the hub's lock: only queue.
    void OnUnit(const AccessUnitPtr& unit) override;

private:
    void Run();

    std::string url_;
    const std::atomic<bool>* stop_;
    std::atomic<bool> ended_{false};
    std::thread thread_;
    std::mutex mutex_;  // guards queue_, queuedBytes_, awaitKey_
    std::condition_variable wake_;
    std::deque<AccessUnitPtr> queue_;
    size_t queuedBytes_ = 0;
    bool awaitKey_ = true;
};

// The URL for a channel: every "{channel}" replaced by its id.
std::string PublishUrl(const std::string& pattern, const std::string& channel);
