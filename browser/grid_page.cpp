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
#include "shell/app/theme.h"
#include "shell/i18n.h"

#include <QAbstractItemView>
#include <QAction>
#include <QHBoxLayout>
#include <QLabel>
#include <QListWidgetItem>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollBar>
#include <QStackedWidget>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>

namespace tsm {

namespace {

constexpr const char* FILTER_GLYPH_COLOR = "#a8b0bd";
constexpr const char* OPENER_GLYPH_COLOR = "#c7ced8";
constexpr const char* ZOOM_GLYPH_COLOR = "#aeb5bf";

} // namespace

// --- FilterComboBox ---

void FilterComboBox::showPopup()
{
    QAbstractItemView* list = view();
    setMaxVisibleItems(std::max(1, count()));
    int height = 0;
    for (int row = 0; row < count(); ++row)
        height += std::max(0, list->sizeHintForRow(row));
    list->setMinimumHeight(height + 2 * list->frameWidth());
    list->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    QComboBox::showPopup();
}

// --- CenteredSearchEdit ---

void CenteredSearchEdit::center_action_buttons()
{
    for (QToolButton* button : findChildren<QToolButton*>(Qt::FindDirectChildrenOnly)) {
        if (!button->isVisible() && !button->isEnabled())
            continue;
        const int hint = button->sizeHint().height();
        if (hint <= 0)
            continue;
        button->move(button->x(), std::max(0, (height() - hint) / 2));
    }
}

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

void CenteredSearchEdit::showEvent(QShowEvent* event)
{
    QLineEdit::showEvent(event);
    schedule_centering();
}

// --- GridZoomControls ---

namespace {

QToolButton* zoom_button(QWidget* parent)
{
    auto* button = new QToolButton(parent);
    button->setObjectName(QStringLiteral("gridZoomButton"));
    button->setIconSize(QSize(18, 18));
    button->setFixedSize(22, 22);
    return button;
}

} // namespace

GridZoomControls::GridZoomControls(std::function<void(int)> step, std::function<void()> toggle_orientation,
                                   bool vertical, QWidget* parent)
    : QFrame(parent)
{
    setObjectName(QStringLiteral("gridZoomControls"));
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(2, 2, 2, 2);
    layout->setSpacing(1);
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
    set_vertical(vertical);
    adjustSize();
}

void GridZoomControls::set_vertical(bool vertical)
{
    vertical_ = vertical;
    orientation_button->setIcon(orientation_icon(vertical, 18, ZOOM_GLYPH_COLOR));
    orientation_button->setToolTip(vertical ? gettext("Вертикальная ориентация — нажмите для горизонтальной")
                                            : gettext("Горизонтальная ориентация — нажмите для вертикальной"));
}

// --- The page ---

namespace {

QIcon filter_glyph(const QString& name)
{
    return fomantic_icon(name, 10, FILTER_GLYPH_COLOR);
}

FilterComboBox* filter_combo(QWidget* parent, const QString& object_name, int width)
{
    auto* combo = new FilterComboBox(parent);
    combo->setObjectName(object_name);
    if (width > 0)
        combo->setFixedWidth(width);
    return combo;
}

QToolButton* toolbar_action(QWidget* parent, const QString& text, const QString& glyph, const QString& color,
                            const QString& tooltip)
{
    auto* button = new QToolButton(parent);
    button->setObjectName(QStringLiteral("toolbarAction"));
    button->setText(text);
    button->setToolButtonStyle(Qt::ToolButtonTextUnderIcon);
    button->setIcon(fomantic_icon(glyph, 20, color));
    button->setIconSize(QSize(20, 20));
    button->setFixedSize(52, 44);
    button->setToolTip(tooltip);
    return button;
}

QToolButton* square_opener(QWidget* parent, const QString& object_name, const QString& glyph, const QString& tooltip,
                           int side)
{
    auto* button = new QToolButton(parent);
    button->setObjectName(object_name);
    button->setIcon(fomantic_icon(glyph, 13, OPENER_GLYPH_COLOR));
    button->setIconSize(QSize(13, 13));
    button->setFixedSize(side, side);
    button->setToolTip(tooltip);
    return button;
}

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

QToolButton* ai_button_of(QWidget* group, const QString& object_name, const QString& text)
{
    auto* button = new QToolButton(group);
    button->setObjectName(object_name);
    button->setText(text);
    group->layout()->addWidget(button);
    return button;
}

} // namespace

QWidget* Workspace::_build_grid_page()
{
    auto* page = new QWidget();
    page->setObjectName(QStringLiteral("gridPage"));

    // Grid first: the sidebar and the filter bar refer to it.
    grid = new PhotoGrid();
    grid->setObjectName(QStringLiteral("photoGrid"));
    grid->set_card_size(workspace_state->thumbnail_size);
    grid->set_vertical(vertical_orientation);
    connect(grid->verticalScrollBar(), &QScrollBar::valueChanged, this, &Workspace::_schedule_visible_thumb_priority);
    connect(grid, &PhotoGrid::viewportChanged, this, &Workspace::_schedule_visible_thumb_priority);
    connect(grid, &PhotoGrid::cardSizeChanged, this, &Workspace::_remember_thumbnail_size);
    connect(grid, &PhotoGrid::orderDropped, this, &Workspace::_save_custom_grid_order);
    connect(grid, &PhotoGrid::pathsDropped, this, &Workspace::receive_dropped_paths);
    connect(grid, &PhotoGrid::seriesToggleRequested, this, [this](const MediaValue& media) {
        if (toggle_series(media, view.series_cards, view.expanded_series))
            _apply_view();
    });
    connect(grid, &PhotoGrid::openRequested, this, [this](const MediaValue& media) {
        if (const auto* path = std::get_if<QString>(&media))
            open_full(*path);
    });
    connect(grid, &PhotoGrid::currentItemChanged, this, [this](QListWidgetItem* item) {
        if (item)
            current_path = media_value(item->data(MEDIA_ROLE));
        workspace_state->current_photo = current_path;
        _schedule_status_refresh();
    });
    connect(grid, &PhotoGrid::itemSelectionChanged, this, &Workspace::_schedule_status_refresh);

    SidebarOptions sidebar_options;
    sidebar_options.settings = settings.get();
    sidebar_options.glyph = [](const QString& glyph, int size, const QString& color) {
        return fomantic_icon(glyph, size, color);
    };
    sidebar_options.current_folder = [this] { return current_dir; };
    sidebar_options.register_focus_widget = [this](QWidget* widget) { _register_grid_page_focus_widget(widget); };
    sidebar = new Sidebar(std::move(sidebar_options));
    _connect_sidebar();

    // Toolbar.
    auto* toolbar = new QWidget(page);
    toolbar->setObjectName(QStringLiteral("viewerToolbar"));
    auto* toolbar_layout = new QHBoxLayout(toolbar);
    toolbar_layout->setContentsMargins(8, 4, 8, 4);
    toolbar_layout->setSpacing(5);
    auto* actions = new QWidget(toolbar);
    actions->setObjectName(QStringLiteral("toolbarActionsGroup"));
    actions->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    auto* actions_layout = new QHBoxLayout(actions);
    actions_layout->setContentsMargins(0, 0, 0, 0);
    actions_layout->setSpacing(0);
    ai_button = toolbar_action(actions, QStringLiteral("AI"), QStringLiteral("magic"), QStringLiteral("#c9ddff"),
                               gettext("AI: серии и лица"));
    xmp_button = toolbar_action(actions, QStringLiteral("XMP"), QStringLiteral("file"), QStringLiteral("#d6d6d6"),
                                gettext("Синхронизация метаданных XMP"));
    utilities_button = toolbar_action(actions, gettext("Утилиты"), QStringLiteral("wrench"), QStringLiteral("#d6d6d6"),
                                      gettext("Утилиты"));
    for (QToolButton* button : { ai_button, xmp_button, utilities_button })
        actions_layout->addWidget(button);

    // Filter bar.
    auto* filters = new QWidget(toolbar);
    filters->setObjectName(QStringLiteral("viewerFiltersPanel"));
    filters->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    auto* filters_layout = new QHBoxLayout(filters);
    filters_layout->setContentsMargins(7, 4, 7, 4);
    filters_layout->setSpacing(3);
    filters_layout->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    auto* filter_icon = new QLabel(filters);
    filter_icon->setFixedSize(12, 12);
    filter_icon->setPixmap(fomantic_icon(QStringLiteral("filter"), 12, FILTER_GLYPH_COLOR).pixmap(12, 12));
    filters_layout->addWidget(filter_icon);

    rating_filter = filter_combo(filters, QStringLiteral("ratingFilter"), 118);
    rating_filter->addItem(filter_glyph("star"), gettext("Все рейтинги"));
    for (int rating = 5; rating >= 1; --rating)
        rating_filter->addItem(filter_glyph("star"), QString(rating, QChar(0x2605)), rating);

    color_filter = filter_combo(filters, QStringLiteral("colorFilter"), 118);
    color_filter->addItem(filter_glyph("brush"), gettext("Все цвета"));
    color_filter->addItem(color_swatch_icon(std::nullopt), gettext("Без цвета"), QString(""));
    const std::pair<const char*, const char*> colors[] = { { "Красный", "red" }, { "Жёлтый", "yellow" },
                                                           { "Зелёный", "green" }, { "Синий", "blue" },
                                                           { "Фиолетовый", "purple" } };
    for (const auto& [text, value] : colors)
        color_filter->addItem(color_swatch_icon(QString::fromLatin1(value)), gettext(text), QString::fromLatin1(value));

    media_filter = filter_combo(filters, QStringLiteral("mediaFilter"), 118);
    media_filter->addItem(filter_glyph("media"), gettext("Фото и видео"));
    media_filter->addItem(filter_glyph("images"), gettext("Фото"), QStringLiteral("image"));
    media_filter->addItem(filter_glyph("film"), gettext("Видео"), QStringLiteral("video"));

    file_type_filter = filter_combo(filters, QStringLiteral("fileTypeFilter"), 106);
    file_type_filter->addItem(filter_glyph("images"), gettext("JPG и RAW"));
    file_type_filter->addItem(filter_glyph("file"), gettext("Только JPG"), QStringLiteral("jpg"));
    file_type_filter->addItem(filter_glyph("camera"), gettext("Только RAW"), QStringLiteral("raw"));

    camera_filter = filter_combo(filters, QStringLiteral("cameraFilterCombo"), 132);
    camera_filter->addItem(filter_glyph("images"), gettext("Все камеры"));
    camera_filter->setVisible(false);
    camera_combo = camera_filter;

    shot_filter = filter_combo(filters, QStringLiteral("shotFilter"), 0);
    shot_filter->addItem(gettext("Все планы"));
    for (const auto& [text, value] : { std::pair { "Крупный", "closeup" }, std::pair { "Средний", "medium" },
                                       std::pair { "Общий", "wide" }, std::pair { "Без лиц", "no_face" } })
        shot_filter->addItem(gettext(text), QString::fromLatin1(value));
    shot_filter->setVisible(false);

    eyes_filter = filter_combo(filters, QStringLiteral("eyesFilter"), 0);
    eyes_filter->addItem(gettext("Все глаза"));
    eyes_filter->addItem(gettext("Закрытые глаза"), QStringLiteral("closed"));
    eyes_filter->setVisible(false);

    auto* sort = filter_combo(filters, QStringLiteral("sortCombo"), 118);
    for (const auto& [text, value] : { std::pair { "По имени ↑", "name" }, std::pair { "По имени ↓", "name_desc" },
                                       std::pair { "По времени ↑", "time" }, std::pair { "По времени ↓", "time_desc" },
                                       std::pair { "По рейтингу", "rating" } })
        sort->addItem(filter_glyph("sort"), gettext(text), QString::fromLatin1(value));
    sort->setCurrentIndex(sort->findData(QStringLiteral("time")));
    sort_combo = sort;

    for (FilterComboBox* combo :
         { rating_filter, color_filter, media_filter, file_type_filter, camera_filter, shot_filter, eyes_filter, sort }) {
        filters_layout->addWidget(combo);
        connect(combo, &QComboBox::currentIndexChanged, this, [this] { _apply_view(); });
    }

    const int opener_side = sort->sizeHint().height();
    time_filter_button = square_opener(filters, QStringLiteral("timeRangeOpen"), QStringLiteral("clock"),
                                       gettext("Фильтр по времени"), opener_side);
    time_filter_button->setCheckable(true);
    filters_layout->addWidget(time_filter_button);
    file_numbers_open_button = square_opener(filters, QStringLiteral("fileNumbersOpen"), QStringLiteral("list"),
                                             gettext("Открыть список номеров файлов"), opener_side);
    filters_layout->addWidget(file_numbers_open_button, 0, Qt::AlignVCenter);

    search_edit = new CenteredSearchEdit(filters);
    search_edit->setObjectName(QStringLiteral("viewerSearchEdit"));
    search_edit->addAction(fomantic_icon(QStringLiteral("search"), 12, FILTER_GLYPH_COLOR), QLineEdit::LeadingPosition);
    search_edit->setPlaceholderText(gettext("Поиск"));
    search_edit->setClearButtonEnabled(true);
    search_edit->setFixedWidth(112);
    search_edit->setFixedHeight(media_filter->sizeHint().height());
    connect(search_edit, &QLineEdit::textChanged, this, [this] { _apply_view(); });
    filters_layout->addWidget(search_edit);

    time_popup = new TimeRangePopup(view, time_filter_button, filters);
    time_popup->reset_button->setIcon(fomantic_icon(QStringLiteral("undo"), 12, QStringLiteral("#d9e6f5")));
    time_popup->reset_button->setIconSize(QSize(12, 12));
    connect(time_filter_button, &QToolButton::clicked, this,
            [this] { time_popup->show_menu(folder_capture_times(all_paths, photo_details)); });
    connect(time_popup, &TimeRangePopup::changed, this, [this] { _apply_view(); });

    file_numbers_popup = new FileNumbersPopup(view, *settings, search_edit, filters);
    connect(file_numbers_open_button, &QToolButton::clicked, file_numbers_popup, &FileNumbersPopup::show_menu);
    connect(file_numbers_popup, &FileNumbersPopup::changed, this, [this] { _apply_view(); });
    file_numbers_popup->update_controls();
    filters_layout->addWidget(file_numbers_popup->badge);
    filters_layout->addWidget(file_numbers_popup->reset_button);

    face_filter_chip = new QFrame(filters);
    face_filter_chip->setObjectName(QStringLiteral("fullFaceFilterChip"));
    auto* chip_layout = new QHBoxLayout(face_filter_chip);
    chip_layout->setContentsMargins(3, 2, 3, 2);
    chip_layout->setSpacing(2);
    face_filter_avatar_label = new QLabel(face_filter_chip);
    face_filter_avatar_label->setFixedSize(20, 20);
    face_filter_avatar_label->setAlignment(Qt::AlignCenter);
    face_clear_button = new QToolButton(face_filter_chip);
    face_clear_button->setObjectName(QStringLiteral("fullFaceFilterClear"));
    face_clear_button->setIcon(fomantic_icon(QStringLiteral("close"), 14));
    face_clear_button->setFixedSize(23, 23);
    face_clear_button->setIconSize(QSize(14, 14));
    face_clear_button->setToolButtonStyle(Qt::ToolButtonIconOnly);
    face_clear_button->setAutoRaise(true);
    face_clear_button->setToolTip(gettext("Сбросить фильтр по лицу"));
    chip_layout->addWidget(face_filter_avatar_label);
    chip_layout->addWidget(face_clear_button);
    face_filter_chip->hide();
    filters_layout->addWidget(face_filter_chip);

    toolbar_layout->addWidget(actions);
    status_panel = build_status_panel(toolbar);
    status_panel->setMinimumWidth(0);
    status_panel->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    status_label->setSizePolicy(QSizePolicy::Ignored, status_label->sizePolicy().verticalPolicy());
    status_label->setAlignment(Qt::AlignHCenter | Qt::AlignBottom);
    status_progress->setSizePolicy(QSizePolicy::Expanding, status_progress->sizePolicy().verticalPolicy());
    status_progress->setToolTip(gettext("Нажмите на крестик справа, чтобы остановить AI-анализ"));
    toolbar_layout->addWidget(status_panel, 1);
    toolbar_layout->addWidget(filters);

    // AI panel.
    ai_panel = new QWidget(page);
    ai_panel->setObjectName(QStringLiteral("viewerAiPanel"));
    auto* ai_layout = new QHBoxLayout(ai_panel);
    ai_layout->setContentsMargins(8, 2, 8, 2);
    ai_layout->setSpacing(10);
    series_faces_group = ai_group(ai_panel, gettext("СЕРИИ И ЛИЦА"));
    series_toggle = ai_button_of(series_faces_group, QStringLiteral("aiFilter"), gettext("Серии"));
    series_toggle->setIcon(fomantic_icon(QStringLiteral("images"), 11));
    series_toggle->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    series_toggle->setToolTip(gettext("Включить или выключить группировку по сериям"));
    series_toggle->setCheckable(true);
    series_toggle->setChecked(series_enabled());
    connect(series_toggle, &QToolButton::toggled, this, &Workspace::_series_toggle_changed);
    faces_panel_button = ai_button_of(series_faces_group, QStringLiteral("aiFilter"), gettext("Лица"));
    faces_panel_button->setIcon(fomantic_icon(QStringLiteral("user"), 11));
    faces_panel_button->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    faces_panel_button->setToolTip(gettext("Открыть наборы лиц"));
    eyes_group = ai_group(ai_panel, gettext("ГЛАЗА"));
    eyes_toggle = ai_button_of(eyes_group, QStringLiteral("shotFilter"), gettext("Закрытые глаза"));
    eyes_toggle->setCheckable(true);
    connect(eyes_toggle, &QToolButton::clicked, this, &Workspace::_toggle_eyes_filter);
    shot_group = ai_group(ai_panel, gettext("КРУПНОСТЬ ПЛАНА"));
    for (const auto& [text, value] : { std::pair { "Все", "" }, std::pair { "Крупный", "closeup" },
                                       std::pair { "Средний", "medium" }, std::pair { "Общий", "wide" },
                                       std::pair { "Без лиц", "no_face" } }) {
        QToolButton* button = ai_button_of(shot_group, QStringLiteral("shotFilter"), gettext(text));
        button->setCheckable(true);
        const QString shot = QString::fromLatin1(value);
        connect(button, &QToolButton::clicked, this, [this, shot] { _set_shot_filter(shot); });
        shot_buttons.insert(shot, button);
    }
    ai_layout->addWidget(series_faces_group);
    ai_layout->addStretch(1);
    ai_layout->addWidget(eyes_group);
    ai_layout->addWidget(shot_group);
    ai_panel->hide();

    // Content: the grid's stack with its two overlays.
    auto* content = new QWidget();
    auto* content_layout = new QVBoxLayout(content);
    content_layout->setContentsMargins(0, 0, 0, 0);
    content_layout->setSpacing(0);
    grid_content_stack = new QStackedWidget(content);
    grid_content_stack->addWidget(grid);
    content_layout->addWidget(grid_content_stack, 1);

    grid_restore_loader = new QFrame(grid_content_stack);
    grid_restore_loader->setObjectName(QStringLiteral("gridRestoreLoader"));
    auto* loader_layout = new QVBoxLayout(grid_restore_loader);
    loader_layout->setContentsMargins(22, 16, 22, 16);
    loader_layout->setSpacing(8);
    grid_restore_loader_label = new QLabel(gettext("Папка открывается"), grid_restore_loader);
    grid_restore_loader_label->setObjectName(QStringLiteral("gridRestoreLoaderText"));
    grid_restore_loader_label->setAlignment(Qt::AlignHCenter | Qt::AlignVCenter);
    grid_restore_loader_progress = new QProgressBar(grid_restore_loader);
    grid_restore_loader_progress->setObjectName(QStringLiteral("gridRestoreLoaderProgress"));
    grid_restore_loader_progress->setRange(0, 0);
    grid_restore_loader_progress->setTextVisible(false);
    grid_restore_loader_progress->setProperty("hasText", false);
    loader_layout->addWidget(grid_restore_loader_label);
    loader_layout->addWidget(grid_restore_loader_progress);
    grid_restore_loader->setFixedSize(220, 76);
    grid_restore_loader->hide();
    grid_loader = grid_restore_loader_label;
    grid_restore_loader_timer = new QTimer(this);
    grid_restore_loader_timer->setSingleShot(true);
    grid_restore_loader_timer->setInterval(100);
    connect(grid_restore_loader_timer, &QTimer::timeout, this, &Workspace::_show_grid_restore_loader_if_needed);

    grid_zoom_controls = new GridZoomControls([this](int step) { grid->change_card_size(step); },
                                              [this] { _toggle_orientation(); }, vertical_orientation,
                                              grid_content_stack);
    _position_grid_zoom_controls();

    // Sidebar and content side by side.
    panel_splitter = new FavoritesSplitter(Qt::Horizontal);
    panel_splitter->setObjectName(QStringLiteral("panelSplitter"));
    panel_splitter->addWidget(sidebar);
    panel_splitter->addWidget(content);
    panel_splitter->setStretchFactor(0, 0);
    panel_splitter->setStretchFactor(1, 1);
    panel_splitter->setSizes({ 320, 1120 });

    auto* page_layout = new QVBoxLayout(page);
    page_layout->setContentsMargins(0, 0, 0, 0);
    page_layout->setSpacing(0);
    page_layout->addWidget(toolbar);
    page_layout->addWidget(ai_panel);
    page_layout->addWidget(panel_splitter, 1);

    grid_content_stack->installEventFilter(this);
    status_panel->installEventFilter(this);
    return page;
}

void Workspace::_read_filter_bar(ViewControls& controls) const
{
    const auto value = [](const QComboBox* combo) -> std::optional<QString> {
        const QVariant data = combo ? combo->currentData() : QVariant();
        if (!data.isValid() || data.isNull())
            return std::nullopt;
        return data.toString();
    };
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
    if (const auto sort = value(sort_combo); sort && !sort->isEmpty())
        controls.sort = *sort;
}

void Workspace::_set_shot_filter(const QString& shot)
{
    if (!shot_filter)
        return;
    const int index = shot.isEmpty() ? 0 : shot_filter->findData(shot);
    if (index >= 0)
        shot_filter->setCurrentIndex(index);
    for (auto button = shot_buttons.cbegin(); button != shot_buttons.cend(); ++button)
        button.value()->setChecked(button.key() == shot_filter->currentData().toString());
}

void Workspace::_toggle_eyes_filter()
{
    if (!eyes_filter || !eyes_toggle)
        return;
    eyes_filter->setCurrentIndex(eyes_toggle->isChecked() ? std::max(0, eyes_filter->findData(QStringLiteral("closed")))
                                                          : 0);
}

} // namespace tsm
