// The host-facing part: the host's lock, the queue's writing side, the
// written time, the gain and pause targets, the flush handed to the consumer,
// and the hand-over from one backend to the next.
#include "Output.h"

namespace out_ds {

void Output::Init() {
    std::lock_guard lock(mutex_);
    bool reached = false;
    for (auto& backend : backends_) reached = backend->Init(reached) || reached;
    Pin();
}

void Output::Quit() {
    std::lock_guard lock(mutex_);
    CloseLocked();
    for (auto& backend : backends_) backend->Quit();
#if defined(_WIN32)
    // The host holds the module too while it calls: this is never the
    // last reference.
    if (pin_) FreeLibrary(pin_);
    pin_ = nullptr;
#endif
}

#if defined(_WIN32)
namespace {
void InThisModule() {}
}  // namespace

void Output::Pin() {
    if (!pin_)
        GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS, reinterpret_cast<LPCWSTR>(&InThisModule),
                           &pin_);
}
#endif

int Output::Open(int rate, int channels, int bits, int bufferMs) {
    std::lock_guard lock(mutex_);
    CloseLocked();
    const Format format{rate, channels, bits};
    if (!Supported(format)) return -1;

    if (bufferMs > kMaxBufferMs) return -1;
    feed_.format_ = format;
    bufferMs = std::max(bufferMs, kMinBufferMs);
    // In 64 bits: 384 kHz times a few seconds is past 32.
    const auto bytesFor = [&](int ms) {
        return static_cast<std::size_t>(static_cast<std::uint64_t>(rate) * static_cast<std::uint64_t>(ms) /
                                        1000 * format.frameBytes());
    };
    try {
        feed_.ring_ = std::make_unique<RingBuffer>(bytesFor(bufferMs), bytesFor(kKeptMs));
        feed_.staging_.resize(kStagingFrames * format.frameBytes());
    } catch (const std::bad_alloc&) {
        feed_.ring_.reset();
        return -1;
    }
    feed_.paused_ = false;
    feed_.played_ = 0;
    feed_.baseMs_ = 0;
    feed_.flushSeq_ = 0;
    feed_.appliedSeq_ = 0;
    feed_.audibleUntil_ = 0;
    lastReportedMs_ = 0;
    lastReportedSeq_ = 0;
    written_ = 0;
    writtenBaseMs_ = 0;
    starting_ = true;
    UpdateGainTargets();
    for (int c = 0; c < kMaxChannels; ++c) feed_.gain_[c] = feed_.targetGain_[c];
    feed_.blocks_.Clear();

    // Each from the moment it is tried: a device's probe, waited for here,
    // is no part of the song.
    for (std::size_t i = 0; i < backends_.size(); ++i) {
        const Backend::Start start = backends_[i]->Begin(Clock::now(), /*opening=*/true);
        if (start == Backend::Start::Refused) break;
        if (start == Backend::Start::Playing) {
            current_ = i;
            open_ = true;
            return bufferMs + static_cast<int>(
                                  std::chrono::duration_cast<std::chrono::milliseconds>(Current().Latency()).count());
        }
    }
    feed_.ring_.reset();
    return -1;
}

void Output::Close() {
    std::lock_guard lock(mutex_);
    CloseLocked();
}

int Output::Write(const char* buffer, int length) {
    std::lock_guard lock(mutex_);
    if (!open_ || length < 0) return 1;
    CheckLocked();
    const auto bytes = static_cast<std::size_t>(length);
    if (feed_.ring_->writable() < bytes) return 1;
    feed_.ring_->write(buffer, bytes);
    written_ += bytes;
    starting_ = false;
    Current().Written();
    return 0;
}

int Output::CanWrite() {
    std::lock_guard lock(mutex_);
    if (!open_) return 0;
    CheckLocked();
    Current().CatchUp();
    return static_cast<int>(feed_.ring_->writable());
}

int Output::IsPlaying() {
    std::lock_guard lock(mutex_);
    if (!open_) return 0;
    CheckLocked();
    Current().CatchUp();
    if (starting_ || feed_.ring_->readable() >= feed_.format_.frameBytes()) return 1;
    return Current().Sounding(Clock::now()) ? 1 : 0;
}

int Output::Pause(int pause) {
    std::lock_guard lock(mutex_);
    const bool was = feed_.paused_.exchange(pause != 0);
    if (!open_ || was == (pause != 0)) return was ? 1 : 0;
    CheckLocked();
    if (!Current().Paused(pause != 0)) {
        // Its device is gone: the song goes on without one.
        const auto now = Clock::now();
        HandOverLocked(backends_.size() - 1, Current().End(now));
    }
    return was ? 1 : 0;
}

void Output::SetVolume(int volume) {
    if (volume < 0) return;  // Winamp's "apply the current volume again"
    std::lock_guard lock(mutex_);
    volume_ = std::min(volume, 255);
    UpdateGainTargets();
}

void Output::SetPan(int pan) {
    std::lock_guard lock(mutex_);
    pan_ = std::clamp(pan, -128, 128);
    UpdateGainTargets();
}

void Output::SetTrim(float trim) {
    std::lock_guard lock(mutex_);
    trim_ = std::clamp(trim, 0.0f, 1.0f);
    UpdateGainTargets();
}

