// The server's outputs (its sinks) as this copy knows them, the server's and
// the client's default, the one chosen for the slot (kept across
// connections), and the moves of the slot's stream to where it belongs.
//
// Called by ServerClient for the host (Places, Choose, Chosen, Describe: each
// takes the main loop's lock itself, and reads only what is known already),
// and by the connection and the stream from the main loop. Everything named
// ...Locked, and every libpulse callback here (self: this object), runs
// under the main loop's lock.
#pragma once

#include <pulse/pulseaudio.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "Backend.h"

namespace out_ds {

class ServerConnection;
class ServerStream;

class ServerSinks {
public:
    ServerSinks(ServerConnection& connection, ServerStream& stream) : connection_(connection), stream_(stream) {}
    ServerSinks(const ServerSinks&) = delete;
    ServerSinks& operator=(const ServerSinks&) = delete;

    // The host's (Backend.h), each under the main loop's lock it takes.
    std::vector<OutputPlace> Places();
    void Choose(const std::string& name);
    std::string Chosen();
    std::string Describe(bool playing);

    // PULSE_SINK when the copy started, as libpulse reads it; set before the
    // main loop's thread runs.
    void SetClientSink(std::string sink) { clientSink_ = std::move(sink); }
    // The server's default sink, as its info says.
    void SetServerDefaultLocked(std::string sink) { serverDefault_ = std::move(sink); }

    // On a new connection: the sinks listed, and listed again whenever one
    // comes, goes or changes, or the server's default changes.
    void WatchSinksLocked();
    // Where a stream of this slot belongs: the chosen sink while the server
    // has it, else "" (the default).
    std::string TargetSinkLocked() const;
    // The stream, if it plays, goes to `target` ("" for the default) with
    // what it holds: the time goes on from where it stood.
    void MoveStreamLocked(const std::string& target);

private:
    static void OnServerEvent(pa_context* context, pa_subscription_event_type_t type, std::uint32_t, void* self);
    void ListSinksLocked();
    static void OnSinkInfo(pa_context* context, const pa_sink_info* info, int eol, void* self);
    // A new list: the stream goes to the chosen sink when it comes back, and
    // to the default one while it is gone.
    void SinksListedLocked();
    bool SinkPresentLocked(const std::string& name) const;
    // The sink a stream connected without a name goes to: the client's
    // (PULSE_SINK) when the server has it, else the server's default.
    std::string DefaultSinkLocked() const;
    std::string SinkDescriptionLocked(const std::string& name) const;

    ServerConnection& connection_;
    ServerStream& stream_;

    // Under the main loop's lock.
    std::string serverDefault_;   // the server's default sink
    std::string clientSink_;      // PULSE_SINK when the copy started, as libpulse reads it
    std::vector<OutputPlace> sinks_;    // the last full list
    std::vector<OutputPlace> listing_;  // a list on its way
    std::string chosen_;               // "" for the default; kept across connections
    std::string chosenDescription_;    // as it was listed when chosen
    bool chosenPresent_ = false;       // in the last list of this connection
};

}  // namespace out_ds
