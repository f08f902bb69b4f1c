// in_mp3 against a recording output module: what it decodes, how it talks to
// the output and the host, and how it treats bad files. The recording output
// takes audio as fast as it comes, so nothing here waits for real time.
#if defined(_WIN32)
#include "Platform.h"  // <windows.h>, as the platform layer includes it
#include <tlhelp32.h>
#else
#include <dirent.h>
#include <sys/stat.h>
#endif

#include <atomic>
#include <cmath>
#include <ctime>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <vector>

#include "PluginTestSupport.h"

namespace {

using namespace plugintest;

constexpr int kFakeLatencyMs = 123;

// The output module in_mp3 writes to, and the host callbacks it calls.
struct Recorder {
    std::mutex mutex;
    int opens = 0, closes = 0;
    int openRate = 0, openChannels = 0, openBits = 0, openBuffer = 0, openPrebuffer = 0;
    std::vector<short> pcm;  // since Open or the last Flush
    std::vector<int> flushes, pauses;
    int volume = -1, pan = -999;
    std::atomic<int> room{1 << 30};
    std::atomic<int> refuseEvery{0};  // Write refuses every n-th block it is offered
    int writes = 0;
    std::atomic<int> playing{0};  // what IsPlaying answers

    int saInits = 0, saDeInits = 0, saLatency = 0, saRate = 0;
    int vsaRate = 0, vsaChannels = 0;
    int setInfos = 0, infoBitrate = 0, infoRate = 0, infoChannels = 0, infoSynched = 0;
    std::vector<int> saStamps;
    int vsaCalls = 0;
    std::atomic<bool> dspActive{false};
    int dspCalls = 0;

