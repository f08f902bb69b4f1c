// The console window: eight slot panels, the current-player panel and the
// options panel, the console's global state, and the program's start and end.
// What acts on a slot goes through its TSlot (Slot.h); the fades are the
// widget-free TCrossfadeEngine's (CrossfadeEngine.h).
#pragma once

#include <QElapsedTimer>
#include <QMainWindow>

#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include "Controls.h"
#include "CrossfadeEngine.h"
#include "ExeInfo.h"
#include "OpenDialog.h"
#include "Platform.h"
#include "Slot.h"
#include "WinampIOPlugins.h"

class QAction;
class QCheckBox;
class QMenu;
class QMenuBar;
class QPushButton;
class QStatusBar;
class QTimer;

// The console's state, alive for the whole run.
extern TChannels Channels;
extern TPlayerNumber CurrentPlayer;  // 1..8; 0 until a slot is first initialised
extern bool ShowElapsed;             // SongTime shows elapsed (true) or remaining time
extern std::string InPluginName;     // the input plug-in's file in Plugins/

// Reset texts of the time displays.
inline const QString kSongTimeReset = QStringLiteral("0:00/0:00");
inline const QString kCountdownReset = QStringLiteral("0:00.000");
inline const QString kBeforeNextInWindow = QStringLiteral("-0:00.000");

// The monitor's clock ticks every kExactTickMs while sound depends on the
// tick (a crossfade's volume steps, a song about to play again at its end)
// and every kDisplayTickMs while only the time displays move; the displays
// are rewritten at most every kDisplayTickMs either way: 10 times a second,
// the countdowns' tenths stepping with each rewrite (each rewrite costs the
// GUI thread about 0.6 ms on X, most of it Qt's, the X server's and waking).
inline constexpr int kExactTickMs = 10;
inline constexpr int kDisplayTickMs = 100;
// How long the panic key's fade takes (everything is silent within half a
// second, the output's glide and the sound server's latency included), and a
// fade-out's when the crossfade time is 0.
inline constexpr int kPanicFadeMs = 450;
inline constexpr int kFadeOutLeastMs = 1000;
// The last seconds of a playing song, in which its time displays (and the
// countdown for the current player) are red and blink twice a second.
inline constexpr int kWarningMs = 10000;
inline constexpr int kBlinkPhaseMs = 250;

// How far into its length a song is: trunc(Out / (Len / 100.0)), unclamped.
// None for a length of 0, which measures nothing.
std::optional<std::int64_t> SongPercent(int Out, int Len);
// A countdown's text: m:ss, a dot and the milliseconds as three digits.
QString CountdownText(std::int64_t Ms);

class TMainForm : public QMainWindow {
    Q_OBJECT
public:
    explicit TMainForm(QWidget* parent = nullptr);
    ~TMainForm() override;

    // The window's handle for slot N's panel (N = 1..8), made on first use:
    // where the slot's plug-ins post their end-of-song message.
    HWND PanelWindow(TPlayerNumber N);

    // The client area below the menu; the controls' places are relative to it.
    QWidget* ClientArea;

    QGroupBox* CurrentPlayerGroupBox;
    TStaticText* SongTime;
    TTrackBar* VolumeBar;
    TProgressBar* LengthBar;
    TSpeedButton* InitCurrent;
    TSpeedButton* CurPlay;
    TSpeedButton* CurStop;
    TSpeedButton* CurPause;
    TStaticText* CrossfadeTime;
    TStaticText* BeforeNext;
    QLabel* CrossfadeTimeText;
    QLabel* BeforeNextText;

    QGroupBox* CurentPlayerOptions;
    QLabel* SelCurPlayerText;
    TSpinEdit* SelCurPlayer;
    QLabel* CrossfadeValueText;
    TSpinEdit* CrossfadeValue;
    QGroupBox* InPluginGroupBox;
    QPushButton* InConfig;
    QPushButton* IbAbout;
    QGroupBox* OutPluginGroupBox;
    QPushButton* OutConfig;
    QPushButton* OutAbout;
    TRadioGroup* ReplayRadioGroup;