void Output::Flush(int ms) {
    std::lock_guard lock(mutex_);
    if (!open_) return;
    CheckLocked();
    const std::uint32_t seq = feed_.flushSeq_.load(std::memory_order_relaxed);
    feed_.flushSeq_.store(seq + 1, std::memory_order_relaxed);
    std::atomic_thread_fence(std::memory_order_release);
    feed_.flushPosition_.store(feed_.ring_->writePosition(), std::memory_order_relaxed);
    feed_.flushMs_.store(ms, std::memory_order_relaxed);
    feed_.flushSeq_.store(seq + 2, std::memory_order_release);
    written_ = 0;
    writtenBaseMs_ = ms;
    starting_ = false;
    Current().Flushed();
}

int Output::OutputTime() {
    std::lock_guard lock(mutex_);
    if (!open_) return 0;
    CheckLocked();
    Current().CatchUp();
    // Flush asked for a new time the consumer has not taken yet.
    const std::uint32_t seq = feed_.flushSeq_.load(std::memory_order_acquire);
    if (seq != feed_.appliedSeq_.load(std::memory_order_acquire))
        return ClampMs(feed_.flushMs_.load(std::memory_order_relaxed));
    const Heard heard = Current().HeardAt(Clock::now());
    std::int64_t ms = heard.baseMs + feed_.MsOf(heard.frames);
    // Jitter in the device's clock never makes time run backwards.
    if (seq == lastReportedSeq_) ms = std::max(ms, lastReportedMs_);
    lastReportedSeq_ = seq;
    lastReportedMs_ = ms;
    // Opening a song waits for a non-zero time: it is due as soon as the
    // device has taken audio, before the first millisecond is heard.
    if (ms == 0 && feed_.played_.load() > 0) return 1;
    return ClampMs(ms);
}

int Output::WrittenTime() {
    std::lock_guard lock(mutex_);
    if (!open_) return 0;
    return ClampMs(writtenBaseMs_ + feed_.MsOf(written_ / feed_.format_.frameBytes()));
}

std::vector<OutputPlace> Output::Places() {
    std::lock_guard lock(mutex_);
    for (auto& backend : backends_)
        if (auto places = backend->Places(); !places.empty()) return places;
    return {OutputPlace{"", "Default", true}};
}

std::string Output::Chosen() {
    std::lock_guard lock(mutex_);
    for (auto& backend : backends_)
        if (!backend->Places().empty()) return backend->Chosen();
    return {};
}

void Output::Choose(const std::string& name) {
    std::lock_guard lock(mutex_);
    for (auto& backend : backends_) backend->Choose(name);
    // A backend that lets the song go for the chosen output hands it on now.
    if (open_) CheckLocked();
}

std::string Output::InUse() {
    std::lock_guard lock(mutex_);
    if (open_) {
        CheckLocked();
        return Current().Describe(true);
    }
    // No song: what the next one would start on.
    for (auto& backend : backends_)
        if (std::string next = backend->Describe(false); !next.empty())
            return "nothing playing; the next song goes to " + next;
    return "nothing playing";
}

int Output::ClampMs(std::int64_t ms) {
    return static_cast<int>(std::clamp<std::int64_t>(ms, 0, std::numeric_limits<int>::max()));
}

void Output::CloseLocked() {
    if (!open_) return;
    for (auto& backend : backends_) backend->Close();
    current_ = kNone;
    feed_.ring_.reset();
    open_ = false;
}

void Output::CheckLocked() {
    const auto now = Clock::now();
    switch (Current().Check(now)) {
    case Backend::Health::Fine: break;
    case Backend::Health::Lost: HandOverLocked(backends_.size() - 1, Current().End(now)); break;
    case Backend::Health::Unreached: HandOverLocked(current_ + 1, Current().End(now)); break;
    }
    // One lost before, that takes the song again; if it cannot after all,
    // the song stays where it was.
    for (std::size_t i = 0; i < current_; ++i) {
        if (!backends_[i]->Back()) continue;
        const std::size_t was = current_;
        const auto at = Current().End(now);  // this thread is the consumer now
        if (backends_[i]->Begin(at, /*opening=*/false) == Backend::Start::Playing) current_ = i;
        else HandOverLocked(was, std::max(at, Clock::now()));
        break;
    }
}

void Output::HandOverLocked(std::size_t first, Clock::time_point at) {
    for (std::size_t i = first; i < backends_.size(); ++i) {
        if (backends_[i]->Begin(at, /*opening=*/false) == Backend::Start::Playing) {
            current_ = i;
            return;
        }
        // The time a backend took to refuse is no part of the song.
        at = std::max(at, Clock::now());
    }
}

void Output::UpdateGainTargets() {
    float gains[kMaxChannels];
    out_ds::ChannelGains(volume_, pan_, feed_.format_.channels, gains);
    for (int c = 0; c < feed_.format_.channels; ++c) gains[c] *= trim_;
    bool changed = false;
    for (int c = 0; c < feed_.format_.channels; ++c)
        changed = feed_.targetGain_[c].exchange(gains[c]) != gains[c] || changed;
    // The same gain again writes nothing again.
    if (changed && open_) Current().GainChanged();
}

}  // namespace out_ds
