// Initialising a slot: the user picks a song, the slot gets and loads its
// private plug-in pair, the song is opened and measured, and the slot's
// controls come alive. The first slot that succeeds becomes the current player.
#include "Main.h"

#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>
#include <QStatusBar>

namespace {

#if defined(_WIN32)
constexpr char kSeparator = '\\';
#else
constexpr char kSeparator = '/';
#endif

const char* const kOutPluginName = "out_ds.dll";

// The plug-in folder beside the executable, with its trailing separator.
std::string PluginFolder() {
    const QString exeFolder = QCoreApplication::applicationDirPath();
    return QFile::encodeName(exeFolder).toStdString() + kSeparator + "Plugins" + kSeparator;
}

}  // namespace

void TMainForm::InitCurrentClick() { InitPlayer(0); }

void TMainForm::InitPlayerClick(TPlayerNumber N) { InitPlayer(N); }

void TMainForm::ShowStatus(TPlayerNumber N, const QString& what) {
    StatusBar1->showMessage(QStringLiteral("Player %1: %2").arg(N).arg(what));
}

void TMainForm::ClearSlot(TPlayerNumber N) {
    ShowWarning(N, TStaticText::TWarning::None);
    SongTimeN[N]->SetCaption(kSongTimeReset);
    PlayN[N]->setEnabled(false);
    StopN[N]->setEnabled(false);
    if (N == CurrentPlayer) ShowNoCurrentSong();
    WakeTicks();
}

void TMainForm::InitPlayer(TPlayerNumber N) {
    if (N == 0) N = static_cast<TPlayerNumber>(SelCurPlayer->Value());
    if (!OpenDialog1.Execute(this)) return;
    // The next use of the dialog starts without a name once a song is in.
    if (InitPlayerWithSong(N, OpenDialog1.FileName)) OpenDialog1.FileName.clear();
}

bool TMainForm::InitPlayerWithSong(TPlayerNumber N, const QString& File) {
    const QString why = LoadSong(N, File);
    if (why.isEmpty()) {
        StatusBar1->clearMessage();
        return true;
    }
    ShowStatus(N, why);
    return false;
}

QString TMainForm::LoadSong(TPlayerNumber N, const QString& File) {
    TSlot& slot = Slots[N];
    const auto volume = static_cast<std::uint8_t>(VolumeBar->Position());
    // A slot that fails is left without a song: whatever it held before has
    // been unloaded, and nothing of it may go on showing or answering.
    const QString why = slot.Load(PluginFolder() + InPluginName, PluginFolder() + kOutPluginName,
                                  ExeInfo.TempDir(), File, volume);
    if (!why.isEmpty()) {
        ClearSlot(N);
        return why;
    }
    const TPlayer& p = slot.Player();
    if (N == CurrentPlayer || CurrentPlayer == 0) {
        if (CurrentPlayer == 0) {
            CurrentPlayer = N;
            SelCurPlayer->SetValue(N);
        }
        SongTime->SetCaption(QStringLiteral("0:00/") + QString::fromStdString(p.LengthText));
        LengthBar->SetPosition(0);
        for (TSpeedButton* button : {CurPlay, CurStop, CurPause}) button->setEnabled(true);
    }
    PlayN[N]->setEnabled(true);
    StopN[N]->setEnabled(true);
    ShowPluginButtons();
    WakeTicks();
    return {};
}
