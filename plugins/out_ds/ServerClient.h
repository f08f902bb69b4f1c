// The sound server (PulseAudio, or PipeWire's PulseAudio service), through
// libpulse: a main loop thread and a connection from Init to Quit. The server
// holds half a second of the song and plays it through a sink that renders
// only 15 ms ahead, so a pause (a cork) and a seek (a flush) are heard within
// that. Volume and pan are applied here, gliding, and what the server holds is
// written again with them: the stream's own volume on the server stays the
// user's, per slot. A server that hangs keeps the stream: time stands still
// until it goes on. A server that dies hands the song to the null sink from
// the first frame not heard; the connection is tried again, backing off, and
// once the server is back the song goes back to it from the first frame the
// null sink had not taken.
//
// The time is the stream's read position less the sink's latency as the
// server reports it, carried forward between reports for at most 300 ms.
//
// One class, its members in a file for each stage:
//   ServerClient.cpp      the backend's face (Backend.h), the host's side
//   ServerConnection.cpp  the main loop, the context, the identity, the
//                         connection made anew, the song handed over
//   ServerStream.cpp      the stream: created, corked, flushed, written,
//                         written again for a new gain, triggered, parked
//   ServerTiming.cpp      the server's requests, its reports, the anchor
//   ServerSinks.cpp       the server's outputs (sinks), the one chosen for
//                         the slot, followed as sinks come and go
//   GainGlides.h          the gain of each frame written, as pure arithmetic
//
// Locks: everything named ...Locked, and every callback, runs under the main
// loop's lock. The host's calls (the Backend members) take it only to hand a
// request over (ServeNow: the loop's work done on the host's thread, which
// then consumes the queue), or to read the loop's state at once, never to
// wait for the server. Between the loop and the host only atomics pass
// (serverLost_, serverBack_, wantData_ ...).
#pragma once

#include <pulse/pulseaudio.h>

#include <string>
#include <vector>

#include "Backend.h"
#include "GainGlides.h"
#include "SlotIdentity.h"
#include "TargetCourse.h"

