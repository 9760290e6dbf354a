// The tab's audio comments over a real folder: a recording converted by ffmpeg lands on the photo
// it was made for, deleting removes the file and the button, the grid plays badges, and a failed
// conversion is told to the user.
#include "browser/photo_grid.h"
#include "browser/workspace.h"
#include "imaging/imaging_tasks.h"
#include "imaging/metadata_pipeline.h"
#include "shell/settings.h"
#include "tests/support/fixtures.h"
#include "viewer/audio_comments.h"
#include "viewer/full_view.h"
#include "viewer/mark_writer.h"
#include "viewer/media_controls.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QLabel>
#include <QListWidgetItem>
#include <QMediaPlayer>
#include <QProcess>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>
#include <QToolButton>
#include <gtest/gtest.h>

namespace tsm {
namespace {

// Short tones made with ffmpeg and sox stand in for spoken comments, and the tests call the tab's
// and full view's own handlers instead of using a microphone. The two initializers here run before
// any test, registering the pool tasks and the environment with its own home. A finished take is
// converted to an .ogg beside the photo, and its path must then agree in the tab's details, the
// grid card, the full view's button and the upload queue. Files are handled off the GUI thread, so
// tests wait for one visible result and then check the rest.
const bool decode_tasks_registered = (register_imaging_pool_tasks(), register_metadata_pool_tasks(), true);

::testing::Environment* const isolated_home
    = ::testing::AddGlobalTestEnvironment(new test::IsolatedHome(QStringLiteral("tsm-workspace-audio-test")));

constexpr int WAIT_MS = 30000;
// Polls with the event loop running, which lets answers from other threads arrive. On a timeout it
// returns from the enclosing function, so that function must return void.
#define WAIT_FOR(condition) ASSERT_TRUE(QTest::qWaitFor([&] { return bool(condition); }, WAIT_MS)) << #condition

// Takes the place of the real upload queue and keeps audio calls as text, for instance "a.jpg="
// followed by the path of a.ogg. Marks and annotations are dropped, as these tests do not look at
// them.
struct RecordingSyncer : ServiceMarkQueue {
    void queue_mark(const QString&, const PhotoDetail&, const QStringList&) override {}
    void queue_annotation(const QString&, const QVariantMap&) override {}
    void upload_audio(const QString& file_name, const QString& path) override { uploads << file_name + "=" + path; }
    void delete_audio(const QString& file_name) override { deletes << file_name; }
    QStringList uploads;
    QStringList deletes;
};

// A program that is missing, hangs for a minute or exits with an error fails the test with its
// name or its error output. The assertions leave only this function, so the caller goes on to its
// next line.
void run(const QString& program, const QStringList& arguments)
{
    QProcess process;
    process.start(program, arguments);
    ASSERT_TRUE(process.waitForFinished(60000)) << program.toStdString();
    ASSERT_EQ(process.exitCode(), 0) << process.readAllStandardError().toStdString();
}

class WorkspaceAudioTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(folder.isValid());
        application_settings()->clear();
    }

    QString path(const QString& name) const { return folder.filePath(name); }

    void photo(const QString& name)
    {
        QImage image(320, 240, QImage::Format_RGB888);
        image.fill(Qt::darkCyan);
        ASSERT_TRUE(image.save(path(name), "JPEG"));
    }

    // Half a second of mono Opus. The shared base name ties it to its photo, c.ogg to c.jpg, and
    // it has to exist before the tab opens for the listing to find it.
    void comment(const QString& name)
    {
        run("ffmpeg", { "-v", "error", "-y", "-f", "lavfi", "-i", "sine=frequency=400:duration=0.5", "-c:a",
                        "libopus", "-ac", "1", "-ar", "16000", path(name) });
    }

    std::unique_ptr<Workspace> open()
    {
        auto workspace = std::make_unique<Workspace>(folder.path());
        workspace->resize(1400, 900);
        workspace->show();
        workspace->set_workspace_active(true);
        // The tab gets a plain pointer to the fixture's member, which outlives every tab held in a
        // test body.
        workspace->_vornelix_syncer = &syncer;
        return workspace;
    }