    // The slot panels and their controls, by slot number 1..8 (element 0 is
    // null): PlayerGroupBoxN[3] is PlayerGroupBox3.
    std::array<QGroupBox*, kPlayerCount + 1> PlayerGroupBoxN{};
    std::array<TStaticText*, kPlayerCount + 1> SongTimeN{};
    std::array<QPushButton*, kPlayerCount + 1> CrossfadeN{};
    std::array<TSpeedButton*, kPlayerCount + 1> InitPlayerN{};
    std::array<TSpeedButton*, kPlayerCount + 1> PlayN{};
    std::array<TSpeedButton*, kPlayerCount + 1> StopN{};
    std::array<QCheckBox*, kPlayerCount + 1> LoopCheckN{};

    QStatusBar* StatusBar1;
    QTimer* Timer1;
    TExeInfo ExeInfo;
    TOpenDialog OpenDialog1;

    QMenuBar* TntMainMenu1;
    QMenu* File1;
    QAction* OpenMP31;
    QAction* Exit1;
    QAction* PlayListMenu;
    // "Show", after "PlayList": the fade-out and the panic, with their keys.
    QMenu* ShowMenu;
    QAction* FadeOut1;
    QAction* Panic1;

    // Shows an information box with one OK button, modally.
    void ShowInformation(const QString& text);

    // Handlers, one per event; a family of per-slot controls shares one that
    // takes the slot number.
    void FormCreate();
    void FormClose();
    void OpenMP31Click();
    void Exit1Click();
    void PlayListMenuClick();

    // Picks a song for slot N (0: the slot SelCurPlayer shows), gives the slot
    // its plug-ins, opens and measures the song, and brings its controls alive.
    void InitPlayer(TPlayerNumber N);
    // The same for the song File, without the dialog (a drop, the playlist).
    // False, with the reason on the status line, when the slot did not take it.
    bool InitPlayerWithSong(TPlayerNumber N, const QString& File);
    // The same, leaving the status line alone: empty on success, else why
    // ("cannot play a.mp3: not an MP3 song").
    QString LoadSong(TPlayerNumber N, const QString& File);
    // Files dropped on slot N's panel (0: the current-player panel): the MP3
    // songs fill slot N and then the following slots without a song; the
    // rest go to the playlist, unless they came from it. Other files are
    // refused on the status line.
    void DropSongs(TPlayerNumber N, const QStringList& Files, bool FromPlayList);

    void InitCurrentClick();
    void InitPlayerClick(TPlayerNumber N);
    void CurPlayClick();
    void CurStopClick();
    void CurPauseClick();
    void PlayClick(TPlayerNumber N);
    void StopClick(TPlayerNumber N);
    void VolumeBarChange();
    void SelCurPlayerChange();
    void SongTimeClick();
    void LengthBarMouseDown(Qt::MouseButton Button, int X);
    void LengthBarMouseMove(Qt::MouseButtons Buttons, int X);
    void LengthBarMouseUp(Qt::MouseButton Button, int X);
    // The Configure and About buttons of the "Input Plugin" and "Output
    // Plugin" boxes: the current player's plug-in copy shows its own dialog,
    // modal to the console (PluginDialogs.cpp).
    void PluginDialogClick(TPluginDialog Which);
    // The four are alive while the current player's slot has a song.
    void ShowPluginButtons();
    // Rewrites the time displays of every running slot from what its
    // plug-ins report now.
    void Timer1Timer();
    // The clock runs while a tick has work: a slot's time moving, a song to
    // catch at its end or a crossfade under way. What sets one going (a Play,
    // a replay, an unpause, a seek, a crossfade, a slot loaded, a display
    // setting changed) wakes it and has the displays rewritten on its next
    // tick; a tick that finds nothing more to do stops it after running.
    void WakeTicks();

    // Sees every message taken from the GUI thread's queue before it is
    // dispatched; Handled = true stops its dispatch.
    void AppMessage(MSG& Msg, bool& Handled);

    // --- Running a show: loops and replay (EndOfSong.cpp), the keys
    // (Keys.cpp) and the crossfades (Crossfade.cpp).

