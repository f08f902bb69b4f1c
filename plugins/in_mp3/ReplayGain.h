// Level matching by ReplayGain: what the tags say, what the slot's settings
// make of it, and the gain applied to the decoded blocks. Pure arithmetic
// except ReadApeGainTags, which reads a file's end; any thread may use it.
//
// The settings are the slot's (each slot loads its own copy of the plug-in,
// so a copy's globals are its slot's), kept as long as the program runs. The
// decode thread looks at them before every block: a change reaches a song
// that plays at once, gliding over kGlideMs so that it does not click.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace in_mp3 {

enum class GainMode { Off, Track, Album };

struct GainSettings {
    GainMode mode = GainMode::Off;
    double preampDb = 0;  // added to the tag's gain, kMinPreampDb..kMaxPreampDb
    bool preventClipping = true;  // lower the gain so that gain x peak <= 1
    bool operator==(const GainSettings&) const = default;
};
constexpr double kMinPreampDb = -15;
constexpr double kMaxPreampDb = 15;

// What a song's tags say; each field absent when no tag gives it.
struct GainTags {
    std::optional<double> trackDb, trackPeak, albumDb, albumPeak;
    bool operator==(const GainTags&) const = default;
};

// A gain's text as taggers write it ("-6.00 dB", "+1.2 dB", "-6"); nothing
// for text that is not one, or a gain past +-60 dB, which no song needs.
std::optional<double> ParseGainDb(std::string_view text);
// A peak's text ("0.988547", "1.2"): a positive amplitude, 1.0 full scale.
std::optional<double> ParsePeak(std::string_view text);
// Takes one tag field by its key (REPLAYGAIN_TRACK_GAIN, ..._PEAK, in any
// case); other keys and values that do not parse change nothing. Returns
// whether it took it.
bool TakeGainField(GainTags& tags, std::string_view key, std::string_view value);

// The factor a song plays at. Off, or a song without the gain asked for nor
// the other one, plays as it is. "Album" takes the track's gain where the
// album's is missing, and "track" the album's; clipping prevention holds the
// factor to 1 / the peak that goes with the gain taken (else the other one).
double GainFactor(const GainSettings& settings, const GainTags& tags);

// The APEv2 tag at the end of a file (before an ID3v1 tag, if any): its
// ReplayGain fields, taken into `tags`. path: UTF-8.
void ReadApeGainTags(const std::string& path, GainTags& tags);
// The same from the bytes of a file's last `size` bytes (the tag's footer
// and what precedes it), for the tests and the fuzzer.
void ParseApeGainTags(const unsigned char* end, std::size_t size, GainTags& tags);

// The gain a song plays at, applied to its 16-bit blocks in place on the
// decode thread. A new factor glides from the one playing over kGlideMs.
class GainStage {
public:
    static constexpr int kGlideMs = 30;

    // A new song: it plays at `factor` from its first sample.
    void Start(double factor, long rate);
    // Glides to `factor` from where the gain stands.
    void Glide(double factor);
    // Scales `frames` frames of `channels` interleaved samples, saturating.
    void Apply(short* pcm, std::size_t frames, int channels);
    double Target() const { return target_; }
    double Current() const { return current_; }

private:
    double current_ = 1, target_ = 1, step_ = 0;
    long glideFrames_ = 1;
};

}  // namespace in_mp3
