// What the console's tests share: a fixture that starts the program's two
// windows in a temporary directory of the test's own, and ways to read the
// state of a window's controls.
#pragma once

#include <gtest/gtest.h>

#include <QString>
#include <QStringList>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Main.h"
#include "PlayList.h"
#include "TestPluginControl.h"

#include <QRect>

#include <ostream>

class QWidget;

// Readable failures for Qt's values.
inline void PrintTo(const QString& text, std::ostream* out) { *out << '"' << text.toStdString() << '"'; }
inline void PrintTo(const QStringList& list, std::ostream* out) {
    *out << '[' << list.join(QStringLiteral(", ")).toStdString() << ']';
}
inline void PrintTo(const QRect& r, std::ostream* out) {
    *out << r.x() << ", " << r.y() << ", " << r.width() << " x " << r.height();
}
inline void PrintTo(const QPoint& p, std::ostream* out) { *out << p.x() << ", " << p.y(); }
inline void PrintTo(const QSize& s, std::ostream* out) { *out << s.width() << " x " << s.height(); }

// Runs the event loop until done() holds or the time is up; returns done().
bool WaitUntil(const std::function<bool()>& done, int timeoutMs = 5000);

// Runs the console for ms: its monitor and its message hook work meanwhile.
void RunFor(int ms);

// Runs xdotool with args while the console goes on handling events, also
// inside a modal dialog that opens meanwhile; true when it succeeded.
bool Xdo(const std::string& args);

// The variable the platform's GetTempPath reads first: TMPDIR, or TMP on
// Windows. Set or, for nullptr, unset.
extern const char* const kTempVariable;
void SetTempVariable(const char* value);

// The caption a control shows: a group box's title, a label's or a button's text.
QString TextOf(const QWidget* control);
// What else a control shows, in one line: range and value, check state,
// selected item, alignment and weight of a static text, push or toggle button.
QString Describe(const QWidget* control);
// One line per named control of a window, with all of the above.
QStringList StateOf(const QWidget* window);

class ConsoleFixture : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // Creates the console and the hidden playlist window, as the program does.
    void Start();

    // This test's temporary directory (in kTempVariable), and the program's inside it.
    std::filesystem::path TestTmpDir() const { return tmpDir_; }
    std::string TempDir() const;

    // Gives slot N the test plug-ins, as initialising it would.
    void LoadSlot(TPlayerNumber N);

    // Sees every message taken from the queue just before the console's own
    // hook does, from outside the console.
    void WatchMessages(std::function<void(const MSG&)> watch);

    std::unique_ptr<TMainForm> form;
    std::unique_ptr<TPlayListForm> playList;

private:
    std::filesystem::path tmpDir_;
    std::string savedTmpDir_;
    bool hadTmpDir_ = false;
};

// A started console whose open dialog answers for the user, for the tests of
// the slots' handlers against the test plug-ins.
class PlayerFixture : public ConsoleFixture {
protected:
    void SetUp() override;

    // The dialog's next answer: a song, or nothing for Cancel.
    void Pick(std::optional<QString> song);
    // Clicks slot N's Init button (0: InitCurrent) with song picked.
    void Init(TPlayerNumber N, const QString& song = QStringLiteral("/songs/a.mp3"));
    // Slot N's plug-in calls since the last look, which clears them.
    std::vector<std::string> Calls(TPlayerNumber N);

    void SetScript(TPlayerNumber N, const std::function<void(testplugins::Script&)>& change);
};

class QMimeData;

// Drops Mime at Pos of Widget as Qt delivers a drop from a drag: to the
// widget under the point, or the nearest of its parents that takes drops,
// with the enter, move and drop events a drag brings. True when the drop was
// accepted.
bool DropOn(QWidget* Widget, QPoint Pos, const QMimeData& Mime);
// The URLs of files, as a file manager puts them on a drag.
std::unique_ptr<QMimeData> FileDrag(const QStringList& Files);
