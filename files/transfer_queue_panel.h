#pragma once

#include <QFrame>
#include <QList>
#include <QPointer>
#include <optional>

class QLabel;
class QProgressBar;
class QToolButton;
class QVBoxLayout;

// The sidebar panel of the shared transfer queue: it details the first active task (title,
// progress, volume, speed, time left), pauses and resumes every active task, cancels the detailed
// one, and lists the other active and the pending tasks with a remove button each. It hides itself
// while the queue is empty and follows the manager only through `changed`.
//
// Thread contract: GUI thread only.
namespace tsm {

class TransferManager;
struct TransferTask;

// A byte count or speed in the largest unit it reaches (steps of 1024), one decimal.
QString format_transfer_size(double bytes);
// Remaining seconds as text; nothing gives an em dash.
QString format_transfer_eta(std::optional<double> seconds);
// The detail line of an active task: pause prefix, volume, speed and remaining time.
QString transfer_detail_text(const TransferTask& task);

class TransferQueuePanel : public QFrame {
    Q_OBJECT
public:
    TransferQueuePanel(TransferManager* manager, QWidget* parent = nullptr);

    void refresh();

    QLabel* title = nullptr;
    QToolButton* pause_button = nullptr;
    QToolButton* cancel_button = nullptr;
    QLabel* active_title = nullptr;
    QProgressBar* progress = nullptr;
    QLabel* detail = nullptr;
    QWidget* queue_container = nullptr;

private:
    void _toggle_pause();
    void _rebuild_queue(const QList<std::shared_ptr<TransferTask>>& others,
                        const QList<std::shared_ptr<TransferTask>>& pending);

    QPointer<TransferManager> manager_;
    QVBoxLayout* queue_layout_ = nullptr;
};

} // namespace tsm
