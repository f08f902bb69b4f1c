#include "OpenDialog.h"

#include <QFileDialog>
#include <QFileInfo>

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

std::unique_ptr<QFileDialog> TOpenDialog::CreateDialog(QWidget* parent) const {
    auto dialog = std::make_unique<QFileDialog>(parent);
    dialog->setAcceptMode(QFileDialog::AcceptOpen);
    dialog->setFileMode(QFileDialog::ExistingFile);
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

bool TOpenDialog::Execute(QWidget* parent) {
    auto dialog = CreateDialog(parent);
    std::optional<QString> picked;
    if (Prompt) {
        picked = Prompt(*dialog);
    } else if (dialog->exec() == QDialog::Accepted && !dialog->selectedFiles().isEmpty()) {
        picked = dialog->selectedFiles().constFirst();
    }
    if (!picked || picked->isEmpty()) return false;
    FileName = *picked;
    return true;
}
