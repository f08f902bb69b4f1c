// The console with the real plug-ins, heard through a PulseAudio null sink:
// slots initialised through their Init buttons play their own songs, stop
// alone, and replay or clear at their end.
#include <QElapsedTimer>
#include <QFileDialog>
#include <QListWidget>
#include <QTest>
#include <QStatusBar>
#include <QTimer>

#include "ConsoleTestSupport.h"
#include "SoundRecording.h"

namespace {

using namespace soundtest;

QString Song(const char* name) { return QString::fromUtf8(ORVALO_CONSOLE_SONG_DIR "/") + QString::fromUtf8(name); }

class ConsoleSoundTest : public PlayerFixture {
protected:
    void SetUp() override {
        if (!std::getenv("PULSE_SERVER"))
            GTEST_SKIP() << "PULSE_SERVER is not set: no sound server to play into";
        sink = std::make_unique<NullSink>();
        ASSERT_TRUE(sink->Ok()) << "could not make a null sink";
        PlayerFixture::SetUp();
    }
    void TearDown() override {
        recorder.Stop();
        PlayerFixture::TearDown();
        sink.reset();
    }

    void StartRecording() {
        ASSERT_TRUE(recorder.Start(sink->Monitor(), (TestTmpDir() / "recording.wav").string()));
    }


    int OutputTime(TPlayerNumber N) const { return Channels.Players[N].OutModule->GetOutputTime(); }

    std::unique_ptr<NullSink> sink;
    Recorder recorder;
};

}  // namespace

TEST_F(ConsoleSoundTest, TwoSlotsPlayTheirOwnSongsAndOneStopsAlone) {
    Init(1, Song("low.mp3"));
    Init(2, Song("high.mp3"));
    ASSERT_TRUE(Channels.Loaded[1] && Channels.Loaded[2]) << form->StatusBar1->currentMessage().toStdString();
    EXPECT_EQ(Channels.Players[1].LengthText, "0:08");
    EXPECT_EQ(form->SongTime->text(), "0:00/0:08");

    StartRecording();
    form->PlayN[1]->click();
    form->PlayN[2]->click();
    RunFor(1500);
    Recording both = recorder.Stop();
    const auto bothLeft = Tail(both.left, 1.0);
    EXPECT_NEAR(Amplitude(bothLeft, 330), 0.3, 0.03);
    EXPECT_NEAR(Amplitude(bothLeft, 470), 0.3, 0.03);
    // The monitor shows both running.
    EXPECT_EQ(form->SongTimeN[1]->text(), "0:01/0:08");
    EXPECT_EQ(form->SongTimeN[2]->text(), "0:01/0:08");
    EXPECT_GT(form->LengthBar->Position(), 10);

    form->StopN[1]->click();
    RunFor(500);  // what was on its way to the sink has gone
    StartRecording();
    RunFor(1000);
    const Recording one = recorder.Stop();
    const auto oneLeft = Tail(one.left, 0.8);
    EXPECT_LT(Amplitude(oneLeft, 330), 0.003);
    EXPECT_NEAR(Amplitude(oneLeft, 470), 0.3, 0.03);
    EXPECT_EQ(form->SongTimeN[1]->text(), "0:00/0:08");
    EXPECT_EQ(form->LengthBar->Position(), 0);
}

TEST_F(ConsoleSoundTest, ASongWithANonAsciiNamePlays) {
    Init(4, Song("tönë ♫.mp3"));
    ASSERT_TRUE(Channels.Loaded[4]) << form->StatusBar1->currentMessage().toStdString();
    EXPECT_EQ(Channels.Players[4].LengthText, "0:03");
    StartRecording();
    form->CurPlay->click();
    RunFor(1200);
    const Recording r = recorder.Stop();
    EXPECT_NEAR(Amplitude(Tail(r.left, 0.8), 440), 0.5, 0.05);
}

TEST_F(ConsoleSoundTest, APlayListTrackDoubleClickedIsHeardAfterPlay) {
    form->show();
    playList->OpenDialog1.PromptFiles = [](QFileDialog&) {
        return QStringList{Song("low.mp3"), Song("high.mp3")};
    };
    form->OpenMP31->trigger();
    QListWidget* list = playList->ListView1;
    ASSERT_EQ(list->count(), 2);
    ASSERT_TRUE(WaitUntil([&] { return playList->Pending() == 0; }, 10000));

    const QPoint high = list->visualItemRect(list->item(1)).center();
    QTest::mouseClick(list->viewport(), Qt::LeftButton, Qt::NoModifier, high);
    QTest::mouseDClick(list->viewport(), Qt::LeftButton, Qt::NoModifier, high);
    ASSERT_TRUE(Channels.Loaded[1]) << form->StatusBar1->currentMessage().toStdString();
    EXPECT_EQ(form->SongTime->text(), "0:00/0:08");

    StartRecording();
    form->CurPlay->click();
    RunFor(1200);
    const Recording r = recorder.Stop();
    const auto left = Tail(r.left, 0.8);
    EXPECT_NEAR(Amplitude(left, 470), 0.3, 0.03);
    EXPECT_LT(Amplitude(left, 330), 0.003);
}

