// The console window as the user meets it: its controls and their places, the
// start-up folders, closing, the menu, the playlist window and the message hook.
#include <QAbstractButton>
#include <QApplication>
#include <QCheckBox>
#include <QDir>
#include <QFileDialog>
#include <QGroupBox>
#include <QLabel>
#include <QListWidget>
#include <QMenu>
#include <QMenuBar>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QRadioButton>
#include <QScreen>
#include <QSignalSpy>
#include <QStatusBar>
#include <QTest>
#include <QThread>
#include <QTimer>

#if !defined(_WIN32)
#include <unistd.h>
#endif

#include <fstream>
#include <thread>
#include <vector>

#include "ConsoleTestSupport.h"
#include "TestPluginControl.h"

namespace fs = std::filesystem;

namespace {

// One expected control: its object name, the name of its expected parent, its geometry, caption,
// tooltip, whether it starts enabled and its state string; the defaults give an empty caption and
// tooltip, enabled, and an empty state.
struct ControlRow {
    ControlRow(QString name, QString parent, QRect place, QString text = {}, QString hint = {},
               bool enabled = true, QString state = {})
        : name(std::move(name)), parent(std::move(parent)), place(place), text(std::move(text)),
          hint(std::move(hint)), enabled(enabled), state(std::move(state)) {}

