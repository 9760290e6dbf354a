// The tab's keyboard: hotkey actions, Escape, the grid page's own keys (Tab between the panels,
// Enter on a folder, Ctrl+D), focus moves, and the two overlays of the content stack.
#include "browser/folder_rename.h"
#include "browser/folder_tree.h"
#include "browser/grid_page.h"
#include "browser/photo_grid.h"
#include "browser/sidebar.h"
#include "browser/workspace.h"
#include "shell/i18n.h"
#include "shell/ui/hotkeys.h"
#include "viewer/full_view.h"
#include "viewer/mark_writer.h"

#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QDir>
#include <QFileInfo>
#include <QFrame>
#include <QItemSelectionModel>
#include <QKeyEvent>
#include <QLabel>
#include <QMimeData>
#include <QProgressBar>
#include <QStackedWidget>
#include <QStyle>
#include <QTimer>
#include <QTreeWidget>
#include <QUrl>

#include <cmath>

namespace tsm {

namespace {

// Keyboard input reaches the tab by two routes. Shortcuts are QAction objects built once by
// _create_actions and given their keys by _reload_hotkeys, while the panel keys of the grid page
// are caught in eventFilter, which sees only widgets that had the filter installed on them. Both
// routes do nothing once closing is set. The same filter watches resizes, because the zoom
// controls and the restore loader are placed by hand from the size of grid_content_stack. The
// loader is always fitted to its text before it is centred, so the label has to be set before it
// is shown.
constexpr int OVERLAY_MARGIN = 10;
constexpr int LOADER_MIN_WIDTH = 220;
constexpr int LOADER_TEXT_PADDING = 44;
constexpr int LOADER_HEIGHT = 76;
constexpr int LOADER_HEIGHT_WITH_TEXT = 87;

// A null on either side gives false. The equality test is needed because isAncestorOf does not
// count a widget as its own ancestor.
bool inside(const QWidget* widget, const QWidget* container)
{
    return widget && container && (widget == container || container->isAncestorOf(widget));
}

} // namespace

// --- Actions ---

void Workspace::_create_actions()
{
    // Null when the stack has no second page; the full view actions then fall back to the
    // window-wide branch below.
    QWidget* full_view_host = stack->widget(1);
    // Keyed by hotkey id. An id in HOTKEY_DEFAULTS without an entry here still gets an action and
    // a shortcut, but triggering it calls nothing.
    QHash<QString, std::function<void()>> effects {
        { QStringLiteral("full_view"), [this] { _open_selected(); } },
        { QStringLiteral("grid"), [this] { _show_grid_or_open_single_photo_folder(); } },
        { QStringLiteral("refresh"), [this] { load_directory(current_dir); } },
        { QStringLiteral("fullscreen"), [this] { toggle_fullscreen(); } },
        { QStringLiteral("create_folder"), [this] { sidebar->create_new_folder(); } },
        { QStringLiteral("card_import"), [this] { sidebar->request_card_import(); } },
        { QStringLiteral("quick_copy"), [this] { _show_quick_transfer(false); } },
        { QStringLiteral("quick_move"), [this] { _show_quick_transfer(true); } },
        { QStringLiteral("strip_collapse"), [this] { full_view->cycle_strip(1); } },
        { QStringLiteral("strip_expand"), [this] { full_view->cycle_strip(-1); } },
        { QStringLiteral("annotations"), [this] { full_view->toggle_annotations(); } },
        { QStringLiteral("quick_mark"), [this] { _apply_quick_mark(); } },
        { QStringLiteral("comment"), [this] { _show_comment_dialog(); } },
        { QStringLiteral("open_in_editor"), [this] { _open_in_editor(); } },
        { QStringLiteral("open_in_second_editor"), [this] { _open_in_second_editor(); } },
        { QStringLiteral("remove_objects"), [this] { _show_inpaint_dialog(); } },
    };
    // Digit 0 clears the mark: an empty QVariant for the rating, an empty string for the colour.
    // Colours are shifted by one, so color_3 takes COLOR_LABELS().at(2), and that list must hold
    // at least five entries.
    for (int digit = 0; digit <= 5; ++digit) {
        effects.insert(QStringLiteral("rating_%1").arg(digit),
            [this, digit] { _set_selected_rating(digit == 0 ? QVariant() : QVariant(digit)); });
        effects.insert(QStringLiteral("color_%1").arg(digit),
            [this, digit] { _set_selected_color(digit == 0 ? QString() : COLOR_LABELS().at(digit - 1)); });
    }
    // Hosted by the full view: they work only while the focus is inside it.
    const QSet<QString> full_view_actions { QStringLiteral("strip_collapse"), QStringLiteral("strip_expand"),
        QStringLiteral("annotations") };
    for (const HotkeyDefault& hotkey : HOTKEY_DEFAULTS()) {
        auto* action = new QAction(hotkey.label, this);
        if (full_view_actions.contains(hotkey.id) && full_view_host) {
            action->setShortcutContext(Qt::WidgetWithChildrenShortcut);
            full_view_host->addAction(action);
        } else {
            action->setShortcutContext(Qt::WindowShortcut);
            addAction(action);
        }
        // The effect is copied into the lambda because the effects table is gone when this method
        // returns.
        if (const auto effect = effects.find(hotkey.id); effect != effects.end())
            connect(action, &QAction::triggered, this, [this, call = effect.value()] {
                // Tested on each trigger, since the actions stay connected while the tab is
                // closing.
                if (!closing)
                    call();
            });
        _hotkey_actions.insert(hotkey.id, action);
    }
    // Kept out of _hotkey_actions, so _reload_hotkeys never rebinds Escape.
    auto* back = new QAction(QStringLiteral("Back"), this);
    back->setShortcut(QKeySequence(Qt::Key_Escape));
    back->setShortcutContext(Qt::WindowShortcut);
    connect(back, &QAction::triggered, this, &Workspace::_handle_escape);
    addAction(back);
    // The actions in the table have no keys until this call, so it must come after the loop that
    // fills it.
    _reload_hotkeys();
}

void Workspace::_reload_hotkeys()
{
    for (auto action = _hotkey_actions.cbegin(); action != _hotkey_actions.cend(); ++action)
        action.value()->setShortcut(hotkey_sequence(*settings, action.key()));
}

// The order decides what Escape means: first it cancels a rename in progress, then it goes up one
// folder on the grid page, and on page 1 it returns to the grid. On another page it does nothing.
void Workspace::_handle_escape()
{
    if (closing)
        return;
    // Escape in the folder-name editor cancels the rename: the window's shortcut must not take it.
    if (FolderNameEditor* editor = sidebar->tree_editing->editor(); editor && editor->hasFocus()) {
        sidebar->tree_editing->cancel();
        return;
    }
    if (stack->currentWidget() == grid_page)
        _go_up_directory();
    else if (stack->currentIndex() == 1)
        show_grid();
}

void Workspace::_show_grid_or_open_single_photo_folder()
{
    if (single_photo_mode)
        emit singlePhotoFolderRequested(this);
    else
        show_grid();
}

void Workspace::_go_up_directory()
{
    if (closing)
        return;
    QDir parent(current_dir);
    if (!parent.cdUp())
        return; // a root is its own parent
    const QString up = parent.absolutePath();
    // Both sides are cleaned so that a different spelling of the same path, such as a trailing
    // slash, does not cause a pointless reload.
    if (QDir::cleanPath(up) != QDir::cleanPath(current_dir))
        load_directory(up);
}

void Workspace::_open_selected()
{
    // Works on the current item, not on the selection. An item whose MEDIA_ROLE gives no media
    // value is ignored.
    QListWidgetItem* item = grid->currentItem();
    if (!item)
        return;
    if (const auto media = media_value(item->data(MEDIA_ROLE)))
        open_full(*media);
}

void Workspace::toggle_fullscreen()
{
    emit fullscreenRequested(this);
}

// --- Focus ---

void Workspace::_install_grid_page_key_filters()
{
    // findChildren is recursive but sees only the widgets that exist now. One added to the page
    // later must go through _register_grid_page_focus_widget, or Tab and the panel keys will not
    // be caught on it.
    grid_page->installEventFilter(this);
    for (QWidget* widget : grid_page->findChildren<QWidget*>())
        widget->installEventFilter(this);
}

void Workspace::_register_grid_page_focus_widget(QWidget* widget)
{
    if (widget)
        widget->installEventFilter(this);
}

bool Workspace::_is_grid_page_widget(const QWidget* widget) const
{
    return inside(widget, grid_page);
}

bool Workspace::_is_directory_focus_widget(const QWidget* widget) const
{
    if (!widget || !sidebar)
        return false;
    // Only the tree of the current mode counts: the cloud tree with an account set, the local tree
    // otherwise.
    return inside(widget,
        cloud_account_id ? static_cast<QWidget*>(sidebar->cloud_tree)
                         : static_cast<QWidget*>(sidebar->dir_tree));
}

void Workspace::_focus_directory_panel()
{
    if (cloud_account_id) {
        QTreeWidget* tree = sidebar->cloud_tree;
        // Without a current row the arrow keys and Enter would have nothing to start from, so the
        // first account row is chosen.
        if (!tree->currentItem() && tree->topLevelItemCount() > 0)
            tree->setCurrentItem(tree->topLevelItem(0));
        tree->setFocus(Qt::TabFocusReason);
        return;
    }
    DirectoryTree* tree = sidebar->dir_tree;
    if (!tree->currentIndex().isValid()) {
        // The model may give no valid index for current_dir; the tree then takes the focus without
        // a current row.
        const QModelIndex shown = sidebar->dir_model->index(current_dir);
        if (shown.isValid())
            tree->setCurrentIndex(shown);
    }
    tree->setFocus(Qt::TabFocusReason);
}

void Workspace::_focus_grid_panel()
{
    if (closing)
        return;
    if (!grid->currentItem() && grid->count() > 0)
        grid->setCurrentRow(0);
    grid->setFocus(Qt::TabFocusReason);
}

void Workspace::_toggle_primary_panel_focus()
{
    // The tree is the only place that leads to the grid. From the grid, or from any other widget
    // of the page, focus goes to the tree.
    if (_is_directory_focus_widget(QApplication::focusWidget()))
        _focus_grid_panel();
    else
        _focus_directory_panel();
}

namespace {

// The folder of the local tree's current row, or nothing.
std::optional<QString> current_tree_folder(const Sidebar& sidebar)
{
    // The current row is read, not the selection. Ctrl+D clears only the selection, so Enter and
    // Delete still have this row to act on.
    const QModelIndex index = sidebar.dir_tree->currentIndex();
    if (!index.isValid())
        return std::nullopt;
    const QString path = sidebar.dir_model->filePath(index);
    return path.isEmpty() ? std::nullopt : std::optional<QString>(path);
}

} // namespace

bool Workspace::eventFilter(QObject* watched, QEvent* event)
{
    // Returning true from this filter swallows the event; each path that does not handle it passes
    // it to the base class. Resizes are handled before the page test because they matter whichever
    // page is shown.
    if (closing || !grid_page)
        return QWidget::eventFilter(watched, event);
    if (event->type() == QEvent::Resize && watched == grid_content_stack) {
        // The filter runs before the stack has handled its own resize, so the pages inside may
        // still have their old sizes. The zero timer waits for the next turn of the event loop,
        // and having this as context drops the call if the tab is destroyed first.
        QTimer::singleShot(0, this, [this] {
            _position_grid_zoom_controls();
            // Passing the present visibility back recentres a visible loader and leaves a hidden
            // one hidden.
            _set_grid_restore_loader_visible(grid_restore_loader->isVisible());
        });
        return QWidget::eventFilter(watched, event);
    }
    if (event->type() == QEvent::Resize && watched == status_panel) {
        _fit_status_text();
        return QWidget::eventFilter(watched, event);
    }
    if (event->type() != QEvent::KeyPress || stack->currentWidget() != grid_page)
        return QWidget::eventFilter(watched, event);

    auto* focus = qobject_cast<QWidget*>(watched);
    if (!focus)
        focus = QApplication::focusWidget();
    if (!_is_grid_page_widget(focus))
        return QWidget::eventFilter(watched, event);

    const auto* key = static_cast<QKeyEvent*>(event);
    const bool in_directory = _is_directory_focus_widget(focus);
    // Ctrl keys are taken only in the tree and the grid, so a text field elsewhere on the page
    // keeps its own copy and paste.
    const bool file_panels = in_directory || inside(focus, grid);
    if (file_panels && (key->modifiers() & Qt::ControlModifier)) {
        switch (key->key()) {
        case Qt::Key_C:
        case Qt::Key_X:
            // The argument is true for cut and false for copy.
            _copy_file_selection(key->key() == Qt::Key_X);
            return true;
        case Qt::Key_V:
            _paste_file_selection();
            return true;
        case Qt::Key_D:
            if (in_directory)
                (cloud_account_id ? static_cast<QAbstractItemView*>(sidebar->cloud_tree)
                                  : static_cast<QAbstractItemView*>(sidebar->dir_tree))
                    ->clearSelection();
            else
                grid->clearSelection();
            return true;
        default:
            break;
        }
    }
    // Delete is swallowed in the tree even when no folder is removed, as in cloud mode or without
    // a current row. In the grid it is passed on.
    if (key->key() == Qt::Key_Delete && in_directory) {
        // Cloud items are deleted by the cloud source.
        if (!cloud_account_id)
            if (const auto folder_path = current_tree_folder(*sidebar))
                _delete_paths({ *folder_path }, _delete_permanently_for_shortcut(key->modifiers() & Qt::ShiftModifier));
        return true;
    }
    // Shift+Tab arrives as Backtab. With two panels both directions are the same toggle, and this
    // replaces Qt's normal focus chain on the page.
    if (key->key() == Qt::Key_Tab || key->key() == Qt::Key_Backtab) {
        _toggle_primary_panel_focus();
        return true;
    }
    if ((key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter) && in_directory) {
        if (cloud_account_id)
            return true; // opening cloud folders arrives with the cloud source
        if (const auto folder_path = current_tree_folder(*sidebar)) {
            load_directory(*folder_path);
            return true;
        }
    }
    return QWidget::eventFilter(watched, event);
}

// --- Overlays ---

void Workspace::_position_grid_zoom_controls()
{
    if (!grid_zoom_controls)
        return;
    // Must come first: the placement below uses the resulting width and height.
    grid_zoom_controls->adjustSize();
    // With a stack 800 wide and controls 120 wide, x is 800 - 120 - 10 = 670. With a stack only
    // 100 wide the result would be -30, so the margin of 10 is used.
    const int x = std::max(
        OVERLAY_MARGIN, grid_content_stack->width() - grid_zoom_controls->width() - OVERLAY_MARGIN);
    const int y = std::max(
        OVERLAY_MARGIN, grid_content_stack->height() - grid_zoom_controls->height() - OVERLAY_MARGIN);
    // Placed by the stack's corner, kept inside the grid's viewport that holds it.
    QWidget* holder = grid_zoom_controls->parentWidget();
    // move() takes coordinates of the parent, so the point is translated from the stack to the
    // holder and then clamped. An x of 670 in a holder 760 wide becomes 760 - 120 = 640; a holder
    // narrower than the controls gives 0.
    const QPoint corner = holder->mapFrom(grid_content_stack, QPoint(x, y));
    grid_zoom_controls->move(std::max(0, std::min(corner.x(), holder->width() - grid_zoom_controls->width())),
        std::max(0, std::min(corner.y(), holder->height() - grid_zoom_controls->height())));
    grid_zoom_controls->raise();
}

void Workspace::_fit_grid_restore_loader()
{
    const QFontMetricsF metrics(grid_restore_loader_label->font());
    // Rounded up so that a fractional text width does not cut the last letter.
    const int text_width = int(std::ceil(metrics.horizontalAdvance(grid_restore_loader_label->text())));
    const int height
        = grid_restore_loader_progress->isTextVisible() ? LOADER_HEIGHT_WITH_TEXT : LOADER_HEIGHT;
    // A text 150 wide needs 194 and gets the minimum of 220; a text 200 wide gets 244.
    grid_restore_loader->setFixedSize(std::max(LOADER_MIN_WIDTH, text_width + LOADER_TEXT_PADDING), height);
}

void Workspace::_set_grid_restore_loader_visible(bool visible)
{
    if (!grid_restore_loader)
        return;
    if (!visible) {
        grid_restore_loader->hide();
        return;
    }
    // The size must be fixed before the centring below reads it. An 800 wide stack and a 220 wide
    // loader give x = 290.
    _fit_grid_restore_loader();
    grid_restore_loader->move(std::max(0, (grid_content_stack->width() - grid_restore_loader->width()) / 2),
        std::max(0, (grid_content_stack->height() - grid_restore_loader->height()) / 2));
    grid_restore_loader->show();
    grid_restore_loader->raise();
}

void Workspace::_set_grid_restore_progress_text_visible(bool visible)
{
    grid_restore_loader_progress->setTextVisible(visible);
    grid_restore_loader_progress->setProperty("hasText", visible);
    // Style sheet rules that depend on a dynamic property are not evaluated again when it changes;
    // the unpolish and polish pair makes hasText take effect.
    grid_restore_loader_progress->style()->unpolish(grid_restore_loader_progress);
    grid_restore_loader_progress->style()->polish(grid_restore_loader_progress);
    // The loader height depends on the text being visible, 87 with it and 76 without, so it is
    // fitted again.
    _fit_grid_restore_loader();
}

void Workspace::_schedule_grid_restore_loader()
{
    // Starting a running timer restarts it, so repeated calls push the moment back.
    grid_restore_loader_timer->start();
}

void Workspace::_show_grid_restore_loader_if_needed()
{
    if (closing)
        return;
    // The restore flags are read at the moment of showing: if neither is set any more, no loader
    // appears. A folder being opened takes precedence over a view being refreshed.
    if (view_context.restoring_folder_grid_context)
        grid_restore_loader_label->setText(gettext("Папка открывается"));
    else if (view_context.restoring_view_context)
        grid_restore_loader_label->setText(gettext("Обновляю список"));
    else
        return;
    _set_grid_restore_loader_visible(true);
}

void Workspace::_hide_grid_restore_loader()
{
    if (!grid_restore_loader)
        return;
    // Stopped along with hiding, so that a countdown already begun cannot fire after the loader
    // was dismissed.
    grid_restore_loader_timer->stop();
    grid_restore_loader->hide();
}

} // namespace tsm
