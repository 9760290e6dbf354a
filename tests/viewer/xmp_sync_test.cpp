// The plain parts of the sidecar synchronisation: pairs, exported fields, comment codes, the
// folder scan and the merge decision.
#include "tests/support/fixtures.h"
#include "viewer/xmp_sync.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <fcntl.h>
#include <sys/stat.h>

namespace tsm::test {
namespace {

// Photos are grouped by folder and stem, whatever their extension, and the group is known by the
// path of its sidecar.
TEST(XmpPairTableTest, PhotosOfOneStemShareASidecar)
{
    XmpPairTable pairs;
    // The second argument decides what counts as a photo; the movie is refused and gets no
    // sidecar.
    pairs.rebuild({ "/f/A.CR3", "/f/B.jpg", "/f/A.JPG", "/f/movie.mp4" },
        [](const QString& path) { return !path.endsWith(".mp4"); });
    EXPECT_EQ(pairs.sidecars(), QStringList({ "/f/A.xmp", "/f/B.xmp" }));
    EXPECT_EQ(pairs.members("/f/A.xmp"), QStringList({ "/f/A.CR3", "/f/A.JPG" }));
    // The list of partners includes the photo that was asked about.
    EXPECT_EQ(pairs.partners("/f/A.JPG"), QStringList({ "/f/A.CR3", "/f/A.JPG" }));
    EXPECT_TRUE(pairs.partners("/f/movie.mp4").isEmpty());
}

TEST(XmpLocalFieldsTest, NewestMarkedMemberWinsAndUnmarkedPairsExportNothing)
{
    // The mark _selection_updated_ns tells that the program set these values. The JPEG's 20 is
    // later than the raw file's 10, so its rating 4 wins over 2.
    const PhotoDetail raw { { "rating", 2 }, { "_selection_updated_ns", 10 } };
    const PhotoDetail jpeg { { "rating", 4 }, { "_selection_updated_ns", 20 }, { "comment", "{c} #tag" } };
    const auto codes = [](const PhotoDetail&) { return QHash<QString, QString> { { "c", "code" } }; };
    const std::optional<XmpFields> fields = xmp_local_fields({ raw, jpeg }, codes);
    ASSERT_TRUE(fields);
    EXPECT_EQ(fields->rating, 4);
    // The comment "{c} #tag" is taken apart: {c} is replaced through the codes, and #tag leaves
    // the text and becomes a keyword.
    EXPECT_EQ(fields->comment, "code");
    EXPECT_EQ(fields->keywords, QStringList { "tag" });
    // Values from embedded metadata only: nothing of the program's to export.
    EXPECT_FALSE(xmp_local_fields({ PhotoDetail { { "rating", 3 } } }, codes));
}

TEST(XmpReplacementsTest, SetCodesThenExifCodes)
{
    // The sets overlap on purpose: "a" is in both, "iso" is also a code from the photo's own data,
    // and one entry has an empty code.
    const QVariantList sets { QVariantMap { { "codes",
                                  QVariantList { QVariantMap { { "code", "iso" }, { "value", "set" } },
                                      QVariantMap { { "code", "a" }, { "value", "first" } },
                                      QVariantMap { { "code", "" }, { "value", "none" } } } } },
        QVariantMap { { "codes", QVariantList { QVariantMap { { "code", "a" }, { "value", "second" } } } } } };
    const PhotoDetail detail { { "original_datetime", "2026-12-14T09:05:33+03:00" },
        { "camera", QVariantMap { { "model", "EOS R6" } } },
        { "capture_settings",
            QVariantMap { { "iso", 802.5 }, { "aperture", 2.8 }, { "exposure_display", "1/250" }, { "focal_length_mm", 50.5 } } } };
    const QHash<QString, QString> map = xmp_replacements(sets, detail);
    // A later set overrides an earlier one, and an entry without a code is dropped.
    EXPECT_EQ(map.value("a"), "second");
    EXPECT_FALSE(map.contains(""));
    // The photo's value replaces the set's "set", and 802.5 is written without its fraction.
    EXPECT_EQ(map.value("iso"), "802");
    EXPECT_EQ(map.value("date"), "14.12.2026");
    // The time is shown as written in the photo, with its own offset of +03:00 and without
    // seconds; it is not moved to the machine's time zone.
    EXPECT_EQ(map.value("time"), "09:05");
    EXPECT_EQ(map.value("datetime"), "14.12.2026 09:05");
    EXPECT_EQ(map.value("camera"), "EOS R6");
    EXPECT_EQ(map.value("aperture"), "f/2.8");
    EXPECT_EQ(map.value("shutter"), "1/250");
    EXPECT_EQ(map.value("focal"), "50mm");
    // An ISO of 0 counts as unknown, so the code is left out of the map and does not become "0".
    EXPECT_FALSE(xmp_replacements({}, { { "capture_settings", QVariantMap { { "iso", 0 } } } }).contains("iso"));
}

TEST(XmpScanTaskTest, ReadsOnlyWhatChangedAndFindsUpperCaseSidecars)
{
    QTemporaryDir dir;
    // Writes a.xmp beside the photo's path; the photo itself need not exist. The size, time and
    // digest returned are used below as the known state.
    const XmpWriteResult a = update_sidecar(dir.filePath("a.jpg"), XmpFields::from_dict(QVariantMap { { "rating", 1 } }), {}, std::nullopt);
    const XmpWriteResult b = update_sidecar(dir.filePath("b.jpg"), XmpFields::from_dict(QVariantMap { { "rating", 2 } }), {}, std::nullopt);
    // The scan is still asked for b.xmp, so it has to find the file under its upper-case
    // extension.
    ASSERT_TRUE(QFile::rename(dir.filePath("b.xmp"), dir.filePath("b.XMP")));
    write_file(dir.filePath("bad.xmp"), "<not closed");
    const QByteArray link_target = QFile::encodeName(dir.filePath("a.xmp"));
    // The link points to a valid sidecar, so its absence from the results comes from being a link
    // and not from bad contents.
    ASSERT_EQ(::symlink(link_target.constData(), QFile::encodeName(dir.filePath("l.xmp")).constData()), 0);

    const QStringList sidecars { dir.filePath("a.xmp"), dir.filePath("b.xmp"), dir.filePath("bad.xmp"),
        dir.filePath("gone.xmp"), dir.filePath("never.xmp"), dir.filePath("l.xmp"), dir.filePath("wanted.xmp") };
    // Keyed by file name. a.xmp is recorded exactly as it is on disk, while gone.xmp is recorded
    // but missing, which has to be reported as a deletion.
    const QHash<QString, XmpKnownFile> known { { "a.xmp", { a.size, a.mtime_ns, a.digest } },
        { "gone.xmp", { 10, 10, QString(64, QLatin1Char('a')) } } };
    // wanted.xmp is asked for explicitly and must get an answer even though it is neither known
    // nor present.
    const XmpScanResults results = scan_xmp_task(sidecars, known, { "wanted.xmp" }, false);
    QHash<QString, XmpScanResult> by_name;
    for (const XmpScanResult& result : results)
        by_name.insert(QFileInfo(result.sidecar).fileName(), result);
    // Left out are a.xmp, which has not changed, never.xmp, which is missing and was never known,
    // and the link.
    EXPECT_EQ(QSet<QString>(by_name.keyBegin(), by_name.keyEnd()),
        QSet<QString>({ "b.xmp", "bad.xmp", "gone.xmp", "wanted.xmp" }));
    // The result keeps the name that was asked for, b.xmp, not the one found on disk.
    EXPECT_EQ(by_name.value("b.xmp").read->fields.rating, 2);
    EXPECT_EQ(by_name.value("b.xmp").read->digest, b.digest);
    EXPECT_TRUE(by_name.value("bad.xmp").error.startsWith("Некорректный XMP: "));
    EXPECT_FALSE(by_name.value("gone.xmp").read->exists);
    EXPECT_FALSE(by_name.value("wanted.xmp").read->exists);

    // A full hash reads the unchanged one too.
    const XmpScanResults full = scan_xmp_task({ dir.filePath("a.xmp") }, known, {}, true);
    // Same file and same known state as before; only the last argument differs, and now the
    // contents are read again.
    ASSERT_EQ(full.size(), 1);
    EXPECT_EQ(full.first().read->digest, a.digest);
}

// The arguments are the digest and existence last agreed on, the sidecar as just read, an optional
// priority, and whether there are local changes.
TEST(XmpMergeTest, DecisionTable)
{
    XmpReadResult present;
    present.exists = true;
    present.digest = QStringLiteral("d2");
    present.fields = XmpFields::from_dict(QVariantMap { { "rating", 3 } });
    const XmpReadResult absent;
    const std::optional<QString> d1 = QStringLiteral("d1");

    // The digest is the one already known, so there is nothing to decide and no decision is
    // returned.
    EXPECT_FALSE(merge_xmp_snapshot(QStringLiteral("d2"), true, present, {}, true));
    // The external priority gives a decision even for an unchanged digest, and takes the sidecar's
    // values despite local changes.
    auto decision = merge_xmp_snapshot(QStringLiteral("d2"), true, present, XMP_PRIORITY_EXTERNAL, true);
    ASSERT_TRUE(decision);
    EXPECT_TRUE(decision->apply_to_tab);
    decision = merge_xmp_snapshot(d1, true, present, XMP_PRIORITY_LOCAL, true);
    EXPECT_FALSE(decision->apply_to_tab);
    // The local values stay, but the base moves on to the sidecar's rating 3, so later comparisons
    // start from what is on disk now.
    EXPECT_EQ(decision->base_fields.rating, 3);
    EXPECT_EQ(decision->status, XMP_LOCAL_CHANGES);
    // Without local changes or a priority, the new sidecar is simply taken over.
    decision = merge_xmp_snapshot(d1, true, present, {}, false);
    EXPECT_TRUE(decision->apply_to_tab);
    EXPECT_EQ(decision->status, XMP_SYNCHRONIZED);
    // For a sidecar that has disappeared, the last argument alone settles the status.
    EXPECT_EQ(merge_xmp_snapshot(d1, true, absent, {}, true)->status, XMP_LOCAL_CHANGES);
    EXPECT_EQ(merge_xmp_snapshot(d1, true, absent, {}, false)->status, XMP_SYNCHRONIZED);
    // A missing sidecar with no earlier digest still yields a decision, and its base is empty.
    EXPECT_EQ(merge_xmp_snapshot(std::nullopt, false, absent, {}, false)->base_fields, XmpFields());
}

TEST(XmpMergeTest, DifferingFields)
{
    const XmpFields fields = XmpFields::from_dict(
        QVariantMap { { "rating", 2 }, { "color_label", "Red" }, { "comment", "c" }, { "keywords", "k" } });
    // Nothing differs: labels are compared without regard to case, and the text "k" equals a list
    // holding only "k".
    EXPECT_EQ(differing_xmp_fields({ { "rating", 2 }, { "color_label", "red" }, { "comment", "c" },
                                       { "keywords", QStringList { "k" } } },
                  fields),
        QStringList());
    // Missing values count as different from set ones, and the names come in a fixed order.
    EXPECT_EQ(differing_xmp_fields({}, fields), QStringList({ "rating", "color_label", "comment", "keywords" }));
}

} // namespace
} // namespace tsm::test
