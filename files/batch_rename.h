#pragma once

#include <QHash>
#include <QList>
#include <QMetaType>
#include <QPair>
#include <QString>
#include <QStringList>
#include <QVariantMap>

#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>

// The windowless side of batch rename: the plan's checks, the two-phase rename through hidden
// temporary names with its rollback, the sidecars that move with their photos, the folder-cache
// rows that follow them, and the journal that lets a killed program finish or undo the job when
// the folder is opened again.
//
// The journal is a private file beside the folder's cache database, rewritten (temporary sibling
// and one rename) before every change of direction on disk: the plan, the phase of a two-phase
// rename, and the stage (photos, sidecars, sidecar copies written, cache). What the disk shows
// plus that stage is enough to know where every photo is: renames run in plan order and undo in
// reverse, so the moved photos are always a prefix or a suffix of the plan.
//
// Thread contract: free functions without shared state, run on the tab's rename thread (or the
// folder-scan thread for the recovery); the cache is reached through its own lock.
namespace tsm {

class BatchJobControl;
class FolderCache;

// Old file name -> new file name in the dialog's order; equal names are no change.
using RenamePlan = QList<QPair<QString, QString>>;

// A failure of the job with the message the dialog shows after "Не удалось переименовать файлы: ".
class RenameError : public std::runtime_error {
public:
    explicit RenameError(const QString& message)
        : std::runtime_error(message.toStdString())
        , message_(message)
    {
    }
    const QString& message() const { return message_; }

private:
    QString message_;
};

RenamePlan rename_changes(const RenamePlan& plan);
// Some old name's key is also a new name's key: swaps, cycles, case changes on Windows and macOS.
bool rename_needs_two_phases(const RenamePlan& changes);
// The number of changes, doubled for a two-phase rename.
int rename_step_count(const RenamePlan& plan);
// ".__zarvo_rename_{token}_{index}": hidden and without suffix, so no scan lists it as a photo.
QString rename_temporary_name(const QString& token, int index);

// Source sidecar path -> target sidecar paths (sorted by case-folded name), in photo order.
using SidecarPlan = QList<QPair<QString, QStringList>>;

// The folder's supported images in listing order; empty when it cannot be listed.
QStringList photos_for_xmp_plan(const QString& folder);
// Throws RenameError for two sources meeting in one target or a target that exists and neither
// moves away nor is rewritten by the plan.
SidecarPlan plan_xmp_sidecar_relocation(
    const QString& folder, const RenamePlan& plan, const std::optional<QStringList>& photos = std::nullopt);
// The plan as file names: what the folder cache's XMP state rows follow.
QHash<QString, QStringList> sidecar_name_plan(const SidecarPlan& plan);

// Where the job's journal lives for a folder (an empty root: the program's cache root).
QString rename_journal_path(const QString& folder, const QString& cache_root = {});

// What a test may do at every point where the disk or the journal is about to change: the points
// are counted from 0 in the order they are passed; a child process kills itself at one of them.
using RenameFaultPoint = std::function<void(const char* what)>;

struct RenameJobInput {
    QString folder;
    RenamePlan plan;
    // The tab's open cache, or none: then only the files and sidecars change.
    std::shared_ptr<FolderCache> cache;
    std::shared_ptr<BatchJobControl> control;
    QString cache_root;  // where the journal goes; empty: the program's cache root
    // Step done, steps in all; called on the rename thread after every step.
    std::function<void(int step, int total)> progress;
    // The files are in place; the cache rows follow next.
    std::function<void()> cache_updating;
    RenameFaultPoint fault_point;
};

struct RenameJobResult {
    RenamePlan applied;          // the changes that stayed applied
    QString cache_error;         // set when the files moved but the cache rows did not
    bool stopped = false;        // fewer changes applied than planned
};

// The whole job: validate, rename the photos, move their sidecars, rename the cache rows.
// Throws RenameError when it changed nothing in the end (every step undone); a failure that could
// not be undone leaves the journal for the next opening and throws RenameError as well.
RenameJobResult run_batch_rename(const RenameJobInput& input);

// Renames the photos (validation first, rollback on failure); the applied part of the plan.
// Without a journal path nothing is journaled (tests of the rename alone).
RenamePlan rename_files_safely(const QString& folder, const RenamePlan& plan,
    const std::function<void(int, int)>& progress, BatchJobControl* control,
    const QString& journal_path = {}, const RenameFaultPoint& fault_point = {});

// Writes a sidecar plan: copies through hidden temporaries, then the sources that lost their
// photos go. A failure before the first copy replaced its target removes the temporaries.
void relocate_xmp_sidecars(const SidecarPlan& plan);

// Finishes or undoes the job a killed program left in the folder. Does nothing without a journal
// or while a job of a live program holds it. True when a journal was settled. Never throws; what
// fails is logged and the journal kept for the next opening.
bool recover_interrupted_rename(const QString& folder, const QString& cache_root = {});

} // namespace tsm

Q_DECLARE_METATYPE(tsm::RenameJobResult)
