// The playlist window: songs opened with "Open MP3" or dropped on it from a
// file manager, each with its title and length as the input plug-in measures
// them. A track goes to a slot by a drag onto the slot's panel, or to the
// current player's slot with Enter or a double-click. It lives as long as the
// program and keeps no file.
#pragma once

#include <QListWidget>
#include <QString>
#include <QStringList>
#include <QWidget>

#include <cstdint>
#include <memory>

#include "OpenDialog.h"

class QAction;
class QLabel;
class QStatusBar;
class TSongMeasurer;
struct TSongInfo;

// Marks a drag that comes from the playlist; its URLs are the tracks the
// slots can load.
inline const QString kPlayListMime = QStringLiteral("application/x-orvalo-playlist");

// What a track holds besides its title (Qt::DisplayRole).
enum TTrackRole {
    PathRole = Qt::UserRole,  // the file, as the plug-ins are given it
    LengthRole,               // its length in ms; -1 refused, unset while measured
    RefusalRole,              // why the plug-in refused it; empty when it plays
    IdRole,                   // the track's number, to match the measurer's answer
    ListTitleRole,            // the title and length a set list gave it, kept for
    ListLengthRole,           // saving again a track that cannot be measured
};

// The list: files dropped on it from outside are added where they land; its
// own tracks are reordered by dragging, and dragged out as files.
class TPlayListView : public QListWidget {
    Q_OBJECT
public:
    explicit TPlayListView(QWidget* parent);

signals:
    // Local files dropped from outside, to go before Row (-1: at the end).
    void FilesDropped(const QStringList& Files, int Row);
    void DeletePressed();
    void EnterPressed();

protected:
    QMimeData* mimeData(const QList<QListWidgetItem*>& items) const override;
    void dragEnterEvent(QDragEnterEvent* event) override;
    void dragMoveEvent(QDragMoveEvent* event) override;
    void dropEvent(QDropEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
};

class TPlayListForm : public QWidget {
    Q_OBJECT
public:
    explicit TPlayListForm(QWidget* parent = nullptr);
    ~TPlayListForm() override;

    TPlayListView* ListView1;
    QStatusBar* TntStatusBar1;
    QLabel* TrackSummary;     // the number of tracks and their total length
    TOpenDialog OpenDialog1;  // several MP3 files at once
    TOpenDialog SetListDialog;      // a set list to open
    TOpenDialog SaveSetListDialog;  // where to save the set list
    QAction* OpenSetList1;          // Ctrl+O, also in the list's context menu
    QAction* SaveSetList1;          // Ctrl+S

    // Adds the files as tracks before Row (-1: at the end) and has them
    // measured; a set list among them adds its tracks.
    void AddFiles(const QStringList& Files, int Row = -1);
    // Asks for a set list and adds its tracks. False when cancelled.
    bool OpenSetList();
    // Asks where to save the tracks as a set list and saves them. False
    // when cancelled or when it could not be written (the status bar says).
    bool SaveSetList();
    // Writes the tracks, all of them, as a set list to File.
    bool SaveSetListTo(const QString& File, QString& Why) const;
    // Asks for MP3 files (Parent: the dialog's window), adds them and shows
    // the playlist. False when the user cancelled.
    bool OpenFiles(QWidget* Parent);
    // Removes the selected tracks.
    void DeleteSelected();
    // Gives the track to the current player's slot (the first slot before
    // any has a song), as Init with the dialog would.
    void LoadTrack(QListWidgetItem* Track);

    // The tracks not measured yet.
    int Pending() const;

protected:
    void showEvent(QShowEvent* event) override;

private:
    void Measured(std::uint64_t Id, const TSongInfo& Info);
    void ShowSummary();

    TSongMeasurer* measurer_ = nullptr;  // made when the first track comes
    std::uint64_t nextId_ = 1;
};

extern TPlayListForm* PlayListForm;
