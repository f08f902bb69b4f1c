/*
 * Turns ReplayGain tag text into gains and peaks, picks the factor a song plays at from the slot's
 * settings, reads an APEv2 tag's gain fields from a file's end, and scales decoded 16-bit blocks
 * with a gain that glides. Value text passes through Trim and ParseDecimal into ParseGainDb or
 * ParsePeak, which TakeGainField chooses by the key. ReadApeGainTags finds the footer and hands
 * the tag's bytes to ParseApeGainTags. A GainStage needs Start, with the song's factor and rate,
 * before Glide can work out a step per frame.
 */
#include "ReplayGain.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <vector>

#include "BlockReader.h"
#include "Headers.h"

namespace in_mp3 {

namespace {

// ParseGainDb refuses any gain beyond this in either direction, so "-61 dB" yields nothing.
constexpr double kMaxGainDb = 60;

// Strips NULs as well as spaces, so a value stored with a terminating NUL still parses.
std::string_view Trim(std::string_view s) {
    while (!s.empty() && (std::isspace(static_cast<unsigned char>(s.front())) || s.front() == '\0'))
        s.remove_prefix(1);
    while (!s.empty() && (std::isspace(static_cast<unsigned char>(s.back())) || s.back() == '\0'))
        s.remove_suffix(1);
    return s;
}

bool EqualNoCase(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::toupper(static_cast<unsigned char>(x)) == std::toupper(static_cast<unsigned char>(y));
           });
}

// A decimal number that fills `text` whole: sign, digits, one point (a
// comma too, as some taggers of other locales write it); not "inf", hex or
// exponents.
std::optional<double> ParseDecimal(std::string_view text) {
    // A copy, because a comma is rewritten to a point in place for from_chars.
    std::string s(text);
    std::size_t i = 0;
    // Only one leading sign is allowed: in "--1" the second sign fails inside the loop.
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    bool digits = false, point = false;
    for (; i < s.size(); ++i) {
        if (std::isdigit(static_cast<unsigned char>(s[i]))) {
            digits = true;
        } else if ((s[i] == '.' || s[i] == ',') && !point) {
            point = true;
            s[i] = '.';
        } else {
            return std::nullopt;
        }
    }
    // A lone "+", "-" or "." has no digits and is refused.
    if (!digits) return std::nullopt;
    // from_chars reads it whatever the C locale's decimal point is.
    double value = 0;
    // s is not empty here because it has digits; the '+' is skipped since from_chars takes no plus
    // sign, while '-' is kept.
    const char* first = s.data() + (s[0] == '+' ? 1 : 0);
    if (std::from_chars(first, s.data() + s.size(), value).ec != std::errc()) return std::nullopt;
    return value;
}

}  // namespace

std::optional<double> ParseGainDb(std::string_view text) {
    text = Trim(text);
    // The suffix matches in any case and the text is trimmed again: "-6.00 dB" becomes "-6.00",
    // which gives -6.
    if (text.size() >= 2 && EqualNoCase(text.substr(text.size() - 2), "dB")) text = Trim(text.substr(0, text.size() - 2));
    auto db = ParseDecimal(text);
    if (!db || std::abs(*db) > kMaxGainDb) return std::nullopt;
    return db;
}

std::optional<double> ParsePeak(std::string_view text) {
    auto peak = ParseDecimal(Trim(text));
    // Zero, negative and values above 100 are refused, so every peak kept is above 0.
    if (!peak || *peak <= 0 || *peak > 100) return std::nullopt;
    return peak;
}

// On an unknown key or a value that does not parse, the field keeps what it held; a later valid
// duplicate overwrites an earlier one.
bool TakeGainField(GainTags& tags, std::string_view key, std::string_view value) {
    key = Trim(key);
    struct Field {
        const char* key;
        std::optional<double> GainTags::*field;
        bool gain;
    };
    static constexpr Field kFields[] = {
        {"REPLAYGAIN_TRACK_GAIN", &GainTags::trackDb, true},
        {"REPLAYGAIN_TRACK_PEAK", &GainTags::trackPeak, false},
        {"REPLAYGAIN_ALBUM_GAIN", &GainTags::albumDb, true},
        {"REPLAYGAIN_ALBUM_PEAK", &GainTags::albumPeak, false},
    };
    for (const Field& f : kFields) {
        if (!EqualNoCase(key, f.key)) continue;
        auto parsed = f.gain ? ParseGainDb(value) : ParsePeak(value);
        if (!parsed) return false;
        tags.*f.field = parsed;
        return true;
    }
    return false;
}

// Example: mode Album, no album gain, track gain -6, preamp +2 (clamped to +-15): db = -4, factor
// = 10^(-4/20), about 0.631.
double GainFactor(const GainSettings& settings, const GainTags& tags) {
    if (settings.mode == GainMode::Off) return 1;
    const bool album = settings.mode == GainMode::Album;
    const auto& wanted = album ? tags.albumDb : tags.trackDb;
    const auto& other = album ? tags.trackDb : tags.albumDb;
    const bool useWanted = wanted.has_value();
    if (!useWanted && !other) return 1;
    const double db = (useWanted ? *wanted : *other) + std::clamp(settings.preampDb, kMinPreampDb, kMaxPreampDb);
    double factor = std::pow(10.0, db / 20);
    if (settings.preventClipping) {
        // The peak that goes with the gain taken; the other is still this
        // song's (a track's peak is its own, an album's at least as high).
        const bool albumGain = useWanted == album;
        // albumGain is true when the gain taken is the album's: Album mode with its own gain, or
        // Track mode falling back to it. Example: factor 1.0 and peak 1.2 give min(1, 0.833) =
        // 0.833; the factor is only ever lowered here.
        const auto& peak = albumGain ? (tags.albumPeak ? tags.albumPeak : tags.trackPeak)
                                     : (tags.trackPeak ? tags.trackPeak : tags.albumPeak);
        if (peak && *peak > 0) factor = std::min(factor, 1 / *peak);
    }
    return factor;
}

