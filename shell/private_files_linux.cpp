#include "shell/private_files.h"

#include <QDir>
#include <QFile>

#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tsm {

namespace {

constexpr mode_t PRIVATE_FOLDER = 0700;
constexpr mode_t PRIVATE_FILE = 0600;

// Takes group and other access from an open file or folder of this user.
bool close_to_others(int fd)
{
    struct stat info { };
    if (::fstat(fd, &info) != 0)
        return false;
    if ((info.st_mode & 077) == 0 || info.st_uid != ::geteuid())
        return true;
    return ::fchmod(fd, info.st_mode & 07700) == 0;
}

// Empties the folder open as fd, then leaves it; every entry is handled relative to its folder so
// a name swapped for a link meanwhile is removed as that link.
bool empty_folder(int fd)
{
    DIR* listing = ::fdopendir(fd);
    if (!listing) {
        ::close(fd);
        return false;
    }
    bool ok = true;
    while (const dirent* entry = ::readdir(listing)) {
        const char* name = entry->d_name;
        if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0)
            continue;
        if (::unlinkat(fd, name, 0) == 0 || errno == ENOENT)
            continue;
        if (errno != EISDIR && errno != EPERM) {
            ok = false;
            continue;
        }
        const int child = ::openat(fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (child < 0 || !empty_folder(child) || (::unlinkat(fd, name, AT_REMOVEDIR) != 0 && errno != ENOENT))
            ok = false;
    }
    ::closedir(listing);
    return ok;
}

} // namespace

bool make_private_folder(const QString& path)
{
    const QString absolute = QDir::cleanPath(QDir(path).absolutePath());
    const QStringList parts = absolute.split(QLatin1Char('/'), Qt::SkipEmptyParts);
    QString walked;
    for (const QString& part : parts) {
        walked += QLatin1Char('/') + part;
        const QByteArray native = QFile::encodeName(walked);
        if (::mkdir(native.constData(), PRIVATE_FOLDER) != 0 && errno != EEXIST)
            return false;
    }
    const int fd = ::open(QFile::encodeName(absolute).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return false;
    const bool closed = close_to_others(fd);
    ::close(fd);
    return closed;
}

bool make_private_files(const QStringList& paths, bool create)
{
    // By path, never through a descriptor of an existing file: closing any descriptor of a file
    // drops every POSIX lock this process holds on it, and a connection of ours may hold SQLite's
    // locks on the very database being opened a second time.
    bool ok = true;
    for (const QString& path : paths) {
        const QByteArray native = QFile::encodeName(path);
        if (create) {
            // A file made here is a new inode: nobody holds a lock on it yet.
            const int fd = ::open(native.constData(), O_RDONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, PRIVATE_FILE);
            if (fd >= 0) {
                ::close(fd);
                continue;
            }
            if (errno != EEXIST) {
                ok = false;
                continue;
            }
        }
        struct stat info { };
        if (::fstatat(AT_FDCWD, native.constData(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
            if (create || errno != ENOENT)
                ok = false;
            continue;
        }
        if (S_ISLNK(info.st_mode) || (info.st_mode & 077) == 0 || info.st_uid != ::geteuid())
            continue;
        if (::fchmodat(AT_FDCWD, native.constData(), info.st_mode & 07700, AT_SYMLINK_NOFOLLOW) != 0)
            ok = false;
    }
    return ok;
}

bool remove_without_following_links(const QString& path)
{
    const QByteArray native = QFile::encodeName(path);
    if (::unlink(native.constData()) == 0 || errno == ENOENT)
        return true;
    if (errno != EISDIR && errno != EPERM)
        return false;
    const int fd = ::open(native.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return errno == ENOENT;
    const bool emptied = empty_folder(fd);
    return emptied && (::rmdir(native.constData()) == 0 || errno == ENOENT);
}

} // namespace tsm