namespace out_ds {

// The stream's buffer on the server: what keeps the song playing while this
// process gets no CPU, or the server's sink catches up after it got none. It
// costs no delay (nothing the host asks for waits behind it) and must stay
// within kKeptMs. Refilled when kServerRequestSeconds of it is free. A
// quarter of a second ran dry now and then among eight songs with two busy
// loops on two cores.
constexpr double kServerBufferSeconds = 0.5;
// How far ahead of the ear the sink renders (the server is asked for it
// through the stream's target length less twice its request size). Volume,
// pause and seeks act on what has not been rendered yet.
constexpr double kServerSinkSeconds = 0.015;
constexpr double kServerRequestSeconds = (kServerBufferSeconds - kServerSinkSeconds) / 2;
// Between the server's reports of where the stream is, the time runs on
// with the clock while the server shows it is alive: for at most kCarryLimit
// past its report or its last request for audio (every
// kServerRequestSeconds while it plays, 242 to 257 ms apart as the sink takes
// 15 ms at a time), so that a server that stops answering (it hangs) stops
// the time within that. A report wakes the loop on its own most of the time
// (asking every 40 ms cost half of the loops' CPU, with each request a
// quarter of it): the server is asked with its first request kTimingPeriod
// after the last question, which keeps the clocks' drift well below a
// millisecond, on a timer when no request comes, and at once when anything
// moves the stream (it starts, is corked or flushed, runs dry or moves to
// another sink).
constexpr auto kCarryLimit = std::chrono::milliseconds(300);
constexpr auto kTimingPeriod = std::chrono::milliseconds(880);
constexpr auto kTimingTimer = std::chrono::milliseconds(1300);
static_assert(kServerRequestSeconds < 0.25 && kTimingPeriod + std::chrono::milliseconds(260) < kTimingTimer);
// PulseAudio gives a client no glide of a stream's volume, so the gain is
// applied here, gliding as on a device, and what the server holds but its sink
// has not rendered yet is written again with the new gain. The glide starts
// this far past the frames the sink has taken by the last report's reckoning
// (the write's way to the server, and the reckoning's error), so that the
// audio rendered before it and the audio written again meet at the same gain.
constexpr double kRegainMarginSeconds = 0.01;
// What the server holds is written again at most once per request of the
// server's (about every kServerRequestSeconds) or per kRegainPeriod, gliding
// to the newest volume: a crossfade steps two slots every 10 ms, and a
// rewrite of each step sent the server 50-100 times the stream's own data.
// A change after a quiet while is written at once.
constexpr auto kRegainPeriod = std::chrono::milliseconds(40);
// A fade on a steady course is written ahead along it (TargetCourse.h), and
// each step the host makes is checked against it as it comes. Its end is
// looked for every kCourseCheck, or more often for a faster fade: a fade that
// ends short of silence or full scale goes on past its end, at its pace,
// until its end is seen and for the rewrite's way to the sink (about 25 ms),
// which should take it no further than kCourseOvershoot. A timer's wakeup
// costs about what a rewrite does (0.1 ms).
constexpr auto kCourseCheck = std::chrono::milliseconds(250);
constexpr float kCourseOvershoot = 0.02f;
// While the volume keeps changing (a fade steps it every 10 ms), a rewrite
// covers only this much from where it starts: the next one, kRegainPeriod
// later, starts within it. The rest of what the server holds keeps the gain
// it was written with until the changes stop; then, kRegainPeriod after the
// last, it is written again once. (Writing all the server holds at each
// change cost a crossfade three quarters of steady play's CPU again,
// ours and the server's.) The server reaches the end of this stretch
// kRegainNearSeconds plus the sink's and the margin's time after the
// rewrite: a main loop late by more than that minus kRegainPeriod lets the
// gain step there by what the fade moved meanwhile.
constexpr double kRegainNearSeconds = 0.1;
// The server starts a stream (a new one, one flushed, one that ran dry) once
// it holds this much, so that a decoder a block late does not run it dry
// again at once. Short of it, the stream is started at the song's end: when the
// host asks whether it still plays, with nothing written for this long (a
// decoder late by a block, at the start or after a seek, is not the end).
constexpr double kServerPrebufferSeconds = kServerBufferSeconds / 2;
constexpr auto kEndQuiet = std::chrono::milliseconds(250);
// A lost connection is made again after this, the wait doubling up to
// kRetryMost while no server answers: a server back is heard within about
// kRetryMost of accepting clients.
constexpr auto kRetryFirst = std::chrono::milliseconds(50);
constexpr auto kRetryMost = std::chrono::milliseconds(400);
// On PipeWire, a connection or a new stream that the server has not answered
// by then is dropped and made anew. A server answers in milliseconds;
// PipeWire's PulseAudio service, reached just as pipewire restarts, may never
// answer a stream, and meanwhile answers no other client either, until the
// connection that asked goes. PulseAudio that does not answer hangs as a
// whole, and a new connection would only pile up behind the old one: there
// the song waits for it (libpulse gives up after 30 s).
constexpr auto kAnswerDeadline = std::chrono::seconds(2);

// The main loop's lock for a scope: what a host call hands over, or the
// loop's own state read at once.
class LoopLock {
public:
    explicit LoopLock(pa_threaded_mainloop* loop) : loop_(loop) { pa_threaded_mainloop_lock(loop_); }
    ~LoopLock() { pa_threaded_mainloop_unlock(loop_); }
    LoopLock(const LoopLock&) = delete;
    LoopLock& operator=(const LoopLock&) = delete;

private:
    pa_threaded_mainloop* loop_;
};

class ServerClient final : public Backend {
public:
    explicit ServerClient(Feed& feed) : Backend(feed) {}
    ~ServerClient() override { StopServerClient(); }

    bool Init(bool covered) override;
    void Quit() override { StopServerClient(); }
    Start Begin(Clock::time_point at, bool opening) override;
    Clock::time_point End(Clock::time_point now) override;
    // The stream goes; the connection stays for the next song.
    void Close() override;
    Health Check(Clock::time_point now) override;
    bool Back() override { return serverBack_.exchange(false); }
    Heard HeardAt(Clock::time_point now) const override;
    bool Sounding(Clock::time_point now) override;
    Clock::duration Latency() const override {
        return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(kServerBufferSeconds));
    }
    // Pausing corks the stream, which keeps what it holds.
    bool Paused(bool) override {
        ServeNow();
        return true;
    }
    void Flushed() override {
        writtenAt_ = Clock::now().time_since_epoch().count();
        endAsked_ = false;
        ServeNow();
    }
    void GainChanged() override;
    void Written() override;
    std::vector<OutputPlace> Places() override;
    void Choose(const std::string& name) override;
    std::string Chosen() override;
    std::string Describe(bool playing) override;

private:
    static constexpr std::uint64_t kNoLimit = ServerAnchor::kNoLimit;

