// Linux: no optimised-graph cache (graphs are optimised at every session start, which is quick on
// the CPU) and no DirectML. The device texts are still filled, so the key stays meaningful if a
// caller switches the cache on.
#include "ai/onnx_cache.h"

#include <QFile>
#include <QSysInfo>

namespace tsm::detail {

namespace {

QString processor_name()
{
    QFile cpuinfo(QStringLiteral("/proc/cpuinfo"));
    if (!cpuinfo.open(QIODevice::ReadOnly))
        return {};
    for (QByteArray line = cpuinfo.readLine(); !line.isEmpty(); line = cpuinfo.readLine())
        if (line.startsWith("model name"))
            return QString::fromUtf8(line.mid(line.indexOf(':') + 1)).trimmed();
    return {};
}

} // namespace

GraphCachePlatform make_graph_cache_platform()
{
    GraphCachePlatform platform;
    platform.supported = false;
    platform.processor = processor_name();
    platform.architecture = QSysInfo::currentCpuArchitecture();
    platform.os_version = QSysInfo::kernelType() + QLatin1Char(' ') + QSysInfo::kernelVersion();
    platform.driver_identity = [] { return QString(); };
    return platform;
}

} // namespace tsm::detail
