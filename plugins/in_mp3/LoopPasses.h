// The passes of a song that loops without a seam: at the end of a pass the
// decode thread goes on with the song's first sample, and the output's time
// runs on across the join. What the host is told is the song's own time: the
// output's time less where the pass being heard began.
//
// Times are the output's (GetWrittenTime at a join, GetOutputTime heard). The
// decode thread adds joins and resets; the GUI thread asks for the song's
// time; one mutex, held for a few instructions.
#pragma once

#include <algorithm>
#include <deque>
#include <mutex>
#include <optional>

namespace in_mp3 {

class LoopPasses {
public:
    // A pass ended at output time `writtenMs`: the next begins there.
    void Joined(int writtenMs) {
        std::lock_guard lock(mutex_);
        pending_.push_back(writtenMs);
    }

    // The output's time was set anew (a new song, a seek, a cut): it is the
    // song's own again, the pass heard starts at 0.
    void Reset() {
        std::lock_guard lock(mutex_);
        pending_.clear();
        start_ = 0;
    }

    // Joins written but not heard yet are forgotten (the output's queue past
    // the first of them is dropped); the pass heard keeps its start.
    void ForgetPending() {
        std::lock_guard lock(mutex_);
        pending_.clear();
    }

    // The song's time heard at output time `heardMs`.
    int SongTime(int heardMs) {
        std::lock_guard lock(mutex_);
        Pass(heardMs);
        return std::max(heardMs - start_, 0);
    }

    bool AnyPending() {
        std::lock_guard lock(mutex_);
        return !pending_.empty();
    }

    // The first join that the output has been given but not played yet.
    std::optional<int> NextJoin(int heardMs) {
        std::lock_guard lock(mutex_);
        Pass(heardMs);
        if (pending_.empty()) return std::nullopt;
        return pending_.front();
    }

private:
    void Pass(int heardMs) {
        while (!pending_.empty() && pending_.front() <= heardMs) {
            start_ = pending_.front();
            pending_.pop_front();
        }
    }

    std::mutex mutex_;
    std::deque<int> pending_;
    int start_ = 0;
};

}  // namespace in_mp3
