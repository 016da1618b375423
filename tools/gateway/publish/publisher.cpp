// Pushing to a media server.
#include "gateway/publish/publisher.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <vector>

#include "gateway/log/gateway_log.h"
#include "gateway/media/h264_units.h"
#include "gateway/media/muxer.h"
#include "gateway/publish/stream_probe.h"

namespace {

constexpr size_t kMaxQueuedBytes = 4u << 20;
constexpr auto kIoLimit = std::chrono::milliseconds(5000);
constexpr auto kBackoffFirst = std::chrono::milliseconds(500);
constexpr auto kBackoffLast = std::chrono::milliseconds(8000);
constexpr auto kPoll = std::chrono::milliseconds(250);
// The frames that tell the rate before a push starts: a fraction of a
// second at any usual rate.
constexpr size_t kRateFrames = 10;
constexpr int64_t kRateSpanUs = 1000000;
// How often the checker looks for the stream as a player, and how long it
// waits: a server that starts players at a key frame (nginx's wait_key)
// sends nothing before the next one, so twice the key frame interval.
constexpr auto kCheckEvery = std::chrono::seconds(5);
constexpr int64_t kCheckLeastUs = 3000000;
constexpr int64_t kCheckMostUs = 20000000;

void Say(const std::string& url, const std::string& what) {
    GatewayLog("publish", url + ": " + what);
}

// Frames per second from the units' arrivals: the median gap, as frames
// that came in one receive (or a key frame, slow to send) skew a mean; to
// the nearest half frame, as cameras' rates go. 0 when they cannot tell.
double RateOf(const std::vector<AccessUnitPtr>& units) {
    std::vector<int64_t> gaps;
    for (size_t i = 1; i < units.size(); ++i) gaps.push_back(units[i]->timeUs - units[i - 1]->timeUs);
    if (gaps.empty()) return 0;
    std::nth_element(gaps.begin(), gaps.begin() + gaps.size() / 2, gaps.end());
    const int64_t gap = gaps[gaps.size() / 2];
    return gap > 0 ? std::round(2e6 / static_cast<double>(gap)) / 2 : 0;
}

}  // namespace

std::string PublishUrl(const std::string& pattern, const std::string& channel) {
    static const std::string kField = "{channel}";
    std::string url = pattern;
    for (size_t at = url.find(kField); at != std::string::npos; at = url.find(kField, at)) {
        url.replace(at, kField.size(), channel);
        at += channel.size();
    }
    return url;
}

Publisher::Publisher(std::string url, const std::atomic<bool>* stop)
    : url_(std::move(url)), stop_(stop) {}

Publisher::~Publisher() { Join(); }

void Publisher::Start() {
    thread_ = std::thread([this] { Run(); });
    if (url_.rfind("rtmp://", 0) == 0) checker_ = std::thread([this] { Check(); });
}

void Publisher::Stop() {
    ended_ = true;
    Join();
}

void Publisher::Join() {
    wake_.NotifyAll();
    if (thread_.joinable()) thread_.join();
    if (checker_.joinable()) checker_.join();
}

void Publisher::OnUnit(const AccessUnitPtr& unit) {
    MutexLock hold(mutex_);
    if (queuedBytes_ + unit->data.size() > kMaxQueuedBytes) {
        // The server does not keep up: start again at the next key frame.
        queue_.clear();
        queuedBytes_ = 0;
        awaitKey_ = true;
    }
    if (awaitKey_ && !unit->key) return;
    awaitKey_ = false;
    queue_.push_back(unit);
    queuedBytes_ += unit->data.size();
    wake_.NotifyOne();
}

void Publisher::Check() {
    while (!*stop_ && !ended_) {
        const auto next = std::chrono::steady_clock::now() + kCheckEvery;
        while (!*stop_ && !ended_ && std::chrono::steady_clock::now() < next) {
            std::this_thread::sleep_for(kPoll);
        }
        const uint64_t push = pushes_;
        if (*stop_ || ended_ || !pushing_) continue;
        const auto limit = std::chrono::microseconds(
            std::clamp<int64_t>(2 * keyIntervalUs_ + 1000000, kCheckLeastUs, kCheckMostUs));
        // A push connected meanwhile gets its first look at the next turn.
        if (!RtmpStreamShown(url_, std::chrono::duration_cast<std::chrono::milliseconds>(limit)) &&
            pushing_ && pushes_ == push) {
            unseen_ = push;
        }
    }
}

// The push thread's own: its connection, and what it knows of the stream.
struct Publisher::Push {
    Muxer muxer;
    std::vector<uint8_t> sps, pps;        // the parameters the connection carries
    std::vector<AccessUnitPtr> starting;  // from a key frame, until the rate is known
    int64_t originUs = -1, lastKeyUs = -1;
    std::chrono::milliseconds backoff = kBackoffFirst;
    std::chrono::steady_clock::time_point retryAt = std::chrono::steady_clock::now();
};

