// in_mp3: the input plug-in. Plays MPEG audio files with libmpg123, one decode
// thread per song, through the output plug-in the host hands it in outMod.
//
// The GUI thread owns Play and Stop; while a song plays, the decode thread
// alone touches the decoder and feeds the output. The GUI thread reaches it
// through atomics (a seek request, the stop flag) and a condition variable
// that wakes it from its waits; Playback.h's table says which thread touches
// what. The decoder is Mp3File (Mp3File.h), over the walk of the file's frame
// headers (FrameWalk.h, reading with BlockReader.h and Headers.h), whose
// length is the gapless arithmetic's (Gapless.h).
#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "Mp3File.h"
#include "Playback.h"
#include "SettingsDialog.h"
#include "WinampModules.h"

namespace {

using in_mp3::Equalizer;
using in_mp3::FrameWalk;
using in_mp3::Mp3File;
using in_mp3::OpenResult;
using namespace std::chrono_literals;

// Play's results besides 0 (playing) and -1 (cannot open the file).
constexpr int kPlayNotAudio = 1;
constexpr int kPlayNoOutput = 2;

constexpr std::size_t kFrameSamples = 1152;  // one MPEG-1 Layer III frame
// Decoded and handed to the output four MPEG frames (about 0.1 s) at a time:
// each block handed over costs three calls into the output, each under its
// lock; the visualisation still gets every frame with its own time.
constexpr std::size_t kChunkFrames = 4 * kFrameSamples;
// The fuzzing harness plays thousands of songs into an output that drains at
// once: it builds this file with shorter waits at the end.
#ifndef IN_MP3_END_WAIT_MS
#define IN_MP3_END_WAIT_MS 10
#endif
constexpr auto kDrainPoll = std::chrono::milliseconds(IN_MP3_END_WAIT_MS);
// How long the song's last time stands after the output has played it, before
// the end message goes: a host that shows the time polls it now and then
// (every 10 ms, or a timer tick of Windows' 16 ms) and judges the end by the
// time it last showed.
constexpr auto kEndHold = 5 * kDrainPoll;
// How long before the output has played everything the decode thread looks at
// it every kDrainPoll.
constexpr int kEndLeadMs = 100;
// While the output holds plenty, the decode thread sleeps until this much
// more than a block is free: it wakes about twice a second, each time to
// decode half a second. (Each wakeup costs tens of microseconds on a virtual
// machine, and the decoder's tables come back cold; the output's queue is two
// seconds long, so it never holds less than about 1.4 s.)
constexpr int kRefillMs = 500;
constexpr int kTitleSize = 2048;  // what the host gives GetFileInfo at least

void WINAMP_CALL Config(HWND);
void WINAMP_CALL About(HWND);
void WINAMP_CALL Init();
void WINAMP_CALL Quit();
void WINAMP_CALL GetFileInfo(const char* file, char* title, int* lengthMs);
int WINAMP_CALL InfoBox(const char* file, HWND parent);
int WINAMP_CALL IsOurFile(const char* file);
int WINAMP_CALL Play(const char* file);
void WINAMP_CALL Pause();
void WINAMP_CALL UnPause();
int WINAMP_CALL IsPaused();
void WINAMP_CALL Stop();
int WINAMP_CALL GetLength();
int WINAMP_CALL GetOutputTime();
void WINAMP_CALL SetOutputTime(int ms);
void WINAMP_CALL SetVolume(int volume);
void WINAMP_CALL SetPan(int pan);
void WINAMP_CALL EQSet(int on, char data[10], int preamp);

char description[] = "Orvalo MPEG audio decoder v" ORVALO_VERSION " (libmpg123)";
char extensions[] =
    "MP3\0MPEG Audio Layer 3 (*.MP3)\0"
    "MP2\0MPEG Audio Layer 2 (*.MP2)\0"
    "MP1\0MPEG Audio Layer 1 (*.MP1)\0";

In_Module module = {
    IN_VER, description, nullptr, nullptr, extensions, 1, 1,
    Config, About, Init, Quit, GetFileInfo, InfoBox, IsOurFile,
    Play, Pause, UnPause, IsPaused, Stop, GetLength, GetOutputTime, SetOutputTime,
    SetVolume, SetPan,
    nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
    nullptr, nullptr, EQSet, nullptr,
    nullptr};

in_mp3::Playback state;

double DecibelsOf(int setting) {
    setting = std::clamp(setting, 0, 63);
    return setting <= 31 ? (31 - setting) * 12.0 / 31 : (31 - setting) * 12.0 / 32;
}

// libmpg123's equalizer works on the 32 subbands of the synthesis filter; each
// takes the gain of the host's curve at its centre, read between the band
// centres on a log-frequency scale.
void ApplyEqualizer(Mp3File& file) {
    Equalizer eq;
    {
        std::lock_guard lock(state.eqMutex);
        eq = state.eq;
    }
    mpg123_handle* h = file.Handle();
    if (!eq.on) {
        mpg123_reset_eq(h);
        return;
    }
    static constexpr std::array<double, 10> kCentresHz{60,   170,  310,   600,   1000,
                                                       3000, 6000, 12000, 14000, 16000};
    for (int band = 0; band < 32; ++band) {
        const double hz = (band + 0.5) * file.Rate() / 64.0;
        double db;
        if (hz <= kCentresHz.front()) {
            db = DecibelsOf(eq.bands.front());
        } else if (hz >= kCentresHz.back()) {
            db = DecibelsOf(eq.bands.back());
        } else {
            std::size_t k = 0;
            while (hz >= kCentresHz[k + 1]) ++k;
            const double t = std::log(hz / kCentresHz[k]) / std::log(kCentresHz[k + 1] / kCentresHz[k]);
            db = DecibelsOf(eq.bands[k]) * (1 - t) + DecibelsOf(eq.bands[k + 1]) * t;
        }
        db += DecibelsOf(eq.preamp);
        mpg123_eq(h, MPG123_LR, band, std::pow(10.0, db / 20));
    }
}

void WaitOnDecodeThread(std::chrono::milliseconds timeout) {
    std::unique_lock lock(state.mutex);
    state.wake.wait_for(lock, timeout, [] {
        return state.stop.load() || state.seekMs.load() >= 0 || state.eqChanged.load() ||
               state.loopChanged.load();
    });
}

bool Interrupted() { return state.stop.load() || state.seekMs.load() >= 0; }

// What the output holds and has not played yet.
int QueuedMs(Out_Module* out) { return out->GetWrittenTime() - out->GetOutputTime(); }

// Loop was turned off after the output was given the start of another pass:
// the pass heard is the last, and what follows its end is not played.
std::optional<int> LoopCutPending(Out_Module* out) {
    if (state.loop.load() || !state.passes.AnyPending()) return std::nullopt;
    return state.passes.NextJoin(out->GetOutputTime());
}

// How often GetLength looks whether the playing file has grown.
constexpr auto kGrowthLookInterval = std::chrono::seconds(1);

// How long the GUI thread may spend walking on each time it asks, frames and
// junk alike: what is left is walked the next time, or by the decode thread
// when it reaches the end of what it has.
constexpr auto kWalkOnBudget = std::chrono::milliseconds(30);
// How long the decode thread walks over junk at a time (Stop stops it at
// once, in frames or junk).
constexpr auto kWalkOnSlice = std::chrono::milliseconds(100);

// GUI thread: walks on over what the playing file has gained since it was
// last walked, and takes the length from it.
void WalkOnPlaying() {
    if (!state.walked) return;
    std::unique_lock lock(state.walkMutex, std::try_to_lock);
    if (!lock) return;  // the decode thread is at it
    auto more = in_mp3::WalkOn(state.latestWalk, kWalkOnBudget, kWalkOnBudget);
    if (!more || more == state.latestWalk) return;
    state.latestWalk = std::move(more);
    state.lengthMs = in_mp3::LengthMsOf(*state.latestWalk, state.encoding);
}

// Whether the walk of the song playing is known to have reached the end of
// its file; not while the decode thread is walking on.
bool WalkedWhole() {
    std::unique_lock lock(state.walkMutex, std::try_to_lock);
    return lock && (!state.latestWalk || state.latestWalk->complete);
}

// Decode thread: a walk further than the one playing, or null. A walk left
// incomplete at its time limit is finished here first, a slice at a time so
// that Stop is not kept waiting.
std::shared_ptr<const FrameWalk> FurtherWalk(const Mp3File& file) {
    if (!file.Walk()) return nullptr;
    std::lock_guard lock(state.walkMutex);
    while (state.latestWalk && !state.latestWalk->complete && !state.stop.load()) {
        auto more = in_mp3::WalkOn(state.latestWalk, kWalkOnSlice, in_mp3::kNoBudget, &state.stop);
        if (!more) break;
        state.latestWalk = std::move(more);
        state.lengthMs = file.LengthMsOf(*state.latestWalk);
    }
    return state.latestWalk && state.latestWalk != file.Walk() ? state.latestWalk : nullptr;
}

// Hands one decoded block to the visualisation, the DSP and the output; waits
// for room without spinning. A block the output refuses (another thread may
// take back the room CanWrite promised: a pause, a flush) is offered again.
// Returns early, dropping the block, on stop or seek.
void Deliver(short* pcm, std::size_t frames, std::size_t capacityFrames) {
    Out_Module* out = module.outMod;
    const int channels = state.file->Channels();
    const int rate = static_cast<int>(state.file->Rate());
    const int writtenMs = out->GetWrittenTime();
    for (std::size_t at = 0; at < frames; at += kFrameSamples) {
        short* piece = pcm + at * channels;
        const int pieceMs = writtenMs + static_cast<int>(at * 1000 / static_cast<std::size_t>(rate));
        if (module.SAAddPCMData) module.SAAddPCMData(piece, channels, 16, pieceMs);
        if (module.VSAAddPCMData) module.VSAAddPCMData(piece, channels, 16, pieceMs);
    }
    if (module.dsp_isactive && module.dsp_dosamples && module.dsp_isactive()) {
        const int result =
            module.dsp_dosamples(pcm, static_cast<int>(frames), 16, channels, rate);
        frames = std::min(static_cast<std::size_t>(std::max(result, 0)), capacityFrames);
    }
    const int bytes = static_cast<int>(frames * channels * sizeof(short));
    const int bytesPerMs = std::max(1, rate * channels * static_cast<int>(sizeof(short)) / 1000);
    while (!Interrupted()) {
        // (A block after a join that will not be heard is dropped.)
        if (state.loopChanged.exchange(false) && LoopCutPending(out)) return;
        const int room = out->CanWrite();
        if (room >= bytes && out->Write(reinterpret_cast<char*>(pcm), bytes) == 0) return;
        // The output drains in real time. While it holds plenty, sleep until
        // the missing room and a few more blocks' worth are free, so that the
        // thread wakes a few times a second rather than once a block; right
        // after a flush its room comes back at once, so look again soon.
        const int deficitMs = std::max(bytes - room, 0) / bytesPerMs;
        const int queuedMs = QueuedMs(out);
        const int waitMs = queuedMs > 2 * kRefillMs ? deficitMs + kRefillMs : std::min(deficitMs, 10);
        const auto wait = std::chrono::milliseconds(std::clamp(waitMs, 2, 2 * kRefillMs));
        WaitOnDecodeThread(wait);
        // The block in hand keeps its sound; the next one gets the new curve.
        if (state.eqChanged.exchange(false)) ApplyEqualizer(*state.file);
    }
}

// Returns the decoded samples to drop before the target, or -1 when the
// decoder could not get there (the file shrank, say). A walk gone further
// than the decoder's is taken on first, and one left short at its time limit
// is finished, so that the seek reaches what the file holds now; a target
// past the end is the end.
long long Seek(int ms) {
    Mp3File& file = *state.file;
    auto more = FurtherWalk(file);
    // (Without a walk the length is libmpg123's estimate, which the host's
    // side held the target to already.)
    if (const int length = more ? file.LengthMsOf(*more) : file.Walk() ? file.LengthMs() : -1; length >= 0)
        ms = std::min(ms, length);
    const long long sample = static_cast<long long>(ms) * file.Rate() / 1000;
    long long skip;
    if (more) {
        skip = file.Adopt(std::move(more), sample);
        ApplyEqualizer(file);
    } else {
        skip = file.Seek(sample);
    }
    state.passes.Reset();
    module.outMod->Flush(ms);
    return skip;
}

void DecodeLoop() {
    Mp3File& file = *state.file;
    Out_Module* out = module.outMod;
    const std::size_t frameBytes = file.Channels() * sizeof(short);
    // Twice a block: dsp_dosamples may lengthen it.
    const std::size_t capacityFrames = 2 * kChunkFrames;
    std::vector<short> pcm(capacityFrames * file.Channels());
    bool decoding = true;
    long long skip = 0;  // decoded samples a seek still drops
    long long position = 0;  // the output sample the decoder stands at
    // When the output had played everything (while drained is set).
    bool drained = false;
    // Looping: whether the pass begun at the last join has given nothing yet
    // (a song that plays nothing is not looped for ever), and where the song
    // ends when Loop was turned off after the next pass was begun.
    bool emptyPass = false;
    int cutAt = -1;  // none
    std::chrono::steady_clock::time_point playedOut{};
    // At the end of what the decoder has, the walk may have gone further (a
    // file that grew, a walk finished): play on from where it stands.
    const auto playOn = [&] {
        auto more = FurtherWalk(file);
        if (!more || file.LengthSamplesOf(*more) <= position) return false;
        const long long drop = file.Adopt(std::move(more), position);
        ApplyEqualizer(file);
        if (drop < 0) return false;
        skip = drop;
        return true;
    };
    // At the end of the song with Loop on: on with its first sample, the
    // output's time running on.
    const auto loopAgain = [&] {
        if (!state.loop.load() || emptyPass || file.LengthSamples() <= 0) return false;
        const long long drop = file.Seek(0);
        if (drop < 0) return false;
        state.passes.Joined(out->GetWrittenTime());
        skip = drop;
        position = 0;
        emptyPass = true;
        return true;
    };

    while (!state.stop.load()) {
        if (const int target = state.seekMs.load(); target >= 0) {
            skip = Seek(target);
            position = std::min(static_cast<long long>(target) * file.Rate() / 1000,
                                std::max(file.LengthSamples(), 0ll));
            int expected = target;
            state.seekMs.compare_exchange_strong(expected, -1);  // a newer request stays
            decoding = skip >= 0;
            skip = std::max(skip, 0ll);
            drained = false;
            emptyPass = false;
            cutAt = -1;
            continue;
        }
        if (state.eqChanged.exchange(false)) ApplyEqualizer(file);
        state.loopChanged = false;
        if (cutAt >= 0 && state.loop.load()) {
            // Loop on again before the cut: the next pass plays on.
            cutAt = -1;
            decoding = true;
        } else if (cutAt < 0) {
            cutAt = LoopCutPending(out).value_or(-1);
            if (cutAt >= 0) decoding = false;
        }
        if (!decoding && cutAt < 0 && (playOn() || loopAgain())) {
            decoding = true;
            drained = false;
            continue;
        }
        if (cutAt >= 0) {
            // The song ends at the join: what the output holds beyond it is
            // dropped once the join is heard.
            const int heard = out->GetOutputTime();
            if (heard < cutAt) {
                WaitOnDecodeThread(std::chrono::milliseconds(std::clamp(cutAt - heard, 1, kRefillMs)));
                continue;
            }
            state.passes.ForgetPending();
            out->Flush(cutAt);
            cutAt = -1;
            drained = false;
        }
        if (!decoding) {
            // The end message waits until the output has played everything,
            // and then for kEndHold.
            if (out->IsPlaying() != 0) {
                drained = false;
            } else if (!drained) {
                drained = true;
                playedOut = std::chrono::steady_clock::now();
            } else if (std::chrono::steady_clock::now() - playedOut >= kEndHold) {
                std::lock_guard lock(state.mutex);
                if (state.seekMs.load() < 0) {
                    state.finished = true;
                    break;
                }
                continue;
            }
            // While the output has a while to play yet, look again only
            // shortly before it ends.
            const int queuedMs = drained ? 0 : QueuedMs(out);
            WaitOnDecodeThread(queuedMs > 2 * kEndLeadMs
                                   ? std::chrono::milliseconds(std::min(queuedMs - kEndLeadMs, kRefillMs))
                                   : kDrainPoll);
            continue;
        }
        std::size_t bytes = 0;
        const int result = mpg123_read(file.Handle(), pcm.data(), kChunkFrames * frameBytes, &bytes);
        std::size_t frames = bytes / frameBytes;
        if (skip > 0 && frames > 0) {
            const std::size_t n = static_cast<std::size_t>(std::min<long long>(skip, frames));
            std::memmove(pcm.data(), pcm.data() + n * file.Channels(), (frames - n) * frameBytes);
            frames -= n;
            skip -= static_cast<long long>(n);
        }
        position += static_cast<long long>(frames);
        if (frames > 0) {
            state.level.Apply(pcm.data(), frames, file.Channels());
            emptyPass = false;
            Deliver(pcm.data(), frames, capacityFrames);
        }
        // Resync already skips damaged stretches; an error left over means the
        // rest is undecodable, and the song ends where the audio does, unless
        // the file has more by now, or it loops.
        if (result != MPG123_OK && result != MPG123_NEW_FORMAT) decoding = playOn() || loopAgain();
    }
    if (state.finished.load()) PostMessage(module.hMainWindow, kSongEndMessage, 0, 0);
}

// The slot's ReplayGain settings (LevelMatching.h), and the about box.
void WINAMP_CALL Config(HWND parent) { in_mp3::ShowSettings(parent); }
void WINAMP_CALL About(HWND parent) { in_mp3::ShowAbout(parent); }
void WINAMP_CALL Init() { mpg123_init(); }
void WINAMP_CALL Quit() { Stop(); }

void CopyTitle(const std::string& text, char* title) {
    std::size_t n = std::min(text.size(), static_cast<std::size_t>(kTitleSize - 1));
    while (n > 0 && n < text.size() && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80)
        --n;  // never cut a UTF-8 sequence
    std::memcpy(title, text.data(), n);
    title[n] = '\0';
}

void WINAMP_CALL GetFileInfo(const char* file, char* title, int* lengthMs) {
    if (!file || !*file) {
        if (title) CopyTitle(state.title, title);
        if (lengthMs) *lengthMs = state.lengthMs;
        return;
    }
    Mp3File song;
    const bool ok = song.Open(file, state.lastWalk) == OpenResult::Ok;
    if (ok && song.Walk()) state.lastWalk = song.Walk();
    if (title) CopyTitle(ok ? song.Title() : in_mp3::FileTitle(file), title);
    if (lengthMs) *lengthMs = ok ? song.LengthMs() : -1;
}

int WINAMP_CALL InfoBox(const char*, HWND) { return 0; }
int WINAMP_CALL IsOurFile(const char*) { return 0; }

// Our output's level under its volume, when the output is ours.
SetTrimProc OutputTrim(Out_Module* out) { return out ? ExportOf<SetTrimProc>(out->hDllInstance, kSetTrimExport) : nullptr; }

int WINAMP_CALL Play(const char* path) {
    Stop();
    auto file = std::make_unique<Mp3File>();
    switch (file->Open(path, state.lastWalk)) {
    case OpenResult::Ok: break;
    case OpenResult::CannotOpen: return -1;
    case OpenResult::NotAudio: return kPlayNotAudio;
    }
    if (file->Walk()) state.lastWalk = file->Walk();
    {
        std::lock_guard lock(state.walkMutex);
        state.latestWalk = file->Walk();
    }
    Out_Module* out = module.outMod;
    const int rate = static_cast<int>(file->Rate());
    const int channels = file->Channels();
    // The song's level first: the output plays it from its first sample.
    state.level.Start(file->ReplayGainTags(), rate, OutputTrim(out));
    const int latencyMs = out->Open(rate, channels, 16, -1, -1);
    if (latencyMs < 0) return kPlayNoOutput;

    state.outputOpen = true;
    state.title = file->Title();
    state.lengthMs = file->LengthMs();
    state.walked = file->Walk() != nullptr;
    state.encoding = file->GetEncoding();
    state.file = std::move(file);
    ApplyEqualizer(*state.file);
    state.eqChanged = false;
    if (module.SAVSAInit) module.SAVSAInit(latencyMs, rate);
    if (module.VSASetInfo) module.VSASetInfo(rate, channels);
    if (module.SetInfo) module.SetInfo(state.file->BitrateKbps(), rate / 1000, channels, 1);

    state.passes.Reset();
    state.stop = false;
    state.finished = false;
    state.seekMs = -1;
    state.paused = 0;
    state.thread = std::thread([] { DecodeLoop(); });
    return 0;
}

void WINAMP_CALL Pause() {
    if (!state.outputOpen) return;
    state.paused = 1;
    module.outMod->Pause(1);
}

void WINAMP_CALL UnPause() {
    if (!state.outputOpen) return;
    state.paused = 0;
    module.outMod->Pause(0);
}

int WINAMP_CALL IsPaused() { return state.paused.load(); }

void WINAMP_CALL Stop() {
    state.level.Stopped();
    if (state.thread.joinable()) {
        {
            std::lock_guard lock(state.mutex);
            state.stop = true;
        }
        state.wake.notify_all();
        state.thread.join();
    }
    if (state.outputOpen) {
        module.outMod->Close();
        if (module.SAVSADeInit) module.SAVSADeInit();
        state.outputOpen = false;
    }
    state.file.reset();
    state.walked = false;
    {
        std::lock_guard lock(state.walkMutex);
        state.latestWalk.reset();
    }
    state.paused = 0;
    state.seekMs = -1;
}

// The host asks now and then: a file that grows while it plays is walked on
// over what it gained since, at most once a second.
int WINAMP_CALL GetLength() {
    // A host's monitor asks many times a second; the file's size is looked at
    // once a second, which is as soon as a growing file's length matters (a
    // seek looks at once).
    static std::chrono::steady_clock::time_point lastLook{};
    const auto now = std::chrono::steady_clock::now();
    if (now - lastLook >= kGrowthLookInterval) {
        lastLook = now;
        WalkOnPlaying();
    }
    return state.lengthMs;
}

int WINAMP_CALL GetOutputTime() {
    if (!state.outputOpen) return 0;
    if (const int pending = state.seekMs.load(); pending >= 0) return pending;
    return state.passes.SongTime(module.outMod->GetOutputTime());
}

void WINAMP_CALL SetOutputTime(int ms) {
    WalkOnPlaying();  // a file grown since: the seek reaches what it holds now
    {
        std::lock_guard lock(state.mutex);
        if (!state.thread.joinable() || state.finished.load()) return;
        // Past the end is the end, at once: the time never shows beyond it.
        // While the walk has not reached the end of the file (it stopped at
        // its time limit in junk), the length known is short: the decode
        // thread finishes the walk before it seeks, and holds the target to
        // the whole song then.
        ms = std::max(ms, 0);
        const int length = state.lengthMs.load();
        if (length >= 0 && WalkedWhole()) ms = std::min(ms, length);
        state.seekMs = ms;
    }
    state.wake.notify_all();
}

void WINAMP_CALL SetVolume(int volume) {
    if (module.outMod) module.outMod->SetVolume(volume);
}

void WINAMP_CALL SetPan(int pan) {
    if (module.outMod) module.outMod->SetPan(pan);
}

void WINAMP_CALL EQSet(int on, char data[10], int preamp) {
    {
        std::lock_guard lock(state.eqMutex);
        state.eq.on = on != 0;
        if (data)
            for (std::size_t i = 0; i < state.eq.bands.size(); ++i) state.eq.bands[i] = data[i];
        state.eq.preamp = preamp;
    }
    {
        // Under the decode thread's mutex, or the wake-up may fall between its
        // check and its wait.
        std::lock_guard lock(state.mutex);
        state.eqChanged = true;
    }
    state.wake.notify_all();
}

}  // namespace

WINAMP_EXPORT In_Module* WINAMP_CALL winampGetInModule2() { return &module; }

// Our own extension, found by name: with on set, the song playing and the
// next ones loop without a seam (no end message; GetOutputTime is the time
// in the pass heard). Turned off while a song plays, the pass heard ends it.
WINAMP_EXPORT void WINAMP_CALL orvaloSetLoop(int on) {
    static_assert(std::is_same_v<decltype(&orvaloSetLoop), SetLoopProc>);
    {
        std::lock_guard lock(state.mutex);
        state.loop = on != 0;
        state.loopChanged = true;
    }
    state.wake.notify_all();
}
