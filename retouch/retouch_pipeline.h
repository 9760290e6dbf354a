#pragma once

#include <QByteArray>
#include <QString>

#include <Eigen/Core>

#include <array>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <vector>

// The image processing of the batch retouch tool: the records of a run, the colour conversions
// and filters the skin stages share, and the final colour stages (brightness, contrast,
// saturation and the .cube table). The skin stages are declared in retouch_stages.h, the object
// that runs them in skin_retoucher.h.
//
// Conventions: a frame is 8-bit RGB, rows from the top, read as sRGB. Maps are row-major Eigen
// arrays (rows = height). Values going back to a frame are clamped and truncated unless a step
// says otherwise; "rounded" means halves to even. No operation writes into what it is given; one
// that changes nothing may hand back its very argument.
//
// Thread contract: every function is free of state and may run on any thread at once; the
// constant tables are built once and only read afterwards.
namespace tsm {

template <class T>
using Plane = Eigen::Array<T, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;
using FloatMap = Plane<float>;
using ByteMap = Plane<std::uint8_t>;
// Three single-precision planes: R, G, B (or L, a, b).
using FloatPlanes = std::array<FloatMap, 3>;

// An 8-bit RGB frame: width x height x 3 bytes without padding. The bytes are shared on copy, so
// an operation that changes nothing returns the same bytes.
struct RgbFrame {
    int width = 0;
    int height = 0;
    QByteArray pixels;

    RgbFrame() = default;
    RgbFrame(int width, int height); // zero-filled
    RgbFrame(int width, int height, QByteArray pixels);

