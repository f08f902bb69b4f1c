// The song's stream on the server: created while there is audio, corked,
// flushed, written (through the gain glides, GainGlides.h), written again for
// a new gain, triggered at the song's end, and parked once played out.
#include "ServerStream.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "ServerConnection.h"
#include "ServerSinks.h"
#include "ServerTiming.h"

namespace out_ds {

void ServerStream::OnStreamState(pa_stream* stream, void* self) {
    auto* out = static_cast<ServerStream*>(self);
    if (stream != out->serverStream_) return;
    switch (pa_stream_get_state(stream)) {
    case PA_STREAM_READY:
        // Chosen, or come or gone, while the server made it.
        if (out->sinks_.TargetSinkLocked() != out->streamTarget_)
            out->sinks_.MoveStreamLocked(out->sinks_.TargetSinkLocked());
        out->timing_.StartTimingLocked();
        out->ServeLocked();
        out->timing_.RequestTimingLocked();
        break;
    case PA_STREAM_FAILED:
    case PA_STREAM_TERMINATED:
        out->connection_.LoseStreamLocked();
        break;
    default: break;
    }
}

// Brings the server's side in line with what the host asked for: a
// stream while there is audio, the flush, the cork, the volume, and as
// much audio as the server has room for.
void ServerStream::ServeLocked(bool request) {
    if (!serverInUse_) return;
    NoteCourseLocked();
    if (!serverStream_) {
        if (feed_.ApplyFlush()) {
            originFrame_ = 0;
            ResetRampsLocked(0);
            timing_.PublishAnchor(Clock::now(), 0, 0, false);
        }
        if (!connection_.ReadyLocked()) return;
        // Played out: no stream until the host writes again.
        if (parked_ && feed_.ring_->readable() < feed_.format_.frameBytes()) {
            wantData_ = true;
            return;
        }
        CreateStreamLocked();
        return;
    }
    if (pa_stream_get_state(serverStream_) != PA_STREAM_READY) return;
    FlushOnServerLocked();
    const bool pause = feed_.paused_.load();
    if (pause != corked_) {
        if (pause) {
            // Time stops now; the server's answer corrects it by what
            // the sink had rendered already.
            const auto now = Clock::now();
            timing_.PublishAnchor(now, timing_.HeardOnServer(now).frames, feed_.played_.load(), false);
        }
        corked_ = pause;
        Forget(pa_stream_cork(serverStream_, pause ? 1 : 0, nullptr, nullptr));
        timing_.RequestTimingLocked();
        if (!pause) timing_.StartTimingLocked();
    }
    // A server that stopped answering would only pile the audio written
    // again up in this process: the new gain waits for its next answer.
    const auto now = Clock::now();
    const bool silent = timing_.Requests() > 0 && now - timing_.AskedAt() > kCarryLimit;
    const Clock::time_point changedAt{Clock::duration(gainChangedAt_.load())};
    if (gainSeq_.load() != appliedGainSeq_ && !silent) {
        float targets[kMaxChannels];
        TargetsLocked(targets);
        if (paced_ && OnCourseLocked(changedAt, targets)) {
            // A fade going as foreseen: what the server holds has it already.
            appliedGainSeq_ = gainSeq_.load();
            if (!regainPending_.exchange(true)) RegainLaterLocked(courseCheck_);
        } else if (request || now - regainedAt_ >= kRegainPeriod) {
            // At most once per request of the server's or per kRegainPeriod:
            // the steps of a crossfade in between are taken up by the next
            // rewrite, which glides to the newest. A change after a quiet
            // while is written whole; one that follows another closely, only
            // near, or, on a course, whole along it.
            const bool quiet = now - regainedAt_ >= 2 * kRegainPeriod;
            appliedGainSeq_ = gainSeq_.load();
            regainedAt_ = now;
            RegainLocked(/*near=*/!quiet, changedAt);
        } else if (!regainPending_.exchange(true)) {
            RegainLaterLocked(regainedAt_ + kRegainPeriod - now);
        }
    } else if (paced_ && !silent) {
        // The fade stopped: its last gain holds from here on.
        if (now - changedAt >= kRegainPeriod) {
            paced_ = false;
            course_.Clear();
            regainedAt_ = now;
            RegainLocked(/*near=*/false, changedAt);
        } else if (!regainPending_.exchange(true)) {
            RegainLaterLocked(std::max<Clock::duration>(changedAt + kRegainPeriod - now, courseCheck_));
        }
    } else if (staleFrom_ != kNoStale && !silent) {
        // The changes stopped: what the near rewrites left goes again.
        if (now - regainedAt_ >= kRegainPeriod) RegainStaleLocked();
        else if (!regainPending_.exchange(true)) RegainLaterLocked(regainedAt_ + kRegainPeriod - now);
    }
    PushLocked();
}

void ServerStream::CreateStreamLocked() {
    pa_sample_spec spec;
    switch (feed_.format_.bits) {
    case 8: spec.format = PA_SAMPLE_U8; break;
    case 16: spec.format = PA_SAMPLE_S16LE; break;
    case 24: spec.format = PA_SAMPLE_S24LE; break;
    default: spec.format = PA_SAMPLE_S32LE; break;
    }
    spec.rate = static_cast<std::uint32_t>(feed_.format_.rate);
    spec.channels = static_cast<std::uint8_t>(feed_.format_.channels);
    pa_channel_map map;
    pa_channel_map_init_extend(&map, spec.channels, PA_CHANNEL_MAP_WAVEEX);
    pa_stream* stream = pa_stream_new_with_proplist(connection_.Context(), connection_.Identity().name.c_str(), &spec,
                                                    &map, connection_.Properties());
    if (!stream) {
        connection_.HandOverLocked();
        return;
    }
    pa_stream_set_state_callback(stream, &ServerStream::OnStreamState, this);
    pa_stream_set_write_callback(stream, &ServerTiming::OnWriteRequest, &timing_);
    for (auto set : {pa_stream_set_started_callback, pa_stream_set_underflow_callback, pa_stream_set_moved_callback})
        set(stream, &ServerTiming::OnStreamMoved, &timing_);
    const auto bytes = [&](double seconds) {
        return static_cast<std::uint32_t>(
            pa_usec_to_bytes(static_cast<pa_usec_t>(seconds * PA_USEC_PER_SEC), &spec));
    };
    pa_buffer_attr attributes;
    attributes.maxlength = static_cast<std::uint32_t>(-1);
    attributes.tlength = bytes(kServerBufferSeconds);
    attributes.prebuf = bytes(kServerPrebufferSeconds);
    attributes.minreq = bytes(kServerRequestSeconds);
    attributes.fragsize = static_cast<std::uint32_t>(-1);
    corked_ = feed_.paused_.load();
    appliedGainSeq_ = gainSeq_.load();
    ResetRampsLocked(feed_.played_.load());
    sinkFrames_ = static_cast<std::uint64_t>(kServerSinkSeconds * feed_.format_.rate);
    const auto flags = corked_ ? PA_STREAM_START_CORKED : PA_STREAM_NOFLAGS;
    // No volume of ours: the server's, remembered for this slot, is the user's.
    // On the sink chosen for the slot while the server has it, else on the
    // default one.
    const std::string sink = sinks_.TargetSinkLocked();
    streamTarget_ = sink;
    if (pa_stream_connect_playback(stream, sink.empty() ? nullptr : sink.c_str(), &attributes, flags, nullptr,
                                   nullptr) < 0) {
        ForgetCallbacks(stream);
        pa_stream_unref(stream);
        connection_.HandOverLocked();
        return;
    }
    serverStream_ = stream;
    connection_.StartAnswerDeadlineLocked();
    streamHeld_ = true;
    parked_ = false;
    triggered_ = false;
    originKnown_ = true;
    originIndex_ = 0;
    originFrame_ = feed_.played_.load();
}

void ServerStream::ForgetCallbacks(pa_stream* stream) {
    pa_stream_set_state_callback(stream, nullptr, nullptr);
    pa_stream_set_write_callback(stream, nullptr, nullptr);
    for (auto set : {pa_stream_set_started_callback, pa_stream_set_underflow_callback, pa_stream_set_moved_callback})
        set(stream, nullptr, nullptr);
}

void ServerStream::DropStreamLocked() {
    timing_.DropLocked();
    if (regainTimer_)
        pa_threaded_mainloop_get_api(connection_.Loop())->time_free(std::exchange(regainTimer_, nullptr));
    regainPending_ = false;
    if (!serverStream_) return;
    pa_stream* stream = serverStream_;
    serverStream_ = nullptr;
    streamHeld_ = false;
    ForgetCallbacks(stream);
    if (PA_STREAM_IS_GOOD(pa_stream_get_state(stream))) pa_stream_disconnect(stream);
    pa_stream_unref(stream);
}

// A flush drops what the server holds; where the stream's positions of
// the new audio begin is known from the server's next report.
void ServerStream::FlushOnServerLocked() {
    if (!feed_.ApplyFlush()) return;
    Forget(pa_stream_flush(serverStream_, nullptr, nullptr));
    originKnown_ = false;
    originFrame_ = 0;
    ResetRampsLocked(0);
    triggered_ = false;
    timing_.PublishAnchor(Clock::now(), 0, 0, false);
    timing_.RequestTimingLocked();
}

// As much of the queue as the server has room for, copied straight into
// the shared memory blocks the server reads (as few and as large as it
// gives: each block costs the server a message when it lets it go).
void ServerStream::PushLocked() {
    std::size_t room = pa_stream_writable_size(serverStream_);
    if (room == static_cast<std::size_t>(-1)) return;
    const std::size_t frameBytes = feed_.format_.frameBytes();
    bool pushed = false;
    while (room >= frameBytes) {
        std::size_t n = std::min(room, feed_.ring_->readable()) / frameBytes * frameBytes;
        if (n == 0) break;
        void* block = nullptr;
        if (pa_stream_begin_write(serverStream_, &block, &n) < 0 || !block) break;
        n = std::min({n, room, feed_.ring_->readable()}) / frameBytes * frameBytes;
        if (n == 0) {
            pa_stream_cancel_write(serverStream_);
            break;
        }
        CopyOutLocked(static_cast<std::uint8_t*>(block), n);
        if (pa_stream_write(serverStream_, block, n, nullptr, 0, PA_SEEK_RELATIVE) < 0) break;
        feed_.played_.fetch_add(n / frameBytes);
        connection_.SetLostBeforeSound(false);
        pushed = true;
        room -= n;
    }
    const bool dry = feed_.ring_->readable() < frameBytes;
    wantData_ = dry;
    if (pushed) triggered_ = false;
    if (dry && endAsked_.load() && !triggered_ && feed_.played_.load() > originFrame_) {
        // The song's end, with less than the server waits for before it
        // starts (a short song, or a seek near the end): play it out now.
        // A trigger would do on PulseAudio, but PipeWire's server plays a
        // last piece shorter than its graph's period only when drained; the
        // end is then told by the drain's answer rather than an underflow.
        triggered_ = true;
        Forget(pa_stream_drain(serverStream_, &ServerTiming::OnDrained, &timing_));
        timing_.RequestTimingLocked();
    }
}

// Played out and ended: the stream goes, and the next Write opens one.
void ServerStream::ParkLocked() {
    if (!serverInUse_ || !serverStream_ || feed_.ring_->readable() >= feed_.format_.frameBytes()) return;
    const auto now = Clock::now();
    const std::uint64_t played = feed_.played_.load();
    if (timing_.HeardOnServer(now).frames < played) return;
    DropStreamLocked();
    parked_ = true;
    wantData_ = true;
    timing_.PublishAnchor(now, played, played, false);
}

void ServerStream::ResetRampsLocked(std::uint64_t frame) {
    staleFrom_ = kNoStale;
    paced_ = false;
    float targets[kMaxChannels];
    TargetsLocked(targets);
    glides_.Reset(frame, targets, feed_.format_);
}

void ServerStream::CopyOutLocked(std::uint8_t* block, std::size_t bytes) {
    feed_.ring_->read(block, bytes);
    glides_.Apply(block, feed_.played_.load(), bytes / feed_.format_.frameBytes());
}

void ServerStream::RegainLocked(bool near, Clock::time_point changedAt) {
    const std::uint64_t played = feed_.played_.load();
    const auto now = Clock::now();
    const std::uint64_t heard = timing_.HeardOnServer(now).frames;
    const std::uint64_t start = GainGlides::RewriteStart(
        played, heard, sinkFrames_, static_cast<std::uint64_t>(kRegainMarginSeconds * feed_.format_.rate));
    float targets[kMaxChannels];
    TargetsLocked(targets);
    // A fade on a steady course is written whole along it: the gain goes on
    // from the target, as foreseen for now, at the fade's pace, and the
    // server's audio needs writing again only when the host leaves it.
    paced_ = course_.Pace(pacePerSecond_);
    float pace[kMaxChannels];
    if (paced_) {
        float fastest = 0;
        for (int c = 0; c < feed_.format_.channels; ++c) fastest = std::max(fastest, std::abs(pacePerSecond_[c]));
        const double seconds = kCourseOvershoot / fastest - kServerSinkSeconds - kRegainMarginSeconds;
        courseCheck_ = std::clamp<Clock::duration>(
            std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds)), kRegainPeriod,
            kCourseCheck);
        pacedAt_ = changedAt;
        for (int c = 0; c < feed_.format_.channels; ++c) {
            pacedGains_[c] = targets[c];
            targets[c] = TargetCourse::Along(targets[c], pacePerSecond_[c], changedAt, now);
            pace[c] = static_cast<float>(pacePerSecond_[c] / feed_.format_.rate);
        }
        near = false;
    }
    // Near only where the server's positions are plain: not before the
    // stream's origin is known again after a flush, nor while it drains.
    near = near && originKnown_ && !triggered_;
    const std::uint64_t to =
        near ? std::min(played, start + static_cast<std::uint64_t>(kRegainNearSeconds * feed_.format_.rate)) : played;
    // (The glide starts where the rewrite can.)
    const std::uint64_t from =
        played - std::min<std::uint64_t>(played - start, feed_.ring_->rewindable() / feed_.format_.frameBytes());
    glides_.GlideFrom(from, targets, heard, paced_ ? pace : nullptr);
    RewriteLocked(from, to);
    staleFrom_ = to < played ? to : kNoStale;
    // The next change, or the rest written again, comes on time whether or
    // not anything else wakes the loop.
    if (staleFrom_ != kNoStale && !regainPending_.exchange(true)) RegainLaterLocked(kRegainPeriod);
    if (paced_ && !regainPending_.exchange(true)) RegainLaterLocked(courseCheck_);
}

