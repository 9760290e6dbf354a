#pragma once

#include <QString>
#include <QStringList>

#include <onnxruntime_cxx_api.h>

#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

// Opening ONNX Runtime sessions, with a per-user cache of the graphs the runtime optimised.
//
// Graph optimisation (DirectML above all) is slow and worker processes start often, so on Windows
// a session opens from an already optimised copy kept under the application cache, keyed by the
// model bytes, runtime version, provider, device, driver, architecture and system. Elsewhere no
// cache exists and every session opens plainly from the model. The platform's part is one small
// record (GraphCachePlatform), so the cache's own logic is built and tested everywhere.
//
// Thread contract: every function is safe from any thread and from several processes at once
// (each writer uses its own temporary file and moves it onto the target in one rename). The
// settings object passed to create_session belongs to the caller; do not change it from another
// thread while a session is being opened with it.
namespace tsm {

inline constexpr const char* DML_PROVIDER = "DmlExecutionProvider";
inline constexpr const char* CPU_PROVIDER = "CPUExecutionProvider";
inline constexpr int GRAPH_CACHE_FORMAT = 1;

// The session options a caller owns and shares with the layer, which changes some of them (the
// optimisation level and output path while it opens a session; memory pattern and execution mode
// before a DirectML session).
struct SessionSettings {
    GraphOptimizationLevel graph_optimization_level = ORT_ENABLE_ALL;
    bool deterministic_compute = false;
    int intra_op_threads = 0;  // 0: the runtime's default
    int inter_op_threads = 0;
    bool memory_pattern = true;
    bool sequential_execution = false;
    QString optimized_model_path;  // where the runtime writes its optimised graph; empty: nowhere
};
using SessionOptions = std::shared_ptr<SessionSettings>;

// What the cache needs to know of the machine. On Windows the cache is on; the device texts name
// the processor and, for DirectML, the video drivers.
struct GraphCachePlatform {
    bool supported = false;
    QString cache_root;  // the application cache root; the cache lies in "onnx/optimized" below it
    QString processor;
    QString architecture;
    QString os_version;
    // The video drivers' identity text, asked at most once per process; empty when unknown.
    std::function<QString()> driver_identity;
    // Adds a provider other than the CPU to the options; throws when the runtime lacks it.
    std::function<void(Ort::SessionOptions&, const std::string& provider)> append_provider;
};

// This machine's platform record (made once per process).
const GraphCachePlatform& current_graph_cache_platform();

// The runtime is loaded with the first session of a process, not with the program: most starts
// never run a model, and a missing or broken runtime then costs the analysis alone. The C++ API
// is bound by hand (ORT_API_MANUAL_INIT), so nothing links the library.
//
// The library: the file TESMARO_ONNXRUNTIME names when it is set, else the runtime's own name
// found on the program's library path.
QString onnxruntime_library();
// Why the runtime cannot be used in this process; empty once it is loaded. The first call loads
// it; the answer stands for the life of the process.
QString onnxruntime_problem();
// The runtime cannot be used; the message says which library and why.
class OnnxRuntimeUnavailable : public std::runtime_error {
public:
    explicit OnnxRuntimeUnavailable(const QString& message);
};
// Loads the runtime; throws OnnxRuntimeUnavailable when it cannot.
void require_onnxruntime();

// The runtime's one environment of this process. Both load the runtime first.
Ort::Env& ort_environment();
QString onnxruntime_version();

// Cache naming: the family groups successive copies of one model (a trailing "-<16 hex>-v<n>"
// of the stem is ignored); the key covers everything that makes an optimised graph differ.
QString graph_family(const QString& model_path);
QString graph_cache_key(const QString& model_sha256_hex, const QString& runtime_version, const QString& provider,
                        const QString& device, const QString& architecture, const QString& os_version);
// The cached graph of (model, provider, runtime version): none where the platform has no cache,
// and none for DirectML while the driver identity is unknown. Reads the whole model to hash it.
std::optional<QString> optimized_graph_path(const QString& model_path, const std::string& provider,
                                            const QString& runtime_version, const GraphCachePlatform& platform);

// [provider, CPU] for another provider, [CPU] for the CPU.
QStringList provider_list(const std::string& provider);

// A session of the model for the provider, from the optimised-graph cache where it can. Leaves the
// options' optimisation level and output path as it found them (the output path empty). The
// runtime's failure to open even the plain model propagates.
Ort::Session create_session(const QString& model_path, SessionSettings& options, const std::string& provider,
                            const GraphCachePlatform& platform = current_graph_cache_platform());
// Deletes the cached graph of that model and provider for this runtime, device and system. Never
// fails.
void invalidate_cache(const QString& model_path, const std::string& provider,
                      const GraphCachePlatform& platform = current_graph_cache_platform());

namespace detail {
// The runtime's options made from our settings, with the providers appended.
Ort::SessionOptions runtime_options(const SessionSettings& settings, const std::string& provider,
                                    const GraphCachePlatform& platform);
// The platform's part (onnx_cache_linux.cpp, ...).
GraphCachePlatform make_graph_cache_platform();
// Opens the runtime library and asks it for the API these headers were written for. Null, with
// the reason in `error`, when the file is missing, no library, not the runtime or too old for it.
// The library stays loaded.
const OrtApiBase* open_onnxruntime(const QString& library, QString& error);
// The runtime's own file name, looked up on the library path.
QString onnxruntime_default_library();
} // namespace detail

} // namespace tsm
