/*
 * Builds the modal settings dialog and moves values between its widgets and a QSettings store.
 * Widgets are filled from the store while the tabs are built; on OK, save() checks the shortcuts,
 * collects the widgets' state through edited_values() and writes only what changed. Check boxes
 * are tied to their keys by the check_boxes map, so a key must be registered with add_check before
 * edited_values() asks for it. Clearing the cache, changing cloud accounts and registering with
 * the file manager act at once and are not undone by Cancel. The cache size is computed on a
 * separate pool and shown when it arrives.
 */
#include "shell/app/dialogs.h"

#include "imaging/color_management.h"

#include "shell/ui/error_log_dialog.h"
#include "shell/ui/hotkeys.h"
#include "shell/ui/theme.h"
#include "shell/ui/widgets.h"
#include "shell/executor.h"
#include "shell/i18n.h"
#include "shell/task_lifecycle.h"
#include "shell/windows_integration.h"
#include "yandex/storage_sources.h"

#include <QButtonGroup>
#include <QComboBox>
#include <QCoreApplication>
#include <QFileDialog>
#include <QFrame>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QKeySequenceEdit>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMessageBox>
#include <QPushButton>
#include <QRadioButton>
#include <QScreen>
#include <QScrollArea>
#include <QSettings>
#include <QTabWidget>
#include <QToolButton>
#include <QVBoxLayout>

