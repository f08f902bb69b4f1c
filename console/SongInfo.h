// Titles and lengths of songs for the playlist, read by the input plug-in on
// a thread of its own, so that the window goes on answering while long or
// slow files are measured.
#pragma once

#include <QObject>
#include <QString>

#include <cstdint>
#include <memory>
#include <string>

// What the input plug-in says of one file.
struct TSongInfo {
    QString Title;        // the song's title (its ID3 title), else the file's name
    int LengthMs = -1;    // as the plug-in measures it; -1 when refused
    QString Refusal;      // why the plug-in cannot play the file; empty when it can
};

// Whether File is named as an MP3 song (".mp3" in any case), as the open
// dialog's filter shows them: only those are given to the plug-ins.
bool IsMp3File(const QString& File);
// Why a file not so named is refused.
inline const QString kNotAnMp3File = QStringLiteral("not an MP3 file");

// The plug-in's answer for File, taken as the playlist shows it: a title
// that only repeats the file's name becomes the name with its extension, and
// a refused file gets the reason (no such file, not a file, not an MP3 song).
TSongInfo SongInfoFrom(const QString& File, const std::string& PluginTitle, int LengthMs);

// The playlist's folder beside the slots' Player1 ... Player8 in the private
// temporary directory: the measurer's copy of the input plug-in.
inline const std::string kPlayListFolder = "PlayList";

// Measures songs one after another on a worker thread with its own instance
// of the input plug-in: a private copy, in the PlayList folder, of the one
// in Plugins/ beside the executable from which the slots' copies are made.
// It is copied and loaded under the same rules as those copies and is never
// a slot's copy, so the worker shares no state with a slot's decoder.
// Results come back on the thread that owns this object, in the order asked.
class TSongMeasurer : public QObject {
    Q_OBJECT
public:
    // PluginPath: the input plug-in to copy, by absolute path; TempDir: the
    // program's private temporary directory (with its trailing separator).
    TSongMeasurer(std::string PluginPath, std::string TempDir, QObject* parent = nullptr);
    // Drops what is still queued and returns at once: a file being measured
    // (a slow or huge one) is left to the worker, which then lets the
    // plug-in go and ends on its own.
    ~TSongMeasurer() override;

    // Queues File; Measured(Id, ...) follows.
    void Measure(std::uint64_t Id, const QString& File);

signals:
    void Measured(std::uint64_t Id, const TSongInfo& Info);

public:
    // What it shares with its worker (SongInfo.cpp).
    struct TShared;

    // Whether a worker of any measurer, let go by its owner, is still inside
    // the plug-in: the program then ends without running the destructors of
    // what that worker still runs in.
    static bool AnyWorkerLeft();

private:
    std::shared_ptr<TShared> shared_;
};
