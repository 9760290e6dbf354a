/*
 * Stamps folder loads so that late background results can be told from current ones, and spreads
 * long GUI work over timer ticks. Each begin_directory makes accepts refuse the stamps issued
 * before it, and close makes it refuse all. The slices live in a shared state held by the pending
 * timer callback, which runs one step and schedules the next.
 */
#include "browser/workspace_state.h"

#include <QTimer>
#include <QUuid>

#include <algorithm>
#include <memory>

namespace tsm {

namespace {

QString random_workspace_id()
{
    return QUuid::createUuid().toString(QUuid::Id128);
}

} // namespace

WorkspaceState::WorkspaceState(QString directory, int thumbnail_size)
    : directory(std::move(directory)), thumbnail_size(thumbnail_size), workspace_id_(random_workspace_id())
{
}

WorkspaceRequest WorkspaceState::begin_directory(const QString& new_directory)
{
    directory = new_directory;
    // If the first folder got generation 1, the next call returns 2, and stamp 1 is refused even
    // when both name the same folder.
    return {workspace_id_, ++directory_generation_};
}

WorkspaceRequest WorkspaceState::request() const
{
    return {workspace_id_, directory_generation_.load()};
}

bool WorkspaceState::accepts(const WorkspaceRequest& stamp) const
{
    return !closed_.load() && stamp == request();
}

void WorkspaceState::close()
{
    closed_.store(true);
}

namespace {

struct Slices {
    std::vector<std::function<void()>> steps;
    std::function<bool()> wanted;
    int spacing_ms = 0;
    size_t next = 0;
};

void schedule_next_slice(QObject* context, const std::shared_ptr<Slices>& slices)
{
    if (slices->next >= slices->steps.size())
        return;
    // A timer, not a posted call: posted calls run on before the loop's own timers and paints.
    QTimer::singleShot(slices->spacing_ms, Qt::PreciseTimer, context, [context, slices] {
        if (slices->wanted && !slices->wanted())
            return;
        // The next timer starts only after this step returns, so slices never overlap.
        slices->steps[slices->next++]();
        schedule_next_slice(context, slices);
    });
}

} // namespace

void run_in_slices(QObject* context, std::vector<std::function<void()>> slices, std::function<bool()> wanted,
                   int spacing_ms)
{
    auto state = std::make_shared<Slices>();
    state->steps = std::move(slices);
    state->wanted = std::move(wanted);
    state->spacing_ms = std::max(0, spacing_ms);
    schedule_next_slice(context, state);
}

} // namespace tsm
