/*
 * Cuts one frame out of a CR3 roll into a CR3 file of its own. CR3BurstFile maps the roll and
 * parses it once into copies of the small boxes, the track tables and the ISO values.
 * extract_image validates the frame's samples, re-encodes its JPEG as the preview, patches Canon's
 * metadata and builds the movie box twice, first to learn its length and then with the final
 * offsets. The samples are written straight from the mapping, so it must stay open until
 * extraction ends. The computed positions and the order of the writes must agree.
 */
#include "imaging/cr3_burst_writer.h"

#include "imaging/imaging.h"

#include <QFileInfo>

#include <turbojpeg.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstring>
#include <stdexcept>

#ifdef Q_OS_UNIX
#include <unistd.h>
#endif

namespace tsm {

namespace {

const QByteArray UUID_CANON = QByteArray::fromHex("85c0b687820f11e08111f4ce462b6a48");
const QByteArray UUID_XMP = QByteArray::fromHex("be7acfcb97a942e89c71999491e3afac");
const QByteArray UUID_PRVW = QByteArray::fromHex("eaf42b5e1c984b88b9fbb7dc406e4d16");
const QByteArray UUID_CMTA = QByteArray::fromHex("5766b829bb6a47c5bcfb8b9f2260d06d");

// The largest size the 32-bit field of a box header can hold; larger boxes need the 16-byte
// header.
constexpr std::uint64_t MAX_BOX32 = 0xFFFFFFFFull;
constexpr int JPEG_QUALITY = 70;
constexpr int PREVIEW_WIDTH = 1620;
constexpr int PREVIEW_HEIGHT = 1080;

// Since this never returns, callers may use a value right after the check that would have failed
// here.
[[noreturn]] void fail(const QString& text)
{
    throw std::runtime_error(text.toStdString());
}

QByteArray be16(std::uint16_t value)
{
    QByteArray bytes(2, '\0');
    bytes[0] = char(value >> 8);
    bytes[1] = char(value);
    return bytes;
}

QByteArray be32(std::uint32_t value)
{
    QByteArray bytes(4, '\0');
    for (int i = 0; i < 4; ++i)
        bytes[i] = char(value >> (24 - 8 * i));
    return bytes;
}

QByteArray be64(std::uint64_t value)
{
    // High word first: the value 0x100000002 becomes 00 00 00 01 00 00 00 02.
    return be32(std::uint32_t(value >> 32)) + be32(std::uint32_t(value));
}

void put_be32(QByteArray& bytes, qsizetype at, std::uint32_t value)
{
    // Four bytes replace four, so the array keeps its length and positions already computed in it
    // stay valid.
    bytes.replace(at, 4, be32(value));
}

void put_be64(QByteArray& bytes, qsizetype at, std::uint64_t value)
{
    bytes.replace(at, 8, be64(value));
}

// A box of the given content; over 0xFFFFFFFF bytes with the 64-bit size form.
QByteArray make_box(const QByteArray& type, const QByteArray& content)
{
    // The size counts the header: 100 bytes of content make a box of 108. The 64-bit form puts 1
    // in the size field and adds eight more bytes for the real size.
    const auto size = std::uint64_t(content.size()) + 8;
    if (size <= MAX_BOX32)
        return be32(std::uint32_t(size)) + type + content;
    return be32(1) + type + be64(size + 8) + content;
}

QByteArray full_box(const QByteArray& type, const QByteArray& content)
{
    // The four zero bytes are version 0 and empty flags, which ISO full boxes carry before their
    // fields.
    return make_box(type, be32(0) + content);
}

// ---- TIFF inside CMT2 and CMT3 ---------------------------------------------------------------

// Reads and writes a TIFF structure in its own byte order, every access checked against its size.
class Tiff {
public:
    // `what` is kept as a pointer and named in error messages, so the text must outlive the
    // object; callers pass string literals. Data that does not start with "II" is treated as
    // big-endian.
    Tiff(QByteArray bytes, const char* what) : bytes_(std::move(bytes)), what_(what)
    {
        little_ = bytes_.startsWith("II");
    }

    std::uint32_t u16(std::uint64_t at) const { return std::uint32_t(get(at, 2)); }
    std::uint32_t u32(std::uint64_t at) const { return std::uint32_t(get(at, 4)); }
    void set16(std::uint64_t at, std::uint32_t value) { set(at, 2, value); }
    void set32(std::uint64_t at, std::uint32_t value) { set(at, 4, value); }
    QByteArray word16(std::uint32_t value) const { return encode(2, value); }
    QByteArray word32(std::uint32_t value) const { return encode(4, value); }
    std::uint64_t size() const { return std::uint64_t(bytes_.size()); }
    const QByteArray& bytes() const { return bytes_; }

    void check(std::uint64_t at, std::uint64_t length) const
    {
        // The offset is compared first so that size() - at cannot wrap, even for an offset taken
        // straight from the metadata.
        if (at > size() || length > size() - at)
            fail(QStringLiteral("The %1 metadata of the CR3 roll is malformed").arg(QLatin1String(what_)));
    }

private:
    std::uint64_t get(std::uint64_t at, int width) const
    {
        check(at, width);
        std::uint64_t value = 0;
        for (int i = 0; i < width; ++i) {
            const auto byte = std::uint64_t(static_cast<unsigned char>(bytes_[qsizetype(at + i)]));
            // In little-endian order byte i is shifted by 8 * i, otherwise by its distance from
            // the last byte. The bytes 34 12 read as 0x1234 under "II" and as 0x3412 under "MM".
            value |= little_ ? byte << (8 * i) : byte << (8 * (width - 1 - i));
        }
        return value;
    }
    void set(std::uint64_t at, int width, std::uint32_t value)
    {
        check(at, width);
        bytes_.replace(qsizetype(at), width, encode(width, value));
    }
    QByteArray encode(int width, std::uint32_t value) const
    {
        QByteArray bytes(width, '\0');
        for (int i = 0; i < width; ++i)
            bytes[little_ ? i : width - 1 - i] = char(value >> (8 * i));
        return bytes;
    }

