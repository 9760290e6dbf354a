/*
 * Opens ONNX models as runtime sessions and keeps their optimised graphs on disk, so that a later
 * start can skip the optimisation. create_session asks optimized_graph_path for a file name
 * derived from the model's contents, the runtime, the provider and the machine; it opens that file
 * if present, or else builds the session from the model and stores the graph. Trouble with the
 * cache leads back to a plain session. The runtime library is loaded at first need by
 * loaded_runtime, and require_onnxruntime has to succeed before any Ort object is made.
 */
#include "ai/onnx_cache.h"

#include "shell/i18n.h"

#include <QCryptographicHash>
#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QTemporaryFile>

#include <mutex>

namespace tsm {

namespace {

QString sha256_hex(const QByteArray& bytes)
{
    return QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex());
}

// Feeds the file to the hash as a stream, so a large model is not held in memory. Gives nothing
// when the file cannot be opened or read.
std::optional<QString> file_sha256_hex(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return std::nullopt;
    QCryptographicHash hash(QCryptographicHash::Sha256);
    if (!hash.addData(&file))
        return std::nullopt;
    return QString::fromLatin1(hash.result().toHex());
}

// A JSON string with every character outside printable ASCII escaped, as the key's text demands.
QString json_string(const QString& text)
{
    QString out = QStringLiteral("\"");
    for (const QChar c : text) {
        const ushort u = c.unicode();
        if (u == '"' || u == '\\')
            out += QLatin1Char('\\') + c;
        else if (u == '\n')
            out += QStringLiteral("\\n");
        else if (u == '\r')
            out += QStringLiteral("\\r");
        else if (u == '\t')
            out += QStringLiteral("\\t");
        else if (u < 0x20 || u > 0x7e)
            out += QStringLiteral("\\u%1").arg(u, 4, 16, QLatin1Char('0'));
        else
            out += c;
    }
    return out + QLatin1Char('"');
}

QString cache_folder(const GraphCachePlatform& platform)
{
    return QDir(platform.cache_root).filePath(QStringLiteral("onnx/optimized"));
}

std::basic_string<ORTCHAR_T> ort_path(const QString& path)
{
    return QFile::encodeName(path).toStdString();
}

Ort::Session plain_session(const QString& model_path, const SessionSettings& options, const std::string& provider,
                           const GraphCachePlatform& platform)
{
    return Ort::Session(ort_environment(), ort_path(model_path).c_str(),
                        detail::runtime_options(options, provider, platform));
}

// Removes the other graphs of this family and provider once a new one is in place.
void remove_stale_graphs(const QString& cache_path, const QString& family, const std::string& provider)
{
    const QFileInfo target(cache_path);
    // The prefix must match the start of the names made in optimized_graph_path. The trailing dash
    // ends the provider's name, so a provider whose name merely begins the same way is left alone.
    const QString prefix = family + QLatin1Char('-') + QString::fromStdString(provider) + QLatin1Char('-');
    const QDir folder = target.dir();
    for (const QString& name : folder.entryList({ prefix + QStringLiteral("*.onnx") }, QDir::Files))
        if (name != target.fileName())
            QFile::remove(folder.filePath(name));
}

// Either base is set and problem is empty, or base is null and problem holds the text for the
// user.
struct LoadedRuntime {
    const OrtApiBase* base = nullptr;
    QString problem;
};

const LoadedRuntime& loaded_runtime()
{
    // A static local, so loading is tried once per process even with several threads calling, and
    // a failure stays until the program restarts.
    static const LoadedRuntime runtime = [] {
        LoadedRuntime made;
        const QString library = onnxruntime_library();
        QString error;
        made.base = detail::open_onnxruntime(library, error);
        if (made.base) {
            // The C++ wrappers call through this table, so it has to be set before the first Ort
            // object exists.
            Ort::InitApi(made.base->GetApi(ORT_API_VERSION));
            return made;
        }
        made.problem = gettext("AI-анализ недоступен: не удалось загрузить библиотеку ONNX Runtime {path}")
                           .replace(QStringLiteral("{path}"), library);
        qWarning().noquote() << "ONNX Runtime did not load from" << library + QStringLiteral(":") << error;
        return made;
    }();
    return runtime;
}

} // namespace

OnnxRuntimeUnavailable::OnnxRuntimeUnavailable(const QString& message) : std::runtime_error(message.toStdString()) { }

