// libavformat muxing of one H.264 track.
#include "gateway/media/muxer.h"

#include <algorithm>
#include <cstring>

#include "gateway/media/h264_units.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/dict.h>
#include <libavutil/error.h>
#include <libavutil/mem.h>
#include <libavutil/rational.h>
}

namespace {

// Wraps one H.264 track in a container, through memory or a URL. Both Open methods start with
// Close and share Begin, which builds the context, stream and packet; each then attaches its
// output and writes the header. Write puts frames on a 1/90000 s timeline that never runs
// backwards. In memory mode the muxer's bytes gather in collected_ and are swapped out to the
// caller; in URL mode ioDeadline_ is renewed before each blocking step.
constexpr int kTimescale = 90000;
constexpr int kMemoryIoBuffer = 1 << 16;

std::string AvError(int code) {
    char text[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(code, text, sizeof(text));
    return text;
}

}  // namespace

Muxer::~Muxer() { Close(); }

// memoryIo_ calls this when its buffer fills or is flushed; returning the full size reports
// success.
int Muxer::CollectBytes(void* opaque, uint8_t* data, int size) {
    auto* self = static_cast<Muxer*>(opaque);
    self->collected_.insert(self->collected_.end(), data, data + size);
    return size;
}

// libavformat polls this while it blocks on the network, and a nonzero result aborts the
// operation. An ioLimit_ of 0 means no limit.
int Muxer::Interrupted(void* opaque) {
    auto* self = static_cast<Muxer*>(opaque);
    return self->ioLimit_.count() > 0 && std::chrono::steady_clock::now() > self->ioDeadline_;
}

// A failure can leave a half-built context or packet behind, so both callers run Close when this
// returns false.
bool Muxer::Begin(const char* format, const std::vector<uint8_t>& sps,
                  const std::vector<uint8_t>& pps, std::string* error) {
    int width = 0, height = 0;
    if (!SpsPictureSize(sps, &width, &height)) {
        *error = "unreadable sequence parameter set";
        return false;
    }
    const int made = avformat_alloc_output_context2(&context_, nullptr, format, nullptr);
    if (made < 0 || context_ == nullptr) {
        *error = std::string("no ") + format + " muxer: " + AvError(made);
        return false;
    }
    AVStream* stream = avformat_new_stream(context_, nullptr);
    packet_ = av_packet_alloc();
    if (stream == nullptr || packet_ == nullptr) {
        *error = "out of memory";
        return false;
    }
    const std::vector<uint8_t> extradata = AnnexBExtradata(sps, pps);
    AVCodecParameters* par = stream->codecpar;
    par->codec_type = AVMEDIA_TYPE_VIDEO;
    par->codec_id = AV_CODEC_ID_H264;
    par->width = width;
    par->height = height;
    // The context frees this block with libav's own allocator, so it has to come from there; libav
    // also requires the zeroed padding behind the data.
    par->extradata = static_cast<uint8_t*>(av_mallocz(extradata.size() + AV_INPUT_BUFFER_PADDING_SIZE));
    if (par->extradata == nullptr) {
        *error = "out of memory";
        return false;
    }
    std::memcpy(par->extradata, extradata.data(), extradata.size());
    par->extradata_size = static_cast<int>(extradata.size());
    // Only a request: writing the header may change the stream's time base, which is why Write
    // rescales to the one it finds.
    stream->time_base = AVRational{1, kTimescale};
    lastEnd_ = 0;
    return true;
}

bool Muxer::OpenFragmented(const std::vector<uint8_t>& sps, const std::vector<uint8_t>& pps,
                           std::vector<uint8_t>* init, std::string* error) {
    Close();
    if (!Begin("mp4", sps, pps, error)) {
        Close();
        return false;
    }
    auto* buffer = static_cast<uint8_t*>(av_malloc(kMemoryIoBuffer));
    memoryIo_ = buffer == nullptr ? nullptr
                                  : avio_alloc_context(buffer, kMemoryIoBuffer, 1, this, nullptr,
                                                       &Muxer::CollectBytes, nullptr);
    // If only the context's allocation failed, the buffer is still owned here; av_free takes null
    // as well.
    if (memoryIo_ == nullptr) {
        av_free(buffer);
        *error = "out of memory";
        Close();
        return false;
    }
    context_->pb = memoryIo_;
    // The custom flag tells libavformat that pb belongs to the caller.
    context_->flags |= AVFMT_FLAG_CUSTOM_IO | AVFMT_FLAG_FLUSH_PACKETS;
    AVDictionary* options = nullptr;
    // One fragment per frame, cut by hand, so that no frame waits for the next.
    av_dict_set(&options, "movflags", "frag_custom+empty_moov+default_base_moof", 0);
    collected_.clear();
    const int written = avformat_write_header(context_, &options);
    av_dict_free(&options);
    if (written < 0) {
        *error = "mp4 header: " + AvError(written);
        Close();
        return false;
    }
    // Pushes the header out of memoryIo_'s buffer through CollectBytes; without it the init
    // segment could be missing its end. headerWritten_ stays false here, so Close writes no
    // trailer.
    avio_flush(memoryIo_);
    init->swap(collected_);
    collected_.clear();
    return true;
}

bool Muxer::OpenUrl(const std::string& url, const std::vector<uint8_t>& sps,
                    const std::vector<uint8_t>& pps, double frameRate,
                    std::chrono::milliseconds ioLimit, std::string* error) {
    Close();
    // RTSP's muxer speaks its own protocol (ANNOUNCE and RECORD, RTP over
    // the TCP connection); anything else carries FLV.
    const bool rtsp = url.rfind("rtsp://", 0) == 0;
    const char* format = rtsp ? "rtsp" : "flv";
    if (!Begin(format, sps, pps, error)) {
        Close();
        return false;
    }
    if (frameRate > 0) {
        // Limits both parts of the fraction to 1000; 25.0 becomes 25/1.
        context_->streams[0]->avg_frame_rate = av_d2q(frameRate, 1000);
        context_->streams[0]->r_frame_rate = context_->streams[0]->avg_frame_rate;
    }
    ioLimit_ = ioLimit;
    ioDeadline_ = std::chrono::steady_clock::now() + ioLimit_;
    context_->interrupt_callback.callback = &Muxer::Interrupted;
    context_->interrupt_callback.opaque = this;
    // The RTSP muxer takes its address from here, as it opens its own connection while writing the
    // header.
    context_->url = av_strdup(url.c_str());
    // Formats with AVFMT_NOFILE do their own I/O, so pb is opened just for the others.
    if (!(context_->oformat->flags & AVFMT_NOFILE)) {
        const int opened = avio_open2(&context_->pb, url.c_str(), AVIO_FLAG_WRITE,
                                      &context_->interrupt_callback, nullptr);
        if (opened < 0) {
            *error = "cannot open " + url + ": " + AvError(opened);
            Close();
            return false;
        }
    }
    // The header gets a full limit of its own, whatever the connect took.
    ioDeadline_ = std::chrono::steady_clock::now() + ioLimit_;
    AVDictionary* options = nullptr;
    if (rtsp) av_dict_set(&options, "rtsp_transport", "tcp", 0);
    // A live push has no length to write back at its end.
    if (!rtsp) av_dict_set(&options, "flvflags", "no_duration_filesize", 0);
    const int written = avformat_write_header(context_, &options);
    av_dict_free(&options);
    if (written < 0) {
        *error = std::string(format) + " header to " + url + ": " + AvError(written);
        Close();
        return false;
    }
    // Set only after success, because a trailer may not be written without a header.
    headerWritten_ = true;
    return true;
}

// Works from any state, including a half-finished open or a second call. The trailer goes first,
// since it still writes through pb, and the context goes before memoryIo_.
void Muxer::Close() {
    if (context_ != nullptr) {
        if (memoryIo_ == nullptr && headerWritten_) {
            ioDeadline_ = std::chrono::steady_clock::now() + ioLimit_;
            av_write_trailer(context_);
        }
        headerWritten_ = false;
        if (memoryIo_ != nullptr) {
            // Detached because memoryIo_ is freed separately below.
            context_->pb = nullptr;
        } else if (context_->pb != nullptr && !(context_->oformat->flags & AVFMT_NOFILE)) {
            ioDeadline_ = std::chrono::steady_clock::now() + ioLimit_;
            avio_closep(&context_->pb);
        }
        avformat_free_context(context_);
        context_ = nullptr;
    }
    if (memoryIo_ != nullptr) {
        // libavformat may have replaced the buffer since it was allocated, so the current pointer
        // is freed; avio_context_free leaves the buffer alone.
        av_freep(&memoryIo_->buffer);
        avio_context_free(&memoryIo_);
    }
    av_packet_free(&packet_);
    collected_.clear();
}

bool Muxer::Write(const std::vector<uint8_t>& unit, bool key, int64_t timeUs, int64_t durationUs,
                  std::vector<uint8_t>* fragment, std::string* error) {
    if (context_ == nullptr) {
        *error = "muxer not open";
        return false;
    }
    // A frame never starts before the last one's end: the mp4 muxer checks
    // that, and the browser plays the durations, not the arrival times.
    int64_t pts = std::max(timeUs * kTimescale / 1000000, lastEnd_);
    // At least one tick, so lastEnd_ moves on with each frame. A frame at 0 lasting 33333 us ends
    // at tick 2999; one that follows at 30000 us, tick 2700, is moved to 2999.
    int64_t duration = std::max<int64_t>(durationUs * kTimescale / 1000000, 1);
    lastEnd_ = pts + duration;
    AVStream* stream = context_->streams[0];
    // The packet is reused, and its previous payload must be released before av_new_packet resets
    // the fields.
    av_packet_unref(packet_);
    if (av_new_packet(packet_, static_cast<int>(unit.size())) < 0) {
        *error = "out of memory";
        return false;
    }
    std::memcpy(packet_->data, unit.data(), unit.size());
    packet_->stream_index = 0;
    // Equal pts and dts suit only streams whose frames are decoded in display order. In a 1/1000
    // time base, tick 2999 becomes 33.
    packet_->pts = packet_->dts = av_rescale_q(pts, AVRational{1, kTimescale}, stream->time_base);
    // A short duration can round to 0 in a coarser time base, hence the second minimum.
    packet_->duration = std::max<int64_t>(
        av_rescale_q(duration, AVRational{1, kTimescale}, stream->time_base), 1);
    if (key) packet_->flags |= AV_PKT_FLAG_KEY;
    ioDeadline_ = std::chrono::steady_clock::now() + ioLimit_;
    collected_.clear();
    int written = av_write_frame(context_, packet_);
    if (written >= 0 && memoryIo_ != nullptr) {
        written = av_write_frame(context_, nullptr);  // cuts the fragment
        // Moves the fragment's last bytes into collected_ before it is handed over.
        avio_flush(memoryIo_);
    }
    if (written < 0) {
        *error = "mux: " + AvError(written);
        return false;
    }
    // For a URL output collected_ is empty, so a given fragment comes back empty.
    if (fragment != nullptr) fragment->swap(collected_);
    collected_.clear();
    return true;
}
