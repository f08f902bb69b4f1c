// in_mp3 on long songs: how long Play takes with the length known when it
// returns, against mpg123_scan of the same file in the same run, and how fast
// it decodes against mpg123 -t. The songs (an hour and 70 minutes of 128 kb/s
// joined from 10-minute parts, 80 minutes of VBR without a header, two hours
// of 320 kb/s, and 10 minutes followed by zeros up to 1 GB, written out or a
// hole, and by a hole up to 4.5 GB; 1 GB of zeros between two such parts,
// walked whole after Play, against reading the same bytes) are made in a
// temporary folder and deleted after. Figures are printed, never asserted.
//
//   in_mp3_bench [ROUNDS]
#include <mpg123.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <random>
#include <thread>
#include <vector>

#include "SlotBench.h"

namespace {

using namespace bench;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

// An output that is always full: Play returns and the decoder waits, so only
// Play's own work is timed.
int HeldOpen(int, int, int, int, int) { return 0; }
void HeldClose() {}
int HeldWrite(char*, int) { return 0; }
int HeldCanWrite() { return 0; }
int HeldIsPlaying() { return 0; }
int HeldPause(int) { return 0; }
void HeldInt(int) {}
int HeldTime() { return 0; }
void HeldWindow(HWND) {}
void HeldNothing() {}
char heldDescription[] = "held";
Out_Module heldOut = {OUT_VER, heldDescription, 1, nullptr, nullptr, HeldWindow, HeldWindow,
                      HeldNothing, HeldNothing, HeldOpen, HeldClose, HeldWrite, HeldCanWrite,
                      HeldIsPlaying, HeldPause, HeldInt, HeldInt, HeldInt, HeldTime, HeldTime};

// An output that takes everything at once: in_mp3 then decodes flat out. It
// notes when the last block came, which is when the decoding was done (the
// end message follows a deliberate pause after it).
std::atomic<Clock::rep> lastWrite{0};
int FlatWrite(char*, int) {
    lastWrite = Clock::now().time_since_epoch().count();
    return 0;
}
int FlatCanWrite() { return 1 << 30; }
Out_Module flatOut = {OUT_VER, heldDescription, 1, nullptr, nullptr, HeldWindow, HeldWindow,
                      HeldNothing, HeldNothing, HeldOpen, HeldClose, FlatWrite, FlatCanWrite,
                      HeldIsPlaying, HeldPause, HeldInt, HeldInt, HeldInt, HeldTime, HeldTime};

struct Slot {
    TChannels channels;
    std::string temp = SlotFolders();
    In_Module* in = nullptr;
    HWND window = platform::CreateMessageWindow();

