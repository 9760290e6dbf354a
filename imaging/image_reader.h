#pragma once

#include <QByteArray>
#include <QImageReader>
#include <QString>

#include <memory>

// Where the main process reads an image itself (not through a sandboxed decode worker), the file's
// extension chooses the decoder, never its content: a vector drawing, an icon or any other format
// whose reader a crafted file could pick is refused.
//
// Thread contract: free functions without state; a reader belongs to the thread that uses it.
namespace tsm {

// Qt's format name for the raster extensions the program shows (JPEG, PNG, TIFF, WebP, BMP), or
// an empty array for any other file.
QByteArray image_format_for(const QString& path);

// A reader of the file bound to that format; nullptr for an unlisted extension.
std::unique_ptr<QImageReader> image_reader_for(const QString& path);

} // namespace tsm
