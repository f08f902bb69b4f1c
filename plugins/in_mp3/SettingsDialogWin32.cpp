// The dialogs on Windows: native, from a template built in memory (the
// host's Qt is linked statically into it and cannot be shared).
#include <windows.h>

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "LevelMatching.h"
#include "Win32DialogTemplate.h"
#include "SettingsDialog.h"

namespace in_mp3 {

namespace {

// The control ids start at 101 and count up from there, which keeps them clear of IDOK and
// IDCANCEL, the ids the OK and Cancel buttons use.
enum : WORD { kModeId = 101, kPreampId, kClipId, kApplyId };
// Both ends of the range are included: a span of 6 dB would give 6 * 2 + 1 = 13 entries.
constexpr int kPreampSteps = static_cast<int>((kMaxPreampDb - kMinPreampDb) * 2) + 1;  // 0.5 dB each

using orvalo::win32::DialogTemplate;
using orvalo::win32::kButtonClass;
using orvalo::win32::kComboBoxClass;
using orvalo::win32::kNoId;
using orvalo::win32::kStaticClass;
using orvalo::win32::ThisModule;
using orvalo::win32::Wide;

void Store(HWND dialog) {
    GainSettings s;
    const auto mode = SendDlgItemMessageW(dialog, kModeId, CB_GETCURSEL, 0, 0);
    // CB_GETCURSEL gives CB_ERR (-1) when nothing is selected; that, or any index past the three
    // modes, falls back to mode 0.
    s.mode = static_cast<GainMode>(mode >= 0 && mode < 3 ? mode : 0);
    const auto step = SendDlgItemMessageW(dialog, kPreampId, CB_GETCURSEL, 0, 0);
    // A list index maps back to dB at 0.5 per entry, so index 3 gives kMinPreampDb + 1.5. With no
    // selection, the pre-amp is 0 dB.
    s.preampDb = step >= 0 ? kMinPreampDb + step * 0.5 : 0;
    s.preventClipping = IsDlgButtonChecked(dialog, kClipId) == BST_CHECKED;
    SetSlotGainSettings(s);
}

INT_PTR CALLBACK SettingsProc(HWND dialog, UINT message, WPARAM wParam, LPARAM) {
    switch (message) {
    case WM_INITDIALOG: {
        const GainSettings s = SlotGainSettings();
        // The names are added in GainMode order, so a list index equals its mode, which Store
        // relies on.
        for (int m = 0; m < 3; ++m)
            SendDlgItemMessageW(dialog, kModeId, CB_ADDSTRING, 0,
                                reinterpret_cast<LPARAM>(Wide(GainModeName(m)).c_str()));
        SendDlgItemMessageW(dialog, kModeId, CB_SETCURSEL, static_cast<WPARAM>(s.mode), 0);
        for (int i = 0; i < kPreampSteps; ++i) {
            wchar_t text[32];
            const double db = kMinPreampDb + i * 0.5;
            // Positive values get an explicit plus sign; zero and below print as they are.
            swprintf(text, 32, db > 0 ? L"+%.1f dB" : L"%.1f dB", db);
            SendDlgItemMessageW(dialog, kPreampId, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(text));
        }
        // The stored gain turns back into the nearest list index: kMinPreampDb + 1.4 gives
        // lround(2.8) = 3.
        const long step = std::lround((s.preampDb - kMinPreampDb) * 2);
        SendDlgItemMessageW(dialog, kPreampId, CB_SETCURSEL, static_cast<WPARAM>(step), 0);
        CheckDlgButton(dialog, kClipId, s.preventClipping ? BST_CHECKED : BST_UNCHECKED);
        SetFocus(GetDlgItem(dialog, kModeId));
        // Returning FALSE from WM_INITDIALOG keeps the dialog manager from moving the focus away
        // from the combo box set above.
        return FALSE;  // the focus is set
    }
    case WM_COMMAND:
        switch (LOWORD(wParam)) {
        case IDOK:
            Store(dialog);
            EndDialog(dialog, IDOK);
            return TRUE;
        case IDCANCEL:
            EndDialog(dialog, IDCANCEL);
            return TRUE;
        // Apply stores without EndDialog, so the dialog stays open.
        case kApplyId:
            Store(dialog);
            return TRUE;
        }
        // Other commands fall through to the FALSE below and are left to the dialog manager.
        break;
    }
    return FALSE;
}

}  // namespace

void ShowSettings(HWND parent) {
    // Positions and sizes are in dialog units, and a combo box's height includes its dropped-down
    // list.
    DialogTemplate t(L"MPEG audio decoder settings", 226, 100);
    t.Item(kStaticClass, kNoId, SS_LEFT, 7, 9, 60, 8, L"&ReplayGain:");
    t.Item(kComboBoxClass, kModeId, CBS_DROPDOWNLIST | WS_VSCROLL | WS_TABSTOP, 70, 7, 100, 60, L"");
    t.Item(kStaticClass, kNoId, SS_LEFT, 7, 27, 60, 8, L"Pr&e-amp:");
    t.Item(kComboBoxClass, kPreampId, CBS_DROPDOWNLIST | WS_VSCROLL | WS_TABSTOP, 70, 25, 100, 120, L"");
    t.Item(kButtonClass, kClipId, BS_AUTOCHECKBOX | WS_TABSTOP, 7, 44, 210, 10,
           L"&Prevent clipping (by the tagged peak)");
    t.Item(kStaticClass, kNoId, SS_LEFT, 7, 58, 212, 16,
           L"Songs without ReplayGain tags (ID3v2 or APEv2) play as they are.");
    t.Item(kButtonClass, IDOK, BS_DEFPUSHBUTTON | WS_TABSTOP, 62, 80, 50, 14, L"OK");
    t.Item(kButtonClass, IDCANCEL, BS_PUSHBUTTON | WS_TABSTOP, 116, 80, 50, 14, L"Cancel");
    t.Item(kButtonClass, kApplyId, BS_PUSHBUTTON | WS_TABSTOP, 170, 80, 50, 14, L"&Apply");
    // The call is modal and returns after EndDialog. Its result goes unused because Store has
    // already saved any change.
    DialogBoxIndirectParamW(ThisModule(), t.Get(), parent, SettingsProc, 0);
}

void ShowAbout(HWND parent) {
    MessageBoxW(parent, Wide(AboutText()).c_str(), L"About the MPEG audio decoder", MB_OK | MB_ICONINFORMATION);
}

}  // namespace in_mp3
