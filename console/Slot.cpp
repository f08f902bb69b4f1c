#include "Slot.h"

#include <QFile>
#include <QFileInfo>

extern TChannels Channels;

namespace {

QString FileNameOf(const TPlayer& p) {
    return QFileInfo(QFile::decodeName(QByteArray::fromStdString(p.FileName))).fileName();
}

}  // namespace

void TSlot::Attach(TPlayerNumber N, TCrossfadeEngine* Fades, HWND Panel) {
    n_ = N;
    fades_ = Fades;
    panel_ = Panel;
}

TPlayer& TSlot::Player() const { return Channels.Players[n_]; }
bool TSlot::Loaded() const { return n_ != 0 && Channels.Loaded[n_]; }
bool TSlot::HasSong() const { return Loaded() && !Player().LengthText.empty(); }
bool TSlot::Running() const { return Loaded() && Player().Active; }
bool TSlot::Paused() const { return Loaded() && Player().InModule->IsPaused() == 1; }
bool TSlot::Sounding() const { return Loaded() && Player().OutModule->IsPlaying() > 0; }
std::uint8_t TSlot::Volume() const { return Player().Volume; }

QString TSlot::Load(const std::string& InPath, const std::string& OutPath, const std::string& TempDir,
                    const QString& File, std::uint8_t Volume) {
    // Whatever the slot held is gone: nothing of it may reach the new song.
    ++generation_;
    fades_->Leave(n_);
    setLoop_ = nullptr;
    TPlayer& p = Player();
    const auto clear = [&] {
        p.LengthText.clear();
        p.Active = false;
        p.Volume = 0;
        ForgetEnds();
    };
    if (!LoadPlayer(Channels, n_, InPath, OutPath, TempDir)) {
        clear();
        return QString::fromLocal8Bit(p.LoadError);
    }
    InstallHostStubs(p);
    Channels.Loaded[n_] = true;
    setLoop_ = ExportOf<SetLoopProc>(p.InDll, kSetLoopExport);
    if (setLoop_) setLoop_(loop_ ? 1 : 0);

    // Plug-ins take 8-bit names: the file system's own encoding of the name.
    const std::string song = QFile::encodeName(File).toStdString();
    if (!OpenSong(Channels, n_, song, Volume)) {
        // A song that never plays is no song.
        const QString why = CannotPlayText();
        UnloadPlayer(Channels, n_);
        clear();
        return why;
    }
    // The slot's volume is the one it was opened at, until it is set.
    p.Volume = Volume;
    // From now on the slot's end of song reaches the message hook through
    // its own panel; an end of the song it held before is forgotten.
    p.InModule->hMainWindow = panel_;
    p.OutModule->hMainWindow = panel_;
    ForgetEnds();
    return {};
}

bool TSlot::ShowPluginDialog(TPluginDialog Which, HWND Parent) {
    if (!HasSong()) return false;
    // The records stay the slot's while the dialog is open: a load or an
    // unload comes only from the console's own controls, which the modal
    // dialog holds off.
    In_Module* in = Player().InModule;
    Out_Module* out = Player().OutModule;
    switch (Which) {
    case TPluginDialog::InConfig: in->Config(Parent); break;
    case TPluginDialog::InAbout: in->About(Parent); break;
    case TPluginDialog::OutConfig: out->Config(Parent); break;
    case TPluginDialog::OutAbout: out->About(Parent); break;
    }
    return true;
}

void TSlot::Unload() {
    fades_->Leave(n_);
    setLoop_ = nullptr;
    if (Loaded()) UnloadPlayer(Channels, n_);
}

bool TSlot::Play() {
    if (!Loaded()) return false;
    TPlayer& p = Player();
    // The output keeps the volume of its last song: the song starts at the
    // slot's own, from its first sample. A Play is no part of a fade.
    fades_->Leave(n_);
    p.OutModule->SetVolume(p.Volume);
    const bool playing = PlayPlayer(Channels, n_);
    ForgetEnds();
    return playing;
}

