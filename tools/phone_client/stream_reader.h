// The viewing half of a phone: reads the server's frame packets and command
// replies off a started connection with the phone side's stream reader,
// hands the host's H.264 data to the recorder and the decoder, sends the
// requested commands, and prints a status line a second.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "common/connection.h"
#include "phone/stream_reader.h"
#include "phone_client/video_sink.h"

struct WatchOptions {
    int8_t clientVersion = 2;
    bool sideFrames = false;
    std::string from;
    std::string out;
    std::string snapshot;
    int setRate = -1;  // -1: none
    bool getRate = false;
    int changeChannel = -1;  // -1: none
    double commandAt = 1.0;  // seconds after the first frame
    int seconds = 0;         // 0: until interrupted
    int readRate = 0;        // bytes a second at most, as a phone on a slow link; 0: no limit
    int receiveBuffer = 0;   // the socket's receive buffer (SO_RCVBUF); 0: the system's
};

class StreamWatcher {
public:
    StreamWatcher(const WatchOptions& options, Clock::time_point deadline);

    // Opens the recording; false with a reason when it cannot.
    bool Start(std::string* error);

    enum Outcome { kDeadline, kChannelChanged, kFailed };
    // Streams channel from a started connection until the deadline, an
    // error, or the end the server makes after an accepted ChangeChannel.
    Outcome Run(Connection* connection, int channel, bool compact, Clock::time_point connectedAt,
                std::string* error);
    int newChannel() const { return options_.changeChannel; }

    // The closing lines; false when the snapshot could not be written.
    bool Finish(std::string* error);

    // Safe in a signal handler: the next pass writes the snapshot.
    static void RequestSnapshot();
    // Likewise: Run returns as at the deadline, within a second.
    static void RequestStop();

private:
    bool TakeEvent(StreamEvent event, std::string* error);
    bool TakeFrame(std::string* error);
    void Housekeeping(Connection* connection, Clock::time_point now);
    void PrintStatus(Clock::time_point now);
    // The newest stamped frame's age in ms; keeps the watch's worst.
    int64_t BehindMs();
    // With --read-rate: the bytes the next receive may take, or 0 after a
    // wait (until wake at most) for the budget to fill.
    size_t ReadBudget(Clock::time_point wake);

    WatchOptions options_;
    Clock::time_point deadline_;
    Clock::time_point started_;
    std::unique_ptr<PhoneStreamReader> reader_;
    H264Decoder decoder_;
    AnnexBWriter writer_;

    int channel_ = 0;
    bool changeAnswered_ = false;
    bool haveFirstFrame_ = false;
    Clock::time_point connectedAt_{}, firstFrameAt_{};
    double firstFrameMs_ = -1;
    Clock::time_point nextStatus_{};
    int commandStep_ = 0;  // once per watch, not per connection
    uint64_t frames_ = 0, sideFrames_ = 0, bytes_ = 0, gaps_ = 0;
    uint64_t framesAtStatus_ = 0, bytesAtStatus_ = 0;
    uint32_t lastSequence_ = 0;
    uint32_t streamRate_ = 0;
    // How far behind live, from the frames' wall-clock stamps (the host
    // simulator's --stamp): the age of the newest frame that came, which
    // grows while none comes; 0 while no stamped frame came.
    uint64_t newestStamp_ = 0;
    int64_t behindMax_ = -1;
    // The read rate's budget: bytes that may be taken now, and when it was
    // last filled.
    double readBudget_ = 0;
    Clock::time_point budgetAt_{};
};
