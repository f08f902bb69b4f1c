#include "BlockReader.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace in_mp3 {

std::filesystem::path PathOf(const std::string& utf8) {
    return std::filesystem::path(
        std::u8string(reinterpret_cast<const char8_t*>(utf8.data()), utf8.size()));
}

// Half a megabyte a read: junk is looked through while the block is still
// in the core's own cache (measured against 128 KiB to 2 MiB: 512 KiB walked
// a gigabyte of zeros 10-15 % faster than 1 MiB, whose blocks fall out of
// it). The fuzzing harness builds this file with small blocks, so that its
// small inputs cross block ends as a long song does.
#ifndef IN_MP3_READ_BLOCK
#define IN_MP3_READ_BLOCK (1 << 19)
#endif

BlockReader::BlockReader(const std::filesystem::path& path, long long size)
    : in_(path, std::ios::binary), size_(size), block_(IN_MP3_READ_BLOCK) {
#if defined(SEEK_DATA)
    fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
#endif
}

BlockReader::~BlockReader() {
#if defined(SEEK_DATA)
    if (fd_ >= 0) ::close(fd_);
#endif
}

const unsigned char* BlockReader::At(long long pos, std::size_t n) {
    if (pos < 0 || pos + static_cast<long long>(n) > size_) return nullptr;
    if (pos >= start_ && pos + static_cast<long long>(n) <= start_ + static_cast<long long>(filled_))
        return block_.data() + (pos - start_);
    const long long from = keep_ >= 0 && keep_ <= pos ? keep_ : pos;
    const auto need = static_cast<std::size_t>(pos - from) + n;
    if (need > block_.size()) block_.resize(need);
    in_.clear();
    in_.seekg(from);
    in_.read(reinterpret_cast<char*>(block_.data()), static_cast<std::streamsize>(block_.size()));
    start_ = from;
    filled_ = static_cast<std::size_t>(std::max<std::streamsize>(in_.gcount(), 0));
    return filled_ >= need ? block_.data() + (pos - from) : nullptr;
}

bool BlockReader::Scan(long long& pos, long long end, const std::chrono::steady_clock::time_point* deadline,
                       long long unchecked, const StopWhen& stop) {
    const long long from = pos;
    while (pos < end) {
        if (deadline && pos - from >= unchecked && std::chrono::steady_clock::now() > *deadline) return false;
        if (pos > from && !stop.Never() && stop.Now()) return false;
#if defined(SEEK_DATA)
        // A hole of a sparse file (a download made room for, say) reads
        // as zeros: stepped over without reading it.
        if (fd_ >= 0 && pos >= dataTo_) {
            const auto data = static_cast<long long>(::lseek(fd_, static_cast<off_t>(pos), SEEK_DATA));
            if (data < 0 && errno == ENXIO) {
                pos = end;  // holes to the end of the file
                return true;
            }
            if (data > pos) {
                pos = std::min(data, end);
                Keep(pos);  // nothing before the hole is wanted again
                continue;
            }
            const auto hole = static_cast<long long>(::lseek(fd_, static_cast<off_t>(pos), SEEK_HOLE));
            dataTo_ = hole > pos ? hole : end;
        }
#endif
        auto n = static_cast<std::size_t>(std::min<long long>(end - pos, static_cast<long long>(block_.size())));
        // What the block read last still holds is looked at first: junk
        // full of 0xFF and 'I' bytes stops the scan every hundred bytes or
        // so, and must not cost a block's read each time.
        if (pos >= start_ && pos < start_ + static_cast<long long>(filled_))
            n = std::min(n, static_cast<std::size_t>(start_ + static_cast<long long>(filled_) - pos));
        const unsigned char* p = At(pos, n);
        if (!p) {
            // The file ended early: what there is, byte by byte.
            const unsigned char* q = At(pos, 1);
            if (!q) {
                pos = end;
                return true;
            }
            if (*q == 0xFF || *q == 'I') return true;
            ++pos;
            continue;
        }
        const auto* ff = static_cast<const unsigned char*>(std::memchr(p, 0xFF, n));
        const auto* id = static_cast<const unsigned char*>(std::memchr(p, 'I', ff ? static_cast<std::size_t>(ff - p) : n));
        if (const unsigned char* hit = id ? id : ff) {
            pos += hit - p;
            return true;
        }
        pos += static_cast<long long>(n);
        Keep(pos);
    }
    pos = end;
    return true;
}

}  // namespace in_mp3
