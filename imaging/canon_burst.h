#pragma once

#include <QByteArray>
#include <QDataStream>
#include <QFileInfo>
#include <QMetaType>
#include <QString>
#include <QVariant>

#include <compare>
#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <variant>
#include <vector>

// Canon RAW-burst rolls: one CR3 holding many exposures, shown as virtual frames.
//
// Thread contract: everything here is free of shared state. Values may be copied across threads;
// every reading function opens its own file handle and may run on any thread or in any process.
namespace tsm {

// The error of the burst index and of frame extraction. Its text is a fixed Russian message shown
// to the user as is (never passed through the catalogue).
class CanonBurstError : public std::runtime_error {
public:
    explicit CanonBurstError(const QString& message);
    QString message() const { return QString::fromUtf8(what()); }
};

// One virtual frame of a roll: the roll's path, the frame's position from 0 and the roll's frame
// count when the frame was made (a frame whose roll now counts differently is stale). Path questions
// are answered through the roll, so facts cached about a frame hold while the roll is unchanged.
class BurstFrame {
public:
    BurstFrame() = default;
    BurstFrame(QString source, int index, int count);

    const QString& source() const { return source_; }
    int index() const { return index_; }
    int count() const { return count_; }

    // "IMG_0042 [001].CR3": the roll's stem, the frame number from 1 in at least three digits.
    QString name() const;
    QString stem() const;
    // The roll's own suffix as spelled, with its dot (".cr3"), or empty.
    QString suffix() const;
    // The roll's folder.
    QString parent() const;
    // The roll's folder joined with stem() and the given suffix; a logical path, nothing is made.
    QString with_suffix(const QString& suffix) const;
    bool is_file() const;
    bool is_dir() const { return false; }
    // The roll's file status.
    QFileInfo stat() const { return QFileInfo(source_); }
    // The roll's path, "#zarvo-burst-frame=" and the index.
    QString text() const;
    // Folder-cache key: the roll's file name, "#burst-" and the index in at least four digits.
    QString cache_name() const;

    friend bool operator==(const BurstFrame&, const BurstFrame&) = default;
    friend std::strong_ordering operator<=>(const BurstFrame& a, const BurstFrame& b);

private:
    QString source_;
    int index_ = 0;
    int count_ = 0;
};

size_t qHash(const BurstFrame& frame, size_t seed = 0) noexcept;

// A frame crosses processes as its plain triple: a QVariant holding one streams through the
// process pools' QDataStream.
QDataStream& operator<<(QDataStream& stream, const BurstFrame& frame);
QDataStream& operator>>(QDataStream& stream, BurstFrame& frame);

// The standalone file a frame is extracted to: the roll's folder, stem, "_", the frame number from
// 1 in at least three digits and the roll's own suffix (IMG_0042.CR3, index 6 -> IMG_0042_007.CR3).
QString materialized_path(const BurstFrame& frame);

// A byte range of the roll.
struct FileRange {
    std::uint64_t offset = 0;
    std::uint64_t size = 0;
    friend bool operator==(const FileRange&, const FileRange&) = default;
};

// Where each frame's JPEG preview lies in a roll, as found at indexing. Holds no open file.
struct BurstIndex {
    QString path;
    std::int64_t file_size = 0;
    std::int64_t mtime_ns = 0;
    std::vector<FileRange> preview_samples;

    int frame_count() const { return static_cast<int>(preview_samples.size()); }
    // Throws CanonBurstError for an index outside 0 .. frame_count() - 1.
    FileRange frame(int index) const;
    // Whether the roll's present size and modification time equal the indexed ones.
    bool is_current() const;
};

// The largest movie box that is indexed.
inline constexpr std::uint64_t MAX_MOOV_BYTES = 67108864;

// Indexes a roll: no value when the file is no burst roll (a plain CR3, no movie box, no JPEG
// preview track). Reads only top-level box headers and the movie box. Throws CanonBurstError.
std::optional<BurstIndex> read_burst_index(const QString& roll_path);

// The JPEG bytes of one frame's preview: one seek and one read. Throws CanonBurstError.
QByteArray read_frame_preview(const BurstIndex& index, int frame_index);

// How long a rename or deletion is retried on Windows while another process holds the file.
inline constexpr double WINDOWS_FILE_RETRY_SECONDS = 5.0;

// Writes the frame beside its roll as a standalone single-frame CR3 at materialized_path(frame)
// and gives that path. An existing file is never overwritten (CanonBurstError). The file appears
// through a hidden temporary sibling and one rename; a failure leaves neither behind. Throws
// CanonBurstError, or the writer's or the file system's std::runtime_error. Reads the roll only.
QString materialize_frame(const BurstFrame& frame);

// A media value: a file path or a virtual burst frame, accepted wherever a photo path is.
using MediaValue = std::variant<QString, BurstFrame>;

// Turns the user-role data of a list item back into a media value: a path or a frame unchanged,
// any other non-empty value as path text, an empty value as none.
std::optional<MediaValue> media_value(const QVariant& data);
// The QVariant a list item keeps under its user role, also the form a media value crosses
// processes in: path text, or the frame itself.
QVariant media_variant(const MediaValue& media);

// The file on disk behind a media value (the path itself, or the frame's roll).
QString media_file_path(const MediaValue& media);
// The name a media value shows: the file name, or the frame's name().
QString media_name(const MediaValue& media);
// A unique text for logs and keys: the path, or the frame's text().
QString media_text(const MediaValue& media);

} // namespace tsm

template <>
struct std::hash<tsm::BurstFrame> {
    size_t operator()(const tsm::BurstFrame& frame) const noexcept { return tsm::qHash(frame); }
};

Q_DECLARE_METATYPE(tsm::BurstFrame)
Q_DECLARE_METATYPE(tsm::MediaValue)
