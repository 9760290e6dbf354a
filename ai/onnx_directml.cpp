/*
 * Rewrites an ONNX graph so that its rank-five attention products become rank-three ones, and
 * keeps the result on disk under a name taken from the source's content. The source is read and
 * hashed first, and a copy already there ends the work. Otherwise the nodes are walked once, each
 * matching product is replaced in place by a short chain of nodes, and the number replaced must be
 * exact before anything is written. All chains share three constants added to the graph at the
 * end.
 */
#include "ai/onnx_directml.h"

#include "shell/runtime_paths.h"

#include <onnx/onnx_pb.h>

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryFile>

#include <fstream>

namespace tsm {

namespace {

// Tensor names that the replacement nodes refer to; the initializers added after the walk must
// bear the same names, or the inputs stay undefined.
const char* const SLICE_START = "zarvo_dml_slice_start";
const char* const SLICE_END = "zarvo_dml_slice_end";
const char* const MINUS_ONE = "zarvo_dml_minus_one";

bool is_attention_product(const onnx::NodeProto& node)
{
    if (node.op_type() != "MatMul" || node.input_size() != 2)
        return false;
    const std::string& name = node.name();
    if (name.find("/rttn/MatMul_") == std::string::npos)
        return false;
    // The text after the last underscore must be one whole number: "/rttn/MatMul_3" gives "3" and
    // matches, "/rttn/MatMul_13" gives "13" and does not.
    const std::string tail = name.substr(name.rfind('_') + 1);
    return tail == "2" || tail == "3" || tail == "4" || tail == "5";
}

// ONNX inputs are positional, so the order of the lists matters. An empty output list lets the
// caller add the outputs later.
onnx::NodeProto make_node(const std::string& op, std::initializer_list<std::string> inputs,
                          std::initializer_list<std::string> outputs, const std::string& name)
{
    onnx::NodeProto node;
    node.set_op_type(op);
    node.set_name(name);
    for (const std::string& input : inputs)
        node.add_input(input);
    for (const std::string& output : outputs)
        node.add_output(output);
    return node;
}

// The six nodes that replace the n-th product.
void append_flattened_product(google::protobuf::RepeatedPtrField<onnx::NodeProto>& nodes,
                              const onnx::NodeProto& product, int n)
{
    // The number keeps the names of one chain apart from those of the next; a graph may define a
    // tensor name only once.
    const std::string p = "zarvo_dml_" + std::to_string(n);
    // Only the right operand is folded. With a 5x5 matrix and an operand [2, 3, 4, 5, 6], the flat
    // shape is [-1, 5, 6], the folded operand and the product are [24, 5, 6], and the last node
    // restores [2, 3, 4, 5, 6]. That reuses the operand's own shape, so the matrix must be square.
    const std::string& matrix = product.input(0);
    const std::string& operand = product.input(1);
    *nodes.Add() = make_node("Shape", { operand }, { p + "_shape" }, p + "_shape_node");
    *nodes.Add() = make_node("Slice", { p + "_shape", SLICE_START, SLICE_END }, { p + "_last_two" }, p + "_slice_node");
    onnx::NodeProto concat = make_node("Concat", { MINUS_ONE, p + "_last_two" }, { p + "_flat_shape" }, p + "_concat_node");
    onnx::AttributeProto* axis = concat.add_attribute();
    axis->set_name("axis");
    axis->set_type(onnx::AttributeProto::INT);
    axis->set_i(0);
    *nodes.Add() = concat;
    *nodes.Add() = make_node("Reshape", { operand, p + "_flat_shape" }, { p + "_flat_input" }, p + "_flatten_node");
    *nodes.Add() = make_node("MatMul", { matrix, p + "_flat_input" }, { p + "_flat_output" }, p + "_matmul_node");
    onnx::NodeProto restore = make_node("Reshape", { p + "_flat_output", p + "_shape" }, {}, p + "_restore_node");
    // The last node takes over the product's output names, so the nodes that read them need no
    // change.
    for (const std::string& output : product.output())
        restore.add_output(output);
    *nodes.Add() = restore;
}

void add_int64_initializer(onnx::GraphProto& graph, const char* name, std::int64_t value)
{
    onnx::TensorProto* tensor = graph.add_initializer();
    tensor->set_name(name);
    tensor->set_data_type(onnx::TensorProto::INT64);
    // One dimension of length one, not a scalar: Slice takes its bounds as lists, and Concat joins
    // this with another one-dimensional tensor.
    tensor->add_dims(1);
    tensor->add_int64_data(value);
}

QByteArray read_all(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        throw std::runtime_error(QStringLiteral("Не удалось прочитать %1: %2").arg(path, file.errorString()).toStdString());
    return file.readAll();
}

} // namespace

UnsupportedLamaGraph::UnsupportedLamaGraph(int found)
    : std::runtime_error("unsupported_lama_graph:" + std::to_string(found)), found_(found)
{
}

QString directml_lama_model(const QString& source, const QString& cache_root)
{
    // Hash and graph come from the same bytes, so the digest in the name describes exactly what
    // was rewritten.
    const QByteArray bytes = read_all(source);
    const QString digest = QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex());
    const QString folder = QDir(cache_root.isEmpty() ? application_cache_path() : cache_root)
                               .filePath(QStringLiteral("models/inpaint/directml"));
    // The "-<16 hex>-v<n>" ending is the one graph_family ignores, so copies of a changed model
    // still count as one family.
    const QString target = QDir(folder).filePath(QStringLiteral("%1-%2-v%3.onnx")
                                                     .arg(QFileInfo(source).completeBaseName(), digest.left(16))
                                                     .arg(DIRECTML_REWRITE_VERSION));
    if (QFileInfo::exists(target))
        return target;

