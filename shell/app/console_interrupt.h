#pragma once

// Console interrupts (Ctrl+C, and Ctrl+Break where it exists) only post a request: the handler
// runs in signal context and does no work. The GUI thread takes the request and closes the main
// window through its normal close path.
namespace tsm {

// Installs the handler once; later calls do nothing.
void install_console_interrupt_handler();

// True once for each interrupt received since the last call. Safe from any thread.
bool take_console_interrupt();

// Posts a request as an interrupt would (used by the handler).
void post_console_interrupt();

} // namespace tsm
