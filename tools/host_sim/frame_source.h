// Where a channel's encoded sub-stream comes from: the x264 encoder over the
// test picture (Linux), or an Annex B file replayed frame by frame (both
// systems; the Windows build has no encoder). One source per channel thread.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

struct StreamSettings {
    int width;
    int height;
    int fps;
    int kbps;
    int keyInterval;  // frames from one IDR to the next
};

struct EncodedFrame {
    const uint8_t* data;  // one access unit in Annex B, valid until the next call
    uint32_t length;
    bool key;  // an IDR picture
};

class FrameSource {
public:
    virtual ~FrameSource() = default;
    // Applies new settings; the next frame is then an IDR.
    virtual bool Configure(const StreamSettings& settings, std::string* error) = 0;
    // The next frame; forceKey asks for an IDR. False when none could be made.
    virtual bool Next(bool forceKey, EncodedFrame* frame) = 0;
    // Whether the source can honour a bit rate and key-frame interval.
    virtual bool ShapesStream() const = 0;
};

std::unique_ptr<FrameSource> MakeEncoderSource(int channel, std::string* error);
// The access units of an Annex B file, shared by every replaying channel.
bool LoadAnnexB(const std::string& path, std::vector<std::vector<uint8_t>>* frames,
                std::string* error);
std::unique_ptr<FrameSource> MakeReplaySource(const std::vector<std::vector<uint8_t>>* frames);

// True when the access unit holds an IDR slice.
bool HasIdrSlice(const uint8_t* data, uint32_t length);
