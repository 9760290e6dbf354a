// glib (under libvips) names a member "signals", which Qt defines as a keyword: libvips first.
#include <vips/vips8>

#include "files/batch_image_workers.h"
#include "imaging/raw_previews.h"
#include "tests/support/fixtures.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>
#include <turbojpeg.h>

using namespace tsm;
using vips::VImage;

namespace {

void start_vips()
{
    // The static runs VIPS_INIT once per process and remembers its outcome, so after a failed
    // start each test stops in SetUp() before its body.
    static const bool started = VIPS_INIT("batch_image_workers_test") == 0;
    ASSERT_TRUE(started);
}

// A left-to-right grey ramp with a red block in the stored top-left corner.
VImage marked_photo(int width, int height)
{
    // Band 0 of xyz() holds the x coordinate, so the scale spreads the ramp over the whole width:
    // at width 1200, x = 600 becomes 127.5.
    const VImage ramp = VImage::xyz(width, height).extract_band(0) * (255.0 / width);
    const VImage rgb = VImage::bandjoin({ ramp, ramp, ramp });
    // One eighth of each side, so 500x375 in a 4000x3000 photo. Being in one corner only, it tells
    // every turn and mirroring apart.
    const VImage red = VImage::black(width / 8, height / 8, VImage::option()->set("bands", 3)) + std::vector<double> { 255, 0, 0 };
    // The arithmetic leaves float pixels, so they are cast back to 8 bits and marked as sRGB
    // before a saver gets them.
    return rgb.insert(red, 0, 0).cast(VIPS_FORMAT_UCHAR).copy(VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB));
}

void save_jpeg(VImage image, const QString& path, int orientation, int quality = 92)
{
    // Orientation 1 means the pixels are already upright, so the tag is set only for values that
    // ask for a turn.
    if (orientation != 1)
        image.set(VIPS_META_ORIENTATION, orientation);
    image.jpegsave(QFile::encodeName(path).constData(), VImage::option()->set("Q", quality));
}

// Goes through TurboJPEG directly so that the test decides the chroma subsampling. The image must
// have three 8-bit bands, because the pixels are passed on as packed RGB.
void save_turbojpeg(const VImage& image, const QString& path, int subsampling, int quality)
{
    void* pixels = nullptr;
    size_t size = 0;
    pixels = image.write_to_memory(&size);
    tjhandle handle = tjInitCompress();
    unsigned char* jpeg = nullptr;
    unsigned long jpeg_size = 0;
    // The pitch of 0 stands for rows without padding, which is how write_to_memory() lays them
    // out. The null buffer lets TurboJPEG allocate the output.
    ASSERT_EQ(tjCompress2(handle, static_cast<unsigned char*>(pixels), image.width(), 0, image.height(), TJPF_RGB, &jpeg,
                          &jpeg_size, subsampling, quality, 0),
              0);
    test::write_file(path, QByteArray(reinterpret_cast<const char*>(jpeg), qsizetype(jpeg_size)));
    // Each buffer goes back to the allocator it came from: the JPEG to TurboJPEG, the pixels to
    // glib.
    tjFree(jpeg);
    tjDestroy(handle);
    g_free(pixels);
}

// exiftool's numeric reading of a file's tags.
QJsonObject tags_of(const QString& path)
{
    QProcess exiftool;
    // With -G1 the keys carry their group, as in "IFD0:Orientation", and -a keeps tags that occur
    // more than once. Output that cannot be parsed ends as an empty object.
    exiftool.start("exiftool", { "-j", "-n", "-G1", "-a", path });
    exiftool.waitForFinished(30000);
    return QJsonDocument::fromJson(exiftool.readAllStandardOutput()).array().first().toObject();
}

bool has_group(const QJsonObject& tags, const QString& group)
{
    for (const QString& key : tags.keys())
        if (key.startsWith(group + ":"))
            return true;
    return false;
}

