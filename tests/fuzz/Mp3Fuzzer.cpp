// libFuzzer's entry: every input is a song for the input plug-in. A broken
// promise is a crash, so that libFuzzer keeps the input.
#include <cstdio>
#include <cstdlib>

#include "Mp3Decode.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const fuzz::SongResult result = fuzz::DecodeSong(data, size);
    if (!result.fault.empty()) {
        std::fprintf(stderr, "in_mp3: %s\n", result.fault.c_str());
        std::abort();
    }
    return 0;
}
