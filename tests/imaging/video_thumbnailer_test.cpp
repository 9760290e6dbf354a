/*
 * Exercises VideoThumbnailer with real clips, some generated by ffmpeg and some taken from the
 * samples. Requests form a queue worked one file at a time, and each file that is not cancelled
 * ends in one previewReady or previewFailed signal. Those signals need a running event loop, so
 * tests pump events under a deadline. The fixture records them as strings in order of arrival,
 * which lets one comparison check paths, frame sizes, order and the absence of extras.
 */
#include "imaging/video_thumbnailer.h"
#include "tests/support/fixtures.h"

#include <QMediaPlayer>
#include <QProcess>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QThread>
#include <gtest/gtest.h>

namespace tsm {
namespace {

// Upper bound for each wait. A passing test goes on as soon as its signal is in.
constexpr int WAIT_MS = 60000;

class VideoThumbnailerTest : public ::testing::Test {
protected:
    // A short test-pattern clip made by ffmpeg.
    QString make_video(const QString& name, const QString& size = QStringLiteral("160x120"))
    {
        // The clip has 10 frames, one second at 10 per second, and ffmpeg picks the container from
        // the file name's suffix. The checks are EXPECT because ASSERT cannot be used in a
        // function that returns a value.
        const QString path = dir.filePath(name);
        QProcess ffmpeg;
        ffmpeg.start(QStringLiteral("ffmpeg"),
                     {"-v", "error", "-y", "-f", "lavfi", "-i",
                      QStringLiteral("testsrc=duration=1:size=%1:rate=10").arg(size), "-pix_fmt",
                      "yuv420p", path});
        EXPECT_TRUE(ffmpeg.waitForFinished(30000));
        EXPECT_EQ(ffmpeg.exitCode(), 0) << ffmpeg.readAllStandardError().toStdString();
        return path;
    }

    // Signals in the order they came, as "ready:<path>:<w>x<h>" or "failed:<path>".
    void record(VideoThumbnailer& thumbnailer)
    {
        // The lambdas write into the fixture, which outlives the thumbnailer: each test creates
        // its thumbnailer as a local of the test body.
        QObject::connect(&thumbnailer, &VideoThumbnailer::previewReady,
                         [this](const QString& path, const QImage& image) {
                             events << QStringLiteral("ready:%1:%2x%3")
                                           .arg(path)
                                           .arg(image.width())
                                           .arg(image.height());
                         });
        QObject::connect(&thumbnailer, &VideoThumbnailer::previewFailed,
                         [this](const QString& path) { events << QStringLiteral("failed:") + path; });
    }

    // Waits until `count` results have come or the bounded wait ends.
    bool wait_for_events(qsizetype count)
    {
        // Signals are delivered while processEvents runs, so a plain sleep would wait for nothing.
        // More than count events may be in the list on return, and the comparison that follows
        // would show them.
        QDeadlineTimer deadline(WAIT_MS);
        while (events.size() < count && !deadline.hasExpired())
            QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
        return events.size() >= count;
    }

    // One string with a line per event makes a mismatch readable in the test output.
    std::string joined(const QStringList& list) const { return list.join(u'\n').toStdString(); }
    std::string joined() const { return joined(events); }

