/*
 * Checks the planning half of a card import on real files in a temporary directory. scan_card()
 * lists a card and dates the shoot, merge_scans() joins several cards, and build_import_entries()
 * turns the result into source and target pairs while comparing contents with what already lies at
 * the target. build_backup_entries() then plans from the finished import, and
 * build_card_import_plan() covers the whole path from options to entries. Planning copies nothing
 * here, so tests that need the result of an import call carry_out() before they plan again.
 */
#include "files/card_import.h"

#include "tests/support/fixtures.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace {

using namespace tsm;

::testing::Environment* const isolated_home
    = ::testing::AddGlobalTestEnvironment(new test::IsolatedHome(QStringLiteral("tsm-card-import-test")));

QByteArray bytes_of(char fill, qint64 size)
{
    return QByteArray(size, fill);
}

// Call it after the contents are written, since a later write would set the time anew. The file
// has to be open for setFileTime(), and ReadWrite keeps its bytes. A failed assertion leaves this
// helper but does not stop the calling test.
void set_modified(const QString& path, const QDateTime& when)
{
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::ReadWrite));
    ASSERT_TRUE(file.setFileTime(when, QFileDevice::FileModificationTime));
}

// What a finished import leaves behind: every planned source copied to its target.
void carry_out(const QList<TransferEntry>& entries)
{
    for (const TransferEntry& entry : entries) {
        // QFile::copy() does not create missing folders, so the target's folder is made first.
        QDir().mkpath(QFileInfo(entry.target).path());
        // QFile::copy() refuses to overwrite, so a plan that gives one target to two sources fails
        // here as well.
        ASSERT_TRUE(QFile::copy(entry.source, entry.target)) << entry.target.toStdString();
    }
}

QStringList targets_of(const QList<TransferEntry>& entries)
{
    QStringList targets;
    for (const TransferEntry& entry : entries)
        targets.append(entry.target);
    return targets;
}

class CardImport : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(root.isValid()); }

    QString path(const QString& relative) const { return QDir(root.path()).filePath(relative); }
    // Returns the full path, so a test can keep it as the source it expects in an entry.
    QString put(const QString& relative, const QByteArray& bytes) const
    {
        test::write_file(path(relative), bytes);
        return path(relative);
    }

    QTemporaryDir root;
};

TEST(CardImportFiles, ServiceExtensionsAreLeftOnTheCard)
{
    // The suffix is what follows the last dot, compared without regard to case: "archive.tar.dat"
    // is judged by "dat" and "canon.ctg" by "ctg". A name whose single dot comes first, such as
    // ".thm", has no suffix and is taken, while "..thm" has one and is left out. An empty suffix,
    // as in "name.", is no reason to skip.
    const struct {
        const char* name;
        bool importable;
    } cases[] = {
        { "IMG_0001.CR3", true }, { "MVI_0002.MP4", true }, { "IMG_0001.THM", false }, { "GX010001.LRV", false },
        { "canon.ctg", false },   { "x.TMP", false },       { "README", true },        { ".thm", true },
        { "name.", true },        { "archive.tar.dat", false }, { "..thm", false },
    };
    for (const auto& c : cases)
        EXPECT_EQ(is_importable_file(QStringLiteral("/card/DCIM/") + c.name), c.importable) << c.name;
}

TEST_F(CardImport, WalkTakesFilesBeforeSubfoldersInCaseFoldedOrder)
{
    put("card/top.jpg", "t");
    put("card/DCIM/a.txt", "a");
    put("card/DCIM/100CANON/b.jpg", "b");
    put("card/DCIM/100CANON/A.jpg", "A");
    put("card/DCIM/100CANON/A.THM", "thumb");
    put("card/dcim2/c.jpg", "c");
    put("card/MISC/only.ctg", "x");
    put("elsewhere/outside.jpg", "o");
    // Both links lead outside the card. Entering the folder link would bring outside.jpg in a
    // second time, as card/linked/outside.jpg.
    ASSERT_TRUE(QFile::link(path("elsewhere"), path("card/linked")));
    ASSERT_TRUE(QFile::link(path("elsewhere/outside.jpg"), path("card/link.jpg")));

    const CardImportScan scan = scan_card(path("card"));
    const QStringList expected {
        path("card/link.jpg"),  // a link to a file is taken; a link to a folder is not entered
        path("card/top.jpg"),
        path("card/DCIM/a.txt"),
        path("card/DCIM/100CANON/A.jpg"),
        path("card/DCIM/100CANON/b.jpg"),
        path("card/dcim2/c.jpg"),
    };
    EXPECT_EQ(scan.files, expected);
    EXPECT_EQ(scan.root, path("card"));
    EXPECT_EQ(scan.source_roots, QStringList { path("card") });
}

