// Which player slot a copy of the plug-in serves, from the folder the host
// copied it into (".../Player3/out_ds.dll"), so that the sound server and its
// mixer can tell the slots apart and remember each one's own settings.
#pragma once

#include <string>
#include <string_view>

namespace out_ds {

// The slot's number, or 0 for a copy outside a slot's folder.
inline int SlotOfPath(std::string_view path) {
    const auto end = path.find_last_of("/\\");
    if (end == std::string_view::npos) return 0;
    const std::string_view folder = path.substr(0, end);
    const std::string_view name = folder.substr(folder.find_last_of("/\\") + 1);
    constexpr std::string_view kPrefix = "Player";
    if (name.size() <= kPrefix.size() || name.size() > kPrefix.size() + 2 || name.substr(0, kPrefix.size()) != kPrefix)
        return 0;
    int slot = 0;
    for (const char c : name.substr(kPrefix.size())) {
        if (c < '0' || c > '9') return 0;
        slot = slot * 10 + (c - '0');
    }
    return slot;
}

// What the servers remember a stream's volume, mute and device by:
// PulseAudio by the restore id the stream names; PipeWire (WirePlumber) by
// the stream's media role if it has one, else by its application id. So each
// slot is an application of its own, with no role: a role would make all
// eight slots one to WirePlumber.
struct SlotIdentity {
    std::string name;           // what the mixer shows: the program and the slot
    std::string applicationId;  // the slot's own
    std::string restoreId;      // PulseAudio's key
};

inline SlotIdentity IdentityOfSlot(int slot) {
    if (slot <= 0) return {"Orvalo", "org.orvalo.Orvalo", "sink-input-by-application-id:org.orvalo.Orvalo"};
    const std::string n = std::to_string(slot);
    return {"Orvalo \u2014 Player " + n, "org.orvalo.Orvalo.player" + n,
            "sink-input-by-application-id:org.orvalo.Orvalo.player" + n};
}

}  // namespace out_ds
