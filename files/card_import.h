#pragma once

#include "files/transfer_queue.h"

#include <QDate>
#include <QHash>
#include <QList>
#include <QSet>
#include <QString>
#include <QStringList>

#include <functional>
#include <optional>
#include <stdexcept>

// Memory-card import without a window: the importable files of each card in a stable order, the
// shoot's capture date, and the plan of transfer entries that brings them into a shoot folder (and
// later copies the imported files into a backup folder). An import never replaces anything: a file
// whose content already lies at its target is skipped, any other collision gets a numbered name.
//
// Thread contract: free functions without shared state; they read the file system and may run on
// any thread (the window runs them on its card-import thread). The reserved-target test is called
// on the planning thread, so it must be a snapshot, never the live queue.
namespace tsm {

// Camera and card service files, never imported.
inline const QSet<QString> SERVICE_EXTENSIONS{".bdm", ".bnp", ".cpi", ".ctg", ".dat", ".dsc", ".inp", ".int",
                                              ".lrv", ".mpl", ".mrk", ".tdt", ".thm", ".tid", ".tmp"};
// Length of each of the two edges read first when two files might hold the same content.
inline constexpr qint64 FINGERPRINT_SIZE = 131072;

// A planning failure; its text is shown to the user as it is.
class CardImportError : public std::runtime_error {
public:
    explicit CardImportError(const QString& message)
        : std::runtime_error(message.toStdString()), message_(message)
    {
    }
    QString message() const { return message_; }

private:
    QString message_;
};

// A chosen card is no longer a folder (pulled out after the dialog closed).
class CardUnavailableError : public CardImportError {
public:
    using CardImportError::CardImportError;
};

struct CardImportScan {
    QString root;
    QStringList files;  // importable files in walk order
    QDate capture_date;
    QStringList source_roots;  // empty: `root` alone
};

// What the import dialog returns.
struct CardImportOptions {
    QStringList sources;  // checked card roots, in the dialog's order
    QString destination;  // main folder, ~ expanded
    QString folder_mode = QStringLiteral("date");  // "date" or "name"
    QString shoot_name;  // trimmed
    bool flatten = true;
    bool delete_sources = true;
    bool backup_enabled = false;
    std::optional<QString> backup_destination;  // ~ expanded; none when not set
};

// The plan of one import, made on the card-import thread.
struct CardImportPlan {
    CardImportScan scan;
    QList<TransferEntry> entries;
    QString destination;         // the shoot folder
    QString backup_destination;  // the backup's shoot folder; the destination itself without a backup
};

using ReservedTargetTest = std::function<bool(const QString&)>;

bool is_importable_file(const QString& path);
CardImportScan scan_card(const QString& root);
CardImportScan merge_scans(const QList<CardImportScan>& scans);
// Throws CardImportError when no free name is left for a file.
QList<TransferEntry> build_import_entries(const CardImportScan& scan, const QString& destination, bool flatten,
                                          const ReservedTargetTest& reserved = {});
// The imported files (each entry's target) mapped onto the backup root the same way.
QList<TransferEntry> build_backup_entries(const QList<TransferEntry>& entries, const QString& import_root,
                                          const QString& backup_root, bool flatten,
                                          const ReservedTargetTest& reserved = {});

// Scans the cards, names the shoot folder and plans the entries against a snapshot of the queue's
// reserved targets. Throws CardUnavailableError when a card is gone, CardImportError for the
// refusals of folders on a card and for name exhaustion.
CardImportPlan build_card_import_plan(const QStringList& card_roots, const CardImportOptions& options,
                                      const QStringList& reserved_targets);

// The entries split by card: for each root in order, the remaining entries whose source lies under
// it; empty batches dropped; entries under no root form a last batch.
QList<QList<TransferEntry>> split_entries_by_card(const QList<TransferEntry>& entries, const QStringList& roots);

// Paths as path values: separators and single-dot parts normalised, ".." and links kept as written
// (letter case would be ignored on Windows only).
QString card_path_key(const QString& path);
// Whether the path equals the root or lies below it, as path values.
bool path_lies_under(const QString& path, const QString& root);
// The path with links resolved as far as it exists, the missing rest appended.
QString resolved_path(const QString& path);
// A leading "~" becomes the home folder.
QString expand_home(const QString& path);

// Inner steps, open to tests.
std::optional<QDate> _first_capture_date(const QStringList& files);
QString _source_root(const QString& file, const QStringList& roots, const QString& fallback);
struct Fingerprint {
    QByteArray head;
    QByteArray tail;
    bool operator==(const Fingerprint&) const = default;
};
// Throws std::runtime_error when the file cannot be read.
Fingerprint _fingerprint(const QString& path);
// Whether two files hold the same bytes: sizes and edges first, then every byte between them.
// Any read failure answers false.
bool same_file_content(const QString& a, const QString& b);
// planned: target key -> the source planned for it in this run.
bool _same_target_content(const QString& source, const QString& target, const QHash<QString, QString>& planned);
// The target for a source, or nothing when its content is already there.
std::optional<QString> _available_target(const QString& source, const QString& wanted,
                                         const QHash<QString, QString>& planned, const ReservedTargetTest& reserved);

} // namespace tsm