// With no importable file left there is no time to take from the card, so the date falls back to
// the current day.
TEST_F(CardImport, CardOfServiceFilesOnlyIsEmptyAndDatedToday)
{
    put("card/DCIM/IMG_0001.THM", "t");
    put("card/MISC/AUTOPLAY.CTG", "c");
    const CardImportScan scan = scan_card(path("card"));
    EXPECT_TRUE(scan.files.isEmpty());
    EXPECT_EQ(scan.capture_date, QDate::currentDate());
}

TEST_F(CardImport, ShootIsDatedByTheFirstPhotosCaptureTime)
{
    // The first file is a video: only photos are read for the capture time.
    const QString video = put("card/DCIM/A_clip.mp4", "video");
    // A year far from the photo's makes a wrong choice visible: 2020 in the result would mean that
    // the video had dated the shoot.
    set_modified(video, QDateTime(QDate(2020, 1, 2), QTime(12, 0)));
    ASSERT_TRUE(QFile::copy(test::sample("jpeg/camera/exiv2_Canon300D_rot90.jpg"), path("card/DCIM/B_photo.jpg")));
    put("card/DCIM/C_other.jpg", "not read");
    EXPECT_EQ(scan_card(path("card")).capture_date, QDate(2003, 9, 26));
}

// Once the first photo gives no capture time, the date comes from the first file of the walk,
// whatever its type. Here that is the video with its 2020 time, not B_photo.jpg, whose
// modification time is that of this test run.
TEST_F(CardImport, PhotoWithoutCaptureTimeDatesByTheFirstFilesModification)
{
    const QString video = put("card/DCIM/A_clip.mp4", "video");
    set_modified(video, QDateTime(QDate(2020, 1, 2), QTime(12, 0)));
    put("card/DCIM/B_photo.jpg", "no metadata in here");
    // A later photo with a capture time is never tried.
    ASSERT_TRUE(QFile::copy(test::sample("jpeg/camera/exiv2_Canon300D_rot90.jpg"), path("card/DCIM/C_photo.jpg")));
    EXPECT_EQ(scan_card(path("card")).capture_date, QDate(2020, 1, 2));
}

// A scan without files is dropped from the merge as long as another scan has some, so neither its
// root nor its 2021 date survives. The remaining cards keep the order in which they were passed.
TEST_F(CardImport, MergedScansKeepCardOrderAndTheFirstCardsDate)
{
    CardImportScan empty { path("a"), {}, QDate(2021, 1, 1), { path("a") } };
    // The list of source roots is left empty on purpose: the merge must put the scan's own root in
    // its place, which is why path("b") is expected below.
    CardImportScan first { path("b"), { path("b/1.jpg") }, QDate(2022, 2, 2), {} };
    CardImportScan second { path("c"), { path("c/2.jpg") }, QDate(2023, 3, 3), { path("c") } };
    const CardImportScan merged = merge_scans({ empty, first, second });
    EXPECT_EQ(merged.root, path("b"));
    EXPECT_EQ(merged.capture_date, QDate(2022, 2, 2));
    EXPECT_EQ(merged.files, (QStringList { path("b/1.jpg"), path("c/2.jpg") }));
    EXPECT_EQ(merged.source_roots, (QStringList { path("b"), path("c") }));

    // When no card has files, the roots are still kept and the first one leads. The date is then
    // the current day, not the 2021 of the first scan.
    const CardImportScan none = merge_scans({ empty, { path("d"), {}, QDate(2020, 1, 1), {} } });
    EXPECT_EQ(none.root, path("a"));
    EXPECT_TRUE(none.files.isEmpty());
    EXPECT_EQ(none.capture_date, QDate::currentDate());
    EXPECT_EQ(none.source_roots, (QStringList { path("a"), path("d") }));
}