    // A tab on a.jpg and b.jpg, its full view on a.jpg; null when the folder never loaded.
    std::unique_ptr<Workspace> open_on_a_of_two()
    {
        photo("a.jpg");
        photo("b.jpg");
        auto workspace = open();
        // A plain check instead of WAIT_FOR, because this function returns a pointer. Callers
        // assert on the result before using it.
        if (!QTest::qWaitFor([&] { return workspace->cache_ready && workspace->grid->count() == 2; }, WAIT_MS))
            return nullptr;
        workspace->open_full(MediaValue(path("a.jpg")));
        return workspace;
    }

    // The full view has recorded a take for the photo; stopping it converts and stores it.
    void take_recording(FullView& page, const QString& name)
    {
        const QString recording = recording_temporary_path(path(name));
        // The format is named outright, so the take is FLAC whatever its file is called. At 22050
        // Hz it is not yet the .ogg that the photo should end up with.
        run("sox", { "-n", "-r", "22050", "-c", "1", "-t", "flac", recording, "synth", "1", "sine", "350" });
        // These three fields are what a live recording would have left: the photo, the final file
        // and the raw take. They must be set before _audio_recording_stopped is called.
        page._recording_media = MediaValue(path(name));
        page._recording_audio_path = audio_comment_target(path(name));
        page._recording_audio_source_path = recording;
    }

    // An unknown photo and one without a comment both give an empty string, so emptiness alone
    // means that there is no comment.
    static QString detail_audio(const Workspace& workspace, const QString& name)
    {
        return workspace.photo_details.value(name).value(QStringLiteral("audio_comment_path")).toString();
    }

    QTemporaryDir folder;
    RecordingSyncer syncer;
};

TEST_F(WorkspaceAudioTest, ARecordingLandsOnItsPhotoEvenAfterTheUserMovedOn)
{
    auto workspace = open_on_a_of_two();
    ASSERT_TRUE(workspace);
    FullView& page = *workspace->full_view;
    take_recording(page, "a.jpg");
    // The view moves to b before the take is stopped, so the result must follow the photo
    // remembered with the recording and not the one on screen.
    workspace->open_full(MediaValue(path("b.jpg")));
    page._audio_recording_stopped();

    WAIT_FOR(!detail_audio(*workspace, "a.jpg").isEmpty());
    EXPECT_EQ(detail_audio(*workspace, "a.jpg"), path("a.ogg"));
    EXPECT_TRUE(detail_audio(*workspace, "b.jpg").isEmpty());
    // Comparing the whole list also shows that there was one upload and none for b.
    EXPECT_EQ(syncer.uploads, QStringList { "a.jpg=" + path("a.ogg") });
    EXPECT_FALSE(page.audio_toggle->isVisible()) << "b is shown and has no comment";
    QListWidgetItem* card = workspace->items_by_path.at(MediaValue(path("a.jpg")));
    // The card holds its own copy of the details, so the path has to arrive there as well as in
    // photo_details.
    EXPECT_EQ(card->data(DETAIL_ROLE).toMap().value("audio_comment_path").toString(), path("a.ogg"));

    // Coming back to a.jpg has to bring the button up from the stored details.
    workspace->open_full(MediaValue(path("a.jpg")));
    WAIT_FOR(page.audio_toggle->isVisible());
}