    // Object name, resolved through ConsoleTest::Find, so it may name a child of the console or of
    // the playlist window.
    QString name;
    // Resolved the same way; "PlayListForm" also matches the playlist window itself through Find's
    // first check.
    QString parent;
    QRect place;  // relative to the parent; the console's top-level controls to its client area
    QString text;
    // Expected tooltip text; empty where the control has none.
    QString hint;
    // Expected isEnabled() right after Start(), with no slot loaded.
    bool enabled;
    QString state;  // as Describe gives it
};

// Builds the whole table: 27 fixed rows for the console's own controls and the playlist window,
// then seven rows for each of the eight slot panels, 83 rows in all. Names and captions are
// compared literally, spelling included.
std::vector<ControlRow> ExpectedControls() {
    // Each brace row goes through ControlRow's constructor, so trailing fields left out take its
    // defaults.
    std::vector<ControlRow> rows = {
        {"CurrentPlayerGroupBox", "ClientArea", {8, 0, 465, 113}, " Current Player "},
        {"SongTime", "ClientArea", {192, 6, 73, 13}, "0:00/0:00", "", true, "bold centred"},
        {"CurentPlayerOptions", "ClientArea", {8, 120, 465, 133}, " Curent Player Options "},
        {"StatusBar1", "ClientArea", {0, 527, 482, 19}},

        {"VolumeBar", "CurrentPlayerGroupBox", {8, 16, 449, 25}, "", "Volume", true,
         "0..255=255 ticks 32"},
        {"LengthBar", "CurrentPlayerGroupBox", {16, 48, 433, 17}, "", "", true, "0..100=0"},
        {"InitCurrent", "CurrentPlayerGroupBox", {16, 72, 33, 33}, "", "Init Player", true, "push"},
        {"CurPlay", "CurrentPlayerGroupBox", {56, 72, 33, 33}, "", "Play", false, "push"},
        {"CurStop", "CurrentPlayerGroupBox", {96, 72, 33, 33}, "", "Stop (Esc)", false, "push"},
        {"CurPause", "CurrentPlayerGroupBox", {136, 72, 33, 33}, "", "Pause (Space)", false, "toggle"},
        {"CrossfadeTime", "CurrentPlayerGroupBox", {176, 72, 122, 17}, "0:00.000", "", true,
         "bold right"},
        {"BeforeNext", "CurrentPlayerGroupBox", {176, 88, 122, 17}, "0:00.000", "", true,
         "bold right"},
        {"CrossfadeTimeText", "CurrentPlayerGroupBox", {304, 72, 81, 17}, "Crossfading Time"},
        {"BeforeNextText", "CurrentPlayerGroupBox", {304, 88, 113, 17}, "Time Before Next Event"},

        {"SelCurPlayerText", "CurentPlayerOptions", {8, 21, 105, 13}, "Select Current Player:"},
        {"SelCurPlayer", "CurentPlayerOptions", {112, 16, 33, 22}, "", "", true, "1..8=1"},
        {"CrossfadeValueText", "CurentPlayerOptions", {157, 21, 129, 13}, "Next Song Crossfade Time:"},
        {"CrossfadeValue", "CurentPlayerOptions", {288, 16, 40, 22}, "", "", true, "0..30=0"},
        {"InPluginGroupBox", "CurentPlayerOptions", {8, 44, 95, 81}, " Input Plugin "},
        {"InConfig", "InPluginGroupBox", {8, 16, 75, 25}, "Configure", "", false},
        {"IbAbout", "InPluginGroupBox", {8, 48, 75, 25}, "About", "", false},
        {"OutPluginGroupBox", "CurentPlayerOptions", {112, 44, 95, 81}, " Output Plugin "},
        {"OutConfig", "OutPluginGroupBox", {8, 16, 75, 25}, "Configure", "", false},
        {"OutAbout", "OutPluginGroupBox", {8, 48, 75, 25}, "About", "", false},
        {"ReplayRadioGroup", "CurentPlayerOptions", {216, 44, 105, 81}, " Replay Settings ", "", true,
         "No Replay|Replay All|Replay Current selected 2"},

        {"ListView1", "PlayListForm", {0, 0, 361, 577}},
        {"TntStatusBar1", "PlayListForm", {0, 576, 362, 19}},
    };
    // Top-left corner of each slot panel in the client area, two rows of four. Panel n uses
    // panels[n - 1]; for example panel 6 sits at (128, 392).
    const QPoint panels[] = {{8, 256}, {128, 256}, {248, 256}, {368, 256},
                             {8, 392}, {128, 392}, {248, 392}, {368, 392}};
    // Seven rows per slot: the group box, its time label, Crossfade, Init, Play, Stop and Loop.
    for (int n = 1; n <= 8; ++n) {
        const QString N = QString::number(n);
        const QString box = "PlayerGroupBox" + N;
        // Panels 1 and 5 open a row. Their Crossfade button sits at x 16 with the caption
        // "Crossfade", while the others sit at x 13 with "Crosfade". Panels 2 and 6 are 76 wide,
        // the rest 75. So panel 5 gives {16, 40, 75, 25} and panel 6 gives {13, 40, 76, 25}.
        const bool firstInRow = n == 1 || n == 5;
        // Each box is 105 x 129 at its corner, and its title is padded with a space on each side,
        // e.g. " Player 3 ".
        rows.push_back({box, "ClientArea", {panels[n - 1], QSize(105, 129)}, " Player " + N + " "});
        rows.push_back({"SongTime" + N, box, {24, 22, 57, 13}, "0:00/0:00", "", true, "bold right"});
        rows.push_back({"Crossfade" + N, box,
                        {firstInRow ? 16 : 13, 40, n == 2 || n == 6 ? 76 : 75, 25},
                        firstInRow ? "Crossfade" : "Crosfade", "", false});
        // Init is the only enabled button in a fresh panel. Its tooltip names the function key:
        // for n = 3 it reads "Init Player 3 (F3)".
        rows.push_back({"InitPlayer" + N, box, {14, 72, 25, 25}, "", "Init Player " + N + " (F" + N + ")", true, "push"});
        // For n = 3 the tooltip is "Play (3)"; the Stop tooltip below is "Stop (Shift+3)".
        rows.push_back({"Play" + N, box, {46, 72, 25, 25}, "", "Play (" + N + ")", false, "push"});
        rows.push_back({"Stop" + N, box, {70, 72, 25, 25}, "", "Stop (Shift+" + N + ")", false, "push"});
        rows.push_back({"LoopCheck" + N, box, {32, 104, 49, 17}, "Loop", "", true, "unchecked"});
    }
    return rows;
}

class ConsoleTest : public ConsoleFixture {
protected:
    // Looks in three places in turn: the playlist window itself, any descendant of the console,
    // then any descendant of the playlist. It returns nullptr when none matches, which the test
    // asserts against.
    QWidget* Find(const QString& name) const {
        if (name == playList->objectName()) return playList.get();
        if (auto* w = form->findChild<QWidget*>(name)) return w;
        return playList->findChild<QWidget*>(name);
    }
};

// Turns a literal list into a vector of strings, so it compares directly with plug-in logs and
// directory listings.
std::vector<std::string> Calls(std::initializer_list<const char*> calls) {
    return {calls.begin(), calls.end()};
}

}  // namespace

