// The sound server's client as a backend (Backend.h): the song taken up at
// Open or on a server that is back, the host's requests handed to the main
// loop, and what the host asks of the time. The connection, the stream and
// the timing are ServerConnection.cpp's, ServerStream.cpp's and
// ServerTiming.cpp's.
#include "ServerClient.h"

namespace out_ds {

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
    gainChangedAt_ = Clock::now().time_since_epoch().count();
    gainSeq_.fetch_add(1);
    // A rewrite is due on the loop's timer already: it takes the newest. On
    // a fade's course, each step is checked at once (no rewrite while it
    // keeps to it).
    if (regainPending_.load() && !pacedNow_.load()) return;
    ServeNow();
}

void ServerClient::Written() {
    writtenAt_ = Clock::now().time_since_epoch().count();
    endAsked_ = false;
    // The main loop ran out of audio for the server, or has no stream:
    // hand it this at once rather than at its next request.
    if (wantData_.load()) ServeNow();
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
        const bool unanswered = serverStream_ && pa_stream_get_state(serverStream_) == PA_STREAM_CREATING;
        DropStreamLocked();
        // The server may go on making it, and answer nobody meanwhile,
        // until the connection that asked for it goes.
        if (unanswered) ConnectLocked();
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

}  // namespace out_ds
