// The tiles the gateway shows: one per source channel, with its status, its
// fragmented-MP4 track and the frames held since its last key frame for
// browsers that join. Sources report into it from their threads; outlets
// subscribe to it. The hub's mutex guards only the table of tiles; each tile
// has a lock of its own, taken after the hub's is released, so one tile's
// muxing holds up no other. Subscribers are called under their tile's lock
// and must only queue.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/mutex.h"
#include "gateway/media/muxer.h"

struct AccessUnitInfo;

// A frame that waits for its successor's arrival, its duration.
struct PendingFrame {
    bool key = false;
    int64_t timeUs = 0;  // its arrival, on the steady clock
    double wallMs = 0;
    std::vector<uint8_t> data;  // parameter sets stripped
};

// One message for a browser: an init segment or one frame's fragment.
struct MediaMessage {
    enum Kind : uint8_t { kInit = 1, kFragment = 2 };
    Kind kind;
    bool key;
    double receivedWallMs;  // when the gateway got the frame, on the wall clock
    std::string codec;      // init segments: "avc1.PPCCLL"
    std::vector<uint8_t> bytes;
};
using MediaPtr = std::shared_ptr<const MediaMessage>;

// One frame for a media server: the access unit as the host encoded it.
struct AccessUnit {
    bool key;
    int64_t timeUs;  // on the gateway's steady clock
    std::vector<uint8_t> sps, pps;
    std::vector<uint8_t> data;  // parameter sets stripped
};
using AccessUnitPtr = std::shared_ptr<const AccessUnit>;

class MediaSubscriber {
public:
    virtual ~MediaSubscriber() = default;
    virtual void OnMedia(const MediaPtr& message) = 0;
};

class UnitSubscriber {
public:
    virtual ~UnitSubscriber() = default;
    virtual void OnUnit(const AccessUnitPtr& unit) = 0;
};

// Where a tile's source is, as the page and /channels.json show it.
enum class TileState {
    kWaiting,  // never streamed yet (the reason: its last failed attempt)
    kLive,     // frames come
    kLost,     // the stream broke (the reason says how)
    kIdle,     // closed because nobody watched
};
// "waiting", "live", "lost", "idle".
const char* TileStateName(TileState state);

// A picture size that some stream can have; anything else (0, 4294967295)
// comes from a broken or hostile source.
constexpr uint32_t kMaxPictureSide = 8192;
bool PlausiblePictureSize(uint32_t width, uint32_t height);

class TileHub {
public:
    // Returns the tile's handle, the same for as long as the tile lives; the
    // id names it in URLs ("0", "relay-10.0.0.7-2"). A second call with the
    // same id returns the first's handle.
    int AddTile(const std::string& id, const std::string& label);
    int FindTile(const std::string& id) const;
    // Its subscribers get nothing more; its handle finds nothing.
    void RemoveTile(int tile);

    // From a source's thread. Connected starts the tile's next source: it
    // returns that source's number, and frames and losses reported under an
    // older number (a connection the new one replaced) are ignored. The
    // tile starts over at the new source's first key frame.
    uint64_t Connected(int tile, uint32_t width, uint32_t height);
    void Frame(int tile, uint64_t source, const uint8_t* data, size_t size);
    void Lost(int tile, uint64_t source, const std::string& reason);
    // The source was closed because nobody watched.
    void Idle(int tile, uint64_t source);

    // The joiner gets the init segment and the frames since the last key
    // frame in *joined, then every later one through its OnMedia.
    bool SubscribeMedia(int tile, const std::shared_ptr<MediaSubscriber>& subscriber,
                        std::vector<MediaPtr>* joined);
    void Unsubscribe(int tile, const MediaSubscriber* subscriber);
    bool SubscribeUnits(int tile, const std::shared_ptr<UnitSubscriber>& subscriber);

    // Whether anyone (a browser, a publisher) takes the tile's frames; waits
    // up to `wait` for the answer to become yes.
    bool AwaitWanted(int tile, std::chrono::milliseconds wait);

    // Every tile's status as JSON for the page.
    std::string StatusJson() const;
    std::vector<std::string> Ids() const;

