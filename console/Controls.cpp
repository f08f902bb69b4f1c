#include "Controls.h"

#include <QButtonGroup>
#include <QFontDatabase>
#include <QKeyEvent>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPixmap>
#include <QRadioButton>
#include <QToolTip>

#include <algorithm>

QFont ConsoleFont() {
    // Liberation Sans and Arial share MS Sans Serif's proportions more closely
    // than DejaVu does; DejaVu is what a bare Debian always has.
    static const QString family = [] {
        for (const char* name : {"MS Sans Serif", "Microsoft Sans Serif", "Liberation Sans",
                                 "Arial", "DejaVu Sans Condensed", "DejaVu Sans"}) {
            if (QFontDatabase::hasFamily(name)) return QString(name);
        }
        return QString();
    }();
    QFont font;
    if (!family.isEmpty()) font.setFamily(family);
    font.setStyleHint(QFont::SansSerif);
    // One glyph per letter: some faces (DejaVu) join "fi" into a ligature,
    // which Windows' font engine under Wine drew as a bare "f" ("Confgure").
    font.setStyleStrategy(QFont::PreferNoShaping);
    font.setPixelSize(11);
    return font;
}

namespace {

void DrawGlyph(QPainter& p, TGlyph kind, double s) {
    const double m = s / 8.0;
    QPainterPath path;
    switch (kind) {
    case TGlyph::Play:
        path.moveTo(2 * m, m);
        path.lineTo(s - m, s / 2);
        path.lineTo(2 * m, s - m);
        path.closeSubpath();
        break;
    case TGlyph::Stop:
        path.addRect(QRectF(1.5 * m, 1.5 * m, s - 3 * m, s - 3 * m));
        break;
    case TGlyph::Pause:
        path.addRect(QRectF(1.5 * m, m, 2 * m, s - 2 * m));
        path.addRect(QRectF(s - 3.5 * m, m, 2 * m, s - 2 * m));
        break;
    case TGlyph::Init:  // "eject": load a song
        path.moveTo(s / 2, m);
        path.lineTo(s - m, 4.6 * m);
        path.lineTo(m, 4.6 * m);
        path.closeSubpath();
        path.addRect(QRectF(m, 5.6 * m, s - 2 * m, 1.4 * m));
        break;
    }
    p.drawPath(path);
}

QPixmap GlyphPixmap(TGlyph kind, int size, bool enabled) {
    QPixmap pixmap(size, size);
    pixmap.fill(Qt::transparent);
    QPainter p(&pixmap);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    if (enabled) {
        p.setBrush(QColor(0x1c, 0x1c, 0x1c));
        DrawGlyph(p, kind, size);
    } else {
        // The classic engraved look: a white shadow under a grey shape.
        p.translate(1, 1);
        p.setBrush(Qt::white);
        DrawGlyph(p, kind, size - 1);
        p.translate(-1, -1);
        p.setBrush(QColor(0x9a, 0x9a, 0x9a));
        DrawGlyph(p, kind, size - 1);
    }
    return pixmap;
}

}  // namespace

QIcon SpeedGlyph(TGlyph kind, int size) {
    QIcon icon;
    icon.addPixmap(GlyphPixmap(kind, size, true), QIcon::Normal);
    icon.addPixmap(GlyphPixmap(kind, size, false), QIcon::Disabled);
    return icon;
}

TSpeedButton::TSpeedButton(QWidget* parent, TGlyph glyph, const QString& hint)
    : QToolButton(parent) {
    setFocusPolicy(Qt::NoFocus);
    setToolButtonStyle(Qt::ToolButtonIconOnly);
    setToolTip(hint);
    setIcon(SpeedGlyph(glyph, 16));
    setIconSize(QSize(16, 16));
}

TStaticText::TStaticText(QWidget* parent, Qt::Alignment alignment) : QLabel(parent) {
    setAlignment(alignment | Qt::AlignVCenter);
    QFont bold;
    bold.setBold(true);  // only the weight: family and size come from the window
    setFont(bold);
    // Filled with the window's own colour, so that a new caption repaints this
    // label alone: a see-through label makes Qt repaint the panel under it too.
    setAutoFillBackground(true);
    // Never rich text: each new caption is then not searched for tags.
    setTextFormat(Qt::PlainText);
}

void TStaticText::SetCaption(const QString& caption) {
    if (caption != text()) setText(caption);
}

// The caption alone, in the label's colour: QLabel's own painting lays out
// and styles far more than one line of plain text needs, and the monitor
// repaints these labels many times a second.
void TStaticText::SetWarning(TWarning warning) {
    if (warning == warning_) return;
    warning_ = warning;
    update();
}

