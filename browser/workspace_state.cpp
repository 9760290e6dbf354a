#include "browser/workspace_state.h"

#include <QUuid>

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

} // namespace tsm
