// Encodes the benchmark's frames once with libx264: 352 x 288, 25 fps, one
// slice per frame, an IDR every 25 frames, no B frames; every access unit
// gets the stamp SEI in front and a filler NAL behind, which pads it to its
// length. With one SIZE all frames have that length; with MIN-MAX the key
// frames have MAX and the deltas lengths spread evenly over MIN..MAX, as a
// camera's sub-stream varies from a still scene to motion. Raises the
// quantiser until every frame fits its length.
//
//   fanout_encode OUT.bin SIZE|MIN-MAX [FRAMES]
#include <stdint.h>
extern "C" {
#include <x264.h>
}

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "fanout_common.h"

namespace {

constexpr int kWidth = 352;
constexpr int kHeight = 288;

// A moving gradient with blocks and a little noise: enough detail that P
// frames are not empty.
void Picture(int n, x264_picture_t* pic, uint32_t* rng) {
    for (int y = 0; y < kHeight; ++y) {
        uint8_t* row = pic->img.plane[0] + y * pic->img.i_stride[0];
        for (int x = 0; x < kWidth; ++x) {
            *rng = *rng * 1664525u + 1013904223u;
            const int block = (((x + n * 3) / 24) ^ ((y + n) / 24)) & 1;
            row[x] = static_cast<uint8_t>((x + y + n * 2) / 3 + block * 60 + ((*rng >> 24) & 15));
        }
    }
    for (int p = 1; p < 3; ++p) {
        for (int y = 0; y < kHeight / 2; ++y) {
            uint8_t* row = pic->img.plane[p] + y * pic->img.i_stride[p];
            for (int x = 0; x < kWidth / 2; ++x) {
                row[x] = static_cast<uint8_t>(128 + ((x * p + y + n) % 40) - 20);
            }
        }
    }
}

bool Encode(float crf, int count, std::vector<fanout::Frame>* out) {
    x264_param_t param;
    if (x264_param_default_preset(&param, "veryfast", "zerolatency") < 0) return false;
    param.i_width = kWidth;
    param.i_height = kHeight;
    param.i_csp = X264_CSP_I420;
    param.i_fps_num = 25;
    param.i_fps_den = 1;
    param.i_keyint_max = 25;
    param.i_keyint_min = 25;
    param.i_scenecut_threshold = 0;
    param.i_bframe = 0;
    param.i_threads = 1;
    param.b_sliced_threads = 0;
    param.i_slice_count = 1;
    param.b_repeat_headers = 1;
    param.b_annexb = 1;
    param.rc.i_rc_method = X264_RC_CRF;
    param.rc.f_rf_constant = crf;
    param.i_log_level = X264_LOG_ERROR;
    if (x264_param_apply_profile(&param, "main") < 0) return false;
    x264_t* enc = x264_encoder_open(&param);
    if (enc == nullptr) return false;
    x264_picture_t pic, outPic;
    x264_picture_alloc(&pic, X264_CSP_I420, kWidth, kHeight);
    uint32_t rng = 12345;
    for (int n = 0; n < count; ++n) {
        Picture(n, &pic, &rng);
        pic.i_pts = n;
        x264_nal_t* nals;
        int nalCount;
        const int bytes = x264_encoder_encode(enc, &nals, &nalCount, &pic, &outPic);
        if (bytes <= 0) {
            x264_picture_clean(&pic);
            x264_encoder_close(enc);
            return false;
        }
        fanout::Frame frame{outPic.b_keyframe != 0, {}};
        frame.data.resize(fanout::kStampSeiSize);
        fanout::WriteStampSei(frame.data.data());
        int slices = 0;
        for (int i = 0; i < nalCount; ++i) {
            if (nals[i].i_type == NAL_SLICE || nals[i].i_type == NAL_SLICE_IDR) ++slices;
            frame.data.insert(frame.data.end(), nals[i].p_payload,
                              nals[i].p_payload + nals[i].i_payload);
        }
        if (slices != 1) {
            std::fprintf(stderr, "frame %d has %d slices\n", n, slices);
            return false;
        }
        out->push_back(std::move(frame));
    }
    x264_picture_clean(&pic);
    x264_encoder_close(enc);
    return true;
}

// The length each frame is padded to: the key frames the largest, the deltas
// drawn evenly from the range by a fixed sequence, so that every run of the
// benchmark sends the same bytes.
std::vector<uint32_t> Lengths(const std::vector<fanout::Frame>& frames, uint32_t least,
                              uint32_t most) {
    std::vector<uint32_t> lengths;
    uint32_t rng = 2463534242u;
    for (const auto& f : frames) {
        rng ^= rng << 13;
        rng ^= rng >> 17;
        rng ^= rng << 5;
        lengths.push_back(f.key ? most : least + rng % (most - least + 1));
    }
    return lengths;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: fanout_encode OUT.bin SIZE|MIN-MAX [FRAMES]\n");
        return 2;
    }
    uint32_t least = 0, most = 0;
    if (const char* dash = std::strchr(argv[2], '-')) {
        least = static_cast<uint32_t>(std::atoi(argv[2]));
        most = static_cast<uint32_t>(std::atoi(dash + 1));
    } else {
        least = most = static_cast<uint32_t>(std::atoi(argv[2]));
    }
    const int count = argc > 3 ? std::atoi(argv[3]) : 250;
    if (least < 1024 || most > 49140 || least > most || (least == most && least < 4096) ||
        count < 25) {
        std::fprintf(stderr,
                     "SIZE must be 4096..49140, MIN-MAX within 1024..49140, and FRAMES at "
                     "least 25\n");
        return 2;
    }
    std::vector<fanout::Frame> frames;
    std::vector<uint32_t> lengths;
    float crf = 18;
    for (;; crf += 2) {
        frames.clear();
        if (!Encode(crf, count, &frames)) {
            std::fprintf(stderr, "encoding failed\n");
            return 1;
        }
        lengths = Lengths(frames, least, most);
        bool fit = true;
        for (size_t i = 0; i < frames.size(); ++i) {
            fit = fit && frames[i].data.size() + 6 <= lengths[i];
        }
        if (fit) break;
        if (crf > 50) {
            std::fprintf(stderr, "frames do not fit %u..%u bytes\n", least, most);
            return 1;
        }
    }
    size_t encoded = 0, padded = 0;
    for (size_t i = 0; i < frames.size(); ++i) {
        auto& f = frames[i];
        encoded += f.data.size();
        static const uint8_t filler[5] = {0, 0, 0, 1, 0x0C};
        f.data.insert(f.data.end(), filler, filler + 5);
        f.data.resize(lengths[i] - 1, 0xFF);
        f.data.push_back(0x80);
        padded += f.data.size();
    }
    FILE* out = std::fopen(argv[1], "wb");
    if (out == nullptr) return 1;
    const uint32_t n = static_cast<uint32_t>(frames.size());
    std::fwrite("MSFR", 1, 4, out);
    std::fwrite(&n, 4, 1, out);
    for (const auto& f : frames) {
        const uint32_t key = f.key ? 1 : 0, length = static_cast<uint32_t>(f.data.size());
        std::fwrite(&key, 4, 1, out);
        std::fwrite(&length, 4, 1, out);
        std::fwrite(f.data.data(), 1, length, out);
    }
    std::fclose(out);
    std::printf("frames=%u size=%u-%u mean=%zu crf=%.0f encoded_mean=%zu\n", n, least, most,
                padded / frames.size(), crf, encoded / frames.size());
    return 0;
}
