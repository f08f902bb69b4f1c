#include "SongInfo.h"

#include <QFile>
#include <QFileInfo>

#include <array>

#include "Platform.h"
#include "WinampIOPlugins.h"

namespace {

// What a plug-in may write into GetFileInfo's title: Winamp's hosts give
// GETFILEINFO_TITLE_LENGTH (2048) characters; ours gives room to spare.
constexpr std::size_t kTitleBuffer = 4096;

QString FileNamePart(const std::string& path) {
#if defined(_WIN32)
    const auto cut = path.find_last_of("\\/:");
#else
    const auto cut = path.find_last_of('/');
#endif
    return QString::fromStdString(cut == std::string::npos ? path : path.substr(cut + 1));
}

}  // namespace

bool IsMp3File(const QString& File) {
    return QFileInfo(File).suffix().compare(QStringLiteral("mp3"), Qt::CaseInsensitive) == 0;
}

TSongInfo SongInfoFrom(const QString& File, const std::string& PluginTitle, int LengthMs) {
    const QFileInfo file(File);
    TSongInfo info;
    // The plug-in falls back to the name without its extension, in the file
    // system's 8-bit form: shown as the name the user sees in a file manager.
    const bool onlyTheName =
        PluginTitle.empty() || QByteArray::fromStdString(PluginTitle) == QFile::encodeName(file.completeBaseName());
    info.Title = onlyTheName ? file.fileName() : QString::fromUtf8(PluginTitle);
    info.LengthMs = LengthMs < 0 ? -1 : LengthMs;
    if (LengthMs >= 0) return info;
    if (!file.exists())
        info.Refusal = QStringLiteral("no such file");
    else if (!file.isFile())
        info.Refusal = QStringLiteral("not a file");
    else if (!file.isReadable())
        info.Refusal = QStringLiteral("cannot open it");
    else
        info.Refusal = QStringLiteral("not an MP3 song");
    return info;
}

TSongMeasurer::TSongMeasurer(std::string PluginPath, QObject* parent)
    : QObject(parent), pluginPath_(std::move(PluginPath)), thread_([this] { Run(); }) {}

TSongMeasurer::~TSongMeasurer() {
    {
        std::lock_guard lock(mutex_);
        stop_ = true;
        queue_.clear();
    }
    wake_.notify_all();
    thread_.join();
}

void TSongMeasurer::Measure(std::uint64_t Id, const QString& File) {
    {
        std::lock_guard lock(mutex_);
        queue_.emplace_back(Id, File);
    }
    wake_.notify_all();
}

void TSongMeasurer::Run() {
    HMODULE dll = nullptr;
    GetInModuleProc getModule = nullptr;
    In_Module* module = nullptr;
    std::string loadError;

    for (;;) {
        std::pair<std::uint64_t, QString> job;
        {
            std::unique_lock lock(mutex_);
            wake_.wait(lock, [&] { return stop_ || !queue_.empty(); });
            if (stop_) break;
            job = std::move(queue_.front());
            queue_.pop_front();
        }
        // Loaded when first needed, and kept while the program runs: the
        // next files are measured without loading it again.
        if (!module) {
            if (platform::IsTrustedCopy(pluginPath_) && LoadInPlugin(pluginPath_, dll, getModule))
                module = getModule();
            if (module) {
                module->hMainWindow = nullptr;  // it never plays here: no end to announce
                module->hDllInstance = dll;
                module->Init();
            } else {
                loadError = "cannot load " + FileNamePart(pluginPath_).toStdString() + ": " +
                            (getModule && !module ? std::string("it gives no module record")
                                               : platform::LastLoadError());
                FreeInPlugin(dll, getModule);
            }
        }

        const QString& file = job.second;
        TSongInfo info;
        if (module) {
            std::array<char, kTitleBuffer> title{};
            int length = -1;
            const QByteArray name = QFile::encodeName(file);
            module->GetFileInfo(name.constData(), title.data(), &length);
            title.back() = '\0';
            info = SongInfoFrom(file, title.data(), length);
        } else {
            info = SongInfoFrom(file, std::string(), -1);
            info.Refusal = QString::fromLocal8Bit(loadError);
        }
        QMetaObject::invokeMethod(
            this, [this, id = job.first, info] { emit Measured(id, info); }, Qt::QueuedConnection);
    }

    if (module) module->Quit();
    FreeInPlugin(dll, getModule);
}
