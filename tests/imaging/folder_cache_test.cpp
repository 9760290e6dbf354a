/*
 * Exercises a photo folder's SQLite preview and marks cache from outside, by storing, reopening
 * and looking up, and from behind, by opening the same database file with plain SQL connections.
 * The fixture supplies a throwaway photo folder and cache root, photo files that need only a size
 * and a time, and flat-coloured frames to store. A preview answers only while the size and
 * modification time recorded with it match the file. Opening takes the set of live names and drops
 * recomputable rows of other names, while marks stay. Later tests cover damaged files, foreign
 * locks, concurrent use and closing.
 */
#include "imaging/cache.h"

#include "tests/support/fixtures.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QJsonDocument>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <atomic>
#include <future>
#include <thread>

namespace tsm {
namespace {

// A photo folder and a separate cache root, both temporary.
class FolderCacheTest : public testing::Test {
protected:
    // The bytes are no image, and need not be: the pixels come from frame(), so the cache needs
    // this file only for its name, size and modification time.
    QString photo(const QString& name, const QByteArray& bytes = QByteArray("photo bytes"))
    {
        const QString path = folder.filePath(name);
        test::write_file(path, bytes);
        return path;
    }
    // Passing true opens the database before the constructor returns. Tests that look at the state
    // before opening, or expect the opening to fail, construct the cache themselves with false and
    // call load_from_disk(). The set names the files counted as present; rows of other names may
    // be pruned by this call alone.
    std::unique_ptr<FolderCache> open(const QSet<QString>& live)
    {
        return std::make_unique<FolderCache>(folder.path(), live, true, root.path());
    }
    // Builds a frame without a source stamp, because source_size and source_mtime_ns keep their
    // defaults. The cache accepts such a frame for whatever file is on disk now; a test of the
    // stamp check has to fill in both fields.
    static PixelImage frame(
        const MediaValue& media, int width, int height, QColor colour = QColor(200, 40, 10))
    {
        QImage image(width, height, QImage::Format_RGBA8888);
        image.fill(colour);
        // Four bytes per pixel leave no padding at the row ends, so the image is one block of
        // width * height * 4 bytes, 4800 for 40 by 30. QByteArray copies them, since the local
        // image dies on return.
        return { media, QByteArray(reinterpret_cast<const char*>(image.constBits()), width * height * 4),
            width, height };
    }
    // Sets a file's modification time to a fixed moment, with nanoseconds.
    static void touch(const QString& path, qint64 seconds, long nanoseconds)
    {
        // The first entry is the access time and the second the modification time; the cache's
        // stamp is compared with the second. A failed ASSERT returns from touch() only, not from
        // the calling test.
        const timespec times[2] = { { seconds, nanoseconds }, { seconds, nanoseconds } };
        ASSERT_EQ(utimensat(AT_FDCWD, QFile::encodeName(path).constData(), times, 0), 0);
    }
    // Counts over a connection of its own, so it sees what has been committed to the file and not
    // what a cache object remembers. It works with the cache open or closed, but only for the
    // fixture's folder and root.
    qint64 count(const QString& table)
    {
        SqliteConnection db;
        db.open(cache_path(folder.path(), root.path()), SqliteConnection::Mode::ReadOnly,
            std::chrono::seconds(5));
        // A table name cannot be a bound parameter in SQL, so it is pasted into the text; callers
        // pass fixed names.
        auto query = db.prepare(QStringLiteral("SELECT count(*) FROM %1").arg(table));
        query.step();
        return query.int64(0);
    }

