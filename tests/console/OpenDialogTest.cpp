// The console's open dialog: set up for existing MP3 files, filled by tests
// through its seam.
#include <QApplication>
#include <QDialogButtonBox>
#include <QPushButton>
#include <QFileDialog>
#include <QFileInfo>
#include <QFileSystemModel>
#include <QLineEdit>
#include <QListView>
#include <QSettings>
#include <QStandardPaths>
#include <QTest>
#include <QTimer>

#include <fstream>

#include "ConsoleTestSupport.h"

namespace {

class OpenDialogTest : public ConsoleFixture {
protected:
    void SetUp() override {
        ConsoleFixture::SetUp();
        Start();
    }
};

// The names a dialog's file list shows, sorted.
QStringList Listed(QFileDialog& dialog) {
    auto* view = dialog.findChild<QListView*>("listView");
    QStringList names;
    const QModelIndex root = view->rootIndex();
    for (int row = 0; row < view->model()->rowCount(root); ++row)
        names << view->model()->index(row, 0, root).data().toString();
    names.sort();
    return names;
}

}  // namespace

TEST(QtNameFilters, TranslatesDescriptionPatternPairs) {
    const std::pair<QString, QStringList> cases[] = {
        {"MP3 Files (*.MP3)|*.MP3", {"MP3 Files (*.MP3)"}},
        {"Songs|*.mp3;*.ogg|All files (*.*)|*.*", {"Songs (*.mp3 *.ogg)", "All files (*.*)"}},
        {"", {}},
    };
    for (const auto& [filter, expected] : cases) EXPECT_EQ(QtNameFilters(filter), expected) << filter.toStdString();
}

TEST_F(OpenDialogTest, AsksForOneExistingMp3File) {
    auto dialog = form->OpenDialog1.MakeDialog(form.get());
    EXPECT_EQ(dialog->nameFilters(), QStringList{"MP3 Files (*.MP3)"});
    EXPECT_EQ(dialog->defaultSuffix(), "mp3");
    EXPECT_EQ(dialog->fileMode(), QFileDialog::ExistingFile);
    EXPECT_EQ(dialog->acceptMode(), QFileDialog::AcceptOpen);
    EXPECT_TRUE(dialog->testOption(QFileDialog::DontUseNativeDialog));
    EXPECT_TRUE(dialog->isSizeGripEnabled());
}

TEST_F(OpenDialogTest, ListsMp3FilesInAnyCaseOfTheExtension) {
    const std::filesystem::path folder = TestTmpDir() / "songs";
    std::filesystem::create_directory(folder);
    for (const char* name : {"a.MP3", "b.mp3", "c.Mp3", "d.txt", "e.mp3.txt", "fmp3"})
        std::ofstream(folder / name) << "x";

    auto dialog = form->OpenDialog1.MakeDialog(form.get());
    auto* view = dialog->findChild<QListView*>("listView");
    ASSERT_NE(view, nullptr);
    dialog->setDirectory(QString::fromStdString(folder.string()));

    // The folder is read in the background, a batch at a time.
    const QStringList expected{"a.MP3", "b.mp3", "c.Mp3"};
    EXPECT_TRUE(WaitUntil([&] { return Listed(*dialog) == expected; }));
    EXPECT_EQ(Listed(*dialog), expected);
}

TEST_F(OpenDialogTest, TakesThePickedFileAndKeepsTheLastOneOnCancel) {
    TOpenDialog& dialog = form->OpenDialog1;
    dialog.Prompt = [](QFileDialog&) { return std::optional<QString>("/music/a.MP3"); };
    EXPECT_TRUE(dialog.Execute(form.get()));
    EXPECT_EQ(dialog.FileName, "/music/a.MP3");

    dialog.Prompt = [](QFileDialog&) { return std::optional<QString>(); };
    EXPECT_FALSE(dialog.Execute(form.get()));
    EXPECT_EQ(dialog.FileName, "/music/a.MP3");
}

#if defined(_WIN32)
namespace {
// What the registry holds of Qt's dialogs' settings, shared by every Qt
// program of the user's: looked at, never changed by the test.
QStringList QtDialogSettings() {
    QSettings settings(QSettings::NativeFormat, QSettings::UserScope, "QtProject");
    QStringList lines;
    if (!settings.childGroups().contains("FileDialog")) return lines;
    settings.beginGroup("FileDialog");
    for (const QString& key : settings.allKeys())
        lines << key + '=' + settings.value(key).toString() + settings.value(key).toStringList().join(',');
    return lines;
}
}  // namespace
#endif

TEST_F(OpenDialogTest, UsingTheDialogLeavesNoSettingsFile) {
    // Qt's dialog would write QtProject.conf into the user's configuration
    // folder (for these tests one of their own, from XDG_CONFIG_HOME).
    namespace fs = std::filesystem;
    const fs::path config =
        QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation).toStdString();
    const fs::path conf = config / "QtProject.conf";
    const auto state = [&] {
        QStringList names;
        std::error_code ec;
        for (const auto& entry : fs::directory_iterator(config, ec))
            names << QString::fromStdString(entry.path().filename().string());
        names.sort();
        if (fs::exists(conf, ec))
            names << QString::number(fs::last_write_time(conf, ec).time_since_epoch().count());
        return names;
    };
    const QStringList before = state();
#if defined(_WIN32)
    const QStringList registryBefore = QtDialogSettings();
