// Plays a stream back from a media server (or a file, HLS playlists
// included) with libavformat and decodes its video frame for frame:
//   stream_check URL --frames N --seconds S [--listen]
// --listen takes an RTSP push (ANNOUNCE and RECORD) at the URL instead.
// Prints "decoded F frames, E errors, WxH, codec C, R fps, stream known after
// T ms" (R as the stream tells it, 0 when it does not); exits 0 when at least
// N frames decoded with no error before S seconds passed.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

namespace {

std::chrono::steady_clock::time_point deadline;

int Interrupted(void*) { return std::chrono::steady_clock::now() > deadline; }

}  // namespace

int main(int argc, char** argv) {
    const bool listen = argc == 7 && std::string(argv[6]) == "--listen";
    if ((argc != 6 && !listen) || std::string(argv[2]) != "--frames" ||
        std::string(argv[4]) != "--seconds") {
        std::fprintf(stderr, "usage: stream_check URL --frames N --seconds S [--listen]\n");
        return 2;
    }
    avformat_network_init();
    const std::string url = argv[1];
    const long wanted = std::strtol(argv[3], nullptr, 10);
    deadline = std::chrono::steady_clock::now() + std::chrono::seconds(std::strtol(argv[5], nullptr, 10));

    AVFormatContext* input = avformat_alloc_context();
    input->interrupt_callback.callback = &Interrupted;
    AVDictionary* options = nullptr;
    if (listen) {
        av_dict_set(&options, "rtsp_flags", "listen", 0);
        av_dict_set(&options, "listen_timeout", argv[5], 0);  // seconds to wait for the push
    }
    int result = avformat_open_input(&input, url.c_str(), nullptr, &options);
    av_dict_free(&options);
    if (result < 0) {
        std::fprintf(stderr, "stream_check: cannot open %s\n", url.c_str());
        return 1;
    }
    const auto opened = std::chrono::steady_clock::now();
    if (avformat_find_stream_info(input, nullptr) < 0) {
        std::fprintf(stderr, "stream_check: no stream information in %s\n", url.c_str());
        return 1;
    }
    const int video = av_find_best_stream(input, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
    if (video < 0) {
        std::fprintf(stderr, "stream_check: no video in %s\n", url.c_str());
        return 1;
    }
    const auto known = std::chrono::steady_clock::now();
    const AVCodecParameters* par = input->streams[video]->codecpar;
    const AVCodec* codec = avcodec_find_decoder(par->codec_id);
    AVCodecContext* decoder = avcodec_alloc_context3(codec);
    avcodec_parameters_to_context(decoder, par);
    if (codec == nullptr || avcodec_open2(decoder, codec, nullptr) < 0) {
        std::fprintf(stderr, "stream_check: cannot decode %s\n", url.c_str());
        return 1;
    }
    AVPacket* packet = av_packet_alloc();
    AVFrame* frame = av_frame_alloc();
    long decoded = 0, errors = 0;
    int width = 0, height = 0;
    while (decoded < wanted && !Interrupted(nullptr)) {
        result = av_read_frame(input, packet);
        if (result < 0) {
            char text[AV_ERROR_MAX_STRING_SIZE] = {};
            av_strerror(result, text, sizeof(text));
            std::fprintf(stderr, "stream_check: the stream ended: %s\n", text);
            break;
        }
        if (packet->stream_index == video) {
            if (avcodec_send_packet(decoder, packet) < 0) ++errors;
            while (avcodec_receive_frame(decoder, frame) == 0) {
                ++decoded;
                if (frame->decode_error_flags != 0 || (frame->flags & AV_FRAME_FLAG_CORRUPT)) ++errors;
                width = frame->width;
                height = frame->height;
            }
        }
        av_packet_unref(packet);
    }
    std::printf("decoded %ld frames, %ld errors, %dx%d, codec %s, %.1f fps, stream known after "
                "%lld ms\n",
                decoded, errors, width, height, avcodec_get_name(par->codec_id),
                av_q2d(input->streams[video]->avg_frame_rate),
                static_cast<long long>(
                    std::chrono::duration_cast<std::chrono::milliseconds>(known - opened).count()));
    av_frame_free(&frame);
    av_packet_free(&packet);
    avcodec_free_context(&decoder);
    avformat_close_input(&input);
    return decoded >= wanted && errors == 0 ? 0 : 1;
}
