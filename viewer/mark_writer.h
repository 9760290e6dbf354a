#pragma once

#include "imaging/cache.h"
#include "imaging/canon_burst.h"

#include <QHash>
#include <QList>
#include <QString>
#include <QStringList>
#include <QVariant>
#include <QVariantMap>

#include <optional>
#include <utility>

class QSettings;

// The one writer of explicit marks (rating, colour label, comment, keywords) of a tab: it picks
// the photos a mark lands on, updates their details and cards, writes the folder cache's rows at
// once and hands the photos to the service queue and the XMP queue. It keeps the quick mark and
// the auto-advance switch too.
//
// The tab reaches it through MarkWriterHost, so the writer knows no widget and tests drive it
// without a window.
//
// Thread contract: GUI thread only. The folder-cache write is a synchronous call (the cache
// serialises it against the flush thread with its own lock).
namespace tsm {

// Keys of a change map passed to MarkWriter::update_selection.
inline constexpr const char* MARK_RATING = "rating";
inline constexpr const char* MARK_COLOR_LABEL = "color_label";
inline constexpr const char* MARK_COMMENT = "comment";
inline constexpr const char* MARK_KEYWORDS = "keywords";
inline constexpr const char* MARK_EDIT_STAMP = "_selection_updated_ns";
// Set on a record whose marks were taken in from a sidecar and not edited here since.
inline constexpr const char* MARK_IMPORTED = "_selection_imported";

// The five colour labels in the order of the colour hotkeys 1 to 5 (0 clears).
const QStringList& COLOR_LABELS();

// The service's mark queue of a folder linked to a shooting. Nothing implements it until the
// service client exists; the tab then hands its syncer over.
class ServiceMarkQueue {
public:
    virtual ~ServiceMarkQueue() = default;
    // changes: the keys of the change map (rating, color_label, comment, keywords).
    virtual void queue_mark(const QString& file_name, const PhotoDetail& detail, const QStringList& changes) = 0;
    // One annotation operation, sent as it is.
    virtual void queue_annotation(const QString& file_name, const QVariantMap& operation) = 0;
    // A photo's audio comment, sent or withdrawn; nothing is reported back.
    virtual void upload_audio(const QString& file_name, const QString& path) { Q_UNUSED(file_name) Q_UNUSED(path) }
    virtual void delete_audio(const QString& file_name) { Q_UNUSED(file_name) }
};

// One configurable mark set or cleared by one key: ("rating", 1..5) or ("color_label", colour).
struct QuickMark {
    QString kind = QStringLiteral("rating");
    QVariant value = 5;
    friend bool operator==(const QuickMark&, const QuickMark&) = default;
};

// quick_mark_kind / quick_mark_value; an unknown kind gives ("rating", 5).
QuickMark read_quick_mark(const QSettings& settings);

// Marks written while the folder cache was not loaded yet, one entry per file name: the changed
// fields and the time of the last change.
struct PendingMarks {
    QString name;
    QVariantMap changes;
    qint64 stamp = 0;
};

// Writes such marks into a folder's cache: each entry's changes go over the row stored there.
// Returns the entries that could not be written.
QList<PendingMarks> store_pending_marks(FolderCache& cache, const QList<PendingMarks>& marks);

// What the writer needs of its tab.
class MarkWriterHost {
public:
    virtual ~MarkWriterHost() = default;

    // Marks are never written in a tab that shows a cloud folder.
    virtual bool is_cloud() const = 0;
    // The full view's photo while the full view is the shown page, else nothing.
    virtual std::optional<MediaValue> full_view_photo() const = 0;
    // The grid's selected cards in the grid's order.
    virtual QList<MediaValue> selected_paths() const = 0;
    // All members of the series a card leads while it is collapsed (count above 1, not
    // expanded); empty for any other card.
    virtual QList<MediaValue> collapsed_series_members(const MediaValue& card) const = 0;
    // The photos that share the photo's sidecar (the photo itself included), from a pair table
    // rebuilt from the folder's files; empty when it has none.
    virtual QList<MediaValue> sidecar_members(const MediaValue& photo) = 0;
    virtual void rebuild_xmp_pairs() = 0;

