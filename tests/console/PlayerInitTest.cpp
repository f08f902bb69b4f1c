// Initialising slots through their Init buttons, against the test plug-ins.
#include <QFileInfo>
#include <QStatusBar>

#include <fstream>

#include <sys/stat.h>
#if !defined(_WIN32)
#include <unistd.h>
#endif

#include "ConsoleTestSupport.h"

namespace fs = std::filesystem;

namespace {

using Calls_ = std::vector<std::string>;

class PlayerInitTest : public PlayerFixture {
protected:
    // The main form's status line; an empty string means no failure is being reported.
    QString Status() const { return form->StatusBar1->currentMessage(); }

    // Which per-slot buttons are enabled, as "P1 S1 P3 S3 ...".
    QString EnabledSlotButtons() const {
        QStringList on;
        // Slots 1 to 8 are read in order, with each slot's Play before its Stop, so the joined
        // text is fixed: slots 3 and 6 give "P3 S3 P6 S6".
        for (int n = 1; n <= 8; ++n) {
            if (form->PlayN[n]->isEnabled()) on << QStringLiteral("P%1").arg(n);
            if (form->StopN[n]->isEnabled()) on << QStringLiteral("S%1").arg(n);
        }
        return on.join(u' ');
    }
    bool CurrentButtonsEnabled() const {
        // True only when all three current-player buttons are on; a false result does not tell
        // which of them is off.
        return form->CurPlay->isEnabled() && form->CurStop->isEnabled() && form->CurPause->isEnabled();
    }
};

}  // namespace

TEST_F(PlayerInitTest, FirstInitialisationMakesTheSlotCurrentAndBringsItsControlsAlive) {
    // Set before the first Init so the new slot opens at 200, which is the last call checked
    // below.
    form->VolumeBar->SetPosition(200);
    // A stale line placed here so that the success can be seen to clear it.
    form->StatusBar1->showMessage("an earlier failure");

    Init(3);

    EXPECT_EQ(CurrentPlayer, 3);
    EXPECT_EQ(form->SelCurPlayer->Value(), 3);
    EXPECT_TRUE(CurrentButtonsEnabled());
    EXPECT_EQ(form->SongTime->text(), "0:00/3:00");
    EXPECT_EQ(form->LengthBar->Position(), 0);
    EXPECT_EQ(EnabledSlotButtons(), "P3 S3");
    EXPECT_EQ(Status(), "");
    EXPECT_EQ(form->OpenDialog1.FileName, "");  // the next dialog starts without one

    const TPlayer& p = Channels.Players[3];
    EXPECT_TRUE(Channels.Loaded[3]);
    EXPECT_TRUE(p.Active);
    EXPECT_EQ(p.LengthText, "3:00");
    EXPECT_EQ(p.InModule->hMainWindow, form->PanelWindow(3));
    EXPECT_EQ(p.OutModule->hMainWindow, form->PanelWindow(3));
    EXPECT_NE(p.InModule->SetInfo, nullptr);
    EXPECT_NE(p.InModule->dsp_dosamples, nullptr);
    EXPECT_NE(p.InModule->VSAAdd, nullptr);

    // Opened muted, measured, stopped, then at the volume bar's position.
    const Calls_ calls = Calls(3);
    // Calls before the first out.IsPlaying are skipped; from there the song is opened muted,
    // played, paused once the output time is read, measured, stopped, and only then given the
    // bar's volume.
    const auto open = std::find(calls.begin(), calls.end(), "out.IsPlaying");
    ASSERT_NE(open, calls.end());
    EXPECT_EQ(Calls_(open, calls.end()),
              (Calls_{"out.IsPlaying", "out.SetVolume(0)", "in.Play(/songs/a.mp3)", "out.GetOutputTime",
                      "in.Pause", "in.GetLength", "in.Stop", "out.SetVolume(200)"}));
}

TEST_F(PlayerInitTest, AnotherSlotOpensAtTheBarsVolumeAndLeavesTheCurrentPanelAlone) {
    Init(3);
    // The bar move belongs to current slot 3, yet slot 6 is opened at 77 without becoming current.
    form->VolumeBar->SetPosition(77);  // slot 3's volume
    // 61000 ms is 61 s, which shows as "1:01".
    SetScript(6, [](testplugins::Script& s) { s.length = 61000; });
    const QStringList currentPanel = StateOf(form->CurrentPlayerGroupBox);
    const QString songTime = form->SongTime->text();
    // Reading slot 6's calls here lets the back() below see only what this Init asked.
    Calls(6);

    Init(6, "/songs/b.mp3");

    EXPECT_EQ(CurrentPlayer, 3);
    EXPECT_EQ(form->SelCurPlayer->Value(), 3);
    EXPECT_EQ(StateOf(form->CurrentPlayerGroupBox), currentPanel);
    EXPECT_EQ(form->SongTime->text(), songTime);
    EXPECT_EQ(EnabledSlotButtons(), "P3 S3 P6 S6");
    EXPECT_EQ(Channels.Players[6].LengthText, "1:01");
    EXPECT_EQ(Calls(6).back(), "out.SetVolume(77)");
    EXPECT_EQ(Channels.Players[6].InModule->hMainWindow, form->PanelWindow(6));
    EXPECT_NE(form->PanelWindow(6), form->PanelWindow(3));
}

