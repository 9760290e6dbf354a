/*
 * Records transfers as pending, keeps the serial setting in step with the stored one, and signals
 * changed() after each change. Once shut down, it accepts no more tasks.
 */
#include "files/transfer_manager.h"

#include <QSettings>

namespace tsm {

TransferManager::TransferManager(QSettings* settings, QObject* parent)
    : QObject(parent), settings_(settings)
{
    if (settings_)
        serial_ = settings_->value("transfers/use_queue", true).toBool();
}

int TransferManager::enqueue(TransferKind kind, const QStringList& sources, const QString& destination)
{
    // Ids start at 1, so 0 tells the caller that nothing was queued.
    if (shut_down_)
        return 0;
    TransferTask task;
    task.id = next_id_++;
    task.kind = kind;
    task.sources = sources;
    task.destination = destination;
    pending.append(task);
    emit changed();
    return task.id;
}

std::pair<int, int> TransferManager::progress() const
{
    // Tasks are counted, not bytes: two pending and one active give {0, 3}.
    const int total = int(pending.size() + active.size());
    return {0, total};
}

void TransferManager::set_serial(bool serial)
{
    serial_ = serial;
    if (settings_)
        settings_->setValue("transfers/use_queue", serial);
    emit changed();
}

void TransferManager::shutdown()
{
    if (shut_down_)
        return;
    shut_down_ = true;
    pending.clear();
    for (TransferTask& task : active)
        task.cancelled = true;
    emit changed();
}

} // namespace tsm
