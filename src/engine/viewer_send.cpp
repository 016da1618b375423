// A viewer's sends.
#include "engine/viewer_send.h"

#include <algorithm>

#include "engine/viewer_life.h"
#include "engine/viewer_read.h"
#include "engine/viewer_report.h"
#include "state/server_state.h"

namespace {

// The image in progress went to the socket whole; end is where its bytes
// end in the viewer's count.
void ImageSent(ViewerSet* set, Viewer* v, uint64_t end, uint64_t now) {
    DropImage(&set->store, v->image);
    v->image = nullptr;
    LinkFrameOut(&v->link, end, now);
    CountViewer(v->channel, &ViewerCounters::framesSent);
}

}  // namespace

bool FlushImage(ViewerSet* set, Viewer* v, uint64_t now, int32_t* frames) {
    if (v->image == nullptr) return true;
    // A socket whose queue the system does not count is handed no more than
    // its limit at once: what the system keeps beyond its buffer stays that
    // small. Frames read ahead go along only as far as the limit allows.
    const uint32_t limit = LinkSendLimit(&v->link);
    Ahead ahead;
    ReadAhead(set, v, std::min(kAheadFrames, kFramesInARow - *frames), &ahead);
    platform::SendPiece pieces[1 + kAheadFrames];
    const uint32_t rest = v->imageEnd - v->imageSent;
    pieces[0] = {v->image->bytes + v->imageSent,
                 static_cast<int32_t>(limit != 0 ? std::min(rest, limit) : rest)};
    int32_t count = 1;
    int32_t asked = pieces[0].size;
    const bool compact = IsCompact(v->options.clientVersion);
    for (int32_t i = 0; i < ahead.count; ++i) {
        const FrameImage* image = ahead.found[i].image;
        if (image == nullptr) continue;
        const int32_t size = static_cast<int32_t>(WireSize(image, compact));
        if (limit != 0 && (static_cast<uint32_t>(pieces[0].size) < rest ||
                           static_cast<uint32_t>(asked + size) > limit)) {
            DropAhead(set, &ahead, i);
            ahead.count = i;
            break;
        }
        pieces[count++] = {image->bytes, size};
        asked += size;
    }
    platform::Error error = platform::Error::kNone;
    const int32_t sent =
        count == 1 ? platform::SocketSend(v->connection, pieces[0].data, pieces[0].size, &error)
                   : platform::SocketSendPieces(v->connection, pieces, count, &error);
    if (sent < 0 && error != platform::Error::kWouldBlock) {
        DropAhead(set, &ahead, 0);
        End(set, v, Running() ? SessionEnd::kPhoneClosed : v->end);
        return false;
    }
    v->sentWhole = sent == asked;
    uint32_t left = sent > 0 ? static_cast<uint32_t>(sent) : 0;
    uint64_t at = v->link.bytesOut;
    LinkTook(&v->link, left, static_cast<uint32_t>(asked), now);
    if (left > 0) CountViewer(v->channel, &ViewerCounters::bytesSent, left);
    if (left < rest) {
        v->imageSent += left;
        DropAhead(set, &ahead, 0);
        // A send cut to the limit that the socket took whole: the next piece
        // goes at once, each one taken only while the socket has room.
        if (limit != 0 && left == static_cast<uint32_t>(asked)) return FlushImage(set, v, now, frames);
        return false;
    }
    left -= rest;
    at += rest;
    ImageSent(set, v, at, now);
    for (int32_t i = 0; i < ahead.count; ++i) {
        const Found& found = ahead.found[i];
        if (left == 0 && found.image != nullptr) {
            DropAhead(set, &ahead, i);
            break;
        }
        MoveOnTo(v, found, now);
        ++*frames;
        if (v->image == nullptr) continue;  // skipped
        const uint32_t taken = std::min(left, v->imageEnd);
        left -= taken;
        at += taken;
        v->imageSent = taken;
        if (taken < v->imageEnd) {
            DropAhead(set, &ahead, i + 1);
            return false;
        }
        ImageSent(set, v, at, now);
    }
    if (!Running()) {
        End(set, v);
        return false;
    }
    return true;
}

bool FlushReply(Viewer* v, uint64_t now) {
    if (!ReplyDue(v)) return true;
    platform::Error error = platform::Error::kNone;
    const uint32_t offered = v->replyEnd - v->replySent;
    const int32_t sent = platform::SocketSend(v->connection, v->reply + v->replySent,
                                              static_cast<int32_t>(offered), &error);
    if (sent < 0 && error == platform::Error::kWouldBlock) {
        LinkTook(&v->link, 0, offered, now);
        return false;
    }
    if (sent < 0) {
        v->replySent = v->replyEnd;
    } else {
        v->replySent += static_cast<uint32_t>(sent);
        LinkTook(&v->link, static_cast<uint32_t>(sent), offered, now);
    }
    return !ReplyDue(v);
}