// Four files give three entries. The second card's IMG_0002 has the bytes of a file already
// planned from the first card and is skipped, while its IMG_0001 differs and gets a number.
// Nothing has been copied yet, so the comparison has to be made with the planned source, not with
// a file at the target.
TEST_F(CardImport, TwoFlattenedCardsNumberCollidingNamesAndSkipIdenticalOnes)
{
    put("one/DCIM/100CANON/IMG_0001.CR3", "card one, first");
    put("one/DCIM/100CANON/IMG_0002.CR3", "same on both cards");
    put("two/DCIM/100CANON/IMG_0001.CR3", "card two, first");
    put("two/DCIM/100CANON/IMG_0002.CR3", "same on both cards");
    const CardImportScan scan = merge_scans({ scan_card(path("one")), scan_card(path("two")) });
    const QString shoot = path("Photos/shoot");

    const QList<TransferEntry> entries = build_import_entries(scan, shoot, true);
    ASSERT_EQ(entries.size(), 3);
    EXPECT_EQ(entries[0].source, path("one/DCIM/100CANON/IMG_0001.CR3"));
    EXPECT_EQ(entries[0].target, shoot + "/IMG_0001.CR3");
    EXPECT_EQ(entries[1].target, shoot + "/IMG_0002.CR3");
    EXPECT_EQ(entries[2].source, path("two/DCIM/100CANON/IMG_0001.CR3"));
    EXPECT_EQ(entries[2].target, shoot + "/IMG_0001 (2).CR3");
    // A collision is solved by another name, so an import entry never asks to overwrite.
    for (const TransferEntry& entry : entries)
        EXPECT_FALSE(entry.replace);

    // Without flattening each card keeps its layout; names collide only within one relative folder.
    put("two/DCIM/101CANON/IMG_0003.CR3", "other folder");
    put("one/DCIM/101CANON/IMG_0003.CR3", "other folder, other content");
    const CardImportScan layout = merge_scans({ scan_card(path("one")), scan_card(path("two")) });
    // Six files give five entries, since the identical IMG_0002 is skipped in this mode too.
    // Entries of the first card all come before those of the second, so the numbered names fall to
    // the second card.
    EXPECT_EQ(targets_of(build_import_entries(layout, shoot, false)),
              (QStringList { shoot + "/DCIM/100CANON/IMG_0001.CR3", shoot + "/DCIM/100CANON/IMG_0002.CR3",
                             shoot + "/DCIM/101CANON/IMG_0003.CR3", shoot + "/DCIM/100CANON/IMG_0001 (2).CR3",
                             shoot + "/DCIM/101CANON/IMG_0003 (2).CR3" }));
}

TEST_F(CardImport, ImportingTheSameCardsAgainPlansNothing)
{
    put("one/DCIM/IMG_0001.CR3", "first card");
    put("two/DCIM/IMG_0001.CR3", "second card");
    put("two/DCIM/IMG_0002.JPG", "second card, jpeg");
    const CardImportScan scan = merge_scans({ scan_card(path("one")), scan_card(path("two")) });
    // Each mode gets a target folder of its own; otherwise the files copied for the first would
    // take part in the plan of the second.
    for (bool flatten : { true, false }) {
        const QString shoot = path(flatten ? "flat" : "layout");
        const QList<TransferEntry> first = build_import_entries(scan, shoot, flatten);
        ASSERT_EQ(first.size(), 3);
        carry_out(first);
        // The second card's IMG_0001 differs from the file of that name and must be recognized one
        // step further, at "IMG_0001 (2)". Stopping at the first mismatch would import it again
        // under a third name.
        EXPECT_TRUE(build_import_entries(scan, shoot, flatten).isEmpty()) << "flatten " << flatten;
    }
}

