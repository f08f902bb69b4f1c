// Titles and lengths of songs for the playlist, read by the input plug-in on
// a thread of its own, so that the window goes on answering while long or
// slow files are measured.
#pragma once

#include <QObject>
#include <QString>

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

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

// Measures songs one after another on a worker thread with its own instance
// of the input plug-in: the one in Plugins/ beside the executable, from which
// the slots' copies are made. It is loaded under the same rule as those
// copies (nobody else could have written it) and is never a slot's copy, so
// the worker shares no state with a slot's decoder. Results come back on the
// thread that owns this object, in the order asked.
class TSongMeasurer : public QObject {
    Q_OBJECT
public:
    // PluginPath: the input plug-in to load, by absolute path.
    explicit TSongMeasurer(std::string PluginPath, QObject* parent = nullptr);
    // Stops after the file being measured; what is still queued is dropped.
    ~TSongMeasurer() override;

    // Queues File; Measured(Id, ...) follows.
    void Measure(std::uint64_t Id, const QString& File);

signals:
    void Measured(std::uint64_t Id, const TSongInfo& Info);

private:
    void Run();

    const std::string pluginPath_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::pair<std::uint64_t, QString>> queue_;
    bool stop_ = false;
    std::thread thread_;
};
