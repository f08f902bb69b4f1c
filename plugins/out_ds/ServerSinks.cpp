// The server's outputs (its sinks) as this copy knows them, the one chosen
// for the slot, and the slot's stream kept on it: moved there when it is
// chosen or comes back, and to the default one while it is gone, so that the
// slot is never silent for want of its sink. The list is kept up to date
// from the server's events, so that the host's questions (the settings
// dialog's) are answered at once. The choice lives in this copy only.
#include "ServerSinks.h"

#include <algorithm>
#include <utility>

#include "ServerCommon.h"
#include "ServerConnection.h"
#include "ServerStream.h"

namespace out_ds {

void ServerSinks::WatchSinksLocked() {
    // A new connection: the chosen sink counts once this server lists it (a
    // stream made before goes to the default, and moves then).
    chosenPresent_ = false;
    pa_context_set_subscribe_callback(connection_.Context(), &ServerSinks::OnServerEvent, this);
    const auto mask = static_cast<pa_subscription_mask_t>(PA_SUBSCRIPTION_MASK_SINK | PA_SUBSCRIPTION_MASK_SERVER);
    Forget(pa_context_subscribe(connection_.Context(), mask, nullptr, nullptr));
    ListSinksLocked();
}

void ServerSinks::OnServerEvent(pa_context* context, pa_subscription_event_type_t type, std::uint32_t,
                                void* self) {
    auto* out = static_cast<ServerSinks*>(self);
    if (context != out->connection_.Context()) return;
    switch (type & PA_SUBSCRIPTION_EVENT_FACILITY_MASK) {
    case PA_SUBSCRIPTION_EVENT_SINK: out->ListSinksLocked(); break;
    case PA_SUBSCRIPTION_EVENT_SERVER:
        Forget(pa_context_get_server_info(context, &ServerConnection::OnServerInfo, &out->connection_));
        break;
    default: break;
    }
}

void ServerSinks::ListSinksLocked() {
    Forget(pa_context_get_sink_info_list(connection_.Context(), &ServerSinks::OnSinkInfo, this));
}

// The server answers requests in order: each list's entries come before its
// end, and a list asked for later comes whole after it.
void ServerSinks::OnSinkInfo(pa_context* context, const pa_sink_info* info, int eol, void* self) {
    auto* out = static_cast<ServerSinks*>(self);
    if (context != out->connection_.Context()) return;
    if (eol == 0 && info && info->name) {
        out->listing_.push_back({info->name, info->description && *info->description ? info->description : info->name,
                                 true});
        return;
    }
    if (eol < 0) {  // the list failed: keep the last one
        out->listing_.clear();
        return;
    }
    out->sinks_ = std::exchange(out->listing_, {});
    out->SinksListedLocked();
}

void ServerSinks::SinksListedLocked() {
    if (chosen_.empty()) return;
    const bool present = SinkPresentLocked(chosen_);
    if (present) chosenDescription_ = SinkDescriptionLocked(chosen_);
    if (present == std::exchange(chosenPresent_, present)) return;
    // Back: the slot goes to it again; gone: to the default one (a server
    // may move it to its own default, or to none).
    MoveStreamLocked(present ? chosen_ : std::string());
}

bool ServerSinks::SinkPresentLocked(const std::string& name) const {
    return std::any_of(sinks_.begin(), sinks_.end(), [&](const OutputPlace& sink) { return sink.name == name; });
}

std::string ServerSinks::TargetSinkLocked() const { return chosenPresent_ ? chosen_ : std::string(); }

std::string ServerSinks::DefaultSinkLocked() const {
    // libpulse's own default for a client, which users set per program.
    if (!clientSink_.empty() && SinkPresentLocked(clientSink_)) return clientSink_;
    return serverDefault_;
}

// The server moves the stream with what it holds and goes on playing it
// from the same read position on the new sink: nothing is lost or played
// twice there, and the moved callback has the time asked for anew.
void ServerSinks::MoveStreamLocked(const std::string& target) {
    pa_stream* stream = stream_.Handle();
    if (!stream || pa_stream_get_state(stream) != PA_STREAM_READY) return;
    const std::string sink = target.empty() ? DefaultSinkLocked() : target;
    const char* now = pa_stream_get_device_name(stream);
    if (sink.empty() || (now && sink == now)) return;
    Forget(pa_context_move_sink_input_by_name(connection_.Context(), pa_stream_get_index(stream), sink.c_str(),
                                              nullptr, nullptr));
}

std::string ServerSinks::SinkDescriptionLocked(const std::string& name) const {
    for (const OutputPlace& sink : sinks_)
        if (sink.name == name) return sink.description;
    return name;
}

std::vector<OutputPlace> ServerSinks::Places() {
    std::vector<OutputPlace> places{{"", "Default", true}};
    if (!connection_.Loop()) return places;
    LoopLock lock(connection_.Loop());
    places.insert(places.end(), sinks_.begin(), sinks_.end());
    if (!chosen_.empty() && !SinkPresentLocked(chosen_))
        places.push_back({chosen_, chosenDescription_ + " (not connected)", false});
    return places;
}

std::string ServerSinks::Chosen() {
    if (!connection_.Loop()) return {};
    LoopLock lock(connection_.Loop());
    return chosen_;
}

void ServerSinks::Choose(const std::string& name) {
    if (!connection_.Loop()) return;
    LoopLock lock(connection_.Loop());
    if (name == chosen_) return;
    chosen_ = name;
    chosenPresent_ = !name.empty() && SinkPresentLocked(name);
    if (!name.empty()) chosenDescription_ = SinkDescriptionLocked(name);
    MoveStreamLocked(TargetSinkLocked());
}

std::string ServerSinks::Describe(bool playing) {
    if (!connection_.Loop()) return {};
    LoopLock lock(connection_.Loop());
    if (!connection_.ReadyLocked()) return {};
    std::string sink;
    pa_stream* stream = stream_.Handle();
    if (playing && stream && pa_stream_get_state(stream) == PA_STREAM_READY)
        if (const char* name = pa_stream_get_device_name(stream)) sink = name;
    if (sink.empty()) sink = chosenPresent_ ? chosen_ : DefaultSinkLocked();
    const std::string& serverName = connection_.ServerName();
    const std::string server =
        serverName.empty() ? std::string("sound server") : "sound server (" + serverName + ")";
    if (sink.empty()) return server;
    return server + ", output " + SinkDescriptionLocked(sink) + " [" + sink + "]";
}

}  // namespace out_ds
