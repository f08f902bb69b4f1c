#include "WinampIOPlugins.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <fstream>
#include <cmath>
#include <filesystem>
#include <system_error>
#include <thread>

namespace fs = std::filesystem;

namespace {

#if defined(_WIN32)
constexpr char kSeparator = '\\';
constexpr const char* kNameDelimiters = "\\/:";
#else
constexpr char kSeparator = '/';
constexpr const char* kNameDelimiters = "/";
#endif

std::string FileNamePart(const std::string& path) {
    const auto cut = path.find_last_of(kNameDelimiters);
    return cut == std::string::npos ? path : path.substr(cut + 1);
}

// Whether two files of the same size hold the same bytes.
bool SameContent(const fs::path& a, const fs::path& b) {
    std::ifstream x(a, std::ios::binary), y(b, std::ios::binary);
    if (!x || !y) return false;
    std::array<char, 64 * 1024> bx{}, by{};
    while (x && y) {
        x.read(bx.data(), bx.size());
        y.read(by.data(), by.size());
        const auto nx = x.gcount(), ny = y.gcount();
        if (nx != ny || !std::equal(bx.begin(), bx.begin() + nx, by.begin())) return false;
        if (nx == 0) break;
    }
    return true;
}

// The copy is what the source is now: same size, same time, same bytes.
bool CopyIsCurrent(const std::string& source, const std::string& target) {
    std::error_code ec1, ec2;
    if (fs::file_size(source, ec1) != fs::file_size(target, ec2) || ec1 || ec2) return false;
    if (fs::last_write_time(source, ec1) != fs::last_write_time(target, ec2) || ec1 || ec2) return false;
    return SameContent(source, target);
}

}  // namespace

std::string PrivatePluginCopy(const std::string& Source, const std::string& Folder) {
    const std::string target = Folder + FileNamePart(Source);
    std::error_code ec;
    const bool exists = fs::exists(fs::symlink_status(target, ec));
    // A copy that is not one the user alone could have made (a link, a
    // second name, writable by others) is left for the trust check to refuse.
    if (exists && (!platform::IsTrustedCopy(target) || !fs::exists(Source, ec) || CopyIsCurrent(Source, target)))
        return target;
    // Made under another name and put in place by a rename: a copy that a
    // process has loaded keeps its bytes, and no half-written copy is ever
    // seen under the copy's name. Writable by its owner only, since copies
    // from group-writable build folders would otherwise be refused at load;
    // its time is the source's, which tells whether the source changed.
    const std::string fresh = target + ".new";
    fs::remove(fresh, ec);
    if (!fs::copy_file(Source, fresh, fs::copy_options::overwrite_existing, ec) || ec) {
        fs::remove(fresh, ec);
        return target;
    }
    fs::permissions(fresh, fs::perms::group_write | fs::perms::others_write, fs::perm_options::remove, ec);
    fs::last_write_time(fresh, fs::last_write_time(Source, ec), ec);
    fs::rename(fresh, target, ec);
    if (ec) fs::remove(fresh, ec);
    return target;
}

namespace {

void WINAMP_CALL NoSAVSAInit(int, int) {}
void WINAMP_CALL NoSAVSADeInit() {}
void WINAMP_CALL NoSAAddPCMData(void*, int, int, int) {}
int WINAMP_CALL NoSAGetMode() { return 0; }
int WINAMP_CALL NoSAAdd(void*, int, int) { return 0; }
void WINAMP_CALL NoVSAAddPCMData(void*, int, int, int) {}
int WINAMP_CALL NoVSAGetMode(int*, int*) { return 0; }
int WINAMP_CALL NoVSAAdd(void*, int) { return 0; }
void WINAMP_CALL NoVSASetInfo(int, int) {}
int WINAMP_CALL NoDspIsActive() { return 0; }
int WINAMP_CALL NoDspDoSamples(short*, int numsamples, int, int, int) { return numsamples; }
void WINAMP_CALL NoSetInfo(int, int, int, int) {}

template <typename Proc>
bool LoadPlugin(const std::string& path, const char* exportName, HMODULE& dll, Proc& proc,
                bool (*freePlugin)(HMODULE&, Proc&)) {
    if (dll) freePlugin(dll, proc);
    dll = LoadLibraryA(path.c_str());
    // Through a generic function pointer: the export's real type is Proc.
    proc = ExportOf<Proc>(dll, exportName);
    return dll && proc;
}

template <typename Proc>
bool FreePlugin(HMODULE& dll, Proc& proc) {
    proc = nullptr;
    if (dll) {
        FreeLibrary(dll);
        dll = nullptr;
    }
    return true;
}

}  // namespace

bool FreeInPlugin(HMODULE& Dll, GetInModuleProc& GetInModule) {
    return FreePlugin(Dll, GetInModule);
}

bool FreeOutPlugin(HMODULE& Dll, GetOutModuleProc& GetOutModule) {
    return FreePlugin(Dll, GetOutModule);
}

bool LoadInPlugin(const std::string& Path, HMODULE& Dll, GetInModuleProc& GetInModule) {
    return LoadPlugin(Path, kInModuleExport, Dll, GetInModule, &FreeInPlugin);
}

bool LoadOutPlugin(const std::string& Path, HMODULE& Dll, GetOutModuleProc& GetOutModule) {
    return LoadPlugin(Path, kOutModuleExport, Dll, GetOutModule, &FreeOutPlugin);
}

