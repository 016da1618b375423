// Builds without libx264 (the Windows one) replay recorded streams only.
#include "host_sim/frame_source.h"

std::unique_ptr<FrameSource> MakeEncoderSource(int, std::string* error) {
    *error = "this build has no H.264 encoder: give it a recorded stream with --replay";
    return nullptr;
}