void Publisher::Run() {
    Push push;
    while (!*stop_ && !ended_) {
        const AccessUnitPtr unit = NextUnit();
        if (!unit) continue;
        NoteKeyFrame(&push, *unit);
        LeaveUnseenPush(&push);
        FollowParameters(&push, *unit);
        if (push.muxer.open()) {
            Write(&push, *unit);
        } else {
            Gather(&push, unit);
        }
    }
    push.muxer.Close();
}

AccessUnitPtr Publisher::NextUnit() {
    const auto until = std::chrono::steady_clock::now() + kPoll;
    MutexLock hold(mutex_);
    while (queue_.empty() && !*stop_ && !ended_) {
        if (!wake_.WaitUntil(mutex_, until)) break;
    }
    if (queue_.empty()) return nullptr;
    AccessUnitPtr unit = queue_.front();
    queue_.pop_front();
    queuedBytes_ -= unit->data.size();
    return unit;
}

void Publisher::NoteKeyFrame(Push* push, const AccessUnit& unit) {
    if (!unit.key) return;
    if (push->lastKeyUs >= 0) keyIntervalUs_ = unit.timeUs - push->lastKeyUs;
    push->lastKeyUs = unit.timeUs;
}

// The checker found that a new player gets nothing: the push connects again.
void Publisher::LeaveUnseenPush(Push* push) {
    if (!push->muxer.open() || !pushing_ || unseen_ != pushes_) return;
    Say(url_,
        "a new player gets nothing from the server (reloaded, the push left on its "
        "old worker); connecting again");
    push->muxer.Close();
    pushing_ = false;
    push->retryAt = std::chrono::steady_clock::now();
}

// New parameters of the same size (a new rate) travel in-band with the key
// frame; a new size needs a new stream.
void Publisher::FollowParameters(Push* push, const AccessUnit& unit) {
    if (!push->muxer.open() || !unit.key || (unit.sps == push->sps && unit.pps == push->pps)) {
        return;
    }
    int width = 0, height = 0, newWidth = 0, newHeight = 0;
    if (!SpsPictureSize(push->sps, &width, &height) ||
        !SpsPictureSize(unit.sps, &newWidth, &newHeight) || width != newWidth ||
        height != newHeight) {
        push->muxer.Close();
        pushing_ = false;
        return;
    }
    push->sps = unit.sps;
    push->pps = unit.pps;
}

bool Publisher::Write(Push* push, const AccessUnit& unit) {
    std::string error;
    std::vector<uint8_t> data;
    if (unit.key) {
        data = AnnexBExtradata(unit.sps, unit.pps);
        data.insert(data.end(), unit.data.begin(), unit.data.end());
    }
    if (!push->muxer.Write(unit.key ? data : unit.data, unit.key, unit.timeUs - push->originUs,
                           40000, nullptr, &error)) {
        Fail(push, error);
        return false;
    }
    push->backoff = kBackoffFirst;
    return true;
}

void Publisher::Fail(Push* push, const std::string& why) {
    Say(url_, why);
    push->muxer.Close();
    pushing_ = false;
    push->retryAt = std::chrono::steady_clock::now() + push->backoff;
    push->backoff = std::min<std::chrono::milliseconds>(push->backoff * 2, kBackoffLast);
    MutexLock hold(mutex_);
    awaitKey_ = true;
    queue_.clear();
    queuedBytes_ = 0;
}

// Not connected: from a key frame past the back-off, the frames that tell
// the rate are held; then the push connects and writes them.
void Publisher::Gather(Push* push, const AccessUnitPtr& unit) {
    std::vector<AccessUnitPtr>& starting = push->starting;
    if (unit->key && (starting.empty() || unit->sps != starting.front()->sps)) starting.clear();
    if (starting.empty() && (!unit->key || std::chrono::steady_clock::now() < push->retryAt)) {
        return;
    }
    starting.push_back(unit);
    if (starting.size() < kRateFrames && unit->timeUs - starting.front()->timeUs < kRateSpanUs) {
        return;
    }
    Connect(push);
}

void Publisher::Connect(Push* push) {
    const AccessUnit& first = *push->starting.front();
    const double rate = RateOf(push->starting);
    std::string error;
    if (!push->muxer.OpenUrl(url_, first.sps, first.pps, rate, kIoLimit, &error)) {
        push->starting.clear();
        Fail(push, error);
        return;
    }
    char connected[64];
    std::snprintf(connected, sizeof(connected), "connected, %.1f fps", rate);
    Say(url_, connected);
    push->sps = first.sps;
    push->pps = first.pps;
    push->originUs = first.timeUs;
    ++pushes_;
    pushing_ = true;
    for (const auto& held : push->starting) {
        if (!Write(push, *held)) break;
    }
    push->starting.clear();
}
