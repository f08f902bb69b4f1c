// One place a song can be played: the sound server (ServerClient), a
// PortAudio device (Device) or no device at all (NullSink). Output holds them
// in the order it prefers them and plays each song on one at a time; handing
// a song over is ending it on one backend and beginning it on another, from
// the first frame not heard.
//
// Threads and locks, once for all:
// - Every member below is called by the host's side (Output), on the host's
//   GUI thread or the input plug-in's decode thread, with Output's lock held
//   (Init and Quit too). None of them waits on the sound server. PortAudio
//   may block opening, starting or closing a stream whose server hangs:
//   Device does so in a host call only at Open; its probe, the closing of
//   its streams and its opening them anew (a hand-over, a resume, a lost
//   device) run on threads of their own, which Open and Quit wait for no
//   longer than Device's kSettleWait (Open waits for the probe).
// - Between Begin and End (or Close) the backend is the Feed's one consumer:
//   it alone moves the queue's read position, played_ and the heard-time
//   records, one thread at a time. Mostly its own thread does (PortAudio's
//   callback, the null sink's thread, the server's main loop); a host call
//   does so too while it holds the lock that thread holds for it (the
//   server's main loop lock, taken by ServerStream's ServeNow; the null
//   sink's mutex, taken by NullSink's CatchUp), or while the backend has no
//   thread consuming (Device's Flushed on a stream closed for a pause). The
//   host reads those only through atomics and seqlocks, and changes the
//   song through the Feed's mailbox and targets, then tells the backend
//   (Paused, Flushed, GainChanged, Written).
// - What a backend shares between its own thread and the host's calls it
//   guards itself, by atomics or a lock of its own (the server's main loop
//   lock, the null sink's mutex), and never holds that lock while calling
//   back into Output.
// - When End, Close or a failed Begin returns, the backend's thread no longer
//   touches the Feed: the caller is its consumer until the next Begin.
#pragma once

#include <string>
#include <vector>

#include "Feed.h"

namespace out_ds {

// An output the user may send the slot to: the sound server's sink by its
// name ("" for the default) and what the user reads for it.
struct OutputPlace {
    std::string name;
    std::string description;
    bool present = true;  // false: chosen before, gone from the server now
};

class Backend {
public:
    enum class Start { Playing, None, Refused };  // Refused: this format never plays here

    enum class Health {
        Fine,
        Lost,       // stopped playing: the song goes to the last resort
        Unreached,  // never played a frame: the song goes to the next, as if at Open
    };

    virtual ~Backend() = default;

    // Init and Quit frame the copy's life. covered: a backend before this one
    // was reached, so this one may prepare lazily. True when this one is.
    // Host: Output::Init, under Output's lock, before any other member.
    virtual bool Init(bool covered) = 0;
    // Host: Output::Quit (and the destructor), under Output's lock, after
    // Close; may leave work to a thread that keeps the copy loaded.
    virtual void Quit() {}
    // After Quit: a thread of the backend's own still uses it (a close that
    // hangs), and it must not be destroyed under it.
    // Host: the Output's destructor, after Quit.
    virtual bool Lingering() const { return false; }

    // Takes up the song from the Feed's read position, its first frame due at
    // `at`. opening: from Open, which may wait for a device's probe; any
    // other caller (a hand-over from any host call, on the decode thread
    // too) must not wait, nor open a device on its thread.
    // Host: under Output's lock, with the caller the Feed's consumer.
    virtual Start Begin(Clock::time_point at, bool opening) = 0;

    // Stops taking the song and puts back in the queue what was taken but
    // not heard by now (a backend that lost the song did so already).
    // Returns the moment the next backend goes on from.
    // Host: under Output's lock, on the backend playing the song; the
    // caller is the Feed's consumer from here on.
    virtual Clock::time_point End(Clock::time_point now) = 0;

    // The song is over: stop, and stop anything done for it (a retry).
    // Called on every backend, playing or not.
    // Host: Output's Open (a song before), Close and Quit, under its lock.
    virtual void Close() = 0;

    // Asked on every host call while this one plays.
    // Host: under Output's lock, on the backend playing the song.
    virtual Health Check(Clock::time_point /*now*/) { return Health::Fine; }

    // Asked while a later backend plays the song: this one, lost before, can
    // take it again.
    // Host: under Output's lock, on the backends before the one playing.
    virtual bool Back() { return false; }

    // The frames of the song heard by now.
    // Host: under Output's lock, on the backend playing; reads atomics and
    // seqlocks only.
    virtual Heard HeardAt(Clock::time_point now) const { return feed_.HeardFromBlocks(now); }

    // Whether audio taken is still on its way to the ear.
    // Host: IsPlaying, under Output's lock, with the queue empty; may take
    // the backend's own lock (the server's stream ends or starts here).
    virtual bool Sounding(Clock::time_point now) {
        return now.time_since_epoch().count() < feed_.audibleUntil_.load();
    }

    // What the backend holds beyond the queue, for Open's answer.
    // Host: Open, under Output's lock, right after Begin took the song.
    virtual Clock::duration Latency() const { return Clock::duration::zero(); }

    // The host changed the song. Paused returns false when the backend
    // cannot play on (its device is gone): the song goes to the last resort.
    // Host: each under Output's lock, on the backend playing, after the
    // Feed's target or mailbox was changed; each may take the backend's own
    // lock and consume there (see above), never waiting on a server.
    virtual bool Paused(bool /*pause*/) { return true; }
    virtual void Flushed() {}
    virtual void GainChanged() {}
    virtual void Written() {}

    // A host call reads the time or the room: play up to now.
    // Host: CanWrite, IsPlaying and OutputTime, under Output's lock, on the
    // backend playing; consumes under the backend's own lock.
    virtual void CatchUp() {}

    // The outputs this backend lets the user choose among, the default
    // first; empty when it offers no choice.
    // Host: Output's Places, under its lock (the GUI thread); reads what
    // the backend knows already, never waiting on a server.
    virtual std::vector<OutputPlace> Places() { return {}; }
    // The output chosen for this copy ("" for the default): a song playing
    // here goes there at once, a later one starts there.
    // Host: Output's Choose, under its lock; never waits on a server.
    virtual void Choose(const std::string& /*name*/) {}
    virtual std::string Chosen() { return {}; }

    // What plays the song here, in words, for the About box; `playing`:
    // this backend has the song now, else what a song would start on.
    // Host: Output's InUse, under its lock; never waits on a server.
    virtual std::string Describe(bool /*playing*/) { return {}; }
protected:
    explicit Backend(Feed& feed) : feed_(feed) {}

    Feed& feed_;
};

}  // namespace out_ds
