/*
 * Checks that photo decoding and EXIF reading give the same results in worker processes as in the
 * calling process. Tasks are submitted by name to a process pool, their arguments and results
 * travel as QVariant values, and the answers are compared with direct calls on the same samples.
 * Workers are either this test binary, which registers its tasks before main, or the separate
 * tsmaro-decoder program. The tests also cover the ready-made card and cache forms of a thumbnail,
 * the kinds of errors that cross the process boundary, and the worker sandbox.
 */
#include "imaging/cache.h"
#include "imaging/codecs.h"
#include "imaging/exif.h"
#include "imaging/imaging_tasks.h"
#include "imaging/metadata_pipeline.h"
#include "imaging/raw_previews.h"
#include "shell/process_pool.h"
#include "tests/imaging/decode_test_support.h"
#include "tests/support/fixtures.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <optional>

namespace {

// What the worker's kernel reports about its own restrictions.
QVariant sandbox_state(const QVariant&)
{
    // "self" is whichever process runs this function, so the same code reports on the worker when
    // it is submitted to a pool.
    QFile status("/proc/self/status");
    QVariantMap state;
    if (!status.open(QIODevice::ReadOnly))
        return state;
    for (const QByteArray& line : status.readAll().split('\n')) {
        const qsizetype colon = line.indexOf(':');
        // A line such as "Seccomp:", a tab and "2" becomes the key "Seccomp" with the value "2".
        // Lines without a name before a colon, like the empty last one, are skipped.
        if (colon > 0)
            state.insert(QString::fromLatin1(line.left(colon)), QString::fromLatin1(line.mid(colon + 1).trimmed()));
    }
    return state;
}

// The test binary is its own pool worker: the tasks are known before main serves a worker.
const bool registered = (tsm::register_imaging_pool_tasks(), tsm::register_metadata_pool_tasks(),
    tsm::register_pool_task("imaging_test.sandbox_state", &sandbox_state), true);

// Blocks until the worker has answered. A failed decode surfaces here as the exception a direct
// call would throw, which the error tests below rely on.
tsm::PixelImage decode_in_worker(tsm::ProcessPool& pool, const char* task, const tsm::MediaValue& media, int size)
{
    tsm::Future<QVariant> future = pool.submit(task, tsm::decode_task_args(media, size));
    return tsm::pixel_image_from_pool(future.result(), media);
}

TEST(ImagingTasks, DecodeInAWorkerProcessAsInProcess)
{
    tsm::test::use_built_preview_bridge();
    tsm::ProcessPool pool(1, "decode_test");
    const QString cr3 = tsm::test::sample("raw/Canon_EOS_R6_pruned.CR3");
    const tsm::PixelImage card = decode_in_worker(pool, tsm::DECODE_THUMBNAIL_PIXELS_TASK, cr3, 256);
    EXPECT_EQ(QSize(card.width, card.height), QSize(256, 171));
    EXPECT_EQ(std::get<QString>(card.path), cr3);
    EXPECT_EQ(card.pixels, tsm::decode_pixels(cr3, 256).pixels);
    // The stamp of the file as it was decoded comes back too, for the folder cache's write-behind.
    EXPECT_EQ(card.source_size, QFileInfo(cr3).size());
    // The exact time depends on how the samples were put on disk, so the test asks only that one
    // is there.
    EXPECT_GT(card.source_mtime_ns, 0);
    const QString jpeg = tsm::test::sample("jpeg/camera/photoprism_rot180.jpg");
    // The size is 0 because this task returns the picture in its full dimensions.
    const tsm::PixelImage original = decode_in_worker(pool, tsm::DECODE_ORIGINAL_PIXELS_TASK, jpeg, 0);
    EXPECT_EQ(QSize(original.width, original.height), QSize(500, 375));
}

// A thumbnail handed over in the card's and the cache's forms is what the receiver made of the
// pixels before: the same card image, the same JPEG, the same row, for every road and both tasks.
TEST(ImagingTasks, ThumbnailsHandedOverAsCardsShowAndStoreWhatThePixelsGave)
{
    tsm::test::use_built_preview_bridge();
    QTemporaryDir dir;
    // Transparent pixels (the card and the JPEG drop alpha each their own way) and rows whose
    // RGB888 length is padded.
    QImage transparent(120, 90, QImage::Format_ARGB32);
    transparent.fill(Qt::transparent);
    // Only the upper 45 of 90 rows are painted, with alpha from 0 to 220 in steps of 5. The lower
    // half stays fully transparent, so the file covers no, partial and nearly full opacity.
    for (int y = 0; y < 45; ++y)
        for (int x = 0; x < 120; ++x)
            transparent.setPixel(x, y, qRgba(200, 40 + x, 90, y * 5));
    const QString alpha = dir.filePath("alpha.png");
    ASSERT_TRUE(transparent.save(alpha));
    // 255 pixels of three bytes make 765, which QImage pads to 768 because its rows are aligned to
    // four bytes. Code that took the rows as packed would shift the picture from the second row
    // on.
    QImage strip(255, 7, QImage::Format_RGB32);
    strip.fill(QColor(30, 160, 220));
    const QString odd = dir.filePath("odd.jpg");
    ASSERT_TRUE(strip.save(odd, "JPEG", 90));
    const QString files[] {tsm::test::sample("raw/Canon_EOS_R6_pruned.CR3"),
        tsm::test::sample("jpeg/orientation/Landscape_6.jpg"), tsm::test::sample("jpeg/icc/exiv2_Reagan_AdobeRGB_xmp.jpg"),
        tsm::test::sample("png/photoprism_orient6.png"), tsm::test::sample("tiff/filetype_bali.tif"),
        tsm::test::sample("webp/photoprism_norway.webp"), alpha, odd};

    tsm::ProcessPool pool(1, "decode_test");
    for (const QString& file : files) {
        const tsm::PixelImage pixels = tsm::decode_pixels(file, tsm::THUMB_SIZE);
        ASSERT_GT(pixels.width, 0) << file.toStdString();
        // The reference is encoded here from the plain pixels, so the worker's JPEG has to match
        // it byte for byte and not just look alike.
        const QByteArray jpeg = tsm::detail::encode_preview_jpeg(pixels, tsm::DISK_JPEG_QUALITY);
        for (const char* task : {tsm::DECODE_PIXELS_TASK, tsm::DECODE_THUMBNAIL_PIXELS_TASK}) {
            // The last argument asks for the card and cache forms in place of raw pixels.
            const QVariant result = pool.submit(task, tsm::decode_task_args(file, tsm::THUMB_SIZE, true)).result();
            ASSERT_TRUE(tsm::is_card_frame_result(result)) << file.toStdString();
            const tsm::CardFrame frame = tsm::card_frame_from_pool(result, file);
            EXPECT_EQ(frame.card.image, tsm::pixel_to_decoded(pixels).image) << file.toStdString() << " " << task;
            EXPECT_EQ(frame.card.image.format(), QImage::Format_RGB888);
            EXPECT_EQ(QSize(frame.card.width, frame.card.height), QSize(pixels.width, pixels.height));
            EXPECT_EQ(frame.stored.cache_jpeg, jpeg) << file.toStdString() << " " << task;
            // The frame for the cache carries only the finished JPEG; the raw pixels are not sent
            // along a second time.
            EXPECT_TRUE(frame.stored.pixels.isEmpty());
            EXPECT_EQ(frame.stored.source_size, QFileInfo(file).size());
            EXPECT_EQ(frame.stored.source_mtime_ns, pixels.source_mtime_ns);
        }
    }

    // Stored from either form, the cache holds the same row.
    const QString folder = dir.filePath("shoot");
    QDir().mkpath(folder);
    const QString photo = QDir(folder).filePath("IMG_0001.CR3");
    // The photo needs a folder of its own because the cache is built for a folder and the names in
    // it.
    ASSERT_TRUE(QFile::copy(files[0], photo));
    const tsm::PixelImage pixels = tsm::decode_pixels(photo, tsm::THUMB_SIZE);
    const tsm::CardFrame frame = tsm::card_frame_from_pool(
        pool.submit(tsm::DECODE_THUMBNAIL_PIXELS_TASK, tsm::decode_task_args(photo, tsm::THUMB_SIZE, true)).result(),
        photo);
    std::optional<tsm::DecodedImage> rows[2];
    // Form 0 stores the raw pixels and form 1 the worker's JPEG. Each gets its own cache root, so
    // the second lookup cannot be answered by the first one's row.
    for (int form = 0; form < 2; ++form) {
        tsm::FolderCache cache(folder, {QStringLiteral("IMG_0001.CR3")}, true, dir.filePath(QString("root%1").arg(form)));
        cache.store_pixels_batch({{form == 0 ? pixels : frame.stored, tsm::THUMB_SIZE}});
        rows[form] = cache.load(photo, tsm::THUMB_SIZE);
        ASSERT_TRUE(rows[form].has_value()) << form;
    }
    EXPECT_EQ(rows[0]->image, rows[1]->image);
}

// The folder's EXIF batches run in the decoders' program: the same records as this program reads,
// inside the same sandbox.
TEST(ImagingTasks, TheDecoderProgramReadsTheExifBatches)
{
    const QString decoder = QFileInfo(QDir(tsm::test::build_dir()).filePath("tsmaro-decoder")).canonicalFilePath();
    ASSERT_FALSE(decoder.isEmpty()) << "tsmaro-decoder is not built";
    // Keeps the restrictions of the file parsing pools and replaces only the program that is
    // started.
    tsm::PoolOptions options = tsm::FILE_PARSING_POOL;
    options.program = decoder;
    tsm::ProcessPool pool(1, "metadata", options);
    QTemporaryDir dir;
    // The third path does not exist. It yields no record and no error, which is why four paths
    // give three records below.
    const QStringList paths {tsm::test::sample("raw/Canon_EOS_R6_pruned.CR3"),
        tsm::test::sample("jpeg/camera/exiv2_Canon300D_rot90.jpg"), dir.filePath("gone.jpg"),
        tsm::test::sample("jpeg/xmp/photoprism_ladybug.jpg")};
    const QVariant records = pool.submit(QLatin1String(tsm::EXTRACT_METADATA_TASK), paths).result();
    EXPECT_EQ(records.toList().size(), 3);
    EXPECT_EQ(records, tsm::extract_metadata_pool_task(paths));
}

// The decode pools' own worker program decodes as this program does, inside the same sandbox, and
// knows nothing but the decoders.
TEST(ImagingTasks, TheDecoderProgramBesideTheNativeFolderServesTheDecodePools)
{
    tsm::test::use_built_preview_bridge();
    const QString decoder = QFileInfo(QDir(tsm::test::build_dir()).filePath("tsmaro-decoder")).canonicalFilePath();
    ASSERT_FALSE(decoder.isEmpty()) << "tsmaro-decoder is not built";
    EXPECT_EQ(tsm::decode_worker_program(), decoder);

    tsm::PoolOptions options = tsm::FILE_PARSING_POOL;
    options.program = decoder;
    tsm::ProcessPool pool(1, "decoder", options);
    // libvips loads with the first photo that needs it: a CR3 card does not, the others do. Every
    // format, a 2560 frame, an original and a damaged file then go through the library loaded late.
    const auto worker_loaded_vips = [&pool] {
        // The pool has a single worker, so its memory map tells whether libvips is loaded. False
        // also stands for a map that could not be read; the later check that expects true shows
        // that reading it works.
        const QList<qint64> pids = pool.worker_pids();
        if (pids.size() != 1)
            return false;
        QFile maps(QString("/proc/%1/maps").arg(pids.front()));
        return maps.open(QIODevice::ReadOnly) && maps.readAll().contains("/libvips.so");
    };
    const QString cr3 = tsm::test::sample("raw/Canon_EOS_R6_pruned.CR3");
    EXPECT_EQ(decode_in_worker(pool, tsm::DECODE_THUMBNAIL_PIXELS_TASK, cr3, 256).pixels,
        tsm::decode_pixels(cr3, 256).pixels);
#if defined(__linux__) && defined(__x86_64__)
    EXPECT_FALSE(worker_loaded_vips()) << "a CR3 card loaded libvips into the decoder";
#endif
    const struct {
        const char* name;
        int size;
    } cases[] = {{"jpeg/camera/photoprism_rot180.jpg", 256}, {"png/photoprism_orient6.png", 256},
        {"tiff/photoprism_example_AdobeRGB.tif", 256}, {"webp/photoprism_norway.webp", 256},
        {"raw/Canon_EOS_6D_ACR.dng", 256}, {"raw/Canon_EOS_R6_pruned.CR3", 2560}};
    for (const auto& item : cases) {
        SCOPED_TRACE(item.name);
        const QString path = tsm::test::sample(item.name);
        EXPECT_EQ(decode_in_worker(pool, tsm::DECODE_THUMBNAIL_PIXELS_TASK, path, item.size).pixels,
            tsm::decode_pixels(path, item.size).pixels);
    }
    EXPECT_TRUE(worker_loaded_vips());
    const QString jpeg = tsm::test::sample("jpeg/camera/photoprism_rot180.jpg");
    EXPECT_EQ(decode_in_worker(pool, tsm::DECODE_ORIGINAL_PIXELS_TASK, jpeg, 0).pixels,
        tsm::decode_original_pixels(jpeg).pixels);
    QTemporaryDir dir;
    const QString damaged = dir.filePath("damaged.png");
    QFile source(tsm::test::sample("png/photoprism_orient6.png"));
    ASSERT_TRUE(source.open(QIODevice::ReadOnly));
    // The first half keeps the PNG's beginning, so the file is recognised and fails only while its
    // picture data is read.
    tsm::test::write_file(damaged, source.read(source.size() / 2));
    // Gives the kind of the decoding error, or nothing if the decode succeeded. Other exceptions
    // pass through and fail the test.
    const auto failure = [&](auto&& decode) -> std::optional<tsm::DecodeError::Kind> {
        try {
            decode();
        } catch (const tsm::DecodeError& error) {
            return error.kind();
        }
        return std::nullopt;
    };
    const auto in_process = failure([&] { tsm::decode_pixels(damaged, 256); });
    // Without this check two successful decodes would compare as equal below, and the test would
    // pass without any error to compare.
    ASSERT_TRUE(in_process) << "half a PNG decoded";
    EXPECT_EQ(failure([&] { decode_in_worker(pool, tsm::DECODE_THUMBNAIL_PIXELS_TASK, damaged, 256); }), in_process);
    // The task is registered in this test binary only. The decoder program does not know it and
    // answers with an error, which shows that the pool really runs the other program.
    EXPECT_THROW(pool.submit("imaging_test.sandbox_state").result(), tsm::PoolTaskError);

    // The directory is a setting of the whole process, so the last call of the test puts the built
    // one back for the tests that follow.
    tsm::set_native_directory(QDir(tsm::test::build_dir()).filePath("no-such-folder/_native"));
    EXPECT_TRUE(tsm::decode_worker_program().isEmpty()) << "without the decoder the workers run this program";
    tsm::test::use_built_preview_bridge();
}

TEST(ImagingTasks, DecodeErrorsKeepTheirKind)
{
    // Without options the workers are further processes of this test binary.
    tsm::ProcessPool pool(1, "decode_test");
    try {
        decode_in_worker(pool, tsm::DECODE_PIXELS_TASK, QString("/nonexistent/a.jpg"), 256);
        ADD_FAILURE() << "a missing file decoded";
    } catch (const tsm::DecodeError& error) {
        EXPECT_EQ(error.kind(), tsm::DecodeError::Kind::FileNotFound);
    }
    try {
        decode_in_worker(pool, tsm::DECODE_PIXELS_TASK, tsm::BurstFrame("/nonexistent/r.CR3", 0, 2), 256);
        ADD_FAILURE() << "a missing roll decoded";
    } catch (const tsm::DecodeError& error) {
        // A missing roll has another kind than a missing photo, and that difference must survive
        // the trip through the pool.
        EXPECT_EQ(error.kind(), tsm::DecodeError::Kind::Runtime);
    }
}

// The main process refuses a giant header (PixelBound tests); a decode worker has no such bound and
// goes on to read the file, which here fails for want of pixels.
TEST(ImagingTasks, WorkersKeepNoPixelBound)
{
    QTemporaryDir dir;
    const QString giant = dir.filePath("giant.tif");
    tsm::test::write_file(giant, tsm::test::rgb16_tiff(20000, 1, {1, 2, 3}, false, 20000));
    tsm::ProcessPool pool(1, "decode_test");
    try {
        decode_in_worker(pool, tsm::DECODE_PIXELS_TASK, giant, 256);
        ADD_FAILURE() << "a file without pixels decoded";
    } catch (const tsm::DecodeError& error) {
        // Whatever else goes wrong with this file is fine; only a refusal for its size would mean
        // that the worker applies the bound.
        EXPECT_FALSE(error.message().startsWith("Image too large")) << error.message().toStdString();
    }
}

TEST(ImagingTasks, MediaValuesAndFramesRoundTrip)
{
    const tsm::MediaValue frame = tsm::BurstFrame("/p/IMG.CR3", 4, 9);
    EXPECT_EQ(tsm::media_from_pool(tsm::media_to_pool(frame)), frame);
    // The letter outside ASCII shows that the path's encoding survives the round trip.
    const tsm::MediaValue path = QString("/p/ä.jpg");
    EXPECT_EQ(tsm::media_from_pool(tsm::media_to_pool(path)), path);
    const tsm::PixelImage image {path, QByteArray(2 * 3 * 4, 'a'), 2, 3};
    const tsm::PixelImage back = tsm::pixel_image_from_pool(tsm::pixel_image_to_pool(image), path);
    EXPECT_EQ(back.pixels, image.pixels);
    EXPECT_EQ(back.width, 2);
    QVariantMap short_pixels = tsm::pixel_image_to_pool(image).toMap();
    // 2 by 3 pixels need 24 bytes. With 5 the frame has to be refused on arrival, before anything
    // reads past the end of the buffer.
    short_pixels["pixels"] = QByteArray(5, 'a');
    EXPECT_THROW(tsm::pixel_image_from_pool(short_pixels, path), tsm::DecodeError);
}

// Decoders run without the user's rights and still decode every sample as they do in process:
// LibRaw, libvips, Qt's readers, colour management and Exiv2 need nothing the sandbox refuses.
TEST(ImagingTasks, EverySampleDecodesInsideTheWorkerSandbox)
{
    tsm::test::use_built_preview_bridge();
    tsm::ProcessPool pool(2, "sandboxed", tsm::FILE_PARSING_POOL);
    const QVariantMap state = pool.submit("imaging_test.sandbox_state").result().toMap();
    // These values come from the kernel: 1 means that the process can gain no new privileges, and
    // 2 that a seccomp filter is in force.
    EXPECT_EQ(state.value("NoNewPrivs").toString(), "1");
    EXPECT_EQ(state.value("Seccomp").toString(), "2");

    QStringList images;
    QDirIterator it(tsm::test::samples_dir(), QDir::Files, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        if (tsm::is_supported_image(path))
            images.append(path);
    }
    // Directory order can differ between machines; sorting makes the tasks run in the same order
    // everywhere.
    images.sort();
    // A missing or nearly empty sample folder would otherwise let the loop below pass without
    // testing anything.
    ASSERT_GE(images.size(), 40);
    for (const QString& path : std::as_const(images)) {
        SCOPED_TRACE(path.toStdString());
        const tsm::PixelImage expected = tsm::decode_pixels(path, 256);
        EXPECT_EQ(decode_in_worker(pool, tsm::DECODE_THUMBNAIL_PIXELS_TASK, path, 256).pixels, expected.pixels);
        const tsm::PixelImage original = tsm::decode_original_pixels(path);
        EXPECT_EQ(decode_in_worker(pool, tsm::DECODE_ORIGINAL_PIXELS_TASK, path, 0).pixels, original.pixels);
    }
    // The whole list goes to one worker as a single task, so one file that the sandbox made
    // unreadable would show as a missing or different record.
    const QVariantList records = pool.submit(tsm::EXTRACT_METADATA_TASK, images).result().toList();
    const auto in_process = tsm::extract_metadata_batch(images);
    // The loop indexes both lists by the same position, so it may run only if they are equally
    // long.
    ASSERT_EQ(records.size(), qsizetype(in_process.size()));
    for (qsizetype i = 0; i < records.size(); ++i)
        EXPECT_EQ(records[i].toList().value(1).toString(), in_process[size_t(i)].second)
            << in_process[size_t(i)].first.toStdString();
}

} // namespace
