#include "browser/decode_bridge.h"

namespace tsm {

DecodeBridge::DecodeBridge(QObject* parent) : QObject(parent)
{
    // Queued delivery copies the payloads by their meta-types.
    qRegisterMetaType<DecodedImage>();
    qRegisterMetaType<MediaValue>();
    qRegisterMetaType<BurstFrame>();
    qRegisterMetaType<WorkspaceRequest>();
    qRegisterMetaType<TaskFuture>();
    qRegisterMetaType<Future<PathSet>>();
    qRegisterMetaType<MetadataRecords>();
}

} // namespace tsm
