/*
 * Tests metadata reading from single tag values up to whole JSON records and the smoke test. Most
 * file-based cases take a sample image, change its tags in a temporary copy with the external
 * exiv2 program, and read the copy back through the batch reader. The expected texts pin down
 * which values become null, which keys disappear and which files are left out. The exiv2 program
 * must be on the search path for the cases that edit tags.
 */
#include "imaging/exif.h"

#include "tests/support/fixtures.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>
#include <gtest/gtest.h>

namespace tsm {
namespace {

// Copies a sample into a temporary folder and edits its tags with the exiv2 program.
QString edited_copy(const QTemporaryDir& dir, const QString& sample, const QStringList& commands)
{
    // The copy keeps the sample's file name, so a second call with the same sample and folder
    // replaces the first copy.
    const QString target = dir.filePath(QFileInfo(sample).fileName());
    // QFile::copy refuses to overwrite, so an earlier copy has to go first. Each call thus starts
    // from the untouched sample and edits never add up.
    QFile::remove(target);
    EXPECT_TRUE(QFile::copy(test::sample(sample), target));
    // The copy takes over the sample's permissions, and a read-only sample would keep exiv2 from
    // writing.
    QFile(target).setPermissions(QFile::ReadOwner | QFile::WriteOwner);
    QStringList arguments;
    // Each edit needs its own -M option, and "mo" selects the modify action for the target.
    for (const QString& command : commands)
        arguments << QStringLiteral("-M") << command;
    arguments << QStringLiteral("mo") << target;
    QProcess exiv2;
    exiv2.start(QStringLiteral("exiv2"), arguments);
    // The checks here are EXPECT, so after a failed edit the path is still returned and the
    // calling test goes on, with follow-up failures likely.
    EXPECT_TRUE(exiv2.waitForFinished(30000));
    EXPECT_EQ(exiv2.exitCode(), 0) << exiv2.readAllStandardError().toStdString();
    return target;
}

QJsonObject record_of(const QString& path)
{
    const auto records = extract_metadata_batch({ path });
    EXPECT_EQ(records.size(), 1u);
    // EXPECT does not stop the helper, so this guards front() on an empty batch. A key looked up
    // in the empty object is undefined rather than null, so a failed read cannot pass for a null
    // value.
    if (records.empty())
        return {};
    return QJsonDocument::fromJson(records.front().second.toUtf8()).object();
}

// Text that gives no number comes back unchanged instead of as zero or an invalid value. That
// covers a zero denominator as well as letters, while 1/250 becomes 0.004.
TEST(ExifTest, RationalTextsBecomeNumbersOnlyWhenTheyRead)
{
    EXPECT_DOUBLE_EQ(rational_to_float(QStringLiteral("1/250")).toDouble(), 0.004);
    EXPECT_DOUBLE_EQ(rational_to_float(QStringLiteral("2.8")).toDouble(), 2.8);
    EXPECT_EQ(rational_to_float(QStringLiteral("0/0")), QVariant(QStringLiteral("0/0")));
    EXPECT_EQ(rational_to_float(QStringLiteral("1/x")), QVariant(QStringLiteral("1/x")));
    EXPECT_EQ(rational_to_float(QStringLiteral("n/a")), QVariant(QStringLiteral("n/a")));
}

TEST(ExifTest, ExposureDisplay)
{
    // Below one second the text is a rounded reciprocal: 0.004 gives 250. For 0.4 the reciprocal
    // is 2.5 and the expected text is 1/2, so a half must not round up here. From one second on
    // the value is shown as a decimal, without a fraction when it is whole.
    const std::pair<double, const char*> cases[] = {
        { 0.004, "1/250" },
        { 0.4, "1/2" },
        { 2.0, "2" },
        { 1.3, "1.3" },
        { 2.5, "2.5" },
        { 1.0 / 3.0, "1/3" },
    };
    for (const auto& [seconds, text] : cases)
        EXPECT_EQ(exposure_display(seconds), QLatin1String(text)) << seconds;
}

// Out-of-range or unreadable values become nullopt rather than being clamped. Fractions are cut,
// not rounded, so 4.7 gives 4. For orientation, 0 and 9 lie just outside the valid range of 1 to
// 8.
TEST(ExifTest, BoundedRatingAndOrientation)
{
    EXPECT_EQ(normalize_rating(QStringLiteral("-1")), std::nullopt);
    EXPECT_EQ(normalize_rating(4.0), 4);
    EXPECT_EQ(normalize_rating(QStringLiteral("4.7")), 4);
    EXPECT_EQ(normalize_rating(QStringLiteral("six")), std::nullopt);
    EXPECT_EQ(normalize_orientation(0.0), std::nullopt);
    EXPECT_EQ(normalize_orientation(9.0), std::nullopt);
    EXPECT_EQ(normalize_orientation(6.0), 6);
}

TEST(ExifTest, LooseLookupByGroupAndTagName)
{
    TagMap tags;
    tags.set(QStringLiteral("Exif.Image.Model"), QStringLiteral("X"));
    tags.set(QStringLiteral("MakerNotes:InternalSerialNumber"), QStringLiteral("KQ1"));
    tags.set(QStringLiteral("EXIF:ISO"), 200.0);
    // A name without a group matches in any group, and the group Maker also finds MakerNotes. A
    // group that does not fit gives an invalid value, even though ISO exists under EXIF.
    EXPECT_EQ(tag_value(tags, QStringLiteral("InternalSerialNumber")).toString(), QStringLiteral("KQ1"));
    EXPECT_EQ(
        tag_value(tags, QStringLiteral("Maker:InternalSerialNumber")).toString(), QStringLiteral("KQ1"));
    EXPECT_FALSE(tag_value(tags, QStringLiteral("XMP:ISO")).isValid());
    // The dotted key Exif.Image.Model does not answer to EXIF:Model, so the search moves on to the
    // second name and returns 200.
    EXPECT_EQ(
        first_tag(tags, { QStringLiteral("EXIF:Model"), QStringLiteral("EXIF:ISO") }).toDouble(), 200.0);
}

// The exiv2 edits for one file and the time they should lead to. An invalid expected value stands
// for a JSON null.
struct DateCase {
    QStringList commands;
    QVariant expected;
};

TEST(ExifTest, CaptureTimeFromFiles)
{
    QTemporaryDir dir;
    const QString base = QStringLiteral("jpeg/camera/exiv2_Canon300D_rot90.jpg");
    // Sub-second digits are a decimal fraction, so 12 becomes .120000, while 000 adds no fraction
    // at all. Without an offset tag the time carries no zone. The last case removes the other two
    // times, so nothing can stand in for the all-zero one.
    const DateCase cases[] = {
        { { "set Exif.Photo.DateTimeOriginal 2024:05:01 10:20:30", "set Exif.Photo.SubSecTimeOriginal 12",
              "set Exif.Photo.OffsetTimeOriginal +03:00" },
            QStringLiteral("2024-05-01T10:20:30.120000+03:00") },
        { { "set Exif.Photo.DateTimeOriginal 2024:05:01 10:20:30", "set Exif.Photo.SubSecTimeOriginal 000" },
            QStringLiteral("2024-05-01T10:20:30") },
        // No original time: the file's own time, with the original offset appended.
        { { "del Exif.Photo.DateTimeOriginal", "set Exif.Image.DateTime 2020:01:02 03:04:05",
              "set Exif.Photo.OffsetTimeOriginal -05:30" },
            QStringLiteral("2020-01-02T03:04:05-05:30") },
        { { "set Exif.Photo.DateTimeOriginal 0000:00:00 00:00:00", "del Exif.Image.DateTime",
              "del Exif.Photo.DateTimeDigitized" },
            QVariant() },
    };
    for (const DateCase& test_case : cases) {
        const QString path = edited_copy(dir, base, test_case.commands);
        const QJsonValue value = record_of(path).value(QStringLiteral("original_datetime"));
        // isNull() is false for a missing key, so the last case also requires the record to hold
        // original_datetime explicitly.
        if (test_case.expected.isValid())
            EXPECT_EQ(value.toString(), test_case.expected.toString())
                << test_case.commands.join(';').toStdString();
        else
            EXPECT_TRUE(value.isNull()) << value.toString().toStdString();
    }
}

TEST(ExifTest, RecordOfTheSampleCr3)
{
    const QString record
        = extract_metadata_batch({ test::sample(QStringLiteral("raw/Canon_EOS_R6_pruned.CR3")) })
              .at(0)
              .second;
    // Comparing the raw text rather than parsed JSON also fixes key order and number format. The
    // rating of 0 is a value of its own here, distinct from the null of an untagged file.
    EXPECT_EQ(record,
        QStringLiteral(
            "{\"orientation\":1,\"rating\":0,\"capture_settings\":{\"exposure_time\":0.25,\"exposure_"
            "display\":\"1/4\","
            "\"iso\":100,\"aperture\":25,\"focal_length_mm\":200},\"camera\":{\"model\":\"Canon EOS R6\","
            "\"serial_number\":\"093022004357\"},\"original_datetime\":\"2021-05-12T12:21:21.920000+02:"
            "00\"}"));
}

// The batch reads only the tags a record uses: its records must be those of the full tag map.
TEST(ExifTest, BatchRecordsAreTheRecordsOfTheFullTagMap)
{
    QTemporaryDir dir;
    QStringList paths;
    // XMP sidecars lying beside the samples are skipped, since only image files belong in this
    // comparison.
    for (const char* folder : { "jpeg/camera", "jpeg/icc", "jpeg/orientation", "jpeg/xmp", "raw", "tiff", "png", "webp" })
        for (const QFileInfo& file : QDir(test::sample(QLatin1String(folder))).entryInfoList(QDir::Files))
            if (file.suffix().compare(QLatin1String("xmp"), Qt::CaseInsensitive) != 0)
                paths.append(file.absoluteFilePath());
    // Two sources of one alias (the later wins), a sub-second time with its offset, and XMP
    // beside EXIF.
    paths.append(edited_copy(dir, QStringLiteral("jpeg/camera/exiv2_NikonD70_rot90.jpg"),
        { "set Exif.Photo.DateTimeDigitized 2020:01:02 03:04:05", "set Exif.Image.DateTime 2021:02:03 04:05:06",
            "del Exif.Photo.DateTimeOriginal", "set Xmp.xmp.Rating 3", "set Xmp.tiff.Orientation 6" }));
    // This must be a different sample from the edit above, because copies in one folder share the
    // sample's name. The leading zero in 07 matters: as a decimal fraction it means .07, not .7.
    paths.append(edited_copy(dir, QStringLiteral("jpeg/camera/photoprism_rot180.jpg"),
        { "set Exif.Photo.SubSecTimeOriginal 07", "set Exif.Photo.OffsetTimeOriginal -04:30",
            "set Exif.Photo.BodySerialNumber  X12 " }));
    // A missing sample folder just lists no files, so this minimum keeps the test from passing on
    // almost no input.
    ASSERT_GE(paths.size(), 30);
    const auto records = extract_metadata_batch(paths);
    // The batch drops files it cannot read, which would shift the indexes below. Equal counts are
    // therefore required before the loop pairs records with paths.
    ASSERT_EQ(records.size(), size_t(paths.size()));
    for (int i = 0; i < paths.size(); ++i) {
        EXPECT_EQ(records[i].first, paths[i]);
        // The expected text takes the long way: all tags are read, then sanitized, then written as
        // a record. A tag that a record uses but the batch does not request shows up as a
        // difference here.
        EXPECT_EQ(records[i].second, metadata_record_json(sanitize_exif(read_metadata(paths[i]))))
            << paths[i].toStdString();
    }
}

TEST(ExifTest, ExposureThatDoesNotReadGivesNoSettingWithoutFailing)
{
    QTemporaryDir dir;
    const QString path = edited_copy(dir, QStringLiteral("jpeg/camera/exiv2_Canon300D_rot90.jpg"),
        { "set Exif.Photo.ExposureTime Rational 0/0" });
    // The unreadable 0/0 must remove both exposure keys entirely, not leave them null, and must
    // not take the other settings with it. The aperture proves the rest of the record survived.
    const QJsonObject settings = record_of(path).value(QStringLiteral("capture_settings")).toObject();
    EXPECT_FALSE(settings.contains(QStringLiteral("exposure_time")));
    EXPECT_FALSE(settings.contains(QStringLiteral("exposure_display")));
    EXPECT_DOUBLE_EQ(settings.value(QStringLiteral("aperture")).toDouble(), 5.6);
}

TEST(ExifTest, UntaggedPngGivesTheEmptyRecord)
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("plain.png"));
    QImage image(8, 8, QImage::Format_RGB32);
    image.fill(Qt::red);
    ASSERT_TRUE(image.save(path));
    // The missing file yields no record, so one result is expected for two paths. In the record
    // itself single values are null, whereas the groups stay as empty objects.
    const auto records = extract_metadata_batch({ path, dir.filePath(QStringLiteral("missing.jpg")) });
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].second,
        QStringLiteral("{\"orientation\":null,\"rating\":null,\"capture_settings\":{},"
                       "\"camera\":{},\"original_datetime\":null}"));
}