TEST_F(ConsoleTest, EveryControlHasItsPlaceCaptionHintStateAndRange) {
    Start();
    form->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(form.get()));
    for (const ControlRow& row : ExpectedControls()) {
        SCOPED_TRACE(row.name.toStdString());
        QWidget* control = Find(row.name);
        ASSERT_NE(control, nullptr);
        QWidget* parent = Find(row.parent);
        ASSERT_NE(parent, nullptr);
        // Here the parent's geometry cannot be used, because the status bar is not a child of the
        // client area.
        if (control == form->StatusBar1) {
            // Qt's main window keeps its status bar beside the central widget.
            EXPECT_EQ(form->statusBar(), control);
            // Both origins are mapped into the form's coordinates and subtracted, giving the bar's
            // offset from the client area; the table expects (0, 527).
            const QPoint offset = control->mapTo(form.get(), QPoint()) - parent->mapTo(form.get(), QPoint());
            EXPECT_EQ(QRect(offset, control->size()), row.place);
        } else {
            // Every other control must be a direct child of its parent, and its geometry is given
            // in that parent's coordinates.
            EXPECT_EQ(control->parentWidget(), parent);
            EXPECT_EQ(control->geometry(), row.place);
        }
        EXPECT_EQ(TextOf(control), row.text);
        EXPECT_EQ(control->toolTip(), row.hint);
        EXPECT_EQ(control->isEnabled(), row.enabled);
        EXPECT_EQ(Describe(control), row.state);
    }

    // Every speed button must take no focus. Its 16 px disabled pixmap must differ from the normal
    // one, so a disabled button shows as disabled.
    for (TSpeedButton* button : form->findChildren<TSpeedButton*>()) {
        SCOPED_TRACE(button->objectName().toStdString());
        EXPECT_EQ(button->focusPolicy(), Qt::NoFocus);
        const QIcon glyph = button->icon();
        EXPECT_NE(glyph.pixmap(16, QIcon::Normal).toImage(), glyph.pixmap(16, QIcon::Disabled).toImage());
    }
}

TEST_F(ConsoleTest, WindowIsFixedCentredAndCarriesItsMenu) {
    Start();
    form->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(form.get()));

    EXPECT_EQ(form->windowTitle(), "Orvalo");
    // Equal minimum and maximum sizes mean the normal window cannot be resized.
    EXPECT_EQ(form->minimumSize(), form->maximumSize());
    const int menuHeight = form->menuBar()->height();
    // The client area starts right under the menu bar. The window height is therefore the menu
    // height plus the 546-high client area: with a 20 px menu bar, 566.
    EXPECT_EQ(form->ClientArea->pos(), QPoint(0, menuHeight));
    EXPECT_EQ(form->size(), QSize(482, menuHeight + 546));
    // The window is centred on the screen's available area; a Manhattan distance of up to 2 px
    // allows for rounding of odd sizes.
    const QPoint offCentre =
        form->frameGeometry().center() - form->screen()->availableGeometry().center();
    EXPECT_LE(offCentre.manhattanLength(), 2) << offCentre.x() << ", " << offCentre.y();
    EXPECT_EQ(form->font().pixelSize(), 11);

    EXPECT_EQ(form->Timer1->interval(), 10);
    // Nothing loaded: after its first ticks the clock rests (ClockTest).
    EXPECT_TRUE(WaitUntil([&] { return !form->Timer1->isActive(); }));

    QStringList top;
    for (QAction* item : form->menuBar()->actions()) top << item->text();
    EXPECT_EQ(top, QStringList({"File", "PlayList", "Show"}));
    // The PlayList item has no submenu and acts when clicked.
    EXPECT_EQ(form->PlayListMenu->menu(), nullptr);  // acts on its own click
    QStringList file;
    for (QAction* item : form->File1->actions()) file << item->text();
    EXPECT_EQ(file, QStringList({"Open MP3", "Exit"}));

    // The filter uses a "description|pattern" pair.
    EXPECT_EQ(form->OpenDialog1.Filter, "MP3 Files (*.MP3)|*.MP3");
    EXPECT_EQ(form->OpenDialog1.DefaultExt, "mp3");
}

