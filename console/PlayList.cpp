/*
 * Runs the playlist window. A list view takes local files dropped from outside, reorders its own
 * tracks by internal move, and drags tracks out as file URLs. The form turns files and set lists
 * into items that carry path, id and set-list data in custom roles. It hands MP3s to a measurer
 * made on first use and fills in the title, length and refusal when an answer with the same id
 * comes back. A delegate paints each row from those roles. The status-bar summary is rebuilt after
 * every add, delete and answer. Set lists are read when added and written back from the roles,
 * preferring measured values.
 */
#include "PlayList.h"

#include <QAction>
#include <QApplication>
#include <QCoreApplication>
#include <QDir>
#include <QDragEnterEvent>
#include <QFileInfo>
#include <QKeyEvent>
#include <QLabel>
#include <QMimeData>
#include <QPainter>
#include <QShowEvent>
#include <QStatusBar>
#include <QStyledItemDelegate>
#include <QUrl>

#include "Controls.h"
#include "Main.h"
#include "SetList.h"
#include "SongInfo.h"

TPlayListForm* PlayListForm = nullptr;

namespace {

// How long a notice stays on the playlist's status bar before the summary
// comes back.
constexpr int kNoticeMs = 5000;

// A track counts as measured once LengthRole holds any value, whatever it is; until then it is
// pending and shows an ellipsis.
bool Measured(const QListWidgetItem* track) { return track->data(LengthRole).isValid(); }
// A measured track with an empty refusal is one that plays; LoadTrack and mimeData both test this.
bool Refused(const QListWidgetItem* track) { return !track->data(RefusalRole).toString().isEmpty(); }

// The local files among a drop's URLs, in the system's own form.
QStringList LocalFiles(const QMimeData* mime) {
    QStringList files;
    // No mime data or no URLs gives an empty list, which the drag handlers treat as "nothing to
    // drop".
    if (!mime || !mime->hasUrls()) return files;
    for (const QUrl& url : mime->urls())
        if (url.isLocalFile()) files << QDir::toNativeSeparators(url.toLocalFile());
    return files;
}

// The title on the left; on the right the length, or in red why the song
// cannot be played, or an ellipsis while it is being measured.
class TTrackDelegate : public QStyledItemDelegate {
public:
    using QStyledItemDelegate::QStyledItemDelegate;

    void paint(QPainter* painter, const QStyleOptionViewItem& option,
               const QModelIndex& index) const override {
        // The style draws the background, selection and focus with the text cleared, so the title
        // can be elided here and leave room for the right-hand text.
        QStyleOptionViewItem item = option;
        initStyleOption(&item, index);
        const QString title = item.text;
        item.text.clear();
        const QWidget* view = option.widget;
        QStyle* style = view ? view->style() : QApplication::style();
        style->drawControl(QStyle::CE_ItemViewItem, &item, painter, view);

        QString right;
        QColor rightColour;
        const QVariant length = index.data(LengthRole);
        const QString refusal = index.data(RefusalRole).toString();
        const bool selected = option.state & QStyle::State_Selected;
        const QPalette::ColorRole textRole = selected ? QPalette::HighlightedText : QPalette::Text;
        // Pending wins over refused, and refused wins over length, so a refused track never shows
        // its length.
        if (!length.isValid()) {
            right = QStringLiteral("…");
        } else if (!refusal.isEmpty()) {
            right = refusal;
            // When selected, the refusal uses the highlighted-text colour so it stays readable on
            // the highlight.
            rightColour = selected ? option.palette.color(QPalette::HighlightedText) : QColor(0xb0, 0, 0);
        } else {
            right = QString::fromStdString(FormatSongTime(length.toInt()));
        }
        // 3-pixel inset on each side; the title and the right-hand text share this area.
        const QRect area = option.rect.adjusted(3, 0, -3, 0);
        const QFontMetrics metrics(option.font);
        // A little over the measured width: the elision measures the text
        // its own way, and a length must never lose a digit.
        const int rightWidth = std::min(metrics.horizontalAdvance(right) + 4, area.width() / 2);
        // Saving and restoring keeps the pen and font set here from carrying into the view's next
        // paint.
        painter->save();
        painter->setFont(option.font);
        painter->setPen(rightColour.isValid() ? rightColour : option.palette.color(textRole));
        painter->drawText(area, Qt::AlignRight | Qt::AlignVCenter,
                          metrics.elidedText(right, Qt::ElideRight, rightWidth));
        painter->setPen(option.palette.color(textRole));
        // The title gets what is left after the right-hand part and an 8-pixel gap. For example, a
        // 355-wide area with a 29-wide length leaves 318 pixels; a long refusal is capped at half
        // the area, so the title always keeps at least the other half minus the gap.
        const QRect left = area.adjusted(0, 0, -(rightWidth + 8), 0);
        painter->drawText(left, Qt::AlignLeft | Qt::AlignVCenter,
                          metrics.elidedText(title, Qt::ElideRight, left.width()));
        painter->restore();
    }
};

}  // namespace