// Candidate names are tried in order: the plain name, then (2), (3) and so on. A file with the
// same bytes ends the search with nothing to do, a different file moves it on, and a free name is
// taken at once.
TEST_F(CardImport, NumberedNamesAreSkippedOrTakenInOrder)
{
    const QString source = put("card/IMG_0001.CR3", "the photo");
    const CardImportScan scan = scan_card(path("card"));

    // A different file at the first name, this very photo at the second: nothing to do.
    put("a/IMG_0001.CR3", "another photo");
    put("a/IMG_0001 (2).CR3", "the photo");
    EXPECT_TRUE(build_import_entries(scan, path("a"), true).isEmpty());

    // A different file at the first name and nothing at the second: the second is taken, even
    // though the photo lies at the third.
    put("b/IMG_0001.CR3", "another photo");
    put("b/IMG_0001 (3).CR3", "the photo");
    const QList<TransferEntry> entries = build_import_entries(scan, path("b"), true);
    ASSERT_EQ(entries.size(), 1);
    EXPECT_EQ(entries[0].source, source);
    EXPECT_EQ(entries[0].target, path("b/IMG_0001 (2).CR3"));
}

TEST_F(CardImport, ReservedTargetIsTakenWithoutComparingIt)
{
    put("card/IMG_0001.CR3", "the photo");
    put("shoot/IMG_0001.CR3", "the photo");  // identical, but a queued task is about to write there
    const QString reserved_target = path("shoot/IMG_0001.CR3");
    // The predicate compares plain strings, so it matches only if the planner passes targets in
    // the same form as path() builds them. Without the reservation this plan would be empty,
    // because the bytes on disk are equal.
    const QList<TransferEntry> entries = build_import_entries(
        scan_card(path("card")), path("shoot"), true, [&](const QString& p) { return p == reserved_target; });
    ASSERT_EQ(entries.size(), 1);
    EXPECT_EQ(entries[0].target, path("shoot/IMG_0001 (2).CR3"));
}

// With every name reported as reserved the search has to end in an exception. A plan that merely
// left the photo out would look like a complete import.
TEST_F(CardImport, NoFreeNameLeftFailsTheWholePlan)
{
    put("card/IMG_0001.CR3", "the photo");
    try {
        build_import_entries(scan_card(path("card")), path("shoot"), true, [](const QString&) { return true; });
        // Reached only if nothing was thrown. An exception of another type passes the catch below
        // and fails the test by itself.
        FAIL() << "planned without a free name";
    } catch (const CardImportError& error) {
        EXPECT_EQ(error.message(), QStringLiteral("Не удалось подобрать свободное имя для IMG_0001.CR3"));
    }
}

// Only files whose every byte is equal are "already there"; the two edges are only the quick filter.
TEST_F(CardImport, SameContentMeansEveryByteEqual)
{
    const qint64 edge = FINGERPRINT_SIZE;
    // More than two edges long, so there is a middle that neither edge covers.
    const qint64 large = 3 * edge + 12345;
    QByteArray middle_differs = bytes_of('x', large);
    // The head ends at edge and the tail starts at 2 * edge + 12345, so offset edge + 5000 lies
    // between them and both fingerprints stay equal.
    middle_differs[edge + 5000] = 'y';
    QByteArray last_byte_differs = bytes_of('x', large);
    last_byte_differs[large - 1] = 'z';
    QByteArray small_differs = bytes_of('s', 1000);
    small_differs[500] = 't';
    const struct {
        const char* name;
        QByteArray a;
        QByteArray b;
        bool same;
    } cases[] = {
        { "small equal", bytes_of('s', 1000), bytes_of('s', 1000), true },
        { "small differs", bytes_of('s', 1000), small_differs, false },
        { "empty files", {}, {}, true },
        { "large equal", bytes_of('x', large), bytes_of('x', large), true },
        { "differs only between the edges", bytes_of('x', large), middle_differs, false },
        { "differs in the last byte", bytes_of('x', large), last_byte_differs, false },
        { "sizes differ", bytes_of('x', large), bytes_of('x', large + 1), false },
        { "edges overlap", bytes_of('o', edge + 10), bytes_of('o', edge + 10), true },
    };
    // Every case gets its own folder, named after it, so the files of one case are never compared
    // with those of another.
    for (const auto& c : cases) {
        const QString a = put(QString("same/%1/a").arg(c.name), c.a);
        const QString b = put(QString("same/%1/b").arg(c.name), c.b);
        EXPECT_EQ(same_file_content(a, b), c.same) << c.name;
    }
    // A file that cannot be read counts as different and does not throw, unlike _fingerprint()
    // below. The first path was written by the "small equal" case in the loop above.
    EXPECT_FALSE(same_file_content(path("same/small equal/a"), path("same/missing")));

    // The import keeps the photo that differs only in its middle under a numbered name.
    put("card/IMG_0001.CR3", middle_differs);
    // Same size and same edges as the photo on the card. Trusting the fingerprint alone would skip
    // the photo and lose it from the import.
    put("shoot/IMG_0001.CR3", bytes_of('x', large));
    const QList<TransferEntry> entries = build_import_entries(scan_card(path("card")), path("shoot"), true);
    ASSERT_EQ(entries.size(), 1);
    EXPECT_EQ(entries[0].target, path("shoot/IMG_0001 (2).CR3"));
}

