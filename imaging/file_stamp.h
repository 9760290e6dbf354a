#pragma once

#include <QHash>
#include <QString>

#include <optional>
#include <stdexcept>

// A file's size and modification time: the folder cache keys its rows by it, and the decoders
// take it before decoding so that a frame carries the stamp its source had.
namespace tsm {

// A file's size in bytes and modification time in nanoseconds, symbolic links followed.
struct FileStamp {
    qint64 size = 0;
    qint64 mtime_ns = 0;
    friend bool operator==(const FileStamp&, const FileStamp&) = default;
};

// Stamps by path text.
using FileStamps = QHash<QString, FileStamp>;

// No value when the file cannot be examined (vanished, no permission).
std::optional<FileStamp> file_stamp(const QString& path);
// As file_stamp, but a failure throws FileStampError with the system's reason.
FileStamp stamp_or_throw(const QString& path);

class FileStampError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

} // namespace tsm
