// The test picture encoded with libx264: baseline profile, Annex B with the
// parameter sets in front of every IDR (a phone may join at any of them),
// zero-latency tuning so each picture leaves the encoder at once, one slice
// per picture, and a VBV of one second so no frame outgrows a ring slot.
#include <stdint.h>

#include <x264.h>

#include "host_sim/frame_source.h"
#include "host_sim/test_pattern.h"

namespace {

// Configure opens the encoder and allocates one input picture; Next redraws that picture and
// encodes it. Until Configure succeeds, Next returns false.
class EncoderSource : public FrameSource {
public:
    explicit EncoderSource(int channel) : channel_(channel) {}
    ~EncoderSource() override { Close(); }

    // May be called again to change settings: the old encoder and picture go first, so a failure
    // leaves the source without an encoder.
    bool Configure(const StreamSettings& settings, std::string* error) override {
        Close();
        x264_param_t param;
        if (x264_param_default_preset(&param, "veryfast", "zerolatency") < 0) {
            *error = "x264 has no veryfast preset";
            return false;
        }
        param.i_threads = 1;
        // The zerolatency tuning turns sliced threads on, which would split a picture into several
        // slices, so this must come after the preset.
        param.b_sliced_threads = 0;
        param.i_width = settings.width;
        param.i_height = settings.height;
        param.i_csp = X264_CSP_I420;
        param.i_fps_num = static_cast<uint32_t>(settings.fps);
        param.i_fps_den = 1;
        // The longest distance between IDR pictures, counted in pictures: 30 at 15 fps means one
        // at least every two seconds.
        param.i_keyint_max = settings.keyInterval;
        param.i_keyint_min = settings.keyInterval;
        param.b_repeat_headers = 1;
        param.b_annexb = 1;
        param.rc.i_rc_method = X264_RC_ABR;
        param.rc.i_bitrate = settings.kbps;
        param.rc.i_vbv_max_bitrate = settings.kbps;
        // The buffer is in kbit, so the same number as the rate means one second: 800 is 800 kbit,
        // or 100,000 bytes.
        param.rc.i_vbv_buffer_size = settings.kbps;
        param.i_log_level = X264_LOG_ERROR;
        // Applied after the other settings because it switches off the preset's tools that
        // baseline forbids, such as CABAC.
        if (x264_param_apply_profile(&param, "baseline") < 0) {
            *error = "x264 cannot apply the baseline profile";
            return false;
        }
        encoder_ = x264_encoder_open(&param);
        if (encoder_ == nullptr) {
            *error = "x264 refuses " + std::to_string(settings.width) + "x" +
                     std::to_string(settings.height) + " at " + std::to_string(settings.kbps) +
                     " kbit/s";
            return false;
        }
        if (x264_picture_alloc(&picture_, X264_CSP_I420, settings.width, settings.height) < 0) {
            // Without this, Next would find an open encoder and draw into a picture that has no
            // planes.
            x264_encoder_close(encoder_);
            encoder_ = nullptr;
            *error = "no memory for a picture";
            return false;
        }
        havePicture_ = true;
        width_ = settings.width;
        height_ = settings.height;
        forceIdr_ = true;
        return true;
    }

    bool Next(bool forceKey, EncodedFrame* frame) override {
        if (encoder_ == nullptr) return false;
        // A view of the encoder's own input planes, so drawing needs no copy. The strides may
        // exceed the width.
        const PlanarImage image{
            {picture_.img.plane[0], picture_.img.plane[1], picture_.img.plane[2]},
            {picture_.img.i_stride[0], picture_.img.i_stride[1], picture_.img.i_stride[2]},
            width_,
            height_};
        DrawTestPattern(image, channel_, frameNumber_, ClockText());
        // Timestamps must rise from picture to picture. The counter also carries on across
        // Configure, so the pattern does not jump back.
        picture_.i_pts = frameNumber_++;
        // An IDR comes on the caller's request or as the first picture after Configure; otherwise
        // the encoder decides.
        picture_.i_type = forceKey || forceIdr_ ? X264_TYPE_IDR : X264_TYPE_AUTO;
        forceIdr_ = false;
        x264_nal_t* nals = nullptr;
        int nalCount = 0;
        x264_picture_t out;
        const int size = x264_encoder_encode(encoder_, &nals, &nalCount, &picture_, &out);
        // Negative means an error and zero means no output; either way *frame stays untouched.
        if (size <= 0 || nalCount == 0) return false;
        // The encoder lays a picture's NAL units out back to back.
        frame->data = nals[0].p_payload;
        // The size spans all the NAL units, parameter sets included. The bytes belong to the
        // encoder, so use or copy them before the next call to Next or Configure.
        frame->length = static_cast<uint32_t>(size);
        // Only an IDR counts, since a decoder can start there without earlier pictures.
        frame->key = out.b_keyframe != 0 && out.i_type == X264_TYPE_IDR;
        return true;
    }

    bool ShapesStream() const override { return true; }

private:
    void Close() {
        // The flag keeps a picture from being cleaned before it was allocated or twice, since
        // Close runs from both Configure and the destructor.
        if (havePicture_) x264_picture_clean(&picture_);
        havePicture_ = false;
        if (encoder_ != nullptr) x264_encoder_close(encoder_);
        encoder_ = nullptr;
    }

    int channel_;
    x264_t* encoder_ = nullptr;
    x264_picture_t picture_{};
    bool havePicture_ = false;
    bool forceIdr_ = true;
    int width_ = 0;
    int height_ = 0;
    uint32_t frameNumber_ = 0;
};

}  // namespace

std::unique_ptr<FrameSource> MakeEncoderSource(int channel, std::string*) {
    return std::make_unique<EncoderSource>(channel);
}
