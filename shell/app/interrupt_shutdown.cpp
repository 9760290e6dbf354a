#include "shell/app/interrupt_shutdown.h"

#include "shell/app/console_interrupt.h"

#include <QTimer>
#include <QWidget>

namespace tsm {

namespace {

constexpr int HEARTBEAT_MS = 200;

} // namespace

InterruptShutdown::InterruptShutdown(QWidget& window, QObject* parent)
    : QObject(parent), window_(window), heartbeat_(new QTimer(this))
{
    install_console_interrupt_handler();
    connect(heartbeat_, &QTimer::timeout, this, &InterruptShutdown::take_request);
    heartbeat_->start(HEARTBEAT_MS);
}

void InterruptShutdown::take_request()
{
    // The heartbeat keeps firing inside the close question's own loop: a second interrupt must
    // not open a second question.
    if (!take_console_interrupt() || closing_in_progress_)
        return;
    closing_in_progress_ = true;
    if (window_.close())
        ended_run_ = true;
    closing_in_progress_ = false;
}

} // namespace tsm
