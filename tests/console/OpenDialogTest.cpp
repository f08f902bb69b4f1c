// The console's open dialog: set up for existing MP3 files, filled by tests
// through its seam.
#include <QFileDialog>
#include <QListView>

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
    auto dialog = form->OpenDialog1.CreateDialog(form.get());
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

    auto dialog = form->OpenDialog1.CreateDialog(form.get());
    auto* view = dialog->findChild<QListView*>("listView");
    ASSERT_NE(view, nullptr);
    dialog->setDirectory(QString::fromStdString(folder.string()));

    // The folder is read in the background, a batch at a time.
    const auto listed = [&] {
        QStringList names;
        const QModelIndex root = view->rootIndex();
        for (int row = 0; row < view->model()->rowCount(root); ++row)
            names << view->model()->index(row, 0, root).data().toString();
        names.sort();
        return names;
    };
    const QStringList expected{"a.MP3", "b.mp3", "c.Mp3"};
    EXPECT_TRUE(WaitUntil([&] { return listed() == expected; }));
    EXPECT_EQ(listed(), expected);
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
