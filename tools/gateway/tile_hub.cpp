// Tiles and their subscribers.
#include "gateway/tile_hub.h"

#include <algorithm>
#include <cstdio>

#include "gateway/h264_units.h"

namespace {

// A key frame interval that outgrows this is no longer held for joiners;
// they wait for the next key frame instead.
constexpr size_t kMaxHeldBytes = 8u << 20;
// 26 arrival times enclose 25 gaps, so at 25 frames per second the fps figure averages over about
// one second.
constexpr size_t kFpsWindow = 26;
constexpr size_t kDurationWindow = 15;
// Stands in until a gap has been measured: 40 ms is one frame at 25 per second.
constexpr int64_t kFirstDurationUs = 40000;

// A frame's duration is not known until the next one comes, and no frame
// waits for it: a little under the usual gap, so that playback runs just
// ahead of the arrivals and never builds up a backlog.
int64_t FrameDurationUs(std::vector<int64_t> deltas) {
    if (deltas.empty()) return kFirstDurationUs;
    // The median, so that one stall does not stretch the durations. The list is taken by value
    // because nth_element reorders it. With gaps of 39000, 40000, 41000 and 120000 the element at
    // index 2 is 41000, which gives 36900.
    std::nth_element(deltas.begin(), deltas.begin() + deltas.size() / 2, deltas.end());
    return deltas[deltas.size() / 2] * 9 / 10;
}

std::string JsonText(const std::string& text) {
    std::string out = "\"";
    for (const char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (static_cast<unsigned char>(c) < 0x20) {
            // Six characters and the terminator fit in eight bytes. The unsigned comparison above
            // keeps bytes from 0x80 up out of this branch, so UTF-8 text passes through unchanged.
            char escaped[8];
            std::snprintf(escaped, sizeof(escaped), "\\u%04x", c);
            out += escaped;
        } else {
            out += c;
        }
    }
    return out + "\"";
}

int64_t SteadyUs(std::chrono::steady_clock::time_point at) {
    return std::chrono::duration_cast<std::chrono::microseconds>(at.time_since_epoch()).count();
}

// Subscribers are held weakly and may vanish without unsubscribing; this clears out what they
// leave. The caller holds mutex_.
template <typename T>
void Prune(std::vector<std::weak_ptr<T>>* list) {
    list->erase(std::remove_if(list->begin(), list->end(),
                               [](const std::weak_ptr<T>& p) { return p.expired(); }),
                list->end());
}

}  // namespace

