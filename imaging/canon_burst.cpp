#include "imaging/canon_burst.h"

#include <QDir>
#include <QFile>
#include <QHashFunctions>
#include <QUrl>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <system_error>

namespace tsm {

namespace {

// Python-style name parts: the suffix is the text from the last dot, unless the dot leads or ends.
QString file_suffix(const QString& file_name)
{
    const qsizetype dot = file_name.lastIndexOf(u'.');
    if (dot > 0 && dot < file_name.size() - 1)
        return file_name.mid(dot);
    return {};
}

QString file_stem(const QString& file_name)
{
    return file_name.left(file_name.size() - file_suffix(file_name).size());
}

QString file_name_of(const QString& path)
{
    return QFileInfo(path).fileName();
}

QString folder_of(const QString& path)
{
    return QFileInfo(path).path();
}

QString join(const QString& folder, const QString& name)
{
    return folder.endsWith(u'/') ? folder + name : folder + u'/' + name;
}

QString padded(int number, int width)
{
    return QStringLiteral("%1").arg(number, width, 10, QLatin1Char('0'));
}

struct RollStamp {
    std::int64_t size = 0;
    std::int64_t mtime_ns = 0;
};

std::optional<RollStamp> roll_stamp(const QString& path)
{
    std::error_code error;
    const std::filesystem::path fs_path(path.toStdU16String());
    if (!std::filesystem::is_regular_file(fs_path, error))
        return std::nullopt;
    const auto size = std::filesystem::file_size(fs_path, error);
    if (error)
        return std::nullopt;
    const auto written = std::filesystem::last_write_time(fs_path, error);
    if (error)
        return std::nullopt;
    const auto since_epoch = std::chrono::file_clock::to_sys(written).time_since_epoch();
    return RollStamp{static_cast<std::int64_t>(size),
                     std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count()};
}

std::uint32_t be32(const char* data)
{
    const auto* b = reinterpret_cast<const unsigned char*>(data);
    return (std::uint32_t(b[0]) << 24) | (std::uint32_t(b[1]) << 16) | (std::uint32_t(b[2]) << 8)
        | std::uint32_t(b[3]);
}

std::uint64_t be64(const char* data)
{
    return (std::uint64_t(be32(data)) << 32) | be32(data + 4);
}

bool starts_with_soi(const QByteArray& bytes)
{
    return bytes.size() >= 2 && static_cast<unsigned char>(bytes[0]) == 0xFF
        && static_cast<unsigned char>(bytes[1]) == 0xD8;
}

// ---- Box headers ---------------------------------------------------------------------------

struct BoxHeader {
    QByteArray type;
    std::uint64_t header_size = 8;
    std::uint64_t size = 0;  // whole box, header included
};

struct HeaderTexts {
    const char* truncated;           // fewer than 8 bytes
    const char* truncated_extended;  // 64-bit size without its 16 bytes
    const char* bad_size;
};

constexpr HeaderTexts TOP_LEVEL{"Обрезанный заголовок CR3-box",
                                "Обрезанный расширенный заголовок CR3-box",
                                "Некорректный размер CR3-box"};
constexpr HeaderTexts NESTED{"Обрезанный заголовок CR3-box",
                             "Обрезанный расширенный вложенный CR3-box",
                             "Некорректный вложенный CR3-box"};

// Parses the header at the start of `bytes` (only `available` of them are present) for a box that
// begins `remaining` bytes before the end of its container.
BoxHeader parse_header(const char* bytes, std::uint64_t available, std::uint64_t remaining,
                       const HeaderTexts& texts)
{
    if (available < 8)
        throw CanonBurstError(QString::fromUtf8(texts.truncated));
    BoxHeader header;
    header.type = QByteArray(bytes + 4, 4);
    const std::uint32_t size32 = be32(bytes);
    if (size32 == 1) {
        if (available < 16)
            throw CanonBurstError(QString::fromUtf8(texts.truncated_extended));
        header.header_size = 16;
        header.size = be64(bytes + 8);
    } else if (size32 == 0) {
        header.size = remaining;
    } else {
        header.size = size32;
    }
    if (header.size < header.header_size || header.size > remaining)
        throw CanonBurstError(QString::fromUtf8(texts.bad_size));
    return header;
}

// Calls visit(header, content pointer, content size) for each child box in [data, data + size).
template <typename Visit>
void walk_boxes(const char* data, std::uint64_t size, Visit&& visit)
{
    std::uint64_t pos = 0;
    while (size - pos >= 8) {
        const std::uint64_t remaining = size - pos;
        const BoxHeader header =
            parse_header(data + pos, std::min<std::uint64_t>(remaining, 16), remaining, NESTED);
        visit(header, data + pos + header.header_size, header.size - header.header_size);
        pos += header.size;
    }
}

// ---- Tracks ----------------------------------------------------------------------------------

struct SampleSizes {
    std::uint32_t fixed = 0;  // non-zero: `count` samples of this size
    std::uint64_t count = 0;
    std::vector<std::uint32_t> sizes;

