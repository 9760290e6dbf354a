/*
 * Drives a folder cache over a few tiny photo files and checks its records both through its own
 * load calls and through separate SQLite connections to the same database. Every test gets a fresh
 * folder, cache root and cache, so rows do not carry over. Analysis results go in by full path and
 * come back by bare file name, and they count only while the file keeps the stamp they were stored
 * with. The helpers fill a known number of tables for a name, and the rename tests rely on that
 * number to show that rows moved together or stayed put. Live names, rows and files on disk are
 * separate state, and several tests put them out of step on purpose.
 */
#include "imaging/cache.h"

#include "tests/support/fixtures.h"

#include <QDir>
#include <QFile>
#include <QImage>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <functional>

namespace tsm {
namespace {

// The fixture gives the tests three existing photos and an open cache that knows them as live. Its
// query helpers open connections of their own, so they see what was committed and not what the
// cache holds in memory.
class FolderCacheRecordsTest : public testing::Test {
protected:
    void SetUp() override
    {
        // The files have to exist before anything is stored, since analysis rows are judged by the
        // stamp of the file. Each holds its own name as content.
        for (const char* name : { "a.jpg", "b.jpg", "c.jpg" })
            test::write_file(folder.filePath(QLatin1String(name)), QByteArray(name));
        cache = std::make_unique<FolderCache>(
            folder.path(), QSet<QString> { "a.jpg", "b.jpg", "c.jpg" }, true, root.path());
    }
    QString path(const char* name) const { return folder.filePath(QLatin1String(name)); }
    QString text_column(const QString& sql)
    {
        SqliteConnection db;
        db.open(cache->path(), SqliteConnection::Mode::ReadOnly, std::chrono::seconds(5));
        auto query = db.prepare(sql);
        // The marker text keeps a missing row apart from a row whose column is empty. Columns
        // count from 0 here, while bound parameters count from 1.
        return query.step() ? query.text(0) : QStringLiteral("<none>");
    }
    // Every row of a name in the tables a rename moves, as one text per table.
    QStringList rows_of(const QString& name)
    {
        QStringList found;
        SqliteConnection db;
        db.open(cache->path(), SqliteConnection::Mode::ReadOnly, std::chrono::seconds(5));
        for (const char* table : { "previews", "image_embeddings", "face_analysis", "photo_metadata",
                 "photo_selection", "photo_annotations", "vornelix_photos" }) {
            // SQL cannot bind a table name, so it is joined in from the fixed list above; the
            // photo name is bound. Tables come out in list order, which lets two results be
            // compared directly.
            auto query = db.prepare(
                QStringLiteral("SELECT count(*) FROM %1 WHERE name=?").arg(QLatin1String(table)));
            query.bind(1, name);
            query.step();
            if (query.int64(0) > 0)
                found << QLatin1String(table);
        }
        return found;
    }
    // Thumbnail, embedding, faces and EXIF record: the rows decoding and analysis make.
    void fill_rows_derived(const char* name)
    {
        // Four by four pixels of four bytes give the 64 bytes used below, and 16-byte rows need no
        // padding. QByteArray copies them, so the image may go away afterwards.
        QImage image(4, 4, QImage::Format_RGBA8888);
        image.fill(Qt::white);
        cache->store_pixels_batch(
            { { PixelImage {
                    path(name), QByteArray(reinterpret_cast<const char*>(image.constBits()), 64), 4, 4 },
                256 } });
        // The embedding is the photo's own name, so after a rename a test can read from the row
        // which photo it came from.
        cache->store_image_embeddings({ { path(name), QByteArray(name) } });
        cache->store_face_analysis({ { path(name), QStringLiteral("[]") } });
        cache->store_photo_metadata({ { path(name), QStringLiteral("{\"orientation\":1}") } });
    }
    // Fills six of the seven tables rows_of looks at: four derived ones, the mark and the
    // annotation. The service map is left to the tests that need it, which then count 7.
    void fill_rows(const char* name, int rating)
    {
        fill_rows_derived(name);
        cache->store_photo_selection(QLatin1String(name), rating, {}, QLatin1String(name));
        cache->store_photo_annotations(
            QLatin1String(name), QVariantMap { { QStringLiteral("owner"), QLatin1String(name) } });
    }

