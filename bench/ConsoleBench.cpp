// Benchmarks of the console with the real plug-ins, each beside a peer or its
// parts measured in the same run. Figures are printed, never asserted.
// scripts/bench runs them all; the console runs offscreen.
//
//   console_bench init SONG LABEL          one slot's InitPlayer: first and later slots
//   console_bench tick SONG...             one monitor tick, eight slots playing vs idle
//   console_bench process SECONDS SONG...  the whole console playing eight songs vs
//                                          eight mpg123 -o pulse
//   console_bench soak CYCLES SONG         a slot initialised and unloaded CYCLES
//                                          times, then eight slots CYCLES / 10 times
#include <QApplication>
#include <QCoreApplication>
#include <QEventLoop>
#include <QFileDialog>
#include <QTimer>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "BenchSupport.h"
#include "ProcessCounts.h"
#include "Main.h"
#include "PlayList.h"

namespace {

using namespace bench;
namespace fs = std::filesystem;

// The Plugins folder beside this executable, with its trailing '/', so that plug-in names can be
// appended directly.
std::string PluginFolder() {
    return QCoreApplication::applicationDirPath().toStdString() + "/Plugins/";
}

// A console of its own with the dialog answering song for the user.
struct Console {
    // Stops the form's timer so that monitor ticks run only where a benchmark calls Timer1Timer or
    // restarts the timer, and points the global MainForm at this console, as the program's main
    // does.
    Console() {
        form.Timer1->stop();
        MainForm = &form;
    }
    // Closes the form while MainForm still points at it, then clears the global so that nothing
    // reaches a form about to be destroyed.
    ~Console() {
        form.FormClose();
        MainForm = nullptr;
    }
    // Swaps the dialog's Prompt for one that answers with the song (captured by copy), so
    // InitPlayer never waits on a user; success is read from the global Channels.
    bool Init(TPlayerNumber N, const std::string& song) {
        form.OpenDialog1.Prompt = [song](QFileDialog&) {
            return std::optional<QString>(QString::fromStdString(song));
        };
        form.InitPlayer(N);
        return Channels.Loaded[N];
    }
    // Runs the event loop as the program does, sleeping between events.
    void Run(int ms) {
        // A nested loop that the single-shot timer quits after ms milliseconds; the form's timers
        // and queued events run meanwhile.
        QEventLoop loop;
        QTimer::singleShot(ms, &loop, &QEventLoop::quit);
        loop.exec();
    }
    TMainForm form;
};

// Two phases: the whole InitPlayer of each slot in one console, then its parts timed on their own.
// Any failed slot ends the benchmark with 1.
int Init(const std::string& song, const std::string& label) {
    std::vector<double> whole;
    {
        Console console;
        for (TPlayerNumber n = 1; n <= kPlayerCount; ++n) {
            const auto start = Clock::now();
            if (!console.Init(n, song)) return 1;
            whole.push_back(Seconds(Clock::now() - start) * 1000);
        }
    }

    // The parts, measured again in fresh folders of this process.
    const std::string temp = SlotFolders();
    std::vector<double> dialog, copy, load, play, stop;
    {
        Console console;
        for (TPlayerNumber n = 1; n <= kPlayerCount; ++n) {
            const auto start = Clock::now();
            // Each dialog is made in a second, fresh console, so its cost is not mixed with the
            // first phase's players.
            console.form.OpenDialog1.MakeDialog(&console.form);
            dialog.push_back(Seconds(Clock::now() - start) * 1000);
        }
    }
    // A local TChannels, not the global Channels, so these loads leave the console's own state
    // alone.
    TChannels channels;
    for (TPlayerNumber n = 1; n <= kPlayerCount; ++n) {
        const std::string folder = temp + "Player" + std::to_string(n) + "/";
        auto start = Clock::now();
        // The slot folders come fresh from mkdtemp, so no copy meets an existing file.
        for (const char* name : {"in_mp3.dll", "out_ds.dll"})
            fs::copy_file(PluginFolder() + name, folder + name);
        copy.push_back(Seconds(Clock::now() - start) * 1000);

        start = Clock::now();
        // This process already loaded the plug-ins in the first phase, so even slot 1 here is not
        // a first load; the printed note says so.
        if (!LoadPlayer(channels, n, PluginFolder() + "in_mp3.dll", PluginFolder() + "out_ds.dll", temp))
            return 1;
        load.push_back(Seconds(Clock::now() - start) * 1000);
        TPlayer& p = channels.Players[n];
        InstallHostStubs(p);
        p.FileName = song;

        start = Clock::now();
        // Volume 0 keeps the test silent. The wait polls every 100 µs until the output reports
        // time and has no time limit.
        p.OutModule->SetVolume(0);
        if (p.InModule->Play(song.c_str()) != 0) return 1;
        while (p.OutModule->GetOutputTime() == 0) std::this_thread::sleep_for(std::chrono::microseconds(100));
        play.push_back(Seconds(Clock::now() - start) * 1000);

        start = Clock::now();
        // Pause, GetLength and Stop are timed as one step.
        p.InModule->Pause();
        p.InModule->GetLength();
        p.InModule->Stop();
        stop.push_back(Seconds(Clock::now() - start) * 1000);
    }
    // Slots are unloaded only after all of them were measured, so all are loaded together, as in
    // the console.
    for (TPlayerNumber n = 1; n <= kPlayerCount; ++n) UnloadPlayer(channels, n);
    fs::remove_all(temp);

    // The median of every value but the first: with eight slots, seven later values, and Median
    // picks sorted index 3, the middle one.
    const auto rest = [](const std::vector<double>& v) { return Median({v.begin() + 1, v.end()}); };
    std::printf("InitPlayer of one slot, %s (goals: first <= 250 ms, later median <= 30 ms):\n", label.c_str());
    std::printf("  whole InitPlayer          first %7.1f ms   later median %6.1f ms\n", whole[0], rest(whole));
    std::printf("  make the open dialog      first %7.1f ms   later median %6.1f ms\n", dialog[0], rest(dialog));
    std::printf("  copy the two plug-ins     first %7.1f ms   later median %6.1f ms\n", copy[0], rest(copy));
    std::printf("  load and Init both copies first %7.1f ms   later median %6.1f ms  (in a process that has loaded them)\n",
                load[0], rest(load));
    std::printf("  Play to first output      first %7.1f ms   later median %6.1f ms\n", play[0], rest(play));
    std::printf("  Pause, length and Stop    first %7.1f ms   later median %6.1f ms\n", stop[0], rest(stop));
    return 0;
}

// Nanoseconds per Timer1Timer, over many ticks.
double TickNs(TMainForm& form, int ticks) {
    const auto start = Clock::now();
    // Calls the tick directly, without the event loop, and divides by the count: 20000 ticks in
    // 0.4 s give 20000 ns.
    for (int i = 0; i < ticks; ++i) form.Timer1Timer();
    return Seconds(Clock::now() - start) * 1e9 / ticks;
}

int Tick(const std::vector<std::string>& songs) {
    Console console;
    constexpr int kTicks = 20000;
    // A discarded warm-up of 1000 ticks before each measured run.
    TickNs(console.form, 1000);
    const double idle = TickNs(console.form, kTicks);
    for (TPlayerNumber n = 1; n <= kPlayerCount; ++n)
        if (!console.Init(n, songs[n - 1])) return 1;
    // Clicks each slot's play button as a user would; the 300 ms run lets playback start before
    // ticks are timed.
    for (TPlayerNumber n = 1; n <= kPlayerCount; ++n) console.form.PlayN[n]->click();
    console.Run(300);
    TickNs(console.form, 1000);
    const double eight = TickNs(console.form, kTicks);
    std::printf("one monitor tick, %d ticks (goal: <= 50 us with eight slots playing):\n", kTicks);
    std::printf("  idle console              %8.2f us\n", idle / 1000);
    std::printf("  eight slots playing       %8.2f us\n", eight / 1000);
    return 0;
}

int Process(int seconds, const std::vector<std::string>& songs) {
    double idleMb = 0, playingMb = 0, cpu = 0, audio = 0, wall = 0;
    {
        Console console;
        // Here the timer runs, so the monitor works as in the program; the first second settles
        // the console before idle memory is read.
        console.form.Timer1->start();
        console.Run(1000);
        idleMb = ResidentMb();
        for (TPlayerNumber n = 1; n <= kPlayerCount; ++n)
            if (!console.Init(n, songs[n - 1])) return 1;
        const double cpuBefore = CpuSeconds(RUSAGE_SELF);
        const auto start = Clock::now();
        for (TPlayerNumber n = 1; n <= kPlayerCount; ++n) console.form.PlayN[n]->click();
        console.Run(seconds * 1000);
        playingMb = ResidentMb();
        cpu = CpuSeconds(RUSAGE_SELF) - cpuBefore;
        wall = Seconds(Clock::now() - start);
        // Audio seconds are taken as wall time times the slot count, as if all eight played
        // throughout.
        audio = wall * kPlayerCount;
    }

    // The same songs, each in a player process of its own, for as long.
    const double peerCpuBefore = CpuSeconds(RUSAGE_CHILDREN);
    std::vector<pid_t> peers;
    // Memory is sampled halfway through the given seconds; waitpid then waits for each peer to end
    // on its own.
    for (const auto& song : songs) peers.push_back(Spawn({"mpg123", "-q", "-o", "pulse", song}));
    std::this_thread::sleep_for(std::chrono::milliseconds(seconds * 500));
    double peerMb = 0;
    for (pid_t pid : peers) peerMb += ResidentMb(pid);
    for (pid_t pid : peers) waitpid(pid, nullptr, 0);
    const double peerCpu = CpuSeconds(RUSAGE_CHILDREN) - peerCpuBefore;
    // Each peer is counted as playing the given seconds.
    const double peerAudio = seconds * kPlayerCount;

    std::printf("the console process playing eight songs into PulseAudio, %.0f s of audio\n"
                "(goals: CPU <= 1.0x eight mpg123; memory <= 40 MB above the idle console):\n", audio);
    std::printf("  console, monitor running   %.4f CPU s per s of audio  (%.2f s CPU in %.1f s)\n",
                cpu / audio, cpu, wall);
    std::printf("  8 mpg123 -o pulse          %.4f CPU s per s of audio  (%.2f s CPU)\n",
                peerCpu / peerAudio, peerCpu);
    // Ratio of CPU per audio second: 0.010 for the console against 0.020 for mpg123 prints 0.50.
    std::printf("  console / mpg123           %.2f\n", (cpu / audio) / (peerCpu / peerAudio));
    std::printf("  console resident memory    idle %.1f MB, playing %.1f MB: %.1f MB above idle\n",
                idleMb, playingMb, playingMb - idleMb);
    std::printf("  8 mpg123 resident memory   %.1f MB together\n", peerMb);
    return 0;
}

int Soak(int cycles, const std::string& song) {
    Console console;
    // Initialises and plays slots 1 to last, then unloads them through the global Channels. It
    // returns false at the first failed Init, with the earlier slots left loaded.
    const auto cycle = [&](TPlayerNumber last) {
        for (TPlayerNumber n = 1; n <= last; ++n) {
            if (!console.Init(n, song)) return false;
            console.form.PlayN[n]->click();
        }
        for (TPlayerNumber n = 1; n <= last; ++n) UnloadPlayer(Channels, n);
        return true;
    };
    // A first cycle before the counts, so that one-time loading does not read as growth.
    if (!cycle(1)) return 1;
    const ProcessCounts start = ProcessCounts::Now();
    const auto started = Clock::now();
    for (int i = 0; i < cycles; ++i)
        if (!cycle(1)) return 1;
    const ProcessCounts single = ProcessCounts::Now();
    // Integer division: 25 cycles give 2 eight-slot cycles, and fewer than 10 give none.
    for (int i = 0; i < cycles / 10; ++i)
        if (!cycle(kPlayerCount)) return 1;
    const ProcessCounts end = ProcessCounts::Now();
    std::printf("soak: one slot initialised, played and unloaded %d times, then eight slots %d times "
                "(%.0f s):\n", cycles, cycles / 10, Seconds(Clock::now() - started));
    std::printf("  %-22s %8s %8s %8s\n", "", "start", "one slot", "eight");
    std::printf("  %-22s %8.1f %8.1f %8.1f\n", "resident memory (MB)", start.residentMb, single.residentMb,
                end.residentMb);
    std::printf("  %-22s %8d %8d %8d\n", "open files", start.files, single.files, end.files);
    std::printf("  %-22s %8d %8d %8d\n", "threads", start.threads, single.threads, end.threads);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    // Overwrite 0: offscreen unless the caller already chose a platform.
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    QApplication application(argc, argv);
    // The playlist form is made first and published in PlayListForm, as the program's main does,
    // before any console exists.
    TPlayListForm playList;
    PlayListForm = &playList;
    const std::string mode = argc > 1 ? argv[1] : "";
    // 2 is left for a bad command line. Each mode checks its exact argument count: tick needs the
    // program, the mode and one song per slot.
    int result = 2;
    if (mode == "init" && argc == 4) result = Init(argv[2], argv[3]);
    else if (mode == "tick" && argc == 2 + kPlayerCount)
        result = Tick(std::vector<std::string>(argv + 2, argv + argc));
    else if (mode == "process" && argc == 3 + kPlayerCount)
        result = Process(std::atoi(argv[2]), std::vector<std::string>(argv + 3, argv + argc));
    else if (mode == "soak" && argc == 4)
        result = Soak(std::atoi(argv[2]), argv[3]);
    else
        std::fprintf(stderr, "usage: console_bench init SONG LABEL | tick SONG1..SONG8 | "
                             "process SECONDS SONG1..SONG8 | soak CYCLES SONG\n");
    // Cleared before the playlist form on the stack is destroyed.
    PlayListForm = nullptr;
    return result;
}
