// The console's open-file dialog: a Qt file dialog set up from a filter in
// the "Description|pattern;pattern|..." form, behind a seam that tests fill.
#pragma once

#include <QString>
#include <QStringList>

#include <functional>
#include <memory>
#include <optional>

class QFileDialog;
class QWidget;

class TOpenDialog {
public:
    TOpenDialog();
    ~TOpenDialog();

    QString Filter;      // "MP3 Files (*.MP3)|*.MP3"
    QString DefaultExt;  // without the dot
    QString FileName;    // the file picked last; the next dialog starts at it
    bool Multiple = false;  // several files may be picked at once
    bool Save = false;      // a file to save to (it may not exist yet)
    QStringList FileNames;  // all the files picked last (FileName is the first)

    // Shows the dialog modally. True, with FileName and FileNames set, when
    // the user picked existing files (or, to save, named one); false, with both unchanged, when
    // cancelled.
    bool Execute(QWidget* parent);

    // The dialog Execute shows, ready to run. From the first one on, the
    // process writes no Qt user settings (Qt's dialog would keep its history).
    std::unique_ptr<QFileDialog> MakeDialog(QWidget* parent) const;

    // Answers in place of the user when set (tests): a file name, or nothing
    // for Cancel. Receives the dialog as it would have been shown.
    std::function<std::optional<QString>(QFileDialog& dialog)> Prompt;
    // The same for a dialog of several files; Prompt answers for it when unset.
    std::function<std::optional<QStringList>(QFileDialog& dialog)> PromptFiles;

private:
    // Puts back the Qt user settings a destroyed dialog wrote where they
    // cannot be sent elsewhere (the registry, on Windows).
    struct TQtSettingsGuard;
    // Destroys the kept dialog, if any, and puts the settings back.
    void DropDialog();

    std::unique_ptr<QFileDialog> dialog_;
    std::unique_ptr<TQtSettingsGuard> settingsGuard_;
};

// Qt's name filters ("MP3 Files (*.MP3)") for a filter in the
// "Description|patterns|..." form.
QStringList QtNameFilters(const QString& filter);