VImage load(const QString& path)
{
    // copy_memory() decodes everything at once, so later crops and averages work on pixels in
    // memory and not on the file.
    return VImage::new_from_file(QFile::encodeName(path).constData()).copy_memory();
}

double mean_difference(const VImage& a, const VImage& b)
{
    // Averages over all pixels and bands on the 0 to 255 scale, so 0.0 means identical images.
    // libvips pads the smaller of two unequal images with zeros, so where the sizes could differ
    // they are checked first.
    return (a.cast(VIPS_FORMAT_FLOAT) - b.cast(VIPS_FORMAT_FLOAT)).abs().avg();
}

QStringList temporaries_in(const QString& folder)
{
    // Hidden is included so that a temporary whose name starts with a dot is found too.
    return QDir(folder).entryList({ "*.tmp" }, QDir::Files | QDir::Hidden);
}

class BatchImageWorkersTest : public ::testing::Test {
protected:
    void SetUp() override { start_vips(); }

    ResizeExportJob resize_job(const QString& source, const QString& name, int max_side = 1920)
    {
        // Options not set here keep the defaults of ResizeExportJob, and tests change single
        // fields on the returned job. The output folder is created here, before the worker runs.
        ResizeExportJob job;
        job.source = source;
        job.output = dir.filePath("resized/" + name);
        job.max_side = max_side;
        QDir().mkpath(dir.filePath("resized"));
        return job;
    }

    QString path(const QString& name) const { return dir.filePath(name); }

    QTemporaryDir dir;
};

} // namespace

TEST_F(BatchImageWorkersTest, ATurnedPhotoComesOutUprightWithoutOrientationAndWithFullChroma)
{
    // Orientation 6 asks for a quarter turn clockwise, so 4000x3000 becomes 3000x4000. The long
    // side then shrinks by 1920 / 4000 = 0.48, which gives 1440x1920.
    save_jpeg(marked_photo(4000, 3000), path("turned.jpg"), 6);
    const ResizeExportResult result = resize_export_worker(resize_job(path("turned.jpg"), "turned.jpg"));
    ASSERT_FALSE(result.error) << result.error->toStdString();

    const QJsonObject tags = tags_of(result.output);
    EXPECT_EQ(tags["File:ImageWidth"].toInt(), 1440);
    EXPECT_EQ(tags["File:ImageHeight"].toInt(), 1920);
    EXPECT_FALSE(tags.contains("IFD0:Orientation"));
    EXPECT_TRUE(has_group(tags, "IFD0")) << "the EXIF block is kept";
    EXPECT_EQ(tags["File:YCbCrSubSampling"].toString(), "1 1") << "4:4:4";
    // Turned a quarter clockwise: the stored top-left corner is now at the top right.
    const VImage out = load(result.output);
    // After turning and scaling the red block is 180x240 at the right edge, so this 50x50 crop
    // lies well inside it, clear of blurred borders. High red alone could also be white, hence the
    // check that green is low.
    EXPECT_GT(out.extract_band(0).crop(out.width() - 60, 10, 50, 50).avg(), 200.0);
    EXPECT_LT(out.extract_band(1).crop(out.width() - 60, 10, 50, 50).avg(), 60.0);
    EXPECT_TRUE(temporaries_in(path("resized")).isEmpty());
}

TEST_F(BatchImageWorkersTest, EveryOrientationIsTurnedUpright)
{
    const QString folder = test::sample("jpeg/orientation");
    // The sample stored upright sets the standard that the seven others are measured against.
    const ResizeExportResult reference = resize_export_worker(resize_job(folder + "/Landscape_1.jpg", "1.jpg", 900));
    ASSERT_FALSE(reference.error);
    const VImage upright = load(reference.output);
    ASSERT_EQ(upright.width(), 900);
    ASSERT_EQ(upright.height(), 600);
    for (int orientation = 2; orientation <= 8; ++orientation) {
        SCOPED_TRACE(orientation);
        const QString name = QString::number(orientation) + ".jpg";
        const ResizeExportResult result
            = resize_export_worker(resize_job(folder + QString("/Landscape_%1.jpg").arg(orientation), name, 900));
        ASSERT_FALSE(result.error);
        const VImage turned = load(result.output);
        ASSERT_EQ(turned.width(), 900);
        ASSERT_EQ(turned.height(), 600);
        // Orientations 2 to 4 keep width and height, so only the pixels reveal a missed mirroring
        // or half turn there. The margin of 8 leaves room for JPEG loss.
        EXPECT_LT(mean_difference(turned, upright), 8.0);
        EXPECT_FALSE(tags_of(result.output).contains("IFD0:Orientation"));
    }
}

