// Skin tone evening: the pigment correction, then the chroma pull in CIE Lab.
#include "retouch/retouch_stages.h"

#include "retouch/resampler.h"

#include <Eigen/LU>

#include <algorithm>
#include <cmath>

namespace tsm {

namespace {

// Evens skin colour in two independent passes. The pigment pass takes logarithms of linear light,
// so that pigments add up, and splits each pixel into melanin, haemoglobin and shading amounts. It
// finds the blotches on a reduced canvas, then enlarges that residual strip by strip and subtracts
// it from the full-size pixels. The Lab pass works at full size and pulls a* and b* towards a
// local skin average. Both scale their effect by the skin weight and by brightness ramps, and
// return the frame unchanged at strength 0.
const Eigen::Matrix3f& pigment_basis()
{
    static const Eigen::Matrix3f basis = [] {
        const float shading = 1.0f / std::sqrt(3.0f);
        Eigen::Matrix3f m;
        m << MELANIN[0], HEMOGLOBIN[0], shading, MELANIN[1], HEMOGLOBIN[1], shading, MELANIN[2], HEMOGLOBIN[2], shading;
        return m;
    }();
    return basis;
}

const Eigen::Matrix3f& pigment_split()
{
    // Built from the basis on first use and then kept. Multiplying by it undoes the basis, so
    // splitting and recombining an unchanged pixel gives back its densities.
    static const Eigen::Matrix3f split = pigment_basis().inverse();
    return split;
}

// The floor keeps the logarithm finite for black. Linear 0.5 becomes density 0.693, and halving
// the light again adds another 0.693.
inline Eigen::Vector3f densities(const Eigen::Vector3f& linear)
{
    return -linear.cwiseMax(DENSITY_FLOOR).array().log().matrix();
}

// Both maps are walked by the same flat index, so they must have equal dimensions. An empty
// selection gives an empty list.
std::vector<float> values_at(const FloatMap& map, const BoolMap& where)
{
    std::vector<float> values;
    for (Eigen::Index i = 0; i < map.size(); ++i)
        if (where.data()[i])
            values.push_back(map.data()[i]);
    return values;
}

// Where the weight counts for the statistics; everything when 24 or fewer pixels do.
BoolMap confident_pixels(const FloatMap& weights)
{
    BoolMap confident = weights > 0.5f;
    if (confident.count() <= 24)
        confident.setConstant(true);
    return confident;
}

float clamp01(float value)
{
    return std::clamp(value, 0.0f, 1.0f);
}

// The common residual blended with a residual of each face's own window, when there are several.
void blend_face_residuals(std::array<FloatMap, 2>& residual, const FloatPlanes& amounts, const FloatMap& weights,
                          const std::vector<Box>& faces, const StageCanvas& canvas, int width, int height)
{
    // Face boxes are in frame pixels: sx and sy move their edges onto the canvas, while s scales
    // the smoothing radii.
    const double sx = double(canvas.width) / width;
    const double sy = double(canvas.height) / height;
    const double s = canvas.scale;
    for (const Box& face : faces) {
        const double span = face.right - face.left;
        if (span < 18)
            continue;
        const double fine = std::max(1.0, span * s * 0.035);
        const double base = std::max(4.0, span * s * 0.42);
        // A span of 200 at s 0.5 gives fine 3.5, base 42 and margin 126, so the window holds the
        // surroundings that the wide smoothing draws on.
        const double margin = 3 * base;
        const int x0 = std::max(0, int(std::trunc(face.left * sx - margin)));
        const int y0 = std::max(0, int(std::trunc(face.top * sy - margin)));
        const int x1 = std::min(canvas.width, int(std::ceil(face.right * sx + margin)));
        const int y1 = std::min(canvas.height, int(std::ceil(face.bottom * sy + margin)));
        if (x1 - x0 < 8 || y1 - y0 < 8)
            continue;
        const FloatMap window_weights = weights.block(y0, x0, y1 - y0, x1 - x0);
        // Unlike confident_pixels there is no fallback to the whole window: a face with too little
        // skin is skipped and keeps the common residual.
        const BoolMap window_confident = window_weights > 0.5f;
        if (window_confident.count() <= 24)
            continue;
        FloatPlanes window_amounts;
        for (int c = 0; c < 3; ++c)
            window_amounts[std::size_t(c)] = amounts[std::size_t(c)].block(y0, x0, y1 - y0, x1 - x0);
        const std::array<FloatMap, 2> local = tone_residual(window_amounts, window_weights, window_confident, fine, base);

        FloatMap share = FloatMap::Zero(y1 - y0, x1 - x0);
        // From here the face box is expressed relative to the window's corner and cut to the
        // window.
        const int top = std::max(0, int(std::trunc(face.top * sy)) - y0);
        const int bottom = std::clamp(int(std::ceil(face.bottom * sy)) - y0, 0, y1 - y0);
        const int left = std::max(0, int(std::trunc(face.left * sx)) - x0);
        const int right = std::clamp(int(std::ceil(face.right * sx)) - x0, 0, x1 - x0);
        if (bottom > top && right > left)
            share.block(top, left, bottom - top, right - left).setOnes();
        // The softening radius is about a fifth of the margin, so the share fades out before the
        // window's edge and leaves no seam, except where the canvas itself ends.
        share = smooth(share, std::max(2.0, span * s * 0.25)).max(0.0f).min(1.0f);
        for (std::size_t k = 0; k < 2; ++k) {
            auto region = residual[k].block(y0, x0, y1 - y0, x1 - x0);
            // The block writes through into the common residual. Where windows overlap, a later
            // face blends over what earlier ones left.
            region = region * (1.0f - share) + local[k] * share;
        }
    }
}

} // namespace

StageCanvas stage_canvas(int width, int height, double face_scale, double face_pixels)
{
    // A face scale of 800 with 128 wanted pixels gives 0.16, so 4000 x 3000 becomes 640 x 480.
    // Faces already smaller than wanted are not enlarged.
    const double scale = std::min(1.0, face_pixels / std::max(face_scale, 32.0));
    StageCanvas canvas;
    canvas.width = std::max(24, std::min(width, round_even(width * scale)));
    canvas.height = std::max(24, std::min(height, round_even(height * scale)));
    // Taken again from the final sizes, since rounding and the minimum of 24 can change the two
    // sides differently. The smaller ratio is used for radii.
    canvas.scale = std::min(double(canvas.width) / width, double(canvas.height) / height);
    return canvas;
}

FloatPlanes pigments(const RgbFrame& frame)
{
    const FloatPlanes linear = srgb_to_linear(frame);
    const Eigen::Matrix3f& split = pigment_split();
    FloatPlanes amounts;
    for (FloatMap& plane : amounts)
        plane.resize(frame.height, frame.width);
    for (Eigen::Index i = 0; i < linear[0].size(); ++i) {
        const Eigen::Vector3f rgb(linear[0].data()[i], linear[1].data()[i], linear[2].data()[i]);
        const Eigen::Vector3f amount = split * densities(rgb);
        for (int c = 0; c < 3; ++c)
            amounts[std::size_t(c)].data()[i] = amount[c];
    }
    return amounts;
}

std::array<FloatMap, 2> tone_residual(const FloatPlanes& amounts, const FloatMap& weight, const BoolMap& confident,
                                      double fine_sigma, double base_sigma)
{
    std::array<FloatMap, 2> residual;
    for (std::size_t k = 0; k < 2; ++k) {
        const FloatMap base = masked_smooth(amounts[k], weight, base_sigma);
        FloatMap band = masked_smooth(amounts[k], weight, fine_sigma) - base;
        if (k == 1) {
            // The median is taken from the unsmoothed haemoglobin of confident pixels and stands
            // for the usual level of this skin.
            const float level = float(median_of(values_at(amounts[k], confident)));
            // The band alone misses redness wider than the coarse radius. With a level of 0.5, a
            // base of 0.8 adds 0.21, while a base below the level adds nothing.
            band += ZONAL_SHARE * (base - level).max(0.0f);
        }
        const std::vector<float> magnitudes = values_at(band.abs(), confident);
        // The limit follows the spread of the band itself: a median magnitude of 0.01 allows at
        // least 0.0593. The 0.001 minimum keeps the division below away from zero on flat skin.
        const float limit = float(std::max({ 1.4826 * 4 * median_of(magnitudes), quantile_of(magnitudes, 0.98), 0.001 }));
        // Small values pass almost unchanged and large ones level off: a band equal to the limit
        // comes out at 0.76 of it.
        residual[k] = limit * (band / limit).tanh();
    }
    return residual;
}

RgbFrame even_skin_tone(const RgbFrame& frame, const FloatMap& weights, double strength, double face_scale,
                        const FloatMap* face_weight, const std::vector<Box>& faces)
{
    strength = std::clamp(strength, 0.0, 1.0);
    if (strength == 0.0 || frame.empty())
        return frame;
    const int W = frame.width;
    const int H = frame.height;
    const StageCanvas canvas = stage_canvas(W, H, face_scale, 128);
    const double s = canvas.scale;
    const double fine = std::max(1.0, face_scale * s * 0.035);
    const double base = std::max(4.0, face_scale * s * 0.42);

    const FloatMap canvas_weights = reduce_weight(weights, canvas.width, canvas.height);
    const FloatPlanes amounts = pigments(reduce_rgb(frame, canvas.width, canvas.height));
    std::array<FloatMap, 2> residual = tone_residual(amounts, canvas_weights, confident_pixels(canvas_weights), fine, base);
    if (faces.size() > 1)
        blend_face_residuals(residual, amounts, canvas_weights, faces, canvas, W, H);

    // Excess pigment goes more readily than a deficit is filled; melanin at 0.55 of haemoglobin.
    const float gain = float(strength * (0.75 + 0.25 * strength));
    // At strength 0.5 the gain is 0.4375, so a melanin excess of 0.1 removes 0.024 and an equal
    // deficit adds back 0.017.
    for (std::size_t k = 0; k < 2; ++k) {
        const float channel = k == 0 ? 0.55f : 1.0f;
        residual[k] = (residual[k] > 0.0f).select(residual[k] * gain, residual[k] * (gain * 0.72f)) * channel;
    }
    if (face_weight) {
        const FloatMap share = smooth(reduce_weight(*face_weight, canvas.width, canvas.height), std::max(2.0, face_scale * s * 0.25));
        // The correction is full on the face and falls smoothly to 0.55 away from it. Without a
        // face map a flat 0.85 is used instead.
        const FloatMap factor = 0.55f + 0.45f * share.max(0.0f).min(1.0f);
        for (FloatMap& channel : residual)
            channel *= factor;
    } else {
        for (FloatMap& channel : residual)
            channel *= 0.85f;
    }

    const Resampler grow(canvas.width, canvas.height, W, H, Filter::Bicubic);
    const Eigen::Matrix3f& split = pigment_split();
    const Eigen::Matrix3f& basis = pigment_basis();
    const auto& table = linear_lut();
    RgbFrame result = frame;
    // Gives the result its own buffer before its rows are written, so the caller's frame stays as
    // it was.
    result.pixels.detach();
    // Only one strip of the enlarged maps is held at a time, which is why they are indexed by y -
    // y0 below.
    for (int y0 = 0; y0 < H; y0 += STAGE_STRIP_ROWS) {
        const int y1 = std::min(H, y0 + STAGE_STRIP_ROWS);
        const FloatMap melanin = grow.rows(residual[0], y0, y1);
        const FloatMap hemoglobin = grow.rows(residual[1], y0, y1);
        for (int y = y0; y < y1; ++y) {
            std::uint8_t* pixel = result.row(y);
            for (int x = 0; x < W; ++x, pixel += 3) {
                const Eigen::Vector3f linear = Eigen::Vector3f(table[pixel[0]], table[pixel[1]], table[pixel[2]]).cwiseMax(DENSITY_FLOOR);
                const float Y = luma_of(linear[0], linear[1], linear[2]);
                // Three ramps fade the correction out near black, near white and in dark tones.
                // The last one gives 0 at lightness 64, a half at 93 and 1 from 122.
                const float gate = clamp01((Y - 0.004f) / 0.03f) * clamp01((0.995f - Y) / 0.06f)
                    * clamp01((lightness(Y) - 64.0f) / 58.0f);
                const float alpha = weights(y, x) * gate;
                // Skipping here keeps the original bytes, with no rounding from the trip through
                // logarithms.
                if (alpha <= 0.0f)
                    continue;
                Eigen::Vector3f amount = split * densities(linear);
                // The shading amount is left alone, and the recombination below turns the reduced
                // pigments back into linear light.
                amount[0] -= melanin(y - y0, x) * alpha;
                amount[1] -= hemoglobin(y - y0, x) * alpha;
                Eigen::Vector3f corrected = (-(basis * amount)).array().exp().matrix();
                const float Yc = luma_of(corrected[0], corrected[1], corrected[2]);
                // Only a fifth of the brightness change is kept: Y 0.40 and Yc 0.50 give a target
                // of 0.42, so the channels are scaled by 0.84.
                const float target = Y + LUMA_SHARE * (Yc - Y);
                corrected *= target / std::max(Yc, 0.00001f);
                for (int c = 0; c < 3; ++c)
                    pixel[c] = encode(corrected[c]);
            }
        }
    }
    return result;
}

RgbFrame lab_skin_tone_smooth(const RgbFrame& frame, const FloatMap& weights, double strength, double face_scale)
{
    strength = std::clamp(strength, 0.0, 1.0);
    if (strength == 0.0 || (weights > 0.5f).count() <= 24)
        return frame;
    FloatPlanes lab = rgb_to_lab(frame);
    const FloatMap& L = lab[0];
    // Lightness fades the effect in from 30 to 52 and out from 90 to 98, so L 41 or L 94 halves
    // the weight.
    const FloatMap alpha = weights * ((L - 30.0f) / 22.0f).max(0.0f).min(1.0f) * ((98.0f - L) / 8.0f).max(0.0f).min(1.0f);
    if (alpha.maxCoeff() <= 0.001f)
        return frame;
    // A face scale of 200 gives 32; the radius stays between 12 and 42.
    const double sigma = std::max(12.0, std::min(face_scale * 0.16, 42.0));
    const FloatMap local_a = masked_smooth(lab[1], weights, sigma);
    const FloatMap local_b = masked_smooth(lab[2], weights, sigma);
    // The square root makes low settings visible: strength 0.25 gives g 0.5 and pulls a* by 0.39
    // of its distance.
    const float g = float(std::sqrt(strength));
    lab[1] -= (lab[1] - local_a) * (0.78f * g) * alpha;
    lab[2] -= (lab[2] - local_b) * (0.58f * g) * alpha;
    // Added after the pull so that the pull does not weaken it; at full strength and weight b*
    // rises by 0.9.
    lab[2] += float(0.9 * strength) * alpha;
    // Pixels the pull leaves alone keep their own levels rather than a round trip through Lab.
    RgbFrame result = lab_to_rgb(lab);
    for (int y = 0; y < frame.height; ++y)
        for (int x = 0; x < frame.width; ++x)
            if (alpha(y, x) <= 0.0f)
                std::copy_n(frame.row(y) + 3 * x, 3, result.row(y) + 3 * x);
    return result;
}

} // namespace tsm
