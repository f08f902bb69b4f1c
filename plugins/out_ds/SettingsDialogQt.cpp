// The dialogs on Linux, drawn with the host's Qt: the host's window is found
// from the handle it gave (its window id). Without a QApplication (a test, a
// host without Qt) nothing is shown.
#include <QApplication>
#include <QDialog>
#include <QDialogButtonBox>
#include <QLabel>
#include <QListWidget>
#include <QMessageBox>
#include <QVBoxLayout>

#include "SettingsDialog.h"

namespace out_ds {
namespace {

// QWidget::find maps the native window id back to a widget of this process; a null handle, or an
// id with no widget, gives no parent, and the dialog then opens as a top-level window.
QWidget* ParentOf(HWND parent) { return parent ? QWidget::find(reinterpret_cast<WId>(parent)) : nullptr; }

}  // namespace

void ShowSettings(HWND parent, Output& output) {
    // No widget can be made without an application object, so nothing is shown and the choice
    // stays as it was.
    if (!qApp) return;
    const std::vector<OutputPlace> places = output.Places();
    const QString chosen = QString::fromStdString(output.Chosen());

    QDialog dialog(ParentOf(parent));
    dialog.setObjectName(QStringLiteral("OutputSettings"));
    dialog.setWindowTitle(QStringLiteral("Output Settings"));
    auto* layout = new QVBoxLayout(&dialog);
    auto* label = new QLabel(QStringLiteral("Play this player on:"), &dialog);
    auto* list = new QListWidget(&dialog);
    list->setObjectName(QStringLiteral("Outputs"));
    label->setBuddy(list);
    // Row 0 stays selected when no place's name matches the current choice.
    int current = 0;
    for (const OutputPlace& place : places) {
        auto* item = new QListWidgetItem(QString::fromStdString(place.description), list);
        item->setData(Qt::UserRole, QString::fromStdString(place.name));
        // Places that are not present are still listed, only drawn in the palette's disabled text
        // colour, and can still be chosen.
        if (!place.present) item->setForeground(dialog.palette().color(QPalette::Disabled, QPalette::Text));
        // The item was just appended, so count() - 1 is its row; if two places share the chosen
        // name, the later one is selected.
        if (QString::fromStdString(place.name) == chosen) current = list->count() - 1;
    }
    list->setCurrentRow(current);
    // The list is made wide enough for its longest description, with 40 pixels to spare.
    list->setMinimumWidth(list->sizeHintForColumn(0) + 40);
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, &dialog);
    QObject::connect(buttons, &QDialogButtonBox::accepted, &dialog, &QDialog::accept);
    QObject::connect(buttons, &QDialogButtonBox::rejected, &dialog, &QDialog::reject);
    // Enter is the dialog's (its OK button); a double click applies too.
    QObject::connect(list, &QListWidget::itemDoubleClicked, &dialog, &QDialog::accept);
    layout->addWidget(label);
    layout->addWidget(list);
    layout->addWidget(buttons);
    list->setFocus();

    // The choice is read back from the item's user data (the place's name), not its shown
    // description; Cancel, or a list with no current row, leaves the choice untouched.
    if (dialog.exec() != QDialog::Accepted || !list->currentItem()) return;
    output.Choose(list->currentItem()->data(Qt::UserRole).toString().toStdString());
}

void ShowAbout(HWND parent, Output& output, const char* description) {
    if (!qApp) return;
    // The version is fixed when built; the output now in use is asked of Output each time the box
    // opens.
    QMessageBox box(QMessageBox::Information, QStringLiteral("About"),
                    QStringLiteral("%1\nVersion %2\n\nThis player: %3")
                        .arg(QString::fromUtf8(description), QStringLiteral(ORVALO_VERSION),
                             QString::fromStdString(output.InUse())),
                    QMessageBox::Ok, ParentOf(parent));
    box.setObjectName(QStringLiteral("OutputAbout"));
    box.exec();
}

}  // namespace out_ds
