/*
 * Records sound from an input device into a WAV file beside a photo and turns a finished recording
 * into an Ogg file through an external ffmpeg process. Both classes keep their bookkeeping on the
 * GUI thread and hand disk work to an executor created with one worker, so file steps run in the
 * order they were queued. A take goes through open_take(), the queued sample writes and
 * complete_take(), whose path stopped() then reports. A transcode job moves from checking_ through
 * running_ to concluding_, and its recording is deleted only after the output has been renamed
 * over the target.
 */
#include "viewer/audio_comments.h"

#include "imaging/cache.h"
#include "shell/executor.h"
#include "shell/i18n.h"
#include "shell/subprocess_utils.h"
#include "shell/task_lifecycle.h"

#include <QAudioSource>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMediaDevices>
#include <QProcess>
#include <QTimer>
#include <QUuid>
#include <QtEndian>

#include <cstdio>
#include <iostream>

namespace tsm {

namespace {

// 12 bytes of RIFF/WAVE, 24 of the "fmt " chunk and 8 that open the "data" chunk; samples start
// right after them.
constexpr qint64 WAV_HEADER_BYTES = 44;
// The last part of ffmpeg's complaint that reaches the error log.
constexpr qsizetype LOGGED_ERROR_BYTES = 2048;

// The folder comes from the file path but the name from media_name(), so the two may differ for
// one photo.
QString photo_stem_path(const MediaValue& media)
{
    const QFileInfo file(media_file_path(media));
    return QDir(file.absolutePath()).filePath(split_suffix(media_name(media)).first);
}

void put_u16(char* at, quint16 value) { qToLittleEndian(value, at); }
void put_u32(char* at, quint32 value) { qToLittleEndian(value, at); }

// Sizes are little-endian. The RIFF size leaves out its own first 8 bytes, hence 44 - 8 = 36 plus
// the data. For 16-bit mono at 48000 Hz the byte rate is 96000, the block size 2 and the bit depth
// 16. The caller must keep data_bytes at or below 0xFFFFFFFF - 36, or the sum wraps.
QByteArray wav_header(int format_tag, int channels, int sample_rate, int bytes_per_sample, quint32 data_bytes)
{
    QByteArray header(WAV_HEADER_BYTES, '\0');
    char* h = header.data();
    memcpy(h, "RIFF", 4);
    put_u32(h + 4, 36 + data_bytes);
    memcpy(h + 8, "WAVEfmt ", 8);
    put_u32(h + 16, 16);
    put_u16(h + 20, quint16(format_tag));
    put_u16(h + 22, quint16(channels));
    put_u32(h + 24, quint32(sample_rate));
    put_u32(h + 28, quint32(sample_rate * channels * bytes_per_sample));
    put_u16(h + 32, quint16(channels * bytes_per_sample));
    put_u16(h + 34, quint16(bytes_per_sample * 8));
    memcpy(h + 36, "data", 4);
    put_u32(h + 40, data_bytes);
    return header;
}

} // namespace

QString audio_comment_target(const MediaValue& media)
{
    return photo_stem_path(media) + QStringLiteral(".ogg");
}

// The name is only free at the moment of the check and nothing reserves it; open_take() settles a
// race by creating the file exclusively.
QString recording_temporary_path(const MediaValue& media, const QSet<QString>& in_use)
{
    const QString stem = photo_stem_path(media);
    for (int number = 1;; ++number) {
        const QString candidate = stem
            + (number == 1 ? QStringLiteral(".recording.wav") : QStringLiteral(".recording-%1.wav").arg(number));
        if (!in_use.contains(candidate) && !QFileInfo::exists(candidate))
            return candidate;
    }
}

// The container is named with "-f ogg" because launch() passes an output ending in ".tmp", from
// which ffmpeg could not tell the format.
QStringList opus_transcode_arguments(const QString& source, const QString& output)
{
    // Absolute paths: ffmpeg never reads a name of the user's as an option or a protocol.
    return { QStringLiteral("-y"), QStringLiteral("-i"), QFileInfo(source).absoluteFilePath(),
             QStringLiteral("-map"), QStringLiteral("0:a:0"), QStringLiteral("-vn"),
             QStringLiteral("-c:a"), QStringLiteral("libopus"), QStringLiteral("-b:a"), QStringLiteral("24k"),
             QStringLiteral("-application"), QStringLiteral("voip"), QStringLiteral("-ac"), QStringLiteral("1"),
             QStringLiteral("-ar"), QStringLiteral("16000"), QStringLiteral("-f"), QStringLiteral("ogg"),
             QFileInfo(output).absoluteFilePath() };
}

// Minutes do not roll over into hours: 75 gives "1:15", 3605 gives "60:05", and a negative count
// gives "0:00".
QString record_clock_text(int seconds)
{
    seconds = std::max(0, seconds);
    return QStringLiteral("%1:%2").arg(seconds / 60).arg(seconds % 60, 2, 10, QLatin1Char('0'));
}

// --- Recorder ---

// One take: what the writer thread needs and owns. Only that thread touches the file.
struct AudioCommentRecorder::Take {
    MediaValue media;
    QSet<QString> in_use;
    // WAV format code: 1 for integer samples, 3 for floating point.
    int format_tag = 1;
    int bytes_per_sample = 2;
    int channels = 1;
    int sample_rate = 0;
    QFile file;
    // True only while the file exists with a header in place; sample writes and complete_take() do
    // nothing without it.
    bool open = false;
    // Grows only by buffers that were written whole, and becomes the data size in the final
    // header.
    qint64 data_bytes = 0;
};

namespace {

constexpr int FREE_NAME_TRIES = 100;

// Writer thread: a new file of a free name beside the photo, with its header.
void open_take(AudioCommentRecorder::Take& take)
{
    for (int attempt = 0; attempt < FREE_NAME_TRIES; ++attempt) {
        take.file.setFileName(recording_temporary_path(take.media, take.in_use));
        // NewOnly: a recording never writes over another file, even one made since the name was chosen.
        take.open = take.file.open(QIODevice::WriteOnly | QIODevice::NewOnly);
        // Another try makes sense only when the name was taken in the meantime. If the open failed
        // and no such file exists, as in a read-only folder, a new name would not help.
        if (take.open || !QFileInfo::exists(take.file.fileName()))
            break;
    }
    // The header goes in with a data size of 0 to hold its place, since the length is not known
    // until complete_take().
    if (take.open
        && take.file.write(wav_header(take.format_tag, take.channels, take.sample_rate, take.bytes_per_sample, 0))
            != WAV_HEADER_BYTES) {
        take.file.close();
        take.file.remove();
        take.open = false;
    }
}

// Writer thread: the file with its final header, or nothing when it holds no sound.
QString complete_take(AudioCommentRecorder::Take& take)
{
    if (!take.open)
        return {};
    take.open = false;
    if (take.data_bytes <= 0) {
        take.file.close();
        take.file.remove();
        return {};
    }
    // WAV sizes are 32-bit. The cap is 4294967259, so that adding 36 in wav_header() gives exactly
    // 4294967295 instead of wrapping; a longer take keeps its samples but the header states the
    // capped size.
    const auto size = quint32(std::min<qint64>(take.data_bytes, 0xFFFFFFFFLL - 36));
    // The final header has the same 44 bytes as the first one, so rewriting it leaves the samples
    // untouched.
    take.file.seek(0);
    take.file.write(wav_header(take.format_tag, take.channels, take.sample_rate, take.bytes_per_sample, size));
    take.file.close();
    return take.file.fileName();
}

} // namespace

AudioCommentRecorder::AudioCommentRecorder(QObject* parent)
    : QObject(parent)
    , writer_(std::make_shared<ThreadPoolExecutor>(1, QStringLiteral("recording")))
{
}

// The last samples are queued before the completion, so they land in the file first. The source is
// disconnected before it is stopped, otherwise its state change would call finish() on an object
// being destroyed. No stopped() is emitted for this take.
AudioCommentRecorder::~AudioCommentRecorder()
{
    take_samples();
    if (source_) {
        source_->disconnect(this);
        source_->stop();
    }
    if (take_)
        writer_->submit([take = std::move(take_)] { complete_take(*take); });
    retire_executor(std::move(writer_), false);
}

bool AudioCommentRecorder::start(const MediaValue& media, const QSet<QString>& in_use)
{
    if (take_)
        return false;
    // finish() stops the source but keeps it, because it may be running inside that source's own
    // stateChanged signal. The old one is released here instead.
    source_.reset();
    const QAudioDevice device = QMediaDevices::defaultAudioInput();
    if (device.isNull()) {
        // Emitted from the event loop, so the caller has its return value before stopped()
        // arrives.
        QTimer::singleShot(0, this, [this, media] { emit stopped(media, QString()); });
        return true;
    }
    QAudioFormat format = device.preferredFormat();
    format.setSampleFormat(QAudioFormat::Int16);
    // Falls back to the device's own sample type when it refuses 16-bit; the other start() derives
    // the header fields from whichever format the source ends up with.
    if (!device.isFormatSupported(format))
        format = device.preferredFormat();
    if (format.sampleFormat() == QAudioFormat::Unknown)
        format.setSampleFormat(QAudioFormat::Int16);
    source_ = std::make_unique<QAudioSource>(device, format);
    QIODevice* input = source_->start();
    if (!input || source_->error() != QAudio::NoError) {
        source_.reset();
        QTimer::singleShot(0, this, [this, media] { emit stopped(media, QString()); });
        return true;
    }
    // Covers a source that stops by itself, for instance when the device goes away. During
    // finish() take_ is already empty, so the stop made there does not enter it again.
    connect(source_.get(), &QAudioSource::stateChanged, this, [this](QAudio::State state) {
        if (state == QAudio::StoppedState && take_)
            finish();
    });
    return start(input, source_->format(), media, in_use);
}

// The recorder keeps a plain pointer to `input` and does not delete it, so the device must outlive
// the take.
bool AudioCommentRecorder::start(QIODevice* input, const QAudioFormat& format, const MediaValue& media,
                                 const QSet<QString>& in_use)
{
    if (take_)
        return false;
    // Shared, because queued writer tasks still hold the take after the recorder has let go of it.
    auto take = std::make_shared<Take>();
    take->media = media;
    take->in_use = in_use;
    switch (format.sampleFormat()) {
    case QAudioFormat::UInt8: take->format_tag = 1; take->bytes_per_sample = 1; break;
    case QAudioFormat::Int32: take->format_tag = 1; take->bytes_per_sample = 4; break;
    case QAudioFormat::Float: take->format_tag = 3; take->bytes_per_sample = 4; break;
    default: take->format_tag = 1; take->bytes_per_sample = 2; break;
    }
    take->channels = std::max(1, format.channelCount());
    take->sample_rate = format.sampleRate() > 0 ? format.sampleRate() : 48000;
    take_ = take;
    input_ = input;
    // Queued ahead of any samples, so the file has been opened, or has failed to open, before the
    // first write runs.
    writer_->submit([take] { open_take(*take); });
    connect(input_, &QIODevice::readyRead, this, &AudioCommentRecorder::take_samples);
    // Picks up data that was already waiting before readyRead was connected.
    take_samples();
    return true;
}

// Drains whatever the input holds into one writer task. If the file could not be opened, the
// samples are dropped there and the take ends with an empty path.
void AudioCommentRecorder::take_samples()
{
    if (!take_ || !input_)
        return;
    const QByteArray samples = input_->readAll();
    if (samples.isEmpty())
        return;
    // The samples wait in memory while the writer is behind, as on a slow share.
    writer_->submit([take = take_, samples] {
        if (take->open && take->file.write(samples) == samples.size())
            take->data_bytes += samples.size();
    });
}

void AudioCommentRecorder::stop()
{
    if (take_)
        finish();
}

// The order matters: the last samples need both take_ and input_, so they are read before either
// is cleared. From here is_recording() is false although stopped() is still to come. A new take
// may start at once, since its tasks queue behind this one's completion.
void AudioCommentRecorder::finish()
{
    take_samples();
    // Taken first: the source's own stop reports its stopped state back here.
    const std::shared_ptr<Take> take = std::move(take_);
    if (input_)
        input_->disconnect(this);
    // Cleared before the source stops, so no later call reads from a device that belongs to it.
    input_ = nullptr;
    if (source_)
        source_->stop();
    writer_->submit([take] { return complete_take(*take); })
        .add_done_callback(this, [this, media = take->media](const Future<QString>& done) {
            emit stopped(media, done.exception() ? QString() : done.result());
        });
}

// --- Transcoder ---

AudioCommentTranscoder::AudioCommentTranscoder(QObject* parent)
    : QObject(parent)
    , files_(std::make_shared<ThreadPoolExecutor>(1, QStringLiteral("audio-files")))
{
}

AudioCommentTranscoder::~AudioCommentTranscoder()
{
    // The recordings stay; only the unfinished outputs go. A process stuck on a share is not
    // waited for: killed, it ends on its own once the share lets it.
    for (auto it = running_.cbegin(); it != running_.cend(); ++it) {
        QProcess* process = it.key();
        const QString partial = partials_.value(process);
        process->disconnect(this);
        if (process->state() != QProcess::NotRunning) {
            // Detached from this parent, since deleting a QProcess blocks until its program has
            // ended. The process object then deletes itself on finished().
            process->setParent(nullptr);
            connect(process, &QProcess::finished, process, &QObject::deleteLater);
            process->kill();
        }
        files_->submit([partial] { QFile::remove(partial); });
    }
    retire_executor(std::move(files_), false);
}

// The return value tells only whether both paths were given. Whether the recording exists is found
// out later on the files thread, and a missing one drops the job with no signal.
bool AudioCommentTranscoder::start(const AudioTranscodeJob& job)
{
    if (job.source.isEmpty() || job.target.isEmpty())
        return false;
    const int id = ++last_id_;
    checking_.insert(id, job);
    files_->submit([source = job.source] { return QFileInfo(source).isFile(); })
        .add_done_callback(this, [this, id](const Future<bool>& checked) {
            const AudioTranscodeJob job = checking_.take(id);
            if (!checked.exception() && checked.result())
                launch(job);
        });
    return true;
}

void AudioCommentTranscoder::launch(const AudioTranscodeJob& job)
{
    const QFileInfo target(job.target);
    // A sibling in the target's own folder, so the final rename stays within one file system.
    // "a.ogg" becomes ".a.ogg.zarvo-", 32 hexadecimal digits and ".tmp".
    const QString partial = target.dir().filePath(QLatin1Char('.') + target.fileName() + QStringLiteral(".zarvo-")
                                                   + QUuid::createUuid().toString(QUuid::Id128) + QStringLiteral(".tmp"));
    auto* process = new QProcess(this);
    process->setStandardInputFile(QProcess::nullDevice());
    process->setStandardOutputFile(QProcess::nullDevice());
    apply_start_options(*process, no_window_options());
    // Registered before start(), because conclude() ignores a process that is not in running_ and
    // a failed start may report at once.
    running_.insert(process, job);
    partials_.insert(process, partial);
    connect(process, &QProcess::finished, this, [this, process] { conclude(process, true); });
    // Only a failed start is handled here, as finished() does not follow it; a crash arrives
    // through finished() and is judged by its exit status.
    connect(process, &QProcess::errorOccurred, this, [this, process](QProcess::ProcessError error) {
        if (error == QProcess::FailedToStart)
            conclude(process, false);
    });
    process->start(program_, opus_transcode_arguments(job.source, partial));
}

QSet<QString> AudioCommentTranscoder::sources_in_work() const
{
    QSet<QString> sources;
    for (const QHash<int, AudioTranscodeJob>* jobs : { &checking_, &concluding_ })
        for (const AudioTranscodeJob& job : *jobs)
            sources.insert(job.source);
    for (const AudioTranscodeJob& job : running_)
        sources.insert(job.source);
    return sources;
}

bool AudioCommentTranscoder::is_running() const
{
    return !running_.isEmpty() || !checking_.isEmpty() || !concluding_.isEmpty();
}

// Ends the process stage once: the first call takes the job out of running_ and any later one
// returns. The process is deleted later because this runs inside its own signal and still reads
// its exit state and output.
void AudioCommentTranscoder::conclude(QProcess* process, bool started)
{
    if (!running_.contains(process))
        return;
    const AudioTranscodeJob job = running_.take(process);
    const QString partial = partials_.take(process);
    process->deleteLater();
    const bool exited_well = started && process->exitStatus() == QProcess::NormalExit && process->exitCode() == 0;
    const QString complaint = started ? QString::fromLocal8Bit(process->readAllStandardError().right(LOGGED_ERROR_BYTES))
                                      : process->errorString();
    const int id = ++last_id_;
    concluding_.insert(id, job);
    // The files are looked at, renamed and deleted off the GUI thread: the folder may be a share.
    files_->submit([job, partial, exited_well] {
              // One rename: the earlier comment stays whole until the new one is complete.
              if (exited_well && QFileInfo(partial).size() > 0
                  && std::rename(QFile::encodeName(partial).constData(), QFile::encodeName(job.target).constData()) == 0) {
                  // Reached only after the rename succeeded. On every other path the recording
                  // stays and just the partial output goes.
                  QFile::remove(job.source);
                  return true;
              }
              QFile::remove(partial);
              return false;
          })
        .add_done_callback(this, [this, id, started, complaint](const Future<bool>& done) {
            const AudioTranscodeJob job = concluding_.take(id);
            // An exception in the file step counts as failure, as does an empty output or a failed
            // rename after ffmpeg itself ended well.
            if (!done.exception() && done.result()) {
                emit finished(job.media, job.target);
                return;
            }
            std::cerr << "[Zarvo] ffmpeg: " << job.source.toStdString() << ": " << complaint.trimmed().toStdString()
                      << std::endl;
            const QString message = started
                ? gettext("Не удалось преобразовать аудиокомментарий. Запись сохранена: %1").arg(job.source)
                : gettext("Не удалось запустить ffmpeg. Запись сохранена: %1").arg(job.source);
            emit failed(job.media, job.source, message);
        });
}

} // namespace tsm
