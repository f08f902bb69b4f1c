// The dialogs on Windows: native, owned by the host's window (the console
// links its Qt statically, and a plug-in cannot share it). The settings
// dialog comes from a template built in memory: a label, a list box and OK /
// Cancel; the dialog manager gives it its keys (Up and Down in the list,
// Enter for OK, Escape for Cancel). The About box is a message box.
#include <windows.h>

#include <string>
#include <vector>

#include "SettingsDialog.h"
#include "Win32DialogTemplate.h"

namespace out_ds {
namespace {

constexpr WORD kListId = 100;
using orvalo::win32::DialogTemplate;
using orvalo::win32::kButtonClass;
using orvalo::win32::kListBoxClass;
using orvalo::win32::kNoId;
using orvalo::win32::kStaticClass;
using orvalo::win32::ThisModule;
using orvalo::win32::Wide;

struct Settings {
    std::vector<std::wstring> rows;
    int row = 0;
};

INT_PTR CALLBACK SettingsProc(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam) {
    auto* settings = reinterpret_cast<Settings*>(GetWindowLongPtrW(dialog, DWLP_USER));
    switch (message) {
    case WM_INITDIALOG: {
        SetWindowLongPtrW(dialog, DWLP_USER, lParam);
        settings = reinterpret_cast<Settings*>(lParam);
        const HWND list = GetDlgItem(dialog, kListId);
        for (const std::wstring& row : settings->rows)
            SendMessageW(list, LB_ADDSTRING, 0, reinterpret_cast<LPARAM>(row.c_str()));
        SendMessageW(list, LB_SETCURSEL, static_cast<WPARAM>(settings->row), 0);
        SetFocus(list);
        return FALSE;  // the focus is set
    }
    case WM_COMMAND:
        if (LOWORD(wParam) == IDOK || (LOWORD(wParam) == kListId && HIWORD(wParam) == LBN_DBLCLK)) {
            const LRESULT row = SendDlgItemMessageW(dialog, kListId, LB_GETCURSEL, 0, 0);
            if (row != LB_ERR) settings->row = static_cast<int>(row);
            EndDialog(dialog, IDOK);
            return TRUE;
        }
        if (LOWORD(wParam) == IDCANCEL) {
            EndDialog(dialog, IDCANCEL);
            return TRUE;
        }
        break;
    default: break;
    }
    return FALSE;
}

}  // namespace

void ShowSettings(HWND parent, Output& output) {
    const std::vector<OutputPlace> places = output.Places();
    const std::string chosen = output.Chosen();
    Settings settings;
    for (std::size_t i = 0; i < places.size(); ++i) {
        settings.rows.push_back(Wide(places[i].description));
        if (places[i].name == chosen) settings.row = static_cast<int>(i);
    }
    DialogTemplate dialog(L"Output Settings", 220, 150);
    dialog.Item(kStaticClass, kNoId, SS_LEFT, 7, 7, 206, 10, L"Play this player on:");
    dialog.Item(kListBoxClass, kListId, LBS_NOTIFY | WS_BORDER | WS_VSCROLL | WS_TABSTOP, 7, 19, 206, 102, L"");
    dialog.Item(kButtonClass, IDOK, BS_DEFPUSHBUTTON | WS_TABSTOP, 109, 128, 50, 14, L"OK");
    dialog.Item(kButtonClass, IDCANCEL, BS_PUSHBUTTON | WS_TABSTOP, 163, 128, 50, 14, L"Cancel");
    if (DialogBoxIndirectParamW(ThisModule(), dialog.Get(), parent, &SettingsProc,
                                reinterpret_cast<LPARAM>(&settings)) != IDOK)
        return;
    if (settings.row >= 0 && static_cast<std::size_t>(settings.row) < places.size())
        output.Choose(places[static_cast<std::size_t>(settings.row)].name);
}

void ShowAbout(HWND parent, Output& output, const char* description) {
    const std::string text = std::string(description) + "\nVersion " ORVALO_VERSION "\n\nThis player: " + output.InUse();
    MessageBoxW(parent, Wide(text).c_str(), L"About", MB_OK | MB_ICONINFORMATION);
}

}  // namespace out_ds
