// Pushing to a media server.
#include "gateway/publisher.h"

#include <cstdio>

#include "gateway/h264_units.h"
#include "gateway/muxer.h"

namespace {

// Carries one tile's access units to a media server without making the thread that delivers them
// wait for the network. OnUnit queues on the caller's thread; Run, on the thread Start makes,
// takes one unit at a time and opens, writes and closes the muxer with mutex_ released. An
// overflow or a failed write empties the queue and sets awaitKey_, so sending resumes at a key
// frame. Run ends on the shared stop flag or on ended_, which Stop sets for this push alone.
constexpr size_t kMaxQueuedBytes = 4u << 20;
constexpr auto kIoLimit = std::chrono::milliseconds(5000);
constexpr auto kBackoffFirst = std::chrono::milliseconds(500);
constexpr auto kBackoffLast = std::chrono::milliseconds(8000);
// Bounds the wait in Run, so a flag raised without a notify is still seen within 250 ms.
constexpr auto kPoll = std::chrono::milliseconds(250);

}  // namespace

std::string PublishUrl(const std::string& pattern, const std::string& channel) {
    static const std::string kField = "{channel}";
    std::string url = pattern;
    for (size_t at = url.find(kField); at != std::string::npos; at = url.find(kField, at)) {
        url.replace(at, kField.size(), channel);
        // Goes past the inserted id, so an id that itself holds the field is not expanded again:
        // in "live/{channel}" with "12" the field is found at 5 and the search resumes at 7.
        at += channel.size();
    }
    return url;
}

Publisher::Publisher(std::string url, const std::atomic<bool>* stop)
    : url_(std::move(url)), stop_(stop) {}

Publisher::~Publisher() { Join(); }

void Publisher::Start() {
    thread_ = std::thread([this] { Run(); });
}

void Publisher::Stop() {
    ended_ = true;
    Join();
}

// Raises no flag itself: with the thread running it returns once *stop_ or ended_ is set.
void Publisher::Join() {
    wake_.notify_all();
    if (thread_.joinable()) thread_.join();
}

void Publisher::OnUnit(const AccessUnitPtr& unit) {
    std::lock_guard<std::mutex> hold(mutex_);
    if (queuedBytes_ + unit->data.size() > kMaxQueuedBytes) {
        // The server does not keep up: start again at the next key frame.
        queue_.clear();
        queuedBytes_ = 0;
        awaitKey_ = true;
    }
    // Frames after a gap refer to dropped ones, so they are skipped up to a key frame.
    if (awaitKey_ && !unit->key) return;
    awaitKey_ = false;
    queue_.push_back(unit);
    queuedBytes_ += unit->data.size();
    wake_.notify_one();
}

void Publisher::Run() {
    Muxer muxer;
    std::vector<uint8_t> sps, pps;
    int64_t originUs = -1;
    auto backoff = kBackoffFirst;
    auto retryAt = std::chrono::steady_clock::now();
    while (!*stop_ && !ended_) {
        AccessUnitPtr unit;
        {
            std::unique_lock<std::mutex> hold(mutex_);
            wake_.wait_for(hold, kPoll, [this] { return !queue_.empty() || *stop_ || ended_; });
            if (queue_.empty()) continue;
            unit = queue_.front();
            queue_.pop_front();
            queuedBytes_ -= unit->data.size();
        }
        // New parameters of the same size (a new rate) travel in-band with
        // the key frame; a new size needs a new stream.
        if (muxer.open() && unit->key && (unit->sps != sps || unit->pps != pps)) {
            int width = 0, height = 0, newWidth = 0, newHeight = 0;
            if (!SpsPictureSize(sps, &width, &height) ||
                !SpsPictureSize(unit->sps, &newWidth, &newHeight) || width != newWidth ||
                height != newHeight) {
                muxer.Close();
            } else {
                sps = unit->sps;
                pps = unit->pps;
            }
        }
        if (!muxer.open()) {
            // Units that come during the back-off are taken and dropped here, and the stream
            // starts at the first key frame after retryAt, whose parameters open it.
            if (!unit->key || std::chrono::steady_clock::now() < retryAt) continue;
            std::string error;
            if (!muxer.OpenUrl(url_, unit->sps, unit->pps, kIoLimit, &error)) {
                std::printf("publish %s: %s\n", url_.c_str(), error.c_str());
                std::fflush(stdout);
                retryAt = std::chrono::steady_clock::now() + backoff;
                // Doubled after retryAt is set, so the waits run 500, 1000, 2000, 4000, then 8000
                // ms.
                backoff = std::min<std::chrono::milliseconds>(backoff * 2, kBackoffLast);
                continue;
            }
            std::printf("publish %s: connected\n", url_.c_str());
            std::fflush(stdout);
            sps = unit->sps;
            pps = unit->pps;
            // Each connection's timestamps start at 0.
            originUs = unit->timeUs;
        }
        std::string error;
        std::vector<uint8_t> data;
        if (unit->key) {
            data = AnnexBExtradata(unit->sps, unit->pps);
            data.insert(data.end(), unit->data.begin(), unit->data.end());
        }
        if (!muxer.Write(unit->key ? data : unit->data, unit->key, unit->timeUs - originUs, 40000,
                         nullptr, &error)) {
            std::printf("publish %s: %s\n", url_.c_str(), error.c_str());
            std::fflush(stdout);
            muxer.Close();
            retryAt = std::chrono::steady_clock::now() + backoff;
            backoff = std::min<std::chrono::milliseconds>(backoff * 2, kBackoffLast);
            std::lock_guard<std::mutex> hold(mutex_);
            awaitKey_ = true;
            queue_.clear();
            queuedBytes_ = 0;
            continue;
        }
        // A written unit resets the wait, a mere connect does not.
        backoff = kBackoffFirst;
    }
    muxer.Close();
}