void ServerStream::TargetsLocked(float* targets) const {
    for (int c = 0; c < feed_.format_.channels; ++c) targets[c] = feed_.targetGain_[c].load();
}

void ServerStream::NoteCourseLocked() {
    const std::uint32_t seq = gainSeq_.load();
    if (seq == notedGainSeq_) return;
    notedGainSeq_ = seq;
    float targets[kMaxChannels];
    TargetsLocked(targets);
    course_.Note(Clock::time_point(Clock::duration(gainChangedAt_.load())), targets, feed_.format_.channels);
}

bool ServerStream::OnCourseLocked(Clock::time_point changedAt, const float* targets) const {
    for (int c = 0; c < feed_.format_.channels; ++c)
        if (std::abs(TargetCourse::Along(pacedGains_[c], pacePerSecond_[c], pacedAt_, changedAt) - targets[c]) >
            TargetCourse::kTolerance)
            return false;
    return true;
}

void ServerStream::RegainStaleLocked() {
    const std::uint64_t played = feed_.played_.load();
    const std::uint64_t heard = timing_.HeardOnServer(Clock::now()).frames;
    const std::uint64_t start = GainGlides::RewriteStart(
        played, heard, sinkFrames_, static_cast<std::uint64_t>(kRegainMarginSeconds * feed_.format_.rate));
    const std::uint64_t from = std::max(start, staleFrom_);
    staleFrom_ = kNoStale;
    if (from < played) RewriteLocked(from, played);
}

