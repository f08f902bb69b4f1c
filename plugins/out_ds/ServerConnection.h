// The connection to the sound server: the main loop thread, the context and
// the identity it shows (which slot), the answer deadline on PipeWire, the
// connection made anew when it is lost (the retry timer, backing off), and
// the song handed over to the fallback meanwhile.
//
// Called by ServerClient (the host's side: Start, Stop, Loop and the atomics
// without the main loop's lock, the rest under it) and by the stream, the
// sinks and the timing from the main loop. Everything named ...Locked, and
// every libpulse callback here (self: this object), runs under the main
// loop's lock; the song's loss and the server's return pass to the host
// through atomics.
#pragma once

#include <pulse/pulseaudio.h>

#include <atomic>
#include <chrono>
#include <string>

#include "Feed.h"
#include "ServerCommon.h"
#include "SlotIdentity.h"

namespace out_ds {

class ServerSinks;
class ServerStream;
class ServerTiming;

class ServerConnection {
public:
    ServerConnection(Feed& feed, ServerSinks& sinks, ServerTiming& timing, ServerStream& stream)
        : feed_(feed), sinks_(sinks), timing_(timing), stream_(stream) {}
    ServerConnection(const ServerConnection&) = delete;
    ServerConnection& operator=(const ServerConnection&) = delete;

    // The main loop's thread and a first connection; false without a loop.
    // Host, without the main loop's lock.
    bool Start();
    // The stream, the connection and the loop go. Host, without the lock.
    void Stop();

    // Null without a main loop (before Start, after Stop).
    pa_threaded_mainloop* Loop() const { return loop_; }
    pa_context* Context() const { return context_; }
    const SlotIdentity& Identity() const { return identity_; }
    pa_proplist* Properties() const { return properties_; }
    // As the server calls itself, with its version ("" before it answered).
    const std::string& ServerName() const { return serverName_; }

    // The connection is up or on its way.
    bool UpLocked() const { return context_ && PA_CONTEXT_IS_GOOD(pa_context_get_state(context_)); }
    // The connection is up.
    bool ReadyLocked() const { return context_ && pa_context_get_state(context_) == PA_CONTEXT_READY; }

    // The song left the server for the null sink; the connection is retried.
    bool HandedOverLocked() const { return handedOver_; }
    // The song is over, or back on the server: no more retries for it.
    void EndHandOverLocked() { handedOver_ = false; }

    // A new connection, replacing one that failed. Never autospawns a server.
    void ConnectLocked();

    // The stream failed, or the whole connection: what it took but did not
    // play goes back in the queue. On a live connection a new stream plays
    // it; else the song goes to the null sink.
    void LoseStreamLocked();

    // The song leaves the server for good; the host's next call starts the
    // fallback (the queue stands at the first frame not heard).
    void HandOverLocked();

    // The connection or the stream just asked for must be answered within
    // kAnswerDeadline.
    void StartAnswerDeadlineLocked();

    static void OnServerInfo(pa_context* context, const pa_server_info* info, void* self);

    // Between the host and the main loop.
    // The host starts the fallback (once per loss) ...
    bool TakeLost() { return serverLost_.exchange(false); }
    void ClearLost() { serverLost_ = false; }
    // ... and takes the song back to the server (once per return).
    bool TakeBack() { return serverBack_.exchange(false); }
    void ClearBack() { serverBack_ = false; }
    // ... having sent nothing, and nobody listens.
    bool LostBeforeSound() const { return lostBeforeSound_.load(); }
    void SetLostBeforeSound(bool before) { lostBeforeSound_ = before; }
    // The moment the song was lost.
    Clock::time_point LostAt() const { return Clock::time_point(Clock::duration(lostAt_.load())); }

private:
    // The client and its streams say which slot they are, as a music player.
    void MakeIdentity();

    void DropContextLocked();

    static void OnContextState(pa_context* context, void* self);

    // Tries the connection again after the current wait, and doubles the wait.
    void RetryLocked();

    static void OnRetry(pa_mainloop_api*, pa_time_event*, const timeval*, void* self);
    using TimerCall = void (*)(pa_mainloop_api*, pa_time_event*, const timeval*, void*);
    void ArmTimerLocked(pa_time_event*& timer, std::chrono::milliseconds delay, TimerCall call);
    static void OnAnswerDeadline(pa_mainloop_api*, pa_time_event*, const timeval*, void* self);

    Feed& feed_;
    ServerSinks& sinks_;
    ServerTiming& timing_;
    ServerStream& stream_;

    // Under the main loop's lock.
    pa_threaded_mainloop* loop_ = nullptr;
    pa_context* context_ = nullptr;
    pa_time_event* retryTimer_ = nullptr;
    pa_time_event* answerTimer_ = nullptr;  // kAnswerDeadline of what was asked last
    bool onPipeWire_ = false;  // the last connection that answered was to PipeWire
    out_ds::SlotIdentity identity_;
    pa_proplist* properties_ = nullptr;
    std::chrono::milliseconds retryDelay_ = kRetryFirst;
    bool handedOver_ = false;      // the song left the server for the null sink; the connection is retried
    bool dropConnection_ = false;  // the retry replaces a live connection
    std::string serverName_;      // as the server calls itself, with its version

    // Between the host and the main loop.
    std::atomic<bool> serverLost_{false};      // the host starts the fallback
    std::atomic<bool> serverBack_{false};      // ... and takes the song back to the server
    std::atomic<bool> lostBeforeSound_{false};  // ... having sent nothing, and nobody listens
    std::atomic<Clock::rep> lostAt_{0};
};

}  // namespace out_ds
