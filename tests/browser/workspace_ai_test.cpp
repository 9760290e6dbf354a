#include "ai/ai.h"
#include "browser/decode_bridge.h"
#include "browser/photo_grid.h"
#include "browser/workspace.h"
#include "imaging/cache.h"
#include "imaging/imaging_tasks.h"
#include "imaging/metadata_pipeline.h"
#include "imaging/raw_previews.h"
#include "imaging/xmp.h"
#include "shell/settings.h"
#include "tests/support/fixtures.h"

#include <QApplication>
#include <QComboBox>
#include <QPushButton>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QPainter>
#include <QSettings>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <QToolButton>
#include <gtest/gtest.h>

namespace tsm {
namespace {

// This binary is also the workers' executable: every task a tab may start.
const bool tasks_registered = (register_imaging_pool_tasks(), register_metadata_pool_tasks(), register_ai_pool_tasks(),
                               set_native_directory(QStringLiteral(TSM_NATIVE_DIR)), true);
const auto* isolated = ::testing::AddGlobalTestEnvironment(new test::IsolatedHome(QStringLiteral("workspace-ai")));

constexpr int WAIT_MS = 120000;
// Polls while events are processed, so the tab goes on working meanwhile. On a time-out
// ASSERT_TRUE returns from the enclosing function, so the macro fits only functions that return
// void, such as test bodies.
#define WAIT_FOR(condition) ASSERT_TRUE(QTest::qWaitFor([&] { return bool(condition); }, WAIT_MS)) << #condition

QString standin(const QString& relative)
{
    return QDir(QStringLiteral(TSM_STANDIN_MODELS)).filePath(relative);
}

class WorkspaceAiTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        application_settings()->clear();
        // The stand-in models, with a landmark model whose eyes close on a dark picture.
        const QString faces = QStringLiteral("insightface/models/buffalo_s_vornelix/");
        for (const QString& file : { QStringLiteral("clip/patch32_v1.onnx"), faces + QStringLiteral("det_500m.onnx"),
                                     faces + QStringLiteral("w600k_mbf.onnx") }) {
            // QFile::copy() does not create missing directories, so the target's folder is made
            // first.
            ASSERT_TRUE(QDir().mkpath(QFileInfo(models.filePath(file)).absolutePath()));
            ASSERT_TRUE(QFile::copy(standin(file), models.filePath(file)));
        }
        // The variant is copied under the plain name 2d106det.onnx, so the tab loads it like the
        // ordinary landmark model.
        ASSERT_TRUE(QFile::copy(standin(QStringLiteral("variants/2d106det_by_brightness.onnx")),
                                models.filePath(faces + QStringLiteral("2d106det.onnx"))));
    }

    // Photos with a stand-in face: the first `dark` on grey 30 (eyes closed), the rest on grey 150;
    // each group shares its colours, so each forms one series.
    QStringList photos(int count, int dark)
    {
        QStringList paths;
        for (int i = 0; i < count; ++i) {
            QImage image(640, 480, QImage::Format_RGB888);
            image.fill(i < dark ? QColor(30, 30, 30) : QColor(150, 150, 150));
            // The square moves on a grid of 12 by 8 places: photo 0 has it at (64, 64), photo 13
            // at (96, 224). The farthest place ends at (448, 320), well inside 640 by 480. The
            // places repeat after 24 photos. The temporary painter is gone by the end of the
            // statement, so nothing paints on the image when it is saved.
            QPainter(&image).fillRect(64 + 32 * (i % 12), 64 + 32 * (i % 8), 32, 32, QColor(255, 0, 0));
            // Padded to four digits, as in IMG_0007.jpg, so that sorting by name keeps the order
            // of creation and the dark photos come first.
            const QString path = folder.filePath(QStringLiteral("IMG_%1.jpg").arg(i, 4, 10, QLatin1Char('0')));
            EXPECT_TRUE(image.save(path, "JPEG", 95));
            paths.append(path);
        }
        return paths;
    }

