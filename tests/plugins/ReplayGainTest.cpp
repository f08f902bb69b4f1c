// ReplayGain's arithmetic on its own: tag text to decibels, the factor a song
// plays at by the settings, the APEv2 tag, and the glide between gains.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "ReplayGain.h"

namespace {

using in_mp3::GainFactor;
using in_mp3::GainMode;
using in_mp3::GainSettings;
using in_mp3::GainStage;
using in_mp3::GainTags;

TEST(ReplayGainTest, TagTextGivesDecibelsOrNothing) {
    struct Case {
        const char* text;
        std::optional<double> db;
    } cases[] = {
        {"-6.00 dB", -6.0}, {"+1.25 dB", 1.25}, {"-6", -6.0}, {" -3.5dB ", -3.5},
        {"-6.00 DB", -6.0}, {"0.00 dB", 0.0}, {"-7,50 dB", -7.5}, {".5 dB", 0.5},
        {"-60.0 dB", -60.0}, {std::string_view("-2.00 dB\0", 9).data(), -2.0},
        {"", std::nullopt}, {"dB", std::nullopt}, {"loud", std::nullopt}, {"-6.0.0 dB", std::nullopt},
        {"nan", std::nullopt}, {"inf dB", std::nullopt}, {"1e3", std::nullopt},
        {"-61 dB", std::nullopt}, {"--6 dB", std::nullopt}, {"- 6 dB", std::nullopt},
    };
    for (const Case& c : cases) {
        const auto db = in_mp3::ParseGainDb(c.text);
        ASSERT_EQ(db.has_value(), c.db.has_value()) << '"' << c.text << '"';
        if (db) {
            EXPECT_DOUBLE_EQ(*db, *c.db) << c.text;
        }
    }
    EXPECT_EQ(in_mp3::ParsePeak("0.988547"), 0.988547);
    EXPECT_EQ(in_mp3::ParsePeak("1.2"), 1.2);
    for (const char* bad : {"0", "-0.5", "", "peak", "1e2"}) EXPECT_FALSE(in_mp3::ParsePeak(bad)) << bad;
}

TEST(ReplayGainTest, FieldsAreTakenByKeyInAnyCase) {
    GainTags tags;
    EXPECT_TRUE(in_mp3::TakeGainField(tags, "replaygain_track_gain", "-6.00 dB"));
    EXPECT_TRUE(in_mp3::TakeGainField(tags, "REPLAYGAIN_Album_Gain", "-8 dB"));
    EXPECT_TRUE(in_mp3::TakeGainField(tags, "REPLAYGAIN_TRACK_PEAK", "0.9"));
    EXPECT_FALSE(in_mp3::TakeGainField(tags, "REPLAYGAIN_ALBUM_PEAK", "none"));
    EXPECT_FALSE(in_mp3::TakeGainField(tags, "REPLAYGAIN_REFERENCE_LOUDNESS", "89.0 dB"));
    EXPECT_EQ(tags, (GainTags{-6.0, 0.9, -8.0, std::nullopt}));
}

TEST(ReplayGainTest, FactorByModeTagsPreampAndClipping) {
    const double half = std::pow(10.0, -6.0 / 20);
    const GainTags both{-6.0, 0.5, -12.0, 0.9};
    const GainTags trackOnly{-6.0, std::nullopt, std::nullopt, std::nullopt};
    const GainTags albumOnly{std::nullopt, std::nullopt, -6.0, 0.8};
    const GainTags none{};
    const GainTags loudPeak{+6.0, 1.0, std::nullopt, std::nullopt};
    struct Case {
        GainMode mode;
        double preamp;
        bool clip;
        GainTags tags;
        double factor;
    } cases[] = {
        {GainMode::Off, 0, true, both, 1.0},
        {GainMode::Off, 10, false, both, 1.0},  // the pre-amp goes with the tags' gain only
        {GainMode::Track, 0, true, both, half},
        {GainMode::Album, 0, true, both, std::pow(10.0, -12.0 / 20)},
        {GainMode::Album, 0, true, trackOnly, half},  // the other gain where the asked one is missing
        {GainMode::Track, 0, true, albumOnly, half},
        {GainMode::Track, 0, true, none, 1.0},
        {GainMode::Track, 10, true, none, 1.0},
        {GainMode::Track, 6, true, both, std::pow(10.0, 0.0 / 20)},
        {GainMode::Track, -15, true, trackOnly, std::pow(10.0, -21.0 / 20)},
        {GainMode::Track, 40, false, trackOnly, std::pow(10.0, 9.0 / 20)},  // the pre-amp held to +15
        // Clipping prevention: gain x peak <= 1, by the peak of the gain taken.
        {GainMode::Track, 15, true, both, 2.0},   // +9 dB held to 1 / 0.5
        {GainMode::Track, 15, false, both, std::pow(10.0, 9.0 / 20)},
        {GainMode::Album, 15, true, both, 1 / 0.9},  // +3 dB held by the album's peak
        {GainMode::Album, 12, true, both, 1.0},  // 0 dB: the peak 0.9 is no bound

        {GainMode::Album, 20, true, albumOnly, 1.25},
        {GainMode::Track, 12, true, albumOnly, 1.25},  // the album's gain, so its peak
        {GainMode::Track, 0, true, loudPeak, 1.0},
        {GainMode::Track, 0, false, loudPeak, std::pow(10.0, 6.0 / 20)},
        {GainMode::Track, -12, true, loudPeak, std::pow(10.0, -6.0 / 20)},  // lowering: the peak is no bound
    };
    for (const Case& c : cases) {
        const double f = GainFactor(GainSettings{c.mode, c.preamp, c.clip}, c.tags);
        EXPECT_NEAR(f, c.factor, 1e-9) << "mode " << static_cast<int>(c.mode) << " preamp " << c.preamp
                                       << " clip " << c.clip;
    }
}

// An APEv2 tag as taggers write it: items, then the footer.
std::vector<unsigned char> ApeTag(const std::vector<std::pair<std::string, std::string>>& items,
                                  std::uint32_t itemFlags = 0) {
    std::vector<unsigned char> tag;
    const auto le32 = [&](std::uint32_t v) {
        for (int i = 0; i < 4; ++i) tag.push_back(static_cast<unsigned char>(v >> (8 * i)));
    };
    for (const auto& [key, value] : items) {
        le32(static_cast<std::uint32_t>(value.size()));
        le32(itemFlags);
        tag.insert(tag.end(), key.begin(), key.end());
        tag.push_back(0);
        tag.insert(tag.end(), value.begin(), value.end());
    }
    const auto size = static_cast<std::uint32_t>(tag.size() + 32);
    for (char c : std::string("APETAGEX")) tag.push_back(static_cast<unsigned char>(c));
    le32(2000), le32(size), le32(static_cast<std::uint32_t>(items.size())), le32(0), le32(0), le32(0);
    return tag;
}

TEST(ReplayGainTest, ApeTagGivesItsFields) {
    GainTags tags;
    auto tag = ApeTag({{"Title", "Song"}, {"REPLAYGAIN_ALBUM_GAIN", "-3.10 dB"}, {"replaygain_album_peak", "0.7"}});
    // What precedes the tag in the file does not matter.
    tag.insert(tag.begin(), 100, 0xFF);
    in_mp3::ParseApeGainTags(tag.data(), tag.size(), tags);
    EXPECT_EQ(tags, (GainTags{std::nullopt, std::nullopt, -3.1, 0.7}));

    // Binary items are not text; a tag that claims more than it holds, or an
    // item running past the footer, is read no further.
    GainTags none;
    auto binary = ApeTag({{"REPLAYGAIN_TRACK_GAIN", "-3 dB"}}, 1u << 1);
    in_mp3::ParseApeGainTags(binary.data(), binary.size(), none);
    auto tooLong = ApeTag({{"REPLAYGAIN_TRACK_GAIN", "-3 dB"}});
    tooLong[tooLong.size() - 20] += 100;  // the size field
    in_mp3::ParseApeGainTags(tooLong.data(), tooLong.size(), none);
    auto pastFooter = ApeTag({{"REPLAYGAIN_TRACK_GAIN", "-3 dB"}});
    pastFooter[0] = 200;  // the value's size
    in_mp3::ParseApeGainTags(pastFooter.data(), pastFooter.size(), none);
    auto noNul = ApeTag({{"REPLAYGAIN_TRACK_GAIN", ""}});
    noNul[8 + 21] = 'X';  // the key's end
    in_mp3::ParseApeGainTags(noNul.data(), noNul.size(), none);
    EXPECT_EQ(none, GainTags{});
}

// A 1 kHz tone at amplitude 0.5, stereo, 44.1 kHz.
std::vector<short> Tone(std::size_t frames) {
    std::vector<short> pcm;
    for (std::size_t i = 0; i < frames; ++i) {
        const auto v = static_cast<short>(std::lround(16383 * std::sin(2 * M_PI * 1000 * double(i) / 44100)));
        pcm.push_back(v), pcm.push_back(v);
    }
    return pcm;
}

int LargestStep(const std::vector<short>& pcm) {
    int largest = 0;
    for (std::size_t i = 2; i < pcm.size(); ++i) largest = std::max(largest, std::abs(pcm[i] - pcm[i - 2]));
    return largest;
}

TEST(ReplayGainTest, GainGlidesToANewFactorWithoutAStep) {
    const std::size_t block = 4608;
    const std::vector<short> tone = Tone(4 * block);
    GainStage stage;
    stage.Start(1.0, 44100);
    std::vector<short> pcm = tone;
    // Unity passes the samples through untouched.
    stage.Apply(pcm.data(), block, 2);
    EXPECT_TRUE(std::equal(pcm.begin(), pcm.begin() + 2 * block, tone.begin()));
    stage.Glide(0.5);  // at a block boundary
    for (std::size_t b = 1; b < 4; ++b) stage.Apply(pcm.data() + 2 * b * block, block, 2);
    EXPECT_LE(LargestStep(pcm), LargestStep(tone));
    // The glide takes 30 ms (1323 frames) and then holds.
    const std::size_t end = block + 44100 * GainStage::kGlideMs / 1000;
    for (std::size_t f : {block + 1, block + 600, end - 10}) {
        EXPECT_GT(std::abs(pcm[2 * f]), std::abs(tone[2 * f]) / 2 - 1) << f;
        EXPECT_LT(std::abs(pcm[2 * f]), std::abs(tone[2 * f]) + 1) << f;
    }
    for (std::size_t f = end; f < 4 * block; ++f)
        ASSERT_NEAR(pcm[2 * f], tone[2 * f] * 0.5, 0.51) << f;

    // Raised past full scale it saturates instead of wrapping round.
    stage.Start(4.0, 44100);
    std::vector<short> loud = Tone(100);
    stage.Apply(loud.data(), 100, 2);
    for (std::size_t i = 0; i < loud.size(); ++i)
        ASSERT_EQ(loud[i], std::clamp(4 * tone[i], -32768, 32767)) << i;
}

}  // namespace
