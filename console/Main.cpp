// The console window: its controls and their places, its start and close, and
// the menu. The handlers of the slots each have a file of their own:
// PlayerInit.cpp, PlayerControls.cpp, Monitor.cpp and EndOfSong.cpp.
#include "Main.h"

#include <QCheckBox>
#include <QCloseEvent>
#include <QMenu>
#include <QMenuBar>
#include <QMessageBox>
#include <QPushButton>
#include <QScreen>
#include <QShowEvent>
#include <QStatusBar>
#include <QTimer>

#include <filesystem>
#include <system_error>
#include <vector>

#include "Looks.h"
#include "MessageHook.h"
#include "PlayList.h"
#include "SongInfo.h"

TChannels Channels;
TPlayerNumber CurrentPlayer = 0;
bool ShowElapsed = true;
std::string InPluginName = "in_mp3.dll";

TMainForm* MainForm = nullptr;

namespace {

constexpr int kClientWidth = 482;
constexpr int kClientHeight = 546;
constexpr int kStatusBarHeight = 19;

// Group boxes with their caption on the frame's top line, where the places of
// the controls inside expect it (styles such as Fusion put it above the frame).
const QString kGroupBoxStyle = QStringLiteral(
    "QGroupBox { border: 1px solid palette(mid); border-radius: 2px; margin-top: 6px; }"
    "QGroupBox::title { subcontrol-origin: margin; subcontrol-position: top left;"
    " left: 7px; padding: 0px; }");

template <typename Widget>
Widget* Place(Widget* widget, const QString& name, int left, int top, int width, int height) {
    widget->setObjectName(name);
    widget->setGeometry(left, top, width, height);
    return widget;
}

QPushButton* DisabledButton(QWidget* parent, const QString& caption) {
    auto* button = new QPushButton(caption, parent);
    button->setEnabled(false);
    return button;
}

struct TPanelPlace {
    int left, top;
};
constexpr std::array<TPanelPlace, kPlayerCount + 1> kPanelPlaces{{
    {0, 0}, {8, 256}, {128, 256}, {248, 256}, {368, 256},
    {8, 392}, {128, 392}, {248, 392}, {368, 392},
}};

}  // namespace

TMainForm::TMainForm(QWidget* parent) : QMainWindow(parent) {
    // Fixed single border with the title bar's minimise and maximise
    // buttons: the window is not resized by dragging (on Windows the thin
    // border has no sizing edge; elsewhere its least and greatest sizes are
    // the same in the normal state), but it can be maximised.
    setWindowFlags(Qt::Window | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                   Qt::WindowMinimizeButtonHint | Qt::WindowMaximizeButtonHint |
                   Qt::WindowCloseButtonHint | Qt::MSWindowsFixedSizeDialogHint);
    setWindowTitle(QStringLiteral("Orvalo"));
    setWindowIcon(SpeedGlyph(TGlyph::Play, 32));

    ClientArea = new QWidget(this);
    ClientArea->setObjectName(QStringLiteral("ClientArea"));
    // Its controls sit at fixed places from its top left; maximised, it grows
    // and they stay where they are.
    ClientArea->setMinimumSize(kClientWidth, kClientHeight - kStatusBarHeight);
    setCentralWidget(ClientArea);

    CreateMenu();
    CreateCurrentPlayerPanel();
    CreateOptionsPanel();
    for (TPlayerNumber n = 1; n <= kPlayerCount; ++n)
        CreatePlayerPanel(n, kPanelPlaces[n].left, kPanelPlaces[n].top);
    // Drawn over the current-player panel's frame, hiding the line under it.
    SongTime->setAutoFillBackground(true);
    SongTime->raise();
    // The time displays change on every tick: at a fixed size, a new caption
    // does not ask their panel to lay out again.
    for (TStaticText* display : {SongTime, CrossfadeTime, BeforeNext})
        display->setFixedSize(display->size());
    for (TPlayerNumber n = 1; n <= kPlayerCount; ++n) SongTimeN[n]->setFixedSize(SongTimeN[n]->size());

    StatusBar1 = new QStatusBar(this);
    StatusBar1->setObjectName(QStringLiteral("StatusBar1"));
    StatusBar1->setSizeGripEnabled(false);
    StatusBar1->setFixedHeight(kStatusBarHeight);
    setStatusBar(StatusBar1);

    OpenDialog1.Filter = QStringLiteral("MP3 Files (*.MP3)|*.MP3");
    OpenDialog1.DefaultExt = QStringLiteral("mp3");

    Timer1 = new QTimer(this);
    Timer1->setObjectName(QStringLiteral("Timer1"));
    Timer1->setInterval(kExactTickMs);
    // The countdowns show milliseconds and a crossfade steps on the ticks: a
    // coarse timer would make both jump.
    Timer1->setTimerType(Qt::PreciseTimer);
    connect(Timer1, &QTimer::timeout, this, &TMainForm::DisplayTick);

    FormCreate();
    AcceptSongDrops();
    FitFontToTexts();
    // After the font: children styled by a sheet set before it kept Qt's
    // default font.
    setStyleSheet(kGroupBoxStyle);
    FitButtonsToTexts(this);
    setPalette(WithVisibleDisabledText(palette()));

    // Not resized by dragging: see the flags above.
    normalSize_ = sizeHint();
    setFixedSize(normalSize_);

    fadeClock_.start();
    for (TPlayerNumber n = 1; n <= kPlayerCount; ++n) Slots[n].Attach(n, &Fades, PanelWindow(n));
    CreateShowFeatures();
    StartMonitor();
}