    int WrittenMs() { return flushes.empty() ? MsOf(pcm.size()) : flushes.back() + MsOf(pcm.size()); }
    int MsOf(std::size_t samples) {
        return openRate ? static_cast<int>(samples / openChannels * 1000 / openRate) : 0;
    }
    std::size_t Frames() {
        std::lock_guard lock(mutex);
        return openChannels ? pcm.size() / openChannels : 0;
    }
    std::size_t Samples() {
        std::lock_guard lock(mutex);
        return pcm.size();
    }
} rec;

int Open(int rate, int channels, int bits, int buffer, int prebuffer) {
    std::lock_guard lock(rec.mutex);
    ++rec.opens;
    rec.openRate = rate, rec.openChannels = channels, rec.openBits = bits;
    rec.openBuffer = buffer, rec.openPrebuffer = prebuffer;
    rec.pcm.clear();
    return kFakeLatencyMs;
}
void Close() { std::lock_guard lock(rec.mutex); ++rec.closes; }
int Write(char* buffer, int length) {
    std::lock_guard lock(rec.mutex);
    if (const int n = rec.refuseEvery; n > 0 && ++rec.writes % n == 0) return 1;
    const auto* samples = reinterpret_cast<const short*>(buffer);
    rec.pcm.insert(rec.pcm.end(), samples, samples + length / 2);
    return 0;
}
int CanWrite() { return rec.room; }
int IsPlaying() { return rec.playing; }
int OutPause(int p) {
    std::lock_guard lock(rec.mutex);
    const int previous = rec.pauses.empty() ? 0 : rec.pauses.back();
    rec.pauses.push_back(p);
    return previous;
}
void OutSetVolume(int v) { std::lock_guard lock(rec.mutex); rec.volume = v; }
void OutSetPan(int p) { std::lock_guard lock(rec.mutex); rec.pan = p; }
void Flush(int t) {
    std::lock_guard lock(rec.mutex);
    rec.flushes.push_back(t);
    rec.pcm.clear();
}
int WrittenTime() { std::lock_guard lock(rec.mutex); return rec.WrittenMs(); }

void SAVSAInit(int latency, int rate) {
    std::lock_guard lock(rec.mutex);
    ++rec.saInits, rec.saLatency = latency, rec.saRate = rate;
}
void SAVSADeInit() { std::lock_guard lock(rec.mutex); ++rec.saDeInits; }
void SAAddPCMData(void*, int, int, int timestamp) {
    std::lock_guard lock(rec.mutex);
    rec.saStamps.push_back(timestamp);
}
void VSAAddPCMData(void*, int, int, int) { std::lock_guard lock(rec.mutex); ++rec.vsaCalls; }
void VSASetInfo(int rate, int channels) {
    std::lock_guard lock(rec.mutex);
    rec.vsaRate = rate, rec.vsaChannels = channels;
}
int DspIsActive() { return rec.dspActive ? 1 : 0; }
// Plays every frame twice: the block doubles, as a time-stretching DSP's would.
int DspDoSamples(short* samples, int frames, int, int channels, int) {
    {
        std::lock_guard lock(rec.mutex);
        ++rec.dspCalls;
    }
    for (int i = frames - 1; i >= 0; --i)
        for (int c = 0; c < channels; ++c)
            samples[(2 * i) * channels + c] = samples[(2 * i + 1) * channels + c] = samples[i * channels + c];
    return 2 * frames;
}
void SetInfo(int bitrate, int rate, int stereo, int synched) {
    std::lock_guard lock(rec.mutex);
    ++rec.setInfos;
    rec.infoBitrate = bitrate, rec.infoRate = rate, rec.infoChannels = stereo, rec.infoSynched = synched;
}
int NoMode() { return 0; }
int NoVsaMode(int*, int*) { return 0; }
int NoSAAdd(void*, int, int) { return 0; }
int NoVSAAdd(void*, int) { return 0; }
void Nothing(HWND) {}
void NothingAtAll() {}
int GetOutputTimeFake() { return WrittenTime(); }

char outDescription[] = "recording output";
Out_Module recordingOutput = {OUT_VER, outDescription, 1, nullptr, nullptr, Nothing, Nothing,
                              NothingAtAll, NothingAtAll, Open, Close, Write, CanWrite, IsPlaying,
                              OutPause, OutSetVolume, OutSetPan, Flush, GetOutputTimeFake, WrittenTime};

int ThreadCount() {
    int n = 0;
#if defined(_WIN32)
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
    if (snapshot == INVALID_HANDLE_VALUE) return 0;
    THREADENTRY32 entry{};
    entry.dwSize = sizeof entry;
    for (BOOL more = Thread32First(snapshot, &entry); more; more = Thread32Next(snapshot, &entry))
        n += entry.th32OwnerProcessID == GetCurrentProcessId();
    CloseHandle(snapshot);
#else
    if (DIR* dir = opendir("/proc/self/task")) {
        while (const dirent* entry = readdir(dir)) n += entry->d_name[0] != '.';
        closedir(dir);
    }
#endif
    return n;
}

// The CPU time of the whole process, in seconds. (std::clock is wall time on
// Windows.)
double ProcessCpuSeconds() {
#if defined(_WIN32)
    FILETIME created, exited, kernel, user;
    if (!GetProcessTimes(GetCurrentProcess(), &created, &exited, &kernel, &user)) return 0;
    const auto ticks = [](const FILETIME& t) {
        return (static_cast<unsigned long long>(t.dwHighDateTime) << 32) | t.dwLowDateTime;
    };
    return (ticks(kernel) + ticks(user)) / 1e7;
#else
    return static_cast<double>(std::clock()) / CLOCKS_PER_SEC;
#endif
}

double Rms(const std::vector<short>& pcm) {
    double sum = 0;
    for (short s : pcm) sum += double(s) * s;
    return pcm.empty() ? 0 : std::sqrt(sum / pcm.size());
}

class InMp3Test : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        library = new Library(PluginPath("in_mp3.dll"));
        in = library->InModule();
        ASSERT_NE(in, nullptr) << platform::LastLoadError();
        window = platform::CreateMessageWindow();
        in->hMainWindow = window;
        in->hDllInstance = library->Handle();
        in->outMod = &recordingOutput;
        in->Init();
        in->SAVSAInit = SAVSAInit;
        in->SAVSADeInit = SAVSADeInit;
        in->SAAddPCMData = SAAddPCMData;
        in->SAGetMode = NoMode;
        in->SAAdd = NoSAAdd;
        in->VSAAddPCMData = VSAAddPCMData;
        in->VSAGetMode = NoVsaMode;
        in->VSAAdd = NoVSAAdd;
        in->VSASetInfo = VSASetInfo;
        in->dsp_isactive = DspIsActive;
        in->dsp_dosamples = DspDoSamples;
        in->SetInfo = SetInfo;
    }
    static void TearDownTestSuite() {
        in->Quit();
        delete library;
        platform::DestroyMessageWindow(window);
    }
    void SetUp() override {
        ASSERT_NE(in, nullptr);
        std::lock_guard lock(rec.mutex);
        rec.opens = rec.closes = rec.saInits = rec.saDeInits = rec.setInfos = rec.vsaCalls = rec.dspCalls = 0;
        rec.pcm.clear(), rec.flushes.clear(), rec.pauses.clear(), rec.saStamps.clear();
        rec.room = 1 << 30, rec.playing = 0, rec.dspActive = false;
        rec.refuseEvery = 0, rec.writes = 0;
        TakeSongEnds(window);
    }
    void TearDown() override {
        if (!in) return;
        in->Stop();
        char flat[10] = {31, 31, 31, 31, 31, 31, 31, 31, 31, 31};
        in->EQSet(0, flat, 31);
        TakeSongEnds(window);
    }

    // Plays a song through to its end message.
    void PlayToEnd(const std::string& file) {
        ASSERT_EQ(in->Play(Fixture(file).c_str()), 0) << file;
        ASSERT_TRUE(WaitForSongEnd(window, 5s)) << file;
    }

    // low.mp3 as a file still being written: what a play of the whole of it
    // gives, its bytes, and the file in the temporary folder they are written
    // into, a piece at a time.
    struct GrowingSong {
        std::vector<short> whole;
        std::string bytes;
        std::filesystem::path path;

        void Write(std::size_t from, std::size_t to, std::ios::openmode mode) const {
            std::ofstream out(path, std::ios::binary | mode);
            out.write(bytes.data() + from, static_cast<std::streamsize>(to - from));
        }
    };
    GrowingSong GrowingLowMp3(const std::string& name) {
        GrowingSong song;
        PlayToEnd("low.mp3");
        song.whole = rec.pcm;
        in->Stop();
        std::ifstream source(Fixture("low.mp3"), std::ios::binary);
        song.bytes.assign(std::istreambuf_iterator<char>(source), std::istreambuf_iterator<char>());
        song.path = std::filesystem::temp_directory_path() / name;
        return song;
    }

    // The largest step between what was recorded and `whole` from sample
    // `from` on, over the recording's length.
    int LargestDifferenceFrom(const std::vector<short>& whole, std::size_t from) {
        std::lock_guard lock(rec.mutex);
        int off = 0;
        for (std::size_t i = 0; i < rec.pcm.size(); ++i) off = std::max(off, std::abs(rec.pcm[i] - whole[from + i]));
        return off;
    }

    static inline Library* library = nullptr;
    static inline In_Module* in = nullptr;
    static inline HWND window = nullptr;
};

TEST_F(InMp3Test, RecordDescribesAnMpegDecoder) {
    EXPECT_EQ(in->version, IN_VER);
    EXPECT_NE(std::strstr(in->description, " v"), nullptr) << in->description;
    // Pairs of strings ended by an empty one.
    std::vector<std::string> extensions;
    for (const char* p = in->FileExtensions; *p; p += std::strlen(p) + 1) extensions.emplace_back(p);
    ASSERT_EQ(extensions.size() % 2, 0u);
    EXPECT_EQ(extensions[0], "MP3");
    EXPECT_EQ(in->is_seekable, 1);
    EXPECT_EQ(in->UsesOutputPlug, 1);
#if !defined(_WIN32)
    // Without a QApplication in the process there is no dialog to show: they
    // return at once. (On Windows they are native dialogs: InMp3SettingsWin32Test.)
    for (auto member : {in->Config, in->About}) member(nullptr);
#endif
    EXPECT_EQ(in->IsOurFile(Fixture("cbr.mp3").c_str()), 0);
    EXPECT_EQ(in->InfoBox(Fixture("cbr.mp3").c_str(), nullptr), 0);
    EXPECT_NE(in->EQSet, nullptr);
}

