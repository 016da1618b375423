// Replaying a recorded Annex B stream: cut into access units at the NAL
// units that open one, looped from the first IDR, and skipped ahead to the
// next IDR when a key frame is asked for.
#include <fstream>
#include <iterator>

#include "host_sim/frame_source.h"

namespace {

constexpr uint8_t kNalSlice = 1;
constexpr uint8_t kNalIdr = 5;
constexpr uint8_t kNalSei = 6;
constexpr uint8_t kNalSps = 7;
constexpr uint8_t kNalPps = 8;
constexpr uint8_t kNalDelimiter = 9;

struct Nal {
    size_t start;    // first byte of its start code
    size_t payload;  // first byte after the start code
};

std::vector<Nal> FindNals(const uint8_t* data, size_t length) {
    std::vector<Nal> nals;
    for (size_t i = 0; i + 3 <= length; ++i) {
        if (data[i] == 0 && data[i + 1] == 0 && data[i + 2] == 1) {
            const size_t start = i > 0 && data[i - 1] == 0 ? i - 1 : i;
            nals.push_back({start, i + 3});
            i += 2;
        }
    }
    return nals;
}

bool IsSlice(uint8_t type) { return type == kNalSlice || type == kNalIdr; }

class ReplaySource : public FrameSource {
public:
    explicit ReplaySource(const std::vector<std::vector<uint8_t>>* frames) : frames_(frames) {}

    bool Configure(const StreamSettings&, std::string*) override {
        wantKey_ = true;
        return true;
    }

    bool Next(bool forceKey, EncodedFrame* frame) override {
        if (frames_->empty()) return false;
        if (forceKey || wantKey_) {
            // The next IDR from here on, wrapping once around the file.
            for (size_t step = 0; step < frames_->size(); ++step) {
                const auto& unit = (*frames_)[(next_ + step) % frames_->size()];
                if (HasIdrSlice(unit.data(), static_cast<uint32_t>(unit.size()))) {
                    next_ = (next_ + step) % frames_->size();
                    break;
                }
            }
            wantKey_ = false;
        }
        const auto& unit = (*frames_)[next_];
        next_ = (next_ + 1) % frames_->size();
        // Past the end the stream goes on from an IDR, never from a frame
        // that refers to pictures of the file's end.
        if (next_ == 0) wantKey_ = true;
        frame->data = unit.data();
        frame->length = static_cast<uint32_t>(unit.size());
        frame->key = HasIdrSlice(unit.data(), frame->length);
        return true;
    }

    bool ShapesStream() const override { return false; }

private:
    const std::vector<std::vector<uint8_t>>* frames_;
    size_t next_ = 0;
    bool wantKey_ = true;
};

}  // namespace

bool HasIdrSlice(const uint8_t* data, uint32_t length) {
    for (const auto& nal : FindNals(data, length)) {
        if (nal.payload < length && (data[nal.payload] & 0x1F) == kNalIdr) return true;
    }
    return false;
}

bool LoadAnnexB(const std::string& path, std::vector<std::vector<uint8_t>>* frames,
                std::string* error) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        *error = "cannot read " + path;
        return false;
    }
    const std::vector<uint8_t> data{std::istreambuf_iterator<char>(in),
                                    std::istreambuf_iterator<char>()};
    const auto nals = FindNals(data.data(), data.size());
    frames->clear();
    size_t unitStart = nals.empty() ? 0 : nals[0].start;
    bool unitHasSlice = false;
    for (const auto& nal : nals) {
        if (nal.payload >= data.size()) break;
        const uint8_t type = data[nal.payload] & 0x1F;
        // A slice whose first_mb_in_slice is 0 (its first bit set) starts a
        // picture, and so do the units that may only stand in front of one.
        const bool firstSlice =
            IsSlice(type) && nal.payload + 1 < data.size() && (data[nal.payload + 1] & 0x80) != 0;
        const bool opens = firstSlice || type == kNalSps || type == kNalPps || type == kNalSei ||
                           type == kNalDelimiter;
        if (opens && unitHasSlice) {
            frames->emplace_back(data.begin() + unitStart, data.begin() + nal.start);
            unitStart = nal.start;
            unitHasSlice = false;
        }
        unitHasSlice = unitHasSlice || IsSlice(type);
    }
    if (unitHasSlice) frames->emplace_back(data.begin() + unitStart, data.end());
    bool anyIdr = false;
    for (const auto& unit : *frames) {
        anyIdr = anyIdr || HasIdrSlice(unit.data(), static_cast<uint32_t>(unit.size()));
    }
    if (!anyIdr) {
        *error = path + " holds no H.264 IDR picture";
        return false;
    }
    return true;
}

std::unique_ptr<FrameSource> MakeReplaySource(const std::vector<std::vector<uint8_t>>* frames) {
    return std::make_unique<ReplaySource>(frames);
}