    bool Load(Out_Module* out) {
        if (!LoadPlayer(channels, 1, Plugin("in_mp3.dll"), Plugin("out_ds.dll"), temp)) return false;
        InstallHostStubs(channels.Players[1]);
        in = channels.Players[1].InModule;
        in->outMod = out;
        in->hMainWindow = window;
        return true;
    }
    void Unload() {
        in->outMod = channels.Players[1].OutModule;
        UnloadPlayer(channels, 1);
    }
    ~Slot() {
        platform::DestroyMessageWindow(window);
        fs::remove_all(temp);
    }
};

bool Run(const std::string& command) { return std::system(command.c_str()) == 0; }

bool Concatenate(const fs::path& part, int copies, const fs::path& out) {
    std::ofstream o(out, std::ios::binary);
    for (int i = 0; i < copies; ++i) {
        std::ifstream in(part, std::ios::binary);
        o << in.rdbuf();
    }
    return static_cast<bool>(o);
}

// mpg123_scan, as a host that wants the exact length without a walk of its
// own would measure: open, scan, length. Milliseconds and the length.
std::pair<double, double> Scan(const std::string& file) {
    mpg123_handle* h = mpg123_new(nullptr, nullptr);
    mpg123_param(h, MPG123_ADD_FLAGS, MPG123_GAPLESS | MPG123_QUIET, 0.0);
    const auto start = Clock::now();
    long rate = 0;
    int channels = 0, encoding = 0;
    double lengthMs = -1;
    if (mpg123_open(h, file.c_str()) == MPG123_OK &&
        mpg123_getformat(h, &rate, &channels, &encoding) == MPG123_OK && mpg123_scan(h) == MPG123_OK)
        lengthMs = static_cast<double>(mpg123_length(h)) * 1000 / rate;
    const double ms = Seconds(Clock::now() - start) * 1000;
    mpg123_close(h);
    mpg123_delete(h);
    return {ms, lengthMs};
}

std::string Mss(double ms) {
    char text[32];
    const long long whole = static_cast<long long>(ms);
    std::snprintf(text, sizeof text, "%lld:%02lld.%03lld", whole / 60000, whole / 1000 % 60, whole % 1000);
    return text;
}

void Length(const std::string& label, const fs::path& file, double expectedMs, int rounds) {
    const double mb = static_cast<double>(fs::file_size(file)) / 1e6;
    std::vector<double> first, again, scans;
    int length = -1;
    double scanLength = -1;
    for (int round = 0; round < rounds; ++round) {
        Slot slot;
        if (!slot.Load(&heldOut)) return;
        auto start = Clock::now();
        if (slot.in->Play(file.c_str()) != 0) return;
        length = slot.in->GetLength();
        first.push_back(Seconds(Clock::now() - start) * 1000);
        slot.in->Stop();
        start = Clock::now();
        slot.in->Play(file.c_str());
        slot.in->GetLength();
        again.push_back(Seconds(Clock::now() - start) * 1000);
        slot.in->Stop();
        slot.Unload();
        const auto [ms, scanned] = Scan(file.string());
        scans.push_back(ms);
        scanLength = scanned;
    }
    std::printf("%s, %.1f MB (median of %d):\n", label.c_str(), mb, rounds);
    std::printf("  in_mp3 Play + GetLength   %8.1f ms   length %s\n", Median(first), Mss(length).c_str());
    std::printf("  the same song again       %8.1f ms\n", Median(again));
    std::printf("  mpg123_scan of the file   %8.1f ms   length %s\n", Median(scans), Mss(scanLength).c_str());
    std::printf("  what the parts hold                     length %s\n", Mss(expectedMs).c_str());
    std::printf("  scan time / Play time     %8.1f\n", Median(scans) / Median(first));
}

void Decode(const fs::path& file, int rounds) {
    double best = 1e9, peer = 1e9;
    int lengthMs = 0;
    for (int round = 0; round < rounds; ++round) {
        Slot slot;
        if (!slot.Load(&flatOut)) return;
        const auto start = Clock::now();
        if (slot.in->Play(file.c_str()) != 0) return;
        MSG msg;
        while (!PeekMessage(&msg, nullptr, kSongEndMessage, kSongEndMessage, PM_REMOVE))
            platform::WaitForMessage(500);
        best = std::min(best, Seconds(Clock::time_point(Clock::duration(lastWrite.load())) - start));
        lengthMs = slot.in->GetLength();
        slot.in->Stop();
        slot.Unload();
        peer = std::min(peer, RunProcesses({{"mpg123", "-q", "-t", file.string()}}).first);
    }
    const double audio = lengthMs / 1000.0;
    std::printf("decode %.0f s of audio, best of %d:\n", audio, rounds);
    std::printf("  in_mp3 (Play to its last block) %6.1f ms  %6.0fx real time\n", best * 1000, audio / best);
    std::printf("  mpg123 -t (whole process)     %8.1f ms  %6.0fx real time\n", peer * 1000, audio / peer);
    std::printf("  mpg123 time / in_mp3 time     %8.2f\n", peer / best);
}

}  // namespace

