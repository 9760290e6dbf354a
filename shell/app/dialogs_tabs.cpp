// The settings dialog's Hotkeys, Interface and About tabs, and the shortcut help.
#include "shell/app/dialogs.h"

#include "imaging/color_management.h"
#include "shell/ui/error_log_dialog.h"
#include "shell/ui/hotkeys.h"
#include "shell/ui/widgets.h"
#include "shell/i18n.h"
#include "shell/version.h"

#include <QComboBox>
#include <QFileDialog>
#include <QFileInfo>
#include <QFrame>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QKeySequenceEdit>
#include <QLabel>
#include <QPushButton>
#include <QSettings>
#include <QSignalBlocker>
#include <QTableWidget>
#include <QVBoxLayout>
#include <QWindow>

namespace tsm {

namespace {

constexpr const char* FACE_LANDMARK_PROJECT = "https://github.com/deepinsight/insightface";

// Widget factories shared by the tabs and the help dialog. The parent owns the result, and the
// object name goes through Latin-1, so it has to stay within that range. Headings and one-line
// captions pass wrap as false, while longer hints keep the default and break to the page width.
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

// Hands back two things: the page as the result and its layout through the reference parameter.
// The page has no parent yet, so whoever receives it must place it in a widget that takes
// ownership. The layout is already installed on the page.
QWidget* tab_page(QVBoxLayout*& layout, int spacing)
{
    auto* page = new QWidget;
    page->setObjectName(QStringLiteral("settingsTabPage"));
    layout = new QVBoxLayout(page);
    layout->setContentsMargins(18, 20, 18, 18);
    layout->setSpacing(spacing);
    return page;
}

// An editor that holds one key combination: a second key replaces the first.
QKeySequenceEdit* single_key_editor(const QKeySequence& sequence, QWidget* parent)
{
    auto* editor = new QKeySequenceEdit(sequence, parent);
    editor->setClearButtonEnabled(true);
    // The editor is also the connection's context object, so the handler goes away together with
    // the pointer it captures.
    QObject::connect(editor, &QKeySequenceEdit::keySequenceChanged, editor, [editor](const QKeySequence& typed) {
        // Typing Ctrl+A and then Ctrl+B arrives here as a sequence of two, and typed[1], Ctrl+B,
        // is set as the whole value. That call emits the signal again with a count of 1, which
        // fails this test and ends the recursion. A cleared editor has a count of 0 and passes
        // through untouched, so an action can be left without a shortcut.
        if (typed.count() > 1)
            editor->setKeySequence(QKeySequence(typed[typed.count() - 1]));
    });
    return editor;
}

} // namespace

QWidget* SettingsDialog::build_hotkeys_tab()
{
    QVBoxLayout* layout = nullptr;
    QWidget* page = tab_page(layout, 10);
    layout->addWidget(label(gettext("Горячие клавиши"), "settingsSectionTitle", page, false));
    layout->addWidget(label(gettext("Нажмите новое сочетание в поле. Стрелки, Enter и Esc зарезервированы для "
                                    "навигации."),
                            "settingsHint", page));
    swap_rating_and_color = new SettingsCheckBox(gettext("Цветовые метки — цифры без Shift"), page);
    {
        const QSignalBlocker quiet(swap_rating_and_color);
        // An absent key reads as false, the layout in which ratings use the bare digits and colour
        // labels use Shift.
        swap_rating_and_color->setChecked(settings_->value("hotkeys/swap_rating_and_color", false).toBool());
    }
    layout->addWidget(swap_rating_and_color);

    const std::vector<HotkeyDefault>& actions = HOTKEY_DEFAULTS();
    auto* table = new QTableWidget(int(actions.size()), 2, page);
    table->setObjectName(QStringLiteral("hotkeysTable"));
    table->setHorizontalHeaderLabels({gettext("Действие"), gettext("Сочетание")});
    table->verticalHeader()->setVisible(false);
    table->setColumnWidth(0, 260);
    table->horizontalHeader()->setStretchLastSection(true);
    // One row per action, in the order of the defaults table. Registering each editor under its
    // action id is what lets the swap and reset handlers find it later, so both rely on this loop
    // having run.
    for (int row = 0; row < int(actions.size()); ++row) {
        auto* name = new QTableWidgetItem(actions[row].label);
        // Only the name cell loses its editable flag; the shortcut beside it is changed through
        // the cell widget, not through the table's own item editing.
        name->setFlags(name->flags() & ~Qt::ItemIsEditable);
        table->setItem(row, 0, name);
        QKeySequenceEdit* editor = single_key_editor(hotkey_sequence(*settings_, actions[row].id), table);
        table->setCellWidget(row, 1, editor);
        hotkey_editors.insert(actions[row].id, editor);
    }
    // The table shows every row; the page scrolls instead.
    table->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // Row heights must be settled after the editors are in their cells and before the sum below
    // reads them, because a row has to be tall enough for its editor.
    table->resizeRowsToContents();
    // The header contributes its size hint since the table has not been laid out yet, and the
    // frame counts twice, for the top and bottom edges. With a 24 px header, a 1 px frame and 30
    // rows of 30 px the result is 24 + 2 + 900 = 926.
    int height = table->horizontalHeader()->sizeHint().height() + 2 * table->frameWidth();
    for (int row = 0; row < table->rowCount(); ++row)
        height += table->rowHeight(row);
    table->setMinimumHeight(height);
    layout->addWidget(table);

    restore_default_hotkeys = button(gettext("Вернуть сочетания по умолчанию"), "settingsSecondaryButton", page);
    layout->addWidget(restore_default_hotkeys, 0, Qt::AlignLeft);
    connect(restore_default_hotkeys, &QPushButton::clicked, this, &SettingsDialog::reset_hotkeys);
    // Connected last, once the editors hold the stored sequences. Were the handler active while
    // the box is being restored, it would look for editors that do not exist yet.
    connect(swap_rating_and_color, &QCheckBox::toggled, this, &SettingsDialog::set_hotkeys_from_swap);
    return page;
}

// Rewrites the twelve digit shortcuts, 0 to 5 for ratings and for colour labels, and leaves other
// actions alone. With swapped true, digit 3 gives rating_3 Shift+3 and color_3 a bare 3; with
// false the two trade places. Custom sequences in these twelve editors are overwritten. Each id
// must exist in the defaults table, because a failed lookup yields a null pointer that is
// dereferenced here.
void SettingsDialog::set_hotkeys_from_swap(bool swapped)
{
    for (int digit = 0; digit <= 5; ++digit) {
        // Qt numbers the digit keys consecutively, so adding 5 to Key_0 gives Key_5.
        const Qt::Key key = Qt::Key(Qt::Key_0 + digit);
        const QKeySequence plain(key);
        const QKeySequence shifted(QKeyCombination(Qt::ShiftModifier, key));
        hotkey_editors.value(QStringLiteral("rating_%1").arg(digit))->setKeySequence(swapped ? shifted : plain);
        hotkey_editors.value(QStringLiteral("color_%1").arg(digit))->setKeySequence(swapped ? plain : shifted);
    }
}

void SettingsDialog::reset_hotkeys()
{
    {
        // Unticking the box would otherwise run set_hotkeys_from_swap first, a needless pass over
        // editors that the loop below sets anyway. The blocker's scope ends before that loop,
        // which fills the editors from the defaults and does not write to the settings.
        const QSignalBlocker quiet(swap_rating_and_color);
        swap_rating_and_color->setChecked(false);
    }
    for (const HotkeyDefault& action : HOTKEY_DEFAULTS())
        hotkey_editors.value(action.id)->setKeySequence(action.sequence);
}

QString SettingsDialog::selected_language() const
{
    // Reads the code stored as item data, not the visible name, so the result does not depend on
    // the translation. The interface tab must have been built, as the combo is null until then.
    return language_combo->currentData().toString();
}

QWidget* SettingsDialog::build_interface_tab()
{
    QVBoxLayout* layout = nullptr;
    QWidget* page = tab_page(layout, 8);
    layout->addWidget(label(gettext("Интерфейс"), "settingsSectionTitle", page, false));
    layout->addWidget(label(gettext("Настройте элементы, которые показываются поверх изображения в полном "
                                    "просмотре."),
                            "settingsHint", page));
    layout->addWidget(label(gettext("Язык интерфейса"), "settingsHint", page, false));
    language_combo = new QComboBox(page);
    language_combo->setObjectName(QStringLiteral("settingsLanguageCombo"));
    // The system choice has to stay the first item, since index 0 is the fallback for a stored
    // code that matches nothing.
    language_combo->addItem(gettext("Системный"), QString::fromLatin1(SYSTEM_LANGUAGE));
    for (const auto& [code, name] : supported_languages())
        language_combo->addItem(name, code);
    // findData returns -1 for a code that is not in the list, and max turns that into 0, the
    // system language.
    language_combo->setCurrentIndex(std::max(0, language_combo->findData(stored_language(*settings_))));
    // Taken from the combo after the fallback instead of from the settings, so an unknown stored
    // code does not look like a change made by the user.
    language_at_opening_ = selected_language();
    layout->addWidget(language_combo, 0, Qt::AlignLeft);
    layout->addWidget(label(gettext("Изменение языка применится после перезапуска приложения."), "settingsHint",
                            page));

    layout->addWidget(add_check("Показывать счетчик файлов в полном просмотре",
                                "interface/show_full_view_counter", true, page));
    layout->addWidget(add_check("Показывать индикатор меток в полном просмотре",
                                "interface/show_full_view_mark_indicator", true, page));
    layout->addWidget(add_check("Акцент на лице при зуме", "interface/zoom_focus_face", true, page));

    auto* card = new QFrame(page);
    card->setObjectName(QStringLiteral("externalEditorCard"));
    auto* card_layout = new QVBoxLayout(card);
    card_layout->setContentsMargins(14, 13, 14, 14);
    card_layout->setSpacing(7);
    card_layout->addWidget(label(gettext("Управление цветом"), "externalEditorTitle", card, false));
    card_layout->addWidget(label(gettext("Переводит кадр в полном просмотре в ICC-профиль монитора — для точных "
                                         "цветов на калиброванном или широкогамутном дисплее."),
                                 "externalEditorHint", card));
    QCheckBox* enabled = add_check("Управление цветом (ICC)", "color_management/enabled", true, card);
    card_layout->addWidget(enabled);
    card_layout->addWidget(label(gettext("Цель цветопередачи (rendering intent)"), "externalEditorHint", card));
    intent_combo = new QComboBox(card);
    // Each item carries its intent constant as data, and reading goes through that data, so the
    // visible order may change. The first item is special, though: it is what an unrecognised
    // stored value falls back to, and it matches the default used for an absent key.
    intent_combo->addItem(gettext("Относительный колориметрический"), INTENT_RELATIVE);
    intent_combo->addItem(gettext("Перцепционный"), INTENT_PERCEPTUAL);
    intent_combo->addItem(gettext("Абсолютный колориметрический"), INTENT_ABSOLUTE);
    intent_combo->addItem(gettext("Насыщенность"), INTENT_SATURATION);
    intent_combo->setCurrentIndex(std::max(
        0, intent_combo->findData(settings_->value("color_management/intent", INTENT_RELATIVE).toInt())));
    card_layout->addWidget(intent_combo, 0, Qt::AlignLeft);
    card_layout->addWidget(add_check("Компенсация чёрной точки", "color_management/black_point_compensation",
                                     true, card));
    card_layout->addWidget(label(gettext("Профиль монитора"), "externalEditorHint", card));
    color_status = label(QString(), "externalEditorHint", card);
    card_layout->addWidget(color_status);
    auto* row = new QHBoxLayout;
    choose_profile_button = button(gettext("Выбрать профиль…"), "settingsSecondaryButton", card);
    automatic_profile_button = button(gettext("Определять автоматически"), "settingsSecondaryButton", card);
    row->addWidget(choose_profile_button);
    row->addWidget(automatic_profile_button);
    row->addStretch(1);
    card_layout->addLayout(row);
    layout->addWidget(card);
    layout->addStretch(1);

    // An empty path stands for automatic detection. It is loaded before the first refresh below,
    // which needs it for the status text and for the state of the automatic button.
    manual_profile_path = settings_->value("color_management/monitor_profile").toString();
    connect(enabled, &QCheckBox::toggled, this, &SettingsDialog::refresh_color_state);
    connect(choose_profile_button, &QPushButton::clicked, this, [this] {
        const QString chosen = QFileDialog::getOpenFileName(this, gettext("Профиль монитора"), manual_profile_path,
                                                            gettext("ICC-профили (*.icc *.icm)"));
        // A cancelled file dialog returns an empty string, which would mean automatic detection if
        // stored, so the earlier choice is kept.
        if (chosen.isEmpty())
            return;
        manual_profile_path = chosen;
        refresh_color_state();
    });
    connect(automatic_profile_button, &QPushButton::clicked, this, [this] {
        manual_profile_path.clear();
        refresh_color_state();
    });
    // Has to come after the check boxes, the combo, both buttons and the status label exist,
    // because the refresh dereferences all of them.
    refresh_color_state();
    return page;
}

// Brings the colour controls and the status line in step with the current, possibly unsaved,
// choices. The status is picked in order: correction off, colour managed by the system, no profile
// found, active profile. The first case that applies wins.
void SettingsDialog::refresh_color_state()
{
    const bool on = check_boxes.value("color_management/enabled")->isChecked();
    // A path made of spaces counts as no path.
    const bool manual = !manual_profile_path.trimmed().isEmpty();
    intent_combo->setEnabled(on);
    check_boxes.value("color_management/black_point_compensation")->setEnabled(on);
    choose_profile_button->setEnabled(on);
    // Returning to detection makes sense only while a manual path is set, so the button stays
    // disabled otherwise.
    automatic_profile_button->setEnabled(on && manual);

    // During construction there is normally no native window yet, so windowHandle() is null and
    // the widget's own screen is used instead.
    const QScreen* screen = windowHandle() ? windowHandle()->screen() : this->screen();
    if (!on) {
        color_status->setText(gettext("Коррекция под монитор выключена."));
        return;
    }
    // Tested before any profile lookup, so this message appears even when a profile was picked by
    // hand.
    if (os_manages_display_color(screen)) {
        color_status->setText(gettext("Расширенный цвет (HDR) включён — цветом управляет Windows; приложение отдаёт "
                                      "sRGB, отдельная коррекция не требуется."));
        return;
    }
    // Filled from the widgets, not from the settings, so the status describes what is selected
    // now, before saving. Enabled can be a plain true because the off case has returned above.
    ColorManagementConfig config;
    config.enabled = true;
    config.intent = intent_combo->currentData().toInt();
    config.black_point_compensation = check_boxes.value("color_management/black_point_compensation")->isChecked();
    config.manual_profile_path = manual_profile_path.trimmed();
    const std::optional<QByteArray> profile = display_profile_bytes(screen, config);
    if (!profile) {
        color_status->setText(gettext("Профиль монитора не найден — кадр показывается как sRGB."));
        return;
    }
    QString name = describe_profile(profile);
    // A profile without a description is shown by its file name when picked by hand, for example
    // monitor.icc for D:/icc/monitor.icc. A detected one has no path to borrow from and ends up as
    // "без названия".
    if (name.isEmpty() && manual)
        name = QFileInfo(manual_profile_path).fileName();
    if (name.isEmpty())
        name = gettext("без названия");
    // Placeholders are filled after translation, so a translated sentence may put them in any
    // order but must keep them spelled exactly.
    color_status->setText(gettext("Активный профиль: {name} ({source}).")
                              .replace(QStringLiteral("{name}"), name)
                              .replace(QStringLiteral("{source}"),
                                       manual ? gettext("выбран вручную") : gettext("определён из системы")));
}

QWidget* SettingsDialog::build_about_tab()
{
    QVBoxLayout* layout = nullptr;
    QWidget* page = tab_page(layout, 10);
    layout->addWidget(label(QStringLiteral("Tesmaro"), "settingsSectionTitle", page, false));
    layout->addWidget(
        label(gettext("Версия {version}").replace(QStringLiteral("{version}"), app_version()), "settingsHint", page,
              false));
    layout->addWidget(label(gettext("Бесплатное приложение для быстрого просмотра и отбора RAW и JPG. Оценки, "
                                    "цветовые метки, серии, поиск лиц, горячие клавиши и экспорт в XMP — чтобы "
                                    "быстрее перейти от съёмки к готовой работе."),
                            "settingsHint", page));
    // Order matters: the translated text is escaped first and the link inserted afterwards,
    // otherwise the anchor's own markup would be escaped and shown as text. The link replaces the
    // literal word InsightFace, so a translation that alters that word gets no link.
    const QString credits = QStringLiteral("<b>%1</b> %2")
                                .arg(gettext("Определение закрытых глаз:").toHtmlEscaped(),
                                     gettext("разметка лица InsightFace (модель 2d106det), по контуру век считается "
                                             "eye aspect ratio.")
                                         .toHtmlEscaped()
                                         .replace(QStringLiteral("InsightFace"),
                                                  QStringLiteral("<a href=\"%1\" style=\"color: #79aaff;\">InsightFace</a>")
                                                      .arg(QString::fromLatin1(FACE_LANDMARK_PROJECT))));
    QLabel* credits_label = label(credits, "settingsHint", page);
    credits_label->setTextFormat(Qt::RichText);
    // Lets the label open the link itself, with no handler for linkActivated.
    credits_label->setOpenExternalLinks(true);
    layout->addWidget(credits_label);
    layout->addWidget(add_check("Автоматически проверять обновления при запуске", "updates/auto_check", true, page));
    // Worded as a refusal, so its fallback is false, unlike the update check above.
    layout->addWidget(add_check("Не отправлять статистику использования", "telemetry/disable_usage_statistics",
                                false, page));
    check_updates_button = button(gettext("Проверить обновления"), "settingsPrimaryButton", page);
    error_log_button = button(gettext("Лог ошибок"), "settingsSecondaryButton", page);
    layout->addWidget(check_updates_button, 0, Qt::AlignLeft);
    layout->addWidget(error_log_button, 0, Qt::AlignLeft);
    layout->addStretch(1);
    connect(check_updates_button, &QPushButton::clicked, this, [this] {
        // The owner may leave this callback empty, in which case the click does nothing.
        if (callbacks_.check_for_updates)
            callbacks_.check_for_updates();
    });
    connect(error_log_button, &QPushButton::clicked, this, [this] {
        // An owner's callback replaces the built-in dialog entirely. Without one, a local dialog
        // runs modally and is destroyed when exec() returns.
        if (callbacks_.show_error_log) {
            callbacks_.show_error_log(this);
            return;
        }
        ErrorLogDialog dialog(this);
        dialog.exec();
    });
    return page;
}

// Takes a snapshot: shortcuts are read once here, and later changes to the settings do not reach
// an open dialog.
HelpDialog::HelpDialog(const QSettings& settings, QWidget* parent) : QDialog(parent)
{
    setObjectName(QStringLiteral("helpDialog"));
    setWindowTitle(gettext("Справка по горячим клавишам"));
    setModal(true);
    resize(620, 590);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(24, 22, 24, 18);
    layout->setSpacing(10);
    layout->addWidget(label(gettext("Горячие клавиши"), "helpDialogTitle", this, false));
    layout->addWidget(label(gettext("Сочетания ниже показывают текущие настройки приложения. Их можно переназначить в "
                                    "разделе «Настройки → Горячие клавиши»."),
                            "helpDialogHint", this));

    // Rows are collected first because the table is created with its final row count. Configurable
    // actions come first, followed by the fixed keys.
    std::vector<std::pair<QString, QString>> rows;
    for (const HotkeyDefault& action : HOTKEY_DEFAULTS()) {
        // PortableText gives the same key names on any platform and in any interface language. An
        // empty string means no shortcut is assigned and is replaced by a notice, so the cell is
        // not blank.
        const QString keys = hotkey_sequence(settings, action.id).toString(QKeySequence::PortableText);
        rows.emplace_back(action.label, keys.isEmpty() ? gettext("Не назначено") : keys);
    }
    for (const auto& row : FIXED_HOTKEYS())
        rows.push_back(row);
    table = new QTableWidget(int(rows.size()), 2, this);
    table->setObjectName(QStringLiteral("helpHotkeysTable"));
    table->setHorizontalHeaderLabels({gettext("Действие"), gettext("Сочетание")});
    table->verticalHeader()->setVisible(false);
    table->setColumnWidth(0, 350);
    table->horizontalHeader()->setStretchLastSection(true);
    // These three settings make the table purely for display: no editing, no keyboard focus and no
    // selection.
    table->setEditTriggers(QAbstractItemView::NoEditTriggers);
    table->setFocusPolicy(Qt::NoFocus);
    table->setSelectionMode(QAbstractItemView::NoSelection);
    for (int row = 0; row < int(rows.size()); ++row) {
        table->setItem(row, 0, new QTableWidgetItem(rows[row].first));
        table->setItem(row, 1, new QTableWidgetItem(rows[row].second));
    }
    // The stretch factor gives spare height to the table when the dialog is enlarged.
    layout->addWidget(table, 1);

    auto* buttons = new QHBoxLayout;
    buttons->addStretch(1);
    auto* close = button(gettext("Закрыть"), "helpDialogCloseButton", this);
    buttons->addWidget(close);
    layout->addLayout(buttons);
    connect(close, &QPushButton::clicked, this, &QDialog::accept);
}

} // namespace tsm
