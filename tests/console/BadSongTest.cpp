// Songs that are not what they claim, picked through the Init buttons and
// played, with the real plug-ins on their paced null sink: each ends in a
// status line or plays what it can, the slot is never left half-loaded, the
// GUI thread is held no longer than an open may take, and another slot plays
// on meanwhile.
#include <QElapsedTimer>
#include <QStatusBar>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <random>

#include "ConsoleTestSupport.h"

namespace fs = std::filesystem;

namespace {

QString Song(const char* name) {
    return QString::fromUtf8(ORVALO_CONSOLE_SONG_DIR "/") + QString::fromUtf8(name);
}

void WriteBytes(const fs::path& path, std::size_t count, unsigned seed) {
    std::mt19937 random(seed);
    std::ofstream out(path, std::ios::binary);
    std::vector<char> chunk(1 << 16);
    for (std::size_t left = count; left > 0;) {
        for (char& c : chunk) c = static_cast<char>(random());
        const std::size_t n = std::min(left, chunk.size());
        out.write(chunk.data(), static_cast<std::streamsize>(n));
        left -= n;
    }
}

class BadSongTest : public PlayerFixture {
protected:
    void SetUp() override {
        PlayerFixture::SetUp();
        if (HasFatalFailure()) return;
        songs = TestTmpDir() / "songs";
        fs::create_directory(songs);
        // Slot 1 plays a good song all along.
        Init(1, Song("low.mp3"));
        ASSERT_TRUE(Channels.Loaded[1]);
        form->PlayN[1]->click();
    }

    int Played(TPlayerNumber N) const { return Channels.Players[N].OutModule->GetOutputTime(); }

    // Initialises slot 2 with path and returns how long the GUI thread was held.
    double InitTimed(const QString& path) {
        QElapsedTimer held;
        held.start();
        Init(2, path);
        return held.nsecsElapsed() / 1e6;
    }

    fs::path songs;
};

}  // namespace

TEST_F(BadSongTest, EachEndsInAStatusLineOrPlaysAndTheOtherSlotPlaysOn) {
    const fs::path good = Song("low.mp3").toStdString();
    const auto size = fs::file_size(good);
    struct Case {
        const char* name;
        std::function<void(const fs::path&)> make;
        bool plays;
        const char* reason = "";  // when it does not
    };
    const Case cases[] = {
        {"empty.mp3", [](const fs::path& p) { std::ofstream{p}; }, false, ": not an MP3 song"},
        {"text.mp3",
         [](const fs::path& p) {
             std::ofstream out(p);
             for (int i = 0; i < 200; ++i) out << "This is a text file, not a song.\n";
         },
         false, ": not an MP3 song"},
        {"truncated.mp3",
         [&](const fs::path& p) {
             fs::copy_file(good, p);
             fs::resize_file(p, size * 4 / 10);
         },
         true},
        {"random.mp3", [](const fs::path& p) { WriteBytes(p, 65536, 1); }, false, ": not an MP3 song"},
        {"junk-20MB.mp3", [](const fs::path& p) { WriteBytes(p, 20 << 20, 2); }, false, ": not an MP3 song"},
        {"tag-only.mp3",
         [](const fs::path& p) {
             // An ID3v2.3 tag with one title frame, and nothing after it.
             std::ofstream out(p, std::ios::binary);
             const char title[] = "\x03Just a tag";
             const int frame = 10 + sizeof title - 1;
             out.write("ID3\x03\x00\x00\x00\x00\x00", 9);
             out.put(static_cast<char>(frame));
             out.write("TIT2\x00\x00\x00", 7);
             out.put(static_cast<char>(sizeof title - 1));
             out.write("\x00\x00", 2);
             out.write(title, sizeof title - 1);
         },
         false, ": not an MP3 song"},
        {"folder.mp3", [](const fs::path& p) { fs::create_directory(p); }, false, ": no such file"},
        {"pipe.mp3", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }, false,
         ": not a regular file"},
        {"tönë ♫.mp3", [&](const fs::path& p) { fs::copy_file(good, p); }, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path path = songs / fs::u8path(c.name);
        c.make(path);
        const int before = Played(1);
        const QStringList controls = StateOf(form.get());

        const double held = InitTimed(QString::fromStdString(path.string()));

        std::printf("  %-16s GUI held %7.1f ms\n", c.name, held);
        EXPECT_LT(held, kOpenSongTimeoutMs + 2000.0);
        const QString status = form->StatusBar1->currentMessage();
        if (c.plays) {
            EXPECT_TRUE(Channels.Loaded[2]) << status.toStdString();
            EXPECT_EQ(status, "");
            form->PlayN[2]->click();
            EXPECT_TRUE(WaitUntil([&] { return Played(2) > 300; }));
            form->StopN[2]->click();
        } else {
            // With the reason the input plug-in gave.
            EXPECT_EQ(status, QStringLiteral("Player 2: cannot play ") + QString::fromStdString(c.name) +
                                  QString::fromLatin1(c.reason));
            EXPECT_FALSE(Channels.Loaded[2]);
            EXPECT_EQ(Channels.Players[2].LengthText, "");
            // Slot 2 is left without a song, whatever it held before; every
            // other control is as it was.
            const auto others = [](QStringList lines) {
                lines.removeIf([](const QString& line) {
                    return line.startsWith("SongTime2 ") || line.startsWith("Play2 ") ||
                           line.startsWith("Stop2 ");
                });
                return lines;
            };
            EXPECT_EQ(others(StateOf(form.get())), others(controls));
            EXPECT_EQ(form->SongTimeN[2]->text(), "0:00/0:00");
            EXPECT_FALSE(form->PlayN[2]->isEnabled());
            EXPECT_FALSE(form->StopN[2]->isEnabled());
        }
        EXPECT_TRUE(WaitUntil([&] { return Played(1) > before; })) << "slot 1 stopped";
        EXPECT_EQ(Channels.Players[1].OutModule->IsPlaying(), 1);
    }
}

