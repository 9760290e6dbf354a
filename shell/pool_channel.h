#pragma once

#include <QString>
#include <QVariant>

#include <optional>

// One direction of a pool worker's channel: messages go through a pipe; byte arrays of at least
// SHARED_BLOB_MIN bytes (frames) go through a memory region shared by the two processes, which
// costs two memory copies instead of a pipe's four and its many context switches (measured in
// bench/process_pool_bench.cpp). Used by shell/process_pool.cpp only.
//
// Thread contract: one thread uses a channel end at a time; messages strictly alternate, so a
// region is never written while its reader still reads it.
namespace tsm::detail {

inline constexpr qsizetype SHARED_BLOB_MIN = 64 * 1024;

struct PoolMessage {
    enum Type : quint8 { Request = 1, Value = 2, Error = 3 };
    quint8 type = 0;
    QString name; // Request: the task; Error: the exception's type
    QString detail; // Error: the message
    QVariant value; // Request: the arguments; Value: the result
};

// A memory file mapped into this process; the writer grows (and later shrinks) it, the reader
// follows the size each message states.
class SharedRegion {
public:
    explicit SharedRegion(int fd = -1);
    ~SharedRegion();
    SharedRegion(const SharedRegion&) = delete;
    SharedRegion& operator=(const SharedRegion&) = delete;

    // Writer: room for size bytes, or nullptr with the reason in error.
    char* reserve(qint64 size, QString* error);
    // Reader: the first size bytes, or nullptr when the region is smaller.
    const char* view(qint64 size);

private:
    bool map(qint64 size);

    int fd_;
    char* base_ = nullptr;
    qint64 mapped_ = 0;
};

// Creates an empty memory file for a region (close-on-exec), or -1.
int create_region_file();

enum class WriteResult {
    Sent,
    NotSent, // the region could not hold the message; nothing went through the pipe
    Broken, // the pipe failed: the channel is unusable
};
WriteResult write_message(int pipe_fd, SharedRegion& region, const PoolMessage& message, QString* error);
// Nothing when the pipe ended or the message is malformed.
std::optional<PoolMessage> read_message(int pipe_fd, SharedRegion& region);

} // namespace tsm::detail
