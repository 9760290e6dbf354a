#pragma once

#include <QObject>

class QTimer;
class QWidget;

// Ctrl+C closes the main window through its normal close path (with its question about
// unfinished work). The handler only posts a request; a 200 ms heartbeat owned by this object
// keeps the event loop waking so that the request is acted on even when the program is idle.
// GUI thread only.
namespace tsm {

class InterruptShutdown : public QObject {
    Q_OBJECT
public:
    InterruptShutdown(QWidget& window, QObject* parent);

    // An interrupt closed the window: the run ends with status 130.
    bool ended_run() const { return ended_run_; }

private:
    void take_request();

    QWidget& window_;
    QTimer* heartbeat_ = nullptr;
    bool closing_in_progress_ = false;
    bool ended_run_ = false;
};

} // namespace tsm