    QByteArray bytes_;
    const char* what_;
    bool little_ = false;
};

// TIFF 6.0 sizes of the field types; anything unknown counts as one byte.
std::uint64_t tiff_type_size(std::uint32_t type)
{
    // The type size times the value count tells patch_cmt2 whether a value fits the entry's own
    // four bytes. One RATIONAL takes 8 and is therefore stored elsewhere.
    switch (type) {
    case 3: case 8: return 2;                 // SHORT, SSHORT
    case 4: case 9: case 11: return 4;        // LONG, SLONG, FLOAT
    case 5: case 10: case 12: return 8;       // RATIONAL, SRATIONAL, DOUBLE
    default: return 1;
    }
}

// A directory entry is tag (2), type (2), count (4) and value or offset (4).
constexpr std::uint64_t TIFF_ENTRY = 12;
// The zero bytes that make room for one added entry: 12 are given up to the entry and the other 8
// hold its RATIONAL value.
constexpr std::uint64_t CMT2_PADDING = 20;
constexpr std::uint32_t TAG_ISO = 0x8827;
constexpr std::uint32_t TAG_EXPOSURE_INDEX = 0x8832;
constexpr std::uint32_t TAG_DIGITAL_ZOOM = 0xA404;

// ---- JPEG ------------------------------------------------------------------------------------

struct TurboJpeg {
    // Owns one codec handle, so the throwing checks after its creation need no cleanup of their
    // own. Copying is deleted because two owners would destroy the same handle.
    explicit TurboJpeg(tjhandle handle) : handle(handle)
    {
        if (!handle)
            fail(QStringLiteral("Cannot start the JPEG codec"));
    }
    ~TurboJpeg() { tjDestroy(handle); }
    TurboJpeg(const TurboJpeg&) = delete;
    TurboJpeg& operator=(const TurboJpeg&) = delete;
    tjhandle handle;
};

QString tj_error(tjhandle handle)
{
    return QString::fromUtf8(tjGetErrorStr2(handle));
}

QByteArray marker_segment(unsigned char marker, const QByteArray& payload)
{
    // The 16-bit length field counts its own two bytes, so a payload can have at most 65533 bytes.
    // A payload of 65 is written with length 67.
    if (payload.size() + 2 > 0xFFFF)
        fail(QStringLiteral("A JPEG marker segment grew too long"));
    return QByteArray(1, char(0xFF)) + char(marker) + be16(std::uint16_t(payload.size() + 2)) + payload;
}

// The encoder's output regrouped: APP0 dropped, the DQT tables joined just before the frame
// header, the DHT tables joined just before the scan.
QByteArray regroup_jpeg(const QByteArray& jpeg)
{
    const auto* data = reinterpret_cast<const unsigned char*>(jpeg.constData());
    const auto length = std::uint64_t(jpeg.size());
    if (length < 4 || data[0] != 0xFF || data[1] != 0xD8)
        fail(QStringLiteral("The JPEG encoder gave no JPEG"));
    // Marker and payload of each segment ahead of the scan, in their original order. The payload
    // excludes the marker and the length field, which marker_segment writes anew.
    std::vector<std::pair<unsigned char, QByteArray>> segments;
    std::uint64_t pos = 2;
    std::optional<std::uint64_t> scan;
    while (pos + 1 < length) {
        if (data[pos] != 0xFF)
            break;
        const unsigned char marker = data[pos + 1];
        // FF FF is a fill byte before a marker and FF 00 is no marker, so the search moves on by a
        // single byte.
        if (marker == 0x00 || marker == 0xFF) {
            ++pos;
            continue;
        }
        // Entropy-coded data follows this marker and has no segment lengths to walk by, so parsing
        // stops and the rest is later copied as one piece.
        if (marker == 0xDA) {
            scan = pos;
            break;
        }
        if (pos + 4 > length)
            break;
        const std::uint64_t segment = (std::uint64_t(data[pos + 2]) << 8) | data[pos + 3];
        // A length below 2 could not cover its own field and would make the payload size negative.
        if (segment < 2 || pos + 2 + segment > length)
            fail(QStringLiteral("The JPEG encoder gave a broken marker segment"));
        if (marker != 0xE0)
            segments.emplace_back(marker, jpeg.mid(qsizetype(pos + 4), qsizetype(segment - 2)));
        pos += 2 + segment;
    }
    if (!scan)
        fail(QStringLiteral("The JPEG encoder gave no scan"));

    QByteArray tables;
    QByteArray huffman;
    // One DQT or DHT segment may hold several tables back to back, so joining payloads is valid.
    // Two quantisation tables of 65 bytes become one segment of length 132.
    for (const auto& [marker, payload] : segments) {
        if (marker == 0xDB)
            tables += payload;
        else if (marker == 0xC4)
            huffman += payload;
    }
    QByteArray out("\xFF\xD8", 2);
    bool tables_written = tables.isEmpty();
    for (const auto& [marker, payload] : segments) {
        if (marker == 0xDB || marker == 0xC4)
            continue;
        // The three markers are the baseline, extended and progressive frame headers. The tables
        // go out once, ahead of the first of them.
        if (!tables_written && (marker == 0xC0 || marker == 0xC1 || marker == 0xC2)) {
            out += marker_segment(0xDB, tables);
            tables_written = true;
        }
        out += marker_segment(marker, payload);
    }
    if (!tables_written)
        out += marker_segment(0xDB, tables);
    if (!huffman.isEmpty())
        out += marker_segment(0xC4, huffman);
    // From the scan header to the end of the image, the encoder's bytes are kept unchanged.
    out += jpeg.mid(qsizetype(*scan));
    return out;
}

// ---- Parsing helpers -------------------------------------------------------------------------

QString roll_error(const QString& what)
{
    return QStringLiteral("The CR3 roll has no %1").arg(what);
}

std::uint32_t le32(const char* data)
{
    const auto* b = reinterpret_cast<const unsigned char*>(data);
    return std::uint32_t(b[0]) | (std::uint32_t(b[1]) << 8) | (std::uint32_t(b[2]) << 16)
        | (std::uint32_t(b[3]) << 24);
}

// The ISO value of one CTMD sample: its last type-5 record of at least 24 bytes.
std::optional<std::uint32_t> ctmd_iso(const char* sample, std::uint64_t size)
{
    std::optional<std::uint32_t> iso;
    std::uint64_t pos = 0;
    // A record starts with its little-endian size and its type, and spans at least 12 bytes. Since
    // `record` is checked against the bytes left, pos never exceeds size and the subtraction
    // cannot wrap.
    while (size - pos > 12) {
        const std::uint64_t record = le32(sample + pos);
        const std::uint32_t type = le32(sample + pos + 4);
        if (record < 12 || record > size - pos)
            break;
        // The value occupies bytes 20 to 23, hence the minimum of 24. A later matching record
        // overwrites an earlier one.
        if (type == 5 && record >= 24)
            iso = le32(sample + pos + 20);
        pos += record;
    }
    return iso;
}

// A header-only copy with the version-0 words at the given byte offsets set to 1.
QByteArray with_unit_words(QByteArray box, std::initializer_list<qsizetype> offsets)
{
    // Byte 8 is the version. Version 1 stores 64-bit times, which moves the later fields, so such
    // a box is returned unchanged instead of being patched at the wrong places.
    if (box.size() > 8 && box[8] == 0) {
        for (qsizetype at : offsets) {
            if (at + 4 <= box.size())
                put_be32(box, at, 1);
        }
    }
    return box;
}

// Re-encodes the THMB sub-box's JPEG; whatever followed the old JPEG is dropped.
QByteArray thumbnail_box(const QByteArray& thmb)
{
    // Byte 16 holds the JPEG's length and byte 24 starts its data. The fields around the length
    // are carried over and make_box writes a new size, since the new JPEG rarely has the old
    // length.
    if (thmb.size() < 24)
        fail(QStringLiteral("The thumbnail of the CR3 roll is malformed"));
    const std::uint64_t length = cr3_be32(thmb.constData() + 16);
    // The subtraction relies on the 24-byte check above. A box of 1024 bytes may claim a JPEG of
    // at most 1000.
    if (length > std::uint64_t(thmb.size()) - 24)
        fail(QStringLiteral("The thumbnail of the CR3 roll is malformed"));
    const QByteArray jpeg = reencode_cr3_jpeg(thmb.mid(24, qsizetype(length)));
    return make_box("THMB", thmb.mid(8, 8) + be32(std::uint32_t(jpeg.size())) + thmb.mid(20, 4) + jpeg);
}

// Sets the CTBO entries 1 to 5 (XMP, preview, media data, none, CMTA) among Canon's sub-boxes
// in [from, end) of the movie box; other entries stay.
void patch_ctbo(QByteArray& movie, qsizetype from, qsizetype end,
                const std::array<std::pair<std::uint64_t, std::uint64_t>, 5>& places)
{
    // The table is edited in place with values of equal width, so the offsets the movie box
    // already holds stay true.
    qsizetype sub = from;
    while (sub + 8 <= end) {
        const auto sub_size = qsizetype(cr3_be32(movie.constData() + sub));
        // A size below 8 would stall the walk and one beyond the range would leave Canon's box, so
        // either ends the patching.
        if (sub_size < 8 || sub_size > end - sub)
            break;
        if (movie.mid(sub + 4, 4) == "CTBO" && sub_size >= 12) {
            const std::uint64_t entries = cr3_be32(movie.constData() + sub + 8);
            // An entry is 20 bytes: a 32-bit number, a 64-bit offset and a 64-bit size. A box of
            // 112 bytes has room for (112 - 12) / 20 = 5 entries, whatever count it states.
            for (std::uint64_t e = 0; e < entries && 12 + (e + 1) * 20 <= std::uint64_t(sub_size); ++e) {
                const qsizetype at = sub + 12 + qsizetype(e) * 20;
                const std::uint32_t which = cr3_be32(movie.constData() + at);
                // Entry numbers start at 1 and array positions at 0, hence the subtraction. The
                // number is read from the entry, so the entries may stand in a different order.
                if (which >= 1 && which <= places.size()) {
                    put_be64(movie, at + 4, places[which - 1].first);
                    put_be64(movie, at + 12, places[which - 1].second);
                }
            }
        }
        sub += sub_size;
    }
}

} // namespace

// ---- JPEG re-encode, CMT2 and CMT3 -----------------------------------------------------------

QByteArray reencode_cr3_jpeg(const QByteArray& jpeg)
{
    // Decodes to RGB and encodes again at the same dimensions with 4:2:2 subsampling and the fixed
    // quality, then hands the result to regroup_jpeg. Both the frame's preview and the thumbnail
    // pass through here.
    TurboJpeg decoder(tjInitDecompress());
    auto* data = reinterpret_cast<const unsigned char*>(jpeg.constData());
    int width = 0, height = 0, subsampling = 0, colorspace = 0;
    if (jpeg.isEmpty()
        || tjDecompressHeader3(decoder.handle, data, jpeg.size(), &width, &height, &subsampling, &colorspace) != 0)
        fail(QStringLiteral("The frame's JPEG cannot be read: %1").arg(tj_error(decoder.handle)));
    // The product is formed in 64 bits, as two large int dimensions could overflow. The limit is
    // tested before the pixel buffer is allocated from these values.
    if (width <= 0 || height <= 0 || qint64(width) * height > MAX_FRAME_PIXELS)
        fail(QStringLiteral("The frame's JPEG is too large: %1 x %2").arg(width).arg(height));
    // Three bytes per pixel without row padding, matching the pitch of 0 passed to both codec
    // calls. A 1620 x 1080 image takes 5,248,800 bytes.
    QByteArray pixels(qsizetype(width) * height * 3, Qt::Uninitialized);
    if (tjDecompress2(decoder.handle, data, jpeg.size(), reinterpret_cast<unsigned char*>(pixels.data()), width,
                      0, height, TJPF_RGB, 0) != 0)
        fail(QStringLiteral("The frame's JPEG cannot be decoded: %1").arg(tj_error(decoder.handle)));

    TurboJpeg encoder(tjInitCompress());
    unsigned char* out = nullptr;
    unsigned long out_size = 0;
    const int rc = tjCompress2(encoder.handle, reinterpret_cast<const unsigned char*>(pixels.constData()), width, 0,
                               height, TJPF_RGB, &out, &out_size, TJSAMP_422, JPEG_QUALITY, 0);
    QByteArray encoded;
    if (rc == 0 && out)
        encoded = QByteArray(reinterpret_cast<const char*>(out), qsizetype(out_size));
    // The codec allocated this buffer. It is released after the copy and before the check below
    // can throw.
    tjFree(out);
    if (encoded.isEmpty())
        fail(QStringLiteral("The frame's JPEG cannot be encoded: %1").arg(tj_error(encoder.handle)));
    return regroup_jpeg(encoded);
}

// Adds a digital zoom entry and sets the frame's ISO without changing the box's length. The
// directory grows by 12 bytes, the data area shifts by 12, and the zero padding at its end absorbs
// the shift.
QByteArray patch_cmt2(const QByteArray& sub_box, std::optional<std::uint32_t> iso)
{
    if (sub_box.size() < 16)
        fail(QStringLiteral("The CMT2 metadata of the CR3 roll is malformed"));
    Tiff tiff(sub_box.mid(8), "CMT2");
    const std::uint64_t first = tiff.u32(4);
    const std::uint64_t count = tiff.u16(first);
    const std::uint64_t entries_start = first + 2;
    const std::uint64_t entries_end = entries_start + count * TIFF_ENTRY;
    // Covers the whole entry table and the four-byte link to the next directory, so the slices
    // taken below are complete.
    tiff.check(entries_end, 4);
    const std::uint64_t data_start = entries_end + 4;
    const QByteArray data = tiff.bytes().mid(qsizetype(data_start));
    // These bytes are about to be given up or overwritten. If they were not all zero they could be
    // real values, so the roll is refused.
    if (std::uint64_t(data.size()) < CMT2_PADDING
        || data.right(qsizetype(CMT2_PADDING)) != QByteArray(qsizetype(CMT2_PADDING), '\0'))
        fail(QStringLiteral("Expected 20 bytes of zero padding at end of CMT2 data area"));
    // The directory's count field has 16 bits and must still hold count + 1.
    if (count >= 0xFFFF)
        fail(QStringLiteral("The CMT2 metadata of the CR3 roll is malformed"));

    struct Entry {
        std::uint32_t tag;
        std::uint64_t at;  // in the TIFF
    };
    std::vector<Entry> entries;
    for (std::uint64_t i = 0; i < count; ++i) {
        const std::uint64_t at = entries_start + i * TIFF_ENTRY;
        entries.push_back({tiff.u16(at), at});
        // Out-of-line values move with the data area, which the new entry pushes back by 12.
        if (tiff_type_size(tiff.u16(at + 2)) * tiff.u32(at + 4) > 4)
            tiff.set32(at + 8, tiff.u32(at + 8) + std::uint32_t(TIFF_ENTRY));
        // A missing or zero ISO leaves the roll's own values in the entries.
        if (iso && *iso != 0) {
            if (entries.back().tag == TAG_ISO) {
                // This entry is patched as a 16-bit value, so an ISO of 102400 is stored as 65535,
                // while the exposure index below takes the full number. The next line clears the
                // unused half of the value field.
                tiff.set16(at + 8, std::min<std::uint32_t>(*iso, 0xFFFF));
                tiff.set16(at + 10, 0);
            } else if (entries.back().tag == TAG_EXPOSURE_INDEX) {
                tiff.set32(at + 8, *iso);
            }
        }
    }
    const std::uint64_t tiff_size = tiff.size();
    std::vector<std::pair<std::uint32_t, QByteArray>> sorted;
    for (const Entry& entry : entries)
        sorted.emplace_back(entry.tag, tiff.bytes().mid(qsizetype(entry.at), qsizetype(TIFF_ENTRY)));
    // The value is placed in the last 8 bytes of the TIFF. With a TIFF of 1000 bytes the entry
    // points to 992, which is still the right place afterwards because the total length does not
    // change.
    sorted.emplace_back(TAG_DIGITAL_ZOOM, tiff.word16(TAG_DIGITAL_ZOOM) + tiff.word16(5) + tiff.word32(1)
                                              + tiff.word32(std::uint32_t(tiff_size - 8)));
    // TIFF wants entries in ascending tag order. A stable sort keeps entries of equal tag in their
    // original sequence.
    std::stable_sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) { return a.first < b.first; });

    QByteArray rebuilt = sub_box.left(8) + tiff.bytes().left(qsizetype(first)) + tiff.word16(std::uint32_t(count + 1));
    for (const auto& entry : sorted)
        rebuilt += entry.second;
    rebuilt += tiff.bytes().mid(qsizetype(entries_end), 4);
    // Dropping 12 zero bytes pays for the added entry. The last 8 that remain become 65535/65535,
    // a zoom ratio of 1.
    QByteArray tail = data.left(data.size() - qsizetype(TIFF_ENTRY));
    tail.replace(tail.size() - 8, 8, tiff.word32(0xFFFF) + tiff.word32(0xFFFF));
    rebuilt += tail;
    // The first 8 bytes, with the box's size field, were copied as they were, so a different
    // length would make that field wrong.
    if (rebuilt.size() != sub_box.size())
        fail(QStringLiteral("CMT2 size changed: %1 != %2").arg(rebuilt.size()).arg(sub_box.size()));
    return rebuilt;
}

