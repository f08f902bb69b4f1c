// How the console's texts and disabled controls look on whatever fonts and
// palette the platform gives: under Wine, and on Windows without MS Sans
// Serif, the faces are wider than the places were made for, and the system
// palette's disabled text is hard to tell from enabled text.
#pragma once

#include <QPalette>

class QWidget;

// Widens every push button below Root whose caption, in its own font, does
// not fit between the style's margins; the button keeps its centre and stays
// inside its parent. Buttons draw their captions without the tightened
// letter spacing the console's labels may get, which packs narrow letters
// into their neighbours.
void FitButtonsToTexts(QWidget* Root);

// Palette with disabled texts set well apart from enabled ones (at least
// kDisabledShare of the way from the text colour to the background) where
// the given palette puts them too close; otherwise the same palette.
inline constexpr double kDisabledShare = 0.6;
QPalette WithVisibleDisabledText(const QPalette& Palette);
