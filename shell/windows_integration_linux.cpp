/*
 * Offers the program as an image viewer on a freedesktop system and refuses the Explorer verbs,
 * which do not exist here. Suffixes are turned into MIME types, and these feed both the desktop
 * entry that register_default_app writes and the xdg-mime call that makes the entry the default.
 * That call names the entry only by its file name, so the entry has to be written first. Failures
 * reach the caller as ShellIntegrationError, except in the asynchronous call, which passes their
 * text to its callback.
 */
#include "shell/windows_integration.h"

#include "shell/i18n.h"

#include <QDir>
#include <QFileInfo>
#include <QMimeDatabase>
#include <QPointer>
#include <QProcess>
#include <QSaveFile>
#include <QStandardPaths>

namespace tsm {

// The message is stored as UTF-8, which is what text() decodes, so Cyrillic text comes back
// unchanged.
ShellIntegrationError::ShellIntegrationError(const QString& message)
    : std::runtime_error(message.toStdString())
{
}

const QStringList& DEFAULT_EXTENSIONS()
{
    // Each suffix keeps its leading dot; mime_types_of depends on it when it builds a file name.
    static const QStringList suffixes{
        ".3fr", ".arw", ".bmp", ".cr2", ".cr3", ".crw", ".dcr", ".dng", ".erf", ".fff", ".iiq", ".jpe", ".jpeg",
        ".jpg", ".kdc", ".mef", ".mos", ".mrw", ".nef", ".nrw", ".orf", ".pef", ".png", ".raf", ".raw", ".rw2",
        ".rwl", ".sr2", ".srf", ".tif", ".tiff", ".webp", ".x3f", ".avi", ".m4v", ".mkv", ".mov", ".mp4", ".webm"};
    return suffixes;
}

const QStringList& DEFAULT_APP_EXTENSIONS()
{
    // The verb's list without its videos and without .bmp, .png, .tif, .tiff and .webp, which
    // leaves 28 of the 39.
    static const QStringList suffixes{".3fr", ".arw", ".cr2", ".cr3", ".crw", ".dcr", ".dng", ".erf", ".fff", ".iiq",
                                      ".jpe", ".jpeg", ".jpg", ".kdc", ".mef", ".mos", ".mrw", ".nef", ".nrw", ".orf",
                                      ".pef", ".raf", ".raw", ".rw2", ".rwl", ".sr2", ".srf", ".x3f"};
    return suffixes;
}

bool file_manager_verbs_supported()
{
    return false;
}

bool is_registered()
{
    return false;
}

void register_verbs(const QString&, const QStringList&)
{
    throw ShellIntegrationError(gettext("Интеграция с Проводником доступна только в Windows"));
}

void unregister_verbs(const QStringList&)
{
    throw ShellIntegrationError(gettext("Интеграция с Проводником доступна только в Windows"));
}

QString desktop_entry_path()
{
    return QDir(QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation))
        .filePath(QStringLiteral("applications/") + QString::fromLatin1(DESKTOP_ENTRY_NAME));
}

QStringList mime_types_of(const QStringList& suffixes)
{
    const QMimeDatabase database;
    QStringList types;
    for (const QString& suffix : suffixes) {
        // Matching by extension looks at the name alone, so the made-up "x.jpg" need not exist.
        const QMimeType type = database.mimeTypeForFile(QStringLiteral("x") + suffix, QMimeDatabase::MatchExtension);
        // An unknown suffix yields the database's default type and is skipped, since claiming that
        // type would cover arbitrary files. Suffixes sharing a type add it once: .jpe, .jpeg and
        // .jpg all give image/jpeg.
        if (type.isValid() && !type.isDefault() && !types.contains(type.name()))
            types.append(type.name());
    }
    return types;
}