#endif

    const fs::path folder = TestTmpDir() / "songs";
    fs::create_directory(folder);
    std::ofstream(folder / "a.mp3") << "x";
    const QString song = QString::fromStdString((folder / "a.mp3").string());

    // The user goes to the folder, picks the song and opens it, in the
    // dialog's own loop; the dialog is destroyed with the console.
    bool shown = false;
    QTimer::singleShot(0, form.get(), [&] {
        auto* shownDialog = qobject_cast<QFileDialog*>(QApplication::activeModalWidget());
        ASSERT_NE(shownDialog, nullptr);
        shown = true;
        shownDialog->setDirectory(QString::fromStdString(folder.string()));
        shownDialog->selectFile(song);
        auto* buttons = shownDialog->findChild<QDialogButtonBox*>();
        ASSERT_NE(buttons, nullptr);
        buttons->button(QDialogButtonBox::Open)->click();
    });
    QTimer::singleShot(10000, form.get(), [] {
        if (QWidget* modal = QApplication::activeModalWidget()) modal->close();
    });
    TOpenDialog& dialog = form->OpenDialog1;
    EXPECT_TRUE(dialog.Execute(form.get()));
    EXPECT_TRUE(shown);
    EXPECT_EQ(dialog.FileName, song);
    form.reset();
    MainForm = nullptr;

    EXPECT_EQ(state(), before);
    EXPECT_FALSE(fs::exists(conf));
    // Nor anywhere else Qt keeps the settings of its dialogs.
    EXPECT_FALSE(QFileInfo::exists(QSettings(QSettings::UserScope, "QtProject").fileName()));
#if defined(_WIN32)
    EXPECT_EQ(QtDialogSettings(), registryBefore);  // nor in the registry
#endif
}

TEST_F(OpenDialogTest, OneDialogServesEveryUseAndAClearedNameLeavesItsFieldEmpty) {
    const std::filesystem::path song = TestTmpDir() / "a.MP3";
    std::ofstream(song) << "x";
    TOpenDialog& dialog = form->OpenDialog1;
    std::vector<QFileDialog*> shown;
    QStringList fields;
    dialog.Prompt = [&](QFileDialog& d) {
        shown.push_back(&d);
        fields << d.findChild<QLineEdit*>("fileNameEdit")->text();
        return std::optional<QString>(QString::fromStdString(song.string()));
    };
    EXPECT_TRUE(dialog.Execute(form.get()));
    EXPECT_TRUE(dialog.Execute(form.get()));  // starts at the file picked last
    dialog.FileName.clear();
    EXPECT_TRUE(dialog.Execute(form.get()));
    ASSERT_EQ(shown.size(), 3u);
    EXPECT_EQ(shown[1], shown[0]);
    EXPECT_EQ(shown[2], shown[0]);
    EXPECT_EQ(fields, QStringList({"", "a.MP3", ""}));
}

// Between uses the kept dialog watches no folder: a change there is not even
// read. Opened again, it shows the folder as it is then, and follows it while
// it is open.
TEST_F(OpenDialogTest, AHiddenDialogWatchesNothingAndOpensOnTheFolderAsItIsThen) {
    const std::filesystem::path folder = TestTmpDir() / "songs";
    std::filesystem::create_directory(folder);
    std::ofstream(folder / "a.mp3") << "x";
    const QString first = QString::fromStdString((folder / "a.mp3").string());

    TOpenDialog& dialog = form->OpenDialog1;
    dialog.FileName = first;
    QFileDialog* kept = nullptr;
    dialog.Prompt = [&](QFileDialog& d) {
        kept = &d;
        EXPECT_TRUE(WaitUntil([&] { return Listed(d) == QStringList{"a.mp3"}; }));
        return std::optional<QString>(first);
    };
    ASSERT_TRUE(dialog.Execute(form.get()));
    ASSERT_NE(kept, nullptr);
    auto* model = kept->findChild<QFileSystemModel*>();
    ASSERT_NE(model, nullptr);
    EXPECT_TRUE(model->testOption(QFileSystemModel::DontWatchForChanges));

    // Rows the folder gains (the dialog's first reading of other folders may
    // still be arriving).
    int inserted = 0, changes = 0;
    const QFileInfo songs(QString::fromStdString(folder.string()));
    QObject::connect(model, &QAbstractItemModel::rowsInserted, [&](const QModelIndex& parent) {
        ++changes;
        inserted += QFileInfo(model->filePath(parent)) == songs;
    });
    QObject::connect(model, &QAbstractItemModel::dataChanged, [&] { ++changes; });
    // What the dialog read while it was shown settles first (on a busy
    // machine its reader thread may still be at it): a quiet 300 ms.
    for (int waited = 0, seen = -1; seen != changes && waited < 5000; waited += 300) {
        seen = changes;
        QTest::qWait(300);
    }
    inserted = 0;
    std::ofstream(folder / "b.mp3") << "x";
    QTest::qWait(300);
    EXPECT_EQ(inserted, 0);

    dialog.Prompt = [&](QFileDialog& d) {
        EXPECT_FALSE(model->testOption(QFileSystemModel::DontWatchForChanges));
        EXPECT_TRUE(WaitUntil([&] { return Listed(d) == QStringList({"a.mp3", "b.mp3"}); }));
        EXPECT_EQ(QFileInfo(d.directory().absolutePath()), QFileInfo(QString::fromStdString(folder.string())));
        EXPECT_EQ(d.findChild<QLineEdit*>("fileNameEdit")->text(), "a.mp3");
        std::ofstream(folder / "c.mp3") << "x";
        EXPECT_TRUE(WaitUntil([&] { return Listed(d) == QStringList({"a.mp3", "b.mp3", "c.mp3"}); }));
        return std::optional<QString>(first);
    };
    EXPECT_TRUE(dialog.Execute(form.get()));
    EXPECT_TRUE(model->testOption(QFileSystemModel::DontWatchForChanges));
}