QByteArray patch_cmt3(const QByteArray& sub_box)
{
    if (sub_box.size() < 16)
        fail(QStringLiteral("The CMT3 metadata of the CR3 roll is malformed"));
    // The edits overwrite existing words in the TIFF copy, so its length and the copied box header
    // remain right.
    Tiff tiff(sub_box.mid(8), "CMT3");
    const std::uint64_t first = tiff.u32(4);
    const std::uint64_t count = tiff.u16(first);
    for (std::uint64_t i = 0; i < count; ++i) {
        const std::uint64_t at = first + 2 + i * TIFF_ENTRY;
        const std::uint32_t tag = tiff.u16(at);
        const std::uint32_t type = tiff.u16(at + 2);
        const std::uint32_t values = tiff.u32(at + 4);
        if (type != 4)
            continue;
        // The roll's counters of its exposures, told for a file of one.
        if (tag == 0x403F && values == 3) {
            // Three 32-bit values do not fit in the entry, so its last field is an offset. Offset
            // + 4 is the second value and offset + 8 the third.
            const std::uint64_t offset = tiff.u32(at + 8);
            tiff.set32(offset + 4, 0);
            tiff.set32(offset + 8, 1);
        } else if (tag == 0x4040 && values == 10) {
            // With ten values, offset + 4 is the second and offset + 36 the tenth. The checked
            // setters refuse an offset that leads outside the block.
            const std::uint64_t offset = tiff.u32(at + 8);
            tiff.set32(offset + 4, 1);
            tiff.set32(offset + 36, 3);
        }
    }
    return sub_box.left(8) + tiff.bytes();
}

