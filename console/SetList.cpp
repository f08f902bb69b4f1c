/*
 * Reads and writes M3U set lists and turns a list of opened or dropped files into plain track
 * paths. SetListText builds the whole text, which WriteSetList saves in one go. ReadSetList parses
 * a list back into entries, each path made absolute from the list's folder. ExpandSetLists puts
 * each readable list's track paths in its place and reports each unreadable list.
 */
#include "SetList.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <QUrl>

#include <cmath>

bool IsSetListFile(const QString& File) {
    const QString suffix = QFileInfo(File).suffix();
    return suffix.compare(QStringLiteral("m3u"), Qt::CaseInsensitive) == 0 ||
           suffix.compare(QStringLiteral("m3u8"), Qt::CaseInsensitive) == 0;
}

QByteArray SetListText(const QList<TSetListEntry>& Entries, const QString& ListFile) {
    const QDir folder = QFileInfo(ListFile).absoluteDir();
    QByteArray text = "#EXTM3U\n";
    for (const TSetListEntry& entry : Entries) {
        // Rounded to the nearest second, so 183500 ms is written as 184; an unknown length stays
        // -1.
        const long long seconds = entry.LengthMs < 0 ? -1 : std::llround(entry.LengthMs / 1000.0);
        // A line break in a title would end the line early.
        QString title = entry.Title;
        title.replace(u'\r', u' ').replace(u'\n', u' ');
        text += "#EXTINF:" + QByteArray::number(seconds) + ',' + title.toUtf8() + '\n';
        // Relative where it can be (another drive on Windows cannot).
        const QString path = QDir::fromNativeSeparators(folder.relativeFilePath(entry.Path));
        text += path.toUtf8() + '\n';
    }
    return text;
}

bool ReadSetList(const QString& ListFile, QList<TSetListEntry>& Entries, QString& Why) {
    QFile file(ListFile);
    const QFileInfo info(ListFile);
    if (!info.exists()) {
        Why = QStringLiteral("no such file");
        return false;
    }
    if (!info.isFile() || !file.open(QIODevice::ReadOnly)) {
        Why = info.isFile() ? QStringLiteral("cannot open it") : QStringLiteral("not a file");
        return false;
    }
    const QDir folder = info.absoluteDir();
    Entries.clear();
    TSetListEntry next;
    bool first = true;
    while (!file.atEnd()) {
        QByteArray raw = file.readLine();
        // The byte-order mark is stripped only from the first line.
        if (first && raw.startsWith("\xEF\xBB\xBF")) raw.remove(0, 3);  // a BOM
        first = false;
        const QString line = QString::fromUtf8(raw).trimmed();
        if (line.isEmpty()) continue;
        if (line.startsWith(QStringLiteral("#EXTINF:"))) {
            // Skips the eight characters of "#EXTINF:".
            const QString rest = line.mid(8);
            const qsizetype comma = rest.indexOf(u',');
            bool ok = false;
            // "184,Intro" gives comma 3 and 184 seconds, so LengthMs becomes 184000; without a
            // comma the whole rest is read as the number and the title is empty.
            const int seconds = rest.left(comma < 0 ? rest.size() : comma).trimmed().toInt(&ok);
            next.LengthMs = ok && seconds >= 0 ? seconds * 1000 : -1;
            next.Title = comma < 0 ? QString() : rest.mid(comma + 1).trimmed();
            continue;
        }
        // Other directives, such as the "#EXTM3U" header, are skipped.
        if (line.startsWith(u'#')) continue;
        QString path = line;
        if (path.startsWith(QStringLiteral("file:"))) path = QUrl(path).toLocalFile();
        // A relative path is resolved against the list's folder; an absolute one is kept as it is.
        next.Path = QDir::toNativeSeparators(QDir::cleanPath(folder.absoluteFilePath(path)));
        Entries << next;
        // Reset so that an EXTINF line applies only to the next path; a path without one gets no
        // title and a length of -1.
        next = {};
    }
    return true;
}

bool WriteSetList(const QList<TSetListEntry>& Entries, const QString& ListFile, QString& Why) {
    QSaveFile file(ListFile);
    // QSaveFile replaces the file only on commit, so a failure at any step leaves the old list
    // untouched.
    if (!file.open(QIODevice::WriteOnly) || file.write(SetListText(Entries, ListFile)) < 0 || !file.commit()) {
        Why = file.errorString();
        return false;
    }
    return true;
}

QStringList ExpandSetLists(const QStringList& Files, QStringList& Failures) {
    QStringList out;
    for (const QString& file : Files) {
        if (!IsSetListFile(file)) {
            out << file;
            continue;
        }
        QList<TSetListEntry> entries;
        QString why;
        // An unreadable list adds no tracks; the remaining files are still expanded.
        if (!ReadSetList(file, entries, why)) {
            Failures << QFileInfo(file).fileName() + QStringLiteral(": ") + why;
            continue;
        }
        for (const TSetListEntry& entry : entries) out << entry.Path;
    }
    return out;
}
