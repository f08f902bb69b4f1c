// The "Input Plugin" and "Output Plugin" boxes: their Configure and About
// buttons open the current player's plug-in copies' own dialogs (the module
// records' Config and About), with the console's window as the parent. Each
// slot has its own copies, so the settings shown are that slot's.
#include "Main.h"

#include <QPushButton>

void TMainForm::ShowPluginButtons() {
    const bool alive = CurrentPlayer != 0 && Slots[CurrentPlayer].HasSong();
    for (QPushButton* button : {InConfig, IbAbout, OutConfig, OutAbout}) button->setEnabled(alive);
}

void TMainForm::PluginDialogClick(TPluginDialog Which) {
    if (CurrentPlayer == 0) return;
    // The plug-in finds the console's window by this handle: on Windows the
    // native window, elsewhere Qt's window id.
    const HWND parent = reinterpret_cast<HWND>(winId());
    Slots[CurrentPlayer].ShowPluginDialog(Which, parent);
    // Whatever the dialog changed (a device, a level) shows on the next tick.
    WakeTicks();
}
