// The sound server's client as a backend (Backend.h): the song taken up at
// Open or on a server that is back, the host's requests handed to the main
// loop, and what the host asks of the time. The connection, the stream, the
// timing and the sinks are ServerConnection's, ServerStream's, ServerTiming's
// and ServerSinks'.
#include "ServerClient.h"

namespace out_ds {

bool ServerClient::Init(bool) {
    if (!connection_.Loop()) connection_.Start();
    return ServerUp();
}

Backend::Start ServerClient::Begin(Clock::time_point at, bool opening) {
    if (opening) return OpenOnServer() ? Start::Playing : Start::None;
    return connection_.Loop() ? ReturnToServer(at) : Start::None;
}

// The loop stepped the song back when it lost it. Nothing sent and nobody
// listening: the next backend starts as at Open, else it goes on from the
// moment the server was lost.
Clock::time_point ServerClient::End(Clock::time_point now) {
    timing_.SetServerTime(false);
    return connection_.LostBeforeSound() ? now : connection_.LostAt();
}

Backend::Health ServerClient::Check(Clock::time_point) {
    if (!connection_.TakeLost()) return Health::Fine;
    return connection_.LostBeforeSound() ? Health::Unreached : Health::Lost;
}

Heard ServerClient::HeardAt(Clock::time_point now) const {
    if (timing_.ServerTime(std::memory_order_acquire)) return timing_.HeardOnServer(now);
    return feed_.HeardFromBlocks(now);
}

bool ServerClient::Sounding(Clock::time_point now) {
    if (!timing_.ServerTime()) return Backend::Sounding(now);
    if (HeardAt(now).frames < feed_.played_.load()) {
        // Nothing written for a while, and asked whether it still plays:
        // the song's end. What the server holds short of its prebuffer
        // starts now.
        const auto quiet = now - Clock::time_point(Clock::duration(writtenAt_.load()));
        if (quiet >= kEndQuiet && stream_.AskEnd()) stream_.ServeNow();
        return true;
    }
    // Played out: the server's stream goes until more audio comes.
    if (stream_.Held()) stream_.ServeNow(/*park=*/true);
    return false;
}

void ServerClient::Written() {
    writtenAt_ = Clock::now().time_since_epoch().count();
    stream_.ForgetEnd();
    // The main loop ran out of audio for the server, or has no stream:
    // hand it this at once rather than at its next request.
    if (stream_.WantsData()) stream_.ServeNow();
}

// Open's part: the song goes to the server when a connection is up or
// on its way; a connection that failed before is tried again, so that a
// server that is back is used. False when there is no server: the caller
// falls back at once. A connection that fails later hands the song to
// the fallback from the main loop.
bool ServerClient::OpenOnServer() {
    if (!connection_.Loop() && !connection_.Start()) return false;
    LoopLock lock(connection_.Loop());
    if (!connection_.UpLocked()) connection_.ConnectLocked();
    // No server to talk to (a connection to a missing socket fails at once).
    if (!connection_.UpLocked()) return false;
    stream_.TakeSongLocked(0);
    connection_.SetLostBeforeSound(true);
    connection_.ClearLost();
    writtenAt_ = Clock::now().time_since_epoch().count();
    stream_.ForgetEnd();
    timing_.PublishAnchor(Clock::now(), 0, 0, false);
    timing_.SetServerTime(true, std::memory_order_release);
    stream_.ServeLocked();
    return true;
}

bool ServerClient::ServerUp() {
    if (!connection_.Loop()) return false;
    LoopLock lock(connection_.Loop());
    return connection_.UpLocked();
}

// Close's part: the stream goes; the connection stays for the next song.
void ServerClient::Close() {
    if (!connection_.Loop()) return;
    {
        LoopLock lock(connection_.Loop());
        connection_.EndHandOverLocked();
        // The server may go on making a stream it has not answered yet, and
        // answer nobody meanwhile, until the connection that asked for it goes.
        if (stream_.CloseLocked()) connection_.ConnectLocked();
    }
    connection_.ClearLost();
    connection_.ClearBack();
    timing_.SetServerTime(false);
}

// The host's side of a server that is back: the song stands at the first
// frame not heard (the backend that played it meanwhile stepped back), and a
// stream on the new connection plays on from there.
Backend::Start ServerClient::ReturnToServer(Clock::time_point now) {
    LoopLock lock(connection_.Loop());
    if (!connection_.HandedOverLocked() || !connection_.ReadyLocked()) return Start::None;
    connection_.EndHandOverLocked();
    stream_.TakeSongLocked(feed_.played_.load());
    connection_.SetLostBeforeSound(false);
    timing_.PublishAnchor(now, feed_.played_.load(), feed_.played_.load(), false);
    writtenAt_ = Clock::now().time_since_epoch().count();
    stream_.ForgetEnd();
    timing_.SetServerTime(true, std::memory_order_release);
    stream_.ServeLocked();
    return Start::Playing;
}

}  // namespace out_ds
