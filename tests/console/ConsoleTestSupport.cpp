/*
 * Helpers for the console's tests: waits that keep Qt's event loop running, a way to run xdotool
 * without blocking that loop, readers that turn each named control of a window into one line of
 * text, and a synthetic drag and drop. ConsoleFixture gives each test its own temporary directory
 * by pointing kTempVariable at it in SetUp. TearDown closes the forms, restores the variable and
 * deletes the directory. Start comes after SetUp and creates the forms that TearDown later
 * releases. PlayerFixture starts the console in SetUp, scripts the open dialog's answer, and reads
 * or edits the test plug-ins' log and script for each slot.
 */
#include "ConsoleTestSupport.h"

#include <QAbstractButton>
#include <QApplication>
#include <QDragEnterEvent>
#include <QMimeData>
#include <QUrl>
#include <QCheckBox>
#include <QCoreApplication>
#include <QFileDialog>
#include <QElapsedTimer>
#include <QGroupBox>
#include <QLabel>
#include <QProgressBar>
#include <QRadioButton>
#include <QSlider>
#include <QSpinBox>
#include <QThread>

#include <chrono>
#include <cstdlib>
#include <future>

#include "MessageHook.h"
#include "TestPluginControl.h"

// done is checked before the clock, so a condition that holds on the last round still returns
// true. Each round handles pending events for at most 10 ms and then sleeps 1 ms, so the loop does
// not spin.
bool WaitUntil(const std::function<bool()>& done, int timeoutMs) {
    QElapsedTimer timer;
    timer.start();
    while (!done()) {
        if (timer.elapsed() > timeoutMs) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        QThread::msleep(1);
    }
    return true;
}

void RunFor(int ms) {
    QElapsedTimer t;
    t.start();
    // The extra second of timeout keeps WaitUntil's own limit from ending the wait before ms has
    // passed.
    WaitUntil([&] { return t.elapsed() >= ms; }, ms + 1000);
}

bool Xdo(const std::string& args) {
    // std::system runs on a separate thread so that this thread keeps handling events, including
    // those of a modal dialog the command acts on. The result is true only for exit status 0. The
    // wait gives up after 20 s, but done.get() still blocks until the command ends.
    auto done = std::async(std::launch::async, [args] { return std::system(("xdotool " + args).c_str()) == 0; });
    WaitUntil([&] { return done.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }, 20000);
    return done.get();
}

QString TextOf(const QWidget* control) {
    // Any other kind of widget gives an empty string.
    if (auto* box = qobject_cast<const QGroupBox*>(control)) return box->title();
    if (auto* label = qobject_cast<const QLabel*>(control)) return label->text();
    if (auto* button = qobject_cast<const QAbstractButton*>(control)) return button->text();
    return {};
}

QString Describe(const QWidget* control) {
    const auto range = [](int min, int max, int value) {
        return QStringLiteral("%1..%2=%3").arg(min).arg(max).arg(value);
    };
    // The first type that matches decides the line. For example, a spin box from 1 to 8 that holds
    // 2 gives "1..8=2".
    if (auto* bar = qobject_cast<const TTrackBar*>(control))
        return range(bar->minimum(), bar->maximum(), bar->Position()) +
               QStringLiteral(" ticks %1").arg(bar->tickInterval());
    if (auto* bar = qobject_cast<const QProgressBar*>(control))
        return range(bar->minimum(), bar->maximum(), bar->value());
    if (auto* spin = qobject_cast<const QSpinBox*>(control))
        return range(spin->minimum(), spin->maximum(), spin->value());
    if (auto* group = qobject_cast<const TRadioGroup*>(control)) {
        QStringList items;
        // Items are read until Item(i) returns null. For example, two items A and B with the
        // second selected give "A|B selected 1".
        for (int i = 0; group->Item(i); ++i) items << group->Item(i)->text();
        return items.join(u'|') + QStringLiteral(" selected %1").arg(group->ItemIndex());
    }
    if (auto* text = qobject_cast<const TStaticText*>(control)) {
        const Qt::Alignment a = text->alignment();
        // Right wins over centred, and an alignment with neither counts as left, so bold
        // right-aligned text gives "bold right".
        const char* side = a & Qt::AlignRight ? "right" : a & Qt::AlignHCenter ? "centred" : "left";
        return QString::fromLatin1(text->font().bold() ? "bold " : "") + QString::fromLatin1(side);
    }
    if (auto* button = qobject_cast<const TSpeedButton*>(control))
        return button->isCheckable() ? QStringLiteral("toggle") : QStringLiteral("push");
    if (auto* check = qobject_cast<const QCheckBox*>(control))
        return check->isChecked() ? QStringLiteral("checked") : QStringLiteral("unchecked");
    return {};
}

QStringList StateOf(const QWidget* window) {
    QStringList lines;
    // findChildren searches all descendants, so nested controls are listed as well; controls
    // without an object name are skipped.
    for (const QWidget* control : window->findChildren<QWidget*>()) {
        // Only the window's own controls, not those of a dialog it keeps.
        if (control->objectName().isEmpty() || control->window() != window->window()) continue;
        // The last arg call fills %4, %5 and %6 in one pass, so a caption or tip that contains "%"
        // is not substituted again.
        lines << QStringLiteral("%1 enabled=%2 visible=%3 text=\"%4\" tip=\"%5\" %6")
                     .arg(control->objectName())
                     .arg(control->isEnabled())
                     .arg(control->isVisible())
                     .arg(TextOf(control), control->toolTip(), Describe(control));
    }
    return lines;
}

