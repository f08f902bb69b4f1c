// The server's outputs (its sinks) as this copy knows them, the one chosen
// for the slot, and the slot's stream kept on it: moved there when it is
// chosen or comes back, and to the default one while it is gone, so that the
// slot is never silent for want of its sink. The list is kept up to date
// from the server's events, so that the host's questions (the settings
// dialog's) are answered at once. The choice lives in this copy only.
#include "ServerClient.h"

#include <algorithm>
#include <utility>

namespace out_ds {

void ServerClient::WatchSinksLocked() {
    // A new connection: the chosen sink counts once this server lists it (a
    // stream made before goes to the default, and moves then).
    chosenPresent_ = false;
    pa_context_set_subscribe_callback(context_, &ServerClient::OnServerEvent, this);
    Forget(pa_context_subscribe(
        context_, static_cast<pa_subscription_mask_t>(PA_SUBSCRIPTION_MASK_SINK | PA_SUBSCRIPTION_MASK_SERVER),
        nullptr, nullptr));
    ListSinksLocked();
}

void ServerClient::OnServerEvent(pa_context* context, pa_subscription_event_type_t type, std::uint32_t,
                                 void* self) {
    auto* out = static_cast<ServerClient*>(self);
    if (context != out->context_) return;
    switch (type & PA_SUBSCRIPTION_EVENT_FACILITY_MASK) {
    case PA_SUBSCRIPTION_EVENT_SINK: out->ListSinksLocked(); break;
    case PA_SUBSCRIPTION_EVENT_SERVER:
        Forget(pa_context_get_server_info(context, &ServerClient::OnServerInfo, out));
        break;
    default: break;
    }
}

void ServerClient::ListSinksLocked() {
    Forget(pa_context_get_sink_info_list(context_, &ServerClient::OnSinkInfo, this));
}

// The server answers requests in order: each list's entries come before its
// end, and a list asked for later comes whole after it.
void ServerClient::OnSinkInfo(pa_context* context, const pa_sink_info* info, int eol, void* self) {
    auto* out = static_cast<ServerClient*>(self);
    if (context != out->context_) return;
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

void ServerClient::SinksListedLocked() {
    if (chosen_.empty()) return;
    const bool present = SinkPresentLocked(chosen_);
    if (present) chosenDescription_ = SinkDescriptionLocked(chosen_);
    if (present == std::exchange(chosenPresent_, present)) return;
    // Back: the slot goes to it again; gone: to the default one (a server
    // may move it to its own default, or to none).
    MoveStreamLocked(present ? chosen_ : std::string());
}

bool ServerClient::SinkPresentLocked(const std::string& name) const {
    return std::any_of(sinks_.begin(), sinks_.end(), [&](const OutputPlace& sink) { return sink.name == name; });
}

std::string ServerClient::TargetSinkLocked() const { return chosenPresent_ ? chosen_ : std::string(); }

std::string ServerClient::DefaultSinkLocked() const {
    // libpulse's own default for a client, which users set per program.
    if (!clientSink_.empty() && SinkPresentLocked(clientSink_)) return clientSink_;
    return serverDefault_;
}

std::string ServerClient::SinkDescriptionLocked(const std::string& name) const {
    for (const OutputPlace& sink : sinks_)
        if (sink.name == name) return sink.description;
    return name;
}

std::vector<OutputPlace> ServerClient::Places() {
    std::vector<OutputPlace> places{{"", "Default", true}};
    if (!loop_) return places;
    LoopLock lock(loop_);
    places.insert(places.end(), sinks_.begin(), sinks_.end());
    if (!chosen_.empty() && !SinkPresentLocked(chosen_))
        places.push_back({chosen_, chosenDescription_ + " (not connected)", false});
    return places;
}

std::string ServerClient::Chosen() {
    if (!loop_) return {};
    LoopLock lock(loop_);
    return chosen_;
}

void ServerClient::Choose(const std::string& name) {
    if (!loop_) return;
    LoopLock lock(loop_);
    if (name == chosen_) return;
    chosen_ = name;
    chosenPresent_ = !name.empty() && SinkPresentLocked(name);
    if (!name.empty()) chosenDescription_ = SinkDescriptionLocked(name);
    MoveStreamLocked(TargetSinkLocked());
}

std::string ServerClient::Describe(bool playing) {
    if (!loop_) return {};
    LoopLock lock(loop_);
    if (!context_ || pa_context_get_state(context_) != PA_CONTEXT_READY) return {};
    std::string sink;
    if (playing && serverStream_ && pa_stream_get_state(serverStream_) == PA_STREAM_READY)
        if (const char* name = pa_stream_get_device_name(serverStream_)) sink = name;
    if (sink.empty()) sink = chosenPresent_ ? chosen_ : DefaultSinkLocked();
    const std::string server = serverName_.empty() ? std::string("sound server") : "sound server (" + serverName_ + ")";
    if (sink.empty()) return server;
    return server + ", output " + SinkDescriptionLocked(sink) + " [" + sink + "]";
}

}  // namespace out_ds
