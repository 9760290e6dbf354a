// Files from a card, a download or a client are hostile: what a file holds never picks the code
// that reads it in the main process.
#include "browser/workspace.h"
#include "imaging/image_reader.h"
#include "imaging/imaging_tasks.h"
#include "shell/settings.h"
#include "tests/support/fixtures.h"

#include <QDir>
#include <QFile>
#include <QImage>
#include <QLabel>
#include <QTemporaryDir>
#include <QTextDocument>
#include <gtest/gtest.h>

namespace {

// This binary is also the decode workers' executable.
const bool tasks_registered = (tsm::register_imaging_pool_tasks(), true);

::testing::Environment* const isolated_home
    = ::testing::AddGlobalTestEnvironment(new tsm::test::IsolatedHome(QStringLiteral("tsm-hostile-folder-test")));

// Where the main process reads a photo itself, the extension names the decoder: a drawing named
// .jpg, a drawing and a name with loader options after its extension are refused, not rendered.
TEST(HostileFolder, TheMainProcessReadsOnlyWhatTheExtensionNames)
{
    ASSERT_TRUE(tasks_registered);
    tsm::application_settings()->clear();
    QTemporaryDir dir;
    const QDir folder(dir.path());
    const QByteArray drawing = R"(<svg xmlns="http://www.w3.org/2000/svg" width="64" height="64">)"
                               R"(<rect width="64" height="64" fill="red"/></svg>)";
    for (const QString& name : { "vector.jpg", "drawing.svg", "<img src=vector.jpg>.jpg" })
        tsm::test::write_file(folder.filePath(name), drawing);
    QImage photo(32, 24, QImage::Format_RGB888);
    photo.fill(Qt::blue);
    ASSERT_TRUE(photo.save(folder.filePath("photo.png")));
    ASSERT_TRUE(QFile::copy(folder.filePath("photo.png"), folder.filePath("photo.png[fail_on=none]")));

    EXPECT_EQ(tsm::image_format_for("/a/B.JPG"), "jpeg");
    EXPECT_EQ(tsm::image_format_for("/a/b.tiff"), "tiff");
    EXPECT_TRUE(tsm::image_format_for("/a/b.svg").isEmpty());
    EXPECT_TRUE(tsm::image_format_for("/a/photo.png[fail_on=none]").isEmpty());

    auto workspace = std::make_unique<tsm::Workspace>(dir.path());
    workspace->resize(800, 600);
    workspace->show();
    for (const QString& name : { "vector.jpg", "drawing.svg", "photo.png[fail_on=none]", "<img src=vector.jpg>.jpg" }) {
        workspace->open_full(folder.filePath(name));
        EXPECT_TRUE(workspace->photo_label->pixmap().isNull()) << name.toStdString();
        EXPECT_EQ(workspace->photo_label->text(), name);
    }
    // A name that looks like markup is shown as the name, not rendered.
    ASSERT_TRUE(Qt::mightBeRichText(workspace->photo_label->text()));
    EXPECT_EQ(workspace->photo_label->textFormat(), Qt::PlainText);
    EXPECT_EQ(workspace->status_label->textFormat(), Qt::PlainText);
    workspace->open_full(folder.filePath("photo.png"));
    EXPECT_FALSE(workspace->photo_label->pixmap().isNull());
    workspace->begin_shutdown();
}

} // namespace
