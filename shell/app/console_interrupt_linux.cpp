/*
 * Turns SIGINT into a flag: the handler only sets it, and take_console_interrupt reads and clears
 * it in one atomic step, so several signals before a take count as one.
 */
#include "shell/app/console_interrupt.h"

#include <atomic>
#include <csignal>

namespace tsm {

namespace {

std::atomic<bool> interrupt_posted{false};
static_assert(std::atomic<bool>::is_always_lock_free, "the signal handler needs a lock-free flag");

extern "C" void on_interrupt(int)
{
    interrupt_posted.store(true);
}

} // namespace

void install_console_interrupt_handler()
{
    static const bool installed = [] {
        struct sigaction action {};
        action.sa_handler = on_interrupt;
        sigemptyset(&action.sa_mask);
        // SA_RESTART lets many interrupted system calls resume instead of failing with EINTR.
        action.sa_flags = SA_RESTART;
        return sigaction(SIGINT, &action, nullptr) == 0;
    }();
    (void)installed;
}

bool take_console_interrupt()
{
    return interrupt_posted.exchange(false);
}

void post_console_interrupt()
{
    interrupt_posted.store(true);
}

} // namespace tsm
