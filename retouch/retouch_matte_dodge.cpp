// Shine removal (matte) and dodge and burn.
#include "retouch/retouch_stages.h"

#include "retouch/resampler.h"

#include <algorithm>
#include <cmath>

namespace tsm {

namespace {

FloatMap luma_map(const FloatPlanes& linear)
{
    return LUMA[0] * linear[0] + LUMA[1] * linear[1] + LUMA[2] * linear[2];
}

FloatMap clamped01(const FloatMap& map)
{
    return map.max(0.0f).min(1.0f);
}

// The skin's reference colour, averaged over skin a little darker than its surroundings, scaled
// to luminance 1; and the shine over it by least squares, as a share of the local light.
struct ShineMaps {
    FloatMap excess;
    FloatMap reference_red;
    FloatMap reference_green;
    float unit = 0;
};

// Models each pixel as a multiple of the skin reference plus an equal amount of white in R, G and
// B, and solves for the white part. Returns nothing when the shine found is too faint to act on.
std::optional<ShineMaps> shine_maps(const FloatPlanes& linear, const FloatMap& weights, const BoolMap& confident,
                                    double radius, double detail)
{
    const FloatMap Y = luma_map(linear);
    const FloatMap base = masked_smooth(Y, weights, radius);
    // Depth below the local skin mean, in steps of 12% of that mean: Y 0.40 against base 0.50
    // gives 0.10 / 0.06 = 1.67.
    const FloatMap shade = (base - Y) / (0.12f * base).max(0.0001f);
    // Favours moderately shaded skin, which carries little shine: the first ramp rises over shade
    // -0.5 to 0.5, the second falls from 1 at 1.5 to 0 at 3, so hair and deep creases drop out.
    // Shade 1.67 gives 1 x 0.89.
    const FloatMap dark = weights * clamped01(shade + 0.5f) * clamped01((3.0f - shade) / 1.5f);

    FloatPlanes reference;
    for (std::size_t c = 0; c < 3; ++c)
        reference[c] = masked_smooth(linear[c], dark, radius);
    // With luminance fixed at 1, red and green determine blue, so matte_skin needs only two of the
    // planes.
    const FloatMap reference_luma = luma_map(reference).max(0.00001f);
    for (FloatMap& channel : reference)
        channel /= reference_luma;

    const FloatMap rr = reference[0].square() + reference[1].square() + reference[2].square();
    const FloatMap rw = reference[0] + reference[1] + reference[2];
    // Determinant of the 2 x 2 normal equations. It reaches zero when the reference is grey and so
    // indistinguishable from white; the floor keeps the division finite.
    const FloatMap det = (3.0f * rr - rw.square()).max(0.000001f);
    const FloatMap sum = linear[0] + linear[1] + linear[2];
    const FloatMap dot = reference[0] * linear[0] + reference[1] * linear[1] + reference[2] * linear[2];
    // Reference (1.5, 0.9, 0.6) and pixel (0.7, 0.46, 0.34) give rr 3.42, rw 3, sum 1.5, dot 1.668
    // and det 1.26, hence shine 0.126 / 1.26 = 0.1; the rest is 0.4 x reference.
    FloatMap shine = (rr * sum - rw * dot) / det;
    shine = smooth(shine.max(0.0f).min(MATTE_CEILING * Y) * weights, detail);

    // Only shine above the average of the surrounding skin counts, so an even sheen is left as it
    // is.
    FloatMap excess = (shine - masked_smooth(shine, weights, radius)).max(0.0f);
    excess /= smooth(Y, detail).max(0.0001f);
    std::vector<float> confident_excess;
    for (Eigen::Index i = 0; i < excess.size(); ++i)
        if (confident.data()[i])
            confident_excess.push_back(excess.data()[i]);
    // Taking the 99.9% quantile over confident skin keeps a few extreme pixels from setting the
    // scale.
    const float unit = float(quantile_of(std::move(confident_excess), 0.999));
    // Also protects the divisions by unit here and in matte_skin.
    if (unit <= 0.0001f)
        return std::nullopt;
    ShineMaps maps;
    maps.unit = unit;
    // Soft limit at unit: an excess equal to unit becomes 0.76 unit, twice unit 0.96 unit, so
    // strong highlights level off without a hard edge.
    maps.excess = smooth(unit * (excess / unit).tanh() * weights, detail * 0.5);
    maps.reference_red = std::move(reference[0]);
    maps.reference_green = std::move(reference[1]);
    return maps;
}

} // namespace

RgbFrame matte_skin(const RgbFrame& frame, const FloatMap& weights, double strength, double face_scale)
{
    strength = std::clamp(strength, 0.0, 1.0);
    if (strength == 0.0 || frame.empty())
        return frame;
    const int W = frame.width;
    const int H = frame.height;
    const StageCanvas canvas = stage_canvas(W, H, face_scale, 160);
    const double radius = std::max(3.0, face_scale * canvas.scale * MATTE_RADIUS);
    const double detail = std::max(1.0, face_scale * canvas.scale * MATTE_DETAIL);
    const FloatMap canvas_weights = reduce_weight(weights, canvas.width, canvas.height);
    const BoolMap confident = canvas_weights > 0.5f;
    // Too few certain skin cells give no dependable reference or quantile.
    if (confident.count() <= 24)
        return frame;
    std::optional<ShineMaps> maps
        = shine_maps(srgb_to_linear(reduce_rgb(frame, canvas.width, canvas.height)), canvas_weights, confident, radius, detail);
    if (!maps)
        return frame;
    // Only excess is scaled, unit stays, so the colour share below shrinks with strength too: at
    // 0.5 it cannot pass about a half.
    maps->excess *= float(strength);

    const Resampler grow(canvas.width, canvas.height, W, H, Filter::Bicubic);
    const auto& table = linear_lut();
    RgbFrame result = frame;
    // The copy shares its bytes with the input until this point; the pixel writes need a buffer of
    // their own.
    result.pixels.detach();
    // Enlarging the maps strip by strip avoids holding three full-size float planes at once.
    for (int y0 = 0; y0 < H; y0 += STAGE_STRIP_ROWS) {
        const int y1 = std::min(H, y0 + STAGE_STRIP_ROWS);
        const FloatMap excess = grow.rows(maps->excess, y0, y1);
        const FloatMap red = grow.rows(maps->reference_red, y0, y1);
        const FloatMap green = grow.rows(maps->reference_green, y0, y1);
        for (int y = y0; y < y1; ++y) {
            std::uint8_t* pixel = result.row(y);
            for (int x = 0; x < W; ++x, pixel += 3) {
                // Bicubic enlargement can dip below zero, hence the max. The full-size weight cuts
                // off whatever the coarse canvas spread past the skin's edge.
                const float amount = std::max(excess(y - y0, x), 0.0f) * weights(y, x);
                if (amount <= 0.0f)
                    continue;
                const float gain = std::clamp(1.0f - amount, MATTE_FLOOR, 1.0f);
                const Eigen::Vector3f matted = Eigen::Vector3f(table[pixel[0]], table[pixel[1]], table[pixel[2]]) * gain;
                const float target = luma_of(matted[0], matted[1], matted[2]);
                const float r = red(y - y0, x);
                const float g = green(y - y0, x);
                // Blue follows from LUMA · reference = 1.
                const Eigen::Vector3f reference(r, g, (1.0f - LUMA[0] * r - LUMA[1] * g) / LUMA[2]);
                const float share = std::clamp(amount / maps->unit, 0.0f, 1.0f);
                // Darkening alone would leave a highlight grey, so the pixel also moves towards
                // the skin colour at the same luminance, fully once amount reaches unit.
                Eigen::Vector3f mixed = matted + (reference.cwiseMax(0.0f) * target - matted) * share;
                // Clipping negative reference channels can shift the luminance; this brings it
                // back to target.
                mixed *= target / std::max(luma_of(mixed[0], mixed[1], mixed[2]), 0.00001f);
                for (int c = 0; c < 3; ++c)
                    pixel[c] = encode(mixed[c]);
            }
        }
    }
    return result;
}

// Evens out mid-sized light and dark patches by moving each pixel's lightness part of the way to
// the weighted local mean.
RgbFrame dodge_burn(const RgbFrame& frame, const FloatMap& weights, double strength)
{
    if (frame.empty())
        return frame;
    const int W = frame.width;
    const int H = frame.height;
    const auto& table = linear_lut();
    FloatMap light(H, W);
    for (int y = 0; y < H; ++y) {
        const std::uint8_t* pixel = frame.row(y);
        for (int x = 0; x < W; ++x, pixel += 3)
            light(y, x) = lightness(luma_of(table[pixel[0]], table[pixel[1]], table[pixel[2]]));
    }
    const double sigma = std::max(3.5, 0.006 * std::min(W, H));
    // The blur runs on a canvas where sigma is about 2 pixels: a 4000 x 3000 frame has sigma 18
    // and a 444 x 333 canvas.
    const double scale = std::min(1.0, 2.0 / sigma);
    const int cw = std::max(24, round_even(W * scale));
    const int ch = std::max(24, round_even(H * scale));
    // Measured again from the final canvas size, since rounding and the minimum of 24 change the
    // scale.
    const double s = std::min(double(cw) / W, double(ch) / H);
    const FloatMap canvas_light = resize_map(light, cw, ch, Filter::Box);
    const FloatMap canvas_weights = reduce_weight(weights, cw, ch);
    const double canvas_sigma = std::max(1.0, sigma * s);
    // Dividing by the blurred weights keeps unweighted surroundings from pulling the mean down.
    // Weights go in as 0..255 because blur truncates to whole levels, which would turn fractions
    // into 0.
    const FloatMap base = blur(canvas_light * canvas_weights, canvas_sigma)
        / (blur(canvas_weights * 255.0f, canvas_sigma) / 255.0f).max(0.0001f);

    const Resampler grow(cw, ch, W, H, Filter::Bilinear);
    const float amount = float(strength);
    RgbFrame result = frame;
    result.pixels.detach();
    for (int y0 = 0; y0 < H; y0 += STAGE_STRIP_ROWS) {
        const int y1 = std::min(H, y0 + STAGE_STRIP_ROWS);
        const FloatMap local = grow.rows(base, y0, y1);
        for (int y = y0; y < y1; ++y) {
            std::uint8_t* pixel = result.row(y);
            for (int x = 0; x < W; ++x, pixel += 3) {
                const float l = light(y, x);
                const float detail = l - local(y - y0, x);
                const float size = std::abs(detail);
                // Texture below 2.7, features from 18 and deep shadows are left alone.
                if (size >= 18.0f || l <= 52.0f)
                    continue;
                // Fades the correction in from 2.7 to 11.7, so there is no visible step at the
                // lower limit.
                const float gate = std::clamp((size - 2.7f) / 9.0f, 0.0f, 1.0f);
                // Lightness 120 in surroundings of 130 has detail -10 and gate 0.81, so it rises
                // by 6.2 x 0.81 = 5.0 at full weight and strength.
                const float shift = std::clamp(-0.62f * detail, -7.0f, 7.0f) * gate * weights(y, x) * amount;
                if (shift == 0.0f)
                    continue;
                const Eigen::Vector3f linear(table[pixel[0]], table[pixel[1]], table[pixel[2]]);
                const float Y = luma_of(linear[0], linear[1], linear[2]);
                // One factor on all three linear channels changes the luminance and keeps their
                // proportions.
                const float ratio = luminance(l + shift) / std::max(Y, 0.00001f);
                for (int c = 0; c < 3; ++c)
                    pixel[c] = encode(linear[c] * ratio);
            }
        }
    }
    return result;
}

} // namespace tsm
