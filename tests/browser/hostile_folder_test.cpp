// A folder from a card, a download or a client holds whatever it holds: damaged photos, a pipe,
// a link loop, a folder with a photo's name, a decompression bomb, a header that claims 65,500 x
// 65,500 pixels, empty files, drawings named like photos. The tab opens it without crashing or
// hanging, shows what decodes, logs each file that does not in one line, and what a file holds
// never picks the code that reads it in the main process.
#include "browser/photo_grid.h"
#include "browser/workspace.h"
#include "imaging/image_reader.h"
#include "imaging/imaging_tasks.h"
#include "imaging/metadata_pipeline.h"
#include "shell/constants.h"
#include "shell/error_log.h"
#include "shell/settings.h"
#include "tests/support/fixtures.h"
#include "viewer/full_view.h"

#include <QDir>
#include <QFile>
#include <QImage>
#include <QLabel>
#include <QTemporaryDir>
#include <QTest>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <zlib.h>

namespace {

// This binary is also the decode workers' executable.
const bool tasks_registered = (tsm::register_imaging_pool_tasks(), tsm::register_metadata_pool_tasks(), true);

::testing::Environment* const isolated_home
    = ::testing::AddGlobalTestEnvironment(new tsm::test::IsolatedHome(QStringLiteral("tsm-hostile-folder-test")));

QByteArray big_endian(quint32 value)
{
    const char bytes[4] = { char(value >> 24), char(value >> 16), char(value >> 8), char(value) };
    return QByteArray(bytes, 4);
}

QByteArray png_chunk(const char* type, const QByteArray& data)
{
    const QByteArray typed = QByteArray(type) + data;
    const auto crc = quint32(crc32(0, reinterpret_cast<const Bytef*>(typed.constData()), uInt(typed.size())));
    return big_endian(quint32(data.size())) + typed + big_endian(crc);
}

// A grey PNG of side x side pixels whose rows are all zero: a few hundred KB on disk, hundreds of
// megabytes once decoded. Deflated row by row, so the test never holds the pixels.
QByteArray decompression_bomb_png(int side)
{
    z_stream stream {};
    deflateInit(&stream, Z_BEST_COMPRESSION);
    const QByteArray row(side + 1, '\0'); // filter byte and pixels
    QByteArray compressed;
    QByteArray out(1 << 16, Qt::Uninitialized);
    for (int y = 0; y <= side; ++y) {
        const bool last = y == side;
        stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(row.constData()));
        stream.avail_in = last ? 0 : uInt(row.size());
        do {
            stream.next_out = reinterpret_cast<Bytef*>(out.data());
            stream.avail_out = uInt(out.size());
            deflate(&stream, last ? Z_FINISH : Z_NO_FLUSH);
            compressed.append(out.constData(), out.size() - qsizetype(stream.avail_out));
        } while (stream.avail_out == 0);
    }
    deflateEnd(&stream);
    const QByteArray header = big_endian(quint32(side)) + big_endian(quint32(side)) + QByteArray("\x08\x00\x00\x00\x00", 5);
    return QByteArray("\x89PNG\r\n\x1a\n", 8) + png_chunk("IHDR", header) + png_chunk("IDAT", compressed)
        + png_chunk("IEND", {});
}

// The start of a baseline JPEG that claims 65,500 x 65,500 pixels and then ends.
QByteArray oversized_jpeg_header()
{
    QByteArray jpeg("\xff\xd8", 2);
    const QByteArray frame = QByteArray("\x08", 1) + QByteArray("\xff\xdc\xff\xdc", 4) + QByteArray("\x01\x01\x11\x00", 4);
    jpeg += QByteArray("\xff\xc0", 2) + big_endian(quint32(frame.size() + 2)).right(2) + frame;
    return jpeg + QByteArray(64, '\0') + QByteArray("\xff\xd9", 2);
}

QByteArray head_of(const QString& sample, qsizetype bytes)
{
    QFile file(tsm::test::sample(sample));
    EXPECT_TRUE(file.open(QIODevice::ReadOnly)) << sample.toStdString();
    return file.read(bytes);
}

bool finished(const tsm::Workspace& workspace, const QStringList& names)
{
    for (const QString& name : names) {
        if (!workspace.feed.preview_finished_paths.contains(tsm::MediaValue(QDir(workspace.current_dir).filePath(name))))
            return false;
    }
    return true;
}

