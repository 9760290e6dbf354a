// Linux: no optimised-graph cache (graphs are optimised at every session start, which is quick on
// the CPU) and no DirectML. The device texts are still filled, so the key stays meaningful if a
// caller switches the cache on. The runtime library is opened with dlopen on first use.
#include "ai/onnx_cache.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSysInfo>

#include <dlfcn.h>
#include <elf.h>

#include <cstring>
#include <vector>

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

// The file dlopen would take for a bare name: the first hit on this program's search path (its
// run path included); the name itself when only the loader's cache knows it.
QString located_library(const QString& name)
{
    if (name.contains(QLatin1Char('/')))
        return name;
    void* self = dlopen(nullptr, RTLD_LAZY);
    Dl_serinfo size {};
    if (!self || dlinfo(self, RTLD_DI_SERINFOSIZE, &size) != 0 || size.dls_size < sizeof(Dl_serinfo))
        return name;
    std::vector<std::max_align_t> buffer(size.dls_size / sizeof(std::max_align_t) + 1);
    auto* info = reinterpret_cast<Dl_serinfo*>(buffer.data());
    std::memcpy(info, &size, sizeof(size));
    if (dlinfo(self, RTLD_DI_SERINFO, info) != 0)
        return name;
    for (unsigned i = 0; i < info->dls_cnt; ++i) {
        const QString candidate = QDir(QFile::decodeName(info->dls_serpath[i].dls_name)).filePath(name);
        if (QFileInfo::exists(candidate))
            return candidate;
    }
    return name;
}

// dlopen maps a library's segments as its headers give them; a file cut short (a copy that
// stopped) then ends the process with SIGBUS on the first touch, so its headers are checked
// against its size first. Anything this does not understand is left to dlopen to refuse.
bool cut_short(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return false;
    const qint64 size = file.size();
    const QByteArray head = file.read(sizeof(Elf64_Ehdr));
    if (!head.startsWith(ELFMAG))
        return false;
    if (head.size() < qsizetype(sizeof(Elf64_Ehdr)))
        return true;
    Elf64_Ehdr header {};
    std::memcpy(&header, head.constData(), sizeof(header));
    if (header.e_ident[EI_CLASS] != ELFCLASS64 || header.e_phentsize != sizeof(Elf64_Phdr))
        return false;
    const auto beyond = [size](quint64 offset, quint64 length) {
        return offset > quint64(size) || length > quint64(size) - offset;
    };
    if (beyond(header.e_phoff, quint64(header.e_phnum) * sizeof(Elf64_Phdr))
        || (header.e_shoff != 0 && beyond(header.e_shoff, quint64(header.e_shnum) * header.e_shentsize)))
        return true;
    for (int i = 0; i < header.e_phnum; ++i) {
        Elf64_Phdr segment {};
        if (!file.seek(qint64(header.e_phoff) + i * qint64(sizeof(segment)))
            || file.read(reinterpret_cast<char*>(&segment), sizeof(segment)) != qint64(sizeof(segment)))
            return true;
        if (segment.p_type == PT_LOAD && beyond(segment.p_offset, segment.p_filesz))
            return true;
    }
    return false;
}

} // namespace

QString onnxruntime_default_library()
{
    return QStringLiteral("libonnxruntime.so.1");
}

const OrtApiBase* open_onnxruntime(const QString& library, QString& error)
{
    // Local: the runtime's symbols stay out of the program's lookups. Never closed: sessions,
    // its threads and its allocator live until the process ends.
    const QString file = located_library(library);
    if (cut_short(file)) {
        error = QStringLiteral("%1 is cut short").arg(file);
        return nullptr;
    }
    void* handle = dlopen(QFile::encodeName(file).constData(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        const char* reason = dlerror();
        error = QString::fromLocal8Bit(reason ? reason : "not loadable");
        return nullptr;
    }
    using GetApiBase = const OrtApiBase* (*)();
    const auto get_api_base = reinterpret_cast<GetApiBase>(dlsym(handle, "OrtGetApiBase"));
    const OrtApiBase* base = get_api_base ? get_api_base() : nullptr;
    if (!get_api_base)
        error = QStringLiteral("not ONNX Runtime: no OrtGetApiBase");
    else if (!base || !base->GetApi || !base->GetVersionString)
        error = QStringLiteral("OrtGetApiBase gave nothing");
    else if (!base->GetApi(ORT_API_VERSION))
        error = QStringLiteral("version %1 lacks API version %2")
                    .arg(QString::fromUtf8(base->GetVersionString()))
                    .arg(ORT_API_VERSION);
    else
        return base;
    dlclose(handle);
    return nullptr;
}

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
