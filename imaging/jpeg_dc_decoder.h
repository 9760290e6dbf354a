#pragma once

#include <QByteArray>

#include <cstddef>
#include <optional>

// A baseline JPEG at one eighth of its size, from the DC coefficients alone: each 8 x 8 block
// becomes one pixel. The JPEG library's 1/8 decode still decodes every AC coefficient in full; this
// decoder only skips over them, a table step at a time, which is what the grid card of a
// camera-sized JPEG spends nearly all its time on.
//
// Only the common case is taken: 8-bit baseline Huffman, one interleaved scan of one (grey) or
// three (YCbCr) components with integral sampling factors, with or without restart markers.
// Anything else, and any data that is damaged, truncated or out of bounds, gives nothing, and the
// caller decodes the file the ordinary way (which then reports the error). The file is hostile
// input: every read is bounds-checked.
//
// Thread contract: a free function of its arguments, safe on any thread. Each thread keeps its
// working memory (about the scan's size plus 8 bytes a block, camera-sized files only) between calls.
namespace tsm::detail {

struct DcImage {
    int width = 0; // ceil(stored width / 8), as the JPEG library's 1/8 scale gives
    int height = 0; // ceil(stored height / 8)
    int bands = 0; // 1 (grey) or 3 (RGB)
    QByteArray pixels; // width * height * bands bytes, rows packed
};

// Walkers stepping side by side through the scan (one is a plain sequential decode); the result is
// the same for any number. Three measured a few percent faster than two, four slower (their state
// no longer fits in registers).
constexpr int JPEG_DC_LANES = 3;

std::optional<DcImage> decode_jpeg_dc(const unsigned char* data, std::size_t size, int lanes = JPEG_DC_LANES);

} // namespace tsm::detail
