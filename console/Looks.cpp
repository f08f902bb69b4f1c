/*
 * Provides two independent helpers. FitButtonsToTexts measures each button's caption and widens
 * the button in place. WithVisibleDisabledText checks each disabled text colour by lightness
 * against the active text and background colours, replacing it with an RGB blend when it is too
 * close; ShareOfTheWay and Blend serve only that check.
 */
#include "Looks.h"

#include <QFontMetrics>
#include <QPushButton>
#include <QStyle>
#include <QWidget>

#include <algorithm>
#include <cmath>

namespace {

// How far Colour lies from From towards To, 0..1, by lightness.
double ShareOfTheWay(const QColor& From, const QColor& To, const QColor& Colour) {
    const double span = To.lightnessF() - From.lightnessF();
    // When text and background have equal lightness, no share can be measured, so 1 is returned
    // and the disabled colour is left alone.
    if (std::abs(span) < 1e-6) return 1.0;
    // For example, text 0, background 1 and disabled 0.5 give 0.5, below 0.6, so it is replaced. A
    // disabled colour beyond the text gives a negative share.
    return (Colour.lightnessF() - From.lightnessF()) / span;
}

QColor Blend(const QColor& From, const QColor& To, double share) {
    const auto mix = [&](float a, float b) { return a + (b - a) * static_cast<float>(share); };
    return QColor::fromRgbF(mix(From.redF(), To.redF()), mix(From.greenF(), To.greenF()),
                            mix(From.blueF(), To.blueF()));
}

}  // namespace

void FitButtonsToTexts(QWidget* Root) {
    for (QPushButton* button : Root->findChildren<QPushButton*>()) {
        QFont font = button->font();
        // The window font may carry tightened letter spacing, and buttons are measured and drawn
        // at normal spacing.
        font.setLetterSpacing(QFont::PercentageSpacing, 100);
        button->setFont(font);

        const QStyle* style = button->style();
        const int margins = 2 * (style->pixelMetric(QStyle::PM_ButtonMargin, nullptr, button) +
                                 style->pixelMetric(QStyle::PM_DefaultFrameWidth, nullptr, button));
        const int needed = QFontMetrics(font).horizontalAdvance(button->text()) + margins;
        QRect place = button->geometry();
        // Buttons are only ever widened, never narrowed.
        if (needed <= place.width()) continue;
        const QWidget* parent = button->parentWidget();
        // Without a parent, the room is exactly needed wide at the button's left, so the clamp
        // below pins the left edge and the button grows rightward.
        const QRect room = parent ? parent->contentsRect() : QRect(place.left(), place.top(), needed, 1);
        const int width = std::min(needed, room.width());
        const int centre = place.center().x();
        place.setWidth(width);
        // QRect's right() is left + width - 1, hence the + 1. For example, centre 50 and width 80
        // give left 10, which moves to 12 if the room starts at 12.
        place.moveLeft(std::clamp(centre - width / 2, room.left(), room.right() + 1 - width));
        button->setGeometry(place);
    }
}

QPalette WithVisibleDisabledText(const QPalette& Palette) {
    QPalette result = Palette;
    const struct {
        QPalette::ColorRole text, background;
    } pairs[] = {{QPalette::ButtonText, QPalette::Button},
                 {QPalette::WindowText, QPalette::Window},
                 {QPalette::Text, QPalette::Base}};
    for (const auto& pair : pairs) {
        const QColor text = Palette.color(QPalette::Active, pair.text);
        const QColor background = Palette.color(QPalette::Active, pair.background);
        const QColor disabled = Palette.color(QPalette::Disabled, pair.text);
        if (ShareOfTheWay(text, background, disabled) >= kDisabledShare - 1e-3) continue;
        // The blend is per RGB channel, and its lightness need not fall at exactly that share. The
        // extra 0.05 keeps the result past kDisabledShare, and the 1e-3 slack above lets such a
        // colour pass unchanged on a later call.
        result.setColor(QPalette::Disabled, pair.text, Blend(text, background, kDisabledShare + 0.05));
    }
    return result;
}
