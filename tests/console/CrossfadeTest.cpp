// The Crossfade buttons against the test plug-ins: the volumes each slot's
// output is given while the console's timer steps a fade, and which slots
// play, stop and are current when it is over.
#include <QAction>
#include <QCheckBox>
#include <QElapsedTimer>
#include <QMenu>
#include <QPushButton>
#include <QTest>

#include <algorithm>
#include <map>

#include "ConsoleTestSupport.h"

namespace {

using Calls_ = std::vector<std::string>;

// The volumes of "N:out.SetVolume(V)" entries, by slot, in the order given,
// and after each one how much power the slots in `slots` give together:
// each one's share of its own volume, squared, summed, from the volumes
// they had before (`now`).
struct TVolumes {
    std::map<int, std::vector<int>> bySlot;
    std::vector<double> power;
};

TVolumes VolumesOf(const Calls_& sequence, const std::map<int, int>& own,
                   std::map<int, int> now = {}) {
    TVolumes v;
    for (const std::string& call : sequence) {
        const auto colon = call.find(':');
        if (call.compare(colon + 1, 14, "out.SetVolume(") != 0) continue;
        const int slot = std::stoi(call.substr(0, colon));
        const int volume = std::stoi(call.substr(colon + 15));
        v.bySlot[slot].push_back(volume);
        now[slot] = volume;
        double power = 0;
        for (const auto& [n, level] : now) {
            const double share = static_cast<double>(level) / own.at(n);
            power += share * share;
        }
        v.power.push_back(power);
    }
    return v;
}

bool Rises(const std::vector<int>& v) { return std::is_sorted(v.begin(), v.end()); }
bool Falls(const std::vector<int>& v) { return std::is_sorted(v.rbegin(), v.rend()); }

class CrossfadeTest : public PlayerFixture {
protected:
    void SetUp() override {
        PlayerFixture::SetUp();
        if (HasFatalFailure()) return;
        Init(1);
        Init(2, "/songs/b.mp3");
        Init(3, "/songs/c.mp3");
        for (TPlayerNumber n = 1; n <= 3; ++n)
            SetScript(n, [](testplugins::Script& s) { s.isPlaying = 1; });
        // Slot 2 plays at 200 of its own.
        form->SelCurPlayer->SetValue(2);
        form->VolumeBar->SetPosition(200);
        form->SelCurPlayer->SetValue(1);
        form->PlayN[1]->click();
        RunFor(50);  // the timer's tick enables the buttons
        Mark();
    }

    // What happens from here on.
    void Mark() { seen_ = testplugins::Sequence().size(); }
    Calls_ Since() const {
        const Calls_ all = testplugins::Sequence();
        return {all.begin() + static_cast<std::ptrdiff_t>(seen_), all.end()};
    }
    bool PlayedSince(TPlayerNumber N) const {
        const std::string prefix = std::to_string(N) + ":in.Play(";
        for (const std::string& call : Since())
            if (call.rfind(prefix, 0) == 0) return true;
        return false;
    }

    const std::map<int, int> own{{1, 255}, {2, 200}, {3, 255}};

private:
    std::size_t seen_ = 0;
};

}  // namespace

// Enabled while the slot has a song and is not the current player.
TEST_F(CrossfadeTest, AButtonIsEnabledForASlotWithASongThatIsNotCurrent) {
    RunFor(50);
    const bool enabled[] = {false, false, true, true, false, false, false, false, false};
    for (TPlayerNumber n = 1; n <= 8; ++n) EXPECT_EQ(form->CrossfadeN[n]->isEnabled(), enabled[n]) << n;
    form->SelCurPlayer->SetValue(2);
    RunFor(50);
    EXPECT_TRUE(form->CrossfadeN[1]->isEnabled());
    EXPECT_FALSE(form->CrossfadeN[2]->isEnabled());
}

