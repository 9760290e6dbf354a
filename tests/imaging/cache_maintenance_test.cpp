/*
 * These tests drive folder cache maintenance: the sweep, relocation after a rename, pruning,
 * removal, measuring and clearing. A test first fills a cache through FolderCache in a temporary
 * cache root, then changes the photo folders on disk, runs one maintenance call and reads the
 * result back from the SQLite files. The rule running through them is that marks outlive their
 * photos, while previews and analysis results are derived data that may go. Row counts and file
 * existence are the evidence, so a helper that writes a different number of rows changes what the
 * tests expect.
 */
#include "imaging/cache_maintenance.h"

#include "imaging/cache.h"
#include "tests/support/fixtures.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <gtest/gtest.h>

namespace tsm {
namespace {

// The photo area and the cache root are separate temporary folders, so a test can remove photos
// without touching a database. GoogleTest builds a new fixture for each test, so no rows carry
// over.
class CacheMaintenanceTest : public testing::Test {
protected:
    // A folder below the photo area holding the given files, with a cache that has a mark and a
    // preview for each of them.
    QString cached_folder(const QString& relative, const QStringList& files)
    {
        // The relative path may have several levels; the folders above it are created too, and
        // some tests depend on which of those remain later.
        const QString folder = photos.filePath(relative);
        QDir().mkpath(folder);
        QSet<QString> names;
        for (const QString& file : files) {
            // The content is just the file's own name. No decodable image is needed, because
            // preview() hands over finished pixels.
            test::write_file(QDir(folder).filePath(file), file.toUtf8());
            names.insert(file);
        }
        // The cache object lives only until this helper returns, so maintenance never runs while
        // it is still held.
        FolderCache cache(folder, names, true, root.path());
        for (const QString& file : files) {
            cache.store_photo_selection(file, 3, QStringLiteral("blue"), file);
            cache.store_pixels_batch({ { preview(QDir(folder).filePath(file)), 256 } });
        }
        // These two rows belong to kept.jpg, which is never written to disk. They give the
        // clearing test something to find in the tables it must leave alone.
        cache.store_photo_annotations(QStringLiteral("kept.jpg"), QVariantMap { { QStringLiteral("v"), 1 } });
        cache.set_vornelix_photos({ { QStringLiteral("kept.jpg"), 9, 1 } });
        return folder;
    }
    static PixelImage preview(const MediaValue& media)
    {
        // The buffer matches the stated size: 8 x 8 pixels of 4 bytes are 256 bytes.
        return { media, QByteArray(8 * 8 * 4, '\x40'), 8, 8 };
    }
    qint64 rows(const QString& folder, const QString& table)
    {
        // A read-only connection of its own reads what reached the database file, and the check
        // cannot alter what it counts.
        SqliteConnection db;
        db.open(cache_path(folder, root.path()), SqliteConnection::Mode::ReadOnly, std::chrono::seconds(5));
        // SQLite cannot bind a table name as a parameter, so it goes into the text. A count(*)
        // query yields one row even for an empty table, so the result of step() needs no check.
        auto query = db.prepare(QStringLiteral("SELECT count(*) FROM %1").arg(table));
        query.step();
        return query.int64(0);
    }
    bool has_cache(const QString& folder) { return QFileInfo::exists(cache_path(folder, root.path())); }
    // Takes the database path, not the folder, so that a test can ask a given file which folder it
    // believes it belongs to. Without a row of id 1 the answer is a null string.
    QString recorded_folder(const QString& database)
    {
        SqliteConnection db;
        db.open(database, SqliteConnection::Mode::ReadOnly, std::chrono::seconds(5));
        auto query = db.prepare(QStringLiteral("SELECT folder_path FROM cache_info WHERE id=1"));
        return query.step() ? query.text(0) : QString();
    }

