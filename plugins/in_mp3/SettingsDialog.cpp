// What the dialogs of both systems share.
#include "SettingsDialog.h"

#include <mpg123.h>

#ifndef IN_MP3_MPG123_VERSION
#define IN_MP3_MPG123_VERSION "?"
#endif

namespace in_mp3 {

std::string AboutText() {
    std::string library = "libmpg123 ";
#if MPG123_API_VERSION >= 48
    // The library loaded, where it says which it is.
    unsigned major = 0, minor = 0, patch = 0;
    mpg123_distversion(&major, &minor, &patch);
    library += std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
#else
    library += IN_MP3_MPG123_VERSION;
#endif
    library += " (API " + std::to_string(MPG123_API_VERSION) + ")";
    return "Orvalo MPEG audio decoder (in_mp3)\nVersion " ORVALO_VERSION "\n\nDecodes with " + library + ".";
}

const char* GainModeName(int mode) {
    static const char* const kNames[] = {"Off", "Track", "Album"};
    return mode >= 0 && mode < 3 ? kNames[mode] : "";
}

}  // namespace in_mp3
