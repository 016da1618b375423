// libavcodec's H.264 decoder and PNG encoder behind a small interface.
#include "phone_client/video_sink.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/imgutils.h>
#include <libavutil/log.h>
#include <libswscale/swscale.h>
}

#include <atomic>
#include <cstring>
#include <vector>

namespace {

// Error messages of any decoder in this process; av_log has no per-context
// hook that survives the decoder's threads, and one decoder runs at a time.
std::atomic<uint64_t> decoderMessages{0};

// Installed for the whole process and callable from any thread, hence the atomic counter. Lower
// levels are more severe, so this takes errors and worse; the rest goes to the default callback,
// which drops it at the level the constructor sets.
void CountingLog(void* object, int level, const char* format, va_list arguments) {
    if (level <= AV_LOG_ERROR) {
        decoderMessages.fetch_add(1);
        char text[512];
        std::vsnprintf(text, sizeof(text), format, arguments);
        std::fprintf(stderr, "decoder: %s", text);
        // vsnprintf has used up the argument list, so it must not be passed on to the default
        // callback as well.
        return;
    }
    av_log_default_callback(object, level, format, arguments);
}

}  // namespace

// Any step that fails leaves context_ null; ok() reports that, and Decode and Flush then do
// nothing.
H264Decoder::H264Decoder() {
    av_log_set_level(AV_LOG_ERROR);
    av_log_set_callback(CountingLog);
    const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_H264);
    if (codec == nullptr) return;
    context_ = avcodec_alloc_context3(codec);
    if (context_ == nullptr) return;
    // A phone shows each picture as it arrives: no reordering delay.
    context_->flags |= AV_CODEC_FLAG_LOW_DELAY;
    // Frame threads would hold pictures back, about one per extra thread.
    context_->thread_count = 1;
    packet_ = av_packet_alloc();
    frame_ = av_frame_alloc();
    last_ = av_frame_alloc();
    if (packet_ == nullptr || frame_ == nullptr || last_ == nullptr ||
        avcodec_open2(context_, codec, nullptr) < 0) {
        avcodec_free_context(&context_);
    }
    // The counter is shared and never reset, so errors() subtracts this start value: 5 here and 8
    // later means 3 messages.
    messagesAtStart_ = decoderMessages.load();
}

H264Decoder::~H264Decoder() {
    avcodec_free_context(&context_);
    av_packet_free(&packet_);
    av_frame_free(&frame_);
    av_frame_free(&last_);
}

bool H264Decoder::Decode(const uint8_t* data, size_t length) {
    if (context_ == nullptr || length == 0) return false;
    // The decoder reads a little past the end of its input.
    if (av_new_packet(packet_, static_cast<int>(length)) < 0) return false;
    std::memcpy(packet_->data, data, length);
    ++packets_;
    const int sent = avcodec_send_packet(context_, packet_);
    // Must come before the next av_new_packet, which would overwrite the buffer pointer and leak
    // the data.
    av_packet_unref(packet_);
    // Emptying the decoder after each send keeps its output from filling up, which would make the
    // next send answer EAGAIN.
    Drain();
    if (sent < 0 && sent != AVERROR(EAGAIN)) {
        ++refused_;
        return false;
    }
    return true;
}

void H264Decoder::Flush() {
    if (context_ == nullptr) return;
    // A null packet starts draining. The decoder then refuses further units, so this belongs after
    // the last Decode.
    avcodec_send_packet(context_, nullptr);
    Drain();
}

void H264Decoder::Drain() {
    while (avcodec_receive_frame(context_, frame_) == 0) {
        ++pictures_;
        // av_frame_move_ref overwrites its target without releasing it, so the older picture has
        // to go first. Only the newest picture is kept.
        av_frame_unref(last_);
        av_frame_move_ref(last_, frame_);
    }
}

// One bad unit can count more than once: a refusal that also logged two messages adds 3.
uint64_t H264Decoder::errors() const {
    return refused_ + (decoderMessages.load() - messagesAtStart_);
}

// data[0] stays null until Drain moves a picture in, so the size is 0 before the first one.
int H264Decoder::width() const { return last_ != nullptr && last_->data[0] ? last_->width : 0; }
int H264Decoder::height() const { return last_ != nullptr && last_->data[0] ? last_->height : 0; }

