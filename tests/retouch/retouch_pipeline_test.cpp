// Filters, resizes, conversions and crops of the retouch pipeline, pinned by small tables.
#include "retouch/retouch_pipeline.h"

#include <gtest/gtest.h>

#include <cmath>

namespace tsm {
namespace {

// Makes a map of one row with a column per value, so a resize to height 1 exercises the horizontal
// direction alone.
FloatMap row_map(std::vector<float> values)
{
    FloatMap map(1, Eigen::Index(values.size()));
    for (std::size_t i = 0; i < values.size(); ++i)
        map(0, Eigen::Index(i)) = values[i];
    return map;
}

TEST(RetouchFilters, SmoothRadiusFollowsSigma)
{
    // A small positive sigma such as 0.5 still gets radius 1, so it smooths a little, while zero
    // and negative values give radius 0.
    const std::vector<std::pair<double, int>> cases { { 0, 0 }, { 0.5, 1 }, { 1, 1 }, { 2, 2 }, { 4, 4 }, { 12, 12 }, { -3, 0 } };
    for (const auto& [sigma, radius] : cases)
        EXPECT_EQ(smooth_radius(sigma), radius) << "sigma " << sigma;
}

TEST(RetouchFilters, SmoothReachesThreeRadiiEachWay)
{
    // Three box passes of radius r spread an impulse over exactly 6 r + 1 elements.
    for (const auto& [sigma, radius] : std::vector<std::pair<double, int>> { { 0.5, 1 }, { 2, 2 }, { 4, 4 } }) {
        // The impulse sits 30 elements from each border and the widest reach is 3 x 4 = 12, so no
        // edge handling affects the result or the sum.
        FloatMap impulse = FloatMap::Zero(61, 61);
        impulse(30, 30) = 1000.0f;
        const FloatMap smoothed = smooth(impulse, sigma);
        EXPECT_GT(smoothed(30, 30 + 3 * radius), 0.0f) << sigma;
        // The comparison with zero is exact: a rounding residue left beyond the reach would fail,
        // not just a visible spread.
        EXPECT_EQ(smoothed(30, 30 + 3 * radius + 1), 0.0f) << sigma;
        EXPECT_GT(smoothed(30 - 3 * radius, 30), 0.0f) << sigma;
        EXPECT_EQ(smoothed(30 - 3 * radius - 1, 30), 0.0f) << sigma;
        // Averaging only redistributes the impulse, so the total stays 1000 within float error.
        EXPECT_NEAR(smoothed.sum(), 1000.0f, 0.01f);
    }
    FloatMap map = FloatMap::Random(5, 7);
    const FloatMap copy = smooth(map, 0);
    EXPECT_TRUE((copy == map).all());
}

TEST(RetouchFilters, BoxPassRepeatsTheEnds)
{
    // A single column shows that the pass runs down the rows. The first mean is (0 + 0 + 3) / 3 =
    // 1 and the last (6 + 9 + 9) / 3 = 8, each end value standing in for its missing neighbour.
    FloatMap column(4, 1);
    column << 0, 3, 6, 9;
    const FloatMap mean = box_pass(column, 1);
    EXPECT_FLOAT_EQ(mean(0, 0), 1.0f);
    EXPECT_FLOAT_EQ(mean(1, 0), 3.0f);
    EXPECT_FLOAT_EQ(mean(2, 0), 6.0f);
    EXPECT_FLOAT_EQ(mean(3, 0), 8.0f);
}

TEST(RetouchFilters, MaskedSmoothingKeepsTheOutsideOut)
{
    // The right half holds 200 at weight 0 and the left half 50 at weight 1. Plain smoothing would
    // pull the columns near the border above 50; only the weighted half is checked.
    FloatMap values = FloatMap::Constant(20, 20, 200.0f);
    FloatMap weights = FloatMap::Zero(20, 20);
    weights.block(0, 0, 20, 10).setOnes();
    values.block(0, 0, 20, 10).setConstant(50.0f);
    const FloatMap smoothed = masked_smooth(values, weights, 3.0);
    for (int y = 0; y < 20; ++y)
        for (int x = 0; x < 10; ++x)
            ASSERT_NEAR(smoothed(y, x), 50.0f, 1e-3f);
}

TEST(RetouchFilters, ShrinkingWidensTheFilter)
{
    // One bright pixel of four shrunk to one: only filters that widen their reach see it.
    struct Case { Filter filter; float expected; };
    // Box gives 255 / 4 = 63.75. For bilinear, the bright pixel lies 1.5 pixels from the centre,
    // 0.375 after widening by 4, so its weight is 0.625 out of a total of 3: 255 x 0.625 / 3 =
    // 53.125.
    const std::vector<Case> cases { { Filter::Box, 63.75f }, { Filter::Bilinear, 53.125f }, { Filter::Bicubic, 54.84f } };
    for (const Case& c : cases)
        EXPECT_NEAR(resize_map(row_map({ 0, 0, 0, 255 }), 1, 1, c.filter)(0, 0), c.expected, 0.01f) << int(c.filter);
}

TEST(RetouchFilters, BoxIsTheExactAreaAverage)
{
    // Each output covers 1.5 source pixels, so the middle value 60 is split evenly between them,
    // giving 40 and 80.
    const FloatMap reduced = resize_map(row_map({ 30, 60, 90 }), 2, 1, Filter::Box);
    EXPECT_NEAR(reduced(0, 0), (30 + 0.5f * 60) / 1.5f, 1e-4f);
    EXPECT_NEAR(reduced(0, 1), (0.5f * 60 + 90) / 1.5f, 1e-4f);
}

TEST(RetouchFilters, BicubicEnlargementOvershootsUnclamped)
{
    const FloatMap grown = resize_map(row_map({ 0, 0, 255, 255 }), 16, 1, Filter::Bicubic);
    EXPECT_LT(grown.minCoeff(), 0.0f);
    EXPECT_GT(grown.maxCoeff(), 255.0f);
    // The float path keeps the overshoot, but a byte mask has to be limited to 0..255, or values
    // just outside would wrap to the opposite extreme.
    const ByteMap bytes = resize_mask(to_bytes(row_map({ 0, 0, 255, 255 })), 16, 1, Filter::Bicubic);
    EXPECT_EQ(bytes.minCoeff(), 0);
    EXPECT_EQ(bytes.maxCoeff(), 255);
}

TEST(RetouchFilters, NearestTakesOneSourcePixel)
{
    ByteMap mask(1, 4);
    mask << 10, 20, 30, 40;
    const ByteMap grown = resize_mask(mask, 8, 1, Filter::Nearest);
    ByteMap expected(1, 8);
    expected << 10, 10, 20, 20, 30, 30, 40, 40;
    EXPECT_TRUE((grown == expected).all());
    // When shrinking 4 to 2, the first output's centre falls at (0 + 0.5) x 2 = 1.0, which selects
    // index 1, hence 20 and not 10.
    EXPECT_EQ(resize_mask(mask, 2, 1, Filter::Nearest)(0, 0), 20);
}

TEST(RetouchFilters, EightBitBlurWorksOnTruncatedLevels)
{
    // The input is cut to whole levels before blurring: 12.9 becomes 12, and 300.7 is held at 255.
    FloatMap flat = FloatMap::Constant(9, 9, 12.9f);
    EXPECT_TRUE((blur(flat, 2.0) == 12.0f).all());
    flat.setConstant(300.7f);
    EXPECT_TRUE((blur(flat, 2.0) == 255.0f).all());
    FloatMap impulse = FloatMap::Zero(21, 21);
    impulse(10, 10) = 255.0f;
    const FloatMap blurred = blur(impulse, 1.5);
    EXPECT_LT(blurred(10, 10), 255.0f);
    EXPECT_GT(blurred(10, 12), 0.0f);
    EXPECT_EQ(blurred(10, 12), blurred(12, 10));
    // The result is stored as floats, yet each value must still be a whole level.
    EXPECT_TRUE((blurred == blurred.round()).all());
}

TEST(RetouchFilters, WeightsReduceOnTheEightBitPath)
{
    FloatMap weights(2, 2);
    // Averaging the floats directly would give 1.502 / 4 = 0.3755, whereas the eight-bit route
    // gives 96 / 255 = 0.3765, so the two paths can be told apart.
    weights << 0.001f, 0.001f, 1.0f, 0.5f;
    const FloatMap reduced = reduce_weight(weights, 1, 1);
    // 0.001 packs to level 0, 0.5 to 128: (0 + 0 + 255 + 128) / 4 = 95.75 -> 96.
    EXPECT_FLOAT_EQ(reduced(0, 0), 96.0f / 255.0f);
}

TEST(RetouchFilters, RankFiltersRepeatTheEdges)
{
    ByteMap mask = ByteMap::Zero(7, 7);
    mask(0, 0) = 255;
    // Size 5 is the full window width, reaching two pixels each way, so the corner grows over rows
    // and columns 0 to 2 and stops before 3.
    const ByteMap grown = maximum_filter(mask, 5);
    EXPECT_EQ(grown(2, 2), 255);
    EXPECT_EQ(grown(3, 0), 0);
    // At the corner the repeated edge fills the window with 255; treating the outside as zero
    // would erase it. At (2, 2) the window reaches index 4, which is zero.
    EXPECT_EQ(minimum_filter(grown, 5)(0, 0), 255); // closing keeps the corner
    EXPECT_EQ(minimum_filter(grown, 5)(2, 2), 0);
}

TEST(RetouchColourSpaces, EncoderRoundTripsEveryLevel)
{
    // Encoding has to invert the table exactly for all 256 levels, or pixels passing through
    // linear light unchanged would drift.
    for (int level = 0; level < 256; ++level)
        ASSERT_EQ(encode(linear_lut()[std::size_t(level)]), level);
    EXPECT_EQ(encode(-1.0f), 0);
    EXPECT_EQ(encode(2.0f), 255);
    // The argument is a level on the 0..255 scale, not a fraction; the result is in 0..1.
    EXPECT_NEAR(srgb_to_linear(128.0f), 0.2158605f, 1e-6f);
}

TEST(RetouchColourSpaces, LabRoundTripAndLightnessScale)
{
    // The explicit length of 12 is needed because the data starts with zero bytes, at which a
    // plain C string would end.
    RgbFrame frame(4, 1, QByteArray("\x00\x00\x00\xff\xff\xff\xc8\x96\x78\x20\x80\xe0", 12));
    const FloatPlanes lab = rgb_to_lab(frame);
    EXPECT_NEAR(lab[0](0, 1), 100.0f, 0.01f);
    EXPECT_NEAR(lab[1](0, 1), 0.0f, 0.01f);
    EXPECT_EQ(lab_to_rgb(lab).pixels, frame.pixels);
    // This scale runs to 255 for white, unlike the Lab plane above, where white is 100. The loop
    // below checks that luminance is its inverse.
    EXPECT_NEAR(lightness(1.0f), 255.0f, 0.01f);
    EXPECT_NEAR(lightness(0.0f), 0.0f, 1e-4f);
    for (float l : { 5.0f, 52.0f, 128.0f, 240.0f })
        EXPECT_NEAR(lightness(luminance(l)), l, 1e-3f);
}

TEST(RetouchStatistics, MedianAndQuantile)
{
    // With an even count the two middle values are averaged: (2 + 3) / 2. The inputs are
    // deliberately unsorted.
    EXPECT_DOUBLE_EQ(median_of({ 4, 1, 3, 2 }), 2.5);
    EXPECT_DOUBLE_EQ(median_of({ 5, 1, 3 }), 3.0);
    // The quantile interpolates between neighbours: 0.98 x 4 = 3.92, so 30 + 0.92 x 10 = 39.2. An
    // empty list yields 0 instead of failing.
    EXPECT_DOUBLE_EQ(quantile_of({ 0, 10, 20, 30, 40 }, 0.98), 39.2);
    EXPECT_DOUBLE_EQ(quantile_of({}, 0.5), 0.0);
}

TEST(RetouchCropMasks, CarriesMasksOntoACrop)
{
    SkinMasks masks;
    masks.skin = ByteMap::Zero(10, 20);
    // The filled block starts two columns left of the crop, so the crop sees only 200; a wrong
    // offset would bring zeros in.
    masks.skin.block(0, 8, 10, 12).setConstant(200);
    masks.face_area = FloatMap::Zero(10, 20);
    masks.face_scale = 5;
    masks.faces = { { 12, 2, 16, 8 } };
    // The box is left, top, right, bottom in mask pixels. Its 10 x 10 area grows to 40 x 40, a
    // factor of 4: face_scale goes from 5 to 20, the face's left from (12 - 10) x 4 to 8 and its
    // bottom from 8 x 4 to 32.
    const SkinMasks cropped = crop_masks(masks, { 10, 0, 20, 10 }, 40, 40);
    EXPECT_EQ(cropped.skin.cols(), 40);
    EXPECT_TRUE((cropped.skin == 200).all());
    // Asserted, not just expected, because the optional is dereferenced on the next line; the same
    // goes for the face count before indexing.
    ASSERT_TRUE(cropped.face_area);
    EXPECT_EQ(cropped.face_area->rows(), 40);
    EXPECT_DOUBLE_EQ(cropped.face_scale, 20.0);
    ASSERT_EQ(cropped.faces.size(), 1u);
    EXPECT_DOUBLE_EQ(cropped.faces[0].left, 8.0);
    EXPECT_DOUBLE_EQ(cropped.faces[0].bottom, 32.0);

    masks.face_area.reset();
    // This box has no width. The width counts as 0.001 to avoid dividing by zero, so the scale
    // becomes 5 x 4 / 0.001 = 20000, and the skin mask still samples a source pixel.
    const SkinMasks thin = crop_masks(masks, { 15, 0, 15, 10 }, 4, 4);
    EXPECT_FALSE(thin.face_area);
    EXPECT_DOUBLE_EQ(thin.face_scale, 5.0 * 4 / 0.001);
    EXPECT_EQ(thin.skin(0, 0), 200);
}

} // namespace
} // namespace tsm