// Exact sample counts where the encoder's header tells them; elsewhere the
// length must be what actually plays: a joined file's first header tells of
// its first part only, a file without one has no count at all.
TEST_F(InMp3Test, LengthIsWhatPlays) {
    struct Case {
        const char* file;
        int rate, channels;
        long long samples;  // 0: not known beforehand
        int minMs, maxMs;
        int lengthSlackMs = 1;
    };
    const Case cases[] = {
        {"cbr.mp3", 44100, 2, 132300, 3000, 3000},
        {"vbr.mp3", 44100, 2, 132300, 3000, 3000},
        {"mono_mpeg2.mp3", 22050, 1, 66150, 3000, 3000},
        {"48k.mp3", 48000, 2, 144000, 3000, 3000},
        {"picture.mp3", 44100, 2, 132300, 3000, 3000},
        {"tönë ♫.mp3", 44100, 2, 132300, 3000, 3000},
        {"vbr_noheader.mp3", 44100, 2, 0, 3000, 3060},  // delay and padding stay
        // Padding past the last frame: whole frames are cut.
        {"padded.mp3", 44100, 2, 80666, 1829, 1829},
        {"padded_mpeg2.mp3", 22050, 1, 28252, 1281, 1281},
        // Then cbr.mp3 whole: its Info frame, delay and padding play.
        {"padded_joined.mp3", 44100, 2, 80666 + 1152 + 116 * 1152, 4885, 4885},
        // Frames that are all encoder padding: the padding reaches back past
        // the start's cut, and nothing plays.
        {"all_padding.mp3", 24000, 1, 0, 0, 0, 0},
        {"all_padding_one.mp3", 24000, 1, 0, 0, 0, 0},
        // No encoder delay known: libmpg123 still cuts its own 529 samples.
        {"no_lame_tag.mp3", 44100, 2, 116 * 1152 - 529, 3018, 3018},
        {"truncated.mp3", 44100, 2, 0, 1750, 1850},
        // The damage is skipped and the rest plays: the decoder is given the
        // frames the walk counts.
        {"corrupt.mp3", 44100, 2, 0, 2600, 2990},
        // The 48 kHz half plays converted to 44.1 kHz; libmpg123 alone would
        // count its frames at 44.1 kHz (6317 ms). And the other way round.
        // Zeros past the decoder's resync limit: the song plays on after them.
        {"gap_300k.mp3", 44100, 2, 132300, 3000, 3000},
        {"gap_1m.mp3", 44100, 2, 132300, 3000, 3000},
        // The tail of a tag its size leaves out decodes as 4 frames: they
        // count, and cbr.mp3's Info frame, no longer first, plays as a frame.
        {"short_id3v2.mp3", 44100, 2, 121 * 1152, 3160, 3160},
        // No frame size in the headers and no Xing frame: delay and padding stay.
        {"free_format.mp3", 44100, 2, 133632, 3030, 3030},
        {"mixed_rates.mp3", 44100, 2, 0, 5950, 6100},
        {"mixed_rates_down.mp3", 48000, 2, 0, 5950, 6100},
        // 3 + 1.5 + 3 s; each join adds its part's header frame, encoder
        // delay and padding.
        {"joined.mp3", 44100, 2, 0, 7500, 7700},
        {"vbr_noheader_joined.mp3", 44100, 2, 0, 9000, 9180},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        SetUp();
        int infoMs = -2;
        in->GetFileInfo(Fixture(c.file).c_str(), nullptr, &infoMs);
        PlayToEnd(c.file);
        const long long frames = static_cast<long long>(rec.Frames());
        EXPECT_EQ(rec.openRate, c.rate);
        EXPECT_EQ(rec.openChannels, c.channels);
        if (c.samples) {
            EXPECT_EQ(frames, c.samples);
        }
        const long long playedMs = frames * 1000 / c.rate;
        EXPECT_NEAR(in->GetLength(), playedMs, c.lengthSlackMs);
        EXPECT_EQ(infoMs, in->GetLength());
        EXPECT_GE(playedMs, c.minMs);
        EXPECT_LE(playedMs, c.maxMs);
        EXPECT_EQ(TakeSongEnds(window), 0) << "a second end message";
        in->Stop();
    }
}

TEST_F(InMp3Test, TitleComesFromTheTagElseTheFileName) {
    const std::pair<const char*, const char*> cases[] = {
        {"title_v2.mp3", "Ünïcödé ♪ Title"},
        {"title_v1.mp3", "Version One"},
        {"picture.mp3", "Picture Song"},
        {"cbr.mp3", "cbr"},
        {"tönë ♫.mp3", "tönë ♫"},
        {"missing.mp3", "missing"},
    };
    for (const auto& [file, expected] : cases) {
        SCOPED_TRACE(file);
        std::vector<char> title(2048, 'x');
        int length = 0;
        in->GetFileInfo(Fixture(file).c_str(), title.data(), &length);
        EXPECT_STREQ(title.data(), expected);
        if (std::string(file) == "missing.mp3") continue;
        EXPECT_EQ(length, 3000);

        // Null or empty: the song playing.
        ASSERT_EQ(in->Play(Fixture(file).c_str()), 0);
        for (const char* current : {static_cast<const char*>(nullptr), ""}) {
            title.assign(2048, 'x');
            length = 0;
            in->GetFileInfo(current, title.data(), &length);
            EXPECT_STREQ(title.data(), expected);
            EXPECT_EQ(length, 3000);
        }
        in->Stop();
    }
}

