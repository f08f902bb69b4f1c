// The song's stream on the server: created while there is audio, corked,
// flushed, written (through the gain glides, GainGlides.h), written again for
// a new gain, triggered at the song's end, and parked once played out; with
// it, where the stream's positions begin (its origin) and the song's state
// on the server (in use, parked, corked, triggered).
//
// Called by ServerClient for the host (ServeNow and GainChanged take the main
// loop's lock themselves; TakeSongLocked and CloseLocked under it), and by
// the connection, the sinks and the timing from the main loop. Everything
// named ...Locked, and every libpulse callback here (self: this object),
// runs under the main loop's lock. Between the loop and the host only the
// atomics pass (wantData_, gainSeq_, regainPending_, endAsked_ ...).
#pragma once

#include <pulse/pulseaudio.h>

#include <atomic>
#include <cstdint>
#include <string>

#include "Feed.h"
#include "GainGlides.h"
#include "ServerCommon.h"
#include "TargetCourse.h"

namespace out_ds {

class ServerConnection;
class ServerSinks;
class ServerTiming;

class ServerStream {
public:
    ServerStream(Feed& feed, ServerConnection& connection, ServerSinks& sinks, ServerTiming& timing)
        : feed_(feed), connection_(connection), sinks_(sinks), timing_(timing) {}
    ServerStream(const ServerStream&) = delete;
    ServerStream& operator=(const ServerStream&) = delete;

    // The song goes to the server (Open, or a server that is back), its
    // first frame taken from here on being originFrame.
    void TakeSongLocked(std::uint64_t originFrame);
    // Close's part: the song leaves the server and the stream goes. True when
    // the server had not answered the stream yet.
    bool CloseLocked();

    // Brings the server's side in line with what the host asked for: a
    // stream while there is audio, the flush, the cork, the volume, and as
    // much audio as the server has room for.
    // request: from a request of the server's for audio.
    void ServeLocked(bool request = false);

    void DropStreamLocked();

    // The host's: a request (pause, flush, volume, new audio, played out)
    // done at once under the main loop's lock. Nothing in it waits.
    void ServeNow(bool park = false);
    void GainChanged();

    // The stream on the server (null while there is none).
    pa_stream* Handle() const { return serverStream_; }
    // This song's audio goes to the server.
    bool InUse() const { return serverInUse_; }
    void SetInUse(bool inUse) { serverInUse_ = inUse; }
    bool Corked() const { return corked_; }
    // Where the stream's positions begin: a position in the stream, in
    // bytes, and its frame after the flush; after a flush, known only from
    // the server's next report.
    bool OriginKnown() const { return originKnown_; }
    std::int64_t OriginIndex() const { return originIndex_; }
    std::uint64_t OriginFrame() const { return originFrame_; }
    void KnowOrigin(std::int64_t index) {
        originIndex_ = index;
        originKnown_ = true;
    }
    // What the sink renders ahead of the ear, as the server reports it.
    void SetSinkFrames(std::uint64_t frames) { sinkFrames_ = frames; }
    // The host changed the volume or pan since the last rewrite, or a
    // rewrite waits still (the rest a near one left, a course's end): what a
    // server that was silent meanwhile gets once it answers.
    bool RegainDue() const { return gainSeq_.load() != appliedGainSeq_ || paced_ || staleFrom_ != kNoStale; }

    // Between the host and the main loop.
    // A stream is open on the server.
    bool Held() const { return streamHeld_.load(); }
    // The loop waits for audio.
    bool WantsData() const { return wantData_.load(); }
    void SetWantData(bool want) { wantData_ = want; }
    // The host waits for the end: start what is held. AskEnd is true for the
    // first ask since the last write.
    bool AskEnd() { return !endAsked_.exchange(true); }
    void ForgetEnd() { endAsked_ = false; }

private:
    static void OnStreamState(pa_stream* stream, void* self);

    // The volume's rewrite put off, for `wait`.
    void RegainLaterLocked(Clock::duration wait);

    static void OnRegainTimer(pa_mainloop_api*, pa_time_event*, const timeval*, void* self);

    void CreateStreamLocked();

    static void ForgetCallbacks(pa_stream* stream);

