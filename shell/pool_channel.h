#pragma once

#include <QList>
#include <QString>
#include <QVariant>

#include <chrono>
#include <optional>

// One direction of a pool worker's channel: messages go through a pipe; byte arrays of at least
// SHARED_BLOB_MIN bytes (frames) go through a memory file shared by the two processes, which
// costs two memory copies instead of a pipe's four and its many context switches (measured in
// bench/process_pool_bench.cpp). Used by shell/process_pool.cpp only.
//
// A worker parses hostile files, so the parent trusts nothing it sends: the memory file is read
// with pread (a worker that shrinks it cannot fault the parent), every declared size is bounded
// before anything is allocated, and values are plain (numbers, text, bytes, lists and maps of
// them, within a depth and an item count), never a type whose reading runs a decoder or plugin.
//
// Wire form, native byte order: u32 header length, then the header: u32 MESSAGE_MAGIC, u8 type,
// name and detail (each u32 length + UTF-8), u32 blob count, i64 per blob size, then the value
// (one ValueTag byte and its payload; Blob holds a u32 blob index). Blobs lie in the memory file
// one after another, each at a multiple of BLOB_ALIGNMENT.
//
// Thread contract: one thread uses a channel end at a time; messages strictly alternate, so a
// region is never written while its reader still reads it.
namespace tsm::detail {

inline constexpr qsizetype SHARED_BLOB_MIN = 64 * 1024;
inline constexpr quint32 MESSAGE_MAGIC = 0x7453'6d51;
inline constexpr qint64 BLOB_ALIGNMENT = 64;
// Bounds of what the protocol carries: a header of a few MiB; a byte array (and all of one
// message's together) of at most one frame at the preview pixel limit; nesting and item counts
// far beyond any real task's values.
inline constexpr quint32 MAX_HEADER_BYTES = 8u << 20;
inline constexpr qint64 MAX_FRAME_PIXELS = 200'000'000;
inline constexpr qint64 MAX_BLOB_BYTES = MAX_FRAME_PIXELS * 4;
inline constexpr quint32 MAX_BLOBS = 4096;
inline constexpr int MAX_VALUE_DEPTH = 32;
inline constexpr qint64 MAX_VALUE_ITEMS = 1 << 20;

enum class ValueTag : quint8 {
    Null = 0,
    Bool = 1,
    Int = 2,
    UInt = 3,
    LongLong = 4,
    ULongLong = 5,
    Double = 6,
    String = 7,
    Bytes = 8,
    List = 9,
    Map = 10,
    Hash = 11,
    StringList = 12,
    Blob = 13,
};

struct PoolMessage {
    enum Type : quint8 { Request = 1, Value = 2, Error = 3 };
    quint8 type = 0;
    QString name; // Request: the task; Error: the exception's type
    QString detail; // Error: the message
    QVariant value; // Request: the arguments; Value: the result
};

// The memory file of one direction. The writer grows it (and shrinks it back after a large
// message); the reader reads exactly what a message declares.
class SharedRegion {
public:
    // A worker writes its results through a mapping of the file, one copy faster than pwrite; the
    // parent never maps a file that a worker could shrink under it (Writing::Copied).
    enum class Writing { Copied, Mapped };
    explicit SharedRegion(int fd = -1, Writing writing = Writing::Copied);
    ~SharedRegion();
    SharedRegion(const SharedRegion&) = delete;
    SharedRegion& operator=(const SharedRegion&) = delete;

    // Writer: the blobs one after another; false with the reason in error.
    bool write(const QList<QByteArray>& blobs, QString* error);
    // Reader: blobs of the given sizes (already bounded); nothing when the file holds less.
    std::optional<QList<QByteArray>> read(const QList<qint64>& sizes, QString* error);

private:
    bool resize(qint64 total, QString* error);

    int fd_;
    Writing writing_;
    qint64 size_ = 0; // the writer's current file size
    char* mapped_ = nullptr; // Writing::Mapped: the whole file
};

// Creates an empty memory file for a region (close-on-exec), or -1.
int create_region_file();

enum class WriteResult {
    Sent,
    NotSent, // the message holds a value the channel does not carry, or too much; nothing was sent
    Broken, // the pipe failed: the channel is unusable
};
WriteResult write_message(int pipe_fd, SharedRegion& region, const PoolMessage& message, QString* error);

// Nothing when the pipe ended, the deadline passed or the message breaks the protocol; error
// then says which.
std::optional<PoolMessage> read_message(int pipe_fd, SharedRegion& region, QString* error,
    std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt);

} // namespace tsm::detail