// ---- CR3BurstFile ----------------------------------------------------------------------------

CR3BurstFile::CR3BurstFile(const QString& path) : file_(path)
{
    // A constructor that throws does not get its destructor run, so the catch block releases the
    // mapping and the file itself.
    try {
        if (!file_.open(QIODevice::ReadOnly))
            fail(QStringLiteral("Cannot open %1: %2").arg(QFileInfo(path).fileName(), file_.errorString()));
        size_ = std::uint64_t(file_.size());
        // An empty file cannot be mapped, so it is reported with a message of its own.
        if (size_ == 0)
            fail(QStringLiteral("The CR3 roll %1 is empty").arg(QFileInfo(path).fileName()));
        map_ = reinterpret_cast<const char*>(file_.map(0, qint64(size_)));
        if (!map_)
            fail(QStringLiteral("Cannot map %1: %2").arg(QFileInfo(path).fileName(), file_.errorString()));
        parse();
    } catch (...) {
        close();
        throw;
    }
}

CR3BurstFile::~CR3BurstFile()
{
    close();
}

void CR3BurstFile::close()
{
    // Can be called repeatedly: the pointer is cleared after unmapping. num_images() and iso()
    // still answer afterwards from stored values, while extract_image refuses to run.
    if (map_)
        file_.unmap(reinterpret_cast<uchar*>(const_cast<char*>(map_)));
    map_ = nullptr;
    file_.close();
}