void ParseApeGainTags(const unsigned char* data, std::size_t size, GainTags& tags) {
    constexpr std::size_t kFooter = 32;
    if (size < kFooter) return;
    // The 32-byte footer is the last bytes of data; at +12 is the tag size, counting the items and
    // the footer, and at +16 the item count.
    const unsigned char* footer = data + size - kFooter;
    if (std::memcmp(footer, "APETAGEX", 8) != 0) return;
    const unsigned long tagSize = Little32(footer + 12);  // items and footer
    const unsigned long count = Little32(footer + 16);
    if (tagSize < kFooter || tagSize > size) return;
    // p is the first item, tagSize - 32 bytes before the footer.
    const unsigned char* p = footer - (tagSize - kFooter);
    // An item needs 8 bytes of size and flags plus at least a key's NUL, hence 9. A malformed item
    // returns but keeps the fields taken from earlier items.
    for (unsigned long i = 0; i < count && footer - p >= 9; ++i) {
        const unsigned long valueSize = Little32(p);
        const unsigned long flags = Little32(p + 4);
        const unsigned char* key = p + 8;
        const auto* nul = static_cast<const unsigned char*>(std::memchr(key, 0, footer - key));
        if (!nul) return;
        const unsigned char* value = nul + 1;
        // The value must end before the footer, or parsing stops.
        if (valueSize > static_cast<unsigned long>(footer - value)) return;
        // Bits 1 and 2 of the flags give the content type.
        if (((flags >> 1) & 3) == 0)  // text, not binary or a link
            TakeGainField(tags, std::string_view(reinterpret_cast<const char*>(key), nul - key),
                          std::string_view(reinterpret_cast<const char*>(value), valueSize));
        p = value + valueSize;
    }
}

void ReadApeGainTags(const std::string& path, GainTags& tags) {
    std::ifstream in(PathOf(path), std::ios::binary | std::ios::ate);
    if (!in) return;
    // Opened at the end (ate), so tellg gives the file's size.
    const long long fileSize = in.tellg();
    // The footer ends the file, or stands before an ID3v1 tag.
    for (long long end : {fileSize, fileSize - 128}) {
        if (end < 32) continue;
        unsigned char footer[32];
        // An earlier failed read leaves the stream failed; clearing it lets the second position be
        // tried.
        in.clear();
        in.seekg(end - 32);
        if (!in.read(reinterpret_cast<char*>(footer), 32) || std::memcmp(footer, "APETAGEX", 8) != 0) continue;
        const unsigned long tagSize = Little32(footer + 12);
        // A tag of ReplayGain fields is small; one of pictures may be large,
        // and is not read past a megabyte.
        if (tagSize < 32 || tagSize > (1ul << 20) || static_cast<long long>(tagSize) > end) return;
        // Reads the whole tag so that its footer is the last 32 bytes, the layout ParseApeGainTags
        // expects.
        std::vector<unsigned char> bytes(tagSize);
        in.seekg(end - static_cast<long long>(tagSize));
        if (!in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(tagSize))) return;
        ParseApeGainTags(bytes.data(), bytes.size(), tags);
        return;
    }
}

void GainStage::Start(double factor, long rate) {
    // Example: 44100 Hz * 30 / 1000 = 1323 frames; at least 1 frame at very low rates.
    glideFrames_ = std::max(1L, rate * kGlideMs / 1000);
    // A new song starts at its factor with no glide.
    current_ = target_ = factor;
    step_ = 0;
}

void GainStage::Glide(double factor) {
    // An unchanged target leaves any glide in progress as it is.
    if (factor == target_) return;
    target_ = factor;
    // The step starts from the current value, so a glide changed midway sets off from where it
    // stands.
    step_ = (target_ - current_) / static_cast<double>(glideFrames_);
}

void GainStage::Apply(short* pcm, std::size_t frames, int channels) {
    // At exact unity the samples stay as decoded.
    if (current_ == 1 && target_ == 1) return;  // as decoded, bit for bit
    for (std::size_t f = 0; f < frames; ++f) {
        if (current_ != target_) {
            current_ += step_;
            // Snaps to the target once reached or overshot, so rounding cannot carry it past.
            if ((step_ > 0 && current_ >= target_) || (step_ < 0 && current_ <= target_) || step_ == 0)
                current_ = target_;
        }
        for (int c = 0; c < channels; ++c) {
            short& s = pcm[f * static_cast<std::size_t>(channels) + static_cast<std::size_t>(c)];
            // Rounds, then saturates: 20000 at factor 2.0 is 40000, which clamps to 32767.
            const long v = std::lround(s * current_);
            s = static_cast<short>(std::clamp(v, -32768L, 32767L));
        }
    }
}

}  // namespace in_mp3
