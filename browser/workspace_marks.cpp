// The tab's marks: its side of the mark writer (targets, records, cards, folder cache, queues),
// the grid page's mark bar, the comment dialog, the installed code-replacement sets and the
// external editors.
#include "browser/photo_grid.h"
#include "browser/workspace.h"
#include "shell/constants.h"
#include "shell/disk_probe.h"
#include "shell/i18n.h"
#include "viewer/code_replacements.h"
#include "viewer/comment_editors.h"
#include "viewer/external_editors.h"
#include "viewer/full_view.h"
#include "viewer/mark_bar.h"
#include "viewer/mark_writer.h"

#include <QDir>
#include <QFileInfo>
#include <QListWidgetItem>
#include <QMessageBox>
#include <QSettings>
#include <QStackedWidget>

namespace tsm {

// The tab as its mark writer sees it. It owns nothing and keeps no state besides the reference, so
// each answer reflects the workspace at the moment of the call, and the host must not outlive the
// tab.
class WorkspaceMarkHost : public MarkWriterHost {
public:
    explicit WorkspaceMarkHost(Workspace& tab)
        : tab_(tab)
    {
    }

    // The presence of an account id is the whole test: load_directory resets the id, so opening a
    // local folder ends cloud mode.
    bool is_cloud() const override { return tab_.cloud_account_id.has_value(); }

    std::optional<MediaValue> full_view_photo() const override { return tab_._full_view_photo(); }

    QList<MediaValue> selected_paths() const override { return tab_._selected_paths(); }

    QList<MediaValue> collapsed_series_members(const MediaValue& card) const override
    {
        return tab_._collapsed_series_members(card);
    }

    void rebuild_xmp_pairs() override { tab_._rebuild_xmp_pairs(); }

    QList<MediaValue> sidecar_members(const MediaValue& photo) override
    {
        // Sidecar partners are looked up by path string, so media held as anything else has none.
        if (!std::holds_alternative<QString>(photo))
            return {};
        QList<MediaValue> members;
        for (const QString& member : tab_._xmp_pair_members.partners(std::get<QString>(photo)))
            members.append(MediaValue(member));
        return members;
    }

    // The tab's own map, not a copy: what the writer changes here is what _show_written_marks and
    // _selection_changed read back by media name.
    QHash<QString, PhotoDetail>& photo_details() override { return tab_.photo_details; }

    void set_card_detail(const MediaValue& media, const PhotoDetail& detail) override
    {
        // Cards are added in steps after a folder load, so a photo can have a record and no card
        // yet; that is no error.
        if (const auto item = tab_.items_by_path.find(media); item != tab_.items_by_path.end())
            item->second->setData(DETAIL_ROLE, detail);
    }

    FolderCache* ready_cache() override
    {
        // The cache object exists from the end of the scan, but its rows count only once
        // cache_ready is set, so null is returned in between. Marks made in that gap are settled
        // by the writer's cache_loaded(), called from take_cache_contents. The pointer stays owned
        // by the tab, and a folder load drops it, so it must not be kept.
        return tab_.folder_cache && tab_.cache_ready ? tab_.folder_cache.get() : nullptr;
    }

    ServiceMarkQueue* service_queue() override { return tab_._vornelix_syncer; }

    bool xmp_auto_enabled() const override { return tab_._xmp_auto_enabled(); }

    void queue_xmp(const MediaValue& photo) override { tab_._queue_xmp(photo); }

    bool burst_extraction_pending(const BurstFrame& frame) const override
    {
        return tab_.burst_work.pending.contains(frame);
    }
    void replace_burst_pending(const BurstFrame& frame, const PhotoDetail& detail) override
    {
        // The pending marks become the frame's whole marks; a kept extraction stays kept.
        if (const auto pending = tab_.burst_work.pending.find(frame); pending != tab_.burst_work.pending.end()) {
            // Built from nothing instead of merged: a mark missing from the detail also leaves the
            // pending entry. With a rating and a comment pending and a detail that holds just a
            // rating of 5, the rating of 5 is all that stays. Keys other than these four are not
            // copied, and the entry's other fields are left as they were.
            PhotoDetail marks;
            for (const char* key : { MARK_RATING, MARK_COLOR_LABEL, MARK_COMMENT, MARK_KEYWORDS })
                if (detail.contains(QLatin1String(key)))
                    marks.insert(QLatin1String(key), detail.value(QLatin1String(key)));
            pending->marks = marks;
        }
    }
    void request_burst_materialization(const BurstFrame& frame, const PhotoDetail& detail) override
    {
        tab_._request_burst_materialization(frame, detail);
    }

