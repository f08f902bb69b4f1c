// What the input plug-in holds of the song it plays, and which thread may
// touch what of it.
//
// Two threads share it. The GUI thread is the host's: Play and Stop, the
// questions (GetLength, GetOutputTime, GetFileInfo), the seek, pause, volume
// and equalizer calls. The decode thread is started by Play and joined by
// Stop; it decodes, feeds the output, and walks on at the end of what it has
// and before a seek. No call of the GUI thread waits on the decode thread's
// work: the GUI thread walks on only when the walk is free (try_lock), for at
// most 30 ms, and Stop waits only until the decode thread looks at `stop`
// (a walk looks every 256 frames and every block of junk).
//
// | what                                | written by                                   | read by                                 | guarded by |
// |-------------------------------------|----------------------------------------------|-----------------------------------------|------------|
// | file (the decoder and its walk)     | GUI: Play, Stop (no decode thread running)   | the decode thread alone while it runs   | the thread's start and join |
// | thread, outputOpen, title, lastWalk | GUI                                          | GUI                                     | one thread |
// | walked, encoding (copies of file's) | GUI: Play, Stop                              | GUI, for the length of a further walk   | one thread |
// | latestWalk                          | GUI: Play, Stop, walking on; decode thread: finishing a walk | both                    | walkMutex (the GUI's lock is a try_lock) |
// | lengthMs                            | GUI: Play, walking on; decode thread: finishing a walk | GUI                           | atomic |
// | stop                                | GUI: Play, Stop                              | decode thread                           | atomic, set under mutex (then `wake`) |
// | seekMs                              | GUI: SetOutputTime, Play, Stop; decode thread: a seek done (compare-exchange: a newer one stays) | both | atomic, SetOutputTime's under mutex (then `wake`) |
// | finished                            | GUI: Play; decode thread: at the song's end  | GUI: SetOutputTime                      | mutex |
// | paused                              | GUI                                          | GUI                                     | atomic |
// | eq                                  | GUI: EQSet                                   | decode thread: ApplyEqualizer; GUI: Play | eqMutex |
// | eqChanged                           | GUI: EQSet, Play                             | decode thread (takes it)                | atomic, EQSet's under mutex (then `wake`) |
// | loop, loopChanged                   | GUI: orvaloSetLoop; decode thread takes loopChanged | decode thread                    | atomic, set under mutex (then `wake`) |
// | passes (the joins of a looped song) | decode thread: a join, a seek, a cut; GUI: Play | GUI: GetOutputTime                    | its own mutex |
// | level (the song's gain)             | GUI: Play (no decode thread running); decode thread | decode thread                    | the thread's start and join |
// | the slot's gain settings            | GUI: the settings dialog                     | decode thread, GUI: Play                | LevelMatching.cpp's lock, held for a copy |
//
// The output module has locks of its own: both threads call it.
#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "FrameWalk.h"
#include "Gapless.h"
#include "LoopPasses.h"
#include "LevelMatching.h"
#include "Mp3File.h"

namespace in_mp3 {

// The equalizer as the host sets it: ten bands and a preamp, 0..63 each, 31
// flat, 0 is +12 dB and 63 is -12 dB.
struct Equalizer {
    bool on = false;
    std::array<int, 10> bands{31, 31, 31, 31, 31, 31, 31, 31, 31, 31};
    int preamp = 31;
};

struct Playback {
    // A host that unloads the plug-in without Quit must not take the process
    // down with a thread still joinable.
    ~Playback() {
        if (thread.joinable()) {
            stop = true;
            wake.notify_all();
            thread.join();
        }
    }

    std::unique_ptr<Mp3File> file;  // the decode thread's alone while it runs
    std::thread thread;
    // What the GUI thread knows of the song, set by Play before the decode
    // thread starts: whether it has a walk, and what turns one into a length.
    bool walked = false;
    Encoding encoding;
    bool outputOpen = false;
    std::string title;  // of the song Play took last
    std::atomic<int> lengthMs{-1};
    // The furthest walk of the song playing. The file may grow while it
    // plays, or its walk may have stopped at its time limit: asked for the
    // length, the GUI thread walks on over what is new (without waiting on
    // the decode thread, which may be walking on itself), and the decode
    // thread plays on with it when it reaches the end of what it has.
    std::mutex walkMutex;
    std::shared_ptr<const FrameWalk> latestWalk;
    // The last file measured (played or asked about): a replay, or Play after
    // the host asked for the length, does not walk it again.
    std::shared_ptr<const FrameWalk> lastWalk;

    std::mutex mutex;  // guards finished against a late seek request
    std::condition_variable wake;
    std::atomic<bool> stop{false};
    std::atomic<bool> finished{false};
    std::atomic<int> seekMs{-1};  // a seek the decode thread has not completed
    std::atomic<int> paused{0};

    std::mutex eqMutex;
    Equalizer eq;
    std::atomic<bool> eqChanged{false};

    // Loop without a seam (our own extension): kept from song to song.
    std::atomic<bool> loop{false};
    std::atomic<bool> loopChanged{false};
    LoopPasses passes;

    LevelMatching level;
};

}  // namespace in_mp3