TPlayListView::TPlayListView(QWidget* parent) : QListWidget(parent) {
    // Extended selection lets Shift and Ctrl pick several tracks, which DeleteSelected and drags
    // then take together.
    setSelectionMode(QAbstractItemView::ExtendedSelection);
    setDragEnabled(true);
    // Internal move handles reordering; drops from outside are handled by the overridden events
    // below.
    setDragDropMode(QAbstractItemView::InternalMove);
    setDefaultDropAction(Qt::MoveAction);
    setDropIndicatorShown(true);
    setUniformItemSizes(true);
    setItemDelegate(new TTrackDelegate(this));
}

QMimeData* TPlayListView::mimeData(const QList<QListWidgetItem*>& items) const {
    QMimeData* mime = QListWidget::mimeData(items);
    // A null from the base is passed on unchanged.
    if (!mime) return mime;
    // Out of the window the tracks travel as files, as a file manager's
    // would; a refused one is not loadable and is left out.
    QList<QUrl> urls;
    for (const QListWidgetItem* track : items)
        if (!Refused(track)) urls << QUrl::fromLocalFile(track->data(PathRole).toString());
    mime->setUrls(urls);
    // The empty entry only marks where the drag came from; the base's own data still carries the
    // internal move.
    mime->setData(kPlayListMime, QByteArray());
    return mime;
}

void TPlayListView::dragEnterEvent(QDragEnterEvent* event) {
    // The view's own drags go to the base so reordering keeps working; outside drags are accepted
    // as copies only if they hold at least one local file.
    if (event->source() == this) return QListWidget::dragEnterEvent(event);
    if (LocalFiles(event->mimeData()).isEmpty()) return event->ignore();
    event->setDropAction(Qt::CopyAction);
    event->accept();
}

void TPlayListView::dragMoveEvent(QDragMoveEvent* event) {
    // Qt asks again on every move, so the same test is needed here or the drop would be refused
    // mid-drag.
    if (event->source() == this) return QListWidget::dragMoveEvent(event);
    if (LocalFiles(event->mimeData()).isEmpty()) return event->ignore();
    event->setDropAction(Qt::CopyAction);
    event->accept();
}

void TPlayListView::dropEvent(QDropEvent* event) {
    if (event->source() == this) return QListWidget::dropEvent(event);
    const QStringList files = LocalFiles(event->mimeData());
    if (files.isEmpty()) return event->ignore();
    event->setDropAction(Qt::CopyAction);
    event->accept();
    // Dropping below the last item finds no index, and the row -1 makes AddFiles append.
    const QModelIndex at = indexAt(event->position().toPoint());
    emit FilesDropped(files, at.isValid() ? at.row() : -1);
}

void TPlayListView::keyPressEvent(QKeyEvent* event) {
    switch (event->key()) {
    // Delete and Enter are consumed here and never reach the base; all other keys keep the default
    // navigation.
    case Qt::Key_Delete: emit DeletePressed(); return;
    case Qt::Key_Return:
    case Qt::Key_Enter: emit EnterPressed(); return;
    default: QListWidget::keyPressEvent(event);
    }
}