    std::optional<QString> materialized_file(const BurstFrame& frame) const override
    {
        // No entry means the frame has no extracted file on record, which is told apart from a
        // path by nullopt.
        const auto file = tab_.folder.burst_materialized.constFind(frame);
        return file == tab_.folder.burst_materialized.cend() ? std::nullopt : std::optional<QString>(*file);
    }

    void remove_materialized_burst(const BurstFrame& frame, const QString& file) override
    {
        tab_._remove_materialized_burst(frame, file);
    }

    void show_written_marks(const QList<MediaValue>& selection) override { tab_._show_written_marks(selection); }

    void advance_after_mark() override { tab_._advance_after_mark(); }

private:
    Workspace& tab_;
};

// The host comes first because the writer is built on a reference to it. This must run before
// _build_meta_bar and _connect_full_view_marks, which both read the quick mark and the
// auto-advance state from the writer.
void Workspace::_create_mark_writer()
{
    mark_host_ = std::make_unique<WorkspaceMarkHost>(*this);
    marks = std::make_unique<MarkWriter>(*mark_host_, *settings);
}

ViewerMetaBar* Workspace::_build_meta_bar(QWidget* parent)
{
    meta_bar = new ViewerMetaBar(parent);
    comment_edit = meta_bar->comment_edit;
    // The bar is filled before its signals are connected, so nothing set here can come back
    // through the slots as if the user had changed it.
    meta_bar->set_quick_mark(marks->quick_mark().kind, marks->quick_mark().value);
    meta_bar->set_auto_advance(marks->auto_advance());
    connect(meta_bar, &ViewerMetaBar::ratingRequested, this, &Workspace::_set_selected_rating);
    connect(meta_bar, &ViewerMetaBar::colorRequested, this, &Workspace::_set_selected_color);
    connect(meta_bar, &ViewerMetaBar::quickMarkConfigured, this, &Workspace::_configure_quick_mark);
    connect(meta_bar, &ViewerMetaBar::autoAdvanceChanged, this, &Workspace::_set_auto_advance);
    // The submitted text is ignored because _save_comment reads the same bar's comment_edit
    // itself.
    connect(meta_bar, &ViewerMetaBar::commentSubmitted, this, [this](const QString&) { _save_comment(); });
    return meta_bar;
}

// The slots are connected to the full view's signals, not to the bar's own. They are shared with
// the grid bar except for comments: here the text arrives with the signal and goes straight to
// _save_full_comment, as comment_edit belongs to the grid bar.
void Workspace::_connect_full_view_marks()
{
    full_meta_bar = new ViewerMetaBar(full_view);
    full_meta_bar->set_quick_mark(marks->quick_mark().kind, marks->quick_mark().value);
    full_meta_bar->set_auto_advance(marks->auto_advance());
    full_view->install_meta_bar(full_meta_bar);
    connect(full_view, &FullView::ratingRequested, this, &Workspace::_set_selected_rating);
    connect(full_view, &FullView::colorRequested, this, &Workspace::_set_selected_color);
    connect(full_view, &FullView::quickMarkConfigured, this, &Workspace::_configure_quick_mark);
    connect(full_view, &FullView::autoAdvanceChanged, this, &Workspace::_set_auto_advance);
    connect(full_view, &FullView::commentSubmitted, this, &Workspace::_save_full_comment);
    connect(full_view, &FullView::markIndicatorRequested, this, &Workspace::_toggle_full_view_mark_indicator);
}

// Doubles as the test for which page the user is working on: marks, the comment dialog and the
// editors take this photo when there is one and fall back to the grid otherwise.
std::optional<MediaValue> Workspace::_full_view_photo() const
{
    if (full_view_shown() && current_path)
        return current_path;
    return std::nullopt;
}

// Lists the photos hidden behind a collapsed series card, the card's own photo included. The
// result is empty for a card without a series, a series of one, an expanded series and a card that
// is itself a member, since in those cases the card stands for itself alone. The run is found by
// laying the grid out again with this series open, not from a stored list.
QList<MediaValue> Workspace::_collapsed_series_members(const MediaValue& card) const
{
    const auto found = view.series_cards.find(card);
    if (found == view.series_cards.end())
        return {};
    const SeriesCard& series = found->second;
    if (series.value(QStringLiteral("count")).toInt() <= 1 || series.value(QStringLiteral("expanded")).toBool()
        || series.value(QStringLiteral("member")).toBool())
        return {};
    // The members are the leader's run when that one series is open.
    SeriesInputs inputs;
    // The inputs point into the folder's state and the lambdas use this, so they are good for this
    // call only and must not be stored.
    inputs.ai_series = series_enabled_;
    inputs.burst_frames = &folder.burst_frames;
    inputs.burst_materialized = &folder.burst_materialized;
    inputs.similarity = [this](const QString& left, const QString& right) {
        return path_similarity(image_embeddings, left, right);
    };
    inputs.is_folder = [this](const QString& path) { return folder.scan.is_folder(path); };
    // Just this card is listed as expanded, whatever the user has open in the grid. For a leader A
    // with B and C behind it, the layout yields all three as separate entries, and the loop below
    // collects A, B, C in grid order.
    ExpandedSeries expanded { card };
    const GridList opened = grid_paths_with_series(view.view_paths, inputs, expanded);
    QList<MediaValue> members;
    for (const MediaValue& media : opened.paths) {
        const auto member = opened.series_cards.find(media);
        // The leader is matched by identity and the others by the leader named in their series
        // entry, so photos of other series and single photos drop out.
        if (media == card
            || (member != opened.series_cards.end()
                && media_value(member->second.value(QStringLiteral("leader"))) == card))
            members.append(media);
    }
    return members;
}

// Once the tab is closing, the write-behind queues refuse new rows, so a mark is turned away here
// before the writer touches a record. The rating, colour, comment and quick-mark entry points
// below keep the same rule.
void Workspace::_update_selection(const QVariantMap& changes)
{
    if (!closing)
        marks->update_selection(changes);
}

void Workspace::_set_selected_rating(const QVariant& rating)
{
    if (!closing)
        marks->set_selected_rating(rating);
}

void Workspace::_set_selected_color(const QString& color)
{
    if (!closing)
        marks->set_selected_color(color);
}

void Workspace::_save_comment()
{
    // The grid page's bar may not have been built, and then there is no text to read.
    if (!closing && comment_edit)
        marks->save_comment(comment_edit->text());
}

void Workspace::_save_full_comment(const QString& comment)
{
    if (!closing)
        marks->save_comment(comment);
}

// The grid and the full view each have a bar, and either may be absent. A choice made in one is
// copied to both so that they don't disagree when the user changes pages.
void Workspace::_configure_quick_mark(const QString& kind, const QVariant& value)
{
    marks->configure_quick_mark(kind, value);
    for (ViewerMetaBar* bar : { meta_bar, full_meta_bar })
        if (bar)
            bar->set_quick_mark(kind, value);
}

void Workspace::_set_auto_advance(bool enabled)
{
    marks->set_auto_advance(enabled);
    for (ViewerMetaBar* bar : { meta_bar, full_meta_bar })
        if (bar)
            bar->set_auto_advance(enabled);
}

void Workspace::_apply_quick_mark()
{
    if (!closing)
        marks->apply_quick_mark();
}

void Workspace::_toggle_full_view_mark_indicator()
{
    if (!closing)
        marks->toggle_mark_indicator();
}

void Workspace::_selection_changed()
{
    _schedule_status_refresh();
    if (!meta_bar)
        return;
    const QList<MediaValue> selected = _selected_paths();
    // One photo fills the bar and none clears it. With two or more selected neither branch runs,
    // and the bar keeps what it showed before.
    if (selected.size() == 1)
        meta_bar->set_metadata(photo_details.value(media_name(selected.first())), selected);
    else if (selected.isEmpty())
        meta_bar->set_metadata({});
}

// Refreshes the page in view after a write. While the full view is shown, the return below leaves
// the grid's bar untouched; on the grid, any selection other than a single photo blanks the bar,
// as one set of marks can't stand for several photos.
void Workspace::_show_written_marks(const QList<MediaValue>& selection)
{
    grid->viewport()->update();
    if (const auto shown = _full_view_photo()) {
        // Also the strips' cards, the mark indicator and the bar of the full view.
        full_view->set_metadata(photo_details.value(media_name(*shown)), { *shown });
        _refresh_full_view_navigation(*shown);
        return;
    }
    if (!meta_bar)
        return;
    if (selection.size() == 1)
        meta_bar->set_metadata(photo_details.value(media_name(selection.first())), selection);
    else
        meta_bar->set_metadata({});
}

// Moves one photo on, in the full view through _move and on the grid by row. The grid doesn't
// wrap: with 10 cards and row 9 current, 9 + 1 reaches the count, so the method returns and the
// selection stays.
void Workspace::_advance_after_mark()
{
    if (_full_view_photo()) {
        _move(1);
        return;
    }
    QListWidgetItem* current = grid->currentItem();
    const int row = current ? grid->row(current) : -1;
    if (row < 0 || row + 1 >= grid->count())
        return;
    // Cleared before the move so that the photos just marked don't stay selected beside the next
    // card, where the following mark would hit them too.
    grid->clearSelection();
    grid->setCurrentRow(row + 1);
}

void Workspace::_show_comment_dialog()
{
    if (closing || cloud_account_id)
        return;
    std::optional<MediaValue> photo = _full_view_photo();
    // Without a full view, the first selected photo supplies the comment shown in the dialog, even
    // when several are selected.
    if (!photo) {
        const QList<MediaValue> selected = _selected_paths();
        if (selected.isEmpty())
            return;
        photo = selected.first();
    }
    const QString shown = photo_details.value(media_name(*photo)).value(QStringLiteral("comment")).toString();
    CommentDialog dialog(shown, code_replacement_sets, active_code_set_id(*settings), this);
    connect(&dialog, &CommentDialog::activeSetChosen, this, [this](qint64 id) {
        settings->setValue(QLatin1String(ACTIVE_CODE_SET_KEY), id);
        _set_code_replacements(code_replacement_sets);
    });
    // A set hook replaces the modal dialog, and its true result counts as acceptance. Either way,
    // anything but acceptance leaves before a comment is written.
    if (comment_dialog_hook ? !comment_dialog_hook(dialog) : dialog.exec() != QDialog::Accepted)
        return;
    const QString comment = dialog.comment();
    // Accepting the comment as it was shown writes nothing: with several photos selected it
    // would put the first one's comment on all of them.
    if (comment.trimmed() == shown.trimmed())
        return;
    // Both bars are given the text because _show_written_marks refreshes just the one belonging to
    // the page in view.
    for (ViewerMetaBar* bar : { meta_bar, full_meta_bar })
        if (bar)
            bar->set_comment(comment);
    marks->save_comment(comment);
}

QVariantList Workspace::_local_code_replacement_sets() const
{
    return local_code_sets(*settings);
}

void Workspace::_set_code_replacements(const QVariantList& sets)
{
    code_replacement_sets.clear();
    // Entries that are not maps are dropped, since an id is read from each kept entry below.
    for (const QVariant& set : sets)
        if (set.typeId() == QMetaType::QVariantMap)
            code_replacement_sets.append(set);
    qint64 active = active_code_set_id(*settings);
    // The saved active id must name one of the installed sets. With sets 4 and 7 installed and 9
    // saved, the first one, 4, becomes active and is saved in its place. With no sets installed
    // the saved id is left alone, so the choice is not lost while the list is empty.
    if (!code_replacement_sets.isEmpty()) {
        const bool known = std::any_of(code_replacement_sets.cbegin(), code_replacement_sets.cend(),
            [&](const QVariant& set) { return set.toMap().value(QStringLiteral("id")).toLongLong() == active; });
        if (!known) {
            active = code_replacement_sets.first().toMap().value(QStringLiteral("id")).toLongLong();
            settings->setValue(QLatin1String(ACTIVE_CODE_SET_KEY), active);
        }
    }
    for (ViewerMetaBar* bar : { meta_bar, full_meta_bar })
        if (bar)
            bar->set_codes(code_replacement_sets, active);
    // Comments are written into sidecars with their codes replaced: new values, new sidecars.
    _queue_xmp_for_folder_images();
}

// --- External editors ---

std::optional<MediaValue> Workspace::_file_on_screen() const
{
    // The full view's photo wins. On the grid it is the current item that counts, which need not
    // be part of the selection, and the result may be media other than a path, so callers have to
    // check.
    if (const auto shown = _full_view_photo())
        return shown;
    QListWidgetItem* current = grid ? grid->currentItem() : nullptr;
    return current ? media_value(current->data(MEDIA_ROLE)) : std::nullopt;
}

void Workspace::_warn(const QString& title, const QString& text)
{
    // A set hook takes the message in place of the modal box, so nothing waits for a click.
    if (warning_hook)
        warning_hook(title, text);
    else
        QMessageBox::warning(this, title, text);
}

void Workspace::_open_in_editor()
{
    const std::optional<MediaValue> on_screen = _file_on_screen();
    // The pointer reaches into on_screen and is valid only as long as that local. The path is
    // therefore copied before it goes into the lambdas, which can run after this method has
    // returned.
    const auto* path = on_screen ? std::get_if<QString>(&*on_screen) : nullptr;
    if (closing || !path)
        return;
    // The photo may lie on a share that stopped answering: asked off the window's thread.
    const QString file = *path;
    // The first lambda runs off the window's thread, so it holds its own copy of the path and
    // touches nothing of the tab. The second one gets the answer and works with the tab again.
    probe_disk(
        this, [file] { return QVariant(QFileInfo(file).isFile()); },
        [this, file](const QVariant& is_file) {
            // Closing is tested a second time because the tab may have begun to close while the
            // disk was being asked.
            if (!closing && is_file.toBool())
                _open_paths_in_editor({ file });
        });
}

void Workspace::_open_paths_in_editor(const QStringList& files)
{
    if (files.isEmpty())
        return;
    const EditorCommand command = main_editor_command(*settings, files.first());
    // A warning title means there is no command to start: the text is shown and the start is
    // skipped.
    if (!command.warning_title.isEmpty()) {
        _warn(command.warning_title, command.warning_text);
        return;
    }
    _start_editor(command.command);
}

// Works like _open_in_editor, but the choice of files is made from both the photo on screen and
// the selection, and the whole resulting list goes into one command.
void Workspace::_open_in_second_editor()
{
    if (closing)
        return;
    // Which of the photos are files is asked off the window's thread, as above.
    probe_disk(
        this,
        [on_screen = _file_on_screen(), selected = _selected_paths()] {
            // Both values were captured before the probe began, so the answer fits what was on
            // screen and selected when the user asked, even if the selection changes in the
            // meantime.
            return QVariant(second_editor_files(on_screen, selected));
        },
        [this](const QVariant& answer) {
            const QStringList files = answer.toStringList();
            if (closing || files.isEmpty())
                return;
            const EditorCommand command = second_editor_command(*settings, files);
            if (!command.warning_title.isEmpty()) {
                _warn(command.warning_title, command.warning_text);
                return;
            }
            _start_editor(command.command);
        });
}

void Workspace::_start_editor(const QStringList& command)
{
    // An error text comes back only when the start failed; nullopt means there is nothing to
    // report.
    if (const std::optional<QString> error = start_editor(command))
        _warn(gettext("Не удалось открыть редактор"), *error);
}

} // namespace tsm
