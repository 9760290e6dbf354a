#pragma once

#include "imaging/canon_burst.h"

#include <QList>
#include <QString>
#include <QStringList>

#include <optional>

class QSettings;

// Hands photos to image editors outside the program: the main editor (the user's choice, else
// Adobe Photoshop) with the photo on screen, the second editor with that photo and the grid
// selection in one start. Editors start detached and outlive the program.
//
// Thread contract: GUI thread (the settings handle and the start); the lookups are plain functions.
namespace tsm {

// A command to start, or the warning that replaces it.
struct EditorCommand {
    QStringList command;  // program followed by its arguments; empty when a warning is set
    QString warning_title;
    QString warning_text;
};

// On macOS a folder ending in ".app" in any case; never elsewhere.
bool is_application_bundle(const QString& path);
// The command that opens the file in Adobe Photoshop, or nothing when it is not found.
std::optional<QStringList> photoshop_command(const QString& file);

// The main editor's command for one existing file.
EditorCommand main_editor_command(const QSettings& settings, const QString& file);
// The second editor's command for the files (non-empty).
EditorCommand second_editor_command(const QSettings& settings, const QStringList& files);
// The file on screen followed by the selection: existing real files only, each once.
QStringList second_editor_files(const std::optional<MediaValue>& on_screen, const QList<MediaValue>& selected);

// Starts the command in a new session; the system's error text when it could not start.
std::optional<QString> start_editor(const QStringList& command);

} // namespace tsm
