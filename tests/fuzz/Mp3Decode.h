// The input plug-in's open-and-decode path on a song given as bytes, for the
// fuzzer and for the test that replays its corpus.
#pragma once

#include <cstddef>
#include <cstdint>

namespace fuzz {

// Opens the bytes as in_mp3 opens a song file, reads its title, length and
// bitrate, seeks to its middle and back, and decodes it to the end (at most a
// few minutes of sound). Returns the number of PCM bytes decoded; -1 when the
// file was refused.
long long DecodeSong(const std::uint8_t* data, std::size_t size);

}  // namespace fuzz
