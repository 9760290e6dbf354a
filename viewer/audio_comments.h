#pragma once

#include "imaging/canon_burst.h"

#include <QHash>
#include <QObject>
#include <QSet>
#include <QString>
#include <QStringList>

#include <memory>
#include <optional>

class QAudioFormat;
class QAudioSource;
class QIODevice;
class QProcess;

// Audio comments beside the photos: where a photo's comment lives, the recorder that captures the
// default audio input into a temporary PCM WAV file beside the photo, and the transcoder that
// turns a finished recording into the photo's Ogg Opus comment with the external ffmpeg.
//
// A recording is never lost: ffmpeg writes a hidden temporary sibling that replaces the comment in
// one rename only once it is complete, and when ffmpeg cannot run or fails the recording stays on
// disk and the failure names it. Every result carries the photo the recording was made for.
//
// Thread contract: GUI thread only (the recorder's audio source and the transcoder's processes
// report through the event loop).
namespace tsm {

class ThreadPoolExecutor;

// The photo's comment file: its name with the last suffix replaced by ".ogg" (a burst frame by
// its display name), in the photo's folder.
QString audio_comment_target(const MediaValue& media);

// A temporary recording file for the photo that no other recording uses: "<stem>.recording.wav",
// else "<stem>.recording-2.wav", "-3", ..., skipping names that exist on disk (a kept recording)
// or that are listed in `in_use`.
QString recording_temporary_path(const MediaValue& media, const QSet<QString>& in_use = {});

// ffmpeg's arguments: the source's first audio stream to Opus, 24 kbit/s, speech tuning, one
// channel at 16000 Hz, into an Ogg file at `output`.
QStringList opus_transcode_arguments(const QString& source, const QString& output);

// "m:ss" of a recording clock in whole seconds.
QString record_clock_text(int seconds);

// Captures the default audio input into a WAV file beside the photo (the device's own rate and
// channel count, 16-bit samples when the device takes them). The file is named, written and
// completed on a thread of its own, in order: the folder may lie on a share that stopped
// answering, and the window never waits for it. stopped() follows every start(), also one that
// failed, once the file is complete; a recording without a single sample leaves no file.
class AudioCommentRecorder : public QObject {
    Q_OBJECT
public:
    explicit AudioCommentRecorder(QObject* parent = nullptr);
    // A take still being written is completed; the program's exit waits for it.
    ~AudioCommentRecorder() override;

    // Records for the photo into recording_temporary_path(media, in_use). False when a
    // recording runs already.
    bool start(const MediaValue& media, const QSet<QString>& in_use = {});
    // The same from a readable device whose samples `format` describes (a test's own input).
    bool start(QIODevice* input, const QAudioFormat& format, const MediaValue& media, const QSet<QString>& in_use = {});
    void stop();
    bool is_recording() const { return take_ != nullptr; }

    // One take's file, owned by the writer thread.
    struct Take;

signals:
    // The take for `media` has ended: `wav_path` is the complete recording, empty when none was
    // kept (no input, no sound, or the file could not be made).
    void stopped(const tsm::MediaValue& media, const QString& wav_path);

private:
    void take_samples();
    void finish();

    std::unique_ptr<QAudioSource> source_;
    QIODevice* input_ = nullptr;
    std::shared_ptr<Take> take_;
    std::shared_ptr<ThreadPoolExecutor> writer_;
};

// One finished recording on its way to becoming a comment.
struct AudioTranscodeJob {
    MediaValue media;   // the photo it was recorded for
    QString source;     // the temporary recording
    QString target;     // the photo's comment file
};

// Runs ffmpeg for finished recordings, any number at a time, each into its own temporary sibling
// of the target. Success replaces the target and deletes the recording; failure keeps the
// recording and deletes only the partial output. The files are checked, renamed and deleted on a
// thread of its own, in order; the program's exit waits for what is queued there.
class AudioCommentTranscoder : public QObject {
    Q_OBJECT
public:
    explicit AudioCommentTranscoder(QObject* parent = nullptr);
    ~AudioCommentTranscoder() override;

    // The program started; "ffmpeg" (found on the search path) unless a test says otherwise.
    void set_program(const QString& program) { program_ = program; }
    // False (and nothing happens) when the job names no recording. A recording that turns out
    // not to exist ends the job without a word.
    bool start(const AudioTranscodeJob& job);
    // The recordings whose jobs have not ended.
    QSet<QString> sources_in_work() const;
    bool is_running() const;

signals:
    void finished(const tsm::MediaValue& media, const QString& target);
    // The recording `source` stays on disk; `message` is for the user.
    void failed(const tsm::MediaValue& media, const QString& source, const QString& message);

private:
    void launch(const AudioTranscodeJob& job);
    void conclude(QProcess* process, bool started);

    QString program_ = QStringLiteral("ffmpeg");
    std::shared_ptr<ThreadPoolExecutor> files_;
    int last_id_ = 0;
    // Jobs whose recording is being looked for, and jobs whose files are being put in place.
    QHash<int, AudioTranscodeJob> checking_;
    QHash<int, AudioTranscodeJob> concluding_;
    QHash<QProcess*, AudioTranscodeJob> running_;
    QHash<QProcess*, QString> partials_;
};

} // namespace tsm
