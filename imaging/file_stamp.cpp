/*
 * Both public functions share one stat call and differ only in how they report failure: file_stamp
 * drops the error number, stamp_or_throw turns it into the exception's message.
 */
#include "imaging/file_stamp.h"

#include <QFile>

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <variant>

namespace tsm {

namespace {

// The stamp, or the system's error number.
std::variant<FileStamp, int> stat_file(const QString& path)
{
    struct stat info { };
    if (::stat(QFile::encodeName(path).constData(), &info) != 0)
        return errno;
    // Seconds are widened to 64 bits before scaling, so the product cannot overflow a narrower
    // type: 2 s and 5 ns give 2000000005.
    return FileStamp { qint64(info.st_size),
        qint64(info.st_mtim.tv_sec) * 1000000000LL + info.st_mtim.tv_nsec };
}

} // namespace

std::optional<FileStamp> file_stamp(const QString& path)
{
    const auto result = stat_file(path);
    if (const auto* stamp = std::get_if<FileStamp>(&result))
        return *stamp;
    return std::nullopt;
}

FileStamp stamp_or_throw(const QString& path)
{
    const auto result = stat_file(path);
    if (const auto* error = std::get_if<int>(&result))
        throw FileStampError(
            (QString::fromLocal8Bit(std::strerror(*error)) + QStringLiteral(": ") + path).toStdString());
    return std::get<FileStamp>(result);
}

} // namespace tsm
