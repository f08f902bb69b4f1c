// The channel table: eight player slots, each with a private copy of the input
// and output plug-ins, and the operations on one slot.
//
// Everything here runs on the GUI thread, one call at a time. Slot numbers are
// 1..8; callers never pass another value. UnloadPlayer and OpenSong expect a
// loaded slot; PlayPlayer and StopPlayer check Loaded themselves.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "WinampModules.h"

using TPlayerNumber = std::uint8_t;  // 1..8; 0 means none
constexpr TPlayerNumber kPlayerCount = 8;

struct TPlayer {
    GetInModuleProc GetInModule = nullptr;  // the input copy's export; null when not loaded
    std::string InPluginPath;               // the slot's private copy of the input plug-in
    In_Module* InModule = nullptr;          // valid only while the slot is loaded
    HMODULE InDll = nullptr;
    GetOutModuleProc GetOutModule = nullptr;
    std::string OutPluginPath;
    Out_Module* OutModule = nullptr;  // valid only while the slot is loaded
    HMODULE OutDll = nullptr;
    std::string FileName;    // the song opened in the slot
    std::string LengthText;  // its length as FormatSongTime gives it; empty until opened
    bool Active = false;     // opened or playing, and not stopped since
    std::uint8_t Volume = 0; // the volume the console last gave the slot (opened at, or set on the bar)
    std::string LoadError;   // why the last LoadPlayer failed, which plug-in and the reason
    int PlayResult = 0;      // what the input module's last Play (OpenSong, PlayPlayer) answered
};

struct TChannels {
    std::array<bool, kPlayerCount + 1> Loaded{};      // by slot number; element 0 unused
    std::array<TPlayer, kPlayerCount + 1> Players{};  // by slot number; element 0 belongs to no slot
};

// How long OpenSong waits for a started song to produce output.
constexpr int kOpenSongTimeoutMs = 3000;

// The private copy of the plug-in Source in Folder (with its trailing
// separator; made beforehand, private to the user), by the same name. A copy
// that is there already is used when it is what Source is now (same size,
// time and bytes); one that differs is replaced by a new file renamed into
// place, so that a copy a process has loaded keeps its bytes. A copy the
// trust check would refuse is left alone. Returns the copy's path, whether
// or not it could be made: the trust check before loading tells.
std::string PrivatePluginCopy(const std::string& Source, const std::string& Folder);

// Gives slot N private copies of the two plug-ins in TempDir/PlayerN/ (made
// beforehand by the console; see PrivatePluginCopy), loads them,
// links the records and runs both Init calls. A slot that was loaded is
// unloaded first. False, with the slot not loaded (neither copy held) and the
// reason in LoadError, when TempDir is empty or relative, a file, an export or
// a record is missing, or a copy is not trusted.
bool LoadPlayer(TChannels& Channels, TPlayerNumber N, const std::string& InPath,
                const std::string& OutPath, const std::string& TempDir);

// Stops what plays, quits both modules and frees both copies. Always True.
bool UnloadPlayer(TChannels& Channels, TPlayerNumber N);

// Opens FileName muted, waits for its first output, reads its length into
// LengthText and leaves it stopped, at Volume, with Active set. False (Active
// cleared, volume restored, input stopped) when Play fails or no output comes
// within kOpenSongTimeoutMs.
bool OpenSong(TChannels& Channels, TPlayerNumber N, const std::string& FileName,
              std::uint8_t Volume);

// Plays the slot's song from its beginning. False when the slot is not loaded,
// or when the song does not start (Active is then cleared).
bool PlayPlayer(TChannels& Channels, TPlayerNumber N);

// Stops the slot's song if it plays; clears Active in every case.
void StopPlayer(TChannels& Channels, TPlayerNumber N);

// Milliseconds as m:ss (minutes unpadded, seconds two digits).
std::string FormatSongTime(int Ms);

// The host callbacks an input module expects, all without effect: (a) SetInfo;
// (b) dsp_isactive and dsp_dosamples; (c) the visualisation callbacks.
// InstallHostStubs applies the three in that order.
void InstallSetInfoStub(TPlayer& Player);
void InstallDspStubs(TPlayer& Player);
void InstallVisStubs(TPlayer& Player);
void InstallHostStubs(TPlayer& Player);

// Load a plug-in file and find its export; a held copy is freed first. On
// failure the export is null; a library without the export stays in Dll.
bool LoadInPlugin(const std::string& Path, HMODULE& Dll, GetInModuleProc& GetInModule);
bool LoadOutPlugin(const std::string& Path, HMODULE& Dll, GetOutModuleProc& GetOutModule);
// Null the export and free the copy if one is held. Always True.
bool FreeInPlugin(HMODULE& Dll, GetInModuleProc& GetInModule);
bool FreeOutPlugin(HMODULE& Dll, GetOutModuleProc& GetOutModule);
