// One player slot as the console acts on it. The buttons, the keys, drops,
// the playlist, the crossfades, Loop and the end of a song all go through
// here, so that the slot's rules hold whichever way it is acted on: a song
// plays at the slot's own volume from its first sample, an end message
// posted for an earlier song is forgotten, a volume set is heard at once
// (at the fade's level while the slot fades), and a new song is never part
// of a fade started for the one before (each load is a new generation).
// The displays are the window's: the slot has no widgets.
#pragma once

#include <QString>

#include <cstdint>
#include <string>

#include "CrossfadeEngine.h"
#include "Platform.h"
#include "WinampIOPlugins.h"

// The plug-ins' own dialogs a slot's copies show (their Config and About).
enum class TPluginDialog { InConfig, InAbout, OutConfig, OutAbout };

class TSlot {
public:
    // Slot N of the channel table, whose fades Fades keeps; the end of its
    // songs comes to Panel, the window's handle for its panel.
    void Attach(TPlayerNumber N, TCrossfadeEngine* Fades, HWND Panel);

    TPlayerNumber Number() const { return n_; }
    // Bumped at every load, successful or not.
    std::uint64_t Generation() const { return generation_; }
    TPlayer& Player() const;
    bool Loaded() const;
    // Loaded with a song opened.
    bool HasSong() const;
    // Loaded and its song opened or playing, not stopped since.
    bool Running() const;
    bool Paused() const;
    // Its output still plays what it was given.
    bool Sounding() const;

    // Gives the slot its plug-in copies and opens File in it at Volume.
    // Empty on success; otherwise why ("cannot play a.mp3: …", "cannot load
    // in_mp3.dll: …"), and the slot is left without a song.
    QString Load(const std::string& InPath, const std::string& OutPath, const std::string& TempDir,
                 const QString& File, std::uint8_t Volume);
    // Unloads the slot's plug-ins (its song is kept as its file name).
    void Unload();
    // Plays the song from its start at the slot's own volume, out of any fade.
    bool Play();
    // Stops the song, out of any fade.
    void Stop();
    // At its end: starts the song again at the level it stands at, or
    // (Ended) lets it go, stopped.
    bool PlayAgain();
    void Ended();
    void Pause();
    void UnPause();
    void Seek(int Ms);
    // The slot's own volume, heard at once (its fade's level of it while it
    // fades) and kept for its next Play.
    void SetVolume(std::uint8_t Volume);
    std::uint8_t Volume() const;

    // Its part in the fades.
    bool InFade() const;
    bool Falling() const;
    // Starts its part: from where it stands, or From when in no fade, to To.
    void FadeTo(double From, double To, int Ms, std::int64_t NowMs);
    // Applies one step of the engine's; true when it stopped the song.
    // Steps of an earlier load of the slot do nothing.
    bool Apply(const TFadeStep& Step);

    // Loop: a song that loops without a seam when the slot's input plug-in
    // can (our decoder's own extension, found by name in each copy loaded);
    // otherwise the window starts it again at its end. Kept across loads.
    void SetLoop(bool On);
    // Whether the slot's song loops by itself, with no end to catch.
    bool LoopsItself() const;
    // Where the song playing stands, in ms: the output's time, or the pass's
    // time in a song that loops by itself.
    int SongTime() const;

    // Its plug-in copy shows its dialog, owned by Parent; false for a slot
    // without a song. Returns when the dialog is closed: meanwhile the event
    // loop runs on (the monitor, the other slots, the fades).
    bool ShowPluginDialog(TPluginDialog Which, HWND Parent);

    // Drops the end-of-song messages that are still waiting in the queue.
    void ForgetEnds();
    // "cannot play song.mp3", with the reason the slot's last Play gave.
    QString CannotPlayText() const;

private:
    TPlayerNumber n_ = 0;
    TCrossfadeEngine* fades_ = nullptr;
    HWND panel_ = nullptr;
    std::uint64_t generation_ = 0;
    bool loop_ = false;
    SetLoopProc setLoop_ = nullptr;  // of the copy loaded, when it has one
};