// Each stage runs only if the one before succeeded, and all paths meet at the frees below, which
// accept null.
bool H264Decoder::SavePng(const std::string& path, std::string* error) const {
    if (width() == 0) {
        *error = "no picture was decoded, so there is no snapshot";
        return false;
    }
    const int w = last_->width, h = last_->height;
    // The size stays the same; only the pixel format changes, to RGB for the PNG encoder.
    SwsContext* scaler = sws_getContext(w, h, static_cast<AVPixelFormat>(last_->format), w, h,
                                        AV_PIX_FMT_RGB24, SWS_BILINEAR, nullptr, nullptr, nullptr);
    const AVCodec* png = avcodec_find_encoder(AV_CODEC_ID_PNG);
    AVCodecContext* encoder = png != nullptr ? avcodec_alloc_context3(png) : nullptr;
    AVFrame* rgb = av_frame_alloc();
    AVPacket* out = av_packet_alloc();
    bool ok = scaler != nullptr && encoder != nullptr && rgb != nullptr && out != nullptr;
    if (ok) {
        encoder->width = w;
        encoder->height = h;
        encoder->pix_fmt = AV_PIX_FMT_RGB24;
        encoder->time_base = AVRational{1, 25};
        rgb->format = AV_PIX_FMT_RGB24;
        rgb->width = w;
        rgb->height = h;
        ok = avcodec_open2(encoder, png, nullptr) >= 0 && av_frame_get_buffer(rgb, 0) >= 0;
    }
    if (ok) {
        sws_scale(scaler, last_->data, last_->linesize, 0, h, rgb->data, rgb->linesize);
        ok = avcodec_send_frame(encoder, rgb) >= 0 && avcodec_receive_packet(encoder, out) >= 0;
    }
    if (ok) {
        FILE* file = std::fopen(path.c_str(), "wb");
        ok = file != nullptr && std::fwrite(out->data, 1, static_cast<size_t>(out->size), file) ==
                                    static_cast<size_t>(out->size);
        // fclose stands first so that a failed write cannot skip it. Its result counts because
        // buffered bytes may fail to reach the disk only here.
        if (file != nullptr) ok = std::fclose(file) == 0 && ok;
        if (!ok) *error = "cannot write " + path;
    } else {
        *error = "cannot encode the snapshot as PNG";
    }
    av_packet_free(&out);
    av_frame_free(&rgb);
    avcodec_free_context(&encoder);
    sws_freeContext(scaler);
    return ok;
}

AnnexBWriter::~AnnexBWriter() {
    if (file_ != nullptr) std::fclose(file_);
}

bool AnnexBWriter::Open(const std::string& path, std::string* error) {
    file_ = std::fopen(path.c_str(), "wb");
    if (file_ == nullptr) *error = "cannot write " + path + ": " + std::strerror(errno);
    return file_ != nullptr;
}

bool AnnexBWriter::Write(const uint8_t* data, size_t length) {
    // With no recording open this succeeds and counts nothing, so callers need not ask first.
    if (file_ == nullptr) return true;
    ++frames_;
    // Flushing after each frame hands it to the system at once, so a killed process loses no frame
    // already written.
    return std::fwrite(data, 1, length, file_) == length && std::fflush(file_) == 0;
}

// Decoding errors do not make this return false; they are in the report, which is filled in before
// the snapshot is tried.
bool DecodeAnnexBFile(const std::string& path, const std::string& snapshot,
                      FileDecodeReport* report, std::string* error) {
    FILE* file = std::fopen(path.c_str(), "rb");
    if (file == nullptr) {
        *error = "cannot read " + path + ": " + std::strerror(errno);
        return false;
    }
    H264Decoder decoder;
    AVCodecParserContext* parser = av_parser_init(AV_CODEC_ID_H264);
    AVCodecContext* parserContext = avcodec_alloc_context3(nullptr);
    if (!decoder.ok() || parser == nullptr || parserContext == nullptr) {
        std::fclose(file);
        av_parser_close(parser);
        avcodec_free_context(&parserContext);
        *error = "libavcodec has no H.264 decoder";
        return false;
    }
    std::vector<uint8_t> chunk(65536 + AV_INPUT_BUFFER_PADDING_SIZE, 0);
    bool atEnd = false;
    while (!atEnd) {
        const size_t got = std::fread(chunk.data(), 1, 65536, file);
        atEnd = got == 0;
        // The parser may read past its input. After a short read this also hides bytes left from
        // the previous chunk.
        std::memset(chunk.data() + got, 0, AV_INPUT_BUFFER_PADDING_SIZE);
        const uint8_t* data = chunk.data();
        size_t left = got;
        // An empty read tells the parser to give out the last unit.
        do {
            uint8_t* unit = nullptr;
            int unitSize = 0;
            // The parser joins units that cross chunks and stops at each unit's end, so used can
            // be less than left. A unitSize of 0 means the unit is still incomplete. A 150000-byte
            // file is read as 65536, 65536, 18928 and 0 bytes, and the last pass releases the
            // final unit.
            const int used =
                av_parser_parse2(parser, parserContext, &unit, &unitSize, data,
                                 static_cast<int>(left), AV_NOPTS_VALUE, AV_NOPTS_VALUE, 0);
            if (used < 0) break;
            data += used;
            left -= static_cast<size_t>(used);
            if (unitSize > 0) decoder.Decode(unit, static_cast<size_t>(unitSize));
        } while (left > 0);
    }
    std::fclose(file);
    // Comes before the report so that pictures still held back are counted and the snapshot shows
    // the last one.
    decoder.Flush();
    av_parser_close(parser);
    avcodec_free_context(&parserContext);
    *report = FileDecodeReport{decoder.packets(), decoder.pictures(), decoder.errors(),
                               decoder.width(), decoder.height()};
    return snapshot.empty() || decoder.SavePng(snapshot, error);
}
