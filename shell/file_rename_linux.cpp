/*
 * Renames through the kernel's no-replace rename where it is supported, and otherwise through a
 * lookup followed by a plain rename.
 */
#include "shell/file_rename.h"

#include <QFile>

#include <cerrno>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace tsm {

int rename_no_replace(const QString& from, const QString& to)
{
    const QByteArray source = QFile::encodeName(from);
    const QByteArray target = QFile::encodeName(to);
#ifdef SYS_renameat2
    constexpr unsigned NO_REPLACE = 1u;
    if (::syscall(SYS_renameat2, AT_FDCWD, source.constData(), AT_FDCWD, target.constData(), NO_REPLACE) == 0)
        return 0;
    // Only these two mean the flag or the call is unsupported; others, EEXIST included, are final.
    if (errno != EINVAL && errno != ENOSYS)
        return errno;
#endif
    // File systems without the flag: check, then rename (a small window remains).
    struct stat status;
    // lstat does not follow links, so a dangling one counts too.
    if (::lstat(target.constData(), &status) == 0)
        return EEXIST;
    if (::rename(source.constData(), target.constData()) != 0)
        return errno;
    return 0;
}

} // namespace tsm