// A failed Play returns without waiting on anything and leaves no thread and
// no open output. (The bound only catches a wait: a refusal of random bytes
// resyncs through up to 256 KiB, which takes a while under ThreadSanitizer on
// a busy machine.)
TEST_F(InMp3Test, PlayRefusesWhatItCannotPlay) {
    const int kNotAudio = 1;
    const std::pair<const char*, int> cases[] = {
        {"missing.mp3", -1}, {"folder.mp3", -1}, {"empty.mp3", kNotAudio},
        {"text.mp3", kNotAudio}, {"random.mp3", kNotAudio},
    };
    const int threads = ThreadCount();
    for (const auto& [file, expected] : cases) {
        SCOPED_TRACE(file);
        const auto start = Clock::now();
        EXPECT_EQ(in->Play(Fixture(file).c_str()), expected);
        EXPECT_LT(Seconds(Clock::now() - start), 2.0);
        EXPECT_EQ(rec.opens, 0);
        EXPECT_EQ(ThreadCount(), threads);
        EXPECT_EQ(in->GetOutputTime(), 0);
        in->Stop();
        EXPECT_EQ(rec.closes, 0);
    }
#if !defined(_WIN32)
    // A named pipe is refused before it is opened: opening it would wait
    // for a writer.
    namespace fs = std::filesystem;
    const fs::path pipe = fs::temp_directory_path() / "pipe.mp3";
    fs::remove(pipe);
    ASSERT_EQ(mkfifo(pipe.c_str(), 0600), 0);
    int length = 0;
    in->GetFileInfo(pipe.c_str(), nullptr, &length);
    EXPECT_EQ(length, -1);
    EXPECT_EQ(in->Play(pipe.c_str()), -1);
    EXPECT_EQ(rec.opens, 0);
    fs::remove(pipe);
#endif
    EXPECT_EQ(in->Play(nullptr), -1);
    EXPECT_EQ(in->Play(""), -1);
    EXPECT_FALSE(WaitForSongEnd(window, 50ms));
}

TEST_F(InMp3Test, TalksToOutputAndHostInTheClassicOrder) {
    rec.playing = 1;  // the output still sounds after the last Write
    ASSERT_EQ(in->Play(Fixture("cbr.mp3").c_str()), 0);
    ASSERT_TRUE(WaitUntil([] { return rec.Frames() == 132300; }, 5s));
    {
        std::lock_guard lock(rec.mutex);
        EXPECT_EQ(rec.opens, 1);
        EXPECT_EQ(rec.openBits, 16);
        EXPECT_EQ(rec.openBuffer, -1);
        EXPECT_EQ(rec.openPrebuffer, -1);
        EXPECT_EQ(rec.saInits, 1);
        EXPECT_EQ(rec.saLatency, kFakeLatencyMs);
        EXPECT_EQ(rec.saRate, 44100);
        EXPECT_EQ(rec.vsaRate, 44100);
        EXPECT_EQ(rec.vsaChannels, 2);
        EXPECT_EQ(rec.setInfos, 1);
        EXPECT_EQ(rec.infoBitrate, 128);
        EXPECT_EQ(rec.infoRate, 44);
        EXPECT_EQ(rec.infoChannels, 2);
        EXPECT_EQ(rec.infoSynched, 1);
        // Visualisation data carries the written time at which it is written.
        ASSERT_FALSE(rec.saStamps.empty());
        EXPECT_EQ(rec.saStamps.front(), 0);
        EXPECT_TRUE(std::is_sorted(rec.saStamps.begin(), rec.saStamps.end()));
        EXPECT_GT(rec.saStamps.back(), 2900);
        EXPECT_EQ(rec.vsaCalls, static_cast<int>(rec.saStamps.size()));
        EXPECT_EQ(rec.dspCalls, 0);
    }
    // Everything is written, but the end waits for the output to drain, and
    // the last time stands a while before it: a host polling the time every
    // 10 ms has seen it before it hears of the end.
    EXPECT_FALSE(WaitForSongEnd(window, 150ms));
    rec.playing = 0;
    const auto drained = Clock::now();
    EXPECT_TRUE(WaitForSongEnd(window, 1s));
    EXPECT_GE(Clock::now() - drained, 40ms);
    EXPECT_FALSE(WaitForSongEnd(window, 150ms)) << "the end message came twice";

    in->Stop();
    EXPECT_EQ(rec.closes, 1);
    EXPECT_EQ(rec.saDeInits, 1);
    in->Stop();
    EXPECT_EQ(rec.closes, 1);
    EXPECT_EQ(rec.saDeInits, 1);
}

TEST_F(InMp3Test, ActiveDspMayLengthenEveryBlock) {
    rec.dspActive = true;
    PlayToEnd("cbr.mp3");
    EXPECT_GT(rec.dspCalls, 0);
    EXPECT_EQ(rec.Frames(), 2u * 132300);
}

TEST_F(InMp3Test, StopEndsABlockedSongPromptly) {
    rec.room = 0;
    // A sanitizer's runtime starts a thread of its own at the process's first
    // new thread: let that happen before counting.
    std::thread([] {}).join();
    const int threads = ThreadCount();
    ASSERT_EQ(in->Play(Fixture("cbr.mp3").c_str()), 0);
    EXPECT_EQ(ThreadCount(), threads + 1);
    std::this_thread::sleep_for(50ms);
    const auto start = Clock::now();
    in->Stop();
    EXPECT_LT(Seconds(Clock::now() - start), 0.1);
    EXPECT_EQ(ThreadCount(), threads);
    EXPECT_EQ(rec.closes, 1);
    EXPECT_EQ(TakeSongEnds(window), 0) << "a stopped song does not end";
}

// The seek is sample-accurate: after it comes exactly the rest of the song,
// the very samples an unbroken play gives there.
TEST_F(InMp3Test, SeekLandsOnTheExactSample) {
    PlayToEnd("cbr.mp3");
    const std::vector<short> whole = rec.pcm;
    in->Stop();
    SetUp();

    rec.room = 0;  // hold the decoder before its first block
    ASSERT_EQ(in->Play(Fixture("cbr.mp3").c_str()), 0);
    in->SetOutputTime(1000);
    EXPECT_EQ(in->GetOutputTime(), 1000) << "the seek shows at once";
    rec.room = 1 << 30;
    ASSERT_TRUE(WaitForSongEnd(window, 5s));
    ASSERT_EQ(rec.flushes, std::vector<int>{1000});
    ASSERT_EQ(rec.pcm.size(), whole.size() - 44100 * 2);
    EXPECT_TRUE(std::equal(rec.pcm.begin(), rec.pcm.end(), whole.begin() + 44100 * 2));
}

