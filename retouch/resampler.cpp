/*
 * Resamples by splitting the work into a horizontal and a vertical pass, each driven by a table of
 * weights made once in the constructor. For a requested range of output rows, rows_read first
 * finds the input rows that the vertical weights touch. The horizontal pass turns just those rows
 * into a float strip, and the vertical pass sums strip rows into the output. Both passes must be
 * given the same first input row, because the strip starts there and not at row 0.
 */
#include "retouch/resampler.h"

#include <algorithm>
#include <cmath>

namespace tsm {

namespace {

// Half the filter's width in source pixels before widening. axis() asks for it only in its
// bilinear and bicubic branch; nearest and box find their pixels directly.
double filter_support(Filter filter)
{
    switch (filter) {
    case Filter::Bilinear:
        return 1.0;
    case Filter::Bicubic:
        return 2.0;
    default:
        return 0.5;
    }
}

double filter_weight(Filter filter, double x)
{
    // Both kernels are symmetric, so one side is enough.
    x = std::abs(x);
    if (filter == Filter::Bilinear)
        return x < 1.0 ? 1.0 - x : 0.0;
    // Bicubic convolution with a = -0.5.
    constexpr double a = -0.5;
    // The inner piece gives 1 at x = 0 and 0 at x = 1, where the outer piece takes over. The outer
    // one is negative in between, about -0.06 at x = 1.5, so bicubic results can leave the range
    // of the input.
    if (x < 1.0)
        return ((a + 2.0) * x - (a + 3.0)) * x * x + 1.0;
    if (x < 2.0)
        return (((x - 5.0) * x + 8.0) * x - 4.0) * a;
    return 0.0;
}

} // namespace

// Builds the weights of one axis; start and extent give the source interval in input pixels and
// may be fractional. The weights of each output are normalised, so a flat area keeps its level
// even where the image edge cuts the filter off.
Resampler::Axis Resampler::axis(int in_size, int out_size, Filter filter, double start, double extent)
{
    Axis result;
    const double scale = extent / out_size;
    // Shrinking stretches the kernel, enlarging leaves it at its natural width. From 4 pixels to 2
    // the scale is 2, so a bilinear filter reaches 2 pixels each way.
    const double reach = std::max(scale, 1.0);
    std::vector<std::vector<float>> taps(static_cast<std::size_t>(out_size));
    result.first.resize(std::size_t(out_size));
    for (int i = 0; i < out_size; ++i) {
        // Pixel centres lie at half positions: from 4 pixels to 2 the centres are 1 and 3.
        const double centre = start + (i + 0.5) * scale;
        std::vector<float>& weights = taps[std::size_t(i)];
        int first = 0;
        if (filter == Filter::Nearest) {
            first = std::clamp(int(std::floor(centre)), 0, in_size - 1);
            weights = { 1.0f };
        } else if (filter == Filter::Box) {
            // The share of each source pixel inside [a, b).
            const double a = std::clamp(start + i * scale, 0.0, double(in_size));
            const double b = std::clamp(start + (i + 1) * scale, 0.0, double(in_size));
            first = std::clamp(int(std::floor(a)), 0, in_size - 1);
            // At least one tap is kept even for an empty interval. From 3 pixels to 2, output 0
            // covers [0, 1.5) and gets the shares 1 and 0.5, normalised to 2/3 and 1/3.
            const int last = std::clamp(int(std::ceil(b)), first + 1, in_size);
            for (int j = first; j < last; ++j)
                weights.push_back(float(std::max(0.0, std::min(b, j + 1.0) - std::max(a, double(j)))));
        } else {
            const double support = filter_support(filter) * reach;
            first = std::max(int(centre - support + 0.5), 0);
            const int last = std::min(int(centre + support + 0.5), in_size);
            for (int j = first; j < last; ++j)
                weights.push_back(float(filter_weight(filter, (j - centre + 0.5) / reach)));
        }
        double total = 0.0;
        for (float w : weights)
            total += w;
        if (total <= 0.0) { // an interval that lies past the edge: its nearest pixel
            first = std::clamp(int(std::floor(centre)), 0, in_size - 1);
            weights = { 1.0f };
            total = 1.0;
        }
        for (float& w : weights)
            w = float(w / total);
        result.first[std::size_t(i)] = first;
        result.taps = std::max(result.taps, int(weights.size()));
    }
    // The widest tap count is known only now, so the lists are packed in a second loop into rows
    // of equal stride. Shorter rows keep zeros at their end, and count stops the passes before
    // them.
    result.count.resize(std::size_t(out_size));
    result.weights.assign(std::size_t(out_size) * std::size_t(result.taps), 0.0f);
    for (int i = 0; i < out_size; ++i) {
        const auto& weights = taps[std::size_t(i)];
        result.count[std::size_t(i)] = int(weights.size());
        std::copy(weights.begin(), weights.end(), result.weights.begin() + std::ptrdiff_t(i) * result.taps);
    }
    return result;
}

Resampler::Resampler(int in_width, int in_height, int out_width, int out_height, Filter filter, std::optional<Box> source)
    : in_width_(in_width), in_height_(in_height)
{
    if (in_width < 1 || in_height < 1 || out_width < 1 || out_height < 1)
        throw std::invalid_argument("resampling needs non-empty sizes");
    // Without a source box the whole input is mapped onto the output.
    const Box box = source.value_or(Box { 0, 0, double(in_width), double(in_height) });
    horizontal_ = axis(in_width, out_width, filter, box.left, box.right - box.left);
    vertical_ = axis(in_height, out_height, filter, box.top, box.bottom - box.top);
}

template <class Sample>
std::vector<float> Resampler::horizontal(const Sample* in, int channels, int row0, int row1) const
{
    const int width = out_width();
    // Row 0 of the strip is input row row0, which vertical() has to subtract again.
    std::vector<float> strip(std::size_t(row1 - row0) * std::size_t(width) * std::size_t(channels));
    for (int y = row0; y < row1; ++y) {
        const Sample* source = in + std::size_t(y) * std::size_t(in_width_) * std::size_t(channels);
        float* target = strip.data() + std::size_t(y - row0) * std::size_t(width) * std::size_t(channels);
        for (int x = 0; x < width; ++x) {
            const float* weights = horizontal_.weights.data() + std::size_t(x) * std::size_t(horizontal_.taps);
            const int first = horizontal_.first[std::size_t(x)];
            const int count = horizontal_.count[std::size_t(x)];
            for (int c = 0; c < channels; ++c) {
                float sum = 0.0f;
                for (int k = 0; k < count; ++k)
                    sum += weights[k] * float(source[std::size_t(first + k) * std::size_t(channels) + std::size_t(c)]);
                target[std::size_t(x) * std::size_t(channels) + std::size_t(c)] = sum;
            }
        }
    }
    return strip;
}

// The strip must hold every input row that the taps of [y0, y1) name. Whole rows are added one
// after another, so channels need no separate handling here.
std::vector<float> Resampler::vertical(const std::vector<float>& strip, int channels, int row0, int y0, int y1) const
{
    const std::size_t line = std::size_t(out_width()) * std::size_t(channels);
    std::vector<float> result(std::size_t(y1 - y0) * line, 0.0f);
    for (int y = y0; y < y1; ++y) {
        const float* weights = vertical_.weights.data() + std::size_t(y) * std::size_t(vertical_.taps);
        const int first = vertical_.first[std::size_t(y)];
        float* target = result.data() + std::size_t(y - y0) * line;
        for (int k = 0; k < vertical_.count[std::size_t(y)]; ++k) {
            const float* source = strip.data() + std::size_t(first + k - row0) * line;
            for (std::size_t i = 0; i < line; ++i)
                target[i] += weights[k] * source[i];
        }
    }
    return result;
}

namespace {

// The input rows that output rows [y0, y1) read.
std::pair<int, int> rows_read(const Resampler::Axis& axis, int y0, int y1)
{
    // Reads the entry of y0 straight away, so the range must not be empty; both callers return
    // earlier in that case. For a box filter from 6 rows to 3, output rows [1, 3) give input rows
    // [2, 6).
    int low = axis.first[std::size_t(y0)];
    int high = low;
    for (int y = y0; y < y1; ++y) {
        low = std::min(low, axis.first[std::size_t(y)]);
        high = std::max(high, axis.first[std::size_t(y)] + axis.count[std::size_t(y)]);
    }
    return { low, high };
}

} // namespace

FloatMap Resampler::rows(const FloatMap& map, int y0, int y1) const
{
    if (map.cols() != in_width_ || map.rows() != in_height_)
        throw std::invalid_argument("map size differs from the resampler's");
    FloatMap result(y1 - y0, out_width());
    if (y1 <= y0)
        return result;
    const auto [row0, row1] = rows_read(vertical_, y0, y1);
    const std::vector<float> values = vertical(horizontal(map.data(), 1, row0, row1), 1, row0, y0, y1);
    std::copy(values.begin(), values.end(), result.data());
    return result;
}

void Resampler::resample_bytes(const std::uint8_t* in, int channels, int y0, int y1, std::uint8_t* out) const
{
    if (y1 <= y0)
        return;
    const auto [row0, row1] = rows_read(vertical_, y0, y1);
    const std::vector<float> values = vertical(horizontal(in, channels, row0, row1), channels, row0, y0, y1);
    // Adding a half before the floor rounds halves up, so 127.5 becomes 128. The clamp catches
    // bicubic overshoot before the cast to a byte.
    for (std::size_t i = 0; i < values.size(); ++i)
        out[i] = std::uint8_t(std::clamp(std::floor(values[i] + 0.5f), 0.0f, 255.0f));
}

} // namespace tsm