// Maximised, the window takes the screen, every control keeps its place and
// the status bar sits on the bottom edge; restored, it has its one size again.
TEST_F(ConsoleTest, TheWindowCanBeMaximisedAndItsControlsStayInPlace) {
    Start();
    EXPECT_TRUE(form->windowFlags() & Qt::WindowMaximizeButtonHint);
    EXPECT_TRUE(form->windowFlags() & Qt::WindowMinimizeButtonHint);
    form->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(form.get()));
    const QSize normal = form->size();
    // Records every named client-area descendant with its position mapped into the form. Comparing
    // before and after therefore catches any control that moves on screen, not only ones that move
    // within their parent.
    const auto places = [&] {
        QStringList lines;
        for (QWidget* w : form->ClientArea->findChildren<QWidget*>())
            if (!w->objectName().isEmpty())
                lines << w->objectName() + QStringLiteral(" %1,%2").arg(w->mapTo(form.get(), QPoint()).x())
                                                            .arg(w->mapTo(form.get(), QPoint()).y());
        return lines;
    };
    const QStringList before = places();

    form->showMaximized();
    const QSize screen = form->screen()->availableGeometry().size();
    // Maximising is asynchronous with the window manager, so the test waits until the frame fills
    // the available area.
    ASSERT_TRUE(WaitUntil([&] { return form->frameGeometry().size() == screen; }))
        << form->width() << " x " << form->height();
    EXPECT_GT(form->width(), normal.width());
    EXPECT_GT(form->height(), normal.height());
    EXPECT_EQ(places(), before);
    // bottom() is the last pixel row, so the status bar must end on the window's last row.
    EXPECT_EQ(form->StatusBar1->geometry().bottom(), form->height() - 1);
    EXPECT_EQ(form->StatusBar1->width(), form->width());

    // Restoring must bring back the saved normal size and the fixed-size limits.
    form->showNormal();
    ASSERT_TRUE(WaitUntil([&] { return form->size() == normal; }));
    EXPECT_EQ(form->minimumSize(), form->maximumSize());
    EXPECT_EQ(places(), before);
}

TEST_F(ConsoleTest, EveryTextFitsItsControl) {
    Start();
    for (QLabel* label : form->findChildren<QLabel*>()) {
        SCOPED_TRACE(label->objectName().toStdString());
        const QFontMetrics metrics = label->fontMetrics();
        // Text width must fit the label's contents rectangle. One pixel of height slack is allowed
        // for fonts whose line height exceeds the 13 px labels.
        EXPECT_LE(metrics.horizontalAdvance(label->text()), label->contentsRect().width());
        EXPECT_LE(metrics.height(), label->contentsRect().height() + 1);
    }
    for (QPushButton* button : form->findChildren<QPushButton*>()) {
        SCOPED_TRACE(button->objectName().toStdString());
        // Push-button captions need 8 px of margin beyond their text width.
        EXPECT_LE(button->fontMetrics().horizontalAdvance(button->text()) + 8, button->width());
    }
    for (QAbstractButton* box : form->findChildren<QAbstractButton*>()) {
        // Only check boxes and radio buttons are checked here, against their own size hint; other
        // button kinds are skipped.
        if (!qobject_cast<QCheckBox*>(box) && !qobject_cast<QRadioButton*>(box)) continue;
        SCOPED_TRACE(box->text().toStdString());
        EXPECT_LE(box->sizeHint().width(), box->width());
    }
    for (QGroupBox* group : form->findChildren<QGroupBox*>()) {
        SCOPED_TRACE(group->objectName().toStdString());
        // A group box title needs 16 px beyond its text width for the frame around it.
        EXPECT_LE(group->fontMetrics().horizontalAdvance(group->title()) + 16, group->width());
    }
}

