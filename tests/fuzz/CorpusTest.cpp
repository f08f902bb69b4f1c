// Every input the fuzzer kept, and every one that once crashed or hung the
// decoder, goes through the input plug-in's paths again, with the promises the
// fuzzer checks: the decoder ends within what the file can hold, a seek shows
// at once and lands where it was asked, the lengths agree.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

#include "Mp3Decode.h"

namespace fs = std::filesystem;

TEST(FuzzCorpus, EveryInputIsRefusedOrPlaysToItsEndAsPromised) {
    int inputs = 0, played = 0;
    for (const char* folder : {ORVALO_FUZZ_DIR "/corpus", ORVALO_FUZZ_DIR "/regressions"}) {
        if (!fs::is_directory(folder)) continue;
        for (const auto& entry : fs::directory_iterator(folder)) {
            if (!entry.is_regular_file()) continue;
            SCOPED_TRACE(entry.path().string());
            std::ifstream in(entry.path(), std::ios::binary);
            const std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), {});
            const fuzz::SongResult result = fuzz::DecodeSong(bytes.data(), bytes.size());
            EXPECT_EQ(result.fault, "");
            ++inputs;
            played += !result.refused;
        }
    }
    EXPECT_GT(inputs, 0) << "no corpus in " ORVALO_FUZZ_DIR;
    EXPECT_GT(played, 0) << "the corpus holds no song at all";
}