// The analysis stores its results and the tab reads its records again: the comment recorded since
// the folder was listed stays on its photo, its card and its button.
TEST_F(WorkspaceAudioTest, ACommentRecordedAfterTheListingSurvivesAnAnalysisReload)
{
    auto workspace = open_on_a_of_two();
    ASSERT_TRUE(workspace);
    FullView& page = *workspace->full_view;
    take_recording(page, "a.jpg");
    page._audio_recording_stopped();
    WAIT_FOR(!detail_audio(*workspace, "a.jpg").isEmpty());

    const QVariantList faces { QVariantMap { { "bbox", QVariantMap { { "x", 0.1 }, { "y", 0.1 }, { "width", 0.2 }, { "height", 0.2 } } } } };
    // Written straight to the cache, as a finished analysis would do, so the tab knows nothing of
    // the faces until it reads its records again.
    workspace->folder_cache->store_face_analysis(
        { { path("a.jpg"), QString::fromUtf8(QJsonDocument(QJsonArray::fromVariantList(faces)).toJson()) } });
    workspace->_reload_photo_details();
    // The faces can come only from the reload, so their arrival marks its end. Checking the audio
    // path earlier would merely see the old record.
    WAIT_FOR(workspace->photo_details.value("a.jpg").contains("faces"));

    EXPECT_EQ(detail_audio(*workspace, "a.jpg"), path("a.ogg"));
    QListWidgetItem* card = workspace->items_by_path.at(MediaValue(path("a.jpg")));
    EXPECT_EQ(card->data(DETAIL_ROLE).toMap().value("audio_comment_path").toString(), path("a.ogg"));
    EXPECT_TRUE(card->data(DETAIL_ROLE).toMap().contains("faces"));
    // Going to b and back makes the full view take up a.jpg anew, with the reloaded details.
    workspace->open_full(MediaValue(path("b.jpg")));
    workspace->open_full(MediaValue(path("a.jpg")));
    WAIT_FOR(page.audio_toggle->isVisible());
}

TEST_F(WorkspaceAudioTest, DeletingTheCommentRemovesItsFileAndHidesTheButton)
{
    photo("c.jpg");
    comment("c.ogg");
    auto workspace = open();
    WAIT_FOR(workspace->cache_ready && !detail_audio(*workspace, "c.jpg").isEmpty());
    workspace->open_full(MediaValue(path("c.jpg")));
    FullView& page = *workspace->full_view;
    WAIT_FOR(page.audio_toggle->isVisible());
    // The comment is loaded into the player first, so that the deletion is tested on a file in
    // use. The player must have let go of it by the end.
    page._toggle_audio();
    // The file is opened off the GUI thread before the player gets it.
    WAIT_FOR(!page.audio_player->source().isEmpty());

    // The delete button sits in this popover and has to be visible before it can be clicked.
    page._toggle_record_popover();
    ASSERT_TRUE(page.record_delete_button->isVisible());
    page.record_delete_button->click();
    // The hidden button is the sign that the deletion has gone through; the checks after it do not
    // wait.
    WAIT_FOR(!page.audio_toggle->isVisible());
    EXPECT_FALSE(QFile::exists(path("c.ogg")));
    EXPECT_TRUE(detail_audio(*workspace, "c.jpg").isEmpty());
    EXPECT_FALSE(page.record_delete_button->isVisible());
    EXPECT_TRUE(page.audio_player->source().isEmpty());
    EXPECT_EQ(syncer.deletes, QStringList { "c.jpg" });
}

// The comment's file is checked and opened off the GUI thread: the grid's button still opens the
// photo and plays its comment once both answered.
TEST_F(WorkspaceAudioTest, TheGridsCommentButtonOpensThePhotoAndPlaysItsComment)
{
    photo("g.jpg");
    comment("g.ogg");
    auto workspace = open();
    WAIT_FOR(workspace->cache_ready && !detail_audio(*workspace, "g.jpg").isEmpty());
    workspace->_open_grid_audio(path("g.jpg"));
    FullView& page = *workspace->full_view;
    // The player may not exist yet when polling starts, so the pointer is tested before its state.
    WAIT_FOR(page.audio_player && page.audio_player->playbackState() == QMediaPlayer::PlayingState);
    EXPECT_EQ(media_file_path(page.audio_player), path("g.ogg"));
    EXPECT_TRUE(page.audio_toggle->isVisible());
}

