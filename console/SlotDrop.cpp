// Songs dropped on the console: files from a file manager, or tracks dragged
// out of the playlist, onto a slot's panel or the current-player panel.
#include "Main.h"

#include <QDir>
#include <QDragEnterEvent>
#include <QFileInfo>
#include <QGroupBox>
#include <QMimeData>
#include <QStatusBar>
#include <QTimer>
#include <QUrl>

#include "PlayList.h"
#include "SetList.h"
#include "SongInfo.h"

namespace {

// Takes the drops on the panels it watches: PanelOf tells the slot of a
// panel (0 for the current-player panel).
class TSlotDropTarget : public QObject {
public:
    TSlotDropTarget(TMainForm* form) : QObject(form), form_(form) {}

    void Watch(QWidget* panel, TPlayerNumber N) {
        panel->setAcceptDrops(true);
        panel->setProperty(kSlotProperty, N);
        panel->installEventFilter(this);
    }

    bool eventFilter(QObject* watched, QEvent* event) override {
        switch (event->type()) {
        case QEvent::DragEnter:
        case QEvent::DragMove: {
            auto* drag = static_cast<QDragMoveEvent*>(event);
            if (Files(drag->mimeData()).isEmpty()) {
                drag->ignore();
            } else {
                drag->setDropAction(Qt::CopyAction);
                drag->accept();
            }
            return true;
        }
        case QEvent::Drop: {
            auto* drop = static_cast<QDropEvent*>(event);
            const QStringList files = Files(drop->mimeData());
            if (files.isEmpty()) {
                drop->ignore();
                return true;
            }
            drop->setDropAction(Qt::CopyAction);
            drop->accept();
            const auto N = static_cast<TPlayerNumber>(watched->property(kSlotProperty).toUInt());
            const bool fromPlayList = drop->mimeData()->hasFormat(kPlayListMime);
            // After the drop has been answered: the source (a file manager)
            // is not kept waiting while the songs are opened and measured.
            TMainForm* form = form_;
            QTimer::singleShot(0, form, [form, N, files, fromPlayList] {
                form->DropSongs(N, files, fromPlayList);
            });
            return true;
        }
        default: return false;
        }
    }

private:
    static constexpr const char* kSlotProperty = "orvaloSlot";

    // The local files among the dropped URLs, in the system's own form.
    static QStringList Files(const QMimeData* mime) {
        QStringList files;
        if (!mime || !mime->hasUrls()) return files;
        for (const QUrl& url : mime->urls())
            if (url.isLocalFile()) files << QDir::toNativeSeparators(url.toLocalFile());
        return files;
    }

    TMainForm* form_;
};

}  // namespace

void TMainForm::AcceptSongDrops() {
    auto* target = new TSlotDropTarget(this);
    target->Watch(CurrentPlayerGroupBox, 0);
    for (TPlayerNumber n = 1; n <= kPlayerCount; ++n) target->Watch(PlayerGroupBoxN[n], n);
}

void TMainForm::DropSongs(TPlayerNumber N, const QStringList& Files, bool FromPlayList) {
    if (N == 0) N = static_cast<TPlayerNumber>(SelCurPlayer->Value());
    // Every file that fails is told, with its reason, on one line:
    // "cannot play a.mp3: …; b.mp3: …".
    QStringList failures;
    const auto failed = [&](const QString& file, QString why) {
        const QString cannot = QStringLiteral("cannot play ");
        if (why.startsWith(cannot)) why.remove(0, cannot.size());
        else why = QFileInfo(file).fileName() + QStringLiteral(": ") + why;
        failures << why;
    };

    // A set list dropped fills the slots with its tracks, as files would.
    QStringList lists;
    const QStringList files = ExpandSetLists(Files, lists);
    for (const QString& list : lists) failures << list;

    QStringList rest;
    TPlayerNumber slot = N;
    bool first = true;
    bool loaded = false;
    for (const QString& file : files) {
        if (!IsMp3File(file)) {
            failed(file, kNotAnMp3File);
            continue;
        }
        if (!first) {
            // The next slot after the last one given a song that has none.
            do ++slot;
            while (slot <= kPlayerCount && Channels.Loaded[slot]);
        }
        first = false;
        if (slot > kPlayerCount) {
            rest << file;
            continue;
        }
        const QString why = LoadSong(slot, file);
        if (why.isEmpty()) loaded = true;
        else failed(file, why);
    }

    if (!rest.isEmpty() && !FromPlayList && PlayListForm) {
        PlayListForm->AddFiles(rest);
        PlayListForm->show();
    }
    if (!failures.isEmpty())
        ShowStatus(N, QStringLiteral("cannot play ") + failures.join(QStringLiteral("; ")));
    else if (loaded)
        StatusBar1->clearMessage();
}