TEST_F(BatchImageWorkersTest, TheLongSideFitsAndNothingIsEnlarged)
{
    struct Case {
        int width, height, max_side, out_width, out_height;
    };
    // The short side is rounded: 4000 * 1000 / 6000 = 666.7 gives 667. The last photo is already
    // smaller than its limit and must keep its size.
    for (const Case c : { Case { 4000, 3000, 1920, 1920, 1440 }, Case { 6000, 4000, 1000, 1000, 667 },
                          Case { 1000, 500, 1920, 1000, 500 } }) {
        SCOPED_TRACE(c.width);
        const QString source = path(QString("%1.png").arg(c.width));
        marked_photo(c.width, c.height).pngsave(QFile::encodeName(source).constData(),
                                                VImage::option()->set("compression", 1));
        const ResizeExportResult result = resize_export_worker(resize_job(source, QString("%1.jpg").arg(c.width), c.max_side));
        ASSERT_FALSE(result.error) << result.error->toStdString();
        const VImage out = load(result.output);
        EXPECT_EQ(out.width(), c.out_width);
        EXPECT_EQ(out.height(), c.out_height);
        EXPECT_EQ(out.bands(), 3);
    }
}

TEST_F(BatchImageWorkersTest, SharpenAtOneHundredPercentChangesNoPixel)
{
    save_jpeg(marked_photo(800, 600), path("plain.jpg"), 1);
    ResizeExportJob plain = resize_job(path("plain.jpg"), "plain.jpg");
    plain.unsharp = false;
    // Copied after unsharp is switched off, so the two jobs differ only in output and sharpening,
    // and any difference in pixels comes from the sharpening.
    ResizeExportJob sharpened = plain;
    sharpened.output = path("resized/sharp.jpg");
    sharpened.sharpen = true;
    sharpened.sharpen_amount = 100;
    ASSERT_FALSE(resize_export_worker(plain).error);
    ASSERT_FALSE(resize_export_worker(sharpened).error);
    EXPECT_EQ(mean_difference(load(plain.output), load(sharpened.output)), 0.0);

    // The same job at 300 must differ; otherwise the zero above could just mean that the option is
    // ignored.
    sharpened.sharpen_amount = 300;
    ASSERT_FALSE(resize_export_worker(sharpened).error);
    EXPECT_GT(mean_difference(load(plain.output), load(sharpened.output)), 0.1);
    ResizeExportJob masked = plain;
    masked.output = path("resized/masked.jpg");
    masked.unsharp = true;
    ASSERT_FALSE(resize_export_worker(masked).error);
    EXPECT_GT(mean_difference(load(plain.output), load(masked.output)), 0.0);
}

TEST_F(BatchImageWorkersTest, WithoutExifTheExportHasNoExifButKeepsItsProfile)
{
    ResizeExportJob job = resize_job(test::sample("jpeg/icc/photoprism_chameleon_AdobeRGB.jpg"), "chameleon.jpg");
    // Dropping EXIF must not take the ICC profile along: the stored numbers are Adobe RGB values,
    // and without the profile viewers would show wrong colours.
    job.keep_exif = false;
    ASSERT_FALSE(resize_export_worker(job).error);
    const QJsonObject tags = tags_of(job.output);
    EXPECT_FALSE(has_group(tags, "IFD0"));
    EXPECT_FALSE(has_group(tags, "ExifIFD"));
    EXPECT_TRUE(tags["ICC_Profile:ProfileDescription"].toString().contains("Adobe RGB"));
}

