// What the console's handlers count on from its controls.
#include <QApplication>
#include <QClipboard>
#include <QFontDatabase>
#include <QGlyphRun>
#include <QPushButton>
#include <QTextLayout>
#include <QSignalSpy>
#include <QStyle>
#include <QStyleOptionSpinBox>
#include <QTest>
#include <QWheelEvent>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>

#include "ConsoleTestSupport.h"
#include "Looks.h"

namespace {

// Each test gets both forms created but not shown. Tests that need painting, focus or the mouse
// show the console themselves.
class ControlsTest : public ConsoleFixture {
protected:
    void SetUp() override {
        ConsoleFixture::SetUp();
        Start();
    }
};

// The style is asked where it draws the up arrow, using an option that mirrors the box, so a click
// lands on the arrow under any style.
QPoint UpArrow(QSpinBox& box) {
    QStyleOptionSpinBox option;
    option.initFrom(&box);
    option.subControls = QStyle::SC_All;
    option.buttonSymbols = box.buttonSymbols();
    option.frame = box.hasFrame();
    option.stepEnabled = QAbstractSpinBox::StepUpEnabled | QAbstractSpinBox::StepDownEnabled;
    return box.style()
        ->subControlRect(QStyle::CC_SpinBox, &option, QStyle::SC_SpinBoxUp, &box)
        .center();
}

void Wheel(QWidget& widget, int degrees) {
    const QPointF at(widget.width() / 2.0, widget.height() / 2.0);
    // angleDelta is in eighths of a degree, so 15 degrees gives 120, one usual wheel notch.
    QWheelEvent event(at, widget.mapToGlobal(at), QPoint(), QPoint(0, degrees * 8), Qt::NoButton,
                      Qt::NoModifier, Qt::NoScrollPhase, false);
    QApplication::sendEvent(&widget, &event);
}

}  // namespace

TEST_F(ControlsTest, VolumeBarReportsRealChangesFromCodeAndEveryUserAction) {
    TTrackBar& bar = *form->VolumeBar;
    struct Case {
        const char* what;
        int start;
        std::function<void(TTrackBar&)> act;
        int changes;
        int position;
    } cases[] = {
        {"code sets the same position", 255, [](TTrackBar& b) { b.SetPosition(255); }, 0, 255},
        {"code sets another position", 255, [](TTrackBar& b) { b.SetPosition(100); }, 1, 100},
        {"code sets a position out of range", 200, [](TTrackBar& b) { b.SetPosition(300); }, 1, 255},
        {"user steps", 100, [](TTrackBar& b) { QTest::keyClick(&b, Qt::Key_Left); }, 1, 99},
        {"user steps against the end", 255, [](TTrackBar& b) { QTest::keyClick(&b, Qt::Key_Right); },
         1, 255},
        {"user pages", 100,
         [](TTrackBar& b) { b.triggerAction(QAbstractSlider::SliderPageStepAdd); }, 1, 102},
        {"user drags", 100, [](TTrackBar& b) { b.setSliderPosition(50); }, 1, 50},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The spy is created after the start position is set, so it counts only the changes made
        // by act. For example, setting 300 from 200 clamps to 255 and counts as one change.
        bar.SetPosition(c.start);
        QSignalSpy changes(&bar, &TTrackBar::Change);
        c.act(bar);
        EXPECT_EQ(changes.count(), c.changes);
        EXPECT_EQ(bar.Position(), c.position);
    }
}

