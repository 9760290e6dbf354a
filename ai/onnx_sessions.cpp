/*
 * Opens a model in ONNX Runtime, on the GPU provider where the platform offers it, and runs it on
 * float tensors. A GPU failure, at opening or during a run, moves the object to the CPU model for
 * the rest of its life. The current session and its provider list change together under
 * session_mutex_, and callers take a shared pointer to the session, so a switch cannot destroy one
 * in use. GPU runs also hold a process-wide lock, while CPU runs hold none. The free functions at
 * the end check a model's inputs and outputs against what a caller expects.
 */
#include "ai/onnx_sessions.h"

#include <QFileInfo>

namespace tsm {

namespace {

// Every DirectML run of the process goes through this one lock.
std::mutex& directml_run_lock()
{
    static std::mutex lock;
    return lock;
}

QString ort_message(const std::exception& error)
{
    return QString::fromUtf8(error.what());
}

std::vector<TensorInfo> describe(Ort::Session& session, bool inputs)
{
    Ort::AllocatorWithDefaultOptions allocator;
    const size_t count = inputs ? session.GetInputCount() : session.GetOutputCount();
    std::vector<TensorInfo> infos;
    for (size_t i = 0; i < count; ++i) {
        TensorInfo info;
        info.name = (inputs ? session.GetInputNameAllocated(i, allocator) : session.GetOutputNameAllocated(i, allocator))
                        .get();
        // The tensor view below borrows from this object, so it needs a name and must outlive the
        // view.
        const Ort::TypeInfo type = inputs ? session.GetInputTypeInfo(i) : session.GetOutputTypeInfo(i);
        // Inputs or outputs that are not tensors keep the default shape and type but still get an
        // entry, so positions match the model's.
        if (type.GetONNXType() == ONNX_TYPE_TENSOR) {
            const auto tensor = type.GetTensorTypeAndShapeInfo();
            info.shape = tensor.GetShape();
            info.type = tensor.GetElementType();
        }
        infos.push_back(std::move(info));
    }
    return infos;
}

} // namespace

ModelError::ModelError(const QString& message) : std::runtime_error(message.toStdString()) { }

const SessionPlatform& current_session_platform()
{
    static const SessionPlatform platform = [] {
        SessionPlatform made;
        made.cache = current_graph_cache_platform();
        made.gpu_available = directml_available();
        return made;
    }();
    return platform;
}

bool directml_available()
{
    // DirectML is a Windows provider; the runtime of the other systems never lists it.
#ifdef _WIN32
    if (!onnxruntime_problem().isEmpty())
        return false;
    // This calls into the runtime, whose API is bound by hand, so the check above must have loaded
    // it first.
    for (const std::string& provider : Ort::GetAvailableProviders())
        if (provider == DML_PROVIDER)
            return true;
#endif
    return false;
}

ModelSession::ModelSession(QString model, SessionOptions options, bool prefer_gpu, QString cpu_model,
                           const SessionPlatform& platform)
    : model_(std::move(model))
    , options_(std::move(options))
    , cpu_model_(cpu_model.isEmpty() ? model_ : std::move(cpu_model))
    , platform_(platform)
{
    // No runtime, no session: said like a missing model, never a crash on the first call into it.
    if (const QString problem = onnxruntime_problem(); !problem.isEmpty())
        throw ModelError(problem);
    if (prefer_gpu && platform_.gpu_available) {
        // DirectML needs memory pattern off and sequential execution. Both stay set in the shared
        // options, so a CPU session opened after a failed GPU attempt gets them too.
        options_->memory_pattern = false;
        options_->sequential_execution = true;
        try {
            session_ = std::make_shared<Ort::Session>(
                create_session(model_, *options_, platform_.gpu_provider, platform_.cache));
            providers_ = provider_list(platform_.gpu_provider);
            gpu = true;
            return;
        } catch (const std::exception&) {
            // No GPU session: the CPU one below serves.
        }
    }
    // Reached only without a GPU session; when one opens, the CPU model is not looked at until a
    // run falls back to it.
    if (!QFileInfo(cpu_model_).isFile())
        throw ModelError(QStringLiteral("Нет файла модели %1").arg(cpu_model_));
    try {
        session_ = std::make_shared<Ort::Session>(create_session(cpu_model_, *options_, CPU_PROVIDER, platform_.cache));
    } catch (const Ort::Exception& error) {
        throw ModelError(QStringLiteral("Модель %1 не читается: %2").arg(cpu_model_, ort_message(error)));
    }
    providers_ = provider_list(CPU_PROVIDER);
}

// The returned pointer keeps the session alive for the caller even if a run replaces session_
// meanwhile.
std::shared_ptr<Ort::Session> ModelSession::active() const
{
    std::lock_guard lock(session_mutex_);
    return session_;
}

std::vector<TensorInfo> ModelSession::get_inputs() const
{
    return describe(*active(), true);
}

std::vector<TensorInfo> ModelSession::get_outputs() const
{
    return describe(*active(), false);
}

QStringList ModelSession::get_providers() const
{
    std::lock_guard lock(session_mutex_);
    return providers_;
}

std::vector<Tensor> ModelSession::run(const std::vector<std::string>& outputs,
                                      const std::map<std::string, Tensor>& feeds)
{
    // Checked before locking so that CPU sessions never wait for the process-wide lock.
    if (gpu) {
        std::scoped_lock locks(directml_run_lock(), instance_lock_);
        // Asked again because another thread may have switched this object to the CPU while this
        // one waited.
        if (gpu) {
            try {
                return run_session(*active(), outputs, feeds);
            } catch (const std::exception&) {
                // Repeated on the CPU below, for this call and every later one.
            }
            // Opened with both locks still held, so threads waiting to run find the switch done
            // and do not open a second CPU session.
            auto cpu = std::make_shared<Ort::Session>(create_session(cpu_model_, *options_, CPU_PROVIDER, platform_.cache));
            {
                std::lock_guard lock(session_mutex_);
                session_ = std::move(cpu);
                providers_ = provider_list(CPU_PROVIDER);
            }
            // Cleared only after the swap: a thread that skips the GPU branch must find the CPU
            // session in active().
            gpu = false;
            // Drops the cached optimised graph, so the next GPU opening starts from the model
            // itself.
            invalidate_cache(model_, platform_.gpu_provider, platform_.cache);
        }
    }
    // The GPU locks are released by now; the runtime allows concurrent runs of one CPU session.
    try {
        return run_session(*active(), outputs, feeds);
    } catch (const Ort::Exception& error) {
        throw ModelError(QStringLiteral("Модель %1 не выполнилась: %2").arg(cpu_model_, ort_message(error)));
    }
}

std::vector<Tensor> ModelSession::run_session(Ort::Session& session, const std::vector<std::string>& outputs,
                                              const std::map<std::string, Tensor>& feeds) const
{
    const Ort::MemoryInfo memory = Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault);
    std::vector<const char*> input_names;
    std::vector<Ort::Value> input_values;
    for (const auto& [name, tensor] : feeds) {
        // Starts at 1, so an empty shape means one scalar value; [1, 3, 4, 4] asks for 48. A
        // negative dimension counts as 0, so it passes only with no data.
        size_t expected = 1;
        for (const std::int64_t dim : tensor.shape)
            expected *= size_t(std::max<std::int64_t>(dim, 0));
        if (expected != tensor.data.size())
            throw Ort::Exception("tensor " + name + " holds the wrong number of values", ORT_INVALID_ARGUMENT);
        input_names.push_back(name.c_str());
        // The value wraps the caller's buffer without copying it, so feeds must stay unchanged
        // until the run ends. The cast only satisfies the signature.
        input_values.push_back(Ort::Value::CreateTensor<float>(memory, const_cast<float*>(tensor.data.data()),
                                                               tensor.data.size(), tensor.shape.data(),
                                                               tensor.shape.size()));
    }
    // An empty request means every output, in the model's order.
    std::vector<std::string> wanted = outputs;
    if (wanted.empty())
        for (const TensorInfo& info : describe(session, false))
            wanted.push_back(info.name);
    // Collected in a second loop because growing `wanted` may move its strings and leave earlier
    // pointers dangling.
    std::vector<const char*> output_names;
    for (const std::string& name : wanted)
        output_names.push_back(name.c_str());