bool LoadPlayer(TChannels& Channels, TPlayerNumber N, const std::string& InPath,
                const std::string& OutPath, const std::string& TempDir) {
    if (Channels.Loaded[N]) UnloadPlayer(Channels, N);
    TPlayer& p = Channels.Players[N];

    // An empty one (the temporary directory was refused) or a relative one
    // would name a PlayerN folder in whatever folder the program started in,
    // perhaps one another user made and filled.
    if (!fs::path(TempDir).is_absolute()) {
        p.LoadError = "no private temporary folder for the plug-ins";
        return false;
    }

    const std::string slotFolder = TempDir + "Player" + std::to_string(N) + kSeparator;
    p.InPluginPath = PrivatePluginCopy(InPath, slotFolder);
    p.OutPluginPath = PrivatePluginCopy(OutPath, slotFolder);

    // A slot that fails holds neither copy: one loaded before the other
    // failed would stay mapped until the slot's next initialisation.
    const auto fail = [&](const std::string& path, const std::string& why) {
        p.LoadError = "cannot load " + FileNamePart(path) + ": " + why;
        FreeInPlugin(p.InDll, p.GetInModule);
        FreeOutPlugin(p.OutDll, p.GetOutModule);
        return false;
    };
    if (!platform::IsTrustedCopy(p.InPluginPath) || !LoadInPlugin(p.InPluginPath, p.InDll, p.GetInModule))
        return fail(InPath, platform::LastLoadError());
    if (!platform::IsTrustedCopy(p.OutPluginPath) || !LoadOutPlugin(p.OutPluginPath, p.OutDll, p.GetOutModule))
        return fail(OutPath, platform::LastLoadError());

    In_Module* in = p.GetInModule();
    Out_Module* out = p.GetOutModule();
    if (!in || !out) return fail(in ? OutPath : InPath, "it gives no module record");
    p.LoadError.clear();

    const HWND application = platform::GetApplicationWindow();
    p.InModule = in;
    in->hMainWindow = application;
    in->hDllInstance = p.InDll;

    p.OutModule = out;
    out->hMainWindow = application;
    out->hDllInstance = p.OutDll;
    out->Init();

    in->outMod = out;
    in->Init();

    Channels.Loaded[N] = true;
    return true;
}

bool UnloadPlayer(TChannels& Channels, TPlayerNumber N) {
    TPlayer& p = Channels.Players[N];
    if (p.OutModule->IsPlaying() > 0) p.InModule->Stop();
    p.InModule->Quit();
    p.OutModule->Quit();
    FreeInPlugin(p.InDll, p.GetInModule);
    FreeOutPlugin(p.OutDll, p.GetOutModule);
    Channels.Loaded[N] = false;
    return true;
}

bool OpenSong(TChannels& Channels, TPlayerNumber N, const std::string& FileName,
              std::uint8_t Volume) {
    TPlayer& p = Channels.Players[N];
    p.FileName = FileName;
    if (p.OutModule->IsPlaying() > 0) p.InModule->Stop();
    p.OutModule->SetVolume(0);  // the measuring start is silent

    auto fail = [&] {
        p.InModule->Stop();
        p.OutModule->SetVolume(Volume);
        p.Active = false;
        return false;
    };

    p.PlayResult = p.InModule->Play(p.FileName.c_str());
    if (p.PlayResult != 0) return fail();

    // The length is only known once the song really plays; a song that never
    // produces output must not hold the console forever.
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(kOpenSongTimeoutMs);
    while (p.OutModule->GetOutputTime() == 0) {
        if (std::chrono::steady_clock::now() >= deadline) return fail();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }

    p.InModule->Pause();
    p.LengthText = FormatSongTime(p.InModule->GetLength());
    p.InModule->Stop();
    p.OutModule->SetVolume(Volume);
    p.Active = true;
    return true;
}

bool PlayPlayer(TChannels& Channels, TPlayerNumber N) {
    if (!Channels.Loaded[N]) return false;
    TPlayer& p = Channels.Players[N];
    if (p.OutModule->IsPlaying() > 0) p.InModule->Stop();
    // The song may have been deleted or changed since it was opened.
    p.PlayResult = p.InModule->Play(p.FileName.c_str());
    p.Active = p.PlayResult == 0;
    return p.Active;
}

void StopPlayer(TChannels& Channels, TPlayerNumber N) {
    TPlayer& p = Channels.Players[N];
    if (Channels.Loaded[N] && p.Active && p.OutModule->IsPlaying() > 0) p.InModule->Stop();
    p.Active = false;
}

std::string FormatSongTime(int Ms) {
    auto s = static_cast<long long>(std::trunc(Ms / 1000.0));
    const auto m = static_cast<long long>(std::trunc(s / 60.0));
    s -= 60 * m;
    return std::to_string(m) + (s < 10 ? ":0" : ":") + std::to_string(s);
}

void InstallSetInfoStub(TPlayer& Player) { Player.InModule->SetInfo = NoSetInfo; }

void InstallDspStubs(TPlayer& Player) {
    Player.InModule->dsp_isactive = NoDspIsActive;
    Player.InModule->dsp_dosamples = NoDspDoSamples;
}

void InstallVisStubs(TPlayer& Player) {
    In_Module* in = Player.InModule;
    in->SAVSAInit = NoSAVSAInit;
    in->SAVSADeInit = NoSAVSADeInit;
    in->SAAddPCMData = NoSAAddPCMData;
    in->SAGetMode = NoSAGetMode;
    in->SAAdd = NoSAAdd;
    in->VSASetInfo = NoVSASetInfo;
    in->VSAAddPCMData = NoVSAAddPCMData;
    in->VSAGetMode = NoVSAGetMode;
    in->VSAAdd = NoVSAAdd;
}

void InstallHostStubs(TPlayer& Player) {
    InstallSetInfoStub(Player);
    InstallDspStubs(Player);
    InstallVisStubs(Player);
}