QString desktop_entry_text(const QString& executable, const QStringList& mime_types)
{
    // Exec quoting of the desktop entry format: the path in double quotes with ", `, $ and \
    // escaped by a backslash; then every backslash doubled again and % doubled for the key's own
    // escapes.
    QString quoted;
    for (const QChar c : executable) {
        if (c == u'"' || c == u'`' || c == u'$' || c == u'\\')
            quoted += u'\\';
        quoted += c;
    }
    quoted = u'"' + quoted + u'"';
    // This must follow the loop, because it also doubles the backslashes added there: /opt/a$b
    // becomes /opt/a\$b in the loop and "/opt/a\\$b" here. A folder named 50% is written as 50%%,
    // so that it is not read as a field code such as the %f added below.
    quoted.replace(QStringLiteral("\\"), QStringLiteral("\\\\")).replace(QStringLiteral("%"), QStringLiteral("%%"));
    QString text;
    text += QStringLiteral("[Desktop Entry]\n");
    text += QStringLiteral("Type=Application\n");
    text += QStringLiteral("Name=Tesmaro\n");
    text += QStringLiteral("GenericName=") + gettext("Быстрый просмотр и отбор RAW и JPG") + u'\n';
    text += QStringLiteral("Exec=") + quoted + QStringLiteral(" %f\n");
    text += QStringLiteral("Terminal=false\n");
    text += QStringLiteral("Categories=Graphics;Photography;Viewer;\n");
    text += QStringLiteral("MimeType=") + mime_types.join(u';') + QStringLiteral(";\n");
    return text;
}

void register_default_app(const QString& executable, const QStringList& suffixes)
{
    const QString path = desktop_entry_path();
    if (!QDir().mkpath(QFileInfo(path).path()))
        throw ShellIntegrationError(QStringLiteral("Cannot create the folder %1").arg(QFileInfo(path).path()));
    // QSaveFile writes to a temporary file and replaces the entry only in commit(), so a failure
    // leaves an earlier entry intact. An error during write() also makes commit() fail, which is
    // why write() is not checked by itself.
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        throw ShellIntegrationError(path + QStringLiteral(": ") + file.errorString());
    // The path is made absolute because the entry is launched from a working directory unrelated
    // to the present one.
    file.write(desktop_entry_text(QFileInfo(executable).absoluteFilePath(), mime_types_of(suffixes)).toUtf8());
    if (!file.commit())
        throw ShellIntegrationError(path + QStringLiteral(": ") + file.errorString());
}

void open_default_apps_settings(QObject* context, std::function<void(const QString& error)> done,
                                const QStringList& suffixes)
{
    // The context owns the process and is the receiver of both connections, so when it is
    // destroyed the process goes too and `done` is not called.
    auto* process = new QProcess(context);
    process->setProgram(QStringLiteral("xdg-mime"));
    process->setArguments(QStringList{QStringLiteral("default"), QString::fromLatin1(DESKTOP_ENTRY_NAME)}
                          + mime_types_of(suffixes));
    process->setProcessChannelMode(QProcess::MergedChannels);
    QObject::connect(process, &QProcess::errorOccurred, context, [process, done](QProcess::ProcessError error) {
        // Only a failed start is handled here, since finished() does not follow it. A crash emits
        // both signals, and reacting to it here as well would call `done` twice.
        if (error != QProcess::FailedToStart)
            return;
        process->deleteLater();
        done(QStringLiteral("xdg-mime: ") + process->errorString());
    });
    QObject::connect(process, &QProcess::finished, context,
                     [process, done](int exit_code, QProcess::ExitStatus status) {
                         process->deleteLater();
                         if (status == QProcess::NormalExit && exit_code == 0) {
                             done({});
                             return;
                         }
                         // The merged channels put the error output of xdg-mime into this text; it
                         // is cut to 2000 bytes because it goes into a message.
                         const QString output = QString::fromLocal8Bit(process->readAll().left(2000)).trimmed();
                         done(QStringLiteral("xdg-mime %1: %2").arg(exit_code).arg(output));
                     });
    process->start();
}

} // namespace tsm