int CR3BurstFile::num_images() const
{
    // The first track's offset table defines the number of frames. It is clamped to INT_MAX
    // because indexes are passed as int.
    if (tracks_.empty() || !tracks_.front().offsets)
        return 0;
    return int(std::min<std::uint64_t>(tracks_.front().offsets->size(), std::uint64_t(INT_MAX)));
}

std::optional<std::uint32_t> CR3BurstFile::iso(int image_index) const
{
    // An index out of range and a frame without a known ISO both give an empty result.
    if (image_index < 0 || std::uint64_t(image_index) >= iso_.size())
        return std::nullopt;
    return iso_[size_t(image_index)];
}

void CR3BurstFile::parse()
{
    // Top level: a box that claims more than the file holds ends the walk; only the boxes whose
    // bytes are copied must be whole.
    std::uint64_t pos = 0;
    std::optional<std::pair<std::uint64_t, std::uint64_t>> moov;  // content offset, size
    while (size_ - pos > 8) {
        const char* head = map_ + pos;
        // Sizes are handled here rather than by parse_cr3_header, which would throw for a box that
        // is too long, where this walk may just stop.
        const std::uint32_t size32 = cr3_be32(head);
        const QByteArray type(head + 4, 4);
        std::uint64_t header = 8;
        std::uint64_t box = size32;
        if (size32 == 1) {
            if (size_ - pos < 16)
                break;
            header = 16;
            box = cr3_be64(head + 8);
        } else if (size32 == 0) {
            box = size_ - pos;
        }
        if (box < header)
            break;
        const bool whole = box <= size_ - pos;
        // The uuid is read only from a box that is whole and long enough. A cut-off uuid box
        // therefore matches none of the known ones and ends the walk quietly.
        const bool has_uuid = type == "uuid" && whole && box >= header + 16;
        const QByteArray uuid = has_uuid ? QByteArray(head + header, 16) : QByteArray();
        const bool copied = type == "ftyp" || type == "moov" || type == "free"
            || (type == "uuid" && (uuid == UUID_XMP || uuid == UUID_CMTA));
        // A roll cut short inside its media data can still be opened; extraction checks later
        // whether the wanted frame's bytes are there.
        if (!whole) {
            if (copied)
                fail(QStringLiteral("The %1 box of the CR3 roll runs past the end of the file")
                         .arg(QString::fromLatin1(type)));
            break;
        }
        // The movie box is not copied here, since parse_movie reads it in the mapping. For the
        // other kept boxes a later one of the same kind replaces the earlier.
        const QByteArray bytes = copied && type != "moov" ? QByteArray(head, qsizetype(box)) : QByteArray();
        if (type == "ftyp")
            ftyp_ = bytes;
        else if (type == "free")
            free_ = bytes;
        else if (type == "moov")
            moov = std::make_pair(pos + header, box - header);
        else if (uuid == UUID_XMP)
            xmp_ = bytes;
        else if (uuid == UUID_CMTA)
            cmta_ = bytes;
        pos += box;
    }
    if (!moov)
        fail(roll_error(QStringLiteral("movie box")));
    // The tracks must be read before the ISO values, whose number comes from num_images() and
    // whose positions come from the fourth track.
    parse_movie(map_ + moov->first, moov->second);
    read_iso_values();
}

