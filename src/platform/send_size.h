// How much of a send the backends hand the system at once, and whether any,
// shared by both backends' SocketSend and SocketSendPieces. The library's
// answer is the whole; test builds link seams/send_size.cpp, whose limit and
// port a test sets (test_seams.h).
#pragma once

#include <cstdint>

#include "platform/platform.h"

namespace platform {

int32_t SendSize(int32_t size);
// Whether s is to take nothing now, as a socket whose buffers are full: the
// send reports would-block. The library's answer is never.
bool SendRefused(Socket s);

// The pieces as the system is handed them, at most SendSize of their joined
// bytes, into taken (kMaxSendPieces entries): how many, or -1 with kOther
// and the backend's invalidCode in error (when given) when they are not a
// send (a negative size or count, too many, more than 2 GB in all).
inline int32_t TakePieces(const SendPiece* pieces, int32_t count, SendPiece* taken, Error* error,
                          int32_t invalidCode) {
    bool valid = count >= 0 && count <= kMaxSendPieces;
    int32_t total = 0;
    for (int32_t i = 0; valid && i < count; ++i) {
        valid = pieces[i].size >= 0 && pieces[i].size <= INT32_MAX - total;
        if (valid) total += pieces[i].size;
    }
    if (!valid) {
        if (error != nullptr) *error = Error(Error::kOther, invalidCode);
        return -1;
    }
    int32_t left = SendSize(total);
    int32_t parts = 0;
    for (int32_t i = 0; i < count && left > 0; ++i) {
        const int32_t size = pieces[i].size < left ? pieces[i].size : left;
        taken[parts++] = SendPiece{pieces[i].data, size};
        left -= size;
    }
    return parts;
}

}  // namespace platform
