// Stream commands as a viewer takes them, and their replies.
#include "engine/viewer_command.h"

#include <algorithm>

#include "engine/viewer_life.h"
#include "state/server_state.h"

namespace {

void QueueReply(Viewer* v, uint32_t code, int32_t channel, uint32_t rate, uint64_t now) {
    if (!HasBytesDue(v)) LinkBytesDue(&v->link, now);
    v->replyEnd = BuildCommandReply(v->reply, code, channel, rate);
    v->replySent = 0;
}

}  // namespace

void ReadCommands(Viewer* v) {
    if (v->readsEnded || v->phase == Phase::kLeaving || v->commandCount >= kQueuedCommands ||
        v->tookCommand) {
        return;
    }
    CommandBuffer command = {};
    platform::Error error = platform::Error::kNone;
    const int32_t got = platform::SocketReceive(v->connection, command, sizeof(command), &error);
    if (got == 0 || (got < 0 && error != platform::Error::kWouldBlock)) {
        v->readsEnded = true;
        return;
    }
    // One receive a pass, as the protocol's command poll takes them: a phone
    // that sends faster waits in its socket, and its host calls with it.
    if (got > 0) v->tookCommand = true;
    if (got == static_cast<int32_t>(kStreamCommandSize)) {
        v->commands[v->commandCount++] = ParseStreamCommand(command);
    }
}

bool HandleCommand(ViewerSet* set, Viewer* v, uint64_t now) {
    const StreamCommand command = v->commands[0];
    std::copy(v->commands + 1, v->commands + v->commandCount, v->commands);
    --v->commandCount;
    switch (command.code) {
        case kChangeChannelCode:
            QueueReply(v, kChangeChannelReplyCode, command.second, 0, now);
            // Only to a channel the phone can open next.
            if (IsServedChannel(command.second)) BeginLeaving(set, v, now);
            return true;
        case kSetRateCode:
        case kGetRateCode:
            if (!IsServedChannel(command.first)) {
                const uint32_t code =
                    command.code == kSetRateCode ? kSetRateReplyCode : kGetRateReplyCode;
                QueueReply(v, code, command.first, 0, now);
                return true;
            }
            Lend(set, v,
                 {.work = command.code == kSetRateCode ? LaneWork::kSetRate : LaneWork::kGetRate,
                  .command = command});
            return false;
        case kSideFrameSwitchCode:
            if (command.second == kSideFramesOff) v->options.sideFrames = 0;
            if (command.second == kSideFramesOn) v->options.sideFrames = 1;
            return true;
        default: return true;
    }
}

void AnswerFromLane(Viewer* v, uint64_t now) {
    const LaneRequest& done = v->request;
    if (done.work == LaneWork::kSetRate) {
        QueueReply(v, kSetRateReplyCode, done.command.first, 0, now);
    } else if (done.work == LaneWork::kGetRate) {
        QueueReply(v, kGetRateReplyCode, done.command.first, done.answer, now);
    }
}