TEST_F(ConsoleTest, StartUpMakesTheEightSlotFoldersAndReusesExistingOnes) {
    const fs::path temp = TempDir();
    ASSERT_FALSE(temp.empty());
    // Slot 3's folder from an earlier run, with the copy made then.
    fs::create_directory(temp / "Player3");
    std::ofstream(temp / "Player3" / "in_mp3.dll") << "earlier copy";

    Start();

    std::vector<std::string> made;
    // Only folders are collected, then sorted, since directory_iterator yields entries in no set
    // order.
    for (const auto& entry : fs::directory_iterator(temp))
        if (entry.is_directory()) made.push_back(entry.path().filename().string());
    std::sort(made.begin(), made.end());
    EXPECT_EQ(made, Calls({"PlayList", "Player1", "Player2", "Player3", "Player4", "Player5", "Player6",
                           "Player7", "Player8"}));
    // Reading the planted file back shows start-up left the earlier copy as it was.
    std::ifstream copy(temp / "Player3" / "in_mp3.dll");
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(copy), {}), "earlier copy");

    // A second start finds them all and changes none.
    const auto stamp = fs::last_write_time(temp / "Player5");
    form.reset();
    Start();
    EXPECT_EQ(fs::last_write_time(temp / "Player5"), stamp);
}

// Windows' temporary folder is the user's own; only the POSIX side refuses one.
#if !defined(_WIN32)
TEST_F(ConsoleTest, WithoutATemporaryDirectoryStartUpMakesNoFolderAnywhere) {
    // The platform layer refuses a temporary directory others could write into.
    const fs::path unsafe = TestTmpDir() / ("orvalo-" + std::to_string(getuid()));
    fs::create_directory(unsafe);
    // perms::all includes group and other write, which makes the folder one others could write
    // into.
    fs::permissions(unsafe, fs::perms::all);
    ASSERT_EQ(TempDir(), "");

    const fs::path workDir = TestTmpDir() / "cwd";
    fs::create_directory(workDir);
    const QString savedDir = QDir::currentPath();
    // Working from an empty folder means any slot folder created by a relative path, as an empty
    // temporary prefix would give, lands here and is detected.
    QDir::setCurrent(QString::fromStdString(workDir.string()));
    // The root is checked only if it had no Player1 before, so an existing one is not blamed on
    // this run.
    const bool rootHadOne = fs::exists("/Player1");

    Start();

    // The working directory is restored before the checks, so a failure does not leave it changed
    // for later tests.
    QDir::setCurrent(savedDir);
    EXPECT_TRUE(fs::is_empty(workDir));
    EXPECT_TRUE(fs::is_empty(unsafe));
    if (!rootHadOne) {
        EXPECT_FALSE(fs::exists("/Player1"));
    }
}
#endif

