/*
 * Finds the frames of a CR3 burst roll, serves their JPEG previews and writes a single frame out
 * as its own CR3. read_burst_index stamps the roll, walks its boxes to the movie box and keeps the
 * sample ranges of one preview track; read_frame_preview later reads one of those ranges, but only
 * while the roll's size and modification time still match the stamp. A BurstFrame is just a roll
 * path, a zero-based index and a frame count, and materialize_frame turns it into a file through a
 * temporary that never replaces an existing target. The media functions let such a frame and a
 * plain path travel as one value.
 */
#include "imaging/canon_burst.h"

#include "imaging/cr3_boxes.h"
#include "imaging/cr3_burst_writer.h"

#include <QDir>
#include <QFile>
#include <QHashFunctions>
#include <QUrl>
#include <QUuid>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <system_error>
#include <thread>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace tsm {

namespace {

// Python-style name parts: the suffix is the text from the last dot, unless the dot leads or ends.
QString file_suffix(const QString& file_name)
{
    const qsizetype dot = file_name.lastIndexOf(u'.');
    // Position 0 and the last position are excluded: "IMG_1.CR3" gives ".CR3", while ".hidden",
    // "roll." and a name with no dot (-1) all give an empty suffix.
    if (dot > 0 && dot < file_name.size() - 1)
        return file_name.mid(dot);
    return {};
}

QString file_stem(const QString& file_name)
{
    // Cuts exactly what file_suffix returns, so stem plus suffix is always the whole name again,
    // even for names without a suffix.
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

// Zero-fills to a minimum width and never truncates: 7 at width 3 becomes "007", 1234 stays
// "1234".
QString padded(int number, int width)
{
    return QStringLiteral("%1").arg(number, width, 10, QLatin1Char('0'));
}

// Identifies one state of the roll on disk; BurstIndex::is_current compares both values with the
// ones it stored.
struct RollStamp {
    std::int64_t size = 0;
    std::int64_t mtime_ns = 0;
};

std::optional<RollStamp> roll_stamp(const QString& path)
{
    // The error_code overloads keep these calls from throwing on file system errors, so a missing,
    // irregular or unreadable path ends up as no value.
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
    // The file clock's epoch is left to the implementation, so the time is converted to the system
    // clock before it is counted in nanoseconds.
    const auto since_epoch = std::chrono::file_clock::to_sys(written).time_since_epoch();
    return RollStamp{static_cast<std::int64_t>(size),
                     std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count()};
}

// FF D8 is the JPEG start-of-image marker. The size test comes first, so empty or one-byte input
// is simply not a JPEG.
bool starts_with_soi(const QByteArray& bytes)
{
    return bytes.size() >= 2 && static_cast<unsigned char>(bytes[0]) == 0xFF
        && static_cast<unsigned char>(bytes[1]) == 0xD8;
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
    // Fewer than 8 bytes cannot hold a box header, so a short tail ends the walk. The unsigned
    // subtraction relies on offset never passing file_size, which is why the parser is given the
    // bytes remaining.
    while (file_size - offset >= 8) {
        const std::uint64_t remaining = file_size - offset;
        if (!file.seek(static_cast<qint64>(offset)))
            throw CanonBurstError(QStringLiteral("Не удалось дочитать CR3"));
        // A box header takes 8 bytes, or 16 when it carries a 64-bit size, so 16 bytes are enough
        // for either form; near the end of the file less is requested.
        const QByteArray head = file.read(static_cast<qint64>(std::min<std::uint64_t>(remaining, 16)));
        const Cr3BoxHeader header = parse_cr3_header(
            head.constData(), static_cast<std::uint64_t>(head.size()), remaining, CR3_TOP_LEVEL);
        if (header.type == "moov") {
            // The size is a number taken from the file, so it is capped before the read below
            // allocates a buffer for it.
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
        // Other boxes are skipped by their declared size without reading their content, so large
        // image data costs only a seek.
        offset += header.size;
    }
    return std::nullopt;
}

bool sample_starts_jpeg(QFile& file, std::uint64_t file_size, std::uint64_t offset)
{
    // Testing offset > file_size first keeps the subtraction from wrapping around to a huge value.
    if (offset > file_size || file_size - offset < 2)
        return false;
    if (!file.seek(static_cast<qint64>(offset)))
        return false;
    return starts_with_soi(file.read(2));
}

// Pairs the offset and size tables by position. Both are dereferenced, so the caller checks
// track.usable() first; at() throws if there are fewer sizes than offsets.
std::vector<FileRange> samples_of(const Cr3Track& track)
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

// Display numbering starts at 1: index 4 of "IMG_1.CR3" gives "IMG_1 [005]". No file of that name
// has to exist.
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

// Builds a path beside the roll from the numbered stem, so each frame of a roll gets its own
// companion file name.
QString BurstFrame::with_suffix(const QString& suffix) const
{
    return join(parent(), stem() + suffix);
}

bool BurstFrame::is_file() const
{
    return QFileInfo(source_).isFile();
}

// Uses the zero-based index, unlike stem(), and leaves the frame count out.
QString BurstFrame::text() const
{
    return source_ + QStringLiteral("#zarvo-burst-frame=") + QString::number(index_);
}

QString BurstFrame::cache_name() const
{
    return file_name_of(source_) + QStringLiteral("#burst-") + padded(index_, 4);
}

// Orders by roll path, then index, so the frames of one roll sort in sequence; the count only
// breaks a remaining tie. The path comparison is case-sensitive.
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
    // Hashes the same three fields that the ordering compares, so frames that compare as
    // equivalent get the same hash for a given seed.
    return qHashMulti(seed, frame.source(), frame.index(), frame.count());
}

QDataStream& operator<<(QDataStream& stream, const BurstFrame& frame)
{
    // The field order and the fixed 32-bit width are the stored format; operator>> must read
    // exactly the same sequence.
    return stream << frame.source() << qint32(frame.index()) << qint32(frame.count());
}

QDataStream& operator>>(QDataStream& stream, BurstFrame& frame)
{
    QString source;
    qint32 index = 0;
    qint32 count = 0;
    stream >> source >> index >> count;
    // The frame is overwritten even if the stream failed, so callers have to check the stream
    // status before using it.
    frame = BurstFrame(std::move(source), index, count);
    return stream;
}

// The target lies beside the roll and keeps its suffix: index 4 of "IMG_1.CR3" becomes
// "IMG_1_005.CR3".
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
    // A roll that has vanished yields no stamp and so counts as not current, rather than raising
    // an error.
    const auto stamp = roll_stamp(path);
    return stamp && stamp->size == file_size && stamp->mtime_ns == mtime_ns;
}

// No value means the file was read but holds no burst with JPEG previews; an exception means it
// could not be read or parsed.
std::optional<BurstIndex> read_burst_index(const QString& roll_path)
{
    // The stamp is taken before any content is read, so if the roll changes during parsing, the
    // index carries the old stamp and is_current() rejects it.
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

    std::vector<Cr3Track> tracks;
    try {
        tracks = read_cr3_tracks(moov->constData(), static_cast<std::uint64_t>(moov->size()));
    } catch (const CanonBurstError&) {
        // These errors already carry their own message; anything else is replaced below by one
        // naming the roll.
        throw;
    } catch (const std::exception&) {
        throw CanonBurstError(
            QStringLiteral("Не удалось разобрать таблицы CR3: %1").arg(file_name_of(roll_path)));
    }

    // The longest usable track sets the frame count. With tracks of 30, 30 and 1 samples it is 30,
    // and the one-sample track is ignored below. Fewer than two samples means no burst.
    std::uint64_t frame_count = 0;
    for (const Cr3Track& track : tracks) {
        if (track.usable())
            frame_count = std::max<std::uint64_t>(frame_count, track.offsets->size());
    }
    if (frame_count < 2)
        return std::nullopt;

    QFile file(roll_path);
    if (!file.open(QIODevice::ReadOnly))
        throw CanonBurstError(read_failed(roll_path));
    // Takes the first full-length video track whose first sample starts like a JPEG. Only that
    // sample is probed here; read_frame_preview checks each frame when it is read.
    for (const Cr3Track& track : tracks) {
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
    // Offsets are meaningful only for the roll state they were read from, so a changed roll is
    // refused before any range is used.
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
    // A short read or a range that does not start with the JPEG marker is reported as a missing
    // preview, so callers never receive partial bytes.
    if (bytes.size() != static_cast<qsizetype>(range.size) || !starts_with_soi(bytes))
        throw CanonBurstError(no_preview);
    return bytes;
}

// ---- Materialising a frame ---------------------------------------------------------------------

namespace {

// A failed system call on a path, with its error number for the Windows retry.
struct FileSystemError : std::runtime_error {
    FileSystemError(int code, const QString& path)
        : std::runtime_error(
            QStringLiteral("%1: %2").arg(QString::fromLocal8Bit(std::strerror(code)), path).toStdString())
        , code(code)
    {
    }
    int code;
};

// Runs a file operation; on Windows a sharing failure (a scanner or indexer holding the new file
// for a moment) is retried every 0.1 s until WINDOWS_FILE_RETRY_SECONDS have passed.
template <typename Operation>
void retry_windows_file_operation(Operation&& operation)
{
#ifdef Q_OS_WIN
    // The steady clock keeps the time limit unaffected by changes to the system time.
    const auto deadline = std::chrono::steady_clock::now()
        + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
            std::chrono::duration<double>(WINDOWS_FILE_RETRY_SECONDS));
    for (;;) {
        try {
            operation();
            return;
        } catch (const FileSystemError& error) {
            // Only these codes are worth waiting for. A CanonBurstError, such as an existing
            // target, is not caught here and leaves at once without a retry.
            const bool sharing = error.code == EACCES || error.code == EBUSY || error.code == EPERM;
            // The deadline is tested after a failure, so the operation always runs at least once.
            if (!sharing || std::chrono::steady_clock::now() >= deadline)
                throw;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
#else
    operation();
#endif
}

QString existing_target_text(const QString& target)
{
    return QStringLiteral("Файл %1 уже существует; существующий CR3 не будет перезаписан").arg(file_name_of(target));
}

// Moves the temporary onto the target without ever replacing a file there.
void rename_without_replacing(const QString& from, const QString& to)
{
    const QByteArray source = QFile::encodeName(from);
    const QByteArray target = QFile::encodeName(to);
#ifdef SYS_renameat2
    if (::syscall(SYS_renameat2, AT_FDCWD, source.constData(), AT_FDCWD, target.constData(), 1u /* NOREPLACE */) == 0)
        return;
    if (errno == EEXIST)
        throw CanonBurstError(existing_target_text(to));
    // EINVAL and ENOSYS mean the file system or kernel lacks the no-replace rename, so the hard
    // link below is tried; any other code is a real failure.
    if (errno != EINVAL && errno != ENOSYS)
        throw FileSystemError(errno, to);
#endif
    // File systems without the flag: a hard link fails on an existing name just as well.
    if (::link(source.constData(), target.constData()) == 0) {
        ::unlink(source.constData());
        return;
    }
    if (errno == EEXIST)
        throw CanonBurstError(existing_target_text(to));
    if (errno != EPERM && errno != EOPNOTSUPP && errno != ENOSYS)
        throw FileSystemError(errno, to);
    // No hard links either (FAT cards under some drivers): the last check is not atomic.
    if (QFileInfo::exists(to) || QFileInfo(to).isSymLink())
        throw CanonBurstError(existing_target_text(to));
    // A plain rename would replace an existing file, so the check just above must stay directly
    // before it.
    if (::rename(source.constData(), target.constData()) != 0)
        throw FileSystemError(errno, to);
}

} // namespace

QString materialize_frame(const BurstFrame& frame)
{
    const QString target = materialized_path(frame);
    // exists() follows links and is false for a dangling one, so isSymLink() is needed too. This
    // early test saves a useless extraction; the rename later is what enforces the rule.
    if (QFileInfo::exists(target) || QFileInfo(target).isSymLink())
        throw CanonBurstError(existing_target_text(target));
    // The temporary sits in the target's folder so that the move stays within one file system, and
    // the random id keeps parallel extractions apart.
    const QString temporary = join(frame.parent(), u'.' + file_name_of(target) + QStringLiteral(".zarvo-burst-")
                                                       + QUuid::createUuid().toString(QUuid::Id128) + QStringLiteral(".tmp"));
    try {
        {
            CR3BurstFile writer(frame.source());
            try {
                // A different count means the roll no longer matches the one this frame was made
                // from, so its index may point at another image.
                if (writer.num_images() != frame.count())
                    throw CanonBurstError(QStringLiteral("Число кадров RAW Burst изменилось"));
                writer.extract_image(frame.index(), temporary);
            } catch (...) {
                writer.close();
                throw;
            }
            writer.close();
        }
        // Runs after the writer is closed and destroyed, and the target name appears only once
        // extraction has finished without an exception.
        retry_windows_file_operation([&] { rename_without_replacing(temporary, target); });
    } catch (...) {
        // Cleanup must not hide the original error, so its own failures are swallowed. ENOENT is
        // fine because the temporary may never have been created.
        try {
            retry_windows_file_operation([&] {
                if (::unlink(QFile::encodeName(temporary).constData()) != 0 && errno != ENOENT)
                    throw FileSystemError(errno, temporary);
            });
        } catch (...) {
        }
        throw;
    }
    return target;
}

// ---- Media values ----------------------------------------------------------------------------

std::optional<MediaValue> media_value(const QVariant& data)
{
    if (!data.isValid() || data.isNull())
        return std::nullopt;
    // The exact types are tested before the text conversion below, which would lose the frame's
    // index and count.
    if (data.metaType() == QMetaType::fromType<BurstFrame>())
        return MediaValue(data.value<BurstFrame>());
    if (data.metaType() == QMetaType::fromType<MediaValue>())
        return data.value<MediaValue>();
    // A local file URL becomes a plain path, while other URLs keep their text form. Types that
    // cannot convert to a string give empty text and so no value.
    QString text = data.metaType() == QMetaType::fromType<QUrl>() && data.toUrl().isLocalFile()
        ? data.toUrl().toLocalFile()
        : data.toString();
    if (text.isEmpty())
        return std::nullopt;
    return MediaValue(std::move(text));
}

// Inverse of media_value, except that an empty path comes back from there as no value.
QVariant media_variant(const MediaValue& media)
{
    if (const auto* frame = std::get_if<BurstFrame>(&media))
        return QVariant::fromValue(*frame);
    return QVariant(std::get<QString>(media));
}

// For a frame this is the whole roll, so all frames of one roll share the same path; media_text is
// what tells them apart.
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
