// The unsharp mask every preview gets after downscaling.
#include "imaging/imaging.h"

#include <algorithm>
#include <cmath>
#include <vector>

namespace tsm {

namespace {

constexpr int SHARPEN_RADIUS = 3;
constexpr int SHARPEN_TAPS = 2 * SHARPEN_RADIUS + 1;

// Seven inputs spaced `step` apart, weighted.
inline float convolve7(const float* kernel, const float* __restrict in, size_t step)
{
    return kernel[0] * in[0] + kernel[1] * in[step] + kernel[2] * in[2 * step] + kernel[3] * in[3 * step]
        + kernel[4] * in[4 * step] + kernel[5] * in[5 * step] + kernel[6] * in[6 * step];
}

inline float convolve7_rows(const float* kernel, const float* const* rows, size_t j)
{
    return kernel[0] * rows[0][j] + kernel[1] * rows[1][j] + kernel[2] * rows[2][j] + kernel[3] * rows[3][j]
        + kernel[4] * rows[4][j] + kernel[5] * rows[5][j] + kernel[6] * rows[6][j];
}

} // namespace

// Twice as wide on processors with AVX2, chosen when the program loads. Without FMA the sums
// round as in the default build, so every level comes out the same.
#if defined(__x86_64__) && defined(__linux__)
__attribute__((target_clones("avx2", "default")))
#endif
void sharpen_rgba(uchar* pixels, int width, int height, qsizetype stride)
{
    constexpr double sigma = 0.7;
    constexpr float strength = 1.10f;  // 110 %
    constexpr int threshold = 3;
    if (width <= 0 || height <= 0)
        return;
    float kernel[SHARPEN_TAPS];
    float sum = 0;
    for (int i = -SHARPEN_RADIUS; i <= SHARPEN_RADIUS; ++i)
        sum += kernel[i + SHARPEN_RADIUS] = float(std::exp(-(i * i) / (2 * sigma * sigma)));
    for (float& weight : kernel)
        weight /= sum;
    // Separable Gaussian with edges repeated, on the three colour planes only: alpha stays as it
    // is. A ring of rows blurred across (row y in slot y % SHARPEN_TAPS, each blurred before it is
    // sharpened, its planes side by side), and flat loops over a plane's samples that the compiler
    // vectorises. Each level is summed in the same order as over the interleaved row.
    constexpr int CHANNELS = 3;
    const size_t plane = size_t(width);
    const size_t planes = plane * CHANNELS;
    std::vector<float> ring(planes * SHARPEN_TAPS);
    std::vector<float> padded(plane + 2 * SHARPEN_RADIUS);
    const auto blur_across = [&](int y) {
        const uchar* __restrict row = pixels + y * stride;
        float* __restrict blurred_row = ring.data() + planes * (y % SHARPEN_TAPS);
        for (int c = 0; c < CHANNELS; ++c) {
            float* __restrict pad = padded.data();
            for (int i = 0; i < SHARPEN_RADIUS; ++i) {
                pad[i] = row[c];
                pad[SHARPEN_RADIUS + plane + i] = row[(plane - 1) * 4 + c];
            }
            for (size_t x = 0; x < plane; ++x)
                pad[SHARPEN_RADIUS + x] = row[x * 4 + c];
            float* __restrict out = blurred_row + plane * c;
            for (size_t x = 0; x < plane; ++x)
                out[x] = convolve7(kernel, pad + x, 1);
        }
    };
    for (int y = 0; y < std::min(SHARPEN_RADIUS, height); ++y)
        blur_across(y);
    std::vector<int> levels(planes);
    for (int y = 0; y < height; ++y) {
        if (y + SHARPEN_RADIUS < height)
            blur_across(y + SHARPEN_RADIUS);
        const float* rows[SHARPEN_TAPS];
        for (int k = 0; k < SHARPEN_TAPS; ++k)
            rows[k] = ring.data() + planes * (std::clamp(y + k - SHARPEN_RADIUS, 0, height - 1) % SHARPEN_TAPS);
        int* __restrict blurred = levels.data();
        for (size_t j = 0; j < planes; ++j)
            blurred[j] = int(convolve7_rows(kernel, rows, j) + 0.5f);
        uchar* __restrict row = pixels + y * stride;
        for (int c = 0; c < CHANNELS; ++c) {
            const int* __restrict level = blurred + plane * c;
            for (size_t x = 0; x < plane; ++x) {
                const int source = row[x * 4 + c];
                const int difference = source - level[x];
                const int sharpened = std::clamp(source + int(float(difference) * strength), 0, 255);
                row[x * 4 + c] = uchar(difference >= threshold || difference <= -threshold ? sharpened : source);
            }
        }
    }
}

} // namespace tsm
