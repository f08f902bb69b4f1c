// The test side of the scriptable test plug-ins.
//
// The test plug-ins (Plugins/in_mp3.dll and Plugins/out_ds.dll in the test
// binaries' folder) are real plug-ins with the real exports that do no audio:
// every call made on a copy is appended to the log of the slot the copy was
// loaded for, and their answers come from that slot's script. A copy knows its
// slot from its folder (PlayerN); a copy loaded from anywhere else uses slot 0.
//
// This library is shared by the tests and every copy (like the platform
// library it is loaded once per process), so the log of slot N holds the input
// and output calls in the order they were made, e.g.
//   "out.Init", "in.Init#1", "out.IsPlaying", "in.Play(/songs/a.mp3)", ...
// A copy also logs "in.load"/"in.free" when the loader maps and unmaps it, and
// counts its own Init calls in a global of its own ("in.Init#1"), which shows
// that copies do not share state and that a freed copy really went: its
// reload counts from one again.
#pragma once

#include <string>
#include <vector>

#include "WinampModules.h"

#if defined(_WIN32) && defined(ORVALO_TESTPLUGIN_CONTROL_BUILD)
#define TESTPLUGIN_API __declspec(dllexport)
#elif defined(_WIN32)
#define TESTPLUGIN_API __declspec(dllimport)
#elif defined(ORVALO_TESTPLUGIN_CONTROL_BUILD)
#define TESTPLUGIN_API __attribute__((visibility("default")))
#else
#define TESTPLUGIN_API
#endif

namespace testplugins {

// Answers of the copies of one slot. GetOutputTime answers 0 for the first
// outputTimeZeroCalls calls after each Play, then outputTime.
struct Script {
    int isPlaying = 0;
    int outputTime = 1000;
    int outputTimeZeroCalls = 0;
    int length = 180000;
    int isPaused = 0;
    int playResult = 0;
    bool nullInRecord = false;
    bool nullOutRecord = false;
    // How long GetFileInfo takes, as it would on a slow disk or a huge file.
    int fileInfoMs = 0;
};

// Clears every slot's script and log.
TESTPLUGIN_API void Reset();

TESTPLUGIN_API void SetScript(int slot, const Script& script);
TESTPLUGIN_API Script GetScript(int slot);

TESTPLUGIN_API std::vector<std::string> Log(int slot);
TESTPLUGIN_API void ClearLog(int slot);
// Every slot's calls in the order they were made, each behind its slot number
// ("2:in.Quit"); cleared only by Reset.
TESTPLUGIN_API std::vector<std::string> Sequence();

// What a copy's Init found in its record, last time it ran for the slot: the
// host sets these before it calls Init. outMod is the input record's only.
struct SeenAtInit {
    bool called = false;
    HWND hMainWindow = nullptr;
    HINSTANCE hDllInstance = nullptr;
    const Out_Module* outMod = nullptr;
};
TESTPLUGIN_API SeenAtInit InInitSaw(int slot);
TESTPLUGIN_API SeenAtInit OutInitSaw(int slot);

// From a thread of its own, posts the end-of-song message to the window named
// in the hMainWindow of the input copy loaded for the slot, as a real input
// plug-in does at the end of a song. Returns PostMessage's result.
TESTPLUGIN_API bool PostSongEnd(int slot);

// --- used by the plug-in copies ---
TESTPLUGIN_API int SlotOfCopy(const void* addressInCopy);
TESTPLUGIN_API void Record(int slot, const std::string& call);
TESTPLUGIN_API void RegisterInModule(int slot, In_Module* module);
TESTPLUGIN_API void RecordInit(int slot, bool input, const SeenAtInit& seen);
// Play restarts the count of zero output times; GetOutputTime takes from it.
TESTPLUGIN_API void StartOutputClock(int slot);
TESTPLUGIN_API int OutputTime(int slot);

}  // namespace testplugins