// A top-level window with a title, system menu and close button; no minimise or maximise hint is
// given.
TPlayListForm::TPlayListForm(QWidget* parent)
    : QWidget(parent, Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                          Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint) {
    setObjectName(QStringLiteral("PlayListForm"));
    setWindowTitle(QStringLiteral("Play List"));
    setWindowIcon(SpeedGlyph(TGlyph::Play, 32));
    setFont(ConsoleFont());
    setFixedSize(362, 595);
    // Closing this window never ends the program; the console's does.
    setAttribute(Qt::WA_QuitOnClose, false);

    ListView1 = new TPlayListView(this);
    ListView1->setObjectName(QStringLiteral("ListView1"));
    ListView1->setGeometry(0, 0, 361, 577);
    connect(ListView1, &TPlayListView::FilesDropped, this,
            [this](const QStringList& files, int row) { AddFiles(files, row); });
    connect(ListView1, &TPlayListView::DeletePressed, this, &TPlayListForm::DeleteSelected);
    // With no current item the pointer is null, and LoadTrack returns at once.
    connect(ListView1, &TPlayListView::EnterPressed, this,
            [this] { LoadTrack(ListView1->currentItem()); });
    connect(ListView1, &QListWidget::itemDoubleClicked, this, &TPlayListForm::LoadTrack);

    TntStatusBar1 = new QStatusBar(this);
    TntStatusBar1->setObjectName(QStringLiteral("TntStatusBar1"));
    TntStatusBar1->setSizeGripEnabled(false);
    TntStatusBar1->setGeometry(0, 576, 362, 19);
    // A normal widget: a notice shown on the bar hides it for its time.
    TrackSummary = new QLabel(TntStatusBar1);
    TrackSummary->setObjectName(QStringLiteral("TrackSummary"));
    TntStatusBar1->addWidget(TrackSummary, 1);

    OpenDialog1.Filter = QStringLiteral("MP3 Files (*.MP3)|*.MP3");
    OpenDialog1.DefaultExt = QStringLiteral("mp3");
    // Multiple makes OpenFiles read FileNames rather than FileName.
    OpenDialog1.Multiple = true;
    SetListDialog.Filter = QStringLiteral("Set Lists (*.m3u8;*.m3u)|*.m3u8;*.m3u");
    SetListDialog.DefaultExt = QStringLiteral("m3u8");
    SaveSetListDialog.Filter = SetListDialog.Filter;
    SaveSetListDialog.DefaultExt = QStringLiteral("m3u8");
    // Save lets the user name a set list that does not exist yet.
    SaveSetListDialog.Save = true;

    // In the list's context menu, and their keys anywhere in this window.
    OpenSetList1 = new QAction(QStringLiteral("Open Set List..."), this);
    OpenSetList1->setObjectName(QStringLiteral("OpenSetList1"));
    OpenSetList1->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_O));
    // The keys act only while this window is active, so Ctrl+O and Ctrl+S elsewhere are not taken.
    OpenSetList1->setShortcutContext(Qt::WindowShortcut);
    connect(OpenSetList1, &QAction::triggered, this, [this] { OpenSetList(); });
    SaveSetList1 = new QAction(QStringLiteral("Save Set List..."), this);
    SaveSetList1->setObjectName(QStringLiteral("SaveSetList1"));
    SaveSetList1->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_S));
    SaveSetList1->setShortcutContext(Qt::WindowShortcut);
    connect(SaveSetList1, &QAction::triggered, this, [this] { SaveSetList(); });
    addAction(OpenSetList1);
    addAction(SaveSetList1);
    // Right-clicking the list shows the view's own actions as its menu.
    ListView1->setContextMenuPolicy(Qt::ActionsContextMenu);
    ListView1->addAction(OpenSetList1);
    ListView1->addAction(SaveSetList1);
}

TPlayListForm::~TPlayListForm() = default;