// Right after a seek the decoder has its bit reservoir and filters primed: no
// step between two samples larger than the song's own steps (a click), and
// the samples within a rounding of an unbroken play's, even where the
// reservoir reaches back many small frames.
TEST_F(InMp3Test, SeekDoesNotClick) {
    const std::pair<const char*, std::vector<int>> cases[] = {
        {"low_mpeg25.mp3", {1125, 2125, 2625, 3125, 3625}},
        {"padded.mp3", {1000, 1790, 1812, 1820}},
    };
    const auto maxStep = [](const std::vector<short>& pcm, int channels, std::size_t frames) {
        int step = 0;
        for (std::size_t i = channels; i < std::min(pcm.size(), frames * channels); ++i)
            step = std::max(step, std::abs(pcm[i] - pcm[i - channels]));
        return step;
    };
    for (const auto& [file, targets] : cases) {
        SetUp();
        PlayToEnd(file);
        const int channels = rec.openChannels;
        const int own = maxStep(rec.pcm, channels, rec.pcm.size());
        const std::vector<short> whole = rec.pcm;
        const int rate = rec.openRate;
        in->Stop();
        for (const int target : targets) {
            SCOPED_TRACE(testing::Message() << file << " at " << target);
            SetUp();
            rec.room = 0;
            ASSERT_EQ(in->Play(Fixture(file).c_str()), 0);
            in->SetOutputTime(target);
            rec.room = 1 << 30;
            ASSERT_TRUE(WaitForSongEnd(window, 5s));
            ASSERT_FALSE(rec.pcm.empty());
            EXPECT_LE(maxStep(rec.pcm, channels, 2304), own + own / 10);
            const std::size_t at = static_cast<std::size_t>(target) * rate / 1000 * channels;
            ASSERT_EQ(rec.pcm.size(), whole.size() - at);
            int off = 0;
            for (std::size_t i = 0; i < std::min<std::size_t>(rec.pcm.size(), 2304 * channels); ++i)
                off = std::max(off, std::abs(rec.pcm[i] - whole[at + i]));
            EXPECT_LE(off, 2) << "unlike an unbroken play";
            in->Stop();
        }
    }
}

// Where the rate changes, libmpg123's own sample count runs in the first
// rate: a seek must still land within a frame of its target, and the time end
// where the song does. The whole of what plays after the seek is counted.
TEST_F(InMp3Test, SeekLandsWithinAFrameWhereTheRateChanges) {
    struct Case {
        const char* file;
        int rate;
        int spf;  // a frame's samples at the output rate, at most
    };
    for (const Case c : {Case{"mixed_rates.mp3", 44100, 1152}, Case{"mixed_rates_down.mp3", 48000, 1254}}) {
        SCOPED_TRACE(c.file);
        SetUp();
        PlayToEnd(c.file);
        const long long whole = static_cast<long long>(rec.Frames());
        const int length = in->GetLength();
        in->Stop();
        ASSERT_GT(length, 5900);
        for (const int target : {0, 500, 2900, 2990, 3050, 3200, 4500, 5500, length - 30}) {
            SCOPED_TRACE(target);
            SetUp();
            rec.room = 0;
            ASSERT_EQ(in->Play(Fixture(c.file).c_str()), 0);
            in->SetOutputTime(target);
            rec.room = 1 << 30;
            ASSERT_TRUE(WaitForSongEnd(window, 5s));
            ASSERT_EQ(rec.flushes, std::vector<int>{target});
            const long long rest = whole - static_cast<long long>(target) * c.rate / 1000;
            EXPECT_NEAR(static_cast<long long>(rec.Frames()), rest, c.spf);
            EXPECT_NEAR(WrittenTime(), length, 1000 * c.spf / c.rate) << "the time ends where the song does";
            in->Stop();
        }
    }
}

// In a joined file past its first header's end, a seek is as exact as
// anywhere, also where that header's padding cuts whole frames; so it is
// just past a long gap, and in a free-format file.
TEST_F(InMp3Test, SeekInAJoinedFileLandsOnTheExactSample) {
    const std::pair<const char*, std::vector<int>> cases[] = {
        {"joined.mp3", {1000, 3010, 5000, 7000}},
        {"padded_joined.mp3", {1000, 1820, 1835, 2500, 4800}},
        {"gap_1m.mp3", {1000, 1500, 1510, 2500}},
        {"short_id3v2.mp3", {50, 1500}},
        {"free_format.mp3", {700, 2900}},
    };
    for (const auto& [file, targets] : cases) {
        SetUp();
        PlayToEnd(file);
        const std::vector<short> whole = rec.pcm;
        in->Stop();
        for (const int target : targets) {
            SCOPED_TRACE(testing::Message() << file << " at " << target);
            SetUp();
            rec.room = 0;
            ASSERT_EQ(in->Play(Fixture(file).c_str()), 0);
            in->SetOutputTime(target);
            rec.room = 1 << 30;
            ASSERT_TRUE(WaitForSongEnd(window, 5s));
            const std::size_t skipped = static_cast<std::size_t>(target) * 441 / 10 * 2;
            ASSERT_EQ(rec.pcm.size(), whole.size() - skipped);
            EXPECT_TRUE(std::equal(rec.pcm.begin(), rec.pcm.end(), whole.begin() + skipped));
            in->Stop();
        }
    }
}

