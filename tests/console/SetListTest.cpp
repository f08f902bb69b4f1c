// Set lists: the playlist saved as an M3U file and opened again, and lists
// dropped on the playlist and on the slots, against the test plug-ins.
#include <QAction>
#include <QFile>
#include <QFileDialog>
#include <QListWidget>
#include <QMimeData>
#include <QTest>
#include <QStatusBar>

#include <fstream>

#include "ConsoleTestSupport.h"
#include "SetList.h"

namespace {

namespace fs = std::filesystem;

std::string Read(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(SetList, WrittenAsExtendedM3UWithPathsRelativeToItsFolderAndReadBack) {
    const fs::path folder = fs::temp_directory_path() / "orvalo-setlist-test";
    fs::remove_all(folder);
    fs::create_directories(folder / "songs");
    const QString list = QString::fromStdString((folder / "show.m3u8").string());
    const QString base = QString::fromStdString(folder.string());
    const QList<TSetListEntry> entries = {
        {base + "/songs/a.mp3", "Ünïcödé ♪", 61400},
        {base + "/b.mp3", "", -1},
        {"/elsewhere/c.mp3", "Two\nlines", 2000},
    };
    QString why;
    ASSERT_TRUE(WriteSetList(entries, list, why)) << why.toStdString();
    EXPECT_EQ(Read(folder / "show.m3u8"),
              "#EXTM3U\n"
              "#EXTINF:61,Ünïcödé ♪\nsongs/a.mp3\n"
              "#EXTINF:-1,\nb.mp3\n"
              "#EXTINF:2,Two lines\n" +
                  QDir(base).relativeFilePath("/elsewhere/c.mp3").toStdString() + "\n");

    QList<TSetListEntry> back;
    ASSERT_TRUE(ReadSetList(list, back, why));
    ASSERT_EQ(back.size(), 3);
    EXPECT_EQ(back[0].Path, base + "/songs/a.mp3");
    EXPECT_EQ(back[0].Title, "Ünïcödé ♪");
    EXPECT_EQ(back[0].LengthMs, 61000);
    EXPECT_EQ(back[1].LengthMs, -1);
    EXPECT_EQ(back[2].Path, "/elsewhere/c.mp3");

    // Another program's list: a BOM, CR LF, comments, bare paths and URLs.
    std::ofstream(folder / "other.m3u", std::ios::binary)
        << "\xEF\xBB\xBF#EXTM3U\r\n# a comment\r\n/abs/x.mp3\r\n\r\nfile:///abs/y%20z.mp3\r\n../up.mp3\r\n";
    ASSERT_TRUE(ReadSetList(QString::fromStdString((folder / "other.m3u").string()), back, why));
    ASSERT_EQ(back.size(), 3);
    EXPECT_EQ(back[0].Path, "/abs/x.mp3");
    EXPECT_EQ(back[1].Path, "/abs/y z.mp3");
    EXPECT_EQ(back[2].Path, QString::fromStdString(folder.parent_path().string()) + "/up.mp3");

    EXPECT_FALSE(ReadSetList(base + "/missing.m3u", back, why));
    EXPECT_EQ(why, "no such file");
    fs::remove_all(folder);
}

class SetListPlayListTest : public PlayerFixture {
protected:
    QListWidget* List() { return playList->ListView1; }
    QStringList Paths() {
        QStringList paths;
        for (int i = 0; i < List()->count(); ++i) paths << List()->item(i)->data(PathRole).toString();
        return paths;
    }
    QString Songs(const char* name) { return QString::fromStdString((TestTmpDir() / name).string()); }
    // The playlist window active, where its keys act.
    void Activate() {
        playList->show();
        playList->activateWindow();
        ASSERT_TRUE(QTest::qWaitForWindowActive(playList.get()));
    }
};

// Saved, the console started again, opened: the same tracks, the missing
// one marked with the reason and kept when the list is saved again.
TEST_F(SetListPlayListTest, ASavedListOpensAgainWithTheSameTracksAndAMissingOneMarked) {
    for (const char* name : {"a.mp3", "b.mp3", "gone.mp3"}) std::ofstream(TestTmpDir() / name) << "x";
    SetScript(0, [](testplugins::Script& s) { s.length = 125000; });
    playList->AddFiles({Songs("a.mp3"), Songs("gone.mp3"), Songs("b.mp3")});
    ASSERT_TRUE(WaitUntil([&] { return playList->Pending() == 0; }));
    const QStringList saved = Paths();
    const QString list = Songs("show.m3u8");
    playList->SaveSetListDialog.Prompt = [&](QFileDialog& dialog) -> std::optional<QString> {
        EXPECT_EQ(dialog.acceptMode(), QFileDialog::AcceptSave);
        return list;
    };
    Activate();
    QTest::keyClick(List(), Qt::Key_S, Qt::ControlModifier);
    ASSERT_TRUE(fs::exists(TestTmpDir() / "show.m3u8"));
    EXPECT_EQ(Read(TestTmpDir() / "show.m3u8"),
              "#EXTM3U\n#EXTINF:125,a.mp3\na.mp3\n#EXTINF:125,gone.mp3\ngone.mp3\n#EXTINF:125,b.mp3\nb.mp3\n");

    // The console again, without the song that went meanwhile.
    fs::remove(TestTmpDir() / "gone.mp3");
    form->FormClose();
    PlayListForm = nullptr;
    playList.reset();
    form.reset();
    Start();
    // The test plug-in measures every name it is given alike: here it
    // refuses them all, and the reason tells the missing one apart.
    SetScript(0, [](testplugins::Script& s) { s.length = -1; });
    playList->SetListDialog.Prompt = [&](QFileDialog&) -> std::optional<QString> { return list; };
    Activate();
    QTest::keyClick(List(), Qt::Key_O, Qt::ControlModifier);
    ASSERT_TRUE(WaitUntil([&] { return playList->Pending() == 0; }));
    EXPECT_EQ(Paths(), saved);
    EXPECT_EQ(List()->item(1)->data(RefusalRole).toString(), "no such file");
    EXPECT_EQ(List()->item(0)->data(RefusalRole).toString(), "not an MP3 song");

    // Saved again: the missing track is kept, with what the list said of it.
    QString why;
    ASSERT_TRUE(playList->SaveSetListTo(Songs("again.m3u"), why)) << why.toStdString();
    EXPECT_EQ(Read(TestTmpDir() / "again.m3u"), Read(TestTmpDir() / "show.m3u8"));

    // Both in the list's context menu, with their keys.
    QStringList menu;
    for (QAction* action : List()->actions()) menu << action->text() + u'\t' + action->shortcut().toString();
    EXPECT_EQ(menu, QStringList({"Open Set List...\tCtrl+O", "Save Set List...\tCtrl+S"}));
}

// A list dropped on the playlist adds its tracks; dropped on slot 2, its
// tracks fill slot 2 and the following free slots, as several files do.
TEST_F(SetListPlayListTest, AListDroppedOnThePlayListOrASlotBringsItsTracks) {
    std::ofstream(TestTmpDir() / "set.m3u") << "#EXTM3U\nx.mp3\ny.mp3\nz.mp3\n";
    const QString list = Songs("set.m3u");
    playList->show();
    ASSERT_TRUE(DropOn(List()->viewport(), QPoint(5, 5), *FileDrag({list})));
    EXPECT_EQ(Paths(), QStringList({Songs("x.mp3"), Songs("y.mp3"), Songs("z.mp3")}));

    form->show();
    Init(3, "/songs/taken.mp3");
    ASSERT_TRUE(DropOn(form->PlayerGroupBoxN[2], QPoint(5, 5), *FileDrag({list})));
    ASSERT_TRUE(WaitUntil([] { return Channels.Loaded[5]; }));
    EXPECT_EQ(Channels.Players[2].FileName, Songs("x.mp3").toStdString());
    EXPECT_EQ(Channels.Players[3].FileName, "/songs/taken.mp3");
    EXPECT_EQ(Channels.Players[4].FileName, Songs("y.mp3").toStdString());
    EXPECT_EQ(Channels.Players[5].FileName, Songs("z.mp3").toStdString());

    // A list that is not there is said so.
    ASSERT_TRUE(DropOn(form->PlayerGroupBoxN[7], QPoint(5, 5), *FileDrag({Songs("none.m3u")})));
    ASSERT_TRUE(WaitUntil([&] { return !form->StatusBar1->currentMessage().isEmpty(); }));
    EXPECT_EQ(form->StatusBar1->currentMessage(), "Player 7: cannot play none.m3u: no such file");
}

}  // namespace