    // The tab's records by file name (a frame's by its display name).
    virtual QHash<QString, PhotoDetail>& photo_details() = 0;
    virtual void set_card_detail(const MediaValue& media, const PhotoDetail& detail) = 0;
    // The folder cache while it is open and loaded, else null.
    virtual FolderCache* ready_cache() = 0;
    virtual ServiceMarkQueue* service_queue() = 0;
    virtual bool xmp_auto_enabled() const = 0;
    virtual void queue_xmp(const MediaValue& photo) = 0;

    // Virtual burst frames: a running extraction, its extracted file, starting and undoing one.
    virtual bool burst_extraction_pending(const BurstFrame& frame) const = 0;
    virtual void replace_burst_pending(const BurstFrame& frame, const PhotoDetail& detail) = 0;
    virtual void request_burst_materialization(const BurstFrame& frame, const PhotoDetail& detail) = 0;
    virtual std::optional<QString> materialized_file(const BurstFrame& frame) const = 0;
    virtual void remove_materialized_burst(const BurstFrame& frame, const QString& file) = 0;

    // After a write: repaint the grid and show the marks in the bars (the selection as taken
    // before the write), then move on when auto-advance asks for it.
    virtual void show_written_marks(const QList<MediaValue>& selection) = 0;
    virtual void advance_after_mark() = 0;
};

class MarkWriter {
public:
    MarkWriter(MarkWriterHost& host, QSettings& settings);

    // The writer: the change map holds one or more of rating, color_label, comment, keywords.
    void update_selection(QVariantMap changes);
    // The same for given photos (a person's photos of the face library): no selection, no
    // auto-advance, and the caller repaints.
    void write_marks(QList<MediaValue> targets, QVariantMap changes);
    // rating: 1 to 5, or an invalid QVariant to clear (never 0).
    void set_selected_rating(const QVariant& rating);
    // An empty text clears the label.
    void set_selected_color(const QString& color);
    // The comment with its blanks at both ends removed.
    void save_comment(const QString& comment);
    // Toggles the quick mark on the targets: cleared when the first target already has it.
    void apply_quick_mark();
    // The full view's mark indicator: clears rating and label of a marked photo in one write,
    // else applies the quick mark.
    void toggle_mark_indicator();

    const QuickMark& quick_mark() const { return quick_mark_; }
    void configure_quick_mark(const QString& kind, const QVariant& value);
    bool auto_advance() const { return auto_advance_; }
    void set_auto_advance(bool enabled);

    // Marks written while the folder cache was not loaded yet. The load replaces the tab's
    // records, so these are written into the cache and put back into the records then; a
    // failed cache write is kept here and tried again at the next write.
    void cache_loaded();
    // The folder changes or the tab closes: the marks not in the cache yet are handed over, to be
    // written into the cache of the folder they belong to (store_pending_marks).
    QList<PendingMarks> take_pending_rows() { return std::exchange(pending_rows_, {}); }
    bool has_pending_rows() const { return !pending_rows_.isEmpty(); }

    // The targets of a change on the current selection, before burst frames and sidecar pairs.
    QList<MediaValue> targets_for(const QVariantMap& changes, const QList<MediaValue>& selection) const;

private:
    void write_target(const MediaValue& target, const QVariantMap& changes, const QStringList& keys,
        QHash<QString, MediaValue>& sidecars, QStringList& sidecar_order);
    std::optional<MediaValue> first_target() const;

    MarkWriterHost& host_;
    QSettings& settings_;
    QuickMark quick_mark_;
    bool auto_advance_ = false;
    // Changes not yet in the folder cache, one entry per file name, oldest first.
    QList<PendingMarks> pending_rows_;
};

// The change map applied to a record: a colour label becomes text, the edit stamp is not set.
void apply_mark_changes(PhotoDetail& detail, const QVariantMap& changes);

// Whether a record still carries a mark (rating, colour label, comment or keywords).
bool has_mark(const PhotoDetail& detail);

// Wall-clock nanoseconds since the epoch, strictly increasing within the process so that two
// edits in one clock tick still order.
qint64 mark_edit_stamp();

} // namespace tsm
