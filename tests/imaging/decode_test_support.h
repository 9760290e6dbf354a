#pragma once

#include "imaging/imaging.h"

#include <QByteArray>
#include <QImage>
#include <QString>

#include <array>

// Helpers of the decoder tests: the preview bridge from the build tree, frames as images.
namespace tsm::test {

// Points the preview bridge at build/_native; call before the first RAW decode of the process.
void use_built_preview_bridge();

QImage frame_image(const PixelImage& frame);
// Mean absolute difference per RGB sample of two equally sized images.
double mean_difference(const QImage& a, const QImage& b);

// An uncompressed TIFF of 16-bit RGB samples, all of one colour. As a DNG it is linear raw data
// without any preview, which LibRaw must develop. With `claimed_height` above `height` the header
// claims more rows than the file holds, as a damaged or hostile file may.
QByteArray rgb16_tiff(int width, int height, std::array<quint16, 3> colour, bool dng, int claimed_height = 0);

} // namespace tsm::test
