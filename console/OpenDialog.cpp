#include "OpenDialog.h"

#include <QAbstractItemView>
#include <QCompleter>
#include <QDir>
#include <QEvent>
#include <QFileDialog>
#include <QFileInfo>
#include <QFileSystemModel>
#include <QLineEdit>
#include <QSettings>
#include <QSignalBlocker>
#include <QTimer>

#if defined(Q_OS_WIN)
#include <windows.h>
#endif

namespace {

// Qt's file dialog keeps its history, last folder and view state as the user
// settings of "QtProject" (~/.config/QtProject.conf), written when a dialog is
// destroyed, shown or not. This program keeps no settings: the process's user
// settings are sent to a folder that cannot exist, so nothing is written (and
// nothing another program left there is read). On Windows they are registry
// keys, which no path moves: TQtSettingsGuard puts them back.
void KeepNoUserSettings() {
    static const bool done = [] {
#if !defined(Q_OS_WIN)
        for (QSettings::Format format : {QSettings::NativeFormat, QSettings::IniFormat})
            QSettings::setPath(format, QSettings::UserScope, QStringLiteral("/dev/null"));
#endif
        return true;
    }();
    (void)done;
}

}  // namespace

QStringList QtNameFilters(const QString& filter) {
    const QStringList parts = filter.split(u'|');
    QStringList result;
    for (qsizetype i = 0; i + 1 < parts.size(); i += 2) {
        const QString description = parts[i].trimmed();
        const QString patterns = parts[i + 1].split(u';', Qt::SkipEmptyParts).join(u' ');
        // Qt reads the patterns from the last parentheses of the text; most
        // descriptions already show them there.
        const QString shown = u'(' + patterns + u')';
        result << (description.endsWith(shown) ? description : description + u' ' + shown);
    }
    return result;
}

#if defined(Q_OS_WIN)

// Qt's dialogs keep their settings in the user's registry, under
// HKEY_CURRENT_USER\Software\QtProject\OrganizationDefaults\FileDialog,
// shared by every Qt program of the user's.
// The values found before this program's first dialog are put back after each
// of its dialogs is destroyed, or, where there were none, the group is removed
// with the keys made for it that hold nothing else.
struct TOpenDialog::TQtSettingsGuard {
    bool existed = false;
    QVariantMap values;

    static constexpr const char* kOrganization = "QtProject";
    static constexpr const char* kGroup = "FileDialog";

    TQtSettingsGuard() {
        QSettings settings(QSettings::NativeFormat, QSettings::UserScope, kOrganization);
        existed = settings.childGroups().contains(kGroup);
        settings.beginGroup(kGroup);
        for (const QString& key : settings.allKeys()) values.insert(key, settings.value(key));
    }

    void PutBack() const {
        {
            QSettings settings(QSettings::NativeFormat, QSettings::UserScope, kOrganization);
            settings.remove(kGroup);
            settings.beginGroup(kGroup);
            for (auto value = values.cbegin(); value != values.cend(); ++value)
                settings.setValue(value.key(), value.value());
        }
        if (existed) return;
        for (const char* key : {"Software\\QtProject\\OrganizationDefaults", "Software\\QtProject"}) {
            HKEY opened = nullptr;
            if (RegOpenKeyExA(HKEY_CURRENT_USER, key, 0, KEY_READ, &opened) != ERROR_SUCCESS) continue;
            DWORD subkeys = 1, entries = 1;
            RegQueryInfoKeyA(opened, nullptr, nullptr, nullptr, &subkeys, nullptr, nullptr, &entries,
                             nullptr, nullptr, nullptr, nullptr);
            RegCloseKey(opened);
            if (subkeys == 0 && entries == 0) RegDeleteKeyA(HKEY_CURRENT_USER, key);
        }
    }
};

#else

struct TOpenDialog::TQtSettingsGuard {
    void PutBack() const {}
};

#endif

TOpenDialog::TOpenDialog() = default;

TOpenDialog::~TOpenDialog() { DropDialog(); }

void TOpenDialog::DropDialog() {
    if (!dialog_) return;
    dialog_.reset();
    settingsGuard_->PutBack();
}

std::unique_ptr<QFileDialog> TOpenDialog::MakeDialog(QWidget* parent) const {
    KeepNoUserSettings();
    auto dialog = std::make_unique<QFileDialog>(parent);
    dialog->setAcceptMode(Save ? QFileDialog::AcceptSave : QFileDialog::AcceptOpen);
    dialog->setFileMode(Save ? QFileDialog::AnyFile
                             : Multiple ? QFileDialog::ExistingFiles : QFileDialog::ExistingFile);
    // Qt's own dialog everywhere: it matches the patterns in any case of
    // letters (*.MP3 finds song.mp3) and adds nothing to the desktop's list of
    // recent documents.
    dialog->setOption(QFileDialog::DontUseNativeDialog);
    dialog->setNameFilters(QtNameFilters(Filter));
    dialog->setDefaultSuffix(DefaultExt);
    dialog->setSizeGripEnabled(true);
    if (!FileName.isEmpty()) dialog->selectFile(FileName);
    return dialog;
}