void TSlot::Stop() {
    fades_->Leave(n_);
    StopPlayer(Channels, n_);
    ForgetEnds();
}

bool TSlot::PlayAgain() {
    TPlayer& p = Player();
    p.InModule->Stop();
    ForgetEnds();
    // At the volume the slot has now: its own, or its fade's level.
    if (!InFade()) p.OutModule->SetVolume(p.Volume);
    p.PlayResult = p.InModule->Play(p.FileName.c_str());
    if (p.PlayResult == 0) return true;
    p.Active = false;
    fades_->Leave(n_);
    return false;
}

void TSlot::Ended() {
    Player().InModule->Stop();
    ForgetEnds();
    Player().Active = false;
    fades_->Leave(n_);
}

void TSlot::Pause() {
    if (Loaded()) Player().InModule->Pause();
}

void TSlot::UnPause() {
    if (Loaded()) Player().InModule->UnPause();
}

void TSlot::Seek(int Ms) {
    if (!Running()) return;
    Player().InModule->SetOutputTime(Ms);
    ForgetEnds();
}

void TSlot::SetVolume(std::uint8_t Volume) {
    TPlayer& p = Player();
    p.Volume = Volume;
    if (!Running()) return;
    const std::optional<int> level = fades_->SetVolume(n_, Volume);
    p.OutModule->SetVolume(level ? *level : Volume);
}

bool TSlot::InFade() const { return fades_->InFade(n_, generation_); }
bool TSlot::Falling() const { return fades_->Falling(n_, generation_); }

void TSlot::FadeTo(double From, double To, int Ms, std::int64_t NowMs) {
    fades_->Fade(n_, generation_, From, To, Ms, NowMs, Player().Volume);
}

bool TSlot::Apply(const TFadeStep& Step) {
    if (Step.Generation != generation_ || !Running()) {
        // Stopped, ended or given another song meanwhile: no longer the fade's.
        if (Step.Generation == generation_) fades_->Leave(n_);
        return false;
    }
    if (Step.Stop) {
        fades_->Leave(n_);
        StopPlayer(Channels, n_);
        ForgetEnds();
        return true;
    }
    Player().OutModule->SetVolume(Step.Volume);
    return false;
}

void TSlot::SetLoop(bool On) {
    loop_ = On;
    if (setLoop_ && Loaded()) setLoop_(On ? 1 : 0);
}

bool TSlot::LoopsItself() const { return loop_ && setLoop_ && Loaded(); }

int TSlot::SongTime() const {
    const TPlayer& p = Player();
    return LoopsItself() ? p.InModule->GetOutputTime() : p.OutModule->GetOutputTime();
}

void TSlot::ForgetEnds() {
    // An end posted before the slot's song was restarted, sought, stopped or
    // replaced belongs to a song that is no longer there.
    if (!panel_) return;
    MSG stale;
    while (PeekMessage(&stale, panel_, kSongEndMessage, kSongEndMessage, PM_REMOVE)) {
    }
}

QString TSlot::CannotPlayText() const {
    const TPlayer& p = Player();
    QString text = QStringLiteral("cannot play %1").arg(FileNameOf(p));
    // What the input plug-in's Play answered: -1 it could not open the file,
    // 1 the file holds no MPEG audio, 2 no sound output would open. A song
    // that started but never gave output answered 0.
    switch (p.PlayResult) {
    case -1: {
        const QFileInfo file(QFile::decodeName(QByteArray::fromStdString(p.FileName)));
        if (file.isFile()) return text + QStringLiteral(": cannot open it");
        // A named pipe, a device, a socket: there, but not a song's file.
        if (file.exists() && !file.isDir()) return text + QStringLiteral(": not a regular file");
        return text + QStringLiteral(": no such file");
    }
    case 0: return text + QStringLiteral(": no sound came from it");
    case 1: return text + QStringLiteral(": not an MP3 song");
    case 2: return text + QStringLiteral(": no sound output");
    default: return text;
    }
}
