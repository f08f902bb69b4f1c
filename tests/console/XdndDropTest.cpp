// Drags and drops through a real X server: files dropped on the console by
// another X client, as a file manager drops them (the XDND protocol, into
// Qt's own drop handling), and the playlist's tracks dragged with the mouse.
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

    // Runs a command while the console goes on handling events (also in a
    // drag's own loop); true when it succeeded.
    bool Run(const std::string& command) {
        auto done = std::async(std::launch::async, [command] { return std::system(command.c_str()) == 0; });
        WaitUntil([&] { return done.wait_for(std::chrono::seconds(0)) == std::future_status::ready; },
                  20000);
        return done.get();
    }

    // Drags with the mouse, through the X server, from a point of one control
    // to a point of another, in small steps as a hand moves.
    bool MouseDrag(QWidget* from, QPoint start, QWidget* to, QPoint end) {
        const QPoint a = from->mapToGlobal(start), b = to->mapToGlobal(end);
        std::string command = "xdotool mousemove " + std::to_string(a.x()) + " " + std::to_string(a.y()) +
                              " sleep 0.2 mousedown 1";
        for (int step = 1; step <= 10; ++step) {
            const QPoint p = a + (b - a) * step / 10;
            command += " sleep 0.05 mousemove " + std::to_string(p.x()) + " " + std::to_string(p.y());
        }
        command += " sleep 0.3 mouseup 1";
        return Run(command);
    }

    // Drags the files from another X client and drops them at a point of a
    // control; the console handles its events meanwhile. True when the drop
    // was taken and finished.
    bool DropAt(QWidget* control, QPoint point, const QStringList& files) {
        const QPoint at = control->mapToGlobal(point);
        std::string command = ORVALO_XDND_DROP " " + std::to_string(at.x()) + " " + std::to_string(at.y());
        for (const QString& file : files) command += " '" + file.toStdString() + "'";
        return Run(command);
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

TEST_F(XdndDropTest, TracksAreReorderedAndDraggedOntoASlotWithTheMouse) {
    if (std::system("command -v xdotool >/dev/null") != 0) GTEST_SKIP() << "no xdotool";
    form->move(0, 0);
    playList->show();
    playList->move(form->frameGeometry().right() + 10, 0);
    ASSERT_TRUE(QTest::qWaitForWindowExposed(playList.get()));
    playList->AddFiles({Song("cbr.mp3"), Song("vbr.mp3"), Song("picture.mp3")});
    QListWidget* list = playList->ListView1;
    ASSERT_TRUE(WaitUntil([&] { return playList->Pending() == 0; }));
    const auto titles = [&] {
        QStringList t;
        for (int i = 0; i < list->count(); ++i) t << list->item(i)->text();
        return t.join(u'|');
    };
    QWidget* viewport = list->viewport();
    const auto row = [&](int i) { return list->visualItemRect(list->item(i)); };

    // The first track dragged below the last.
    const QRect last = row(2);
    ASSERT_TRUE(MouseDrag(viewport, row(0).center(), viewport, QPoint(last.center().x(), last.bottom() - 2)));
    EXPECT_TRUE(WaitUntil([&] { return titles() == "vbr.mp3|Picture Song|cbr.mp3"; }, 3000)) << titles().toStdString();

    // "Picture Song" dragged onto slot 4's Play button.
    ASSERT_TRUE(MouseDrag(viewport, row(1).center(), form->PlayN[4], form->PlayN[4]->rect().center()));
    ASSERT_TRUE(WaitUntil([] { return Channels.Loaded[4]; })) << form->StatusBar1->currentMessage().toStdString();
    EXPECT_EQ(Channels.Players[4].FileName, QFile::encodeName(Song("picture.mp3")).toStdString());
    EXPECT_EQ(titles(), "vbr.mp3|Picture Song|cbr.mp3");
}

}  // namespace
