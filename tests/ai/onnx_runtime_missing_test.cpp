// A machine without ONNX Runtime: this binary runs with TESMARO_ONNXRUNTIME naming a library that
// does not exist (tests/ai/CMakeLists.txt). Everything else of the program must go on.
#include "ai/ai.h"
#include "shell/process_pool.h"
#include "tests/ai/ai_test_support.h"

#include <QBuffer>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>
#include <gtest/gtest.h>

namespace tsm {
namespace {

// The test binary is also the pools' worker, which inherits the missing runtime.
const bool registered = (register_ai_pool_tasks(), true);
// Initialised before main, so the environment is registered by the time the tests start.
// GoogleTest takes ownership of the object, which must not be deleted here.
const auto* isolated = ::testing::AddGlobalTestEnvironment(new test::IsolatedHome(QStringLiteral("ai-no-runtime")));

// Encodes the picture in memory and pairs the bytes with a path; no file is written at that path.
AnalysisSource red_block_source()
{
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    test::red_block_picture(640, 480, 64, 64).save(&buffer, "JPG", 95);
    return { QStringLiteral("/photos/a.jpg"), bytes };
}

TEST(MissingOnnxRuntime, SessionsFailWithTheLibrarysNameAndNothingIsLoaded)
{
    EXPECT_FALSE(test::onnxruntime_mapped()) << "the program links the runtime";
    const QString library = qEnvironmentVariable("TESMARO_ONNXRUNTIME");
    ASSERT_FALSE(library.isEmpty());
    EXPECT_EQ(onnxruntime_library(), library);
    const QString problem = onnxruntime_problem();
    EXPECT_TRUE(problem.contains(library)) << problem.toStdString();
    // The text has to stay the same from call to call, because the comparisons here and in the
    // last test ask for it again.
    EXPECT_EQ(onnxruntime_problem(), problem);

    // A try block instead of EXPECT_THROW, because the message is compared as well.
    try {
        ModelSession session(test::standin(CLIP_MODEL), std::make_shared<SessionSettings>());
        ADD_FAILURE() << "a session opened without the runtime";
    } catch (const ModelError& error) {
        EXPECT_EQ(QString::fromUtf8(error.what()), problem);
    }
    EXPECT_THROW(create_session(test::standin(CLIP_MODEL), *std::make_shared<SessionSettings>(), CPU_PROVIDER),
                 OnnxRuntimeUnavailable);
    EXPECT_THROW(onnxruntime_version(), OnnxRuntimeUnavailable);
    // Dropping a cached graph has to work without the runtime, although its version cannot be
    // asked for.
    EXPECT_NO_THROW(invalidate_cache(test::standin(CLIP_MODEL), CPU_PROVIDER));
    EXPECT_FALSE(directml_available());
    EXPECT_FALSE(test::onnxruntime_mapped());
}

TEST(MissingOnnxRuntime, TheWorkerFunctionsFailCleanly)
{
    const std::vector<AnalysisItem> items { red_block_source() };
    EXPECT_THROW(extract_embedding_batch(items, test::standin_models()), ModelError);
    EXPECT_THROW(recognize_face_batch(items, test::standin_models()), ModelError);

    // In a worker process too: the task fails, the worker lives on for the next one.
    ProcessPool pool(1, QStringLiteral("no-runtime"));
    const AnalysisSource source = red_block_source();
    // Arguments travel to the worker as variants, so the source pair becomes a list of two: path,
    // then bytes.
    const QVariantMap args { { "items", QVariantList { QVariantList { source.first, source.second } } },
                             { "models", test::standin_models() } };
    const Future<QVariant> embedding = pool.submit(QLatin1String(EXTRACT_EMBEDDING_TASK), args);
    try {
        embedding.result();
        ADD_FAILURE() << "an embedding without the runtime";
    } catch (const std::exception& error) {
        // The library's name must survive the way back from the worker process, where the error
        // arose.
        EXPECT_TRUE(QString::fromUtf8(error.what()).contains(onnxruntime_library())) << error.what();
    }
    // Read after the first failure and compared after the second: equal process ids show that the
    // same worker took both tasks and was not replaced.
    const QList<qint64> worker = pool.worker_pids();
    EXPECT_THROW(pool.submit(QLatin1String(RECOGNIZE_FACE_TASK), args).result(), PoolTaskError);
    EXPECT_EQ(pool.worker_pids(), worker);
}

TEST(MissingOnnxRuntime, TheFirstJobFindsItStartsNoWorkerAndItIsToldOnce)
{
    QTemporaryDir folder, root;
    const QString photo = folder.filePath(QStringLiteral("a.jpg"));
    test::write_file(photo, red_block_source().second);
    // Needs a process in which nothing has recorded a problem so far, so this check must stay
    // ahead of the scan.
    EXPECT_TRUE(known_analysis_problem().isEmpty()) << "nobody has tried yet";
    EXPECT_FALSE(take_analysis_problem());

    AiPipeline pipeline(test::standin_models(), root.path());
    ASSERT_TRUE(pipeline.scan({ photo }));
    // The wait keeps the event loop running while the pipeline works, and gives up after 60
    // seconds.
    ASSERT_TRUE(QTest::qWaitFor([&] { return pipeline.pending_count() == 0; }, 60000));
    EXPECT_TRUE(pipeline.worker_pids().isEmpty());
    EXPECT_EQ(known_analysis_problem(), onnxruntime_problem());
    // Taking the problem hands it out once: the next take is empty, while known_analysis_problem
    // keeps its answer. The order of these four checks is therefore part of the test.
    EXPECT_EQ(take_analysis_problem(), onnxruntime_problem());
    EXPECT_FALSE(take_analysis_problem()) << "told twice";
    EXPECT_EQ(known_analysis_problem(), onnxruntime_problem()) << "still known after it was told";
}

} // namespace
} // namespace tsm