    // The backend's face (ServerClient.cpp).

    // The host's side of a server that is back: the song stands at the
    // first frame not heard, and a stream on the new connection plays on
    // from there.
    Start ReturnToServer(Clock::time_point now);

    // Open's part: the song goes to the server when a connection is up or
    // on its way; a connection that failed before is tried again, so that a
    // server that is back is used. False when there is no server: the caller
    // falls back at once. A connection that fails later hands the song to
    // the fallback from the main loop.
    bool OpenOnServer();

    bool ServerUp();

    // A host call's request (pause, flush, volume, new audio, played out)
    // done at once under the main loop's lock. Nothing in it waits.
    void ServeNow(bool park = false);

    // The connection (ServerConnection.cpp).

    // The client and its streams say which slot they are, as a music player.
    void MakeIdentity();

    bool StartServerClient();

    void StopServerClient();

    // A new connection, replacing one that failed. Never autospawns a server.
    void ConnectLocked();

    void DropContextLocked();

    static void OnContextState(pa_context* context, void* self);

    // The stream failed, or the whole connection: what it took but did not
    // play goes back in the queue. On a live connection a new stream plays
    // it; else the song goes to the null sink.
    void LoseStreamLocked();

    // The song leaves the server for good; the host's next call starts the
    // fallback (the queue stands at the first frame not heard).
    void HandOverLocked();

    // Tries the connection again after the current wait, and doubles the wait.
    void RetryLocked();

    static void OnRetry(pa_mainloop_api*, pa_time_event*, const timeval*, void* self);
    // The connection or the stream just asked for must be answered within
    // kAnswerDeadline.
    void StartAnswerDeadlineLocked();
    using TimerCall = void (*)(pa_mainloop_api*, pa_time_event*, const timeval*, void*);
    void ArmTimerLocked(pa_time_event*& timer, std::chrono::milliseconds delay, TimerCall call);
    static void OnServerInfo(pa_context* context, const pa_server_info* info, void* self);
    static void OnAnswerDeadline(pa_mainloop_api*, pa_time_event*, const timeval*, void* self);

    // The stream (ServerStream.cpp).

    static void OnStreamState(pa_stream* stream, void* self);

    // Brings the server's side in line with what the host asked for: a
    // stream while there is audio, the flush, the cork, the volume, and as
    // much audio as the server has room for.
    // request: from a request of the server's for audio.
    void ServeLocked(bool request = false);

    // The volume's rewrite put off, for `wait`.
    void RegainLaterLocked(Clock::duration wait);

    static void OnRegainTimer(pa_mainloop_api*, pa_time_event*, const timeval*, void* self);

    static void Forget(pa_operation* operation);

    void CreateStreamLocked();

    static void ForgetCallbacks(pa_stream* stream);

    void DropStreamLocked();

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
    // The changes stopped: what a near rewrite left stale is written again.
    void RegainStaleLocked();
    // Writes [from, to) of what was pushed (to at most the end pushed) again
    // with the glides' gains, where it stands in the server's queue; the
    // server's write index is left at the end pushed. Returns where the
    // rewrite began (later than from when the queue keeps less behind).
    std::uint64_t RewriteLocked(std::uint64_t from, std::uint64_t to);

    // The timing (ServerTiming.cpp).

    void PublishAnchor(Clock::time_point at, std::uint64_t frames, std::uint64_t limit, bool moving);

    // The frames heard by now, after the last flush.
    Heard HeardOnServer(Clock::time_point now) const;

    // The stream started, ran dry or went to another sink: where it is now.
    static void OnStreamMoved(pa_stream* stream, void* self);

    static void OnWriteRequest(pa_stream* stream, std::size_t, void* self);

    void StartTimingLocked();

    static void OnTimingTimer(pa_mainloop_api*, pa_time_event*, const timeval*, void* self);

    void RequestTimingLocked();

    // The server's report: its read position less what the sink holds (the
    // sink renders that far ahead of the ear), plus the report's transit.
    static void OnTiming(pa_stream* stream, int success, void* self);
    // A drain asked at the end of the song is done: the stream has played
    // out (or more audio came since).
    static void OnDrained(pa_stream* stream, int success, void* self);

    void TakeTimingLocked();

    // The sinks (ServerSinks.cpp).

