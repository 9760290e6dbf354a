/*
 * Answers each request for Explorer's file menu with a ShellMenuError carrying a translated text.
 */
#include "shell/windows_shell_menu.h"

#include "shell/i18n.h"

namespace tsm {

bool show_file_context_menu(const QString&, quintptr, int, int)
{
    throw ShellMenuError(gettext("Нативное меню Проводника доступно только в Windows"));
}

} // namespace tsm
