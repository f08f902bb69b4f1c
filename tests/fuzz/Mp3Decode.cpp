#include "Mp3Decode.h"

#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "Mp3File.h"
#include "WinampModules.h"

extern "C" In_Module* winampGetInModule2();

namespace fuzz {

namespace {

// The file the plug-in would open: an in-memory one, named by its descriptor.
class MemoryFile {
public:
    MemoryFile(const std::uint8_t* data, std::size_t size) : fd_(memfd_create("song.mp3", 0)) {
        for (std::size_t done = 0; fd_ >= 0 && done < size;) {
            const ssize_t n = write(fd_, data + done, size - done);
            if (n <= 0) break;
            done += static_cast<std::size_t>(n);
        }
        // Every input a time of its own: the plug-in keeps the last walk for
        // the same path, size and time, and the path is the same each time.
        static long long inputs = 0;
        const timespec times[2] = {{0, UTIME_OMIT}, {static_cast<time_t>(++inputs), 0}};
        if (fd_ >= 0) futimens(fd_, times);
    }
    ~MemoryFile() {
        if (fd_ >= 0) close(fd_);
    }
    MemoryFile(const MemoryFile&) = delete;
    MemoryFile& operator=(const MemoryFile&) = delete;

    std::string Path() const { return "/proc/self/fd/" + std::to_string(fd_); }

private:
    int fd_;
};

// The most PCM a file of `size` bytes can hold. The densest MPEG frames carry
// about 12 samples a byte (MPEG 2.5 layer III at 8 kb/s; free format a little
// more), up to six times that once converted to a first frame's higher rate,
// two channels of two bytes each: 1024 stereo samples a byte is far beyond
// any of them, and a decoder that never ends passes it soon.
long long MostPcmBytes(std::size_t size) { return (static_cast<long long>(size) + 64) * 4096; }

// Decodes from where the decoder stands to the end, dropping `skip` samples
// first. The PCM bytes, or -1 when it does not end within `most`.
long long DecodeRest(in_mp3::Mp3File& file, long long skip, long long most) {
    std::vector<unsigned char> pcm(1 << 14);
    const long long frameBytes = file.Channels() * 2;
    long long total = 0;
    for (;;) {
        std::size_t bytes = 0;
        const int result = mpg123_read(file.Handle(), pcm.data(), pcm.size(), &bytes);
        const long long dropped = std::min(skip * frameBytes, static_cast<long long>(bytes));
        skip -= dropped / frameBytes;
        total += static_cast<long long>(bytes) - dropped;
        if (total > most) return -1;
        if (result != MPG123_OK && result != MPG123_NEW_FORMAT) return total;
    }
}

// The output in_mp3 plays into: it takes every block at once, except that it
// refuses every n-th one offered and holds the decoder until told.
struct Output {
    std::mutex mutex;
    std::vector<int> flushes;
    long long bytes = 0;  // since Open or the last flush
    int bytesPerSecond = 0;
    int writes = 0;
    int refuseEvery = 0;
    std::atomic<bool> held{false};
} output;

int OutOpen(int rate, int channels, int bits, int, int) {
    std::lock_guard lock(output.mutex);
    output.flushes.clear();
    output.bytes = 0;
    output.bytesPerSecond = rate * channels * (bits / 8);
    return 0;
}
void OutClose() {}
int OutWrite(char*, int length) {
    std::lock_guard lock(output.mutex);
    if (output.refuseEvery > 0 && ++output.writes % output.refuseEvery == 0) return 1;
    output.bytes += length;
    return 0;
}
int OutCanWrite() { return output.held ? 0 : 1 << 20; }
int OutIsPlaying() { return 0; }
int OutPause(int) { return 0; }
void OutInt(int) {}
void OutFlush(int ms) {
    std::lock_guard lock(output.mutex);
    output.flushes.push_back(ms);
    output.bytes = 0;
}
// What it has taken is played at once: its time is the last flush's and what
// came after.
int OutTime() {
    std::lock_guard lock(output.mutex);
    const long long base = output.flushes.empty() ? 0 : output.flushes.back();
    return static_cast<int>(base + (output.bytesPerSecond > 0 ? output.bytes * 1000 / output.bytesPerSecond : 0));
}
void OutWindow(HWND) {}
void OutNothing() {}
char outDescription[] = "fuzz output";
Out_Module fuzzOut = {OUT_VER, outDescription, 1, nullptr, nullptr, OutWindow, OutWindow,
                      OutNothing, OutNothing, OutOpen, OutClose, OutWrite, OutCanWrite,
                      OutIsPlaying, OutPause, OutInt, OutInt, OutFlush, OutTime, OutTime};

struct Plugin {
    In_Module* in = winampGetInModule2();
    HWND window = platform::CreateMessageWindow();
    Plugin() {
        in->outMod = &fuzzOut;
        in->hMainWindow = window;
        in->Init();
    }
};

int TakeEnds(HWND window) {
    int n = 0;
    MSG msg;
    while (PeekMessage(&msg, window, kSongEndMessage, kSongEndMessage, PM_REMOVE)) ++n;
    return n;
}

bool WaitForEnd(HWND window, std::chrono::seconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    MSG msg;
    while (!PeekMessage(&msg, window, kSongEndMessage, kSongEndMessage, PM_REMOVE)) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        platform::WaitForMessage(5);
    }
    return true;
}

std::string Fault(const std::string& what, long long a, long long b) {
    return what + " (" + std::to_string(a) + ", " + std::to_string(b) + ")";
}

// The bytes' own choices: a seek target as a fraction of the length (past the
// end too), how often the output refuses, the equalizer's bands.
struct Choices {
    double seekAt = 0.5;
    int refuseEvery = 0;
    char bands[10] = {31, 31, 31, 31, 31, 31, 31, 31, 31, 31};
    int preamp = 31;
    explicit Choices(const std::uint8_t* data, std::size_t size) {
        if (size < 16) return;
        const std::uint8_t* tail = data + size - 16;
        seekAt = tail[0] / 200.0;
        // Never every one: that output takes nothing. Each refusal costs the
        // decoder a short wait.
        static constexpr int kRefusals[4] = {0, 5, 11, 23};
        refuseEvery = kRefusals[tail[1] % 4];
        for (int i = 0; i < 10; ++i) bands[i] = static_cast<char>(tail[2 + i] % 64);
        preamp = tail[12] % 64;
    }
};

std::string ThroughMp3File(const std::string& path, std::size_t size, const Choices& choices,
                           SongResult& result, int& lengthMs) {
    in_mp3::Mp3File file;
    if (file.Open(path.c_str()) != in_mp3::OpenResult::Ok) {
        result.refused = true;
        lengthMs = -1;
        return {};
    }
    (void)file.Title();
    (void)file.BitrateKbps();
    lengthMs = file.LengthMs();
    if (file.Rate() <= 0 || file.Channels() <= 0) return Fault("no format", file.Rate(), file.Channels());
    const long long most = MostPcmBytes(size);
    result.decoded = DecodeRest(file, 0, most);
    if (result.decoded < 0) return Fault("the decoder passes the file's bound", most, size);

    in_mp3::Mp3File again;
    if (again.Open(path.c_str(), file.Walk()) != in_mp3::OpenResult::Ok) return "a second open fails";
    if (again.LengthMs() != lengthMs) return Fault("a second open measures another length", again.LengthMs(), lengthMs);
    const long long target = static_cast<long long>(choices.seekAt * std::max(0ll, again.LengthSamples()));
    const long long skip = again.Seek(target);
    if (skip >= 0 && DecodeRest(again, skip, most) < 0) return Fault("a seek's decoder passes the bound", target, most);
    return {};
}

std::string ThroughPlugin(const std::string& path, std::size_t size, const Choices& choices,
                          bool refused, int lengthMs) {
    static Plugin plugin;
    In_Module* in = plugin.in;
    TakeEnds(plugin.window);

    // GetFileInfo writes at most the host's 2048 bytes, ended.
    std::vector<char> title(2048, 'x');
    int infoMs = -2;
    in->GetFileInfo(path.c_str(), title.data(), &infoMs);
    if (std::memchr(title.data(), '\0', title.size()) == nullptr) return "an unended title";
    if (infoMs != lengthMs) return Fault("GetFileInfo's length is not Mp3File's", infoMs, lengthMs);

    in->EQSet(1, const_cast<char*>(choices.bands), choices.preamp);
    {
        std::lock_guard lock(output.mutex);
        output.refuseEvery = choices.refuseEvery;
        output.writes = 0;
    }
    output.held = true;
    const int played = in->Play(path.c_str());
    if (played != 0) {
        in->Stop();
        output.held = false;
        if (!refused) return Fault("Play refuses what Mp3File opened", played, 0);
        return played == 1 || played == -1 ? std::string{} : Fault("Play's result", played, 0);
    }
    if (refused) return "Play plays what Mp3File refused";
    std::string fault;
    if (in->GetLength() != lengthMs) fault = Fault("Play's length is not Mp3File's", in->GetLength(), lengthMs);
    const int target = static_cast<int>(choices.seekAt * std::max(lengthMs, 0));
    in->SetOutputTime(target);
    const int shown = lengthMs >= 0 ? std::min(target, lengthMs) : target;
    // Only a song that has ended already (no audio at all: a held output
    // takes none) may refuse the seek.
    const bool seekShown = in->GetOutputTime() == shown;
    char flat[10] = {31, 31, 31, 31, 31, 31, 31, 31, 31, 31};
    in->EQSet(choices.preamp & 1, flat, 31);
    output.held = false;
    if (!WaitForEnd(plugin.window, std::chrono::seconds(20))) {
        in->Stop();
        return "no end message";
    }
    {
        std::lock_guard lock(output.mutex);
        const long long most = MostPcmBytes(size);
        if (fault.empty() && output.bytes > most) fault = Fault("the output got more than the file holds", output.bytes, most);
        // Held before its first block, the decoder takes the seek.
        if (fault.empty() && output.flushes.size() > 1) fault = Fault("flushed more than once", output.flushes.size(), 0);
        if (fault.empty() && output.flushes.size() == 1 && output.flushes[0] != shown)
            fault = Fault("flushed elsewhere than the seek's target", output.flushes[0], shown);
        if (fault.empty() && !seekShown && !(output.flushes.empty() && output.bytes == 0))
            fault = Fault("the seek does not show at once", shown, output.bytes);
    }
    // Title and length of the song playing.
    title.assign(title.size(), 'x');
    infoMs = -2;
    in->GetFileInfo(nullptr, title.data(), &infoMs);
    if (fault.empty() && std::memchr(title.data(), '\0', title.size()) == nullptr) fault = "an unended title";
    if (fault.empty() && infoMs != lengthMs) fault = Fault("the playing song's length", infoMs, lengthMs);
    in->Stop();
    if (TakeEnds(plugin.window) != 0 && fault.empty()) fault = "a second end message";

    // Played again: the same length, from the walk kept.
    if (in->Play(path.c_str()) != 0) return fault.empty() ? "a replay fails" : fault;
    if (fault.empty() && in->GetLength() != lengthMs) fault = Fault("a replay's length", in->GetLength(), lengthMs);
    in->Stop();
    TakeEnds(plugin.window);
    return fault;
}

}  // namespace

SongResult DecodeSong(const std::uint8_t* data, std::size_t size) {
    static const bool initialised = mpg123_init() == MPG123_OK;
    SongResult result;
    if (!initialised) {
        result.fault = "mpg123_init";
        return result;
    }
    const MemoryFile memory(data, size);
    const Choices choices(data, size);
    int lengthMs = -1;
    result.fault = ThroughMp3File(memory.Path(), size, choices, result, lengthMs);
    if (result.fault.empty()) result.fault = ThroughPlugin(memory.Path(), size, choices, result.refused, lengthMs);
    return result;
}

}  // namespace fuzz
