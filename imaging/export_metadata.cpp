// What a JPEG written from a photo's decoded pixels carries: its EXIF without orientation, and the
// built-in sRGB profile when the source had one.
#include "imaging/imaging.h"

#include "imaging/codecs.h"
#include "imaging/raw_road.h"

#include <QFile>
#include <exiv2/exiv2.hpp>

namespace tsm {

namespace {

ExportMetadata export_metadata_of(Exiv2::Image& image);

} // namespace

ExportMetadata read_export_metadata(const QString& path)
{
    try {
        detail::ensure_codecs();
        if (is_raw(path)) {
            const std::optional<QByteArray> jpeg = detail::raw_thumbnail_jpeg(path);
            if (!jpeg)
                return {};
            auto image = Exiv2::ImageFactory::open(reinterpret_cast<const Exiv2::byte*>(jpeg->constData()), long(jpeg->size()));
            return export_metadata_of(*image);
        }
        auto image = Exiv2::ImageFactory::open(QFile::encodeName(path).toStdString());
        return export_metadata_of(*image);
    } catch (const std::exception&) {
        return {};
    }
}

namespace {

ExportMetadata export_metadata_of(Exiv2::Image& image)
{
    image.readMetadata();
    ExportMetadata metadata;
    const Exiv2::DataBuf* icc = image.iccProfile();
    if (image.iccProfileDefined() && icc && icc->size_ > 0)
        metadata.icc = srgb_icc_profile();
    Exiv2::ExifData exif = image.exifData();
    // The pixels are written upright, and the source's own profile never travels on.
    for (const char* key : {"Exif.Image.Orientation", "Exif.Image.InterColorProfile"}) {
        const auto found = exif.findKey(Exiv2::ExifKey(key));
        if (found != exif.end())
            exif.erase(found);
    }
    if (exif.empty())
        return metadata;
    Exiv2::Blob blob;
    Exiv2::ExifParser::encode(blob, Exiv2::littleEndian, exif);
    if (!blob.empty())
        metadata.exif = QByteArray("Exif\0\0", 6) + QByteArray(reinterpret_cast<const char*>(blob.data()), qsizetype(blob.size()));
    return metadata;
}

} // namespace

} // namespace tsm
