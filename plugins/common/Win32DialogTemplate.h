// Native dialogs of our plug-ins on Windows, built in memory: a dialog
// template (DLGTEMPLATE and its DLGITEMTEMPLATEs) for DialogBoxIndirectParamW,
// and UTF-8 text made wide for the system's calls. Header-only: each plug-in
// is a library of its own.
#pragma once

#include <windows.h>

#include <string>
#include <vector>

namespace orvalo::win32 {

// The predefined window classes of dialog items, by atom.
constexpr WORD kButtonClass = 0x0080;
constexpr WORD kStaticClass = 0x0082;
constexpr WORD kListBoxClass = 0x0083;
constexpr WORD kComboBoxClass = 0x0085;
// The id of an item nothing refers to (a label).
constexpr WORD kNoId = 0xFFFF;

inline std::wstring Wide(const std::string& utf8) {
    if (utf8.empty()) return {};
    const int n = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
    std::wstring wide(static_cast<std::size_t>(n), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), wide.data(), n);
    return wide;
}

// The plug-in library this code is in: its dialog templates are its own.
inline HINSTANCE ThisModule() {
    HMODULE module = nullptr;
    GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                       reinterpret_cast<LPCWSTR>(&ThisModule), &module);
    return module;
}

// A modal dialog's template, in dialog units, in the shell's font; its items
// are counted as they come.
class DialogTemplate {
public:
    DialogTemplate(const wchar_t* title, short width, short height) {
        Add(DWORD{DS_MODALFRAME | DS_SETFONT | DS_CENTER | WS_POPUP | WS_CAPTION | WS_SYSMENU});
        Add(DWORD{0});  // extended style
        countAt_ = words_.size();
        words_.push_back(0);  // the items
        for (short v : {short(0), short(0), width, height}) words_.push_back(static_cast<WORD>(v));
        words_.push_back(0);  // no menu
        words_.push_back(0);  // the dialog class
        Add(title);
        words_.push_back(8);  // the font's points
        Add(L"MS Shell Dlg");
    }

    // windowClass: one of the atoms above.
    void Item(WORD windowClass, WORD id, DWORD style, short x, short y, short width, short height,
              const wchar_t* text) {
        if (words_.size() % 2) words_.push_back(0);  // each item on a double word
        Add(DWORD{style | WS_CHILD | WS_VISIBLE});
        Add(DWORD{0});
        for (short v : {x, y, width, height}) words_.push_back(static_cast<WORD>(v));
        words_.push_back(id);
        words_.push_back(0xFFFF);
        words_.push_back(windowClass);
        Add(text);
        words_.push_back(0);  // no creation data
        ++words_[countAt_];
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
    std::size_t countAt_ = 0;
};

}  // namespace orvalo::win32