namespace tsm {

namespace {

constexpr int DIALOG_WIDTH = 700;
constexpr int DIALOG_HEIGHT = 540;
constexpr int INDENT = 24;

// The object name is what style sheet selectors and lookups can match, so it must stay as it is
// when the text changes. Wrapping is on by default for hints; titles turn it off.
QLabel* label(const QString& text, const char* object_name, QWidget* parent, bool wrap = true)
{
    auto* widget = new QLabel(text, parent);
    widget->setObjectName(QString::fromLatin1(object_name));
    widget->setWordWrap(wrap);
    return widget;
}

QPushButton* button(const QString& text, const char* object_name, QWidget* parent)
{
    auto* widget = new QPushButton(text, parent);
    widget->setObjectName(QString::fromLatin1(object_name));
    return widget;
}

// A frame titled like every card of the dialog; its layout is returned for the card's rows.
QVBoxLayout* add_card(QVBoxLayout* page_layout, QWidget* page, const QString& title, const QString& hint,
                      QFrame** frame_out = nullptr)
{
    // Every card gets the same object name, whatever its subject, so one style rule can cover them
    // all.
    auto* frame = new QFrame(page);
    frame->setObjectName(QStringLiteral("externalEditorCard"));
    auto* layout = new QVBoxLayout(frame);
    layout->setContentsMargins(14, 13, 14, 14);
    layout->setSpacing(7);
    layout->addWidget(label(title, "externalEditorTitle", frame, false));
    layout->addWidget(label(hint, "externalEditorHint", frame));
    page_layout->addWidget(frame);
    // The frame is handed out only on request. Other callers reach it as parentWidget() of the
    // returned layout, which works because the layout was installed on the frame.
    if (frame_out)
        *frame_out = frame;
    return layout;
}

QToolButton* browse_button(const QString& tooltip, QWidget* parent)
{
    auto* widget = new QToolButton(parent);
    widget->setObjectName(QStringLiteral("editorBrowseButton"));
    widget->setIcon(fomantic_icon(QStringLiteral("folder"), 15, QStringLiteral("#c9c9c9")));
    widget->setIconSize(QSize(15, 15));
    widget->setToolTip(tooltip);
    return widget;
}

// A row indented under its switch: a path field and its browse button.
QWidget* path_row(QWidget* parent, QLineEdit*& field, QToolButton*& browse, const QString& placeholder,
                  const QString& tooltip, bool read_only)
{
    auto* row = new QWidget(parent);
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(INDENT, 0, 0, 0);
    layout->setSpacing(6);
    // field and browse are references to the caller's pointers and are set here, so the caller may
    // use them only after this call. Both widgets belong to the row.
    field = new QLineEdit(row);
    field->setObjectName(QStringLiteral("editorExecutable"));
    field->setPlaceholderText(placeholder);
    field->setReadOnly(read_only);
    // A read-only field gets no clear button: its text then changes only through code, such as the
    // handler of the browse button.
    field->setClearButtonEnabled(!read_only);
    browse = browse_button(tooltip, row);
    layout->addWidget(field, 1);
    layout->addWidget(browse);
    return row;
}

// Each entry holds a description with its pattern in brackets, and two semicolons separate
// entries. Translations must keep that form, or the file dialog cannot split them.
QString executable_filter()
{
#if defined(Q_OS_WIN)
    return gettext("Программы (*.exe);;Все файлы (*)");
#elif defined(Q_OS_MACOS)
    return gettext("Приложения (*.app);;Все файлы (*)");
#else
    return gettext("Исполняемые файлы (*);;Все файлы (*)");
#endif
}

// Opens the file dialog at the path already in the field. Only the field changes here; the store
// gets the path in save().
void choose_executable(QWidget* parent, QLineEdit* field)
{
    const QString chosen = QFileDialog::getOpenFileName(parent, gettext("Выберите редактор"),
                                                        field->text().trimmed(), executable_filter());
    // A cancelled dialog returns an empty string, and the old path is then kept.
    if (!chosen.isEmpty())
        field->setText(chosen);
}

// The value the store holds for a key, read as the type of its default.
QVariant stored_value(const QSettings& settings, const QString& key, const QVariant& fallback)
{
    // Text-based stores such as INI files give values back as strings. Without the conversion a
    // stored "true" would not equal the bool true of a check box, and save() would write a setting
    // nobody touched.
    const QVariant value = settings.value(key, fallback);
    switch (fallback.typeId()) {
    case QMetaType::Bool: return value.toBool();
    case QMetaType::Int: return value.toInt();
    default: return value.toString();
    }
}

} // namespace

// Divides by 1024 until the value is below 1024 or the largest unit is reached. 1536 bytes give
// 1.5 with the second unit; 5 × 1024⁴ bytes stop at the fourth unit as 5120.0.
QString format_size(qint64 bytes)
{
    const QString units[] = {gettext("Б"), gettext("КБ"), gettext("МБ"), gettext("ГБ")};
    // A negative count is shown as zero.
    double value = double(std::max<qint64>(0, bytes));
    int unit = 0;
    while (value >= 1024 && unit < 3) {
        value /= 1024;
        ++unit;
    }
    // Whole bytes are printed without a decimal: 1023 stays 1023, while 1024 becomes 1.0 of the
    // next unit.
    if (unit == 0)
        return QStringLiteral("%1 %2").arg(qint64(value)).arg(units[0]);
    return QStringLiteral("%1 %2").arg(value, 0, 'f', 1).arg(units[unit]);
}

// Builds all tabs up front, since save() reads the widgets of every tab, including those the user
// never opened. The settings store is used through a plain pointer and must outlive the dialog.
SettingsDialog::SettingsDialog(QSettings* settings, SettingsDialogCallbacks callbacks, QWidget* parent)
    : QDialog(parent), settings_(settings), callbacks_(std::move(callbacks)),
      size_pool_(std::make_shared<ThreadPoolExecutor>(1, QStringLiteral("cache-size")))
{
    setObjectName(QStringLiteral("settingsDialog"));
    setWindowTitle(gettext("Настройки"));
    setModal(true);
    const QScreen* screen = QGuiApplication::primaryScreen();
    // At most four fifths of the usable screen height: with 1000 pixels the limit is 800 and the
    // dialog opens at 540, with 600 it is 480 and the dialog opens at 480. The pages scroll to
    // make up for it.
    const int maximum = screen ? int(screen->availableGeometry().height() * 0.8) : DIALOG_HEIGHT;
    setMaximumHeight(maximum);
    resize(DIALOG_WIDTH, std::min(DIALOG_HEIGHT, maximum));

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(24, 22, 24, 18);
    layout->setSpacing(16);
    layout->addWidget(label(gettext("Настройки"), "settingsDialogTitle", this, false));
    // Created before the pages, because scrolled() makes its scroll areas children of this widget.
    tabs = new QTabWidget(this);
    tabs->setObjectName(QStringLiteral("settingsTabs"));
    layout->addWidget(tabs, 1);

    tabs->addTab(scrolled(build_behavior_tab()), gettext("Поведение"));
    tabs->addTab(scrolled(build_hotkeys_tab()), gettext("Горячие клавиши"));
    // This page is optional twice over: the callback may be unset, and it may return null. It is
    // added as it comes, without a scroll area around it.
    if (callbacks_.code_replacements_page) {
        if (QWidget* page = callbacks_.code_replacements_page(tabs))
            tabs->addTab(page, gettext("Коды замен"));
    }
    tabs->addTab(scrolled(build_interface_tab()), gettext("Интерфейс"));
    tabs->addTab(scrolled(build_cloud_tab()), gettext("Облачные диски"));
    tabs->addTab(scrolled(build_about_tab()), gettext("О приложении"));

    auto* buttons = new QHBoxLayout;
    buttons->addStretch(1);
    cancel_button = button(gettext("Отмена"), "settingsSecondaryButton", this);
    ok_button = button(gettext("Готово"), "settingsPrimaryButton", this);
    ok_button->setDefault(true);
    buttons->addWidget(cancel_button);
    buttons->addWidget(ok_button);
    layout->addLayout(buttons);
    connect(cancel_button, &QPushButton::clicked, this, &QDialog::reject);
    // The dialog closes only when save() succeeds. After a refused shortcut it stays open with the
    // edits in place.
    connect(ok_button, &QPushButton::clicked, this, [this] {
        if (save())
            accept();
    });
}

SettingsDialog::~SettingsDialog()
{
    // The pool is retired because a size computation may still be running when the dialog goes;
    // app_main calls wait_for_retired_executors() before the program ends.
    retire_executor(size_pool_);
}

// Puts a page in a frameless scroll area, which takes ownership of it; that is why the build
// functions can create their pages without a parent. The page follows the width of the area, so
// wrapped hints reflow.
QWidget* SettingsDialog::scrolled(QWidget* page)
{
    auto* area = new QScrollArea(tabs);
    area->setFrameShape(QFrame::NoFrame);
    area->setWidgetResizable(true);
    area->setWidget(page);
    return area;
}

// Takes the untranslated text and translates it here. The fallback must equal the one given for
// the same key in edited_values(), otherwise an absent key would show one default and be compared
// with another.
QCheckBox* SettingsDialog::add_check(const char* text, const QString& key, bool fallback, QWidget* parent)
{
    auto* box = new SettingsCheckBox(gettext(text), parent);
    box->setChecked(settings_->value(key, fallback).toBool());
    // This entry is how edited_values() finds the box again; it looks the key up without checking
    // for a missing box.
    check_boxes.insert(key, box);
    return box;
}

// Builds the page from top to bottom, filling each widget from the store as it is made. The layout
// is installed on the page first, because build_file_manager_cards() later fetches it from there.
QWidget* SettingsDialog::build_behavior_tab()
{
    auto* page = new QWidget;
    page->setObjectName(QStringLiteral("behaviorTabPage"));
    auto* layout = new QVBoxLayout(page);
    layout->setContentsMargins(18, 20, 18, 18);
    layout->setSpacing(8);
    layout->addWidget(label(gettext("Рабочее пространство"), "settingsSectionTitle", page, false));
    layout->addWidget(label(gettext("Выберите, что Tesmaro будет восстанавливать при следующем запуске."),
                            "settingsHint", page));
    layout->addWidget(add_check("Восстанавливать открытые вкладки", "restore_workspaces", true, page));
    layout->addWidget(add_check("Удалять без подтверждения по DEL или Shift+DEL",
                                "behavior/delete_without_confirmation", false, page));
    layout->addWidget(add_check("Удалять сразу по DEL, без корзины (Shift+DEL — в корзину)",
                                "behavior/delete_permanently_on_del", false, page));
    layout->addWidget(add_check("Выполнять копирование и перемещение последовательно", "transfers/use_queue",
                                true, page));
    layout->addWidget(label(gettext("Новые файловые операции становятся в общую очередь. Если выключить, до трёх "
                                    "операций смогут выполняться одновременно."),
                            "settingsHint", page));
    layout->addWidget(add_check("Не спрашивать при совпадении имён, сразу переименовывать",
                                "transfers/auto_rename_conflicts", true, page));

    // Memory-card import.
    QVBoxLayout* card = add_card(layout, page, gettext("Импорт с карты памяти"),
                                 gettext("Эти параметры применяются к каждому новому импорту с подключённой карты "
                                         "памяти."));
    // The check boxes take the card's frame as parent, not the page, so that they sit inside the
    // card they are laid out in.
    QWidget* card_frame = card->parentWidget();
    card->addWidget(add_check("Все файлы в одну папку", "card_import/flatten", true, card_frame));
    card->addWidget(add_check("Удалять исходные файлы с карты", "card_import/delete_sources", true, card_frame));
    QCheckBox* backup = add_check("Сделать резервную копию", "card_import/backup_enabled", false, card_frame);
    card->addWidget(backup);
    QToolButton* backup_browse_button = nullptr;
    card->addWidget(path_row(card_frame, backup_destination, backup_browse_button, gettext("Папка резервной копии"),
                             gettext("Выбрать папку резервной копии"), true));
    // Must be set before follow_backup runs, as that lambda enables and disables the button
    // through this member.
    backup_browse = backup_browse_button;
    const QString stored_backup = settings_->value("card_import/backup_destination").toString();
    // A stored "." is shown as no folder chosen.
    backup_destination->setText(stored_backup == QStringLiteral(".") ? QString() : stored_backup);
    const auto follow_backup = [this](bool on) {
        backup_destination->setEnabled(on);
        backup_browse->setEnabled(on);
    };
    // toggled is emitted only on a change, so the starting state has to be applied by hand.
    follow_backup(backup->isChecked());
    connect(backup, &QCheckBox::toggled, this, follow_backup);
    connect(backup_browse, &QToolButton::clicked, this, [this] {
        const QString chosen = QFileDialog::getExistingDirectory(this, gettext("Папка резервной копии"),
                                                                 backup_destination->text());
        // Cancelling the folder dialog returns an empty string and leaves the earlier folder in
        // place.
        if (!chosen.isEmpty())
            backup_destination->setText(chosen);
    });

    layout->addWidget(add_check("Всегда запускать AI после превью", "ai/auto_after_previews", false, page));
    layout->addWidget(label(gettext("Как только миниатюры в папке готовы, автоматически запускается анализ серий и "
                                    "лиц. Срабатывает и при добавлении новых фотографий."),
                            "settingsHint", page));

    // Cache.
    QVBoxLayout* cache = add_card(layout, page, gettext("Кэш"),
                                  gettext("Кэш содержит миниатюры и результаты анализа фотографий. Очистка не удаляет "
                                          "исходные файлы."));
    cache_size_label = label(QString(), "settingsHint", cache->parentWidget(), false);
    cache->addWidget(cache_size_label);
    clear_cache_button = button(gettext("Очистить кэш"), "settingsPrimaryButton", cache->parentWidget());
    cache->addWidget(clear_cache_button, 0, Qt::AlignLeft);
    // Called once the label exists, since the first thing it does is write to it.
    refresh_cache_size();
    connect(clear_cache_button, &QPushButton::clicked, this, &SettingsDialog::ask_clear_cache);

    // External editors.
    QVBoxLayout* editor = add_card(layout, page, gettext("Внешний редактор"),
                                   gettext("Выберите приложение, в котором открываются файлы по клавише E."));
    QWidget* editor_frame = editor->parentWidget();
    auto* choices = new QHBoxLayout;
    choices->setSpacing(24);
    photoshop_choice = new QRadioButton(gettext("Adobe Photoshop"), editor_frame);
    custom_editor_choice = new QRadioButton(gettext("Другой редактор"), editor_frame);
    // Both buttons get the same treatment here; the group below keeps exactly one of them selected
    // once a choice is set.
    for (QRadioButton* choice : {photoshop_choice, custom_editor_choice}) {
        choice->setObjectName(QStringLiteral("editorChoice"));
        choices->addWidget(choice);
    }
    choices->addStretch(1);
    auto* group = new QButtonGroup(editor_frame);
    group->addButton(photoshop_choice);
    group->addButton(custom_editor_choice);
    editor->addLayout(choices);
    QToolButton* editor_browse = nullptr;
    custom_editor_controls = path_row(editor_frame, editor_executable, editor_browse,
                                      gettext("Путь к приложению или исполняемому файлу"),
                                      gettext("Выбрать исполняемый файл"), false);
    custom_editor_controls->setObjectName(QStringLiteral("customEditorControls"));
    editor->addWidget(custom_editor_controls);
    // Filled before the choice below is decided, because the default of that choice depends on
    // this text.
    editor_executable->setText(settings_->value("editor/executable").toString());
    // Without a stored choice, a stored path decides: with /usr/bin/gimp and no flag the custom
    // editor is selected, with neither the other button is. edited_values() derives its fallback
    // by the same rule.
    const bool custom = settings_->value("editor/use_custom_executable", !editor_executable->text().trimmed().isEmpty())
                            .toBool();
    (custom ? custom_editor_choice : photoshop_choice)->setChecked(true);
    // Set by hand because the connection below is made after setChecked() and reports only later
    // changes. Hiding the row keeps its text, so the path survives switching back and forth and is
    // still saved.
    custom_editor_controls->setVisible(custom);
    connect(custom_editor_choice, &QRadioButton::toggled, custom_editor_controls, &QWidget::setVisible);
    connect(editor_browse, &QToolButton::clicked, this, [this] { choose_executable(this, editor_executable); });

    QVBoxLayout* second = add_card(layout, page, gettext("Второй внешний редактор"),
                                   gettext("Выберите приложение для Shift+E: в него передаются текущий файл и всё "
                                           "выделение."));
    QToolButton* second_browse = nullptr;
    second->addWidget(path_row(second->parentWidget(), second_editor_executable, second_browse,
                               gettext("Путь к приложению или исполняемому файлу"),
                               gettext("Выбрать исполняемый файл"), false));
    second_editor_executable->setText(settings_->value("editor/second_executable").toString());
    connect(second_browse, &QToolButton::clicked, this, [this] { choose_executable(this, second_editor_executable); });

    // Appended before the final stretch, so these cards stay directly below the others and the
    // spare height falls under them.
    build_file_manager_cards(page);
    layout->addStretch(1);
    return page;
}

// Adds one card to the page and returns its frame. Where verbs are supported the card carries two
// buttons, one to add or remove the menu command and one for the default viewer; elsewhere it has
// only the second.
QWidget* SettingsDialog::build_file_manager_cards(QWidget* page)
{
    // The cast is unchecked: the page must already have a QVBoxLayout.
    auto* layout = static_cast<QVBoxLayout*>(page->layout());
    const QString executable = QCoreApplication::applicationFilePath();
    QFrame* frame = nullptr;
    if (file_manager_verbs_supported()) {
        QVBoxLayout* card = add_card(layout, page, gettext("Интеграция с Проводником"),
                                     gettext("Добавляет «Открыть в Tesmaro» для поддерживаемых файлов и папок. "
                                             "Программа просмотра по умолчанию не меняется."),
                                     &frame);
        // Set in this branch only, whereas default_viewer_card is set in both and here names the
        // same frame.
        explorer_card = frame;
        auto* explorer = button(QString(), "settingsSecondaryButton", frame);
        // The caption is read from the actual registration each time rather than from a remembered
        // flag. The lambda is copied into the click handler, so it outlives this function.
        const auto refresh = [explorer] {
            explorer->setText(is_registered() ? gettext("Удалить из Проводника") : gettext("Добавить в Проводник"));
        };
        refresh();
        card->addWidget(explorer, 0, Qt::AlignLeft);
        connect(explorer, &QPushButton::clicked, this, [this, executable, refresh] {
            try {
                // Asked again at the click, so the action follows the state at that moment even if
                // it changed after the caption was set. Only removal needs a confirmation.
                if (is_registered()) {
                    if (QMessageBox::question(this, gettext("Удалить интеграцию?"),
                                              gettext("Убрать команду «Открыть в Tesmaro» из Проводника?"))
                        != QMessageBox::Yes)
                        return;
                    unregister_verbs();
                } else {
                    register_verbs(executable);
                }
                // Reached only when the change went through. If it throws, the warning is shown
                // and the caption stays as it was.
                refresh();
            } catch (const ShellIntegrationError& error) {
                QMessageBox::warning(this, gettext("Не удалось изменить Проводник"), error.text());
            }
        });
        default_viewer_button = button(gettext("Выбрать по умолчанию для JPG и RAW…"), "settingsPrimaryButton", frame);
        card->addWidget(default_viewer_button, 0, Qt::AlignLeft);
    } else {
        // Without Explorer verbs only the default-viewer choice remains: the desktop entry and the
        // MIME defaults of the freedesktop systems.
        add_card(layout, page, gettext("Программа просмотра по умолчанию"),
                 gettext("Tesmaro станет программой по умолчанию для JPG и RAW в файловом менеджере. Выбор можно "
                         "изменить в настройках системы."),
                 &frame);
        // The same member is set in each branch, which lets the click be connected once after
        // them.
        default_viewer_button = button(gettext("Выбрать по умолчанию для JPG и RAW…"), "settingsPrimaryButton", frame);
        frame->layout()->addWidget(default_viewer_button);
        frame->layout()->setAlignment(default_viewer_button, Qt::AlignLeft);
    }
    default_viewer_card = frame;
    connect(default_viewer_button, &QPushButton::clicked, this, &SettingsDialog::make_default_viewer);
    return frame;
}

// Works in two steps: the program is registered first, then the system's choice is opened. A
// failed registration ends it, so nothing is opened for a program that could not be registered.
void SettingsDialog::make_default_viewer()
{
    // One title serves both failures below and is captured by copy, since the second one is
    // reported after this function may have returned.
    const QString title = file_manager_verbs_supported() ? gettext("Не удалось открыть настройки Windows")
                                                         : gettext("Не удалось выбрать программу по умолчанию");
    try {
        register_default_app(QCoreApplication::applicationFilePath());
    } catch (const ShellIntegrationError& error) {
        QMessageBox::warning(this, title, error.text());
        return;
    }
    // Disabled until the callback reports back, so a second click cannot start another request
    // meanwhile.
    default_viewer_button->setEnabled(false);
    open_default_apps_settings(this, [this, title](const QString& error) {
        default_viewer_button->setEnabled(true);
        // An empty error text means success and shows nothing.
        if (!error.isEmpty())
            QMessageBox::warning(this, title, error);
    });
}

// Shows a placeholder first and the real size later. It is called when the tab is built and again
// after clearing, so the label has to exist by then.
void SettingsDialog::refresh_cache_size()
{
    // Captured by copy in the completion callback below, which may run after this function has
    // returned.
    const auto show = [this](const QString& size) {
        cache_size_label->setText(gettext("Размер: {size}").replace(QStringLiteral("{size}"), size));
    };
    // Without a callback the size is shown as zero bytes and no task is started.
    if (!callbacks_.cache_size) {
        show(format_size(0));
        return;
    }
    // Walking the cache folder may take a while: the dialog shows at once and the size follows.
    show(QStringLiteral("…"));
    try {
        size_pool_->submit(callbacks_.cache_size).add_done_callback(this, [show](const Future<qint64>& done) {
            // result() rethrows what the task threw. A failed walk ends up as a dash instead of
            // leaving the ellipsis or letting the exception into the callback's caller.
            try {
                show(format_size(done.result()));
            } catch (...) {
                show(QStringLiteral("—"));
            }
        });
    } catch (const ExecutorShutdownError&) {
    }
}

void SettingsDialog::ask_clear_cache()
{
    // Cancel is the default, so pressing Enter at once deletes nothing. Closing the question with
    // Esc also counts as Cancel.
    QMessageBox question(QMessageBox::Question, gettext("Очистить кэш"),
                         gettext("Удалить все миниатюры и результаты анализа?"),
                         QMessageBox::Yes | QMessageBox::Cancel, this);
    question.setObjectName(QStringLiteral("clearCacheQuestion"));
    question.setDefaultButton(QMessageBox::Cancel);
    if (question.exec() != QMessageBox::Yes)
        return;
    if (callbacks_.clear_caches)
        callbacks_.clear_caches();
    // Runs even without a clear callback, and after it when there is one, so the new task measures
    // what is left.
    refresh_cache_size();
}

// Lists the connected accounts with buttons to add and remove one. The buttons follow the
// callbacks: an unset callback leaves its button disabled.
QWidget* SettingsDialog::build_cloud_tab()
{
    auto* page = new QWidget;
    page->setObjectName(QStringLiteral("settingsTabPage"));
    auto* layout = new QVBoxLayout(page);
    layout->setContentsMargins(18, 20, 18, 18);
    layout->setSpacing(10);
    cloud_accounts = new QListWidget(page);
    cloud_accounts->setObjectName(QStringLiteral("settingsList"));
    cloud_accounts->setMinimumHeight(120);
    layout->addWidget(cloud_accounts);
    auto* row = new QHBoxLayout;
    add_cloud_button = button(gettext("Добавить Яндекс.Диск"), "settingsPrimaryButton", page);
    remove_cloud_button = button(gettext("Удалить подключение"), "settingsSecondaryButton", page);
    add_cloud_button->setEnabled(bool(callbacks_.connect_yandex_disk));
    row->addWidget(add_cloud_button);
    row->addWidget(remove_cloud_button);
    row->addStretch(1);
    layout->addLayout(row);
    layout->addStretch(1);
    // Removal needs both a callback and a selected account, so the button is worked out afresh at
    // each change of selection.
    connect(cloud_accounts, &QListWidget::itemSelectionChanged, this, [this] {
        remove_cloud_button->setEnabled(bool(callbacks_.remove_yandex_disk)
                                        && !cloud_accounts->selectedItems().isEmpty());
    });
    connect(add_cloud_button, &QPushButton::clicked, this, [this] {
        // The list is rebuilt only when the callback reports a new connection; after false the
        // list and its selection stay as they are.
        if (callbacks_.connect_yandex_disk && callbacks_.connect_yandex_disk())
            rebuild_cloud_accounts();
    });
    connect(remove_cloud_button, &QPushButton::clicked, this, [this] {
        const QList<QListWidgetItem*> selected = cloud_accounts->selectedItems();
        // The same conditions are tested again here, because first() below needs a non-empty list.
        if (selected.isEmpty() || !callbacks_.remove_yandex_disk)
            return;
        if (QMessageBox::question(this, gettext("Отключить Яндекс.Диск"),
                                  gettext("Удалить это подключение только из Tesmaro? Файлы на Диске останутся без "
                                          "изменений."),
                                  QMessageBox::Yes | QMessageBox::No)
            != QMessageBox::Yes)
            return;
        // The account is named by the id stored with the item, not by its title, which is only for
        // display.
        callbacks_.remove_yandex_disk(selected.first()->data(Qt::UserRole).toString());
        rebuild_cloud_accounts();
    });
    // Comes last because it uses both the list and the remove button.
    rebuild_cloud_accounts();
    return page;
}

// Fills the list anew from the store, so after adding or removing it shows what is stored rather
// than an edited copy.
void SettingsDialog::rebuild_cloud_accounts()
{
    cloud_accounts->clear();
    for (const YandexAccount& account : YandexAccounts(*settings_).list()) {
        auto* item = new QListWidgetItem(account.title, cloud_accounts);
        item->setData(Qt::UserRole, account.id);
    }
    cloud_accounts->clearSelection();
    // Needed on its own: when nothing was selected before, no selection signal comes to disable
    // the button.
    remove_cloud_button->setEnabled(false);
}

// Gathers one entry per setting: key, value in the widget, and the default that an absent key
// stands for. It writes nothing; save() does the comparing. A new setting has to be listed here to
// be saved at all.
std::vector<SettingsDialog::EditedValue> SettingsDialog::edited_values() const
{
    const auto checked = [this](const char* key, bool fallback) {
        return EditedValue{key, check_boxes.value(key)->isChecked(), fallback};
    };
    // Read from the store and not from the field. A path typed just now must not change the
    // default that the stored state is compared with.
    const bool editor_path_stored = !settings_->value("editor/executable").toString().trimmed().isEmpty();
    std::vector<EditedValue> values{
        checked("restore_workspaces", true),
        checked("behavior/delete_without_confirmation", false),
        checked("behavior/delete_permanently_on_del", false),
        checked("transfers/use_queue", true),
        checked("transfers/auto_rename_conflicts", true),
        checked("card_import/flatten", true),
        checked("card_import/delete_sources", true),
        checked("card_import/backup_enabled", false),
        {"card_import/backup_destination", backup_destination->text().trimmed(), QString()},
        checked("ai/auto_after_previews", false),
        checked("interface/show_full_view_counter", true),
        checked("interface/show_full_view_mark_indicator", true),
        checked("interface/zoom_focus_face", true),
        checked("color_management/enabled", true),
        {"color_management/monitor_profile", manual_profile_path.trimmed(), QString()},
        {"color_management/intent", intent_combo->currentData().toInt(), INTENT_RELATIVE},
        checked("color_management/black_point_compensation", true),
        {"interface/language", selected_language(), QString::fromLatin1(SYSTEM_LANGUAGE)},
        {"editor/use_custom_executable", custom_editor_choice->isChecked(), editor_path_stored},
        {"editor/executable", editor_executable->text().trimmed(), QString()},
        {"editor/second_executable", second_editor_executable->text().trimmed(), QString()},
        {"hotkeys/swap_rating_and_color", swap_rating_and_color->isChecked(), false},
        checked("updates/auto_check", true),
        checked("telemetry/disable_usage_statistics", false),
    };
    // Portable text does not depend on the interface language or the platform's key names, so a
    // stored shortcut stays readable after either changes. Every action needs an editor in
    // hotkey_editors.
    for (const HotkeyDefault& action : HOTKEY_DEFAULTS())
        values.push_back({QStringLiteral("hotkeys/") + action.id,
                          hotkey_editors.value(action.id)->keySequence().toString(QKeySequence::PortableText),
                          action.sequence.toString(QKeySequence::PortableText)});
    return values;
}

// Returns false, keeping the dialog open, when pending code is refused or a shortcut is not
// allowed. All checks run before the first setValue() here, so a refused shortcut leaves none of
// the edited settings half written.
bool SettingsDialog::save()
{
    if (callbacks_.commit_pending_code && !callbacks_.commit_pending_code())
        return false;

    // Reserved keys are looked for in all actions before duplicates are, so that message comes
    // first when both problems exist.
    for (const HotkeyDefault& action : HOTKEY_DEFAULTS()) {
        if (uses_reserved_navigation_key(hotkey_editors.value(action.id)->keySequence())) {
            QMessageBox::warning(this, gettext("Горячие клавиши"),
                                 gettext("Стрелки, Enter и Esc нельзя назначать на другие действия."));
            return false;
        }
    }
    QMap<QString, QString> taken;  // portable text -> label of the first action holding it
    for (const HotkeyDefault& action : HOTKEY_DEFAULTS()) {
        const QString text = hotkey_editors.value(action.id)->keySequence().toString(QKeySequence::PortableText);
        // Several actions may be left without a shortcut, so empty ones do not count as
        // duplicates.
        if (text.isEmpty())
            continue;
        // With Ctrl+R on two actions, the first puts it in the map and the second finds it there,
        // so the warning names the first one.
        if (taken.contains(text)) {
            QMessageBox::warning(this, gettext("Горячие клавиши"),
                                 gettext("Сочетание {seq} уже назначено действию «{name}».")
                                     .replace(QStringLiteral("{seq}"), text)
                                     .replace(QStringLiteral("{name}"), taken.value(text)));
            return false;
        }
        taken.insert(text, action.label);
    }

    // Only values that differ from what the store holds (an absent key holding its default) are
    // written, so an untouched key stays absent or byte for byte as it was.
    for (const EditedValue& edited : edited_values()) {
        // The prefix is 8 characters long, so mid(8) leaves the action's id. The swap switch
        // shares the prefix but holds a bool, and must be compared as one.
        const bool shortcut = edited.key.startsWith(QStringLiteral("hotkeys/"))
                              && edited.key != QStringLiteral("hotkeys/swap_rating_and_color");
        // A shortcut compares as a sequence, so "ctrl+r" written by hand equals Ctrl+R.
        const QVariant stored = shortcut ? QVariant(hotkey_sequence(*settings_, edited.key.mid(8))
                                                        .toString(QKeySequence::PortableText))
                                         : stored_value(*settings_, edited.key, edited.fallback);
        // For an absent key with default true and a ticked box both sides are true, and the key
        // stays absent. Unticking gives true against false, and false is written.
        if (stored != edited.value)
            settings_->setValue(edited.key, edited.value);
    }
    // Pushes the changes to permanent storage now instead of leaving it to a later automatic
    // write.
    settings_->sync();

    // Compared with the language at opening, so the notice appears only when this visit to the
    // dialog changed it. By then the choice is already stored.
    if (selected_language() != language_at_opening_)
        QMessageBox::information(this, gettext("Язык интерфейса"),
                                 gettext("Новый язык применится после перезапуска приложения."));
    return true;
}

} // namespace tsm