TEST(ExifTest, BrokenAndMissingFilesAreLeftOutOfTheBatch)
{
    QTemporaryDir dir;
    const QString broken = dir.filePath(QStringLiteral("broken.jpg"));
    // An APP1 segment that claims more bytes than the file holds.
    test::write_file(broken, QByteArray("\xff\xd8\xff\xe1\xff\xff garbage"));
    // Unlike the record batch, this call keeps one slot per path, and a file that cannot be opened
    // leaves its slot empty. Only the slot count is checked for the broken file.
    const auto maps = read_metadata_batch({ broken, dir.filePath(QStringLiteral("gone.CR3")) });
    ASSERT_EQ(maps.size(), 2u);
    EXPECT_FALSE(maps[1].has_value());
    // Reading a single missing file throws, where the batch merely reports an empty slot.
    EXPECT_THROW(read_metadata(dir.filePath(QStringLiteral("gone.CR3"))), MetadataError);
}

TEST(ExifTest, SmokeTestPassesOnACompleteFile)
{
    QTemporaryDir dir;
    // The rating has to be added because this sample has none, and the smoke test would report it
    // as missing.
    const QString path = edited_copy(dir, QStringLiteral("jpeg/camera/exiv2_Canon300D_rot90.jpg"),
        { "set Xmp.xmp.Rating 3", "set Exif.Photo.SubSecTimeOriginal 12" });
    testing::internal::CaptureStdout();
    const int status = run_metadata_smoke_test(path);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(status, 0);
    // Success prints the bare file name, while the message for incomplete metadata carries the
    // full path.
    EXPECT_EQ(out, "Metadata smoke test passed: exiv2_Canon300D_rot90.jpg\n");
}