    // The bytes held for joiners over every tile.
    size_t heldBytes() const { return heldTotal_; }

    // For /metrics and /snapshot.
    struct Counters {
        std::string id;
        TileState state;
        uint64_t frames, bytes, reconnects, drops;
        size_t viewers;
    };
    std::vector<Counters> AllCounters() const;
    // Messages a browser's session dropped to catch up.
    void Dropped(int tile, uint64_t messages);
    struct KeyPicture {
        // The newest key frame (Annex B, parameter sets in front); null
        // before the first.
        std::shared_ptr<const std::vector<uint8_t>> frame;
        // It comes from the tile's source of now, which is live: waiting
        // brings no newer picture before the next key frame.
        bool current = false;
    };
    KeyPicture KeyFrame(int tile) const;

private:
    struct Tile {
        std::string id, label;  // fixed at the start
        Mutex lock;
        TileState state GUARDED_BY(lock) = TileState::kWaiting;
        std::string reason GUARDED_BY(lock);
        uint64_t source GUARDED_BY(lock) = 0;
        uint32_t width GUARDED_BY(lock) = 0;
        uint32_t height GUARDED_BY(lock) = 0;
        uint64_t frames GUARDED_BY(lock) = 0;
        bool haveFrame GUARDED_BY(lock) = false;
        std::chrono::steady_clock::time_point lastFrame GUARDED_BY(lock){};
        std::vector<double> recentTimes GUARDED_BY(lock);  // seconds, for the fps figure
        bool awaitKey GUARDED_BY(lock) = true;
        std::vector<uint8_t> sps GUARDED_BY(lock), pps GUARDED_BY(lock);
        Muxer muxer GUARDED_BY(lock);
        MediaPtr init GUARDED_BY(lock);
        std::vector<MediaPtr> held GUARDED_BY(lock);  // since the last key frame
        size_t heldBytes GUARDED_BY(lock) = 0;
        // Over a bound: nothing held until the next key frame.
        bool heldDropped GUARDED_BY(lock) = false;
        int64_t originUs GUARDED_BY(lock) = -1;  // the tile's first frame: time 0 of every track
        // The newest frame, written for the browsers once the next one tells
        // its duration.
        std::shared_ptr<PendingFrame> pending GUARDED_BY(lock);
        std::vector<std::weak_ptr<MediaSubscriber>> media GUARDED_BY(lock);
        std::vector<std::weak_ptr<UnitSubscriber>> units GUARDED_BY(lock);
        uint64_t bytes GUARDED_BY(lock) = 0;
        uint64_t reconnects GUARDED_BY(lock) = 0;
        std::atomic<uint64_t> drops{0};  // counted from the browsers' sessions
        std::shared_ptr<const std::vector<uint8_t>> keyFrame GUARDED_BY(lock);
        uint64_t keySource GUARDED_BY(lock) = 0;  // the source it came from
    };

    std::shared_ptr<Tile> Get(int tile) const EXCLUDES(mutex_);
    std::vector<std::shared_ptr<Tile>> All() const EXCLUDES(mutex_);
    void WritePending(Tile& tile, int64_t nextUs) REQUIRES(tile.lock);
    void Deliver(Tile& tile, const MediaPtr& message) REQUIRES(tile.lock);
    void ReleaseHeld(Tile& tile) REQUIRES(tile.lock);
    void EndTrack(Tile& tile) REQUIRES(tile.lock);
    void Hold(Tile& tile, const MediaPtr& fragment) REQUIRES(tile.lock);
    bool OpenTrack(Tile& tile, const AccessUnitInfo& info, double wall) REQUIRES(tile.lock);
    // Whether a browser or a publisher takes the tile's frames.
    static bool Wanted(Tile& tile) EXCLUDES(tile.lock);

    mutable Mutex mutex_;
    std::map<int, std::shared_ptr<Tile>> tiles_ GUARDED_BY(mutex_);
    int nextHandle_ GUARDED_BY(mutex_) = 0;
    std::atomic<size_t> heldTotal_{0};
    Mutex wantMutex_;  // only for wanted_'s waits, taken before a tile's lock
    CondVar wanted_;
};

double WallMs();
