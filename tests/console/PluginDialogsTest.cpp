// The "Input Plugin" and "Output Plugin" boxes' Configure and About buttons,
// against the test plug-ins: alive while the current player's slot has a
// song, and each calls its own plug-in copy of that slot with the console's
// window as the parent.
#include <QPushButton>

#include <cstdint>

#include "ConsoleTestSupport.h"

namespace {

class PluginDialogsTest : public PlayerFixture {
protected:
    // Which of the four are alive, as "IC IA OC OA" (each, or "-").
    QString Alive() const {
        QStringList on;
        const std::pair<QPushButton*, const char*> buttons[] = {
            {form->InConfig, "IC"}, {form->IbAbout, "IA"}, {form->OutConfig, "OC"}, {form->OutAbout, "OA"}};
        for (const auto& [button, name] : buttons) on << (button->isEnabled() ? name : "-");
        return on.join(u' ');
    }
    void Select(TPlayerNumber N) {
        form->SelCurPlayer->SetValue(N);
        form->SelCurPlayerChange();
    }
};

}  // namespace

TEST_F(PluginDialogsTest, TheButtonsFollowTheCurrentPlayersSong) {
    struct Step {
        const char* what;
        std::function<void()> act;
        const char* alive;
    };
    const Step steps[] = {
        {"no song anywhere", [] {}, "- - - -"},
        {"slot 3 gets a song and is current", [&] { Init(3); }, "IC IA OC OA"},
        {"slot 5, without a song, is chosen", [&] { Select(5); }, "- - - -"},
        {"slot 3 is chosen again", [&] { Select(3); }, "IC IA OC OA"},
        {"slot 5 gets a song while 3 is current", [&] { Init(5); }, "IC IA OC OA"},
        {"slot 3 fails to take a new song",
         [&] {
             SetScript(3, [](testplugins::Script& s) { s.playResult = -1; });
             Init(3, QStringLiteral("/songs/b.mp3"));
         },
         "- - - -"},
        {"slot 5 is chosen", [&] { Select(5); }, "IC IA OC OA"},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        step.act();
        EXPECT_EQ(Alive(), step.alive);
    }
}

TEST_F(PluginDialogsTest, EachButtonCallsTheCurrentSlotsOwnCopyWithTheConsoleAsParent) {
    Init(3);
    Init(5);
    ASSERT_EQ(CurrentPlayer, 3);
    const std::string parent = std::to_string(static_cast<std::uintptr_t>(form->winId()));
    struct Case {
        QPushButton* button;
        std::string call;
    };
    const Case cases[] = {
        {form->InConfig, "in.Config(" + parent + ")"},
        {form->IbAbout, "in.About(" + parent + ")"},
        {form->OutConfig, "out.Config(" + parent + ")"},
        {form->OutAbout, "out.About(" + parent + ")"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.call);
        Calls(3);
        Calls(5);
        c.button->click();
        EXPECT_EQ(Calls(3), std::vector<std::string>{c.call});
        EXPECT_TRUE(Calls(5).empty());
    }
}
