/*
 * Builds the list of destination folders for a quick copy or move and lets the user pick one. The
 * row activation, Enter, digit, shortcut and button routes all end in _choose_item(), which checks
 * the folder off the GUI thread and only then runs the callback and closes. submitted_ lets one
 * choice through at a time and is reset when the check fails. The row order is also the numbering,
 * so the digit keys depend on it.
 */
#include "files/quick_transfer_dialog.h"

#include "shell/disk_probe.h"
#include "shell/i18n.h"

#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QListWidget>
#include <QMessageBox>
#include <QPushButton>
#include <QShortcut>
#include <QVBoxLayout>

namespace tsm {

namespace {

constexpr int DIALOG_WIDTH = 680;

// The key serves comparison only; the folder keeps its own spelling for display and for the
// callback. "/a/b/" and "/a//b" both give "/a/b".
QString path_key(const QString& path)
{
    return QDir::cleanPath(QDir::fromNativeSeparators(path));
}

QPushButton* plain_button(const QString& text, const char* object_name, QWidget* parent)
{
    auto* button = new QPushButton(text, parent);
    button->setObjectName(object_name);
    // Buttons in a dialog are auto-default, so Enter could press one of them. With both flags off,
    // Enter is left to the dialog's own key handling.
    button->setDefault(false);
    button->setAutoDefault(false);
    return button;
}

} // namespace

QStringList quick_transfer_destinations(const QStringList& remembered, const QStringList& tab_folders,
                                        const QString& own_folder, const std::function<bool(const QString&)>& is_folder)
{
    QStringList destinations;
    QStringList keys;
    for (const QString& candidate : remembered + tab_folders) {
        // Checked before the candidate is examined, so a full list asks nothing more of the disk.
        if (destinations.size() >= QUICK_TRANSFER_LIMIT)
            break;
        const QString key = path_key(candidate);
        // The folder question comes last because it may reach the disk; empty, repeated and
        // own-folder candidates are dropped first. A rejected candidate does not use up one of the
        // nine places.
        if (candidate.isEmpty() || keys.contains(key) || key == path_key(own_folder)
            || !(is_folder ? is_folder(candidate) : QFileInfo(candidate).isDir()))
            continue;
        keys.append(key);
        destinations.append(candidate);
    }
    return destinations;
}

QStringList remembered_after_choice(const QString& chosen, const QStringList& destinations)
{
    // Choosing "/c" from "/a", "/b", "/c" stores "/c", "/a", "/b". A new folder chosen beside nine
    // others pushes the last one out.
    QStringList stored { chosen };
    for (const QString& folder : destinations)
        if (path_key(folder) != path_key(chosen))
            stored.append(folder);
    return stored.mid(0, QUICK_TRANSFER_LIMIT);
}

QuickTransferDialog::QuickTransferDialog(const QString& operation, const QStringList& destinations,
                                         const QKeySequence& key, Callback callback, QWidget* parent)
    : QDialog(parent), operation_(operation), key_(key), callback_(std::move(callback))
{
    setObjectName("quickTransferDialog");
    setModal(true);
    setWindowTitle(gettext("Быстрое {op}").replace("{op}", operation));
    setFixedWidth(DIALOG_WIDTH);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(20, 18, 20, 16);
    layout->setSpacing(10);

    auto* heading = new QLabel(gettext("Куда {op} выделенные файлы?").replace("{op}", operation), this);
    heading->setObjectName("quickTransferTitle");
    layout->addWidget(heading);
    auto* hint = new QLabel(gettext("↑/↓ — выбрать · повторите {key} или Enter — выполнить · 1–9 — выполнить сразу")
                                .replace("{key}", key.toString(QKeySequence::NativeText)),
                            this);
    hint->setObjectName("quickTransferHint");
    hint->setWordWrap(true);
    layout->addWidget(hint);

    list = new QListWidget(this);
    list->setObjectName("quickTransferDestinations");
    // The digit keys reach only nine rows, so further folders are not shown.
    for (const QString& folder : destinations.mid(0, QUICK_TRANSFER_LIMIT))
        append_row(folder);
    if (list->count() > 0)
        list->setCurrentRow(0);
    // The list has the focus, and it would use Enter and digits for activation and its own search.
    // The filter lets the dialog see those keys first.
    list->installEventFilter(this);
    connect(list, &QListWidget::itemActivated, this, [this](QListWidgetItem* item) { _choose_item(item, true); });
    layout->addWidget(list);

    auto* buttons = new QHBoxLayout();
    QPushButton* add = plain_button(gettext("Добавить путь…"), "settingsSecondaryButton", this);
    QPushButton* cancel = plain_button(gettext("Отмена"), "settingsSecondaryButton", this);
    QString verb = operation;
    // An empty operation has no first letter to raise, so indexing it must be avoided.
    if (!verb.isEmpty())
        verb[0] = verb[0].toUpper();
    QPushButton* choose = plain_button(verb, "settingsPrimaryButton", this);
    buttons->addWidget(add);
    buttons->addStretch(1);
    buttons->addWidget(cancel);
    buttons->addWidget(choose);
    layout->addLayout(buttons);
    connect(add, &QPushButton::clicked, this, &QuickTransferDialog::_add_path);
    connect(cancel, &QPushButton::clicked, this, &QDialog::reject);
    connect(choose, &QPushButton::clicked, this, [this] { _choose_selected(true); });

    // The list would take a letter key for its keyboard search: the action's key is a shortcut.
    if (!key.isEmpty()) {
        auto* again = new QShortcut(key, this);
        // This context keeps the shortcut working while a child, such as the list, has the focus.
        again->setContext(Qt::WidgetWithChildrenShortcut);
        connect(again, &QShortcut::activated, this, [this] { _choose_selected(true); });
    }
    pick_folder = [this] { return QFileDialog::getExistingDirectory(this, gettext("Выберите папку назначения")); };
    list->setFocus();
}

void QuickTransferDialog::append_row(const QString& folder)
{
    // The number is the row count before the item is added, plus one. Rows are only ever appended,
    // so row 0 stays "1." and matches the digit key. The text is for display; the real path is
    // kept in the user data.
    auto* item = new QListWidgetItem(QStringLiteral("%1.  %2").arg(list->count() + 1).arg(QDir::toNativeSeparators(folder)));
    item->setData(Qt::UserRole, folder);
    list->addItem(item);
}

void QuickTransferDialog::_add_path()
{
    const QString folder = pick_folder ? pick_folder() : QString();
    if (folder.isEmpty())
        return;
    // A folder already listed is just highlighted. This comes before the limit check so that it
    // also works when the list is full.
    for (int row = 0; row < list->count(); ++row) {
        if (path_key(list->item(row)->data(Qt::UserRole).toString()) == path_key(folder)) {
            list->setCurrentRow(row);
            return;
        }
    }
    if (list->count() >= QUICK_TRANSFER_LIMIT) {
        QMessageBox::information(this, gettext("Быстрое перемещение"), gettext("Можно сохранить не более 9 путей."));
        return;
    }
    append_row(folder);
    // The new row is selected but not yet chosen: the user still has to confirm it.
    list->setCurrentRow(list->count() - 1);
}

void QuickTransferDialog::_choose_selected(bool update_recent)
{
    _choose_item(list->currentItem(), update_recent);
}

void QuickTransferDialog::_choose_item(QListWidgetItem* item, bool update_recent)
{
    // There is no current item when the list is empty. A second key press during the disk check is
    // dropped here, so the callback cannot run twice.
    if (!item || submitted_)
        return;
    const QString folder = item->data(Qt::UserRole).toString();
    // A folder that vanished while the dialog was open is not taken. The disk is asked off the
    // GUI thread (the folder may be on a share that stopped answering); the list rests meanwhile.
    submitted_ = true;
    list->setEnabled(false);
    // The folder is copied into both functions, so neither relies on the list item once the wait
    // has begun.
    probe_disk(
        this, [folder] { return QVariant(QFileInfo(folder).isDir()); },
        [this, folder, update_recent](const QVariant& present) {
            // The dialog opens up again for another choice. Disabling the list took its focus
            // away, so that is given back too.
            if (!present.toBool()) {
                submitted_ = false;
                list->setEnabled(true);
                list->setFocus();
                return;
            }
            if (callback_)
                callback_(folder, update_recent);
            accept();
        });
}

bool QuickTransferDialog::_choose_number(QKeyEvent* event)
{
    // Only bare digits count. Digits from the keypad carry a modifier of their own and are not
    // taken here.
    if (event->modifiers() != Qt::NoModifier || event->key() < Qt::Key_1 || event->key() > Qt::Key_9)
        return false;
    // The key codes are consecutive: 1 gives row 0 and 3 gives row 2.
    const int row = event->key() - Qt::Key_1;
    if (row < list->count()) {
        list->setCurrentRow(row);
        _choose_item(list->item(row), false);
    }
    // A digit without a row is still consumed; otherwise it would go on to the list's keyboard
    // search.
    return true;
}

bool QuickTransferDialog::eventFilter(QObject* watched, QEvent* event)
{
    // Returning true keeps the key from the list; arrows and other keys pass through to it.
    if (watched == list && event->type() == QEvent::KeyPress) {
        auto* key = static_cast<QKeyEvent*>(event);
        if (key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter) {
            _choose_selected(true);
            return true;
        }
        if (_choose_number(key))
            return true;
    }
    return QDialog::eventFilter(watched, event);
}

void QuickTransferDialog::keyPressEvent(QKeyEvent* event)
{
    const Qt::KeyboardModifiers modifiers = event->modifiers();
    // Enter on the keypad arrives with KeypadModifier, so both forms are accepted.
    if ((event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter)
        && (modifiers == Qt::NoModifier || modifiers == Qt::KeypadModifier)) {
        _choose_selected(true);
        return;
    }
    if (_choose_number(event))
        return;
    // The whole combination is compared, modifiers included, so the same letter with other
    // modifiers does not choose. An empty key is ruled out first.
    if (!key_.isEmpty() && QKeySequence(event->keyCombination()) == key_) {
        _choose_selected(true);
        return;
    }
    QDialog::keyPressEvent(event);
}

} // namespace tsm