    // A damaged database as the cache keeps it aside, moved `days_ago`, with its "-wal" file; the
    // names of both files.
    QStringList damaged_copy(const QString& digest, int days_ago)
    {
        // The age lies only in the name, as a UTC time; the file itself is written now. A sweep
        // that judged by modification time would see every copy as new.
        const QString name = digest + QStringLiteral(".sqlite") + QLatin1String(DAMAGED_CACHE_INFIX)
            + QDateTime::currentDateTimeUtc().addDays(-days_ago).toString(QLatin1String(DAMAGED_CACHE_TIME_FORMAT));
        // The pair takes 1000 + 100 = 1100 bytes, a sum the size and clearing tests count on.
        test::write_file(root.filePath(name), QByteArray(1000, 'd'));
        test::write_file(root.filePath(name + QStringLiteral("-wal")), QByteArray(100, 'w'));
        return { name, name + QStringLiteral("-wal") };
    }

    // Holds the photo folders; deleted with the fixture.
    QTemporaryDir photos;
    // Holds the databases, their companion files and the damaged copies.
    QTemporaryDir root;
};

TEST_F(CacheMaintenanceTest, SweepReclaimsDamagedCopiesKeptAsideMoreThanThirtyDaysAgo)
{
    // An intact cache sits beside the damaged copies, to show that the sweep tells them apart.
    const QString folder = cached_folder(QStringLiteral("s"), { QStringLiteral("a.jpg") });
    // Ages of 31 and 29 days bracket the thirty-day limit with a day to spare on either side, so
    // the time the test itself takes cannot tip the result.
    const QStringList old = damaged_copy(QStringLiteral("aaaa"), 31);
    const QStringList recent = damaged_copy(QStringLiteral("bbbb"), 29);
    // A name that carries no time is not this program's to judge.
    test::write_file(root.filePath(QStringLiteral("cccc.sqlite.damaged-someday")), "x");
    maintain_folder_caches(root.path());
    for (const QString& name : old)
        EXPECT_FALSE(QFileInfo::exists(root.filePath(name))) << name.toStdString();
    for (const QString& name : recent + QStringList { QStringLiteral("cccc.sqlite.damaged-someday") })
        EXPECT_TRUE(QFileInfo::exists(root.filePath(name))) << name.toStdString();
    EXPECT_TRUE(has_cache(folder));
}

TEST_F(CacheMaintenanceTest, SweepRemovesOnlyCachesOfFoldersThatAreReallyGone)
{
    // Both folders share the parent "shoots", which therefore still exists and still has content
    // once "gone" is removed. That is what marks the folder as deleted and not merely out of
    // reach.
    const QString gone = cached_folder(QStringLiteral("shoots/gone"), { QStringLiteral("a.jpg") });
    const QString stays = cached_folder(QStringLiteral("shoots/stays"), { QStringLiteral("a.jpg") });
    // A card that is not plugged in: its folder and the folder above it are both missing.
    const QString card
        = cached_folder(QStringLiteral("media/CARD/DCIM/100CANON"), { QStringLiteral("b.jpg") });
    // A share whose mount point is there but empty.
    const QString share = cached_folder(QStringLiteral("mnt/share/photos"), { QStringLiteral("c.jpg") });
    // Only the last level goes here, while the next line takes the whole card from CARD downwards
    // and the one after it leaves mnt/share behind as an empty folder.
    ASSERT_TRUE(QDir(gone).removeRecursively());
    ASSERT_TRUE(QDir(photos.filePath(QStringLiteral("media/CARD"))).removeRecursively());
    ASSERT_TRUE(QDir(share).removeRecursively());

    const FolderCacheSweep counts = maintain_folder_caches(root.path());
    // Of the four caches, "gone" is removed, card and share are skipped, and "stays" adds to none
    // of these counts because its one photo is still there.
    EXPECT_EQ(counts.removed, 1);
    EXPECT_EQ(counts.skipped, 2);
    EXPECT_EQ(counts.optimized, 0);
    EXPECT_FALSE(has_cache(gone));
    // The write-ahead log must go with its database, or it would lie orphaned in the root.
    EXPECT_FALSE(QFileInfo::exists(cache_path(gone, root.path()) + QStringLiteral("-wal")));
    EXPECT_TRUE(has_cache(stays));
    EXPECT_TRUE(has_cache(card));
    EXPECT_TRUE(has_cache(share));
}

TEST_F(CacheMaintenanceTest, SweepLeavesForeignAndUnreadableDatabasesAlone)
{
    // Has the right extension, but its bytes are no SQLite database.
    test::write_file(root.filePath(QStringLiteral("garbage.sqlite")), QByteArray(4096, 'x'));
    {
        // The inner block ends the connection before the sweep opens the same file.
        SqliteConnection db;
        db.open(root.filePath(QStringLiteral("old.sqlite")), SqliteConnection::Mode::ReadWriteCreate,
            std::chrono::seconds(1));
        // A valid database whose only table has a familiar name. It has no cache_info table, so
        // nothing in it tells which folder it serves.
        db.exec("CREATE TABLE previews (name TEXT)");
    }
    const FolderCacheSweep counts = maintain_folder_caches(root.path());
    EXPECT_EQ(counts.skipped, 2);
    EXPECT_TRUE(QFileInfo::exists(root.filePath(QStringLiteral("garbage.sqlite"))));
    EXPECT_TRUE(QFileInfo::exists(root.filePath(QStringLiteral("old.sqlite"))));
    // A cache root that does not exist is an empty result, not an error.
    EXPECT_EQ(maintain_folder_caches(photos.filePath(QStringLiteral("no-root"))).skipped, 0);
}

TEST_F(CacheMaintenanceTest, SweepCompactsDatabasesWithDerivedRowsOfVanishedFilesAndKeepsMarks)
{
    const QString folder
        = cached_folder(QStringLiteral("s"), { QStringLiteral("a.jpg"), QStringLiteral("b.jpg") });
    const QString rolls = cached_folder(QStringLiteral("r"), { QStringLiteral("IMG.CR3") });
    {
        FolderCache cache(rolls, { QStringLiteral("IMG.CR3") }, true, root.path());
        // A preview of one frame inside the roll. No file on disk bears a frame's name, yet the
        // row must survive as long as the roll does, so this folder keeps 1 + 1 = 2 previews.
        cache.store_pixels_batch(
            { { preview(BurstFrame(QDir(rolls).filePath(QStringLiteral("IMG.CR3")), 2, 5)), 256 } });
    }
    // Leaves one derived row without a photo: previews must fall from 2 to 1 while both marks
    // stay.
    QFile::remove(QDir(folder).filePath(QStringLiteral("b.jpg")));

    const FolderCacheSweep counts = maintain_folder_caches(root.path());
    // Only the folder that lost a file is compacted; the one with the roll has nothing to drop.
    EXPECT_EQ(counts.optimized, 1);
    EXPECT_EQ(rows(folder, QStringLiteral("previews")), 1);
    EXPECT_EQ(rows(folder, QStringLiteral("photo_selection")), 2);
    EXPECT_EQ(rows(rolls, QStringLiteral("previews")), 2);
    // Nothing vanished since: the next sweep opens nothing for writing.
    EXPECT_EQ(maintain_folder_caches(root.path()).optimized, 0);
}

TEST_F(CacheMaintenanceTest, RelocationFollowsARenamedTreeOnly)
{
    const QString a = cached_folder(QStringLiteral("A"), { QStringLiteral("a.jpg") });
    const QString x = cached_folder(QStringLiteral("A/x"), { QStringLiteral("x.jpg") });
    const QString y = cached_folder(QStringLiteral("A/x/y"), { QStringLiteral("y.jpg") });
    // "AB" begins with the same letters as "A" but is not below it, so matching by bare string
    // prefix would wrongly move this cache.
    const QString sibling = cached_folder(QStringLiteral("AB"), { QStringLiteral("s.jpg") });
    const QString b = photos.filePath(QStringLiteral("B"));
    const QString sibling_database = cache_path(sibling, root.path());
    // The rename on disk comes first; relocation then brings the caches after it.
    ASSERT_TRUE(QDir().rename(a, b));

    // Three databases move: those of A, A/x and A/x/y.
    EXPECT_EQ(relocate_folder_caches(a, b, root.path()), 3);
    for (const QString& moved : { b, b + QStringLiteral("/x"), b + QStringLiteral("/x/y") }) {
        ASSERT_TRUE(has_cache(moved)) << moved.toStdString();
        // The database's file name and the folder recorded inside it must change together, or
        // later maintenance would look for the old folder.
        EXPECT_EQ(recorded_folder(cache_path(moved, root.path())), folder_identity(moved));
        EXPECT_EQ(rows(moved, QStringLiteral("photo_selection")), 1);
    }
    EXPECT_FALSE(has_cache(a));
    EXPECT_FALSE(has_cache(x));
    EXPECT_FALSE(has_cache(y));
    EXPECT_TRUE(QFileInfo::exists(sibling_database));
    EXPECT_EQ(recorded_folder(sibling_database), folder_identity(sibling));
    EXPECT_EQ(relocate_folder_caches(a, b, photos.filePath(QStringLiteral("no-root"))), 0);
}

TEST_F(CacheMaintenanceTest, RelocationReplacesTheDatabaseAtTheDestination)
{
    const QString a = cached_folder(QStringLiteral("A"), { QStringLiteral("a.jpg") });
    const QString b
        = cached_folder(QStringLiteral("B"), { QStringLiteral("b1.jpg"), QStringLiteral("b2.jpg") });
    // Frees the name B for the rename. B's database stays in the root and now occupies the place
    // where A's has to go.
    ASSERT_TRUE(QDir(b).removeRecursively());
    ASSERT_TRUE(QDir().rename(a, b));
    EXPECT_EQ(relocate_folder_caches(a, b, root.path()), 1);
    // One mark means A's database took the place; two would mean B's had survived, three that they
    // were merged.
    EXPECT_EQ(rows(b, QStringLiteral("photo_selection")), 1);
}

TEST_F(CacheMaintenanceTest, PruneKeepsMarksAndForgettingDeletedNamesDropsThem)
{
    const QString folder = cached_folder(
        QStringLiteral("s"), { QStringLiteral("a.jpg"), QStringLiteral("b.jpg"), QStringLiteral("c.jpg") });
    QFile::remove(QDir(folder).filePath(QStringLiteral("b.jpg")));
    QFile::remove(QDir(folder).filePath(QStringLiteral("c.jpg")));
    // Pruning drops the previews of b.jpg and c.jpg, leaving 1 of 3, and keeps all three marks.
    prune_folder_cache(folder, root.path());
    EXPECT_EQ(rows(folder, QStringLiteral("previews")), 1);
    EXPECT_EQ(rows(folder, QStringLiteral("photo_selection")), 3);

    // Only the names passed in lose their marks: c.jpg is missing from disk too, but its mark
    // stays, so 3 becomes 2.
    forget_folder_cache_names(folder, { QStringLiteral("b.jpg") }, root.path());
    EXPECT_EQ(rows(folder, QStringLiteral("photo_selection")), 2);
    EXPECT_NO_THROW(forget_folder_cache_names(
        photos.filePath(QStringLiteral("s")), {}, photos.filePath(QStringLiteral("none"))));
    // A missing folder is an error here, so it is not mistaken for a folder whose photos have all
    // vanished.
    EXPECT_THROW(
        prune_folder_cache(photos.filePath(QStringLiteral("missing")), root.path()), FolderCacheError);
}

TEST_F(CacheMaintenanceTest, RemovalTakesAllThreeFilesAndMissingOnesAreFine)
{
    const QString folder = cached_folder(QStringLiteral("s"), { QStringLiteral("a.jpg") });
    const QString database = cache_path(folder, root.path());
    // Both companion files are written by hand, so they exist whether or not SQLite left any
    // behind.
    test::write_file(database + QStringLiteral("-wal"), "w");
    test::write_file(database + QStringLiteral("-shm"), "s");
    remove_folder_cache(folder, root.path());
    for (const QString& file : database_files(database))
        EXPECT_FALSE(QFileInfo::exists(file)) << file.toStdString();
    // The second call finds nothing left to remove and must still succeed.
    EXPECT_NO_THROW(remove_folder_cache(folder, root.path()));
}

TEST_F(CacheMaintenanceTest, SizeCountsEveryFileBelowTheRoot)
{
    EXPECT_EQ(cache_size(photos.filePath(QStringLiteral("none"))), 0);
    test::write_file(root.filePath(QStringLiteral("one.bin")), QByteArray(100, 'a'));
    // Lies one level down, so the sum is right only if subfolders are walked.
    test::write_file(root.filePath(QStringLiteral("sub/two.bin")), QByteArray(23, 'b'));
    damaged_copy(QStringLiteral("aaaa"), 1);
    // 100 + 23 bytes from the two files plus 1000 + 100 from the damaged pair make 1223.
    EXPECT_EQ(cache_size(root.path()), 123 + 1000 + 100);
}

TEST_F(CacheMaintenanceTest, ClearingRemovesThumbnailsAndAnalysisButKeepsMarks)
{
    const QString folder
        = cached_folder(QStringLiteral("s"), { QStringLiteral("a.jpg"), QStringLiteral("b.jpg") });
    {
        // Adds a row to each remaining table checked below; without them the zero counts after
        // clearing would prove nothing.
        FolderCache cache(folder, { QStringLiteral("a.jpg"), QStringLiteral("b.jpg") }, true, root.path());
        cache.store_photo_metadata(
            { { QDir(folder).filePath(QStringLiteral("a.jpg")), QStringLiteral("{\"rating\":1}") } });
        cache.store_image_embeddings({ { QDir(folder).filePath(QStringLiteral("a.jpg")), QByteArray("e") } });
        cache.store_face_analysis(
            { { QDir(folder).filePath(QStringLiteral("a.jpg")), QStringLiteral("[]") } });
        cache.enqueue_vornelix_mark(9, 1, QStringLiteral("rating"), QStringLiteral("{}"));
    }
    // One day old, so the sweep's thirty-day limit would spare it; clearing takes it regardless of
    // age.
    const QStringList damaged = damaged_copy(QStringLiteral("aaaa"), 1);
    const qint64 before = cache_size(root.path());
    clear_cache(root.path());
    for (const QString& name : damaged)
        EXPECT_FALSE(QFileInfo::exists(root.filePath(name))) << name.toStdString();
    EXPECT_TRUE(has_cache(folder));
    // At least the 1100 bytes of the damaged pair must be gone. The bound is an inequality because
    // how far the database itself shrinks is not fixed.
    EXPECT_LE(cache_size(root.path()), before - 1100);
    for (const char* table : { "previews", "photo_metadata", "image_embeddings", "face_analysis" })
        EXPECT_EQ(rows(folder, QLatin1String(table)), 0) << table;
    // These rows cannot be computed again from the photos, so clearing has to leave them.
    for (const char* table :
        { "photo_selection", "photo_annotations", "vornelix_photos", "vornelix_pending" })
        EXPECT_GT(rows(folder, QLatin1String(table)), 0) << table;
    EXPECT_NO_THROW(clear_cache(photos.filePath(QStringLiteral("none"))));
}

// A link planted where the cache folder or one of its databases should be goes as a link: the
// caches it points to keep every row.
TEST_F(CacheMaintenanceTest, ClearingNeverFollowsALink)
{
    const QString folder = cached_folder(QStringLiteral("s"), { QStringLiteral("a.jpg") });
    const QString planted_root = photos.filePath(QStringLiteral("planted-root"));
    // The first argument is the existing target, the second the link to create.
    ASSERT_TRUE(QFile::link(root.path(), planted_root));
    clear_cache(planted_root);
    // Both checks are needed: exists() follows a link and is false for a dangling one too, while
    // isSymLink() looks at the link itself.
    EXPECT_FALSE(QFileInfo(planted_root).isSymLink());
    EXPECT_FALSE(QFileInfo::exists(planted_root));
    // Clearing would have emptied this table, so the remaining row shows that the real root was
    // not entered.
    EXPECT_EQ(rows(folder, QStringLiteral("previews")), 1);

    QTemporaryDir own_root;
    const QString planted_database = QDir(own_root.path()).filePath(QStringLiteral("planted.sqlite"));
    ASSERT_TRUE(QFile::link(cache_path(folder, root.path()), planted_database));
    // The sweep, too, must not count the linked database as removed.
    EXPECT_EQ(maintain_folder_caches(own_root.path()).removed, 0);
    clear_cache(own_root.path());
    EXPECT_FALSE(QFileInfo(planted_database).isSymLink());
    // A cache root that is a real folder stays in place; only the link inside it goes.
    EXPECT_TRUE(QFileInfo(own_root.path()).isDir());
    EXPECT_EQ(rows(folder, QStringLiteral("previews")), 1);
}

} // namespace
} // namespace tsm
