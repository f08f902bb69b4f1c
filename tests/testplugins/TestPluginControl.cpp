/*
 * Holds the state shared by the tests and every plug-in copy: one mutex-guarded State keeps each
 * slot's script, call log, registered input record, remaining zero output times and what Init saw,
 * plus one sequence of all calls across slots. A copy finds its slot once with SlotOfCopy, then
 * writes through Record, RecordInit, RegisterInModule and StartOutputClock, while tests set
 * answers with SetScript and read with Log, Sequence, InInitSaw and OutInitSaw. Every slot number
 * passes through clamp, so a number out of range reads and writes slot 0.
 */
#define ORVALO_TESTPLUGIN_CONTROL_BUILD
#include "TestPluginControl.h"

#if !defined(_WIN32)
#include <dlfcn.h>
#endif

#include <array>
#include <filesystem>
#include <mutex>
#include <thread>

namespace testplugins {

namespace {
// Slot 0 for copies loaded from anywhere else, slots 1 to 8 for copies from Player1 to Player8,
// the digit range SlotOfCopy accepts.
constexpr int kSlots = 9;

struct State {
    std::mutex mutex;
    std::array<Script, kSlots> scripts{};
    std::array<std::vector<std::string>, kSlots> logs{};
    std::vector<std::string> sequence;
    std::array<In_Module*, kSlots> inModules{};
    // How many more GetOutputTime answers are still 0 for the slot; StartOutputClock fills it and
    // OutputTime counts it down.
    std::array<int, kSlots> zeroTimesLeft{};
    std::array<SeenAtInit, kSlots> inInits{}, outInits{};
};

// Never destroyed: a copy still loaded when the process exits logs its
// unloading from its destructor, which runs after this library's statics
// would have been destroyed.
State& state() {
    static State& s = *new State;
    return s;
}

// Any slot outside 0..8 maps to slot 0, e.g. clamp(9) and clamp(-1) both give 0, so no index ever
// runs past the arrays.
int clamp(int slot) { return slot >= 0 && slot < kSlots ? slot : 0; }
}  // namespace

// inModules is left as it is, so a copy still loaded stays registered for PostSongEnd across a
// Reset.
void Reset() {
    auto& s = state();
    std::lock_guard lock(s.mutex);
    s.scripts = {};
    s.zeroTimesLeft = {};
    s.inInits = {};
    s.outInits = {};
    for (auto& log : s.logs) log.clear();
    s.sequence.clear();
}

void SetScript(int slot, const Script& script) {
    auto& s = state();
    std::lock_guard lock(s.mutex);
    s.scripts[clamp(slot)] = script;
}

Script GetScript(int slot) {
    auto& s = state();
    std::lock_guard lock(s.mutex);
    return s.scripts[clamp(slot)];
}

std::vector<std::string> Log(int slot) {
    auto& s = state();
    std::lock_guard lock(s.mutex);
    return s.logs[clamp(slot)];
}

std::vector<std::string> Sequence() {
    auto& s = state();
    std::lock_guard lock(s.mutex);
    return s.sequence;
}

void ClearLog(int slot) {
    auto& s = state();
    std::lock_guard lock(s.mutex);
    s.logs[clamp(slot)].clear();
}

bool PostSongEnd(int slot) {
    HWND target = nullptr;
    {
        auto& s = state();
        std::lock_guard lock(s.mutex);
        if (In_Module* in = s.inModules[clamp(slot)]) target = in->hMainWindow;
    }
    bool posted = false;
    // The lambda's references to target and posted stay valid because join returns before either
    // goes out of scope.
    std::thread([&] { posted = PostMessage(target, kSongEndMessage, 0, 0) != FALSE; }).join();
    return posted;
}

int SlotOfCopy(const void* addressInCopy) {
#if defined(_WIN32)
    HMODULE copy = nullptr;
    char file[MAX_PATH + 1] = {};
    // UNCHANGED_REFCOUNT keeps the lookup from adding a reference that would hold the copy mapped
    // after its FreeLibrary.
    if (!GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS |
                                GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                            static_cast<const char*>(addressInCopy), &copy) ||
        GetModuleFileNameA(copy, file, sizeof file) == 0)
        return 0;
    const char* fileName = file;
#else
    Dl_info info{};
    if (!dladdr(addressInCopy, &info) || !info.dli_fname) return 0;
    const char* fileName = info.dli_fname;
#endif
    // ".../Player3/in_mp3.dll" gives the folder "Player3": seven characters, "Player" then 3, so
    // slot 3; "Player9", "Player10" or "Plugins" all give 0.
    const std::string folder =
        std::filesystem::path(fileName).parent_path().filename().string();
    if (folder.size() == 7 && folder.rfind("Player", 0) == 0 && folder[6] >= '1' &&
        folder[6] <= '8')
        return folder[6] - '0';
    return 0;
}

void Record(int slot, const std::string& call) {
    auto& s = state();
    std::lock_guard lock(s.mutex);
    s.logs[clamp(slot)].push_back(call);
    // Sequence entries carry the clamped slot, e.g. "2:in.Quit".
    s.sequence.push_back(std::to_string(clamp(slot)) + ":" + call);
}

void RecordInit(int slot, bool input, const SeenAtInit& seen) {
    auto& s = state();
    std::lock_guard lock(s.mutex);
    (input ? s.inInits : s.outInits)[clamp(slot)] = seen;
}

SeenAtInit InInitSaw(int slot) {
    auto& s = state();
    std::lock_guard lock(s.mutex);
    return s.inInits[clamp(slot)];
}

SeenAtInit OutInitSaw(int slot) {
    auto& s = state();
    std::lock_guard lock(s.mutex);
    return s.outInits[clamp(slot)];
}

void RegisterInModule(int slot, In_Module* module) {
    auto& s = state();
    std::lock_guard lock(s.mutex);
    s.inModules[clamp(slot)] = module;
}

void StartOutputClock(int slot) {
    auto& s = state();
    std::lock_guard lock(s.mutex);
    // The count is taken from the script as it stands at Play, so a script changed later takes
    // effect only from the next Play.
    s.zeroTimesLeft[clamp(slot)] = s.scripts[clamp(slot)].outputTimeZeroCalls;
}

int OutputTime(int slot) {
    auto& s = state();
    std::lock_guard lock(s.mutex);
    int& left = s.zeroTimesLeft[clamp(slot)];
    // With outputTimeZeroCalls 2, the answers after a Play are 0, 0, then outputTime on every
    // later call.
    if (left > 0) {
        --left;
        return 0;
    }
    return s.scripts[clamp(slot)].outputTime;
}

}  // namespace testplugins