// A song whose middle is something the walk must get past before it knows
// the rest: a hole that reaches 2.25 GiB, beyond a 32-bit file offset (the
// file is sparse where the file system allows, and read where it does not),
// and 128 MB of junk made of false frame headers, each of which the walk
// must look at, which takes longer than Play may. The song plays as the song with
// the middle left out, its length is what plays, and a seek past the middle,
// made at once after Play, lands on the exact sample.
TEST_F(InMp3Test, AudioPastALongMiddleIsMeasuredAndSeeks) {
    namespace fs = std::filesystem;
    std::ifstream source(Fixture("gap_300k.mp3"), std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(source)), std::istreambuf_iterator<char>());
    PlayToEnd("gap_300k.mp3");
    const std::vector<short> whole = rec.pcm;
    const int wholeMs = static_cast<int>(whole.size() / 2 * 1000 / 44100);
    in->Stop();
    const std::size_t gap = bytes.find(std::string(300000, '\0'));
    ASSERT_NE(gap, std::string::npos);

    enum class Middle { Hole, FalseHeaders };
    for (const Middle middle : {Middle::FalseHeaders, Middle::Hole}) {
        SCOPED_TRACE(middle == Middle::Hole ? "a hole to 2.25 GiB" : "128 MB of false frame headers");
        const fs::path song = fs::temp_directory_path() / "long_middle.mp3";
        {
            std::ofstream out(song, std::ios::binary | std::ios::trunc);
            out.write(bytes.data(), static_cast<std::streamsize>(gap));
            if (middle == Middle::FalseHeaders) {
                // MPEG-1 Layer III at 128 kb/s, every 4 bytes: where each one's
                // 417-byte frame would end there is no header (zeros at both
                // ends keep the frames of the audio around from reaching them).
                std::string junk(1 << 20, '\0');
                for (std::size_t i = 0; i < junk.size(); i += 4) junk.replace(i, 4, "\xFF\xFB\x90\x64");
                const std::string zeros(1024, '\0');
                out.write(zeros.data(), static_cast<std::streamsize>(zeros.size()));
                for (int mb = 0; mb < 128; ++mb) out.write(junk.data(), static_cast<std::streamsize>(junk.size()));
                out.write(zeros.data(), static_cast<std::streamsize>(zeros.size()));
            }
        }
        if (middle == Middle::Hole) {
            std::error_code ec;
            fs::resize_file(song, 9ull << 28, ec);
            if (ec) GTEST_SKIP() << "no room for a 2.25 GiB file here: " << ec.message();
        }
        {
            std::ofstream out(song, std::ios::binary | std::ios::app);
            out.write(bytes.data() + gap + 300000, static_cast<std::streamsize>(bytes.size() - gap - 300000));
        }

        SetUp();
        ASSERT_EQ(in->Play(song.string().c_str()), 0);
        ASSERT_TRUE(WaitForSongEnd(window, 60s));
        EXPECT_TRUE(rec.pcm == whole) << rec.pcm.size() << " samples against " << whole.size();
        EXPECT_NEAR(in->GetLength(), wholeMs, 1);
        in->Stop();

        for (const int target : {wholeMs / 2 + 200, wholeMs - 300}) {
            SCOPED_TRACE(testing::Message() << "at " << target);
            // A new time, so that the walk of the last play is not taken
            // for it: Play walks it anew, and stops at its time limit.
            fs::last_write_time(song, fs::last_write_time(song) + 1s);
            SetUp();
            rec.room = 0;
            ASSERT_EQ(in->Play(song.string().c_str()), 0);
            in->SetOutputTime(target);
            rec.room = 1 << 30;
            ASSERT_TRUE(WaitForSongEnd(window, 90s));
            const std::size_t skipped = static_cast<std::size_t>(target) * 441 / 10 * 2;
            ASSERT_EQ(rec.pcm.size(), whole.size() - skipped);
            EXPECT_TRUE(std::equal(rec.pcm.begin(), rec.pcm.end(), whole.begin() + skipped));
            in->Stop();
        }
        fs::remove(song);
    }
}

// A song is measured once per loaded copy: the same file, unchanged in size
// and time, is not walked again, whether the host asked for its length or
// played it before; a changed one is.
TEST_F(InMp3Test, AnUnchangedFileIsMeasuredOnce) {
    namespace fs = std::filesystem;
    const fs::path song = fs::temp_directory_path() / "measured once.mp3";
    fs::copy_file(Fixture("cbr.mp3"), song, fs::copy_options::overwrite_existing);
    const auto stamp = fs::last_write_time(song);
    int infoMs = 0;
    in->GetFileInfo(song.string().c_str(), nullptr, &infoMs);
    EXPECT_EQ(infoMs, 3000);

    // Its second half blanked, size and time kept: the first walk stands.
    const auto bytes = fs::file_size(song);
    {
        std::fstream f(song, std::ios::in | std::ios::out | std::ios::binary);
        f.seekp(static_cast<std::streamoff>(bytes / 2));
        const std::string zeros(bytes - bytes / 2, '\0');
        f.write(zeros.data(), static_cast<std::streamsize>(zeros.size()));
    }
    fs::last_write_time(song, stamp);
    for (int play = 0; play < 2; ++play) {
        ASSERT_EQ(in->Play(song.string().c_str()), 0);
        EXPECT_EQ(in->GetLength(), 3000) << "walked again";
        in->Stop();
    }

    // A new time: walked again, and the length is what is left.
    fs::last_write_time(song, stamp + std::chrono::seconds(2));
    ASSERT_EQ(in->Play(song.string().c_str()), 0);
    EXPECT_GT(in->GetLength(), 1300);
    EXPECT_LT(in->GetLength(), 1700);
    in->Stop();
    fs::remove(song);
}

// A file still being written: the length follows it as the host asks, a
// seek reaches what is there, and the decoder plays on into what was added
// after it reached the end, as an unbroken play of the whole file would.
TEST_F(InMp3Test, AGrowingFileIsFollowed) {
    const GrowingSong growing = GrowingLowMp3("recording.mp3");
    const auto& whole = growing.whole;
    const auto& bytes = growing.bytes;
    const auto& song = growing.path;
    const auto write = [&](std::size_t from, std::size_t to, std::ios::openmode mode) {
        growing.Write(from, to, mode);
    };
    const std::size_t cuts[] = {bytes.size() / 4 + 77, bytes.size() / 2 + 300, bytes.size()};

    SetUp();
    write(0, cuts[0], std::ios::trunc);
    rec.playing = 1;  // the end waits while the output sounds
    ASSERT_EQ(in->Play(song.string().c_str()), 0);
    const int first = in->GetLength();
    EXPECT_NEAR(first, 2000, 60);
    ASSERT_TRUE(WaitUntil([&] { return WrittenTime() >= first; }, 5s));
    // Grown while the decoder waits at its end: it plays on.
    write(cuts[0], cuts[1], std::ios::app);
    // The host asks on and on; the growth is seen within a few asks.
    int second = first;
    EXPECT_TRUE(WaitUntil([&] { return (second = in->GetLength()) != first; }, 2s));
    EXPECT_NEAR(second, 4000, 60);
    ASSERT_TRUE(WaitUntil([&] { return WrittenTime() >= second; }, 5s));
    // Grown again: a seek into the new part lands.
    write(cuts[1], cuts[2], std::ios::app);
    in->SetOutputTime(6000);
    // The decoder may have taken the seek and written on already.
    EXPECT_GE(in->GetOutputTime(), 6000) << "clamped to the old length";
    EXPECT_EQ(in->GetLength(), 8000);
    ASSERT_TRUE(WaitUntil([&] { return rec.Frames() == 2 * 44100u; }, 5s));
    rec.playing = 0;
    ASSERT_TRUE(WaitForSongEnd(window, 5s));
    ASSERT_EQ(rec.Samples(), whole.size() - 6 * 44100 * 2);
    EXPECT_LE(LargestDifferenceFrom(whole, 6 * 44100 * 2), 2);
    in->Stop();

    // Played from its start while it grows, the whole song comes out.
    SetUp();
    write(0, cuts[0], std::ios::trunc);
    rec.playing = 1;
    ASSERT_EQ(in->Play(song.string().c_str()), 0);
    ASSERT_TRUE(WaitUntil([&] { return WrittenTime() >= in->GetLength(); }, 5s));
    write(cuts[0], cuts[2], std::ios::app);
    EXPECT_TRUE(WaitUntil([&] { return in->GetLength() == 8000; }, 2s)) << in->GetLength();
    ASSERT_TRUE(WaitUntil([&] { return rec.Frames() == whole.size() / 2; }, 5s));
    rec.playing = 0;
    ASSERT_TRUE(WaitForSongEnd(window, 5s));
    ASSERT_EQ(rec.Samples(), whole.size());
    EXPECT_LE(LargestDifferenceFrom(whole, 0), 2);
    in->Stop();
    std::filesystem::remove(song);
}

