/*
 * Derives the per-user paths of a lock file and a local server. A folder is chosen first:
 * XDG_RUNTIME_DIR if it is absolute and private, else a folder under the temporary directory that
 * is created and checked here. If neither can be used, the caller gets nullopt and no names.
 */
#include "shell/single_instance_names.h"

#include <QDir>
#include <QFile>
#include <cerrno>
#include <sys/stat.h>
#include <unistd.h>

namespace tsm {

namespace {

// A folder of our own that nobody else may enter or write to.
bool is_private_folder(const QString& path)
{
    struct stat info {};
    if (::lstat(QFile::encodeName(path).constData(), &info) != 0)
        return false;
    // The mask 077 covers the group and other bits: mode 0700 passes, while 0750 leaves 050 and
    // fails.
    return S_ISDIR(info.st_mode) && info.st_uid == ::getuid() && (info.st_mode & 077) == 0;
}

std::optional<QString> private_temporary_folder()
{
    const QString path = QDir(QDir::tempPath()).filePath(QStringLiteral("zarvo-%1").arg(::getuid()));
    const QByteArray native = QFile::encodeName(path);
    // EEXIST is no failure: an earlier run may have made the folder, and the checks below decide
    // whether it can be used.
    if (::mkdir(native.constData(), 0700) != 0 && errno != EEXIST)
        return std::nullopt;
    // An existing folder must be ours and a real folder, never a link someone planted.
    struct stat info {};
    if (::lstat(native.constData(), &info) != 0 || !S_ISDIR(info.st_mode) || info.st_uid != ::getuid())
        return std::nullopt;
    if ((info.st_mode & 077) != 0 && ::chmod(native.constData(), 0700) != 0)
        return std::nullopt;
    return path;
}

std::optional<QString> runtime_folder()
{
    const QString runtime = qEnvironmentVariable("XDG_RUNTIME_DIR");
    if (QDir::isAbsolutePath(runtime) && is_private_folder(runtime))
        return runtime;
    return private_temporary_folder();
}

} // namespace

InstanceNames instance_names_in(const QString& folder)
{
    const QString user = QString::number(::getuid());
    const QDir dir(folder);
    return {dir.filePath(QStringLiteral("%1-%2.lock").arg(LOCK_NAME, user)),
            dir.filePath(QStringLiteral("%1-%2").arg(SERVER_NAME, user))};
}

std::optional<InstanceNames> per_user_instance_names()
{
    const auto folder = runtime_folder();
    if (!folder)
        return std::nullopt;
    return instance_names_in(*folder);
}

} // namespace tsm