void CR3BurstFile::parse_movie(const char* content, std::uint64_t size)
{
    walk_cr3_boxes(content, size, [&](const Cr3BoxHeader& header, const char* start, const char* body,
                                      std::uint64_t length) {
        if (header.type == "mvhd") {
            mvhd_ = QByteArray(start, qsizetype(header.size));
            return;
        }
        if (header.type != "uuid" || length < 16 || QByteArray(body, 16) != UUID_CANON)
            return;
        // If there are several Canon boxes, the last one is used alone instead of being merged
        // with the others.
        canon_.clear();
        const char* sub = body + 16;
        std::uint64_t left = length - 16;
        // Sub-boxes are kept whole and in order, because canon_box writes them back in the same
        // sequence. A size that does not fit ends the list without an error.
        while (left >= 8) {
            const std::uint64_t sub_size = cr3_be32(sub);
            if (sub_size < 8 || sub_size > left)
                break;
            canon_.push_back({QByteArray(sub + 4, 4), QByteArray(sub, qsizetype(sub_size))});
            sub += sub_size;
            left -= sub_size;
        }
    });
    tracks_ = read_cr3_tracks(content, size);
}

void CR3BurstFile::read_iso_values()
{
    // One slot per frame, empty at first, so that an index always refers to the same frame even
    // when some values cannot be read.
    iso_.assign(size_t(num_images()), std::nullopt);
    if (tracks_.size() < 4)
        return;
    // The fourth track carries the metadata samples, one per frame.
    const Cr3Track& meta = tracks_[3];
    for (size_t i = 0; i < iso_.size(); ++i) {
        const auto sample = meta.sample(i);
        // A sample beyond the end of the file just leaves its slot empty, so the roll's other
        // frames remain usable.
        if (sample && cr3_sample_inside(*sample, size_))
            iso_[i] = ctmd_iso(map_ + sample->offset, sample->size);
    }
}

