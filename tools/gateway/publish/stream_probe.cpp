// The media server check, with libavformat's RTMP client.
#include "gateway/publish/stream_probe.h"

#include <cstdint>

extern "C" {
#include <libavformat/avio.h>
}

namespace {

// libavformat's RTMP reader puts out FLV: its 13-byte file header at once,
// then a tag, 11 bytes of tag header first, for every message played.
constexpr int kFlvHeader = 13;
constexpr int kTagHeader = 11;

struct Deadline {
    std::chrono::steady_clock::time_point at;
};

int PastDeadline(void* opaque) {
    return std::chrono::steady_clock::now() > static_cast<Deadline*>(opaque)->at;
}

}  // namespace

bool RtmpStreamShown(const std::string& url, std::chrono::milliseconds limit) {
    Deadline deadline{std::chrono::steady_clock::now() + limit};
    const AVIOInterruptCB interrupt{&PastDeadline, &deadline};
    AVIOContext* io = nullptr;
    AVDictionary* options = nullptr;
    av_dict_set(&options, "rtmp_live", "live", 0);
    const int opened = avio_open2(&io, url.c_str(), AVIO_FLAG_READ, &interrupt, &options);
    av_dict_free(&options);
    if (opened < 0) return false;
    uint8_t bytes[kFlvHeader + kTagHeader];
    int have = 0;
    while (have < static_cast<int>(sizeof(bytes)) && !PastDeadline(&deadline)) {
        const int got = avio_read_partial(io, bytes + have, static_cast<int>(sizeof(bytes)) - have);
        if (got < 0) break;
        have += got;
    }
    avio_closep(&io);
    return have == static_cast<int>(sizeof(bytes));
}