void ServerStream::RewriteLocked(std::uint64_t from, std::uint64_t to) {
    const std::uint64_t played = feed_.played_.load();
    const std::size_t frameBytes = feed_.format_.frameBytes();
    const std::uint64_t endAt = feed_.ring_->readPosition();
    const std::size_t back = feed_.ring_->rewind((played - from) * frameBytes);
    from = played - back / frameBytes;
    to = std::max(to, from);
    feed_.played_.store(from);

    // Written again where it stands in the server's queue: the stream's
    // write index is at the end of what was written (every write but these
    // is relative to it, and a flush moves it to the read index).
    std::int64_t offset = -static_cast<std::int64_t>(back);
    const auto write = [&](std::size_t bytes) {
        while (bytes > 0) {
            void* block = nullptr;
            std::size_t n = bytes;
            if (pa_stream_begin_write(serverStream_, &block, &n) < 0 || !block) return false;
            n = std::min(n, bytes) / frameBytes * frameBytes;
            if (n == 0) {
                pa_stream_cancel_write(serverStream_);
                return false;
            }
            CopyOutLocked(static_cast<std::uint8_t*>(block), n);
            if (pa_stream_write(serverStream_, block, n, nullptr, offset, PA_SEEK_RELATIVE) < 0) return false;
            feed_.played_.fetch_add(n / frameBytes);
            bytes -= n;
            offset = 0;
        }
        return true;
    };
    // A write refused leaves the queue's read position where the server's
    // write index stands: the rest goes again with the next push.
    if (!write((to - from) * frameBytes) || to == played) return;
    // The write index back at the end pushed: past the rest, which the
    // server keeps as it was, with the last frame written again.
    offset = static_cast<std::int64_t>((played - 1 - to) * frameBytes);
    feed_.ring_->discardTo(endAt - frameBytes);
    feed_.played_.store(played - 1);
    if (!write(frameBytes)) feed_.played_.store(played - 1 - feed_.ring_->rewind((played - 1 - to) * frameBytes) / frameBytes);
}