// Over a second: slot 2 rises from 0 to its own 200 while slot 1 falls from
// 255 and stops, the power of the two together staying whole; slot 2 is
// the current player from the press on.
TEST_F(CrossfadeTest, AFadeRisesAndFallsOnEqualPowerCurvesAndStopsTheSlotOnAir) {
    form->CrossfadeValue->SetValue(1);
    form->CrossfadeN[2]->click();
    EXPECT_EQ(CurrentPlayer, 2);
    EXPECT_EQ(form->SelCurPlayer->Value(), 2);
    EXPECT_EQ(form->VolumeBar->Position(), 200);
    EXPECT_TRUE(form->CurPlay->isEnabled());
    RunFor(1300);

    const TVolumes v = VolumesOf(Since(), own, {{1, 255}});
    ASSERT_GE(v.bySlot.at(2).size(), 20u) << "not stepped";
    EXPECT_EQ(v.bySlot.at(2).front(), 0);
    EXPECT_EQ(v.bySlot.at(2).back(), 200);
    EXPECT_TRUE(Rises(v.bySlot.at(2)));
    EXPECT_TRUE(Falls(v.bySlot.at(1)));
    EXPECT_LT(v.bySlot.at(1).back(), 10);
    for (double power : v.power) EXPECT_NEAR(power, 1.0, 0.06);
    EXPECT_FALSE(Channels.Players[1].Active);
    EXPECT_TRUE(Channels.Players[2].Active);
    // The slots keep their own volumes for their next Play.
    EXPECT_EQ(Channels.Players[1].Volume, 255);
    EXPECT_EQ(Channels.Players[2].Volume, 200);
}

TEST_F(CrossfadeTest, ATimeOfZeroIsACut) {
    form->CrossfadeN[2]->click();
    const TVolumes v = VolumesOf(Since(), own);
    EXPECT_EQ(v.bySlot.at(2), (std::vector<int>{200, 200}));
    EXPECT_EQ(v.bySlot.count(1), 0u);
    EXPECT_FALSE(Channels.Players[1].Active);
    EXPECT_TRUE(PlayedSince(2));
    EXPECT_EQ(CurrentPlayer, 2);
}

// Another press during a fade goes on from where the levels are: slots on
// their way out go on falling, a slot on its way out that is pressed rises
// again without starting over.
TEST_F(CrossfadeTest, AnotherPressDuringAFadeGoesOnFromTheLevels) {
    struct Case {
        const char* what;
        TPlayerNumber next;
    };
    for (const Case& c : {Case{"to a third slot", 3}, Case{"back to the first", 1}}) {
        SCOPED_TRACE(c.what);
        form->CrossfadeValue->SetValue(1);
        form->CrossfadeN[2]->click();
        RunFor(400);
        const TVolumes before = VolumesOf(Since(), own);
        Mark();
        form->CrossfadeN[c.next]->click();
        EXPECT_EQ(CurrentPlayer, c.next);
        RunFor(1300);
        const TVolumes after = VolumesOf(Since(), own);

        // Slot 2 falls from its level, without a jump up.
        ASSERT_FALSE(after.bySlot.at(2).empty());
        EXPECT_LE(after.bySlot.at(2).front(), before.bySlot.at(2).back() + 1);
        EXPECT_TRUE(Falls(after.bySlot.at(2)));
        EXPECT_FALSE(Channels.Players[2].Active);
        if (c.next == 3) {
            EXPECT_TRUE(Falls(after.bySlot.at(1)));
            EXPECT_LE(after.bySlot.at(1).front(), before.bySlot.at(1).back());
            EXPECT_FALSE(Channels.Players[1].Active);
            EXPECT_EQ(after.bySlot.at(3).front(), 0);
            EXPECT_EQ(after.bySlot.at(3).back(), 255);
        } else {
            EXPECT_FALSE(PlayedSince(1)) << "slot 1 started over";
            EXPECT_GE(after.bySlot.at(1).front(), before.bySlot.at(1).back() - 1);
            EXPECT_TRUE(Rises(after.bySlot.at(1)));
            EXPECT_EQ(after.bySlot.at(1).back(), 255);
            EXPECT_TRUE(Channels.Players[1].Active);
        }
        // Ready for the next case: slot 1 on air and current.
        form->SelCurPlayer->SetValue(1);
        if (!Channels.Players[1].Active) form->PlayN[1]->click();
        Mark();
    }
}

