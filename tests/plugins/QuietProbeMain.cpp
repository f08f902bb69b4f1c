// A program of its own for out_ds's probing without a sound server: nothing
// of libjack loaded before the plug-in (a test program linking PortAudio has
// it loaded already, and its handlers quieted). Exits 0 when the output
// opened and played; prints nothing itself unless something failed.
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "WinampModules.h"

int main(int argc, char** argv) {
    if (argc != 2) return 2;
    std::ifstream maps("/proc/self/maps");
    for (std::string line; std::getline(maps, line);)
        if (line.find("libjack") != std::string::npos) {
            std::printf("libjack is loaded already\n");
            return 3;
        }
    HMODULE dll = LoadLibrary(argv[1]);
    auto get = ExportOf<GetOutModuleProc>(dll, kOutModuleExport);
    Out_Module* out = get ? get() : nullptr;
    if (!out) {
        std::printf("cannot load %s\n", argv[1]);
        return 4;
    }
    out->Init();
    const bool opened = out->Open(44100, 2, 16, -1, -1) >= 0;
    std::vector<char> silence(44100 / 10 * 4);
    const bool written = opened && out->Write(silence.data(), static_cast<int>(silence.size())) == 0;
    out->Close();
    out->Quit();
    FreeLibrary(dll);
    if (!written) std::printf("the output did not open or take audio\n");
    return written ? 0 : 5;
}