    std::unique_ptr<Workspace> open(const QString& models_root)
    {
        auto tab = std::make_unique<Workspace>(folder.path(), true);
        // Set before any event is processed, so a start made from the event loop already finds
        // this root.
        tab->ai_models_root = models_root;
        tab->resize(1400, 900);
        tab->show();
        tab->set_workspace_active(true);
        return tab;
    }

    static bool previews_done(const Workspace& tab)
    {
        // An empty list means that the view has not been built yet. Without this check the loop
        // would have nothing to object to and would report the previews as done.
        if (tab.view.preview_paths.empty())
            return false;
        for (const MediaValue& media : tab.view.preview_paths)
            if (!tab.feed.preview_finished_paths.contains(media))
                return false;
        return true;
    }

    // Opens the AI menu and reads it: the start button's presence and the hints' texts.
    static std::pair<bool, QStringList> read_ai_menu(Workspace& tab)
    {
        bool button = false;
        QStringList hints;
        // _show_ai_menu() returns only once its popup is closed, so the reader is queued
        // beforehand and runs inside the popup's event loop. It has to close the popup, or the
        // call below would not come back. With no popup open the result is false and an empty
        // list.
        QTimer::singleShot(0, &tab, [&] {
            QWidget* popup = QApplication::activePopupWidget();
            if (!popup)
                return;
            button = popup->findChild<QPushButton*>(QStringLiteral("toolbarPopupPrimaryButton")) != nullptr;
            for (const QLabel* label : popup->findChildren<QLabel*>(QStringLiteral("toolbarPopupHint")))
                hints.append(label->text());
            popup->close();
        });
        tab._show_ai_menu();
        return { button, hints };
    }

    // Counts photos with at least one face. A photo analysed without finding one is not counted,
    // which suits these tests because photos() draws a face on each image.
    static int faces_known(const Workspace& tab)
    {
        int known = 0;
        for (const PhotoDetail& detail : tab.photo_details)
            known += detail.value(QStringLiteral("faces")).toList().isEmpty() ? 0 : 1;
        return known;
    }

    QTemporaryDir folder;
    QTemporaryDir models;
};

TEST_F(WorkspaceAiTest, AutomaticAnalysisStoresRowsAndTheFiltersReact)
{
    application_settings()->setValue(QStringLiteral("ai/auto_after_previews"), true);
    photos(20, 8);
    auto tab = open(models.path());
    WAIT_FOR(tab->cache_ready && tab->_ai_pipeline);
    WAIT_FOR(faces_known(*tab) == 20 && tab->image_embeddings.size() == 20);
    // The two maps above are the tab's memory; these rows are what the next opening of the folder
    // would read.
    EXPECT_EQ(tab->folder_cache->load_image_embeddings().size(), 20);
    EXPECT_EQ(tab->folder_cache->load_face_analysis().size(), 20);
    // The set holds the photos that still lack stored rows, so it has to run empty.
    EXPECT_TRUE(tab->folder.cache_ai_paths.isEmpty());

    // Two series of near-identical shots, folded into two cards.
    tab->set_series_mode(true);
    // Eight dark and twelve light photos give one card for each group.
    WAIT_FOR(tab->grid->count() == 2);
    // Eight closed-eyed photos; the eyes filter shows exactly them.
    EXPECT_TRUE(tab->eyes_group->isVisibleTo(tab.get()));
    EXPECT_EQ(tab->eyes_toggle->text(), QStringLiteral("Закрытые глаза  8"));
    // Series are unfolded first, so that the grid counts photos: eight cards instead of the one
    // that stands for the dark series.
    tab->set_series_mode(false);
    tab->eyes_toggle->click();
    WAIT_FOR(tab->grid->count() == 8);
    EXPECT_EQ(tab->view.view_paths.front(), folder.filePath(QStringLiteral("IMG_0000.jpg")));

    // Nothing pending: the worker processes are let go.
    WAIT_FOR(!tab->ai_progress_timer->isActive());
    EXPECT_TRUE(tab->_ai_pipeline->worker_pids().isEmpty());
}

