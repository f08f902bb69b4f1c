// The console's clock: the time displays of each running slot, and for the
// current player its length bar and the two countdowns to and through the
// crossfade window, rewritten 10 times a second while songs play; and the
// clock's pace, finer while a crossfade steps or a song is about to play
// again at its end.
#include "Main.h"

#include <QTimer>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <utility>

namespace {

// m:ss of a millisecond count. Out and Len are ints, but their distance need
// not be.
QString TimeText(std::int64_t Ms) {
    return QString::fromStdString(
        FormatSongTime(static_cast<int>(std::clamp<std::int64_t>(Ms, INT_MIN, INT_MAX))));
}

}  // namespace

std::optional<std::int64_t> SongPercent(int Out, int Len) {
    if (Len == 0) return std::nullopt;
    return static_cast<std::int64_t>(std::trunc(Out / (Len / 100.0)));
}

QString CountdownText(std::int64_t Ms) {
    const auto below = static_cast<long long>(Ms - std::trunc(Ms / 1000.0) * 1000);
    return TimeText(Ms) + QString::asprintf(".%03lld", below);
}

void TMainForm::ShowWarning(TPlayerNumber N, TStaticText::TWarning W) {
    SongTimeN[N]->SetWarning(W);
    if (N != CurrentPlayer) return;
    SongTime->SetWarning(W);
    BeforeNext->SetWarning(W);
}

void TMainForm::Timer1Timer() {
    using TWarning = TStaticText::TWarning;
    if (!blinkClock_.isValid()) blinkClock_.start();
    const TWarning blink = (blinkClock_.elapsed() / kBlinkPhaseMs) % 2 == 0 ? TWarning::Lit : TWarning::Dark;
    // The current player's displays show only its own warning.
    if (CurrentPlayer == 0 || !Slots[CurrentPlayer].Running()) {
        SongTime->SetWarning(TWarning::None);
        BeforeNext->SetWarning(TWarning::None);
    }
    for (TPlayerNumber N = 1; N <= kPlayerCount; ++N) {
        if (!Channels.Loaded[N] || !Channels.Players[N].Active) {
            SongTimeN[N]->SetWarning(TWarning::None);
            continue;
        }
        TPlayer& p = Channels.Players[N];

        // One reading of each per tick: every display of the slot shows the
        // same moment, and a tick asks the plug-ins no more than it needs.
        const int Len = p.InModule->GetLength();
        if (Len < 0) {
            const QString stopped = QStringLiteral("0:00/") + QString::fromStdString(p.LengthText);
            if (N == CurrentPlayer) {
                SongTime->SetCaption(stopped);
                LengthBar->SetPosition(0);
                BeforeNext->SetCaption(kCountdownReset);
                CrossfadeTime->SetCaption(kCountdownReset);
            }
            SongTimeN[N]->SetCaption(stopped);
            ShowWarning(N, TWarning::None);
            continue;
        }

        const int Out = Slots[N].SongTime();
        p.LengthText = FormatSongTime(Len);
        // Playing (not paused, not opened and never played, not played to
        // its end) in its last seconds.
        const bool playing = p.InModule->IsPaused() != 1 &&
                             (p.OutModule->IsPlaying() > 0 || (Out > 0 && Out < Len));
        ShowWarning(N, playing && Len > 0 && Len - Out <= kWarningMs ? blink : TWarning::None);
        const QString length = QString::fromStdString(p.LengthText);

        if (N == CurrentPlayer) {
            const std::int64_t distance = std::llabs(std::int64_t{Out} - Len);
            if (ShowElapsed)
                SongTime->SetCaption(TimeText(Out) + u'/' + length);
            else
                SongTime->SetCaption(u'-' + TimeText(distance) + u'/' + length);

            // A song of no length has no progress and no crossfade window.
            const std::optional<std::int64_t> percent = SongPercent(Out, Len);
            if (!percent) {
                LengthBar->SetPosition(0);
                BeforeNext->SetCaption(kCountdownReset);
                CrossfadeTime->SetCaption(kCountdownReset);
            } else {
                LengthBar->SetPosition(*percent);
                const std::int64_t Fade = std::int64_t{CrossfadeValue->Value()} * 1000;
                const std::int64_t Rem = distance - Fade;
                if (Rem > 0) {
                    BeforeNext->SetCaption(u'-' + CountdownText(Rem));
                    CrossfadeTime->SetCaption(kCountdownReset);
                } else {
                    BeforeNext->SetCaption(kBeforeNextInWindow);
                    CrossfadeTime->SetCaption(CountdownText(-Rem));
                }
            }
        }

        SongTimeN[N]->SetCaption(TimeText(Out) + u'/' + length);
    }
}