TEST(HostileFolder, OpensWithoutCrashOrHangAndLogsEachBadFileOnce)
{
    ASSERT_TRUE(tasks_registered);
    tsm::install_error_logging();
    tsm::application_settings()->clear();
    QTemporaryDir dir;
    const QDir folder(dir.path());
    const auto write = [&](const QString& name, const QByteArray& bytes) { tsm::test::write_file(folder.filePath(name), bytes); };

    const QStringList good { "good.jpg", "good.png" };
    QFile::copy(tsm::test::sample("jpeg/camera/photoprism_rot180.jpg"), folder.filePath("good.jpg"));
    QFile::copy(tsm::test::sample("png/photoprism_orient6.png"), folder.filePath("good.png"));
    const QStringList bad { "cut.jpg", "cut.CR3", "cut.webp", "noise.tif", "claims-65500.jpg", "empty.jpg",
        "empty.CR3", "empty.png" };
    write("cut.jpg", head_of("jpeg/orientation/Landscape_3.jpg", 3000));
    write("cut.CR3", head_of("raw/Canon_EOS_R6_pruned.CR3", 40000));
    write("cut.webp", head_of("webp/photoprism_norway.webp", 500));
    write("noise.tif", QByteArray("II*\0", 4) + QByteArray(4000, '\x5a'));
    write("claims-65500.jpg", oversized_jpeg_header());
    for (const QString& empty : { "empty.jpg", "empty.CR3", "empty.png" })
        write(empty, {});
    write("bomb.png", decompression_bomb_png(20000));
    ASSERT_EQ(::mkfifo(QFile::encodeName(folder.filePath("pipe.jpg")).constData(), 0600), 0);
    ASSERT_TRUE(QFile::link(folder.filePath("loop-b.jpg"), folder.filePath("loop-a.jpg")));
    ASSERT_TRUE(QFile::link(folder.filePath("loop-a.jpg"), folder.filePath("loop-b.jpg")));
    ASSERT_TRUE(folder.mkdir("folder.jpg"));

    auto workspace = std::make_unique<tsm::Workspace>(dir.path());
    workspace->resize(1200, 800);
    workspace->show();
    workspace->set_workspace_active(true);
    const QStringList files = good + bad + QStringList { "bomb.png" };
    ASSERT_TRUE(QTest::qWaitFor([&] { return workspace->cache_ready && finished(*workspace, files); }, 60000));

    // The pipe, the link loop and the folder are no photos: only the folder gets a card.
    EXPECT_EQ(workspace->grid->count(), files.size() + 1);
    for (const QString& name : good) {
        const QListWidgetItem* item = workspace->items_by_path.at(tsm::MediaValue(folder.filePath(name)));
        EXPECT_FALSE(item->data(tsm::PREVIEW_ROLE).value<QImage>().isNull()) << name.toStdString();
    }
    workspace->begin_shutdown();
    workspace.reset();

    // One failure line for each file that does not decode; the others are not mentioned at all.
    const QString log = tsm::read_error_log();
    const QStringList lines = log.split('\n', Qt::SkipEmptyParts);
    for (const QString& name : bad) {
        const QString path = folder.filePath(name);
        const auto failures = std::count_if(lines.begin(), lines.end(),
            [&](const QString& line) { return line.startsWith("Не удалось") && line.contains(path); });
        EXPECT_EQ(failures, 1) << name.toStdString() << "\n" << log.toStdString();
    }
    for (const QString& name : good + QStringList { "pipe.jpg", "loop-a.jpg", "loop-b.jpg", "folder.jpg" })
        EXPECT_FALSE(log.contains(folder.filePath(name))) << name.toStdString();
}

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

    // The full view reads nothing in the main process: a photo without a frame in memory shows
    // nothing until the sandboxed decode workers answer, and only listed extensions are sent there.
    auto workspace = std::make_unique<tsm::Workspace>(dir.path());
    workspace->resize(800, 600);
    workspace->show();
    workspace->set_workspace_active(true);
    ASSERT_TRUE(QTest::qWaitFor([&] { return workspace->cache_ready; }, 30000));
    for (const QString& name :
         { "vector.jpg", "drawing.svg", "photo.png[fail_on=none]", "<img src=vector.jpg>.jpg", "photo.png" }) {
        workspace->open_full(folder.filePath(name));
        EXPECT_FALSE(workspace->full_view->has_image() && workspace->full_view->displayed_path()
                     == std::optional<tsm::MediaValue>(folder.filePath(name)))
            << name.toStdString();
    }
    // A name that looks like markup is shown as the name, not rendered.
    for (const char* label : { "overlayLabel", "fullViewError", "fullViewCounter" })
        EXPECT_EQ(workspace->full_view->findChild<QLabel*>(label)->textFormat(), Qt::PlainText) << label;
    EXPECT_EQ(workspace->status_label->textFormat(), Qt::PlainText);
    ASSERT_TRUE(QTest::qWaitFor([&] { return workspace->full_view->has_image(); }, 30000));
    EXPECT_EQ(workspace->full_view->displayed_path(), std::optional<tsm::MediaValue>(folder.filePath("photo.png")));
    workspace->begin_shutdown();
}

} // namespace
