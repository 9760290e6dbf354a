/*
 * Tests the tsm decoding functions against sample files and files built on the spot. Most tests
 * put a picture into a temporary directory, run it through decode_pixels, which takes a size bound
 * and sharpens, or decode_original_pixels, which does neither, and compare the result with known
 * values, with Qt's own reading or with the other call. Bad input has to end in a DecodeError or,
 * where damage may go unnoticed, in a frame of width x height x 4 bytes. The sharpening switch,
 * libvips' operation block and Qt's allocation limit outlive a test, so the first two are put back
 * and the last is changed in a child process.
 */
#include "imaging/imaging.h"
#include "tests/imaging/burst_roll_builder.h"
#include "tests/imaging/decode_test_support.h"
#include "tests/support/fixtures.h"

#include <QColorSpace>
#include <QFile>
#include <QFileInfo>
#include <QImageReader>
#include <QImageWriter>
#include <QProcess>
#include <QProcessEnvironment>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QtEndian>
#include <exiv2/exiv2.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <typeinfo>

// libvips' switch for refusing an operation, declared here so that this file needs no glib.
extern "C" void vips_operation_block_set(const char* name, int state);

namespace {

using tsm::BurstFrame;
using tsm::DecodeError;
using tsm::PixelImage;
using tsm::test::frame_image;
using tsm::test::mean_difference;
using tsm::test::sample;

// The comma expression runs the call during initialisation, ahead of the tests in this file, and
// discards its result; the constant exists for that side effect.
const bool bridge_ready = (tsm::test::use_built_preview_bridge(), true);

QByteArray read_all(const QString& path)
{
    QFile file(path);
    // EXPECT rather than ASSERT, because a fatal assertion returns without a value and cannot
    // stand in a function that returns one. After a failed open the test goes on with whatever
    // readAll gives.
    EXPECT_TRUE(file.open(QIODevice::ReadOnly)) << path.toStdString();
    return file.readAll();
}

// The format is passed apart from the name, so that a file may have a suffix Qt would not
// recognise, such as "photo.png[fail_on=none]". Quality 95 keeps JPEG losses small enough for the
// tolerances below.
QString write_image(const QTemporaryDir& dir, const QString& name, const QImage& image, const char* format)
{
    const QString path = dir.filePath(name);
    EXPECT_TRUE(image.save(path, format, 95));
    return path;
}

// White on the left, the dark grey from column split on.
QImage edge_image(int width, int height, int split, int grey)
{
    QImage image(width, height, QImage::Format_RGB32);
    image.fill(Qt::white);
    // Column split itself is already dark: with split 150, pixel 149 is the last white one and
    // pixel 150 the dark one touching the edge, which is where the sharpening test looks.
    for (int y = 0; y < height; ++y)
        for (int x = split; x < width; ++x)
            image.setPixel(x, y, qRgb(grey, grey, grey));
    return image;
}

// The colour on the left half, fully transparent blue on the right.
QImage half_transparent(int width, int height, QRgb colour)
{
    QImage image(width, height, QImage::Format_ARGB32);
    image.fill(colour);
    // With width 40, columns 0 to 19 keep the colour and 20 to 39 become transparent, so probes at
    // x = 5 and x = 35 lie well inside their halves. The hidden blue would show up if alpha were
    // lost.
    for (int y = 0; y < height; ++y)
        for (int x = width / 2; x < width; ++x)
            image.setPixel(x, y, qRgba(0, 0, 255, 0));
    return image;
}

// The image as Qt reads it, without any colour management or orientation.
QImage raw_qt_read(const QString& path)
{
    QImageReader reader(path);
    reader.setAutoTransform(false);
    QImage image = reader.read();
    // Clearing the colour space drops the tag and leaves the pixel values as stored; it is not a
    // conversion.
    image.setColorSpace(QColorSpace());
    return image;
}

TEST(MediaKinds, SuffixesDecideIgnoringCase)
{
    struct Case {
        const char* path;
        bool image;
        bool video;
    };
    // "/p/.jpg" is a hidden file without a suffix, and in "/p.d/file" the dot belongs to the
    // directory; a plain search for the last dot in the path would get both wrong.
    for (const Case& c : {Case {"/p/IMG_1.JPG", true, false}, Case {"/p/a.Cr3", true, false},
             Case {"/p/b.TIFF", true, false}, Case {"/p/x.heic", false, false}, Case {"/p/clip.MOV", false, true},
             Case {"/p/.jpg", false, false}, Case {"/p/noext", false, false}, Case {"/p.d/file", false, false}}) {
        EXPECT_EQ(tsm::is_supported_image(QString(c.path)), c.image) << c.path;
        EXPECT_EQ(tsm::is_supported_video(QString(c.path)), c.video) << c.path;
        EXPECT_EQ(tsm::is_supported_media(QString(c.path)), c.image || c.video) << c.path;
    }
    // A burst frame counts as an image by its type: its roll is named .mov here, a suffix that
    // makes a plain path a video.
    const tsm::MediaValue frame = BurstFrame("/p/roll.mov", 0, 3);
    EXPECT_TRUE(tsm::is_supported_image(frame));
    EXPECT_TRUE(tsm::is_supported_media(frame));
    EXPECT_EQ(tsm::RAW_EXTENSIONS.size(), 25);
    const QSet<QString> others {".bmp", ".png", ".tif", ".tiff", ".webp"};
    // Set equality fails in both directions, for a suffix missing from the union as well as for
    // one added to IMAGE_EXTENSIONS alone.
    EXPECT_EQ(tsm::IMAGE_EXTENSIONS, tsm::JPEG_EXTENSIONS + tsm::RAW_EXTENSIONS + others);
}

TEST(Sizes, FitAndIntermediateRoundAsSpecified)
{
    EXPECT_EQ(tsm::fit_size(300, 200, 512), QSize(300, 200));
    // The longer side takes the bound and the other is rounded: 4000 * 256 / 6000 = 170.67 gives
    // 171.
    EXPECT_EQ(tsm::fit_size(6000, 4000, 256), QSize(256, 171));
    EXPECT_EQ(tsm::fit_size(4000, 6000, 256), QSize(171, 256));
    // The short side would be 1 * 100 / 5000 = 0.02 and round to 0; it is held at 1 so that the
    // picture keeps a row.
    EXPECT_EQ(tsm::fit_size(5000, 1, 100), QSize(100, 1));
    EXPECT_EQ(tsm::fit_size(1620, 1080, 2560), QSize(1620, 1080));
    EXPECT_EQ(tsm::intermediate_size(256), 256);
    EXPECT_EQ(tsm::intermediate_size(512), 512);
    // Large bounds get a quarter on top, 2560 * 1.25 = 3200, while 256 and 512 stay as they are.
    EXPECT_EQ(tsm::intermediate_size(2560), 3200);
    EXPECT_EQ(tsm::intermediate_size(514), 642);  // 642.5, halves to even
    EXPECT_EQ(tsm::intermediate_size(518), 648);  // 647.5
}

TEST(Orientation, EveryExifOrientationDecodesUpright)
{
    for (const char* shape : {"Landscape", "Portrait"}) {
        const QImage upright = frame_image(tsm::decode_pixels(sample(QString("jpeg/orientation/%1_1.jpg").arg(shape)), 128));
        ASSERT_FALSE(upright.isNull());
        // Checks the reference itself before the other seven are measured against it: a turned
        // reference would otherwise make correct results look wrong.
        EXPECT_EQ(upright.width() > upright.height(), QString(shape) == "Landscape");
        for (int orientation = 2; orientation <= 8; ++orientation) {
            const QString path = sample(QString("jpeg/orientation/%1_%2.jpg").arg(shape).arg(orientation));
            const QImage decoded = frame_image(tsm::decode_pixels(path, 128));
            // The sizes must agree before a pixel-by-pixel mean says anything. Orientations 5 to 8
            // swap the sides, so a missing quarter turn is caught here already.
            ASSERT_EQ(decoded.size(), upright.size()) << path.toStdString();
            EXPECT_LT(mean_difference(decoded, upright), 6.0) << path.toStdString();
        }
    }
}

TEST(RasterRoad, NeverEnlargesAndSharpens)
{
    QTemporaryDir dir;
    const QString path = write_image(dir, "small.jpg", edge_image(300, 200, 150, 60), "JPG");
    const PixelImage decoded = tsm::decode_pixels(path, 512);
    EXPECT_EQ(decoded.width, 300);
    EXPECT_EQ(decoded.height, 200);
    // Four bytes a pixel with no padding between rows: 300 * 200 * 4 = 240000.
    EXPECT_EQ(decoded.pixels.size(), 300 * 200 * 4);
    // Sharpening steepens the edge: the dark side next to it gets darker than the flat dark area.
    const QImage unsharpened = frame_image(tsm::decode_original_pixels(path));
    const QImage sharpened = frame_image(decoded);
    // The dark pixel at the edge must drop by more than 20 levels. Column 250 is 100 columns away
    // from the edge, where the mask finds no difference to amplify, so that pixel has to stay
    // exactly equal.
    EXPECT_LT(qRed(sharpened.pixel(150, 100)) + 20, qRed(unsharpened.pixel(150, 100)));
    EXPECT_EQ(sharpened.pixel(250, 100), unsharpened.pixel(250, 100));
}

TEST(RasterRoad, LargeJpegIsScaledToTheBound)
{
    QTemporaryDir dir;
    QImage image(3000, 2000, QImage::Format_RGB32);
    image.fill(qRgb(200, 100, 50));
    const QString path = write_image(dir, "large.jpeg", image, "JPG");
    const PixelImage thumb = tsm::decode_pixels(path, 256);
    // 2000 * 256 / 3000 = 170.67 gives 171 rows, and for the larger bound below 2000 * 2560 / 3000
    // = 1706.67 gives 1707. Both bounds lie under 3000, so both decodes shrink the picture.
    EXPECT_EQ(QSize(thumb.width, thumb.height), QSize(256, 171));
    const QImage pixels = frame_image(thumb);
    // JPEG coding may move a flat colour by a level or two, hence the margin of 3.
    EXPECT_NEAR(qRed(pixels.pixel(128, 85)), 200, 3);
    EXPECT_NEAR(qGreen(pixels.pixel(128, 85)), 100, 3);
    const PixelImage fit = tsm::decode_pixels(path, 2560);
    EXPECT_EQ(QSize(fit.width, fit.height), QSize(2560, 1707));
}

// The stored pixels of a sample, enlarged to a camera-like size, with the orientation tag given.
QString camera_sized_jpeg(const QTemporaryDir& dir, const QString& sample_name, QSize size, int orientation,
    bool grey = false, bool progressive = false)
{
    // Read without the automatic turn, so that the pixels stay as stored and the orientation tag
    // written further down still describes them. The aspect ratio is ignored to get exactly the
    // size asked for.
    QImage stored = raw_qt_read(sample(sample_name)).scaled(size, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
    stored = stored.convertToFormat(grey ? QImage::Format_Grayscale8 : QImage::Format_RGB888);
    // The name holds everything that shapes the file, so cases with different pixels or tags do
    // not overwrite each other in the shared directory. The bound is absent, because it changes
    // the decode and not the file.
    const QString path = dir.filePath(QStringLiteral("%1_%2x%3_%4%5%6.jpg")
                                          .arg(QFileInfo(sample_name).baseName())
                                          .arg(size.width())
                                          .arg(size.height())
                                          .arg(orientation)
                                          .arg(grey ? "_grey" : "")
                                          .arg(progressive ? "_progressive" : ""));
    QImageWriter writer(path, "jpeg");
    writer.setQuality(90);
    writer.setProgressiveScanWrite(progressive);
    EXPECT_TRUE(writer.write(stored)) << path.toStdString();
    // The tag is added once Qt has finished the file, since Exiv2 edits the metadata of an
    // existing image. The cast to uint16_t stores it as an EXIF short, the type this tag has.
    auto image = Exiv2::ImageFactory::open(path.toStdString());
    image->readMetadata();
    image->exifData()["Exif.Image.Orientation"] = uint16_t(orientation);
    image->writeMetadata();
    return path;
}

// Camera-sized JPEGs are reduced while they are decoded (1/2 or 1/4, as the bound asks):
// each comes out at the size and the way up the whole picture would, and shows that picture.
TEST(RasterRoad, ReducedJpegsComeOutAtTheFitSizeTheRightWayUp)
{
    QTemporaryDir dir;
    struct Case {
        QString sample;
        QSize stored;
        int orientation;
        int bound;
        bool grey = false;
        bool progressive = false;
    };
    // The loop gives 16 cases, both shapes in all eight orientations; odd orientations are decoded
    // at 700 and even ones at 1000.
    std::vector<Case> cases;
    for (int orientation = 1; orientation <= 8; ++orientation)
        for (const char* shape : { "Landscape", "Portrait" })
            cases.push_back({ QStringLiteral("jpeg/orientation/%1_%2.jpg").arg(shape).arg(orientation),
                QSize(2400, 1600), orientation, orientation % 2 ? 700 : 1000 });
    // Sides that no scale divides evenly, a grey and a progressive file, a scale that gives the
    // fit size itself.
    cases.push_back({ "jpeg/orientation/Landscape_1.jpg", QSize(2401, 1799), 1, 650 });
    // Orientation 6 swaps the sides, so 2399 x 1601 stands upright as 1601 x 2399 and fits 777 as
    // 519 x 777 (1601 * 777 / 2399 = 518.54).
    cases.push_back({ "jpeg/orientation/Portrait_6.jpg", QSize(2399, 1601), 6, 777 });
    cases.push_back({ "jpeg/orientation/Landscape_3.jpg", QSize(2400, 1600), 3, 800, true });
    cases.push_back({ "jpeg/orientation/Portrait_8.jpg", QSize(2400, 1600), 8, 900, false, true });
    // A quarter of 2400 x 1600 is 600 x 400, which is also what fit_size gives for the bound 600.
    cases.push_back({ "jpeg/orientation/Landscape_1.jpg", QSize(2400, 1600), 1, 600 });
    for (const Case& c : cases) {
        const QString path = camera_sized_jpeg(dir, c.sample, c.stored, c.orientation, c.grey, c.progressive);
        // EXIF orientations 5 to 8 include a quarter turn: 2400 x 1600 stored becomes 1600 x 2400
        // upright. The values 1 to 4 keep the sides.
        const bool turned = c.orientation >= 5;
        const QSize upright = turned ? c.stored.transposed() : c.stored;
        const PixelImage fit = tsm::decode_pixels(path, c.bound);
        const std::string name = QFileInfo(path).fileName().toStdString() + " at " + std::to_string(c.bound);
        // The size is computed from the upright sides and not from a reduced picture, so rounding
        // done during the reduction must not leak into the result.
        ASSERT_EQ(QSize(fit.width, fit.height), tsm::fit_size(upright.width(), upright.height(), c.bound)) << name;
        // The whole picture, turned upright by the same road, then brought to the same size.
        const QImage whole = frame_image(tsm::decode_original_pixels(path));
        ASSERT_EQ(whole.size(), upright) << name;
        // Both pictures are brought down to 120 on the long side, for example 120 x 80, so that
        // sharpening and resampling detail averages out. A wrong turn, a shift or a cropped edge
        // still stays visible in the mean.
        const QSize small = tsm::fit_size(upright.width(), upright.height(), 120);
        const QImage expected = whole.scaled(small, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
        const QImage decoded = frame_image(fit).scaled(small, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
        EXPECT_LT(mean_difference(decoded, expected), 4.0) << name;
        if (c.grey) {
            // A one-channel source must fill red, green and blue alike; a channel mix-up would
            // give the centre a tint.
            const QColor centre = decoded.pixelColor(small.width() / 2, small.height() / 2);
            EXPECT_TRUE(centre.red() == centre.green() && centre.green() == centre.blue()) << name;
        }
    }
}

TEST(RasterRoad, PngKeepsItsAlphaUntilTheDecodedImage)
{
    QTemporaryDir dir;
    QImage image = half_transparent(40, 20, qRgba(255, 0, 0, 255));
    const QString path = write_image(dir, "alpha.png", image, "PNG");
    const PixelImage decoded = tsm::decode_pixels(path, 256);
    const QImage pixels = frame_image(decoded);
    EXPECT_EQ(qAlpha(pixels.pixel(5, 10)), 255);
    EXPECT_EQ(qAlpha(pixels.pixel(35, 10)), 0);
    // The frame itself still has four channels; this step is the one that drops alpha, by turning
    // it into a three-channel RGB888 image of the same size.
    const tsm::DecodedImage shown = tsm::pixel_to_decoded(decoded);
    EXPECT_EQ(shown.image.format(), QImage::Format_RGB888);
    EXPECT_FALSE(shown.image.hasAlphaChannel());
    EXPECT_EQ(QSize(shown.width, shown.height), QSize(40, 20));
}

TEST(RasterRoad, TransparencySurvivesColourConversion)
{
    QTemporaryDir dir;
    QImage image = half_transparent(40, 20, qRgba(40, 180, 60, 255));
    // This labels the pixels as Adobe RGB without changing them, so 40, 180, 60 is what gets
    // stored, and the profile has to come along in the PNG for the decoder to convert.
    image.setColorSpace(QColorSpace::AdobeRgb);
    const QString path = write_image(dir, "adobe_alpha.png", image, "PNG");
    const QImage pixels = frame_image(tsm::decode_original_pixels(path));
    EXPECT_EQ(qAlpha(pixels.pixel(5, 10)), 255);
    EXPECT_EQ(qAlpha(pixels.pixel(35, 10)), 0);
    // Adobe RGB's greens lie outside sRGB: the converted pixel differs clearly from the stored one.
    const QRgb expected = image.convertedToColorSpace(QColorSpace::SRgb).pixel(5, 10);
    // Guards the test's own premise: if conversion moved red by 10 levels or less, a decoder that
    // ignored the profile could come close to passing the checks below.
    ASSERT_GT(std::abs(qRed(expected) - 40), 10);
    EXPECT_NEAR(qRed(pixels.pixel(5, 10)), qRed(expected), 2);
    EXPECT_NEAR(qGreen(pixels.pixel(5, 10)), qGreen(expected), 2);
}

TEST(RasterRoad, BmpDecodesWithoutImageMagick)
{
    QTemporaryDir dir;
    const QString path = write_image(dir, "picture.BMP", edge_image(60, 40, 30, 80), "BMP");
    const PixelImage decoded = tsm::decode_original_pixels(path);
    EXPECT_EQ(QSize(decoded.width, decoded.height), QSize(60, 40));
    // BMP is lossless and this road does not sharpen, so the value is compared exactly. The stored
    // picture has no alpha, and the frame must report it as fully opaque.
    EXPECT_EQ(frame_image(decoded).pixel(45, 20), qRgba(80, 80, 80, 255));
    // A file only ImageMagick would read is refused, whatever its name says.
    QByteArray miff("id=ImageMagick  version=1.0\nclass=DirectClass  colors=0  alpha-trait=Undefined\n"
                    "columns=4  rows=4  depth=8\ncolorspace=sRGB\n\f\n:\x1a");
    // 4 x 4 pixels of three bytes are 48 bytes, so the pixel data matches the header and the
    // refusal cannot be put down to a short file.
    miff += QByteArray(48, '\x7f');
    const QString disguised = dir.filePath("disguised.png");
    tsm::test::write_file(disguised, miff);
    EXPECT_THROW(tsm::decode_pixels(disguised, 256), DecodeError);
}

TEST(RasterRoad, EmbeddedProfilesAreConvertedToSrgb)
{
    for (const char* name : {"jpeg/icc/photoprism_chameleon_AdobeRGB.jpg", "jpeg/icc/photoprism_Iceland_DisplayP3.jpg",
             "png/photoprism_example_AdobeRGB.png"}) {
        const QString path = sample(name);
        const QImage decoded = frame_image(tsm::decode_original_pixels(path));
        QImage reference = raw_qt_read(path);
        const QImage unconverted = reference.copy();
        // raw_qt_read has removed the colour space, so it is read again from the file and put back
        // as a label. The next line then converts the pixels, giving Qt's own sRGB version to
        // compare with.
        reference.setColorSpace(QImageReader(path).read().colorSpace());
        reference.convertToColorSpace(QColorSpace::SRgb);
        const double converted_error = mean_difference(decoded, reference);
        EXPECT_LT(converted_error, 1.5) << name;
        // The converted picture must be less than half as far off as the raw pixels. With an error
        // of 1.0 the unconverted distance has to exceed 2.0, which shows that the profile was
        // really applied and not just too weak to matter.
        EXPECT_LT(converted_error * 2, mean_difference(decoded, unconverted)) << name;
    }
}

TEST(RasterRoad, BrokenProfileFallsBackToPlainRgb)
{
    QByteArray bytes = read_all(sample("jpeg/icc/exiv2_Reagan_AdobeRGB_xmp.jpg"));
    // The length is given because the marker ends in a zero byte, at which the plain constructor
    // would stop: 11 letters and the zero make 12.
    const qsizetype marker = bytes.indexOf(QByteArray("ICC_PROFILE\0", 12));
    ASSERT_GT(marker, 0);
    // The profile starts after the marker and two sequence bytes; spoil its "acsp" signature.
    const qsizetype signature = marker + 14 + 36;
    ASSERT_EQ(bytes.mid(signature, 4), QByteArray("acsp"));
    // Four bytes replace four, so the lengths recorded in the JPEG segments still hold and the
    // profile is the one thing that is broken.
    bytes.replace(signature, 4, "xxxx");
    QTemporaryDir dir;
    const QString path = dir.filePath("broken_profile.jpg");
    tsm::test::write_file(path, bytes);
    const QImage decoded = frame_image(tsm::decode_original_pixels(path));
    // The reference holds the stored values without conversion: the picture must still decode,
    // with its numbers taken as they are.
    EXPECT_LT(mean_difference(decoded, raw_qt_read(path)), 1.5);
}

TEST(RasterRoad, BadInputFailsWithAClearError)
{
    QTemporaryDir dir;
    const QByteArray jpeg = read_all(sample("jpeg/orientation/Landscape_1.jpg"));
    struct Case {
        const char* name;
        QByteArray bytes;
    };
    // Four different ways to fail: pixel data that stops halfway, bytes of no known format, no
    // bytes at all, and a file cut off after its first 600 bytes.
    const std::vector<Case> cases {Case {"truncated.jpg", jpeg.left(jpeg.size() / 2)},
        Case {"garbage.jpg", QByteArray(5000, 'x')}, Case {"empty.png", QByteArray()},
        Case {"header_only.jpg", jpeg.left(600)}};
    for (const Case& c : cases) {
        const QString path = dir.filePath(c.name);
        tsm::test::write_file(path, c.bytes);
        try {
            tsm::decode_pixels(path, 256);
            ADD_FAILURE() << c.name << " decoded";
        } catch (const DecodeError& error) {
            EXPECT_FALSE(error.message().isEmpty()) << c.name;
            // Each failure speaks of its own file, never of one that failed before it.
            for (const Case& other : cases) {
                // Wrapping one side in string_view compares the characters; two const char
                // pointers would be compared by address.
                if (std::string_view(other.name) != c.name) {
                    EXPECT_FALSE(error.message().contains(other.name)) << c.name << ": " << error.what();
                }
            }
        }
    }
    try {
        tsm::decode_pixels(dir.filePath("gone.jpg"), 256);
        ADD_FAILURE() << "a missing file decoded";
    } catch (const DecodeError& error) {
        // A missing file is told apart by its kind, so callers need not search the message text.
        EXPECT_EQ(error.kind(), DecodeError::Kind::FileNotFound);
    }
}

// libvips would read loader options out of a name ending in "[...]": the file of that very name
// is decoded, never the one its front part names.
TEST(RasterRoad, ANameEndingInBracketsIsThatFile)
{
    QTemporaryDir dir;
    QImage front(40, 30, QImage::Format_RGB888);
    front.fill(Qt::red);
    write_image(dir, "photo.png", front, "PNG");
    QImage named(20, 10, QImage::Format_RGB888);
    named.fill(Qt::blue);
    const QString bracketed = write_image(dir, "photo.png[fail_on=none]", named, "PNG");
    // The two files differ in size and in colour, so if photo.png were opened instead, both checks
    // would notice.
    for (const PixelImage& frame : {tsm::decode_pixels(bracketed, 256), tsm::decode_original_pixels(bracketed)}) {
        EXPECT_EQ(QSize(frame.width, frame.height), QSize(20, 10));
        EXPECT_EQ(frame_image(frame).pixelColor(10, 5), QColor(Qt::blue));
    }
    try {
        tsm::decode_pixels(dir.filePath("nothing.png[shrink=2]"), 256);
        ADD_FAILURE() << "a missing file decoded";
    } catch (const DecodeError& error) {
        // The whole name has to be looked up as it stands, and its absence reported as a missing
        // file and not as a general decoding failure.
        EXPECT_EQ(error.kind(), DecodeError::Kind::FileNotFound);
    }
}

TEST(RawRoad, SampleCr3TakesTheRightEmbeddedPreview)
{
    const QString cr3 = sample("raw/Canon_EOS_R6_pruned.CR3");
    const PixelImage card = tsm::decode_pixels(cr3, 256);
    // The preview is 3:2, and 1080 * 256 / 1620 = 170.67 gives 171 rows. A 4:3 picture would come
    // out 192 rows high at this bound.
    EXPECT_EQ(QSize(card.width, card.height), QSize(256, 171));
    const PixelImage fit = tsm::decode_pixels(cr3, 2560);
    // The embedded preview is smaller than the bound and is returned at its own size, not enlarged
    // to 2560.
    EXPECT_EQ(QSize(fit.width, fit.height), QSize(1620, 1080));
    // The card is the same picture as the large preview, not the 4:3 thumbnail.
    const QImage reference = frame_image(fit).scaled(256, 171, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
    EXPECT_LT(mean_difference(frame_image(card), reference), 8.0);
}

TEST(RawRoad, OriginalIsTheDefaultThumbnailUnsharpened)
{
    const tsm::PixelImage original = tsm::decode_original_pixels(sample("raw/Canon_EOS_R6_pruned.CR3"));
    EXPECT_EQ(std::max(original.width, original.height), 1620);
    const tsm::PixelImage dng = tsm::decode_original_pixels(sample("raw/Canon_EOS_6D_ACR.dng"));
    EXPECT_EQ(QSize(dng.width, dng.height), QSize(1024, 683));
}

TEST(RawRoad, DamagedRawFailsWithoutCrashing)
{
    QTemporaryDir dir;
    const QByteArray cr3 = read_all(sample("raw/Canon_EOS_R6_pruned.CR3"));
    // The copy shares its bytes with cr3 until the first write, which detaches it, so cr3 stays
    // intact for the truncated case. The loop hits every 97th byte of the first 4096. Offset 0 is
    // the top byte of the first box's big-endian size, which then claims over 2 billion bytes.
    QByteArray crafted = cr3;
    // Box sizes that point far past the end of the file.
    for (qsizetype at = 0; at + 8 < crafted.size() && at < 4096; at += 97)
        crafted[at] = char(0x7F);
    for (const auto& [name, bytes] : {std::pair {"truncated.cr3", cr3.left(20000)}, std::pair {"garbage.nef", QByteArray(100000, '\x11')},
             std::pair {"crafted.cr3", crafted}, std::pair {"empty.dng", QByteArray()}}) {
        const QString path = dir.filePath(name);
        tsm::test::write_file(path, bytes);
        for (int size : {256, 2560}) {
            try {
                // Both outcomes are accepted, a frame with a complete buffer or a DecodeError with
                // a message. An exception of another type leaves the loop and fails the test.
                const PixelImage frame = tsm::decode_pixels(path, size);
                EXPECT_EQ(frame.pixels.size(), qsizetype(frame.width) * frame.height * 4) << name;
            } catch (const DecodeError& error) {
                EXPECT_FALSE(error.message().isEmpty()) << name;
            }
        }
    }
}

// A fresh process's first decode must lift Qt's reader limit (128 MB by default, 1 MB here so that
// a small BMP stands for a stitched panorama): no bound on a photo's pixel count.
TEST(PixelBoundChild, BmpOverTheReaderLimitDecodes)
{
    const QString path = qEnvironmentVariable("TSM_OVERSIZED_BMP");
    // In an ordinary run the variable is not set and the test steps aside; it is meant for a
    // process in which no earlier decode has already lifted the limit.
    if (path.isEmpty())
        GTEST_SKIP() << "run by PixelBound.QtReaderLimitIsLiftedForPhotos";
    // The limit is in megabytes. The 1024 x 768 picture takes 1024 * 768 * 4 bytes, 3 MB, so Qt
    // would refuse it unless decode_pixels raises the limit itself.
    QImageReader::setAllocationLimit(1);
    const PixelImage frame = tsm::decode_pixels(path, 256);
    EXPECT_EQ(QSize(frame.width, frame.height), QSize(256, 192));
}

TEST(PixelBound, QtReaderLimitIsLiftedForPhotos)
{
    QTemporaryDir dir;
    const QString bmp = dir.filePath("wide.bmp");
    QImage image(1024, 768, QImage::Format_RGB32);
    image.fill(QColor(40, 120, 200));
    ASSERT_TRUE(image.save(bmp, "BMP"));
    QProcess child;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    // The name must match the one the child reads: without the variable the child skips its test
    // and still exits with 0.
    environment.insert("TSM_OVERSIZED_BMP", bmp);
    child.setProcessEnvironment(environment);
    // Starts this same test program again. The filter selects the child suite alone, so the parent
    // test does not start itself over and over.
    child.start(QCoreApplication::applicationFilePath(), {"--gtest_filter=PixelBoundChild.*"});
    ASSERT_TRUE(child.waitForFinished(60000));
    // A failed expectation in the child arrives here as a nonzero exit code, and the child's
    // output is attached to explain it.
    EXPECT_EQ(child.exitCode(), 0) << child.readAllStandardOutput().toStdString();
}

// A 54-byte BMP header that claims width x height pixels of 24 bits, without the pixels.
QByteArray bmp_header(qint32 width, qint32 height)
{
    // 14 bytes of file header and 40 of info header make 54. Fields not set below stay zero, which
    // for the compression field means uncompressed.
    QByteArray header(54, '\0');
    header[0] = 'B';
    header[1] = 'M';
    // The multiplication is unsigned: 15000 * 15000 * 3 + 54 = 675000054 fits 32 bits. Rows are
    // not padded to four bytes here, and at width 15000 they need no padding, as 45000 divides by
    // 4.
    qToLittleEndian<quint32>(quint32(width) * height * 3 + 54, header.data() + 2);
    qToLittleEndian<quint32>(54, header.data() + 10);
    qToLittleEndian<quint32>(40, header.data() + 14);
    qToLittleEndian<qint32>(width, header.data() + 18);
    qToLittleEndian<qint32>(height, header.data() + 22);
    qToLittleEndian<quint16>(1, header.data() + 26);
    qToLittleEndian<quint16>(24, header.data() + 28);
    return header;
}

// In the main process a header claiming more pixels than any camera makes fails at once with a
// clear error, before a frame of that size is allocated, on every road that reads a size.
TEST(PixelBound, AGiantHeaderFailsClearlyInTheMainProcess)
{
    QTemporaryDir dir;
    // Both claims lie above the limit of 200 million pixels: 20000 x 20000 is 400 million and
    // 15000 x 15000 is 225 million.
    for (const auto& [name, bytes] : {std::pair {"giant.tif", tsm::test::rgb16_tiff(20000, 1, {1, 2, 3}, false, 20000)},
             std::pair {"giant.bmp", bmp_header(15000, 15000)},
             std::pair {"giant.dng", tsm::test::rgb16_tiff(20000, 1, {1, 2, 3}, true, 20000)}}) {
        const QString path = dir.filePath(name);
        tsm::test::write_file(path, bytes);
        for (const bool original : {false, true}) {
            try {
                original ? tsm::decode_original_pixels(path) : tsm::decode_pixels(path, 256);
                ADD_FAILURE() << name << " decoded";
            } catch (const DecodeError& error) {
                const QString side = QString(name).endsWith(".bmp") ? "15000" : "20000";
                // The whole text is compared, so the size has to come from the header and the
                // wording has to be the same for TIFF, BMP and DNG and for both functions.
                EXPECT_EQ(error.message(),
                    "Image too large to decode here: " + side + " x " + side + " pixels, more than 200 million")
                    << name;
            }
        }
    }
}

// A RAW without any embedded preview is developed by LibRaw: a DNG of linear sRGB data, orange.
TEST(RawRoad, ADngWithoutAPreviewIsDeveloped)
{
    QTemporaryDir dir;
    const QString dng = dir.filePath("linear.dng");
    tsm::test::write_file(dng, tsm::test::rgb16_tiff(64, 48, {40000, 20000, 5000}, true));
    const PixelImage card = tsm::decode_pixels(dng, 32);
    EXPECT_EQ(QSize(card.width, card.height), QSize(32, 24));
    const PixelImage original = tsm::decode_original_pixels(dng);
    ASSERT_EQ(QSize(original.width, original.height), QSize(64, 48));
    const QColor middle = frame_image(original).pixelColor(32, 24);
    // 40000 of 65535 is 0.61 in linear light, which the sRGB curve lifts to about 0.80, or 205 of
    // 255. Without the curve red would be near 156, outside the margin of 20. Green and blue
    // follow in the same way from 20000 and 5000.
    EXPECT_NEAR(middle.red(), 204, 20);
    EXPECT_NEAR(middle.green(), 150, 20);
    EXPECT_NEAR(middle.blue(), 77, 20);
}

// libvips failing while it finishes a development (here: its resampler refused) comes out as a
// DecodeError, as on every other road, not as libvips' own exception.
TEST(RawRoad, AFailingDevelopmentRaisesADecodeError)
{
    QTemporaryDir dir;
    const QString dng = dir.filePath("linear.dng");
    tsm::test::write_file(dng, tsm::test::rgb16_tiff(64, 48, {40000, 20000, 5000}, true));
    // This decode has to come first: the block looks up the operation by its class name, which
    // libvips knows only once it has been initialised.
    ASSERT_EQ(tsm::decode_pixels(dng, 32).width, 32);  // libvips is up, the road works
    vips_operation_block_set("VipsResize", 1);
    // The block holds for the whole process. The guard lifts it however the test ends, since later
    // tests need the resampler.
    const auto unblock = qScopeGuard([] { vips_operation_block_set("VipsResize", 0); });
    try {
        tsm::decode_pixels(dng, 32);
        ADD_FAILURE() << "decoded with the resampler blocked";
    } catch (const DecodeError& error) {
        EXPECT_EQ(error.kind(), DecodeError::Kind::Runtime);
        EXPECT_FALSE(error.message().isEmpty());
    } catch (const std::exception& other) {
        ADD_FAILURE() << "escaped as " << typeid(other).name() << ": " << other.what();
    }
}

TEST(Paths, NonAsciiNamesDecode)
{
    QTemporaryDir dir;
    const QString raw = dir.filePath("Съёмка ü.CR3");
    const QString jpeg = dir.filePath("Кадр [1].jpg");
    // A link gives the sample a name in Cyrillic with an umlaut, or with a space and brackets,
    // without copying the file.
    ASSERT_TRUE(QFile::link(sample("raw/Canon_EOS_R6_pruned.CR3"), raw));
    ASSERT_TRUE(QFile::link(sample("jpeg/camera/photoprism_rot180.jpg"), jpeg));
    EXPECT_EQ(tsm::decode_pixels(raw, 256).width, 256);
    EXPECT_EQ(tsm::decode_pixels(jpeg, 256).width, 256);
}

// Files with bytes overwritten at spread-out places decode or fail with a DecodeError; nothing
// else escapes and nothing crashes.
TEST(DamagedFiles, MutationsNeverEscapeAsAnythingButDecodeErrors)
{
    QTemporaryDir dir;
    quint32 state = 12345;
    // Unsigned arithmetic wraps at 32 bits, which gives a simple pseudo-random sequence. With the
    // fixed start value each run damages the same bytes, so a failure can be repeated.
    const auto next = [&state] { return state = state * 1664525u + 1013904223u; };
    for (const char* name : {"raw/Canon_EOS_R6_pruned.CR3", "raw/Canon_EOS_6D_ACR.dng", "jpeg/camera/exiv2_NikonD70_rot90.jpg",
             "png/photoprism_orient6.png", "webp/exiv2_bug1199_AdobeRGB_exif_xmp.webp", "tiff/photoprism_orient6.tiff"}) {
        const QByteArray original = read_all(sample(name));
        for (int round = 0; round < 12; ++round) {
            QByteArray bytes = original;
            // Most structure lies near the start: aim half of the damage there.
            for (int hit = 0; hit < 8; ++hit) {
                // Even hits fall in the first 4096 bytes and odd ones anywhere in the file, four
                // of each per round.
                const qsizetype span = hit % 2 ? bytes.size() : std::min<qsizetype>(bytes.size(), 4096);
                bytes[qsizetype(next() % quint32(span))] = char(next() >> 24);
            }
            // The round number keeps the names apart, and the sample's own name at the end
            // preserves the suffix.
            const QString path = dir.filePath(QString("m%1_").arg(round) + QFileInfo(name).fileName());
            tsm::test::write_file(path, bytes);
            for (int size : {256, 2560}) {
                try {
                    const PixelImage frame = tsm::decode_pixels(path, size);
                    // A damaged file may still decode, but then the buffer must match the size the
                    // frame reports. Widening width before multiplying keeps the product from
                    // overflowing int.
                    EXPECT_EQ(frame.pixels.size(), qsizetype(frame.width) * frame.height * 4) << name;
                } catch (const DecodeError&) {
                }
            }
        }
    }
}

TEST(BurstFrames, DecodeFromTheRollsPreviewAndRefuseAChangedRoll)
{
    QTemporaryDir dir;
    const QString roll = dir.filePath("IMG_0001.CR3");
    tsm::test::write_file(roll, tsm::test::build_roll(tsm::test::burst_tracks(3)));
    const PixelImage frame = tsm::decode_pixels(BurstFrame(roll, 1, 3), 256);
    EXPECT_GT(frame.width, 0);
    // The frame carries the value it was decoded from, so the variant must hold the BurstFrame and
    // not just the roll's path; std::get throws if it holds another type.
    EXPECT_EQ(std::get<BurstFrame>(frame.path), BurstFrame(roll, 1, 3));
    const PixelImage original = tsm::decode_original_pixels(BurstFrame(roll, 2, 3));
    EXPECT_LE(std::max(original.width, original.height), 4096);
    try {
        // The roll was built with three frames, while this value was made for a roll of four. The
        // mismatch marks it as stale, although index 1 exists in both.
        tsm::decode_pixels(BurstFrame(roll, 1, 4), 256);
        ADD_FAILURE() << "a stale frame decoded";
    } catch (const DecodeError& error) {
        EXPECT_EQ(error.message(), QString("RAW Burst изменился или больше не распознаётся"));
    }
}

TEST(Sharpening, SwitchOffLeavesPixelsAlone)
{
    QTemporaryDir dir;
    const QImage image = edge_image(64, 64, 32, 30);
    const QString path = write_image(dir, "edge.png", image, "PNG");
    // The switch is read by later decodes too, so it is turned on again right after the one decode
    // that needs it off.
    tsm::SHARPEN_PREVIEWS = false;
    const QImage plain = frame_image(tsm::decode_pixels(path, 256));
    tsm::SHARPEN_PREVIEWS = true;
    // PNG is lossless and 64 x 64 lies under the bound of 256, so nothing is resampled and the
    // difference must be exactly zero. The second decode then shows that the switch was what made
    // it so.
    EXPECT_EQ(mean_difference(plain, image), 0.0);
    EXPECT_GT(mean_difference(frame_image(tsm::decode_pixels(path, 256)), image), 0.0);
}

// The unsharp mask written out pixel by pixel: Gaussian of radius 0.7 over seven taps with edges
// repeated, across then down, 110 % of the difference where it reaches 3 levels; alpha untouched.
std::vector<uchar> sharpened_plainly(std::vector<uchar> pixels, int width, int height, int stride)
{
    float kernel[7];
    // The raw weights are 1 in the middle, then about 0.360, 0.017 and 0.0001 on either side.
    // Dividing by their sum, about 1.755, makes them add up to 1, so flat areas keep their level.
    float sum = 0;
    for (int i = -3; i <= 3; ++i)
        sum += kernel[i + 3] = float(std::exp(-(i * i) / (2 * 0.7 * 0.7)));
    for (float& weight : kernel)
        weight /= sum;
    // Rows are found through stride, which may exceed width * 4. The lambda reads the untouched
    // input, since results go into a separate copy; sharpening in place would feed changed pixels
    // into their neighbours.
    const auto at = [&](int x, int y, int c) { return pixels[size_t(y) * stride + size_t(x) * 4 + c]; };
    std::vector<float> across(size_t(width) * height * 3);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            for (int c = 0; c < 3; ++c) {
                float level = 0;
                // Clamping repeats the edge pixel: at x = 0 the taps 0 to 3 all read column 0. In
                // a picture one pixel wide all seven do.
                for (int k = 0; k < 7; ++k)
                    level += kernel[k] * float(at(std::clamp(x + k - 3, 0, width - 1), y, c));
                across[(size_t(y) * width + x) * 3 + c] = level;
            }
    // Starting from a copy carries over alpha, row padding and the levels that stay below the
    // threshold.
    std::vector<uchar> out = pixels;
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            for (int c = 0; c < 3; ++c) {
                float level = 0;
                for (int k = 0; k < 7; ++k)
                    level += kernel[k] * across[(size_t(std::clamp(y + k - 3, 0, height - 1)) * width + x) * 3 + c];
                const int source = at(x, y, c);
                // The blurred level is rounded to the nearest integer before subtracting. Source
                // 60 against level 65.2 gives -5, and -5 * 1.10 = -5.5 is cut toward zero to -5,
                // so the result is 55. A difference of 2 changes nothing, and results beyond 0 or
                // 255 are clamped.
                const int difference = source - int(level + 0.5f);
                if (difference >= 3 || difference <= -3)
                    out[size_t(y) * stride + size_t(x) * 4 + c] =
                        uchar(std::clamp(source + int(float(difference) * 1.10f), 0, 255));
            }
    return out;
}

TEST(Sharpening, EveryLevelIsThePlainUnsharpMasks)
{
    struct Case {
        int width, height, stride;
    };
    // A card, single rows and columns, sizes below the taps, a padded stride.
    const Case cases[] = { { 256, 171, 1024 }, { 1, 1, 4 }, { 1, 9, 4 }, { 9, 1, 36 }, { 2, 3, 8 }, { 37, 23, 160 } };
    // The seed is fixed and the standard defines this generator's sequence, so the test bytes are
    // the same on each run and platform.
    std::mt19937 random(7);
    for (const Case& c : cases) {
        std::vector<uchar> pixels(size_t(c.stride) * c.height);
        // Two bytes in three are noise and the third follows a ramp from 0 to 255. As pixels have
        // four bytes, the ramp moves through the channels. The max keeps a width of 1 from
        // dividing by zero.
        for (size_t i = 0; i < pixels.size(); ++i)
            pixels[i] = i % 3 ? uchar(random()) : uchar((i / 4 % c.width) * 255 / std::max(1, c.width - 1));
        const std::vector<uchar> expected = sharpened_plainly(pixels, c.width, c.height, c.stride);
        tsm::sharpen_rgba(pixels.data(), c.width, c.height, c.stride);
        // The comparison is exact and covers the whole buffer, so a changed alpha or padding byte
        // fails as well as a level that is off by one.
        EXPECT_EQ(pixels, expected) << c.width << " x " << c.height;
    }
}

Exiv2::ExifData parse_exif(const QByteArray& block)
{
    Exiv2::ExifData exif;
    // Skips the six bytes "Exif\0\0" that precede the TIFF data, which is where Exiv2's decoder
    // expects to start. The shortened copy has a name so that its bytes live through the call.
    const QByteArray tiff = block.mid(6);
    Exiv2::ExifParser::decode(exif, reinterpret_cast<const Exiv2::byte*>(tiff.constData()), uint32_t(tiff.size()));
    return exif;
}

TEST(ExportMetadata, CarriesExifWithoutOrientationAndOnlyTheSrgbProfile)
{
    const tsm::ExportMetadata adobe = tsm::read_export_metadata(sample("jpeg/icc/exiv2_Reagan_AdobeRGB_xmp.jpg"));
    ASSERT_TRUE(adobe.icc.has_value());
    // The sample has an Adobe RGB profile, yet the export metadata offers sRGB, matching pixels
    // that the decoders have already converted.
    EXPECT_EQ(*adobe.icc, tsm::srgb_icc_profile());
    EXPECT_TRUE(adobe.exif.startsWith(QByteArray("Exif\0\0", 6)));

    const tsm::ExportMetadata rotated = tsm::read_export_metadata(sample("jpeg/camera/exiv2_Canon300D_rot90.jpg"));
    EXPECT_FALSE(rotated.icc.has_value());
    const Exiv2::ExifData exif = parse_exif(rotated.exif);
    // Decoded pixels are already upright, so an orientation tag carried into the export would make
    // viewers turn the picture a second time. The camera model shows that the other tags were not
    // thrown away with it.
    EXPECT_EQ(exif.findKey(Exiv2::ExifKey("Exif.Image.Orientation")), exif.end());
    EXPECT_NE(exif.findKey(Exiv2::ExifKey("Exif.Image.Model")), exif.end());

    // Unlike the decoders, this function answers a missing file with empty metadata and does not
    // throw.
    const tsm::ExportMetadata missing = tsm::read_export_metadata("/nonexistent/photo.jpg");
    EXPECT_TRUE(missing.exif.isEmpty());
    EXPECT_FALSE(missing.icc.has_value());
}

} // namespace