    std::vector<Ort::Value> values = session.Run(Ort::RunOptions { nullptr }, input_names.data(),
                                                 input_values.data(), input_values.size(), output_names.data(),
                                                 output_names.size());
    std::vector<Tensor> results;
    for (Ort::Value& value : values) {
        if (!value.IsTensor())
            throw Ort::Exception("an output is not a tensor", ORT_INVALID_ARGUMENT);
        const auto info = value.GetTensorTypeAndShapeInfo();
        // Must come before the data is read as float, since GetTensorData does not check the
        // element type.
        if (info.GetElementType() != ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT)
            throw Ort::Exception("an output is not float32", ORT_INVALID_ARGUMENT);
        Tensor tensor;
        tensor.shape = info.GetShape();
        const float* data = value.GetTensorData<float>();
        // Copied out because the runtime's buffer goes away with `values`.
        tensor.data.assign(data, data + info.GetElementCount());
        results.push_back(std::move(tensor));
    }
    return results;
}

// Dimensions without a fixed size show as "?": [-1, 3, 512, 512] gives "[?, 3, 512, 512]".
QString shape_text(const std::vector<std::int64_t>& shape)
{
    QStringList parts;
    for (const std::int64_t dim : shape)
        parts.append(dim < 0 ? QStringLiteral("?") : QString::number(dim));
    return QLatin1Char('[') + parts.join(QStringLiteral(", ")) + QLatin1Char(']');
}

// Looks at the first input only, which must be float32 and of the same rank. A negative dimension
// on either side fits any size: {1, 3, -1, -1} accepts [-1, 3, 512, 512] but not [1, 4, 512, 512].
void expect_input_shape(const ModelSession& session, const std::vector<std::int64_t>& shape)
{
    const std::vector<TensorInfo> inputs = session.get_inputs();
    const std::vector<std::int64_t> found = inputs.empty() ? std::vector<std::int64_t>() : inputs.front().shape;
    bool matches = !inputs.empty() && inputs.front().type == ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT
        && found.size() == shape.size();
    // Testing `matches` first keeps found[i] in range, as it is already false when the ranks
    // differ.
    for (size_t i = 0; matches && i < shape.size(); ++i)
        matches = shape[i] < 0 || found[i] < 0 || found[i] == shape[i];
    if (!matches)
        throw ModelError(QStringLiteral("Модель %1 имеет вход %2 вместо %3")
                             .arg(session.model_path(), shape_text(found), shape_text(shape)));
}

// Extra outputs are accepted; only too few throw.
void expect_output_count(const ModelSession& session, size_t at_least)
{
    const size_t found = session.get_outputs().size();
    if (found < at_least)
        throw ModelError(QStringLiteral("Модель %1 даёт %2 выходов вместо %3")
                             .arg(session.model_path())
                             .arg(found)
                             .arg(at_least));
}

} // namespace tsm