TEST_F(ConsoleTest, ClosingUnloadsEveryLoadedSlotWithTheExactCalls) {
    // By the window's close button and by File > Exit.
    for (const char* how : {"close", "Exit"}) {
        SCOPED_TRACE(how);
        Start();
        // Slots are loaded as 7 then 2, so the order checked below follows slot number, not load
        // order.
        LoadSlot(7);
        LoadSlot(2);
        testplugins::Script playing;
        playing.isPlaying = 1;
        // Slot 7 reports that it is playing, so its unload adds in.Stop; slot 2 keeps the default
        // script and gets none.
        testplugins::SetScript(7, playing);
        for (int n = 1; n <= 8; ++n) testplugins::ClearLog(n);
        // Sequence is not cleared with the logs, so only entries past this length count.
        const size_t before = testplugins::Sequence().size();
        QSignalSpy closed(form.get(), &TMainForm::Closed);
        form->show();

        if (std::string(how) == "Exit") form->Exit1->trigger();
        else EXPECT_TRUE(form->close());

        EXPECT_EQ(testplugins::Log(2),
                  Calls({"out.IsPlaying", "in.Quit", "out.Quit", "in.free", "out.free"}));
        EXPECT_EQ(testplugins::Log(7), Calls({"out.IsPlaying", "in.Stop", "in.Quit", "out.Quit",
                                              "in.free", "out.free"}));
        for (int n : {1, 3, 4, 5, 6, 8}) EXPECT_TRUE(testplugins::Log(n).empty()) << n;
        // In slot order: slot 2 is done with before slot 7 is touched.
        const std::vector<std::string> sequence = testplugins::Sequence();
        // Slot 2 makes 5 calls and slot 7 makes 6, giving 11 new entries.
        ASSERT_EQ(sequence.size(), before + 11);
        for (size_t i = before; i < sequence.size(); ++i)
            EXPECT_EQ(sequence[i][0], i < before + 5 ? '2' : '7') << sequence[i];
        for (int n = 1; n <= 8; ++n) EXPECT_FALSE(Channels.Loaded[n]) << n;
        EXPECT_FALSE(form->isVisible());
        EXPECT_EQ(closed.count(), 1);
        // The copies stay for the next run.
        EXPECT_TRUE(fs::exists(TempDir() + "Player2/in_mp3.dll"));
        EXPECT_TRUE(fs::exists(TempDir() + "Player7/out_ds.dll"));

        // Form and plug-in state are reset so the second way of closing starts fresh.
        form.reset();
        testplugins::Reset();
    }
}

TEST_F(ConsoleTest, OpenMp3AsksForSeveralMp3FilesAndCancelledChangesNothing) {
    Start();
    form->show();
    LoadSlot(1);
    testplugins::ClearLog(1);
    // This snapshot lets the test prove the cancelled dialog changed nothing on the console.
    const QStringList before = StateOf(form.get());

    bool asked = false;
    // PromptFiles stands in for showing the dialog. It receives the configured QFileDialog, so its
    // mode and filters can be checked, and returning nullopt acts as Cancel.
    playList->OpenDialog1.PromptFiles = [&](QFileDialog& dialog) -> std::optional<QStringList> {
        asked = true;
        EXPECT_EQ(dialog.fileMode(), QFileDialog::ExistingFiles);
        EXPECT_EQ(dialog.nameFilters(), QStringList{"MP3 Files (*.MP3)"});
        return std::nullopt;
    };
    form->OpenMP31->trigger();

    EXPECT_TRUE(asked);
    EXPECT_FALSE(playList->isVisible());
    EXPECT_EQ(playList->ListView1->count(), 0);
    EXPECT_EQ(StateOf(form.get()), before);
    EXPECT_TRUE(Channels.Loaded[1]);
    EXPECT_TRUE(testplugins::Log(1).empty());
}

TEST_F(ConsoleTest, MessagesPostedFromOtherThreadsReachAppMessageOnTheGuiThreadInOrder) {
    Start();
    LoadSlot(4);
    std::vector<MSG> seen;
    bool allOnGuiThread = true;
    // The hook records each message and whether it ran on the GUI thread.
    WatchMessages([&](const MSG& msg) {
        seen.push_back(msg);
        allOnGuiThread = allOnGuiThread && QThread::currentThread() == qApp->thread();
    });

    // A plug-in's end of song goes to the window in its hMainWindow.
    ASSERT_TRUE(testplugins::PostSongEnd(4));
    ASSERT_TRUE(WaitUntil([&] { return seen.size() == 1; }));
    EXPECT_EQ(seen[0].hwnd, platform::GetApplicationWindow());
    EXPECT_EQ(seen[0].message, kSongEndMessage);

    // A burst to a slot panel's window, posted faster than the GUI drains it.
    const HWND panel = form->PanelWindow(6);
    // All 200 posts come from one thread that is joined before waiting, so they are all queued
    // before the GUI drains them.
    std::thread([&] {
        for (int i = 0; i < 200; ++i) PostMessage(panel, WM_USER + 7, i, -i);
    }).join();
    // seen[0] is the earlier song end, which is why the loop reads seen[i + 1]. wParam i and
    // lParam -i prove FIFO order and intact parameters.
    ASSERT_TRUE(WaitUntil([&] { return seen.size() == 201; })) << seen.size();
    for (int i = 0; i < 200; ++i) {
        const MSG& msg = seen[i + 1];
        // ASSERT stops at the first mismatch instead of reporting all 200.
        ASSERT_EQ(msg.hwnd, panel);
        ASSERT_EQ(msg.message, static_cast<UINT>(WM_USER + 7));
        ASSERT_EQ(msg.wParam, static_cast<WPARAM>(i));
        ASSERT_EQ(msg.lParam, static_cast<LPARAM>(-i));
    }
    EXPECT_TRUE(allOnGuiThread);

    // Each panel has a window of its own, kept for the console's life.
    EXPECT_EQ(form->PanelWindow(6), panel);
    EXPECT_NE(form->PanelWindow(5), panel);
    EXPECT_TRUE(IsWindow(panel));
}