void ServerStream::RegainLaterLocked(Clock::duration wait) {
    const pa_usec_t at =
        pa_rtclock_now() + static_cast<pa_usec_t>(std::chrono::duration_cast<std::chrono::microseconds>(wait).count());
    if (regainTimer_) pa_context_rttime_restart(connection_.Context(), regainTimer_, at);
    else regainTimer_ = pa_context_rttime_new(connection_.Context(), at, &ServerStream::OnRegainTimer, this);
}

void ServerStream::OnRegainTimer(pa_mainloop_api*, pa_time_event*, const timeval*, void* self) {
    auto* out = static_cast<ServerStream*>(self);
    out->regainPending_ = false;
    out->ServeLocked();
}

// The song goes to the server: a stream on the connection plays it from
// originFrame on.
void ServerStream::TakeSongLocked(std::uint64_t originFrame) {
    serverInUse_ = true;
    parked_ = false;
    corked_ = false;
    triggered_ = false;
    originKnown_ = true;
    originIndex_ = 0;
    originFrame_ = originFrame;
}

bool ServerStream::CloseLocked() {
    serverInUse_ = false;
    const bool unanswered = serverStream_ && pa_stream_get_state(serverStream_) == PA_STREAM_CREATING;
    DropStreamLocked();
    return unanswered;
}

// A host call's request (pause, flush, volume, new audio, played out)
// done at once under the main loop's lock. Nothing in it waits.
void ServerStream::ServeNow(bool park) {
    if (!connection_.Loop()) return;
    LoopLock lock(connection_.Loop());
    if (park) ParkLocked();
    ServeLocked();
}

void ServerStream::GainChanged() {
    gainChangedAt_ = Clock::now().time_since_epoch().count();
    gainSeq_.fetch_add(1);
    // A rewrite is due on the loop's timer already: it takes the newest. On
    // a fade's course, each step is checked at once (no rewrite while it
    // keeps to it).
    if (regainPending_.load() && !paced_.load()) return;
    ServeNow();
}

}  // namespace out_ds
