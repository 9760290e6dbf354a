/*
 * Creates folders and renames them in place in the folder tree. A new folder goes through
 * begin_inline_rename(), which waits for the model's row, and show_editor(), which lays a line
 * edit over it; commit() checks the typed name, has the disk asked whether it is taken and emits
 * renameRequested. The rename on disk is a separate function that also moves the caches and
 * reports both steps in one result. The editing steps share editor_: a disk answer for an editor
 * that is no longer the current one is dropped.
 */
#include "browser/folder_rename.h"

#include "browser/folder_tree.h"
#include "imaging/cache_maintenance.h"
#include "shell/disk_probe.h"
#include "shell/i18n.h"

#include <QDir>
#include <QFileInfo>
#include <QKeyEvent>
#include <QMessageBox>
#include <QTimer>

#include <exception>
#include <filesystem>
#include <system_error>

namespace tsm {

FolderNameEditor::FolderNameEditor(QWidget* parent)
    : QLineEdit(parent)
{
}

void FolderNameEditor::keyPressEvent(QKeyEvent* event)
{
    // These keys are used up here and do not reach the base class.
    if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) {
        event->accept();
        emit accepted();
        return;
    }
    if (event->key() == Qt::Key_Escape) {
        event->accept();
        emit cancelled();
        return;
    }
    QLineEdit::keyPressEvent(event);
}

// Every focus loss counts as accepting, also one that follows Return. commit() therefore has to
// bear being called twice for the same text.
void FolderNameEditor::focusOutEvent(QFocusEvent* event)
{
    QLineEdit::focusOutEvent(event);
    emit accepted();
}

QString free_new_folder_name(const QString& parent)
{
    const QDir dir(parent);
    // Takes the first gap, not the number after the highest: with 1 and 3 present the result is 2.
    for (int n = 1;; ++n) {
        const QString name = gettext("Новая папка {n}").replace(QStringLiteral("{n}"), QString::number(n));
        // A file or a broken link of that name takes the name too.
        if (!QFileInfo(dir.filePath(name)).exists() && !QFileInfo(dir.filePath(name)).isSymLink())
            return name;
    }
}

// An unchanged name is no problem but yields no path either, so callers must look at both fields.
// For the old path "/p/a", typing " b " gives "/p/b", typing "a" gives an empty path, and "x/y" is
// Invalid because a separator would move the folder elsewhere.
FolderNameCheck check_folder_name(const QString& old_path, const QString& typed_name)
{
    const QString name = typed_name.trimmed();
    if (name.isEmpty() || name == QLatin1String(".") || name == QLatin1String("..") || name.contains(QLatin1Char('/'))
        || name.contains(QLatin1Char('\\')))
        return { FolderNameProblem::Invalid, {} };
    const QString new_path = QDir(QFileInfo(old_path).absolutePath()).filePath(name);
    if (QDir::cleanPath(new_path) == QDir::cleanPath(old_path))
        return { std::nullopt, {} };
    return { std::nullopt, new_path };
}

bool folder_name_taken(const QString& new_path)
{
    // exists() follows links and is false for a broken one, hence the second test.
    const QFileInfo target(new_path);
    return target.exists() || target.isSymLink();
}

// The disk is asked only when there is a new path; otherwise an unchanged name would be found
// taken by the folder itself.
FolderNameCheck check_folder_rename(const QString& old_path, const QString& typed_name)
{
    const FolderNameCheck named = check_folder_name(old_path, typed_name);
    if (!named.new_path.isEmpty() && folder_name_taken(named.new_path))
        return { FolderNameProblem::Taken, {} };
    return named;
}

std::optional<QString> relative_place(const QString& current, const QString& renamed)
{
    const QString folder = QDir::cleanPath(current);
    const QString root = QDir::cleanPath(renamed);
    if (folder == root)
        return QString();
    // The added slash keeps siblings out: "/p/abc" starts with "/p/ab" but does not lie in it. For
    // "/p/ab/c/d" the part after that slash, "c/d", is returned.
    if (!folder.startsWith(root + QLatin1Char('/')))
        return std::nullopt;
    return folder.mid(root.size() + 1);
}

