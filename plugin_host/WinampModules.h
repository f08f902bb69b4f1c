// The classic Winamp plug-in records: what an input DLL (winampGetInModule2)
// and an output DLL (winampGetOutModule) hand to their host.
//
// The layout is an ABI: members stay in this order with these types, every
// function member uses the C calling convention (__cdecl on 32-bit x86), and on
// 32-bit Windows the records are 152 and 80 bytes (checked in
// ModuleLayout.cpp). Never reorder, insert or remove a member.
//
// A note on threads. The host calls every member from its GUI thread, one call
// at a time. An input plug-in decodes on a thread of its own; from that thread
// it calls its output module (Open, Write, CanWrite, IsPlaying, Close …) and
// the host callbacks (SAAddPCMData, dsp_dosamples, SetInfo …), so the host's
// callbacks must be safe to call from any thread. At the end of a song the
// input plug-in posts kSongEndMessage to hMainWindow, from its own thread.
#pragma once

#include "Platform.h"

#if defined(_WIN32) && defined(_M_IX86) || defined(_WIN32) && defined(__i386__)
#define WINAMP_CALL __cdecl
#else
#define WINAMP_CALL
#endif

#if defined(_WIN32)
#define WINAMP_EXPORT extern "C" __declspec(dllexport)
#else
#define WINAMP_EXPORT extern "C" __attribute__((visibility("default")))
#endif

// An export of a plug-in library as its real type (through a generic
// function pointer), or null.
template <typename Proc>
Proc ExportOf(HMODULE dll, const char* name) {
    return dll ? reinterpret_cast<Proc>(reinterpret_cast<void (*)()>(GetProcAddress(dll, name))) : nullptr;
}

// Our plug-ins' own extensions, found by name; a host or plug-in that finds
// none does without.
// in_mp3: with on set, songs loop without a seam (no end message;
// GetOutputTime is the time in the pass heard).
using SetLoopProc = void(WINAMP_CALL*)(int on);
constexpr char kSetLoopExport[] = "orvaloSetLoop";
// out_ds: a level under the volume, in ten thousandths (0..10000).
using SetTrimProc = void(WINAMP_CALL*)(int tenThousandths);
constexpr char kSetTrimExport[] = "orvaloSetTrim";

constexpr int IN_VER = 0x100;
constexpr int OUT_VER = 0x10;

// Posted by an input plug-in to its hMainWindow when a song has played out.
constexpr UINT kSongEndMessage = WM_USER + 2;  // 1026

constexpr const char* kInModuleExport = "winampGetInModule2";
constexpr const char* kOutModuleExport = "winampGetOutModule";

struct Out_Module {
    int version;          // OUT_VER
    char* description;
    int id;               // unique per output plug-in
    HWND hMainWindow;     // written by the host
    HINSTANCE hDllInstance;  // written by the host

    void(WINAMP_CALL* Config)(HWND parent);
    void(WINAMP_CALL* About)(HWND parent);
    void(WINAMP_CALL* Init)();
    void(WINAMP_CALL* Quit)();

    // Returns the maximum latency in ms, negative on failure. bufferlenms and
    // prebufferms of -1 ask for the plug-in's defaults.
    int(WINAMP_CALL* Open)(int samplerate, int numchannels, int bitspersamp, int bufferlenms,
                           int prebufferms);
    void(WINAMP_CALL* Close)();
    // 0: taken; 1: not now. Never blocks.
    int(WINAMP_CALL* Write)(char* buf, int len);
    // Bytes Write would take now.
    int(WINAMP_CALL* CanWrite)();
    // Non-zero while output runs or data is buffered.
    int(WINAMP_CALL* IsPlaying)();
    // Returns the previous pause state.
    int(WINAMP_CALL* Pause)(int pause);
    void(WINAMP_CALL* SetVolume)(int volume);  // 0..255
    void(WINAMP_CALL* SetPan)(int pan);        // -128..128
    // Drops what is buffered; output time restarts at t ms.
    void(WINAMP_CALL* Flush)(int t);
    int(WINAMP_CALL* GetOutputTime)();   // ms played
    int(WINAMP_CALL* GetWrittenTime)();  // ms written
};

struct In_Module {
    int version;  // IN_VER
    char* description;
    HWND hMainWindow;        // written by the host: where kSongEndMessage goes
    HINSTANCE hDllInstance;  // written by the host
    // Pairs of zero-terminated strings ("MP3\0MPEG Audio (*.MP3)\0"), ended by
    // an empty string.
    char* FileExtensions;
    int is_seekable;
    int UsesOutputPlug;

    void(WINAMP_CALL* Config)(HWND parent);
    void(WINAMP_CALL* About)(HWND parent);
    // Called once outMod, hMainWindow and hDllInstance are set, but before the
    // host callbacks below: Init must not call them.
    void(WINAMP_CALL* Init)();
    void(WINAMP_CALL* Quit)();
    // file null or empty: the playing song. title at least 2048 bytes.
    void(WINAMP_CALL* GetFileInfo)(const char* file, char* title, int* length_ms);
    int(WINAMP_CALL* InfoBox)(const char* file, HWND parent);
    int(WINAMP_CALL* IsOurFile)(const char* file);

    // 0: playing; -1: file not found; other non-zero: other failure.
    int(WINAMP_CALL* Play)(const char* file);
    void(WINAMP_CALL* Pause)();
    void(WINAMP_CALL* UnPause)();
    int(WINAMP_CALL* IsPaused)();  // exactly 1 while paused
    void(WINAMP_CALL* Stop)();

    int(WINAMP_CALL* GetLength)();      // ms; -1 or less: no length
    int(WINAMP_CALL* GetOutputTime)();  // ms
    void(WINAMP_CALL* SetOutputTime)(int ms);

    void(WINAMP_CALL* SetVolume)(int volume);  // 0..255
    void(WINAMP_CALL* SetPan)(int pan);        // -127..127

    // Host callbacks, filled by the host after Init and before the first Play
    // (all but EQSet, which is the plug-in's own).
    void(WINAMP_CALL* SAVSAInit)(int maxlatency_ms, int srate);
    void(WINAMP_CALL* SAVSADeInit)();
    void(WINAMP_CALL* SAAddPCMData)(void* pcm, int nch, int bps, int timestamp);
    int(WINAMP_CALL* SAGetMode)();
    int(WINAMP_CALL* SAAdd)(void* data, int timestamp, int csa);
    void(WINAMP_CALL* VSAAddPCMData)(void* pcm, int nch, int bps, int timestamp);
    int(WINAMP_CALL* VSAGetMode)(int* specNch, int* waveNch);
    int(WINAMP_CALL* VSAAdd)(void* data, int timestamp);
    void(WINAMP_CALL* VSASetInfo)(int srate, int nch);
    int(WINAMP_CALL* dsp_isactive)();
    // Returns the new sample count; the buffer must have room to grow.
    int(WINAMP_CALL* dsp_dosamples)(short* samples, int numsamples, int bps, int nch, int srate);
    void(WINAMP_CALL* EQSet)(int on, char data[10], int preamp);
    void(WINAMP_CALL* SetInfo)(int bitrate, int srate, int stereo, int synched);

    Out_Module* outMod;  // written by the host before Init
};

typedef In_Module*(WINAMP_CALL* GetInModuleProc)();
typedef Out_Module*(WINAMP_CALL* GetOutModuleProc)();