// Reads the whole file in 1 MiB blocks and looks for nothing: the least any
// walk of it costs from the cache. Milliseconds.
double ReadThrough(const fs::path& file) {
    const auto start = Clock::now();
    std::ifstream in(file, std::ios::binary);
    std::vector<char> block(1 << 20);
    while (in.read(block.data(), static_cast<std::streamsize>(block.size()))) {
    }
    return Seconds(Clock::now() - start) * 1000;
}

// Junk between two parts of a song: Play stops walking at its time limit and
// the rest is walked by the decode thread, which a seek into the second part
// sets going. Timed from Play until the length counts both parts, against
// reading the same bytes and mpg123_scan in the same run.
void WalkThrough(const std::string& label, const fs::path& file, double expectedMs, int rounds) {
    const double mb = static_cast<double>(fs::file_size(file)) / 1e6;
    std::vector<double> walks, reads, scans, plays;
    int length = -1;
    double scanLength = -1;
    for (int round = 0; round < rounds; ++round) {
        // A new time, so that the copy walks it anew.
        fs::last_write_time(file, fs::last_write_time(file) + std::chrono::seconds(1));
        Slot slot;
        if (!slot.Load(&heldOut)) return;
        const auto start = Clock::now();
        if (slot.in->Play(file.c_str()) != 0) return;
        plays.push_back(Seconds(Clock::now() - start) * 1000);
        slot.in->SetOutputTime(static_cast<int>(expectedMs) - 5000);
        // Both parts counted (a join's own frames make it differ a little).
        while ((length = slot.in->GetLength()) < expectedMs * 0.9 && Clock::now() - start < 60s)
            std::this_thread::sleep_for(1ms);
        walks.push_back(Seconds(Clock::now() - start) * 1000);
        slot.in->Stop();
        slot.Unload();
        reads.push_back(ReadThrough(file));
        const auto [ms, scanned] = Scan(file.string());
        scans.push_back(ms);
        scanLength = scanned;
    }
    const double gb = mb / 1000;
    std::printf("%s, %.1f MB (median of %d):\n", label.c_str(), mb, rounds);
    std::printf("  in_mp3 Play returns after     %8.1f ms\n", Median(plays));
    std::printf("  in_mp3 whole length known     %8.1f ms   %6.1f ms/GB   length %s\n", Median(walks),
                Median(walks) / gb, Mss(length).c_str());
    std::printf("  reading its bytes, no more    %8.1f ms   %6.1f ms/GB\n", Median(reads), Median(reads) / gb);
    std::printf("  mpg123_scan of the file       %8.1f ms                 length %s\n", Median(scans),
                Mss(scanLength).c_str());
    std::printf("  what the parts hold                                     length %s\n", Mss(expectedMs).c_str());
    std::printf("  walk time / read time         %8.2f\n", Median(walks) / Median(reads));
}

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
    mpg123_init();
    std::string pattern = (fs::temp_directory_path() / "orvalo-longXXXXXX").string();
    if (!mkdtemp(pattern.data())) return 1;
    const fs::path dir = pattern;
    std::printf("Making the songs in %s...\n", dir.c_str());
    std::fflush(stdout);
    // Ten minutes of music-like noise and tones, encoded three ways; the VBR
    // part without its header frame.
    const std::string wav = (dir / "part.wav").string();
    const bool made =
        Run("sox -R -n -r 44100 -c 2 -b 16 '" + wav +
            "' synth 600 pinknoise vol 0.25 synth 600 sine mix 440-880 vol 0.5") &&
        Run("lame --quiet -b 128 '" + wav + "' '" + (dir / "p128.mp3").string() + "'") &&
        Run("lame --quiet -b 320 '" + wav + "' '" + (dir / "p320.mp3").string() + "'") &&
        Run("lame --quiet -V2 -t '" + wav + "' '" + (dir / "pvbr.mp3").string() + "'");
    fs::remove(wav);
    struct Song {
        std::string label, part;
        int copies;
        fs::path file;
    };
    std::vector<Song> songs = {
        {"60 minutes of 128 kb/s, six parts joined", "p128.mp3", 6, dir / "sixty.mp3"},
        {"70 minutes of 128 kb/s, seven parts joined", "p128.mp3", 7, dir / "seventy.mp3"},
        {"80 minutes of VBR without a header, eight parts joined", "pvbr.mp3", 8, dir / "vbr.mp3"},
        {"2 hours of 320 kb/s, twelve parts joined", "p320.mp3", 12, dir / "two-hours.mp3"},
    };
    int status = made ? 0 : 1;
    for (Song& song : songs) {
        if (status != 0 || !Concatenate(dir / song.part, song.copies, song.file)) {
            status = 1;
            break;
        }
    }
    // The zeros after the song: sparse, as a download that made room for the
    // whole file leaves them, and written out (then read once, so that the
    // walk is timed from the cache).
    struct Junk {
        const char* label;
        unsigned long long bytes;
        bool sparse;
        bool random = false;  // bytes full of would-be frame headers and tags
    };
    const Junk junk[] = {
        {"10 minutes of 128 kb/s, then zeros written up to 1 GB", 1ull << 30, false},
        {"10 minutes of 128 kb/s, then a hole up to 1 GB", 1ull << 30, true},
        {"10 minutes of 128 kb/s, then a hole up to 4.5 GB", 9ull << 29, true},
        {"10 minutes of 128 kb/s, then random bytes up to 200 MB", 200ull << 20, false, true},
    };
    for (const Junk& j : junk) {
        const fs::path file = dir / ("junk" + std::to_string(songs.size()) + ".mp3");
        std::error_code ec;
        if (status != 0 || !fs::copy_file(dir / "p128.mp3", file, ec)) {
            status = 1;
            break;
        }
        if (j.sparse) {
            fs::resize_file(file, j.bytes, ec);
        } else {
            std::ofstream out(file, std::ios::binary | std::ios::app);
            std::vector<char> zeros(1 << 20);
            std::mt19937 random(7);
            for (auto size = fs::file_size(file); out && size < j.bytes; size += zeros.size()) {
                if (j.random)
                    for (char& c : zeros) c = static_cast<char>(random());
                out.write(zeros.data(), static_cast<std::streamsize>(std::min<unsigned long long>(zeros.size(), j.bytes - size)));
            }
            out.close();
            std::ifstream in(file, std::ios::binary);
            std::vector<char> block(1 << 20);
            while (in.read(block.data(), static_cast<std::streamsize>(block.size()))) {
            }
        }
        if (ec) {
            status = 1;
            break;
        }
        songs.push_back({j.label, "p128.mp3", 1, file});
    }
    if (status == 0) {
        for (const Song& song : songs) {
            const auto [ms, partMs] = Scan((dir / song.part).string());
            (void)ms;
            std::printf("\n");
            Length(song.label, song.file, partMs * song.copies, rounds);
            std::fflush(stdout);
        }
        // 1 GB of zeros written between two 10-minute parts.
        const fs::path middle = dir / "middle.mp3";
        {
            std::ofstream out(middle, std::ios::binary);
            std::ifstream part(dir / "p128.mp3", std::ios::binary);
            out << part.rdbuf();
            std::vector<char> zeros(1 << 20);
            for (int mb = 0; out && mb < 1024; ++mb) out.write(zeros.data(), static_cast<std::streamsize>(zeros.size()));
            part.clear();
            part.seekg(0);
            out << part.rdbuf();
        }
        ReadThrough(middle);  // into the cache
        const auto [ms, partMs] = Scan((dir / "p128.mp3").string());
        (void)ms;
        std::printf("\n");
        WalkThrough("10 minutes of 128 kb/s, 1 GB of zeros written, 10 minutes more", middle, 2 * partMs, rounds);
        fs::remove(middle);
        std::printf("\n");
        Decode(songs[0].file, std::min(rounds, 2));
    } else {
        std::fprintf(stderr, "could not make the songs (sox and lame needed)\n");
    }
    fs::remove_all(dir);
    return status;
}