    QTemporaryDir dir;
    QStringList events;
};

TEST_F(VideoThumbnailerTest, GeneratedVideoGivesAPosterAtItsFrameSize)
{
    const QString clip = make_video("clip.mp4");
    VideoThumbnailer thumbnailer;
    // The spy is attached before the request so that it cannot miss the signal.
    QSignalSpy ready(&thumbnailer, &VideoThumbnailer::previewReady);
    thumbnailer.request(clip);
    EXPECT_TRUE(thumbnailer.has_pending());
    // The request becomes current at once, before the event loop has run.
    EXPECT_EQ(thumbnailer.current(), std::optional<QString>(clip));

    ASSERT_TRUE(ready.wait(WAIT_MS));
    EXPECT_EQ(ready.at(0).at(0).toString(), clip);
    const auto image = ready.at(0).at(1).value<QImage>();
    EXPECT_EQ(image.size(), QSize(160, 120));
    EXPECT_FALSE(thumbnailer.has_pending());
    EXPECT_FALSE(thumbnailer.current().has_value());
}

TEST_F(VideoThumbnailerTest, SampleVideosGivePostersOneAfterAnother)
{
    VideoThumbnailer thumbnailer;
    record(thumbnailer);
    const QStringList samples = {test::sample("video/photoprism_isom-avc1.mp4"),
                                 test::sample("video/photoprism_mp4v-avc1.mp4"),
                                 test::sample("video/exiv2_small_video.mp4")};
    for (const QString& path : samples)
        thumbnailer.request(path);
    ASSERT_TRUE(wait_for_events(3)) << events.join(u'\n').toStdString();
    // The events must come in request order, each with the frame size of its own file.
    EXPECT_EQ(joined(), joined({"ready:" + samples[0] + ":320x180", "ready:" + samples[1] + ":640x416",
                                "ready:" + samples[2] + ":216x384"}));
}

TEST_F(VideoThumbnailerTest, BrokenFileFailsAndTheQueueGoesOn)
{
    const QString broken = dir.filePath("broken.mp4");
    // The length is given because the bytes start with zeros, which would end a plain C string at
    // once: 4 + 32 = 36. The literal is split after \x18 because the f of ftyp is a hex digit and
    // would be read as part of the escape.
    test::write_file(broken, QByteArray("\x00\x00\x00\x18" "ftypisom this is no video at all", 36));
    const QString missing = dir.filePath("missing.mov");
    const QString clip = make_video("after.mkv", "64x48");

    VideoThumbnailer thumbnailer;
    record(thumbnailer);
    thumbnailer.request(broken);
    thumbnailer.request(missing);
    thumbnailer.request(clip);
    ASSERT_TRUE(wait_for_events(3)) << events.join(u'\n').toStdString();
    // Neither failure may hold up the good clip behind it, and the failures keep their place in
    // the order.
    EXPECT_EQ(joined(), joined({"failed:" + broken, "failed:" + missing, "ready:" + clip + ":64x48"}));
}

// A short time-out stands in for a video that never delivers a frame.
TEST_F(VideoThumbnailerTest, StalledVideoTimesOut)
{
    const QString clip = make_video("slow.mp4");
    // The second argument is the time-out, set so low that no frame can arrive in time.
    VideoThumbnailer thumbnailer(nullptr, 1);
    record(thumbnailer);
    thumbnailer.request(clip);
    ASSERT_TRUE(wait_for_events(1));
    EXPECT_EQ(joined(), joined({"failed:" + clip}));
    EXPECT_FALSE(thumbnailer.has_pending());
}

TEST_F(VideoThumbnailerTest, SameVideoIsQueuedOnce)
{
    const QString first = make_video("a.mp4");
    const QString second = make_video("b.mp4");
    const QString later = make_video("c.mp4", "64x48");
    VideoThumbnailer thumbnailer;
    record(thumbnailer);
    // No events are processed between these calls. The third request therefore repeats the video
    // being worked on, and the fourth repeats one still in the queue.
    for (const QString& path : {first, second, first, second})
        thumbnailer.request(path);
    ASSERT_TRUE(wait_for_events(2));
    // Asked for after them: a duplicate, had one been queued, would come before it.
    thumbnailer.request(later);
    ASSERT_TRUE(wait_for_events(3)) << joined();
    EXPECT_EQ(joined(), joined({"ready:" + first + ":160x120", "ready:" + second + ":160x120",
                                "ready:" + later + ":64x48"}));
}

TEST_F(VideoThumbnailerTest, InactiveThumbnailerDropsRequests)
{
    const QString clip = make_video("clip.mp4");
    VideoThumbnailer thumbnailer;
    thumbnailer.set_active(false);
    thumbnailer.request(clip);
    // The request is dropped and not stored for later, which the check after reactivation
    // confirms.
    EXPECT_FALSE(thumbnailer.has_pending());

    thumbnailer.set_active(true);
    EXPECT_FALSE(thumbnailer.has_pending());  // must be asked again
    QSignalSpy ready(&thumbnailer, &VideoThumbnailer::previewReady);
    thumbnailer.request(clip);
    EXPECT_TRUE(ready.wait(WAIT_MS));
}

TEST_F(VideoThumbnailerTest, DeactivationStopsWorkSilently)
{
    const QString first = make_video("a.mp4");
    const QString second = make_video("b.mp4");
    const QString third = make_video("c.mp4");
    VideoThumbnailer thumbnailer;
    record(thumbnailer);
    thumbnailer.request(first);
    thumbnailer.request(second);
    // At this point the first clip is current and the second is queued, so one call has to clear
    // both.
    thumbnailer.set_active(false);
    EXPECT_FALSE(thumbnailer.has_pending());
    EXPECT_FALSE(thumbnailer.current().has_value());

    thumbnailer.set_active(true);
    thumbnailer.request(third);
    ASSERT_TRUE(wait_for_events(1));
    // A signal for either dropped clip would appear here ahead of the third one's.
    EXPECT_EQ(joined(), joined({"ready:" + third + ":160x120"}));
}

// Frames of a cancelled file may still be on their way; none of them may count for the next one.
TEST_F(VideoThumbnailerTest, CancelEmitsNothingAndLaterFramesAreIgnored)
{
    // The three clips differ in frame size, so a frame credited to the wrong file would show in
    // the recorded events.
    const QString first = make_video("a.mp4", "96x64");
    const QString second = make_video("b.mp4", "80x60");
    const QString later = make_video("c.mp4", "64x48");
    VideoThumbnailer thumbnailer;
    record(thumbnailer);
    thumbnailer.request(first);
    // The player is made once the file answered off the GUI thread. Only that answer is taken
    // here, so that the player's own events wait for the handler below.
    QMediaPlayer* player = nullptr;
    // MetaCall events sent to the application object carry the answer from the other thread.
    // Running processEvents here would deliver the player's events too, and the file could finish
    // loading before the status handler is connected.
    for (QDeadlineTimer made(WAIT_MS); !player && !made.hasExpired();) {
        QCoreApplication::sendPostedEvents(QCoreApplication::instance(), QEvent::MetaCall);
        player = thumbnailer.findChild<QMediaPlayer*>();
        if (!player)
            QThread::msleep(2);
    }
    // Cancel the moment the first file has loaded, while its decoder is producing frames.
    ASSERT_NE(player, nullptr);
    bool cancelled = false;
    QObject::connect(player, &QMediaPlayer::mediaStatusChanged, &thumbnailer,
                     [&](QMediaPlayer::MediaStatus status) {
                         // A player reading a file by its descriptor reports it buffered first.
                         if ((status == QMediaPlayer::LoadedMedia || status == QMediaPlayer::BufferedMedia)
                             && !cancelled) {
                             // Set before cancel(), so a status change raised during the
                             // cancelling cannot cancel a second time.
                             cancelled = true;
                             thumbnailer.cancel();
                             EXPECT_TRUE(player->source().isEmpty());
                         }
                     });
    QDeadlineTimer deadline(WAIT_MS);
    while (!cancelled && !deadline.hasExpired())
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    ASSERT_TRUE(cancelled);
    // Unlike set_active(false), cancel() leaves the thumbnailer accepting requests.
    EXPECT_TRUE(thumbnailer.is_active());
    EXPECT_FALSE(thumbnailer.has_pending());

    thumbnailer.request(second);
    ASSERT_TRUE(wait_for_events(1));
    // A whole further file: frames of the first still on their way have arrived by its end.
    thumbnailer.request(later);
    ASSERT_TRUE(wait_for_events(2)) << joined();
    EXPECT_EQ(joined(), joined({"ready:" + second + ":80x60", "ready:" + later + ":64x48"}));
}

} // namespace
} // namespace tsm