    // Both directories outlive the caches local to a test body, because fixture members are
    // destroyed after the body has returned. A cache therefore never loses its files while it is
    // still open.
    QTemporaryDir folder;
    QTemporaryDir root;
};

TEST_F(FolderCacheTest, DatabaseIsNamedByTheDigestOfTheResolvedFolder)
{
    // The link lives in the cache root, outside the photo folder, and points at the folder. Both
    // spellings must lead to one database, or a folder opened through a link would start with an
    // empty cache.
    const QString link = root.filePath(QStringLiteral("link"));
    ASSERT_TRUE(QFile::link(folder.path(), link));
    EXPECT_EQ(cache_path(link, root.path()), cache_path(folder.path(), root.path()));
    const QString name = QFileInfo(cache_path(folder.path(), root.path())).fileName();
    EXPECT_TRUE(name.endsWith(QLatin1String(".sqlite")));
    // 64 characters of digest and the 7 of ".sqlite" make 71.
    EXPECT_EQ(name.size(), 64 + 7);
    // A folder that is gone keeps its spelling below the part that still resolves.
    EXPECT_EQ(folder_identity(link + QStringLiteral("/gone/deeper")),
        QFileInfo(folder.path()).canonicalFilePath() + QStringLiteral("/gone/deeper"));
}

TEST_F(FolderCacheTest, ConnectionIsDurableWriteAheadLogging)
{
    auto cache = open({});
    // The write-ahead mode and the page size are recorded in the database file itself, so a
    // second, read-only connection can see what the cache has set up.
    SqliteConnection db;
    db.open(cache->path(), SqliteConnection::Mode::ReadOnly, std::chrono::seconds(5));
    auto journal = db.prepare(QStringLiteral("PRAGMA journal_mode"));
    ASSERT_TRUE(journal.step());
    EXPECT_EQ(journal.text(0), QStringLiteral("wal"));
    auto page = db.prepare(QStringLiteral("PRAGMA page_size"));
    ASSERT_TRUE(page.step());
    EXPECT_EQ(page.int64(0), SQLITE_PAGE_SIZE);
}

TEST_F(FolderCacheTest, PreviewRoundTripAndStampMisses)
{
    const QString path = photo(QStringLiteral("a.jpg"));
    touch(path, 1700000000, 123456789);
    auto cache = open({ QStringLiteral("a.jpg") });
    // Each entry pairs a frame with the size it is filed under. The 256 is a lookup key, not the
    // frame's own width: this frame is 40 by 30.
    cache->store_pixels_batch({ { frame(path, 40, 30), 256 } });

    const auto hit = cache->load(path, 256);
    ASSERT_TRUE(hit.has_value());
    EXPECT_EQ(hit->width, 40);
    EXPECT_EQ(hit->height, 30);
    // The frame went in as RGBA and comes back without alpha.
    EXPECT_EQ(hit->image.format(), QImage::Format_RGB888);
    const QColor centre = hit->image.pixelColor(20, 15);
    // The preview has been through JPEG, which does not keep colours exact, so red may lie
    // anywhere from 194 to 206.
    EXPECT_NEAR(centre.red(), 200, 6);
    EXPECT_NEAR(centre.green(), 40, 6);
    // A smaller preview does not stand in for a larger request: the size asked for has to match
    // the one it was stored under.
    EXPECT_FALSE(cache->load(path, 1024).has_value());
    EXPECT_EQ(cache->load_batch({ MediaValue(path) }, 256).size(), 1u);

    // One nanosecond of difference is another file.
    touch(path, 1700000000, 123456790);
    EXPECT_FALSE(cache->load(path, 256).has_value());
    EXPECT_TRUE(cache->load_batch({ MediaValue(path) }, 256).empty());
    // The outdated row is only passed over. Lookups do not delete it, so the count stays at one.
    EXPECT_EQ(count(QStringLiteral("previews")), 1);
}

// The answer of may_hold_preview() may err only towards true. False has to mean that a lookup
// would find nothing, while true promises nothing, as the check on b.jpg below shows when only
// a.jpg has a row.
TEST_F(FolderCacheTest, OnlyPreviewsStoredSinceAnEmptyOpenCanBeHeld)
{
    const QString a = photo(QStringLiteral("a.jpg"));
    const QString b = photo(QStringLiteral("b.jpg"));
    // Constructed with false so that the question can be put before the database has been read.
    auto cache = std::make_unique<FolderCache>(folder.path(), QSet<QString> { "a.jpg", "b.jpg" }, false, root.path());
    EXPECT_TRUE(cache->may_hold_preview(a)) << "not known before the open";
    cache->load_from_disk();
    // The table was empty at the open, so a name can have a preview only if this instance has
    // stored it since.
    EXPECT_FALSE(cache->may_hold_preview(a));
    cache->store_pixels_batch({ { frame(a, 40, 30), 256 } });
    EXPECT_TRUE(cache->may_hold_preview(a));
    EXPECT_FALSE(cache->may_hold_preview(b));
    // Closing throws away the knowledge gathered since the open, so b.jpg goes from ruled out back
    // to possible.
    cache->close();
    EXPECT_TRUE(cache->may_hold_preview(b)) << "a closed cache knows nothing";

    // A database with rows: any card may be there.
    cache = open({ "a.jpg", "b.jpg" });
    EXPECT_TRUE(cache->may_hold_preview(b));
    cache->close();

    // Rows of names gone from the folder are pruned on opening: empty again.
    cache = open({ "b.jpg" });
    EXPECT_FALSE(cache->may_hold_preview(b));
}

TEST_F(FolderCacheTest, FrameOfAFileRewrittenSinceItsDecodeIsNotStored)
{
    const QString path = photo(QStringLiteral("a.jpg"));
    touch(path, 1700000000, 1);
    auto cache = open({ QStringLiteral("a.jpg") });
    // Giving the frame the stamp of the file it was decoded from turns on the check against the
    // file's present stamp.
    PixelImage decoded = frame(path, 40, 30);
    decoded.source_size = QFileInfo(path).size();
    // The stamp is one count of nanoseconds: 1700000000 seconds times 1000000000, plus the 1
    // nanosecond given to touch(). The LL suffixes keep the product in 64 bits.
    decoded.source_mtime_ns = 1700000000LL * 1000000000LL + 1;

    // Rewritten between decoding and the write-behind: the old picture must not take the new stamp.
    touch(path, 1700000001, 0);
    cache->store_pixels_batch({ { decoded, 256 } });
    EXPECT_FALSE(cache->load(path, 256).has_value());
    EXPECT_EQ(count(QStringLiteral("previews")), 0);

    // The same pixels with the file's present stamp are accepted, which shows that the stamp alone
    // caused the refusal above.
    decoded.source_mtime_ns = 1700000001LL * 1000000000LL;
    cache->store_pixels_batch({ { decoded, 256 } });
    EXPECT_TRUE(cache->load(path, 256).has_value());
}

TEST_F(FolderCacheTest, LoadOfAVanishedFileThrowsAndTheBatchSkipsIt)
{
    const QString path = photo(QStringLiteral("a.jpg"));
    auto cache = open({ QStringLiteral("a.jpg") });
    cache->store_pixels_batch({ { frame(path, 8, 8), 256 } });
    // The row is still in the database, but without the file there is no stamp to compare it with.
    // A single lookup reports that as FileStampError; a batch leaves the entry out, so one missing
    // photo does not cost the others their previews.
    QFile::remove(path);
    EXPECT_THROW(cache->load(path, 256), FileStampError);
    EXPECT_TRUE(cache->load_batch({ MediaValue(path) }, 256).empty());
}

TEST_F(FolderCacheTest, RowsOfOtherFormsAndSizes)
{
    const QString a = photo(QStringLiteral("a.jpg"));
    const QString b = photo(QStringLiteral("b.jpg"));
    const QString c = photo(QStringLiteral("c.jpg"));
    auto cache = open({ QStringLiteral("a.jpg"), QStringLiteral("b.jpg"), QStringLiteral("c.jpg") });
    cache->store_pixels_batch({ { frame(a, 16, 12), 256 }, { frame(b, 16, 12), 256 } });
    // Takes the real stamp of c.jpg, so that the row written by hand below passes the stamp check
    // and only its form is tested.
    const FileStamp stamp_c = *file_stamp(c);
    {
        // The rows are changed on a second connection while the cache stays open; its next lookups
        // must already see them.
        SqliteConnection db;
        db.open(cache->path(), SqliteConnection::Mode::ReadWrite, std::chrono::seconds(5));
        // The stored size of a no longer matches its JPEG.
        db.exec("UPDATE previews SET width=17 WHERE name='a.jpg'");
        // An older raw RGBA row.
        auto rgba = db.prepare(
            QStringLiteral("INSERT INTO previews VALUES ('c.jpg', 256, ?, ?, 2, 1, 'rgba', ?, 0)"));
        // Parameters are numbered from 1. The three placeholders are the file's size, its
        // modification time and the picture: 2 by 1 pixels of four bytes, ff 00 00 ff for red and
        // then 00 ff 00 ff for green, 8 bytes in all.
        rgba.bind(1, stamp_c.size)
            .bind(2, stamp_c.mtime_ns)
            .bind_blob(3, QByteArray("\xff\x00\x00\xff\x00\xff\x00\xff", 8))
            .run();
    }
    // The row now says 17 while the JPEG is 16 wide. The disagreement makes the row a miss, not an
    // error and not a picture with a wrong size.
    EXPECT_FALSE(cache->load(a, 256).has_value());
    const auto rgba = cache->load(c, 256);
    ASSERT_TRUE(rgba.has_value());
    EXPECT_EQ(rgba->image.pixelColor(0, 0), QColor(255, 0, 0));
    EXPECT_EQ(rgba->image.pixelColor(1, 0), QColor(0, 255, 0));
    // The batch is stricter than the single lookup: a.jpg is out for its wrong width, and the raw
    // row of c.jpg, which load() has just served, is out for its form. A miss in a batch therefore
    // does not prove that load() would miss too.
    const auto batch = cache->load_batch({ MediaValue(a), MediaValue(b), MediaValue(c) }, 256);
    EXPECT_EQ(batch.size(), 1u);
    EXPECT_TRUE(batch.count(MediaValue(b)));
}

TEST_F(FolderCacheTest, ShortOrEmptyPixelsAreNotStored)
{
    const QString a = photo(QStringLiteral("a.jpg"));
    auto cache = open({ QStringLiteral("a.jpg") });
    PixelImage short_frame = frame(a, 10, 10);
    // 10 by 10 pixels need 400 bytes; this leaves 399.
    short_frame.pixels.chop(1);
    // Three frames that cannot be stored, each for its own reason: one byte short, no pixels at
    // all, and a file that does not exist and so has no stamp. The call returns normally and skips
    // them, so callers get no sign that a frame was dropped.
    cache->store_pixels_batch({ { short_frame, 256 }, { PixelImage { a, {}, 0, 0 }, 256 },
        { frame(folder.filePath(QStringLiteral("gone.jpg")), 4, 4), 256 } });
    EXPECT_EQ(count(QStringLiteral("previews")), 0);
}

TEST_F(FolderCacheTest, BurstFramePreviewsLiveWithTheirRoll)
{
    const QString roll = photo(QStringLiteral("IMG_1.CR3"));
    const BurstFrame frame_3(roll, 3, 10);
    {
        // The live set holds file names only. A frame of a burst has no name of its own there and
        // counts as present as long as its roll does.
        auto cache = open({ QStringLiteral("IMG_1.CR3") });
        cache->store_pixels_batch({ { frame(frame_3, 8, 8), 256 } });
        EXPECT_TRUE(cache->load(frame_3, 256).has_value());
    }
    EXPECT_EQ(count(QStringLiteral("previews")), 1);
    // The returned cache is destroyed at the end of the statement. Pruning happens during the
    // open, so nothing more has to be called for its effect to show.
    open({ QStringLiteral("IMG_1.CR3") });
    EXPECT_EQ(count(QStringLiteral("previews")), 1);
    // With the roll missing from the live set, the preview of its frame goes as well.
    open({});
    EXPECT_EQ(count(QStringLiteral("previews")), 0);
}

// Opening a folder forgets only what can be computed again: a file that is briefly absent keeps
// its marks, annotations, extractions, XMP state and service rows.
TEST_F(FolderCacheTest, OpeningPrunesDerivedRowsAndKeepsMarks)
{
    const QString a = photo(QStringLiteral("a.jpg"));
    const QString b = photo(QStringLiteral("b.jpg"));
    {
        auto cache = open({ QStringLiteral("a.jpg"), QStringLiteral("b.jpg") });
        cache->store_pixels_batch({ { frame(a, 8, 8), 256 }, { frame(b, 8, 8), 256 } });
        cache->store_image_embeddings({ { a, QByteArray(4, 'x') }, { b, QByteArray(4, 'y') } });
        cache->store_face_analysis({ { a, QStringLiteral("[]") }, { b, QStringLiteral("[]") } });
        cache->store_photo_metadata(
            { { a, QStringLiteral("{\"rating\":1}") }, { b, QStringLiteral("{\"rating\":2}") } });
        cache->store_photo_selection(
            QStringLiteral("b.jpg"), 4, QStringLiteral("red"), QStringLiteral("keep"));
        cache->store_photo_annotations(QStringLiteral("b.jpg"), QVariantMap { { QStringLiteral("v"), 1 } });
        cache->register_burst_materialization(QStringLiteral("b.jpg"), 0, QStringLiteral("b_001.jpg"));
        cache->store_xmp_batch({}, { { { QStringLiteral("sidecar_name"), QStringLiteral("b.xmp") } } });
        // The photo row and the queued mark carry the same pair, 77 and 5. Both have to survive
        // the next open, or the mark would be left without the row that leads to b.jpg.
        cache->set_vornelix_photos({ { QStringLiteral("b.jpg"), 77, 5 } });
        cache->enqueue_vornelix_mark(77, 5, QStringLiteral("rating"), QStringLiteral("{\"rating\":4}"));
    }
    // Only the live set decides here: b.jpg is still on disk but is not named, so it counts as
    // absent.
    open({ QStringLiteral("a.jpg") });
    // Each of these tables had a row for a.jpg and one for b.jpg, so one row left means that the
    // row of b.jpg was pruned.
    for (const char* table : { "previews", "image_embeddings", "face_analysis", "photo_metadata" })
        EXPECT_EQ(count(QLatin1String(table)), 1) << table;
    // These tables held a single row, belonging to b.jpg, so a count of one means that it was
    // kept.
    for (const char* table : { "photo_selection", "photo_annotations", "burst_materializations", "xmp_state",
             "vornelix_photos", "vornelix_pending" })
        EXPECT_EQ(count(QLatin1String(table)), 1) << table;

    auto back = open({ QStringLiteral("a.jpg"), QStringLiteral("b.jpg") });
    const PhotoDetail detail = back->load_photo_details().value(QStringLiteral("b.jpg"));
    // The metadata row with rating 2 was pruned by the open above, so 4 has to come from what was
    // kept. The red label was given by the selection alone.
    EXPECT_EQ(detail.value(QStringLiteral("rating")).toInt(), 4);
    EXPECT_EQ(detail.value(QStringLiteral("color_label")).toString(), QStringLiteral("red"));
    EXPECT_EQ(back->pending_vornelix_count(), 1);
}

TEST_F(FolderCacheTest, ForgettingDeletedNamesDropsTheirMarksToo)
{
    const QString a = photo(QStringLiteral("a.jpg"));
    auto cache = open({ QStringLiteral("a.jpg") });
    // Two rows under one file: the photo's own preview and that of a burst frame inside it.
    cache->store_pixels_batch({ { frame(a, 8, 8), 256 }, { frame(BurstFrame(a, 1, 2), 8, 8), 256 } });
    cache->store_photo_selection(QStringLiteral("a.jpg"), 2, {}, {});
    cache->store_photo_annotations(QStringLiteral("a.jpg"), QVariantMap {});
    cache->store_photo_selection(QStringLiteral("other.jpg"), 3, {}, {});
    // Unlike an open without the name, this is a statement that the photo is gone for good, so its
    // marks go too. The selection of other.jpg must not be touched, which is why one selection row
    // remains below.
    cache->forget_names({ QStringLiteral("a.jpg") });
    EXPECT_EQ(count(QStringLiteral("previews")), 0);
    EXPECT_EQ(count(QStringLiteral("photo_annotations")), 0);
    EXPECT_EQ(count(QStringLiteral("photo_selection")), 1);
}

TEST_F(FolderCacheTest, GarbageFileIsKeptAsideAndAFreshDatabaseOpens)
{
    const QString database = cache_path(folder.path(), root.path());
    // 70000 equal letters have no SQLite header, so the file is not a database from its first
    // byte.
    test::write_file(database, QByteArray(70000, 'g'));
    auto cache = open({});
    EXPECT_TRUE(cache->is_open());
    const QStringList damaged = QDir(root.path()).entryList({ QStringLiteral("*.damaged-*") }, QDir::Files);
    // ASSERT and not EXPECT, because first() on an empty list is not allowed.
    ASSERT_EQ(damaged.size(), 1);
    QFile kept(QDir(root.path()).filePath(damaged.first()));
    ASSERT_TRUE(kept.open(QIODevice::ReadOnly));
    // The file set aside must be the old one byte for byte, so that its contents could still be
    // examined or rescued.
    EXPECT_EQ(kept.readAll(), QByteArray(70000, 'g'));
    EXPECT_EQ(count(QStringLiteral("previews")), 0);
}

// Thumbnails, places and faces of the user's photos: private whatever the umask, from the folders
// the cache creates down to the damaged copy it keeps.
TEST_F(FolderCacheTest, TheCacheIsPrivateUnderAPermissiveUmask)
{
    // With this mask an ordinary new file gets 0644 and a new folder 0755, so the 0600 and 0700
    // expected below must come from the cache itself. The mask belongs to the whole process and is
    // put back at the end for the tests that follow.
    const mode_t previous = ::umask(022);
    // Reads the permission bits of the path itself, without following a link. A path that cannot
    // be read gives a value that equals none of the expected modes, so it fails the comparison.
    const auto mode_of = [](const QString& path) {
        struct stat info { };
        return ::lstat(QFile::encodeName(path).constData(), &info) == 0 ? info.st_mode & 07777 : mode_t(-1);
    };
    const QString new_root = root.filePath(QStringLiteral("tsmaro/cache/folder-caches"));
    {
        FolderCache cache(folder.path(), { QStringLiteral("a.jpg") }, true, new_root);
        photo(QStringLiteral("a.jpg"));
        cache.store_pixels_batch({ { frame(folder.filePath(QStringLiteral("a.jpg")), 16, 16), 256 } });
        const QString database = cache_path(folder.path(), new_root);
        // Checked while the cache is open, because SQLite normally removes the log and its shared
        // memory file when the last connection closes.
        for (const QString& file : database_files(database)) {
            ASSERT_TRUE(QFileInfo::exists(file)) << file.toStdString();
            EXPECT_EQ(mode_of(file), 0600u) << file.toStdString();
        }
    }
    // None of the three levels existed before, so the cache created each of them, and the outer
    // ones must be as private as the innermost.
    for (const QString& created : { QStringLiteral("tsmaro"), QStringLiteral("tsmaro/cache"),
             QStringLiteral("tsmaro/cache/folder-caches") })
        EXPECT_EQ(mode_of(root.filePath(created)), 0700u) << created.toStdString();

    QTemporaryDir other;
    const QString damaged_database = cache_path(other.path(), new_root);
    test::write_file(damaged_database, QByteArray(70000, 'g'));
    // Makes sure that the damaged file starts out readable by others; otherwise the 0600 of the
    // kept copy below would prove nothing.
    ASSERT_EQ(mode_of(damaged_database), 0644u);
    FolderCache reopened(other.path(), {}, true, new_root);
    const QStringList damaged = QDir(new_root).entryList({ QStringLiteral("*.damaged-*") }, QDir::Files);
    ASSERT_EQ(damaged.size(), 1);
    EXPECT_EQ(mode_of(QDir(new_root).filePath(damaged.first())), 0600u);
    // The same path now holds the fresh database, created anew and not with the old file's mode.
    EXPECT_EQ(mode_of(damaged_database), 0600u);
    ::umask(previous);
}

TEST_F(FolderCacheTest, DatabaseWithDamagedPagesIsKeptAsideToo)
{
    {
        // The cache must be closed before its file is overwritten: pages still in the write-ahead
        // log would be read in place of the scrambled ones and hide the damage.
        auto cache = open({});
        cache->store_photo_selection(QStringLiteral("a.jpg"), 5, {}, {});
    }
    const QString database = cache_path(folder.path(), root.path());
    QFile file(database);
    ASSERT_TRUE(file.open(QIODevice::ReadWrite));
    // Keep the header, scramble the schema page and the next one.
    file.seek(100);
    // Writing starts at byte 100, after SQLite's file header, and is 100 bytes short of two pages,
    // so it ends exactly at the end of the second page. The intact header still says SQLite, so
    // the damage shows only when the pages are read.
    file.write(QByteArray(2 * SQLITE_PAGE_SIZE - 100, '\xa5'));
    file.close();
    auto cache = open({});
    EXPECT_TRUE(cache->is_open());
    EXPECT_EQ(QDir(root.path()).entryList({ QStringLiteral("*.damaged-*") }, QDir::Files).size(), 1);
    // The rating of 5 went aside with the damaged file; the new database starts without marks.
    EXPECT_TRUE(cache->load_photo_details().isEmpty());
}

TEST_F(FolderCacheTest, AnotherConnectionsLockIsReportedAndTheFileStays)
{
    {
        auto cache = open({});
        cache->store_photo_selection(QStringLiteral("a.jpg"), 5, {}, {});
    }
    SqliteConnection holder;
    holder.open(
        cache_path(folder.path(), root.path()), SqliteConnection::Mode::ReadWrite, std::chrono::seconds(1));
    // Takes the write lock at once and not at the first change, so the lock is surely held when
    // the other cache tries to open.
    holder.exec("BEGIN IMMEDIATE");
    holder.exec("INSERT INTO photo_selection (name, updated_ns) VALUES ('b.jpg', 1)");

    // Left unopened by the constructor so that the wait for a lock can be shortened to 200
    // milliseconds first.
    FolderCache blocked(folder.path(), {}, false, root.path());
    blocked.set_busy_wait(std::chrono::milliseconds(200));
    try {
        blocked.load_from_disk();
        FAIL() << "opening under another writer's lock succeeded";
    } catch (const SqliteError& error) {
        EXPECT_EQ(error.primary_code(), 5 /* SQLITE_BUSY */) << error.what();
    }
    // A failed open leaves the object closed, not half open.
    EXPECT_FALSE(blocked.is_open());
    holder.exec("ROLLBACK");
    holder.close();
    // A locked database is not a damaged one. Setting it aside here would take the file, and the
    // user's marks, from under a working program.
    EXPECT_TRUE(QDir(root.path()).entryList({ QStringLiteral("*.damaged-*") }, QDir::Files).isEmpty());
    auto reopened = open({});
    EXPECT_EQ(
        reopened->load_photo_details().value(QStringLiteral("a.jpg")).value(QStringLiteral("rating")).toInt(),
        5);
}

// The tab's instance, another subsystem's instance and their threads write one file at once.
TEST_F(FolderCacheTest, InstancesAndThreadsShareOneDatabase)
{
    QSet<QString> names;
    for (int i = 0; i < 8; ++i) {
        photo(QStringLiteral("p%1.jpg").arg(i));
        names.insert(QStringLiteral("p%1.jpg").arg(i));
    }
    auto first = open(names);
    auto second = open(names);
    std::vector<std::thread> writers;
    for (int writer = 0; writer < 4; ++writer) {
        // Writers 0 and 2 use the first instance, 1 and 3 the second, so threads meet both within
        // one instance and across two.
        FolderCache* cache = writer % 2 ? second.get() : first.get();
        // Nothing is caught in the thread: an exception leaving it ends the test program, so an
        // error about a locked database cannot pass unnoticed.
        writers.emplace_back([this, cache, writer] {
            for (int i = 0; i < 50; ++i) {
                const QString name = QStringLiteral("w%1_%2.jpg").arg(writer).arg(i);
                cache->store_photo_selection(name, i % 6, {}, {});
                cache->store_pixels_batch(
                    { { frame(folder.filePath(QStringLiteral("p%1.jpg").arg(i % 8)), 16, 16), 256 } });
                cache->load_photo_details(false);
            }
        });
    }
    for (auto& writer : writers)
        writer.join();
    // 4 writers with 50 names each give 200 marks, and the first instance must also see those
    // written through the second. The previews go round the same 8 photos, so rewriting replaces
    // rows and adds none.
    EXPECT_EQ(first->load_photo_details(false).size(), 200);
    EXPECT_EQ(count(QStringLiteral("previews")), 8);
}

// Lookups read beside the writers: every lookup answers, none reports the database locked, and
// every mark and preview written meanwhile is there at the end. A lookup sees a preview whole or
// not at all, in the colour its writer gave it.
TEST_F(FolderCacheTest, LookupsAndWritersOfOneCacheRunSideBySide)
{
    constexpr int PHOTOS = 12;
    constexpr int ROUNDS = 40;
    QSet<QString> names;
    std::vector<MediaValue> paths;
    for (int i = 0; i < PHOTOS; ++i) {
        const QString name = QStringLiteral("p%1.jpg").arg(i);
        paths.emplace_back(photo(name));
        names.insert(name);
    }
    auto cache = open(names);
    // One colour is strong in red and the other in blue, so the readers can tell a picture of one
    // write from a mixture of two.
    const QColor colours[] = { QColor(200, 40, 10), QColor(10, 40, 200) };
    // Every photo has a preview before the threads start, so the readers may count any miss as an
    // error, whatever the timing.
    for (const MediaValue& path : paths)
        cache->store_pixels_batch({ { frame(path, 32, 24, colours[0]), 256 } });

    std::atomic<int> failures { 0 };
    std::atomic<int> misses { 0 };
    std::vector<std::thread> threads;
    for (int writer = 0; writer < 2; ++writer) {
        threads.emplace_back([&, writer] {
            try {
                for (int round = 0; round < ROUNDS; ++round) {
                    cache->store_photo_selection(QStringLiteral("w%1_%2.jpg").arg(writer).arg(round), round % 6, {}, {});
                    // In the same round both writers go for the same photo with opposite colours:
                    // in round 0, writer 0 stores red and writer 1 blue. That makes rows change
                    // under the readers as often as possible.
                    cache->store_pixels_batch(
                        { { frame(paths[size_t(round % PHOTOS)], 32, 24, colours[(round + writer) % 2]), 256 } });
                }
            } catch (...) {
                ++failures;
            }
        });
    }
    for (int reader = 0; reader < 4; ++reader) {
        threads.emplace_back([&, reader] {
            try {
                for (int round = 0; round < ROUNDS * 3; ++round) {
                    // Odd readers ask for all photos in one batch, even ones for a single photo
                    // further down. An even reader gets an empty map here, which makes the loop
                    // over the hits do nothing.
                    const auto hits = reader % 2 ? cache->load_batch(paths, 256)
                                                 : std::unordered_map<MediaValue, DecodedImage> {};
                    if (reader % 2 && hits.size() != paths.size())
                        ++misses;
                    for (const auto& [media, hit] : hits) {
                        const QColor centre = hit.image.pixelColor(16, 12);
                        // Exactly one of red and blue may be above 100. For 200 and 10 the two
                        // tests differ and the picture passes; for a blend such as 105 and 105
                        // they agree and it counts as a miss. The wide margin leaves room for
                        // JPEG's changes.
                        if (hit.width != 32 || hit.height != 24 || (centre.red() > 100) == (centre.blue() > 100))
                            ++misses;
                    }
                    if (reader % 2 == 0 && !cache->load(paths[size_t(round % PHOTOS)], 256))
                        ++misses;
                }
            } catch (const std::exception& error) {
                ADD_FAILURE() << error.what();
                ++failures;
            }
        });
    }
    for (auto& thread : threads)
        thread.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(misses.load(), 0);
    EXPECT_EQ(cache->load_photo_details(false).size(), 2 * ROUNDS);
    EXPECT_EQ(count(QStringLiteral("previews")), PHOTOS);
    cache->close();
    // Reads the 80 marks again through a new instance, so they must be in the file and not only in
    // the memory of the closed one. Their names are not in the live set, which must not cost them
    // their rows.
    EXPECT_EQ(open(names)->load_photo_details(false).size(), 2 * ROUNDS);
}

// A write of the instance that waits for another program's lock holds the instance's writing
// connection; the cards' lookups must not queue behind it.
TEST_F(FolderCacheTest, LookupsAnswerWhileAWriteWaitsForAnotherConnection)
{
    const QString path = photo(QStringLiteral("a.jpg"));
    auto cache = open({ QStringLiteral("a.jpg") });
    cache->store_pixels_batch({ { frame(path, 16, 16), 256 } });

    SqliteConnection holder;
    holder.open(cache_path(folder.path(), root.path()), SqliteConnection::Mode::ReadWrite, std::chrono::seconds(1));
    holder.exec("BEGIN IMMEDIATE");
    std::atomic<bool> writer_started { false };
    std::thread writer([&] {
        writer_started = true;
        cache->store_photo_selection(QStringLiteral("a.jpg"), 4, QStringLiteral("red"), {});
    });
    while (!writer_started)
        std::this_thread::yield();
    // The lookup runs on its own thread so that the test can stop waiting for it after 30 seconds
    // and report a failure instead of hanging.
    auto lookup = std::async(std::launch::async, [&] { return cache->load_batch({ MediaValue(path) }, 256).size(); });
    const bool answered = lookup.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
    // The lock is released and the writer joined before the ASSERT. Returning from the test with
    // an unjoined thread would end the whole program, and the writer cannot finish while the lock
    // is held.
    holder.exec("ROLLBACK");
    holder.close();
    writer.join();
    ASSERT_TRUE(answered) << "the lookup waited for the write";
    EXPECT_EQ(lookup.get(), 1u);
    // The waiting write was only delayed: once the lock is gone it goes through.
    EXPECT_EQ(cache->load_photo_details(false).value(QStringLiteral("a.jpg")).value(QStringLiteral("rating")).toInt(), 4);
}

// Closing with lookups in flight: they finish or fail as a closed cache, never crash; a lookup
// after the close fails as one.
TEST_F(FolderCacheTest, ClosingWhileLookupsRunEndsThemCleanly)
{
    const QString path = photo(QStringLiteral("a.jpg"));
    auto cache = open({ QStringLiteral("a.jpg") });
    cache->store_pixels_batch({ { frame(path, 16, 16), 256 } });
    std::atomic<int> unexpected { 0 };
    std::vector<std::thread> readers;
    for (int reader = 0; reader < 4; ++reader) {
        readers.emplace_back([&] {
            for (int round = 0; round < 200; ++round) {
                try {
                    cache->load_batch({ MediaValue(path) }, 256);
                } catch (const FolderCacheError&) {
                } catch (...) {
                    ++unexpected;
                }
            }
        });
    }
    // Called without waiting for the readers, so it may fall before, between or during their
    // lookups. FolderCacheError is the one exception they may see from then on.
    cache->close();
    for (auto& reader : readers)
        reader.join();
    EXPECT_EQ(unexpected.load(), 0);
    EXPECT_THROW(cache->load(path, 256), FolderCacheError);
    EXPECT_THROW(cache->load_batch({ MediaValue(path) }, 256), FolderCacheError);
}

// An open that finds nothing to change writes nothing: the first write to a fresh log syncs it,
// and that must not stand between a warm folder and its first screen.
TEST_F(FolderCacheTest, OpeningAnUnchangedCacheWritesNothing)
{
    const QString path = photo(QStringLiteral("a.jpg"));
    const QString log = cache_path(folder.path(), root.path()) + QStringLiteral("-wal");
    {
        auto cache = open({ QStringLiteral("a.jpg"), QStringLiteral("b.jpg") });
        cache->store_pixels_batch({ { frame(path, 8, 8), 256 } });
        cache->store_photo_selection(QStringLiteral("a.jpg"), 3, {}, {});
    }
    auto cache = open({ QStringLiteral("a.jpg"), QStringLiteral("b.jpg") });
    // Qt reports size 0 for a missing file as well as for an empty one, so the check holds whether
    // or not the log has been created yet.
    EXPECT_EQ(QFileInfo(log).size(), 0);
    EXPECT_TRUE(cache->load(path, 256).has_value());
    cache->close();

    // Moved folder contents: the stale rows still go at the open.
    QFile::remove(path);
    // Leaving a.jpg out gives the open a row to delete. The log is measured before the close,
    // because closing the last connection normally empties it into the database.
    auto pruned = open({ QStringLiteral("b.jpg") });
    EXPECT_GT(QFileInfo(log).size(), 0);
    pruned->close();
    EXPECT_EQ(count(QStringLiteral("previews")), 0);
    // The selection of a.jpg stays although the file is gone; only its preview was pruned.
    EXPECT_EQ(count(QStringLiteral("photo_selection")), 1);
}

TEST_F(FolderCacheTest, EveryOperationOfAClosedCacheFails)
{
    auto cache = open({});
    cache->close();
    // A second close must do nothing and must not throw.
    cache->close();
    try {
        cache->load_photo_details();
        FAIL();
    } catch (const FolderCacheError& error) {
        EXPECT_STREQ(error.what(), "Folder cache has not been opened");
    }
    EXPECT_THROW(cache->store_photo_selection(QStringLiteral("a"), 1, {}, {}), FolderCacheError);
    // Closing is final: the same object cannot be opened again, and a new one has to be made.
    EXPECT_THROW(cache->load_from_disk(), FolderCacheError);
    // An object that was never opened fails in the same way as a closed one.
    FolderCache never_opened(folder.path(), {}, false, root.path());
    EXPECT_THROW(never_opened.pending_vornelix_marks(), FolderCacheError);
}

TEST_F(FolderCacheTest, OlderSelectionTableGainsItsKeywordsColumn)
{
    {
        // Builds the older database by hand, before any cache has touched the path, so that the
        // open below finds tables it did not create.
        SqliteConnection db;
        QDir().mkpath(root.path());
        db.open(cache_path(folder.path(), root.path()), SqliteConnection::Mode::ReadWriteCreate,
            std::chrono::seconds(1));
        db.exec(
            "CREATE TABLE photo_selection (name TEXT PRIMARY KEY, rating INTEGER, color_label TEXT NOT NULL "
            "DEFAULT '', comment TEXT NOT NULL DEFAULT '', updated_ns INTEGER NOT NULL);"
            "INSERT INTO photo_selection VALUES ('a.jpg', 3, 'green', '', 9);"
            "CREATE TABLE audio_transcripts (name TEXT);");
    }
    auto cache = open({});
    const PhotoDetail detail = cache->load_photo_details().value(QStringLiteral("a.jpg"));
    EXPECT_EQ(detail.value(QStringLiteral("rating")).toInt(), 3);
    // The row was written without keywords, so after the open it reads as an empty list, next to
    // its old rating of 3.
    EXPECT_EQ(detail.value(QStringLiteral("keywords")).toList(), QVariantList());
    SqliteConnection db;
    db.open(cache->path(), SqliteConnection::Mode::ReadOnly, std::chrono::seconds(1));
    // The open also removes this table, not only the rows in it.
    EXPECT_FALSE(db.table_exists(QStringLiteral("audio_transcripts")));
}

} // namespace
} // namespace tsm
