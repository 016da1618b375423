// What the phone does with the frames it receives: the host's H.264 data
// appended to an Annex B file, decoded with libavcodec, and the last decoded
// picture saved as PNG. Decoder complaints are counted, not hidden.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

struct AVCodecContext;
struct AVCodecParserContext;
struct AVFrame;
struct AVPacket;

class H264Decoder {
public:
    H264Decoder();
    ~H264Decoder();
    H264Decoder(const H264Decoder&) = delete;
    H264Decoder& operator=(const H264Decoder&) = delete;

    bool ok() const { return context_ != nullptr; }
    // One access unit; false when the decoder refused it.
    bool Decode(const uint8_t* data, size_t length);
    // Takes out the pictures still held back.
    void Flush();
    bool SavePng(const std::string& path, std::string* error) const;

    uint64_t packets() const { return packets_; }
    uint64_t pictures() const { return pictures_; }
    uint64_t errors() const;  // refused units and error messages of the decoder
    int width() const;
    int height() const;

private:
    void Drain();

    AVCodecContext* context_ = nullptr;
    AVPacket* packet_ = nullptr;
    AVFrame* frame_ = nullptr;
    AVFrame* last_ = nullptr;
    uint64_t packets_ = 0, pictures_ = 0, refused_ = 0;
    uint64_t messagesAtStart_ = 0;
};

// The Annex B recording of a watch.
class AnnexBWriter {
public:
    ~AnnexBWriter();
    bool Open(const std::string& path, std::string* error);
    bool Write(const uint8_t* data, size_t length);
    uint64_t frames() const { return frames_; }

private:
    FILE* file_ = nullptr;
    uint64_t frames_ = 0;
};

struct FileDecodeReport {
    uint64_t units;  // access units the parser found
    uint64_t pictures;
    uint64_t errors;
    int width, height;
};

// Decodes a whole Annex B file, unit by unit as a player would.
bool DecodeAnnexBFile(const std::string& path, const std::string& snapshot,
                      FileDecodeReport* report, std::string* error);
