/*
 * Answers both activation calls with false, because this platform's part does nothing.
 */
#include "shell/windows_activation.h"

namespace tsm {

bool grant_foreground_activation()
{
    return false;
}

bool activate_foreground_window(std::uintptr_t)
{
    return false;
}

} // namespace tsm
