// The connection to the sound server: the main loop thread, the context and
// the identity it shows (which slot), the connection made
// anew when it is lost, and the song handed over meanwhile.
#include "ServerConnection.h"

#include <dlfcn.h>

#include <cstdlib>
#include <cstring>

#include "ServerSinks.h"
#include "ServerStream.h"
#include "ServerTiming.h"

namespace out_ds {

// The client and its streams say which slot they are (SlotIdentity.h).
void ServerConnection::MakeIdentity() {
    std::string path;
    Dl_info info;
    if (dladdr(reinterpret_cast<void*>(&ServerConnection::OnRetry), &info) && info.dli_fname) path = info.dli_fname;
    identity_ = out_ds::IdentityOfSlot(out_ds::SlotOfPath(path));
    properties_ = pa_proplist_new();
    pa_proplist_sets(properties_, PA_PROP_APPLICATION_NAME, identity_.name.c_str());
    pa_proplist_sets(properties_, PA_PROP_APPLICATION_ID, identity_.applicationId.c_str());
    pa_proplist_sets(properties_, PA_PROP_APPLICATION_ICON_NAME, "org.orvalo.Orvalo");
    pa_proplist_sets(properties_, "module-stream-restore.id", identity_.restoreId.c_str());
}

bool ServerConnection::Start() {
    if (!properties_) MakeIdentity();
    // libpulse's default for this client's streams, read once as it does,
    // before the loop's thread runs.
    if (const char* sink = std::getenv("PULSE_SINK")) sinks_.SetClientSink(sink);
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

void ServerConnection::Stop() {
    if (!loop_) return;
    {
        LoopLock lock(loop_);
        handedOver_ = false;
        for (pa_time_event** timer : {&retryTimer_, &answerTimer_}) {
            if (*timer) pa_threaded_mainloop_get_api(loop_)->time_free(*timer);
            *timer = nullptr;
        }
        stream_.DropStreamLocked();
        DropContextLocked();
    }
    pa_threaded_mainloop_stop(loop_);
    pa_threaded_mainloop_free(loop_);
    loop_ = nullptr;
    if (properties_) pa_proplist_free(properties_);
    properties_ = nullptr;
}

// A new connection, replacing one that failed. Never autospawns a server.
void ServerConnection::ConnectLocked() {
    DropContextLocked();
    context_ = pa_context_new_with_proplist(pa_threaded_mainloop_get_api(loop_), identity_.name.c_str(),
                                            properties_);
    if (!context_) return;
    pa_context_set_state_callback(context_, &ServerConnection::OnContextState, this);
    if (pa_context_connect(context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) DropContextLocked();
    else StartAnswerDeadlineLocked();
}

void ServerConnection::OnServerInfo(pa_context* context, const pa_server_info* info, void* self) {
    auto* out = static_cast<ServerConnection*>(self);
    if (context != out->context_ || !info) return;
    if (info->server_name) {
        out->onPipeWire_ = std::strstr(info->server_name, "PipeWire") != nullptr;
        out->serverName_ = info->server_name;
        if (info->server_version) out->serverName_ += std::string(" ") + info->server_version;
    }
    out->sinks_.SetServerDefaultLocked(info->default_sink_name ? info->default_sink_name : "");
}

// Sets `timer` (made on first use) to call `call` after `delay`.
void ServerConnection::ArmTimerLocked(pa_time_event*& timer, std::chrono::milliseconds delay, TimerCall call) {
    pa_mainloop_api* api = pa_threaded_mainloop_get_api(loop_);
    timeval at;
    pa_gettimeofday(&at);
    pa_timeval_add(&at, static_cast<pa_usec_t>(std::chrono::microseconds(delay).count()));
    if (timer) api->time_restart(timer, &at);
    else timer = api->time_new(api, &at, call, this);
}

void ServerConnection::StartAnswerDeadlineLocked() {
    if (onPipeWire_) ArmTimerLocked(answerTimer_, kAnswerDeadline, &ServerConnection::OnAnswerDeadline);
}

// Unanswered: a stream is lost as a failed one is (the connection goes with
// it, and the song goes on on a new one); a connection is made anew while a
// song wants the server, and else at the next song.
void ServerConnection::OnAnswerDeadline(pa_mainloop_api* api, pa_time_event* timer, const timeval*, void* self) {
    auto* out = static_cast<ServerConnection*>(self);
    api->time_free(timer);
    out->answerTimer_ = nullptr;
    if (!out->context_) return;
    if (pa_context_get_state(out->context_) != PA_CONTEXT_READY) {
        out->DropContextLocked();
        if (out->stream_.InUse() || out->handedOver_) {
            out->retryDelay_ = std::chrono::milliseconds(0);
            out->RetryLocked();
        }
        return;
    }
    if (out->stream_.Handle() && pa_stream_get_state(out->stream_.Handle()) == PA_STREAM_CREATING) {
        if (out->stream_.InUse()) {
            out->LoseStreamLocked();
        } else {
            out->DropContextLocked();
            out->ConnectLocked();
        }
    }
}

void ServerConnection::DropContextLocked() {
    if (!context_) return;
    stream_.DropStreamLocked();
    pa_context_set_state_callback(context_, nullptr, nullptr);
    pa_context_disconnect(context_);
    pa_context_unref(context_);
    context_ = nullptr;
}

void ServerConnection::OnContextState(pa_context* context, void* self) {
    auto* out = static_cast<ServerConnection*>(self);
    if (context != out->context_) return;
    const pa_context_state_t state = pa_context_get_state(context);
    if (state == PA_CONTEXT_READY) {
        out->retryDelay_ = kRetryFirst;
        if (out->handedOver_) out->serverBack_ = true;
        Forget(pa_context_get_server_info(context, &ServerConnection::OnServerInfo, out));
        out->sinks_.WatchSinksLocked();
        out->stream_.ServeLocked();
    } else if (!PA_CONTEXT_IS_GOOD(state)) {
        // The server is gone: the song goes on without it, and the
        // connection is tried again until it is back. PortAudio is
        // worth a try only where nothing listens (ALSA's default device
        // reaches the same server, and would wait on one that hangs).
        if (pa_context_errno(context) != PA_ERR_CONNECTIONREFUSED) out->lostBeforeSound_ = false;
        if (out->stream_.InUse()) out->LoseStreamLocked();
        else if (out->handedOver_) out->RetryLocked();
    }
}

// The stream failed, or the whole connection: what it took but did not
// play goes back in the queue. On a live connection a new stream plays
// it; else the song goes to the null sink.
void ServerConnection::LoseStreamLocked() {
    if (!stream_.InUse()) return;
    const auto now = Clock::now();
    // Without a stream nothing is on the server: all it took was heard.
    const Heard heard = !stream_.Handle()     ? Heard{feed_.baseMs_.load(), feed_.played_.load()}
                        : stream_.OriginKnown() ? timing_.HeardOnServer(now)
                                                : Heard{feed_.baseMs_.load(), 0};
    stream_.DropStreamLocked();
    feed_.ApplyFlush();
    feed_.StepBackTo(heard, now);
    if (context_ && pa_context_get_state(context_) == PA_CONTEXT_READY) {
        // The stream failed on a live connection (the server took more
        // than libpulse waits to make it, or ended it): the connection
        // is made anew, so that the server drops with the old one
        // whatever it still makes of the failed stream, and the song
        // goes on on a new stream once it is up.
        timing_.PublishAnchor(now, feed_.played_.load(), feed_.played_.load(), false);
        dropConnection_ = true;
        retryDelay_ = std::chrono::milliseconds(0);
        RetryLocked();
        return;
    }
    HandOverLocked();
}

// The song leaves the server for good; the host's next call starts the
// fallback (the queue stands at the first frame not heard).
void ServerConnection::HandOverLocked() {
    const auto now = Clock::now();
    stream_.SetInUse(false);
    stream_.SetWantData(false);
    feed_.RecordBlock(now, feed_.played_.load(), 0);
    timing_.SetServerTime(false, std::memory_order_release);
    lostAt_ = now.time_since_epoch().count();
    serverLost_ = true;
    handedOver_ = true;
    if (!context_ || !PA_CONTEXT_IS_GOOD(pa_context_get_state(context_))) RetryLocked();
}

// Tries the connection again after the current wait, and doubles the wait.
void ServerConnection::RetryLocked() {
    ArmTimerLocked(retryTimer_, retryDelay_, &ServerConnection::OnRetry);
    retryDelay_ = std::min(retryDelay_ * 2, kRetryMost);
}

void ServerConnection::OnRetry(pa_mainloop_api*, pa_time_event*, const timeval*, void* self) {
    auto* out = static_cast<ServerConnection*>(self);
    if (!out->handedOver_ && !out->stream_.InUse()) return;  // the song ended meanwhile
    const bool up = out->context_ && PA_CONTEXT_IS_GOOD(pa_context_get_state(out->context_));
    if (up && !out->dropConnection_) return;  // on its way
    out->dropConnection_ = false;
    out->ConnectLocked();
    if (!out->context_ || !PA_CONTEXT_IS_GOOD(pa_context_get_state(out->context_))) out->RetryLocked();
}

}  // namespace out_ds