QString onnxruntime_library()
{
    // An empty variable counts as unset. A change made after the library was first loaded has no
    // effect on the loaded one.
    const QString chosen = qEnvironmentVariable("TESMARO_ONNXRUNTIME");
    return chosen.isEmpty() ? detail::onnxruntime_default_library() : chosen;
}

QString onnxruntime_problem()
{
    return loaded_runtime().problem;
}

void require_onnxruntime()
{
    if (const LoadedRuntime& runtime = loaded_runtime(); !runtime.base)
        throw OnnxRuntimeUnavailable(runtime.problem);
}

Ort::Env& ort_environment()
{
    // Must stand before the static: building Env already calls into the runtime. When this throws,
    // env is not constructed and a later call starts here again.
    require_onnxruntime();
    static Ort::Env env(ORT_LOGGING_LEVEL_ERROR, "tsmaro");
    return env;
}

QString onnxruntime_version()
{
    // Not Ort::GetVersionString: it calls the library's entry point by name, which would link it.
    require_onnxruntime();
    return QString::fromUtf8(loaded_runtime().base->GetVersionString());
}

const GraphCachePlatform& current_graph_cache_platform()
{
    static const GraphCachePlatform platform = detail::make_graph_cache_platform();
    return platform;
}

// Identifies a model by its folder name and file name, whatever its contents, so that graphs of
// its earlier contents can be found and removed. A copy named det-0123456789abcdef-v2.onnx counts
// as det.onnx of the same folder, and letter case makes no difference.
QString graph_family(const QString& model_path)
{
    static const QRegularExpression copy_suffix(QStringLiteral("-[0-9a-f]{16}-v[0-9]+$"));
    const QFileInfo info(model_path);
    QString stem = info.completeBaseName();
    stem.remove(copy_suffix);
    const QString text = (info.dir().dirName() + QLatin1Char('/') + stem).toCaseFolded();
    return sha256_hex(text.toUtf8()).left(12);
}

QString graph_cache_key(const QString& model_sha256_hex, const QString& runtime_version, const QString& provider,
                        const QString& device, const QString& architecture, const QString& os_version)
{
    // Quoting keeps the fields apart: "ab", "c" and "a", "bc" give different texts and so
    // different keys. The strings go in with one arg call, so a %3 inside a value is not taken for
    // a placeholder.
    const QString json = QStringLiteral("[%1,%2,%3,%4,%5,%6,%7]")
                             .arg(GRAPH_CACHE_FORMAT)
                             .arg(json_string(model_sha256_hex), json_string(runtime_version), json_string(provider),
                                  json_string(device), json_string(architecture), json_string(os_version));
    return sha256_hex(json.toUtf8()).left(20);
}

// Nothing as the result means that this model is to run without a cache.
std::optional<QString> optimized_graph_path(const QString& model_path, const std::string& provider,
                                            const QString& runtime_version, const GraphCachePlatform& platform)
{
    if (!platform.supported || platform.cache_root.isEmpty())
        return std::nullopt;
    QString device = platform.processor;
    // For this provider the driver takes the processor's place in the key. Without a driver
    // identity a graph made for another driver could not be told apart, so there is no caching.
    if (provider == DML_PROVIDER) {
        device = platform.driver_identity ? platform.driver_identity() : QString();
        if (device.isEmpty())
            return std::nullopt;
    }
    // The whole model is hashed at each call, so replacing the file under the same path leads to a
    // new graph.
    const auto digest = file_sha256_hex(model_path);
    if (!digest)
        return std::nullopt;
    const QString provider_name = QString::fromStdString(provider);
    const QString key = graph_cache_key(*digest, runtime_version, provider_name, device, platform.architecture,
                                        platform.os_version);
    const QString name = graph_family(model_path) + QLatin1Char('-') + provider_name + QLatin1Char('-') + key
        + QStringLiteral(".onnx");
    return QDir(cache_folder(platform)).filePath(name);
}

QStringList provider_list(const std::string& provider)
{
    if (provider == CPU_PROVIDER)
        return { QString::fromLatin1(CPU_PROVIDER) };
    return { QString::fromStdString(provider), QString::fromLatin1(CPU_PROVIDER) };
}

