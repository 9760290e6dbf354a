/*
 * Builds the command lines that open photos in an outside image editor, and starts them detached
 * from the program. The two command functions return either a program with its arguments or a
 * translated warning, so a caller has to look at the warning before it passes the command to
 * start_editor. The file list for the second editor is put together separately by
 * second_editor_files.
 */
#include "viewer/external_editors.h"

#include "shell/i18n.h"
#include "shell/subprocess_utils.h"

#include <QFileInfo>
#include <QProcess>
#include <QSettings>

namespace tsm {

namespace {

QString missing_editor_text(const QString& path)
{
    return gettext("Не найдено приложение или исполняемый файл редактора:\n{path}").replace(QStringLiteral("{path}"), path);
}

// Checks that there is something at the path to start, not that it is executable. A bundle is a
// folder, so isFile alone would reject it.
bool usable_editor(const QString& path)
{
    return (!path.isEmpty() && QFileInfo(path).isFile()) || is_application_bundle(path);
}

QStringList editor_with_files(const QString& editor, const QStringList& files)
{
    // A bundle cannot be run as a program itself, so the command becomes open -a Editor.app a.jpg
    // b.jpg.
    if (is_application_bundle(editor))
        return QStringList { QStringLiteral("open"), QStringLiteral("-a"), editor } + files;
    return QStringList { editor } + files;
}

} // namespace

EditorCommand main_editor_command(const QSettings& settings, const QString& file)
{
    const QString editor = settings.value(QStringLiteral("editor/executable"), QString()).toString().trimmed();
    // While the switch has not been stored, a stored path alone selects the custom editor. With
    // the switch off, the path is ignored and Photoshop is looked up instead.
    const bool custom = settings.value(QStringLiteral("editor/use_custom_executable"), !editor.isEmpty()).toBool();
    if (custom) {
        if (!usable_editor(editor))
            return { {}, gettext("Внешний редактор"), missing_editor_text(editor) };
        return { editor_with_files(editor, { file }), {}, {} };
    }
    if (auto command = photoshop_command(file))
        return { *command, {}, {} };
    return { {}, gettext("Adobe Photoshop не найден"),
        gettext("Установите Adobe Photoshop или укажите исполняемый файл другого редактора в Настройки → Поведение.") };
}

EditorCommand second_editor_command(const QSettings& settings, const QStringList& files)
{
    const QString editor = settings.value(QStringLiteral("editor/second_executable"), QString()).toString().trimmed();
    if (!usable_editor(editor))
        return { {}, gettext("Второй внешний редактор"), missing_editor_text(editor) };
    return { editor_with_files(editor, files), {}, {} };
}

QStringList second_editor_files(const std::optional<MediaValue>& on_screen, const QList<MediaValue>& selected)
{
    QList<MediaValue> candidates;
    if (on_screen)
        candidates.append(*on_screen);
    candidates += selected;
    QStringList files;
    for (const MediaValue& media : candidates) {
        const auto* path = std::get_if<QString>(&media);
        // A media value that is not a path gives a null pointer here and drops out. The photo on
        // screen was added first, so it keeps the first place when it is also selected.
        if (path && QFileInfo(*path).isFile() && !files.contains(*path))
            files.append(*path);
    }
    return files;
}

std::optional<QString> start_editor(const QStringList& command)
{
    QProcess process;
    process.setProgram(command.value(0));
    process.setArguments(command.mid(1));
    // A session of its own: the editor survives the program and its process-group guard.
    apply_start_options(process, detached_process_options());
    process.setStandardInputFile(QProcess::nullDevice());
    if (!process.startDetached())
        return process.errorString();
    return std::nullopt;
}

} // namespace tsm
