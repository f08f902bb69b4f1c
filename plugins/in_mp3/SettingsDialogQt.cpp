// The dialogs on Linux, drawn with the host's Qt.
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDialog>
#include <QDialogButtonBox>
#include <QDoubleSpinBox>
#include <QFormLayout>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QVBoxLayout>

#include "LevelMatching.h"
#include "SettingsDialog.h"

namespace in_mp3 {

namespace {

// Widgets need a QApplication: a host without one (a test, a player of
// another kind) gets no dialog.
bool HaveWidgets() { return qobject_cast<QApplication*>(QCoreApplication::instance()) != nullptr; }

// The HWND carries a Qt window id; a null or unknown id leaves the dialog without a parent.
QWidget* ParentOf(HWND parent) {
    return parent ? QWidget::find(static_cast<WId>(reinterpret_cast<quintptr>(parent))) : nullptr;
}

// Loads the slot's settings when built, and writes them back on Apply and on OK, never on Cancel
// or close.
class SettingsDialog : public QDialog {
public:
    explicit SettingsDialog(QWidget* parent) : QDialog(parent) {
        setWindowTitle(QStringLiteral("MPEG audio decoder settings"));
        setObjectName(QStringLiteral("in_mp3_settings"));
        mode_ = new QComboBox(this);
        mode_->setObjectName(QStringLiteral("mode"));
        // The items go in GainMode order, so an index equals the enum's value; the casts at
        // setCurrentIndex and in Store rely on this.
        for (int m = 0; m < 3; ++m) mode_->addItem(QString::fromUtf8(GainModeName(m)));
        preamp_ = new QDoubleSpinBox(this);
        preamp_->setObjectName(QStringLiteral("preamp"));
        // Matches the range to which GainFactor clamps the preamp.
        preamp_->setRange(kMinPreampDb, kMaxPreampDb);
        preamp_->setDecimals(1);
        preamp_->setSingleStep(0.5);
        preamp_->setSuffix(QStringLiteral(" dB"));
        clip_ = new QCheckBox(QStringLiteral("&Prevent clipping (by the tagged peak)"), this);
        clip_->setObjectName(QStringLiteral("clip"));

        auto* form = new QFormLayout;
        form->addRow(QStringLiteral("&ReplayGain:"), mode_);
        form->addRow(QStringLiteral("Pr&e-amp:"), preamp_);
        form->addRow(clip_);
        auto* note = new QLabel(
            QStringLiteral("Plays each song at the level its ReplayGain tags give (ID3v2 or APEv2), "
                           "the album's or the track's, where the asked one is missing the other. "
                           "Songs without them play as they are."),
            this);
        note->setWordWrap(true);
        auto* buttons = new QDialogButtonBox(
            QDialogButtonBox::Ok | QDialogButtonBox::Cancel | QDialogButtonBox::Apply, this);
        connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
        connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
        // Apply stores and keeps the dialog open; OK stores through the accepted signal below.
        connect(buttons->button(QDialogButtonBox::Apply), &QPushButton::clicked, this, [this] { Store(); });
        connect(this, &QDialog::accepted, this, [this] { Store(); });
        auto* layout = new QVBoxLayout(this);
        layout->addLayout(form);
        layout->addWidget(note);
        layout->addWidget(buttons);

        const GainSettings s = SlotGainSettings();
        mode_->setCurrentIndex(static_cast<int>(s.mode));
        preamp_->setValue(s.preampDb);
        clip_->setChecked(s.preventClipping);
        mode_->setFocus();
    }

private:
    void Store() {
        GainSettings s;
        // The index is 0..2 as listed above, so the cast gives a valid mode.
        s.mode = static_cast<GainMode>(mode_->currentIndex());
        s.preampDb = preamp_->value();
        s.preventClipping = clip_->isChecked();
        SetSlotGainSettings(s);
    }

    QComboBox* mode_;
    QDoubleSpinBox* preamp_;
    QCheckBox* clip_;
};

}  // namespace

// exec runs modally; the dialog lives on the stack and is destroyed when it closes.
void ShowSettings(HWND parent) {
    if (!HaveWidgets()) return;
    SettingsDialog dialog(ParentOf(parent));
    dialog.exec();
}

void ShowAbout(HWND parent) {
    // Without a QApplication, the about box is skipped just as the settings dialog is.
    if (!HaveWidgets()) return;
    QMessageBox box(QMessageBox::Information, QStringLiteral("About the MPEG audio decoder"),
                    QString::fromStdString(AboutText()), QMessageBox::Ok, ParentOf(parent));
    box.setObjectName(QStringLiteral("in_mp3_about"));
    box.exec();
}

}  // namespace in_mp3
