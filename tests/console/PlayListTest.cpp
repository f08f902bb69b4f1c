// The playlist and songs dropped on the console, with the real plug-ins on
// their paced null sink: files opened together appear with the titles and
// lengths the input plug-in gives, refused ones marked with the reason; a
// track goes to a slot by Enter, a double-click or a drag onto its panel; and
// files dropped from a file manager fill the slots they land on.
#include <QCheckBox>
#include <QFileDialog>
#include <QLabel>
#include <QListWidget>
#include <QMimeData>
#include <QStatusBar>
#include <QTest>

#include "ConsoleTestSupport.h"

namespace {

QString Song(const char* name) {
    return QString::fromUtf8(ORVALO_CONSOLE_SONG_DIR "/") + QString::fromUtf8(name);
}

std::string SongPath(const char* name) { return QFile::encodeName(Song(name)).toStdString(); }

class PlayListTest : public PlayerFixture {
protected:
    // Opens Files with "Open MP3", as if picked together in its dialog.
    void Open(const QStringList& files) {
        playList->OpenDialog1.PromptFiles = [files](QFileDialog&) { return files; };
        form->OpenMP31->trigger();
    }
    bool AllMeasured() {
        return WaitUntil([&] { return playList->Pending() == 0; }, 10000);
    }
    QListWidgetItem* Track(int row) { return playList->ListView1->item(row); }
    QString Titles() {
        QStringList titles;
        for (int i = 0; i < playList->ListView1->count(); ++i) titles << Track(i)->text();
        return titles.join(u'|');
    }
    QString Status() { return form->StatusBar1->currentMessage(); }
    // The middle of a control of slot N's panel, in the panel's coordinates.
    static QPoint On(QWidget* control) { return control->geometry().center(); }
};

TEST_F(PlayListTest, FilesOpenedTogetherAppearWithTheirTitlesAndLengthsAndRefusedOnesAreMarked) {
    form->show();
    const QString notes = QString::fromStdString((TestTmpDir() / "notes.txt").string());
    QFile(notes).open(QIODevice::WriteOnly);
    const QStringList files = {Song("picture.mp3"), Song("title_v2.mp3"), Song("cbr.mp3"),
                               Song("text.mp3"), Song("folder.mp3"), Song("missing.mp3"), notes};
    Open(files);

    ASSERT_TRUE(playList->isVisible());
    ASSERT_EQ(playList->ListView1->count(), 7);
    // Listed at once by name; the plug-in's answers come later, from its
    // thread. A file not named .mp3 is never given to it.
    EXPECT_EQ(playList->Pending(), 6);
    EXPECT_EQ(Track(0)->text(), "picture.mp3");
    ASSERT_TRUE(AllMeasured());

    struct Expected {
        QString title;
        int lengthMs;
        QString refusal;
    };
    const Expected expected[] = {
        {"Picture Song", 3000, ""},
        {QString::fromUtf8("Ünïcödé ♪ Title"), 3000, ""},
        {"cbr.mp3", 3000, ""},  // no tag: the file's name
        {"text.mp3", -1, "not an MP3 song"},
        {"folder.mp3", -1, "not a file"},
        {"missing.mp3", -1, "no such file"},
        {"notes.txt", -1, "not an MP3 file"},
    };
    for (int i = 0; i < 7; ++i) {
        SCOPED_TRACE(files[i].toStdString());
        EXPECT_EQ(Track(i)->text(), expected[i].title);
        EXPECT_NEAR(Track(i)->data(LengthRole).toInt(), expected[i].lengthMs, 30);
        EXPECT_EQ(Track(i)->data(RefusalRole).toString(), expected[i].refusal);
        EXPECT_EQ(Track(i)->data(PathRole).toString(), files[i]);
    }
    EXPECT_EQ(playList->TrackSummary->text(), "7 tracks, 0:09 (4 refused)");
    // The console's own slots are untouched.
    for (TPlayerNumber n = 1; n <= kPlayerCount; ++n) EXPECT_FALSE(Channels.Loaded[n]);
}

TEST_F(PlayListTest, DeleteRemovesTheSelectedTracksAndEnterOrADoubleClickLoadsTheCurrentSlot) {
    form->show();
    Open({Song("cbr.mp3"), Song("vbr.mp3"), Song("text.mp3"), Song("short.mp3")});
    ASSERT_TRUE(AllMeasured());
    QListWidget* list = playList->ListView1;

    list->setCurrentRow(1);
    QTest::keyClick(list, Qt::Key_Delete);
    EXPECT_EQ(Titles(), "cbr.mp3|text.mp3|short.mp3");
    EXPECT_EQ(playList->TrackSummary->text(), "3 tracks, 0:04 (1 refused)");

    // No slot has a song yet: the first slot takes it and becomes current.
    list->setCurrentRow(0);
    QTest::keyClick(list, Qt::Key_Return);
    ASSERT_TRUE(Channels.Loaded[1]) << Status().toStdString();
    EXPECT_EQ(Channels.Players[1].FileName, SongPath("cbr.mp3"));
    EXPECT_EQ(CurrentPlayer, 1);
    EXPECT_TRUE(form->CurPlay->isEnabled());

    // With slot 3 current, a double-click gives the track to slot 3.
    Init(3, Song("vbr.mp3"));
    form->SelCurPlayer->SetValue(3);
    ASSERT_EQ(CurrentPlayer, 3);
    const QRect shortRow = list->visualItemRect(Track(2));
    QTest::mouseClick(list->viewport(), Qt::LeftButton, Qt::NoModifier, shortRow.center());
    QTest::mouseDClick(list->viewport(), Qt::LeftButton, Qt::NoModifier, shortRow.center());
    EXPECT_EQ(Channels.Players[3].FileName, SongPath("short.mp3"));
    EXPECT_EQ(form->SongTime->text(), "0:00/0:01");
    EXPECT_EQ(Channels.Players[1].FileName, SongPath("cbr.mp3"));

    // A refused track is not loadable: the playlist says why, no slot changes.
    list->setCurrentRow(1);
    QTest::keyClick(list, Qt::Key_Enter);
    EXPECT_EQ(playList->TntStatusBar1->currentMessage(), "text.mp3 cannot be loaded: not an MP3 song");
    EXPECT_EQ(Channels.Players[3].FileName, SongPath("short.mp3"));
    EXPECT_TRUE(Status().isEmpty()) << Status().toStdString();

    // Several selected go at once.
    list->selectAll();
    QTest::keyClick(list, Qt::Key_Delete);
    EXPECT_EQ(list->count(), 0);
    EXPECT_TRUE(playList->TrackSummary->text().isEmpty());
}

TEST_F(PlayListTest, ATrackDraggedOntoSlot4InitialisesIt) {
    form->show();
    Open({Song("cbr.mp3"), Song("text.mp3"), Song("vbr.mp3")});
    ASSERT_TRUE(AllMeasured());
    QListWidget* list = playList->ListView1;
    const auto dragOf = [&](int row) {
        return std::unique_ptr<QMimeData>(
            list->model()->mimeData({list->model()->index(row, 0)}));
    };

    // Dropped on the Play button of slot 4's panel: the panel takes it.
    const auto vbr = dragOf(2);
    ASSERT_TRUE(DropOn(form->PlayerGroupBoxN[4], On(form->PlayN[4]), *vbr));
    ASSERT_TRUE(WaitUntil([] { return Channels.Loaded[4]; })) << Status().toStdString();
    EXPECT_EQ(Channels.Players[4].FileName, SongPath("vbr.mp3"));
    EXPECT_TRUE(form->PlayN[4]->isEnabled());
    EXPECT_EQ(CurrentPlayer, 4);
    // Copied, not moved: the playlist keeps its tracks.
    EXPECT_EQ(list->count(), 3);

    // A refused track carries no file to load.
    const auto text = dragOf(1);
    EXPECT_FALSE(DropOn(form->PlayerGroupBoxN[6], On(form->PlayN[6]), *text));
    QTest::qWait(50);
    EXPECT_FALSE(Channels.Loaded[6]);
}

TEST_F(PlayListTest, FilesDroppedFromAFileManagerFillTheSlotAndTheFollowingFreeOnes) {
    form->show();
    const QString notes = QString::fromStdString((TestTmpDir() / "notes.txt").string());
    QFile(notes).open(QIODevice::WriteOnly);

    // One file on slot 5, dropped on its Loop box.
    ASSERT_TRUE(DropOn(form->PlayerGroupBoxN[5], On(form->LoopCheckN[5]), *FileDrag({Song("cbr.mp3")})));
    ASSERT_TRUE(WaitUntil([] { return Channels.Loaded[5]; })) << Status().toStdString();
    EXPECT_EQ(Channels.Players[5].FileName, SongPath("cbr.mp3"));
    EXPECT_EQ(CurrentPlayer, 5);

    // Several on slot 6 with slot 8 taken: 6, 7, and the rest to the
    // playlist; the text file is refused with the reason.
    Init(8, Song("short.mp3"));
    ASSERT_TRUE(DropOn(form->PlayerGroupBoxN[6], QPoint(5, 5),
                       *FileDrag({Song("vbr.mp3"), notes, Song("picture.mp3"), Song("48k.mp3"),
                                  Song("title_v2.mp3")})));
    ASSERT_TRUE(WaitUntil([] { return Channels.Loaded[7]; })) << Status().toStdString();
    EXPECT_EQ(Channels.Players[6].FileName, SongPath("vbr.mp3"));
    EXPECT_EQ(Channels.Players[7].FileName, SongPath("picture.mp3"));
    EXPECT_EQ(Channels.Players[8].FileName, SongPath("short.mp3"));
    EXPECT_TRUE(playList->isVisible());
    EXPECT_EQ(Titles(), "48k.mp3|title_v2.mp3");
    EXPECT_EQ(Status(), "Player 6: cannot play notes.txt: not an MP3 file");

    // On the current-player panel: the current slot.
    ASSERT_TRUE(DropOn(form->CurrentPlayerGroupBox, On(form->CurPlay), *FileDrag({Song("short.mp3")})));
    ASSERT_TRUE(WaitUntil([] { return Channels.Players[5].FileName == SongPath("short.mp3"); }));
    EXPECT_EQ(form->SongTime->text(), "0:00/0:01");
    EXPECT_TRUE(Status().isEmpty()) << Status().toStdString();

    // A file named .mp3 that the plug-in refuses: the same line as the dialog's.
    ASSERT_TRUE(DropOn(form->PlayerGroupBoxN[2], QPoint(5, 5), *FileDrag({Song("text.mp3")})));
    ASSERT_TRUE(WaitUntil([&] { return !Status().isEmpty(); }));
    EXPECT_EQ(Status(), "Player 2: cannot play text.mp3: not an MP3 song");
    EXPECT_FALSE(Channels.Loaded[2]);
}

// A set list with the real plug-in: saved, the console started again, opened
// with the same tracks, their titles and lengths measured again, and a song
// deleted meanwhile marked and kept.
TEST_F(PlayListTest, ASetListSavedAndOpenedAgainAfterARestart) {
    const std::filesystem::path folder = TestTmpDir() / "show";
    std::filesystem::create_directory(folder);
    for (const char* name : {"cbr.mp3", "title_v2.mp3", "short.mp3"})
        std::filesystem::copy_file(SongPath(name), folder / name);
    const auto inFolder = [&](const char* name) { return QString::fromStdString((folder / name).string()); };
    Open({inFolder("cbr.mp3"), inFolder("title_v2.mp3"), inFolder("short.mp3")});
    ASSERT_TRUE(AllMeasured());
    const QString titles = Titles();
    const QString list = inFolder("show.m3u8");
    playList->SaveSetListDialog.Prompt = [&](QFileDialog&) -> std::optional<QString> { return list; };
    ASSERT_TRUE(playList->SaveSetList());

    std::filesystem::remove(folder / "short.mp3");
    form->close();
    PlayListForm = nullptr;
    playList.reset();
    form.reset();
    Start();
    playList->SetListDialog.Prompt = [&](QFileDialog&) -> std::optional<QString> { return list; };
    ASSERT_TRUE(playList->OpenSetList());
    ASSERT_TRUE(AllMeasured());
    EXPECT_EQ(Titles(), titles);
    ASSERT_EQ(playList->ListView1->count(), 3);
    EXPECT_EQ(Track(0)->data(LengthRole).toInt(), 3000);
    EXPECT_EQ(Track(1)->text(), "Ünïcödé ♪ Title");
    EXPECT_EQ(Track(2)->data(RefusalRole).toString(), "no such file");
    EXPECT_EQ(Track(2)->data(PathRole).toString(), inFolder("short.mp3"));
}

}  // namespace