    bool empty() const { return width <= 0 || height <= 0; }
    const std::uint8_t* row(int y) const
    {
        return reinterpret_cast<const std::uint8_t*>(pixels.constData()) + std::size_t(y) * std::size_t(width) * 3;
    }
    std::uint8_t* row(int y) { return reinterpret_cast<std::uint8_t*>(pixels.data()) + std::size_t(y) * std::size_t(width) * 3; }
    // Columns [x0, x1) and rows [y0, y1), copied.
    RgbFrame crop(int x0, int y0, int x1, int y1) const;
    // Writes `part` with its top left corner at (x, y) into a copy of this frame.
    RgbFrame with_region(int x, int y, const RgbFrame& part) const;
};

// A failure of the pipeline whose text reaches the user as it is (fixed Russian texts).
class RetouchError : public std::runtime_error {
public:
    explicit RetouchError(const QString& message);
    QString message() const { return QString::fromUtf8(what()); }
};

// ---- records ----

// The parameters of one run; each stage clamps what it reads.
struct RetouchSettings {
    double tone_strength = 0.5;
    double matte_strength = 0.0;
    double dodge_burn = 0.0;
    bool neural_retouch = true;
    double neural_strength = 0.5;
    double brightness = 0.0;
    double contrast = 0.0;
    double saturation = 0.0;
    QString lut_path;
    double lut_strength = 1.0;
};

// (left, top, right, bottom); the right and bottom edges are excluded.
struct Box {
    double left = 0;
    double top = 0;
    double right = 0;
    double bottom = 0;
};

// The masks of one frame; they depend on its pixels alone.
struct SkinMasks {
    ByteMap skin;                       // 0 no skin .. 255 certain skin, frame size
    std::optional<FloatMap> face_area;  // 0..1 parsed face skin; none when no face was detected
    double face_scale = 0;              // typical face width in pixels
    std::vector<Box> faces;             // parsed faces in frame pixels
};

// A parsed .cube table: for each node its R, G, B output, red index fastest, then green, blue.
struct CubeLut {
    int size = 0;
    std::vector<float> table;
    std::array<double, 3> domain_min { 0, 0, 0 };
    std::array<double, 3> domain_max { 1, 1, 1 };
};

// ---- constants ----

inline constexpr std::array<float, 3> LUMA { 0.2126729f, 0.7151522f, 0.072175f };
inline constexpr std::array<float, 3> LAB_WHITE { 0.95047f, 1.0f, 1.08883f };
inline constexpr double LAB_DELTA = 6.0 / 29.0;
inline constexpr float DENSITY_FLOOR = 0.000001f;
inline constexpr int ENCODE_STEPS = 65536;
// The least and most nodes per axis the 3D lookup takes.
inline constexpr int MAX_LUT_NODES = 65;
// What a .cube file may hold before anything of it is read or allocated.
inline constexpr qint64 MAX_CUBE_FILE_BYTES = 64ll * 1024 * 1024;
inline constexpr qint64 MAX_CUBE_VALUES = 256ll * 256 * 256 * 3;

inline const char* const CUBE_ONE_DIMENSIONAL = "одномерные таблицы .cube не поддерживаются";
inline const char* const CUBE_INCOMPLETE = "файл .cube неполный или без LUT_3D_SIZE";

// ---- final colour stages ----

// Brightness, contrast and saturation, each -1..1, in that order; three zeros return the frame.
RgbFrame adjust_colour(const RgbFrame& frame, double brightness, double contrast, double saturation);
// Throws RetouchError: the two fixed texts, a line that is not a number, a damaged DOMAIN line,
// a table or file beyond the caps, or the file system's failure.
CubeLut load_cube_lut(const QString& path);
// The table at strength 0..1; throws RetouchError for a table beyond MAX_LUT_NODES.
RgbFrame apply_lut(const RgbFrame& frame, const CubeLut& table, double strength);
// Whole-frame masks carried onto a crop: `box` in mask pixels (fractional edges allowed), the
// crop's size `width` x `height`.
SkinMasks crop_masks(const SkinMasks& masks, const Box& box, int width, int height);

// ---- building blocks of the stages ----

enum class Filter { Nearest, Box, Bilinear, Bicubic };

// 8-bit level to linear light, and the formula behind it for levels on the 0..255 scale.
const std::array<float, 256>& linear_lut();
float srgb_to_linear(float level);
// Linear light to encoded sRGB on 0..1.
float linear_to_srgb(float linear);
// Linear light to an 8-bit level through the square-root-indexed table.
std::uint8_t encode(float linear);
FloatPlanes srgb_to_linear(const RgbFrame& frame);
RgbFrame encode(const FloatPlanes& linear);

float lab_f(float t);
float lab_f_inv(float u);
FloatPlanes rgb_to_lab(const RgbFrame& frame);
RgbFrame lab_to_rgb(const FloatPlanes& lab);
// Luminance Y to CIE lightness stretched to 0..255, and back.
float lightness(float luminance);
float luminance(float lightness);
inline float luma_of(float r, float g, float b) { return LUMA[0] * r + LUMA[1] * g + LUMA[2] * b; }

// Every element the mean of the 2 radius + 1 elements of its column centred on it, ends repeated.
FloatMap box_pass(const FloatMap& map, int radius);
// The box radius of a sigma: sqrt(4 sigma^2 + 1) / 2, rounded.
int smooth_radius(double sigma);
// Three rounds of box passes down the columns and along the rows; below radius 1 a copy.
FloatMap smooth(const FloatMap& map, double sigma);
// smooth(map x weight) / max(smooth(weight), 0.0001).
FloatMap masked_smooth(const FloatMap& map, const FloatMap& weight, double sigma);
// Clamped and truncated to 8 bits, Gaussian-blurred by the codec library with that standard
// deviation (the result rounded to levels), back as single precision.
FloatMap blur(const FloatMap& map, double radius);
// Resampled to width x height; shrinking widens the filter's reach by the factor, box is the
// exact area average. Not clamped.
FloatMap resize_map(const FloatMap& map, int width, int height, Filter filter);
// An 8-bit map resampled the same way, rounded and clamped.
ByteMap resize_mask(const ByteMap& mask, int width, int height, Filter filter);
// The frame reduced by area average, all three channels in one 8-bit pass.
RgbFrame reduce_rgb(const RgbFrame& frame, int width, int height);
// Weights packed to 8 bits, reduced by area average, back to 0..1.
FloatMap reduce_weight(const FloatMap& weights, int width, int height);
// A square maximum or minimum filter of odd side, edge pixels repeated beyond the edges.
ByteMap maximum_filter(const ByteMap& mask, int side);
ByteMap minimum_filter(const ByteMap& mask, int side);
// Clamped to 0..255 and truncated.
ByteMap to_bytes(const FloatMap& map);
FloatMap to_floats(const ByteMap& map);
// The median (mean of the two middle values for an even count) and the quantile q with linear
// interpolation between sorted values; both 0 for no values.
double median_of(std::vector<float> values);
double quantile_of(std::vector<float> values, double q);
// Halves to even, as every rounded size of the pipeline.
int round_even(double value);

} // namespace tsm