void TStaticText::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    if (warning_ == TWarning::Dark) return;  // the background alone
    // The group of the label's state, or the warning's red.
    painter.setPen(warning_ == TWarning::Lit ? QColor(0xe0, 0, 0) : palette().color(foregroundRole()));
    painter.drawText(contentsRect(), static_cast<int>(alignment()), text());
}

void TStaticText::mousePressEvent(QMouseEvent* event) {
    pressed_ = event->button() == Qt::LeftButton;
    QLabel::mousePressEvent(event);
}

void TStaticText::mouseReleaseEvent(QMouseEvent* event) {
    const bool click =
        pressed_ && event->button() == Qt::LeftButton && rect().contains(event->position().toPoint());
    pressed_ = false;
    QLabel::mouseReleaseEvent(event);
    if (click) emit Click();
}

TTrackBar::TTrackBar(QWidget* parent) : QSlider(Qt::Horizontal, parent) {
    setTickPosition(QSlider::TicksBelow);
    connect(this, &QSlider::valueChanged, this, &TTrackBar::Change);
    // actionTriggered comes before the action's new position is applied: an
    // action that moves nothing gets no valueChanged, so it is reported here.
    connect(this, &QAbstractSlider::actionTriggered, this, [this] {
        if (sliderPosition() == value()) emit Change();
    });
}

TProgressBar::TProgressBar(QWidget* parent) : QProgressBar(parent) {
    setTextVisible(false);
    setMouseTracking(true);
}

void TProgressBar::SetPosition(std::int64_t position) {
    setValue(static_cast<int>(std::clamp<std::int64_t>(position, minimum(), maximum())));
}

void TProgressBar::SetShowHint(bool show) {
    showHint_ = show;
    // Only this bar's tooltip can be up: the pointer is over it.
    if (!show && QToolTip::isVisible()) QToolTip::hideText();
}

bool TProgressBar::event(QEvent* event) {
    if (event->type() == QEvent::ToolTip && !showHint_) {
        event->ignore();
        return true;
    }
    return QProgressBar::event(event);
}

void TProgressBar::mousePressEvent(QMouseEvent* event) {
    emit MouseDown(event->button(), event->position().toPoint().x());
}

void TProgressBar::mouseMoveEvent(QMouseEvent* event) {
    emit MouseMove(event->buttons(), event->position().toPoint().x());
}

void TProgressBar::mouseReleaseEvent(QMouseEvent* event) {
    emit MouseUp(event->button(), event->position().toPoint().x());
}

TSpinEdit::TSpinEdit(QWidget* parent, int minValue, int maxValue, int value) : QSpinBox(parent) {
    setRange(minValue, maxValue);
    setValue(value);
    setAccelerated(false);
    // A read-only editor still lets the arrows and the Up and Down keys step
    // the value, but takes no typed, pasted or dropped text and cuts nothing.
    lineEdit()->setReadOnly(true);
    connect(this, &QSpinBox::valueChanged, this, &TSpinEdit::Change);
}

void TSpinEdit::keyPressEvent(QKeyEvent* event) {
    if (event->key() == Qt::Key_PageUp || event->key() == Qt::Key_PageDown) {
        event->ignore();
        return;
    }
    QSpinBox::keyPressEvent(event);
}

void TSpinEdit::wheelEvent(QWheelEvent* event) { event->ignore(); }

TRadioGroup::TRadioGroup(QWidget* parent, const QString& caption, const QStringList& items)
    : QGroupBox(caption, parent), buttons_(new QButtonGroup(this)) {
    for (int i = 0; i < items.size(); ++i) buttons_->addButton(new QRadioButton(items[i], this), i);
}

int TRadioGroup::ItemIndex() const { return buttons_->checkedId(); }

void TRadioGroup::SetItemIndex(int index) {
    if (QAbstractButton* button = buttons_->button(index)) {
        button->setChecked(true);
        return;
    }
    if (QAbstractButton* checked = buttons_->checkedButton()) {
        buttons_->setExclusive(false);
        checked->setChecked(false);
        buttons_->setExclusive(true);
    }
}

QRadioButton* TRadioGroup::Item(int index) const {
    return static_cast<QRadioButton*>(buttons_->button(index));
}

void TRadioGroup::resizeEvent(QResizeEvent* event) {
    QGroupBox::resizeEvent(event);
    // One column, the items sharing the height below the caption evenly.
    const auto items = buttons_->buttons();
    if (items.isEmpty()) return;
    const int textHeight = fontMetrics().height();
    const int room = height() - textHeight - 5;
    const int count = static_cast<int>(items.size());
    const int itemHeight = room / count;
    const int top = textHeight + 1 + (room % count) / 2;
    for (int i = 0; i < count; ++i)
        buttons_->button(i)->setGeometry(8, top + i * itemHeight, width() - 10, itemHeight);
}
