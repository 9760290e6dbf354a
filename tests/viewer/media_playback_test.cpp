/*
 * Drives the viewer's sound and video handling with real tools: ffmpeg, ffprobe and sox run as
 * child processes, and the page, its transcoder and Qt's players work on the files they made. Most
 * tests share a fixture with a temporary folder and a shown page. A test gives the page a photo or
 * a clip, presses a button or key or calls a private method, then waits in the event loop for a
 * signal or a state. Results that arrive in the background are checked after such a wait, and
 * several tests count the files in the folder to show that nothing was left behind.
 */
#include "viewer/audio_comments.h"
#include "viewer/full_image_view.h"
#include "viewer/full_view.h"
#include "viewer/media_controls.h"

#include "tests/support/fixtures.h"
#include "tests/support/wait.h"

#include <QAudioFormat>
#include <QBuffer>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QMediaPlayer>
#include <QProcess>
#include <QPushButton>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QToolButton>
#include <QtEndian>
#include <gtest/gtest.h>

namespace tsm {
namespace {

::testing::Environment* const isolated_home
    = ::testing::AddGlobalTestEnvironment(new test::IsolatedHome(QStringLiteral("tsm-media-test")));

// Upper limit for one wait, in milliseconds. A wait ends as soon as its condition holds, so the
// full time is spent only in a failing run.
constexpr int WAIT_MS = 20000;

// Runs a tool to its end; the test fails when it cannot.
void run(const QString& program, const QStringList& arguments)
{
    // The ASSERT macros return from this helper only. The calling test goes on after a failure
    // here, so its later checks may fail as well.
    QProcess process;
    process.start(program, arguments);
    // False both when the program could not be started and when it is still running after a
    // minute.
    ASSERT_TRUE(process.waitForFinished(60000)) << program.toStdString();
    ASSERT_EQ(process.exitCode(), 0) << program.toStdString() << ": " << process.readAllStandardError().toStdString();
}

// "codec_name=..., channels=..." of the first audio stream.
QString probe(const QString& path)
{
    // csv=p=0 leaves out the section name and prints bare values, so a mono Opus stream reads
    // "opus,1". A failed probe gives no such text, and the caller's comparison reports it.
    QProcess ffprobe;
    ffprobe.start(QStringLiteral("ffprobe"), { "-v", "error", "-select_streams", "a:0", "-show_entries",
                                               "stream=codec_name,channels", "-of", "csv=p=0", path });
    ffprobe.waitForFinished(30000);
    return QString::fromUtf8(ffprobe.readAllStandardOutput()).trimmed();
}

// The input sample rate an Ogg Opus file records in its OpusHead (ffprobe reports Opus's fixed
// 48 kHz decoding rate instead).
quint32 opus_input_rate(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return 0;
    // The OpusHead packet is at the very start of an Ogg Opus stream, so the first 4096 bytes are
    // enough.
    const QByteArray head = file.read(4096);
    const qsizetype at = head.indexOf("OpusHead");
    // The last byte needed is at + 15, so a header cut off by the end of the data is refused
    // before the read below. Zero stands for "no rate found".
    if (at < 0 || at + 16 > head.size())
        return 0;
    // The rate follows the 8-byte mark, the version (1), the channel count (1) and the pre-skip
    // (2): 8 + 1 + 1 + 2 = 12.
    return qFromLittleEndian<quint32>(head.constData() + at + 12);
}

// A missing file and an empty one both give an empty array, so compare with non-empty contents
// when the file's existence matters.
QByteArray read_all(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// The picture is made in memory and the path is only a label, so the page can be given photos that
// do not exist on disk.
DecodedImage frame(const QString& path)
{
    QImage image(200, 150, QImage::Format_RGB888);
    image.fill(Qt::darkGreen);
    return DecodedImage { path, image, 200, 150 };
}

// Gives each test its own folder and the steps that put a page into a known state.
class MediaPlaybackTest : public ::testing::Test {
protected:
    // Child widgets report isVisible() only while their window is shown, so the page is exposed
    // before a test looks at its buttons. EXPECT is used because ASSERT cannot return from a
    // function with a result.
    std::unique_ptr<FullView> shown_page()
    {
        auto page = std::make_unique<FullView>();
        page->resize(1200, 800);
        page->show();
        EXPECT_TRUE(QTest::qWaitForWindowExposed(page.get()));
        return page;
    }

    // A photo with a finished recording waiting where the recorder left it.
    void stage_recording(FullView& page, const QString& photo, const QString& recording)
    {
        // These three fields are what _audio_recording_stopped() is tested with: the photo, the
        // comment to make and the recording to make it from. Setting them by hand replaces a real
        // take with a microphone.
        page._recording_media = MediaValue(photo);
        page._recording_audio_path = audio_comment_target(photo);
        page._recording_audio_source_path = recording;
    }

    // Joins the name to the folder and creates nothing.
    QString path(const QString& name) const { return dir.filePath(name); }

    // Outlives the locals of a test body, so a page is destroyed before the folder under its files
    // is deleted.
    QTemporaryDir dir;
};

TEST(AudioCommentNames, CommentAndRecordingLiveBesideThePhoto)
{
    QTemporaryDir dir;
    const QString photo = dir.filePath("IMG_0001.CR3");
    EXPECT_EQ(audio_comment_target(photo), dir.filePath("IMG_0001.ogg"));
    // The frame index 2 counts from zero and is written from one with three digits: [003].
    EXPECT_EQ(audio_comment_target(BurstFrame { dir.filePath("ROLL.CR3"), 2, 10 }), dir.filePath("ROLL [003].ogg"));
    EXPECT_EQ(recording_temporary_path(photo), dir.filePath("IMG_0001.recording.wav"));
    // A recording still converting and one kept on disk are never written again.
    const QSet<QString> converting { dir.filePath("IMG_0001.recording.wav") };
    // The first name is refused because it is in the set, although no such file is on disk.
    EXPECT_EQ(recording_temporary_path(photo, converting), dir.filePath("IMG_0001.recording-2.wav"));
    test::write_file(dir.filePath("IMG_0001.recording-2.wav"), "kept");
    // Now the first name is in the set and the second is on disk, so both reasons to skip a name
    // apply in one call.
    EXPECT_EQ(recording_temporary_path(photo, converting), dir.filePath("IMG_0001.recording-3.wav"));
}

TEST(AudioCommentNames, ClocksAndTimeTexts)
{
    EXPECT_EQ(record_clock_text(75), "1:15");
    EXPECT_EQ(record_clock_text(0), "0:00");
    // 3725000 ms is 3600 + 120 + 5 seconds, hence 1:02:05. The position keeps its short form
    // although the duration has hours.
    EXPECT_EQ(video_time_text(0, 3725000), "0:00 / 1:02:05");
    // Seconds are cut, not rounded: 59.9 s stays 0:59 and does not become 1:00.
    EXPECT_EQ(video_time_text(59900, 59900), "0:59 / 0:59");
    // A negative position is shown as the start.
    EXPECT_EQ(video_time_text(-5, 61000), "0:00 / 1:01");
}

// The photo and the target are taken from the staged fields and not from the item now on screen,
// so moving to another photo must not redirect the comment.
TEST_F(MediaPlaybackTest, AFlacRecordingBecomesAMonoOpusCommentOfItsPhoto)
{
    const QString photo = path("IMG_0001.CR3");
    test::write_file(photo, "raw");
    const QString recording = path("IMG_0001.recording.wav");
    // The recorder's temporary file, here a FLAC from sox: ffmpeg reads any audio it is given.
    run("sox", { "-n", "-r", "44100", "-c", "2", "-t", "flac", recording, "synth", "1.5", "sine", "440" });

    auto page = shown_page();
    page->set_image(frame(photo));
    // The spy has to exist before the conversion starts, since it records only what is emitted
    // after its creation.
    QSignalSpy recorded(page.get(), &FullView::audioRecorded);
    stage_recording(*page, photo, recording);
    // The user moves on before the conversion ends.
    page->set_image(frame(path("IMG_0002.CR3")));
    page->_audio_recording_stopped();

    // The conversion reports back through the event loop, which this wait keeps running.
    ASSERT_TRUE(recorded.wait(WAIT_MS));
    const QString comment = path("IMG_0001.ogg");
    EXPECT_EQ(recorded.at(0).at(0).toString(), comment);
    EXPECT_EQ(recorded.at(0).at(1).value<MediaValue>(), MediaValue(photo)) << "the photo it was recorded for";
    EXPECT_EQ(probe(comment), "opus,1");
    // The input was 44100 Hz stereo, so 16000 here and one channel above prove that both were
    // converted.
    EXPECT_EQ(opus_input_rate(comment), 16000u);
    EXPECT_FALSE(QFile::exists(recording));
    // The two files are the photo and its comment; IMG_0002.CR3 was never written. Hidden files
    // are counted so that a dot-named partial output would show.
    EXPECT_EQ(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden).size(), 2) << "no temporary file is left";
}

// The cases fail at different points: a program that cannot start, one that starts and exits with
// an error, and a real ffmpeg given text. The outcome for the user's files must be the same in all
// three.
TEST_F(MediaPlaybackTest, ARecordingThatCannotBeConvertedStaysAndTheOldCommentToo)
{
    const struct {
        const char* label;
        const char* program;
        bool audio;
    } cases[] = {
        { "ffmpeg missing", "tsm-no-such-ffmpeg", true },
        { "ffmpeg fails", "false", true },
        { "not audio", "ffmpeg", false },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // A folder per case keeps the file count at the end free of what an earlier case left.
        QTemporaryDir folder;
        const QString photo = folder.filePath("a.jpg");
        const QString recording = folder.filePath("a.recording.wav");
        const QString comment = folder.filePath("a.ogg");
        test::write_file(comment, "earlier comment");
        if (c.audio)
            run("sox", { "-n", "-r", "16000", "-c", "1", recording, "synth", "0.5", "sine", "300" });
        else
            test::write_file(recording, "no audio here");
        // Taken before the transcoder starts, so the comparison below covers the contents and not
        // just the file's presence.
        const QByteArray recorded_bytes = read_all(recording);

        AudioCommentTranscoder transcoder;
        transcoder.set_program(QString::fromLatin1(c.program));
        QSignalSpy failed(&transcoder, &AudioCommentTranscoder::failed);
        QSignalSpy finished(&transcoder, &AudioCommentTranscoder::finished);
        // start() accepts the job even when the program does not exist; the failure comes later as
        // a signal.
        ASSERT_TRUE(transcoder.start({ MediaValue(photo), recording, comment }));
        // QSignalSpy::wait() waits for an emission made after the call, so the failure has to come
        // from the event loop and not from inside start().
        ASSERT_TRUE(failed.wait(WAIT_MS));
        EXPECT_EQ(finished.count(), 0);
        EXPECT_EQ(failed.at(0).at(1).toString(), recording);
        EXPECT_TRUE(failed.at(0).at(2).toString().contains(recording)) << "the user is told where the recording is";
        EXPECT_EQ(read_all(recording), recorded_bytes) << "the recording is kept";
        EXPECT_EQ(read_all(comment), "earlier comment") << "the old comment is untouched";
        // The recording and the earlier comment; a.jpg is only a name here.
        EXPECT_EQ(QDir(folder.path()).entryList(QDir::Files | QDir::Hidden).size(), 2) << "no partial output is left";
        EXPECT_FALSE(transcoder.is_running());
    }
}

TEST_F(MediaPlaybackTest, AStoppedRecorderWithoutAFileStartsNothing)
{
    auto page = shown_page();
    const QString photo = path("b.jpg");
    page->set_image(frame(photo));
    QSignalSpy recorded(page.get(), &FullView::audioRecorded);
    QSignalSpy failed(page.get(), &FullView::audioRecordingFailed);
    // Only the fields are set; b.recording.wav is not created.
    stage_recording(*page, photo, path("b.recording.wav"));
    page->_audio_recording_stopped();
    // Cleared inside the call itself, before the answer about the file is known.
    EXPECT_TRUE(page->_recording_audio_path.isEmpty());
    // Whether the recording is there is asked off the GUI thread.
    TSM_TRY_VERIFY(!page->_audio_transcoder->is_running(), WAIT_MS);
    // Delivers signals that may still be queued when the transcoder stops running; without it a
    // late one would escape the count below.
    QCoreApplication::processEvents();
    EXPECT_EQ(recorded.count() + failed.count(), 0);
}

// 0.2 s of 16-bit mono samples at 16000 Hz, the format of a test's own input.
QAudioFormat mono_16k()
{
    QAudioFormat format;
    format.setSampleRate(16000);
    format.setChannelCount(1);
    format.setSampleFormat(QAudioFormat::Int16);
    return format;
}

TEST_F(MediaPlaybackTest, ATakeGoesIntoANewFileBesideItsPhotoWithACompleteHeader)
{
    const QString photo = path("c.jpg");
    // An earlier take that ffmpeg could not convert, and one still converting.
    test::write_file(path("c.recording.wav"), "kept");
    const QSet<QString> converting { path("c.recording-2.wav") };
    AudioCommentRecorder recorder;
    QSignalSpy stopped(&recorder, &AudioCommentRecorder::stopped);
    // 6400 bytes are 3200 samples of two bytes, which at 16000 Hz last 0.2 s.
    QByteArray samples(6400, '\0');
    // Multiplying by 7 runs through all 256 byte values before repeating, so a lost or misplaced
    // piece shows up in the comparison of the samples.
    for (int i = 0; i < samples.size(); ++i)
        samples[i] = char(i * 7);
    QBuffer input(&samples);
    ASSERT_TRUE(input.open(QIODevice::ReadOnly));
    // One earlier name is on disk and the next is in the set, so the take must get number 3.
    ASSERT_TRUE(recorder.start(&input, mono_16k(), MediaValue(photo), converting));
    EXPECT_TRUE(recorder.is_recording());
    EXPECT_FALSE(recorder.start(&input, mono_16k(), MediaValue(photo))) << "one take at a time";
    // is_recording() turns false at once, while the signal with the finished file comes later
    // through the event loop.
    recorder.stop();
    EXPECT_FALSE(recorder.is_recording());
    ASSERT_TRUE(stopped.wait(WAIT_MS));
    EXPECT_EQ(stopped.at(0).at(0).value<MediaValue>(), MediaValue(photo));
    const QString take = path("c.recording-3.wav");
    EXPECT_EQ(stopped.at(0).at(1).toString(), take);
    const QByteArray written = read_all(take);
    // A plain PCM WAV header takes 44 bytes, followed here by the 6400 bytes of samples.
    ASSERT_EQ(written.size(), 44 + samples.size());
    EXPECT_EQ(written.left(4), "RIFF");
    // The RIFF size leaves out the first 8 bytes of the file: 44 + 6400 - 8 = 6436. Like the data
    // size at offset 40, it depends on the length of the take, so it is right only once the take
    // has ended.
    EXPECT_EQ(qFromLittleEndian<quint32>(written.constData() + 4), quint32(36 + samples.size()));
    EXPECT_EQ(qFromLittleEndian<quint32>(written.constData() + 24), 16000u);
    EXPECT_EQ(qFromLittleEndian<quint32>(written.constData() + 40), quint32(samples.size()));
    // The test runs no event loop between start() and stop(), yet all the input must be in the
    // file.
    EXPECT_EQ(written.mid(44), samples);
    EXPECT_EQ(read_all(path("c.recording.wav")), "kept");

    // A take without a single sample leaves no file.
    QBuffer silence;
    // An open buffer with no bytes stands for an input that delivers nothing.
    ASSERT_TRUE(silence.open(QIODevice::ReadOnly));
    ASSERT_TRUE(recorder.start(&silence, mono_16k(), MediaValue(photo)));
    recorder.stop();
    ASSERT_TRUE(stopped.wait(WAIT_MS));
    // The signal is still sent, with an empty path in place of a recording, so a listener has to
    // check for it.
    EXPECT_TRUE(stopped.at(1).at(1).toString().isEmpty());
    // The listing is sorted by name, and "-" comes before ".", which puts the numbered take first.
    EXPECT_EQ(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden),
              (QStringList { "c.recording-3.wav", "c.recording.wav" }));
}

TEST_F(MediaPlaybackTest, TheRecordButtonStartsAndStopsATake)
{
    auto page = shown_page();
    const QString photo = path("c.jpg");
    test::write_file(photo, "jpeg");
    page->set_image(frame(photo));
    test::write_file(path("c.recording.wav"), "kept");
    page->record_button->click();
    // The target is set by the first click, before any sound is converted.
    EXPECT_EQ(page->_recording_audio_path, path("c.ogg"));
    // The same button starts and stops, and its text tells which comes next: "Стоп" is "Stop",
    // "Запись" is "Record".
    EXPECT_EQ(page->record_button->text(), QString::fromUtf8("Стоп"));
    page->record_button->click();
    EXPECT_EQ(page->record_button->text(), QString::fromUtf8("Запись"));
    EXPECT_FALSE(page->record_popover->isVisible());
    // Stopping and converting both end in the background. Whether a comment comes out is not
    // checked; the earlier kept recording must survive either way.
    TSM_TRY_VERIFY(!page->audio_recorder->is_recording() && !page->_audio_transcoder->is_running(), WAIT_MS);
    EXPECT_EQ(read_all(path("c.recording.wav")), "kept");
}

TEST_F(MediaPlaybackTest, TheCommentButtonFollowsAnExistingFileAndTheDeleteButtonTheKey)
{
    auto page = shown_page();
    const QString photo = path("d.jpg");
    const QString comment = path("d.ogg");
    page->set_image(frame(photo));
    // Whether the file is there is asked off the GUI thread.
    const auto checked = [&] {
        // The page has settled when the last answered check is the last one asked. An answer to an
        // older check does not count.
        return QTest::qWaitFor(
            [&] { return page->_audio_comment_answered == page->_audio_comment_check; }, WAIT_MS);
    };
    page->set_metadata({ { "audio_comment_path", comment } }, { photo });
    // Needed before a check that something is hidden: the button would also be hidden while the
    // answer is pending, and the test would pass for the wrong reason.
    ASSERT_TRUE(checked());
    EXPECT_FALSE(page->audio_toggle->isVisible()) << "no file behind the key";
    EXPECT_TRUE(page->audio_path.isEmpty());
    test::write_file(comment, "ogg");
    page->set_metadata({ { "audio_comment_path", comment } }, { photo });
    TSM_TRY_VERIFY(page->audio_toggle->isVisible(), WAIT_MS);
    EXPECT_EQ(page->audio_path, comment);
    // The button sits at the lower left of the panel. A panel 700 pixels high gives y = 700 - 48 -
    // 14 = 638; below 74 pixels the minimum of 12 takes over.
    EXPECT_EQ(page->audio_toggle->pos(), QPoint(14, std::max(12, page->media_panel->height() - 48 - 14)));
    // The delete button is in the popover, so it can be visible only while that is open.
    page->_toggle_record_popover();
    EXPECT_TRUE(page->record_delete_button->isVisible());
    QSignalSpy deletes(page.get(), &FullView::audioDeleteRequested);
    page->record_delete_button->click();
    EXPECT_EQ(deletes.count(), 1);
    // Without the key there is no file to ask about, so both buttons must go at once, with no
    // wait.
    page->set_metadata({}, { photo });
    EXPECT_FALSE(page->audio_toggle->isVisible());
    EXPECT_FALSE(page->record_delete_button->isVisible());
}

TEST_F(MediaPlaybackTest, ACommentPlaysToItsEndWithAFullRingAndStartsAgainFromTheBeginning)
{
    const QString photo = path("e.jpg");
    const QString comment = path("e.ogg");
    // Long enough that a busy machine still catches the second play well before its end.
    run("ffmpeg", { "-v", "error", "-y", "-f", "lavfi", "-i", "sine=frequency=500:duration=3", "-c:a", "libopus",
                    "-ac", "1", "-ar", "16000", comment });
    auto page = shown_page();
    page->set_image(frame(photo));
    page->set_metadata({ { "audio_comment_path", comment } }, { photo });
    TSM_TRY_VERIFY(page->audio_toggle->isVisible(), WAIT_MS);
    // The key press goes through the page's own key handling, which needs the focus.
    page->setFocus();
    QTest::keyClick(page.get(), Qt::Key_Space);
    TSM_TRY_VERIFY(page->audio_player->mediaStatus() == QMediaPlayer::EndOfMedia, WAIT_MS);
    // The ring must reach exactly 1.0 and not rest at the last position reported shortly before
    // the end.
    TSM_TRY_COMPARE(page->audio_toggle->progress(), 1.0, WAIT_MS);
    page->_toggle_audio();
    TSM_TRY_VERIFY(page->audio_player->playbackState() == QMediaPlayer::PlayingState, WAIT_MS);
    // The comment lasts 3000 ms. A play that had not gone back to the beginning would stand near
    // 3000.
    EXPECT_LT(page->audio_player->position(), 2000);
}

TEST_F(MediaPlaybackTest, PlayersAreMadeOnlyWhenAVideoOrACommentIsOpened)
{
    // The first player starts the media framework: a window that shows photos pays nothing for it.
    const QString comment = path("f.ogg");
    run("ffmpeg", { "-v", "error", "-y", "-f", "lavfi", "-i", "sine=frequency=500:duration=0.3", "-c:a", "libopus",
                    "-ac", "1", "-ar", "16000", comment });
    auto page = shown_page();
    page->set_image(frame(path("f.jpg")));
    page->set_metadata({ { "audio_comment_path", comment } }, { path("f.jpg") });
    // Moves away from a photo whose comment exists, without playing it: even a known comment must
    // not create a player.
    page->set_image(frame(path("g.jpg")));
    EXPECT_TRUE(page->findChildren<QMediaPlayer*>().isEmpty());

    // The clip does not exist, and the player is created all the same.
    page->set_video(path("clip.mp4"), QPixmap());
    EXPECT_EQ(page->findChildren<QMediaPlayer*>().size(), 1);
    ASSERT_NE(page->video_player, nullptr);
    EXPECT_EQ(page->audio_player, nullptr);

    page->set_image(frame(path("f.jpg")));
    page->set_metadata({ { "audio_comment_path", comment } }, { path("f.jpg") });
    TSM_TRY_VERIFY(page->audio_toggle->isVisible(), WAIT_MS);
    page->_toggle_audio();
    ASSERT_NE(page->audio_player, nullptr);
    TSM_TRY_VERIFY(page->audio_player->playbackState() == QMediaPlayer::PlayingState, WAIT_MS);
    // The video player is kept beside the new audio player, so each kind has one.
    EXPECT_EQ(page->findChildren<QMediaPlayer*>().size(), 2);
}

TEST_F(MediaPlaybackTest, AnMp4PlaysToItsEndWithSpaceAndItsClock)
{
    const QString clip = path("clip.mp4");
    // testsrc produces RGB, and without yuv420p the encoder may pick a format that many H.264
    // decoders cannot play.
    run("ffmpeg", { "-v", "error", "-y", "-f", "lavfi", "-i", "testsrc=duration=1.2:size=160x120:rate=15", "-pix_fmt",
                    "yuv420p", clip });
    auto page = shown_page();
    QPixmap poster(160, 120);
    poster.fill(Qt::blue);
    page->set_video(clip, poster);
    EXPECT_TRUE(page->_is_video);
    EXPECT_TRUE(page->video_controls->isVisible());
    EXPECT_TRUE(page->video_play_button->isEnabled());
    QSignalSpy playing(page.get(), &FullView::videoPlaybackChanged);
    page->setFocus();
    QTest::keyClick(page.get(), Qt::Key_Space);
    TSM_TRY_VERIFY(page->video_player->mediaStatus() == QMediaPlayer::EndOfMedia, WAIT_MS);
    // At least one change for the start and one for the end; further changes in between are
    // allowed, so only the first and the last are examined.
    ASSERT_GE(playing.count(), 2);
    EXPECT_TRUE(playing.first().at(0).toBool());
    EXPECT_FALSE(playing.last().at(0).toBool());
    // The part after the slash is the duration: 1.2 s, cut to whole seconds.
    EXPECT_EQ(page->findChild<QLabel*>("videoTime")->text().section(" / ", 1), "0:01");
    EXPECT_TRUE(page->findChild<QWidget*>("fullVideoView") != nullptr);
    EXPECT_TRUE(page->video_controls->isVisible());

    page->set_image(frame(path("next.jpg")));
    EXPECT_FALSE(page->_is_video);
    EXPECT_TRUE(page->video_player->source().isEmpty()) << "the file is let go";
    EXPECT_FALSE(page->video_controls->isVisible());
}

TEST_F(MediaPlaybackTest, ABrokenVideoShowsItsPosterWithTheErrorAndNothingHangs)
{
    const QString clip = path("broken.mp4");
    // The literal is split because "\x18f" would be read as one longer hex escape. The length 12
    // is given because the text begins with zero bytes, where a C string would end. The file opens
    // like an MP4 and goes on with filler.
    test::write_file(clip, QByteArray("\0\0\0\x18" "ftypmp42", 12) + QByteArray(4000, 'x'));
    auto page = shown_page();
    QPixmap poster(160, 120);
    poster.fill(Qt::red);
    page->set_video(clip, poster);
    page->_toggle_video_playback();
    // Looked up again at each call, so the test does not depend on the label existing before the
    // error.
    const auto error = [&] { return page->findChild<QLabel*>("fullViewError"); };
    TSM_TRY_VERIFY(error()->isVisible(), WAIT_MS);
    EXPECT_TRUE(error()->text().contains(QStringLiteral("Не удалось воспроизвести видео.")));
    EXPECT_EQ(page->info_label->text(), QStringLiteral("Не удалось воспроизвести видео."));
    EXPECT_TRUE(page->image_view->isVisible()) << "the poster is shown again";
    EXPECT_TRUE(page->video_controls->isVisible());
    // The controls must be back in the panel that holds the poster, or they would stay with the
    // video surface.
    EXPECT_EQ(page->video_controls->parentWidget(), page->media_panel);
    EXPECT_NE(page->video_player->playbackState(), QMediaPlayer::PlayingState);
    // The page goes on to the next item at once.
    page->set_image(frame(path("after.jpg")));
    EXPECT_FALSE(error()->isVisible());
}

TEST(VideoSeekSlider, APressAwayFromTheHandleJumpsThereAndANearOneDrags)
{
    VideoSeekSlider slider;
    slider.setRange(0, 1000);
    slider.resize(200, 20);
    slider.show();
    QSignalSpy seeks(&slider, &VideoSeekSlider::seekRequested);
    // 150 of 200 pixels over a range of 1000 gives 750.
    QTest::mousePress(&slider, Qt::LeftButton, {}, QPoint(150, 10));
    ASSERT_EQ(seeks.count(), 1);
    EXPECT_EQ(seeks.at(0).at(0).toInt(), 750);
    EXPECT_EQ(slider.value(), 750);
    QTest::mouseRelease(&slider, Qt::LeftButton, {}, QPoint(150, 10));
    // The handle stands at 150 now: a press 8 pixels from it is the slider's own.
    QTest::mousePress(&slider, Qt::LeftButton, {}, QPoint(158, 10));
    // A jump to pixel 158 would have asked for 790. The count stays at 1 because a press this
    // close begins an ordinary drag.
    EXPECT_EQ(seeks.count(), 1);
    QTest::mouseRelease(&slider, Qt::LeftButton, {}, QPoint(158, 10));
}

// Values outside 0 to 1 end exactly on the nearer bound: 1.7 gives 1.0 and -0.2 gives 0.0.
TEST(AudioToggleButton, ProgressIsClamped)
{
    AudioToggleButton button;
    button.set_progress(1.7);
    EXPECT_EQ(button.progress(), 1.0);
    button.set_progress(-0.2);
    EXPECT_EQ(button.progress(), 0.0);
}

} // namespace
} // namespace tsm
