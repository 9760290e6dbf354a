// glib (under libvips) names a member "signals", which Qt defines as a keyword: libvips first.
#include <vips/vips8>

#include "retouch/retouch_pipeline.h"

#include "retouch/resampler.h"

#include "imaging/codecs.h"
#include "imaging/vips_images.h"

#include <Eigen/LU>

#include <algorithm>
#include <cmath>
#include <cstring>

namespace tsm {

// ---- frames ----

RgbFrame::RgbFrame(int width, int height)
    : width(width), height(height), pixels(qsizetype(width) * height * 3, '\0')
{
}

RgbFrame::RgbFrame(int width, int height, QByteArray pixels)
    : width(width), height(height), pixels(std::move(pixels))
{
    // Needs this->: the parameter of the same name has already been moved from. A 2 x 2 frame must
    // bring exactly 12 bytes.
    if (this->pixels.size() != qsizetype(width) * height * 3)
        throw std::invalid_argument("frame bytes do not match its size");
}

// Copies row by row without bounds checks; the caller must pass a rectangle that lies inside the
// frame.
RgbFrame RgbFrame::crop(int x0, int y0, int x1, int y1) const
{
    RgbFrame part(x1 - x0, y1 - y0);
    for (int y = y0; y < y1; ++y)
        std::memcpy(part.row(y - y0), row(y) + std::size_t(x0) * 3, std::size_t(part.width) * 3);
    return part;
}

// The part must fit inside the frame at (x, y), as nothing is clipped here.
RgbFrame RgbFrame::with_region(int x, int y, const RgbFrame& part) const
{
    RgbFrame result = *this;
    result.pixels.detach();
    for (int row_index = 0; row_index < part.height; ++row_index)
        std::memcpy(result.row(y + row_index) + std::size_t(x) * 3, part.row(row_index), std::size_t(part.width) * 3);
    return result;
}

// Stored as UTF-8, which is what message() decodes.
RetouchError::RetouchError(const QString& message)
    : std::runtime_error(message.toStdString())
{
}

int round_even(double value)
{
    return int(std::nearbyint(value));
}

// ---- colour conversions ----

float srgb_to_linear(float level)
{
    const float s = level / 255.0f;
    // The curve is a straight line near black and a power above it: level 10 is 0.0392 / 12.92 =
    // 0.0030, level 128 about 0.216.
    return s <= 0.04045f ? s / 12.92f : std::pow((s + 0.055f) / 1.055f, 2.4f);
}

const std::array<float, 256>& linear_lut()
{
    // Initialisation of a function-local static is thread-safe, so the first callers may arrive
    // together.
    static const std::array<float, 256> table = [] {
        std::array<float, 256> values {};
        for (int level = 0; level < 256; ++level)
            values[std::size_t(level)] = srgb_to_linear(float(level));
        return values;
    }();
    return table;
}

float linear_to_srgb(float linear)
{
    const float c = std::clamp(linear, 0.0f, 1.0f);
    return c <= 0.0031308f ? 12.92f * c : 1.055f * std::pow(c, 0.41666666666666667f) - 0.055f;
}

namespace {

// Entry i holds the level for linear light (i / 65535) squared. Spacing entries by square root
// puts more of them in the shadows, where the sRGB curve is steepest.
const std::vector<std::uint8_t>& encode_lut()
{
    static const std::vector<std::uint8_t> table = [] {
        std::vector<std::uint8_t> values(ENCODE_STEPS);
        for (int i = 0; i < ENCODE_STEPS; ++i) {
            const float root = float(i) / float(ENCODE_STEPS - 1);
            // The added 0.5 turns the truncating cast below into rounding.
            const float level = 255.0f * linear_to_srgb(root * root) + 0.5f;
            values[std::size_t(i)] = std::uint8_t(std::clamp(level, 0.0f, 255.0f));
        }
        return values;
    }();
    return table;
}

} // namespace

// Clamping keeps the index inside the table: 1.0 lands on the last entry, 65535. Linear 0.25 has
// root 0.5, index 32767 and level 137.
std::uint8_t encode(float linear)
{
    const float v = std::clamp(linear, 0.0f, 1.0f);
    return encode_lut()[std::size_t(std::sqrt(v) * float(ENCODE_STEPS - 1))];
}

FloatPlanes srgb_to_linear(const RgbFrame& frame)
{
    const auto& table = linear_lut();
    FloatPlanes planes;
    for (FloatMap& plane : planes)
        plane.resize(frame.height, frame.width);
    for (int y = 0; y < frame.height; ++y) {
        const std::uint8_t* source = frame.row(y);
        for (int x = 0; x < frame.width; ++x)
            for (int c = 0; c < 3; ++c)
                planes[std::size_t(c)](y, x) = table[source[3 * x + c]];
    }
    return planes;
}

RgbFrame encode(const FloatPlanes& linear)
{
    RgbFrame frame(int(linear[0].cols()), int(linear[0].rows()));
    for (int y = 0; y < frame.height; ++y) {
        std::uint8_t* target = frame.row(y);
        for (int x = 0; x < frame.width; ++x)
            for (int c = 0; c < 3; ++c)
                target[3 * x + c] = encode(linear[std::size_t(c)](y, x));
    }
    return frame;
}

// The cube root gives way to a line below delta cubed, about 0.0089, where its slope would grow
// without bound. Both pieces give 6/29 at the joint.
float lab_f(float t)
{
    constexpr float delta = float(LAB_DELTA);
    return t > delta * delta * delta ? std::cbrt(t) : t / (3.0f * delta * delta) + 4.0f / 29.0f;
}

float lab_f_inv(float u)
{
    constexpr float delta = float(LAB_DELTA);
    // Switches at delta because lab_f maps delta cubed to exactly that value, so each branch
    // undoes its counterpart.
    return u > delta ? u * u * u : 3.0f * delta * delta * (u - 4.0f / 29.0f);
}

namespace {

// Rows of the matrix linear sRGB -> XYZ (D65) and its inverse.
const Eigen::Matrix3f& xyz_from_linear()
{
    static const Eigen::Matrix3f matrix = (Eigen::Matrix3f() << 0.4124564f, 0.3575761f, 0.1804375f, 0.2126729f,
        0.7151522f, 0.072175f, 0.0193339f, 0.119192f, 0.9503041f).finished();
    return matrix;
}

const Eigen::Matrix3f& linear_from_xyz()
{
    // Inverted from the forward matrix, not typed in separately, so that the two conversions stay
    // a matching pair.
    static const Eigen::Matrix3f matrix = xyz_from_linear().inverse();
    return matrix;
}

} // namespace

// L runs 0..100 here, unlike lightness(), which stretches it to 0..255. The rows of the matrix sum
// to LAB_WHITE, so white gives L 100 with a and b about 0.
FloatPlanes rgb_to_lab(const RgbFrame& frame)
{
    const auto& table = linear_lut();
    const Eigen::Matrix3f& m = xyz_from_linear();
    FloatPlanes lab;
    for (FloatMap& plane : lab)
        plane.resize(frame.height, frame.width);
    for (int y = 0; y < frame.height; ++y) {
        const std::uint8_t* source = frame.row(y);
        for (int x = 0; x < frame.width; ++x) {
            const Eigen::Vector3f rgb(table[source[3 * x]], table[source[3 * x + 1]], table[source[3 * x + 2]]);
            const Eigen::Vector3f xyz = m * rgb;
            const float fx = lab_f(xyz[0] / LAB_WHITE[0]);
            const float fy = lab_f(xyz[1] / LAB_WHITE[1]);
            const float fz = lab_f(xyz[2] / LAB_WHITE[2]);
            lab[0](y, x) = 116.0f * fy - 16.0f;
            lab[1](y, x) = 500.0f * (fx - fy);
            lab[2](y, x) = 200.0f * (fy - fz);
        }
    }
    return lab;
}

// Undoes rgb_to_lab step by step. Lab colours outside sRGB are clipped channel by channel in
// encode, which can shift their hue.
RgbFrame lab_to_rgb(const FloatPlanes& lab)
{
    const Eigen::Matrix3f& m = linear_from_xyz();
    RgbFrame frame(int(lab[0].cols()), int(lab[0].rows()));
    for (int y = 0; y < frame.height; ++y) {
        std::uint8_t* target = frame.row(y);
        for (int x = 0; x < frame.width; ++x) {
            const float fy = (lab[0](y, x) + 16.0f) / 116.0f;
            const Eigen::Vector3f xyz(LAB_WHITE[0] * lab_f_inv(fy + lab[1](y, x) / 500.0f), lab_f_inv(fy),
                                      LAB_WHITE[2] * lab_f_inv(fy - lab[2](y, x) / 200.0f));
            const Eigen::Vector3f rgb = m * xyz;
            for (int c = 0; c < 3; ++c)
                target[3 * x + c] = encode(rgb[c]);
        }
    }
    return frame;
}

float lightness(float luminance)
{
    // The factor 2.55 stretches L from 0..100 to 0..255: luminance 0.18 has L 49.5 and gives 126.
    return 2.55f * (116.0f * lab_f(luminance) - 16.0f);
}

float luminance(float lightness)
{
    const float f = (lightness / 2.55f + 16.0f) / 116.0f;
    return lab_f_inv(f);
}

// ---- smoothing ----

namespace {

// The running mean of 2 radius + 1 values along one line (count values `stride` apart), the ends
// repeated; the sums run in double so long lines keep their precision.
void running_mean(const float* in, float* out, int count, std::ptrdiff_t stride, int radius, std::vector<double>& sums)
{
    // Prefix sums make the cost per value independent of the radius.
    const int window = 2 * radius + 1;
    // sums[k] = sum of the extended line's first k values; the line is extended by radius + 1
    // copies of its first value in front and radius copies of its last value behind.
    const int extended = count + 2 * radius + 1;
    sums.assign(std::size_t(extended) + 1, 0.0);
    for (int k = 0; k < extended; ++k) {
        // Maps an extended position back to the line and repeats its ends; the line must hold at
        // least one value.
        const int source = std::clamp(k - radius - 1, 0, count - 1);
        sums[std::size_t(k) + 1] = sums[std::size_t(k)] + double(in[source * stride]);
    }
    // The difference covers source positions i - radius to i + radius. For the last i the upper
    // index is count + 2 radius + 1, the final entry of sums.
    for (int i = 0; i < count; ++i)
        out[i * stride] = float((sums[std::size_t(i) + std::size_t(window) + 1] - sums[std::size_t(i) + 1]) / window);
}

FloatMap box_pass_rows(const FloatMap& map, int radius)
{
    FloatMap result(map.rows(), map.cols());
    std::vector<double> sums;
    for (Eigen::Index y = 0; y < map.rows(); ++y)
        running_mean(map.data() + y * map.cols(), result.data() + y * map.cols(), int(map.cols()), 1, radius, sums);
    return result;
}

} // namespace

FloatMap box_pass(const FloatMap& map, int radius)
{
    FloatMap result(map.rows(), map.cols());
    std::vector<double> sums;
    // Maps are row-major, so stepping by cols() walks down one column.
    for (Eigen::Index x = 0; x < map.cols(); ++x)
        running_mean(map.data() + x, result.data() + x, int(map.rows()), map.cols(), radius, sums);
    return result;
}

// Sigma 3 gives sqrt(37) / 2 = 3.04, so radius 3. Sigma 0 gives exactly 0.5, which rounds to the
// even 0 and makes smooth return its input; negative sigmas count as 0.
int smooth_radius(double sigma)
{
    sigma = std::max(0.0, sigma);
    return round_even(std::sqrt(4.0 * sigma * sigma + 1.0) / 2.0);
}

FloatMap smooth(const FloatMap& map, double sigma)
{
    const int radius = smooth_radius(sigma);
    // Also keeps empty maps away from running_mean, which needs a value to repeat.
    if (radius < 1 || map.size() == 0)
        return map;
    FloatMap result = map;
    // Repeated box means approach a Gaussian, at a cost that does not grow with sigma.
    for (int round = 0; round < 3; ++round)
        result = box_pass_rows(box_pass(result, radius), radius);
    return result;
}

// A weighted local mean. At a mask edge where half the surroundings count, a constant 0.6 gives
// 0.3 / 0.5 = 0.6 and does not darken. Far from any weight the result falls to 0.
FloatMap masked_smooth(const FloatMap& map, const FloatMap& weight, double sigma)
{
    const FloatMap values = smooth(map * weight, sigma);
    const FloatMap weights = smooth(weight, sigma);
    return values / weights.max(0.0001f);
}

// Truncates, so 254.9 becomes 254; callers that want rounding add 0.5 first.
ByteMap to_bytes(const FloatMap& map)
{
    return map.max(0.0f).min(255.0f).cast<std::uint8_t>();
}

FloatMap to_floats(const ByteMap& map)
{
    return map.cast<float>();
}

// Fractions are lost on the way in, so maps on a 0..1 scale must be multiplied up beforehand.
FloatMap blur(const FloatMap& map, double radius)
{
    if (map.size() == 0)
        return map;
    detail::ensure_codecs();
    const ByteMap levels = to_bytes(map);
    const vips::VImage image = detail::image_copy(levels.data(), std::size_t(levels.size()), int(levels.cols()),
                                                  int(levels.rows()), 1, VIPS_FORMAT_UCHAR);
    try {
        // Cast back to 8 bits so the result has one byte per element, as the copy below expects.
        const QByteArray bytes = detail::image_bytes(image.gaussblur(radius).cast(VIPS_FORMAT_UCHAR));
        ByteMap blurred(levels.rows(), levels.cols());
        std::memcpy(blurred.data(), bytes.constData(), std::size_t(std::min<qsizetype>(bytes.size(), blurred.size())));
        return blurred.cast<float>();
    } catch (const vips::VError& error) {
        // Library errors leave as RetouchError, the type whose text is shown to the user.
        throw RetouchError(detail::vips_message(error));
    }
}

// ---- resizes ----

FloatMap resize_map(const FloatMap& map, int width, int height, Filter filter)
{
    const Resampler resampler(int(map.cols()), int(map.rows()), width, height, filter);
    // Bicubic results can overshoot the input's range, and callers have to allow for that.
    return resampler.rows(map, 0, height);
}

ByteMap resize_mask(const ByteMap& mask, int width, int height, Filter filter)
{
    const Resampler resampler(int(mask.cols()), int(mask.rows()), width, height, filter);
    ByteMap result(height, width);
    resampler.resample_bytes(mask.data(), 1, 0, height, result.data());
    return result;
}

RgbFrame reduce_rgb(const RgbFrame& frame, int width, int height)
{
    const Resampler resampler(frame.width, frame.height, width, height, Filter::Box);
    RgbFrame result(width, height);
    // Passes the interleaved pixels with 3 channels; row(0) of the result is a buffer of its own,
    // already at full size.
    resampler.resample_bytes(frame.row(0), 3, 0, height, result.row(0));
    return result;
}

FloatMap reduce_weight(const FloatMap& weights, int width, int height)
{
    // Rounds to the nearest level: weight 0.5 becomes 128 and returns as 0.502. Weights outside
    // 0..1 are clamped.
    const ByteMap packed = to_bytes(weights * 255.0f + 0.5f);
    return to_floats(resize_mask(packed, width, height, Filter::Box)) / 255.0f;
}

namespace {

// One pass of a square rank filter along rows (stride 1) or columns; ends repeated.
template <class Pick>
ByteMap rank_pass(const ByteMap& mask, int radius, bool along_rows, Pick pick)
{
    ByteMap result(mask.rows(), mask.cols());
    const int rows = int(mask.rows());
    const int cols = int(mask.cols());
    for (int y = 0; y < rows; ++y)
        for (int x = 0; x < cols; ++x) {
            // Starts from the pixel itself, so pick must not depend on the order or repetition of
            // values, as holds for max and min.
            std::uint8_t value = mask(y, x);
            for (int d = -radius; d <= radius; ++d) {
                const std::uint8_t other = along_rows ? mask(y, std::clamp(x + d, 0, cols - 1))
                                                      : mask(std::clamp(y + d, 0, rows - 1), x);
                value = pick(value, other);
            }
            result(y, x) = value;
        }
    return result;
}

// The extreme of a square equals the extreme down the columns of the row extremes, so two line
// passes replace a full scan of side x side pixels.
template <class Pick>
ByteMap rank_filter(const ByteMap& mask, int side, Pick pick)
{
    if (mask.size() == 0 || side <= 1)
        return mask;
    // Side 5 gives radius 2. An even side 4 does too and so acts as 5.
    const int radius = side / 2;
    return rank_pass(rank_pass(mask, radius, true, pick), radius, false, pick);
}

} // namespace

// Bright areas grow by side / 2 pixels in each direction.
ByteMap maximum_filter(const ByteMap& mask, int side)
{
    return rank_filter(mask, side, [](std::uint8_t a, std::uint8_t b) { return std::max(a, b); });
}

// Bright areas shrink by side / 2 pixels, but not from the map's border, because edge pixels are
// repeated there.
ByteMap minimum_filter(const ByteMap& mask, int side)
{
    return rank_filter(mask, side, [](std::uint8_t a, std::uint8_t b) { return std::min(a, b); });
}

// ---- statistics ----

double median_of(std::vector<float> values)
{
    if (values.empty())
        return 0.0;
    const std::size_t middle = values.size() / 2;
    // Reorders the values, which is why they are taken by copy.
    std::nth_element(values.begin(), values.begin() + std::ptrdiff_t(middle), values.end());
    const double upper = values[middle];
    if (values.size() % 2 == 1)
        return upper;
    // Everything before middle is now no larger than upper, so the largest of it is the other
    // middle value: 4, 1, 3, 2 gives 2 and 3, median 2.5.
    const double lower = *std::max_element(values.begin(), values.begin() + std::ptrdiff_t(middle));
    return (lower + upper) / 2.0;
}

double quantile_of(std::vector<float> values, double q)
{
    if (values.empty())
        return 0.0;
    // q must lie in 0..1. For 10, 20, 30, 40 and q 0.5 the position is 1.5, halfway between 20 and
    // 30, so the result is 25.
    const double position = q * double(values.size() - 1);
    const std::size_t below = std::size_t(std::floor(position));
    const std::size_t above = std::min(below + 1, values.size() - 1);
    std::nth_element(values.begin(), values.begin() + std::ptrdiff_t(below), values.end());
    const double low = values[below];
    // After nth_element the next sorted value is the smallest of those behind below; at q = 1
    // there is none and low serves for both.
    const double high = above == below ? low : *std::min_element(values.begin() + std::ptrdiff_t(below) + 1, values.end());
    return low + (high - low) * (position - double(below));
}

// ---- masks of a crop ----

SkinMasks crop_masks(const SkinMasks& masks, const Box& box, int width, int height)
{
    // The minimum extent keeps the scales below finite for an empty box.
    const double w = std::max(0.001, box.right - box.left);
    const double h = std::max(0.001, box.bottom - box.top);
    const Box source { box.left, box.top, box.left + w, box.top + h };
    const Resampler resampler(int(masks.skin.cols()), int(masks.skin.rows()), width, height, Filter::Bilinear, source);
    SkinMasks result;
    result.skin.resize(height, width);
    resampler.resample_bytes(masks.skin.data(), 1, 0, height, result.skin.data());
    // A missing face area stays missing, so the crop still tells "no face found" from "no face
    // skin here".
    if (masks.face_area)
        result.face_area = resampler.rows(*masks.face_area, 0, height);
    // A box 100 wide on a crop 200 wide has sx 2, so a face edge at 130 with the box starting at
    // 110 moves to 40.
    const double sx = width / w;
    const double sy = height / h;
    // Faces are moved but not clipped: one partly or wholly outside the box keeps coordinates
    // beyond the crop, even negative ones.
    for (const Box& face : masks.faces)
        result.faces.push_back({ (face.left - box.left) * sx, (face.top - box.top) * sy, (face.right - box.left) * sx,
                                 (face.bottom - box.top) * sy });
    // Scaled by the horizontal factor alone, as it measures a width.
    result.face_scale = masks.face_scale * width / w;
    return result;
}

} // namespace tsm
