// Where the song's stream is on the server: its requests for audio (a server
// that asks is alive, and the time runs on), its reports, asked for with them,
// on a timer or when the stream moves, and the anchor the host's time is
// reckoned from, carried forward between reports for at most kCarryLimit.
//
// Called by the stream and the connection from the main loop, and by
// ServerClient for the host: HeardOnServer reads the anchor (a seqlock) and
// atomics only, and so do ServerTime and SetServerTime. Everything named
// ...Locked, PublishAnchor, and every libpulse callback here (self: this
// object), runs under the main loop's lock.
#pragma once

#include <pulse/pulseaudio.h>

#include <atomic>
#include <cstdint>

#include "Feed.h"
#include "HeardTime.h"

namespace out_ds {

class ServerConnection;
class ServerStream;

class ServerTiming {
public:
    static constexpr std::uint64_t kNoLimit = ServerAnchor::kNoLimit;

    ServerTiming(Feed& feed, ServerConnection& connection, ServerStream& stream)
        : feed_(feed), connection_(connection), stream_(stream) {}
    ServerTiming(const ServerTiming&) = delete;
    ServerTiming& operator=(const ServerTiming&) = delete;

    void PublishAnchor(Clock::time_point at, std::uint64_t frames, std::uint64_t limit, bool moving);

    // The frames heard by now, after the last flush.
    Heard HeardOnServer(Clock::time_point now) const;

    // Between the host and the main loop: the host's time comes from the
    // anchor (else from the Feed's blocks).
    bool ServerTime(std::memory_order order = std::memory_order_seq_cst) const { return serverTime_.load(order); }
    void SetServerTime(bool on, std::memory_order order = std::memory_order_seq_cst) { serverTime_.store(on, order); }

    // The stream's callbacks (self: this object), set by the stream.
    // The stream started, ran dry or went to another sink: where it is now.
    static void OnStreamMoved(pa_stream* stream, void* self);

    static void OnWriteRequest(pa_stream* stream, std::size_t, void* self);

    // A drain asked at the end of the song is done: the stream has played
    // out (or more audio came since).
    static void OnDrained(pa_stream* stream, int success, void* self);

    void StartTimingLocked();

    void RequestTimingLocked();

    // The stream goes: its timer, and the reports asked for, with it.
    void DropLocked();

    // Reports asked for and not answered yet, and about when the oldest of
    // them was asked.
    int Requests() const { return timingRequests_; }
    Clock::time_point AskedAt() const { return askedAt_; }

private:
    static void OnTimingTimer(pa_mainloop_api*, pa_time_event*, const timeval*, void* self);

    // The server's report: its read position less what the sink holds (the
    // sink renders that far ahead of the ear), plus the report's transit.
    static void OnTiming(pa_stream* stream, int success, void* self);

    void TakeTimingLocked();

    Feed& feed_;
    ServerConnection& connection_;
    ServerStream& stream_;

    // Under the main loop's lock.
    pa_time_event* timingTimer_ = nullptr;
    int timingRequests_ = 0;
    Clock::time_point askedAt_;  // the oldest request not answered, about
    Clock::time_point lastAsked_;  // the newest request
    Clock::time_point anchoredAt_;  // the last report's moment
    ServerAnchor anchor_;

    // Between the host and the main loop.
    std::atomic<bool> serverTime_{false};      // the time comes from the anchor
    std::atomic<Clock::rep> aliveAt_{0};       // the server's last request for audio
};

}  // namespace out_ds