QByteArray CR3BurstFile::canon_box(int image_index) const
{
    QByteArray content = UUID_CANON;
    for (const CanonSubBox& sub : canon_) {
        if (sub.type == "CCTP") {
            if (sub.bytes.size() < 16)
                fail(QStringLiteral("The CCTP metadata of the CR3 roll is malformed"));
            QByteArray patched = sub.bytes;
            // Byte 15 is the last of the 16 that the check above guarantees.
            patched[15] = 1;
            content += patched;
        } else if (sub.type == "CMT2") {
            // The ISO passed here belongs to the chosen frame, so the copied metadata does not
            // keep the roll's common value.
            content += patch_cmt2(sub.bytes, iso(image_index));
        } else if (sub.type == "CMT3") {
            content += patch_cmt3(sub.bytes);
        } else if (sub.type == "THMB") {
            content += thumbnail_box(sub.bytes);
        } else {
            // The CTBO goes through unchanged at this point: its offsets depend on the finished
            // movie box, so extract_image patches it at the end.
            content += sub.bytes;
        }
    }
    return make_box("uuid", content);
}

QByteArray CR3BurstFile::movie_box(const QByteArray& canon, const std::vector<Cr3Sample>& samples,
                                   const std::vector<std::uint64_t>& offsets) const
{
    // Canon's box comes first because extract_image computes its position from that. In a version
    // 0 mvhd, bytes 20 and 24 are the time scale and the duration, so the movie lasts one unit.
    QByteArray content = canon + with_unit_words(mvhd_, {20, 24});
    for (size_t t = 0; t < tracks_.size(); ++t) {
        const Cr3Track& track = tracks_[t];
        // extract_image checks for the same choice of header beforehand; value() returns an empty
        // array for a missing box and would leave it out silently.
        const QByteArray media_header = track.handler == "vide" ? track.kept.value("vmhd") : track.kept.value("nmhd");
        // These tables describe one sample: one time entry with duration 1, one chunk holding one
        // sample, one size and one offset. The offset table is co64 for any file size, which keeps
        // the box's length fixed.
        const QByteArray table = track.kept.value("stsd")
            + full_box("stts", be32(1) + be32(1) + be32(1))
            + full_box("stsc", be32(1) + be32(1) + be32(1) + be32(1))
            + full_box("stsz", be32(std::uint32_t(samples[t].size)) + be32(1))
            + full_box("co64", be32(1) + be64(offsets[t]));
        const QByteArray minf = make_box("minf", media_header + track.kept.value("dinf") + make_box("stbl", table));
        const QByteArray mdia =
            make_box("mdia", with_unit_words(track.kept.value("mdhd"), {20, 24}) + track.kept.value("hdlr") + minf);
        // Byte 28 of a version 0 tkhd is the track's duration, set to 1 like that of the movie and
        // the media.
        content += make_box("trak", with_unit_words(track.kept.value("tkhd"), {28}) + mdia);
    }
    return make_box("moov", content);
}

