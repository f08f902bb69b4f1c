// Benchmarks of the real plug-ins, each against a peer measured in the same
// run. Figures are printed, never asserted. scripts/bench runs them all.
//
//   plugins_bench decode FILE            in_mp3 flat out vs mpg123 -t
//   plugins_bench eight SECONDS FILE...  eight slots playing vs eight mpg123 -t
//   plugins_bench eight-pulse SECONDS SERVERLOG FILE...
//                                        the same on PulseAudio, with underruns
//                                        counted in the server's log, vs eight
//                                        mpg123 -o pulse playing in real time
//   plugins_bench start FILE LABEL       Play to the first output time
//   plugins_bench heard MARKERS TONE     reported vs heard time, pause and
//                                        volume delays as heard (PulseAudio
//                                        sink "out", recorded from its monitor)
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "LiveRecorder.h"
#include "SlotBench.h"

extern char** environ;

namespace {

using namespace bench;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

// An output that takes everything at once: in_mp3 then runs as fast as it decodes.
std::atomic<long long> flatBytes{0};
int FlatOpen(int, int, int, int, int) { return 0; }
void FlatClose() {}
int FlatWrite(char*, int length) { flatBytes += length; return 0; }
int FlatCanWrite() { return 1 << 30; }
int FlatIsPlaying() { return 0; }
int FlatPause(int) { return 0; }
void FlatInt(int) {}
int FlatTime() { return 0; }
void FlatWindow(HWND) {}
void FlatNothing() {}
char flatDescription[] = "flat out";
Out_Module flatOut = {OUT_VER, flatDescription, 1, nullptr, nullptr, FlatWindow, FlatWindow,
                      FlatNothing, FlatNothing, FlatOpen, FlatClose, FlatWrite, FlatCanWrite,
                      FlatIsPlaying, FlatPause, FlatInt, FlatInt, FlatInt, FlatTime, FlatTime};

int Decode(const std::string& file) {
    TChannels channels;
    const std::string temp = SlotFolders();
    if (!LoadPlayer(channels, 1, Plugin("in_mp3.dll"), Plugin("out_ds.dll"), temp)) return 1;
    TPlayer& p = channels.Players[1];
    InstallHostStubs(p);
    In_Module* in = p.InModule;
    in->outMod = &flatOut;
    const HWND window = platform::CreateMessageWindow();
    in->hMainWindow = window;

    constexpr int kRounds = 5;
    double best = 1e9, bestCpu = 0;
    int lengthMs = 0;
    for (int round = 0; round < kRounds; ++round) {
        const double cpuBefore = CpuSeconds(RUSAGE_SELF);
        const auto start = Clock::now();
        if (in->Play(file.c_str()) != 0 || !WaitForEnds({window}, 60s)) return 1;
        const double wall = Seconds(Clock::now() - start);
        const double cpu = CpuSeconds(RUSAGE_SELF) - cpuBefore;
        lengthMs = in->GetLength();
        in->Stop();
        if (wall < best) best = wall, bestCpu = cpu;
    }
    in->outMod = p.OutModule;
    UnloadPlayer(channels, 1);

    double peer = 1e9;
    for (int round = 0; round < kRounds; ++round)
        peer = std::min(peer, RunProcesses({{"mpg123", "-q", "-t", file}}).first);
    const double audio = lengthMs / 1000.0;
    std::printf("decode %.0f s of audio, best of %d:\n", audio, kRounds);
    std::printf("  in_mp3 (Play to end message)  %7.1f ms  %6.0fx real time  (%.1f ms CPU)\n",
                best * 1000, audio / best, bestCpu * 1000);
    std::printf("  mpg123 -t (whole process)     %7.1f ms  %6.0fx real time\n", peer * 1000, audio / peer);
    std::printf("  in_mp3 time / mpg123 time     %7.2f\n", best / peer);
    fs::remove_all(temp);
    return 0;
}

int Eight(int seconds, const std::vector<std::string>& files) {
    TChannels channels;
    const std::string temp = SlotFolders();
    std::array<HWND, kPlayerCount> windows{};
    if (!OpenEight(channels, temp, files, windows)) return 1;
    const double cpuBefore = CpuSeconds(RUSAGE_SELF);
    const auto start = Clock::now();
    for (TPlayerNumber n = 1; n <= kPlayerCount; ++n) PlayPlayer(channels, n);
    if (!WaitForEnds({windows.begin(), windows.end()}, std::chrono::seconds(seconds * 2 + 10))) return 1;
    const double wall = Seconds(Clock::now() - start);
    const double cpu = CpuSeconds(RUSAGE_SELF) - cpuBefore;
    const double audio = UnloadEight(channels);

    std::vector<std::vector<std::string>> commands;
    for (const auto& file : files) commands.push_back({"mpg123", "-q", "-t", file});
    const auto [peerWall, peerCpu] = RunProcesses(commands);

    std::printf("eight songs at once, %.0f s of audio in all:\n", audio);
    std::printf("  8 slots playing (in_mp3 + out_ds)  %.4f CPU s per s of audio  (%.1f s CPU in %.1f s)\n",
                cpu / audio, cpu, wall);
    std::printf("  8 mpg123 -t processes              %.4f CPU s per s of audio  (%.2f s CPU in %.2f s)\n",
                peerCpu / audio, peerCpu, peerWall);
    std::printf("  slots / mpg123                     %.2f\n", (cpu / audio) / (peerCpu / audio));
    fs::remove_all(temp);
    return 0;
}

// Eight slots on PulseAudio, then eight mpg123 -o pulse into the same server:
// CPU, and the underruns the server logged while they all played (from half
// a second after the last start to half a second before the first end).
int EightPulse(int seconds, const std::string& log, const std::vector<std::string>& files) {
    TChannels channels;
    const std::string temp = SlotFolders();
    std::array<HWND, kPlayerCount> windows{};
    if (!OpenEight(channels, temp, files, windows)) return 1;
    const double cpuBefore = CpuSeconds(RUSAGE_SELF);
    const auto start = Clock::now();
    for (TPlayerNumber n = 1; n <= kPlayerCount; ++n) PlayPlayer(channels, n);
    const long slotUnderruns = UnderrunsWhilePlaying(log, seconds);
    if (!WaitForEnds({windows.begin(), windows.end()}, std::chrono::seconds(seconds * 2 + 10))) return 1;
    const double wall = Seconds(Clock::now() - start);
    const double cpu = CpuSeconds(RUSAGE_SELF) - cpuBefore;
    const double audio = UnloadEight(channels);

    std::vector<std::vector<std::string>> commands;
    for (const auto& file : files) commands.push_back({"mpg123", "-q", "-o", "pulse", file});
    long peerUnderruns = 0;
    std::thread counter([&] { peerUnderruns = UnderrunsWhilePlaying(log, seconds); });
    const auto [peerWall, peerCpu] = RunProcesses(commands);
    counter.join();

    std::printf("eight songs at once on PulseAudio, %.0f s of audio in all:\n", audio);
    std::printf("  8 slots playing (in_mp3 + out_ds)  %.4f CPU s per s of audio  (%.2f s CPU in %.1f s), %ld underruns\n",
                cpu / audio, cpu, wall, slotUnderruns);
    std::printf("  8 mpg123 -o pulse processes       %.4f CPU s per s of audio  (%.2f s CPU in %.1f s), %ld underruns\n",
                peerCpu / audio, peerCpu, peerWall, peerUnderruns);
    std::printf("  slots / mpg123                     %.2f\n", cpu / peerCpu);
    fs::remove_all(temp);
    return 0;
}

// The reported time at a moment, from (moment, time) samples taken every
// millisecond or so.
double ReportedAt(const std::vector<std::pair<Clock::time_point, int>>& samples, Clock::time_point at) {
    for (std::size_t i = 1; i < samples.size(); ++i)
        if (samples[i].first >= at) return samples[i - 1].second;
    return samples.empty() ? 0 : samples.back().second;
}

// What a listener hears against what the plug-ins report, on PulseAudio's
// sink "out". MARKERS sounds for 0.25 s every 0.5 s: each onset heard is set
// against the time reported at that moment. TONE sounds throughout: pauses
// and volume cuts are timed from the call to the silence heard. The recorder
// hears everything about 10 ms late: the differences read that much high.
int Heard(const std::string& markers, const std::string& tone) {
    TChannels channels;
    const std::string temp = SlotFolders();
    if (!LoadPlayer(channels, 1, Plugin("in_mp3.dll"), Plugin("out_ds.dll"), temp)) return 1;
    TPlayer& p = channels.Players[1];
    InstallHostStubs(p);
    const HWND window = platform::CreateMessageWindow();
    if (!OpenSong(channels, 1, markers, 255)) return 1;
    p.InModule->hMainWindow = window;

    std::vector<double> differences;
    {
        plugintest::LiveRecorder recorder("out.monitor");
        if (!recorder.WaitStarted(5s)) return 1;
        std::vector<std::pair<Clock::time_point, int>> reported;
        PlayPlayer(channels, 1);
        MSG msg;
        while (!PeekMessage(&msg, window, kSongEndMessage, kSongEndMessage, PM_REMOVE)) {
            reported.emplace_back(Clock::now(), p.InModule->GetOutputTime());
            std::this_thread::sleep_for(1ms);
        }
        std::this_thread::sleep_for(200ms);
        recorder.Stop();
        const auto edges = plugintest::LiveRecorder::FindEdges(recorder.Get(), 100);
        for (std::size_t k = 1; k < edges.starts.size(); ++k)
            differences.push_back(ReportedAt(reported, edges.starts[k]) - 500.0 * k);
    }

    std::vector<double> pauseDelays, volumeDelays, pauseCalls, resumeCalls;
    if (!OpenSong(channels, 1, tone, 255)) return 1;
    {
        plugintest::LiveRecorder recorder("out.monitor");
        if (!recorder.WaitStarted(5s)) return 1;
        PlayPlayer(channels, 1);
        std::this_thread::sleep_for(1s);
        std::vector<Clock::time_point> pauses, cuts;
        for (int round = 0; round < 6; ++round) {
            pauses.push_back(Clock::now());
            p.InModule->Pause();
            pauseCalls.push_back(Seconds(Clock::now() - pauses.back()) * 1000);
            std::this_thread::sleep_for(300ms);
            const auto resume = Clock::now();
            p.InModule->UnPause();
            resumeCalls.push_back(Seconds(Clock::now() - resume) * 1000);
            std::this_thread::sleep_for(400ms);
            cuts.push_back(Clock::now());
            p.InModule->SetVolume(0);
            std::this_thread::sleep_for(300ms);
            p.InModule->SetVolume(255);
            std::this_thread::sleep_for(400ms);
        }
        std::this_thread::sleep_for(200ms);
        recorder.Stop();
        StopPlayer(channels, 1);
        const auto edges = plugintest::LiveRecorder::FindEdges(recorder.Get(), 100);
        // The recorder's stamps wander by a few milliseconds: a silence heard
        // at once may be stamped just before the call.
        const auto firstStopAfter = [&](Clock::time_point t) {
            for (const auto& stop : edges.stops)
                if (stop >= t - 20ms) return Seconds(stop - t) * 1000;
            return -1.0;
        };
        for (const auto& t : pauses) pauseDelays.push_back(firstStopAfter(t));

        for (const auto& t : cuts) volumeDelays.push_back(firstStopAfter(t));
    }
    UnloadPlayer(channels, 1);
    fs::remove_all(temp);

    const auto range = [](const char* what, const std::vector<double>& v) {
        if (v.empty()) {
            std::printf("  %-44s not measured\n", what);
            return;
        }
        std::printf("  %-44s median %6.1f ms  (%.1f to %.1f, %zu times)\n", what, Median(v),
                    *std::min_element(v.begin(), v.end()), *std::max_element(v.begin(), v.end()), v.size());
    };
    std::printf("as heard on PulseAudio (recorder ~10 ms late):\n");
    range("reported time minus heard time", differences);
    range("Pause to silence heard", pauseDelays);
    range("SetVolume(0) to silence heard", volumeDelays);
    range("Pause call", pauseCalls);
    range("UnPause call", resumeCalls);
    return 0;
}

int Start(const std::string& file, const std::string& label) {
    TChannels channels;
    const std::string temp = SlotFolders();
    if (!LoadPlayer(channels, 1, Plugin("in_mp3.dll"), Plugin("out_ds.dll"), temp)) return 1;
    TPlayer& p = channels.Players[1];
    InstallHostStubs(p);
    constexpr int kRounds = 20;
    std::vector<double> ms;
    for (int round = 0; round < kRounds; ++round) {
        p.OutModule->SetVolume(0);
        const auto start = Clock::now();
        if (p.InModule->Play(file.c_str()) != 0) return 1;
        while (p.InModule->GetOutputTime() == 0) {
            if (Clock::now() - start > 5s) return 1;
            std::this_thread::sleep_for(100us);
        }
        ms.push_back(Seconds(Clock::now() - start) * 1000);
        p.InModule->Stop();
    }
    UnloadPlayer(channels, 1);
    std::sort(ms.begin(), ms.end());
    std::printf("Play to first output time, %s, %d rounds: median %.1f ms, min %.1f, max %.1f\n",
                label.c_str(), kRounds, ms[kRounds / 2], ms.front(), ms.back());
    fs::remove_all(temp);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "decode" && argc == 3) return Decode(argv[2]);
    if (mode == "eight" && argc == 3 + kPlayerCount)
        return Eight(std::atoi(argv[2]), std::vector<std::string>(argv + 3, argv + argc));
    if (mode == "eight-pulse" && argc == 4 + kPlayerCount)
        return EightPulse(std::atoi(argv[2]), argv[3], std::vector<std::string>(argv + 4, argv + argc));
    if (mode == "start" && argc == 4) return Start(argv[2], argv[3]);
    if (mode == "heard" && argc == 4) return Heard(argv[2], argv[3]);
    std::fprintf(stderr,
                 "usage: plugins_bench decode FILE | eight SECONDS FILE1..FILE8 |\n"
                 "       eight-pulse SECONDS SERVERLOG FILE1..FILE8 | start FILE LABEL |\n"
                 "       heard MARKERS TONE\n");
    return 2;
}
