// Where the stream is: the server's requests for audio (a server that asks is
// alive, and the time runs on), its reports asked for with them or on a
// timer, and the anchor the host's time is reckoned from.
#include "ServerTiming.h"

#include <algorithm>
#include <utility>

#include "ServerCommon.h"
#include "ServerConnection.h"
#include "ServerStream.h"

namespace out_ds {

void ServerTiming::PublishAnchor(Clock::time_point at, std::uint64_t frames, std::uint64_t limit, bool moving) {
    anchoredAt_ = at;
    anchor_.Publish({at.time_since_epoch().count(), feed_.appliedSeq_.load(std::memory_order_relaxed), frames,
                     limit, moving});
}

// The frames heard by now, after the last flush.
Heard ServerTiming::HeardOnServer(Clock::time_point now) const {
    return {feed_.baseMs_.load(), anchor_.FramesAt(now, feed_.appliedSeq_.load(std::memory_order_acquire), feed_.format_.rate,
                                             kCarryLimit, feed_.played_.load(),
                                             Clock::time_point(Clock::duration(aliveAt_.load())))};
}

void ServerTiming::OnWriteRequest(pa_stream* stream, std::size_t, void* self) {
    auto* out = static_cast<ServerTiming*>(self);
    if (stream != out->stream_.Handle()) return;
    out->stream_.ServeLocked(/*request=*/true);
    if (out->stream_.Corked()) return;
    // A server that asks is alive: the time runs on. One whose time stood
    // still meanwhile (it hung) is asked where it is now instead.
    const auto now = Clock::now();
    const bool ranOn =
        now - std::max(out->anchoredAt_, Clock::time_point(Clock::duration(out->aliveAt_.load()))) <= kCarryLimit;
    if (ranOn) out->aliveAt_ = now.time_since_epoch().count();
    // The question of where it is goes with the answer to a request, and the
    // timer is put off, so that the loop wakes for neither on its own.
    if (out->timingRequests_ == 0 && (!ranOn || now - out->lastAsked_ >= kTimingPeriod)) {
        out->RequestTimingLocked();
        out->StartTimingLocked();
    }
}

// The stream started, ran dry or went to another sink: where it is now.
void ServerTiming::OnStreamMoved(pa_stream* stream, void* self) {
    auto* out = static_cast<ServerTiming*>(self);
    if (stream == out->stream_.Handle()) out->RequestTimingLocked();
}

void ServerTiming::StartTimingLocked() {
    const pa_usec_t at = pa_rtclock_now() + std::chrono::microseconds(kTimingTimer).count();
    if (timingTimer_) {
        pa_context_rttime_restart(connection_.Context(), timingTimer_, at);
        return;
    }
    timingTimer_ = pa_context_rttime_new(connection_.Context(), at, &ServerTiming::OnTimingTimer, this);
}

void ServerTiming::OnTimingTimer(pa_mainloop_api*, pa_time_event*, const timeval*, void* self) {
    auto* out = static_cast<ServerTiming*>(self);
    if (!out->stream_.Handle() || out->stream_.Corked()) return;  // uncorking starts it again
    if (out->timingRequests_ == 0) out->RequestTimingLocked();
    out->StartTimingLocked();
}

void ServerTiming::RequestTimingLocked() {
    pa_stream* stream = stream_.Handle();
    if (!stream || pa_stream_get_state(stream) != PA_STREAM_READY) return;
    if (pa_operation* op = pa_stream_update_timing_info(stream, &ServerTiming::OnTiming, this)) {
        pa_operation_unref(op);
        lastAsked_ = Clock::now();
        if (timingRequests_++ == 0) askedAt_ = lastAsked_;
    }
}

void ServerTiming::DropLocked() {
    if (timingTimer_)
        pa_threaded_mainloop_get_api(connection_.Loop())->time_free(std::exchange(timingTimer_, nullptr));
    timingRequests_ = 0;
}

void ServerTiming::OnDrained(pa_stream* stream, int, void* self) {
    auto* out = static_cast<ServerTiming*>(self);
    if (stream == out->stream_.Handle()) out->RequestTimingLocked();
}

// The server's report: its read position less what the sink holds (the
// sink renders that far ahead of the ear), plus the report's transit.
void ServerTiming::OnTiming(pa_stream* stream, int success, void* self) {
    auto* out = static_cast<ServerTiming*>(self);
    if (stream != out->stream_.Handle()) return;
    if (out->timingRequests_ > 0 && --out->timingRequests_ > 0) out->askedAt_ = Clock::now();
    if (success) out->TakeTimingLocked();
    if (out->stream_.RegainDue()) out->stream_.ServeLocked();
}

void ServerTiming::TakeTimingLocked() {
    const pa_timing_info* info = pa_stream_get_timing_info(stream_.Handle());
    if (!info) return;
    const pa_sample_spec* spec = pa_stream_get_sample_spec(stream_.Handle());
    const auto frameBytes = static_cast<std::int64_t>(feed_.format_.frameBytes());
    const std::uint64_t played = feed_.played_.load();
    if (!stream_.OriginKnown()) {
        if (info->write_index_corrupt) return;
        stream_.KnowOrigin(info->write_index -
                           static_cast<std::int64_t>((played - stream_.OriginFrame()) * frameBytes));
    }
    if (info->read_index_corrupt) return;
    stream_.SetSinkFrames(pa_usec_to_bytes(info->sink_usec, spec) / static_cast<std::size_t>(frameBytes));
    std::int64_t heardIndex = info->read_index;
    const bool corked = stream_.Corked();
    if (!corked)
        heardIndex += static_cast<std::int64_t>(pa_usec_to_bytes(info->transport_usec, spec)) -
                      static_cast<std::int64_t>(pa_usec_to_bytes(info->sink_usec, spec));
    const auto frameAt = [&](std::int64_t index) {
        const std::int64_t frame =
            static_cast<std::int64_t>(stream_.OriginFrame()) + (index - stream_.OriginIndex()) / frameBytes;
        return std::min(static_cast<std::uint64_t>(std::max<std::int64_t>(frame, 0)), played);
    };
    const auto now = Clock::now();
    std::uint64_t frames = frameAt(heardIndex);
    // Not playing (corked, or run dry): the sink still plays what it took
    // and nothing after it; what was reckoned heard stays heard.
    const bool playing = info->playing && !corked;
    if (!playing) frames = std::max(frames, HeardOnServer(now).frames);
    PublishAnchor(now, frames, playing ? kNoLimit : frameAt(info->read_index), !corked);
}

}  // namespace out_ds
