// The skin stages on small synthetic frames: what they change, what they must leave alone and
// the bounds they keep.
#include "retouch/retouch_stages.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>

namespace tsm {
namespace {

// The spot centres, the shadow corner at 130 and the measuring window 40 to 120 below are chosen
// for this size, so they must change along with it.
constexpr int SIDE = 160;

// The radius is the spread of a Gaussian, not an edge: at that distance exp(-0.5), about 0.61 of
// delta, is still added, and at twice the distance about 0.14.
struct Spot {
    int x, y;
    double radius;
    std::array<double, 3> delta; // added to the levels at the centre, fading outwards
};

// Skin of one colour with soft spots, a little seeded noise for texture.
RgbFrame skin_frame(std::array<double, 3> skin, const std::vector<Spot>& spots, int side = SIDE)
{
    RgbFrame frame(side, side);
    // Seeding anew on each call gives equal arguments an equal frame, so the thresholds in the
    // tests do not vary from run to run.
    std::mt19937 random(7);
    std::uniform_real_distribution<double> noise(-1.5, 1.5);
    for (int y = 0; y < side; ++y)
        for (int x = 0; x < side; ++x) {
            std::array<double, 3> level = skin;
            for (const Spot& spot : spots) {
                const double d2 = (x - spot.x) * (x - spot.x) + (y - spot.y) * (y - spot.y);
                const double fade = std::exp(-d2 / (2 * spot.radius * spot.radius));
                for (int c = 0; c < 3; ++c)
                    level[std::size_t(c)] += spot.delta[std::size_t(c)] * fade;
            }
            // One grain value goes to all three channels, so the texture changes brightness but
            // hardly the red minus green difference that redness_spread measures.
            const double grain = noise(random);
            for (int c = 0; c < 3; ++c)
                frame.row(y)[3 * x + c] = std::uint8_t(std::clamp(level[std::size_t(c)] + grain, 0.0, 255.0));
        }
    return frame;
}

// Weight 1 inside, 0 in a band of `border` pixels along every edge.
FloatMap inner_weights(int side = SIDE, int border = 20)
{
    // With the defaults the ones cover 20 to 139 on both axes. There are no intermediate weights,
    // so expect_outside_kept can look for exactly 0.
    FloatMap weights = FloatMap::Zero(side, side);
    weights.block(border, border, side - 2 * border, side - 2 * border).setOnes();
    return weights;
}

// Levels go through the linear table before they are weighted, so ratios of two results compare
// light and not encoded levels.
float pixel_luminance(const RgbFrame& frame, int x, int y)
{
    const auto& table = linear_lut();
    const std::uint8_t* p = frame.row(y) + 3 * x;
    return luma_of(table[p[0]], table[p[1]], table[p[2]]);
}

// Counts a pixel once, however many of its channels differ. Both frames must have the same size,
// and their pixels are read as one packed run of three bytes each.
int changed_pixels(const RgbFrame& a, const RgbFrame& b)
{
    int count = 0;
    for (int i = 0; i < a.width * a.height; ++i)
        count += std::memcmp(a.pixels.constData() + 3 * i, b.pixels.constData() + 3 * i, 3) != 0;
    return count;
}

// ASSERT_EQ leaves only this helper, so a faulty stage gives one message instead of thousands and
// the calling test goes on to the next stage.
void expect_outside_kept(const RgbFrame& input, const RgbFrame& output, const FloatMap& weights, const char* stage)
{
    for (int y = 0; y < input.height; ++y)
        for (int x = 0; x < input.width; ++x)
            if (weights(y, x) == 0.0f) {
                ASSERT_EQ(std::memcmp(input.row(y) + 3 * x, output.row(y) + 3 * x, 3), 0) << stage << " at " << x << "," << y;
            }
}

const std::array<double, 3> SKIN { 205, 160, 135 };
// At their centres these shift red minus green, 45 on plain skin, by 20, 4 and 14. That uneven
// redness is what the tone tests measure.
const std::vector<Spot> BLOTCHES { { 60, 60, 6, { 14, -6, -4 } }, { 100, 95, 7, { -10, -14, -12 } }, { 80, 120, 5, { 12, -2, 0 } } };
// The centre reaches 250, 240, 230: close to white, yet below 255 even with the grain, so no
// channel is clipped.
const std::vector<Spot> SHINE { { 80, 80, 8, { 45, 80, 95 } } };

using Stage = std::function<RgbFrame(const RgbFrame&, const FloatMap&, double)>;

// Gives the four stages one signature so that a test can loop over them. dodge_burn takes no
// fourth argument; the others get the same 100 as in the direct calls below.
std::vector<std::pair<const char*, Stage>> stages()
{
    return {
        { "matte", [](const RgbFrame& f, const FloatMap& w, double s) { return matte_skin(f, w, s, 100); } },
        { "tone", [](const RgbFrame& f, const FloatMap& w, double s) { return even_skin_tone(f, w, s, 100); } },
        { "chroma", [](const RgbFrame& f, const FloatMap& w, double s) { return lab_skin_tone_smooth(f, w, s, 100); } },
        { "dodge and burn", [](const RgbFrame& f, const FloatMap& w, double s) { return dodge_burn(f, w, s); } },
    };
}

TEST(RetouchStages, StrengthZeroCopiesAndWeightZeroIsKept)
{
    // Blotches and shine together give each stage something to work on, which the count of changed
    // pixels below depends on.
    std::vector<Spot> spots = BLOTCHES;
    spots.insert(spots.end(), SHINE.begin(), SHINE.end());
    const RgbFrame frame = skin_frame(SKIN, spots);
    const FloatMap weights = inner_weights();
    for (const auto& [name, stage] : stages()) {
        EXPECT_EQ(stage(frame, weights, 0.0).pixels, frame.pixels) << name;
        const RgbFrame result = stage(frame, weights, 1.0);
        // Without this a stage that returned its input would pass the check of the kept border.
        EXPECT_GT(changed_pixels(frame, result), 100) << name;
        expect_outside_kept(frame, result, weights, name);
    }
}

TEST(RetouchStages, MatteNeverTakesMoreThanItsShareOfLight)
{
    const RgbFrame frame = skin_frame(SKIN, SHINE);
    const FloatMap weights = inner_weights();
    const RgbFrame result = matte_skin(frame, weights, 5.0, 100);
    EXPECT_EQ(result.pixels, matte_skin(frame, weights, 1.0, 100).pixels); // clamped to 1
    // Becomes the smallest share of light that any pixel keeps. Starting at 1 means brightened
    // pixels do not count, and the 0.004 added below keeps rounding to 8 bits from looking like a
    // breach of the floor.
    float least = 1.0f;
    for (int y = 0; y < SIDE; ++y)
        for (int x = 0; x < SIDE; ++x) {
            const float before = pixel_luminance(frame, x, y);
            // One level of the encoder either way.
            least = std::min(least, (pixel_luminance(result, x, y) + 0.004f) / before);
        }
    EXPECT_GE(least, MATTE_FLOOR);
    EXPECT_LT(pixel_luminance(result, 80, 80), 0.9f * pixel_luminance(frame, 80, 80)); // the shine did go
}

TEST(RetouchStages, MatteLeavesAnEvenSheenAndTooLittleSkinAlone)
{
    const RgbFrame even = skin_frame(SKIN, {});
    // Only grain is left to react to here, and at most 256 of the 25600 pixels may change.
    EXPECT_LE(changed_pixels(even, matte_skin(even, inner_weights(), 1.0, 100)), SIDE * SIDE / 100);
    const RgbFrame shiny = skin_frame(SKIN, SHINE);
    FloatMap few = FloatMap::Zero(SIDE, SIDE);
    // Sixteen weighted pixels right on the shine: there is something to remove but too little skin
    // to judge it by, so the frame must come back identical.
    few.block(78, 78, 4, 4).setOnes();
    EXPECT_EQ(matte_skin(shiny, few, 1.0, 100).pixels, shiny.pixels);
}

TEST(RetouchStages, DodgeAndBurnShiftStaysBounded)
{
    // Spots of several depths on a light skin; deep shadows in one corner.
    const std::vector<Spot> spots { { 50, 50, 5, { -12, -12, -12 } }, { 110, 60, 5, { 10, 10, 10 } },
                                    { 60, 110, 4, { -40, -40, -40 } }, { 110, 110, 6, { -5, -5, -5 } } };
    RgbFrame frame = skin_frame(SKIN, spots);
    for (int y = 130; y < SIDE; ++y)
        for (int x = 130; x < SIDE; ++x)
            for (int c = 0; c < 3; ++c)
                frame.row(y)[3 * x + c] = std::uint8_t(20 + (x + y) % 7);
    // Full weight everywhere, the dark corner included, so the shadows stay unchanged only if the
    // stage itself spares them and not because of the map.
    const FloatMap weights = FloatMap::Ones(SIDE, SIDE);
    for (double strength : { 0.5, 1.0 }) {
        const RgbFrame result = dodge_burn(frame, weights, strength);
        // The upper limit grows with strength: 3.5 + 1.2 = 4.7 at 0.5 and 7 + 1.2 = 8.2 at 1. The
        // lower limit of 2 shows that the stage did act at both strengths.
        float largest = 0;
        for (int y = 0; y < SIDE; ++y)
            for (int x = 0; x < SIDE; ++x) {
                const float before = lightness(pixel_luminance(frame, x, y));
                const float shift = std::abs(lightness(pixel_luminance(result, x, y)) - before);
                largest = std::max(largest, shift);
                if (before <= 52.0f) {
                    ASSERT_EQ(shift, 0.0f) << "shadow at " << x << "," << y;
                }
            }
        // 8-bit levels add up to about one unit of lightness.
        EXPECT_LE(largest, 7.0f * float(strength) + 1.2f) << strength;
        EXPECT_GT(largest, 2.0f) << strength;
    }
}

TEST(RetouchStages, DodgeAndBurnLeavesTextureAndFeatures)
{
    // Single pixels on a flat field: 2 levels darker is texture (under 2.7 of lightness), 8
    // darker a blemish, 60 darker a feature (18 or more).
    RgbFrame frame(64, 64);
    frame.pixels.fill(char(180));
    // Writes one level to all three channels, so the pixel differs from the field in lightness and
    // not in colour.
    const auto set = [&](int x, int y, int level) { std::fill_n(frame.row(y) + 3 * x, 3, std::uint8_t(level)); };
    set(20, 20, 178);
    set(40, 20, 172);
    set(20, 40, 120);
    // The texture and feature pixels must keep their exact level, while the blemish only has to
    // get lighter. The last check makes sure that plain field far from the three pixels is not
    // touched.
    const RgbFrame result = dodge_burn(frame, FloatMap::Ones(64, 64), 1.0);
    EXPECT_EQ(result.row(20)[3 * 20], 178);
    EXPECT_GT(result.row(20)[3 * 40], 172);
    EXPECT_EQ(result.row(40)[3 * 20], 120);
    EXPECT_EQ(result.row(5)[3 * 5], 180);
}

// Standard deviation of red minus green over the square from `from` up to but not including `to`,
// taken as the root of mean square less squared mean. Values 40 and 50 give 2050 - 2025 = 25, so
// 5. An empty range would divide by zero.
double redness_spread(const RgbFrame& frame, int from, int to)
{
    double sum = 0, squares = 0;
    int count = 0;
    for (int y = from; y < to; ++y)
        for (int x = from; x < to; ++x) {
            const std::uint8_t* p = frame.row(y) + 3 * x;
            const double redness = double(p[0]) - p[1];
            sum += redness;
            squares += redness * redness;
            ++count;
        }
    const double mean = sum / count;
    return std::sqrt(squares / count - mean * mean);
}

TEST(RetouchStages, ToneEveningCalmsBlotches)
{
    const RgbFrame frame = skin_frame(SKIN, BLOTCHES);
    const FloatMap weights = inner_weights();
    const RgbFrame evened = even_skin_tone(frame, weights, 1.0, 100);
    // The window lies wholly inside the weighted area, so the untouched border does not dilute the
    // result. Evening has to take away more than 15 percent of the spread.
    EXPECT_LT(redness_spread(evened, 40, 120), 0.85 * redness_spread(frame, 40, 120));
    EXPECT_EQ(even_skin_tone(frame, weights, 3.0, 100).pixels, evened.pixels);
    // Several faces of different sizes take residuals of their own windows.
    const std::vector<Box> faces { { 40, 40, 80, 80 }, { 85, 85, 140, 140 } };
    const RgbFrame by_faces = even_skin_tone(frame, weights, 1.0, 100, nullptr, faces);
    EXPECT_GT(changed_pixels(evened, by_faces), 0);
    EXPECT_LT(redness_spread(by_faces, 40, 120), 0.85 * redness_spread(frame, 40, 120));
    // Faces this small get no windows of their own: the result must equal the one computed without
    // any faces.
    const std::vector<Box> tiny { { 40, 40, 50, 50 }, { 60, 60, 70, 70 } };
    EXPECT_EQ(even_skin_tone(frame, weights, 1.0, 100, nullptr, tiny).pixels, evened.pixels);
    // Skin away from faces gets 0.55 of the correction, 0.85 without a face map.
    const FloatMap no_face = FloatMap::Zero(SIDE, SIDE);
    const RgbFrame away = even_skin_tone(frame, weights, 1.0, 100, &no_face);
    EXPECT_GT(redness_spread(away, 40, 120), redness_spread(evened, 40, 120));
}

TEST(RetouchStages, ToneEveningKeepsBlackAndTheChromaStepKeepsLightness)
{
    RgbFrame frame = skin_frame(SKIN, BLOTCHES);
    // The black run lies inside the weighted area, so it is not the map that protects it. A sum of
    // 0 further down means that all three channels are still 0.
    for (int x = 30; x < 60; ++x)
        std::fill_n(frame.row(40) + 3 * x, 3, 0);
    const FloatMap weights = inner_weights();
    const RgbFrame evened = even_skin_tone(frame, weights, 1.0, 100);
    for (int x = 30; x < 60; ++x)
        ASSERT_EQ(evened.row(40)[3 * x] + evened.row(40)[3 * x + 1] + evened.row(40)[3 * x + 2], 0);

    const RgbFrame pulled = lab_skin_tone_smooth(frame, weights, 1.0, 100);
    const FloatPlanes before = rgb_to_lab(frame);
    const FloatPlanes after = rgb_to_lab(pulled);
    // Plane 0 is lightness and plane 1 the green to red axis. Lightness may move by less than one
    // unit anywhere in the frame, while the colour must move by more than 2 somewhere, so a stage
    // that did nothing fails.
    EXPECT_LT((after[0] - before[0]).abs().maxCoeff(), 1.0f);
    EXPECT_GT((after[1] - before[1]).abs().maxCoeff(), 2.0f);
    // Skin in deep shadow comes back unchanged.
    const RgbFrame shadow = skin_frame({ 40, 25, 20 }, BLOTCHES);
    EXPECT_EQ(lab_skin_tone_smooth(shadow, weights, 1.0, 100).pixels, shadow.pixels);
}

TEST(RetouchStages, CanvasFollowsTheFaceScale)
{
    struct Case { int width, height; double face_scale, face_pixels; int canvas_width, canvas_height; };
    // The expected sizes match a factor of face_pixels / face_scale capped at 1. The first row has
    // 128 / 1000 = 0.128, so 4000 x 3000 becomes 512 x 384. The second would be 12.8 and stays at
    // full size. The third is capped as well, and its height of 10 is then raised to 24.
    const std::vector<Case> cases {
        { 4000, 3000, 1000, 128, 512, 384 },
        { 4000, 3000, 10, 128, 4000, 3000 }, // faces smaller than the canvas' face: full size
        { 30, 10, 100, 160, 30, 24 },        // never below 24
    };
    for (const Case& c : cases) {
        const StageCanvas canvas = stage_canvas(c.width, c.height, c.face_scale, c.face_pixels);
        EXPECT_EQ(canvas.width, c.canvas_width);
        EXPECT_EQ(canvas.height, c.canvas_height);
    }
}

} // namespace
} // namespace tsm
