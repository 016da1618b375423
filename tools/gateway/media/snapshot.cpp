// H.264 key frame to JPEG.
#include "gateway/media/snapshot.h"

#include <memory>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/imgutils.h>
#include <libswscale/swscale.h>
}

namespace {

// Deleters let the early returns below release what was allocated. avcodec_free_context wants the
// address of the pointer and nulls it, which here touches just the parameter's copy; unique_ptr
// skips the call when it holds null.
struct CodecFree {
    void operator()(AVCodecContext* c) const { avcodec_free_context(&c); }
};
struct FrameFree {
    void operator()(AVFrame* f) const { av_frame_free(&f); }
};
struct PacketFree {
    void operator()(AVPacket* p) const { av_packet_free(&p); }
};
// Unlike the three above, sws_freeContext takes the pointer itself.
struct ScaleFree {
    void operator()(SwsContext* s) const { sws_freeContext(s); }
};
using CodecPtr = std::unique_ptr<AVCodecContext, CodecFree>;
using FramePtr = std::unique_ptr<AVFrame, FrameFree>;
using PacketPtr = std::unique_ptr<AVPacket, PacketFree>;

// Opens a fresh decoder for each call, so nothing carries over between pictures. The caller
// allocates the frame; its buffers are reference-counted, so the decoded picture stays valid after
// the decoder is freed on return.
bool Decode(const std::vector<uint8_t>& unit, AVFrame* picture, std::string* error) {
    const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_H264);
    CodecPtr decoder(codec ? avcodec_alloc_context3(codec) : nullptr);
    PacketPtr packet(av_packet_alloc());
    if (!decoder || !packet || avcodec_open2(decoder.get(), codec, nullptr) < 0) {
        *error = "no H.264 decoder";
        return false;
    }
    // The unit is copied rather than pointed to, because av_new_packet adds the zeroed padding
    // that libavcodec's bitstream readers may read past the end of the data.
    if (av_new_packet(packet.get(), static_cast<int>(unit.size())) < 0) {
        *error = "out of memory";
        return false;
    }
    std::copy(unit.begin(), unit.end(), packet->data);
    packet->flags |= AV_PKT_FLAG_KEY;
    // The decoder holds the picture until it learns that no later one
    // comes first: the flush tells it.
    if (avcodec_send_packet(decoder.get(), packet.get()) < 0 ||
        avcodec_send_packet(decoder.get(), nullptr) < 0 ||
        avcodec_receive_frame(decoder.get(), picture) < 0) {
        *error = "the key frame does not decode";
        return false;
    }
    return true;
}

}  // namespace

// Decodes, converts to full range at the same size, then encodes. *jpeg is assigned only after the
// encoder has delivered, so a failure leaves its old content in place.
bool KeyFrameToJpeg(const std::vector<uint8_t>& accessUnit, std::vector<uint8_t>* jpeg,
                    std::string* error) {
    FramePtr picture(av_frame_alloc());
    if (!picture || !Decode(accessUnit, picture.get(), error)) return false;

    const AVCodec* codec = avcodec_find_encoder(AV_CODEC_ID_MJPEG);
    CodecPtr encoder(codec ? avcodec_alloc_context3(codec) : nullptr);
    if (!encoder) {
        *error = "no MJPEG encoder";
        return false;
    }
    // Size, format, range and quality must be set before avcodec_open2. The size comes from the
    // decoded picture, so decoding has to come first.
    encoder->width = picture->width;
    encoder->height = picture->height;
    encoder->pix_fmt = AV_PIX_FMT_YUV420P;
    encoder->color_range = AVCOL_RANGE_JPEG;
    // The encoder does not open without a time base; for a single picture at a fixed quantiser the
    // value has no effect on the image.
    encoder->time_base = AVRational{1, 25};
    encoder->flags |= AV_CODEC_FLAG_QSCALE;
    // Quality is given in lambda units: FF_QP2LAMBDA is 118, so quantiser 3 becomes 354. A lower
    // number means a finer and larger JPEG.
    encoder->global_quality = FF_QP2LAMBDA * 3;
    if (avcodec_open2(encoder.get(), codec, nullptr) < 0) {
        *error = "the MJPEG encoder does not open";
        return false;
    }
    FramePtr full(av_frame_alloc());
    if (!full) return false;
    // av_frame_get_buffer sizes the planes from format, width and height, so these are set before
    // it is called.
    full->format = AV_PIX_FMT_YUV420P;
    full->color_range = AVCOL_RANGE_JPEG;
    full->width = picture->width;
    full->height = picture->height;
    full->quality = encoder->global_quality;
    full->pict_type = AV_PICTURE_TYPE_I;
    std::unique_ptr<SwsContext, ScaleFree> scale(
        sws_getContext(picture->width, picture->height, static_cast<AVPixelFormat>(picture->format),
                       picture->width, picture->height, AV_PIX_FMT_YUV420P, SWS_BILINEAR, nullptr,
                       nullptr, nullptr));
    if (scale) {
        // JPEG's full range from the video range the encoder's pictures use.
        const int* coefficients = sws_getCoefficients(SWS_CS_DEFAULT);
        // Source range 0 stretches video luma, 16 to 235, onto 0 to 255; a picture already marked
        // full range passes 1 and is not stretched. An unspecified range counts as video.
        // Brightness 0 and 1 << 16 (1.0 in 16.16 fixed point) leave brightness, contrast and
        // saturation unchanged.
        sws_setColorspaceDetails(scale.get(), coefficients,
                                 picture->color_range == AVCOL_RANGE_JPEG, coefficients, 1, 0,
                                 1 << 16, 1 << 16);
    }
    // The order matters: the context must exist and the planes be allocated before scaling.
    // sws_scale returns the number of rows written, so anything but the full height is a failure.
    if (!scale || av_frame_get_buffer(full.get(), 0) < 0 ||
        sws_scale(scale.get(), picture->data, picture->linesize, 0, picture->height, full->data,
                  full->linesize) != picture->height) {
        *error = "the picture does not convert";
        return false;
    }
    PacketPtr packet(av_packet_alloc());
    // MJPEG has no reordered pictures, so one frame in gives one packet out, without the flush
    // that Decode needs.
    if (!packet || avcodec_send_frame(encoder.get(), full.get()) < 0 ||
        avcodec_receive_packet(encoder.get(), packet.get()) < 0) {
        *error = "the picture does not encode";
        return false;
    }
    jpeg->assign(packet->data, packet->data + packet->size);
    return true;
}
