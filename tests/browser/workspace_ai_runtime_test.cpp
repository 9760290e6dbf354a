// A tab on a machine without ONNX Runtime: TESMARO_ONNXRUNTIME names a library that does not exist
// (tests/browser/CMakeLists.txt), the models are all there.
#include "ai/ai.h"
#include "browser/photo_grid.h"
#include "browser/workspace.h"
#include "imaging/imaging_tasks.h"
#include "imaging/metadata_pipeline.h"
#include "imaging/raw_previews.h"
#include "shell/settings.h"
#include "tests/support/fixtures.h"

#include <QLabel>
#include <QTemporaryDir>
#include <QTest>
#include <gtest/gtest.h>

namespace tsm {
namespace {

// The comma expression runs while static objects are set up, before main(), so the tasks are
// registered before a test opens a tab.
const bool tasks_registered = (register_imaging_pool_tasks(), register_metadata_pool_tasks(), register_ai_pool_tasks(),
                               set_native_directory(QStringLiteral(TSM_NATIVE_DIR)), true);
const auto* isolated = ::testing::AddGlobalTestEnvironment(new test::IsolatedHome(QStringLiteral("workspace-ai-runtime")));

// A limit and not a delay: qWaitFor() returns as soon as the condition holds.
constexpr int WAIT_MS = 120000;
#define WAIT_FOR(condition) ASSERT_TRUE(QTest::qWaitFor([&] { return bool(condition); }, WAIT_MS)) << #condition

TEST(WorkspaceWithoutOnnxRuntime, BrowsingGoesOnAndTheTabSaysOnceThatAnalysisIsNotAvailable)
{
    application_settings()->clear();
    application_settings()->setValue(QStringLiteral("ai/auto_after_previews"), true);
    QTemporaryDir folder;
    for (int i = 0; i < 3; ++i) {
        QImage image(320, 240, QImage::Format_RGB888);
        image.fill(QColor(40 * i, 120, 200));
        ASSERT_TRUE(image.save(folder.filePath(QStringLiteral("IMG_%1.jpg").arg(i)), "JPEG", 90));
    }
    Workspace tab(folder.path(), true);
    tab.ai_models_root = QStringLiteral(TSM_STANDIN_MODELS);
    // With every model present, the absent library is the only reason left for the analysis not to
    // run.
    ASSERT_TRUE(missing_analysis_models(tab.ai_models_root).isEmpty());
    tab.resize(1200, 800);
    tab.show();
    tab.set_workspace_active(true);

    WAIT_FOR(tab._viewer_toast && tab._viewer_toast->isVisible());
    EXPECT_EQ(tab._viewer_toast->text(), onnxruntime_problem());
    EXPECT_TRUE(tab._viewer_toast->text().contains(qEnvironmentVariable("TESMARO_ONNXRUNTIME")));
    EXPECT_EQ(tab.grid->count(), 3);
    // The pipeline object does exist here, but its job has to end without having started a
    // process.
    WAIT_FOR(tab._ai_pipeline && tab._ai_pipeline->pending_count() == 0);
    EXPECT_TRUE(tab._ai_pipeline->worker_pids().isEmpty()) << "no analysis worker for a runtime that is not there";

    // Hidden by hand, so that a repeated message would make the toast visible again. The start and
    // the progress update are both called, as either might repeat it.
    tab._viewer_toast->hide();
    tab._start_ai_analysis();
    tab._update_ai_progress();
    EXPECT_FALSE(tab._viewer_toast->isVisible()) << "said once";
    EXPECT_EQ(tab._ai_pipeline->pending_count(), 0) << "no second job";
}

} // namespace
} // namespace tsm