TEST_F(WorkspaceAudioTest, HoveringABadgePlaysItsCommentAndAGoneFileNothing)
{
    photo("d.jpg");
    photo("e.jpg");
    comment("d.ogg");
    comment("e.ogg");
    auto workspace = open();
    WAIT_FOR(workspace->cache_ready && !detail_audio(*workspace, "e.jpg").isEmpty());
    // The file is checked off the GUI thread: the hover's answer comes through the event loop.
    const auto hover = [&](const std::optional<MediaValue>& media) {
        // The hover counts as answered once the checked value equals the current one. With no
        // badge under the pointer both are empty, so that case ends the same way.
        workspace->_set_grid_audio_hover(media);
        return QTest::qWaitFor(
            [&] { return workspace->grid_audio_hover_checked == workspace->grid_audio_hover; }, WAIT_MS);
    };
    ASSERT_TRUE(hover(std::nullopt));
    EXPECT_EQ(workspace->grid_audio_player, nullptr) << "the player is made when a badge first plays";
    // With no player made yet there is nothing to release, and the call says so by returning
    // false.
    EXPECT_FALSE(workspace->_release_media_sources());
    ASSERT_TRUE(hover(MediaValue(path("d.jpg"))));
    EXPECT_EQ(workspace->grid_audio_path, path("d.ogg"));
    EXPECT_EQ(media_file_path(workspace->grid_audio_player), path("d.ogg"));
    WAIT_FOR(workspace->grid_audio_player->playbackState() == QMediaPlayer::PlayingState);
    // Leaving the badge stops the sound but keeps the source loaded, which the later release
    // relies on.
    ASSERT_TRUE(hover(std::nullopt));
    EXPECT_EQ(workspace->grid_audio_player->playbackState(), QMediaPlayer::StoppedState);

    // Removed behind the tab's back: the details still name e.ogg, so only the check made on
    // hovering can notice that it has gone.
    ASSERT_TRUE(QFile::remove(path("e.ogg")));
    ASSERT_TRUE(hover(MediaValue(path("e.jpg"))));
    EXPECT_EQ(workspace->grid_audio_path, path("d.ogg")) << "a comment that has gone plays nothing";
    EXPECT_EQ(workspace->grid_audio_player->playbackState(), QMediaPlayer::StoppedState);

    // True this time, because the stopped player still holds d.ogg. Afterwards both the remembered
    // path and the source are empty.
    EXPECT_TRUE(workspace->_release_media_sources());
    EXPECT_TRUE(workspace->grid_audio_path.isEmpty());
    EXPECT_TRUE(workspace->grid_audio_player->source().isEmpty());
}

TEST_F(WorkspaceAudioTest, AConversionThatCannotRunIsToldAndKeepsTheRecording)
{
    photo("f.jpg");
    auto workspace = open();
    WAIT_FOR(workspace->cache_ready && workspace->grid->count() == 1);
    workspace->open_full(MediaValue(path("f.jpg")));
    FullView& page = *workspace->full_view;
    // A program name that cannot be started makes the conversion fail at once, without needing a
    // damaged recording.
    page._audio_transcoder->set_program(QStringLiteral("tsm-no-such-ffmpeg"));
    const QString recording = recording_temporary_path(path("f.jpg"));
    run("sox", { "-n", "-r", "16000", "-c", "1", recording, "synth", "0.5", "sine", "300" });
    page._recording_media = MediaValue(path("f.jpg"));
    page._recording_audio_path = audio_comment_target(path("f.jpg"));
    page._recording_audio_source_path = recording;
    page._audio_recording_stopped();

    // Looked up anew on every poll, since the label may not exist until there is something to
    // tell.
    const auto toast = [&] { return workspace->findChild<QLabel*>("viewerToast"); };
    WAIT_FOR(toast() && toast()->isVisible());
    // The message names the raw take, which is now the only copy of what was said, so the user can
    // find it.
    EXPECT_TRUE(toast()->text().contains(recording));
    EXPECT_TRUE(QFile::exists(recording));
    // A failed conversion must leave no path on the photo and send nothing to the upload queue.
    EXPECT_TRUE(detail_audio(*workspace, "f.jpg").isEmpty());
    EXPECT_TRUE(syncer.uploads.isEmpty());
}

} // namespace
} // namespace tsm