    // On a new connection: the sinks listed, and listed again whenever one
    // comes, goes or changes, or the server's default changes.
    void WatchSinksLocked();
    static void OnServerEvent(pa_context* context, pa_subscription_event_type_t type, std::uint32_t, void* self);
    void ListSinksLocked();
    static void OnSinkInfo(pa_context* context, const pa_sink_info* info, int eol, void* self);
    // A new list: the stream goes to the chosen sink when it comes back, and
    // to the default one while it is gone.
    void SinksListedLocked();
    bool SinkPresentLocked(const std::string& name) const;
    // Where a stream of this slot belongs: the chosen sink while the server
    // has it, else "" (the default).
    std::string TargetSinkLocked() const;
    // The sink a stream connected without a name goes to: the client's
    // (PULSE_SINK) when the server has it, else the server's default.
    std::string DefaultSinkLocked() const;
    // The stream, if it plays, goes to `target` ("" for the default) with
    // what it holds: the time goes on from where it stood.
    void MoveStreamLocked(const std::string& target);
    std::string SinkDescriptionLocked(const std::string& name) const;

    // Under the main loop's lock.
    pa_threaded_mainloop* loop_ = nullptr;
    pa_context* context_ = nullptr;
    pa_stream* serverStream_ = nullptr;
    pa_time_event* timingTimer_ = nullptr;
    pa_time_event* retryTimer_ = nullptr;
    pa_time_event* answerTimer_ = nullptr;  // kAnswerDeadline of what was asked last
    bool onPipeWire_ = false;  // the last connection that answered was to PipeWire
    pa_time_event* regainTimer_ = nullptr;
    Clock::time_point regainedAt_;  // the last rewrite of the volume
    out_ds::SlotIdentity identity_;
    pa_proplist* properties_ = nullptr;
    std::chrono::milliseconds retryDelay_ = kRetryFirst;
    bool handedOver_ = false;      // the song left the server for the null sink; the connection is retried
    bool dropConnection_ = false;  // the retry replaces a live connection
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
    bool paced_ = false;              // what the server holds follows a course, from ...
    Clock::time_point pacedAt_;       // ... this moment's gains ...
    float pacedGains_[kMaxChannels]{};
    float pacePerSecond_[kMaxChannels]{};  // ... at this pace
    Clock::duration courseCheck_{kCourseCheck};  // how often its end is looked for
    std::uint64_t sinkFrames_ = 0;    // what the sink renders ahead of the ear, last reported
    int timingRequests_ = 0;
    Clock::time_point askedAt_;  // the oldest request not answered, about
    Clock::time_point lastAsked_;  // the newest request
    Clock::time_point anchoredAt_;  // the last report's moment
    ServerAnchor anchor_;
    std::string serverName_;      // as the server calls itself, with its version
    std::string serverDefault_;   // the server's default sink
    std::string clientSink_;      // PULSE_SINK when the copy started, as libpulse reads it
    std::vector<OutputPlace> sinks_;    // the last full list
    std::vector<OutputPlace> listing_;  // a list on its way
    std::string chosen_;               // "" for the default; kept across connections
    std::string chosenDescription_;    // as it was listed when chosen
    bool chosenPresent_ = false;       // in the last list of this connection
    std::string streamTarget_;         // what the stream was connected to ("" for the default)

    // Between the host and the main loop.
    std::atomic<bool> serverTime_{false};      // the time comes from the anchor
    std::atomic<Clock::rep> aliveAt_{0};       // the server's last request for audio
    std::atomic<bool> streamHeld_{false};      // a stream is open on the server
    std::atomic<bool> wantData_{false};        // the loop waits for audio
    std::atomic<bool> serverLost_{false};      // the host starts the fallback
    std::atomic<bool> serverBack_{false};      // ... and takes the song back to the server
    std::atomic<bool> lostBeforeSound_{false};  // ... having sent nothing, and nobody listens
    std::atomic<Clock::rep> lostAt_{0};
    std::atomic<std::uint32_t> gainSeq_{0};
    std::atomic<Clock::rep> gainChangedAt_{0};  // the host's newest change of the gain
    std::atomic<Clock::rep> writtenAt_{0};   // the host's last Write
    std::atomic<bool> regainPending_{false};  // the rewrite waits for its timer
    std::atomic<bool> pacedNow_{false};       // paced_, for the host's calls
    std::atomic<bool> endAsked_{false};      // the host waits for the end: start what is held

};

}  // namespace out_ds
