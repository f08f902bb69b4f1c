// Scriptable input plug-in for tests: logs every call, answers from its slot's
// script, decodes nothing.
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>

#include "TestPluginControl.h"

// The copy's count of its Init calls. Declared on purpose as the kind of
// symbol GCC makes GNU_UNIQUE (an inline variable of default visibility)
// unless the plug-in is built with -fno-gnu-unique: every copy would then
// share the first copy's counter and a freed copy would stay in memory, and the
// Init counts in the log show both at once.
namespace test_in_plugin {
__attribute__((visibility("default"))) inline int initCount = 0;
}

namespace {
using namespace testplugins;

int slot() {
    static const int s = SlotOfCopy(reinterpret_cast<const void*>(&slot));
    return s;
}
void log(const std::string& call) { Record(slot(), "in." + call); }
Script script() { return GetScript(slot()); }

// With the parent the host gave, as a number.
void Config(HWND parent) { log("Config(" + std::to_string(reinterpret_cast<std::uintptr_t>(parent)) + ")"); }
void About(HWND parent) { log("About(" + std::to_string(reinterpret_cast<std::uintptr_t>(parent)) + ")"); }
extern In_Module module;

void Init() {
    RecordInit(slot(), true, {true, module.hMainWindow, module.hDllInstance, module.outMod});
    log("Init#" + std::to_string(++test_in_plugin::initCount));
}
void Quit() { log("Quit"); }
void GetFileInfo(const char* file, char* title, int* length) {
    log(std::string("GetFileInfo(") + (file ? file : "") + ")");
    if (title) title[0] = '\0';
    if (length) *length = script().length;
    if (script().fileInfoMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(script().fileInfoMs));
}
int InfoBox(const char*, HWND) { log("InfoBox"); return 0; }
int IsOurFile(const char*) { log("IsOurFile"); return 0; }
int Play(const char* file) {
    log(std::string("Play(") + (file ? file : "") + ")");
    StartOutputClock(slot());
    return script().playResult;
}
void Pause() { log("Pause"); }
void UnPause() { log("UnPause"); }
int IsPaused() { log("IsPaused"); return script().isPaused; }
void Stop() { log("Stop"); }
int GetLength() { log("GetLength"); return script().length; }
int GetOutputTime() { log("GetOutputTime"); return script().outputTime; }
void SetOutputTime(int ms) { log("SetOutputTime(" + std::to_string(ms) + ")"); }
void SetVolume(int v) { log("SetVolume(" + std::to_string(v) + ")"); }
void SetPan(int p) { log("SetPan(" + std::to_string(p) + ")"); }
void EQSet(int, char*, int) { log("EQSet"); }

char description[] = "Orvalo test input plug-in";
char extensions[] = "MP3\0Test files (*.MP3)\0";

In_Module module = {
    IN_VER, description, nullptr, nullptr, extensions, 1, 1,
    Config, About, Init, Quit, GetFileInfo, InfoBox, IsOurFile,
    Play, Pause, UnPause, IsPaused, Stop, GetLength, GetOutputTime, SetOutputTime,
    SetVolume, SetPan,
    // host callbacks: the host fills them
    nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
    nullptr, nullptr, EQSet, nullptr,
    nullptr};

__attribute__((constructor)) void loaded() { log("load"); }
__attribute__((destructor)) void freed() {
    RegisterInModule(slot(), nullptr);
    log("free");
}
}  // namespace

WINAMP_EXPORT In_Module* winampGetInModule2() {
    if (script().nullInRecord) return nullptr;
    RegisterInModule(slot(), &module);
    return &module;
}