void TPlayListForm::AddFiles(const QStringList& Files, int Row) {
    // Empty input changes nothing, not even the summary.
    if (Files.isEmpty()) return;
    // A set list adds its tracks, with the titles and lengths it gives.
    QList<TSetListEntry> entries;
    QStringList failures;
    for (const QString& file : Files) {
        if (!IsSetListFile(file)) {
            // A plain file has no title and a length of -1, so its list data stays unset.
            entries << TSetListEntry{file, QString(), -1};
            continue;
        }
        QList<TSetListEntry> listed;
        QString why;
        // A set list that cannot be read is reported, but the other files are still added. Two
        // failures read, e.g., "cannot open a.m3u: why; b.m3u: why".
        if (ReadSetList(file, listed, why)) entries << listed;
        else failures << QFileInfo(file).fileName() + QStringLiteral(": ") + why;
    }
    if (!failures.isEmpty())
        TntStatusBar1->showMessage(QStringLiteral("cannot open ") + failures.join(QStringLiteral("; ")), kNoticeMs);
    // When only failures remain, the measurer is not made and the summary is left as it was.
    if (entries.isEmpty()) return;
    if (!measurer_) {
        const QString plugins = QCoreApplication::applicationDirPath() + QStringLiteral("/Plugins/");
        // The plug-in path is the program's Plugins folder in native separators, encoded as a
        // local file name, then InPluginName.
        const std::string plugin =
            QFile::encodeName(QDir::toNativeSeparators(plugins)).toStdString() + InPluginName;
        measurer_ = new TSongMeasurer(plugin, platform::TempPath(), this);
        connect(measurer_, &TSongMeasurer::Measured, this, &TPlayListForm::Measured);
    }
    // Out-of-range rows append. With 5 tracks, Row 7 or -1 inserts from 5; Row 2 inserts at 2, 3,
    // … in the given order.
    int row = Row < 0 || Row > ListView1->count() ? ListView1->count() : Row;
    for (const TSetListEntry& entry : entries) {
        const QString& file = entry.Path;
        auto* track = new QListWidgetItem(entry.Title.isEmpty() ? QFileInfo(file).fileName() : entry.Title);
        // Ids only grow and are never reused, so an answer for a track deleted meanwhile matches
        // no item.
        const std::uint64_t id = nextId_++;
        track->setData(PathRole, file);
        track->setData(IdRole, QVariant::fromValue<qulonglong>(id));
        if (!entry.Title.isEmpty()) track->setData(ListTitleRole, entry.Title);
        if (entry.LengthMs >= 0) track->setData(ListLengthRole, entry.LengthMs);
        track->setToolTip(file);
        // Dropped on, the list never replaces a track with another.
        track->setFlags(track->flags() & ~Qt::ItemIsDropEnabled);
        ListView1->insertItem(row++, track);
        // A non-MP3 is answered at once through Measured with a refusal, before the summary below
        // is shown.
        if (IsMp3File(file)) {
            measurer_->Measure(id, file);
        } else {
            // Not given to the plug-in, as the slots do not take it either.
            TSongInfo refused = SongInfoFrom(file, std::string(), -1);
            refused.Refusal = kNotAnMp3File;
            Measured(id, refused);
        }
    }
    ShowSummary();
}

bool TPlayListForm::OpenSetList() {
    if (!SetListDialog.Execute(this)) return false;
    // Adding goes through AddFiles, so a set list here is read just like a dropped one.
    AddFiles({SetListDialog.FileName});
    show();
    return true;
}

bool TPlayListForm::SaveSetListTo(const QString& File, QString& Why) const {
    QList<TSetListEntry> entries;
    // Every row is written in its current display order, pending and refused tracks included.
    for (int i = 0; i < ListView1->count(); ++i) {
        const QListWidgetItem* track = ListView1->item(i);
        TSetListEntry entry;
        entry.Path = track->data(PathRole).toString();
        // Only a track that measured and plays gives its own title and length; others fall back to
        // their set-list data.
        const bool measured = ::Measured(track) && !Refused(track);
        // A track that cannot be measured keeps what its list said of it.
        entry.Title = measured || !track->data(ListTitleRole).isValid() ? track->text()
                                                                        : track->data(ListTitleRole).toString();
        // For example, a refused track whose list said 180000 ms is saved with 180000. A pending
        // track with no list data is saved with its shown name and -1.
        entry.LengthMs = measured ? track->data(LengthRole).toInt()
                                  : track->data(ListLengthRole).isValid() ? track->data(ListLengthRole).toInt() : -1;
        entries << entry;
    }
    return WriteSetList(entries, File, Why);
}

bool TPlayListForm::SaveSetList() {
    if (!SaveSetListDialog.Execute(this)) return false;
    QString why;
    const QString file = SaveSetListDialog.FileName;
    if (!SaveSetListTo(file, why)) {
        TntStatusBar1->showMessage(
            QStringLiteral("cannot save %1: %2").arg(QFileInfo(file).fileName(), why), kNoticeMs);
        return false;
    }
    TntStatusBar1->showMessage(QStringLiteral("saved %1").arg(QFileInfo(file).fileName()), kNoticeMs);
    return true;
}

bool TPlayListForm::OpenFiles(QWidget* Parent) {
    if (!OpenDialog1.Execute(Parent)) return false;
    AddFiles(OpenDialog1.FileNames);
    // Cleared so the next dialog does not start at the first file just added.
    OpenDialog1.FileName.clear();
    show();
    // Raising and activating bring the playlist in front of the console that opened the dialog.
    raise();
    activateWindow();
    return true;
}

