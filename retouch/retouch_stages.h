#pragma once

#include "retouch/retouch_pipeline.h"

// The skin stages of the retouch pipeline, each behind one slider: shine removal (matte), skin
// tone evening (a pigment correction, then a chroma pull in CIE Lab) and dodge and burn. Each takes
// the frame of the skin region with its weight map (skin mask / 255, region size) and returns a new
// frame of the same size; pixels of weight 0 keep their levels. Radii follow the face scale (a
// typical face width in pixels), so a portrait and a full-length shot are treated alike.
//
// Thread contract: free functions without state; any thread.
namespace tsm {

// Densities of melanin, haemoglobin and neutral shading (columns of the basis).
inline constexpr std::array<float, 3> MELANIN { 0.4143f, 0.357f, 0.8372f };
inline constexpr std::array<float, 3> HEMOGLOBIN { 0.2988f, 0.6838f, 0.6657f };
inline constexpr float LUMA_SHARE = 0.2f;
inline constexpr float ZONAL_SHARE = 0.7f;

inline constexpr float MATTE_RADIUS = 0.35f;
inline constexpr float MATTE_DETAIL = 0.03f;
inline constexpr float MATTE_CEILING = 0.75f;
inline constexpr float MATTE_FLOOR = 0.45f;

// Rows of the strips in which stages touch the full-resolution region.
inline constexpr int STAGE_STRIP_ROWS = 256;

using BoolMap = Plane<bool>;

// Evens colour blotches of skin in a pigment model; `face_weight` is the region's face-area map
// (or null), `faces` the face boxes in region pixels.
RgbFrame even_skin_tone(const RgbFrame& frame, const FloatMap& weights, double strength, double face_scale,
                        const FloatMap* face_weight = nullptr, const std::vector<Box>& faces = {});
// Draws a* and b* of skin towards their local skin average, with a small warm shift; L* stays.
RgbFrame lab_skin_tone_smooth(const RgbFrame& frame, const FloatMap& weights, double strength, double face_scale);
// Takes specular shine off skin: at most 55 % of a pixel's light.
RgbFrame matte_skin(const RgbFrame& frame, const FloatMap& weights, double strength, double face_scale);
// Evens small local lightness differences of skin; the strength is applied as given.
RgbFrame dodge_burn(const RgbFrame& frame, const FloatMap& weights, double strength);

// Pigment amounts (melanin, haemoglobin, shading) of every pixel.
FloatPlanes pigments(const RgbFrame& frame);
// The mid-scale variation of melanin and haemoglobin to take off: the band between a fine and a
// coarse masked smoothing, haemoglobin's broad excess over its median added, bounded softly.
std::array<FloatMap, 2> tone_residual(const FloatPlanes& amounts, const FloatMap& weight, const BoolMap& confident,
                                      double fine_sigma, double base_sigma);
// The reduced canvas on which a face spans about `face_pixels`: (width, height) and the scale s.
struct StageCanvas {
    int width = 0;
    int height = 0;
    double scale = 1;
};
StageCanvas stage_canvas(int width, int height, double face_scale, double face_pixels);

} // namespace tsm
