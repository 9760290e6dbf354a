// Per-folder view state of a tab (custom order, grid context, orientation), the series switch and
// card size shared by all folders, and the view rebuild that keeps cursor, selection and scroll.
#include "browser/grid_page.h"
#include "browser/photo_grid.h"
#include "browser/workspace.h"
#include "viewer/full_view.h"
#include "browser/workspace_state.h"
#include "shell/constants.h"
#include "shell/i18n.h"
#include "shell/settings.h"
#include "shell/ui/theme.h"

#include <QComboBox>
#include <QCryptographicHash>
#include <QDir>
#include <QFileInfo>
#include <QLabel>
#include <QScrollBar>
#include <QSettings>
#include <QStackedWidget>
#include <QTimer>
#include <QToolButton>

namespace tsm {

namespace {

// Stores and restores how a tab shows a folder, and rebuilds the grid without losing the user's
// place. Values of one folder lie in the settings under a hashed prefix, shared ones under plain
// keys. A rebuild goes through _apply_view: its hooks record cursor, selection and scroll while
// the old cards still exist, then after_view_rebuild starts to refill the grid in steps. Two
// restores wait for that filling to end, one for a folder just opened and one for a rebuilt list.
// While the first is pending, _remember_view_context records nothing, so the saved state of the
// folder wins.
constexpr int TOAST_LIFETIME_MS = 1800;
// Long enough to read a file's path and why it failed.
constexpr int LASTING_TOAST_MS = 8000;
constexpr int TOAST_MARGIN = 8;

QString file_name(const QString& path)
{
    return QFileInfo(path).fileName();
}

} // namespace

// Finds the entry by its data and not by its caption, so translation does not matter, and adds it
// at most once. Returns its index in either case.
int ensure_custom_sort_entry(QComboBox& sort)
{
    const int found = sort.findData(QStringLiteral("custom"));
    if (found >= 0)
        return found;
    sort.addItem(fomantic_icon(QStringLiteral("sort"), 10, QStringLiteral("#a8b0bd")), gettext("Пользовательский"),
                 QStringLiteral("custom"));
    return sort.count() - 1;
}

// Returns file names for the whole folder, not just for the view: the shown ones with the dragged
// block put before the target, then the rest of all_paths. With view [a, b, c, d], a hidden h, d
// dragged and target b, kept is [a, b, c], the target is at 1, and the result is [a, d, b, c, h].
QStringList custom_order_after_drop(const QStringList& view_paths, const QStringList& all_paths,
                                    const QStringList& dragged, const QString& target)
{
    // Sets, not list searches: a drop in a folder of ten thousand photos stays instant.
    const QSet<QString> moving(dragged.cbegin(), dragged.cend());
    QStringList kept;
    kept.reserve(view_paths.size());
    for (const QString& path : view_paths)
        if (!moving.contains(path))
            kept.append(path);
    // A target that is itself being dragged is no longer in kept, so it is not found. The empty
    // result tells the caller to save nothing.
    const qsizetype at = kept.indexOf(target);
    if (at < 0)
        return {};
    const QStringList order = kept.mid(0, at) + dragged + kept.mid(at);
    QStringList names;
    QSet<QString> listed;
    for (const QString& path : order) {
        names.append(file_name(path));
        listed.insert(names.constLast());
    }
    // Files that the view does not show are added at the end; otherwise they would drop out of the
    // saved order. The set skips names that are already listed.
    for (const QString& path : all_paths)
        if (const QString name = file_name(path); !listed.contains(name)) {
            listed.insert(name);
            names.append(name);
        }
    return names;
}

// The key is a SHA-1 hex digest of the folder's known identity, or of its cleaned path when there
// is none. The digest has no slashes, which QSettings would take for nested groups. Paths with the
// same identity share their settings. A change to any step here would cut folders off from what
// was saved for them.
QString Workspace::_folder_settings_prefix(const QString& folder_path) const
{
    const QString cleaned = cleaned_folder_path(folder_path);
    const QString identity = folder_identities.value(cleaned, cleaned);
    const QByteArray digest = QCryptographicHash::hash(identity.toUtf8(), QCryptographicHash::Sha1).toHex();
    return QStringLiteral("folder_settings/") + QString::fromLatin1(digest);
}

void Workspace::_restore_folder_settings(const QString& directory)
{
    view_context.custom_order = _load_custom_order(directory);
    if (!view_context.custom_order.isEmpty())
        ensure_custom_sort_entry(*sort_combo);
    _restore_series_mode(directory);
    _restore_orientation(directory);
    // The grid has no cards for this folder yet, so the context is only put aside;
    // _restore_folder_grid_context applies it once the grid is full.
    view_context.pending_folder_grid_context = _load_folder_grid_context(directory);
    // Set even when nothing was saved, because a first visit still needs its cursor put on the
    // first card.
    view_context.pending_folder_grid_restore = true;
}

// --- Custom order ---

QStringList Workspace::_load_custom_order(const QString& folder_path) const
{
    return settings_list(*settings, _folder_settings_prefix(folder_path) + QStringLiteral("/custom_order"));
}

void Workspace::_save_custom_grid_order(const QStringList& dragged, const MediaValue& before)
{
    // The drop counts only before a card that holds a path; other media have no file name to sort
    // by.
    const auto* target = std::get_if<QString>(&before);
    if (closing || dragged.isEmpty() || !target)
        return;
    const QStringList names = custom_order_after_drop(view.view_paths, all_paths, dragged, *target);
    if (names.isEmpty())
        return;  // dropped onto one of the dragged cards
    // Must be set before _apply_view, which hands this list to the rebuild.
    view_context.custom_order = names;
    settings->setValue(_folder_settings_prefix(current_dir) + QStringLiteral("/custom_order"), names);
    const int custom = ensure_custom_sort_entry(*sort_combo);
    // Keeps the combo box from signalling the new index, so the view is rebuilt once, by the call
    // below.
    const QSignalBlocker block(sort_combo);
    sort_combo->setCurrentIndex(custom);
    _apply_view();
}

// --- Folder grid context ---

std::optional<QPair<QStringList, int>> Workspace::_load_folder_grid_context(const QString& folder_path) const
{
    const QString group = _folder_settings_prefix(folder_path);
    // The scroll key marks that a context was saved at all. The selection alone may be empty, so
    // it cannot serve as the marker.
    if (!settings->contains(group + QStringLiteral("/grid_scroll")))
        return std::nullopt;
    QStringList names;
    // QSettings may give a list of one back as a plain string, depending on the backend, so both
    // forms are accepted.
    const QVariant selected = settings->value(group + QStringLiteral("/selected_paths"));
    if (selected.typeId() == QMetaType::QStringList || selected.typeId() == QMetaType::QVariantList)
        names = selected.toStringList();
    else if (selected.typeId() == QMetaType::QString && !selected.toString().isEmpty())
        names = QStringList { selected.toString() };
    bool ok = false;
    const int scroll = settings->value(group + QStringLiteral("/grid_scroll")).toInt(&ok);
    // A value that is not a number, or is negative, becomes 0: a stored -20 gives 0.
    return QPair<QStringList, int>(names, ok ? std::max(0, scroll) : 0);
}

QList<MediaValue> Workspace::_selected_paths() const
{
    QList<MediaValue> selected;
    for (QListWidgetItem* item : grid->selectedItems())
        if (auto media = media_value(item->data(MEDIA_ROLE)))
            selected.append(*media);
    return selected;
}

void Workspace::_save_folder_grid_context()
{
    // Without an active folder context the saved state is left as it is, so that a grid not yet
    // settled does not overwrite it.
    if (!folder.folder_context_active)
        return;
    QStringList names;
    // Names are stored, although the key says paths; the restore compares names as well.
    for (const MediaValue& media : _selected_paths())
        names.append(media_name(media));
    const QString group = _folder_settings_prefix(current_dir);
    settings->setValue(group + QStringLiteral("/selected_paths"), names);
    settings->setValue(group + QStringLiteral("/grid_scroll"), grid->verticalScrollBar()->value());
}

void Workspace::_reset_grid_cursor()
{
    if (grid->count() == 0)
        return;
    // Where the user scrolled while the grid was filling stays: the first card becomes current
    // without moving the view there.
    const bool scrolled = grid->verticalScrollBar()->value() != 0;
    const bool follow = grid->hasAutoScroll();
    // Auto-scroll stays on only if it was on before and the view is still at the top. The earlier
    // setting is put back right after the row changes.
    grid->setAutoScroll(!scrolled && follow);
    grid->setCurrentRow(0);
    grid->setAutoScroll(follow);
    if (!scrolled)
        grid->scrollToTop();
}

void Workspace::_restore_folder_grid_context()
{
    // Returning here leaves the pending flag set, so a later call can try again once every card is
    // in place and the cache is ready.
    if (closing || feed.populate_index < view.paths.size() || !cache_ready
        || !view_context.pending_folder_grid_restore)
        return;
    view_context.pending_folder_grid_restore = false;
    // Taken out and cleared in one step, so the context is applied once and not again after a
    // later rebuild.
    const auto context = std::exchange(view_context.pending_folder_grid_context, std::nullopt);
    if (!context) {
        _reset_grid_cursor();
    } else {
        const QSet<QString> names(context->first.begin(), context->first.end());
        QList<QListWidgetItem*> selected;
        for (const MediaValue& media : view.paths) {
            const auto item = items_by_path.find(media);
            if (item != items_by_path.end() && names.contains(media_name(media)))
                selected.append(item->second);
        }
        if (!selected.isEmpty()) {
            // NoUpdate moves the cursor without touching the selection; the saved cards are then
            // selected one by one.
            grid->setCurrentItem(selected.first(), QItemSelectionModel::NoUpdate);
            for (QListWidgetItem* item : selected)
                item->setSelected(true);
            // Pending layout is done now, because scrollToItem needs the final positions of the
            // cards.
            grid->doItemsLayout();
            grid->scrollToItem(selected.first(), QAbstractItemView::PositionAtCenter);
        } else {
            QScrollBar* bar = grid->verticalScrollBar();
            // Used only when none of the saved cards is left. The value is held to the present
            // range: 900 with a maximum of 600 gives 600.
            bar->setValue(std::min(context->second, bar->maximum()));
        }
    }
    if (view_context.restoring_folder_grid_context) {
        view_context.restoring_folder_grid_context = false;
        unfreeze_grid();
    }
}

// The counterpart of setUpdatesEnabled(false): both restores end here if they had frozen the grid.
// A path that freezes it and never gets here would leave it unpainted.
void Workspace::unfreeze_grid()
{
    grid->setUpdatesEnabled(true);
    grid->viewport()->update();
    set_grid_loader({}, false);
}

void Workspace::set_grid_loader(const QString& text, bool shown)
{
    // The restore loader of the content stack shows only when the restore takes longer than 100 ms.
    Q_UNUSED(text);
    if (shown)
        _schedule_grid_restore_loader();
    else
        _hide_grid_restore_loader();
}

// --- View context across a rebuild ---

void Workspace::_remember_view_context()
{
    // The first recorded context stays until it is restored. A second rebuild in quick succession
    // would find a half-filled grid and replace the user's place with a wrong one.
    if (view_context.pending_folder_grid_restore || grid->count() == 0 || view_context.pending_view_cursor_path
        || !view_context.pending_view_selection.empty() || view_context.pending_view_scroll)
        return;
    const bool full_view_shown = stack->currentWidget() != grid_page;
    // With another page on top, the photo open there becomes both cursor and sole selection, so
    // the grid comes back at the photo last looked at and not at an older card.
    if (full_view_shown) {
        view_context.pending_view_cursor_path = current_path;
        if (current_path)
            view_context.pending_view_selection.insert(*current_path);
    } else {
        if (QListWidgetItem* item = grid->currentItem())
            view_context.pending_view_cursor_path = media_value(item->data(MEDIA_ROLE));
        for (const MediaValue& media : _selected_paths())
            view_context.pending_view_selection.insert(media);
    }
    view_context.pending_view_scroll = grid->verticalScrollBar()->value();
}

void Workspace::_begin_view_context_restore()
{
    // An inactive tab is not frozen: its filling is stopped in after_view_rebuild, so nothing
    // would come along to unfreeze it. There is also no freeze when nothing is waiting to be
    // restored.
    if (view_context.restoring_view_context || !workspace_active
        || (!view_context.pending_view_cursor_path && view_context.pending_view_selection.empty()
            && !view_context.pending_view_scroll))
        return;
    view_context.restoring_view_context = true;
    grid->setUpdatesEnabled(false);
    set_grid_loader(gettext("Обновляю список"), true);
}

void Workspace::_restore_pending_view_cursor()
{
    // Waits for the last card, since one that is not yet added would look like a photo that has
    // left the view.
    if (closing || feed.populate_index < view.paths.size())
        return;
    // Emptying all three lets the next rebuild record a new context.
    const auto cursor = std::exchange(view_context.pending_view_cursor_path, std::nullopt);
    const auto selection = std::exchange(view_context.pending_view_selection, {});
    const auto scroll = std::exchange(view_context.pending_view_scroll, std::nullopt);
    QList<QListWidgetItem*> kept;
    // Media that the new view no longer holds are left out without notice.
    for (const MediaValue& media : selection)
        if (const auto item = items_by_path.find(media); item != items_by_path.end())
            kept.append(item->second);
    QListWidgetItem* current = nullptr;
    if (cursor)
        if (const auto item = items_by_path.find(*cursor); item != items_by_path.end())
            current = item->second;
    // If the cursor's card is gone, the first selected card still present takes its place.
    if (!current && !kept.isEmpty())
        current = kept.first();
    grid->clearSelection();
    if (current) {
        grid->setCurrentItem(current, QItemSelectionModel::NoUpdate);
        for (QListWidgetItem* item : kept)
            item->setSelected(true);
        grid->doItemsLayout();
        // A surviving card decides the position; the old scroll value is used only when neither
        // cursor nor selection is left.
        grid->scrollToItem(current, QAbstractItemView::PositionAtCenter);
    } else if (scroll) {
        QScrollBar* bar = grid->verticalScrollBar();
        bar->setValue(std::min(*scroll, bar->maximum()));
    }
    if (view_context.restoring_view_context) {
        view_context.restoring_view_context = false;
        unfreeze_grid();
    }
}

// --- Series switch ---

void Workspace::_restore_series_mode(const QString& folder_path)
{
    bool enabled = true;
    if (settings->contains(QStringLiteral("view/series_enabled"))) {
        enabled = settings->value(QStringLiteral("view/series_enabled"), true).toBool();
    } else {
        // The first folder opened after grouping became global decides for all.
        enabled = settings->value(_folder_settings_prefix(folder_path) + QStringLiteral("/series_enabled"), true).toBool();
        // From now on the shared key exists, so the keys of single folders are not read again.
        settings->setValue(QStringLiteral("view/series_enabled"), enabled);
    }
    // Does not rebuild here; only the flag and the button change.
    set_series_mode(enabled, false);
}

void Workspace::set_series_mode(bool enabled, bool apply)
{
    series_enabled_ = enabled;
    if (series_toggle) {
        // Without the block, setChecked would report a change as if the user had clicked.
        const QSignalBlocker block(series_toggle);
        series_toggle->setChecked(enabled);
    }
    if (apply)
        _apply_view();
}

// The user's own switch: it stores the choice and announces it. set_series_mode does neither, so
// it can be called in answer to the signal without setting off another one.
void Workspace::_series_toggle_changed(bool enabled)
{
    settings->setValue(QStringLiteral("view/series_enabled"), enabled);
    series_enabled_ = enabled;
    _apply_view();
    emit seriesModeChanged(enabled);
    _show_viewer_toast(enabled ? gettext("Группировка по сериям включена") : gettext("Группировка по сериям выключена"));
}

void Workspace::_show_viewer_toast(const QString& message)
{
    show_toast(message, TOAST_LIFETIME_MS);
}

void Workspace::_show_lasting_toast(const QString& message)
{
    show_toast(message, LASTING_TOAST_MS);
}

void Workspace::show_toast(const QString& message, int lifetime_ms)
{
    QWidget* parent = stack ? static_cast<QWidget*>(stack) : this;
    if (_viewer_toast) {
        _viewer_toast->hide();  // replaced at once, not when the event loop deletes it
        _viewer_toast->deleteLater();
    }
    auto* toast = new QLabel(message, parent);
    toast->setObjectName("viewerToast");
    toast->setAlignment(Qt::AlignCenter);
    // File names and error texts may hold < or &, which must be shown as they are and not read as
    // markup.
    toast->setTextFormat(Qt::PlainText);
    // Gives the label its final size, which the centring below needs.
    toast->adjustSize();
    // Centred, but never closer to the left or top edge than the margin. In a parent 600 wide a
    // toast of 200 goes to 200, while one of 620 would go to -10 and is put at 8.
    toast->move(std::max(TOAST_MARGIN, (parent->width() - toast->width()) / 2),
                std::max(TOAST_MARGIN, parent->height() / 2 - toast->height() / 2));
    toast->raise();
    toast->show();
    _viewer_toast = toast;
    // The toast is the timer's context, so if it is replaced and deleted earlier, the timer does
    // nothing.
    QTimer::singleShot(lifetime_ms, toast, &QObject::deleteLater);
}

// --- Orientation and card size ---

bool Workspace::_folder_orientation(const QString& folder_path) const
{
    // The folder's own choice comes first, then the shared one, then horizontal.
    const QString key = _folder_settings_prefix(folder_path) + QStringLiteral("/vertical_orientation");
    if (settings->contains(key))
        return settings->value(key).toBool();
    return settings->value(QStringLiteral("interface/vertical_orientation"), false).toBool();
}

void Workspace::_restore_orientation(const QString& folder_path)
{
    const bool vertical = _folder_orientation(folder_path);
    if (vertical != vertical_orientation)
        _apply_orientation(vertical);
}

void Workspace::_toggle_orientation()
{
    const bool vertical = !vertical_orientation;
    // Written twice: the shared key sets the default for folders without a choice of their own,
    // the folder key fixes it for this one.
    settings->setValue(QStringLiteral("interface/vertical_orientation"), vertical);
    settings->setValue(_folder_settings_prefix(current_dir) + QStringLiteral("/vertical_orientation"), vertical);
    _apply_orientation(vertical);
}

void Workspace::_apply_orientation(bool vertical)
{
    vertical_orientation = vertical;
    grid->set_vertical(vertical);
    if (full_view)
        full_view->set_vertical(vertical);
    if (grid_zoom_controls) {
        grid_zoom_controls->set_vertical(vertical);
        _position_grid_zoom_controls();
    }
    // Left to the next turn of the event loop, so the card is brought into view after the widgets
    // have handled the change.
    QTimer::singleShot(0, this, &Workspace::_keep_current_grid_item_visible);
}

void Workspace::_remember_thumbnail_size(int size)
{
    workspace_state->thumbnail_size = size;
    settings->setValue(QStringLiteral("thumbnail_size"), size);
    QTimer::singleShot(0, this, &Workspace::_keep_current_grid_item_visible);
}

void Workspace::_keep_current_grid_item_visible()
{
    QListWidgetItem* item = grid->currentItem();
    // Without a current card in the grid, the photo open in the tab is used, if it has a card.
    if (!item && current_path)
        if (const auto found = items_by_path.find(*current_path); found != items_by_path.end())
            item = found->second;
    if (!item)
        return;
    grid->doItemsLayout();
    grid->scrollToItem(item, QAbstractItemView::PositionAtCenter);
}

// --- The rebuild ---

ViewControls Workspace::read_view_controls() const
{
    ViewControls controls;
    _read_filter_bar(controls);
    // Grouping comes from the tab's own flag, set after the filter bar has been read so that it
    // has the last word.
    controls.ai_series = series_enabled_;
    // While a search is pending the face filter hides nothing.
    if (face_reference && _face_match_names)
        controls.filter.person_names = _face_match_names;
    return controls;
}

void Workspace::_apply_view()
{
    if (closing || !grid)
        return;
    const ViewSource source { all_paths,
                              photo_details,
                              image_embeddings,
                              folder.burst_frames,
                              folder.burst_materialized,
                              view_context.custom_order,
                              // The scan knows what each entry is: no disk access here.
                              [this](const QString& path) { return folder.scan.is_folder(path); } };
    ViewHooks hooks;
    // Runs while the old cards are still in the grid, the last moment at which cursor, selection
    // and scroll can be read.
    hooks.before_rebuild = [this] {
        _reset_unavailable_ai_filters();
        _remember_view_context();
    };
    hooks.read_controls = [this] { return read_view_controls(); };
    hooks.after_rebuild = [this] { after_view_rebuild(); };
    apply_view(view, source, grid, hooks);
}

void Workspace::after_view_rebuild()
{
    // The map points to cards of the old list, so it must be emptied before anything looks up a
    // card in it.
    items_by_path.clear();
    _rebuild_status_index();
    reset_feed();
    feed.preview_total = int(view.preview_paths.size());
    feed.preview_finished_paths.retain_view();
    // Comes before the first cards are added, so the grid is already frozen while it fills.
    _begin_view_context_restore();
    _update_analysis_controls();
    if (workspace_active) {
        // The first portion is added at once; the timer starts only if cards are left over, so a
        // short list needs no timer.
        _populate_next_items();
        if (feed.populate_index < view.paths.size())
            timers.populate_timer->start();
    } else {
        timers.populate_timer->stop();  // activation restarts it
    }
    _refresh_status_panel();
    _resume_incomplete_thumbnail_work();
}

} // namespace tsm