// Seeks into a file that grows between them: each time the host's thread
// walks on over what was added while the decode thread plays on with the walk
// before. The host's thread never looks at what the decode thread replaces
// (ThreadSanitizer watches: nothing here orders the decode thread's work
// before the host's next call), and every seek lands on its sample.
TEST_F(InMp3Test, SeeksWhileTheFileGrowsStepByStepLand) {
    const GrowingSong growing = GrowingLowMp3("growing step by step.mp3");
    const auto& whole = growing.whole;
    const auto& bytes = growing.bytes;
    const auto& song = growing.path;
    const auto write = [&](std::size_t from, std::size_t to, std::ios::openmode mode) {
        growing.Write(from, to, mode);
    };

    SetUp();
    std::size_t written = bytes.size() / 4 + 77;
    write(0, written, std::ios::trunc);
    rec.playing = 1;  // the end waits while the output sounds
    ASSERT_EQ(in->Play(song.string().c_str()), 0);
    ASSERT_TRUE(WaitUntil([&] { return WrittenTime() >= in->GetLength(); }, 5s));
    for (const int step : {1, 2, 3}) {
        const std::size_t to = step == 3 ? bytes.size() : bytes.size() * (step + 1) / 4 + 300 * step;
        write(written, to, std::ios::app);
        written = to;
        in->SetOutputTime(1500 * (step + 1));
        std::this_thread::sleep_for(100ms);
    }
    const std::size_t rest = whole.size() - 6 * 44100 * 2;
    ASSERT_TRUE(WaitUntil([&] { return rec.Frames() * 2 == rest; }, 5s)) << rec.Frames();
    rec.playing = 0;
    ASSERT_TRUE(WaitForSongEnd(window, 5s));
    ASSERT_EQ(rec.Samples(), rest);
    EXPECT_LE(LargestDifferenceFrom(whole, 6 * 44100 * 2), 2);
    EXPECT_EQ(in->GetLength(), 8000);
    in->Stop();
    std::filesystem::remove(song);
}

// A song file that gains hours of audio at once, or is replaced by a long
// one, while it plays: the host's questions are answered within the 100 ms
// they allow each time (the walk over the new frames goes on a slice at a
// time, and on the decode thread), and the length comes to what a measure of
// the whole file gives.
TEST_F(InMp3Test, QuestionsAboutASongThatGainsHoursAreAnsweredAtOnce) {
    namespace fs = std::filesystem;
    // 8 million of the smallest frames (MPEG-2 Layer III at 8 kb/s, 24 kHz,
    // 24 bytes, silent): 53 hours, which takes a walk of a few hundred ms.
    std::string frames(24 * 4096, '\0');
    for (std::size_t i = 0; i < frames.size(); i += 24) frames.replace(i, 4, "\xFF\xF3\x14\xC4");
    const auto writeFrames = [&](const fs::path& file, std::ios::openmode mode) {
        std::ofstream out(file, std::ios::binary | mode);
        for (int i = 0; i < 2048; ++i) out.write(frames.data(), static_cast<std::streamsize>(frames.size()));
    };
    const auto within100ms = [](const char* what, auto&& ask) {
        const auto start = Clock::now();
        ask();
        EXPECT_LT(Clock::now() - start, 100ms) << what;
    };
    const fs::path song = fs::temp_directory_path() / "gains hours.mp3";
    for (const bool replaced : {false, true}) {
        SCOPED_TRACE(replaced ? "replaced by a long song" : "grown by hours");
        SetUp();
        fs::copy_file(Fixture("cbr.mp3"), song, fs::copy_options::overwrite_existing);
        rec.playing = 1;  // the end waits while the output sounds
        ASSERT_EQ(in->Play(song.string().c_str()), 0);
        ASSERT_TRUE(WaitUntil([] { return rec.Frames() == 132300; }, 5s));
        rec.room = 0;  // what the decoder takes on waits for room
        // Rewritten in place (Windows renames nothing over a file that is
        // open), or appended to.
        writeFrames(song, replaced ? std::ios::trunc : std::ios::app);
        // The seek first one time, the length first the other.
        if (replaced) within100ms("SetOutputTime", [&] { in->SetOutputTime(2000); });
        int length = 0;
        const auto asked = Clock::now();
        while (Clock::now() - asked < 20s) {
            within100ms("GetLength", [&] { length = in->GetLength(); });
            within100ms("GetOutputTime", [&] { in->GetOutputTime(); });
            within100ms("GetFileInfo", [&] { in->GetFileInfo(nullptr, nullptr, nullptr); });
            if (length > 3600 * 1000) break;
            std::this_thread::sleep_for(10ms);
        }
        if (!replaced) within100ms("SetOutputTime", [&] { in->SetOutputTime(2000); });
        // The whole file measured anew, as the playlist would.
        int measured = 0;
        in->GetFileInfo(song.string().c_str(), nullptr, &measured);
        EXPECT_GT(measured, 3600 * 1000);
        // (Measured in its own rate, the replacing song's length may round
        // the other way.)
        EXPECT_TRUE(WaitUntil([&] { return std::abs(in->GetLength() - measured) <= 1; }, 20s))
            << in->GetLength() << " against " << measured;
        in->Stop();
    }
    fs::remove(song);
}