void TMainForm::StartMonitor() {
    // After the show's own handler, on the same tick: a tick that has caught
    // a song's end or finished a crossfade has started what comes next.
    connect(Timer1, &QTimer::timeout, this, &TMainForm::PaceTicks);
    // The countdowns of a song that stands still follow the crossfade time.
    connect(CrossfadeValue, &TSpinEdit::Change, this, &TMainForm::WakeTicks);
    // The first tick sets the displays and buttons, then the clock rests.
    WakeTicks();
}

void TMainForm::WakeTicks() {
    woken_ = true;
    displaysDue_ = true;
    // What woke the clock is looked at within the short interval: a resting
    // clock's interval is the short one, and one ticking at the display's
    // pace is brought forward (a fade started between its ticks would
    // otherwise take its first step up to a display tick late).
    if (!Timer1->isActive() || Timer1->remainingTime() > kExactTickMs) Timer1->start(kExactTickMs);
}

void TMainForm::DisplayTick() {
    // The displays are read by the eye: rewriting them on every 10 ms tick
    // would repaint the window a hundred times a second for steps nobody
    // sees. The slack lets a tick of the display pace that comes a little
    // early count, and has 10 ms ticks rewrite them at every tenth.
    constexpr int kSlackMs = kExactTickMs / 2;
    if (!displaysDue_ && displayClock_.isValid() && displayClock_.elapsed() < kDisplayTickMs - kSlackMs) return;
    displaysDue_ = false;
    displayClock_.start();
    Timer1Timer();
}

int TMainForm::NextTickMs() const {
    // How long before its end a song that plays again has the clock tick
    // finely, so that its end is caught within a tick: the display pace and
    // the end's slack, with room for a late timer on a busy machine.
    constexpr int kEndLeadMs = 300;
    if (Fades.Active()) return kExactTickMs;
    int next = 0;
    for (TPlayerNumber N = 1; N <= kPlayerCount; ++N) {
        if (!Channels.Loaded[N] || !Channels.Players[N].Active) continue;
        const TPlayer& p = Channels.Players[N];
        // A paused song's time stands until it is unpaused or sought.
        if (p.InModule->IsPaused() == 1) continue;
        const bool playing = p.OutModule->IsPlaying() > 0;
        // (A song that loops by itself has no end to catch.)
        const bool again = PlaysAgain(N) && !Slots[N].LoopsItself();
        if (playing && !again) {
            next = kDisplayTickMs;
            continue;
        }
        // Nothing queued: an output that ran dry mid-song plays on when the
        // decoder catches up, while a song opened and never played, or
        // played to its end, keeps its time (a closed output's is 0).
        const int Out = Slots[N].SongTime();
        const int Len = p.InModule->GetLength();
        if (!playing && !(Out > 0 && Out < Len)) continue;
        if (again && Len > 0 && Out >= Len - kEndLeadMs) return kExactTickMs;
        next = kDisplayTickMs;
    }
    return next;
}

void TMainForm::PaceTicks() {
    // What was set going in this tick, or since the last, is looked at again
    // by the next one.
    int next = NextTickMs();
    if (std::exchange(woken_, false) && next == 0) next = kExactTickMs;
    if (next == 0) {
        Timer1->stop();
        Timer1->setInterval(kExactTickMs);
    } else if (Timer1->interval() != next) {
        Timer1->setInterval(next);
    }
}
