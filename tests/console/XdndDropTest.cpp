// Files dropped on the console by another X client, as a file manager drops
// them: the XDND protocol through the X server, into Qt's own drop handling.
#include <QCheckBox>
#include <QElapsedTimer>
#include <QListWidget>
#include <QStatusBar>
#include <QTest>

#include <chrono>
#include <cstdlib>
#include <future>

#include "ConsoleTestSupport.h"

namespace {

QString Song(const char* name) {
    return QString::fromUtf8(ORVALO_CONSOLE_SONG_DIR "/") + QString::fromUtf8(name);
}

class XdndDropTest : public PlayerFixture {
protected:
    void SetUp() override {
        PlayerFixture::SetUp();
        if (HasFatalFailure()) return;
        form->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(form.get()));
    }

    // Drags the files from another X client and drops them at a point of a
    // control; the console handles its events meanwhile. True when the drop
    // was taken and finished.
    bool DropAt(QWidget* control, QPoint point, const QStringList& files) {
        const QPoint at = control->mapToGlobal(point);
        std::string command = ORVALO_XDND_DROP " " + std::to_string(at.x()) + " " + std::to_string(at.y());
        for (const QString& file : files) command += " '" + file.toStdString() + "'";
        auto done = std::async(std::launch::async, [command] { return std::system(command.c_str()) == 0; });
        WaitUntil([&] { return done.wait_for(std::chrono::seconds(0)) == std::future_status::ready; },
                  20000);
        return done.get();
    }
};

TEST_F(XdndDropTest, AFileDroppedOnSlot5InitialisesIt) {
    // The options panel takes no songs: the drop is refused.
    QWidget* options = form->CurentPlayerOptions;
    EXPECT_FALSE(DropAt(options, QPoint(60, 100), {Song("cbr.mp3")}));

    QWidget* loop = form->LoopCheckN[5];
    ASSERT_TRUE(DropAt(loop, loop->rect().center(), {Song("cbr.mp3")}));
    ASSERT_TRUE(WaitUntil([] { return Channels.Loaded[5]; }))
        << form->StatusBar1->currentMessage().toStdString();
    EXPECT_EQ(Channels.Players[5].FileName, QFile::encodeName(Song("cbr.mp3")).toStdString());
    EXPECT_EQ(CurrentPlayer, 5);
    for (TPlayerNumber n = 1; n <= kPlayerCount; ++n) {
        if (n == 5) continue;
        EXPECT_FALSE(Channels.Loaded[n]) << int(n);
    }
}

TEST_F(XdndDropTest, FilesDroppedOnThePlayListAreAdded) {
    form->PlayListMenu->trigger();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(playList.get()));
    QWidget* list = playList->ListView1->viewport();
    ASSERT_TRUE(DropAt(list, QPoint(20, 20), {Song("picture.mp3"), Song("text.mp3")}));
    ASSERT_TRUE(WaitUntil([&] { return playList->ListView1->count() == 2 && playList->Pending() == 0; }));
    EXPECT_EQ(playList->ListView1->item(0)->text(), "Picture Song");
    EXPECT_EQ(playList->ListView1->item(1)->data(RefusalRole).toString(), "not an MP3 song");
}

}  // namespace