TMainForm::~TMainForm() {
    SetApplicationMessageHook(nullptr);
    for (HWND& window : panelWindows_) {
        if (window) platform::DestroyMessageWindow(window);
        window = nullptr;
    }
}

void TMainForm::CreateMenu() {
    TntMainMenu1 = new QMenuBar(this);
    TntMainMenu1->setObjectName(QStringLiteral("TntMainMenu1"));
    setMenuBar(TntMainMenu1);

    File1 = TntMainMenu1->addMenu(QStringLiteral("File"));
    File1->setObjectName(QStringLiteral("File1"));
    OpenMP31 = File1->addAction(QStringLiteral("Open MP3"), this, &TMainForm::OpenMP31Click);
    OpenMP31->setObjectName(QStringLiteral("OpenMP31"));
    Exit1 = File1->addAction(QStringLiteral("Exit"), this, &TMainForm::Exit1Click);
    Exit1->setObjectName(QStringLiteral("Exit1"));

    // A top-level item that acts on its own click.
    PlayListMenu = TntMainMenu1->addAction(QStringLiteral("PlayList"));
    PlayListMenu->setObjectName(QStringLiteral("PlayListMenu"));
    connect(PlayListMenu, &QAction::triggered, this, &TMainForm::PlayListMenuClick);

    // The keys act through the console's own key handling (Keys.cpp), which
    // also reaches the playlist window; the menu shows them.
    ShowMenu = TntMainMenu1->addMenu(QStringLiteral("Show"));
    ShowMenu->setObjectName(QStringLiteral("ShowMenu"));
    FadeOut1 = ShowMenu->addAction(QStringLiteral("Fade Out Current Player"), this, &TMainForm::FadeOutClick);
    FadeOut1->setObjectName(QStringLiteral("FadeOut1"));
    FadeOut1->setShortcut(QKeySequence(Qt::SHIFT | Qt::Key_Escape));
    FadeOut1->setShortcutContext(Qt::WidgetShortcut);
    Panic1 = ShowMenu->addAction(QStringLiteral("Panic: Fade Out All"), this, &TMainForm::PanicClick);
    Panic1->setObjectName(QStringLiteral("Panic1"));
    Panic1->setShortcut(QKeySequence(Qt::Key_F12));
    Panic1->setShortcutContext(Qt::WidgetShortcut);
}

