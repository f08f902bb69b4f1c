// Every input the fuzzer kept, and every one that once crashed or hung the
// decoder, goes through the input plug-in's open-and-decode path again.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

#include "Mp3Decode.h"

namespace fs = std::filesystem;

TEST(FuzzCorpus, EveryInputOpensOrIsRefusedAndDecodesToItsEnd) {
    int inputs = 0;
    for (const char* folder : {ORVALO_FUZZ_DIR "/corpus", ORVALO_FUZZ_DIR "/regressions"}) {
        if (!fs::is_directory(folder)) continue;
        for (const auto& entry : fs::directory_iterator(folder)) {
            if (!entry.is_regular_file()) continue;
            SCOPED_TRACE(entry.path().string());
            std::ifstream in(entry.path(), std::ios::binary);
            const std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), {});
            const long long decoded = fuzz::DecodeSong(bytes.data(), bytes.size());
            EXPECT_GE(decoded, -1);
            ++inputs;
        }
    }
    EXPECT_GT(inputs, 0) << "no corpus in " ORVALO_FUZZ_DIR;
}
