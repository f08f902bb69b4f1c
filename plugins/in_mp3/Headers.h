// MPEG audio frame headers and the tags around the frames: what the walk
// reads of a file's bytes without decoding anything.
#pragma once

#include <cstddef>
#include <string>

namespace in_mp3 {

// One MPEG audio frame header.
struct Header {
    bool mpeg1 = false;
    int lsf = 0;  // 0: MPEG 1, 1: MPEG 2 and 2.5
    int layer = 0;
    int kbps = 0;
    long rate = 0;
    bool mono = false;
    int bytes = 0;
    int samples = 0;
    int sideInfo = 0;  // layer III: bytes of side information after the header
};

// A free-format header (bit rate index 0) carries no frame size: it is the
// stream's, found from the distance between its first two headers.
bool IsFreeFormat(const unsigned char* p);

// freeBytes: the size of the stream's free-format frames without padding, 0
// when not known.
bool ParseHeader(const unsigned char* p, Header& h, int freeBytes = 0);

// The largest free-format frame libmpg123 takes.
constexpr int kMaxFreeFrame = 2880;

// Big- and little-endian 32-bit fields (the Xing header's, the APE tag's).
unsigned long Big32(const unsigned char* p);
unsigned long Little32(const unsigned char* p);

// The size of the ID3v2 tag at p (header, body and footer), or 0.
long long Id3v2Size(const unsigned char* p);

// Tag text with the spaces and NULs that pad it taken off its end.
std::string TrimRight(std::string s);
// ID3v1 text is ISO 8859-1.
std::string Latin1ToUtf8(const char* text, std::size_t size);

}  // namespace in_mp3
