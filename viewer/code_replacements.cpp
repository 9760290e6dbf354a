/*
 * Keeps named sets of code and value pairs in QSettings and edits them through a set chooser, a
 * table and an input row. sets_ mirrors the stored list, and the chooser's index is used directly
 * as an index into it, so the two have to be refilled together. Edits to codes change a copy of
 * the chosen set, put it back into sets_ and go through store_and_announce. Creating, renaming or
 * deleting a set stores the list and goes through apply_loaded_sets, which refills the chooser and
 * ends in set_changed. Both paths hand the whole list to on_change_.
 */
#include "viewer/code_replacements.h"

#include "shell/ui/theme.h"
#include "shell/i18n.h"

#include <QComboBox>
#include <QFileDialog>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QInputDialog>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QSettings>
#include <QSignalBlocker>
#include <QTableWidget>
#include <QTimer>
#include <QToolButton>
#include <QUuid>
#include <QVBoxLayout>

namespace tsm {

namespace {

// These keys are the stored format. The comment editors read the same strings as literals of their
// own, so a rename here has to be made there too, and sets already stored would no longer be
// understood.
const QString ID = QStringLiteral("id");
const QString NAME = QStringLiteral("name");
const QString CODES = QStringLiteral("codes");
const QString CODE = QStringLiteral("code");
const QString VALUE = QStringLiteral("value");

QVariantList map_entries(const QVariant& value)
{
    // A missing setting or a value that is not a list turns into an empty list, and entries of
    // another type are dropped, so callers can index the result without checking types.
    QVariantList maps;
    for (const QVariant& entry : value.toList())
        if (entry.typeId() == QMetaType::QVariantMap)
            maps.append(entry);
    return maps;
}

QPushButton* top_button(const QString& text, const QString& tooltip, QWidget* parent)
{
    auto* button = new QPushButton(text, parent);
    button->setToolTip(tooltip);
    return button;
}

} // namespace

QVariantList local_code_sets(const QSettings& settings)
{
    return map_entries(settings.value(QLatin1String(LOCAL_CODE_SETS_KEY)));
}

void store_local_code_sets(QSettings& settings, const QVariantList& sets)
{
    settings.setValue(QLatin1String(LOCAL_CODE_SETS_KEY), sets);
    settings.sync();
}

qint64 active_code_set_id(const QSettings& settings)
{
    // An absent or unreadable id also reads as 0.
    return settings.value(QLatin1String(ACTIVE_CODE_SET_KEY), 0).toLongLong();
}

qint64 next_local_set_id(const QVariantList& sets)
{
    // Starting at 0 leaves positive ids out of the result: {-1, -3} gives -4, while {5} and an
    // empty list both give -1.
    qint64 smallest = 0;
    for (const QVariant& set : sets)
        smallest = std::min(smallest, set.toMap().value(ID).toLongLong());
    return std::min<qint64>(-1, smallest - 1);
}

QString new_code_id()
{
    return QUuid::createUuid().toString(QUuid::Id128);
}

// settings is held by reference and has to outlive the editor. load() runs last because it touches
// the chooser, the table and the labels; through set_changed it also calls on_change_, so the
// callback must be ready to run before the constructor returns.
CodeReplacementsEditor::CodeReplacementsEditor(
    QSettings& settings, ChangeCallback on_change, SignInCallback sign_in, QWidget* parent)
    : QWidget(parent)
    , settings_(settings)
    , on_change_(std::move(on_change))
    , sign_in_(std::move(sign_in))
{
    setObjectName(QStringLiteral("codeReplacementsEditor"));
    // Cancelling gives nothing, while OK on an empty field gives an empty string; create_set and
    // rename_set treat both as no change.
    ask_name = [this](const QString& title, const QString& current) -> std::optional<QString> {
        bool accepted = false;
        const QString name
            = QInputDialog::getText(this, title, gettext("Название:"), QLineEdit::Normal, current, &accepted);
        return accepted ? std::optional<QString>(name) : std::nullopt;
    };
    confirm_delete = [this] {
        QMessageBox box(QMessageBox::Warning, gettext("Удалить набор"), gettext("Удалить набор и все его коды?"),
            QMessageBox::NoButton, this);
        QPushButton* remove = box.addButton(gettext("Удалить"), QMessageBox::DestructiveRole);
        QPushButton* cancel = box.addButton(gettext("Отмена"), QMessageBox::RejectRole);
        // Cancel is the default, so a stray Enter does not delete the set.
        box.setDefaultButton(cancel);
        box.exec();
        return box.clickedButton() == remove;
    };
    choose_import_file = [this] {
        return QFileDialog::getOpenFileName(
            this, gettext("Импорт кодов"), QString(), gettext("Таблицы (*.csv *.tsv *.xlsx)"));
    };

    auto* layout = new QVBoxLayout(this);
    auto* top = new QHBoxLayout();
    chooser_ = new QComboBox(this);
    chooser_->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    top->addWidget(chooser_, 1);
    QPushButton* create = top_button(gettext("+ Набор"), gettext("Создать набор"), this);
    QPushButton* rename = top_button(gettext("Переименовать"), gettext("Переименовать набор"), this);
    QPushButton* remove = top_button(gettext("Удалить"), gettext("Удалить набор"), this);
    QPushButton* import = top_button(gettext("Импорт…"), gettext("Импорт CSV, TSV или XLSX"), this);
    for (QPushButton* button : { create, rename, remove, import })
        top->addWidget(button);
    connect(create, &QPushButton::clicked, this, &CodeReplacementsEditor::create_set);
    connect(rename, &QPushButton::clicked, this, &CodeReplacementsEditor::rename_set);
    connect(remove, &QPushButton::clicked, this, &CodeReplacementsEditor::delete_set);
    connect(import, &QPushButton::clicked, this, &CodeReplacementsEditor::import_codes);
    layout->addLayout(top);

    table_ = new QTableWidget(0, 3, this);
    table_->setHorizontalHeaderLabels({ gettext("Код"), gettext("Значение"), QString() });
    table_->verticalHeader()->hide();
    table_->horizontalHeader()->setSectionResizeMode(0, QHeaderView::Fixed);
    table_->horizontalHeader()->setSectionResizeMode(1, QHeaderView::Stretch);
    table_->horizontalHeader()->setSectionResizeMode(2, QHeaderView::Fixed);
    table_->setColumnWidth(0, 150);
    table_->setColumnWidth(2, 44);
    // cellChanged is also emitted when code fills a cell, so rebuild_table blocks the table's
    // signals while it works.
    connect(table_, &QTableWidget::cellChanged, this, &CodeReplacementsEditor::cell_changed);
    layout->addWidget(table_, 1);

    status_ = new QLabel(this);
    status_->setWordWrap(true);
    layout->addWidget(status_);

    auto* sign_in_row = new QHBoxLayout();
    sign_in_row->setSpacing(8);
    hint_ = new QLabel(gettext("Для синхронизации кодов замен, авторизуйтесь на vornelix."), this);
    hint_->setObjectName(QStringLiteral("vornelixHint"));
    sign_in_button_ = new QPushButton(gettext("Войти"), this);
    sign_in_button_->setObjectName(QStringLiteral("settingsPrimaryButton"));
    sign_in_button_->setFixedSize(66, 28);
    sign_in_button_->setToolTip(gettext("Войти в Vornelix"));
    connect(sign_in_button_, &QPushButton::clicked, this, [this] {
        // Without a callback, or when it returns false, the button changes nothing.
        if (sign_in_ && sign_in_())
            load();
    });
    sign_in_row->addWidget(hint_);
    sign_in_row->addWidget(sign_in_button_);
    sign_in_row->addStretch(1);
    layout->addLayout(sign_in_row);

    // clear() and addItem() move the current index as well; without the flag a refill would store
    // a passing selection as the active set.
    connect(chooser_, &QComboBox::currentIndexChanged, this, [this] {
        if (!rebuilding_)
            set_changed();
    });
    load();
}

QString CodeReplacementsEditor::status_text() const
{
    return status_->text();
}

void CodeReplacementsEditor::set_status(const QString& text)
{
    status_->setText(text);
}

void CodeReplacementsEditor::load(std::optional<qint64> choose, bool focus_new_code)
{
    // Reads the list afresh, replacing what sets_ held. An empty list is filled with one default
    // set and stored at once, so the chooser has something to select on first use.
    sets_ = local_code_sets(settings_);
    if (sets_.isEmpty()) {
        sets_.append(QVariantMap { { ID, -1 }, { NAME, gettext("По умолчанию") }, { CODES, QVariantList() } });
        store_local_code_sets(settings_, sets_);
    }
    apply_loaded_sets(choose, focus_new_code);
    set_status(QString());
    hint_->show();
    sign_in_button_->show();
}

// Refills the chooser from sets_ and selects the set with the wanted id, or the first one if that
// id is absent. With ids -1 and -2 and a stored active id of 0, index 0 is chosen and set_changed
// then stores -1 as the active id.
void CodeReplacementsEditor::apply_loaded_sets(std::optional<qint64> choose, bool focus_new_code)
{
    const qint64 wanted = choose.value_or(active_code_set_id(settings_));
    rebuilding_ = true;
    chooser_->clear();
    int chosen = sets_.isEmpty() ? -1 : 0;
    for (int i = 0; i < sets_.size(); ++i) {
        const QVariantMap set = sets_.at(i).toMap();
        const QString name = set.value(NAME).toString();
        chooser_->addItem(name.isEmpty() ? gettext("Без названия") : name, set.value(ID));
        if (set.value(ID).toLongLong() == wanted)
            chosen = i;
    }
    chooser_->setCurrentIndex(chosen);
    rebuilding_ = false;
    // The index signal was ignored during the refill, so the change is applied here, once, for the
    // final selection.
    set_changed();
    // The focus waits for the event loop. The field is captured by value and also serves as the
    // timer's context: if another rebuild destroys it first, the call is dropped instead of
    // reaching a dead widget.
    if (focus_new_code && new_code_)
        QTimer::singleShot(0, new_code_, [edit = new_code_] { edit->setFocus(); });
}

void CodeReplacementsEditor::set_changed()
{
    // The active id is written before the callback runs, so a listener that reads the settings
    // finds the new one. With no chosen set the stored id stays as it was.
    if (const auto set = chosen_set())
        settings_.setValue(QLatin1String(ACTIVE_CODE_SET_KEY), set->value(ID));
    rebuild_table();
    if (on_change_)
        on_change_(sets_);
}

std::optional<QVariantMap> CodeReplacementsEditor::chosen_set() const
{
    // The index is -1 while the chooser is empty.
    const int index = chooser_->currentIndex();
    if (index < 0 || index >= sets_.size())
        return std::nullopt;
    return sets_.at(index).toMap();
}

void CodeReplacementsEditor::rebuild_table()
{
    const QSignalBlocker blocker(table_);
    table_->setRowCount(0);
    // Clearing the rows gives up the old input fields, so the pointers are reset before the early
    // return; add_code and commit_pending_code test them for null.
    new_code_ = nullptr;
    new_value_ = nullptr;
    const auto set = chosen_set();
    if (!set)
        return;
    // cell_changed filters the codes in the same way, which keeps a table row equal to an index
    // into the filtered list.
    const QVariantList codes = map_entries(set->value(CODES));
    // The extra row holds the input fields: two codes make three rows, with the fields in row 2.
    table_->setRowCount(static_cast<int>(codes.size()) + 1);
    for (int row = 0; row < codes.size(); ++row) {
        const QVariantMap code = codes.at(row).toMap();
        table_->setItem(row, 0, new QTableWidgetItem(code.value(CODE).toString()));
        table_->setItem(row, 1, new QTableWidgetItem(code.value(VALUE).toString()));
        auto* remove = new QToolButton(table_);
        remove->setIcon(fomantic_icon(QStringLiteral("trash"), 12));
        remove->setToolTip(gettext("Удалить код"));
        // The button keeps the entry's id, as delete_code finds entries by id and not by row.
        const QString id = code.value(ID).toString();
        connect(remove, &QToolButton::clicked, this, [this, id] { delete_code(id); });
        table_->setCellWidget(row, 2, remove);
    }
    const int last = static_cast<int>(codes.size());
    new_code_ = new QLineEdit(table_);
    new_code_->setPlaceholderText(gettext("Код"));
    new_code_->setMaxLength(80);
    new_value_ = new QLineEdit(table_);
    new_value_->setPlaceholderText(gettext("Значение"));
    new_code_->installEventFilter(this);
    new_value_->installEventFilter(this);
    table_->setCellWidget(last, 0, new_code_);
    table_->setCellWidget(last, 1, new_value_);
}

bool CodeReplacementsEditor::eventFilter(QObject* watched, QEvent* event)
{
    // Enter in the code field moves on to the value, and Tab does so once a code is typed. In the
    // value field either key adds the entry if both fields are filled; otherwise the key is
    // handled as usual.
    if (event->type() != QEvent::KeyPress || (watched != new_code_ && watched != new_value_))
        return QWidget::eventFilter(watched, event);
    const int key = static_cast<QKeyEvent*>(event)->key();
    const bool enter = key == Qt::Key_Return || key == Qt::Key_Enter;
    if (watched == new_code_) {
        if (enter || (key == Qt::Key_Tab && !new_code_->text().trimmed().isEmpty())) {
            new_value_->setFocus();
            return true;
        }
    } else if ((enter || key == Qt::Key_Tab) && !new_code_->text().trimmed().isEmpty()
        && !new_value_->text().trimmed().isEmpty()) {
        add_code();
        // add_code has replaced both fields by now, so the event ends here and does not go on to
        // the old one.
        return true;
    }
    return QWidget::eventFilter(watched, event);
}

bool CodeReplacementsEditor::commit_pending_code()
{
    // Blank means empty after trimming. Two blank fields pass, two filled ones are added, and a
    // code without a value, or the reverse, stops the caller.
    if (!new_code_ || !new_value_)
        return true;
    const bool code_blank = new_code_->text().trimmed().isEmpty();
    const bool value_blank = new_value_->text().trimmed().isEmpty();
    if (code_blank && value_blank)
        return true;
    if (code_blank != value_blank) {
        set_status(gettext("Заполните код и значение."));
        return false;
    }
    add_code();
    return true;
}

void CodeReplacementsEditor::store_and_announce()
{
    // Stored before announcing, so a listener reading the settings sees the same list it is given.
    // The table is left alone; callers that change the number of rows rebuild it.
    store_local_code_sets(settings_, sets_);
    if (on_change_)
        on_change_(sets_);
}

void CodeReplacementsEditor::add_code()
{
    const int index = chooser_->currentIndex();
    if (index < 0 || !new_code_ || !new_value_)
        return;
    const QString code = new_code_->text().trimmed();
    const QString value = new_value_->text().trimmed();
    if (code.isEmpty() || value.isEmpty())
        return;
    QVariantMap set = sets_.at(index).toMap();
    QVariantList codes = map_entries(set.value(CODES));
    // Duplicates are not refused: the same code entered twice becomes two entries with their own
    // ids, and code_lookup later uses the last value.
    codes.append(QVariantMap { { ID, new_code_id() }, { CODE, code }, { VALUE, value } });
    set.insert(CODES, codes);
    // The map taken from the list is a copy, so the edit is lost unless it is written back.
    sets_[index] = set;
    store_and_announce();
    rebuild_table();
    QTimer::singleShot(0, new_code_, [edit = new_code_] { edit->setFocus(); });
}

void CodeReplacementsEditor::cell_changed(int row, int column)
{
    const int index = chooser_->currentIndex();
    if (rebuilding_ || index < 0 || column > 1)
        return;
    QVariantMap set = sets_.at(index).toMap();
    QVariantList codes = map_entries(set.value(CODES));
    // The input row's index equals codes.size(), so it is turned away here.
    if (row < 0 || row >= codes.size() || !table_->item(row, 0) || !table_->item(row, 1))
        return;
    const QString code = table_->item(row, 0)->text().trimmed();
    const QString value = table_->item(row, 1)->text().trimmed();
    QVariantMap entry = codes.at(row).toMap();
    // A blank code or value is not stored, and text equal to the stored entry does not trigger a
    // save.
    if (code.isEmpty() || value.isEmpty()
        || (code == entry.value(CODE).toString() && value == entry.value(VALUE).toString()))
        return;
    entry.insert(CODE, code);
    entry.insert(VALUE, value);
    codes[row] = entry;
    set.insert(CODES, codes);
    sets_[index] = set;
    // No rebuild here: the cell already shows the text, and new input fields would lose what was
    // typed in the old ones.
    store_and_announce();
}

void CodeReplacementsEditor::delete_code(const QString& code_id)
{
    const int index = chooser_->currentIndex();
    if (index < 0)
        return;
    QVariantMap set = sets_.at(index).toMap();
    QVariantList codes = map_entries(set.value(CODES));
    codes.removeIf([&](const QVariant& code) { return code.toMap().value(ID).toString() == code_id; });
    set.insert(CODES, codes);
    sets_[index] = set;
    store_and_announce();
    rebuild_table();
}

void CodeReplacementsEditor::create_set()
{
    const std::optional<QString> name = ask_name(gettext("Новый набор"), QString());
    if (!name || name->trimmed().isEmpty())
        return;
    // Sets are told apart by id, so two may share a name. The id is taken before the append and
    // then selects the new set.
    const qint64 id = next_local_set_id(sets_);
    sets_.append(QVariantMap { { ID, id }, { NAME, name->trimmed() }, { CODES, QVariantList() } });
    store_local_code_sets(settings_, sets_);
    apply_loaded_sets(id, true);
}

void CodeReplacementsEditor::rename_set()
{
    const int index = chooser_->currentIndex();
    if (index < 0)
        return;
    QVariantMap set = sets_.at(index).toMap();
    const std::optional<QString> name = ask_name(gettext("Переименовать набор"), set.value(NAME).toString());
    if (!name || name->trimmed().isEmpty())
        return;
    set.insert(NAME, name->trimmed());
    sets_[index] = set;
    store_local_code_sets(settings_, sets_);
    // The id and the codes are kept; passing the same id keeps the renamed set selected.
    apply_loaded_sets(set.value(ID).toLongLong(), false);
}

void CodeReplacementsEditor::delete_set()
{
    const int index = chooser_->currentIndex();
    if (index < 0 || !confirm_delete())
        return;
    if (sets_.size() <= 1) {
        set_status(gettext("Нужен хотя бы один набор кодов."));
        return;
    }
    sets_.removeAt(index);
    store_local_code_sets(settings_, sets_);
    // The stored active id still names the deleted set, so no entry matches and the first set is
    // chosen. Deleting -2 out of -1, -2, -3 selects -1.
    apply_loaded_sets(std::nullopt, false);
}

void CodeReplacementsEditor::import_codes()
{
    if (chooser_->currentIndex() < 0)
        return;
    if (choose_import_file().isEmpty())
        return;
    // The service parses the spreadsheet; without an account there is nobody to send it to.
    set_status(gettext("Требуется авторизация в Vornelix."));
}

} // namespace tsm
