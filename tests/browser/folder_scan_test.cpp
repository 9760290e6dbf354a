/*
 * Checks what a folder listing yields and what is built on it without asking the disk again. A
 * scan gives entries, stamps, sidecar paths, voice comments and the identity of the folder's
 * cache; the sorted groups, the XMP pairs and the cache contents take their input from it. A
 * reload then merges what was read with what the tab holds. The tests use real temporary folders,
 * and where entries are compared as lists they are sorted first or come from a sorting call.
 */
#include "browser/folder_scan.h"
#include "imaging/imaging.h"
#include "imaging/xmp.h"
#include "viewer/xmp_sync.h"
#include "tests/support/fixtures.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <gtest/gtest.h>

namespace {

TEST(FolderScan, KeepsVisibleFoldersAndSupportedMediaWithTheirStamps)
{
    QTemporaryDir dir;
    QDir root(dir.path());
    root.mkdir("Shoot");
    root.mkdir(".thumbnails");
    tsm::test::write_file(dir.filePath("b.JPG"), "x");
    tsm::test::write_file(dir.filePath("a.cr3"), "xyz");
    tsm::test::write_file(dir.filePath("clip.mp4"), "v");
    tsm::test::write_file(dir.filePath("notes.txt"), "t");
    tsm::test::write_file(dir.filePath(".hidden.jpg"), "h");
    // The link has a supported suffix but its target does not exist, so it must not be listed as a
    // photo.
    QFile::link(dir.filePath("gone.jpg"), dir.filePath("dangling.jpg"));

    const tsm::FolderScan scan = tsm::scan_directory_state(dir.path());
    QStringList names;
    for (const QString& entry : scan.entries)
        names.append(QFileInfo(entry).fileName());
    names.sort();
    // The leading dot hides a folder but not a photo, and suffixes match in either case. notes.txt
    // and the dangling link are gone.
    EXPECT_EQ(names, (QStringList { ".hidden.jpg", "Shoot", "a.cr3", "b.JPG", "clip.mp4" }));
    EXPECT_TRUE(scan.is_folder(dir.filePath("Shoot")));
    EXPECT_FALSE(scan.is_file(dir.filePath("Shoot")));
    ASSERT_TRUE(scan.is_file(dir.filePath("a.cr3")));
    EXPECT_EQ(scan.stamps.value(dir.filePath("a.cr3")).size, 3);
    // Stamps are in nanoseconds while Qt reports milliseconds, so the finer part is cut off before
    // comparing.
    EXPECT_EQ(scan.stamps.value(dir.filePath("a.cr3")).mtime_ns / 1000000,
              QFileInfo(dir.filePath("a.cr3")).lastModified().toMSecsSinceEpoch());

    // Folders and files come back as two separate lists, so a folder cannot end up between photos.
    const auto [folders, files] = tsm::sorted_scan_groups(scan);
    EXPECT_EQ(folders, QStringList { dir.filePath("Shoot") });
    EXPECT_EQ(files, (QStringList { dir.filePath(".hidden.jpg"), dir.filePath("a.cr3"), dir.filePath("b.JPG"),
                                    dir.filePath("clip.mp4") }));
}

// The listing hands over each photo's sidecar path: the same as the path's own answer whether
// the sidecar exists or not, shared by a RAW and a JPEG of one stem, none for videos, and the
// path's own answer for a photo added after the listing. The pairs built from it are the same.
TEST(FolderScan, ListingGivesEachPhotoItsSidecar)
{
    QTemporaryDir dir;
    // A folder with a photo's suffix: the name alone must not make it an image.
    QDir(dir.path()).mkdir("Shoot.jpg");
    for (const char* name : { "IMG_1.CR3", "IMG_1.JPG", "img_2.jpg", "IMG_3.cr3", "IMG_3.xmp", "IMG_4.tif.jpg",
                              "IMG_5.CR3", "IMG_5.XMP", "clip.mp4", "notes.txt" })
        tsm::test::write_file(dir.filePath(name), "x");

    tsm::ListedFolder listed = tsm::list_folder(dir.path());
    // A reference, not a copy: the stamps changed through listed.scan below have to show up here.
    const tsm::FolderScan& scan = listed.scan;
    // Ten files less the two sidecars and notes.txt.
    ASSERT_EQ(listed.files.size(), 7);
    for (const QString& path : listed.entries) {
        const bool image = scan.is_file(path) && tsm::is_supported_image(tsm::MediaValue(path));
        EXPECT_EQ(scan.is_image(path), image) << path.toStdString();
        // The sidecar table holds the images and nothing else, so videos and the folder Shoot.jpg
        // have no entry in it.
        EXPECT_EQ(scan.sidecars.contains(path), image) << path.toStdString();
        if (image)
            EXPECT_EQ(scan.sidecar_of(path), tsm::sidecar_path(path)) << path.toStdString();
    }
    EXPECT_EQ(scan.sidecar_of(dir.filePath("IMG_1.JPG")), scan.sidecar_of(dir.filePath("IMG_1.CR3")));

    // Added later (an extracted burst frame): known as a file, not as a listed photo.
    const QString added = dir.filePath("IMG_6.jpg");
    // Just the stamp is added; the sidecar table stays as listed, so the lookup has to work the
    // path out itself.
    listed.scan.stamps.insert(added, {});
    EXPECT_TRUE(scan.is_image(added));
    EXPECT_EQ(scan.sidecar_of(added), tsm::sidecar_path(added));
    // Gone from the files (a frame taken back): no longer an image.
    listed.scan.stamps.remove(dir.filePath("IMG_1.JPG"));
    EXPECT_FALSE(scan.is_image(dir.filePath("IMG_1.JPG")));

    // The entries were not touched by the edits above, so the added photo is appended by hand,
    // while IMG_1.JPG is still in the list and has to be turned down by is_image.
    const QStringList all = scan.entries + QStringList { added };
    const auto is_image = [&](const QString& path) { return scan.is_image(path); };
    // One table works out the sidecar of a path itself, the other takes it from the scan. Any
    // difference would pair photos differently depending on how the table was built.
    tsm::XmpPairTable from_paths, from_listing;
    from_paths.rebuild(all, is_image);
    from_listing.rebuild(all, is_image, [&](const QString& path) { return scan.sidecar_of(path); });
    EXPECT_EQ(from_listing.sidecars(), from_paths.sidecars());
    for (const QString& sidecar : from_paths.sidecars())
        EXPECT_EQ(from_listing.members(sidecar), from_paths.members(sidecar)) << sidecar.toStdString();
    // One for each stem: IMG_1, img_2, IMG_3, IMG_4.tif, IMG_5 and the added IMG_6. IMG_1 remains
    // through its CR3.
    EXPECT_EQ(from_paths.sidecars().size(), 6);
}

// The scan names the folder's cache, so the window opens it without asking the disk: through a
// link it is the cache of the folder the link leads to, the one every other path opens.
TEST(FolderScan, NamesTheCacheOfTheFolderALinkLeadsTo)
{
    QTemporaryDir dir;
    QTemporaryDir root;
    QDir(dir.path()).mkdir("real");
    ASSERT_TRUE(QFile::link(dir.filePath("real"), dir.filePath("link")));
    const tsm::FolderScan scan = tsm::scan_directory_state(dir.filePath("link"));
    // The identity is that of the target, so opening the folder by its link and by its own path
    // gives one cache, not two.
    EXPECT_EQ(scan.cache_identity, tsm::folder_identity(dir.filePath("real")));
    const tsm::FolderCache cache(dir.filePath("link"), {}, false, root.path(), scan.cache_identity);
    // The cache keeps the path it was opened with, while its location on disk follows the real
    // folder.
    EXPECT_EQ(cache.folder(), dir.filePath("link"));
    EXPECT_EQ(cache.path(), tsm::cache_path(dir.filePath("real"), root.path()));
}

TEST(FolderScan, ListsTheVoiceCommentsAlongside)
{
    QTemporaryDir dir;
    tsm::test::write_file(dir.filePath("a.jpg"), "x");
    tsm::test::write_file(dir.filePath("A.OGG"), "o");
    tsm::test::write_file(dir.filePath("b.wav"), "w");
    tsm::test::write_file(dir.filePath("c.mp3"), "m");
    // A folder with an audio suffix must not count as a recording.
    QDir(dir.path()).mkdir("d.ogg");
    QStringList audio = tsm::scan_directory_state(dir.path()).audio_files;
    audio.sort();
    // The suffix matches in either case, and mp3 is not among the formats taken as voice comments.
    EXPECT_EQ(audio, (QStringList { dir.filePath("A.OGG"), dir.filePath("b.wav") }));
}

// The cache's contents come from the database and the scan's listing: the folder is not listed
// again, so a voice comment the scan saw counts and one it did not see does not.
TEST(FolderScan, CacheContentsTakeTheScansVoiceCommentsAndReopenConflicts)
{
    QTemporaryDir dir;
    QTemporaryDir caches;
    const QSet<QString> names { "a.jpg", "b.jpg" };
    {
        // The inner block fills the cache and closes it, so that what is checked afterwards was
        // read back from storage and not left over in this object.
        tsm::FolderCache cache(dir.path(), names, true, caches.path());
        cache.store_photo_selection("a.jpg", 4, "red", "note");
        // A conflict with a non-zero size and time, so that the reset of all three values can be
        // seen below.
        cache.store_xmp_batch({}, { { { "sidecar_name", "b.xmp" }, { "status", "conflict" }, { "size", 9 },
                                      { "mtime_ns", 7 } } });
        tsm::test::write_file(dir.filePath("a.jpg"), "x");
        cache.store_image_embeddings({ { dir.filePath("a.jpg"), QByteArray(8, 'e') } });
        cache.close();
    }
    tsm::test::write_file(dir.filePath("b.ogg"), "not in the scan");
    tsm::FolderCache cache(dir.path(), names, false, caches.path());
    // a.ogg is passed as seen by the scan though it was not created, and b.ogg exists but is not
    // passed. A fresh look at the folder would give the opposite result for both.
    const tsm::FolderCacheContents contents =
        tsm::load_cache_contents(cache, true, { dir.filePath("a.ogg") });
    EXPECT_TRUE(contents.failure.isEmpty());
    const tsm::PhotoDetail a = contents.photo_details.value("a.jpg");
    EXPECT_EQ(a.value("rating").toInt(), 4);
    EXPECT_EQ(a.value("audio_comment_path").toString(), dir.filePath("a.ogg"));
    EXPECT_FALSE(contents.photo_details.value("b.jpg").contains("audio_comment_path"));
    const QVariantMap state = contents.xmp_states.value("b.xmp");
    // The stored conflict comes back as synchronized with a zero size and time, so neither the old
    // verdict nor the stamp it was based on survives a reopening.
    EXPECT_EQ(state.value("status").toString(), "synchronized");
    EXPECT_EQ(state.value("size").toLongLong(), 0);
    EXPECT_EQ(state.value("mtime_ns").toLongLong(), 0);
    // Stored under the full path, but handed back under the file name like the other records.
    EXPECT_EQ(contents.image_embeddings.value("a.jpg"), QByteArray(8, 'e'));
}

TEST(FolderScan, AFolderThatCannotBeListedIsEmpty)
{
    const tsm::FolderScan scan = tsm::scan_directory_state("/nonexistent/folder/of/photos");
    EXPECT_TRUE(scan.entries.isEmpty());
    EXPECT_TRUE(scan.stamps.isEmpty());
    // Both this folder and the empty one below have no entries; the flag is what tells a failed
    // listing from a folder without photos.
    EXPECT_TRUE(scan.missing);
    QTemporaryDir empty;
    EXPECT_FALSE(tsm::scan_directory_state(empty.path()).missing);
}

// An analysis reload read the cache while the tab went on: what the read brings and what the tab
// changed meanwhile, field by field.
TEST(FolderScan, AReloadKeepsWhatTheTabChangedSinceItAsked)
{
    using Details = QHash<QString, tsm::PhotoDetail>;
    const QVariantList faces { QVariantMap { { "name", "Anna" } } };
    // One row of the table: held is what the tab has now, asked is what it had when the read was
    // started, loaded is what the read brought, and expected is the merged result.
    struct Case {
        const char* what;
        Details held;
        Details asked;
        Details loaded;
        Details expected;
    };
    // A field that differs between held and asked was changed meanwhile and keeps the tab's value:
    // annotations at 2 now and 1 when asked stay 2 although the read brings 1, while faces come
    // from the read. The voice comment path follows the tab even when unchanged. A mark goes by
    // _selection_updated_ns, so 20 beats a stored 10. A record missing from the read stays, and
    // one the tab has dropped does not return.
    const std::vector<Case> cases {
        { "the read brings new analysis over an unchanged record",
          { { "a.jpg", { { "rating", 3 } } } }, { { "a.jpg", { { "rating", 3 } } } },
          { { "a.jpg", { { "rating", 3 }, { "faces", faces } } } },
          { { "a.jpg", { { "rating", 3 }, { "faces", faces } } } } },
        { "a voice comment recorded before the ask, unknown to the scan's listing",
          { { "a.jpg", { { "audio_comment_path", "/p/a.ogg" } } } }, { { "a.jpg", { { "audio_comment_path", "/p/a.ogg" } } } },
          { { "a.jpg", { { "faces", faces } } } },
          { { "a.jpg", { { "audio_comment_path", "/p/a.ogg" }, { "faces", faces } } } } },
        { "a voice comment deleted by the tab, still in the scan's listing",
          { { "a.jpg", {} } }, { { "a.jpg", {} } },
          { { "a.jpg", { { "audio_comment_path", "/p/a.ogg" } } } },
          { { "a.jpg", {} } } },
        { "an annotation drawn after the ask",
          { { "a.jpg", { { "annotations", QVariantMap { { "v", 2 } } } } } },
          { { "a.jpg", { { "annotations", QVariantMap { { "v", 1 } } } } } },
          { { "a.jpg", { { "annotations", QVariantMap { { "v", 1 } } }, { "faces", faces } } } },
          { { "a.jpg", { { "annotations", QVariantMap { { "v", 2 } } }, { "faces", faces } } } } },
        { "a mark newer than its stored row, set before the ask",
          { { "a.jpg", { { "rating", 5 }, { "_selection_updated_ns", 20 } } } },
          { { "a.jpg", { { "rating", 5 }, { "_selection_updated_ns", 20 } } } },
          { { "a.jpg", { { "rating", 2 }, { "_selection_updated_ns", 10 } } } },
          { { "a.jpg", { { "rating", 5 }, { "_selection_updated_ns", 20 } } } } },
        { "a burst frame's record the cache does not have",
          { { "r.cr3#2", { { "rating", 1 } } } }, { { "r.cr3#2", { { "rating", 1 } } } }, {},
          { { "r.cr3#2", { { "rating", 1 } } } } },
        { "a record the tab dropped after the ask (its photo deleted)",
          {}, { { "a.jpg", {} } }, { { "a.jpg", { { "faces", faces } } } }, {} },
    };
    // Whole tables are compared, so a field or record too many fails as well as one too few.
    for (const Case& each : cases)
        EXPECT_EQ(tsm::merge_reloaded_details(each.held, each.asked, each.loaded), each.expected) << each.what;
}

TEST(FolderScan, BurstScanSkipsPlainAndBrokenRolls)
{
    QTemporaryDir dir;
    // The right suffix over bytes that are no CR3 at all: the reader has to give up on it without
    // failing the scan.
    tsm::test::write_file(dir.filePath("broken.CR3"), QByteArray(64, 'x'));
    const auto rolls = tsm::scan_canon_bursts({ tsm::test::sample("raw/Canon_EOS_R6_pruned.CR3"),
                                                dir.filePath("broken.CR3"), dir.filePath("photo.jpg") });
    // None of the three yields a roll: a readable CR3 without a burst, the damaged one, and a JPEG
    // path that was not even created.
    EXPECT_TRUE(rolls.isEmpty());
}

} // namespace