TEST_F(PlayerInitTest, InitCurrentTakesTheSlotTheNumberBoxShows) {
    // With no slot loaded, the number box moves but CurrentPlayer stays 0; Init(0) presses
    // Init-current, which takes the box's 4.
    form->SelCurPlayer->SetValue(4);  // no current player yet: only a number
    EXPECT_EQ(CurrentPlayer, 0);
    Init(0);
    EXPECT_EQ(CurrentPlayer, 4);
    EXPECT_TRUE(Channels.Loaded[4]);

    // Stepped to an empty slot, which becomes current; InitCurrent fills it.
    form->SelCurPlayer->SetValue(5);
    EXPECT_EQ(CurrentPlayer, 5);
    EXPECT_FALSE(CurrentButtonsEnabled());
    // 75000 ms is 75 s, which shows as "1:15" in SongTime.
    SetScript(5, [](testplugins::Script& s) { s.length = 75000; });
    Init(0, "/songs/b.mp3");
    EXPECT_TRUE(Channels.Loaded[5]);
    EXPECT_TRUE(CurrentButtonsEnabled());
    EXPECT_EQ(form->SongTime->text(), "0:00/1:15");
}

TEST_F(PlayerInitTest, CancelChangesNothingEvenForAPlayingSlot) {
    Init(2);
    form->PlayN[2]->click();
    // The script reports the slot as playing, so a Stop would be due if the dialog were not
    // cancelled.
    SetScript(2, [](testplugins::Script& s) { s.isPlaying = 1; });
    Calls(2);
    // A snapshot of the whole form, compared after the cancelled dialog.
    const QStringList before = StateOf(form.get());

    Pick(std::nullopt);
    form->InitPlayerN[2]->click();

    EXPECT_EQ(Calls(2), Calls_{});
    EXPECT_EQ(StateOf(form.get()), before);
    EXPECT_TRUE(Channels.Loaded[2]);
    EXPECT_TRUE(Channels.Players[2].Active);
}

TEST_F(PlayerInitTest, InitialisingALoadedSlotReplacesItsSong) {
    Init(5);
    SetScript(5, [](testplugins::Script& s) {
        s.isPlaying = 1;
        s.length = 61000;
    });
    Calls(5);

    Init(5, "/songs/b.mp3");

    const Calls_ calls = Calls(5);
    ASSERT_GE(calls.size(), 4u);
    // The old song is stopped and both old plug-ins quit, in that order, before anything of the
    // new song.
    EXPECT_EQ(Calls_(calls.begin(), calls.begin() + 4),
              (Calls_{"out.IsPlaying", "in.Stop", "in.Quit", "out.Quit"}));
    EXPECT_NE(std::find(calls.begin(), calls.end(), "in.Play(/songs/b.mp3)"), calls.end());
    EXPECT_EQ(Channels.Players[5].FileName, "/songs/b.mp3");
    EXPECT_EQ(Channels.Players[5].LengthText, "1:01");
    EXPECT_EQ(form->SongTime->text(), "0:00/1:01");
}