// With automatic export on, the people an analysis found reach the sidecars once it ends: the
// named person's region and name, though the photo was never marked.
TEST_F(WorkspaceAiTest, AFinishedAnalysisPutsThePeopleFoundIntoTheSidecars)
{
    application_settings()->setValue(QStringLiteral("ai/auto_after_previews"), true);
    photos(2, 0);
    auto tab = open(models.path());
    WAIT_FOR(faces_known(*tab) == 2);
    WAIT_FOR(!tab->ai_progress_timer->isActive());
    const QVariantList faces = tab->photo_details.value(QStringLiteral("IMG_0000.jpg")).value(QStringLiteral("faces")).toList();
    ASSERT_FALSE(faces.isEmpty());
    // The name is tied to the very embedding found in the first photo, so that this face is
    // certain to match the person.
    tab->face_sets = { QVariantMap { { QStringLiteral("name"), QStringLiteral("Anna") },
        { QStringLiteral("embedding"), faces.first().toMap().value(QStringLiteral("embedding")) } } };
    application_settings()->setValue(QStringLiteral("xmp/auto_export"), true);
    // The first analysis ran before automatic export was switched on, so there must be no sidecar
    // yet.
    ASSERT_FALSE(QFileInfo::exists(folder.filePath(QStringLiteral("IMG_0000.xmp"))));

    // Both photos already have their faces, so this start finds no new ones, and the sidecar has
    // to be written all the same when it ends.
    tab->_start_ai_analysis();
    WAIT_FOR(QFileInfo::exists(folder.filePath(QStringLiteral("IMG_0000.xmp"))));
    const XmpReadResult sidecar = read_sidecar(folder.filePath(QStringLiteral("IMG_0000.xmp")));
    EXPECT_TRUE(sidecar.fields.keywords.contains(QStringLiteral("Anna")));
    // The photo was given no rating, so the export must not write one.
    EXPECT_FALSE(sidecar.fields.rating);
}

TEST_F(WorkspaceAiTest, SwitchedOffAnalysisStartsNoWorkerAndWritesNoRow)
{
    qputenv("ZARVO_DISABLE_AI", "1");
    application_settings()->setValue(QStringLiteral("ai/auto_after_previews"), true);
    photos(4, 0);
    auto tab = open(models.path());
    WAIT_FOR(tab->cache_ready && previews_done(*tab));
    const auto [button, hints] = read_ai_menu(*tab);
    EXPECT_FALSE(button) << "nothing to start";
    EXPECT_TRUE(hints.join(' ').contains(QStringLiteral("ZARVO_DISABLE_AI"))) << hints.join(' ').toStdString();
    // A start asked for directly has to be refused just like the automatic one.
    tab->_start_ai_analysis();
    // That nothing starts can only be shown by giving it time to start.
    QTest::qWait(1500);
    EXPECT_TRUE(!tab->_ai_pipeline || tab->_ai_pipeline->worker_pids().isEmpty());
    EXPECT_TRUE(tab->folder_cache->load_image_embeddings().isEmpty());
    EXPECT_TRUE(tab->folder_cache->load_face_analysis().isEmpty());
    // The variable belongs to the whole process, so it would also switch off the analysis in the
    // tests that run after this one.
    qunsetenv("ZARVO_DISABLE_AI");
    EXPECT_TRUE(read_ai_menu(*tab).first) << "offered again once switched on";
}