double WallMs() {
    return std::chrono::duration<double, std::milli>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// Adding a known id returns its index and keeps the first label. Tiles are only ever appended, so
// an index stays valid for the life of the hub.
int TileHub::AddTile(const std::string& id, const std::string& label) {
    std::lock_guard<std::mutex> hold(mutex_);
    for (size_t i = 0; i < tiles_.size(); ++i) {
        if (tiles_[i]->id == id) return static_cast<int>(i);
    }
    auto tile = std::make_unique<Tile>();
    tile->id = id;
    tile->label = label;
    tiles_.push_back(std::move(tile));
    return static_cast<int>(tiles_.size() - 1);
}

int TileHub::FindTile(const std::string& id) const {
    std::lock_guard<std::mutex> hold(mutex_);
    for (size_t i = 0; i < tiles_.size(); ++i) {
        if (tiles_[i]->id == id) return static_cast<int>(i);
    }
    return -1;
}

std::vector<std::string> TileHub::Ids() const {
    std::lock_guard<std::mutex> hold(mutex_);
    std::vector<std::string> ids;
    for (const auto& tile : tiles_) ids.push_back(tile->id);
    return ids;
}

void TileHub::Connected(int tile, uint32_t width, uint32_t height) {
    std::lock_guard<std::mutex> hold(mutex_);
    // An index out of range throws here, as in Lost and Frame; -1 from FindTile turns into a huge
    // size_t. The subscribing calls return false for it instead.
    Tile& t = *tiles_.at(static_cast<size_t>(tile));
    ++t.connects;
    // The announced size only fills a gap: once a size is known, only the one read from a stream's
    // SPS in Frame replaces it.
    if (t.width == 0) {
        t.width = width;
        t.height = height;
    }
}

void TileHub::Lost(int tile, const std::string& reason) {
    std::lock_guard<std::mutex> hold(mutex_);
    Tile& t = *tiles_.at(static_cast<size_t>(tile));
    // A tile that has never gone live stays "waiting", and only its reason tells of the failed
    // attempt.
    if (t.state != "waiting") t.state = "lost";
    t.reason = reason;
    // Delta frames after a reconnect may build on pictures that never arrived, so Frame discards
    // them until a key frame.
    t.awaitKey = true;
    // Otherwise the outage would count as one long gap and pull the fps figure down.
    t.recentTimes.clear();
}

// Runs with mutex_ held, which is not recursive: a subscriber that called back into the hub from
// OnMedia would deadlock. The locked pointer keeps it alive during the call.
void TileHub::Deliver(Tile& tile, const MediaPtr& message) {
    Prune(&tile.media);
    for (const auto& weak : tile.media) {
        if (auto subscriber = weak.lock()) subscriber->OnMedia(message);
    }
}

void TileHub::Frame(int tile, const uint8_t* data, size_t size) {
    // Both clocks are read before the lock, so that waiting for another tile's frame does not
    // shift this one's arrival time.
    const auto now = std::chrono::steady_clock::now();
    const double wall = WallMs();
    AccessUnitInfo info = InspectAccessUnit(data, size);
    std::lock_guard<std::mutex> hold(mutex_);
    Tile& t = *tiles_.at(static_cast<size_t>(tile));
    // Noted even for frames discarded below, so the status shows that the source still sends while
    // the tile waits for a key frame; t.frames counts only those that get further.
    t.lastFrame = now;
    t.haveFrame = true;
    t.bytes += size;
    if (t.awaitKey && !info.idr) return;  // resyncs at the next key frame

    // The muxer test covers a track closed after a failed write: it is opened anew even though the
    // parameter sets are the same.
    if (info.idr && !info.sps.empty() && !info.pps.empty() &&
        (info.sps != t.sps || info.pps != t.pps || !t.muxer.open())) {
        // New parameters (the first key frame, or a change of size): a new
        // track, announced to the browsers with its own init segment.
        auto init = std::make_shared<MediaMessage>();
        init->kind = MediaMessage::kInit;
        init->key = true;
        init->receivedWallMs = wall;
        init->codec = CodecString(info.sps);
        std::string error;
        if (!t.muxer.OpenFragmented(info.sps, info.pps, &init->bytes, &error)) {
            std::fprintf(stderr, "gateway: tile %s: %s\n", t.id.c_str(), error.c_str());
            t.awaitKey = true;
            return;
        }
        int width = 0, height = 0;
        if (SpsPictureSize(info.sps, &width, &height)) {
            t.width = static_cast<uint32_t>(width);
            t.height = static_cast<uint32_t>(height);
        }
        // Stored only once the track is open, so that sets which failed still count as new at the
        // next key frame.
        t.sps = info.sps;
        t.pps = info.pps;
        t.init = init;
        // The held fragments belong to the old track; a joiner must not get them behind the new
        // init segment.
        t.held.clear();
        t.heldBytes = 0;
        Deliver(t, init);
    }
    if (!t.muxer.open()) return;  // a key frame without its parameter sets
    t.awaitKey = false;
    t.state = "live";
    t.reason.clear();

    const int64_t timeUs = SteadyUs(now);
    if (t.lastTimeUs >= 0) {
        const int64_t delta = timeUs - t.lastTimeUs;
        // Bursts and outages say nothing about the frame rate: after 30 s without a source the gap
        // of 30000000 is left out and the earlier gaps still set the duration.
        if (delta > 1000 && delta < 2000000) t.recentDeltasUs.push_back(delta);
        if (t.recentDeltasUs.size() > kDurationWindow) t.recentDeltasUs.erase(t.recentDeltasUs.begin());
    }
    t.lastTimeUs = timeUs;
    // Set once and kept across reconnects and new tracks, so media time never starts over for a
    // browser that stays.
    if (t.originUs < 0) t.originUs = timeUs;
    t.recentTimes.push_back(std::chrono::duration<double>(now.time_since_epoch()).count());
    if (t.recentTimes.size() > kFpsWindow) t.recentTimes.erase(t.recentTimes.begin());
    ++t.frames;

    auto unit = std::make_shared<AccessUnit>();
    unit->key = info.idr;
    unit->timeUs = timeUs;
    // Every unit carries the current sets, delta frames too, although their own data has none.
    unit->sps = t.sps;
    unit->pps = t.pps;
    unit->data = StripParameterSets(data, size);

    auto fragment = std::make_shared<MediaMessage>();
    fragment->kind = MediaMessage::kFragment;
    fragment->key = info.idr;
    fragment->receivedWallMs = wall;
    std::string error;
    if (!t.muxer.Write(unit->data, unit->key, timeUs - t.originUs, FrameDurationUs(t.recentDeltasUs), &fragment->bytes,
                       &error)) {
        std::fprintf(stderr, "gateway: tile %s: %s\n", t.id.c_str(), error.c_str());
        // Closing the muxer makes the next key frame that brings its parameter sets open a new
        // track with a new init segment.
        t.muxer.Close();
        t.awaitKey = true;
        return;
    }
    if (info.idr) {
        t.held.clear();
        t.heldBytes = 0;
        t.keyFrame = std::make_shared<const std::vector<uint8_t>>(data, data + size);
    }
    if (t.heldBytes + fragment->bytes.size() <= kMaxHeldBytes) {
        t.held.push_back(fragment);
        t.heldBytes += fragment->bytes.size();
    } else {
        t.held.clear();
        // One byte over the limit makes the test above fail for every later fragment, so that no
        // run lacking its key frame is held.
        t.heldBytes = kMaxHeldBytes + 1;  // nothing held until the next key frame
    }
    Deliver(t, fragment);

    Prune(&t.units);
    for (const auto& weak : t.units) {
        if (auto subscriber = weak.lock()) subscriber->OnUnit(unit);
    }
}

// Replay and registration happen under one lock, so no frame can fall between them or reach the
// joiner twice.
bool TileHub::SubscribeMedia(int tile, const std::shared_ptr<MediaSubscriber>& subscriber) {
    std::lock_guard<std::mutex> hold(mutex_);
    if (tile < 0 || static_cast<size_t>(tile) >= tiles_.size()) return false;
    Tile& t = *tiles_[static_cast<size_t>(tile)];
    // With the muxer closed, the stored init segment describes a track that has ended; the joiner
    // then gets the next one through Deliver.
    if (t.init && t.muxer.open()) {
        subscriber->OnMedia(t.init);
        for (const auto& fragment : t.held) subscriber->OnMedia(fragment);
    }
    t.media.push_back(subscriber);
    return true;
}

void TileHub::Unsubscribe(int tile, const MediaSubscriber* subscriber) {
    std::lock_guard<std::mutex> hold(mutex_);
    if (tile < 0 || static_cast<size_t>(tile) >= tiles_.size()) return;
    auto& list = tiles_[static_cast<size_t>(tile)]->media;
    list.erase(std::remove_if(list.begin(), list.end(),
                              [subscriber](const std::weak_ptr<MediaSubscriber>& p) {
                                  auto locked = p.lock();
                                  return !locked || locked.get() == subscriber;
                              }),
               list.end());
}

// Nothing is replayed here, so the first unit may be a delta frame. A subscription ends when the
// subscriber is destroyed.
bool TileHub::SubscribeUnits(int tile, const std::shared_ptr<UnitSubscriber>& subscriber) {
    std::lock_guard<std::mutex> hold(mutex_);
    if (tile < 0 || static_cast<size_t>(tile) >= tiles_.size()) return false;
    tiles_[static_cast<size_t>(tile)]->units.push_back(subscriber);
    return true;
}

std::string TileHub::StatusJson() const {
    const auto now = std::chrono::steady_clock::now();
    std::lock_guard<std::mutex> hold(mutex_);
    std::string out = "[";
    for (size_t i = 0; i < tiles_.size(); ++i) {
        const Tile& t = *tiles_[i];
        double fps = 0;
        if (t.recentTimes.size() >= 2) {
            const double span = t.recentTimes.back() - t.recentTimes.front();
            // n times enclose n - 1 gaps: 26 times spanning 1.0 s give 25.0. After Lost the list
            // is empty and the figure is 0.
            if (span > 0) fps = static_cast<double>(t.recentTimes.size() - 1) / span;
        }
        const double since =
            t.haveFrame ? std::chrono::duration<double, std::milli>(now - t.lastFrame).count() : -1;
        char numbers[200];
        std::snprintf(numbers, sizeof(numbers),
                      "\"width\":%u,\"height\":%u,\"fps\":%.1f,\"sinceLastFrameMs\":%.0f,"
                      "\"frames\":%llu",
                      t.width, t.height, fps, since, static_cast<unsigned long long>(t.frames));
        out += std::string(i ? "," : "") + "{\"id\":" + JsonText(t.id) +
               ",\"label\":" + JsonText(t.label) + ",\"state\":" + JsonText(t.state) +
               ",\"reason\":" + JsonText(t.reason) + "," + numbers + "}";
    }
    return out + "]";
}

std::vector<TileHub::Counters> TileHub::AllCounters() const {
    std::lock_guard<std::mutex> hold(mutex_);
    std::vector<Counters> out;
    for (const auto& t : tiles_) {
        // Expired entries are skipped here because Prune runs only when a message is delivered,
        // and a silent tile may keep them for long.
        const size_t viewers = static_cast<size_t>(
            std::count_if(t->media.begin(), t->media.end(),
                          [](const std::weak_ptr<MediaSubscriber>& p) { return !p.expired(); }));
        out.push_back({t->id, t->state, t->frames, t->bytes, t->connects, t->drops, viewers});
    }
    return out;
}

// Takes mutex_, so it must not be called from within OnMedia; WsSession calls it from the handler
// it posts.
void TileHub::Dropped(int tile, uint64_t messages) {
    std::lock_guard<std::mutex> hold(mutex_);
    if (tile >= 0 && static_cast<size_t>(tile) < tiles_.size()) {
        tiles_[static_cast<size_t>(tile)]->drops += messages;
    }
}

// The caller shares the buffer rather than copying it. The next key frame replaces the tile's
// pointer and leaves the bytes already handed out untouched.
std::shared_ptr<const std::vector<uint8_t>> TileHub::KeyFrame(int tile) const {
    std::lock_guard<std::mutex> hold(mutex_);
    if (tile < 0 || static_cast<size_t>(tile) >= tiles_.size()) return nullptr;
    return tiles_[static_cast<size_t>(tile)]->keyFrame;
}