void TPlayListForm::DeleteSelected() {
    const QList<QListWidgetItem*> selected = ListView1->selectedItems();
    if (selected.isEmpty()) return;
    // This is the row of the first item in the selection's list.
    const int first = ListView1->row(selected.constFirst());
    // Deleting an item also removes it from the view.
    for (QListWidgetItem* track : selected) delete track;
    // The track after the deleted ones becomes the current one, so that
    // Delete pressed again goes on down the list.
    if (ListView1->count() > 0) {
        // For example, deleting the last of 6 rows leaves 5, so row min(5, 4) = 4 becomes current.
        ListView1->setCurrentRow(std::min(first, ListView1->count() - 1));
    }
    ShowSummary();
}

void TPlayListForm::LoadTrack(QListWidgetItem* Track) {
    if (!Track || !MainForm) return;
    // A refused track only gets a notice; no slot is touched.
    if (Refused(Track)) {
        TntStatusBar1->showMessage(QStringLiteral("%1 cannot be loaded: %2")
                                       .arg(QFileInfo(Track->data(PathRole).toString()).fileName(),
                                            Track->data(RefusalRole).toString()),
                                   kNoticeMs);
        return;
    }
    // Before any slot is current (0), the track goes to slot 1.
    const TPlayerNumber slot = CurrentPlayer != 0 ? CurrentPlayer : 1;
    MainForm->InitPlayerWithSong(slot, Track->data(PathRole).toString());
}

int TPlayListForm::Pending() const {
    int pending = 0;
    // Counts the items with no LengthRole yet, the same test the summary uses.
    for (int i = 0; i < ListView1->count(); ++i) pending += !::Measured(ListView1->item(i));
    return pending;
}

void TPlayListForm::Measured(std::uint64_t Id, const TSongInfo& Info) {
    // A linear search by id; with no match, only the summary is refreshed.
    for (int i = 0; i < ListView1->count(); ++i) {
        QListWidgetItem* track = ListView1->item(i);
        if (track->data(IdRole).toULongLong() != Id) continue;
        // A track its set list named keeps that title while it cannot be measured.
        if (Info.Refusal.isEmpty() || !track->data(ListTitleRole).isValid()) track->setText(Info.Title);
        track->setData(RefusalRole, Info.Refusal);
        track->setData(LengthRole, Info.LengthMs);
        const QString path = track->data(PathRole).toString();
        // A refused track's tooltip gives the reason on a second line under the path.
        track->setToolTip(Info.Refusal.isEmpty() ? path : path + QStringLiteral("\n") + Info.Refusal);
        break;
    }
    ShowSummary();
}

void TPlayListForm::ShowSummary() {
    const int count = ListView1->count();
    // With no tracks the label is cleared rather than saying "0 tracks".
    if (count == 0) {
        TrackSummary->clear();
        return;
    }
    std::int64_t totalMs = 0;
    int refused = 0, pending = 0;
    for (int i = 0; i < count; ++i) {
        const QListWidgetItem* track = ListView1->item(i);
        // Each track is counted once: pending, or refused, or added to the total.
        if (!::Measured(track)) ++pending;
        else if (Refused(track)) ++refused;
        else totalMs += track->data(LengthRole).toInt();
    }
    QString text = count == 1 ? QStringLiteral("1 track") : QStringLiteral("%1 tracks").arg(count);
    text += QStringLiteral(", ") +
            QString::fromStdString(FormatSongTime(static_cast<int>(std::min<std::int64_t>(totalMs, INT32_MAX))));
    if (refused > 0) text += QStringLiteral(" (%1 refused)").arg(refused);
    // For example, 3 tracks with one refused and one pending read "3 tracks, ", then the time of
    // the measured one, then " (1 refused), measuring 1".
    if (pending > 0) text += QStringLiteral(", measuring %1").arg(pending);
    TrackSummary->setText(text);
}

void TPlayListForm::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    // Centred over the console each time it is opened (not when restored).
    if (event->spontaneous() || !MainForm) return;
    // The frame geometry includes the window decoration, so the whole window, not just its client
    // area, is centred over the console's frame.
    QRect frame = frameGeometry();
    frame.moveCenter(MainForm->frameGeometry().center());
    move(frame.topLeft());
}
