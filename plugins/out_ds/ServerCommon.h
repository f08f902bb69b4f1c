// What the sound server client's parts share (ServerClient.h): the timings
// they work to, the main loop's lock for a host call, and the answer to an
// operation nobody waits for. Constants only, and the lock, which the host's
// calls take (the loop's own work and every libpulse callback run under it
// already).
#pragma once

#include <pulse/pulseaudio.h>

#include <chrono>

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

// An operation whose answer nobody waits for.
inline void Forget(pa_operation* operation) {
    if (operation) pa_operation_unref(operation);
}

}  // namespace out_ds
