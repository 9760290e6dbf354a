// The skin retoucher on stand-in graphs: masks, regions, the neural tiles and the stage order.
#include "retouch/skin_retoucher.h"

#include "tests/support/fixtures.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <utime.h>

namespace tsm {
namespace {

QString standin(const QString& relative)
{
    return QDir(QStringLiteral(TSM_STANDIN_MODELS)).filePath(relative);
}

// Faces only where a cell is nearly saturated, so skin itself is no face.
const QString FACES = standin(QStringLiteral("sparse/insightface/models/buffalo_s_vornelix"));

// A retouch model folder of stand-ins, with the neural model of `variant` (empty: the usual one).
QString model_folder(QTemporaryDir& dir, const QString& variant = {}, bool with_neural = true)
{
    // `variant` replaces the neural model only; the other two come from the usual folder. The
    // directory must be empty, as QFile::copy doesn't overwrite, and should outlive the retoucher,
    // which doesn't load the neural model on construction.
    for (const char* name : { SEGMENTER_MODEL, FACE_PARSER_MODEL, RETOUCH_MODEL }) {
        QString source = standin(QStringLiteral("retouch/") + QString::fromLatin1(name));
        if (QString::fromLatin1(name) == RETOUCH_MODEL) {
            if (!with_neural)
                continue;
            if (!variant.isEmpty())
                source = standin(variant);
        }
        EXPECT_TRUE(QFile::copy(source, dir.filePath(QString::fromLatin1(name))));
    }
    return dir.path();
}

// Grey background, a skin-coloured ellipse in the middle.
RgbFrame portrait(int width, int height, int noise = 3)
{
    RgbFrame frame(width, height);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            // The ellipse has half axes of 0.3 of the width and 0.35 of the height. At 400 by 300
            // these are 120 and 105, so (200, 150) is skin and (10, 10) is background.
            const double dx = (x - width / 2.0) / (width * 0.3);
            const double dy = (y - height / 2.0) / (height * 0.35);
            const bool skin = dx * dx + dy * dy < 1.0;
            // The grain is computed, not random, so equal arguments give equal frames. It stays
            // within plus or minus `noise`; at 20, the most used here, values lie between 90 and
            // 225 and no byte wraps round.
            const int grain = ((x * 7 + y * 13) % (2 * noise + 1)) - noise;
            const std::array<int, 3> colour = skin ? std::array<int, 3> { 205, 160, 135 } : std::array<int, 3> { 110, 112, 115 };
            for (int c = 0; c < 3; ++c)
                frame.row(y)[3 * x + c] = std::uint8_t(colour[std::size_t(c)] + grain);
        }
    return frame;
}

RetouchSettings all_off()
{
    RetouchSettings settings;
    settings.tone_strength = 0;
    settings.neural_retouch = false;
    return settings;
}

TEST(SkinRetoucherGeometry, Tables)
{
    // The longer side is limited to 1600 and the other follows: 4000 * 1600 / 6000 = 1066.7,
    // rounded to 1067. Smaller frames are not enlarged, except that neither side goes below 64.
    EXPECT_EQ(mask_canvas(6000, 4000), std::make_pair(1600, 1067));
    EXPECT_EQ(mask_canvas(1200, 800), std::make_pair(1200, 800));
    EXPECT_EQ(mask_canvas(50, 20), std::make_pair(64, 64));
    // Both sides go up to a multiple of 214: 1000 becomes 5 * 214 and 700 becomes 4 * 214. An
    // exact 214 stays, while 215 already needs two steps.
    EXPECT_EQ(neural_padded_size(1000, 700), std::make_pair(1070, 856));
    EXPECT_EQ(neural_padded_size(214, 215), std::make_pair(214, 428));
    EXPECT_EQ(guard_dilation(2.0), 5);
    EXPECT_EQ(guard_dilation(4.3), 9);
    EXPECT_EQ(guard_dilation(0.4), 3);
    EXPECT_EQ(stage_margin(100), 126);
    EXPECT_EQ(stage_margin(10), 48);
}

TEST(SkinRetoucherGeometry, MirrorReflectsWithoutRepeatingTheEdge)
{
    RgbFrame row(3, 1, QByteArray("\x01\x01\x01\x02\x02\x02\x03\x03\x03", 9));
    // Four pixels are added on the left and six on the right of a row of three, giving 13. Both
    // are longer than the row, so the reflection has to turn back more than once; its pattern 1 2
    // 3 2 repeats every four pixels.
    const RgbFrame extended = mirror_extend(row, 4, 0, 6, 0);
    std::vector<int> firsts;
    for (int x = 0; x < extended.width; ++x)
        firsts.push_back(extended.row(0)[3 * x]);
    EXPECT_EQ(firsts, (std::vector<int> { 1, 2, 3, 2, 1, 2, 3, 2, 1, 2, 3, 2, 1 }));
    // A single pixel has no neighbour to reflect, so it is repeated: 1 + 2 + 2 = 5 on each side,
    // 25 pixels in all.
    const RgbFrame single = mirror_extend(RgbFrame(1, 1, QByteArray("\x09\x08\x07", 3)), 2, 2, 2, 2);
    EXPECT_EQ(single.width, 5);
    EXPECT_EQ(single.pixels, QByteArray("\x09\x08\x07").repeated(25));
}

TEST(SkinRetoucherGeometry, RegionOfSkin)
{
    ByteMap mask = ByteMap::Zero(400, 600);
    // Eigen takes row and column first, so the skin covers x from 200 to 260 and y from 100 to
    // 150. With a margin of 10 the edges belong at 190 and 270; the checks allow ten pixels more
    // outwards, as the region is found on reduced cells.
    mask.block(100, 200, 50, 60).setConstant(255);
    const std::optional<Region> region = skin_region(mask, 10);
    ASSERT_TRUE(region);
    EXPECT_LE(region->x0, 190);
    EXPECT_GE(region->x0, 180);
    EXPECT_GE(region->x1, 270);
    EXPECT_LE(region->x1, 280);
    // A margin larger than the frame is cut off at its borders.
    const std::optional<Region> wide = skin_region(mask, 1000);
    ASSERT_TRUE(wide);
    EXPECT_EQ(std::make_tuple(wide->x0, wide->y0, wide->x1, wide->y1), std::make_tuple(0, 0, 600, 400));
    // Faint skin everywhere: far more than 300 pixels, yet no reduced cell reaches 8.
    const ByteMap faint = ByteMap::Constant(400, 600, 7);
    EXPECT_FALSE(skin_region(faint, 10));
}

TEST(SkinRetoucherModels, MissingModelsAreNamed)
{
    QTemporaryDir dir;
    model_folder(dir, {}, false);
    try {
        // The constructor itself has to throw. The neural model is loaded only when used, but its
        // absence is reported at once, not in the middle of a job.
        SkinRetoucher retoucher(dir.path(), FACES);
        FAIL() << "created without opt.onnx";
    } catch (const RetouchError& error) {
        EXPECT_EQ(error.message(), QStringLiteral("Не найдены ONNX-модели: opt.onnx"));
    }
    QTemporaryDir empty;
    try {
        SkinRetoucher retoucher(empty.path(), FACES);
        FAIL() << "created without models";
    } catch (const RetouchError& error) {
        // All missing files are named in one message, so the user needn't find them out one at a
        // time.
        EXPECT_EQ(error.message(), QStringLiteral("Не найдены ONNX-модели: selfie_multiclass_256x256.onnx, opt.onnx, "
                                                  "face_parsing_resnet18.onnx"));
    }
}

class SkinRetoucherTest : public ::testing::Test {
protected:
    // The retoucher is optional so that it can be made after the folder is filled. `dir` is
    // declared before it and is therefore destroyed after it.
    void SetUp() override { retoucher.emplace(model_folder(dir), FACES); }
    QTemporaryDir dir;
    std::optional<SkinRetoucher> retoucher;
};

TEST_F(SkinRetoucherTest, SlidersAtZeroRunNoModel)
{
    const RgbFrame frame = portrait(320, 240);
    RetouchSettings settings = all_off();
    // Equal pointers mean that the result shares the input's buffer: nothing was copied, let alone
    // computed.
    EXPECT_EQ(retoucher->retouch_skin(frame, settings).pixels.constData(), frame.pixels.constData());
    settings.neural_retouch = true;
    settings.neural_strength = 0;
    EXPECT_EQ(retoucher->retouch_skin(frame, settings).pixels, frame.pixels);
    EXPECT_FALSE(retoucher->neural_model_loaded());
    // The colour step runs even when all skin stages are skipped: full negative brightness turns
    // every byte to 0.
    settings.brightness = -1;
    EXPECT_EQ(retoucher->process(frame, settings).pixels, QByteArray(frame.pixels.size(), '\0'));
}

TEST_F(SkinRetoucherTest, MasksOfAFrameWithoutFaces)
{
    const RgbFrame frame = portrait(400, 300);
    const SkinMasks masks = retoucher->skin_masks(frame);
    EXPECT_EQ(masks.skin.cols(), 400);
    EXPECT_EQ(masks.skin.rows(), 300);
    // Maps are indexed by row, then column, so this is the pixel at x 200, y 150, the centre of
    // the ellipse.
    EXPECT_GT(masks.skin(150, 200), 200);
    EXPECT_LT(masks.skin(10, 10), 10);
    EXPECT_FALSE(masks.face_area);
    // Without a face the scale is taken from the frame: 0.38 * 300 = 114. With faces it comes from
    // them, as the test with two faces shows.
    EXPECT_DOUBLE_EQ(masks.face_scale, 0.38 * 300);
    EXPECT_TRUE(masks.faces.empty());
}

TEST_F(SkinRetoucherTest, FramesWithoutSkinKeepTheirPixelsButGetColour)
{
    // The ellipse of a 300 by 200 portrait begins at x = 150 - 90 = 60, so the first 40 columns
    // hold no skin.
    const RgbFrame grey = portrait(300, 200, 3).crop(0, 0, 40, 200); // background only
    RetouchSettings settings;
    settings.matte_strength = 1;
    settings.dodge_burn = 1;
    EXPECT_EQ(retoucher->retouch_skin(grey, settings).pixels, grey.pixels);
    settings.brightness = 1;
    EXPECT_NE(retoucher->process(grey, settings).pixels, grey.pixels);
    EXPECT_FALSE(retoucher->neural_model_loaded());
}

TEST_F(SkinRetoucherTest, NeuralTilesReassembleTheCropExactly)
{
    QTemporaryDir identity_dir;
    // This model returns its input, so any difference must come from padding, cutting, joining or
    // blending the tiles. The strong grain makes even a shift by one pixel visible.
    SkinRetoucher identity(model_folder(identity_dir, QStringLiteral("variants/retouch-identity/opt.onnx")), FACES);
    // The second frame is only 90 pixels high, less than one step of 214, so more has to be added
    // than the picture itself has.
    for (const auto& [width, height] : std::vector<std::pair<int, int>> { { 700, 500 }, { 230, 90 } }) {
        const RgbFrame frame = portrait(width, height, 20);
        const SkinMasks masks = identity.skin_masks(frame);
        EXPECT_EQ(identity.neural_retouch(frame, masks.skin, 1.0).pixels, frame.pixels) << width;
    }
    // Without this check the test would also pass if the neural step had been skipped.
    EXPECT_TRUE(identity.neural_model_loaded());
}

TEST_F(SkinRetoucherTest, NeuralBlendStaysOnTheSkin)
{
    const RgbFrame frame = portrait(700, 500, 20);
    const SkinMasks masks = retoucher->skin_masks(frame);
    EXPECT_EQ(retoucher->neural_retouch(frame, masks.skin, 0.0).pixels.constData(), frame.pixels.constData());
    const RgbFrame cleaned = retoucher->neural_retouch(frame, masks.skin, 1.0);
    // The blend's mask is blurred: pixels further than a few blur widths from skin stay.
    const ByteMap near_skin = maximum_filter(masks.skin, 13);
    int changed_on_skin = 0;
    for (int y = 0; y < frame.height; ++y)
        for (int x = 0; x < frame.width; ++x) {
            const bool same = std::memcmp(frame.row(y) + 3 * x, cleaned.row(y) + 3 * x, 3) == 0;
            if (near_skin(y, x) == 0) {
                ASSERT_TRUE(same) << x << "," << y;
            }
            changed_on_skin += !same && masks.skin(y, x) == 255;
        }
    // The ellipse covers about 115000 pixels at this size, so 10000 asks for a clear effect
    // without depending on the exact mask.
    EXPECT_GT(changed_on_skin, 10000);
    EXPECT_TRUE(retoucher->neural_model_loaded());
}

TEST_F(SkinRetoucherTest, StagesChangeOnlyTheSkinRegion)
{
    const RgbFrame frame = portrait(400, 300, 6);
    RetouchSettings settings = all_off();
    settings.dodge_burn = 1;
    settings.tone_strength = 1;
    const SkinMasks masks = retoucher->skin_masks(frame);
    const RgbFrame result = retoucher->retouch_skin(frame, settings, &masks);
    EXPECT_NE(result.pixels, frame.pixels);
    // The first 40 pixels of row 2 lie in a corner; the ellipse starts only at y = 150 - 105 = 45.
    EXPECT_EQ(std::memcmp(result.row(2), frame.row(2), 3 * 40), 0);
    EXPECT_EQ(retoucher->retouch_skin(frame, settings).pixels, result.pixels); // masks computed alike
}

TEST_F(SkinRetoucherTest, FacesAreDetectedAndParsed)
{
    // Two saturated "faces" for the stand-in detector, each on a skin-coloured surround.
    RgbFrame frame = portrait(640, 480);
    for (const auto& [fx, fy] : std::vector<std::pair<int, int>> { { 224, 192 }, { 352, 224 } })
        for (int y = fy; y < fy + 64; ++y)
            for (int x = fx; x < fx + 64; ++x)
                std::fill_n(frame.row(y) + 3 * x, 3, 255);
    const SkinMasks masks = retoucher->skin_masks(frame);
    ASSERT_GE(masks.faces.size(), 2u);
    ASSERT_TRUE(masks.face_area);
    EXPECT_EQ(masks.face_area->cols(), 640);
    // Without faces a height of 480 would give 0.38 * 480 = 182.4, so 32 shows that the detected
    // faces set the scale.
    EXPECT_DOUBLE_EQ(masks.face_scale, 32.0);
    // Skin beside a face, inside its crop, is parsed skin; the white face itself is neither.
    EXPECT_GT(masks.skin(200, 220), 100);
    EXPECT_LT(masks.skin(208, 240), 30);
}

TEST_F(SkinRetoucherTest, TableCacheFollowsTheFile)
{
    QTemporaryDir tables;
    const QString path = tables.filePath("warm.cube");
    test::write_file(path, "LUT_3D_SIZE 2\n0 0 0\n1 0 0\n0 1 0\n1 1 0\n0 0 1\n1 0 1\n0 1 1\n1 1 1\n");
    const std::shared_ptr<const CubeLut> first = retoucher->lut(path);
    ASSERT_TRUE(first);
    // The same pointer means that an unchanged file is not parsed again.
    EXPECT_EQ(retoucher->lut(path), first);
    EXPECT_FALSE(retoucher->lut(QString()));
    // The new text is exactly as long as the old one, so the file's size cannot reveal the change.
    // The time is set explicitly because two quick writes may get the same timestamp.
    test::write_file(path, "LUT_3D_SIZE 2\n1 1 1\n1 0 0\n0 1 0\n1 1 0\n0 0 1\n1 0 1\n0 1 1\n1 1 1\n");
    struct utimbuf later { 2000000000, 2000000000 };
    ASSERT_EQ(utime(QFile::encodeName(path).constData(), &later), 0);
    const std::shared_ptr<const CubeLut> second = retoucher->lut(path);
    ASSERT_TRUE(second);
    EXPECT_EQ(second->table[0], 1.0f);
    // Size 2 needs 2 * 2 * 2 = 8 rows and this file has one. Its time goes back from the far
    // future to now, so the cache cannot rely on changed files being newer.
    test::write_file(path, "LUT_3D_SIZE 2\n1 1 1\n");
    ASSERT_EQ(utime(QFile::encodeName(path).constData(), nullptr), 0);
    EXPECT_THROW(retoucher->lut(path), RetouchError);
    // Asked again, the broken file fails again; the earlier table is not handed out in its place.
    EXPECT_THROW(retoucher->lut(path), RetouchError);
    ASSERT_TRUE(QFile::remove(path));
    // A deleted file gives no table instead of an exception, and finish() then leaves the pixels
    // alone. The worker is stricter and fails frames whose chosen table cannot be read.
    EXPECT_FALSE(retoucher->lut(path));
    RetouchSettings settings = all_off();
    settings.lut_path = path;
    const RgbFrame frame = portrait(20, 20);
    EXPECT_EQ(retoucher->finish(frame, settings).pixels, frame.pixels);
}

} // namespace
} // namespace tsm
