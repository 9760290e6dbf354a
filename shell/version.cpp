/*
 * Supplies the program's version text, either from a constant generated at build time or by
 * joining a VERSION file's base with git's revision count. In the second case the base is read and
 * checked first, so a bad file throws before git is started, while a git failure only turns the
 * last part into 0.
 */
#include "shell/version.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <stdexcept>

#ifdef TSM_HAS_BUILD_VERSION
#include "_build_version.h"
#endif

namespace tsm {

namespace {

constexpr int GIT_TIMEOUT_MS = 10000;

QString resolve_version()
{
#ifdef TSM_HAS_BUILD_VERSION
    return QString::fromUtf8(tsm::build_version::VERSION);
#else
    return compose_version(QStringLiteral(TSM_SOURCE_ROOT));
#endif
}

} // namespace

const QString& app_version()
{
    // A local static is initialised once even when several threads arrive together; if
    // resolve_version throws, it stays unset and the next call tries again.
    static const QString version = resolve_version();
    return version;
}

QString parse_base_version(const QString& text, const QString& path)
{
    static const QRegularExpression pattern(QStringLiteral("^[0-9]+\\.[0-9]+$"));
    const QString value = text.trimmed();
    // Text "1.7" with a trailing newline passes thanks to the trimming, while "1.7.0" and "v1.7"
    // throw.
    if (!pattern.match(value).hasMatch())
        throw std::runtime_error(
            QStringLiteral("Invalid base version in %1: '%2'").arg(path, value).toStdString());
    return value;
}

std::optional<int> git_revision_count(const QString& source_root, const QString& git_program)
{
    QProcess git;
    git.setWorkingDirectory(source_root);
    git.setProcessChannelMode(QProcess::SeparateChannels);
    git.start(git_program, {QStringLiteral("rev-list"), QStringLiteral("--count"), QStringLiteral("HEAD")});
    // Covers a program that cannot start and one that overruns GIT_TIMEOUT_MS; the second is
    // killed and waited for, so it does not outlive this function.
    if (!git.waitForStarted() || !git.waitForFinished(GIT_TIMEOUT_MS)) {
        git.kill();
        git.waitForFinished();
        return std::nullopt;
    }
    if (git.exitStatus() != QProcess::NormalExit || git.exitCode() != 0)
        return std::nullopt;
    bool ok = false;
    const int count = QString::fromUtf8(git.readAllStandardOutput()).trimmed().toInt(&ok);
    if (!ok || count < 0)
        return std::nullopt;
    return count;
}

QString compose_version(const QString& source_root, const QString& git_program)
{
    const QString path = QDir(source_root).filePath(QStringLiteral("VERSION"));
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        throw std::runtime_error(
            QStringLiteral("Cannot read %1: %2").arg(path, file.errorString()).toStdString());
    const QString base = parse_base_version(QString::fromUtf8(file.readAll()), path);
    // Base "1.7" with 42 revisions gives "1.7.42"; without a usable count it gives "1.7.0".
    const int count = git_revision_count(source_root, git_program).value_or(0);
    return base + QLatin1Char('.') + QString::number(count);
}

} // namespace tsm
