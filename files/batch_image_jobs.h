#pragma once

#include <QList>
#include <QPair>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QMetaType>
#include <QVariant>

#include <functional>
#include <optional>
#include <stdexcept>

// The windowless side of batch resize and JPEG shrink runs: which files, which output names,
// and what the per-file results add up to. The tab's glue (browser/workspace_utilities.cpp)
// asks the questions and drives the dialogs. GUI thread, except folder_jpeg_paths and
// prepare_resize_output, which ask the disk and run off it.
namespace tsm {

inline constexpr char RESIZE_LABEL[] = "Групповой резайс";
inline constexpr char SHRINK_LABEL[] = "Уменьшить JPG";

// The JPEG files (.jpg, .jpeg in any case) directly in the folder, by case-folded name. Throws
// std::runtime_error with the system's reason when the folder cannot be read.
QStringList folder_jpeg_paths(const QString& folder);

struct ShrinkTotals {
    QStringList errors; // "name: reason", or the bare failure of a job the pool failed
    qint64 saved = 0;   // bytes, files that grew or were kept count 0
};

// Adds one worker result (a RecompressResult or a PoolJobFailure).
void collect_shrink_result(ShrinkTotals& totals, const QVariant& result);
// Adds one worker result (a ResizeExportResult or a PoolJobFailure) to the error lines.
void collect_resize_result(QStringList& errors, const QVariant& result);

// Saved bytes as megabytes with one decimal.
QString saved_megabytes(qint64 bytes);
QString shrink_summary(const ShrinkTotals& totals, bool whole);
// Nothing when every photo was exported: the dialog then closes.
std::optional<QString> resize_summary(const QStringList& errors, bool whole);

class NoFreeNameError : public std::runtime_error {
public:
    NoFreeNameError();
};

enum class ExistingTargetAnswer { Overwrite, OverwriteAll, Rename, Cancel };

// The output folder of a resize, made with its missing parents, and the name keys
// (filesystem_name_key) of what it holds. Asked off the GUI thread: the folder may lie on a share
// that stopped answering.
struct ResizeOutput {
    std::optional<QString> error; // why the folder could not be made
    QSet<QString> existing_keys;
};
ResizeOutput prepare_resize_output(const QString& output_dir);

// "IMG_1 (2).jpg", "IMG_1 (3).jpg", … the first whose name key is neither planned nor among the
// existing ones. Throws NoFreeNameError after 99999.
QString next_resize_name(const QString& target, const QSet<QString>& planned_keys, const QSet<QString>& existing_keys);

// (source, target) per source, in order: <output>/<stem>.jpg, numbered when two sources share a
// stem, and ask() for each target whose name key exists (until "overwrite all"). Nothing when the
// user cancels. Throws NoFreeNameError. The disk is not asked: `existing_keys` says what exists.
std::optional<QList<QPair<QString, QString>>>
resolve_resize_targets(const QStringList& sources, const QString& output_dir, const QSet<QString>& existing_keys,
                       const std::function<ExistingTargetAnswer(const QString& file_name)>& ask);

} // namespace tsm

Q_DECLARE_METATYPE(tsm::ResizeOutput)
