// The dialogs on Windows: native, owned by the host's window (the console
// links its Qt statically, and a plug-in cannot share it). The settings
// dialog comes from a template built in memory: a label, a list box and OK /
// Cancel; the dialog manager gives it its keys (Up and Down in the list,
// Enter for OK, Escape for Cancel). The About box is a message box.
#include <windows.h>

#include <string>
#include <vector>

#include "SettingsDialog.h"

namespace out_ds {
namespace {

constexpr WORD kListId = 100;
constexpr WORD kButtonClass = 0x0080;
constexpr WORD kStaticClass = 0x0082;
constexpr WORD kListBoxClass = 0x0083;

std::wstring Wide(const std::string& utf8) {
    if (utf8.empty()) return {};
    const int n = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
    std::wstring wide(static_cast<std::size_t>(n), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), wide.data(), n);
    return wide;
}

// A dialog template in memory (DLGTEMPLATE and its DLGITEMTEMPLATEs): words,
// each item aligned on a double word.
class DialogTemplate {
public:
    DialogTemplate(const wchar_t* title, short width, short height, WORD items) {
        const DWORD style = DS_MODALFRAME | DS_SETFONT | DS_CENTER | WS_POPUP | WS_CAPTION | WS_SYSMENU;
        Add(DWORD{style});
        Add(DWORD{0});  // extended style
        words_.push_back(items);
        for (short v : {short(0), short(0), width, height}) words_.push_back(static_cast<WORD>(v));
        words_.push_back(0);  // no menu
        words_.push_back(0);  // the dialog class
        Add(title);
        words_.push_back(8);  // the font's points
        Add(L"MS Shell Dlg");
    }

    void Item(DWORD style, short x, short y, short width, short height, WORD id, WORD windowClass,
              const wchar_t* text) {
        if (words_.size() % 2) words_.push_back(0);
        Add(DWORD{style | WS_CHILD | WS_VISIBLE});
        Add(DWORD{0});
        for (short v : {x, y, width, height}) words_.push_back(static_cast<WORD>(v));
        words_.push_back(id);
        words_.push_back(0xFFFF);
        words_.push_back(windowClass);
        Add(text);
        words_.push_back(0);  // no creation data
    }

    const DLGTEMPLATE* Get() const { return reinterpret_cast<const DLGTEMPLATE*>(words_.data()); }

private:
    void Add(DWORD value) {
        words_.push_back(LOWORD(value));
        words_.push_back(HIWORD(value));
    }
    void Add(const wchar_t* text) {
        for (; *text; ++text) words_.push_back(static_cast<WORD>(*text));
        words_.push_back(0);
    }

    // DLGTEMPLATE must start on a double word: vector's storage does.
    std::vector<WORD> words_;
};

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

HINSTANCE ThisModule() {
    HMODULE module = nullptr;
    GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                       reinterpret_cast<LPCWSTR>(&SettingsProc), &module);
    return module;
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
    DialogTemplate dialog(L"Output Settings", 220, 150, 4);
    dialog.Item(SS_LEFT, 7, 7, 206, 10, 0xFFFF, kStaticClass, L"Play this player on:");
    dialog.Item(LBS_NOTIFY | WS_BORDER | WS_VSCROLL | WS_TABSTOP, 7, 19, 206, 102, kListId, kListBoxClass, L"");
    dialog.Item(BS_DEFPUSHBUTTON | WS_TABSTOP, 109, 128, 50, 14, IDOK, kButtonClass, L"OK");
    dialog.Item(BS_PUSHBUTTON | WS_TABSTOP, 163, 128, 50, 14, IDCANCEL, kButtonClass, L"Cancel");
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
