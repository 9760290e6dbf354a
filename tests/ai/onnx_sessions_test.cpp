#include "ai/onnx_directml.h"
#include "ai/onnx_sessions.h"
#include "shell/runtime_paths.h"
#include "tests/ai/ai_test_support.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <gtest/gtest.h>

namespace tsm {
namespace {

const auto* isolated = ::testing::AddGlobalTestEnvironment(new test::IsolatedHome(QStringLiteral("onnx-sessions")));

QString clip_model()
{
    return test::standin(QStringLiteral("clip/patch32_v1.onnx"));
}

// The value count must fill the shape, 150528 floats for each picture, because a session refuses a
// feed that does not.
Tensor grey_batch(int n)
{
    return Tensor { { n, 3, 224, 224 }, std::vector<float>(size_t(n) * 3 * 224 * 224, 0.25f) };
}

std::map<std::string, Tensor> clip_feeds(int n = 1)
{
    return { { "pixel_values", grey_batch(n) } };
}

// A cache that is switched on, as on Windows, in a folder of the test.
GraphCachePlatform cache_on(const QString& root)
{
    // Starts from the real platform, so fields not replaced here keep their values. Processor,
    // architecture and system version enter the cache key; fixed texts make it independent of the
    // machine that runs the test.
    GraphCachePlatform platform = current_graph_cache_platform();
    platform.supported = true;
    platform.cache_root = root;
    platform.processor = QStringLiteral("Test CPU");
    platform.architecture = QStringLiteral("x86_64");
    platform.os_version = QStringLiteral("Test OS 1");
    return platform;
}

QStringList cached_graphs(const QString& root)
{
    // Hidden files are listed too, so that a temporary file with a leading dot would be noticed. A
    // folder that does not exist gives an empty list.
    return QDir(QDir(root).filePath(QStringLiteral("onnx/optimized"))).entryList(QDir::Files | QDir::Hidden);
}

QByteArray sha256_of(const QString& path)
{
    QFile file(path);
    // A failed open marks the test as failed but does not stop it; the digest is then that of no
    // data.
    EXPECT_TRUE(file.open(QIODevice::ReadOnly));
    return QCryptographicHash::hash(file.readAll(), QCryptographicHash::Sha256);
}

// First in this file: the process has not run a model yet.
TEST(OnnxRuntimeLoadTest, TheRuntimeLoadsWithTheFirstSessionOnly)
{
    // Once mapped, the library stays visible to later tests in this process, so running the tests
    // in shuffled order would break this check.
    EXPECT_FALSE(test::onnxruntime_mapped()) << "the program links the runtime";
    EXPECT_FALSE(directml_available());
    // Asked again after directml_available(), since that query must not load the runtime either.
    EXPECT_FALSE(test::onnxruntime_mapped());
    ModelSession session(clip_model(), std::make_shared<SessionSettings>());
    EXPECT_TRUE(test::onnxruntime_mapped());
    EXPECT_TRUE(onnxruntime_problem().isEmpty());
    EXPECT_TRUE(onnxruntime_version().startsWith(QStringLiteral("1."))) << onnxruntime_version().toStdString();
}

TEST(OnnxRuntimeLoadTest, OnlyAUsableRuntimeIsTaken)
{
    QTemporaryDir dir;
    const QString noise = dir.filePath(QStringLiteral("libonnxruntime.so.1"));
    test::write_file(noise, QByteArray(4096, '\x7f'));
    // Cut short, as a copy that stopped: mapped as it is, it would end the process with SIGBUS.
    QFile real(QFileInfo(QStringLiteral(TSM_ORT_LIBRARY)).canonicalFilePath());
    ASSERT_TRUE(real.open(QIODevice::ReadOnly));
    const QByteArray whole = real.readAll();
    const QString truncated = dir.filePath(QStringLiteral("truncated.so"));
    // Three quarters of the file keep the header at its start intact, so the damage shows only
    // when the file's length is taken into account.
    test::write_file(truncated, whole.left(whole.size() * 3 / 4));
    const QString header_only = dir.filePath(QStringLiteral("header-only.so"));
    // An ELF header takes 52 or 64 bytes, so at 40 bytes even the header is incomplete.
    test::write_file(header_only, whole.left(40));
    const struct {
        QString library;
        bool usable;
    } cases[] = {
        { dir.filePath(QStringLiteral("missing/libonnxruntime.so.1")), false },
        { noise, false },
        { truncated, false },
        { header_only, false },
        { QStringLiteral("libz.so.1"), false },  // a library, not the runtime
        { QStringLiteral(TSM_ORT_LIBRARY), true },
        { detail::onnxruntime_default_library(), true },  // on the program's library path
    };
    for (const auto& c : cases) {
        // Declared inside the loop so that no text is left from the case before. Each case must
        // end with either a base pointer and no error text, or a null pointer and a text.
        QString error;
        const OrtApiBase* base = detail::open_onnxruntime(c.library, error);
        EXPECT_EQ(base != nullptr, c.usable) << c.library.toStdString() << ": " << error.toStdString();
        EXPECT_EQ(error.isEmpty(), c.usable) << c.library.toStdString();
    }
}

TEST(ModelSessionTest, RunsOnTheCpuAndDescribesItsTensors)
{
    ModelSession session(clip_model(), std::make_shared<SessionSettings>());
    EXPECT_FALSE(session.gpu);
    EXPECT_EQ(session.get_providers(), QStringList { QString::fromLatin1(CPU_PROVIDER) });
    ASSERT_EQ(session.get_inputs().size(), 1u);
    EXPECT_EQ(session.get_inputs().front().name, "pixel_values");
    // The -1 stands for a free batch size, which is why the run below may pass three pictures and
    // gets three rows of 512 values.
    EXPECT_EQ(session.get_inputs().front().shape, (std::vector<std::int64_t> { -1, 3, 224, 224 }));

    const std::vector<Tensor> out = session.run({ "embeddings" }, clip_feeds(3));
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out.front().shape, (std::vector<std::int64_t> { 3, 512 }));
    EXPECT_FALSE(directml_available());
}

TEST(ModelSessionTest, UnusableModelFilesFailWithTheirNameAndNeverCrash)
{
    QTemporaryDir dir;
    QFile source(clip_model());
    ASSERT_TRUE(source.open(QIODevice::ReadOnly));
    const QByteArray bytes = source.readAll();
    const struct {
        const char* name;
        QByteArray content;
    } cases[] = {
        { "truncated.onnx", bytes.left(bytes.size() / 2) },
        { "empty.onnx", QByteArray() },
        { "noise.onnx", QByteArray(4096, '\x5a') },
    };
    // Every file is written under its own name, and the error has to contain the full path, so
    // that a user can tell which model is damaged.
    for (const auto& c : cases) {
        const QString path = dir.filePath(QString::fromLatin1(c.name));
        test::write_file(path, c.content);
        try {
            ModelSession session(path, std::make_shared<SessionSettings>());
            ADD_FAILURE() << c.name << " opened";
        } catch (const ModelError& error) {
            EXPECT_TRUE(QString::fromUtf8(error.what()).contains(path)) << error.what();
        }
    }
    // Tested apart from the table because the loop would create the file.
    const QString missing = dir.filePath(QStringLiteral("missing.onnx"));
    try {
        ModelSession session(missing, std::make_shared<SessionSettings>());
        ADD_FAILURE() << "a missing model opened";
    } catch (const ModelError& error) {
        EXPECT_TRUE(QString::fromUtf8(error.what()).contains(missing)) << error.what();
    }
}

TEST(ModelSessionTest, ShapeChecksNameTheFileAndBothShapes)
{
    ModelSession session(clip_model(), std::make_shared<SessionSettings>());
    // The expected shape is written with -1 for the free dimension, just as the session reports
    // it.
    EXPECT_NO_THROW(expect_input_shape(session, { -1, 3, 224, 224 }));
    try {
        expect_input_shape(session, { 1, 3, 640, 640 });
        ADD_FAILURE() << "accepted";
    } catch (const ModelError& error) {
        const QString message = QString::fromUtf8(error.what());
        EXPECT_TRUE(message.contains(clip_model())) << error.what();
        // In messages the free dimension appears as a question mark, not as -1.
        EXPECT_TRUE(message.contains(QStringLiteral("[?, 3, 224, 224]"))) << error.what();
        EXPECT_TRUE(message.contains(QStringLiteral("[1, 3, 640, 640]"))) << error.what();
    }
    // The model has a single output, so asking for nine has to fail.
    EXPECT_THROW(expect_output_count(session, 9), ModelError);
}

TEST(ModelSessionTest, LinuxNeverWritesOptimisedGraphs)
{
    ModelSession session(clip_model(), std::make_shared<SessionSettings>());
    session.run({}, clip_feeds());
    EXPECT_FALSE(current_graph_cache_platform().supported);
    EXPECT_FALSE(QFileInfo::exists(QDir(application_cache_path()).filePath(QStringLiteral("onnx/optimized"))));
    // With supported false there is no path at all, so a caller has to test the optional before
    // using it.
    EXPECT_FALSE(optimized_graph_path(clip_model(), CPU_PROVIDER, onnxruntime_version(), current_graph_cache_platform()));
}

TEST(GraphCacheTest, NamesFollowFamilyProviderAndKey)
{
    // Successive copies of one model share a family; another folder makes another family.
    EXPECT_EQ(graph_family(QStringLiteral("/m/inpaint/big-lama-0123456789abcdef-v1.onnx")),
              graph_family(QStringLiteral("/m/inpaint/big-lama-fedcba9876543210-v2.onnx")));
    // Upper and lower case make no difference to the family, but the parent folder does, as the
    // next check shows.
    EXPECT_EQ(graph_family(QStringLiteral("/m/inpaint/Big-Lama.onnx")), graph_family(QStringLiteral("/m/inpaint/big-lama.onnx")));
    EXPECT_NE(graph_family(QStringLiteral("/m/inpaint/big-lama.onnx")), graph_family(QStringLiteral("/m/other/big-lama.onnx")));
    // SHA-256 of "inpaint/big-lama", first 12 hex digits.
    EXPECT_EQ(graph_family(QStringLiteral("/m/inpaint/big-lama.onnx")),
              QString::fromLatin1(QCryptographicHash::hash("inpaint/big-lama", QCryptographicHash::Sha256).toHex().left(12)));
    // The key hashes the compact JSON array, non-ASCII escaped.
    const QByteArray json = R"([1,"ab","1.29.0","CPUExecutionProvider","Proz\u00e9ssor","x86_64","OS"])";
    // In the raw string the escape stays six plain characters, as JSON writes it. The array begins
    // with the number 1, followed by the six arguments in their order, and the key is the first 20
    // hex digits of the hash. A change of spacing, order or escaping would give every graph a new
    // name.
    EXPECT_EQ(graph_cache_key(QStringLiteral("ab"), QStringLiteral("1.29.0"), QStringLiteral("CPUExecutionProvider"),
                              QStringLiteral("Prozéssor"), QStringLiteral("x86_64"), QStringLiteral("OS")),
              QString::fromLatin1(QCryptographicHash::hash(json, QCryptographicHash::Sha256).toHex().left(20)));
    // The CPU provider follows DirectML in the list, and the order matters because ONNX Runtime
    // takes it as the order of preference.
    EXPECT_EQ(provider_list(DML_PROVIDER), (QStringList { QStringLiteral("DmlExecutionProvider"), QStringLiteral("CPUExecutionProvider") }));

    QTemporaryDir root;
    GraphCachePlatform platform = cache_on(root.path());
    // An empty driver identity rules out a DirectML graph, while the CPU path checked afterwards
    // does not depend on the driver.
    platform.driver_identity = [] { return QString(); };
    EXPECT_FALSE(optimized_graph_path(clip_model(), DML_PROVIDER, QStringLiteral("1"), platform))
        << "no DirectML graph without a known driver";
    EXPECT_TRUE(optimized_graph_path(clip_model(), CPU_PROVIDER, QStringLiteral("1"), platform));
    platform.driver_identity = [] { return QStringLiteral("PCI\\VEN_1|31.0.1"); };
    const auto before = optimized_graph_path(clip_model(), DML_PROVIDER, QStringLiteral("1"), platform);
    // Just the part behind the bar differs from the identity before, and that is enough for a new
    // path.
    platform.driver_identity = [] { return QStringLiteral("PCI\\VEN_1|32.0.5"); };
    EXPECT_NE(before, optimized_graph_path(clip_model(), DML_PROVIDER, QStringLiteral("1"), platform))
        << "a driver update selects a new graph";
}

TEST(GraphCacheTest, WritesOnceOpensFromTheCacheAndRestoresTheOptions)
{
    QTemporaryDir root;
    const GraphCachePlatform platform = cache_on(root.path());
    SessionSettings options;
    // A level other than the one used to write or open a cached graph makes it visible whether
    // create_session puts the caller's value back.
    options.graph_optimization_level = ORT_ENABLE_EXTENDED;
    {
        // The inner scope closes this session before the cache folder is inspected.
        Ort::Session first = create_session(clip_model(), options, CPU_PROVIDER, platform);
    }
    EXPECT_EQ(options.graph_optimization_level, ORT_ENABLE_EXTENDED);
    EXPECT_TRUE(options.optimized_model_path.isEmpty());
    // The optional may be dereferenced here because cache_on switches the cache on and the CPU
    // provider needs no driver identity.
    const QString cached = *optimized_graph_path(clip_model(), CPU_PROVIDER, onnxruntime_version(), platform);
    EXPECT_EQ(cached_graphs(root.path()), QStringList { QFileInfo(cached).fileName() }) << "no temporary left";
    EXPECT_TRUE(QFileInfo(cached).fileName().startsWith(graph_family(clip_model()) + QStringLiteral("-CPUExecutionProvider-")));
    const QDateTime written = QFileInfo(cached).lastModified();

    Ort::Session second = create_session(clip_model(), options, CPU_PROVIDER, platform);
    // An unchanged time of writing shows that the second session opened the stored graph and did
    // not produce it anew.
    EXPECT_EQ(QFileInfo(cached).lastModified(), written);
    EXPECT_EQ(options.graph_optimization_level, ORT_ENABLE_EXTENDED);

    invalidate_cache(clip_model(), CPU_PROVIDER, platform);
    EXPECT_FALSE(QFileInfo::exists(cached));
    // The graph is already gone at this point, so this call covers a cache without an entry for
    // the model.
    invalidate_cache(clip_model(), CPU_PROVIDER, platform);  // never fails
}

TEST(GraphCacheTest, ADamagedGraphIsReplacedAndTheSessionStillWorks)
{
    QTemporaryDir root;
    const GraphCachePlatform platform = cache_on(root.path());
    SessionSettings options;
    const QString cached = *optimized_graph_path(clip_model(), CPU_PROVIDER, onnxruntime_version(), platform);
    // The second round damages the graph that the first round has just rebuilt. The length 9
    // counts the two leading bytes and the seven letters.
    for (const QByteArray& damage : { QByteArray(), QByteArray("\x08\x07garbage", 9) }) {
        test::write_file(cached, damage);
        Ort::Session session = create_session(clip_model(), options, CPU_PROVIDER, platform);
        // The damaged files hold 0 and 9 bytes, so a size above 100 proves that a new graph was
        // written over them.
        EXPECT_GT(QFileInfo(cached).size(), 100);
        EXPECT_EQ(session.GetOutputCount(), 1u);
    }
}

TEST(GraphCacheTest, ANewerCopyOfAModelReplacesTheOlderGraph)
{
    QTemporaryDir models, root;
    const GraphCachePlatform platform = cache_on(root.path());
    // Both names reduce to the family of lama in the same folder, as their hash and version parts
    // are dropped. The contents differ, which gives the two models different graphs.
    const QString older = models.filePath(QStringLiteral("lama-0123456789abcdef-v1.onnx"));
    const QString newer = models.filePath(QStringLiteral("lama-fedcba9876543210-v1.onnx"));
    ASSERT_TRUE(QFile::copy(clip_model(), older));
    ASSERT_TRUE(QFile::copy(test::standin(QStringLiteral("broken/clip_zero.onnx")), newer));
    SessionSettings options;
    // The returned session is not kept and closes at the end of the statement, so its graph is no
    // longer in use when the newer model replaces it.
    create_session(older, options, CPU_PROVIDER, platform);
    ASSERT_EQ(cached_graphs(root.path()).size(), 1);
    create_session(newer, options, CPU_PROVIDER, platform);
    // The list must hold the newer model's graph and nothing else, so the older one has to be
    // deleted and not merely left unused.
    EXPECT_EQ(cached_graphs(root.path()),
              QStringList { QFileInfo(*optimized_graph_path(newer, CPU_PROVIDER, onnxruntime_version(), platform)).fileName() });
}

TEST(ModelSessionTest, AFailedGpuRunIsRepeatedOnTheCpuForGood)
{
    // The "GPU" here is a second session of the CPU provider whose model fails at every run; the
    // CPU model is the working embedder.
    QTemporaryDir root;
    // Because the supposed GPU uses the CPU provider, provider names cannot tell the two sessions
    // apart; session.gpu does.
    SessionPlatform platform;
    platform.gpu_available = true;
    platform.gpu_provider = CPU_PROVIDER;
    platform.cache = cache_on(root.path());
    const QString gpu_model = test::standin(QStringLiteral("broken/fails_at_run.onnx"));
    auto options = std::make_shared<SessionSettings>();
    ModelSession session(gpu_model, options, true, clip_model(), platform);
    ASSERT_TRUE(session.gpu);
    // Opening for the GPU changes the shared settings: DirectML supports neither memory patterns
    // nor parallel execution.
    EXPECT_FALSE(options->memory_pattern);
    EXPECT_TRUE(options->sequential_execution);
    // Looked up and checked before the run, so that its absence afterwards can be put down to the
    // failed run.
    const QString gpu_graph = *optimized_graph_path(gpu_model, CPU_PROVIDER, onnxruntime_version(), platform.cache);
    ASSERT_TRUE(QFileInfo::exists(gpu_graph));

    // The GPU model fails here, and the same feeds go to the CPU model within this call. The
    // caller sees no error, just two rows of 512 values.
    const std::vector<Tensor> out = session.run({ "embeddings" }, clip_feeds(2));
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out.front().shape, (std::vector<std::int64_t> { 2, 512 }));
    EXPECT_FALSE(session.gpu);
    EXPECT_EQ(session.get_providers(), QStringList { QString::fromLatin1(CPU_PROVIDER) });
    EXPECT_FALSE(QFileInfo::exists(gpu_graph)) << "the failed model's graph is invalidated";
    // A second run goes to the CPU model as well: the session does not return to the GPU once it
    // has failed.
    EXPECT_EQ(session.run({ "embeddings" }, clip_feeds(1)).front().shape, (std::vector<std::int64_t> { 1, 512 }));
}

