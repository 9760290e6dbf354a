/*
 * Reads a gettext binary catalogue into a hash from source message to translation. load hands the
 * file's bytes to parse, which checks the magic and with it the byte order, then the revision,
 * then that both string tables fit, and only then walks the entries. A failure at any step drops
 * what was read so far, so a caller never gets a partly filled catalogue.
 */
#include "shell/mo_catalogue.h"

#include <QFile>
#include <QtEndian>

namespace tsm {

namespace {

constexpr quint32 MO_MAGIC = 0x950412de;
constexpr quint32 HEADER_SIZE = 28;

class MoReader {
public:
    explicit MoReader(const QByteArray& bytes) : bytes_(bytes) {}

    bool read_magic()
    {
        // parse reads header words at offsets 4 to 16 without further checks; this test is what
        // keeps them inside the bytes.
        if (quint64(bytes_.size()) < HEADER_SIZE)
            return false;
        // The magic is read as little-endian first; a match only after swapping means a big-endian
        // file, and word then reads in that order.
        const quint32 raw = qFromLittleEndian<quint32>(bytes_.constData());
        if (raw == MO_MAGIC)
            little_endian_ = true;
        else if (qbswap(raw) == MO_MAGIC)
            little_endian_ = false;
        else
            return false;
        return true;
    }

    // There is no bounds check here: the caller must know that four bytes lie at offset.
    quint32 word(quint64 offset) const
    {
        const char* at = bytes_.constData() + offset;
        return little_endian_ ? qFromLittleEndian<quint32>(at) : qFromBigEndian<quint32>(at);
    }

    // The string described by the table entry at `entry`, or no value when it lies outside.
    std::optional<QByteArray> string_at(quint64 entry) const
    {
        // A table entry is a length word followed by an offset word. Both are 32-bit values
        // widened to 64 bits, so their sum below cannot wrap.
        const quint64 length = word(entry);
        const quint64 offset = word(entry + 4);
        if (offset + length > quint64(bytes_.size()))
            return std::nullopt;
        return bytes_.mid(qsizetype(offset), qsizetype(length));
    }

    quint64 size() const { return quint64(bytes_.size()); }

private:
    // A reference, not a copy: the array must outlive the reader.
    const QByteArray& bytes_;
    bool little_endian_ = true;
};

// Plural entries hold their forms separated by NUL bytes.
QByteArray first_form(const QByteArray& text)
{
    // The bytes "file", NUL, "files" give "file"; a text without NUL is returned whole.
    const qsizetype end = text.indexOf('\0');
    return end < 0 ? text : text.left(end);
}

std::optional<MoCatalogue> fail(QString* error, const QString& text)
{
    if (error)
        *error = text;
    return std::nullopt;
}

} // namespace

std::optional<MoCatalogue> MoCatalogue::parse(const QByteArray& bytes, QString* error)
{
    MoReader reader(bytes);
    if (!reader.read_magic())
        return fail(error, QStringLiteral("not a gettext catalogue"));
    // The major revision is the upper half of the word: 0x00010001 gives 1, and the minor revision
    // is ignored.
    const quint32 major_revision = reader.word(4) >> 16;
    if (major_revision > 1)
        return fail(error, QStringLiteral("unsupported catalogue revision %1").arg(major_revision));
    const quint64 count = reader.word(8);
    const quint64 originals = reader.word(12);
    const quint64 translations = reader.word(16);
    // Each entry takes 8 bytes, so 100 entries at offset 28 need 828 bytes. The 64-bit sums cannot
    // wrap, and passing this test keeps the loop's table reads inside the file and the reserve
    // below in proportion to its size.
    if (originals + count * 8 > reader.size() || translations + count * 8 > reader.size())
        return fail(error, QStringLiteral("catalogue tables lie outside the file"));

    MoCatalogue catalogue;
    catalogue.messages_.reserve(qsizetype(count));
    for (quint64 i = 0; i < count; ++i) {
        const auto source = reader.string_at(originals + i * 8);
        const auto translation = reader.string_at(translations + i * 8);
        if (!source || !translation)
            return fail(error, QStringLiteral("catalogue entry %1 lies outside the file").arg(i));
        if (source->isEmpty())
            continue; // the header entry
        // The singular and the first translation serve for plural entries.
        const QByteArray singular = first_form(*source);
        const QByteArray first = first_form(*translation);
        // An untranslated message is left out, so translate gives a null text for it and not an
        // empty one.
        if (!first.isEmpty())
            catalogue.messages_.insert(singular, QString::fromUtf8(first));
    }
    return catalogue;
}

std::optional<MoCatalogue> MoCatalogue::load(const QString& path, QString* error)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return fail(error, file.errorString());
    return parse(file.readAll(), error);
}

QString MoCatalogue::translate(const QByteArray& source_utf8) const
{
    const auto it = messages_.constFind(source_utf8);
    return it == messages_.constEnd() ? QString() : *it;
}

} // namespace tsm