TEST_F(WorkspaceAiTest, APersonFilterNeverHidesPhotosFromTheAnalysis)
{
    const QStringList all = photos(6, 0);
    {
        // The first three were analysed before; the person filter shows only them.
        QSet<QString> names;
        for (const QString& path : all)
            names.insert(QFileInfo(path).fileName());
        FolderCache cache(folder.path(), names);
        std::vector<std::pair<QString, QByteArray>> embeddings;
        std::vector<std::pair<QString, QString>> faces;
        for (int i = 0; i < 3; ++i) {
            embeddings.emplace_back(all[i], QByteArray(512, char(100 + i)));
            // An empty list is a finished analysis that found no face, so the photo counts as
            // done.
            faces.emplace_back(all[i], QStringLiteral("[]"));
        }
        cache.store_image_embeddings(embeddings);
        cache.store_face_analysis(faces);
        // Closed before the tab opens the same folder, so that the tab finds the rows already
        // stored.
        cache.close(true);
    }
    auto tab = open(models.path());
    WAIT_FOR(tab->cache_ready && previews_done(*tab) && tab->folder.cache_ai_paths.size() == 3);
    // The filter is set through the fields it works on instead of by choosing a person, and takes
    // effect with _apply_view().
    tab->face_reference = QVariantList { 1.0, 0.0 };
    tab->_face_match_names = QSet<QString> { "IMG_0000.jpg", "IMG_0001.jpg", "IMG_0002.jpg" };
    tab->_apply_view();
    ASSERT_EQ(tab->view.view_paths.size(), 3);
    tab->_start_ai_analysis();
    // Three rows from before plus three for the photos the filter hides. If the analysis went by
    // the visible photos, the count would stay at three.
    WAIT_FOR(tab->folder_cache->load_face_analysis().size() == 6 && tab->folder_cache->load_image_embeddings().size() == 6);
}

TEST_F(WorkspaceAiTest, ABrokenModelIsNamedOnceAndNotOfferedAgain)
{
    const QString clip = models.filePath(CLIP_MODEL);
    {
        QFile file(clip);
        ASSERT_TRUE(file.open(QIODevice::ReadWrite));
        // A third of the file is left, so it is present and does not count as missing. The fault
        // can show only when the model is loaded.
        ASSERT_TRUE(file.resize(file.size() / 3));
    }
    application_settings()->setValue(QStringLiteral("ai/auto_after_previews"), true);
    photos(20, 0);
    auto tab = open(models.path());
    WAIT_FOR(tab->_viewer_toast && tab->_viewer_toast->isVisible());
    EXPECT_TRUE(tab->_viewer_toast->text().contains(clip)) << tab->_viewer_toast->text().toStdString();
    // No photo can be completed, yet the job must not stay pending, or the progress timer would
    // run on.
    WAIT_FOR(!tab->ai_pending_here() && !tab->ai_progress_timer->isActive());
    EXPECT_TRUE(tab->folder_cache->load_image_embeddings().isEmpty());

    // Neither the menu nor a start runs it again while the file stays broken.
    const auto [button, hints] = read_ai_menu(*tab);
    EXPECT_FALSE(button);
    EXPECT_TRUE(hints.join(' ').contains(clip)) << hints.join(' ').toStdString();
    tab->_viewer_toast->hide();
    tab->_start_ai_analysis();
    EXPECT_FALSE(tab->ai_pending_here());
    // A refresh of the status panel can set off the automatic start, so that way is tried as well,
    // with 600 ms for its effect to show.
    tab->_refresh_status_panel();
    QTest::qWait(600);
    EXPECT_FALSE(tab->ai_pending_here());
    EXPECT_FALSE(tab->_viewer_toast->isVisible()) << "said once";
}

TEST_F(WorkspaceAiTest, CancelKeepsStoredRowsAndDoesNotRestartInTheSameView)
{
    application_settings()->setValue(QStringLiteral("ai/auto_after_previews"), true);
    photos(48, 0);
    auto tab = open(models.path());
    // With 48 photos there is still work left when the first one is complete, so the cancel below
    // meets a running analysis.
    WAIT_FOR(tab->_ai_pipeline && tab->_ai_pipeline->progress(folder.path()).completed > 0);
    ASSERT_TRUE(tab->status_progress->cancel_visible());
    tab->_cancel_ai_analysis();
    EXPECT_FALSE(tab->_ai_pipeline);
    EXPECT_FALSE(tab->status_progress->cancel_visible());
    const int stored = tab->folder_cache->load_image_embeddings().size();
    EXPECT_GT(stored, 0);
    QTest::qWait(1500);
    EXPECT_FALSE(tab->_ai_pipeline) << "the automatic start stays off in this view";
    // At least as many, not equally many: rows finished around the cancel may still be written
    // afterwards, but none may be lost.
    EXPECT_GE(tab->folder_cache->load_image_embeddings().size(), stored);

    // The user starts it again: it takes only what is still missing.
    tab->_start_ai_analysis();
    ASSERT_TRUE(tab->_ai_pipeline);
    // The stored rows and the newly made ones together cover all the photos.
    WAIT_FOR(tab->image_embeddings.size() == 48);
}