TEST_F(ControlsTest, NumberBoxStepsOneAtATimeAndTakesNoText) {
    TSpinEdit& box = *form->SelCurPlayer;
    form->show();
    // Keys and clicks reach the box only once it is shown.
    ASSERT_TRUE(QTest::qWaitForWindowExposed(form.get()));
    QSignalSpy changes(&box, &TSpinEdit::Change);
    struct Case {
        const char* what;
        std::function<void()> act;
        int value;
        int changes;
    } cases[] = {
        {"typing", [&] { QTest::keyClicks(&box, "5"); }, 1, 0},
        {"pasting",
         [&] {
             QApplication::clipboard()->setText("7");
             QTest::keyClick(&box, Qt::Key_V, Qt::ControlModifier);
         },
         1, 0},
        {"cutting",
         [&] {
             box.selectAll();
             QTest::keyClick(&box, Qt::Key_X, Qt::ControlModifier);
         },
         1, 0},
        {"deleting", [&] { QTest::keyClick(&box, Qt::Key_Backspace); }, 1, 0},
        {"Up key", [&] { QTest::keyClick(&box, Qt::Key_Up); }, 2, 1},
        {"Down key", [&] { QTest::keyClick(&box, Qt::Key_Down); }, 1, 1},
        {"Page Up key", [&] { QTest::keyClick(&box, Qt::Key_PageUp); }, 1, 0},
        {"wheel", [&] { Wheel(box, 15); }, 1, 0},
        {"up arrow", [&] { QTest::mouseClick(&box, Qt::LeftButton, {}, UpArrow(box)); }, 2, 1},
        {"code, same value", [&] { box.SetValue(2); }, 2, 0},
        {"code, new value", [&] { box.SetValue(8); }, 8, 1},
        {"Up key at the top", [&] { QTest::keyClick(&box, Qt::Key_Up); }, 8, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // One spy serves every case, so it is cleared before each act.
        changes.clear();
        c.act();
        EXPECT_EQ(box.Value(), c.value);
        // The text must show the value, so no typed, pasted or cut text is left in the box.
        EXPECT_EQ(box.text(), QString::number(c.value));
        EXPECT_EQ(changes.count(), c.changes);
    }
}

TEST_F(ControlsTest, PauseButtonFlipsItsPressedStateBeforeItsClickHandlerRuns) {
    TSpeedButton& pause = *form->CurPause;
    form->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(form.get()));
    pause.setEnabled(true);
    // The button alone, without the console's handler acting on it.
    QObject::disconnect(&pause, &QToolButton::clicked, form.get(), nullptr);
    std::vector<bool> pressedInHandler;
    QObject::connect(&pause, &QToolButton::clicked,
                     [&] { pressedInHandler.push_back(pause.isChecked()); });

    QTest::mouseClick(&pause, Qt::LeftButton);
    QTest::mouseClick(&pause, Qt::LeftButton);

    // true and then false shows that the checked state has already flipped when clicked is
    // emitted.
    EXPECT_EQ(pressedInHandler, (std::vector<bool>{true, false}));
    // The click must not move focus to the button.
    EXPECT_FALSE(pause.hasFocus());
}

TEST_F(ControlsTest, LengthBarHoldsItsPositionWithinItsRange) {
    TProgressBar& bar = *form->LengthBar;
    // A song of a few milliseconds gives percentages far beyond int.
    const std::pair<std::int64_t, int> cases[] = {
        {42, 42}, {100, 100}, {101, 100}, {150, 100}, {-1, 0}, {-500, 0}, {0, 0}, {99, 99},
        {214748364700, 100}, {4294967296 + 50, 100}, {-4294967296 + 50, 0}};
    for (auto [set, held] : cases) {
        bar.SetPosition(set);
        EXPECT_EQ(bar.Position(), held) << "set " << set;
    }
}

TEST_F(ControlsTest, LengthBarReportsThePointerFromItsLeftEdge) {
    TProgressBar& bar = *form->LengthBar;
    form->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(form.get()));
    QSignalSpy down(&bar, &TProgressBar::MouseDown);
    QSignalSpy move(&bar, &TProgressBar::MouseMove);
    QSignalSpy up(&bar, &TProgressBar::MouseUp);

    QTest::mouseMove(&bar, QPoint(10, 8));
    QTest::mousePress(&bar, Qt::RightButton, {}, QPoint(216, 8));
    QTest::mouseRelease(&bar, Qt::RightButton, {}, QPoint(300, 8));

    // The move is delivered as an event and may arrive later, so the test waits for it. In each
    // signal, argument 1 holds the x coordinate.
    ASSERT_TRUE(WaitUntil([&] { return move.count() >= 1; }));
    EXPECT_EQ(move.first().at(1).toInt(), 10);
    ASSERT_EQ(down.count(), 1);
    // Argument 0 of MouseDown is the button, here the right one.
    EXPECT_EQ(down.first().at(0).value<Qt::MouseButton>(), Qt::RightButton);
    EXPECT_EQ(down.first().at(1).toInt(), 216);
    ASSERT_EQ(up.count(), 1);
    EXPECT_EQ(up.first().at(1).toInt(), 300);
}

TEST_F(ControlsTest, SongTimeReportsAClick) {
    QSignalSpy clicks(form->SongTime, &TStaticText::Click);
    QTest::mouseClick(form->SongTime, Qt::LeftButton);
    QTest::mouseClick(form->SongTime, Qt::RightButton);
    // Only the left button counts as a click.
    EXPECT_EQ(clicks.count(), 1);
}

