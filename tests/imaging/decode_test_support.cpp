/*
 * Supplies the decoder tests with synthetic TIFF or DNG bytes, and turns decoded frames into
 * images that can be compared by mean difference. The byte builder first fixes the size of each
 * part, then derives offsets from those sizes, and finally joins the parts in the same order.
 * Sizing and writing therefore have to change together. Small helpers turn values into
 * little-endian field bytes for it.
 */
#include "tests/imaging/decode_test_support.h"

#include "imaging/raw_previews.h"
#include "tests/support/fixtures.h"

#include <QDir>
#include <QtEndian>

#include <cmath>
#include <map>
#include <vector>

namespace tsm::test {

void use_built_preview_bridge()
{
    set_native_directory(QDir(build_dir()).filePath("_native"));
}

QImage frame_image(const PixelImage& frame)
{
    // This QImage constructor only wraps the frame's memory, so copy() is what lets the result
    // outlive the frame. The explicit stride means rows must be packed at four bytes per pixel,
    // with no padding.
    return QImage(reinterpret_cast<const uchar*>(frame.pixels.constData()), frame.width, frame.height,
        qsizetype(frame.width) * 4, QImage::Format_RGBA8888)
        .copy();
}

double mean_difference(const QImage& a, const QImage& b)
{
    // Converting both sides to RGB888 drops alpha and gives the same three bytes per pixel
    // whatever the source formats. Rows may still be padded, so they are read through
    // constScanLine.
    const QImage left = a.convertToFormat(QImage::Format_RGB888);
    const QImage right = b.convertToFormat(QImage::Format_RGB888);
    // Samples differ by at most 255, so 1e9 exceeds any real result and a size mismatch fails any
    // sensible upper limit.
    if (left.size() != right.size())
        return 1e9;
    double total = 0;
    for (int y = 0; y < left.height(); ++y) {
        const uchar* l = left.constScanLine(y);
        const uchar* r = right.constScanLine(y);
        for (int x = 0; x < left.width() * 3; ++x)
            total += std::abs(int(l[x]) - int(r[x]));
    }
    // Two 2x1 images that differ by 6 in a single sample give 6 / (2 * 1 * 3) = 1.0.
    return total / (double(left.width()) * left.height() * 3);
}

namespace {

// One IFD entry: field type (1 byte, 2 ASCII, 3 short, 4 long, 5 rational, 10 signed rational),
// value count and the value bytes, little-endian.
struct TiffField {
    quint16 type;
    quint32 count;
    QByteArray bytes;
};

// The element type decides how many bytes each value takes, so callers name it explicitly: 258 as
// quint16 becomes 02 01, as quint32 02 01 00 00.
template <class T>
QByteArray little_endian(std::initializer_list<T> values)
{
    QByteArray bytes;
    for (T value : values) {
        T le = qToLittleEndian(value);
        bytes.append(reinterpret_cast<const char*>(&le), sizeof le);
    }
    return bytes;
}

TiffField shorts(std::initializer_list<quint16> values) { return {3, quint32(values.size()), little_endian(values)}; }
TiffField longs(std::initializer_list<quint32> values) { return {4, quint32(values.size()), little_endian(values)}; }
// TIFF counts the terminating NUL as part of an ASCII value, hence the + 1 in both places: a
// seven-letter text has count 8.
TiffField ascii(const char* text) { return {2, quint32(qstrlen(text) + 1), QByteArray(text, qstrlen(text) + 1)}; }
TiffField bytes_of(std::initializer_list<quint8> values) { return {1, quint32(values.size()), little_endian(values)}; }

} // namespace

QByteArray rgb16_tiff(int width, int height, std::array<quint16, 3> colour, bool dng, int claimed_height)
{
    // The header, strip offsets and strip counts follow this larger figure, while the pixels below
    // are written for the real height only.
    const int rows = std::max(height, claimed_height);
    const quint32 row_bytes = quint32(width) * 6;
    // One strip for a small image; strips of 16 rows keep every strip small for a claimed giant.
    const int rows_per_strip = rows <= 1024 ? rows : 16;
    // Rounds up so a partial last strip is counted: 1030 rows in strips of 16 give 65 strips, the
    // last with 6 rows.
    const int strips = (rows + rows_per_strip - 1) / rows_per_strip;
    QByteArray pixels;
    for (int i = 0; i < width * height; ++i)
        pixels += little_endian<quint16>({colour[0], colour[1], colour[2]});

    // TIFF wants IFD entries in ascending tag order. The map keeps them sorted, including the tags
    // inserted later.
    std::map<quint16, TiffField> fields {{254, longs({0})}, {256, longs({quint32(width)})},
        {257, longs({quint32(rows)})}, {258, shorts({16, 16, 16})}, {259, shorts({1})},
        {262, shorts({quint16(dng ? 34892 : 2)})}, {274, shorts({1})}, {277, shorts({3})},
        {278, longs({quint32(rows_per_strip)})}, {284, shorts({1})}};
    if (dng) {
        // Linear sRGB as the camera's space: ColorMatrix1 is sRGB's XYZ-to-RGB matrix (D65).
        QByteArray matrix;
        // Each value is stored as a numerator over 10000, so 3.2406 becomes 32406/10000. lround
        // keeps floating-point error from cutting the numerator one short.
        for (double value : {3.2406, -1.5372, -0.4986, -0.9689, 1.8758, 0.0415, 0.0557, -0.2040, 1.0570})
            matrix += little_endian<qint32>({qint32(std::lround(value * 10000)), 10000});
        fields.insert({{271, ascii("Tesmaro")}, {272, ascii("Fixture")}, {50706, bytes_of({1, 4, 0, 0})},
            {50707, bytes_of({1, 1, 0, 0})}, {50708, ascii("Tesmaro Fixture")}, {50717, longs({65535})},
            {50721, {10, 9, matrix}}, {50728, {5, 3, little_endian<quint32>({1, 1, 1, 1, 1, 1})}},
            {50778, shorts({21})}});
    }
    // Laid out as header, IFD, the values too long for an entry, the strip tables, the pixels.
    const quint32 ifd_size = 2 + quint32(fields.size() + 2) * 12 + 4;
    // The rounding up to an even size must match the padding done when the values are written, or
    // the strip tables would not start where the entries say.
    quint32 values_size = 0;
    for (const auto& [tag, field] : fields)
        values_size += field.bytes.size() > 4 ? quint32(field.bytes.size() + field.bytes.size() % 2) : 0;
    // A plain one-strip image has 12 entries, so the IFD takes 2 + 144 + 4 = 150 bytes. With 6
    // bytes of long values the tables start at 164 and the pixels at 172.
    const quint32 tables_at = 8 + ifd_size + values_size;
    const quint32 pixels_at = tables_at + quint32(strips) * 8;
    QByteArray offsets;
    QByteArray counts;
    for (int strip = 0; strip < strips; ++strip) {
        offsets += little_endian<quint32>({pixels_at + quint32(strip) * rows_per_strip * row_bytes});
        counts += little_endian<quint32>({quint32(std::min(rows_per_strip, rows - strip * rows_per_strip)) * row_bytes});
    }
    // These two entries can only be filled once the offsets are known, yet their number is already
    // part of ifd_size.
    fields.insert({{273, {4, quint32(strips), offsets}}, {279, {4, quint32(strips), counts}}});

    QByteArray ifd = little_endian<quint16>({quint16(fields.size())});
    QByteArray values;
    QByteArray tables;
    for (const auto& [tag, field] : fields) {
        ifd += little_endian<quint16>({tag, field.type}) + little_endian<quint32>({field.count});
        // With one strip the value itself fits the entry and must stand there. With more, the
        // entry points into the tables, where the counts follow the offsets, four bytes per strip.
        if (tag == 273 || tag == 279) {
            const quint32 at = tables_at + (tag == 273 ? 0 : quint32(strips) * 4);
            ifd += field.count == 1 ? field.bytes : little_endian<quint32>({at});
        } else if (field.bytes.size() <= 4) {
            ifd += field.bytes.leftJustified(4, '\0');
        } else {
            // The offset is taken before the value is appended, so it marks where this value
            // begins.
            ifd += little_endian<quint32>({8 + ifd_size + quint32(values.size())});
            values += field.bytes;
            if (values.size() % 2)
                values += '\0';
        }
    }
    ifd += little_endian<quint32>({0});
    // The explicit length 4 keeps the NUL in the signature, which a plain C string would lose. The
    // order of the parts has to match the offsets computed above.
    return QByteArray("II*\0", 4) + little_endian<quint32>({8}) + ifd + values + offsets + counts + pixels;
}

} // namespace tsm::test
