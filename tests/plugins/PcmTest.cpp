/*
 * Tests out_ds's pure helpers against fixed tables: channel sides are checked against PulseAudio's
 * own balance for every channel count up to kMaxChannels, per-channel gains come from volume and
 * pan, the slot number is parsed from a plug-in copy's folder along with each slot's identity, and
 * samples are scaled in place at 8, 16, 24 and 32 bits. SCOPED_TRACE tags each row, so a failure
 * names its case.
 */
#include "Pcm.h"
#include "SlotIdentity.h"

#include <gtest/gtest.h>
#include <pulse/pulseaudio.h>

using namespace out_ds;

namespace {

// Each channel's side is the side the sound server puts it on in the same
// layout (a balance to the right lowers exactly the left channels).
TEST(Pcm, ChannelSidesAreTheServersChannelPositions) {
    for (int channels = 1; channels <= kMaxChannels; ++channels) {
        pa_channel_map map;
        // The WAVEEX map gives each count the server's standard positions, so channel c is
        // compared at the same index ChannelSide sees.
        pa_channel_map_init_extend(&map, static_cast<unsigned>(channels), PA_CHANNEL_MAP_WAVEEX);
        for (const float balance : {0.5f, -0.5f}) {
            pa_cvolume volume;
            pa_cvolume_set(&volume, static_cast<unsigned>(channels), PA_VOLUME_NORM);
            pa_cvolume_set_balance(&volume, &map, balance);
            for (int c = 0; c < channels; ++c) {
                SCOPED_TRACE(testing::Message() << channels << " channels, channel " << c << ", balance " << balance);
                const Side lowered = balance > 0 ? Side::Left : Side::Right;
                // A positive balance lowers the left channels. A channel on neither side, such as
                // centre or LFE, must stay at PA_VOLUME_NORM under both balances.
                EXPECT_EQ(volume.values[c] < PA_VOLUME_NORM, ChannelSide(c, channels) == lowered);
            }
        }
    }
}

TEST(Pcm, PanLowersOneSideOnly) {
    struct Case {
        int volume, pan, channels;
        // Worked rows: pan 64 lowers the left to 1 - 64/128 = 0.5, pan -128 silences the right,
        // and volume 102 gives 102/255 = 0.4.
        std::vector<float> gains;
    } cases[] = {
        {255, 0, 2, {1, 1}},
        {255, 64, 2, {0.5f, 1}},
        {255, -128, 2, {1, 0}},
        {102, 128, 1, {0.4f}},  // mono takes no pan
        // Front left/right, centre, LFE, rear left/right: centre and LFE stay.
        {255, 128, 6, {0, 1, 1, 1, 0, 1}},
        {255, -64, 8, {1, 0.5f, 1, 1, 1, 0.5f, 1, 0.5f}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "volume " << c.volume << " pan " << c.pan << ", " << c.channels << " channels");
        // Sized for the largest layout; only the first c.channels entries are compared.
        float gains[kMaxChannels];
        ChannelGains(c.volume, c.pan, c.channels, gains);
        for (int i = 0; i < c.channels; ++i) EXPECT_NEAR(gains[i], c.gains[i], 1e-6) << "channel " << i;
    }
}

}  // namespace

namespace {

TEST(SlotIdentity, TheSlotIsTheCopysFolder) {
    const struct {
        const char* path;
        int slot;
    } cases[] = {
        {"/tmp/orvalo/Player3/out_ds.dll", 3},
        {"C:\\Temp\\Player8\\out_ds.dll", 8},
        {"/tmp/Player12/out_ds.dll", 12},
        {"/usr/lib/orvalo/Plugins/out_ds.dll", 0},
        {"/tmp/Player/out_ds.dll", 0},
        {"/tmp/Player3x/out_ds.dll", 0},
        {"/tmp/Player123/out_ds.dll", 0},
        {"out_ds.dll", 0},
    };
    // Per the table, a slot comes only from a parent folder named Player plus one or two digits,
    // with either separator. Anything else, including a bare file name, gives 0.
    for (const auto& c : cases) EXPECT_EQ(SlotOfPath(c.path), c.slot) << c.path;
    // Distinct slots must not share restore or application ids, and the display name carries the
    // slot number.
    EXPECT_NE(IdentityOfSlot(1).restoreId, IdentityOfSlot(2).restoreId);
    EXPECT_NE(IdentityOfSlot(1).applicationId, IdentityOfSlot(2).applicationId);
    EXPECT_NE(IdentityOfSlot(2).name.find("Player 2"), std::string::npos);
}

}  // namespace

namespace {

// A sample scaled in its own format: 8-bit is unsigned about 128, 24 and 32
// bits keep their low bytes, and a full-scale negative sample stays in range.
TEST(Pcm, ScaleSampleKeepsEachFormat) {
    // The in and out vectors hold one sample's bytes, low byte first: in 16 bits, {0x00, 0xc0} is
    // -16384.
    struct Case {
        int bits;
        std::vector<std::uint8_t> in;
        float gain;
        std::vector<std::uint8_t> out;
    } cases[] = {
        {8, {0xff}, 0.5f, {0xc0}},                        // 127 -> 64 (rounded)
        {8, {0x00}, 0.5f, {0x40}},                        // -128 -> -64
        {16, {0x00, 0x80}, 1.0f, {0x00, 0x80}},           // -32768 at unity
        {16, {0x00, 0x40}, 0.25f, {0x00, 0x10}},          // 16384 -> 4096
        {16, {0x00, 0xc0}, 0.5f, {0x00, 0xe0}},           // -16384 -> -8192
        {24, {0x00, 0x00, 0x40}, 0.5f, {0x00, 0x00, 0x20}},
        {24, {0x02, 0x00, 0x00}, 0.5f, {0x01, 0x00, 0x00}},
        {32, {0x00, 0x00, 0x00, 0x80}, 0.5f, {0x00, 0x00, 0x00, 0xc0}},
        {32, {0x02, 0x00, 0x00, 0x00}, 0.5f, {0x01, 0x00, 0x00, 0x00}},
        {32, {0x12, 0x34, 0x56, 0x78}, 0.0f, {0x00, 0x00, 0x00, 0x00}},
    };
    // Each case is copied, so ScaleSample can rewrite c.in in place without touching the table.
    for (auto c : cases) {
        SCOPED_TRACE(testing::Message() << c.bits << " bits, gain " << c.gain);
        ScaleSample(c.in.data(), c.bits, c.gain);
        EXPECT_EQ(c.in, c.out);
    }
}

}  // namespace