TEST(ModelSessionTest, AFailedCpuRunNamesTheModel)
{
    const QString model = test::standin(QStringLiteral("broken/fails_at_run.onnx"));
    // The third argument is false, so there is no second model to turn to and the error reaches
    // the caller.
    ModelSession session(model, std::make_shared<SessionSettings>(), false);
    try {
        session.run({}, clip_feeds());
        ADD_FAILURE() << "ran";
    } catch (const ModelError& error) {
        EXPECT_TRUE(QString::fromUtf8(error.what()).contains(model)) << error.what();
    }
    // A feed whose values do not fill its shape is refused before the runtime reads past it.
    ModelSession clip(clip_model(), std::make_shared<SessionSettings>(), false);
    // The shape asks for 1 * 3 * 224 * 224 = 150528 floats, and the tensor holds 10.
    EXPECT_THROW(clip.run({}, { { "pixel_values", Tensor { { 1, 3, 224, 224 }, std::vector<float>(10) } } }), ModelError);
}

TEST(DirectmlCopyTest, FoldsTheAttentionProductsAndComputesTheSame)
{
    QTemporaryDir models, root;
    const QString source = models.filePath(QStringLiteral("big-lama.onnx"));
    ASSERT_TRUE(QFile::copy(test::standin(QStringLiteral("broken/lama_144.onnx")), source));
    // Taken before the conversion: it gives the copy its name and later proves that the source was
    // not changed.
    const QByteArray source_digest = sha256_of(source);

    const QString copy = directml_lama_model(source, root.path());
    EXPECT_EQ(QFileInfo(copy).absolutePath(), QDir(root.path()).filePath(QStringLiteral("models/inpaint/directml")));
    // The name carries the first 16 hex digits of the source's digest, so a source with other
    // contents gets another copy. graph_family drops this part again, which keeps successive
    // copies in one family.
    EXPECT_EQ(QFileInfo(copy).fileName(),
              QStringLiteral("big-lama-%1-v1.onnx").arg(QString::fromLatin1(source_digest.toHex().left(16))));
    EXPECT_EQ(sha256_of(source), source_digest);
    // One file in the folder means that the conversion left no temporary behind, not even a hidden
    // one.
    EXPECT_EQ(QDir(QFileInfo(copy).absolutePath()).entryList(QDir::Files | QDir::Hidden).size(), 1);

    // The shape needs 1 * 2 * 3 * 4 * 5 = 120 values. The loop fills them with whole numbers from
    // -8 to 8, so both signs and zero take part.
    Tensor input { { 1, 2, 3, 4, 5 }, {} };
    for (int i = 0; i < 120; ++i)
        input.data.push_back(float(i % 17) - 8.0f);
    // Both sessions run on the CPU, so a difference in the results comes from the rewritten graph
    // and not from the hardware.
    ModelSession original(source, std::make_shared<SessionSettings>(), false);
    ModelSession rewritten(copy, std::make_shared<SessionSettings>(), false);
    // An empty list of names still returns outputs, so front() is the model's first output.
    const Tensor expected = original.run({}, { { "x", input } }).front();
    const Tensor actual = rewritten.run({}, { { "x", input } }).front();
    EXPECT_EQ(actual.shape, expected.shape);
    ASSERT_EQ(actual.data.size(), expected.data.size());
    // The tolerance grows with the value: an expected 100 may be off by 0.1001, while around zero
    // the fixed 0.0001 keeps the comparison possible.
    for (size_t i = 0; i < actual.data.size(); ++i)
        EXPECT_NEAR(actual.data[i], expected.data[i], 1e-3 * std::abs(expected.data[i]) + 1e-4);

    const QDateTime written = QFileInfo(copy).lastModified();
    // A second request must return the existing copy; the unchanged time of writing shows that it
    // was not converted again.
    EXPECT_EQ(directml_lama_model(source, root.path()), copy);
    EXPECT_EQ(QFileInfo(copy).lastModified(), written);
}

