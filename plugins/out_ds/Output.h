// out_ds: the output plug-in, fed from a lock-free ring by the input plug-in's
// thread. One Output per loaded copy (Module.cpp hands it the module record's
// calls); the copy shares nothing with other copies.
//
// Output is the host's side: its lock, the queue's writing side, the written
// time, the gain and pause targets, the flush handed to the consumer (the
// Feed), and the hand-over of the song from one backend to another
// (Backend.h). The backends, in the order they are preferred: on Linux the
// sound server (ServerClient), then PortAudio's default device (Device), and
// last the null sink (NullSink), which always plays. A song starts on the
// first that takes it. One that is lost hands the song to the last; one that
// never reached its listener, to the next. A lost one that is back takes the
// song again. Each hand-over goes on from the first frame not heard.
//
// The output time is the time of the sound being heard (HeardTime.h), as the
// backend playing the song reckons it.
//
// Threads and locks: the host's GUI thread and the input plug-in's decode
// thread call the public members; each takes mutex_, and calls the backends
// with it held (Backend.h says what they may do under it).
#pragma once

#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <vector>

#if defined(_WIN32)
#include <windows.h>
#endif

#include "Backend.h"

namespace out_ds {

constexpr int kMinBufferMs = 2000;  // the queue the caller gets unless it asks for more
// The most it can ask for: half a minute of 8 channels of 32 bits at 384 kHz is
// 369 MB, and the room reported by CanWrite stays within an int.
constexpr int kMaxBufferMs = 30000;

using Backends = std::vector<std::unique_ptr<Backend>>;

class Output {
public:
    // The backends, best first, made for the Output's feed.
    explicit Output(const std::function<Backends(Feed&)>& make) : backends_(make(feed_)) {}

#if defined(_WIN32)
    // On Windows this runs under the loader's lock, where waiting for a
    // thread deadlocks: a copy initialised and never quit keeps itself loaded
    // (see Pin), so that this runs only as the process ends, with nothing
    // left to stop.
    ~Output() = default;
#else
    // A backend that a thread of its own still uses is left to it: the
    // process is ending, and the copy is never unloaded under that thread.
    ~Output() {
        Quit();
        for (auto& backend : backends_)
            if (backend->Lingering()) (void)backend.release();
    }
#endif

    // Prepares the backends; the sound server connects here, and PortAudio
    // is probed at once only without one.
    void Init();

    void Quit();

    int Open(int rate, int channels, int bits, int bufferMs);

    void Close();

    int Write(const char* buffer, int length);

    int CanWrite();

    // An opened output plays: until the first Write it is starting, then
    // while audio is queued or still on its way to the ear.
    int IsPlaying();

    int Pause(int pause);

    void SetVolume(int volume);

    void SetPan(int pan);
    // A level below the host's volume, 0..1 (the input plug-in's level
    // matching: our decoder's own extension), heard as a volume change is.
    void SetTrim(float trim);

    // A seqlock hands the consumer the position and time: it drops the queue
    // itself, as only the reader may move the read position.
    void Flush(int ms);

    int OutputTime();

    int WrittenTime();

    // The settings of this copy (the slot's): the outputs to choose among,
    // the default first, and the one chosen ("" for the default). A choice
    // lasts as long as the copy is loaded; a playing song goes there at
    // once. Never waits on a server: the dialog asks on the GUI thread.
    std::vector<OutputPlace> Places();
    std::string Chosen();
    void Choose(const std::string& name);
    // What plays the song now, in words (for the About box).
    std::string InUse();

private:
    static constexpr std::size_t kNone = static_cast<std::size_t>(-1);

    // Past 24.8 days a time stays at the last one an int holds.
    static int ClampMs(std::int64_t ms);

#if defined(_WIN32)
    // A reference of the copy's own from Init to Quit: a host that frees it
    // without Quit leaves it loaded rather than waiting on its threads in
    // the destructor.
    void Pin();
    HMODULE pin_ = nullptr;
#else
    void Pin() {}
#endif

    void CloseLocked();

    // Whatever the backends reported since the last host call: one that
    // lost the song hands it on, one that is back takes it again.
    void CheckLocked();

    // The song goes on, from `at`, on the first backend from `first` on
    // that takes it.
    void HandOverLocked(std::size_t first, Clock::time_point at);

    void UpdateGainTargets();

    Backend& Current() { return *backends_[current_]; }

    Feed feed_;
    Backends backends_;

    std::mutex mutex_;
    bool open_ = false;
    std::size_t current_ = kNone;  // the backend playing the song while open
    bool starting_ = false;  // opened, nothing written or flushed yet
    std::uint64_t written_ = 0;  // bytes since Open or Flush
    std::int64_t writtenBaseMs_ = 0;
    std::int64_t lastReportedMs_ = 0;
    std::uint32_t lastReportedSeq_ = 0;
    int volume_ = 255;
    int pan_ = 0;
    float trim_ = 1;
};

}  // namespace out_ds