// Looks that hold on any platform's fonts and palette.
namespace {

// The text is laid out as one line and the glyphs of all runs are counted. A ligature makes fewer
// glyphs than letters: a joined "fi" turns the 9 letters of "Configure" into 8 glyphs.
int Glyphs(const QFont& font, const QString& text) {
    QTextLayout layout(text, font);
    layout.beginLayout();
    layout.createLine();
    layout.endLayout();
    int glyphs = 0;
    for (const QGlyphRun& run : layout.glyphRuns()) glyphs += run.glyphIndexes().size();
    return glyphs;
}

TEST(LooksTest, TheConsoleFontDrawsEveryLetterOfItsCaptionsEvenInAFaceWithLigatures) {
    // DejaVu joins "fi" into one glyph, which came out as "Confgure" under Wine.
    if (!QFontDatabase::hasFamily(QStringLiteral("DejaVu Sans"))) GTEST_SKIP() << "no DejaVu Sans";
    QFont font = ConsoleFont();
    font.setFamily(QStringLiteral("DejaVu Sans"));
    for (const char* caption : {"Configure", "Crossfade", "Crossfading Time", "Play List"})
        EXPECT_EQ(Glyphs(font, QString::fromLatin1(caption)), int(std::strlen(caption))) << caption;
}

TEST(LooksTest, DisabledTextIsSetApartOnlyWhereThePaletteKeepsItTooCloseToEnabledText) {
    // Enabled text is black on a face of 240 grey. Only the disabled text colour differs from case
    // to case.
    const QColor black(0, 0, 0), face(240, 240, 240);
    struct Case {
        const char* what;
        QColor disabled;
        bool changed;
    } cases[] = {
        {"the same as enabled", black, true},
        {"half way, as Windows' palette mixes it", QColor(120, 120, 120), true},
        {"light grey, as Fusion's", QColor(190, 190, 190), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        QPalette palette;
        for (auto role : {QPalette::ButtonText, QPalette::WindowText, QPalette::Text}) {
            palette.setColor(QPalette::Active, role, black);
            palette.setColor(QPalette::Disabled, role, c.disabled);
        }
        for (auto role : {QPalette::Button, QPalette::Window, QPalette::Base})
            palette.setColor(QPalette::Active, role, face);
        const QPalette seen = WithVisibleDisabledText(palette);
        for (auto role : {QPalette::ButtonText, QPalette::WindowText, QPalette::Text}) {
            const QColor disabled = seen.color(QPalette::Disabled, role);
            if (!c.changed) {
                // A palette that already sets disabled text far enough apart must come back
                // unchanged.
                EXPECT_EQ(disabled, c.disabled);
                continue;
            }
            // Changed disabled text must be at least kDisabledShare as light as the face, yet more
            // than 0.1 darker than it.
            EXPECT_GE(disabled.lightnessF(), kDisabledShare * face.lightnessF());
            EXPECT_LT(disabled.lightnessF(), face.lightnessF() - 0.1);
            // Enabled text stays as it was.
            EXPECT_EQ(seen.color(QPalette::Active, role), black);
        }
    }
}

TEST_F(ControlsTest, ButtonsGrowFromTheirCentreToTheirCaptionsInAWiderFontAndStayInsideTheirPanel) {
    QFont wide = ConsoleFont();
    wide.setPixelSize(17);
    // The wider font is applied before the fitting, and the old geometry of InConfig is kept for
    // comparison.
    for (QPushButton* button : form->findChildren<QPushButton*>()) button->setFont(wide);
    const QRect configure = form->InConfig->geometry();
    FitButtonsToTexts(form.get());

    for (QPushButton* button : form->findChildren<QPushButton*>()) {
        SCOPED_TRACE(button->objectName().toStdString());
        EXPECT_EQ(button->font().letterSpacing(), 100);
        // Each caption needs at least 8 pixels of room beyond its text width.
        EXPECT_LE(button->fontMetrics().horizontalAdvance(button->text()) + 8, button->width());
        EXPECT_TRUE(button->parentWidget()->contentsRect().contains(button->geometry()));
    }
    EXPECT_GT(form->InConfig->width(), configure.width());
    // The button grows to both sides: its centre moves at most 4 pixels, while its top and height
    // stay the same.
    EXPECT_NEAR(form->InConfig->geometry().center().x(), configure.center().x(), 4);
    EXPECT_EQ(form->InConfig->y(), configure.y());
    EXPECT_EQ(form->InConfig->height(), configure.height());
}

TEST_F(ControlsTest, DisabledButtonsDrawTheirCaptionsApartFromEnabledOnes) {
    const QPalette palette = form->InConfig->palette();
    // InConfig starts disabled, so its palette is the one that draws its caption.
    EXPECT_FALSE(form->InConfig->isEnabled());
    const QColor enabled = palette.color(QPalette::Active, QPalette::ButtonText);
    const QColor disabled = palette.color(QPalette::Disabled, QPalette::ButtonText);
    const QColor face = palette.color(QPalette::Active, QPalette::Button);
    // The 0.01 allows for rounding. The gap between disabled and enabled text must be almost
    // kDisabledShare of the gap between the face and enabled text.
    EXPECT_GE(std::abs(disabled.lightnessF() - enabled.lightnessF()),
              (kDisabledShare - 0.01) * std::abs(face.lightnessF() - enabled.lightnessF()));
}

}  // namespace