// Each failure leaves the slot not loaded and every control as it was, and
// says on the status line which slot and what; the next success clears it.
TEST_F(PlayerInitTest, AFailedInitialisationSaysWhyAndChangesNoControl) {
    // The plug-in copies' folder; slot paths are appended to it directly, as in
    // "Player2/missing.dll".
    const std::string temp = TempDir();
    struct Case {
        const char* what;
        std::function<void()> arrange;
        QString status;  // the line starts with this
    };
    const Case cases[] = {
#if defined(_WIN32)  // the system's reason alone
        {"input plug-in missing", [] { InPluginName = "missing.dll"; },
         "Player 2: cannot load missing.dll: "},
#else  // the loader's reason names the copy
        {"input plug-in missing", [] { InPluginName = "missing.dll"; },
         "Player 2: cannot load missing.dll: " + QString::fromStdString(temp) +
             "Player2/missing.dll: "},
#endif
        {"input plug-in without its export", [] { InPluginName = "no_export.dll"; },
         "Player 2: cannot load no_export.dll: "},
        {"output plug-in without a module record",
         [this] { SetScript(2, [](testplugins::Script& s) { s.nullOutRecord = true; }); },
         "Player 2: cannot load out_ds.dll: it gives no module record"},
        {"song that does not play",
         [this] { SetScript(2, [](testplugins::Script& s) { s.playResult = -1; }); },
         "Player 2: cannot play bad song.mp3: "},
#if !defined(_WIN32)  // the POSIX side's check; Windows' folder is the user's own
        {"temporary folder others can write into", [&] { chmod(temp.c_str(), 0777); },
         "Player 2: no private temporary folder for the plug-ins"},
#endif
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // After each restart, slot 6 is the first one loaded, so it is current, and its panel must
        // survive the failure of slot 2.
        Init(6);  // the current player, whose panel must stay as it is
        ASSERT_TRUE(Channels.Loaded[6]);
        const QStringList before = StateOf(form.get());
        // Arranged after the snapshot so that the snapshot holds the good state.
        c.arrange();

        Init(2, "/songs/bad song.mp3");

        // A reason follows where the line ends in ": ".
        EXPECT_TRUE(Status().startsWith(c.status)) << Status().toStdString();
        // The line is longer than the expected text exactly when that text ends in ": ". A "cannot
        // play bad song.mp3: " line needs a reason after it, while "it gives no module record"
        // must be the whole line.
        EXPECT_EQ(Status().size() > c.status.size(), c.status.endsWith(": ")) << Status().toStdString();
        EXPECT_FALSE(Channels.Loaded[2]);
        EXPECT_EQ(Channels.Players[2].LengthText, "");
        EXPECT_EQ(StateOf(form.get()), before);

        // The plug-in name and the folder's owner-only mode are put back before the success check,
        // or it and the next round would fail too.
        InPluginName = "in_mp3.dll";
#if !defined(_WIN32)
        chmod(temp.c_str(), 0700);
#endif
        testplugins::Reset();
        Init(2);
        EXPECT_TRUE(Channels.Loaded[2]);
        EXPECT_EQ(Status(), "");
        // The form is closed, the channels and current player are cleared and Start builds a new
        // form, so each case begins alike.
        form->FormClose();
        form.reset();
        Channels = TChannels{};
        CurrentPlayer = 0;
        Start();
    }
}

TEST_F(PlayerInitTest, ANonAsciiFileNameReachesThePlugInAsItsOwnBytes) {
    Init(1, QStringLiteral("/songs/tönë ♫.mp3"));
    const Calls_ calls = Calls(1);
    // The expected bytes are the UTF-8 encoding of the same name, passed unchanged to in.Play and
    // kept in FileName.
    EXPECT_NE(std::find(calls.begin(), calls.end(), "in.Play(/songs/t\xC3\xB6n\xC3\xAB \xE2\x99\xAB.mp3)"),
              calls.end());
    EXPECT_EQ(Channels.Players[1].FileName, "/songs/t\xC3\xB6n\xC3\xAB \xE2\x99\xAB.mp3");
}

