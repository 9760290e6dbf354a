/*
 * Holds the program's shortcut tables and works out which key sequence an action has. A sequence
 * stored in the settings wins over the default, and a stored empty text means the action has no
 * shortcut. Fixed shortcuts are kept apart as display text and take no part in that lookup. A
 * separate check tells whether a sequence contains a bare key reserved for navigation.
 */
#include "shell/ui/hotkeys.h"

#include "shell/i18n.h"

#include <QSettings>

namespace tsm {

namespace {

std::vector<HotkeyDefault> build_defaults()
{
    // Each id is also the tail of a settings key, as in "hotkeys/grid". Renaming one would cut
    // users off from the shortcut they stored under it.
    std::vector<HotkeyDefault> rows = {
        {"full_view", gettext("Полный просмотр"), QKeySequence("F")},
        {"open_in_editor", gettext("Открыть в редакторе"), QKeySequence("E")},
        {"open_in_second_editor", gettext("Открыть в другом редакторе"), QKeySequence("Shift+E")},
        {"remove_objects", gettext("Пакетный редактор"), QKeySequence("I")},
        {"grid", gettext("Сетка"), QKeySequence("G")},
        {"strip_collapse", gettext("Свернуть нижнюю панель (полный просмотр)"),
         QKeySequence("Shift+Down")},
        {"strip_expand", gettext("Развернуть нижнюю панель (полный просмотр)"),
         QKeySequence("Shift+Up")},
        {"refresh", gettext("Обновить"), QKeySequence("Ctrl+R")},
        {"fullscreen", gettext("Полный экран"), QKeySequence("F11")},
        {"quick_mark", gettext("Быстрая метка"), QKeySequence("M")},
        {"comment", gettext("Комментарий"), QKeySequence("C")},
        {"annotations", gettext("Аннотации"), QKeySequence("A")},
        {"create_folder", gettext("Создать новую папку"), QKeySequence("Ctrl+Shift+N")},
        {"quick_copy", gettext("Быстрое копирование"), QKeySequence("Shift+C")},
        {"quick_move", gettext("Быстрое перемещение"), QKeySequence("Shift+M")},
        {"card_import", gettext("Импорт с карты памяти"), QKeySequence("Ctrl+Shift+I")},
        {"rating_0", gettext("Сбросить рейтинг"), QKeySequence("0")},
    };
    // Ratings 1 to 5 share one label pattern, so n = 3 gives rating_3 on key 3; rating_0 has its
    // own label and stands in the table above.
    for (int n = 1; n <= 5; ++n) {
        // The number is filled in after translation, so a translation may place {n} wherever its
        // grammar needs it.
        rows.push_back({QStringLiteral("rating_%1").arg(n), gettext("Рейтинг {n}").replace("{n}", QString::number(n)),
                        QKeySequence(QString::number(n))});
    }
    const char* colours[] = {"Сбросить цветовую метку", "Красная метка", "Жёлтая метка",
                             "Зелёная метка", "Синяя метка", "Фиолетовая метка"};
    // The index into the labels is the colour number, and 0 removes the mark: color_0 is Shift+0,
    // color_1 the red mark on Shift+1.
    for (int n = 0; n <= 5; ++n) {
        rows.push_back({QStringLiteral("color_%1").arg(n), gettext(colours[n]),
                        QKeySequence(QStringLiteral("Shift+%1").arg(n))});
    }
    return rows;
}

} // namespace

// The table is built on the first call and then kept, so its labels stay in the language active at
// that moment. The translation must be loaded before anything calls this.
const std::vector<HotkeyDefault>& HOTKEY_DEFAULTS()
{
    static const std::vector<HotkeyDefault> table = build_defaults();
    return table;
}

// The second value is text to show, not a sequence to parse: some entries name two keys and are
// translated. These labels are also fixed at the first call.
const std::vector<std::pair<QString, QString>>& FIXED_HOTKEYS()
{
    static const std::vector<std::pair<QString, QString>> table = {
        {gettext("Следующая вкладка"), "Ctrl+Right"},
        {gettext("Предыдущая вкладка"), "Ctrl+Left"},
        {gettext("Выйти из полного просмотра"), gettext("Esc или Enter")},
        {gettext("Следующая фотография (полный просмотр)"), gettext("Right или Space")},
        {gettext("Предыдущая фотография (полный просмотр)"), gettext("Left или Backspace")},
        {gettext("Включить или выключить масштаб (полный просмотр)"), "Z"},
        {gettext("Извлечь виртуальный кадр RAW Burst (полный просмотр)"), "X"},
        {gettext("Воспроизведение видео или аудио (полный просмотр)"), "Space"},
        {gettext("Переключить фокус между папками и сеткой"), "Tab"},
        {gettext("Открыть выбранную папку"), "Enter"},
        {gettext("Копировать выбранные файлы"), "Ctrl+C"},
        {gettext("Вырезать выбранные файлы"), "Ctrl+X"},
        {gettext("Вставить файлы"), "Ctrl+V"},
        {gettext("Снять выделение"), "Ctrl+D"},
        {gettext("Удалить выбранный файл или папку"), "Delete"},
    };
    return table;
}

// An unknown id gives an empty sequence, the same result as an action without a shortcut.
QKeySequence hotkey_default(const QString& action_id)
{
    for (const HotkeyDefault& row : HOTKEY_DEFAULTS()) {
        if (row.id == action_id)
            return row.sequence;
    }
    return {};
}

QKeySequence hotkey_sequence(const QSettings& settings, const QString& action_id)
{
    const QString key = QStringLiteral("hotkeys/") + action_id;
    // contains() separates a shortcut that was never stored, which gets the default, from one
    // stored as empty, which stays without a key.
    if (!settings.contains(key))
        return hotkey_default(action_id);
    const QVariant stored = settings.value(key);
    const QString text = stored.canConvert<QString>() ? stored.toString() : QString();
    if (text.isEmpty())
        return {};
    // The portable format does not depend on the interface language, so a stored "Ctrl+R" reads
    // the same under each translation.
    const QKeySequence sequence = QKeySequence::fromString(text, QKeySequence::PortableText);
    // Qt turns an unreadable text into Key_unknown; that is no shortcut at all.
    for (int i = 0; i < sequence.count(); ++i) {
        if (sequence[i].key() == Qt::Key_unknown)
            return {};
    }
    return sequence;
}

// One bare reserved key anywhere in a multi-step sequence is enough. Left alone is reported;
// Shift+Down, a default in the table above, is not, because it carries a modifier.
bool uses_reserved_navigation_key(const QKeySequence& sequence)
{
    static const Qt::Key reserved[] = {Qt::Key_Left, Qt::Key_Right, Qt::Key_Up, Qt::Key_Down,
                                       Qt::Key_Return, Qt::Key_Enter, Qt::Key_Escape};
    for (int i = 0; i < sequence.count(); ++i) {
        const QKeyCombination combination = sequence[i];
        Qt::KeyboardModifiers modifiers = combination.keyboardModifiers();
        // Keypad Enter arrives as Enter with the keypad flag: still the bare key.
        if (combination.key() == Qt::Key_Enter)
            modifiers &= ~Qt::KeypadModifier;
        if (modifiers != Qt::NoModifier)
            continue;
        for (Qt::Key key : reserved) {
            if (combination.key() == key)
                return true;
        }
    }
    return false;
}

} // namespace tsm