std::uint64_t CR3BurstFile::extract_image(int image_index, const QString& output_path)
{
    const int n = num_images();
    if (image_index < 0 || image_index >= n)
        fail(QStringLiteral("Image index %1 out of range (0 to %2)").arg(image_index).arg(n - 1));
    // The frame count outlives close(), so a valid index does not show that the mapping still
    // exists.
    if (!map_)
        fail(QStringLiteral("The CR3 roll is closed"));
    if (ftyp_.isEmpty())
        fail(roll_error(QStringLiteral("file-type box")));
    if (xmp_.isEmpty())
        fail(roll_error(QStringLiteral("XMP box")));
    if (cmta_.isEmpty())
        fail(roll_error(QStringLiteral("CMTA box")));
    if (free_.isEmpty())
        fail(roll_error(QStringLiteral("free box")));
    if (mvhd_.isEmpty())
        fail(roll_error(QStringLiteral("movie header")));
    // With four or more tracks, the fourth must have a sample for each frame of the roll, not just
    // for the one requested.
    if (tracks_.size() >= 4 && tracks_[3].sample_count() < std::uint64_t(n))
        fail(QStringLiteral("The metadata track of the CR3 roll has fewer samples than the roll has frames"));

    std::vector<Cr3Sample> samples;
    std::uint64_t total = 0;
    for (size_t t = 0; t < tracks_.size(); ++t) {
        const Cr3Track& track = tracks_[t];
        const QByteArray media_header = track.handler == "vide" ? "vmhd" : "nmhd";
        // All boxes that movie_box will ask for are checked here, before any output is created.
        for (const QByteArray& needed : {QByteArray("tkhd"), QByteArray("mdhd"), QByteArray("hdlr"),
                                         QByteArray("dinf"), QByteArray("stsd"), media_header}) {
            if (!track.kept.contains(needed))
                fail(QStringLiteral("Track %1 of the CR3 roll has no %2 box").arg(t + 1).arg(QString::fromLatin1(needed)));
        }
        const auto sample = track.sample(std::uint64_t(image_index));
        if (!sample)
            fail(QStringLiteral("Track %1 of the CR3 roll has no sample for image %2").arg(t + 1).arg(image_index));
        if (!cr3_sample_inside(*sample, size_))
            fail(QStringLiteral("Image %1 of track %2 lies past the end of the CR3 roll").arg(image_index).arg(t + 1));
        samples.push_back(*sample);
        // The sum decides further down whether the media box needs the 64-bit header.
        total += sample->size;
    }
    // This wraps the mapped bytes without copying them, so it is valid only while the roll stays
    // mapped. A valid index implies a first track, and the loop has added its sample.
    const QByteArray frame_jpeg = QByteArray::fromRawData(map_ + samples.front().offset, qsizetype(samples.front().size));
    if (!frame_jpeg.startsWith("\xFF\xD8"))
        fail(QStringLiteral("The first track of image %1 holds no JPEG").arg(image_index));

    const QByteArray jpeg = reencode_cr3_jpeg(frame_jpeg);
    // The fields put the width 14 bytes into the PRVW box, the height at 16, the JPEG's length at
    // 20 and its data at 24, the layout read_cr3_previews expects.
    const QByteArray preview = make_box(
        "uuid", UUID_PRVW + be32(0) + be32(1)
                    + make_box("PRVW", be32(0) + be16(1) + be16(PREVIEW_WIDTH) + be16(PREVIEW_HEIGHT) + be16(1)
                                           + be32(std::uint32_t(jpeg.size())) + jpeg));
    const QByteArray canon = canon_box(image_index);

    // The movie box's length does not depend on its offsets (always 64-bit): measure, then place.
    const std::vector<std::uint64_t> zero(tracks_.size(), 0);
    const auto movie_length = std::uint64_t(movie_box(canon, samples, zero).size());
    // Each start is the previous start plus that box's length, in the order of the writes below.
    // An ftyp of 24 bytes and a movie box of 1000 put the XMP box at 1024.
    const std::uint64_t xmp_start = std::uint64_t(ftyp_.size()) + movie_length;
    const std::uint64_t preview_start = xmp_start + std::uint64_t(xmp_.size());
    const std::uint64_t cmta_start = preview_start + std::uint64_t(preview.size());
    const std::uint64_t media_start = cmta_start + std::uint64_t(cmta_.size()) + std::uint64_t(free_.size());
    // The limit applies to the whole box, header included, so the 8 bytes are added before
    // comparing.
    const std::uint64_t media_header_size = 8 + total > MAX_BOX32 ? 16 : 8;
    const std::uint64_t media_size = media_header_size + total;
    std::vector<std::uint64_t> offsets;
    std::uint64_t next = media_start + media_header_size;
    for (const Cr3Sample& sample : samples) {
        // Samples lie back to back in track order. With the media box at 5000, an 8-byte header
        // and samples of 300 and 200 bytes, the offsets are 5008 and 5308.
        offsets.push_back(next);
        next += sample.size;
    }
    QByteArray movie = movie_box(canon, samples, offsets);
    // The positions were computed from the measured length; any difference would make every offset
    // after the movie box wrong.
    if (std::uint64_t(movie.size()) != movie_length)
        fail(QStringLiteral("The movie box changed its length while the frame was placed"));

    // CTBO: where the XMP, preview, media and CMTA boxes of the new file lie. Canon's box is the
    // movie box's first child.
    const qsizetype movie_header = movie.startsWith(be32(1)) ? 16 : 8;
    const qsizetype canon_header = (canon.startsWith(be32(1)) ? 16 : 8) + 16;
    patch_ctbo(movie, movie_header + canon_header, movie_header + canon.size(),
               {{{xmp_start, std::uint64_t(xmp_.size())},
                 {preview_start, std::uint64_t(preview.size())},
                 {media_start, media_size},
                 {0, 0},
                 {cmta_start, std::uint64_t(cmta_.size())}}});

    // Opened only after the checks and the assembly of the new boxes, so a malformed roll does not
    // truncate an existing file.
    QFile out(output_path);
    if (!out.open(QIODevice::WriteOnly | QIODevice::Truncate))
        fail(QStringLiteral("Cannot write %1: %2").arg(QFileInfo(output_path).fileName(), out.errorString()));
    auto write = [&](const char* data, std::uint64_t length) {
        while (length > 0) {
            // Writes at most 8 MiB at a time: 20 MiB goes out as 8, 8 and 4. A short write counts
            // as a failure.
            const qint64 chunk = qint64(std::min<std::uint64_t>(length, 8u << 20));
            if (out.write(data, chunk) != chunk)
                fail(QStringLiteral("Cannot write %1: %2").arg(QFileInfo(output_path).fileName(), out.errorString()));
            data += chunk;
            length -= std::uint64_t(chunk);
        }
    };
    auto write_bytes = [&](const QByteArray& bytes) { write(bytes.constData(), std::uint64_t(bytes.size())); };
    // This sequence is the one the start positions were computed from; moving a write would
    // invalidate both the co64 and the CTBO offsets.
    write_bytes(ftyp_);
    write_bytes(movie);
    write_bytes(xmp_);
    write_bytes(preview);
    write_bytes(cmta_);
    write_bytes(free_);
    write_bytes(media_header_size == 16 ? be32(1) + QByteArray("mdat") + be64(media_size)
                                        : be32(std::uint32_t(media_size)) + QByteArray("mdat"));
    // The sample bytes are copied unchanged from the roll; only the previews are encoded again.
    for (const Cr3Sample& sample : samples)
        write(map_ + sample.offset, sample.size);
    // Hands Qt's buffered bytes to the system first, since fsync covers only what the system has
    // already received.
    if (!out.flush())
        fail(QStringLiteral("Cannot write %1: %2").arg(QFileInfo(output_path).fileName(), out.errorString()));
#ifdef Q_OS_UNIX
    // On disk before the caller's rename makes it visible.
    if (::fsync(out.handle()) != 0)
        fail(QStringLiteral("Cannot write %1: %2").arg(QFileInfo(output_path).fileName(), QString::fromLocal8Bit(strerror(errno))));
#endif
    out.close();
    // The media box is last, so its end is the length of the whole file.
    return media_start + media_size;
}

} // namespace tsm
