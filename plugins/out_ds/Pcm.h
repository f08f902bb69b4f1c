// The PCM the host writes: its format, one sample as a float, and which side
// of the listener each channel is on (for the pan).
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>

namespace out_ds {

struct Format {
    int rate = 0;
    int channels = 0;
    int bits = 0;
    std::size_t frameBytes() const { return static_cast<std::size_t>(channels * bits / 8); }
};

inline bool Supported(const Format& f) {
    return f.rate >= 1000 && f.rate <= 384000 && f.channels >= 1 && f.channels <= 8 &&
           (f.bits == 8 || f.bits == 16 || f.bits == 24 || f.bits == 32);
}

constexpr int kMaxChannels = 8;

// Little-endian PCM as Winamp plug-ins pass it: 8-bit is unsigned, wider is signed.
inline float SampleAt(const std::uint8_t* p, int bits) {
    switch (bits) {
    case 8: return (static_cast<int>(p[0]) - 128) / 128.0f;
    case 16: return static_cast<std::int16_t>(p[0] | p[1] << 8) / 32768.0f;
    case 24: {
        const std::int32_t v = static_cast<std::int32_t>(static_cast<std::uint32_t>(p[0]) << 8 |
                                                         static_cast<std::uint32_t>(p[1]) << 16 |
                                                         static_cast<std::uint32_t>(p[2]) << 24);
        return static_cast<float>(v / 2147483648.0);
    }
    default: {
        const std::int32_t v = static_cast<std::int32_t>(
            static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
            static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24);
        return static_cast<float>(v / 2147483648.0);
    }
    }
}

// Multiplies one sample in place by gain (0..1), in its own format.
inline void ScaleSample(std::uint8_t* p, int bits, float gain) {
    switch (bits) {
    case 8: p[0] = static_cast<std::uint8_t>(128 + std::lround((p[0] - 128) * gain)); return;
    case 16: {
        const auto v = static_cast<std::int16_t>(
            std::lround(static_cast<std::int16_t>(p[0] | p[1] << 8) * gain));
        p[0] = static_cast<std::uint8_t>(v);
        p[1] = static_cast<std::uint8_t>(v >> 8);
        return;
    }
    default: {
        const int bytes = bits / 8;
        std::uint32_t u = 0;
        for (int i = 0; i < bytes; ++i) u |= static_cast<std::uint32_t>(p[i]) << (8 * (4 - bytes + i));
        const auto v = static_cast<std::uint32_t>(static_cast<std::int32_t>(
            std::llround(static_cast<std::int32_t>(u) * static_cast<double>(gain))));
        for (int i = 0; i < bytes; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * (4 - bytes + i)));
        return;
    }
    }
}

enum class Side { Left, Centre, Right };

// Channels in the order of WAVEFORMATEXTENSIBLE's default masks (libpulse's
// PA_CHANNEL_MAP_WAVEEX, and a Windows device's): front left and right,
// centre, LFE, an extra one at five, rear left and right from six on, front
// left and right of centre at eight. Centre, LFE and a mono channel take no
// pan.
inline Side ChannelSide(int channel, int channels) {
    if (channels < 2) return Side::Centre;
    switch (channel) {
    case 0: return Side::Left;
    case 1: return Side::Right;
    case 4: return channels >= 6 ? Side::Left : Side::Centre;
    case 5: return Side::Right;
    case 6: return channels == 8 ? Side::Left : Side::Centre;
    case 7: return Side::Right;
    default: return Side::Centre;
    }
}

// The gain of each channel at volume 0..255 and pan -128 (left) .. 128.
inline void ChannelGains(int volume, int pan, int channels, float* gains) {
    const float v = volume / 255.0f;
    const float left = pan > 0 ? v * (128 - pan) / 128.0f : v;
    const float right = pan < 0 ? v * (128 + pan) / 128.0f : v;
    for (int c = 0; c < channels; ++c) {
        const Side side = ChannelSide(c, channels);
        gains[c] = side == Side::Left ? left : side == Side::Right ? right : v;
    }
}

}  // namespace out_ds
