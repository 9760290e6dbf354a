#pragma once

#include "imaging/imaging.h"

#include <QByteArray>
#include <QString>

#include <optional>

// The raster road: any file the codec library reads (JPEG, PNG, TIFF, WebP; BMP through Qt), and
// JPEG bytes in memory (a burst frame's stored preview, a RAW's JPEG thumbnail at full size).
namespace tsm::detail {

struct Source {
    QString path;             // a file, or empty for bytes
    const QByteArray* bytes;  // JPEG bytes in memory (kept alive by the caller), or null
};

// Decodes and finishes the source. With `scaled`, a bound and a JPEG, the JPEG decoder reduces
// while reading (DCT scaling).
PixelImage decode_raster(const MediaValue& media, const Source& source, std::optional<int> bound, bool scaled,
    bool sharpen);
// A burst frame's stored preview JPEG, after checking that its roll still has the frames it had.
PixelImage decode_burst_frame(const BurstFrame& frame, int max_size);

} // namespace tsm::detail
