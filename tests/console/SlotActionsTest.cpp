// What reaches a slot from outside the buttons: several files dropped at
// once, and the playlist's measuring, against the test plug-ins.
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QListWidget>
#include <QMimeData>
#include <QStatusBar>

#include <sys/stat.h>

#include "ConsoleTestSupport.h"

namespace {

namespace fs = std::filesystem;

using SlotActionsTest = PlayerFixture;

// Every file of a drop that fails is told, whatever succeeds after it.
TEST_F(SlotActionsTest, EveryFailureOfADropIsReported) {
    form->show();
    // Slot 6 refuses its song, slot 7 plays its, slot 8 finds none.
    SetScript(6, [](testplugins::Script& s) { s.playResult = 1; });
    SetScript(8, [](testplugins::Script& s) { s.playResult = -1; });
    const QString notes = QString::fromStdString((TestTmpDir() / "notes.txt").string());
    ASSERT_TRUE(DropOn(form->PlayerGroupBoxN[6], QPoint(5, 5),
                       *FileDrag({"/songs/a.mp3", "/songs/b.mp3", notes, "/songs/c.mp3"})));
    ASSERT_TRUE(WaitUntil([&] { return !form->StatusBar1->currentMessage().isEmpty(); }));
    EXPECT_EQ(form->StatusBar1->currentMessage(),
              "Player 6: cannot play a.mp3: not an MP3 song; notes.txt: not an MP3 file; "
              "c.mp3: no such file");
    EXPECT_FALSE(Channels.Loaded[6]);
    EXPECT_TRUE(Channels.Loaded[7]);
    EXPECT_FALSE(Channels.Loaded[8]);

    // A drop that all goes in clears the line.
    ASSERT_TRUE(DropOn(form->PlayerGroupBoxN[2], QPoint(5, 5), *FileDrag({"/songs/d.mp3"})));
    ASSERT_TRUE(WaitUntil([&] { return form->StatusBar1->currentMessage().isEmpty(); }));
}

// The playlist measures with a private copy of the input plug-in, as a slot
// plays with one: a program folder writable by its group (umask 002) does
// not keep it from measuring, and the copy is the user's own.
TEST_F(SlotActionsTest, ThePlayListMeasuresWithAPrivateCopyOfItsOwn) {
    const fs::path source = fs::path(QCoreApplication::applicationDirPath().toStdString()) / "Plugins" / "in_mp3.dll";
    const fs::perms was = fs::status(source).permissions();
    struct Restore {
        fs::path file;
        fs::perms perms;
        ~Restore() { fs::permissions(file, perms); }
    } restore{source, was};
    fs::permissions(source, fs::perms::group_write, fs::perm_options::add);

    SetScript(0, [](testplugins::Script& s) { s.length = 61000; });
    playList->AddFiles({"/songs/a.mp3"});
    ASSERT_TRUE(WaitUntil([&] { return playList->Pending() == 0; }));
    QListWidgetItem* track = playList->ListView1->item(0);
    EXPECT_EQ(track->data(RefusalRole).toString(), "");
    EXPECT_EQ(track->data(LengthRole).toInt(), 61000);

    const fs::path copy = fs::path(TempDir()) / "PlayList" / "in_mp3.dll";
    ASSERT_TRUE(fs::is_regular_file(copy));
    EXPECT_EQ(fs::status(copy).permissions() & (fs::perms::group_write | fs::perms::others_write),
              fs::perms::none);
}

// The same copy is refused as a slot's would be: what others could write
// is never loaded, and every track says why.
TEST_F(SlotActionsTest, ThePlayListsCopyIsRefusedWhenOthersCouldHaveWrittenIt) {
    const fs::path copy = fs::path(TempDir()) / "PlayList" / "in_mp3.dll";
    const fs::path source = fs::path(QCoreApplication::applicationDirPath().toStdString()) / "Plugins" / "in_mp3.dll";
    fs::copy_file(source, copy);
    fs::permissions(copy, fs::perms::others_write, fs::perm_options::add);
    playList->AddFiles({"/songs/a.mp3", "/songs/b.mp3"});
    ASSERT_TRUE(WaitUntil([&] { return playList->Pending() == 0; }));
    for (int row = 0; row < 2; ++row) {
        const QString why = playList->ListView1->item(row)->data(RefusalRole).toString();
        EXPECT_TRUE(why.startsWith("cannot load in_mp3.dll: ")) << why.toStdString();
        EXPECT_TRUE(why.contains("writable by group or others")) << why.toStdString();
    }
    EXPECT_EQ(testplugins::Log(0), std::vector<std::string>{});  // never loaded
}

// Closing does not wait for a measurement that takes long (a slow disk, a
// huge file): the window goes at once and the measurer's thread lets the
// plug-in go on its own when it is done.
TEST_F(SlotActionsTest, ClosingDoesNotWaitForASlowMeasurement) {
    SetScript(0, [](testplugins::Script& s) { s.fileInfoMs = 3000; });
    playList->AddFiles({"/songs/slow.mp3", "/songs/next.mp3"});
    ASSERT_TRUE(WaitUntil([] {
        for (const std::string& call : testplugins::Log(0))
            if (call.rfind("in.GetFileInfo(", 0) == 0) return true;
        return false;
    }));
    QElapsedTimer clock;
    clock.start();
    form->close();
    PlayListForm = nullptr;
    playList.reset();
    EXPECT_LT(clock.elapsed(), 1000);
}

}  // namespace