TEST_F(BadSongTest, ASongDeletedBeforeItOpensOrWhileItPlays) {
    // Deleted between the dialog and the open.
    const fs::path gone = songs / "gone.mp3";
    fs::copy_file(Song("low.mp3").toStdString(), gone);
    form->OpenDialog1.Prompt = [&](QFileDialog&) {
        fs::remove(gone);
        return std::optional<QString>(QString::fromStdString(gone.string()));
    };
    form->InitPlayerN[2]->click();
    EXPECT_EQ(form->StatusBar1->currentMessage(), "Player 2: cannot play gone.mp3: no such file");
    EXPECT_FALSE(Channels.Loaded[2]);

    // Deleted while it plays: what is open plays on; the next Play says so.
    const fs::path doomed = songs / "doomed.mp3";
    fs::copy_file(Song("two_seconds.mp3").toStdString(), doomed);
    Init(3, QString::fromStdString(doomed.string()));
    ASSERT_TRUE(Channels.Loaded[3]);
    form->PlayN[3]->click();
    ASSERT_TRUE(WaitUntil([&] { return Played(3) > 200; }));
    fs::remove(doomed);
    EXPECT_TRUE(WaitUntil([&] { return Played(3) > 1500; }));
    form->PlayN[3]->click();
    EXPECT_EQ(form->StatusBar1->currentMessage(), "Player 3: cannot play doomed.mp3: no such file");
    EXPECT_FALSE(Channels.Players[3].Active);
    EXPECT_TRUE(Channels.Loaded[3]);
    EXPECT_EQ(Channels.Players[1].OutModule->IsPlaying(), 1);
}

TEST_F(BadSongTest, AnUnreadableSong) {
    if (geteuid() == 0) GTEST_SKIP() << "root reads every file";
    const fs::path locked = songs / "locked.mp3";
    fs::copy_file(Song("low.mp3").toStdString(), locked);
    chmod(locked.c_str(), 0);
    InitTimed(QString::fromStdString(locked.string()));
    EXPECT_EQ(form->StatusBar1->currentMessage(), "Player 2: cannot play locked.mp3: cannot open it");
    EXPECT_FALSE(Channels.Loaded[2]);
}
