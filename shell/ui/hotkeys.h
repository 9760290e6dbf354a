#pragma once

#include <QKeySequence>
#include <QString>
#include <utility>
#include <vector>

class QSettings;

// The one table of keyboard shortcuts. Labels are translated when a table is built, so build the
// tables only after the interface language is active. GUI thread only.
namespace tsm {

struct HotkeyDefault {
    QString id;
    QString label;
    QKeySequence sequence;
};

// The 28 actions whose keys the user may change, in the order of the settings and help tables.
const std::vector<HotkeyDefault>& HOTKEY_DEFAULTS();

// Keys that cannot be changed, shown only in the help: (label, key text) rows.
const std::vector<std::pair<QString, QString>>& FIXED_HOTKEYS();

// The default of one action; an unknown identifier gives an empty sequence.
QKeySequence hotkey_default(const QString& action_id);

// "hotkeys/" + action: absent means the default, a stored empty text means no shortcut.
QKeySequence hotkey_sequence(const QSettings& settings, const QString& action_id);

// True when any key of the sequence is a bare Left, Right, Up, Down, Return, keypad Enter or
// Escape: those keys navigate the grid and the viewer and must stay free.
bool uses_reserved_navigation_key(const QKeySequence& sequence);

} // namespace tsm