// The output may take back the room CanWrite promised (a pause or a flush on
// another thread): the block it refuses is offered again, never lost.
TEST_F(InMp3Test, ARefusedBlockIsOfferedAgain) {
    PlayToEnd("cbr.mp3");
    const std::vector<short> whole = rec.pcm;
    in->Stop();
    SetUp();
    rec.refuseEvery = 3;
    PlayToEnd("cbr.mp3");
    EXPECT_GE(rec.writes, 30) << "three seconds come in blocks of about 0.1 s, every third refused once";
    EXPECT_EQ(rec.pcm, whole);
}

// A file cut short while it plays: the seek beyond its new end finds nothing,
// and the song ends.
TEST_F(InMp3Test, AFileCutShortWhilePlayingEnds) {
    namespace fs = std::filesystem;
    const fs::path song = fs::temp_directory_path() / "cut short.mp3";
    fs::copy_file(Fixture("cbr.mp3"), song, fs::copy_options::overwrite_existing);
    rec.room = 0;
    ASSERT_EQ(in->Play(song.string().c_str()), 0);
    fs::resize_file(song, fs::file_size(song) / 3);
    in->SetOutputTime(2500);
    rec.room = 1 << 30;
    EXPECT_TRUE(WaitForSongEnd(window, 2s));
    EXPECT_LT(rec.Frames(), 44100u);
    in->Stop();
    fs::remove(song);
}

TEST_F(InMp3Test, SeekPastTheEndEndsTheSong) {
    rec.room = 0;
    ASSERT_EQ(in->Play(Fixture("cbr.mp3").c_str()), 0);
    in->SetOutputTime(60000);
    EXPECT_EQ(in->GetOutputTime(), 3000) << "the time never shows past the end";
    rec.room = 1 << 30;
    ASSERT_TRUE(WaitForSongEnd(window, 2s));
    EXPECT_EQ(rec.flushes, std::vector<int>{3000});
    EXPECT_EQ(rec.Frames(), 0u);
    EXPECT_FALSE(WaitForSongEnd(window, 100ms));
}

// The bit rate the host is told is that of the audio: a picture in the tag
// weighs nothing.
TEST_F(InMp3Test, BitrateIsTheAudios) {
    int vbr = 0;
    for (const char* file : {"cbr.mp3", "picture.mp3", "vbr.mp3", "vbr_picture.mp3"}) {
        SCOPED_TRACE(file);
        SetUp();
        ASSERT_EQ(in->Play(Fixture(file).c_str()), 0);
        int bitrate;
        {
            std::lock_guard lock(rec.mutex);
            ASSERT_EQ(rec.setInfos, 1);
            bitrate = rec.infoBitrate;
        }
        in->Stop();
        if (std::string(file) == "vbr.mp3") vbr = bitrate;
        if (std::string(file) == "vbr_picture.mp3") {
            EXPECT_EQ(bitrate, vbr);
        } else if (vbr == 0) {
            EXPECT_EQ(bitrate, 128);
        }
    }
    // lame -V2 on a pure tone: far below its 190 kb/s on music, above 32.
    EXPECT_GT(vbr, 32);
    EXPECT_LT(vbr, 200);
}

// A decoder held by a full output must sleep, whatever the host changes: an
// equalizer change once kept it spinning until the output had room.
TEST_F(InMp3Test, EqualizerChangeWhileBlockedCostsNoCpu) {
    rec.room = 0;
    ASSERT_EQ(in->Play(Fixture("cbr.mp3").c_str()), 0);
    std::this_thread::sleep_for(50ms);
    char bands[10] = {10, 20, 30, 40, 50, 60, 50, 40, 30, 20};
    const double before = ProcessCpuSeconds();
    in->EQSet(1, bands, 31);
    std::this_thread::sleep_for(300ms);
    EXPECT_LT(ProcessCpuSeconds() - before, 0.05) << "the decode thread spins";
    // The change still reaches the audio that follows.
    rec.room = 1 << 30;
    ASSERT_TRUE(WaitForSongEnd(window, 5s));
    EXPECT_EQ(rec.Frames(), 132300u);
}

TEST_F(InMp3Test, PauseVolumeAndPanGoToTheOutput) {
    EXPECT_EQ(in->IsPaused(), 0);
    ASSERT_EQ(in->Play(Fixture("cbr.mp3").c_str()), 0);
    in->Pause();
    EXPECT_EQ(in->IsPaused(), 1);
    in->UnPause();
    EXPECT_EQ(in->IsPaused(), 0);
    in->Pause();
    in->SetVolume(77);
    in->SetPan(-20);
    {
        std::lock_guard lock(rec.mutex);
        EXPECT_EQ(rec.pauses, (std::vector<int>{1, 0, 1}));
        EXPECT_EQ(rec.volume, 77);
        EXPECT_EQ(rec.pan, -20);
    }
    in->Stop();
    EXPECT_EQ(in->IsPaused(), 0);
}

// The host's equalizer: 63 is -12 dB, on the bands or on the preamp.
TEST_F(InMp3Test, EqualizerShapesTheLevel) {
    PlayToEnd("cbr.mp3");
    const double flat = Rms(rec.pcm);
    in->Stop();
    ASSERT_GT(flat, 1000);

    struct Case {
        int on, band, preamp;
        double ratio;
    };
    for (const Case c : {Case{1, 63, 31, 0.251}, Case{1, 31, 63, 0.251}, Case{0, 63, 63, 1.0}}) {
        SCOPED_TRACE(testing::Message() << "on " << c.on << " bands " << c.band << " preamp " << c.preamp);
        SetUp();
        char bands[10];
        std::fill(std::begin(bands), std::end(bands), static_cast<char>(c.band));
        in->EQSet(c.on, bands, c.preamp);
        PlayToEnd("cbr.mp3");
        EXPECT_NEAR(Rms(rec.pcm) / flat, c.ratio, 0.02);
        in->Stop();
    }
}

}  // namespace
