// Closes that linger on the sender's clock.
#include "engine/viewer_close.h"

#include <algorithm>
#include <vector>

#include "engine/link_watch.h"
#include "engine/viewer_life.h"
#include "engine/viewer_report.h"
#include "state/server_state.h"

namespace {

// Out of the closing list and the poller, then closed and freed.
void Finish(ViewerSet* set, Viewer* v, CloseHow how) {
    ForgetClosing(set, v);
    Watch(set, v, 0);
    if (v->image != nullptr) DropImage(&set->store, v->image);
    v->image = nullptr;
    CloseViewer(v, how);
}

// One send of what is left, the rest of the frame before the reply. False
// when the connection failed.
bool SendRest(ViewerSet* set, Viewer* v, uint64_t now) {
    platform::SendPiece pieces[2];
    int32_t count = 0;
    if (v->image != nullptr) {
        pieces[count++] = {v->image->bytes + v->imageSent,
                           static_cast<int32_t>(v->imageEnd - v->imageSent)};
    }
    if (ReplyDue(v)) {
        pieces[count++] = {v->reply + v->replySent,
                           static_cast<int32_t>(v->replyEnd - v->replySent)};
    }
    uint32_t offered = 0;
    for (int32_t i = 0; i < count; ++i) offered += static_cast<uint32_t>(pieces[i].size);
    platform::Error error = platform::Error::kNone;
    const int32_t sent = platform::SocketSendPieces(v->connection, pieces, count, &error);
    if (sent < 0 && error != platform::Error::kWouldBlock) return false;
    uint32_t left = sent > 0 ? static_cast<uint32_t>(sent) : 0;
    LinkTook(&v->link, left, offered, now);
    if (left == 0) return true;
    CountViewer(v->channel, &ViewerCounters::bytesSent, left);
    if (v->image != nullptr) {
        const uint32_t taken = std::min(left, v->imageEnd - v->imageSent);
        v->imageSent += taken;
        left -= taken;
        if (v->imageSent < v->imageEnd) return true;
        DropImage(&set->store, v->image);
        v->image = nullptr;
        CountViewer(v->channel, &ViewerCounters::framesSent);
    }
    v->replySent += std::min(left, v->replyEnd - v->replySent);
    return true;
}

// Everything is out: the phone gets the end of the stream, and the close
// waits for it to take the rest, or to close its side, within the linger.
void Linger(ViewerSet* set, Viewer* v, uint64_t now) {
    platform::SocketShutdownSend(v->connection);
    v->leaveAtMs = now + kLingerMs;
    Watch(set, v, platform::kPollReadable);
}

// Moves a closing viewer with bytes due as far as its socket takes them;
// false when that ended it.
bool SendOn(ViewerSet* set, Viewer* v, uint64_t now) {
    if (!SendRest(set, v, now)) {
        Finish(set, v, CloseHow::kFlush);
        return false;
    }
    if (HasBytesDue(v)) {
        Watch(set, v, platform::kPollWritable);
    } else {
        Linger(set, v, now);
    }
    return true;
}

// The bytes handed to the socket that the phone has not acknowledged yet;
// -1 where the system does not tell.
int64_t Unacked(const Viewer* v) {
    if (!v->link.told) return -1;
    const int64_t acked = platform::SocketBytesAcked(v->connection);
    if (acked < 0) return -1;
    // The end of the stream takes a place of its own in the count.
    const int64_t out = v->link.ackedBase + static_cast<int64_t>(v->link.bytesOut);
    return acked >= out ? 0 : out - acked;
}

void ClosingPass(ViewerSet* set, Viewer* v, uint64_t now) {
    if (HasBytesDue(v)) {
        if (!LinkStalled(&v->link, now)) return;
        // As for a streaming viewer: one more send tells whether it reads.
        if (SendOn(set, v, now) && HasBytesDue(v) && LinkStalled(&v->link, now)) {
            Finish(set, v, CloseHow::kReset);
        }
        return;
    }
    const int64_t unacked = Unacked(v);
    if (unacked == 0) {
        Finish(set, v, CloseHow::kFlush);
    } else if (now >= v->leaveAtMs) {
        // What the phone has not taken in the linger is dropped, as a
        // lingering close's end drops it; where the system does not tell,
        // it may have taken it all.
        Finish(set, v, unacked > 0 ? CloseHow::kReset : CloseHow::kFlush);
    }
}

}  // namespace

void StartClosing(ViewerSet* set, Viewer* v, uint64_t now) {
    BeginClosing(set, v);
    if (!Running()) {
        Finish(set, v, CloseHow::kFlush);
        return;
    }
    // Its time at the lane was the host's, not the phone's.
    LinkBytesDue(&v->link, now);
    if (HasBytesDue(v)) {
        SendOn(set, v, now);
    } else {
        Linger(set, v, now);
    }
}

void ClosingPasses(ViewerSet* set, uint64_t now) {
    std::vector<Viewer*>& list = set->closing;
    for (size_t i = list.size(); i-- > 0;) {
        if (i < list.size()) ClosingPass(set, list[i], now);
    }
}

void ClosingReady(ViewerSet* set, Viewer* v, uint64_t now) {
    if (HasBytesDue(v)) {
        SendOn(set, v, now);
        return;
    }
    // What the phone still sends is of no use; its end of the stream, or a
    // failure, says it is done.
    uint8_t sink[512];
    platform::Error error = platform::Error::kNone;
    const int32_t got = platform::SocketReceive(v->connection, sink, sizeof(sink), &error);
    if (got == 0 || (got < 0 && error != platform::Error::kWouldBlock)) {
        Finish(set, v, CloseHow::kFlush);
    }
}

void CloseAllNow(ViewerSet* set) {
    while (!set->closing.empty()) Finish(set, set->closing.back(), CloseHow::kFlush);
}
