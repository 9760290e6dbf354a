/*
 * Carries the user's ratings, colours and comments to the places that keep them.
 * update_selection() picks the targets and write_marks() settles burst frames and RAW/JPEG pairs,
 * then write_target() updates the in-memory record, the card, the folder cache and the service
 * queue. Sidecars are queued once all targets are written. Changes the cache cannot take yet wait
 * in pending_rows_, and cache_loaded() lays them over the current records and tries again.
 * Everything outside this logic is reached through the host, and cloud views are left untouched.
 */
#include "viewer/mark_writer.h"

#include <QFileInfo>
#include <QSettings>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <unordered_set>

namespace tsm {

namespace {

// Keeps the order of first appearance; the set only answers whether an item was already added.
void append_unique(QList<MediaValue>& list, std::unordered_set<MediaValue>& seen, const MediaValue& media)
{
    if (seen.insert(media).second)
        list.append(media);
}

bool touches_marks(const QVariantMap& changes)
{
    for (const char* key : { MARK_RATING, MARK_COLOR_LABEL, MARK_COMMENT, MARK_KEYWORDS })
        if (changes.contains(QLatin1String(key)))
            return true;
    return false;
}

// Brings a rating to one form: 1 to 5 as an int, or an invalid QVariant for no rating. Zero, null,
// out-of-range numbers and text that is not a number all count as no rating.
QVariant stored_rating(const PhotoDetail& detail)
{
    const QVariant rating = detail.value(QLatin1String(MARK_RATING));
    bool ok = false;
    const int value = rating.toInt(&ok);
    return ok && !rating.isNull() && value >= 1 && value <= 5 ? QVariant(value) : QVariant();
}

// All four mark fields are written at once, so detail must be the full merged record. Passing only
// the changes would blank the other fields.
bool store_marks_row(FolderCache& cache, const QString& name, const PhotoDetail& detail, qint64 stamp)
{
    try {
        cache.store_photo_selection(name, stored_rating(detail),
            detail.value(QLatin1String(MARK_COLOR_LABEL)).toString(),
            detail.value(QLatin1String(MARK_COMMENT)).toString(),
            detail.value(QLatin1String(MARK_KEYWORDS)).toStringList(), stamp);
        return true;
    } catch (const std::exception& failure) {
        // Kept for the next write; the mark stays on the card and in the record meanwhile.
        std::fprintf(stderr, "Marks of %s not stored in the folder cache: %s\n", qPrintable(name), failure.what());
        return false;
    }
}

} // namespace

// Merges waiting changes straight into the cache, without a MarkWriter, and returns the entries
// that failed so the caller can keep them. Each entry starts from the details loaded before the
// loop, so a name should occur only once in marks.
QList<PendingMarks> store_pending_marks(FolderCache& cache, const QList<PendingMarks>& marks)
{
    if (marks.isEmpty())
        return {};
    // Only the fields the user changed go over the stored ones.
    const QHash<QString, PhotoDetail> stored = cache.load_photo_details(false, {});
    QList<PendingMarks> failed;
    for (const PendingMarks& entry : marks) {
        PhotoDetail detail = stored.value(entry.name);
        apply_mark_changes(detail, entry.changes);
        if (!store_marks_row(cache, entry.name, detail, entry.stamp))
            failed.append(entry);
    }
    return failed;
}

const QStringList& COLOR_LABELS()
{
    static const QStringList labels { QStringLiteral("red"), QStringLiteral("yellow"), QStringLiteral("green"),
        QStringLiteral("blue"), QStringLiteral("purple") };
    return labels;
}

// Settings backends may hand values back as text, so the value is converted by kind: "5" becomes
// the number 5 for a rating. With nothing stored, the quick mark is a rating of 5.
QuickMark read_quick_mark(const QSettings& settings)
{
    const QString kind = settings.value(QStringLiteral("quick_mark_kind"), QStringLiteral("rating")).toString();
    if (kind == QLatin1String("rating"))
        return { kind, settings.value(QStringLiteral("quick_mark_value"), 5).toInt() };
    if (kind == QLatin1String("color_label"))
        return { kind, settings.value(QStringLiteral("quick_mark_value"), QString()).toString() };
    return {};
}

// Fields absent from changes keep their value. A cleared rating stays in the record as an invalid
// value and a cleared colour as an empty string; the keys are not removed.
void apply_mark_changes(PhotoDetail& detail, const QVariantMap& changes)
{
    for (auto change = changes.cbegin(); change != changes.cend(); ++change) {
        if (change.key() == QLatin1String(MARK_COLOR_LABEL))
            detail.insert(change.key(), change.value().isNull() ? QString() : change.value().toString());
        else if (change.key() == QLatin1String(MARK_RATING))
            detail.insert(change.key(), stored_rating({ { change.key(), change.value() } }));
        else
            detail.insert(change.key(), change.value());
    }
}

bool has_mark(const PhotoDetail& detail)
{
    return stored_rating(detail).isValid() || !detail.value(QLatin1String(MARK_COLOR_LABEL)).toString().isEmpty()
        || !detail.value(QLatin1String(MARK_COMMENT)).toString().isEmpty()
        || !detail.value(QLatin1String(MARK_KEYWORDS)).toStringList().isEmpty();
}

// Returns nanoseconds since the epoch, but strictly rising within the process even if the clock
// stands still or is set back. With the last stamp at 1000 and the clock at 900, the result is
// 1001. When another thread gets in first, the failed exchange reloads previous and the loop
// computes a new stamp.
qint64 mark_edit_stamp()
{
    static std::atomic<qint64> last { 0 };
    const qint64 now = std::chrono::duration_cast<std::chrono::nanoseconds>(
        std::chrono::system_clock::now().time_since_epoch()).count();
    qint64 previous = last.load();
    qint64 stamp = 0;
    do
        stamp = std::max(now, previous + 1);
    while (!last.compare_exchange_weak(previous, stamp));
    return stamp;
}

// Reads the same settings keys that configure_quick_mark() and set_auto_advance() write, so both
// choices outlive the session.
MarkWriter::MarkWriter(MarkWriterHost& host, QSettings& settings)
    : host_(host)
    , settings_(settings)
    , quick_mark_(read_quick_mark(settings))
    , auto_advance_(settings.value(QStringLiteral("auto_advance"), false).toBool())
{
}

// The photo in full view takes precedence over the selection. Otherwise a rating or colour on a
// collapsed series reaches all its members, while a comment stays on the card itself. Selecting
// the collapsed card A of A, B, C together with B still gives each photo once.
QList<MediaValue> MarkWriter::targets_for(const QVariantMap& changes, const QList<MediaValue>& selection) const
{
    if (const auto shown = host_.full_view_photo())
        return { *shown };
    const bool unfold = changes.contains(QLatin1String(MARK_RATING)) || changes.contains(QLatin1String(MARK_COLOR_LABEL));
    QList<MediaValue> targets;
    std::unordered_set<MediaValue> seen;
    for (const MediaValue& card : selection) {
        const QList<MediaValue> members = unfold ? host_.collapsed_series_members(card) : QList<MediaValue>();
        if (members.isEmpty())
            append_unique(targets, seen, card);
        for (const MediaValue& member : members)
            append_unique(targets, seen, member);
    }
    return targets;
}

void MarkWriter::update_selection(QVariantMap changes)
{
    if (host_.is_cloud())
        return;
    // The selection is read once and reused, so the refresh and the advance refer to the cards
    // that were marked.
    const QList<MediaValue> selection = host_.selected_paths();
    write_marks(targets_for(changes, selection), changes);
    host_.show_written_marks(selection);
    // Cards are counted, not targets: one collapsed series still advances although several photos
    // were written.
    if (auto_advance_ && selection.size() == 1)
        host_.advance_after_mark();
}

void MarkWriter::write_marks(QList<MediaValue> targets, QVariantMap changes)
{
    if (host_.is_cloud())
        return;
    // A null colour becomes an empty string here already, because pending_rows_ and the burst
    // records are filled from these changes.
    if (const auto color = changes.constFind(QLatin1String(MARK_COLOR_LABEL)); color != changes.cend())
        changes.insert(QLatin1String(MARK_COLOR_LABEL), color->isNull() ? QString() : color->toString());
    QHash<QString, PhotoDetail>& details = host_.photo_details();

    // Virtual burst frames: a mark lives on the frame's record until its own file exists.
    QList<QPair<BurstFrame, QString>> frames_with_files;
    QList<MediaValue> files;
    for (const MediaValue& target : targets) {
        const auto* frame = std::get_if<BurstFrame>(&target);
        if (!frame) {
            files.append(target);
            continue;
        }
        PhotoDetail prospective = details.value(frame->name());
        apply_mark_changes(prospective, changes);
        details.insert(frame->name(), prospective);
        host_.set_card_detail(target, prospective);
        const std::optional<QString> file = host_.materialized_file(*frame);
        // An extraction under way gets the new record to work with. Otherwise a marked frame is
        // written through its file, or has one requested if there is none, and a frame that lost
        // its last mark has its file removed. An unmarked frame without a file needs nothing more.
        if (host_.burst_extraction_pending(*frame)) {
            host_.replace_burst_pending(*frame, prospective);
        } else if (has_mark(prospective)) {
            if (file) {
                files.append(MediaValue(*file));
                frames_with_files.append({ *frame, *file });
            } else {
                host_.request_burst_materialization(*frame, prospective);
            }
        } else if (file) {
            host_.remove_materialized_burst(*frame, *file);
        }
    }
    // From here on burst frames are represented by their files; those without one drop out.
    targets = files;

    // A RAW and a JPEG of one stem share their sidecar: a mark on one lands on both.
    if (touches_marks(changes)) {
        // The pairs are refreshed before sidecar_members() is asked. Selecting both halves of a
        // pair still writes each once, and a target without members stands for itself.
        host_.rebuild_xmp_pairs();
        QList<MediaValue> paired;
        std::unordered_set<MediaValue> seen;
        for (const MediaValue& target : targets) {
            const QList<MediaValue> members = host_.sidecar_members(target);
            if (members.isEmpty())
                append_unique(paired, seen, target);
            for (const MediaValue& member : members)
                append_unique(paired, seen, member);
        }
        targets = paired;
    }

    const QStringList keys = changes.keys();
    QHash<QString, MediaValue> sidecars;
    QStringList sidecar_order;
    for (const MediaValue& target : targets)
        write_target(target, changes, keys, sidecars, sidecar_order);
    // Queued after the loop, so both halves of a pair have their new records first, and once per
    // sidecar rather than once per target.
    for (const QString& sidecar : sidecar_order)
        host_.queue_xmp(sidecars.value(sidecar));

    // write_target() worked under the file's name. Its result, with the edit stamp, is copied back
    // so the frame's own record and card agree with the file's.
    for (const auto& [frame, file] : frames_with_files) {
        const PhotoDetail detail = details.value(QFileInfo(file).fileName());
        details.insert(frame.name(), detail);
        host_.set_card_detail(MediaValue(frame), detail);
    }
}

void MarkWriter::write_target(const MediaValue& target, const QVariantMap& changes, const QStringList& keys,
    QHash<QString, MediaValue>& sidecars, QStringList& sidecar_order)
{
    const QString name = media_name(target);
    const qint64 stamp = mark_edit_stamp();
    PhotoDetail& detail = host_.photo_details()[name];
    apply_mark_changes(detail, changes);
    detail.insert(QLatin1String(MARK_EDIT_STAMP), stamp);
    detail.remove(QLatin1String(MARK_IMPORTED));
    // The copy matters: later calls can insert into the same hash, and that may invalidate the
    // reference.
    const PhotoDetail written = detail;
    host_.set_card_detail(target, written);

    // The changes wait here until the cache has them: one entry per name, later changes merged in.
    auto pending = std::find_if(pending_rows_.begin(), pending_rows_.end(),
        [&](const PendingMarks& marks) { return marks.name == name; });
    if (pending == pending_rows_.end())
        pending = pending_rows_.insert(pending_rows_.end(), PendingMarks { name, {}, 0 });
    // Later values win field by field. Rating 3, then a comment, then rating 4 leave one entry
    // with rating 4, the comment and the latest stamp.
    for (auto change = changes.cbegin(); change != changes.cend(); ++change)
        pending->changes.insert(change.key(), change.value());
    pending->stamp = stamp;
    // Tries to store at once, along with rows left from earlier; without a ready cache it does
    // nothing and the entry waits.
    cache_loaded();

    if (ServiceMarkQueue* queue = host_.service_queue())
        queue->queue_mark(name, written, keys);
    if (host_.xmp_auto_enabled()) {
        const QString sidecar = sidecar_name(name);
        if (!sidecars.contains(sidecar)) {
            sidecars.insert(sidecar, target);
            sidecar_order.append(sidecar);
        }
    }
}

// Does nothing until the host has a ready cache, so it can be called at any time.
void MarkWriter::cache_loaded()
{
    FolderCache* cache = host_.ready_cache();
    if (!cache || pending_rows_.isEmpty())
        return;
    QHash<QString, PhotoDetail>& details = host_.photo_details();
    QList<PendingMarks> failed;
    for (const PendingMarks& marks : std::as_const(pending_rows_)) {
        // A load replaced the record: only the fields the user changed go over the stored ones.
        PhotoDetail& detail = details[marks.name];
        apply_mark_changes(detail, marks.changes);
        detail.insert(QLatin1String(MARK_EDIT_STAMP), marks.stamp);
        detail.remove(QLatin1String(MARK_IMPORTED));
        if (!store_marks_row(*cache, marks.name, detail, marks.stamp))
            failed.append(marks);
    }
    // Only rows that failed stay, and the next call tries them again.
    pending_rows_ = failed;
}

std::optional<MediaValue> MarkWriter::first_target() const
{
    if (const auto shown = host_.full_view_photo())
        return shown;
    const QList<MediaValue> selection = host_.selected_paths();
    if (selection.isEmpty())
        return std::nullopt;
    return selection.first();
}

void MarkWriter::set_selected_rating(const QVariant& rating)
{
    update_selection({ { QLatin1String(MARK_RATING), rating } });
}

void MarkWriter::set_selected_color(const QString& color)
{
    update_selection({ { QLatin1String(MARK_COLOR_LABEL), color } });
}

void MarkWriter::save_comment(const QString& comment)
{
    update_selection({ { QLatin1String(MARK_COMMENT), comment.trimmed() } });
}

// The first target alone decides between setting and clearing, and the result goes to all. With a
// quick mark of 5, photos rated 5 and 2 both lose their rating, while 2 and 5 both end up at 5.
void MarkWriter::apply_quick_mark()
{
    const std::optional<MediaValue> first = first_target();
    if (!first)
        return;
    const PhotoDetail detail = host_.photo_details().value(media_name(*first));
    if (quick_mark_.kind == QLatin1String(MARK_RATING)) {
        const bool has = stored_rating(detail).isValid() && stored_rating(detail).toInt() == quick_mark_.value.toInt();
        set_selected_rating(has ? QVariant() : QVariant(quick_mark_.value.toInt()));
    } else {
        const QString color = quick_mark_.value.toString();
        const bool has = detail.value(QLatin1String(MARK_COLOR_LABEL)).toString() == color;
        set_selected_color(has ? QString() : color);
    }
}

// Works only in full view. Any rating or colour, not just the quick mark, is cleared, both in a
// single update; comment and keywords stay. A photo with neither gets the quick mark.
void MarkWriter::toggle_mark_indicator()
{
    const auto shown = host_.full_view_photo();
    if (!shown)
        return;
    const PhotoDetail detail = host_.photo_details().value(media_name(*shown));
    if (stored_rating(detail).isValid() || !detail.value(QLatin1String(MARK_COLOR_LABEL)).toString().isEmpty())
        update_selection({ { QLatin1String(MARK_RATING), QVariant() }, { QLatin1String(MARK_COLOR_LABEL), QString() } });
    else
        apply_quick_mark();
}

// Changes what the next apply_quick_mark() does; photos already marked are not touched.
void MarkWriter::configure_quick_mark(const QString& kind, const QVariant& value)
{
    quick_mark_ = { kind, value };
    settings_.setValue(QStringLiteral("quick_mark_kind"), kind);
    settings_.setValue(QStringLiteral("quick_mark_value"), value);
}

void MarkWriter::set_auto_advance(bool enabled)
{
    auto_advance_ = enabled;
    settings_.setValue(QStringLiteral("auto_advance"), enabled);
}

} // namespace tsm
