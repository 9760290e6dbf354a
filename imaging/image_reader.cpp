/*
 * Maps a path's extension to a Qt format name and builds a reader fixed to that format, so an
 * unlisted extension stops before any reader exists.
 */
#include "imaging/image_reader.h"

#include <QFileInfo>
#include <QHash>

namespace tsm {

QByteArray image_format_for(const QString& path)
{
    static const QHash<QString, QByteArray> formats {
        { QStringLiteral("jpg"), "jpeg" },
        { QStringLiteral("jpeg"), "jpeg" },
        { QStringLiteral("jpe"), "jpeg" },
        { QStringLiteral("png"), "png" },
        { QStringLiteral("tif"), "tiff" },
        { QStringLiteral("tiff"), "tiff" },
        { QStringLiteral("webp"), "webp" },
        { QStringLiteral("bmp"), "bmp" },
    };
    // Only the text after the last dot counts, in any case: "a.png.JPG" gives "jpeg".
    return formats.value(QFileInfo(path).suffix().toLower());
}

std::unique_ptr<QImageReader> image_reader_for(const QString& path)
{
    const QByteArray format = image_format_for(path);
    // An empty format must not reach QImageReader, which would take it as leave to detect one.
    if (format.isEmpty())
        return nullptr;
    auto reader = std::make_unique<QImageReader>(path, format);
    // Qt would otherwise try every other reader on content the named one refuses.
    reader->setAutoDetectImageFormat(false);
    reader->setDecideFormatFromContent(false);
    return reader;
}

} // namespace tsm