TEST(ExifTest, SmokeTestNamesTheMissingKeys)
{
    QTemporaryDir dir;
    // Only the model is deleted, yet two keys are expected, since the sample has no rating to
    // begin with.
    const QString path = edited_copy(
        dir, QStringLiteral("jpeg/camera/exiv2_Canon300D_rot90.jpg"), { "del Exif.Image.Model" });
    testing::internal::CaptureStderr();
    const int status = run_metadata_smoke_test(path);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(status, 1);
    EXPECT_EQ(err, "Metadata is incomplete (XMP:Rating, EXIF:Model): " + path.toStdString() + "\n");
}

// The program itself runs the smoke test first when the variable is set, with no window.
TEST(ExifTest, ProgramRunsTheSmokeTestFromItsEnvironment)
{
    const QString program = QDir(test::build_dir()).filePath(QStringLiteral("tsmaro"));
    if (!QFileInfo(program).isExecutable())
        GTEST_SKIP() << "the program is not built";
    QTemporaryDir dir;
    const QString complete = test::sample(QStringLiteral("raw/Canon_EOS_R6_pruned.CR3"));
    // Adding a rating leaves the deleted exposure time as the only missing key, so the message can
    // be checked for exactly that one.
    const QString incomplete = edited_copy(dir, QStringLiteral("jpeg/camera/exiv2_Canon300D_rot90.jpg"),
        { "set Xmp.xmp.Rating 1", "del Exif.Photo.ExposureTime" });
    const auto run = [&](const QString& path) {
        QProcess process;
        // setProcessEnvironment replaces the child's whole environment, so it starts from the
        // current one to keep the search and library paths.
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("ZARVO_METADATA_SMOKE_PATH"), path);
        process.setProcessEnvironment(environment);
        process.start(program, {});
        // If the program went on to its normal event loop instead of exiting, this wait would run
        // out and fail the test.
        EXPECT_TRUE(process.waitForFinished(60000));
        return std::tuple(process.exitCode(), QString::fromUtf8(process.readAllStandardOutput()),
            QString::fromUtf8(process.readAllStandardError()));
    };
    const auto [passed, passed_out, passed_err] = run(complete);
    EXPECT_EQ(passed, 0) << passed_err.toStdString();
    EXPECT_EQ(passed_out, QStringLiteral("Metadata smoke test passed: Canon_EOS_R6_pruned.CR3\n"));
    const auto [failed, failed_out, failed_err] = run(incomplete);
    EXPECT_EQ(failed, 1);
    // Only containment is checked, so other lines on standard error do not matter.
    EXPECT_TRUE(
        failed_err.contains(QStringLiteral("Metadata is incomplete (EXIF:ExposureTime): ") + incomplete))
        << failed_err.toStdString();
}

TEST(ExifTest, SmokeTestOfAMissingFileFails)
{
    testing::internal::CaptureStderr();
    // The failure has to come back as status 1 with some message, not as an exception. The wording
    // is left open.
    EXPECT_EQ(run_metadata_smoke_test(QStringLiteral("/nonexistent/photo.jpg")), 1);
    EXPECT_FALSE(testing::internal::GetCapturedStderr().empty());
}

} // namespace
} // namespace tsm
