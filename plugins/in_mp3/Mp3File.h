// An MPEG audio file opened with libmpg123 the way in_mp3 plays it: gapless,
// 16-bit output in the first frame's rate and channels, corrupt stretches
// skipped by resync. Its length and seek index come from one walk over the
// frame headers, which reads each header once and decodes nothing; a walk is
// kept and handed to the next Open of the same unchanged file.
#pragma once

#include <mpg123.h>
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "FrameWalk.h"
#include "Gapless.h"
#include "ReplayGain.h"

// 32-bit Windows: offsets past 2 GiB and sample positions past 2^31 need
// libmpg123's large-file API, its functions of 64-bit off_t (the build sets
// _FILE_OFFSET_BITS to 64, and mpg123.h names them).
#if defined(_WIN32) && !defined(_WIN64)
static_assert(sizeof(off_t) == 8, "in_mp3 needs a 64-bit off_t");
#if defined(MPG123_NO_LARGENAME)
#error "this libmpg123 has no large-file API"
#endif
#endif

namespace in_mp3 {

enum class OpenResult {
    Ok,
    CannotOpen,  // missing or unreadable
    NotAudio,    // no MPEG audio stream in it
};

// The decoder handle: libmpg123 reading the frames a walk gives.
class Mp3File {
public:
    Mp3File();
    ~Mp3File();
    Mp3File(const Mp3File&) = delete;
    Mp3File& operator=(const Mp3File&) = delete;

    // path: 8-bit, UTF-8. known: a walk made earlier, used when it is of this
    // very file unchanged (and gone on with, when it stopped short).
    OpenResult Open(const char* path, std::shared_ptr<const FrameWalk> known = nullptr,
                    std::chrono::nanoseconds junkBudget = kJunkBudget);

    mpg123_handle* Handle() const { return handle_; }
    long Rate() const { return encoding_.rate; }
    int Channels() const { return channels_; }
    // -1 when the stream does not tell.
    int LengthMs() const;
    // The output samples the whole song plays, in the output's rate.
    long long LengthSamples() const { return cuts_.length; }
    // What the song would play measured by another walk of the same file (one
    // that went on further), without touching the decoder.
    long long LengthSamplesOf(const FrameWalk& walk) const { return in_mp3::LengthSamplesOf(walk, encoding_); }
    int LengthMsOf(const FrameWalk& walk) const { return in_mp3::LengthMsOf(walk, encoding_); }
    // Fixed once open: a copy answers length questions on another thread.
    const Encoding& GetEncoding() const { return encoding_; }
    // The title from the ID3v2 or ID3v1 tag, else the file's name without
    // folder and extension. UTF-8.
    std::string Title() const;
    // The ReplayGain fields of the ID3v2 tag's TXXX frames, and where those
    // leave one out, of an APEv2 tag at the file's end.
    GainTags ReplayGainTags() const;
    // The nominal rate for CBR and ABR, the average of the audio frames for VBR.
    int BitrateKbps() const;
    const std::shared_ptr<const FrameWalk>& Walk() const { return walk_; }

    // Plays on with a walk that went further than the one playing, from
    // output sample `sample`: the decoder reopened over it. Returns what
    // Seek returns.
    long long Adopt(std::shared_ptr<const FrameWalk> walk, long long sample);

    // Puts the decoder at output sample `sample` (clamped to the song). Returns
    // how many decoded samples the caller must still drop to get there (0 in
    // a file of one rate, where libmpg123 lands on the sample), or -1 when the
    // decoder could not seek.
    long long Seek(long long sample);

private:
    bool OpenStream();
    void SetIndex();
    // The output sample at which frame k starts, before the gapless cuts.
    double FrameStart(std::size_t k) const;

    struct Stream;
    mpg123_handle* handle_ = nullptr;
    std::unique_ptr<Stream> stream_;
    std::string path_;
    Encoding encoding_;  // its rate is the output's
    int channels_ = 0;
    std::shared_ptr<const FrameWalk> walk_;
    Cuts cuts_;
};

// The name part of a path, without its extension.
std::string FileTitle(const std::string& path);

}  // namespace in_mp3
