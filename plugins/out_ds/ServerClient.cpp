// The sound server's client (libpulse): a main loop thread and a connection
// from Init to Quit, a stream for each song, its position as the server
// reports it, and the connection made again when the server is lost.
#include "ServerClient.h"

#include <dlfcn.h>

#include <utility>

namespace out_ds {

namespace {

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

}  // namespace

bool ServerClient::Init(bool) {
    if (!loop_) StartServerClient();
    return ServerUp();
}

Backend::Start ServerClient::Begin(Clock::time_point at, bool opening) {
    if (opening) return OpenOnServer() ? Start::Playing : Start::None;
    return loop_ ? ReturnToServer(at) : Start::None;
}

// The loop stepped the song back when it lost it. Nothing sent and nobody
// listening: the next backend starts as at Open, else it goes on from the
// moment the server was lost.
Clock::time_point ServerClient::End(Clock::time_point now) {
    serverTime_ = false;
    return lostBeforeSound_.load() ? now : Clock::time_point(Clock::duration(lostAt_.load()));
}

Backend::Health ServerClient::Check(Clock::time_point) {
    if (!serverLost_.exchange(false)) return Health::Fine;
    return lostBeforeSound_.load() ? Health::Unreached : Health::Lost;
}

Heard ServerClient::HeardAt(Clock::time_point now) const {
    if (serverTime_.load(std::memory_order_acquire)) return HeardOnServer(now);
    return feed_.HeardFromBlocks(now);
}

bool ServerClient::Sounding(Clock::time_point now) {
    if (!serverTime_.load()) return Backend::Sounding(now);
    if (HeardAt(now).frames < feed_.played_.load()) {
        // Nothing written for a while, and asked whether it still plays:
        // the song's end. What the server holds short of its prebuffer
        // starts now.
        const auto quiet = now - Clock::time_point(Clock::duration(writtenAt_.load()));
        if (quiet >= kEndQuiet && !endAsked_.exchange(true)) ServeNow();
        return true;
    }
    // Played out: the server's stream goes until more audio comes.
    if (streamHeld_.load()) ServeNow(/*park=*/true);
    return false;
}

void ServerClient::GainChanged() {
    gainSeq_.fetch_add(1);
    ServeNow();
}

void ServerClient::Written() {
    writtenAt_ = Clock::now().time_since_epoch().count();
    endAsked_ = false;
    // The main loop ran out of audio for the server, or has no stream:
    // hand it this at once rather than at its next request.
    if (wantData_.load()) ServeNow();
}

void ServerClient::PublishAnchor(Clock::time_point at, std::uint64_t frames, std::uint64_t limit, bool moving) {
    anchoredAt_ = at;
    anchor_.Publish({at.time_since_epoch().count(), feed_.appliedSeq_.load(std::memory_order_relaxed), frames,
                     limit, moving});
}

// The frames heard by now, after the last flush.
Heard ServerClient::HeardOnServer(Clock::time_point now) const {
    return {feed_.baseMs_.load(), anchor_.FramesAt(now, feed_.appliedSeq_.load(std::memory_order_acquire), feed_.format_.rate,
                                             kCarryLimit, feed_.played_.load(),
                                             Clock::time_point(Clock::duration(aliveAt_.load())))};
}

// Open's part: the song goes to the server when a connection is up or
// on its way; a connection that failed before is tried again, so that a
// server that is back is used. False when there is no server: the caller
// falls back at once. A connection that fails later hands the song to
// the fallback from the main loop.
bool ServerClient::OpenOnServer() {
    if (!loop_ && !StartServerClient()) return false;
    LoopLock lock(loop_);
    if (!context_ || !PA_CONTEXT_IS_GOOD(pa_context_get_state(context_))) ConnectLocked();
    // No server to talk to (a connection to a missing socket fails at once).
    if (!context_ || !PA_CONTEXT_IS_GOOD(pa_context_get_state(context_))) return false;
    serverInUse_ = true;
    parked_ = false;
    corked_ = false;
    triggered_ = false;
    originKnown_ = true;
    originIndex_ = 0;
    originFrame_ = 0;
    lostBeforeSound_ = true;
    serverLost_ = false;
    writtenAt_ = Clock::now().time_since_epoch().count();
    endAsked_ = false;
    PublishAnchor(Clock::now(), 0, 0, false);
    serverTime_.store(true, std::memory_order_release);
    ServeLocked();
    return true;
}

bool ServerClient::ServerUp() {
    if (!loop_) return false;
    LoopLock lock(loop_);
    return context_ && PA_CONTEXT_IS_GOOD(pa_context_get_state(context_));
}

// Close's part: the stream goes; the connection stays for the next song.
void ServerClient::Close() {
    if (!loop_) return;
    {
        LoopLock lock(loop_);
        serverInUse_ = false;
        handedOver_ = false;
        DropStreamLocked();
    }
    serverLost_ = false;
    serverBack_ = false;
    serverTime_ = false;
}

// The host's side of a server that is back: the song stands at the first
// frame not heard (the backend that played it meanwhile stepped back), and a
// stream on the new connection plays on from there.
Backend::Start ServerClient::ReturnToServer(Clock::time_point now) {
    LoopLock lock(loop_);
    if (!handedOver_ || !context_ || pa_context_get_state(context_) != PA_CONTEXT_READY) return Start::None;
    handedOver_ = false;
    serverInUse_ = true;
    parked_ = false;
    corked_ = false;
    triggered_ = false;
    originKnown_ = true;
    originIndex_ = 0;
    originFrame_ = feed_.played_.load();
    lostBeforeSound_ = false;
    PublishAnchor(now, feed_.played_.load(), feed_.played_.load(), false);
    writtenAt_ = Clock::now().time_since_epoch().count();
    endAsked_ = false;
    serverTime_.store(true, std::memory_order_release);
    ServeLocked();
    return Start::Playing;
}

// A host call's request (pause, flush, volume, new audio, played out)
// done at once under the main loop's lock. Nothing in it waits.
void ServerClient::ServeNow(bool park) {
    if (!loop_) return;
    LoopLock lock(loop_);
    if (park) ParkLocked();
    ServeLocked();
}

// The client and its streams say which slot they are, as a music player.
void ServerClient::MakeIdentity() {
    std::string path;
    Dl_info info;
    if (dladdr(reinterpret_cast<void*>(&ServerClient::OnRetry), &info) && info.dli_fname) path = info.dli_fname;
    identity_ = out_ds::IdentityOfSlot(out_ds::SlotOfPath(path));
    properties_ = pa_proplist_new();
    pa_proplist_sets(properties_, PA_PROP_APPLICATION_NAME, identity_.name.c_str());
    pa_proplist_sets(properties_, PA_PROP_APPLICATION_ID, "org.orvalo.Orvalo");
    pa_proplist_sets(properties_, PA_PROP_APPLICATION_ICON_NAME, "org.orvalo.Orvalo");
    pa_proplist_sets(properties_, PA_PROP_MEDIA_ROLE, "music");
    pa_proplist_sets(properties_, "module-stream-restore.id", identity_.restoreId.c_str());
}

bool ServerClient::StartServerClient() {
    if (!properties_) MakeIdentity();
    loop_ = pa_threaded_mainloop_new();
    if (!loop_) return false;
    if (pa_threaded_mainloop_start(loop_) < 0) {
        pa_threaded_mainloop_free(loop_);
        loop_ = nullptr;
        return false;
    }
    LoopLock lock(loop_);
    ConnectLocked();
    return true;
}

void ServerClient::StopServerClient() {
    if (!loop_) return;
    {
        LoopLock lock(loop_);
        handedOver_ = false;
        if (retryTimer_) {
            pa_threaded_mainloop_get_api(loop_)->time_free(retryTimer_);
            retryTimer_ = nullptr;
        }
        DropStreamLocked();
        DropContextLocked();
    }
    pa_threaded_mainloop_stop(loop_);
    pa_threaded_mainloop_free(loop_);
    loop_ = nullptr;
    if (properties_) pa_proplist_free(properties_);
    properties_ = nullptr;
}

// A new connection, replacing one that failed. Never autospawns a server.
void ServerClient::ConnectLocked() {
    DropContextLocked();
    context_ = pa_context_new_with_proplist(pa_threaded_mainloop_get_api(loop_), identity_.name.c_str(),
                                            properties_);
    if (!context_) return;
    pa_context_set_state_callback(context_, &ServerClient::OnContextState, this);
    if (pa_context_connect(context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) DropContextLocked();
}

void ServerClient::DropContextLocked() {
    if (!context_) return;
    DropStreamLocked();
    pa_context_set_state_callback(context_, nullptr, nullptr);
    pa_context_disconnect(context_);
    pa_context_unref(context_);
    context_ = nullptr;
}

void ServerClient::OnContextState(pa_context* context, void* self) {
    auto* out = static_cast<ServerClient*>(self);
    if (context != out->context_) return;
    const pa_context_state_t state = pa_context_get_state(context);
    if (state == PA_CONTEXT_READY) {
        out->retryDelay_ = kRetryFirst;
        if (out->handedOver_) out->serverBack_ = true;
        out->ServeLocked();
    } else if (!PA_CONTEXT_IS_GOOD(state)) {
        // The server is gone: the song goes on without it, and the
        // connection is tried again until it is back. PortAudio is
        // worth a try only where nothing listens (ALSA's default device
        // reaches the same server, and would wait on one that hangs).
        if (pa_context_errno(context) != PA_ERR_CONNECTIONREFUSED) out->lostBeforeSound_ = false;
        if (out->serverInUse_) out->LoseStreamLocked();
        else if (out->handedOver_) out->RetryLocked();
    }
}

void ServerClient::OnStreamState(pa_stream* stream, void* self) {
    auto* out = static_cast<ServerClient*>(self);
    if (stream != out->serverStream_) return;
    switch (pa_stream_get_state(stream)) {
    case PA_STREAM_READY:
        out->StartTimingLocked();
        out->ServeLocked();
        out->RequestTimingLocked();
        break;
    case PA_STREAM_FAILED:
    case PA_STREAM_TERMINATED:
        out->LoseStreamLocked();
        break;
    default: break;
    }
}

// The stream started, ran dry or went to another sink: where it is now.
void ServerClient::OnStreamMoved(pa_stream* stream, void* self) {
    auto* out = static_cast<ServerClient*>(self);
    if (stream == out->serverStream_) out->RequestTimingLocked();
}

void ServerClient::OnWriteRequest(pa_stream* stream, std::size_t, void* self) {
    auto* out = static_cast<ServerClient*>(self);
    if (stream != out->serverStream_) return;
    out->ServeLocked(/*request=*/true);
    if (out->corked_) return;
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

// Brings the server's side in line with what the host asked for: a
// stream while there is audio, the flush, the cork, the volume, and as
// much audio as the server has room for.
void ServerClient::ServeLocked(bool request) {
    if (!serverInUse_) return;
    if (!serverStream_) {
        if (feed_.ApplyFlush()) {
            originFrame_ = 0;
            ResetRampsLocked(0);
            PublishAnchor(Clock::now(), 0, 0, false);
        }
        if (!context_ || pa_context_get_state(context_) != PA_CONTEXT_READY) return;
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
            PublishAnchor(now, HeardOnServer(now).frames, feed_.played_.load(), false);
        }
        corked_ = pause;
        Forget(pa_stream_cork(serverStream_, pause ? 1 : 0, nullptr, nullptr));
        RequestTimingLocked();
        if (!pause) StartTimingLocked();
    }
    // A server that stopped answering would only pile the audio written
    // again up in this process: the new gain waits for its next answer.
    const auto now = Clock::now();
    const bool silent = timingRequests_ > 0 && now - askedAt_ > kCarryLimit;
    if (gainSeq_.load() != appliedGainSeq_ && !silent) {
        // At most once per request of the server's or per kRegainPeriod:
        // the steps of a crossfade in between are taken up by the next
        // rewrite, which glides to the newest.
        if (request || now - regainedAt_ >= kRegainPeriod) {
            appliedGainSeq_ = gainSeq_.load();
            regainedAt_ = now;
            RegainLocked();
        } else {
            RegainLaterLocked(regainedAt_ + kRegainPeriod - now);
        }
    }
    PushLocked();
}

void ServerClient::RegainLaterLocked(Clock::duration wait) {
    const pa_usec_t at =
        pa_rtclock_now() + static_cast<pa_usec_t>(std::chrono::duration_cast<std::chrono::microseconds>(wait).count());
    if (regainTimer_) pa_context_rttime_restart(context_, regainTimer_, at);
    else regainTimer_ = pa_context_rttime_new(context_, at, &ServerClient::OnRegainTimer, this);
}

void ServerClient::OnRegainTimer(pa_mainloop_api*, pa_time_event*, const timeval*, void* self) {
    static_cast<ServerClient*>(self)->ServeLocked();
}

void ServerClient::ResetRampsLocked(std::uint64_t frame) {
    GainRamp ramp{frame, {}, {}};
    for (int c = 0; c < feed_.format_.channels; ++c) ramp.from[c] = ramp.to[c] = feed_.targetGain_[c].load();
    ramps_.assign(1, ramp);
}

float ServerClient::RampGain(const GainRamp& ramp, std::uint64_t frame, int channel) const {
    const float most = static_cast<float>(static_cast<double>(frame - ramp.frame) / (kRampSeconds * feed_.format_.rate));
    const float from = ramp.from[channel];
    return from + std::clamp(ramp.to[channel] - from, -most, most);
}

// Frames at one gain per channel: most of what is written, and all of it
// once a glide has ended.
static void ScaleFrames(std::uint8_t* p, std::uint64_t frames, const Format& format, const float* gains) {
    const int channels = format.channels;
    if (std::all_of(gains, gains + channels, [](float g) { return g == 1.0f; })) return;
    if (format.bits == 16) {
        std::int32_t q[kMaxChannels];
        for (int c = 0; c < channels; ++c) q[c] = static_cast<std::int32_t>(std::lround(gains[c] * 65536.0f));
        for (std::uint64_t f = 0; f < frames; ++f)
            for (int c = 0; c < channels; ++c, p += 2) {
                const std::int32_t v = static_cast<std::int16_t>(p[0] | p[1] << 8) * q[c] + 32768;
                const auto out = static_cast<std::uint16_t>(v >> 16);
                p[0] = static_cast<std::uint8_t>(out);
                p[1] = static_cast<std::uint8_t>(out >> 8);
            }
        return;
    }
    const int sampleBytes = format.bits / 8;
    for (std::uint64_t f = 0; f < frames; ++f)
        for (int c = 0; c < channels; ++c, p += sampleBytes) ScaleSample(p, format.bits, gains[c]);
}

void ServerClient::CopyOutLocked(std::uint8_t* block, std::size_t bytes) {
    feed_.ring_->read(block, bytes);
    const std::size_t frameBytes = feed_.format_.frameBytes();
    const int channels = feed_.format_.channels;
    const int sampleBytes = feed_.format_.bits / 8;
    const double rampFrames = kRampSeconds * feed_.format_.rate;
    const std::uint64_t first = feed_.played_.load();
    const std::uint64_t end = first + bytes / frameBytes;
    // The glides over these frames, newest first.
    for (std::size_t r = ramps_.size(); r-- > 0;) {
        const GainRamp& ramp = ramps_[r];
        const std::uint64_t next = r + 1 < ramps_.size() ? ramps_[r + 1].frame : end;
        const std::uint64_t from = std::max(first, ramp.frame);
        const std::uint64_t to = std::min(end, next);
        if (from < to) {
            // Gliding until every channel is at its target, then at it.
            float longest = 0;
            for (int c = 0; c < channels; ++c) longest = std::max(longest, std::abs(ramp.to[c] - ramp.from[c]));
            const std::uint64_t settled =
                std::clamp(ramp.frame + static_cast<std::uint64_t>(std::ceil(longest * rampFrames)), from, to);
            std::uint8_t* p = block + (from - first) * frameBytes;
            for (std::uint64_t f = from; f < settled; ++f)
                for (int c = 0; c < channels; ++c, p += sampleBytes)
                    ScaleSample(p, feed_.format_.bits, RampGain(ramp, f, c));
            ScaleFrames(p, to - settled, feed_.format_, ramp.to);
        }
        if (ramp.frame <= first) break;
    }
}

void ServerClient::RegainLocked() {
    const std::uint64_t played = feed_.played_.load();
    const std::uint64_t heard = HeardOnServer(Clock::now()).frames;
    const std::uint64_t ahead = sinkFrames_ + static_cast<std::uint64_t>(kRegainMarginSeconds * feed_.format_.rate);
    std::uint64_t start = std::min(played, heard + ahead);
    const std::size_t frameBytes = feed_.format_.frameBytes();
    const std::size_t back = feed_.ring_->rewind((played - start) * frameBytes);
    start = played - back / frameBytes;
    feed_.played_.store(start);

    GainRamp ramp{start, {}, {}};
    const auto at = std::upper_bound(ramps_.begin(), ramps_.end(), start,
                                     [](std::uint64_t f, const GainRamp& r) { return f < r.frame; });
    for (int c = 0; c < feed_.format_.channels; ++c) {
        ramp.from[c] = at == ramps_.begin() ? feed_.targetGain_[c].load() : RampGain(*(at - 1), start, c);
        ramp.to[c] = feed_.targetGain_[c].load();
    }
    ramps_.erase(at, ramps_.end());
    // Glides wholly heard are of no more use.
    while (ramps_.size() > 1 && ramps_[1].frame <= heard) ramps_.erase(ramps_.begin());
    ramps_.push_back(ramp);

    // Written again where it stands in the server's queue: the stream's
    // write index is at the end of what was written (every write but this
    // one is relative to it, and a flush moves it to the read index).
    std::int64_t offset = -static_cast<std::int64_t>(back);
    std::size_t left = back;
    while (left > 0) {
        void* block = nullptr;
        std::size_t n = left;
        if (pa_stream_begin_write(serverStream_, &block, &n) < 0 || !block) break;
        n = std::min(n, left) / frameBytes * frameBytes;
        if (n == 0) {
            pa_stream_cancel_write(serverStream_);
            break;
        }
        CopyOutLocked(static_cast<std::uint8_t*>(block), n);
        if (pa_stream_write(serverStream_, block, n, nullptr, offset, PA_SEEK_RELATIVE) < 0) break;
        feed_.played_.fetch_add(n / frameBytes);
        left -= n;
        offset = 0;
    }
}

void ServerClient::Forget(pa_operation* operation) {
    if (operation) pa_operation_unref(operation);
}

void ServerClient::CreateStreamLocked() {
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
    pa_stream* stream = pa_stream_new_with_proplist(context_, identity_.name.c_str(), &spec, &map, properties_);
    if (!stream) {
        HandOverLocked();
        return;
    }
    pa_stream_set_state_callback(stream, &ServerClient::OnStreamState, this);
    pa_stream_set_write_callback(stream, &ServerClient::OnWriteRequest, this);
    for (auto set : {pa_stream_set_started_callback, pa_stream_set_underflow_callback, pa_stream_set_moved_callback})
        set(stream, &ServerClient::OnStreamMoved, this);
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
    if (pa_stream_connect_playback(stream, nullptr, &attributes, flags, nullptr, nullptr) < 0) {
        ForgetCallbacks(stream);
        pa_stream_unref(stream);
        HandOverLocked();
        return;
    }
    serverStream_ = stream;
    streamHeld_ = true;
    parked_ = false;
    triggered_ = false;
    originKnown_ = true;
    originIndex_ = 0;
    originFrame_ = feed_.played_.load();
}

void ServerClient::ForgetCallbacks(pa_stream* stream) {
    pa_stream_set_state_callback(stream, nullptr, nullptr);
    pa_stream_set_write_callback(stream, nullptr, nullptr);
    for (auto set : {pa_stream_set_started_callback, pa_stream_set_underflow_callback, pa_stream_set_moved_callback})
        set(stream, nullptr, nullptr);
}

void ServerClient::DropStreamLocked() {
    for (pa_time_event** timer : {&timingTimer_, &regainTimer_})
        if (*timer) pa_threaded_mainloop_get_api(loop_)->time_free(std::exchange(*timer, nullptr));
    timingRequests_ = 0;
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
void ServerClient::FlushOnServerLocked() {
    if (!feed_.ApplyFlush()) return;
    Forget(pa_stream_flush(serverStream_, nullptr, nullptr));
    originKnown_ = false;
    originFrame_ = 0;
    ResetRampsLocked(0);
    triggered_ = false;
    PublishAnchor(Clock::now(), 0, 0, false);
    RequestTimingLocked();
}

// As much of the queue as the server has room for, copied straight into
// the shared memory blocks the server reads (as few and as large as it
// gives: each block costs the server a message when it lets it go).
void ServerClient::PushLocked() {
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
        lostBeforeSound_ = false;
        pushed = true;
        room -= n;
    }
    const bool dry = feed_.ring_->readable() < frameBytes;
    wantData_ = dry;
    if (pushed) triggered_ = false;
    if (dry && endAsked_.load() && !triggered_ && feed_.played_.load() > originFrame_) {
        // The song's end, with less than the server waits for before it
        // starts (a short song, or a seek near the end): start it now.
        triggered_ = true;
        Forget(pa_stream_trigger(serverStream_, nullptr, nullptr));
        RequestTimingLocked();
    }
}

// Played out and ended: the stream goes, and the next Write opens one.
void ServerClient::ParkLocked() {
    if (!serverInUse_ || !serverStream_ || feed_.ring_->readable() >= feed_.format_.frameBytes()) return;
    const auto now = Clock::now();
    const std::uint64_t played = feed_.played_.load();
    if (HeardOnServer(now).frames < played) return;
    DropStreamLocked();
    parked_ = true;
    wantData_ = true;
    PublishAnchor(now, played, played, false);
}

// The stream failed, or the whole connection: what it took but did not
// play goes back in the queue. On a live connection a new stream plays
// it; else the song goes to the null sink.
void ServerClient::LoseStreamLocked() {
    if (!serverInUse_) return;
    const auto now = Clock::now();
    // Without a stream nothing is on the server: all it took was heard.
    const Heard heard = !serverStream_ ? Heard{feed_.baseMs_.load(), feed_.played_.load()}
                        : originKnown_ ? HeardOnServer(now)
                                       : Heard{feed_.baseMs_.load(), 0};
    DropStreamLocked();
    feed_.ApplyFlush();
    feed_.StepBackTo(heard, now);
    if (context_ && pa_context_get_state(context_) == PA_CONTEXT_READY) {
        // The stream failed on a live connection (the server took more
        // than libpulse waits to make it, or ended it): the connection
        // is made anew, so that the server drops with the old one
        // whatever it still makes of the failed stream, and the song
        // goes on on a new stream once it is up.
        PublishAnchor(now, feed_.played_.load(), feed_.played_.load(), false);
        dropConnection_ = true;
        retryDelay_ = std::chrono::milliseconds(0);
        RetryLocked();
        return;
    }
    HandOverLocked();
}

// The song leaves the server for good; the host's next call starts the
// fallback (the queue stands at the first frame not heard).
void ServerClient::HandOverLocked() {
    const auto now = Clock::now();
    serverInUse_ = false;
    wantData_ = false;
    feed_.RecordBlock(now, feed_.played_.load(), 0);
    serverTime_.store(false, std::memory_order_release);
    lostAt_ = now.time_since_epoch().count();
    serverLost_ = true;
    handedOver_ = true;
    if (!context_ || !PA_CONTEXT_IS_GOOD(pa_context_get_state(context_))) RetryLocked();
}

// Tries the connection again after the current wait, and doubles the wait.
void ServerClient::RetryLocked() {
    pa_mainloop_api* api = pa_threaded_mainloop_get_api(loop_);
    timeval at;
    pa_gettimeofday(&at);
    pa_timeval_add(&at, static_cast<pa_usec_t>(std::chrono::microseconds(retryDelay_).count()));
    if (retryTimer_) api->time_restart(retryTimer_, &at);
    else retryTimer_ = api->time_new(api, &at, &ServerClient::OnRetry, this);
    retryDelay_ = std::min(retryDelay_ * 2, kRetryMost);
}

void ServerClient::OnRetry(pa_mainloop_api*, pa_time_event*, const timeval*, void* self) {
    auto* out = static_cast<ServerClient*>(self);
    if (!out->handedOver_ && !out->serverInUse_) return;  // the song ended meanwhile
    const bool up = out->context_ && PA_CONTEXT_IS_GOOD(pa_context_get_state(out->context_));
    if (up && !out->dropConnection_) return;  // on its way
    out->dropConnection_ = false;
    out->ConnectLocked();
    if (!out->context_ || !PA_CONTEXT_IS_GOOD(pa_context_get_state(out->context_))) out->RetryLocked();
}

void ServerClient::StartTimingLocked() {
    const pa_usec_t at = pa_rtclock_now() + std::chrono::microseconds(kTimingTimer).count();
    if (timingTimer_) {
        pa_context_rttime_restart(context_, timingTimer_, at);
        return;
    }
    timingTimer_ = pa_context_rttime_new(context_, at, &ServerClient::OnTimingTimer, this);
}

void ServerClient::OnTimingTimer(pa_mainloop_api*, pa_time_event*, const timeval*, void* self) {
    auto* out = static_cast<ServerClient*>(self);
    if (!out->serverStream_ || out->corked_) return;  // uncorking starts it again
    if (out->timingRequests_ == 0) out->RequestTimingLocked();
    out->StartTimingLocked();
}

void ServerClient::RequestTimingLocked() {
    if (!serverStream_ || pa_stream_get_state(serverStream_) != PA_STREAM_READY) return;
    if (pa_operation* op = pa_stream_update_timing_info(serverStream_, &ServerClient::OnTiming, this)) {
        pa_operation_unref(op);
        lastAsked_ = Clock::now();
        if (timingRequests_++ == 0) askedAt_ = lastAsked_;
    }
}

// The server's report: its read position less what the sink holds (the
// sink renders that far ahead of the ear), plus the report's transit.
void ServerClient::OnTiming(pa_stream* stream, int success, void* self) {
    auto* out = static_cast<ServerClient*>(self);
    if (stream != out->serverStream_) return;
    if (out->timingRequests_ > 0 && --out->timingRequests_ > 0) out->askedAt_ = Clock::now();
    if (success) out->TakeTimingLocked();
    if (out->gainSeq_.load() != out->appliedGainSeq_) out->ServeLocked();
}

void ServerClient::TakeTimingLocked() {
    const pa_timing_info* info = pa_stream_get_timing_info(serverStream_);
    if (!info) return;
    const pa_sample_spec* spec = pa_stream_get_sample_spec(serverStream_);
    const auto frameBytes = static_cast<std::int64_t>(feed_.format_.frameBytes());
    const std::uint64_t played = feed_.played_.load();
    if (!originKnown_) {
        if (info->write_index_corrupt) return;
        originIndex_ = info->write_index - static_cast<std::int64_t>((played - originFrame_) * frameBytes);
        originKnown_ = true;
    }
    if (info->read_index_corrupt) return;
    sinkFrames_ = pa_usec_to_bytes(info->sink_usec, spec) / static_cast<std::size_t>(frameBytes);
    std::int64_t heardIndex = info->read_index;
    if (!corked_)
        heardIndex += static_cast<std::int64_t>(pa_usec_to_bytes(info->transport_usec, spec)) -
                      static_cast<std::int64_t>(pa_usec_to_bytes(info->sink_usec, spec));
    const auto frameAt = [&](std::int64_t index) {
        const std::int64_t frame = static_cast<std::int64_t>(originFrame_) + (index - originIndex_) / frameBytes;
        return std::min(static_cast<std::uint64_t>(std::max<std::int64_t>(frame, 0)), played);
    };
    const auto now = Clock::now();
    std::uint64_t frames = frameAt(heardIndex);
    // Not playing (corked, or run dry): the sink still plays what it took
    // and nothing after it; what was reckoned heard stays heard.
    const bool playing = info->playing && !corked_;
    if (!playing) frames = std::max(frames, HeardOnServer(now).frames);
    PublishAnchor(now, frames, playing ? kNoLimit : frameAt(info->read_index), !corked_);
}


}  // namespace out_ds