void TMainForm::CreateCurrentPlayerPanel() {
    QWidget* client = ClientArea;
    CurrentPlayerGroupBox = Place(new QGroupBox(QStringLiteral(" Current Player "), client),
                                  "CurrentPlayerGroupBox", 8, 0, 465, 113);
    SongTime = Place(new TStaticText(client, Qt::AlignHCenter), "SongTime", 192, 6, 73, 13);
    connect(SongTime, &TStaticText::Click, this, &TMainForm::SongTimeClick);

    QGroupBox* panel = CurrentPlayerGroupBox;
    VolumeBar = Place(new TTrackBar(panel), "VolumeBar", 8, 16, 449, 25);
    VolumeBar->setRange(0, 255);
    VolumeBar->setTickInterval(32);
    VolumeBar->setPageStep(2);
    VolumeBar->SetPosition(255);
    VolumeBar->setToolTip(QStringLiteral("Volume"));
    connect(VolumeBar, &TTrackBar::Change, this, &TMainForm::VolumeBarChange);

    LengthBar = Place(new TProgressBar(panel), "LengthBar", 16, 48, 433, 17);
    LengthBar->setRange(0, 100);
    LengthBar->SetPosition(0);
    connect(LengthBar, &TProgressBar::MouseDown, this, &TMainForm::LengthBarMouseDown);
    connect(LengthBar, &TProgressBar::MouseMove, this, &TMainForm::LengthBarMouseMove);
    connect(LengthBar, &TProgressBar::MouseUp, this, &TMainForm::LengthBarMouseUp);

    InitCurrent = Place(new TSpeedButton(panel, TGlyph::Init, QStringLiteral("Init Player")),
                        "InitCurrent", 16, 72, 33, 33);
    CurPlay = Place(new TSpeedButton(panel, TGlyph::Play, QStringLiteral("Play")), "CurPlay", 56,
                    72, 33, 33);
    CurStop = Place(new TSpeedButton(panel, TGlyph::Stop, QStringLiteral("Stop")), "CurStop", 96,
                    72, 33, 33);
    CurPause = Place(new TSpeedButton(panel, TGlyph::Pause, QStringLiteral("Pause")), "CurPause",
                     136, 72, 33, 33);
    CurPause->setCheckable(true);
    for (TSpeedButton* button : {CurPlay, CurStop, CurPause}) button->setEnabled(false);
    connect(InitCurrent, &QToolButton::clicked, this, &TMainForm::InitCurrentClick);
    connect(CurPlay, &QToolButton::clicked, this, &TMainForm::CurPlayClick);
    connect(CurStop, &QToolButton::clicked, this, &TMainForm::CurStopClick);
    connect(CurPause, &QToolButton::clicked, this, &TMainForm::CurPauseClick);

    CrossfadeTime = Place(new TStaticText(panel, Qt::AlignRight), "CrossfadeTime", 176, 72, 122, 17);
    BeforeNext = Place(new TStaticText(panel, Qt::AlignRight), "BeforeNext", 176, 88, 122, 17);
    CrossfadeTimeText = Place(new QLabel(QStringLiteral("Crossfading Time"), panel),
                              "CrossfadeTimeText", 304, 72, 81, 17);
    BeforeNextText = Place(new QLabel(QStringLiteral("Time Before Next Event"), panel),
                           "BeforeNextText", 304, 88, 113, 17);
}

