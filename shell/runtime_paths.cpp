/*
 * Derives the program's folders from one fact, the resolved folder of the running executable, and
 * builds comparison keys for names and paths. The free functions forward to one static
 * RuntimeLayout, so portable mode cannot change while the process runs. The layout's path methods
 * only compose strings; the work folder is created on the way through make_work_folder, which
 * work_path uses. The keys serve comparison, since they may be case-folded and need not match the
 * spelling on disk.
 */
#include "shell/runtime_paths.h"

#include "shell/private_files.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QStandardPaths>
#include <QStringList>

namespace tsm {

namespace {

constexpr const char* PORTABLE_FLAG = "portable.flag";
constexpr const char* PRODUCT_FOLDER = "tsmaro";

QString running_executable_dir()
{
    // Before the application object exists (the language is chosen that early) Qt cannot tell
    // the executable's folder; the kernel can.
    QString path = QFileInfo(QStringLiteral("/proc/self/exe")).canonicalFilePath();
    // The path is empty where there is no /proc; Qt is then asked, but only once the application
    // object exists.
    if (path.isEmpty() && QCoreApplication::instance())
        path = QCoreApplication::applicationFilePath();
    return QFileInfo(path).canonicalPath();
}

bool case_insensitive_file_system()
{
#if defined(Q_OS_WIN) || defined(Q_OS_MACOS)
    return true;
#else
    return false;
#endif
}

} // namespace

RuntimeLayout RuntimeLayout::for_executable_dir(const QString& dir)
{
    RuntimeLayout layout;
    const QString resolved = QFileInfo(dir).canonicalFilePath();
    // canonicalFilePath is empty for a folder that does not exist; the path is then only tidied as
    // text, so "/opt/x/../app" becomes "/opt/app".
    layout.executable_dir = resolved.isEmpty() ? QDir::cleanPath(QDir(dir).absolutePath()) : resolved;
    // Only a regular file counts; a folder of that name does not.
    layout.portable = QFileInfo(QDir(layout.executable_dir).filePath(PORTABLE_FLAG)).isFile();
    return layout;
}

QString RuntimeLayout::application_directory() const
{
    return executable_dir;
}

QString RuntimeLayout::work_path() const
{
    // An installed program's folder is read-only or shared: the per-user data folder instead.
    if (portable)
        return QDir(executable_dir).filePath(QStringLiteral("work"));
    const QString generic = QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation);
    if (generic.isEmpty())
        return QDir(QDir::homePath()).filePath(QStringLiteral(".cache/") + PRODUCT_FOLDER);
    return QDir(generic).filePath(QString::fromLatin1(PRODUCT_FOLDER));
}

QString RuntimeLayout::application_cache_path() const
{
    // Where the platform names no data folder, ".cache/tsmaro" is the work folder and the cache.
    if (!portable && QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation).isEmpty())
        return work_path();
    return QDir(work_path()).filePath(QStringLiteral("cache"));
}

QString RuntimeLayout::data_path(const QString& name) const
{
    return QDir(executable_dir).filePath(QStringLiteral("data/") + name);
}

QString RuntimeLayout::portable_settings_file() const
{
    return QDir(work_path()).filePath(QStringLiteral("settings/tsmaro.ini"));
}

const RuntimeLayout& runtime_layout()
{
    // Initialised once even when several threads arrive together; a flag file added later counts
    // only from the next start.
    static const RuntimeLayout layout = RuntimeLayout::for_executable_dir(running_executable_dir());
    return layout;
}

bool portable()
{
    return runtime_layout().portable;
}

QString application_directory()
{
    return runtime_layout().application_directory();
}

QString make_work_folder(const RuntimeLayout& layout)
{
    const QString path = layout.work_path();
    make_private_folder(path);
    return path;
}

QString work_path()
{
    return make_work_folder(runtime_layout());
}

QString application_cache_path()
{
    return runtime_layout().application_cache_path();
}

QString data_path(const QString& name)
{
    return runtime_layout().data_path(name);
}

QString filesystem_name_key(const QString& name)
{
    return case_insensitive_file_system() ? name.toCaseFolded() : name;
}

QString expand_user(const QString& path)
{
    if (path == QStringLiteral("~"))
        return QDir::homePath();
    // mid(1) keeps the slash, so "~/a" becomes the home folder plus "/a". "~name/a" matches
    // neither test and stays as it is.
    if (path.startsWith(QStringLiteral("~/")))
        return QDir::homePath() + path.mid(1);
    return path;
}

namespace {

// Resolves symbolic links of the longest existing leading part and keeps the rest as written.
QString resolve_lenient(const QString& absolute)
{
    QString existing = QDir::cleanPath(absolute);
    QStringList rest;
    // Climbs to the nearest existing folder, prepending each missing name so that their order
    // survives. With /link pointing to /data and nothing below it, "/link/new/file" leaves rest as
    // new, file and gives "/data/new/file".
    while (!QFileInfo::exists(existing)) {
        const QFileInfo info(existing);
        const QString parent = info.path();
        // A root is its own parent; without this stop a missing root would loop for ever.
        if (parent == existing)
            return QDir::cleanPath(absolute);
        rest.prepend(info.fileName());
        existing = parent;
    }
    QString resolved = QFileInfo(existing).canonicalFilePath();
    // The folder may have vanished since the loop tested it.
    if (resolved.isEmpty())
        return QDir::cleanPath(absolute);
    for (const QString& part : rest)
        resolved = QDir(resolved).filePath(part);
    return QDir::cleanPath(resolved);
}

} // namespace

QString filesystem_path_key(const QString& path)
{
    const QString expanded = expand_user(path);
    // "~" must be expanded before absolutePath, which would take it for a folder name under the
    // current one. Case folding comes last because resolving links needs the names as written.
    return filesystem_name_key(resolve_lenient(QDir(expanded).absolutePath()));
}

} // namespace tsm
