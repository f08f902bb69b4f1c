// The sound server (PulseAudio, or PipeWire's PulseAudio service), through
// libpulse: a main loop thread and a connection from Init to Quit. The server
// holds half a second of the song and plays it through a sink that renders
// only 15 ms ahead, so a pause (a cork) and a seek (a flush) are heard within
// that. Volume and pan are applied here, gliding, and what the server holds is
// written again with them: the stream's own volume on the server stays the
// user's, per slot. A server that hangs keeps the stream: time stands still
// until it goes on. A server that dies hands the song to the null sink from
// the first frame not heard; the connection is tried again, backing off, and
// once the server is back the song goes back to it from the first frame the
// null sink had not taken.
//
// The time is the stream's read position less the sink's latency as the
// server reports it, carried forward between reports for at most 300 ms.
//
// A class for each stage, each in its own header and source; this one is the
// backend's face (Backend.h), the host's side, and holds the others, which
// call one another directly:
//   ServerConnection      the main loop, the context, the identity, the
//                         connection made anew, the song handed over
//   ServerStream          the stream: created, corked, flushed, written,
//                         written again for a new gain, triggered, parked
//   ServerTiming          the server's requests, its reports, the anchor
//   ServerSinks           the server's outputs (sinks), the one chosen for
//                         the slot, followed as sinks come and go
//   ServerCommon.h        the timings they work to, the main loop's lock
//   GainGlides.h          the gain of each frame written, as pure arithmetic
//
// Locks: everything named ...Locked, and every callback, runs under the main
// loop's lock. The host's calls (the Backend members) take it only to hand a
// request over (ServeNow: the loop's work done on the host's thread, which
// then consumes the queue), or to read the loop's state at once, never to
// wait for the server. Between the loop and the host only atomics pass
// (serverLost_, serverBack_, wantData_ ...).
#pragma once

#include <atomic>
#include <string>
#include <vector>

#include "Backend.h"
#include "ServerCommon.h"
#include "ServerConnection.h"
#include "ServerSinks.h"
#include "ServerStream.h"
#include "ServerTiming.h"

namespace out_ds {

// Called by Output (the host's side), each member under Output's lock
// (Backend.h); takes the main loop's lock itself, or through the part it
// hands the call to.
class ServerClient final : public Backend {
public:
    explicit ServerClient(Feed& feed) : Backend(feed) {}
    ~ServerClient() override { connection_.Stop(); }

    bool Init(bool covered) override;
    void Quit() override { connection_.Stop(); }
    Start Begin(Clock::time_point at, bool opening) override;
    Clock::time_point End(Clock::time_point now) override;
    // The stream goes; the connection stays for the next song.
    void Close() override;
    Health Check(Clock::time_point now) override;
    bool Back() override { return connection_.TakeBack(); }
    Heard HeardAt(Clock::time_point now) const override;
    bool Sounding(Clock::time_point now) override;
    Clock::duration Latency() const override {
        return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(kServerBufferSeconds));
    }
    // Pausing corks the stream, which keeps what it holds.
    bool Paused(bool) override {
        stream_.ServeNow();
        return true;
    }
    void Flushed() override {
        writtenAt_ = Clock::now().time_since_epoch().count();
        stream_.ForgetEnd();
        stream_.ServeNow();
    }
    void GainChanged() override { stream_.GainChanged(); }
    void Written() override;
    std::vector<OutputPlace> Places() override { return sinks_.Places(); }
    void Choose(const std::string& name) override { sinks_.Choose(name); }
    std::string Chosen() override { return sinks_.Chosen(); }
    std::string Describe(bool playing) override { return sinks_.Describe(playing); }

private:
    // The host's side of a server that is back: the song stands at the
    // first frame not heard, and a stream on the new connection plays on
    // from there.
    Start ReturnToServer(Clock::time_point now);

    // Open's part: the song goes to the server when a connection is up or
    // on its way; a connection that failed before is tried again, so that a
    // server that is back is used. False when there is no server: the caller
    // falls back at once. A connection that fails later hands the song to
    // the fallback from the main loop.
    bool OpenOnServer();

    bool ServerUp();

    // The parts, each knowing the others it calls (a part is only bound to
    // the ones after it here, not used, until all are made).
    ServerConnection connection_{feed_, sinks_, timing_, stream_};
    ServerSinks sinks_{connection_, stream_};
    ServerTiming timing_{feed_, connection_, stream_};
    ServerStream stream_{feed_, connection_, sinks_, timing_};

    // The host's own, from whichever of its threads calls.
    std::atomic<Clock::rep> writtenAt_{0};   // the host's last Write
};

}  // namespace out_ds
