// One H.264 track written with libavformat: fragmented MP4 into memory for
// the browsers (an init segment, then one fragment per frame), or FLV to a
// URL for a media server (or RTSP push). A Muxer belongs to one thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

struct AVFormatContext;
struct AVIOContext;
struct AVPacket;

class Muxer {
public:
    Muxer() = default;
    ~Muxer();
    Muxer(const Muxer&) = delete;
    Muxer& operator=(const Muxer&) = delete;

    // Fragmented MP4 into memory: the init segment lands in *init.
    bool OpenFragmented(const std::vector<uint8_t>& sps, const std::vector<uint8_t>& pps,
                        std::vector<uint8_t>* init, std::string* error);
    // FLV over the URL's protocol (rtmp://...), or RTSP push (rtsp://...,
    // interleaved over TCP); ioLimit bounds the connect and every write.
    // frameRate goes into the stream's metadata (FLV's onMetaData), so that
    // a player need not measure it before it starts.
    bool OpenUrl(const std::string& url, const std::vector<uint8_t>& sps,
                 const std::vector<uint8_t>& pps, double frameRate,
                 std::chrono::milliseconds ioLimit, std::string* error);
    void Close();
    bool open() const { return context_ != nullptr; }

    // One access unit, parameter sets stripped, at its time in microseconds
    // on the track's own timeline (from 0); a time before the last
    // frame's end is moved to it. Fragmented: the unit's
    // fragment lands in *fragment.
    bool Write(const std::vector<uint8_t>& unit, bool key, int64_t timeUs, int64_t durationUs,
               std::vector<uint8_t>* fragment, std::string* error);

private:
    bool Begin(const char* format, const std::vector<uint8_t>& sps,
               const std::vector<uint8_t>& pps, std::string* error);
    static int CollectBytes(void* opaque, uint8_t* data, int size);  // libavformat 59 writes non-const
    static int Interrupted(void* opaque);

    AVFormatContext* context_ = nullptr;
    AVIOContext* memoryIo_ = nullptr;
    AVPacket* packet_ = nullptr;
    std::vector<uint8_t> collected_;
    bool headerWritten_ = false;  // a URL output's, which then gets its trailer
    int64_t lastEnd_ = 0;  // the last frame's end, in 1/90000 s
    std::chrono::steady_clock::time_point ioDeadline_{};
    std::chrono::milliseconds ioLimit_{0};
};
