// The plug-in's own dialogs, which the host opens through Config and About:
// the slot's ReplayGain settings and the about box. Modal to `parent` (the
// host's window, or none); they hold no lock while open, so the song, the
// output and the host's monitor go on meanwhile.
//
// Linux: drawn with the host's Qt (`parent` is the Qt window id of the
// host's window); without a QApplication in the process they return at once.
// Windows: native dialogs (a host's static Qt cannot be shared).
#pragma once

#include <string>

#include "WinampModules.h"

namespace in_mp3 {

void ShowSettings(HWND parent);
void ShowAbout(HWND parent);

// The about box's text: the plug-in, its version, the decoder library's.
std::string AboutText();
// The mode's name as the dialogs list it.
const char* GainModeName(int mode);

}  // namespace in_mp3
