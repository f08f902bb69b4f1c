// For builds of the plug-in's code without its dialogs (the fuzzing harness):
// Config and About do nothing.
#include "SettingsDialog.h"

namespace in_mp3 {

void ShowSettings(HWND) {}
void ShowAbout(HWND) {}

}  // namespace in_mp3