void TMainForm::CreateOptionsPanel() {
    CurentPlayerOptions = Place(new QGroupBox(QStringLiteral(" Curent Player Options "), ClientArea),
                                "CurentPlayerOptions", 8, 120, 465, 133);
    QGroupBox* panel = CurentPlayerOptions;

    SelCurPlayerText = Place(new QLabel(QStringLiteral("Select Current Player:"), panel),
                             "SelCurPlayerText", 8, 21, 105, 13);
    SelCurPlayer = Place(new TSpinEdit(panel, 1, kPlayerCount, 1), "SelCurPlayer", 112, 16, 33, 22);
    connect(SelCurPlayer, &TSpinEdit::Change, this, &TMainForm::SelCurPlayerChange);

    CrossfadeValueText = Place(new QLabel(QStringLiteral("Next Song Crossfade Time:"), panel),
                               "CrossfadeValueText", 157, 21, 129, 13);
    CrossfadeValue = Place(new TSpinEdit(panel, 0, 30, 0), "CrossfadeValue", 288, 16, 40, 22);

    // The plug-ins' own dialogs for the current player's copies: alive while
    // that slot has a song (PluginDialogs.cpp).
    InPluginGroupBox = Place(new QGroupBox(QStringLiteral(" Input Plugin "), panel),
                             "InPluginGroupBox", 8, 44, 95, 81);
    InConfig = Place(DisabledButton(InPluginGroupBox, QStringLiteral("Configure")), "InConfig", 8,
                     16, 75, 25);
    IbAbout = Place(DisabledButton(InPluginGroupBox, QStringLiteral("About")), "IbAbout", 8, 48, 75,
                    25);
    OutPluginGroupBox = Place(new QGroupBox(QStringLiteral(" Output Plugin "), panel),
                              "OutPluginGroupBox", 112, 44, 95, 81);
    OutConfig = Place(DisabledButton(OutPluginGroupBox, QStringLiteral("Configure")), "OutConfig",
                      8, 16, 75, 25);
    OutAbout = Place(DisabledButton(OutPluginGroupBox, QStringLiteral("About")), "OutAbout", 8, 48,
                     75, 25);

    connect(InConfig, &QPushButton::clicked, this, [this] { PluginDialogClick(TPluginDialog::InConfig); });
    connect(IbAbout, &QPushButton::clicked, this, [this] { PluginDialogClick(TPluginDialog::InAbout); });
    connect(OutConfig, &QPushButton::clicked, this, [this] { PluginDialogClick(TPluginDialog::OutConfig); });
    connect(OutAbout, &QPushButton::clicked, this, [this] { PluginDialogClick(TPluginDialog::OutAbout); });

    ReplayRadioGroup = Place(
        new TRadioGroup(panel, QStringLiteral(" Replay Settings "),
                        {QStringLiteral("No Replay"), QStringLiteral("Replay All"),
                         QStringLiteral("Replay Current")}),
        "ReplayRadioGroup", 216, 44, 105, 81);
    ReplayRadioGroup->SetItemIndex(2);
}

void TMainForm::CreatePlayerPanel(TPlayerNumber N, int left, int top) {
    const QString number = QString::number(N);
    const auto name = [&](const char* stem) { return QString::fromLatin1(stem) + number; };

    QGroupBox* panel = Place(new QGroupBox(QStringLiteral(" Player ") + number + u' ', ClientArea),
                             name("PlayerGroupBox"), left, top, 105, 129);
    PlayerGroupBoxN[N] = panel;

    SongTimeN[N] = Place(new TStaticText(panel, Qt::AlignRight), name("SongTime"), 24, 22, 57, 13);

    // Slots 1 and 5 differ from the rest in the Crossfade button's caption
    // and place: kept as the console has always shown them.
    const bool firstInRow = N == 1 || N == 5;
    CrossfadeN[N] = Place(
        DisabledButton(panel, firstInRow ? QStringLiteral("Crossfade") : QStringLiteral("Crosfade")),
        name("Crossfade"), firstInRow ? 16 : 13, 40, N == 2 || N == 6 ? 76 : 75, 25);

    InitPlayerN[N] = Place(new TSpeedButton(panel, TGlyph::Init, QStringLiteral("Init Player ") + number),
                           name("InitPlayer"), 14, 72, 25, 25);
    PlayN[N] = Place(new TSpeedButton(panel, TGlyph::Play, QStringLiteral("Play")), name("Play"), 46, 72,
                     25, 25);
    StopN[N] = Place(new TSpeedButton(panel, TGlyph::Stop, QStringLiteral("Stop")), name("Stop"), 70, 72,
                     25, 25);
    PlayN[N]->setEnabled(false);
    StopN[N]->setEnabled(false);
    connect(InitPlayerN[N], &QToolButton::clicked, this, [this, N] { InitPlayerClick(N); });
    connect(PlayN[N], &QToolButton::clicked, this, [this, N] { PlayClick(N); });
    connect(StopN[N], &QToolButton::clicked, this, [this, N] { StopClick(N); });

    LoopCheckN[N] = Place(new QCheckBox(QStringLiteral("Loop"), panel), name("LoopCheck"), 32, 104, 49, 17);
    connect(LoopCheckN[N], &QCheckBox::toggled, this, [this, N](bool on) {
        Slots[N].SetLoop(on);
        WakeTicks();
    });
}