    // Members are destroyed in reverse order, so the cache goes first and closes its database
    // while both folders still exist.
    QTemporaryDir folder;
    QTemporaryDir root;
    std::unique_ptr<FolderCache> cache;
};

TEST_F(FolderCacheRecordsTest, SelectionRowWinsOverTheEmbeddedRatingEvenWhenNull)
{
    cache->store_photo_metadata({ { path("a.jpg"), QStringLiteral("{\"orientation\":6,\"rating\":5}") } });
    // An invalid variant stores a null rating: the user has cleared it. The row's existence is
    // what counts, so the 5 read from the file must not show through.
    cache->store_photo_selection(QStringLiteral("a.jpg"), QVariant(), QString(), QString());
    const PhotoDetail detail = cache->load_photo_details().value(QStringLiteral("a.jpg"));
    // Both checks are needed, because value() on a missing key gives a null variant too.
    EXPECT_TRUE(detail.contains(QStringLiteral("rating")));
    EXPECT_TRUE(detail.value(QStringLiteral("rating")).isNull());
    EXPECT_EQ(detail.value(QStringLiteral("orientation")).toInt(), 6);
    EXPECT_TRUE(detail.contains(QStringLiteral("_selection_updated_ns")));
    // Passing false leaves the metadata records out of the details, so the orientation stored
    // above is not there.
    EXPECT_FALSE(cache->load_photo_details(false)
                     .value(QStringLiteral("a.jpg"))
                     .contains(QStringLiteral("orientation")));
}

TEST_F(FolderCacheRecordsTest, KeywordsAreTrimmedDeduplicatedAndKeptWhenLeftOut)
{
    // Five entries come down to three: " a " is trimmed and meets "a", the empty one is dropped,
    // and first appearance sets the order. The text stays readable in the JSON, without escapes
    // for the umlaut.
    cache->store_photo_selection(QStringLiteral("a.jpg"), 1, {}, {},
        QStringList { QStringLiteral(" a "), QStringLiteral("a"), QString(), QStringLiteral("b"),
            QStringLiteral("Schöne Wiese") });
    EXPECT_EQ(text_column(QStringLiteral("SELECT keywords_json FROM photo_selection WHERE name='a.jpg'")),
        QStringLiteral("[\"a\",\"b\",\"Schöne Wiese\"]"));
    // No keyword argument means "leave the list alone", which differs from passing an empty list.
    // The rating is replaced from 1 to 2 in the same call.
    cache->store_photo_selection(QStringLiteral("a.jpg"), 2, QStringLiteral("red"), {});
    const PhotoDetail detail = cache->load_photo_details().value(QStringLiteral("a.jpg"));
    EXPECT_EQ(detail.value(QStringLiteral("keywords")).toStringList(),
        (QStringList { QStringLiteral("a"), QStringLiteral("b"), QStringLiteral("Schöne Wiese") }));
    EXPECT_EQ(detail.value(QStringLiteral("rating")).toInt(), 2);
}

TEST_F(FolderCacheRecordsTest, MalformedJsonReadsAsEmptyValues)
{
    cache->store_photo_selection(QStringLiteral("a.jpg"), 1, {}, {});
    // Each store puts in a different kind of bad value: text that is no JSON, JSON of the wrong
    // shape, and a variant that is no map. None of them may make loading fail.
    cache->store_face_analysis({ { path("a.jpg"), QStringLiteral("{not json") } });
    cache->store_photo_metadata({ { path("a.jpg"), QStringLiteral("[1,2]") } });
    cache->store_photo_annotations(QStringLiteral("a.jpg"), QVariant(QStringLiteral("not a map")));
    {
        SqliteConnection db;
        db.open(cache->path(), SqliteConnection::Mode::ReadWrite, std::chrono::seconds(5));
        // The store call takes a list of keywords, so an object can get into this column only by
        // direct SQL.
        db.exec("UPDATE photo_selection SET keywords_json='{\"a\":1}'");
    }
    const PhotoDetail detail = cache->load_photo_details().value(QStringLiteral("a.jpg"));
    EXPECT_EQ(detail.value(QStringLiteral("faces")).toList(), QVariantList());
    EXPECT_EQ(detail.value(QStringLiteral("keywords")).toList(), QVariantList());
    EXPECT_EQ(detail.value(QStringLiteral("annotations")).toMap(), QVariantMap());
    // The annotation is put right when it is written: the table already holds an empty object, so
    // reading has nothing to repair.
    EXPECT_EQ(
        text_column(QStringLiteral("SELECT document_json FROM photo_annotations")), QStringLiteral("{}"));
}

TEST_F(FolderCacheRecordsTest, MissingRowsFollowTheFileStampAndKeepInputOrder)
{
    const QStringList paths { path("c.jpg"), path("a.jpg"), folder.filePath(QStringLiteral("gone.jpg")),
        path("b.jpg") };
    cache->store_image_embeddings({ { path("a.jpg"), QByteArray("e") },
        { folder.filePath(QStringLiteral("gone.jpg")), QByteArray("e") } });
    // Of c, a, gone and b, the photo a.jpg has its embedding and gone.jpg has no file, which
    // leaves c and b in the order they were asked for.
    EXPECT_EQ(cache->missing_ai_paths(paths, QStringLiteral("image_embeddings")),
        (QStringList { path("c.jpg"), path("b.jpg") }));
    // No face rows exist, yet gone.jpg is still left out: a file that cannot be read is not
    // offered for analysis.
    EXPECT_EQ(cache->missing_ai_paths(paths, QStringLiteral("face_analysis")),
        (QStringList { path("c.jpg"), path("a.jpg"), path("b.jpg") }));
    try {
        // The table name becomes part of the SQL, so a name outside the known set is refused
        // before any query runs, and the message repeats it.
        cache->missing_ai_paths(paths, QStringLiteral("previews; DROP TABLE previews"));
        FAIL();
    } catch (const FolderCacheError& error) {
        EXPECT_STREQ(error.what(), "Unknown AI cache table: previews; DROP TABLE previews");
    }
    // Rewriting the file changes its stamp. The embedding row is still there but no longer counts
    // for the new content.
    test::write_file(path("a.jpg"), QByteArray("changed content"));
    EXPECT_EQ(cache->missing_ai_paths({ path("a.jpg") }, QStringLiteral("image_embeddings")),
        QStringList { path("a.jpg") });
}

TEST_F(FolderCacheRecordsTest, AiCheckNamesPhotosMissingEitherAnalysis)
{
    cache->store_image_embeddings({ { path("a.jpg"), QByteArray("e") }, { path("b.jpg"), QByteArray("e") } });
    cache->store_face_analysis(
        { { path("a.jpg"), QStringLiteral("[]") }, { path("c.jpg"), QStringLiteral("[]") } });
    // Only a.jpg has both rows. b.jpg lacks faces and c.jpg lacks an embedding, and one gap is
    // enough to be named.
    EXPECT_EQ(check_cached_ai(*cache, { path("a.jpg"), path("b.jpg"), path("c.jpg") }),
        (QSet<QString> { path("b.jpg"), path("c.jpg") }));
}

TEST_F(FolderCacheRecordsTest, AFailureRecordHoldsUntilTheFileChanges)
{
    const QString table = QStringLiteral("face_analysis");
    const QStringList paths { path("a.jpg"), path("b.jpg") };
    // A recorded failure counts as an answer for this table, so the same file is not analysed
    // again and again with the same outcome.
    cache->store_ai_failures(table, { { path("a.jpg"), QStringLiteral("too many faces") } });
    EXPECT_EQ(cache->missing_ai_paths(paths, table), QStringList { path("b.jpg") });
    EXPECT_EQ(cache->missing_ai_paths(paths, QStringLiteral("image_embeddings")), paths) << "per table";
    cache->store_image_embeddings({ { path("a.jpg"), QByteArray("e") } });
    EXPECT_EQ(check_cached_ai(*cache, paths), QSet<QString> { path("b.jpg") }) << "the tab does not offer it again";
    // Failures were stored by full path and come back keyed by bare file name.
    EXPECT_EQ(cache->load_ai_failures(table), (QHash<QString, QString> { { "a.jpg", "too many faces" } }));
    EXPECT_TRUE(cache->load_face_analysis().isEmpty()) << "never an empty face list in its place";
    // Thumbnails are no analysis, so their table takes no failure records; the refusal comes even
    // for an empty batch.
    EXPECT_THROW(cache->store_ai_failures(QStringLiteral("previews"), {}), FolderCacheError);

    test::write_file(path("a.jpg"), QByteArray("another picture"));
    // The new content voids the failure, so a.jpg is missing again beside b.jpg, which never had
    // an entry.
    EXPECT_EQ(cache->missing_ai_paths(paths, table), paths);

    // Stamped with what the file was before an analysis read it: a stale stamp holds nothing.
    const FileStamps before { { path("b.jpg"), *file_stamp(path("b.jpg")) } };
    // The file changes after its stamp was taken. Both the failure and the result are stored under
    // the old stamp, so b.jpg still counts as missing and will be analysed with its present
    // content.
    test::write_file(path("b.jpg"), QByteArray("replaced while analysed"));
    cache->store_ai_failures(table, { { path("b.jpg"), QStringLiteral("reason") } }, before);
    cache->store_face_analysis({ { path("b.jpg"), QStringLiteral("[]") } }, before);
    EXPECT_EQ(cache->missing_ai_paths({ path("b.jpg") }, table), QStringList { path("b.jpg") });

    // Forgetting a name takes its failure record along, so nothing is left for a later file of
    // that name.
    cache->forget_names({ QStringLiteral("a.jpg") });
    EXPECT_FALSE(cache->load_ai_failures(table).contains(QStringLiteral("a.jpg")));
}

TEST_F(FolderCacheRecordsTest, EmptyMetadataRecordsAreAskedForAgain)
{
    cache->store_photo_metadata({
        { path("a.jpg"),
            QStringLiteral("{\"orientation\":null,\"rating\":null,\"capture_settings\":{},\"camera\":{},"
                           "\"original_datetime\":null}") },
        { path("b.jpg"),
            QStringLiteral("{\"orientation\":1,\"rating\":null,\"capture_settings\":{},\"camera\":{},"
                           "\"original_datetime\":null}") },
        { path("c.jpg"), QStringLiteral("oops") },
    });
    // In a.jpg every field is null or empty, which is no better than having no record. One real
    // value, the orientation of b.jpg, is enough to settle it. The unreadable record of c.jpg
    // counts as missing.
    EXPECT_EQ(cache->missing_metadata_paths({ path("a.jpg"), path("b.jpg"), path("c.jpg") }),
        (QStringList { path("a.jpg"), path("c.jpg") }));
}

TEST_F(FolderCacheRecordsTest, AudioCommentOfAStemIsSharedAndOggWins)
{
    test::write_file(folder.filePath(QStringLiteral("IMG_1.CR3")), "raw");
    test::write_file(folder.filePath(QStringLiteral("IMG_1.JPG")), "jpg");
    test::write_file(folder.filePath(QStringLiteral("IMG_1.ogg")), "ogg");
    test::write_file(folder.filePath(QStringLiteral("img_1.wav")), "wav");
    test::write_file(folder.filePath(QStringLiteral("b.WAV")), "wav");
    // Details cover live names, and the fixture's set knows nothing of the two IMG_1 photos.
    // Setting the list anew also takes a.jpg out of it.
    cache->set_live_names({ QStringLiteral("IMG_1.CR3"), QStringLiteral("IMG_1.JPG"), QStringLiteral("b.jpg"),
        QStringLiteral("c.jpg") });
    const auto details = cache->load_photo_details();
    const QString ogg = folder.filePath(QStringLiteral("IMG_1.ogg"));
    EXPECT_EQ(
        details.value(QStringLiteral("IMG_1.CR3")).value(QStringLiteral("audio_comment_path")).toString(),
        ogg);
    EXPECT_EQ(
        details.value(QStringLiteral("IMG_1.JPG")).value(QStringLiteral("audio_comment_path")).toString(),
        ogg);
    // The extension matches in upper case too, and the path keeps the spelling found on disk.
    EXPECT_EQ(details.value(QStringLiteral("b.jpg")).value(QStringLiteral("audio_comment_path")).toString(),
        folder.filePath(QStringLiteral("b.WAV")));
    // A live photo without rows and without a recording gets no entry at all, not an empty one.
    EXPECT_FALSE(details.contains(QStringLiteral("c.jpg")));
}

TEST_F(FolderCacheRecordsTest, RenameSwapMovesEveryRowOfBothNames)
{
    fill_rows("a.jpg", 1);
    fill_rows("b.jpg", 2);
    // The fields are name, photo id and session id. This adds the seventh table for both names.
    cache->set_vornelix_photos({ { QStringLiteral("a.jpg"), 10, 1 }, { QStringLiteral("b.jpg"), 20, 1 } });
    // Registers c.jpg as frame 0 taken out of a.jpg. The rename must move the source side of this
    // pair and leave the target.
    cache->register_burst_materialization(QStringLiteral("a.jpg"), 0, QStringLiteral("c.jpg"));
    QImage image(4, 4, QImage::Format_RGBA8888);
    image.fill(Qt::black);
    // A preview of a burst frame is stored under the photo's name with a suffix, here
    // a.jpg#burst-0002. An exact match on the name would miss it, so the rename has to handle it
    // separately.
    cache->store_pixels_batch(
        { { PixelImage { BurstFrame(path("a.jpg"), 2, 5),
                QByteArray(reinterpret_cast<const char*>(image.constBits()), 64), 4, 4 },
            256 } });

    // Moving one name after the other would run a's rows into those of b, so a swap has to be
    // treated as a whole. The pair from c.jpg to itself must do no harm.
    cache->rename_photo_names({ { QStringLiteral("a.jpg"), QStringLiteral("b.jpg") },
        { QStringLiteral("b.jpg"), QStringLiteral("a.jpg") },
        { QStringLiteral("c.jpg"), QStringLiteral("c.jpg") } });
    const auto details = cache->load_photo_details();
    EXPECT_EQ(details.value(QStringLiteral("b.jpg")).value(QStringLiteral("rating")).toInt(), 1);
    EXPECT_EQ(details.value(QStringLiteral("a.jpg")).value(QStringLiteral("rating")).toInt(), 2);
    EXPECT_EQ(details.value(QStringLiteral("b.jpg"))
                  .value(QStringLiteral("annotations"))
                  .toMap()
                  .value(QStringLiteral("owner")),
        QStringLiteral("a.jpg"));
    EXPECT_EQ(cache->vornelix_photo_id(QStringLiteral("b.jpg")), 10);
    EXPECT_EQ(cache->vornelix_photo_id(QStringLiteral("a.jpg")), 20);
    EXPECT_EQ(cache->burst_materializations().value({ QStringLiteral("b.jpg"), 0 }), QStringLiteral("c.jpg"));
    EXPECT_EQ(text_column(QStringLiteral("SELECT name FROM previews WHERE name LIKE '%#burst-%'")),
        QStringLiteral("b.jpg#burst-0002"));
    // Seven tables per name means that nothing was lost or merged. The embedding checked below
    // still holds the bytes "a.jpg", now under b.jpg, so the row itself moved.
    EXPECT_EQ(rows_of(QStringLiteral("a.jpg")).size(), 7);
    EXPECT_EQ(rows_of(QStringLiteral("b.jpg")).size(), 7);
    EXPECT_EQ(text_column(QStringLiteral("SELECT embedding FROM image_embeddings WHERE name='b.jpg'")),
        QStringLiteral("a.jpg"));
}

TEST_F(FolderCacheRecordsTest, RenameOntoOneNameTwiceIsRefusedUnchanged)
{
    fill_rows("a.jpg", 1);
    try {
        // Two photos cannot share a target. This is noticed from the request itself, although
        // b.jpg has no rows yet that could clash.
        cache->rename_photo_names({ { QStringLiteral("a.jpg"), QStringLiteral("b.jpg") },
            { QStringLiteral("c.jpg"), QStringLiteral("b.jpg") } });
        FAIL();
    } catch (const FolderCacheError& error) {
        EXPECT_STREQ(error.what(), "Renamed filenames must be unique");
    }
    // Six tables, as fill_rows left them: the refusal comes without moving any row.
    EXPECT_EQ(rows_of(QStringLiteral("a.jpg")).size(), 6);
}

TEST_F(FolderCacheRecordsTest, RenameOntoAPresentFileWithRowsRollsBack)
{
    fill_rows("a.jpg", 1);
    cache->store_photo_selection(QStringLiteral("c.jpg"), 3, {}, {});
    // c.jpg is live and has a mark, so the clash surfaces as a database error. Rows of a.jpg that
    // had already moved must come back with the transaction.
    EXPECT_THROW(
        cache->rename_photo_names({ { QStringLiteral("a.jpg"), QStringLiteral("c.jpg") } }), SqliteError);
    EXPECT_EQ(rows_of(QStringLiteral("a.jpg")).size(), 6);
    EXPECT_EQ(
        cache->load_photo_details().value(QStringLiteral("c.jpg")).value(QStringLiteral("rating")).toInt(),
        3);
    // The set of live names is kept beside the database, so a rollback alone would not restore it.
    // It must change only after the rename has succeeded.
    EXPECT_TRUE(cache->live_names().contains(QStringLiteral("a.jpg")));
}

// Marks of absent files are kept, so a name can carry the user's rows of a file that is gone. A
// rename onto that name fails and changes nothing: whichever of those rows the name has, it keeps.
TEST_F(FolderCacheRecordsTest, RenameOntoTheMarksOfAGoneFileFailsAndKeepsThem)
{
    const QString gone = QStringLiteral("old.jpg");
    // Each entry leaves one kind of row that a rename must not overwrite. The functions reach the
    // cache through the fixture when they are called, so they write to the one created for the
    // current case.
    const std::vector<std::pair<const char*, std::function<void()>>> kept_rows {
        { "mark", [&] { cache->store_photo_selection(gone, 5, {}, {}); } },
        { "annotation",
            [&] { cache->store_photo_annotations(gone, QVariantMap { { QStringLiteral("owner"), gone } }); } },
        { "service map", [&] { cache->set_vornelix_photos({ { gone, 77, 1 } }); } },
        { "burst roll", [&] { cache->register_burst_materialization(gone, 3, QStringLiteral("old_3.jpg")); } },
        { "extracted frame",
            [&] { cache->register_burst_materialization(QStringLiteral("roll.cr3"), 1, gone); } },
    };
    for (const auto& [kind, store] : kept_rows) {
        // A database of its own for each case.
        QTemporaryDir case_root;
        cache = std::make_unique<FolderCache>(
            folder.path(), QSet<QString> { "a.jpg", "b.jpg", "c.jpg" }, true, case_root.path());
        fill_rows("a.jpg", 1);
        store();
        const QStringList before = rows_of(gone);
        // Extractions are not among the tables rows_of looks at, so the last two cases need this
        // comparison to show that nothing changed.
        const auto extractions = cache->burst_materializations();
        EXPECT_THROW(cache->rename_photo_names({ { QStringLiteral("a.jpg"), gone } }), FolderCacheError) << kind;
        EXPECT_EQ(rows_of(gone), before) << kind;
        EXPECT_EQ(cache->burst_materializations(), extractions) << kind;
        EXPECT_EQ(rows_of(QStringLiteral("a.jpg")).size(), 6) << kind;
        EXPECT_TRUE(cache->live_names().contains(QStringLiteral("a.jpg"))) << kind;
        // The refused target must not turn live either, since no file stands behind it.
        EXPECT_FALSE(cache->live_names().contains(gone)) << kind;
        // The case's root folder is removed at the end of this pass while the cache belongs to the
        // fixture, so the cache has to let go of its database first.
        cache.reset();
    }
}

// Thumbnails and analysis of a file that is gone are only left over until the next open: the
// renamed file takes the name over with its own rows.
TEST_F(FolderCacheRecordsTest, RenameOntoLeftoverDerivedRowsOfAGoneFileTakesThemOver)
{
    fill_rows("a.jpg", 1);
    // The file must exist while its analysis is stored, because the rows take its stamp. It is
    // deleted further down to make them leftovers.
    test::write_file(path("old.jpg"), "old");
    cache->add_live_name(QStringLiteral("old.jpg"));
    fill_rows("old.jpg", 4);
    cache->forget_names({ QStringLiteral("old.jpg") });  // its marks, as deleting it in the program does
    // Forgetting removed the derived rows along with the marks, so they are stored again; this
    // leaves derived rows without any mark.
    fill_rows_derived("old.jpg");
    ASSERT_TRUE(QFile::remove(path("old.jpg")));
    cache->remove_live_name(QStringLiteral("old.jpg"));
    // Four tables: preview, embedding, faces and metadata. A mark or annotation here would make
    // the rename fail, as in the test above.
    ASSERT_EQ(rows_of(QStringLiteral("old.jpg")).size(), 4);

    cache->rename_photo_names({ { QStringLiteral("a.jpg"), QStringLiteral("old.jpg") } });
    // The rating is 1, from a.jpg, and not the 4 that old.jpg once had. The embedding below shows
    // the same for a derived row: the leftover was replaced, not kept.
    EXPECT_EQ(
        cache->load_photo_details().value(QStringLiteral("old.jpg")).value(QStringLiteral("rating")).toInt(), 1);
    EXPECT_EQ(text_column(QStringLiteral("SELECT embedding FROM image_embeddings WHERE name='old.jpg'")),
        QStringLiteral("a.jpg"));
    EXPECT_TRUE(cache->live_names().contains(QStringLiteral("old.jpg")));
    EXPECT_FALSE(cache->live_names().contains(QStringLiteral("a.jpg")));
}

TEST_F(FolderCacheRecordsTest, XmpStatesStoreWithDefaultsAndRelocateToSeveralTargets)
{
    // One call takes photo values first and sidecar states second, so what was read from a sidecar
    // and the record of having read it are stored together.
    cache->store_xmp_batch(
        { { { QStringLiteral("name"), QStringLiteral("a.jpg") }, { QStringLiteral("rating"), 3 },
            { QStringLiteral("keywords"), QVariantList { QStringLiteral(" x ") } } } },
        { { { QStringLiteral("sidecar_name"), QStringLiteral("a.xmp") }, { QStringLiteral("size"), 12 },
            { QStringLiteral("digest"), QStringLiteral("abc") },
            { QStringLiteral("base_fields"), QVariantMap { { QStringLiteral("rating"), 3 } } } } });
    auto states = cache->load_xmp_states();
    QVariantMap state = states.value(QStringLiteral("a.xmp"));
    // Fields left out of the state get defaults: the status is synchronized, the time is 0 and the
    // conflict list is empty.
    EXPECT_EQ(state.value(QStringLiteral("status")).toString(), QStringLiteral("synchronized"));
    EXPECT_EQ(state.value(QStringLiteral("size")).toLongLong(), 12);
    EXPECT_EQ(state.value(QStringLiteral("mtime_ns")).toLongLong(), 0);
    EXPECT_EQ(state.value(QStringLiteral("conflicts")).toList(), QVariantList());
    // Keywords of this path are stored as they came, spaces included, unlike those given to
    // store_photo_selection.
    EXPECT_EQ(cache->load_photo_details()
                  .value(QStringLiteral("a.jpg"))
                  .value(QStringLiteral("keywords"))
                  .toStringList(),
        QStringList { QStringLiteral(" x ") });

    // Gives one of the two targets a state of its own beforehand, to show that relocation replaces
    // it.
    cache->store_xmp_batch({},
        { { { QStringLiteral("sidecar_name"), QStringLiteral("t2.xmp") },
            { QStringLiteral("status"), QStringLiteral("conflict") } } });
    // The state of a.xmp is copied to both targets and then removed under its old name, so t2.xmp
    // changes from conflict to synchronized.
    cache->relocate_xmp_states(
        { { QStringLiteral("a.xmp"), { QStringLiteral("t1.xmp"), QStringLiteral("t2.xmp") } } });
    states = cache->load_xmp_states();
    EXPECT_FALSE(states.contains(QStringLiteral("a.xmp")));
    EXPECT_EQ(states.value(QStringLiteral("t1.xmp")).value(QStringLiteral("digest")).toString(),
        QStringLiteral("abc"));
    EXPECT_EQ(states.value(QStringLiteral("t2.xmp")).value(QStringLiteral("status")).toString(),
        QStringLiteral("synchronized"));
}

// Values taken in from a sidecar wait in the tab before they reach the cache: a mark written
// meanwhile (a newer stamp) is never replaced by them, and they are not the user's edits.
TEST_F(FolderCacheRecordsTest, AnImportNeverReplacesANewerMarkAndIsNoEdit)
{
    const auto imported = [](const char* name, int rating, qint64 stamp) {
        return QVariantMap { { QStringLiteral("name"), QLatin1String(name) }, { QStringLiteral("rating"), rating },
            { QStringLiteral("imported"), true }, { QStringLiteral("updated_ns"), stamp } };
    };
    cache->store_photo_selection(QStringLiteral("a.jpg"), 5, {}, {}, std::nullopt, 2000);
    cache->store_photo_selection(QStringLiteral("b.jpg"), 5, {}, {}, std::nullopt, 2000);
    // The marks of a and b carry stamp 2000. The import for a.jpg at 1000 is older and loses, the
    // one for b.jpg at 3000 is newer and wins, and c.jpg has no mark to compare with, so its
    // import is taken.
    cache->store_xmp_batch({ imported("a.jpg", 2, 1000), imported("b.jpg", 3, 3000), imported("c.jpg", 4, 1000) }, {});
    const auto details = cache->load_photo_details(false);
    struct Case {
        const char* name;
        int rating;
        bool imported;
    };
    for (const Case& expected : { Case { "a.jpg", 5, false }, Case { "b.jpg", 3, true }, Case { "c.jpg", 4, true } }) {
        const PhotoDetail detail = details.value(QLatin1String(expected.name));
        EXPECT_EQ(detail.value(QStringLiteral("rating")).toInt(), expected.rating) << expected.name;
        // Where the user's mark stayed, the import flag must stay away too, or that mark would
        // later pass for an imported value.
        EXPECT_EQ(detail.value(QStringLiteral("_selection_imported")).toBool(), expected.imported) << expected.name;
    }
    // The user's next edit of an imported photo makes it theirs.
    cache->store_photo_selection(QStringLiteral("c.jpg"), 1, {}, {}, std::nullopt, 4000);
    // For an edit the key is absent, not false, so callers may simply test for its presence.
    EXPECT_FALSE(cache->load_photo_details(false).value(QStringLiteral("c.jpg")).contains(QStringLiteral("_selection_imported")));
}

// A cache written before imports were told apart reads its rows as edits, as it always did.
TEST_F(FolderCacheRecordsTest, RowsOfAnOlderCacheReadAsEdits)
{
    cache->store_photo_selection(QStringLiteral("a.jpg"), 4, {}, {});
    // The cache has to be closed before another connection changes the table under it.
    cache->close(true);
    {
        SqliteConnection db;
        db.open(cache_path(folder.path(), root.path()), SqliteConnection::Mode::ReadWrite, std::chrono::seconds(5));
        // Taking the column away gives the table the shape it had before imports were marked.
        db.exec("ALTER TABLE photo_selection DROP COLUMN imported");
    }
    cache = std::make_unique<FolderCache>(folder.path(), QSet<QString> { "a.jpg" }, true, root.path());
    const PhotoDetail detail = cache->load_photo_details(false).value(QStringLiteral("a.jpg"));
    EXPECT_EQ(detail.value(QStringLiteral("rating")).toInt(), 4);
    EXPECT_FALSE(detail.contains(QStringLiteral("_selection_imported")));
    // Opening added the column again and filled the existing row with 0, which reads as an edit.
    EXPECT_EQ(text_column(QStringLiteral("SELECT imported FROM photo_selection WHERE name='a.jpg'")),
        QStringLiteral("0"));
}

TEST_F(FolderCacheRecordsTest, ServiceQueuesKeepOneMarkPerKindInQueueOrder)
{
    cache->set_vornelix_session(42, QString());
    EXPECT_EQ(cache->vornelix_session(), std::make_optional(std::pair<qint64, QString>(42, QString())));
    // The name a.jpg comes twice, and the later entry wins: its photo id is 2 and not 1.
    cache->replace_vornelix_photos({ { QStringLiteral("a.jpg"), 1, 42 }, { QStringLiteral("a.jpg"), 2, 42 },
        { QStringLiteral("b.jpg"), 3, 42 } });
    EXPECT_EQ(cache->vornelix_photo_id(QStringLiteral("a.jpg")), 2);
    EXPECT_EQ(cache->vornelix_local_name_for_photo_id(3), QStringLiteral("b.jpg"));
    // An unknown id gives no value, which keeps it apart from an empty name.
    EXPECT_EQ(cache->vornelix_local_name_for_photo_id(99), std::nullopt);

    cache->enqueue_vornelix_mark(2, 42, QStringLiteral("rating"), QStringLiteral("{\"r\":1}"));
    cache->enqueue_vornelix_mark(3, 42, QStringLiteral("meta"), QStringLiteral("{}"));
    // A second rating for photo 2 replaces the first and moves to the end of the queue. Photo 3
    // therefore comes first, and the rating sent later is the newest one.
    cache->enqueue_vornelix_mark(2, 42, QStringLiteral("rating"), QStringLiteral("{\"r\":4}"));
    cache->enqueue_vornelix_annotation(QStringLiteral("op-1"), 2, 42, QStringLiteral("{}"));
    const auto marks = cache->pending_vornelix_marks();
    ASSERT_EQ(marks.size(), 2);
    EXPECT_EQ(marks[0].value(QStringLiteral("photo_id")).toLongLong(), 3);
    EXPECT_EQ(marks[1].value(QStringLiteral("payload_json")).toString(), QStringLiteral("{\"r\":4}"));
    // The count takes in both queues: two marks and one annotation. Clearing a mark and the
    // annotation below leaves the rating of photo 2.
    EXPECT_EQ(cache->pending_vornelix_count(), 3);
    cache->clear_vornelix_mark(3, QStringLiteral("meta"));
    cache->clear_vornelix_annotation(QStringLiteral("op-1"));
    EXPECT_EQ(cache->pending_vornelix_count(), 1);
    // Ending the session also empties the photo map and the queues, since their ids belong to that
    // session.
    cache->clear_vornelix_session();
    EXPECT_EQ(cache->vornelix_session(), std::nullopt);
    EXPECT_TRUE(cache->vornelix_photo_names().isEmpty());
    EXPECT_EQ(cache->pending_vornelix_count(), 0);
}

TEST_F(FolderCacheRecordsTest, PersistedExtractionIsSeenByTheOpenInstance)
{
    // This writes without going through the open cache. Passing the same root makes both use one
    // database, and the open instance must read the new rows instead of relying on what it knew.
    persist_burst_materialization(folder.path(), QStringLiteral("IMG.CR3"), 4, QStringLiteral("IMG_005.CR3"),
        QVariantMap { { QStringLiteral("rating"), 4 },
            { QStringLiteral("keywords"), QVariantList { QStringLiteral(" k "), QStringLiteral("k") } } },
        root.path());
    EXPECT_EQ(cache->burst_materializations().value({ QStringLiteral("IMG.CR3"), 4 }),
        QStringLiteral("IMG_005.CR3"));
    const PhotoDetail detail = cache->load_photo_details().value(QStringLiteral("IMG_005.CR3"));
    EXPECT_EQ(detail.value(QStringLiteral("rating")).toInt(), 4);
    // Keywords are trimmed and deduplicated on this path, so " k " and "k" become one.
    EXPECT_EQ(detail.value(QStringLiteral("keywords")).toStringList(), QStringList { QStringLiteral("k") });
    // The unique target replaces the row that named it before.
    cache->register_burst_materialization(QStringLiteral("IMG.CR3"), 5, QStringLiteral("IMG_005.CR3"));
    // The target was registered for frame 4 and now for frame 5. One entry remains, and removing
    // frame 5 below leaves the table empty, so the older pair is really gone.
    EXPECT_EQ(cache->burst_materializations().size(), 1);
    cache->remove_burst_materialization(QStringLiteral("IMG.CR3"), 5);
    EXPECT_TRUE(cache->burst_materializations().isEmpty());
}

} // namespace
} // namespace tsm