    onnx::ModelProto model;
    if (!model.ParseFromArray(bytes.constData(), int(bytes.size())))
        throw std::runtime_error(QStringLiteral("Модель %1 не читается").arg(source).toStdString());
    onnx::GraphProto& graph = *model.mutable_graph();
    // ONNX wants nodes in topological order, so each chain goes where its product stood instead of
    // at the end.
    google::protobuf::RepeatedPtrField<onnx::NodeProto> rewritten;
    int count = 0;
    for (const onnx::NodeProto& node : graph.node()) {
        if (is_attention_product(node))
            append_flattened_product(rewritten, node, ++count);
        else
            *rewritten.Add() = node;
    }
    if (count != _EXPECTED_MATMULS)
        throw UnsupportedLamaGraph(count);
    graph.mutable_node()->Swap(&rewritten);
    // Start 3 and end 5 cut the last two entries from a rank-five shape; -1 lets Reshape work out
    // the folded dimension.
    add_int64_initializer(graph, SLICE_START, 3);
    add_int64_initializer(graph, SLICE_END, 5);
    add_int64_initializer(graph, MINUS_ONE, -1);

    if (!QDir().mkpath(folder))
        throw std::runtime_error(QStringLiteral("Не удалось создать папку %1").arg(folder).toStdString());
    // Made in the target's folder so that the rename stays within one file system; on a failure
    // its destructor removes it.
    QTemporaryFile temporary(QDir(folder).filePath(QStringLiteral(".lama-dml-XXXXXX.onnx")));
    if (!temporary.open())
        throw std::runtime_error(QStringLiteral("Не удалось записать в %1: %2").arg(folder, temporary.errorString()).toStdString());
    const std::string serialized = model.SerializeAsString();
    if (temporary.write(serialized.data(), qint64(serialized.size())) != qint64(serialized.size()) || !temporary.flush())
        throw std::runtime_error(QStringLiteral("Не удалось записать %1: %2").arg(temporary.fileName(), temporary.errorString()).toStdString());
    temporary.close();
    // QFile::rename does not overwrite, so it fails when another process got there first. That is
    // success too, since the same name means the same source and rewrite version; only a target
    // still missing is an error.
    if (!QFileInfo::exists(target) && !QFile::rename(temporary.fileName(), target) && !QFileInfo::exists(target))
        throw std::runtime_error(QStringLiteral("Не удалось сохранить %1").arg(target).toStdString());
    return target;
}

} // namespace tsm
