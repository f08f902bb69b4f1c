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
    TPlayer& p = Channels.Players[N];
    p.LengthText.clear();
    p.Active = false;
    p.Volume = 0;
    SongTimeN[N]->SetCaption(kSongTimeReset);
    PlayN[N]->setEnabled(false);
    StopN[N]->setEnabled(false);
    ForgetEnds(N);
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
    const std::string OutPath = PluginFolder() + kOutPluginName;
    const std::string TempDir = ExeInfo.TempDir();
    const std::string InPath = PluginFolder() + InPluginName;
    TPlayer& p = Channels.Players[N];
    // A slot that fails is left without a song: whatever it held before has
    // been unloaded, and nothing of it may go on showing or answering.
    if (!LoadPlayer(Channels, N, InPath, OutPath, TempDir)) {
        ClearSlot(N);
        ShowStatus(N, QString::fromLocal8Bit(p.LoadError));
        return false;
    }
    InstallHostStubs(p);
    Channels.Loaded[N] = true;

    // Plug-ins take 8-bit names: the file system's own encoding of the name.
    const std::string song = QFile::encodeName(File).toStdString();
    const auto volume = static_cast<std::uint8_t>(VolumeBar->Position());
    if (!OpenSong(Channels, N, song, volume)) {
        // A song that never plays is no song.
        const QString why = CannotPlayText(N);
        UnloadPlayer(Channels, N);
        ClearSlot(N);
        ShowStatus(N, why);
        return false;
    }
    // The slot's volume is the one it was opened at, until the bar moves.
    p.Volume = volume;
    StatusBar1->clearMessage();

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
    // From now on the slot's end of song reaches the message hook through
    // its own panel; an end of the song it held before is forgotten.
    const HWND panel = PanelWindow(N);
    p.InModule->hMainWindow = panel;
    p.OutModule->hMainWindow = panel;
    ForgetEnds(N);
    WakeTicks();
    return true;
}