// A slot that was playing and is initialised again without success is left
// as a slot without a song: nothing of the old song goes on showing, no
// button reaches it, and none of its plug-in copies stays loaded.
TEST_F(PlayerInitTest, AFailedReinitialisationLeavesNoGhostOfTheOldSong) {
    const std::string temp = TempDir();
    struct Case {
        const char* what;
        bool current;
        std::function<void()> arrange, restore;
        QString status;
    };
#if !defined(_WIN32)
    // Slot 3's copy of the output plug-in; mode 0666 lets others write it, and 0600 puts it back.
    const auto outCopy = [&] { return temp + "Player3/out_ds.dll"; };
#endif
    const Case cases[] = {
        {"input plug-in missing", true, [] { InPluginName = "missing.dll"; },
         [] { InPluginName = "in_mp3.dll"; }, "Player 3: cannot load missing.dll: "},
#if !defined(_WIN32)  // modes; on Windows the copies' access lists are checked
        {"output copy others could write", true, [&] { chmod(outCopy().c_str(), 0666); },
         [&] { chmod(outCopy().c_str(), 0600); }, "Player 3: cannot load out_ds.dll: "},
#endif
        {"song that does not play", true,
         [this] { SetScript(3, [](testplugins::Script& s) { s.playResult = -1; }); },
         [this] { SetScript(3, [](testplugins::Script& s) { s.playResult = 0; }); },
         "Player 3: cannot play b.mp3: no such file"},
        {"not the current player", false, [] { InPluginName = "missing.dll"; },
         [] { InPluginName = "in_mp3.dll"; }, "Player 3: cannot load missing.dll: "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // For the current case slot 3 is initialised first and so becomes current; otherwise slot
        // 6 takes that role and keeps it.
        Init(c.current ? 3 : 6);
        Init(3);
        form->PlayN[3]->click();
        // 83000 ms is 83 s, so one timer tick shows "1:23/3:00", proof that the old song is on
        // show before the failure.
        SetScript(3, [](testplugins::Script& s) { s.outputTime = 83000; });
        form->Timer1Timer();
        ASSERT_EQ(form->SongTimeN[3]->text(), "1:23/3:00");
        const QStringList currentPanel = StateOf(form->CurrentPlayerGroupBox);
        c.arrange();
        // Reading the calls here leaves only the failed Init's calls for the counts below.
        Calls(3);

        Init(3, "/songs/b.mp3");
        // Undone at once so that the Init(3) at the end of the round can succeed.
        c.restore();

        EXPECT_TRUE(Status().startsWith(c.status)) << Status().toStdString();
        const TPlayer& p = Channels.Players[3];
        EXPECT_FALSE(Channels.Loaded[3]);
        EXPECT_FALSE(p.Active);
        EXPECT_EQ(p.LengthText, "");
        EXPECT_EQ(p.InDll, nullptr);
        EXPECT_EQ(p.OutDll, nullptr);
        const Calls_ calls = Calls(3);
        // Each copy loaded since the old pair was freed is freed again.
        for (const char* copy : {"in", "out"}) {
            const std::string load = std::string(copy) + ".load", free = std::string(copy) + ".free";
            // One free more than loads: the old pair's free, plus one free for each copy loaded
            // during the attempt.
            EXPECT_EQ(std::count(calls.begin(), calls.end(), free),
                      std::count(calls.begin(), calls.end(), load) + 1)
                << copy;
        }
        // Three ticks give the monitor every chance to redraw the old song's time if anything of
        // it were left.
        for (int i = 0; i < 3; ++i) form->Timer1Timer();
        EXPECT_EQ(form->SongTimeN[3]->text(), "0:00/0:00");
        EXPECT_FALSE(form->PlayN[3]->isEnabled());
        EXPECT_FALSE(form->StopN[3]->isEnabled());
        if (c.current) {
            EXPECT_EQ(CurrentPlayer, 3);
            EXPECT_EQ(form->SongTime->text(), "0:00/0:00");
            EXPECT_EQ(form->LengthBar->Position(), 0);
            EXPECT_EQ(form->BeforeNext->text(), "0:00.000");
            EXPECT_EQ(form->CrossfadeTime->text(), "0:00.000");
            EXPECT_FALSE(CurrentButtonsEnabled());
        } else {
            EXPECT_EQ(CurrentPlayer, 6);
            EXPECT_EQ(StateOf(form->CurrentPlayerGroupBox), currentPanel);
        }

        // Initialised once more, the slot works again.
        Init(3);
        EXPECT_TRUE(Channels.Loaded[3]);
        EXPECT_TRUE(form->PlayN[3]->isEnabled());
        form->FormClose();
        form.reset();
        Channels = TChannels{};
        CurrentPlayer = 0;
        testplugins::Reset();
        Start();
    }
}

// The reason the input plug-in gave for not playing, on the line that says
// the song cannot be played, whether it was being opened or played.
TEST_F(PlayerInitTest, TheCannotPlayLineGivesThePlugInsReason) {
    // A one-byte file that exists, so a failed play of it reads "cannot open it" and not "no such
    // file".
    const fs::path song = TestTmpDir() / "here.mp3";
    std::ofstream{song} << "x";
    struct Case {
        int playResult;
        QString file;
        const char* reason;
    };
    // Results -1, 1 and 2 have reasons, and -1 differs by whether the file exists; for 7 the line
    // ends at the file's name.
    const Case cases[] = {
        {-1, "/songs/gone.mp3", ": no such file"},
        {-1, QString::fromStdString(song.string()), ": cannot open it"},
        {1, "/songs/a.mp3", ": not an MP3 song"},
        {2, "/songs/a.mp3", ": no sound output"},
        {7, "/songs/a.mp3", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.playResult);
        const QString name = QFileInfo(c.file).fileName();
        SetScript(2, [&](testplugins::Script& s) { s.playResult = c.playResult; });
        Init(2, c.file);
        EXPECT_EQ(Status(), "Player 2: cannot play " + name + c.reason);

        SetScript(2, [](testplugins::Script& s) { s.playResult = 0; });
        // Loaded with a good result, then given the same failing result for Play, so the same line
        // must come from playing as from opening.
        Init(2, c.file);
        ASSERT_TRUE(Channels.Loaded[2]);
        SetScript(2, [&](testplugins::Script& s) { s.playResult = c.playResult; });
        form->PlayN[2]->click();
        EXPECT_EQ(Status(), "Player 2: cannot play " + name + c.reason);
        SetScript(2, [](testplugins::Script& s) { s.playResult = 0; });
    }

    // Started, but no sound came within the time an open may take.
    SetScript(2, [](testplugins::Script& s) { s.outputTimeZeroCalls = 1 << 30; });
    Init(2, "/songs/a.mp3");
    EXPECT_EQ(Status(), "Player 2: cannot play a.mp3: no sound came from it");
}
