// libFuzzer's entry: every input is a song for the input plug-in.
#include "Mp3Decode.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::DecodeSong(data, size);
    return 0;
}