    std::uint64_t sample_count() const { return fixed ? count : sizes.size(); }
    std::uint64_t at(size_t i) const { return fixed ? fixed : sizes[i]; }
};

struct Track {
    QByteArray handler;
    std::optional<SampleSizes> sizes;
    std::optional<std::vector<std::uint64_t>> offsets;

    bool usable() const
    {
        return sizes && offsets && !offsets->empty() && sizes->sample_count() == offsets->size();
    }
};

// Only trak/mdia/minf/stbl nest; anything deeper is a crafted file.
constexpr int MAX_TRACK_DEPTH = 8;

void read_sample_sizes(Track& track, const char* content, std::uint64_t size)
{
    if (size < 12)
        return;
    SampleSizes sizes;
    sizes.fixed = be32(content + 4);
    const std::uint64_t count = be32(content + 8);
    if (sizes.fixed) {
        // Kept as a count: a crafted count must not become a huge allocation.
        sizes.count = count;
    } else {
        if (12 + count * 4 > size)
            return;
        sizes.sizes.reserve(count);
        for (std::uint64_t i = 0; i < count; ++i)
            sizes.sizes.push_back(be32(content + 12 + i * 4));
    }
    track.sizes = std::move(sizes);
}

void read_chunk_offsets(Track& track, const char* content, std::uint64_t size, int width)
{
    if (size < 8)
        return;
    const std::uint64_t count = be32(content + 4);
    if (8 + count * width > size)
        return;
    std::vector<std::uint64_t> offsets;
    offsets.reserve(count);
    for (std::uint64_t i = 0; i < count; ++i) {
        const char* entry = content + 8 + i * width;
        offsets.push_back(width == 8 ? be64(entry) : be32(entry));
    }
    track.offsets = std::move(offsets);
}

void read_track_boxes(Track& track, const char* data, std::uint64_t size, int depth)
{
    if (depth > MAX_TRACK_DEPTH)
        throw std::runtime_error("track boxes nest too deep");
    walk_boxes(data, size, [&](const BoxHeader& header, const char* content, std::uint64_t length) {
        if (header.type == "mdia" || header.type == "minf" || header.type == "stbl") {
            read_track_boxes(track, content, length, depth + 1);
        } else if (header.type == "hdlr") {
            if (length >= 12)
                track.handler = QByteArray(content + 8, 4);
        } else if (header.type == "stsz") {
            read_sample_sizes(track, content, length);
        } else if (header.type == "stco") {
            read_chunk_offsets(track, content, length, 4);
        } else if (header.type == "co64") {
            read_chunk_offsets(track, content, length, 8);
        }
    });
}

std::vector<Track> read_tracks(const QByteArray& moov_content)
{
    std::vector<Track> tracks;
    walk_boxes(moov_content.constData(), static_cast<std::uint64_t>(moov_content.size()),
               [&](const BoxHeader& header, const char* content, std::uint64_t length) {
                   if (header.type != "trak")
                       return;
                   Track track;
                   read_track_boxes(track, content, length, 0);
                   tracks.push_back(std::move(track));
               });
    return tracks;
}

// ---- Reading the roll ------------------------------------------------------------------------

QString read_failed(const QString& roll_path)
{
    return QStringLiteral("Не удалось прочитать CR3: %1").arg(file_name_of(roll_path));
}

// The movie box's content, or no value when the roll has none.
std::optional<QByteArray> read_moov_content(QFile& file, std::uint64_t file_size)
{
    std::uint64_t offset = 0;
    while (file_size - offset >= 8) {
        const std::uint64_t remaining = file_size - offset;
        if (!file.seek(static_cast<qint64>(offset)))
            throw CanonBurstError(QStringLiteral("Не удалось дочитать CR3"));
        const QByteArray head = file.read(static_cast<qint64>(std::min<std::uint64_t>(remaining, 16)));
        const BoxHeader header = parse_header(head.constData(), static_cast<std::uint64_t>(head.size()),
                                              remaining, TOP_LEVEL);
        if (header.type == "moov") {
            if (header.size > MAX_MOOV_BYTES)
                throw CanonBurstError(QStringLiteral("Таблица кадров RAW Burst слишком велика"));
            const auto content_size = static_cast<qint64>(header.size - header.header_size);
            if (!file.seek(static_cast<qint64>(offset + header.header_size)))
                throw CanonBurstError(QStringLiteral("Не удалось дочитать CR3"));
            QByteArray content = file.read(content_size);
            if (content.size() != content_size)
                throw CanonBurstError(QStringLiteral("Не удалось дочитать CR3"));
            return content;
        }
        offset += header.size;
    }
    return std::nullopt;
}

bool sample_starts_jpeg(QFile& file, std::uint64_t file_size, std::uint64_t offset)
{
    if (offset > file_size || file_size - offset < 2)
        return false;
    if (!file.seek(static_cast<qint64>(offset)))
        return false;
    return starts_with_soi(file.read(2));
}

std::vector<FileRange> samples_of(const Track& track)
{
    std::vector<FileRange> samples;
    samples.reserve(track.offsets->size());
    for (size_t i = 0; i < track.offsets->size(); ++i)
        samples.push_back(FileRange{(*track.offsets)[i], track.sizes->at(i)});
    return samples;
}

} // namespace

// ---- CanonBurstError, BurstFrame ---------------------------------------------------------------

CanonBurstError::CanonBurstError(const QString& message)
    : std::runtime_error(message.toStdString())
{
}

BurstFrame::BurstFrame(QString source, int index, int count)
    : source_(std::move(source)), index_(index), count_(count)
{
}

QString BurstFrame::stem() const
{
    return file_stem(file_name_of(source_)) + QStringLiteral(" [") + padded(index_ + 1, 3)
        + QStringLiteral("]");
}

QString BurstFrame::name() const
{
    return stem() + QStringLiteral(".CR3");
}

QString BurstFrame::suffix() const
{
    return file_suffix(file_name_of(source_));
}

QString BurstFrame::parent() const
{
    return folder_of(source_);
}

QString BurstFrame::with_suffix(const QString& suffix) const
{
    return join(parent(), stem() + suffix);
}

bool BurstFrame::is_file() const
{
    return QFileInfo(source_).isFile();
}

QString BurstFrame::text() const
{
    return source_ + QStringLiteral("#zarvo-burst-frame=") + QString::number(index_);
}

QString BurstFrame::cache_name() const
{
    return file_name_of(source_) + QStringLiteral("#burst-") + padded(index_, 4);
}

std::strong_ordering operator<=>(const BurstFrame& a, const BurstFrame& b)
{
    if (const int order = QString::compare(a.source_, b.source_); order != 0)
        return order < 0 ? std::strong_ordering::less : std::strong_ordering::greater;
    if (const auto order = a.index_ <=> b.index_; order != 0)
        return order;
    return a.count_ <=> b.count_;
}

size_t qHash(const BurstFrame& frame, size_t seed) noexcept
{
    return qHashMulti(seed, frame.source(), frame.index(), frame.count());
}

QDataStream& operator<<(QDataStream& stream, const BurstFrame& frame)
{
    return stream << frame.source() << qint32(frame.index()) << qint32(frame.count());
}

QDataStream& operator>>(QDataStream& stream, BurstFrame& frame)
{
    QString source;
    qint32 index = 0;
    qint32 count = 0;
    stream >> source >> index >> count;
    frame = BurstFrame(std::move(source), index, count);
    return stream;
}

QString materialized_path(const BurstFrame& frame)
{
    const QString roll_name = file_name_of(frame.source());
    return join(frame.parent(), file_stem(roll_name) + u'_' + padded(frame.index() + 1, 3)
                                    + file_suffix(roll_name));
}

// ---- BurstIndex ------------------------------------------------------------------------------

FileRange BurstIndex::frame(int index) const
{
    if (index < 0 || index >= frame_count())
        throw CanonBurstError(QStringLiteral("Кадр RAW Burst вне диапазона: %1").arg(index));
    return preview_samples[static_cast<size_t>(index)];
}

bool BurstIndex::is_current() const
{
    const auto stamp = roll_stamp(path);
    return stamp && stamp->size == file_size && stamp->mtime_ns == mtime_ns;
}

std::optional<BurstIndex> read_burst_index(const QString& roll_path)
{
    const auto stamp = roll_stamp(roll_path);
    if (!stamp)
        throw CanonBurstError(read_failed(roll_path));
    const auto file_size = static_cast<std::uint64_t>(stamp->size);

    std::optional<QByteArray> moov;
    {
        QFile file(roll_path);
        if (!file.open(QIODevice::ReadOnly))
            throw CanonBurstError(read_failed(roll_path));
        moov = read_moov_content(file, file_size);
    }
    if (!moov)
        return std::nullopt;

    std::vector<Track> tracks;
    try {
        tracks = read_tracks(*moov);
    } catch (const CanonBurstError&) {
        throw;
    } catch (const std::exception&) {
        throw CanonBurstError(
            QStringLiteral("Не удалось разобрать таблицы CR3: %1").arg(file_name_of(roll_path)));
    }

    std::uint64_t frame_count = 0;
    for (const Track& track : tracks) {
        if (track.usable())
            frame_count = std::max<std::uint64_t>(frame_count, track.offsets->size());
    }
    if (frame_count < 2)
        return std::nullopt;

    QFile file(roll_path);
    if (!file.open(QIODevice::ReadOnly))
        throw CanonBurstError(read_failed(roll_path));
    for (const Track& track : tracks) {
        if (!track.usable() || track.handler != "vide" || track.offsets->size() != frame_count)
            continue;
        if (!sample_starts_jpeg(file, file_size, track.offsets->front()))
            continue;
        return BurstIndex{roll_path, stamp->size, stamp->mtime_ns, samples_of(track)};
    }
    return std::nullopt;
}

QByteArray read_frame_preview(const BurstIndex& index, int frame_index)
{
    if (!index.is_current())
        throw CanonBurstError(QStringLiteral("RAW Burst изменился, индекс устарел"));
    const FileRange range = index.frame(frame_index);
    const auto file_size = static_cast<std::uint64_t>(index.file_size);
    const QString no_preview = QStringLiteral("В RAW Burst не найдено JPEG-превью кадра");
    // The range comes from the file: never allocate for bytes the roll does not hold.
    if (range.offset > file_size || range.size > file_size - range.offset)
        throw CanonBurstError(no_preview);

    QFile file(index.path);
    const QString read_failed_text =
        QStringLiteral("Не удалось прочитать кадр RAW Burst: %1").arg(file_name_of(index.path));
    if (!file.open(QIODevice::ReadOnly) || !file.seek(static_cast<qint64>(range.offset)))
        throw CanonBurstError(read_failed_text);
    const QByteArray bytes = file.read(static_cast<qint64>(range.size));
    if (bytes.size() != static_cast<qsizetype>(range.size) || !starts_with_soi(bytes))
        throw CanonBurstError(no_preview);
    return bytes;
}

// ---- Media values ----------------------------------------------------------------------------

std::optional<MediaValue> media_value(const QVariant& data)
{
    if (!data.isValid() || data.isNull())
        return std::nullopt;
    if (data.metaType() == QMetaType::fromType<BurstFrame>())
        return MediaValue(data.value<BurstFrame>());
    if (data.metaType() == QMetaType::fromType<MediaValue>())
        return data.value<MediaValue>();
    QString text = data.metaType() == QMetaType::fromType<QUrl>() && data.toUrl().isLocalFile()
        ? data.toUrl().toLocalFile()
        : data.toString();
    if (text.isEmpty())
        return std::nullopt;
    return MediaValue(std::move(text));
}

QVariant media_variant(const MediaValue& media)
{
    if (const auto* frame = std::get_if<BurstFrame>(&media))
        return QVariant::fromValue(*frame);
    return QVariant(std::get<QString>(media));
}

QString media_file_path(const MediaValue& media)
{
    if (const auto* frame = std::get_if<BurstFrame>(&media))
        return frame->source();
    return std::get<QString>(media);
}

QString media_name(const MediaValue& media)
{
    if (const auto* frame = std::get_if<BurstFrame>(&media))
        return frame->name();
    return file_name_of(std::get<QString>(media));
}

QString media_text(const MediaValue& media)
{
    if (const auto* frame = std::get_if<BurstFrame>(&media))
        return frame->text();
    return std::get<QString>(media);
}

} // namespace tsm