// At FINGERPRINT_SIZE + 100 bytes the edges overlap, but the first byte lies only in the head and
// the last only in the tail. The two marks therefore show up edges that are swapped or shifted.
TEST_F(CardImport, FingerprintIsBothEdges)
{
    QByteArray bytes(FINGERPRINT_SIZE + 100, 'a');
    bytes[0] = 'H';
    bytes[bytes.size() - 1] = 'T';
    const Fingerprint large = _fingerprint(put("large", bytes));
    EXPECT_EQ(large.head, bytes.left(FINGERPRINT_SIZE));
    EXPECT_EQ(large.tail, bytes.right(FINGERPRINT_SIZE));
    // A file that fits into the head leaves the tail empty instead of repeating the same bytes
    // there.
    const Fingerprint small = _fingerprint(put("small", "tiny"));
    EXPECT_EQ(small.head, QByteArray("tiny"));
    EXPECT_TRUE(small.tail.isEmpty());
    EXPECT_THROW(_fingerprint(path("missing")), std::runtime_error);
}

TEST_F(CardImport, BackupOfAFlattenedImportUsesTheFinalNames)
{
    put("one/DCIM/IMG_0001.CR3", "first card");
    put("two/DCIM/IMG_0001.CR3", "second card");
    const CardImportScan scan = merge_scans({ scan_card(path("one")), scan_card(path("two")) });
    // The backup is planned from these entries, and their targets become its sources. It therefore
    // reads the imported copies, not the cards, and takes over numbers already given: the second
    // card's photo is "IMG_0001 (2)" in both places.
    const QList<TransferEntry> imported = build_import_entries(scan, path("Photos/shoot"), true);
    carry_out(imported);
    const QList<TransferEntry> backup
        = build_backup_entries(imported, path("Photos/shoot"), path("Backup/shoot"), true);
    ASSERT_EQ(backup.size(), 2);
    EXPECT_EQ(backup[0].source, path("Photos/shoot/IMG_0001.CR3"));
    EXPECT_EQ(backup[0].target, path("Backup/shoot/IMG_0001.CR3"));
    EXPECT_EQ(backup[1].source, path("Photos/shoot/IMG_0001 (2).CR3"));
    EXPECT_EQ(backup[1].target, path("Backup/shoot/IMG_0001 (2).CR3"));

    // Kept layout: the path below the import root is kept under the backup root.
    const QList<TransferEntry> layout = build_import_entries(scan, path("Photos/layout"), false);
    carry_out(layout);
    EXPECT_EQ(targets_of(build_backup_entries(layout, path("Photos/layout"), path("Backup/layout"), false)),
              (QStringList { path("Backup/layout/DCIM/IMG_0001.CR3"), path("Backup/layout/DCIM/IMG_0001 (2).CR3") }));
}

