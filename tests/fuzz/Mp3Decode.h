// The input plug-in's paths on a song given as bytes, for the fuzzer and for
// the test that replays its corpus.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace fuzz {

struct SongResult {
    bool refused = false;      // neither Mp3File nor the plug-in would open it
    long long decoded = 0;     // PCM bytes Mp3File decoded from the start to the end
    std::string fault;         // empty, or what went wrong
};

// Opens the bytes as in_mp3 opens a song file and reads its title, length and
// bit rate; decodes it whole, and from a seek target the bytes choose, with
// Mp3File. Then through the plug-in itself: GetFileInfo, the equalizer, Play
// with a seek before the first block, blocks the output refuses now and then,
// the end message, and a replay that must not measure the file again. A
// decoder must end within what the file's size allows, a seek must show at
// once and flush the output at its target, and the plug-in's length must be
// Mp3File's.
SongResult DecodeSong(const std::uint8_t* data, std::size_t size);

}  // namespace fuzz