TEST_F(ConsoleTest, PlayListOpensEmptyWithoutBlockingAndClosingItLeavesTheConsoleRunning) {
    Start();
    form->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(form.get()));
    EXPECT_FALSE(playList->isVisible());
    QSignalSpy closed(form.get(), &TMainForm::Closed);

    form->PlayListMenu->trigger();

    ASSERT_TRUE(playList->isVisible());
    // No active modal widget means the playlist is shown non-modally.
    EXPECT_EQ(QApplication::activeModalWidget(), nullptr);
    EXPECT_EQ(playList->windowTitle(), "Play List");
    EXPECT_EQ(playList->size(), QSize(362, 595));
    EXPECT_EQ(playList->minimumSize(), playList->maximumSize());
    EXPECT_EQ(playList->ListView1->count(), 0);
    EXPECT_TRUE(playList->TntStatusBar1->currentMessage().isEmpty());
    // The playlist is centred on the console, within 2 px.
    const QPoint offCentre = playList->frameGeometry().center() - form->frameGeometry().center();
    EXPECT_LE(offCentre.manhattanLength(), 2) << offCentre.x() << ", " << offCentre.y();
    ASSERT_TRUE(WaitUntil([&] { return playList->isActiveWindow(); }));

    // Asked for again while shown: the same window, brought to the front.
    form->activateWindow();
    ASSERT_TRUE(WaitUntil([&] { return form->isActiveWindow(); }));
    form->PlayListMenu->trigger();
    EXPECT_TRUE(WaitUntil([&] { return playList->isActiveWindow(); }));
    EXPECT_EQ(QApplication::topLevelWidgets().count(playList.get()), 1);

    EXPECT_TRUE(playList->close());
    // The short wait lets the close be processed before visibility is checked.
    QTest::qWait(20);
    EXPECT_FALSE(playList->isVisible());
    EXPECT_TRUE(form->isVisible());
    // Closing the playlist must not emit the console's Closed signal.
    EXPECT_EQ(closed.count(), 0);
}

TEST_F(ConsoleTest, AMessagePostedToAPanelAfterTheWindowIsGoneReachesNothing) {
    Start();
    const HWND panel = form->PanelWindow(3);
    int offered = 0;
    WatchMessages([&](const MSG&) { ++offered; });
    // The first post shows the panel handle delivers while the console lives; it sets the baseline
    // count of 1.
    ASSERT_TRUE(PostMessage(panel, kSongEndMessage, 0, 0));
    ASSERT_TRUE(WaitUntil([&] { return offered == 1; }));

    form.reset();
    // The global pointer is cleared along with the destroyed form.
    MainForm = nullptr;

    // A plug-in still holding the panel's handle posts into the void.
    bool posted = true;
    // The post is made from another thread, as a plug-in would. PostMessage must return false for
    // a window that no longer exists.
    std::thread([&] { posted = PostMessage(panel, kSongEndMessage, 0, 0); }).join();
    EXPECT_FALSE(posted);
    EXPECT_FALSE(IsWindow(panel));
    QTest::qWait(20);
    MSG msg;
    // As in Win32, PM_NOREMOVE with a null window only peeks at this thread's queue, which must
    // hold nothing.
    EXPECT_FALSE(PeekMessage(&msg, nullptr, 0, 0, PM_NOREMOVE));
    EXPECT_EQ(offered, 1);
}
