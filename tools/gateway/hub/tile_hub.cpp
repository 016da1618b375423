// Tiles and their subscribers.
#include "gateway/hub/tile_hub.h"

#include <algorithm>
#include <cstdio>

#include "gateway/log/gateway_log.h"
#include "gateway/media/h264_units.h"

namespace {

// A key frame interval that outgrows this is no longer held for joiners;
// they wait for the next key frame instead.
constexpr size_t kMaxHeldBytes = 8u << 20;
// And all tiles together hold no more than this, however many sources
// register: a tile that would pass it holds nothing until its next key frame.
constexpr size_t kMaxHeldTotal = 64u << 20;
// Twenty-six arrival times enclose 25 intervals: when they span exactly one second, StatusJson
// reports 25.0.
constexpr size_t kFpsWindow = 26;
// A frame shown longer than this (a recorder that paused) is cut short; the
// next one starts the picture moving again.
constexpr int64_t kLongestFrameUs = 2000000;

std::string JsonText(const std::string& text) {
    std::string out = "\"";
    for (const char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (static_cast<unsigned char>(c) < 0x20) {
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
    // Frame times come from the steady clock, so setting the system's clock does not disturb their
    // durations.
    return std::chrono::duration_cast<std::chrono::microseconds>(at.time_since_epoch()).count();
}

template <typename T>
void Prune(std::vector<std::weak_ptr<T>>* list) {
    // The hub holds subscribers weakly, so one that is gone without unsubscribing leaves an
    // expired entry to be swept out here. The caller holds the tile's lock.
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

const char* TileStateName(TileState state) {
    switch (state) {
        case TileState::kWaiting: return "waiting";
        case TileState::kLive: return "live";
        case TileState::kLost: return "lost";
        case TileState::kIdle: return "idle";
    }
    return "waiting";
}

bool PlausiblePictureSize(uint32_t width, uint32_t height) {
    return width > 0 && height > 0 && width <= kMaxPictureSide && height <= kMaxPictureSide;
}

// Hands out a shared pointer and lets go of mutex_ before the caller takes the tile's own lock. A
// tile removed in between stays valid for whoever is still using it.
std::shared_ptr<TileHub::Tile> TileHub::Get(int tile) const {
    MutexLock hold(mutex_);
    const auto found = tiles_.find(tile);
    return found == tiles_.end() ? nullptr : found->second;
}

std::vector<std::shared_ptr<TileHub::Tile>> TileHub::All() const {
    MutexLock hold(mutex_);
    std::vector<std::shared_ptr<Tile>> tiles;
    for (const auto& entry : tiles_) tiles.push_back(entry.second);
    return tiles;
}

// An id that is already there keeps its tile and its label, and the caller gets the existing
// handle. Search and insertion share one lock, so two sources registering the same id at once end
// up on one tile. Handles only count up, so an old one does not come to mean another tile.
int TileHub::AddTile(const std::string& id, const std::string& label) {
    MutexLock hold(mutex_);
    for (const auto& [handle, tile] : tiles_) {
        if (tile->id == id) return handle;
    }
    auto tile = std::make_shared<Tile>();
    tile->id = id;
    tile->label = label;
    tiles_.emplace(nextHandle_, std::move(tile));
    return nextHandle_++;
}

int TileHub::FindTile(const std::string& id) const {
    MutexLock hold(mutex_);
    for (const auto& [handle, tile] : tiles_) {
        if (tile->id == id) return handle;
    }
    return -1;
}

void TileHub::RemoveTile(int tile) {
    std::shared_ptr<Tile> gone;
    {
        MutexLock hold(mutex_);
        const auto found = tiles_.find(tile);
        if (found == tiles_.end()) return;
        gone = std::move(found->second);
        tiles_.erase(found);
    }
    // Taken after mutex_ is released, so a tile busy with a frame does not hold up lookups of the
    // others. Its held bytes have to be given back, or they would go on counting against the limit
    // for all tiles.
    MutexLock hold(gone->lock);
    ReleaseHeld(*gone);
    gone->media.clear();
    gone->units.clear();
    gone->muxer.Close();
}

std::vector<std::string> TileHub::Ids() const {
    MutexLock hold(mutex_);
    std::vector<std::string> ids;
    for (const auto& entry : tiles_) ids.push_back(entry.second->id);
    return ids;
}

// Returns the number by which the source identifies itself in Frame, Lost and Idle. When a new
// connection raises it from 1 to 2, whatever the old one still reports with 1 is ignored. The
// result is 0 when there is no such tile. The state stays as it is until a frame arrives.
uint64_t TileHub::Connected(int tile, uint32_t width, uint32_t height) {
    const auto t = Get(tile);
    if (!t) return 0;
    MutexLock hold(t->lock);
    // After a loss, or replacing a live source; not the first, and not a
    // channel opened again for a new viewer.
    if (t->source > 0 && t->state != TileState::kIdle) ++t->reconnects;
    if (PlausiblePictureSize(width, height)) {
        t->width = width;
        t->height = height;
    }
    // The new source's frames must not continue the old one's track, even
    // when its parameter sets look the same.
    EndTrack(*t);
    return ++t->source;
}

void TileHub::Lost(int tile, uint64_t source, const std::string& reason) {
    const auto t = Get(tile);
    if (!t) return;
    MutexLock hold(t->lock);
    if (source != t->source) return;
    // A tile that has not shown a picture yet goes on waiting, but the reason is recorded either
    // way.
    if (t->state != TileState::kWaiting) t->state = TileState::kLost;
    t->reason = reason;
    EndTrack(*t);
}

void TileHub::Idle(int tile, uint64_t source) {
    const auto t = Get(tile);
    if (!t) return;
    MutexLock hold(t->lock);
    // A channel may have been opened again meanwhile; the old source must not put the new one to
    // rest.
    if (source != t->source) return;
    t->state = TileState::kIdle;
    t->reason.clear();
    EndTrack(*t);
}

// The source ended or changed: its frames are old from now on, so a joiner
// gets nothing until the next source's key frame opens a new track.
void TileHub::EndTrack(Tile& t) {
    // Closing the muxer does two things: SubscribeMedia hands out nothing while it is closed, and
    // Frame opens a new track at the next key frame even if the parameter sets are unchanged. The
    // arrival times go too, so the pause does not count in the frame rate.
    t.awaitKey = true;
    t.muxer.Close();
    t.pending.reset();
    t.recentTimes.clear();
    ReleaseHeld(t);
}

// Runs under the tile's lock, so a subscriber may only queue the message; calling back into the
// hub for the same tile would block.
void TileHub::Deliver(Tile& tile, const MediaPtr& message) {
    Prune(&tile.media);
    for (const auto& weak : tile.media) {
        if (auto subscriber = weak.lock()) subscriber->OnMedia(message);
    }
}

void TileHub::ReleaseHeld(Tile& tile) {
    // Has to come before heldBytes is reset, as that is the amount to give back to the total.
    heldTotal_ -= tile.heldBytes;
    tile.held.clear();
    tile.heldBytes = 0;
}

void TileHub::Hold(Tile& tile, const MediaPtr& fragment) {
    // A joiner has to start at a key frame, so each one makes the earlier fragments useless and
    // also lifts an earlier refusal to hold.
    if (fragment->key) {
        ReleaseHeld(tile);
        tile.heldDropped = false;
    }
    if (tile.heldDropped) return;
    const size_t size = fragment->bytes.size();
    // The total is raised first and checked afterwards, so two tiles under different locks cannot
    // both take the last room. With 63.5 MiB held in all, a fragment of 1 MiB brings 64.5 and is
    // refused.
    if (tile.heldBytes + size > kMaxHeldBytes || heldTotal_.fetch_add(size) + size > kMaxHeldTotal) {
        // Gives the reservation back, but only if it was made: when the tile's own limit was
        // passed, the condition above stopped before fetch_add.
        if (tile.heldBytes + size <= kMaxHeldBytes) heldTotal_ -= size;
        ReleaseHeld(tile);
        // One missing fragment makes the later ones useless to a joiner, so nothing is held until
        // the next key frame.
        tile.heldDropped = true;
        return;
    }
    tile.held.push_back(fragment);
    tile.heldBytes += size;
}

// New parameters (the first key frame, or a change of size): a new track,
// announced to the browsers with its own init segment.
bool TileHub::OpenTrack(Tile& t, const AccessUnitInfo& info, double wall) {
    int width = 0, height = 0;
    if (!SpsPictureSize(info.sps, &width, &height) ||
        !PlausiblePictureSize(static_cast<uint32_t>(width), static_cast<uint32_t>(height))) {
        // The source is still connected, but the status shows the reason for the missing picture.
        // With awaitKey set, the next key frame tries again.
        t.state = TileState::kLost;
        t.reason = "a picture size no stream can have (" + std::to_string(width) + "x" +
                   std::to_string(height) + ")";
        t.awaitKey = true;
        t.muxer.Close();
        return false;
    }
    auto init = std::make_shared<MediaMessage>();
    init->kind = MediaMessage::kInit;
    init->key = true;
    init->receivedWallMs = wall;
    init->codec = CodecString(info.sps);
    std::string error;
    if (!t.muxer.OpenFragmented(info.sps, info.pps, &init->bytes, &error)) {
        GatewayLog("source", "tile " + t.id + ": " + error);
        t.awaitKey = true;
        return false;
    }
    t.width = static_cast<uint32_t>(width);
    t.height = static_cast<uint32_t>(height);
    // Stored only once the track is open, as Frame compares the next key frame's sets with these.
    t.sps = info.sps;
    t.pps = info.pps;
    t.init = init;
    // Fragments of the old track do not fit the new init segment, which a joiner would get ahead
    // of them.
    ReleaseHeld(t);
    Deliver(t, init);
    return true;
}

// Writes the frame that waited for its successor, which arrived at nextUs:
// it lasts until then, so the browser plays the frames at the pace they came.
void TileHub::WritePending(Tile& t, int64_t nextUs) {
    if (!t.pending) return;
    const std::shared_ptr<PendingFrame> frame = std::move(t.pending);
    t.pending.reset();
    if (!t.muxer.open()) return;
    // Frames 40 ms apart get 40000; two that arrive together get 1000, as a duration of zero would
    // not advance the picture; after a pause of five seconds it is 2000000.
    const int64_t durationUs = std::clamp<int64_t>(nextUs - frame->timeUs, 1000, kLongestFrameUs);
    auto fragment = std::make_shared<MediaMessage>();
    fragment->kind = MediaMessage::kFragment;
    fragment->key = frame->key;
    fragment->receivedWallMs = frame->wallMs;
    std::string error;
    // Times count from the tile's first frame. EndTrack leaves originUs alone, so a later track
    // continues on the same time line.
    if (!t.muxer.Write(frame->data, frame->key, frame->timeUs - t.originUs, durationUs,
                       &fragment->bytes, &error)) {
        GatewayLog("source", "tile " + t.id + ": " + error);
        // The track cannot go on without this frame; closing it makes the next key frame open a
        // new one.
        t.muxer.Close();
        t.awaitKey = true;
        return;
    }
    Hold(t, fragment);
    Deliver(t, fragment);
}

void TileHub::Frame(int tile, uint64_t source, const uint8_t* data, size_t size) {
    const auto now = std::chrono::steady_clock::now();
    const double wall = WallMs();
    // Examined before the tile's lock is taken, so that the parsing does not hold up its viewers.
    AccessUnitInfo info = InspectAccessUnit(data, size);
    const auto found = Get(tile);
    if (!found) return;
    Tile& t = *found;
    MutexLock hold(t.lock);
    if (source != t.source) return;  // a replaced connection's last frames
    // These count for frames dropped below as well, so the status shows that a source is sending
    // even while its key frame is still to come; frames rises only for those used.
    t.lastFrame = now;
    t.haveFrame = true;
    t.bytes += size;
    if (t.awaitKey && !info.idr) return;  // resyncs at the next key frame

    const int64_t timeUs = SteadyUs(now);
    // The sets are compared at key frames only. A key frame without them continues an open track.
    if (info.idr && !info.sps.empty() && !info.pps.empty() &&
        (info.sps != t.sps || info.pps != t.pps || !t.muxer.open())) {
        // Must come before OpenTrack: the waiting frame belongs to the muxer's present track and
        // would otherwise be written into the new one.
        WritePending(t, timeUs);  // the old track's last frame
        // OpenTrack has left awaitKey set, so the frames up to the next key frame are dropped.
        if (!OpenTrack(t, info, wall)) return;
    }
    if (!t.muxer.open()) return;  // a key frame without its parameter sets
    t.awaitKey = false;
    t.state = TileState::kLive;
    t.reason.clear();

    if (t.originUs < 0) t.originUs = timeUs;
    t.recentTimes.push_back(std::chrono::duration<double>(now.time_since_epoch()).count());
    if (t.recentTimes.size() > kFpsWindow) t.recentTimes.erase(t.recentTimes.begin());
    ++t.frames;

    auto unit = std::make_shared<AccessUnit>();
    unit->key = info.idr;
    unit->timeUs = timeUs;
    unit->sps = t.sps;
    unit->pps = t.pps;
    unit->data = StripParameterSets(data, size);

    if (info.idr) {
        // Whole, so that it decodes alone.
        auto keyFrame = std::make_shared<std::vector<uint8_t>>(AnnexBExtradata(t.sps, t.pps));
        // Built as a new vector each time, so a picture that KeyFrame handed out earlier does not
        // change under its reader.
        keyFrame->insert(keyFrame->end(), unit->data.begin(), unit->data.end());
        t.keyFrame = std::move(keyFrame);
        t.keySource = t.source;
    }

    // This frame's arrival settles how long the one before it lasted. Browsers are therefore one
    // frame behind, while the unit subscribers below get this frame now. After a new track was
    // opened nothing is pending and the call does nothing.
    WritePending(t, timeUs);
    auto pending = std::make_shared<PendingFrame>();
    pending->key = info.idr;
    pending->timeUs = timeUs;
    pending->wallMs = wall;
    pending->data = unit->data;
    t.pending = std::move(pending);

    // A media server takes the frame at once: its container carries times,
    // not durations.
    Prune(&t.units);
    for (const auto& weak : t.units) {
        if (auto subscriber = weak.lock()) subscriber->OnUnit(unit);
    }
}

bool TileHub::SubscribeMedia(int tile, const std::shared_ptr<MediaSubscriber>& subscriber,
                             std::vector<MediaPtr>* joined) {
    // Copying the held fragments and joining the list happen under one lock, so no fragment is
    // lost or sent twice: with a key frame and two more held, joined gets the init and those
    // three, and the fourth comes through OnMedia.
    const auto t = Get(tile);
    if (!t) return false;
    {
        MutexLock hold(t->lock);
        if (t->init && t->muxer.open()) {
            joined->push_back(t->init);
            joined->insert(joined->end(), t->held.begin(), t->held.end());
        }
        t->media.push_back(subscriber);
    }
    { MutexLock wake(wantMutex_); }
    // The empty lock before this waits for an AwaitWanted that has just found no one but is not
    // yet asleep, which would miss the call. The tile's lock is released by then, because
    // AwaitWanted takes the two in the opposite order.
    wanted_.NotifyAll();
    return true;
}

void TileHub::Unsubscribe(int tile, const MediaSubscriber* subscriber) {
    const auto t = Get(tile);
    if (!t) return;
    MutexLock hold(t->lock);
    auto& list = t->media;
    list.erase(std::remove_if(list.begin(), list.end(),
                              [subscriber](const std::weak_ptr<MediaSubscriber>& p) {
                                  auto locked = p.lock();
                                  // Expired entries go along with the one looked for.
                                  return !locked || locked.get() == subscriber;
                              }),
               list.end());
}

bool TileHub::SubscribeUnits(int tile, const std::shared_ptr<UnitSubscriber>& subscriber) {
    const auto t = Get(tile);
    if (!t) return false;
    {
        MutexLock hold(t->lock);
        // Nothing is handed over on joining; the subscriber starts with the next frame, whether a
        // key frame or not.
        t->units.push_back(subscriber);
    }
    { MutexLock wake(wantMutex_); }
    wanted_.NotifyAll();
    return true;
}

bool TileHub::AwaitWanted(int tile, std::chrono::milliseconds wait) {
    const auto t = Get(tile);
    if (!t) return false;
    // A fixed end, because wanted_ is shared by all tiles: with a wait of 500 ms, a wake after 200
    // ms for another tile leaves 300, not 500 again.
    const auto until = std::chrono::steady_clock::now() + wait;
    MutexLock waiting(wantMutex_);
    while (!Wanted(*t)) {
        if (!wanted_.WaitUntil(wantMutex_, until)) return Wanted(*t);
    }
    return true;
}

bool TileHub::Wanted(Tile& t) {
    MutexLock hold(t.lock);
    // Without this a viewer that is gone but never unsubscribed would keep the tile wanted.
    Prune(&t.media);
    Prune(&t.units);
    return !t.media.empty() || !t.units.empty();
}

std::string TileHub::StatusJson() const {
    const auto now = std::chrono::steady_clock::now();
    const std::vector<std::shared_ptr<Tile>> tiles = All();
    std::string out = "[";
    for (size_t i = 0; i < tiles.size(); ++i) {
        Tile& t = *tiles[i];
        // Locks one tile after another, so the list is not a picture of a single moment.
        MutexLock hold(t.lock);
        double fps = 0;
        if (t.recentTimes.size() >= 2) {
            const double span = t.recentTimes.back() - t.recentTimes.front();
            if (span > 0) fps = static_cast<double>(t.recentTimes.size() - 1) / span;
        }
        // -1 tells the page that no frame has come yet.
        const double since =
            t.haveFrame ? std::chrono::duration<double, std::milli>(now - t.lastFrame).count() : -1;
        char numbers[200];
        std::snprintf(numbers, sizeof(numbers),
                      "\"width\":%u,\"height\":%u,\"fps\":%.1f,\"sinceLastFrameMs\":%.0f,"
                      "\"frames\":%llu",
                      t.width, t.height, fps, since, static_cast<unsigned long long>(t.frames));
        out += std::string(i ? "," : "") + "{\"id\":" + JsonText(t.id) +
               ",\"label\":" + JsonText(t.label) +
               ",\"state\":" + JsonText(TileStateName(t.state)) +
               ",\"reason\":" + JsonText(t.reason) + "," + numbers + "}";
    }
    return out + "]";
}

std::vector<TileHub::Counters> TileHub::AllCounters() const {
    std::vector<Counters> out;
    for (const auto& t : All()) {
        MutexLock hold(t->lock);
        const size_t viewers = static_cast<size_t>(
            std::count_if(t->media.begin(), t->media.end(),
                          [](const std::weak_ptr<MediaSubscriber>& p) { return !p.expired(); }));
        out.push_back({t->id, t->state, t->frames, t->bytes, t->reconnects, t->drops, viewers});
    }
    return out;
}

void TileHub::Dropped(int tile, uint64_t messages) {
    // A tile removed meanwhile is passed over.
    if (const auto t = Get(tile)) t->drops += messages;
}

TileHub::KeyPicture TileHub::KeyFrame(int tile) const {
    const auto t = Get(tile);
    if (!t) return {};
    MutexLock hold(t->lock);
    // The last picture is returned even when it is old; the second value tells whether it is
    // current. After source 2 has replaced source 1 it is false until the first key frame of
    // source 2 is in, although the state may still say live.
    return {t->keyFrame, t->keyFrame && t->state == TileState::kLive && t->keySource == t->source};
}