TEST_F(BatchImageWorkersTest, ARawFileIsExportedFromItsPreview)
{
    // Has to be set before the worker is given the raw file, and points to the _native folder of
    // this build.
    set_native_directory(QDir(test::build_dir()).filePath("_native"));
    const ResizeExportResult result = resize_export_worker(resize_job(test::sample("raw/Canon_EOS_R6_pruned.CR3"), "r6.jpg", 800));
    ASSERT_FALSE(result.error) << result.error->toStdString();
    const VImage out = load(result.output);
    // Only the long side is checked, so the test does not depend on which way the photo was held.
    EXPECT_EQ(std::max(out.width(), out.height()), 800);
}

TEST_F(BatchImageWorkersTest, AFailedDecodeLeavesTheOldOutputAndNoTemporary)
{
    test::write_file(path("broken.jpg"), "this is no photo");
    // An earlier export under the same name must survive byte for byte, so the worker may replace
    // the output only once the new image is complete.
    test::write_file(path("resized/broken.jpg"), "older export");
    const ResizeExportResult result = resize_export_worker(resize_job(path("broken.jpg"), "broken.jpg"));
    ASSERT_TRUE(result.error);
    EXPECT_FALSE(result.error->isEmpty());
    QFile old(path("resized/broken.jpg"));
    ASSERT_TRUE(old.open(QIODevice::ReadOnly));
    EXPECT_EQ(old.readAll(), "older export");
    EXPECT_TRUE(temporaries_in(path("resized")).isEmpty());
}

TEST_F(BatchImageWorkersTest, RecompressionKeepsTheSubsamplingAndReportsExactSizes)
{
    // exif_value is the horizontal and vertical chroma reduction as exiftool prints it: "2 1"
    // halves the width only, "2 2" halves both directions.
    struct Case {
        int subsampling;
        const char* exif_value;
    };
    for (const Case c : { Case { TJSAMP_444, "1 1" }, Case { TJSAMP_422, "2 1" }, Case { TJSAMP_420, "2 2" } }) {
        SCOPED_TRACE(c.exif_value);
        const QString source = path(QString("s%1.jpg").arg(c.subsampling));
        // Saved at 98 and recompressed at 60, so the new file is clearly smaller and really
        // replaces the source.
        save_turbojpeg(marked_photo(1200, 900), source, c.subsampling, 98);
        // Read before the call, because the worker rewrites the source in place.
        const qint64 before = QFileInfo(source).size();
        const RecompressResult result = recompress_jpeg_worker({ source, 60, true });
        ASSERT_FALSE(result.error) << result.error->toStdString();
        EXPECT_EQ(result.size_before, before);
        EXPECT_EQ(result.size_after, QFileInfo(source).size());
        EXPECT_LT(result.size_after, before);
        EXPECT_EQ(tags_of(source)["File:YCbCrSubSampling"].toString(), c.exif_value);
    }
    EXPECT_TRUE(temporaries_in(dir.path()).isEmpty());
}

TEST_F(BatchImageWorkersTest, AFileThatWouldGrowIsKeptAsItWas)
{
    // Quality 30 has already discarded most detail, so encoding again at 100 yields a larger file,
    // which the worker has to throw away.
    save_jpeg(marked_photo(1200, 900), path("small.jpg"), 1, 30);
    QFile file(path("small.jpg"));
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const QByteArray original = file.readAll();
    // Closed before the worker runs and opened again afterwards, so the second read sees whatever
    // file is then at that path.
    file.close();
    const RecompressResult result = recompress_jpeg_worker({ path("small.jpg"), 100, true });
    ASSERT_FALSE(result.error);
    EXPECT_EQ(result.size_before, original.size());
    // Equal sizes and no error: a kept file counts as a success that saved nothing.
    EXPECT_EQ(result.size_after, original.size());
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    EXPECT_EQ(file.readAll(), original);
    EXPECT_TRUE(temporaries_in(dir.path()).isEmpty());
}

