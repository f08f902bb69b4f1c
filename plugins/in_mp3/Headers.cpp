/*
 * Parses the bytes the walk reads without decoding anything: MPEG audio frame headers into a
 * Header (layer, rate, bit rate, frame size, samples, side-information size), plus big- and
 * little-endian 32-bit fields, the ID3v2 tag size and ID3v1 Latin-1 text. The functions share no
 * state; callers must make 4 bytes readable at a header and 10 at an ID3v2 header.
 */
#include "Headers.h"

#include <cmath>
#include <cstring>

namespace in_mp3 {

bool IsFreeFormat(const unsigned char* p) { return p[0] == 0xFF && (p[1] & 0xE0) == 0xE0 && (p[2] >> 4) == 0; }

bool ParseHeader(const unsigned char* p, Header& h, int freeBytes) {
    if (p[0] != 0xFF || (p[1] & 0xE0) != 0xE0) return false;
    const int version = (p[1] >> 3) & 3;  // 0: 2.5, 1: reserved, 2: 2, 3: 1
    const int layerBits = (p[1] >> 1) & 3;
    const int bitrateIndex = p[2] >> 4;
    const int rateIndex = (p[2] >> 2) & 3;
    // Rejects the reserved version, the reserved layer, bit rate index 15 and the reserved rate
    // index.
    if (version == 1 || layerBits == 0 || bitrateIndex == 15 || rateIndex == 3) return false;
    // A free-format header is taken only once its stream's frame size is known.
    if (bitrateIndex == 0 && freeBytes <= 0) return false;
    static constexpr int kKbps[2][3][15] = {
        {{0, 32, 64, 96, 128, 160, 192, 224, 256, 288, 320, 352, 384, 416, 448},
         {0, 32, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 384},
         {0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320}},
        {{0, 32, 48, 56, 64, 80, 96, 112, 128, 144, 160, 176, 192, 224, 256},
         {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160},
         {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160}}};
    static constexpr long kRates[3][3] = {{44100, 48000, 32000}, {22050, 24000, 16000}, {11025, 12000, 8000}};
    h.mpeg1 = version == 3;
    h.lsf = h.mpeg1 ? 0 : 1;
    h.layer = 4 - layerBits;
    h.kbps = kKbps[h.lsf][h.layer - 1][bitrateIndex];
    // Rows: MPEG 1, MPEG 2, MPEG 2.5.
    h.rate = kRates[version == 3 ? 0 : version == 2 ? 1 : 2][rateIndex];
    const int padding = (p[2] >> 1) & 1;
    h.mono = (p[3] >> 6) == 3;
    const long bits = h.kbps * 1000L;
    switch (h.layer) {
    case 1:
        h.bytes = static_cast<int>((12 * bits / h.rate + padding) * 4);
        h.samples = 384;
        break;
    case 2:
        h.bytes = static_cast<int>(144 * bits / h.rate + padding);
        h.samples = 1152;
        break;
    default:
        // MPEG-1 at 128 kbps, 44100 Hz, padded: 144*128000/44100 truncates to 417, plus 1 gives
        // 418.
        h.bytes = static_cast<int>((h.mpeg1 ? 144 : 72) * bits / h.rate + padding);
        h.samples = h.mpeg1 ? 1152 : 576;
        h.sideInfo = h.mpeg1 ? (h.mono ? 17 : 32) : (h.mono ? 9 : 17);
        break;
    }
    if (bitrateIndex == 0) {
        // The measured size plus padding replaces the table size, and kbps is derived back from
        // it.
        h.bytes = freeBytes + padding * (h.layer == 1 ? 4 : 1);
        h.kbps = static_cast<int>(std::lround(h.bytes * 8.0 * h.rate / h.samples / 1000));
    }
    return h.bytes > 4;
}

unsigned long Big32(const unsigned char* p) {
    return static_cast<unsigned long>(p[0]) << 24 | static_cast<unsigned long>(p[1]) << 16 |
           static_cast<unsigned long>(p[2]) << 8 | p[3];
}

unsigned long Little32(const unsigned char* p) {
    return static_cast<unsigned long>(p[3]) << 24 | static_cast<unsigned long>(p[2]) << 16 |
           static_cast<unsigned long>(p[1]) << 8 | p[0];
}

long long Id3v2Size(const unsigned char* p) {
    if (std::memcmp(p, "ID3", 3) != 0 || p[3] == 0xFF || p[4] == 0xFF) return 0;
    // Size bytes are synchsafe, 7 bits each: 00 00 02 01 gives 257, so 267 with the header, 277
    // with a footer.
    if ((p[6] | p[7] | p[8] | p[9]) & 0x80) return 0;
    const long long body = (p[6] << 21) | (p[7] << 14) | (p[8] << 7) | p[9];
    return 10 + body + ((p[5] & 0x10) ? 10 : 0);
}

std::string TrimRight(std::string s) {
    while (!s.empty() && (s.back() == ' ' || s.back() == '\0')) s.pop_back();
    return s;
}

std::string Latin1ToUtf8(const char* text, std::size_t size) {
    std::string out;
    for (std::size_t i = 0; i < size && text[i] != '\0'; ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c < 0x80) {
            out += static_cast<char>(c);
        } else {
            // Two-byte UTF-8: 0xE9 becomes 0xC3 0xA9.
            out += static_cast<char>(0xC0 | c >> 6);
            out += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return out;
}

}  // namespace in_mp3
