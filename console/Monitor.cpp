// The console's clock: every 10 ms the time displays of each running slot,
// and for the current player its length bar and the two countdowns to and
// through the crossfade window.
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

void TMainForm::Timer1Timer() {
    for (TPlayerNumber N = 1; N <= kPlayerCount; ++N) {
        if (!Channels.Loaded[N] || !Channels.Players[N].Active) continue;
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
            continue;
        }

        const int Out = p.OutModule->GetOutputTime();
        p.LengthText = FormatSongTime(Len);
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
    connect(Timer1, &QTimer::timeout, this, &TMainForm::RestIfIdle);
    // The countdowns of a song that stands still follow the crossfade time.
    connect(CrossfadeValue, &TSpinEdit::Change, this, &TMainForm::WakeTicks);
    // The first tick sets the displays and buttons, then the clock rests.
    WakeTicks();
}

void TMainForm::WakeTicks() {
    woken_ = true;
    if (!Timer1->isActive()) Timer1->start();
}

bool TMainForm::TicksWanted() const {
    for (const TFadePart& part : fade_)
        if (part.Out) return true;
    for (TPlayerNumber N = 1; N <= kPlayerCount; ++N) {
        if (!Channels.Loaded[N] || !Channels.Players[N].Active) continue;
        const TPlayer& p = Channels.Players[N];
        // A paused song's time stands until it is unpaused or sought.
        if (p.InModule->IsPaused() == 1) continue;
        if (p.OutModule->IsPlaying() > 0) return true;
        // Nothing queued: an output that ran dry mid-song plays on when the
        // decoder catches up, while a song opened and never played, or
        // played to its end, keeps its time (a closed output's is 0).
        const int Out = p.OutModule->GetOutputTime();
        if (Out > 0 && Out < p.InModule->GetLength()) return true;
    }
    return false;
}

void TMainForm::RestIfIdle() {
    // What was set going in this tick, or since the last, is looked at again
    // by the next one.
    if (std::exchange(woken_, false)) return;
    if (!TicksWanted()) Timer1->stop();
}
