/*
 * Lays out the form from the cards and the stored settings, and on start turns it into one options
 * value. Between the two, the widgets hold the user's choices: the constructor fills them, the
 * folder chooser changes the path field, and the start handler reads them back. The start handler
 * checks the fields in a fixed order, and the first refusal goes to the status line and leaves the
 * dialog open. Settings are written only after the last check, so a refused or cancelled dialog
 * leaves the stored values as they were.
 */
#include "files/card_import_dialog.h"

#include "shell/i18n.h"
#include "shell/ui/theme.h"
#include "shell/ui/widgets.h"

#include <QButtonGroup>
#include <QDir>
#include <QFileDialog>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QRadioButton>
#include <QRegularExpression>
#include <QSettings>
#include <QVBoxLayout>

namespace tsm {

namespace {

constexpr int DIALOG_WIDTH = 590;
// Used both for the size hint of a row and for the height of the whole list; the two must agree or
// rows are cut off.
constexpr int SOURCE_ROW_HEIGHT = 32;

QLabel* text_label(const QString& text, const char* object_name, QWidget* parent)
{
    auto* label = new QLabel(text, parent);
    label->setObjectName(QLatin1String(object_name));
    return label;
}

} // namespace

// Both separators are refused on every platform, so a stored name means the same everywhere.
// Nothing is trimmed here: the caller passes trimmed text, otherwise " .." would get past the
// comparison with "..".
bool is_bare_folder_name(const QString& name)
{
    // Looks only at the first two characters: "C:shoot" is refused, while "Wedding: day 2" passes.
    // Being static, the pattern is built once, on the first call.
    static const QRegularExpression drive(QStringLiteral("^[A-Za-z]:"));
    return !name.isEmpty() && name != QLatin1String(".") && name != QLatin1String("..")
        && !name.contains(QLatin1Char('/')) && !name.contains(QLatin1Char('\\')) && !name.contains(QChar(0))
        && !drive.match(name).hasMatch();
}

// The settings object is kept as a plain pointer and used again on start, so it must not be null
// and must outlive the dialog.
CardImportDialog::CardImportDialog(const QList<QPair<QString, QString>>& cards, QSettings* settings, QWidget* parent)
    : QDialog(parent), settings_(settings)
{
    setObjectName(QStringLiteral("cardImportDialog"));
    setWindowTitle(gettext("Импорт с карты памяти"));
    setModal(true);
    setFixedWidth(DIALOG_WIDTH);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(22, 20, 22, 18);
    layout->setSpacing(10);

    layout->addWidget(text_label(gettext("Импорт с карты памяти"), "cardImportTitle", this));
    layout->addWidget(text_label(gettext("КАРТЫ ДЛЯ ИМПОРТА"), "cardImportSection", this));

    sources = new QListWidget(this);
    sources->setObjectName(QStringLiteral("cardImportSources"));
    sources->setSelectionMode(QAbstractItemView::NoSelection);
    for (const auto& [root, label] : cards) {
        auto* item = new QListWidgetItem(sources);
        // The root travels with the row because the visible text may be a label instead of the
        // path; the start handler reads it back from this role.
        item->setData(Qt::UserRole, root);
        item->setSizeHint(QSize(0, SOURCE_ROW_HEIGHT));
        // The start handler finds this widget by casting to QCheckBox; a widget of another kind
        // would make its row silently skipped.
        auto* option = new SettingsCheckBox(label.isEmpty() ? QDir::toNativeSeparators(root) : label, sources);
        option->setObjectName(QStringLiteral("cardImportSourceOption"));
        option->setChecked(true);
        sources->setItemWidget(item, option);
    }
    // The height follows the number of cards: three cards give 10 + 32 * 3 = 106 pixels.
    sources->setFixedHeight(10 + SOURCE_ROW_HEIGHT * int(cards.size()));
    layout->addWidget(sources);

    auto* box = new QWidget(this);
    box->setObjectName(QStringLiteral("cardImportDestination"));
    auto* box_layout = new QVBoxLayout(box);
    box_layout->setContentsMargins(12, 9, 12, 11);
    box_layout->setSpacing(12);
    auto* row = new QHBoxLayout();
    row->setSpacing(8);
    QLabel* field_label = text_label(gettext("Куда импортировать"), "cardImportFieldLabel", box);
    field_label->setFixedWidth(156);
    destination = new QLineEdit(box);
    destination->setObjectName(QStringLiteral("cardImportPath"));
    // The path can come only from the stored setting or the folder chooser, not from typing.
    destination->setReadOnly(true);
    destination->setFixedHeight(50);
    destination->setPlaceholderText(gettext("Выберите основную папку"));
    destination->setText(settings_->value("card_import/destination", QString()).toString());
    auto* browse = new QPushButton(box);
    browse->setObjectName(QStringLiteral("cardImportBrowse"));
    browse->setIcon(fomantic_icon(QStringLiteral("folder"), 22));
    browse->setIconSize(QSize(22, 22));
    browse->setFixedSize(50, 50);
    browse->setToolTip(gettext("Выбрать папку"));
    // Push buttons in a dialog are auto-default, so a focused one would take Enter; switching that
    // off here and on the cancel button leaves Enter to the start button.
    browse->setAutoDefault(false);
    connect(browse, &QPushButton::clicked, this, [this] { _choose_directory(destination); });
    row->addWidget(field_label);
    row->addWidget(destination, 1);
    row->addWidget(browse);
    box_layout->addLayout(row);

    auto* mode_box = new QWidget(box);
    mode_box->setObjectName(QStringLiteral("cardImportFolderMode"));
    auto* mode_layout = new QVBoxLayout(mode_box);
    mode_layout->setContentsMargins(0, 0, 0, 0);
    mode_layout->addWidget(text_label(gettext("КАТАЛОГ СЪЁМКИ"), "cardImportSection", mode_box));
    date_mode = new QRadioButton(gettext("Создать каталог с датой съёмки"), mode_box);
    date_mode->setObjectName(QStringLiteral("cardImportDateMode"));
    name_mode = new QRadioButton(gettext("Создать каталог с названием съёмки"), mode_box);
    name_mode->setObjectName(QStringLiteral("cardImportNameMode"));
    auto* modes = new QButtonGroup(this);
    modes->setExclusive(true);
    modes->addButton(date_mode);
    modes->addButton(name_mode);
    shoot_name = new QLineEdit(mode_box);
    shoot_name->setObjectName(QStringLiteral("cardImportShootName"));
    shoot_name->setFixedHeight(54);
    shoot_name->setPlaceholderText(gettext("Название съёмки"));
    shoot_name->setText(settings_->value("card_import/shoot_name", QString()).toString());
    mode_layout->addWidget(date_mode);
    mode_layout->addWidget(name_mode);
    mode_layout->addWidget(shoot_name);
    box_layout->addWidget(mode_box);
    layout->addWidget(box);
    // Any stored value other than "name" selects date mode.
    const bool by_name = settings_->value("card_import/folder_mode", QStringLiteral("date")).toString()
        == QLatin1String("name");
    (by_name ? name_mode : date_mode)->setChecked(true);
    // The mode was checked before the signal is connected, so the first enabled state has to be
    // set by hand.
    shoot_name->setEnabled(by_name);
    connect(name_mode, &QRadioButton::toggled, shoot_name, &QLineEdit::setEnabled);

    status = text_label(QString(), "cardImportStatus", this);
    status->setWordWrap(true);
    layout->addWidget(status);

    auto* buttons = new QHBoxLayout();
    buttons->addStretch(1);
    auto* cancel = new QPushButton(gettext("Отмена"), this);
    cancel->setObjectName(QStringLiteral("settingsSecondaryButton"));
    cancel->setAutoDefault(false);
    auto* start = new QPushButton(gettext("Начать"), this);
    start->setObjectName(QStringLiteral("settingsPrimaryButton"));
    start->setDefault(true);
    buttons->addWidget(cancel);
    buttons->addWidget(start);
    layout->addLayout(buttons);
    connect(cancel, &QPushButton::clicked, this, &QDialog::reject);
    connect(start, &QPushButton::clicked, this, &CardImportDialog::_start);

    // Looked up at each click, so a replacement assigned after construction takes effect.
    pick_folder = [this](const QString& title, const QString& from) {
        return QFileDialog::getExistingDirectory(this, title, from);
    };
    if (by_name) {
        shoot_name->setFocus();
        shoot_name->selectAll();
    } else {
        destination->setFocus();
    }
}

// The field's current text is the starting folder. A cancelled choice leaves the field unchanged,
// and an unset hook counts as cancelled, since calling an empty std::function would throw.
void CardImportDialog::_choose_directory(QLineEdit* field)
{
    const QString chosen = pick_folder ? pick_folder(gettext("Папка для импорта"), field->text()) : QString();
    if (!chosen.isEmpty())
        field->setText(chosen);
}

// Without a focus widget the keyboard focus stays where it is, as for refusals whose cause is not
// one field.
void CardImportDialog::fail(const QString& message, QWidget* focus)
{
    status->setText(message);
    if (focus)
        focus->setFocus();
}

void CardImportDialog::_start()
{
    const QString destination_text = destination->text().trimmed();
    if (destination_text.isEmpty())
        return fail(gettext("Укажите основную папку для импорта."), destination);
    const QString main_folder = expand_home(destination_text);
    const bool by_name = name_mode->isChecked();
    const QString name = shoot_name->text().trimmed();
    if (by_name && name.isEmpty())
        return fail(gettext("Введите название съёмки."), shoot_name);
    // Checked in date mode too: the stored name is reused by the next import by name.
    if (!name.isEmpty() && !is_bare_folder_name(name))
        return fail(gettext("Название съёмки не должно содержать путь."));
    const bool backup = settings_->value("card_import/backup_enabled", false).toBool();
    // A lone "." counts as no folder, both in this check and when the options are filled.
    const QString backup_text = settings_->value("card_import/backup_destination", QString()).toString().trimmed();
    if (backup && (backup_text.isEmpty() || backup_text == QLatin1String(".")))
        return fail(gettext("Укажите папку резервной копии в Настройки → Поведение."));
    QStringList checked;
    // Walking the rows from the top keeps the chosen roots in the order the cards were given.
    for (int row = 0; row < sources->count(); ++row) {
        QListWidgetItem* item = sources->item(row);
        auto* option = qobject_cast<QCheckBox*>(sources->itemWidget(item));
        if (option && option->isChecked())
            checked.append(item->data(Qt::UserRole).toString());
    }
    if (checked.isEmpty())
        return fail(gettext("Выберите хотя бы одну карту памяти."));
    // Filled whenever a folder is stored, even with backup off; whether it is used is told by
    // backup_enabled.
    const std::optional<QString> backup_folder = backup_text.isEmpty() || backup_text == QLatin1String(".")
        ? std::nullopt
        : std::optional<QString>(expand_home(backup_text));
    // With backup on, a missing folder was refused above, so the optional holds a value here; this
    // test must stay after that one. Comparing keys makes "/photos/./main" and "/photos/main"
    // count as the same folder.
    if (backup && card_path_key(main_folder) == card_path_key(*backup_folder))
        return fail(gettext("Основная и резервная папки должны различаться."));

    CardImportOptions result;
    result.sources = checked;
    result.destination = main_folder;
    result.folder_mode = by_name ? QStringLiteral("name") : QStringLiteral("date");
    result.shoot_name = name;
    result.flatten = settings_->value("card_import/flatten", true).toBool();
    result.delete_sources = settings_->value("card_import/delete_sources", true).toBool();
    result.backup_enabled = backup;
    result.backup_destination = backup_folder;
    // The name is stored in date mode too, so an empty field there clears the remembered one. The
    // destination is stored with "~" already expanded.
    settings_->setValue("card_import/shoot_name", name);
    settings_->setValue("card_import/destination", main_folder);
    settings_->setValue("card_import/folder_mode", result.folder_mode);
    // Set before accepting, because accept ends the dialog and the caller may read the result at
    // once.
    options = result;
    accept();
}

} // namespace tsm
