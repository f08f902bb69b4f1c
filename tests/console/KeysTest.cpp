// The console's keys against the test plug-ins, typed at whatever control
// has the focus: which key asks what of which slot.
#include <QCheckBox>
#include <QCoreApplication>
#include <QKeyEvent>
#include <QTimer>

#include "ConsoleTestSupport.h"

namespace {

using Calls_ = std::vector<std::string>;

class KeysTest : public PlayerFixture {
protected:
    void SetUp() override {
        PlayerFixture::SetUp();
        if (HasFatalFailure()) return;
        // Only the keys call the plug-ins: the clock, woken by a Play, delivers
        // no tick.
        form->Timer1->blockSignals(true);
        Init(2);
        SetScript(2, [](testplugins::Script& s) { s.isPlaying = 1; });
        Channels.Players[2].Active = true;
        Calls(2);
    }
};

}  // namespace

TEST_F(KeysTest, EachKeyAsksItsSlotOrTheCurrentPlayer) {
    struct Case {
        const char* what;
        int key;
        Qt::KeyboardModifiers modifiers;
        bool autoRepeat;
        Calls_ calls;  // of slot 2, the current player
    };
    const Calls_ play{"out.SetVolume(255)", "out.IsPlaying", "in.Stop", "in.Play(/songs/a.mp3)"};
    const Calls_ stop{"out.IsPlaying", "in.Stop"};
    const Case cases[] = {
        {"2 plays slot 2", Qt::Key_2, Qt::NoModifier, false, play},
        {"Shift+2 stops it", Qt::Key_2, Qt::ShiftModifier, false, stop},
        {"on the keypad", Qt::Key_2, Qt::KeypadModifier, false, play},
        {"held, it acts once", Qt::Key_2, Qt::NoModifier, true, {}},
        {"Ctrl+2 is not the console's", Qt::Key_2, Qt::ControlModifier, false, {}},
        {"4: a slot without a song", Qt::Key_4, Qt::NoModifier, false, {}},
        {"Shift+4 likewise", Qt::Key_4, Qt::ShiftModifier, false, {}},
        {"9: no such slot", Qt::Key_9, Qt::NoModifier, false, {}},
        {"Space pauses the current player", Qt::Key_Space, Qt::NoModifier, false,
         {"out.IsPlaying", "in.IsPaused", "in.Pause"}},
        {"Escape stops it", Qt::Key_Escape, Qt::NoModifier, false, stop},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Channels.Players[2].Active = true;
        form->CurPause->setChecked(false);
        QCheckBox* focused = form->LoopCheckN[5];
        QKeyEvent press(QEvent::KeyPress, c.key, c.modifiers, QString(), c.autoRepeat);
        QKeyEvent release(QEvent::KeyRelease, c.key, c.modifiers, QString(), c.autoRepeat);
        QCoreApplication::sendEvent(focused, &press);
        QCoreApplication::sendEvent(focused, &release);
        EXPECT_EQ(Calls(2), c.calls);
        // A key the console took never reaches the control: Space would
        // have ticked the box.
        EXPECT_FALSE(focused->isChecked());
        focused->setChecked(false);
    }
}

