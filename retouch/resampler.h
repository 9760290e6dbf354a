#pragma once

#include "retouch/retouch_pipeline.h"

#include <optional>
#include <vector>

// Separable resampling of maps and 8-bit images with the filters of the retouch pipeline. Each
// output pixel weighs the source pixels around its centre; shrinking widens the filter's reach by
// the reduction factor (so nothing aliases), and the box filter is the exact area average. A
// source box with fractional edges resamples just that part of the input.
//
// Output rows can be made a strip at a time, so a full-size map is never held whole.
// Thread contract: immutable after construction; any thread.
namespace tsm {

class Resampler {
public:
    Resampler(int in_width, int in_height, int out_width, int out_height, Filter filter,
              std::optional<Box> source = std::nullopt);

    // Rows [y0, y1) of the resampled single-precision map, not clamped.
    FloatMap rows(const FloatMap& map, int y0, int y1) const;
    // Rows [y0, y1) of the resampled interleaved 8-bit image, rounded and clamped, into `out`
    // (out width x (y1 - y0) x channels bytes).
    void resample_bytes(const std::uint8_t* in, int channels, int y0, int y1, std::uint8_t* out) const;

    int out_width() const { return int(horizontal_.first.size()); }
    int out_height() const { return int(vertical_.first.size()); }

    // The taps of one axis: for output i, weights[i * taps ..] apply to inputs first[i] ...
    struct Axis {
        std::vector<int> first;
        std::vector<int> count;
        std::vector<float> weights;
        int taps = 0;
    };
    static Axis axis(int in_size, int out_size, Filter filter, double start, double extent);

private:
    // Horizontal pass of input rows [row0, row1) into out_width x rows x channels floats.
    template <class Sample>
    std::vector<float> horizontal(const Sample* in, int channels, int row0, int row1) const;
    std::vector<float> vertical(const std::vector<float>& strip, int channels, int row0, int y0, int y1) const;

    int in_width_;
    int in_height_;
    Axis horizontal_;
    Axis vertical_;
};

} // namespace tsm