    // A flush drops what the server holds; where the stream's positions of
    // the new audio begin is known from the server's next report.
    void FlushOnServerLocked();

    // As much of the queue as the server has room for, copied straight into
    // the shared memory blocks the server reads (as few and as large as it
    // gives: each block costs the server a message when it lets it go).
    void PushLocked();

    // Played out and ended: the stream goes, and the next Write opens one.
    void ParkLocked();

    // One glide from frame on, already at the targets (a new stream or a flush).
    void ResetRampsLocked(std::uint64_t frame);

    // The next bytes of the queue into block, with the gain of each frame.
    void CopyOutLocked(std::uint8_t* block, std::size_t bytes);

    // The host changed the volume or pan: the glide to it starts at the
    // first frame the sink will not have rendered when the server gets this,
    // and what the server holds from there is written again: all of it, or
    // (near) kRegainNearSeconds of it, the rest left stale until the
    // changes stop.
    // On a steady course (TargetCourse), the whole of it is written along
    // the course instead. changedAt: when the host asked for the newest gain.
    void RegainLocked(bool near, Clock::time_point changedAt);
    // The newest gain is where the course written foresaw it.
    bool OnCourseLocked(Clock::time_point changedAt, const float* targets) const;
    // The host's newest gain noted in the course, also while no stream is
    // ready: a stream that starts in a fade knows its course at once.
    void NoteCourseLocked();
    // The host's newest gain of each channel.
    void TargetsLocked(float* targets) const;
    // The changes stopped: what a near rewrite left stale is written again.
    void RegainStaleLocked();
    // Writes [from, to) of what was pushed (to at most the end pushed) again
    // with the glides' gains, where it stands in the server's queue; the
    // server's write index is left at the end pushed. It begins later than
    // from when the queue keeps less behind.
    void RewriteLocked(std::uint64_t from, std::uint64_t to);

    Feed& feed_;
    ServerConnection& connection_;
    ServerSinks& sinks_;
    ServerTiming& timing_;

    // Under the main loop's lock.
    pa_stream* serverStream_ = nullptr;
    pa_time_event* regainTimer_ = nullptr;
    Clock::time_point regainedAt_;  // the last rewrite of the volume
    bool serverInUse_ = false;  // this song's audio goes to the server
    bool parked_ = false;       // played out; no stream until more audio comes
    bool corked_ = false;
    bool triggered_ = false;
    bool originKnown_ = true;
    std::int64_t originIndex_ = 0;   // a position in the stream, in bytes ...
    std::uint64_t originFrame_ = 0;  // ... and its frame after the flush
    std::uint32_t appliedGainSeq_ = 0;
    GainGlides glides_;               // from the first frame a rewrite may reach on
    // From this frame to the end pushed, the server holds audio written with
    // gains that the glides no longer give (kNoStale: none).
    static constexpr std::uint64_t kNoStale = ~std::uint64_t{0};
    std::uint64_t staleFrom_ = kNoStale;
    TargetCourse course_;             // the host's gains lately
    std::uint32_t notedGainSeq_ = 0;  // the newest of them noted there
    // What the server holds follows a course, from ... (the host's calls
    // read it too).
    std::atomic<bool> paced_{false};
    Clock::time_point pacedAt_;       // ... this moment's gains ...
    float pacedGains_[kMaxChannels]{};
    float pacePerSecond_[kMaxChannels]{};  // ... at this pace
    Clock::duration courseCheck_{kCourseCheck};  // how often its end is looked for
    std::uint64_t sinkFrames_ = 0;    // what the sink renders ahead of the ear, last reported
    std::string streamTarget_;         // what the stream was connected to ("" for the default)

    // Between the host and the main loop.
    std::atomic<bool> streamHeld_{false};      // a stream is open on the server
    std::atomic<bool> wantData_{false};        // the loop waits for audio
    std::atomic<std::uint32_t> gainSeq_{0};
    std::atomic<Clock::rep> gainChangedAt_{0};  // the host's newest change of the gain
    std::atomic<bool> regainPending_{false};  // the rewrite waits for its timer
    std::atomic<bool> endAsked_{false};      // the host waits for the end: start what is held
};

}  // namespace out_ds
