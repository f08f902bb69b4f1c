// The plug-in's own dialogs, which the host opens through the module record's
// Config and About with its window as the parent: the slot's output settings
// (where this copy plays) and the About box (the plug-in, its version and
// what plays the slot now). On Linux they are Qt dialogs drawn with the
// host's Qt (nothing is shown when the host has none); on Windows, native
// dialogs owned by the host's window.
//
// Modal to the host's window. While one is open no lock is held: the
// dialogs ask Output for what they show and apply the choice each under
// Output's lock for a moment, so the decode thread, the output's own threads
// and the host's other slots go on meanwhile.
#pragma once

#include "Output.h"
#include "WinampModules.h"

namespace out_ds {

// The outputs this copy may play on, "Default" first, opened on the current
// choice; Up and Down move, Enter applies, Escape cancels.
void ShowSettings(HWND parent, Output& output);

void ShowAbout(HWND parent, Output& output, const char* description);

}  // namespace out_ds
