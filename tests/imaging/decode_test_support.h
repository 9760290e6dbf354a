#pragma once

#include "imaging/imaging.h"

#include <QImage>
#include <QString>

// Helpers of the decoder tests: the preview bridge from the build tree, frames as images.
namespace tsm::test {

// Points the preview bridge at build/_native; call before the first RAW decode of the process.
void use_built_preview_bridge();

QImage frame_image(const PixelImage& frame);
// Mean absolute difference per RGB sample of two equally sized images.
double mean_difference(const QImage& a, const QImage& b);

} // namespace tsm::test
