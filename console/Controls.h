// The console's controls on Qt: thin subclasses that give Qt's widgets the
// behaviour the console's handlers count on (change events only on a real
// change, a progress bar that holds its range, a number box that cannot be
// typed into, captions that do not redraw for the same text).
#pragma once

#include <QFont>
#include <QGroupBox>
#include <QIcon>
#include <QLabel>
#include <QProgressBar>
#include <QSlider>
#include <QSpinBox>
#include <QStringList>
#include <QToolButton>

#include <cstdint>

class QButtonGroup;
class QRadioButton;

// The console's face: "MS Sans Serif" 8 points (11 pixels) where the system
// has it, else the nearest sans of the same pixel size.
QFont ConsoleFont();

enum class TGlyph { Init, Play, Stop, Pause };

// A picture for a speed button in its two states, enabled and disabled.
QIcon SpeedGlyph(TGlyph kind, int size);

// A push button with a picture that never takes the keyboard focus and shows
// its hint on hover. A toggle button (setCheckable) flips its pressed state
// before clicked() is emitted.
class TSpeedButton : public QToolButton {
    Q_OBJECT
public:
    TSpeedButton(QWidget* parent, TGlyph glyph, const QString& hint);
};

// A static text of fixed size. Click() is emitted for a press and release
// over it with the left button.
class TStaticText : public QLabel {
    Q_OBJECT
public:
    TStaticText(QWidget* parent, Qt::Alignment alignment);

    // Repaints only when the text differs: the monitor rewrites every caption
    // on each tick.
    void SetCaption(const QString& caption);

    // The warning before a song's end: Lit draws the caption in red, Dark
    // leaves it out (the two phases of a blink); None is the usual colour.
    enum class TWarning { None, Lit, Dark };
    void SetWarning(TWarning warning);
    TWarning Warning() const { return warning_; }

signals:
    void Click();

protected:
    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;

private:
    bool pressed_ = false;
    TWarning warning_ = TWarning::None;
};

// A track bar. Change() is emitted once for every change of position made by
// code and once for every scroll action of the user, also for one that leaves
// the position where it was.
class TTrackBar : public QSlider {
    Q_OBJECT
public:
    explicit TTrackBar(QWidget* parent);

    int Position() const { return value(); }
    void SetPosition(int position) { setValue(position); }

signals:
    void Change();
};

// A progress bar whose position is held within its range: Qt's own would
// ignore a value outside it. A position may come from a percentage far beyond
// int (a song of a few milliseconds), hence the wide argument. The mouse
// signals carry X, the pointer's distance from the bar's left edge.
class TProgressBar : public QProgressBar {
    Q_OBJECT
public:
    explicit TProgressBar(QWidget* parent);

    int Position() const { return value(); }
    void SetPosition(std::int64_t position);

    // The hint is offered only while this is on; turning it off also takes
    // down a tooltip already on screen.
    bool ShowHint() const { return showHint_; }
    void SetShowHint(bool show);

signals:
    void MouseDown(Qt::MouseButton button, int x);
    void MouseMove(Qt::MouseButtons buttons, int x);
    void MouseUp(Qt::MouseButton button, int x);

protected:
    bool event(QEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;

private:
    bool showHint_ = true;
};

// A number box stepped only by its arrows and the Up and Down keys, one step at
// a time: typing, pasting and cutting are refused, and neither the page keys
// nor the wheel jump over values (every value passed reaches Change()).
class TSpinEdit : public QSpinBox {
    Q_OBJECT
public:
    TSpinEdit(QWidget* parent, int minValue, int maxValue, int value);

    int Value() const { return value(); }
    void SetValue(int v) { setValue(v); }

signals:
    void Change();

protected:
    void keyPressEvent(QKeyEvent* event) override;
    void wheelEvent(QWheelEvent* event) override;
};

// A group box of radio buttons, one of them selected, laid out in one column.
class TRadioGroup : public QGroupBox {
    Q_OBJECT
public:
    TRadioGroup(QWidget* parent, const QString& caption, const QStringList& items);

    // The selected item, -1 for none.
    int ItemIndex() const;
    void SetItemIndex(int index);
    QRadioButton* Item(int index) const;

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    QButtonGroup* buttons_;
};