// Stop on either slot ends the fade for that slot: what it stops leaves no
// volume behind, and the other one goes on to its end.
TEST_F(CrossfadeTest, StopOnEitherSlotEndsTheFadeCleanly) {
    form->CrossfadeValue->SetValue(1);
    form->CrossfadeN[2]->click();
    RunFor(300);
    form->StopN[1]->click();
    Mark();
    RunFor(1000);
    TVolumes v = VolumesOf(Since(), own);
    EXPECT_EQ(v.bySlot.count(1), 0u) << "a stopped slot was still faded";
    EXPECT_EQ(v.bySlot.at(2).back(), 200);
    EXPECT_TRUE(Rises(v.bySlot.at(2)));

    // Into slot 3, then Stop on the current player, the rising one.
    form->CrossfadeN[3]->click();
    RunFor(300);
    form->CurStop->click();
    EXPECT_FALSE(Channels.Players[3].Active);
    Mark();
    RunFor(1000);
    v = VolumesOf(Since(), own);
    EXPECT_EQ(v.bySlot.count(3), 0u);
    EXPECT_FALSE(Channels.Players[2].Active);  // it was on its way out
    // Played again, slot 3 starts at its own volume.
    Mark();
    form->PlayN[3]->click();
    EXPECT_EQ(VolumesOf(Since(), own).bySlot.at(3), std::vector<int>{255});
}

