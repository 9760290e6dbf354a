// The grid page of a tab: toolbar (actions, status panel, filter bar), AI panel, and the splitter
// of the sidebar and the content stack with its overlays.
#include "browser/grid_page.h"

#include "browser/favorites_splitter.h"
#include "browser/file_numbers_popup.h"
#include "browser/folder_watch.h"
#include "browser/photo_grid.h"
#include "browser/sidebar.h"
#include "browser/time_range_popup.h"
#include "browser/workspace.h"
#include "browser/workspace_state.h"
#include "files/transfer_queue_panel.h"
#include "shell/i18n.h"
#include "shell/ui/theme.h"
#include "viewer/mark_bar.h"

#include <QAbstractItemView>
#include <QAction>
#include <QHBoxLayout>
#include <QLabel>
#include <QListWidgetItem>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollBar>
#include <QStackedWidget>
#include <QStyleOptionComboBox>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>
#include <QMenu>
#include <QWidgetAction>

namespace tsm {

namespace {

// These colours go to the icon calls as text when a widget is built, so an icon that already
// exists keeps the colour it was made with.
constexpr const char* FILTER_GLYPH_COLOR = "#a8b0bd";
constexpr const char* OPENER_GLYPH_COLOR = "#c7ced8";
constexpr const char* ZOOM_GLYPH_COLOR = "#aeb5bf";

} // namespace

// --- FilterComboBox ---

void FilterComboBox::showPopup()
{
    // The popup is sized here so that every row shows at once and no scroll bar is needed. All of
    // this has to be set before the base class call, because QComboBox::showPopup works out the
    // popup's geometry from it.
    QAbstractItemView* list = view();
    // At least 1, so an empty combo still passes a usable limit.
    setMaxVisibleItems(std::max(1, count()));
    int height = 0;
    // sizeHintForRow answers -1 for a row it cannot measure; counting that as 0 keeps it from
    // shrinking the total.
    for (int row = 0; row < count(); ++row)
        height += std::max(0, list->sizeHintForRow(row));
    // The frame is added above and below the rows: 6 rows of 20 px with a 1 px frame give 6 * 20 +
    // 2 = 122 px.
    list->setMinimumHeight(height + 2 * list->frameWidth());
    list->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    QComboBox::showPopup();
}

// Fixes the width to the widest row, but never below minimum_width, and keeps it fitted as the
// rows change. It may be called before any row exists, since each later insertion refits.
void FilterComboBox::fit_to_texts(int minimum_width)
{
    // A negative minimum_width_ means the combo has not been fitted yet. The signals are connected
    // only then, so a later call with another width changes the minimum without doubling the
    // connections. They belong to the model in place at that first call; a model set afterwards
    // would not be followed.
    if (minimum_width_ < 0) {
        // Only these two signals share a signature, which is what lets one list hold them;
        // dataChanged and modelReset need their own connect calls.
        for (auto signal : {&QAbstractItemModel::rowsInserted, &QAbstractItemModel::rowsRemoved})
            connect(model(), signal, this, &FilterComboBox::refit);
        // A row renamed or given an icon in place changes the needed width without any row being
        // inserted or removed.
        connect(model(), &QAbstractItemModel::dataChanged, this, &FilterComboBox::refit);
        connect(model(), &QAbstractItemModel::modelReset, this, &FilterComboBox::refit);
    }
    minimum_width_ = minimum_width;
    refit();
}

// Measures the widest text, adds room for an icon, and lets the style add the frame, padding and
// arrow. Asking the style keeps the result right for whatever style sheet is active.
int FilterComboBox::text_fit_width()
{
    // The style sheet's font, padding and drop-down apply once the widget is polished.
    ensurePolished();
    // Read the font only after ensurePolished; earlier it could still be the font from before the
    // style sheet, and the width would be wrong.
    const QFontMetrics metrics(font());
    int widest = 0;
    bool icons = false;
    for (int row = 0; row < count(); ++row) {
        widest = std::max(widest, metrics.horizontalAdvance(itemText(row)));
        // One row with an icon is enough to reserve the icon's space for the whole combo.
        icons = icons || !itemIcon(row).isNull();
    }
    // The 4 px are the gap between icon and text: a widest text of 80 px with a 16 px icon needs
    // 100 px of content.
    if (icons)
        widest += iconSize().width() + 4;
    QStyleOptionComboBox option;
    initStyleOption(&option);
    // The height only completes the size the style is asked about; the caller uses nothing but the
    // width.
    const QSize content(widest, std::max(metrics.height(), icons ? iconSize().height() : 0));
    return style()->sizeFromContents(QStyle::CT_ComboBox, &option, content, this).width();
}

// Does nothing until fit_to_texts has set a minimum. With a minimum of 118, texts that need 90 px
// give 118 and texts that need 131 px give 131.
void FilterComboBox::refit()
{
    if (minimum_width_ >= 0)
        setFixedWidth(std::max(minimum_width_, text_fit_width()));
}

// --- CenteredSearchEdit ---

void CenteredSearchEdit::center_action_buttons()
{
    // Only the line edit's own direct child buttons are moved, such as the leading search icon and
    // the clear button. Their x stays as the base class chose it; only y is changed.
    for (QToolButton* button : findChildren<QToolButton*>(Qt::FindDirectChildrenOnly)) {
        // Only a button that is both hidden and disabled is skipped. Being hidden is not enough,
        // because isVisible() is also false while the line edit itself is not on screen.
        if (!button->isVisible() && !button->isEnabled())
            continue;
        const int hint = button->sizeHint().height();
        if (hint <= 0)
            continue;
        // In a field 26 px high, a button with a 16 px hint lands at y = 5. A button taller than
        // the field is held at 0 so that its top is not cut off.
        button->move(button->x(), std::max(0, (height() - hint) / 2));
    }
}

// The timer is bound to this widget, so a pending call is dropped if the widget is deleted first.
// Several events in a row may queue several passes; that is harmless, since each one computes the
// same position.
void CenteredSearchEdit::schedule_centering()
{
    // The base class places its buttons during the same event: centre them once it is done.
    QTimer::singleShot(0, this, &CenteredSearchEdit::center_action_buttons);
}

void CenteredSearchEdit::resizeEvent(QResizeEvent* event)
{
    QLineEdit::resizeEvent(event);
    schedule_centering();
}

// A show can come without a resize, so the resize handler alone would not be enough.
void CenteredSearchEdit::showEvent(QShowEvent* event)
{
    QLineEdit::showEvent(event);
    schedule_centering();
}

// --- GridZoomControls ---

namespace {

// Shared by the zoom buttons and the orientation button so that they match; the 22 px button
// leaves 2 px around its 18 px icon.
QToolButton* zoom_button(QWidget* parent)
{
    auto* button = new QToolButton(parent);
    button->setObjectName(QStringLiteral("gridZoomButton"));
    button->setIconSize(QSize(18, 18));
    button->setFixedSize(22, 22);
    return button;
}

} // namespace

// Both callbacks are copied into the click handlers, so the caller's originals need not live on,
// but whatever they capture must outlive this frame. An empty callback is allowed and makes its
// button do nothing.
GridZoomControls::GridZoomControls(
    std::function<void(int)> step, std::function<void()> toggle_orientation, bool vertical, QWidget* parent)
    : QFrame(parent)
{
    setObjectName(QStringLiteral("gridZoomControls"));
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(2, 2, 2, 2);
    layout->setSpacing(1);
    // This helper uses the constructor's locals by reference and must not be kept beyond it. The
    // click handler inside it does live on, which is why it copies step and delta.
    const auto add_step = [&](const QString& glyph, const QString& tooltip, int delta) {
        QToolButton* button = zoom_button(this);
        button->setIcon(fomantic_icon(glyph, 18, ZOOM_GLYPH_COLOR));
        button->setToolTip(tooltip);
        connect(button, &QToolButton::clicked, this, [step, delta] {
            if (step)
                step(delta);
        });
        layout->addWidget(button);
        return button;
    };
    zoom_out_button = add_step(QStringLiteral("zoom-out"), gettext("Уменьшить миниатюры"), -1);
    zoom_in_button = add_step(QStringLiteral("zoom"), gettext("Увеличить миниатюры"), +1);
    orientation_button = zoom_button(this);
    connect(orientation_button, &QToolButton::clicked, this, [toggle_orientation] {
        if (toggle_orientation)
            toggle_orientation();
    });
    layout->addWidget(orientation_button);
    // Has to follow the creation of orientation_button, which set_vertical uses without a null
    // check.
    set_vertical(vertical);
    // The frame is used as a floating overlay, so no outer layout gives it a size; it takes its
    // own here once all the buttons are in.
    adjustSize();
}

// Only updates what the button shows; it does not call toggle_orientation, so the owner can report
// a new state here without starting another toggle. The icon stands for the current orientation,
// and the tooltip names it and what a click leads to.
void GridZoomControls::set_vertical(bool vertical)
{
    vertical_ = vertical;
    orientation_button->setIcon(orientation_icon(vertical, 18, ZOOM_GLYPH_COLOR));
    orientation_button->setToolTip(vertical
            ? gettext("Вертикальная ориентация — нажмите для горизонтальной")
            : gettext("Горизонтальная ориентация — нажмите для вертикальной"));
}

// --- The page ---

namespace {

QIcon filter_glyph(const QString& name)
{
    return fomantic_icon(name, 10, FILTER_GLYPH_COLOR);
}

// A width of 0 leaves the combo unfitted, with QComboBox's own sizing. Otherwise it is the
// minimum, and since the rows are added afterwards, each one refits the width.
FilterComboBox* filter_combo(QWidget* parent, const QString& object_name, int width)
{
    auto* combo = new FilterComboBox(parent);
    combo->setObjectName(object_name);
    if (width > 0)
        combo->fit_to_texts(width);
    return combo;
}

QToolButton* toolbar_action(
    QWidget* parent, const QString& text, const QString& glyph, const QString& color, const QString& tooltip)
{
    auto* button = new QToolButton(parent);
    button->setObjectName(QStringLiteral("toolbarAction"));
    button->setText(text);
    button->setToolButtonStyle(Qt::ToolButtonTextUnderIcon);
    button->setIcon(fomantic_icon(glyph, 20, color));
    button->setIconSize(QSize(20, 20));
    // The size is fixed, so a longer translated label does not widen the toolbar.
    button->setFixedSize(52, 44);
    button->setToolTip(tooltip);
    return button;
}

QToolButton* square_opener(
    QWidget* parent, const QString& object_name, const QString& glyph, const QString& tooltip, int side)
{
    auto* button = new QToolButton(parent);
    button->setObjectName(object_name);
    button->setIcon(fomantic_icon(glyph, 13, OPENER_GLYPH_COLOR));
    button->setIconSize(QSize(13, 13));
    button->setFixedSize(side, side);
    button->setToolTip(tooltip);
    return button;
}

// Returns a titled group whose horizontal layout ai_button_of then fills. title_label is optional
// and receives the label, which stays owned by the group.
QWidget* ai_group(QWidget* parent, const QString& title, QLabel** title_label = nullptr)
{
    auto* group = new QWidget(parent);
    group->setObjectName(QStringLiteral("aiPanelGroup"));
    auto* layout = new QHBoxLayout(group);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(3);
    auto* label = new QLabel(title, group);
    label->setObjectName(QStringLiteral("aiPanelTitle"));
    layout->addWidget(label);
    if (title_label)
        *title_label = label;
    return group;
}

// Buttons appear to the right of the title in the order of the calls. The group must already have
// a layout, as one from ai_group does; this is not checked.
QToolButton* ai_button_of(QWidget* group, const QString& object_name, const QString& text)
{
    auto* button = new QToolButton(group);
    button->setObjectName(object_name);
    button->setText(text);
    group->layout()->addWidget(button);
    return button;
}

// A row of fixed size: the toolbar's action group and the filter bar.
QWidget* fixed_row(
    QWidget* parent, const QString& object_name, const QMargins& margins, int spacing, QHBoxLayout*& layout)
{
    // The fixed policy holds the row at its size hint, so it grows and shrinks as its children are
    // shown or hidden. The layout handed back through the reference belongs to the row.
    auto* row = new QWidget(parent);
    row->setObjectName(object_name);
    row->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    layout = new QHBoxLayout(row);
    layout->setContentsMargins(margins);
    layout->setSpacing(spacing);
    return row;
}

// Creates the grid without a parent; build_content later puts it into the content stack, which
// takes ownership.
void build_grid(Workspace& tab)
{
    tab.grid = new PhotoGrid();
    tab.grid->setObjectName(QStringLiteral("photoGrid"));
    // Size and orientation are set before the signals are connected, so restoring the stored
    // values does not come back through _remember_thumbnail_size.
    tab.grid->set_card_size(tab.workspace_state->thumbnail_size);
    tab.grid->set_vertical(tab.vertical_orientation);
    // Scrolling and a changed viewport both alter which thumbnails are on screen, so both lead to
    // the same slot.
    QObject::connect(tab.grid->verticalScrollBar(), &QScrollBar::valueChanged, &tab,
        &Workspace::_schedule_visible_thumb_priority);
    QObject::connect(
        tab.grid, &PhotoGrid::viewportChanged, &tab, &Workspace::_schedule_visible_thumb_priority);
    QObject::connect(tab.grid, &PhotoGrid::cardSizeChanged, &tab, &Workspace::_remember_thumbnail_size);
    QObject::connect(tab.grid, &PhotoGrid::orderDropped, &tab, &Workspace::_save_custom_grid_order);
    QObject::connect(tab.grid, &PhotoGrid::pathsDropped, &tab, &Workspace::receive_dropped_paths);
    QObject::connect(tab.grid, &PhotoGrid::deleteRequested, &tab, &Workspace::_delete_grid_selection);
    QObject::connect(tab.grid, &PhotoGrid::contextRequested, &tab, &Workspace::_show_grid_context_menu);
    QObject::connect(tab.grid, &PhotoGrid::seriesToggleRequested, &tab, &Workspace::_toggle_grid_series);
    QObject::connect(tab.grid, &PhotoGrid::openRequested, &tab, [&tab](const MediaValue& media) { tab.open_full(media); });
    QObject::connect(tab.grid, &PhotoGrid::currentItemChanged, &tab, &Workspace::_grid_current_item_changed);
    QObject::connect(tab.grid, &PhotoGrid::itemSelectionChanged, &tab, &Workspace::_selection_changed);
}

Sidebar* build_sidebar(Workspace& tab)
{
    SidebarOptions sidebar_options;
    // A plain pointer, so the tab's settings must outlive the sidebar.
    sidebar_options.settings = tab.settings.get();
    sidebar_options.accounts = cloud_accounts_view(*tab.settings);
    sidebar_options.glyph = [](const QString& glyph, int size, const QString& color) {
        return fomantic_icon(glyph, size, color);
    };
    // Reads current_dir at the time of the call, so the sidebar gets the tab's present folder and
    // not the one at construction.
    sidebar_options.current_folder = [&tab] { return tab.current_dir; };
    // Looks the folder up by its cleaned path, so the keys of folder_identities must be cleaned
    // the same way. A folder with no recorded identity is answered with the cleaned path itself.
    sidebar_options.known_identity = [&tab](const QString& folder) {
        const QString cleaned = cleaned_folder_path(folder);
        return tab.folder_identities.value(cleaned, cleaned);
    };
    sidebar_options.register_focus_widget
        = [&tab](QWidget* widget) { tab._register_grid_page_focus_widget(widget); };
    // Two panels are made for the one manager because a widget can sit in only one place. Without
    // a manager both options keep their defaults.
    if (tab.transfer_manager) {
        sidebar_options.transfer_queue_panel = new TransferQueuePanel(tab.transfer_manager);
        sidebar_options.cloud_transfer_queue_panel = new TransferQueuePanel(tab.transfer_manager);
    }
    return new Sidebar(std::move(sidebar_options));
}

QWidget* build_toolbar_actions(Workspace& tab, QWidget* toolbar)
{
    QHBoxLayout* actions_layout = nullptr;
    QWidget* actions = fixed_row(toolbar, QStringLiteral("toolbarActionsGroup"), {}, 0, actions_layout);
    tab.ai_button = toolbar_action(actions, QStringLiteral("AI"), QStringLiteral("magic"),
        QStringLiteral("#c9ddff"), gettext("AI: серии и лица"));
    tab.xmp_button = toolbar_action(actions, QStringLiteral("XMP"), QStringLiteral("file"),
        QStringLiteral("#d6d6d6"), gettext("Синхронизация метаданных XMP"));
    tab.utilities_button = toolbar_action(
        actions, gettext("Утилиты"), QStringLiteral("wrench"), QStringLiteral("#d6d6d6"), gettext("Утилиты"));
    // The order of this list is the order on screen.
    for (QToolButton* button : { tab.ai_button, tab.xmp_button, tab.utilities_button })
        actions_layout->addWidget(button);
    return actions;
}

// Each row's data is the value its filter takes. The first row of every filter combo has no data,
// which _read_filter_bar reads as no filter, so a new choice needs its value as item data and not
// just a label.
void add_filter_combos(Workspace& tab, QWidget* filters, QHBoxLayout* filters_layout)
{
    tab.rating_filter = filter_combo(filters, QStringLiteral("ratingFilter"), 118);
    tab.rating_filter->addItem(filter_glyph("star"), gettext("Все рейтинги"));
    // The text repeats the star character and the data is the number: rating 3 shows three stars
    // and carries 3.
    for (int rating = 5; rating >= 1; --rating)
        tab.rating_filter->addItem(filter_glyph("star"), QString(rating, QChar(0x2605)), rating);

    tab.color_filter = filter_combo(filters, QStringLiteral("colorFilter"), 118);
    tab.color_filter->addItem(filter_glyph("brush"), gettext("Все цвета"));
    // Unlike the row above, this one is given a data value, which is how the two are told apart
    // when the bar is read.
    tab.color_filter->addItem(color_swatch_icon(std::nullopt), gettext("Без цвета"), QString(""));
    const std::pair<const char*, const char*> colors[] = { { "Красный", "red" }, { "Жёлтый", "yellow" },
        { "Зелёный", "green" }, { "Синий", "blue" }, { "Фиолетовый", "purple" } };
    for (const auto& [text, value] : colors)
        tab.color_filter->addItem(
            color_swatch_icon(QString::fromLatin1(value)), gettext(text), QString::fromLatin1(value));

    tab.media_filter = filter_combo(filters, QStringLiteral("mediaFilter"), 118);
    tab.media_filter->addItem(filter_glyph("media"), gettext("Фото и видео"));
    tab.media_filter->addItem(filter_glyph("images"), gettext("Фото"), QStringLiteral("image"));
    tab.media_filter->addItem(filter_glyph("film"), gettext("Видео"), QStringLiteral("video"));

    tab.file_type_filter = filter_combo(filters, QStringLiteral("fileTypeFilter"), 106);
    tab.file_type_filter->addItem(filter_glyph("images"), gettext("JPG и RAW"));
    tab.file_type_filter->addItem(filter_glyph("file"), gettext("Только JPG"), QStringLiteral("jpg"));
    tab.file_type_filter->addItem(filter_glyph("camera"), gettext("Только RAW"), QStringLiteral("raw"));

    tab.camera_filter = filter_combo(filters, QStringLiteral("cameraFilterCombo"), 132);
    tab.camera_filter->addItem(filter_glyph("images"), gettext("Все камеры"));
    // An explicit hide also holds when the parent is shown later, so the combo stays away until
    // something shows it by name.
    tab.camera_filter->setVisible(false);
    // A second name for the same widget, not a second combo; a change through either pointer
    // affects both.
    tab.camera_combo = tab.camera_filter;

    // This combo is hidden but still holds the state of the shot filter: the AI panel's buttons
    // set its index through _set_shot_filter. Its values must match those of the buttons in
    // build_ai_panel, since the row is found by value.
    tab.shot_filter = filter_combo(filters, QStringLiteral("shotFilter"), 0);
    tab.shot_filter->addItem(gettext("Все планы"));
    for (const auto& [text, value] : { std::pair { "Крупный", "closeup" }, std::pair { "Средний", "medium" },
             std::pair { "Общий", "wide" }, std::pair { "Без лиц", "no_face" } })
        tab.shot_filter->addItem(gettext(text), QString::fromLatin1(value));
    tab.shot_filter->setVisible(false);

    // Also a hidden holder of state, driven by eyes_toggle; _toggle_eyes_filter looks for the
    // value "closed".
    tab.eyes_filter = filter_combo(filters, QStringLiteral("eyesFilter"), 0);
    tab.eyes_filter->addItem(gettext("Все глаза"));
    tab.eyes_filter->addItem(gettext("Закрытые глаза"), QStringLiteral("closed"));
    tab.eyes_filter->setVisible(false);

    auto* sort = filter_combo(filters, QStringLiteral("sortCombo"), 118);
    for (const auto& [text, value] : { std::pair { "По имени ↑", "name" },
             std::pair { "По имени ↓", "name_desc" }, std::pair { "По времени ↑", "time" },
             std::pair { "По времени ↓", "time_desc" }, std::pair { "По рейтингу", "rating" } })
        sort->addItem(filter_glyph("sort"), gettext(text), QString::fromLatin1(value));
    // The default is found by its value, so reordering the list above cannot change it; at present
    // it is index 2.
    sort->setCurrentIndex(sort->findData(QStringLiteral("time")));
    tab.sort_combo = sort;

    // Connected only after all rows and the default sort are in place. The first row added to an
    // empty combo moves its index from -1 to 0 and emits currentIndexChanged, which would run
    // _apply_view while the page is half built. The list order is also the order in the bar.
    for (FilterComboBox* combo : { tab.rating_filter, tab.color_filter, tab.media_filter,
             tab.file_type_filter, tab.camera_filter, tab.shot_filter, tab.eyes_filter, sort }) {
        filters_layout->addWidget(combo);
        QObject::connect(combo, &QComboBox::currentIndexChanged, &tab, [&tab] { tab._apply_view(); });
    }
}

// Must run after add_filter_combos, because it takes its heights from sort_combo and media_filter.
void add_search_and_openers(Workspace& tab, QWidget* filters, QHBoxLayout* filters_layout)
{
    const int opener_side = tab.sort_combo->sizeHint().height();
    tab.time_filter_button = square_opener(filters, QStringLiteral("timeRangeOpen"), QStringLiteral("clock"),
        gettext("Фильтр по времени"), opener_side);
    tab.time_filter_button->setCheckable(true);
    filters_layout->addWidget(tab.time_filter_button);
    tab.file_numbers_open_button = square_opener(filters, QStringLiteral("fileNumbersOpen"),
        QStringLiteral("list"), gettext("Открыть список номеров файлов"), opener_side);
    filters_layout->addWidget(tab.file_numbers_open_button, 0, Qt::AlignVCenter);

    tab.search_edit = new CenteredSearchEdit(filters);
    tab.search_edit->setObjectName(QStringLiteral("viewerSearchEdit"));
    tab.search_edit->addAction(
        fomantic_icon(QStringLiteral("search"), 12, FILTER_GLYPH_COLOR), QLineEdit::LeadingPosition);
    tab.search_edit->setPlaceholderText(gettext("Поиск"));
    tab.search_edit->setClearButtonEnabled(true);
    tab.search_edit->setFixedWidth(112);
    tab.search_edit->setFixedHeight(tab.media_filter->sizeHint().height());
    // Fires on every edit, including the clear button and text set by code, so each change filters
    // the view at once.
    QObject::connect(tab.search_edit, &QLineEdit::textChanged, &tab, [&tab] { tab._apply_view(); });
    filters_layout->addWidget(tab.search_edit);

    tab.time_popup = new TimeRangePopup(tab.view, tab.time_filter_button, filters);
    tab.time_popup->reset_button->setIcon(
        fomantic_icon(QStringLiteral("undo"), 12, QStringLiteral("#d9e6f5")));
    tab.time_popup->reset_button->setIconSize(QSize(12, 12));
    // The capture times are gathered on each click, so the popup works from the paths and details
    // the tab holds at that moment.
    QObject::connect(tab.time_filter_button, &QToolButton::clicked, &tab,
        [&tab] { tab.time_popup->show_menu(folder_capture_times(tab.all_paths, tab.photo_details)); });
    QObject::connect(tab.time_popup, &TimeRangePopup::changed, &tab, [&tab] { tab._apply_view(); });

    // Receives search_edit, so it has to be created after it.
    tab.file_numbers_popup = new FileNumbersPopup(tab.view, *tab.settings, tab.search_edit, filters);
    QObject::connect(tab.file_numbers_open_button, &QToolButton::clicked, tab.file_numbers_popup,
        &FileNumbersPopup::show_menu);
    QObject::connect(tab.file_numbers_popup, &FileNumbersPopup::changed, &tab, [&tab] { tab._apply_view(); });
    tab.file_numbers_popup->update_controls();
    // The badge and the reset button are members of the popup but are placed in the filter bar, so
    // they do not depend on the popup being open.
    filters_layout->addWidget(tab.file_numbers_popup->badge);
    filters_layout->addWidget(tab.file_numbers_popup->reset_button);
}

void add_face_filter_chip(Workspace& tab, QWidget* filters, QHBoxLayout* filters_layout)
{
    tab.face_filter_chip = new QFrame(filters);
    tab.face_filter_chip->setObjectName(QStringLiteral("fullFaceFilterChip"));
    auto* chip_layout = new QHBoxLayout(tab.face_filter_chip);
    chip_layout->setContentsMargins(3, 2, 3, 2);
    chip_layout->setSpacing(2);
    tab.face_filter_avatar_label = new QLabel(tab.face_filter_chip);
    tab.face_filter_avatar_label->setFixedSize(20, 20);
    tab.face_filter_avatar_label->setAlignment(Qt::AlignCenter);
    tab.face_clear_button = new QToolButton(tab.face_filter_chip);
    tab.face_clear_button->setObjectName(QStringLiteral("fullFaceFilterClear"));
    tab.face_clear_button->setIcon(fomantic_icon(QStringLiteral("close"), 14));
    tab.face_clear_button->setFixedSize(23, 23);
    tab.face_clear_button->setIconSize(QSize(14, 14));
    tab.face_clear_button->setToolButtonStyle(Qt::ToolButtonIconOnly);
    tab.face_clear_button->setAutoRaise(true);
    tab.face_clear_button->setToolTip(gettext("Сбросить фильтр по лицу"));
    chip_layout->addWidget(tab.face_filter_avatar_label);
    chip_layout->addWidget(tab.face_clear_button);
    // Starts hidden and takes no room in the bar until it is shown.
    tab.face_filter_chip->hide();
    filters_layout->addWidget(tab.face_filter_chip);
}

QWidget* build_filter_bar(Workspace& tab, QWidget* toolbar)
{
    QHBoxLayout* filters_layout = nullptr;
    QWidget* filters
        = fixed_row(toolbar, QStringLiteral("viewerFiltersPanel"), { 7, 4, 7, 4 }, 3, filters_layout);
    filters_layout->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    auto* filter_icon = new QLabel(filters);
    filter_icon->setFixedSize(12, 12);
    filter_icon->setPixmap(fomantic_icon(QStringLiteral("filter"), 12, FILTER_GLYPH_COLOR).pixmap(12, 12));
    filters_layout->addWidget(filter_icon);
    // These three calls fix the order from left to right, and the second also needs combos made by
    // the first.
    add_filter_combos(tab, filters, filters_layout);
    add_search_and_openers(tab, filters, filters_layout);
    add_face_filter_chip(tab, filters, filters_layout);
    return filters;
}

QWidget* build_ai_panel(Workspace& tab, QWidget* page)
{
    tab.ai_panel = new QWidget(page);
    tab.ai_panel->setObjectName(QStringLiteral("viewerAiPanel"));
    auto* ai_layout = new QHBoxLayout(tab.ai_panel);
    ai_layout->setContentsMargins(8, 2, 8, 2);
    ai_layout->setSpacing(10);
    tab.series_faces_group = ai_group(tab.ai_panel, gettext("СЕРИИ И ЛИЦА"));
    tab.series_toggle = ai_button_of(tab.series_faces_group, QStringLiteral("aiFilter"), gettext("Серии"));
    tab.series_toggle->setIcon(fomantic_icon(QStringLiteral("images"), 11));
    tab.series_toggle->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    tab.series_toggle->setToolTip(gettext("Включить или выключить группировку по сериям"));
    tab.series_toggle->setCheckable(true);
    // Checked before toggled is connected, so showing the stored state does not count as a change
    // by the user.
    tab.series_toggle->setChecked(tab.series_enabled());
    // toggled also fires when code sets the state, unlike the clicked signal used for the eyes and
    // shot buttons below.
    QObject::connect(tab.series_toggle, &QToolButton::toggled, &tab, &Workspace::_series_toggle_changed);
    tab.faces_panel_button
        = ai_button_of(tab.series_faces_group, QStringLiteral("aiFilter"), gettext("Лица"));
    tab.faces_panel_button->setIcon(fomantic_icon(QStringLiteral("user"), 11));
    tab.faces_panel_button->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    tab.faces_panel_button->setToolTip(gettext("Открыть наборы лиц"));
    tab.eyes_group = ai_group(tab.ai_panel, gettext("ГЛАЗА"));
    tab.eyes_toggle = ai_button_of(tab.eyes_group, QStringLiteral("shotFilter"), gettext("Закрытые глаза"));
    tab.eyes_toggle->setCheckable(true);
    // clicked arrives after the button has flipped, so the slot reads the new state. It does not
    // fire on setChecked, so code can adjust the button without setting the filter again.
    QObject::connect(tab.eyes_toggle, &QToolButton::clicked, &tab, &Workspace::_toggle_eyes_filter);
    tab.shot_group = ai_group(tab.ai_panel, gettext("КРУПНОСТЬ ПЛАНА"));
    for (const auto& [text, value] :
        { std::pair { "Все", "" }, std::pair { "Крупный", "closeup" }, std::pair { "Средний", "medium" },
            std::pair { "Общий", "wide" }, std::pair { "Без лиц", "no_face" } }) {
        QToolButton* button = ai_button_of(tab.shot_group, QStringLiteral("shotFilter"), gettext(text));
        // The buttons are not in an exclusive group; _set_shot_filter makes sure that only the
        // matching one stays checked.
        button->setCheckable(true);
        const QString shot = QString::fromLatin1(value);
        // shot is captured by value because the handler outlives the loop.
        QObject::connect(button, &QToolButton::clicked, &tab, [&tab, shot] { tab._set_shot_filter(shot); });
        // Keyed by filter value, so _set_shot_filter can compare each button with the combo's
        // current data.
        tab.shot_buttons.insert(shot, button);
    }
    ai_layout->addWidget(tab.series_faces_group);
    // The stretch keeps the series and faces group on the left and pushes the other two to the
    // right edge.
    ai_layout->addStretch(1);
    ai_layout->addWidget(tab.eyes_group);
    ai_layout->addWidget(tab.shot_group);
    tab.ai_panel->hide();
    return tab.ai_panel;
}

// The content stack with the grid and its two overlays, the restore loader and the zoom controls.
QWidget* build_content(Workspace& tab)
{
    // Has no parent yet; the splitter in _build_grid_page adopts it.
    auto* content = new QWidget();
    auto* content_layout = new QVBoxLayout(content);
    content_layout->setContentsMargins(0, 0, 0, 0);
    content_layout->setSpacing(0);
    tab.grid_content_stack = new QStackedWidget(content);
    tab.grid_content_stack->addWidget(tab.grid);
    content_layout->addWidget(tab.grid_content_stack, 1);
    content_layout->addWidget(tab._build_meta_bar(content));

    // A child of the stack but not added as a page, so it can lie over the grid instead of
    // replacing it.
    tab.grid_restore_loader = new QFrame(tab.grid_content_stack);
    tab.grid_restore_loader->setObjectName(QStringLiteral("gridRestoreLoader"));
    auto* loader_layout = new QVBoxLayout(tab.grid_restore_loader);
    loader_layout->setContentsMargins(22, 16, 22, 16);
    loader_layout->setSpacing(8);
    tab.grid_restore_loader_label = new QLabel(gettext("Папка открывается"), tab.grid_restore_loader);
    tab.grid_restore_loader_label->setObjectName(QStringLiteral("gridRestoreLoaderText"));
    tab.grid_restore_loader_label->setAlignment(Qt::AlignHCenter | Qt::AlignVCenter);
    tab.grid_restore_loader_progress = new QProgressBar(tab.grid_restore_loader);
    tab.grid_restore_loader_progress->setObjectName(QStringLiteral("gridRestoreLoaderProgress"));
    // An equal minimum and maximum of 0 makes QProgressBar show a busy animation instead of a
    // percentage.
    tab.grid_restore_loader_progress->setRange(0, 0);
    tab.grid_restore_loader_progress->setTextVisible(false);
    // A dynamic property, which style sheet selectors can match on.
    tab.grid_restore_loader_progress->setProperty("hasText", false);
    loader_layout->addWidget(tab.grid_restore_loader_label);
    loader_layout->addWidget(tab.grid_restore_loader_progress);
    tab.grid_restore_loader->setFixedSize(220, 76);
    tab.grid_restore_loader->hide();
    // Another name for the loader's label, not a widget of its own.
    tab.grid_loader = tab.grid_restore_loader_label;
    tab.grid_restore_loader_timer = new QTimer(&tab);
    // Each start leads to one call 100 ms later, and starting it again in between begins the wait
    // anew.
    tab.grid_restore_loader_timer->setSingleShot(true);
    tab.grid_restore_loader_timer->setInterval(100);
    QObject::connect(tab.grid_restore_loader_timer, &QTimer::timeout, &tab,
        &Workspace::_show_grid_restore_loader_if_needed);

    // Parented to the viewport, so the controls lie over the cards and are deleted along with the
    // grid.
    tab.grid_zoom_controls = new GridZoomControls([&tab](int step) { tab.grid->change_card_size(step); },
        [&tab] { tab._toggle_orientation(); }, tab.vertical_orientation, tab.grid->viewport());
    tab.grid->add_pinned_overlay(tab.grid_zoom_controls);
    tab._position_grid_zoom_controls();
    return content;
}

} // namespace

// Builds the whole page and stores the widgets in the tab's members as it goes. Later steps use
// what earlier ones stored, so the order of the calls matters as much as the layout.
QWidget* Workspace::_build_grid_page()
{
    auto* page = new QWidget();
    page->setObjectName(QStringLiteral("gridPage"));
    // Grid first: the sidebar and the filter bar refer to it.
    build_grid(*this);
    sidebar = build_sidebar(*this);
    // Uses the sidebar member, so it follows the assignment above.
    _connect_sidebar();

    auto* toolbar = new QWidget(page);
    toolbar->setObjectName(QStringLiteral("viewerToolbar"));
    auto* toolbar_layout = new QHBoxLayout(toolbar);
    toolbar_layout->setContentsMargins(8, 4, 8, 4);
    toolbar_layout->setSpacing(5);
    toolbar_layout->addWidget(build_toolbar_actions(*this, toolbar));
    // Built before the status panel but added after it, which places it at the right end of the
    // toolbar.
    QWidget* filters = build_filter_bar(*this, toolbar);
    // The lines below use status_label and status_progress, so both must be set once this call
    // returns.
    status_panel = build_status_panel(toolbar);
    status_panel->setMinimumWidth(0);
    status_panel->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    // With the Ignored policy the text's length has no say in the width, so a long message cannot
    // push the filter bar aside.
    status_label->setSizePolicy(QSizePolicy::Ignored, status_label->sizePolicy().verticalPolicy());
    status_label->setAlignment(Qt::AlignHCenter | Qt::AlignBottom);
    status_progress->setSizePolicy(QSizePolicy::Expanding, status_progress->sizePolicy().verticalPolicy());
    status_progress->setToolTip(gettext("Нажмите на крестик справа, чтобы остановить AI-анализ"));
    // The only stretching item: the action group and the filter bar have fixed sizes, and the
    // status panel takes what is left between them.
    toolbar_layout->addWidget(status_panel, 1);
    toolbar_layout->addWidget(filters);

    // The returned pointer is not needed here, as the page layout below takes the panel from the
    // ai_panel member.
    build_ai_panel(*this, page);
    QWidget* content = build_content(*this);

    // Sidebar and content side by side.
    panel_splitter = new FavoritesSplitter(Qt::Horizontal);
    panel_splitter->setObjectName(QStringLiteral("panelSplitter"));
    panel_splitter->addWidget(sidebar);
    panel_splitter->addWidget(content);
    // When the window is resized, the content takes the change in width and the sidebar keeps its
    // own.
    panel_splitter->setStretchFactor(0, 0);
    panel_splitter->setStretchFactor(1, 1);
    // QSplitter scales these to the space it really has, so they act as a starting proportion of 2
    // to 7 rather than exact pixels.
    panel_splitter->setSizes({ 320, 1120 });

    auto* page_layout = new QVBoxLayout(page);
    page_layout->setContentsMargins(0, 0, 0, 0);
    page_layout->setSpacing(0);
    page_layout->addWidget(toolbar);
    // While hidden, the panel takes no height and the splitter sits directly under the toolbar.
    page_layout->addWidget(ai_panel);
    page_layout->addWidget(panel_splitter, 1);

    // Installed last, so the tab's eventFilter does not get these two widgets' events while the
    // page is still being built.
    grid_content_stack->installEventFilter(this);
    status_panel->installEventFilter(this);
    return page;
}

// Copies the bar's state into controls. Colour, media, file type, shot size and eyes are always
// overwritten, while rating, camera and sort are written only when a value is chosen. A caller
// that reuses an old object would therefore keep its previous rating or camera.
void Workspace::_read_filter_bar(ViewControls& controls) const
{
    // A missing combo, or a row without data such as the "all" rows, gives no value.
    const auto value = [](const QComboBox* combo) -> std::optional<QString> {
        const QVariant data = combo ? combo->currentData() : QVariant();
        if (!data.isValid() || data.isNull())
            return std::nullopt;
        return data.toString();
    };
    // The helper returns text, so the number goes there and back: the four-star row holds 4, is
    // read as "4" and becomes 4 again.
    if (const auto rating = value(rating_filter))
        controls.filter.rating = rating->toInt();
    controls.filter.color = value(color_filter);
    controls.filter.media = value(media_filter);
    controls.filter.file_type = value(file_type_filter);
    // The camera list is rebuilt with an empty value for "all cameras".
    if (const auto camera = value(camera_filter); camera && !camera->isEmpty())
        controls.filter.camera = camera;
    controls.filter.shot_size = value(shot_filter);
    controls.filter.eyes = value(eyes_filter);
    if (search_edit)
        controls.filter.search = search_edit->text();
    // Without a usable value, controls keeps the sort order it came with.
    if (const auto sort = value(sort_combo); sort && !sort->isEmpty())
        controls.sort = *sort;
}

// Sets the hidden combo, which in turn triggers _apply_view through its index signal, and then
// brings the buttons into line with it.
void Workspace::_set_shot_filter(const QString& shot)
{
    if (!shot_filter)
        return;
    // findData gives -1 for a value it does not know; the filter then stays as it was.
    const int index = shot.isEmpty() ? 0 : shot_filter->findData(shot);
    if (index >= 0)
        shot_filter->setCurrentIndex(index);
    // Runs even when the index did not change. A second click on the "closeup" button unchecks it
    // while the combo stays on its row, and this loop checks it again.
    for (auto button = shot_buttons.cbegin(); button != shot_buttons.cend(); ++button)
        button.value()->setChecked(button.key() == shot_filter->currentData().toString());
}

void Workspace::_toggle_eyes_filter()
{
    if (!eyes_filter || !eyes_toggle)
        return;
    // A checked toggle selects the "closed" row, index 1, and an unchecked one selects row 0. If
    // the value were not in the list, max turns the -1 into row 0, since index -1 would leave the
    // combo with no selection.
    eyes_filter->setCurrentIndex(
        eyes_toggle->isChecked() ? std::max(0, eyes_filter->findData(QStringLiteral("closed"))) : 0);
}

// First half of building a popup: the caller adds its rows to the returned layout and then calls
// finish_toolbar_popup, without which the content is not part of the menu. The content widget is a
// child of the menu and is freed with it either way.
QVBoxLayout* toolbar_popup(QMenu& menu, const QString& title)
{
    menu.setObjectName("toolbarPopup");
    auto* content = new QWidget(&menu);
    content->setObjectName("toolbarPopupContent");
    auto* layout = new QVBoxLayout(content);
    layout->setContentsMargins(14, 12, 14, 14);
    layout->setSpacing(8);
    auto* heading = new QLabel(title, content);
    heading->setObjectName("toolbarPopupTitle");
    layout->addWidget(heading);
    return layout;
}

// Call once per popup, after the rows are added. The layout must be the one from toolbar_popup, or
// one nested in it, because parentWidget() is how the content is found again.
void finish_toolbar_popup(QMenu& menu, QVBoxLayout* layout)
{
    auto* action = new QWidgetAction(&menu);
    // The action takes ownership of the content here, and the action itself belongs to the menu.
    action->setDefaultWidget(layout->parentWidget());
    menu.addAction(action);
}

} // namespace tsm
