// The console's keys, whichever of its controls has the focus: 1-8 play
// that slot, Shift+1-8 stop it, Space pauses and resumes the current player,
// Escape stops it, Shift+Escape fades it out, F12 fades out every slot (the
// panic), F1-F8 initialise that slot through the open dialog. The
// number boxes keep their Up and Down keys. A key does what its button does,
// and nothing on a slot without a song.
#include "Main.h"

#include <QApplication>
#include <QGuiApplication>
#include <QKeyEvent>

#include "PlayList.h"

namespace {

// The digit of the key in the top row at this place on the keyboard, 1..8,
// else 0. Shift+3 is '#', '£' or '§' by the layout, and on AZERTY the
// digits need Shift: the key's place is what the user means.
int TopRowDigit(quint32 ScanCode) {
#if defined(_WIN32)
    // Set 1 scan codes: '1' is 0x02 ... '8' is 0x09.
    if (ScanCode >= 0x02 && ScanCode <= 0x09) return static_cast<int>(ScanCode) - 0x01;
#else
    // X and Wayland key codes are the kernel's plus 8: '1' is 10 ... '8' is 17.
    static const bool xkbCodes = QGuiApplication::platformName() == QLatin1String("xcb") ||
                                 QGuiApplication::platformName().startsWith(QLatin1String("wayland"));
    if (xkbCodes && ScanCode >= 10 && ScanCode <= 17) return static_cast<int>(ScanCode) - 9;
#endif
    return 0;
}

enum class TKeyAction { None, Play, Stop, Pause, StopCurrent, FadeOut, Panic, Init };

struct TKeyMeaning {
    TKeyAction Action = TKeyAction::None;
    TPlayerNumber Slot = 0;
};

TKeyMeaning MeaningOf(int Key, Qt::KeyboardModifiers Modifiers, quint32 ScanCode) {
    if (Modifiers & (Qt::ControlModifier | Qt::AltModifier | Qt::MetaModifier)) return {};
    const bool shift = Modifiers & Qt::ShiftModifier;
    int digit = TopRowDigit(ScanCode);
    if (digit == 0 && Key >= Qt::Key_1 && Key <= Qt::Key_8) digit = Key - Qt::Key_0;
    if (digit != 0)
        return {shift ? TKeyAction::Stop : TKeyAction::Play, static_cast<TPlayerNumber>(digit)};
    if (shift) return Key == Qt::Key_Escape ? TKeyMeaning{TKeyAction::FadeOut, 0} : TKeyMeaning{};
    if (Key == Qt::Key_F12) return {TKeyAction::Panic, 0};
    if (Key == Qt::Key_Space) return {TKeyAction::Pause, 0};
    if (Key == Qt::Key_Escape) return {TKeyAction::StopCurrent, 0};
    if (Key >= Qt::Key_F1 && Key <= Qt::Key_F8)
        return {TKeyAction::Init, static_cast<TPlayerNumber>(Key - Qt::Key_F1 + 1)};
    return {};
}

bool HasSong(TPlayerNumber N) {
    return N != 0 && Channels.Loaded[N] && !Channels.Players[N].LengthText.empty();
}

// Takes the keys pressed in the console's windows before the control with
// the focus does; not those of a modal dialog, which are the dialog's.
class TKeyFilter : public QObject {
public:
    explicit TKeyFilter(TMainForm* form) : QObject(form), form_(form) {}

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() != QEvent::KeyPress || !watched->isWidgetType()) return false;
        if (QApplication::activeModalWidget()) return false;
        const QWidget* window = static_cast<QWidget*>(watched)->window();
        if (window != form_ && (!PlayListForm || window != PlayListForm)) return false;
        const auto* key = static_cast<QKeyEvent*>(event);
        // A held key acts once.
        if (key->isAutoRepeat())
            return MeaningOf(key->key(), key->modifiers(), key->nativeScanCode()).Action !=
                   TKeyAction::None;
        return form_->ConsoleKey(key->key(), key->modifiers(), key->nativeScanCode());
    }

private:
    TMainForm* form_;
};

}  // namespace

void TMainForm::InstallKeys() {
    qApp->installEventFilter(new TKeyFilter(this));
    // The hints name the keys.
    for (TPlayerNumber n = 1; n <= kPlayerCount; ++n) {
        const QString number = QString::number(n);
        PlayN[n]->setToolTip(QStringLiteral("Play (%1)").arg(number));
        StopN[n]->setToolTip(QStringLiteral("Stop (Shift+%1)").arg(number));
        InitPlayerN[n]->setToolTip(QStringLiteral("Init Player %1 (F%1)").arg(number));
    }
    CurStop->setToolTip(QStringLiteral("Stop (Esc)"));
    CurPause->setToolTip(QStringLiteral("Pause (Space)"));
}

bool TMainForm::ConsoleKey(int Key, Qt::KeyboardModifiers Modifiers, quint32 ScanCode) {
    const TKeyMeaning meaning = MeaningOf(Key, Modifiers, ScanCode);
    const TPlayerNumber N = meaning.Slot;
    // Through the buttons, so that a key does exactly what a click does.
    switch (meaning.Action) {
    case TKeyAction::None: return false;
    case TKeyAction::Play:
        if (!HasSong(N)) return false;
        PlayN[N]->click();
        return true;
    case TKeyAction::Stop:
        if (!HasSong(N)) return false;
        StopN[N]->click();
        return true;
    case TKeyAction::Pause:
        if (!HasSong(CurrentPlayer) || !CurPause->isEnabled()) return false;
        CurPause->click();
        return true;
    case TKeyAction::StopCurrent:
        if (!HasSong(CurrentPlayer) || !CurStop->isEnabled()) return false;
        CurStop->click();
        return true;
    case TKeyAction::FadeOut:
        if (!HasSong(CurrentPlayer)) return false;
        FadeOut1->trigger();
        return true;
    case TKeyAction::Panic:
        Panic1->trigger();
        return true;
    case TKeyAction::Init:
        InitPlayerN[N]->click();
        return true;
    }
    return false;
}
