// The Crossfade buttons against the test plug-ins: the volumes each slot's
// output is given while the console's timer steps a fade, and which slots
// play, stop and are current when it is over.
#include <QPushButton>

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