#if defined(_WIN32)
const char* const kTempVariable = "TMP";
// _putenv_s with an empty value removes the variable, which gives the nullptr case.
void SetTempVariable(const char* value) { _putenv_s(kTempVariable, value ? value : ""); }
#else
const char* const kTempVariable = "TMPDIR";
void SetTempVariable(const char* value) {
    if (value) setenv(kTempVariable, value, 1);
    else unsetenv(kTempVariable);
}
#endif

void ConsoleFixture::SetUp() {
    // Tests of this program may run in parallel: each gets a directory.
    const char* base = std::getenv(kTempVariable);
    // TearDown needs this to choose between restoring the old value and unsetting the variable.
    hadTmpDir_ = base != nullptr;
    if (hadTmpDir_) savedTmpDir_ = base;
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    // For example, a base of /tmp with suite ControlsTest and test SongTimeReportsAClick gives
    // /tmp/console-ControlsTest.SongTimeReportsAClick.
    tmpDir_ = (hadTmpDir_ ? std::filesystem::path(savedTmpDir_)
                         : std::filesystem::temp_directory_path()) /
              (std::string("console-") + info->test_suite_name() + "." + info->name());
    // This clears anything left behind by an earlier run of the same test.
    std::filesystem::remove_all(tmpDir_);
    std::filesystem::create_directories(tmpDir_);
    SetTempVariable(tmpDir_.string().c_str());

    // These are process-wide, so each test resets them before any form reads them.
    testplugins::Reset();
    Channels = TChannels{};
    CurrentPlayer = 0;
    ShowElapsed = true;
}

void ConsoleFixture::TearDown() {
    if (form) form->FormClose();  // no plug-in copy outlives its test
    // The globals are cleared before the forms they point at are destroyed.
    PlayListForm = nullptr;
    MainForm = nullptr;
    playList.reset();
    form.reset();
    // Using the error_code overload keeps a failed removal from throwing out of TearDown.
    SetTempVariable(hadTmpDir_ ? savedTmpDir_.c_str() : nullptr);
    std::error_code ignored;
    std::filesystem::remove_all(tmpDir_, ignored);
}

void ConsoleFixture::Start() {
    form = std::make_unique<TMainForm>();
    MainForm = form.get();
    playList = std::make_unique<TPlayListForm>();
    PlayListForm = playList.get();
}

// The platform layer reads the variable that SetUp pointed at this test's directory.
std::string ConsoleFixture::TempDir() const { return platform::TempPath(); }

void ConsoleFixture::LoadSlot(TPlayerNumber N) {
    const std::string plugins = QCoreApplication::applicationDirPath().toStdString() + "/Plugins/";
    // ASSERT_TRUE here returns only from LoadSlot, not from the calling test.
    ASSERT_TRUE(LoadPlayer(Channels, N, plugins + InPluginName, plugins + "out_ds.dll", TempDir()))
        << "slot " << int(N) << ": " << platform::LastLoadError();
}

void ConsoleFixture::WatchMessages(std::function<void(const MSG&)> watch) {
    // This replaces the application's hook. The watcher sees each message first, then the
    // console's AppMessage may set Handled. form must already exist by the time messages arrive.
    SetApplicationMessageHook([this, watch = std::move(watch)](MSG& Msg, bool& Handled) {
        watch(Msg);
        form->AppMessage(Msg, Handled);
    });
}

void PlayerFixture::SetUp() {
    ConsoleFixture::SetUp();
    Start();
}

void PlayerFixture::Pick(std::optional<QString> song) {
    // song is captured by value, so every later prompt gets the same answer until Pick is called
    // again.
    form->OpenDialog1.Prompt = [song](QFileDialog&) { return song; };
}

void PlayerFixture::Init(TPlayerNumber N, const QString& song) {
    Pick(song);
    (N == 0 ? form->InitCurrent : form->InitPlayerN[N])->click();
}

std::vector<std::string> PlayerFixture::Calls(TPlayerNumber N) {
    // The log is read and then cleared, so each call returns only what happened since the previous
    // call.
    std::vector<std::string> calls = testplugins::Log(N);
    testplugins::ClearLog(N);
    return calls;
}

void PlayerFixture::SetScript(TPlayerNumber N, const std::function<void(testplugins::Script&)>& change) {
    // This reads, modifies and writes back, so change alters only the fields it touches.
    testplugins::Script script = testplugins::GetScript(N);
    change(script);
    testplugins::SetScript(N, script);
}

bool DropOn(QWidget* Widget, QPoint Pos, const QMimeData& Mime) {
    QWidget* target = Widget->childAt(Pos);
    if (!target) target = Widget;
    while (target && !target->acceptDrops() && !target->isWindow()) target = target->parentWidget();
    if (!target || !target->acceptDrops()) return false;
    // Pos is mapped through the common window into the target's coordinates.
    const QPoint at = target->mapFrom(Widget->window(), Widget->mapTo(Widget->window(), Pos));
    const Qt::DropActions actions = Qt::CopyAction | Qt::MoveAction | Qt::LinkAction;
    QDragEnterEvent enter(at, actions, &Mime, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(target, &enter);
    // Each stage must be accepted before the next is sent, as in a real drag.
    if (!enter.isAccepted()) return false;
    QDragMoveEvent move(at, actions, &Mime, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(target, &move);
    if (!move.isAccepted()) return false;
    QDropEvent drop(QPointF(at), actions, &Mime, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(target, &drop);
    return drop.isAccepted();
}

std::unique_ptr<QMimeData> FileDrag(const QStringList& Files) {
    auto mime = std::make_unique<QMimeData>();
    QList<QUrl> urls;
    for (const QString& file : Files) urls << QUrl::fromLocalFile(file);
    mime->setUrls(urls);
    return mime;
}
