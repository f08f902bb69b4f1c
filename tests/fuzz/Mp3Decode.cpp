#include "Mp3Decode.h"

#include <sys/mman.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "Mp3File.h"

namespace fuzz {

namespace {

// The file the plug-in would open: an in-memory one, named by its descriptor.
class MemoryFile {
public:
    MemoryFile(const std::uint8_t* data, std::size_t size) : fd_(memfd_create("song.mp3", 0)) {
        for (std::size_t done = 0; fd_ >= 0 && done < size;) {
            const ssize_t n = write(fd_, data + done, size - done);
            if (n <= 0) break;
            done += static_cast<std::size_t>(n);
        }
    }
    ~MemoryFile() {
        if (fd_ >= 0) close(fd_);
    }
    MemoryFile(const MemoryFile&) = delete;
    MemoryFile& operator=(const MemoryFile&) = delete;

    std::string Path() const { return "/proc/self/fd/" + std::to_string(fd_); }

private:
    int fd_;
};

// Ten minutes of 48 kHz stereo: more than any input the fuzzer makes.
constexpr long long kMostBytes = 10ll * 60 * 48000 * 4;

}  // namespace

long long DecodeSong(const std::uint8_t* data, std::size_t size) {
    static const bool initialised = mpg123_init() == MPG123_OK;
    if (!initialised) return -1;
    const MemoryFile memory(data, size);
    in_mp3::Mp3File file;
    if (file.Open(memory.Path().c_str()) != in_mp3::OpenResult::Ok) return -1;

    (void)file.Title();
    const int length = file.LengthMs();
    (void)file.BitrateKbps();
    mpg123_handle* h = file.Handle();
    if (length > 0 && file.Rate() > 0) {
        mpg123_seek(h, static_cast<off_t>(static_cast<long long>(length / 2) * file.Rate() / 1000), SEEK_SET);
        mpg123_seek(h, 0, SEEK_SET);
    }

    std::vector<unsigned char> pcm(1 << 14);
    long long total = 0;
    for (;;) {
        std::size_t bytes = 0;
        const int result = mpg123_read(h, pcm.data(), pcm.size(), &bytes);
        total += static_cast<long long>(bytes);
        if (result == MPG123_DONE || total > kMostBytes) break;
        if (result != MPG123_OK && result != MPG123_NEW_FORMAT) break;
    }
    return total;
}

}  // namespace fuzz