TEST_F(BatchImageWorkersTest, WithoutExifARecompressedPhotoIsTurnedUprightAndKeepsItsProfile)
{
    save_jpeg(marked_photo(1200, 900), path("turned.jpg"), 6, 98);
    // Without EXIF the orientation tag is gone as well, so the turn has to go into the pixels:
    // 1200x900 becomes 900x1200.
    const RecompressResult turned = recompress_jpeg_worker({ path("turned.jpg"), 70, false });
    ASSERT_FALSE(turned.error);
    const QJsonObject tags = tags_of(path("turned.jpg"));
    EXPECT_EQ(tags["File:ImageWidth"].toInt(), 900);
    EXPECT_EQ(tags["File:ImageHeight"].toInt(), 1200);
    EXPECT_FALSE(has_group(tags, "IFD0"));

    // Recompression overwrites its source, so it works on a copy and the shared sample stays as it
    // is.
    QFile::copy(test::sample("jpeg/icc/photoprism_chameleon_AdobeRGB.jpg"), path("chameleon.jpg"));
    // QFile::copy() carries the permissions over, so a read-only sample would otherwise give a
    // read-only copy.
    QFile(path("chameleon.jpg")).setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    const RecompressResult profiled = recompress_jpeg_worker({ path("chameleon.jpg"), 40, false });
    ASSERT_FALSE(profiled.error) << profiled.error->toStdString();
    const QJsonObject chameleon = tags_of(path("chameleon.jpg"));
    EXPECT_FALSE(has_group(chameleon, "IFD0"));
    EXPECT_TRUE(chameleon["ICC_Profile:ProfileDescription"].toString().contains("Adobe RGB"));
}

TEST_F(BatchImageWorkersTest, ARecompressionFailureLeavesTheSourceAlone)
{
    test::write_file(path("fake.jpg"), "not a jpeg at all");
    const RecompressResult result = recompress_jpeg_worker({ path("fake.jpg"), 80, true });
    ASSERT_TRUE(result.error);
    // A failure reports zero for both sizes, so it adds nothing to a total of saved bytes.
    EXPECT_EQ(result.size_before, 0);
    EXPECT_EQ(result.size_after, 0);
    QFile file(path("fake.jpg"));
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    EXPECT_EQ(file.readAll(), "not a jpeg at all");
    EXPECT_TRUE(temporaries_in(dir.path()).isEmpty());
}

TEST(BatchImageRecordsTest, JobsAndResultsSurviveTheirPlainForm)
{
    // The values are given by position, so reordering the struct's fields changes their meaning.
    // The checks take the first field, one from the middle and the last, which would expose a
    // shift in the plain list.
    ResizeExportJob job { "a.CR3", "out/a.jpg", 1000, true, 150, false, 1.5, 90, 3, false, 8 };
    const ResizeExportJob back = ResizeExportJob::from_variant(job.to_variant());
    EXPECT_EQ(back.source, "a.CR3");
    EXPECT_EQ(back.unsharp_radius, 1.5);
    EXPECT_EQ(back.orientation, 8);
    const RecompressResult failed = RecompressResult::from_variant(RecompressResult { "x.jpg", 0, 0, "broken" }.to_variant());
    EXPECT_EQ(failed.error, QString("broken"));
    // A missing error must come back as missing and not as an empty text, since callers test for
    // its presence.
    EXPECT_FALSE(RecompressResult::from_variant(RecompressResult { "x.jpg", 5, 4, std::nullopt }.to_variant()).error);
    // A list that is too short is refused instead of being filled up with defaults.
    EXPECT_THROW(RecompressJob::from_variant(QVariantList { "x.jpg" }), std::invalid_argument);
}
