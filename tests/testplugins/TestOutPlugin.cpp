// Scriptable output plug-in for tests: logs every call, answers from its
// slot's script, plays nothing.
#include <cstdint>
#include <string>

#include "TestPluginControl.h"

// The copy's count of its Init calls, declared as in the input plug-in: the
// kind of symbol that must not come out GNU_UNIQUE.
namespace test_out_plugin {
__attribute__((visibility("default"))) inline int initCount = 0;
}

namespace {
using namespace testplugins;

int slot() {
    static const int s = SlotOfCopy(reinterpret_cast<const void*>(&slot));
    return s;
}
void log(const std::string& call) { Record(slot(), "out." + call); }
Script script() { return GetScript(slot()); }

// With the parent the host gave, as a number.
void Config(HWND parent) { log("Config(" + std::to_string(reinterpret_cast<std::uintptr_t>(parent)) + ")"); }
void About(HWND parent) { log("About(" + std::to_string(reinterpret_cast<std::uintptr_t>(parent)) + ")"); }
extern Out_Module module;

void Init() {
    RecordInit(slot(), false, {true, module.hMainWindow, module.hDllInstance, nullptr});
    log("Init#" + std::to_string(++test_out_plugin::initCount));
}
void Quit() { log("Quit"); }
int Open(int rate, int ch, int bps, int, int) {
    log("Open(" + std::to_string(rate) + "," + std::to_string(ch) + "," + std::to_string(bps) +
        ")");
    return 0;
}
void Close() { log("Close"); }
int Write(char*, int len) { log("Write(" + std::to_string(len) + ")"); return 0; }
int CanWrite() { log("CanWrite"); return 65536; }
int IsPlaying() { log("IsPlaying"); return script().isPlaying; }
int Pause(int p) { log("Pause(" + std::to_string(p) + ")"); return 0; }
void SetVolume(int v) {
    log("SetVolume(" + std::to_string(v) + ")");
}
void SetPan(int p) { log("SetPan(" + std::to_string(p) + ")"); }
void Flush(int t) { log("Flush(" + std::to_string(t) + ")"); }
int GetOutputTime() {
    log("GetOutputTime");
    return OutputTime(slot());
}
int GetWrittenTime() { log("GetWrittenTime"); return script().outputTime; }

char description[] = "Orvalo test output plug-in";

Out_Module module = {OUT_VER, description, 0x7e57, nullptr, nullptr,
                     Config, About, Init, Quit, Open, Close, Write, CanWrite, IsPlaying, Pause,
                     SetVolume, SetPan, Flush, GetOutputTime, GetWrittenTime};

__attribute__((constructor)) void loaded() { log("load"); }
__attribute__((destructor)) void freed() { log("free"); }
}  // namespace

WINAMP_EXPORT Out_Module* winampGetOutModule() {
    if (script().nullOutRecord) return nullptr;
    return &module;
}