namespace {

QLineEdit* FileNameField(QFileDialog& dialog) {
    return dialog.findChild<QLineEdit*>(QStringLiteral("fileNameEdit"));
}

// Once the dialog is on screen, the name it shows is selected, so that what
// the user types replaces it (Qt's dialog puts the cursor after the name).
class TSelectNameOnShow : public QObject {
public:
    using QObject::QObject;
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() == QEvent::Show) {
            auto* dialog = static_cast<QFileDialog*>(watched);
            // After Qt's own handling of the show, which places the cursor.
            QTimer::singleShot(0, dialog, [dialog] {
                if (QLineEdit* field = FileNameField(*dialog)) {
                    field->setFocus(Qt::OtherFocusReason);
                    field->selectAll();
                }
            });
        }
        return false;
    }
};

// The file-name completer's list is a window of its own: left up when the
// dialog closes (Return picks the name while the list shows), it would take
// the user's next click only to close itself.
void CloseCompleterPopups(QFileDialog& dialog) {
    for (QCompleter* completer : dialog.findChildren<QCompleter*>()) {
        if (QAbstractItemView* popup = completer->popup(); popup && popup->isVisible()) popup->hide();
    }
}

// The kept dialog costs nothing while it is hidden.
// - It watches the folders it has read (the one it shows, its parents, the
//   working folder) and reads a folder again at every change there, on the
//   GUI thread: between uses nothing is watched, so a busy folder (a
//   temporary one, say) is not read for a dialog nobody sees.
// - Its name field gives up the focus, which its cursor would keep blinking
//   twice a second; the field takes it again when the dialog shows.
void RestWhileHidden(QFileDialog& dialog) {
    if (auto* model = dialog.findChild<QFileSystemModel*>())
        model->setOption(QFileSystemModel::DontWatchForChanges, true);
    if (QLineEdit* field = FileNameField(dialog)) field->clearFocus();
}

// Before the dialog shows again: watched again, and its folder read anew,
// for what changed there while it was hidden.
void WatchAgain(QFileDialog& dialog) {
    auto* model = dialog.findChild<QFileSystemModel*>();
    if (!model || !model->testOption(QFileSystemModel::DontWatchForChanges)) return;
    model->setOption(QFileSystemModel::DontWatchForChanges, false);
    const QString folder = model->rootPath();
    if (folder.isEmpty()) return;
    {
        // A root moved off a folder marks it unread; the dialog's history
        // and path box are not told of the step.
        const QSignalBlocker quiet(model);
        model->setRootPath(QString());
    }
    dialog.setDirectory(folder);
}

}  // namespace

bool TOpenDialog::Execute(QWidget* parent) {
    // Made once and kept: making Qt's dialog costs more than the rest of a
    // slot's initialisation, and a kept one opens in the folder last used.
    if (!dialog_ || dialog_->parentWidget() != parent) {
        if (!settingsGuard_) settingsGuard_ = std::make_unique<TQtSettingsGuard>();
        DropDialog();
        dialog_ = MakeDialog(parent);
        dialog_->installEventFilter(new TSelectNameOnShow(dialog_.get()));
    } else {
        WatchAgain(*dialog_);
        dialog_->setNameFilters(QtNameFilters(Filter));
        dialog_->setDefaultSuffix(DefaultExt);
        if (!FileName.isEmpty()) {
            dialog_->selectFile(FileName);
        } else if (QLineEdit* field = FileNameField(*dialog_)) {
            field->clear();  // selectFile ignores an empty name
        }
    }
    QFileDialog& dialog = *dialog_;
    std::optional<QStringList> picked;
    if (Multiple && PromptFiles) {
        picked = PromptFiles(dialog);
    } else if (Prompt) {
        if (std::optional<QString> one = Prompt(dialog)) picked = QStringList{*one};
    } else {
        const bool accepted = dialog.exec() == QDialog::Accepted;
        CloseCompleterPopups(dialog);
        // In the system's own form (backslashes on Windows), as the plug-ins
        // and the user expect it.
        if (accepted) {
            picked.emplace();
            for (const QString& file : dialog.selectedFiles())
                picked->append(QDir::toNativeSeparators(file));
        }
    }
    RestWhileHidden(dialog);
    if (picked) picked->removeAll(QString());
    if (!picked || picked->isEmpty()) return false;
    FileNames = *picked;
    FileName = FileNames.constFirst();
    return true;
}
