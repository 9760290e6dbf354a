#pragma once

#include "ai/onnx_cache.h"

#include <QString>
#include <QStringList>

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

// ModelSession: the one wrapper through which every neural model of the program runs.
//
// It prefers DirectML on Windows (unless the caller asks for the CPU), serialises the DirectML
// runs of one process, and after a failed GPU run switches that model to the CPU for good, within
// the same call. On Linux DirectML does not exist and every session runs on the CPU; the GPU
// branch is still reachable through an explicit SessionPlatform, which the tests use.
//
// Thread contract: a ModelSession may be run from several threads at once. CPU runs take no lock
// (the runtime accepts concurrent runs); GPU runs take the process-wide DirectML lock, then the
// instance lock.
namespace tsm {

// A model file that cannot be used: missing, damaged, or with tensors of other shapes than the
// caller needs. The message names the file.
class ModelError : public std::runtime_error {
public:
    explicit ModelError(const QString& message);
};

// A float32 tensor: its shape and its values in row-major order.
struct Tensor {
    std::vector<std::int64_t> shape;
    std::vector<float> data;
};

// One input or output of a session; -1 (or a name) stands for a free dimension.
struct TensorInfo {
    std::string name;
    std::vector<std::int64_t> shape;
    ONNXTensorElementDataType type = ONNX_TENSOR_ELEMENT_DATA_TYPE_UNDEFINED;
};

// Whether the GPU provider exists here, and how sessions reach it.
struct SessionPlatform {
    bool gpu_available = false;
    std::string gpu_provider = DML_PROVIDER;
    GraphCachePlatform cache;
};
const SessionPlatform& current_session_platform();

// True only on Windows with a runtime that offers DirectML. Creates no session.
bool directml_available();

class ModelSession {
public:
    // Fails (ModelError naming the file) only when the CPU session cannot be created.
    ModelSession(QString model, SessionOptions options, bool prefer_gpu = true, QString cpu_model = {},
                 const SessionPlatform& platform = current_session_platform());
    ModelSession(const ModelSession&) = delete;
    ModelSession& operator=(const ModelSession&) = delete;

    std::vector<TensorInfo> get_inputs() const;
    std::vector<TensorInfo> get_outputs() const;
    // The providers of the active session, the one in use first.
    QStringList get_providers() const;
    const QString& model_path() const { return model_; }

    // The named outputs (all when empty), in that order. A failed GPU run is repeated on the CPU;
    // a failed CPU run throws ModelError naming the model.
    std::vector<Tensor> run(const std::vector<std::string>& outputs, const std::map<std::string, Tensor>& feeds);

    // True while the active session runs on the GPU; once false, never true again.
    std::atomic<bool> gpu { false };

private:
    std::shared_ptr<Ort::Session> active() const;
    std::vector<Tensor> run_session(Ort::Session& session, const std::vector<std::string>& outputs,
                                    const std::map<std::string, Tensor>& feeds) const;

    QString model_;
    SessionOptions options_;
    QString cpu_model_;
    SessionPlatform platform_;
    std::mutex instance_lock_;
    mutable std::mutex session_mutex_;  // guards only the pointer below, never a run
    std::shared_ptr<Ort::Session> session_;
    QStringList providers_;
};

// Checks a session's first input against the expected shape (-1: any size) and the number of
// outputs; throws ModelError naming the file and both shapes otherwise.
void expect_input_shape(const ModelSession& session, const std::vector<std::int64_t>& shape);
void expect_output_count(const ModelSession& session, size_t at_least);
// "[1, 3, 640, 640]"; free dimensions read "?".
QString shape_text(const std::vector<std::int64_t>& shape);

} // namespace tsm
