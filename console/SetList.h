// Set lists: the playlist as an M3U file (UTF-8, "#EXTM3U", each track's
// "#EXTINF:seconds,title" and its path, relative to the list's folder where
// it can be). Nothing here touches a widget.
#pragma once

#include <QList>
#include <QString>
#include <QStringList>

struct TSetListEntry {
    QString Path;       // as the plug-ins are given it (absolute)
    QString Title;      // empty for none
    int LengthMs = -1;  // -1 when unknown
};

// Whether File is named as a set list (.m3u or .m3u8, in any case).
bool IsSetListFile(const QString& File);

// The text of a set list kept in ListFile.
QByteArray SetListText(const QList<TSetListEntry>& Entries, const QString& ListFile);

// The entries of the set list in ListFile, paths made absolute from its
// folder. False, with why ("no such file", "not a set list" ...), when it
// cannot be read.
bool ReadSetList(const QString& ListFile, QList<TSetListEntry>& Entries, QString& Why);

// Writes the set list to ListFile, whole or not at all. False, with why.
bool WriteSetList(const QList<TSetListEntry>& Entries, const QString& ListFile, QString& Why);

// Files dropped or opened with the set lists among them replaced by their
// tracks, in order; the lists that cannot be read are named in Failures
// ("list.m3u: no such file").
QStringList ExpandSetLists(const QStringList& Files, QStringList& Failures);