FolderRenameResult rename_directory_with_caches(const QString& old_path, const QString& new_path,
                                                const QString& cache_root)
{
    FolderRenameResult result;
    std::error_code error;
    // With an error code the call reports failure instead of throwing. The early return then
    // leaves the caches alone, because the folder still has its old path.
    std::filesystem::rename(std::filesystem::path(old_path.toStdString()), std::filesystem::path(new_path.toStdString()),
                            error);
    if (error) {
        result.error = QString::fromLocal8Bit(error.message().c_str());
        return result;
    }
    result.renamed = true;
    // The folder has moved by now, so a cache failure must not look like a failed rename: renamed
    // stays true and the text goes into cache_error.
    try {
        relocate_folder_caches(old_path, new_path, cache_root);
    } catch (const std::exception& failure) {
        result.cache_error = QString::fromUtf8(failure.what());
    }
    return result;
}

QVariant folder_rename_value(const FolderRenameResult& result)
{
    return QVariantMap { { QStringLiteral("renamed"), result.renamed },
        { QStringLiteral("error"), result.error }, { QStringLiteral("cache_error"), result.cache_error } };
}

// The keys must match those in folder_rename_value(). A missing key reads as false or empty text,
// so an invalid variant comes out as a failed rename without a message.
FolderRenameResult folder_rename_result(const QVariant& value)
{
    const QVariantMap map = value.toMap();
    return { map.value(QStringLiteral("renamed")).toBool(), map.value(QStringLiteral("error")).toString(),
        map.value(QStringLiteral("cache_error")).toString() };
}

void show_folder_rename_problems(QWidget* parent, const FolderRenameResult& result)
{
    if (!result.renamed) {
        QMessageBox::warning(parent, gettext("Переименовать"), result.error);
        return;
    }
    if (!result.cache_error.isEmpty())
        QMessageBox::warning(parent, gettext("Кэш папки"),
                             gettext("Папка переименована, но не удалось перенести её кэш:\n{error}")
                                 .replace(QStringLiteral("{error}"), result.cache_error));
}

FolderTreeEditing::FolderTreeEditing(DirectoryTree* tree, CleanDirModel* model, QObject* parent)
    : QObject(parent)
    , tree_(tree)
    , model_(model)
{
}

std::optional<QString> FolderTreeEditing::create_new_folder(const QString& parent)
{
    const QString name = free_new_folder_name(parent);
    const QModelIndex parent_index = model_ ? model_->index(parent) : QModelIndex();
    if (!parent_index.isValid())
        return gettext("Текущая директория еще не готова в модели дерева.");
    const QModelIndex created = model_->mkdir(parent_index, name);
    if (!created.isValid())
        return gettext("QFileSystemModel не смог создать папку.");
    const QString path = model_->filePath(created);
    // The persistent index follows the row if the model moves it before the next event-loop turn.
    // If the row is gone by then, the index is invalid and begin_inline_rename() looks the path up
    // instead.
    const QPersistentModelIndex row(created);
    QTimer::singleShot(0, this, [this, path, row] { begin_inline_rename(path, row); });
    return std::nullopt;
}

void FolderTreeEditing::create_new_folder_or_report(const QString& parent)
{
    if (const auto error = create_new_folder(parent))
        QMessageBox::critical(tree_ ? tree_->window() : nullptr, gettext("Ошибка"),
                              gettext("Не удалось создать папку: {error}").replace(QStringLiteral("{error}"), *error));
}

void FolderTreeEditing::expand_tree_path(const QModelIndex& index)
{
    QList<QModelIndex> ancestors;
    for (QModelIndex parent = index.parent(); parent.isValid(); parent = parent.parent())
        ancestors.prepend(parent);
    for (const QModelIndex& ancestor : ancestors)
        tree_->expand(ancestor);
}