// Changes options while it works and puts the level and output path back, so two threads must not
// pass the same object at once.
Ort::Session create_session(const QString& model_path, SessionSettings& options, const std::string& provider,
                            const GraphCachePlatform& platform)
{
    require_onnxruntime();
    std::optional<QString> cache_path;
    try {
        cache_path = optimized_graph_path(model_path, provider, onnxruntime_version(), platform);
    } catch (const std::exception&) {
        // An error while working out the name costs just the cache. A missing runtime has already
        // been reported by the check above.
        cache_path.reset();
    }
    if (!cache_path)
        return plain_session(model_path, options, provider, platform);

    if (QFileInfo::exists(*cache_path)) {
        const GraphOptimizationLevel level = options.graph_optimization_level;
        // The stored graph is already optimised, so optimising it again would waste the time the
        // cache saves.
        options.graph_optimization_level = ORT_DISABLE_ALL;
        try {
            Ort::Session cached = plain_session(*cache_path, options, provider, platform);
            options.graph_optimization_level = level;
            return cached;
        } catch (const Ort::Exception&) {
            // A graph that does not open is deleted, and the code below rebuilds it from the model
            // with the caller's own level.
            options.graph_optimization_level = level;
            QFile::remove(*cache_path);
        }
    }

    const QString family = graph_family(model_path);
    if (!QDir().mkpath(QFileInfo(*cache_path).absolutePath()))
        return plain_session(model_path, options, provider, platform);
    // Created in the cache folder itself, so the rename below stays on one file system and other
    // processes do not see a half-written graph under the final name.
    QTemporaryFile temporary(QFileInfo(*cache_path).dir().filePath(QStringLiteral(".onnx-opt-XXXXXX.onnx")));
    if (!temporary.open())
        return plain_session(model_path, options, provider, platform);
    // Closing keeps the file and its name, which lets the runtime write to it; the object's
    // destructor removes whatever is still there under that name.
    temporary.close();

    // Covers exits by exceptions that the catch below does not take; otherwise a later session
    // made with these options would write to a temporary file that is gone.
    struct ClearOutputPath {
        SessionSettings& options;
        ~ClearOutputPath() { options.optimized_model_path.clear(); }
    } clear_output_path { options };
    options.optimized_model_path = temporary.fileName();
    std::optional<Ort::Session> session;
    try {
        session.emplace(plain_session(model_path, options, provider, platform));
    } catch (const Ort::Exception&) {
        options.optimized_model_path.clear();
        // The failure may have come from writing the graph, so the model gets one more try without
        // it. If the model itself is at fault, this call throws to the caller.
        return plain_session(model_path, options, provider, platform);
    }
    options.optimized_model_path.clear();
    if (QFileInfo(temporary.fileName()).size() > 0) {
        // The static rename leaves `temporary` with its old name. The object's own rename would
        // make it follow the file, and its destructor would then delete the new graph.
        if (!QFileInfo::exists(*cache_path))
            QFile::rename(temporary.fileName(), *cache_path);
        remove_stale_graphs(*cache_path, family, provider);
    }
    return std::move(*session);
}

// Removes the graph for the model's present contents, since the name is worked out from the file
// as it is now.
void invalidate_cache(const QString& model_path, const std::string& provider, const GraphCachePlatform& platform)
{
    try {
        if (const auto path = optimized_graph_path(model_path, provider, onnxruntime_version(), platform))
            QFile::remove(*path);
    } catch (const std::exception&) {
        // Never fails: a graph left behind is rebuilt when it no longer opens.
    }
}

namespace detail {

Ort::SessionOptions runtime_options(const SessionSettings& settings, const std::string& provider,
                                    const GraphCachePlatform& platform)
{
    require_onnxruntime();
    Ort::SessionOptions options;
    options.SetGraphOptimizationLevel(settings.graph_optimization_level);
    options.SetDeterministicCompute(settings.deterministic_compute);
    // A count of 0 or less leaves the choice to the runtime.
    if (settings.intra_op_threads > 0)
        options.SetIntraOpNumThreads(settings.intra_op_threads);
    if (settings.inter_op_threads > 0)
        options.SetInterOpNumThreads(settings.inter_op_threads);
    if (!settings.memory_pattern)
        options.DisableMemPattern();
    if (settings.sequential_execution)
        options.SetExecutionMode(ORT_SEQUENTIAL);
    if (!settings.optimized_model_path.isEmpty())
        options.SetOptimizedModelFilePath(ort_path(settings.optimized_model_path).c_str());
    // The CPU provider is built into the runtime and needs no registration. Others need the
    // platform's hook; without it the error has the type that create_session already handles for a
    // failed session.
    if (provider != CPU_PROVIDER) {
        if (!platform.append_provider)
            throw Ort::Exception(provider + " is not available", ORT_NOT_IMPLEMENTED);
        platform.append_provider(options, provider);
    }
    return options;
}

} // namespace detail

} // namespace tsm
