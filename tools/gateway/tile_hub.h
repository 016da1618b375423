// The tiles the gateway shows: one per source channel, with its status, its
// fragmented-MP4 track and the frames held since its last key frame for
// browsers that join. Sources report into it from their threads; outlets
// subscribe to it. One mutex guards every tile; subscribers are called
// under it and must only queue.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "gateway/muxer.h"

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

class TileHub {
public:
    // Returns the tile's index; the id names it in URLs ("0", "relay-2").
    int AddTile(const std::string& id, const std::string& label);
    int FindTile(const std::string& id) const;

    // From a source's thread.
    void Connected(int tile, uint32_t width, uint32_t height);
    void Frame(int tile, const uint8_t* data, size_t size);
    void Lost(int tile, const std::string& reason);

    // The joiner gets the init segment and the frames since the last key
    // frame at once (from within this call), then every later one.
    bool SubscribeMedia(int tile, const std::shared_ptr<MediaSubscriber>& subscriber);
    void Unsubscribe(int tile, const MediaSubscriber* subscriber);
    bool SubscribeUnits(int tile, const std::shared_ptr<UnitSubscriber>& subscriber);

    // Every tile's status as JSON for the page.
    std::string StatusJson() const;
    std::vector<std::string> Ids() const;

    // For /metrics and /snapshot.
    struct Counters {
        std::string id, state;
        uint64_t frames, bytes, connects, drops;
        size_t viewers;
    };
    std::vector<Counters> AllCounters() const;
    // Messages a browser's session dropped to catch up.
    void Dropped(int tile, uint64_t messages);
    // The newest key frame as received (Annex B, parameter sets in front);
    // null before the first.
    std::shared_ptr<const std::vector<uint8_t>> KeyFrame(int tile) const;

private:
    struct Tile {
        std::string id, label;
        std::string state = "waiting";  // waiting, live, lost
        std::string reason;
        uint32_t width = 0, height = 0;
        uint64_t frames = 0;
        bool haveFrame = false;
        std::chrono::steady_clock::time_point lastFrame{};
        std::vector<double> recentTimes;  // seconds, for the fps figure
        bool awaitKey = true;
        std::vector<uint8_t> sps, pps;
        Muxer muxer;
        MediaPtr init;
        std::vector<MediaPtr> held;  // since the last key frame
        size_t heldBytes = 0;
        int64_t originUs = -1;  // the tile's first frame: time 0 of every track
        int64_t lastTimeUs = -1;
        std::vector<int64_t> recentDeltasUs;  // between arrivals, for the durations
        std::vector<std::weak_ptr<MediaSubscriber>> media;
        std::vector<std::weak_ptr<UnitSubscriber>> units;
        uint64_t bytes = 0, connects = 0, drops = 0;
        std::shared_ptr<const std::vector<uint8_t>> keyFrame;
    };

    void Deliver(Tile& tile, const MediaPtr& message);

    mutable std::mutex mutex_;
    std::vector<std::unique_ptr<Tile>> tiles_;
};

double WallMs();