TEST_F(WorkspaceAiTest, AFailedCacheCheckLeavesTheAutomaticStartPossible)
{
    photos(3, 0);
    auto tab = open(models.path());
    // Automatic analysis is still off here, so all three photos are left to do and nothing works
    // on them.
    WAIT_FOR(tab->cache_ready && previews_done(*tab) && tab->folder.cache_ai_paths.size() == 3);
    Promise<PathSet> failed;
    failed.set_exception(std::make_exception_ptr(std::runtime_error("database is locked")));
    // Hands the tab a failed answer in place of a real check, under the current load generation so
    // that it counts as belonging to the folder now shown.
    emit tab->bridge->aiCacheChecked(tab->cache_load_generation, failed.future());
    QCoreApplication::processEvents();
    // The failure must not empty the set, because the photos would then pass for analysed and the
    // automatic start would have nothing to do.
    EXPECT_EQ(tab->folder.cache_ai_paths.size(), 3);
    EXPECT_TRUE(tab->_previews_ready_for_ai());
    application_settings()->setValue(QStringLiteral("ai/auto_after_previews"), true);
    // Lets the tab's own settings object pick up the value written through another one.
    tab->settings->sync();
    tab->_refresh_status_panel();
    WAIT_FOR(tab->image_embeddings.size() == 3);
}

TEST_F(WorkspaceAiTest, WithoutModelFilesBrowsingGoesOnAndTheTabSaysSoOnce)
{
    QTemporaryDir no_models;
    application_settings()->setValue(QStringLiteral("ai/auto_after_previews"), true);
    photos(3, 0);
    auto tab = open(no_models.path());
    WAIT_FOR(tab->cache_ready && previews_done(*tab));
    WAIT_FOR(tab->_viewer_toast);
    for (const QString& file : analysis_model_files(no_models.path()))
        EXPECT_TRUE(tab->_viewer_toast->text().contains(QDir::toNativeSeparators(file))) << file.toStdString();
    // Missing files are noticed before a pipeline is made, unlike a broken model, which is found
    // out only by running one.
    EXPECT_FALSE(tab->_ai_pipeline);
    EXPECT_EQ(tab->grid->count(), 3);

    tab->_viewer_toast->hide();
    tab->_start_ai_analysis();
    // The toast may be gone or merely hidden; both count as silent.
    EXPECT_FALSE(tab->_viewer_toast && tab->_viewer_toast->isVisible()) << "said once";
    EXPECT_FALSE(tab->_ai_pipeline);
}

TEST_F(WorkspaceAiTest, AFileOperationStopsTheAnalysisAndTakesItUpAgain)
{
    application_settings()->setValue(QStringLiteral("ai/auto_after_previews"), true);
    photos(48, 0);
    auto tab = open(models.path());
    WAIT_FOR(tab->_ai_pipeline && tab->_ai_pipeline->progress(folder.path()).completed > 0);
    bool ran = false;
    tab->_run_after_file_consumers_release({ folder.filePath(QStringLiteral("IMG_0000.jpg")) }, [&]() {
        ran = true;
        // The pipeline has to be gone by the time the operation is called, not some time after it.
        EXPECT_FALSE(tab->_ai_pipeline) << "no analysis reads the folder during the operation";
        return std::optional<Future<QVariant>>();
    });
    WAIT_FOR(ran);
    // The test does not start the analysis again, so reaching 48 shows that the tab resumed it by
    // itself once the gate was free.
    WAIT_FOR(tab->image_embeddings.size() == 48);
}

} // namespace
} // namespace tsm