void TMainForm::FitFontToTexts() {
    // The places were made for MS Sans Serif, whose glyphs are narrower than
    // those of other sans faces at the same pixel size: tighten the spacing
    // until every label's text fits its label.
    const auto labels = findChildren<QLabel*>();
    const auto fits = [&](const QFont& font) {
        for (const QLabel* label : labels) {
            QFont measured = font;
            measured.setBold(label->font().bold());
            if (QFontMetrics(measured).horizontalAdvance(label->text()) >
                label->contentsRect().width())
                return false;
        }
        return true;
    };
    QFont font = ConsoleFont();
    for (int spacing = 100; spacing > 80 && !fits(font); --spacing)
        font.setLetterSpacing(QFont::PercentageSpacing, spacing - 1);
    setFont(font);
}

HWND TMainForm::PanelWindow(TPlayerNumber N) {
    if (!panelWindows_[N]) panelWindows_[N] = platform::CreateMessageWindow();
    return panelWindows_[N];
}

void TMainForm::ShowInformation(const QString& text) {
    QMessageBox box(QMessageBox::Information, QStringLiteral("Information"), text, QMessageBox::Ok,
                    this);
    box.exec();
}

void TMainForm::FormCreate() {
    SetApplicationMessageHook([this](MSG& Msg, bool& Handled) { AppMessage(Msg, Handled); });

    for (TPlayerNumber n = 1; n <= kPlayerCount; ++n) SongTimeN[n]->SetCaption(kSongTimeReset);
    SongTime->SetCaption(kSongTimeReset);
    BeforeNext->SetCaption(kCountdownReset);
    CrossfadeTime->SetCaption(kCountdownReset);

    // Without a temporary directory there is no place for the slot folders;
    // the slots' loads then fail, which is all the user would see anyway.
    const std::string temp = ExeInfo.TempDir();
    if (temp.empty()) return;
    // The slots' folders, and the playlist's, whose measurer loads a copy
    // of its own.
    std::vector<std::string> folders;
    for (TPlayerNumber n = 1; n <= kPlayerCount; ++n) folders.push_back("Player" + std::to_string(n));
    folders.push_back(kPlayListFolder);
    for (const std::string& name : folders) {
        const std::filesystem::path folder = temp + name;
        std::error_code ignored;
        if (!std::filesystem::is_directory(folder, ignored))
            std::filesystem::create_directory(folder, ignored);
    }
}

void TMainForm::FormClose() {
    for (TPlayerNumber n = 1; n <= kPlayerCount; ++n) Slots[n].Unload();
}

void TMainForm::showEvent(QShowEvent* event) {
    QMainWindow::showEvent(event);
    // Centred on the desktop when first shown, frame included where the
    // window system has told its size by then.
    if (centred_ || event->spontaneous()) return;
    centred_ = true;
    if (QScreen* desktop = screen()) {
        QRect frame = frameGeometry();
        frame.moveCenter(desktop->availableGeometry().center());
        move(frame.topLeft());
    }
}

void TMainForm::changeEvent(QEvent* event) {
    QMainWindow::changeEvent(event);
    if (event->type() != QEvent::WindowStateChange) return;
    // Maximised, the window takes the screen; back to normal, it has its one
    // size again.
    if (windowState() & (Qt::WindowMaximized | Qt::WindowFullScreen))
        setMaximumSize(QWIDGETSIZE_MAX, QWIDGETSIZE_MAX);
    else
        setFixedSize(normalSize_);
}

void TMainForm::closeEvent(QCloseEvent* event) {
    FormClose();
    event->accept();
    emit Closed();
}

void TMainForm::OpenMP31Click() {
    if (PlayListForm) PlayListForm->OpenFiles(this);
}

void TMainForm::Exit1Click() { close(); }

void TMainForm::PlayListMenuClick() {
    if (!PlayListForm) return;
    PlayListForm->show();
    PlayListForm->raise();
    PlayListForm->activateWindow();
}
