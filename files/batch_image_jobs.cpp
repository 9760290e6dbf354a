/*
 * Chooses the files and output names of batch runs and turns worker results into summaries. For a
 * resize, prepare_resize_output creates and lists the folder once, and resolve_resize_targets
 * plans against that listing without touching the disk. For a shrink, folder_jpeg_paths lists the
 * sources. As results arrive, the collect functions gather errors and savings, which the summary
 * functions put into words. Name comparisons go through filesystem_name_key on both sides, and a
 * raw name in either set would miss collisions.
 */
#include "files/batch_image_jobs.h"

#include "files/batch_image_workers.h"
#include "files/batch_jobs.h"
#include "shell/i18n.h"
#include "shell/runtime_paths.h"

#include <QDir>
#include <QDirIterator>
#include <QFileInfo>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <dirent.h>

namespace tsm {

QStringList folder_jpeg_paths(const QString& folder)
{
    // QDir hides a folder it cannot read as an empty one: ask the system for the reason.
    DIR* handle = ::opendir(QFile::encodeName(folder).constData());
    // errno is read right after the failed call, before another call can change it.
    if (!handle)
        throw std::runtime_error(std::strerror(errno));
    ::closedir(handle);
    const QDir dir(folder);
    QStringList names = dir.entryList(QDir::Files | QDir::Hidden | QDir::NoDotAndDotDot);
    names.erase(std::remove_if(names.begin(), names.end(),
                               [](const QString& name) {
                                   // suffix() takes what follows the last dot, so "A.JPG" stays
                                   // and "a.jpeg.png" goes.
                                   const QString suffix = QFileInfo(name).suffix().toLower();
                                   return suffix != "jpg" && suffix != "jpeg";
                               }),
                names.end());
    // Folding puts "a.jpg" before "B.jpg". Names that differ in case alone compare equal, and
    // their relative order is unspecified.
    std::sort(names.begin(), names.end(), [](const QString& a, const QString& b) {
        return a.toCaseFolded() < b.toCaseFolded();
    });
    QStringList paths;
    for (const QString& name : names)
        paths.append(dir.filePath(name));
    return paths;
}

void collect_shrink_result(ShrinkTotals& totals, const QVariant& result)
{
    // A failed pool job has to be told apart first, because from_variant throws when the value is
    // not a list of the expected length.
    if (is_pool_job_failure(result)) {
        totals.errors.append(pool_job_failure_text(result));
        return;
    }
    const RecompressResult recompressed = RecompressResult::from_variant(result);
    if (recompressed.error) {
        totals.errors.append(QFileInfo(recompressed.source).fileName() + ": " + *recompressed.error);
        return;
    }
    // A file of 1000 bytes that became 1200 adds 0 instead of taking 200 off the total.
    totals.saved += std::max<qint64>(0, recompressed.size_before - recompressed.size_after);
}

// Successful exports leave no trace, so the list holds failures alone, in order of arrival.
void collect_resize_result(QStringList& errors, const QVariant& result)
{
    if (is_pool_job_failure(result)) {
        errors.append(pool_job_failure_text(result));
        return;
    }
    const ResizeExportResult exported = ResizeExportResult::from_variant(result);
    if (exported.error)
        errors.append(QFileInfo(exported.source).fileName() + ": " + *exported.error);
}

QString saved_megabytes(qint64 bytes)
{
    // 1048576 is 1024 x 1024, so 1572864 bytes read as "1.5".
    return QString::number(double(bytes) / 1048576.0, 'f', 1);
}

// Errors outrank whole, so a stopped run with errors still reports the errors. The first error is
// filled in last, which keeps braces in its text from being taken for placeholders.
QString shrink_summary(const ShrinkTotals& totals, bool whole)
{
    const QString megabytes = saved_megabytes(totals.saved);
    if (!totals.errors.isEmpty())
        return gettext("Готово с ошибками ({count}). Сэкономлено {mb} МБ. {first}")
            .replace("{count}", QString::number(totals.errors.size()))
            .replace("{mb}", megabytes)
            .replace("{first}", totals.errors.first());
    if (whole)
        return gettext("Готово. Сэкономлено {mb} МБ.").replace("{mb}", megabytes);
    return gettext("Остановлено. Сэкономлено {mb} МБ.").replace("{mb}", megabytes);
}

// Same precedence as in shrink_summary. No text is returned when the run was whole and free of
// errors.
std::optional<QString> resize_summary(const QStringList& errors, bool whole)
{
    if (!errors.isEmpty())
        return gettext("Готово с ошибками ({count}): {first}")
            .replace("{count}", QString::number(errors.size()))
            .replace("{first}", errors.first());
    if (!whole)
        return gettext("Экспорт остановлен.");
    return std::nullopt;
}

NoFreeNameError::NoFreeNameError()
    : std::runtime_error(gettext("Не удалось подобрать свободное имя").toStdString())
{
}

ResizeOutput prepare_resize_output(const QString& output_dir)
{
    ResizeOutput output;
    std::error_code failure;
    // The overload with an error code reports failure without throwing, and a folder that already
    // exists is no failure.
    std::filesystem::create_directories(std::filesystem::path(QFile::encodeName(output_dir).toStdString()), failure);
    if (failure || !QFileInfo(output_dir).isDir()) {
        // If no error code was set but the path is still not a directory, the path itself serves
        // as the error text.
        output.error = failure ? QString::fromLocal8Bit(failure.message().c_str()) : output_dir;
        return output;
    }
    // One listing answers every name the planning may try.
    QDirIterator entries(output_dir, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
    // Folders, hidden entries and dangling links are listed too, since each of them occupies a
    // name.
    while (entries.hasNext()) {
        entries.next();
        output.existing_keys.insert(filesystem_name_key(entries.fileName()));
    }
    return output;
}

QString next_resize_name(const QString& target, const QSet<QString>& planned_keys, const QSet<QString>& existing_keys)
{
    const QFileInfo info(target);
    // The dot belongs to the suffix here, so a target without an extension does not end in a stray
    // dot.
    const QString suffix = info.suffix().isEmpty() ? QString() : "." + info.suffix();
    for (int number = 2; number <= 99999; ++number) {
        const QString name = QStringLiteral("%1 (%2)%3").arg(info.completeBaseName()).arg(number).arg(suffix);
        const QString key = filesystem_name_key(name);
        if (!planned_keys.contains(key) && !existing_keys.contains(key))
            return info.dir().filePath(name);
    }
    throw NoFreeNameError();
}

std::optional<QList<QPair<QString, QString>>>
resolve_resize_targets(const QStringList& sources, const QString& output_dir, const QSet<QString>& existing_keys,
                       const std::function<ExistingTargetAnswer(const QString& file_name)>& ask)
{
    QSet<QString> planned;
    bool overwrite_all = false;
    QList<QPair<QString, QString>> targets;
    const QDir output(output_dir);
    for (const QString& source : sources) {
        QString target = output.filePath(QFileInfo(source).completeBaseName() + ".jpg");
        // IMG_1.CR2 and IMG_1.JPG both map to IMG_1.jpg, so the second becomes "IMG_1 (2).jpg".
        // The new name also avoids existing files, so no question follows for it.
        if (planned.contains(filesystem_name_key(QFileInfo(target).fileName())))
            target = next_resize_name(target, planned, existing_keys);
        // "Overwrite all" silences questions about files on disk. Clashes within the batch are
        // still numbered above, so two sources do not share an output.
        if (existing_keys.contains(filesystem_name_key(QFileInfo(target).fileName())) && !overwrite_all) {
            switch (ask(QFileInfo(target).fileName())) {
            case ExistingTargetAnswer::Cancel:
                // Drops the whole plan, including targets already settled. An empty list is
                // different: it means there were no sources.
                return std::nullopt;
            case ExistingTargetAnswer::OverwriteAll:
                overwrite_all = true;
                break;
            case ExistingTargetAnswer::Rename:
                target = next_resize_name(target, planned, existing_keys);
                break;
            case ExistingTargetAnswer::Overwrite:
                break;
            }
        }
        // Recorded after the answer, so later sources are checked against the final name.
        planned.insert(filesystem_name_key(QFileInfo(target).fileName()));
        targets.append({ source, target });
    }
    return targets;
}

} // namespace tsm