void FolderTreeEditing::begin_inline_rename(const QString& path, const QModelIndex& given, int attempts_left)
{
    if (!tree_ || !model_)
        return;
    QModelIndex index = given.isValid() ? given : model_->index(path);
    if (!index.isValid()) {
        if (attempts_left <= 0)
            return;
        // The retry passes no index, so the path is looked up afresh. With the defaults, 20
        // retries 50 ms apart wait about one second, then the rename is given up without a
        // message.
        QTimer::singleShot(RENAME_RETRY_MS, this, [this, path, attempts_left] {
            begin_inline_rename(path, {}, attempts_left - 1);
        });
        return;
    }
    expand_tree_path(index);
    tree_->selectionModel()->select(index, QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
    tree_->setCurrentIndex(index);
    tree_->scrollTo(index);
    tree_->setFocus();
    // The model may still be reading the folder and replace the row meanwhile: look it up again.
    const QPersistentModelIndex row(index);
    QTimer::singleShot(0, this, [this, path, row] { show_editor(path, row.isValid() ? QModelIndex(row) : model_->index(path)); });
}

void FolderTreeEditing::show_editor(const QString& path, const QModelIndex& index)
{
    if (!index.isValid() || !tree_)
        return;
    if (editor_)
        editor_->deleteLater();
    // visualRect() answers in viewport coordinates, so the editor has to be a child of the
    // viewport, not of the tree.
    auto* editor = new FolderNameEditor(tree_->viewport());
    editor->setText(QFileInfo(path).fileName());
    editor->selectAll();
    QRect rect = tree_->visualRect(index);
    rect.setLeft(rect.left() + 22);
    rect.setRight(rect.right() - 2);
    editor->setGeometry(rect);
    editor->setMinimumWidth(80);
    // commit() reads the old path back from this property, which ties the path to the editor it
    // was opened for.
    editor->setProperty("folderPath", path);
    connect(editor, &FolderNameEditor::accepted, this, &FolderTreeEditing::commit);
    connect(editor, &FolderNameEditor::cancelled, this, &FolderTreeEditing::cancel);
    editor_ = editor;
    editor->show();
    editor->raise();
    editor->setFocus();
}

// Needs a current editor. The focus is given back one turn later because commit() may be running
// inside the very event that takes it away; the guarded pointer covers an editor deleted in
// between.
void FolderTreeEditing::mark_invalid(const QString& tooltip)
{
    editor_->setStyleSheet(QStringLiteral("border: 1px solid #c43d2f;"));
    editor_->setToolTip(tooltip);
    QPointer<FolderNameEditor> editor = editor_;
    QTimer::singleShot(0, this, [editor] {
        if (editor)
            editor->setFocus();
    });
}

// An invalid name leaves the editor open and marked, an unchanged one closes it, and any other
// goes to the disk check, whose answer decides.
void FolderTreeEditing::commit()
{
    if (!editor_)
        return;
    const QString old_path = editor_->property("folderPath").toString();
    const QString typed = editor_->text();
    const FolderNameCheck check = check_folder_name(old_path, typed);
    if (check.problem == FolderNameProblem::Invalid)
        return mark_invalid(gettext("Введите корректное имя папки"));
    if (check.new_path.isEmpty())
        return finish();
    // Losing the focus commits again while the first check is out.
    if (editor_->property("checkedName").toString() == typed)
        return;
    editor_->setProperty("checkedName", typed);
    // Whether the name is taken is asked off the GUI thread: the folder may lie on a share that
    // stopped answering. The editor stays until the answer; a name edited since waits for the
    // next commit.
    QPointer<FolderNameEditor> editor = editor_;
    const QString new_path = check.new_path;
    probe_disk(
        this, [new_path] { return QVariant(folder_name_taken(new_path)); },
        [this, editor, old_path, new_path, typed](const QVariant& taken) {
            // The editor may have been cancelled or replaced while the disk was asked; then
            // nothing is renamed.
            if (!editor || editor != editor_)
                return;
            // Only the mark of this very check is cleared. If "b" and then "c" were committed, the
            // answer for "b" must leave the mark of "c" in place. Once cleared, a name found taken
            // can be tried again.
            if (editor->property("checkedName").toString() == typed)
                editor->setProperty("checkedName", QVariant());
            if (editor->text() != typed)
                return;
            if (taken.toBool())
                return mark_invalid(gettext("Папка с таким именем уже существует"));
            // Closing first means that receivers of the signal find no open editor. Both paths
            // were captured by value and outlive it.
            finish();
            emit renameRequested(old_path, new_path);
        });
}

void FolderTreeEditing::cancel()
{
    finish();
}

void FolderTreeEditing::finish()
{
    // Forget the editor first: the focus loss that hiding causes must commit nothing.
    QPointer<FolderNameEditor> editor = editor_;
    editor_ = nullptr;
    if (!editor)
        return;
    editor->hide();
    editor->deleteLater();
}

// Unlike begin_inline_rename(), this leaves the keyboard focus where it is.
void FolderTreeEditing::reveal(const QString& path, int attempts_left)
{
    if (!tree_ || !model_)
        return;
    const QModelIndex index = model_->index(path);
    if (!index.isValid()) {
        if (attempts_left <= 0)
            return;
        QTimer::singleShot(RENAME_RETRY_MS, this, [this, path, attempts_left] { reveal(path, attempts_left - 1); });
        return;
    }
    expand_tree_path(index);
    tree_->setCurrentIndex(index);
    tree_->scrollTo(index);
}

} // namespace tsm