namespace {

// A song loaded into a slot during a fade is no part of it: pressed
// afterwards, that slot's Crossfade starts the new song and fades into it,
// and the slot on air falls (before, the reloaded slot kept the old song's
// falling part, "rose" without being started, and the air went dead).
TEST_F(CrossfadeTest, ASongLoadedDuringAFadeIsNoPartOfIt) {
    form->CrossfadeValue->SetValue(20);
    form->CrossfadeN[2]->click();
    RunFor(100);
    ASSERT_TRUE(form->InCrossfade(1));
    Init(1, "/songs/d.mp3");
    SetScript(1, [](testplugins::Script& s) { s.isPlaying = 1; });
    EXPECT_FALSE(form->InCrossfade(1));
    RunFor(50);
    Mark();

    form->CrossfadeN[1]->click();
    RunFor(300);
    EXPECT_TRUE(PlayedSince(1));
    EXPECT_TRUE(Channels.Players[1].Active);
    const TVolumes v = VolumesOf(Since(), own);
    ASSERT_FALSE(v.bySlot.at(1).empty());
    EXPECT_EQ(v.bySlot.at(1).front(), 0);  // from silence
    EXPECT_TRUE(Rises(v.bySlot.at(1)));
    // Slot 2 had barely risen: it falls from there.
    EXPECT_TRUE(form->Slots[2].Falling());
    if (v.bySlot.count(2)) EXPECT_TRUE(Falls(v.bySlot.at(2)));
    EXPECT_EQ(CurrentPlayer, 1);
}

// A volume pulled on a slot in a fade is heard at once, at the fade's level
// of it, whether the slot rises or falls; the fade goes on from there.
TEST_F(CrossfadeTest, AVolumeSetDuringAFadeIsSentAtOnce) {
    form->CrossfadeValue->SetValue(30);
    form->CrossfadeN[2]->click();
    RunFor(200);
    for (const TPlayerNumber n : {TPlayerNumber{1}, TPlayerNumber{2}}) {
        SCOPED_TRACE(int(n));
        form->SelCurPlayer->SetValue(n);
        Mark();
        form->VolumeBar->SetPosition(100);
        RunFor(50);
        const TVolumes v = VolumesOf(Since(), own);
        ASSERT_EQ(v.bySlot.count(n), 1u) << "not sent";
        // Slot 1 falls from 1, slot 2 rises from 0: 200 ms into 30 s.
        const double level = n == 1 ? 1.0 : 0.0;
        EXPECT_NEAR(v.bySlot.at(n).front(), level * 100, 2);
        EXPECT_EQ(Channels.Players[n].Volume, 100);
    }
}

// Shift+Escape fades the current player out over the crossfade time (1 s at
// 0) and stops it; pressed again meanwhile it cuts. F12 fades every playing
// slot within half a second, and again cuts; nothing plays again after.
TEST_F(CrossfadeTest, FadeOutAndPanicFallToNothingAndStop) {
    struct Case {
        const char* what;
        int crossfade;          // seconds
        int keyTimes;           // how many presses, the second 100 ms in
        bool panic;
        int stoppedWithinMs;    // every slot playing is stopped by then
    };
    const Case cases[] = {
        {"fade-out over 1 s at a crossfade time of 0", 0, 1, false, 1300},
        {"fade-out over 2 s", 2, 1, false, 2300},
        {"fade-out pressed again cuts", 5, 2, false, 200},
        {"panic", 20, 1, true, 650},
        {"panic pressed again cuts", 20, 2, true, 200},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Slots 1 and 3 play, 3 looped; Replay All.
        form->ReplayRadioGroup->SetItemIndex(1);
        form->LoopCheckN[3]->setChecked(true);
        form->CrossfadeValue->SetValue(c.crossfade);
        form->SelCurPlayer->SetValue(1);
        form->PlayN[1]->click();
        form->PlayN[3]->click();
        RunFor(30);
        Mark();
        QElapsedTimer clock;
        clock.start();
        const auto press = [&] {
            QTest::keyClick(form.get(), c.panic ? Qt::Key_F12 : Qt::Key_Escape,
                            c.panic ? Qt::NoModifier : Qt::ShiftModifier);
        };
        press();
        if (c.keyTimes == 2) {
            RunFor(100);
            press();
        }
        const std::vector<TPlayerNumber> falling =
            c.panic ? std::vector<TPlayerNumber>{1, 3} : std::vector<TPlayerNumber>{1};
        ASSERT_TRUE(WaitUntil([&] {
            for (TPlayerNumber n : falling)
                if (Channels.Players[n].Active) return false;
            return true;
        }, 5000));
        EXPECT_LT(clock.elapsed(), c.stoppedWithinMs);
        if (c.keyTimes == 1) EXPECT_GE(clock.elapsed(), c.panic ? 400 : std::max(c.crossfade * 1000, 1000) - 50);
        const TVolumes v = VolumesOf(Since(), own);
        for (TPlayerNumber n : falling) {
            SCOPED_TRACE(int(n));
            ASSERT_TRUE(v.bySlot.count(n));
            EXPECT_TRUE(Falls(v.bySlot.at(n)));
            if (c.keyTimes == 1) {
                EXPECT_EQ(v.bySlot.at(n).back(), 0);
                EXPECT_GE(v.bySlot.at(n).size(), 10u) << "not stepped";
            }
            EXPECT_EQ(Channels.Players[n].Volume, own.at(n));  // kept for the next Play
        }
        if (!c.panic) EXPECT_TRUE(Channels.Players[3].Active);
        // Nothing starts again by itself: no loop, no replay.
        Mark();
        testplugins::PostSongEnd(1);
        testplugins::PostSongEnd(3);
        RunFor(100);
        for (TPlayerNumber n : falling) EXPECT_FALSE(PlayedSince(n));
        form->StopN[3]->click();
        form->LoopCheckN[3]->setChecked(false);
    }
}

TEST_F(CrossfadeTest, TheShowMenuNamesTheFadeOutAndPanicKeys) {
    QStringList items;
    for (QAction* item : form->ShowMenu->actions())
        items << item->text() + u'\t' + item->shortcut().toString(QKeySequence::NativeText);
    EXPECT_EQ(items, QStringList({"Fade Out Current Player\tShift+Esc", "Panic: Fade Out All\tF12"}));
    // Through the menu as through the key.
    form->Panic1->trigger();
    ASSERT_TRUE(WaitUntil([] { return !Channels.Players[1].Active; }, 2000));
}

}  // namespace