TEST_F(CardImport, PlanNamesTheShootFolderAndRefusesFoldersOnTheCard)
{
    put("card/DCIM/IMG_0001.CR3", "photo");
    // The file holds no capture time, so this modification time dates the shoot and gives the
    // folder name 2024-05-17.
    set_modified(path("card/DCIM/IMG_0001.CR3"), QDateTime(QDate(2024, 5, 17), QTime(10, 0)));
    CardImportOptions options;
    options.sources = { path("card") };
    options.destination = path("Photos");

    // The options not set here show their defaults in the result: a folder named by date, and
    // flattening, since DCIM is missing from the target. With the backup off, the backup
    // destination is simply the import destination.
    const CardImportPlan by_date = build_card_import_plan(options.sources, options, {});
    EXPECT_EQ(by_date.destination, path("Photos/2024-05-17"));
    EXPECT_EQ(by_date.backup_destination, by_date.destination);
    EXPECT_EQ(targets_of(by_date.entries), QStringList { path("Photos/2024-05-17/IMG_0001.CR3") });

    options.folder_mode = "name";
    options.shoot_name = "Wedding";
    options.backup_enabled = true;
    options.backup_destination = path("Backup");
    // Nothing has been copied to Photos/Wedding; the number (2) comes from the reserved target in
    // the last argument alone.
    const CardImportPlan by_name = build_card_import_plan(options.sources, options, { path("Photos/Wedding/IMG_0001.CR3") });
    EXPECT_EQ(by_name.backup_destination, path("Backup/Wedding"));
    EXPECT_EQ(targets_of(by_name.entries), QStringList { path("Photos/Wedding/IMG_0001 (2).CR3") });

    // Gives the text of the refusal, or a null string if the plan was accepted, which then fails
    // the comparison with the expected message.
    const auto refusal = [&](const CardImportOptions& o) {
        try {
            build_card_import_plan(o.sources, o, {});
        } catch (const CardImportError& error) {
            return error.message();
        }
        return QString();
    };
    CardImportOptions inside = options;
    inside.destination = path("card/DCIM");
    EXPECT_EQ(refusal(inside), "Основная папка не может находиться внутри импортируемой карты.");
    // A link that leads onto the card is resolved before the test.
    ASSERT_TRUE(QFile::link(path("card"), path("card-link")));
    // The folder "imports" does not exist, so the link has to be resolved in the existing part of
    // the path, with the rest added after it.
    inside.destination = path("card-link/imports");
    EXPECT_EQ(refusal(inside), "Основная папка не может находиться внутри импортируемой карты.");
    CardImportOptions backup_inside = options;
    // The root of the card itself counts as inside, not just the folders below it.
    backup_inside.backup_destination = path("card");
    EXPECT_EQ(refusal(backup_inside), "Папка резервной копии не может находиться внутри импортируемой карты.");
    CardImportOptions gone = options;
    // One missing card fails the whole plan, although the other is still present.
    gone.sources = { path("card"), path("pulled-out") };
    EXPECT_THROW(build_card_import_plan(gone.sources, gone, {}), CardUnavailableError);
}

TEST(CardImportPaths, EntriesSplitByCardAndPathsCompareAsValues)
{
    // The entry under /x belongs to none of the given cards. It must still end up in a batch, the
    // last one, since a dropped entry would be a photo that is never copied. Within a batch the
    // entries keep their order.
    const QList<TransferEntry> entries { { "/m/a/1", "/t/1" }, { "/m/b/2", "/t/2" }, { "/x/3", "/t/3" },
                                         { "/m/a/4", "/t/4" } };
    const QList<QList<TransferEntry>> batches = split_entries_by_card(entries, { "/m/a", "/m/b", "/m/c" });
    ASSERT_EQ(batches.size(), 3);
    EXPECT_EQ(batches[0].size(), 2);
    EXPECT_EQ(batches[0][1].source, "/m/a/4");
    EXPECT_EQ(batches[1][0].source, "/m/b/2");
    EXPECT_EQ(batches[2][0].source, "/x/3");

    EXPECT_EQ(card_path_key("/m//a/./b/"), "/m/a/b");
    // ".." stays as it is: if /m/a is a link, its parent is not /m, and folding the text would
    // name another folder.
    EXPECT_EQ(card_path_key("/m/a/../b"), "/m/a/../b");
    EXPECT_TRUE(path_lies_under("/m/a/b", "/m/a/"));
    EXPECT_TRUE(path_lies_under("/m/a", "/m/./a"));
    // The comparison goes by whole path components; a plain prefix test would put /m/ab under
    // /m/a.
    EXPECT_FALSE(path_lies_under("/m/ab", "/m/a"));
    // The root already ends in a slash, so adding a separator to it before the prefix test would
    // match nothing.
    EXPECT_TRUE(path_lies_under("/anything", "/"));
}

} // namespace
