#include "SongInfo.h"

#include <QFile>
#include <QFileInfo>

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include "Platform.h"
#include "WinampIOPlugins.h"

namespace {

#if defined(_WIN32)
constexpr char kSeparator = '\\';
#else
constexpr char kSeparator = '/';
#endif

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

// What the measurer and its worker share; the worker holds it until it ends,
// also after the measurer is gone.
struct TSongMeasurer::TShared {
    std::string pluginPath, tempDir;
    std::mutex mutex;
    std::condition_variable wake, ended;
    std::deque<std::pair<std::uint64_t, QString>> queue;
    bool stop = false;
    bool finished = false;
    TSongMeasurer* owner = nullptr;  // null once the measurer is gone
};

namespace {

// Loads the plug-in for measuring: the playlist's own copy of it. Null,
// with why, when it cannot.
In_Module* LoadMeasuringPlugin(const std::string& source, const std::string& tempDir, HMODULE& dll,
                               GetInModuleProc& getModule, std::string& why) {
    // An empty one (the temporary directory was refused) or a relative one
    // would name a folder in whatever folder the program started in.
    if (!std::filesystem::path(tempDir).is_absolute()) {
        why = "no private temporary folder for the plug-ins";
        return nullptr;
    }
    const std::string folder = tempDir + kPlayListFolder + kSeparator;
    std::error_code ignored;
    if (!std::filesystem::is_directory(folder, ignored)) std::filesystem::create_directory(folder, ignored);
    const std::string copy = PrivatePluginCopy(source, folder);
    In_Module* module = nullptr;
    if (platform::IsTrustedCopy(copy) && LoadInPlugin(copy, dll, getModule)) module = getModule();
    if (module) return module;
    why = "cannot load " + FileNamePart(source).toStdString() + ": " +
          (getModule ? std::string("it gives no module record") : platform::LastLoadError());
    FreeInPlugin(dll, getModule);
    return nullptr;
}

// Workers not yet ended, left by their owners or not.
std::atomic<int> workers{0};

void Run(const std::shared_ptr<TSongMeasurer::TShared>& shared) {
    struct Count {
        Count() { workers.fetch_add(1); }
        ~Count() { workers.fetch_sub(1); }
    } count;
    HMODULE dll = nullptr;
    GetInModuleProc getModule = nullptr;
    In_Module* module = nullptr;
    std::string loadError;

    for (;;) {
        std::pair<std::uint64_t, QString> job;
        {
            std::unique_lock lock(shared->mutex);
            shared->wake.wait(lock, [&] { return shared->stop || !shared->queue.empty(); });
            if (shared->stop) break;
            job = std::move(shared->queue.front());
            shared->queue.pop_front();
        }
        // Loaded when first needed, and kept while the program runs: the
        // next files are measured without loading it again.
        if (!module) {
            module = LoadMeasuringPlugin(shared->pluginPath, shared->tempDir, dll, getModule, loadError);
            if (module) {
                module->hMainWindow = nullptr;  // it never plays here: no end to announce
                module->hDllInstance = dll;
                module->Init();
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
        // Under the lock: a measurer going away waits for no answer, and
        // none is posted to it once it has gone (Qt drops what was posted
        // to an object when it is deleted).
        std::lock_guard lock(shared->mutex);
        if (shared->stop) break;
        TSongMeasurer* owner = shared->owner;
        QMetaObject::invokeMethod(
            owner, [owner, id = job.first, info] { emit owner->Measured(id, info); }, Qt::QueuedConnection);
    }

    if (module) module->Quit();
    FreeInPlugin(dll, getModule);
    std::lock_guard lock(shared->mutex);
    shared->finished = true;
    shared->ended.notify_all();
}

}  // namespace

TSongMeasurer::TSongMeasurer(std::string PluginPath, std::string TempDir, QObject* parent)
    : QObject(parent), shared_(std::make_shared<TShared>()) {
    shared_->pluginPath = std::move(PluginPath);
    shared_->tempDir = std::move(TempDir);
    shared_->owner = this;
    std::thread([shared = shared_] { Run(shared); }).detach();
}

TSongMeasurer::~TSongMeasurer() {
    std::unique_lock lock(shared_->mutex);
    shared_->stop = true;
    shared_->owner = nullptr;
    shared_->queue.clear();
    shared_->wake.notify_all();
    // An idle worker lets the plug-in go at once; one inside a slow file is
    // not waited for.
    shared_->ended.wait_for(lock, std::chrono::milliseconds(200), [&] { return shared_->finished; });
}

bool TSongMeasurer::AnyWorkerLeft() { return workers.load() > 0; }

void TSongMeasurer::Measure(std::uint64_t Id, const QString& File) {
    {
        std::lock_guard lock(shared_->mutex);
        shared_->queue.emplace_back(Id, File);
    }
    shared_->wake.notify_all();
}