TEST(DirectmlCopyTest, RefusesGraphsWithAnotherNumberOfProducts)
{
    // The accepted model in the test above has 144 products, so these are the nearest counts on
    // either side.
    for (const int count : { 143, 145 }) {
        QTemporaryDir root;
        const QString source = test::standin(QStringLiteral("broken/lama_%1.onnx").arg(count));
        try {
            directml_lama_model(source, root.path());
            ADD_FAILURE() << count << " accepted";
        } catch (const UnsupportedLamaGraph& error) {
            // The message ends with the number found, for example unsupported_lama_graph:143.
            EXPECT_EQ(std::string(error.what()), "unsupported_lama_graph:" + std::to_string(count));
        }
        EXPECT_FALSE(QFileInfo::exists(QDir(root.path()).filePath(QStringLiteral("models/inpaint/directml/") +
                                                                 QFileInfo(source).completeBaseName())));
        // A refused model must leave nothing in the folder, neither a copy nor a hidden temporary.
        // The check also holds if the folder was never created, since its list is then empty.
        EXPECT_TRUE(QDir(QDir(root.path()).filePath(QStringLiteral("models/inpaint/directml")))
                        .entryList(QDir::Files | QDir::Hidden)
                        .isEmpty());
    }
}

} // namespace
} // namespace tsm