// The end message goes from in_mp3's own thread to the slot's panel window
// and through the hook the console installed, nothing in between: the song
// is heard to its end and from its beginning again, twice.
TEST_F(ConsoleSoundTest, ReplayCurrentPlaysTheSongAgainAtItsEnd) {
    Init(1, Song("two_seconds.mp3"));
    ASSERT_TRUE(Channels.Loaded[1]);
    form->ReplayRadioGroup->SetItemIndex(2);

    form->CurPlay->click();
    for (int end = 1; end <= 2; ++end) {
        SCOPED_TRACE(end);
        EXPECT_TRUE(WaitUntil([&] { return OutputTime(1) > 1800; }, 4000));
        EXPECT_TRUE(WaitUntil([&] { return OutputTime(1) > 0 && OutputTime(1) < 1000; }, 3000))
            << "not replayed";
    }
    StartRecording();
    RunFor(600);
    const Recording r = recorder.Stop();
    EXPECT_NEAR(Amplitude(Tail(r.left, 0.4), 600), 0.3, 0.03);
}

TEST_F(ConsoleSoundTest, NoReplayStopsTheSongAndClearsTheDisplays) {
    Init(1, Song("two_seconds.mp3"));
    ASSERT_TRUE(Channels.Loaded[1]);
    form->ReplayRadioGroup->SetItemIndex(0);
    int ends = 0;
    WatchMessages([&](const MSG& msg) { ends += msg.message == kSongEndMessage; });

    form->CurPlay->click();
    ASSERT_TRUE(WaitUntil([&] { return ends == 1; }, 5000));
    RunFor(300);
    EXPECT_EQ(Channels.Players[1].OutModule->IsPlaying(), 0);
    EXPECT_EQ(form->LengthBar->Position(), 0);
    EXPECT_TRUE(form->SongTime->text().startsWith("0:00/")) << form->SongTime->text().toStdString();
    const int stoppedAt = OutputTime(1);
    RunFor(500);
    EXPECT_EQ(OutputTime(1), stoppedAt);
    EXPECT_EQ(ends, 1);
}

// The sound server dies under three playing slots: the console goes on
// answering, the songs play on (the output carries them on its null sink),
// a song still replays at its end; a server that is back is used again by
// the next Play.
TEST_F(ConsoleSoundTest, TheSoundServerDiesUnderThreePlayingSlots) {
    auto server = std::make_unique<PrivatePulse>();
    ASSERT_TRUE(server->Start()) << "the private PulseAudio did not start";
    server->UseForStreams();

    Init(1, Song("two_seconds.mp3"));
    Init(2, Song("high.mp3"));
    Init(3, Song("low.mp3"));
    ASSERT_TRUE(Channels.Loaded[1] && Channels.Loaded[2] && Channels.Loaded[3]);
    form->ReplayRadioGroup->SetItemIndex(2);
    for (TPlayerNumber n = 1; n <= 3; ++n) form->PlayN[n]->click();
    RunFor(500);

    server->Kill();
    const int before2 = OutputTime(2), before3 = OutputTime(3);
    // The GUI thread answers all along: the longest wait for a 10 ms timer.
    QElapsedTimer sinceTick;
    qint64 longestGap = 0;
    QTimer probe;
    QObject::connect(&probe, &QTimer::timeout, [&] {
        longestGap = std::max(longestGap, sinceTick.restart());
    });
    sinceTick.start();
    probe.start(10);
    // Slot 1's two seconds end and start again on the null sink.
    EXPECT_TRUE(WaitUntil([&] { return OutputTime(1) > 1800; }, 4000)) << "slot 1 never came to its end";
    EXPECT_TRUE(WaitUntil([&] { return OutputTime(1) > 0 && OutputTime(1) < 1500; }, 2000))
        << "not replayed";
    RunFor(1000);
    probe.stop();
    std::printf("  longest wait of the GUI thread after the server died: %lld ms\n",
                static_cast<long long>(longestGap));
    EXPECT_LT(longestGap, 1000);
    EXPECT_GT(OutputTime(2) - before2, 1500) << "slot 2 stopped with the server";
    EXPECT_GT(OutputTime(3) - before3, 1500) << "slot 3 stopped with the server";
    // The panel shows the time of one tick: bracket it by reading the output
    // time just before and just after a tick of our own.
    const int beforeTick = OutputTime(2);
    form->Timer1Timer();
    const int afterTick = OutputTime(2);
    const QString shown = form->SongTimeN[2]->text().section(u'/', 0, 0);
    EXPECT_TRUE(shown == QString::fromStdString(FormatSongTime(beforeTick)) ||
                shown == QString::fromStdString(FormatSongTime(afterTick)))
        << shown.toStdString() << " for an output time of " << beforeTick << "-" << afterTick
        << " ms";

    // The server is back: slot 2's next Play sounds on it.
    ASSERT_TRUE(server->Start()) << server->Log();
    form->StopN[2]->click();
    Recorder recorder;
    ASSERT_TRUE(recorder.Start("out.monitor", (TestTmpDir() / "back.wav").string()));
    form->PlayN[2]->click();
    RunFor(1200);
    const Recording r = recorder.Stop();
    EXPECT_NEAR(Amplitude(Tail(r.left, 0.8), 470), 0.3, 0.03);

    for (TPlayerNumber n = 1; n <= 3; ++n) UnloadPlayer(Channels, n);
}