    // Slot N's song has ended: it starts again when its Loop box is checked
    // or the replay setting covers it, and is stopped otherwise.
    void SongEnded(TPlayerNumber N);
    // A key pressed anywhere in the console's windows; true when it acted.
    bool ConsoleKey(int Key, Qt::KeyboardModifiers Modifiers, quint32 ScanCode);
    // Starts slot N and crossfades into it from the current player over
    // CrossfadeValue seconds; slot N becomes the current player.
    void CrossfadeClick(TPlayerNumber N);
    // Slot N takes part in a crossfade under way (rising or falling).
    bool InCrossfade(TPlayerNumber N) const { return Slots[N].InFade(); }
    // Shift+Escape: the current player fades out over the crossfade time
    // (1 s when that is 0) and stops; again during that fade, it stops at once.
    void FadeOutClick();
    // F12: every playing slot fades out within kPanicFadeMs and stops; again
    // during that fade, everything stops at once.
    void PanicClick();

    // The slots, by number 1..8 (element 0 belongs to no slot): every action
    // on a slot goes through its object.
    std::array<TSlot, kPlayerCount + 1> Slots;
    // The fades under way: crossfades, fade-outs, the panic.
    TCrossfadeEngine Fades;

signals:
    // After FormClose: the console has closed and the program ends.
    void Closed();

protected:
    void showEvent(QShowEvent* event) override;
    void closeEvent(QCloseEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    void CreateCurrentPlayerPanel();
    void CreateOptionsPanel();
    void CreatePlayerPanel(TPlayerNumber N, int left, int top);
    void CreateMenu();
    void FitFontToTexts();
    // The slot panels and the current-player panel take dropped files.
    void AcceptSongDrops();

    // The current slot is loaded and has an active song.
    bool CurrentSlotRunning() const;
    // The song time under the bar's pixel X of the current slot's song.
    int SeekTime(int X) const;
    // The one line the console has for telling why a slot did not load or play.
    void ShowStatus(TPlayerNumber N, const QString& what);
    // Slot N's displays for a slot without a song, after a failed initialisation.
    void ClearSlot(TPlayerNumber N);
    // The current-player panel for a current slot without a song.
    void ShowNoCurrentSong();
    // Moves the volume bar to show V without giving any slot a volume.
    void ShowVolume(int V);

    // The running show: set up once the controls exist.
    void CreateShowFeatures();
    // The console's keys, whichever of its controls has the focus.
    void InstallKeys();
    // Every tick after the monitor: the crossfade's next step and which
    // Crossfade buttons may be pressed.
    void ShowTick();
    // Slot N starts again at its end: its Loop box, or the replay setting.
    bool PlaysAgain(TPlayerNumber N) const;
    // Restarts the songs that play again as soon as their last sound is
    // heard, without waiting for the end message.
    void CatchEnds();
    // The slot whose panel window this is, 0 for none.
    TPlayerNumber SlotOfPanel(HWND Window) const;
    // Slot N's displays for its song stopped.
    void ShowStopped(TPlayerNumber N);
    // The fades' next step, handed to the slots.
    void StepCrossfade();
    // Milliseconds on the fades' clock.
    std::int64_t FadeNow() const { return fadeClock_.elapsed(); }
    // The monitor's clock (Monitor.cpp): started once the controls exist;
    // on each tick the displays when they are due; after each tick, the
    // interval the next one needs (0: none, the clock rests).
    void StartMonitor();
    void DisplayTick();
    // Slot N's time displays (and, for the current player, the song time
    // and "Time Before Next Event") in the warning's phase W.
    void ShowWarning(TPlayerNumber N, TStaticText::TWarning W);
    int NextTickMs() const;
    void PaceTicks();

    QElapsedTimer fadeClock_;
    // The blink's phases, the same for every slot.
    QElapsedTimer blinkClock_;
    // When the last panic's fade ends on the fades' clock; -1 for none.
    std::int64_t panicEndMs_ = -1;
    // Woken since the last tick: the next tick runs whatever it finds.
    bool woken_ = false;
    // Something changed what the displays show: the next tick rewrites them.
    bool displaysDue_ = true;
    // Since the displays were last rewritten by a tick.
    QElapsedTimer displayClock_;

    std::array<HWND, kPlayerCount + 1> panelWindows_{};

    bool centred_ = false;
    QSize normalSize_;
};

extern TMainForm* MainForm;
