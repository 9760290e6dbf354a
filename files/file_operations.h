#pragma once

#include "files/transfer_queue.h"
#include "shell/constants.h"

#include <QList>
#include <QMetaType>
#include <QSet>
#include <QString>
#include <QStringList>

#include <functional>
#include <optional>

class QMimeData;

// The windowless logic of copy, move, paste, drop and delete of local files: the clipboard's
// formats, agreeing target names before a task is queued, and the deletion task itself.
//
// Thread contract: agree_transfer_targets over a survey and the clipboard helpers run on the GUI
// thread (they read the queue's reservations); survey_transfer and delete_paths_task run off it.
namespace tsm {

inline constexpr const char* CUT_MIME = "application/x-zarvo-cut";
inline constexpr int FREE_NAME_LIMIT = 9999;

// The file clipboard payload: file URLs, the drop effect (2 cut, 1 copy) and the cut marker.
QMimeData* file_clipboard_payload(const QStringList& paths, bool cut);
// Whether clipboard or drag data asks for a move: the cut marker, else bit value 2 of the drop
// effect, else no.
bool mime_requests_move(const QMimeData& mime);

// "{stem} ({n}){suffix}": the suffix starts at the last dot unless that dot is the first or last
// character of the name.
QString numbered_name(const QString& name, int n);

// The first "{stem} ({n}){suffix}" beside the target, n from 2, for which `taken` is false; nothing
// when all up to 9999 are taken.
std::optional<QString> free_target_name(const QString& target, const std::function<bool(const QString&)>& taken);

enum class ConflictAnswer { Skip, Rename, Replace, Cancel };

struct TransferPlan {
    QList<TransferEntry> entries;
    QStringList errors;
};

// What the disk says about a transfer before its targets are agreed. Asking may hang on a share
// that stopped answering: survey_transfer never runs on the GUI thread.
struct TransferSurvey {
    struct Source {
        QString path;
        bool exists = false;
        bool is_dir = false;
        QString resolved; // links resolved when possible, else the clean absolute path
    };
    QString destination;
    bool destination_is_dir = false;
    QString resolved_destination;
    QSet<QString> destination_names; // every entry, broken links included
    QList<Source> sources; // each path once, in the order given
};
TransferSurvey survey_transfer(const QStringList& sources, const QString& destination);

// Agrees the targets of the surveyed sources that exist going into its folder, from the survey
// alone. A conflict is a target that exists, is reserved by a queued task, or was agreed earlier
// in the same walk; auto rename answers it with a free name, else `ask` decides. Cancel ends the
// walk, keeping what was agreed before it.
TransferPlan agree_transfer_targets(const TransferSurvey& survey, bool move, bool auto_rename,
    const std::function<bool(const QString&)>& reserved,
    const std::function<ConflictAnswer(const QString& source, const QString& target)>& ask);
// The same after surveying the disk itself.
TransferPlan agree_transfer_targets(const QStringList& sources, const QString& destination, bool move,
                                    bool auto_rename, const std::function<bool(const QString&)>& reserved,
                                    const std::function<ConflictAnswer(const QString& source, const QString& target)>& ask);

// A cloud item as the cloud clipboard carries it.
struct CloudClipboardItem {
    QString path;
    QString name;
    bool is_dir = false;
    qint64 size = 0;
    QString modified;
    QString preview_url;
    QString mime_type;
    QString resource_id;
    std::optional<qint64> revision;
};
struct CloudClipboard {
    QString account;
    bool cut = false;
    QList<CloudClipboardItem> items;
};
// Reads the cloud clipboard payload. Item names become local file names on a download, so any
// name that is not a plain name (empty, ".", "..", a separator or a NUL) refuses the whole payload.
std::optional<CloudClipboard> read_cloud_clipboard(const QByteArray& json);
bool is_plain_file_name(const QString& name);

// Whether a folder is the root of its drive (its parent is itself), links resolved when possible.
bool is_drive_root(const QString& folder);

struct DeleteResult {
    QStringList deleted_files;
    QStringList deleted_folders;
    QStringList errors;
};
// Deletes the targets in order, to the trash or for good (a folder's tree is removed without ever
// following a link out of it), reporting (done, total) after each; then removes the cache
// databases of the deleted folders.
DeleteResult delete_paths_task(const QStringList& targets, bool permanent,
                               const std::function<void(int, int)>& progress, const QString& cache_root = {});
// Moves a path to the system trash; throws with the reason when it could not.
void move_to_trash(const QString& path);
// Removes a file, a link or a tree; a link is removed, never followed. Throws with the reason.
void remove_path_permanently(const QString& path);

} // namespace tsm

Q_DECLARE_METATYPE(tsm::DeleteResult)
Q_DECLARE_METATYPE(tsm::TransferSurvey)
