#pragma once

#include <cstdint>

// Foreground activation across processes, which Windows otherwise forbids a background process.
// Elsewhere both calls do nothing and return false.
namespace tsm {

// Lets any process bring its window to the front; the second launch calls it before handing over.
bool grant_foreground_activation();

// Restores a minimised window and brings it to the foreground; true when that succeeded.
bool activate_foreground_window(std::uintptr_t native_window_handle);

} // namespace tsm
