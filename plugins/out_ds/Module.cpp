// The plug-in's module record, as the host finds it: each member hands the
// call to the copy's one Output.
#include <type_traits>

#include "Device.h"
#include "NullSink.h"
#include "Output.h"
#include "SettingsDialog.h"
#include "WinampModules.h"
#if defined(ORVALO_OUT_DS_PULSE)
#include "ServerClient.h"
#endif

namespace {

using namespace out_ds;

constexpr int kModuleId = 0x4f5256;  // ours, above the range kept for Winamp's own

// Where a song goes, best first: on Linux the sound server, then PortAudio's
// default device, then no device at all.
Backends MakeBackends(Feed& feed) {
    Backends backends;
#if defined(ORVALO_OUT_DS_PULSE)
    backends.push_back(std::make_unique<ServerClient>(feed));
#endif
    backends.push_back(std::make_unique<Device>(feed));
    backends.push_back(std::make_unique<NullSink>(feed));
    return backends;
}

Output output(&MakeBackends);

#if defined(ORVALO_OUT_DS_PULSE)
#define ORVALO_OUT_DS_NAME "Orvalo sound server output"
#else
#define ORVALO_OUT_DS_NAME "Orvalo PortAudio output"
#endif

// The slot's output settings and the About box, modal to the host's window.
void WINAMP_CALL Config(HWND parent) { ShowSettings(parent, output); }
void WINAMP_CALL About(HWND parent) { ShowAbout(parent, output, ORVALO_OUT_DS_NAME); }
void WINAMP_CALL Init() { output.Init(); }
void WINAMP_CALL Quit() { output.Quit(); }
int WINAMP_CALL Open(int rate, int channels, int bits, int bufferMs, int) {
    return output.Open(rate, channels, bits, bufferMs);
}
void WINAMP_CALL Close() { output.Close(); }
int WINAMP_CALL Write(char* buffer, int length) { return output.Write(buffer, length); }
int WINAMP_CALL CanWrite() { return output.CanWrite(); }
int WINAMP_CALL IsPlaying() { return output.IsPlaying(); }
int WINAMP_CALL Pause(int pause) { return output.Pause(pause); }
void WINAMP_CALL SetVolume(int volume) { output.SetVolume(volume); }
void WINAMP_CALL SetPan(int pan) { output.SetPan(pan); }
void WINAMP_CALL Flush(int ms) { output.Flush(ms); }
int WINAMP_CALL GetOutputTime() { return output.OutputTime(); }
int WINAMP_CALL GetWrittenTime() { return output.WrittenTime(); }

char description[] = ORVALO_OUT_DS_NAME " v" ORVALO_VERSION;

Out_Module module = {OUT_VER, description, kModuleId, nullptr, nullptr, Config, About, Init,
                     Quit, Open, Close, Write, CanWrite, IsPlaying, Pause, SetVolume, SetPan,
                     Flush, GetOutputTime, GetWrittenTime};

}  // namespace

WINAMP_EXPORT Out_Module* WINAMP_CALL winampGetOutModule() { return &module; }

// Our own extension, found by name: a level under the volume, in ten
// thousandths (0..10000), that our decoder's level matching sets so that a
// change is heard at once rather than after what the output holds.
WINAMP_EXPORT void WINAMP_CALL orvaloSetTrim(int tenThousandths) {
    static_assert(std::is_same_v<decltype(&orvaloSetTrim), SetTrimProc>);
    output.SetTrim(static_cast<float>(tenThousandths) / 10000.0f);
}
