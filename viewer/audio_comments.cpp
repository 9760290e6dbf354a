#include "viewer/audio_comments.h"

#include "imaging/cache.h"
#include "shell/i18n.h"
#include "shell/subprocess_utils.h"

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

constexpr qint64 WAV_HEADER_BYTES = 44;
// The last part of ffmpeg's complaint that reaches the error log.
constexpr qsizetype LOGGED_ERROR_BYTES = 2048;

QString photo_stem_path(const MediaValue& media)
{
    const QFileInfo file(media_file_path(media));
    return QDir(file.absolutePath()).filePath(split_suffix(media_name(media)).first);
}

void put_u16(char* at, quint16 value) { qToLittleEndian(value, at); }
void put_u32(char* at, quint32 value) { qToLittleEndian(value, at); }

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

QString record_clock_text(int seconds)
{
    seconds = std::max(0, seconds);
    return QStringLiteral("%1:%2").arg(seconds / 60).arg(seconds % 60, 2, 10, QLatin1Char('0'));
}

// --- Recorder ---

AudioCommentRecorder::AudioCommentRecorder(QObject* parent)
    : QObject(parent)
{
}

AudioCommentRecorder::~AudioCommentRecorder()
{
    if (file_) {
        auto file = std::move(file_);
        if (source_) {
            source_->disconnect(this);
            source_->stop();
        }
        file->close();
    }
}

bool AudioCommentRecorder::start(const QString& wav_path)
{
    if (file_)
        return false;
    source_.reset();
    const QAudioDevice device = QMediaDevices::defaultAudioInput();
    QAudioFormat format = device.preferredFormat();
    format.setSampleFormat(QAudioFormat::Int16);
    if (!device.isNull() && !device.isFormatSupported(format))
        format = device.preferredFormat();
    switch (format.sampleFormat()) {
    case QAudioFormat::UInt8: sample_format_tag_ = 1; bytes_per_sample_ = 1; break;
    case QAudioFormat::Int32: sample_format_tag_ = 1; bytes_per_sample_ = 4; break;
    case QAudioFormat::Float: sample_format_tag_ = 3; bytes_per_sample_ = 4; break;
    default: sample_format_tag_ = 1; bytes_per_sample_ = 2; format.setSampleFormat(QAudioFormat::Int16); break;
    }
    channels_ = std::max(1, format.channelCount());
    sample_rate_ = format.sampleRate() > 0 ? format.sampleRate() : 48000;

    file_ = std::make_unique<QFile>(wav_path);
    // NewOnly: a recording never writes over another file.
    if (device.isNull() || !file_->open(QIODevice::WriteOnly | QIODevice::NewOnly)
        || file_->write(wav_header(sample_format_tag_, channels_, sample_rate_, bytes_per_sample_, 0))
            != WAV_HEADER_BYTES) {
        if (file_->isOpen()) {
            file_->close();
            file_->remove();
        }
        file_.reset();
        QTimer::singleShot(0, this, &AudioCommentRecorder::stopped);
        return true;
    }
    source_ = std::make_unique<QAudioSource>(device, format);
    connect(source_.get(), &QAudioSource::stateChanged, this, [this](QAudio::State state) {
        if (state == QAudio::StoppedState && file_)
            finish();
    });
    source_->start(file_.get());
    if (source_->error() != QAudio::NoError && file_)
        QTimer::singleShot(0, this, [this] {
            if (file_)
                finish();
        });
    return true;
}

void AudioCommentRecorder::stop()
{
    if (file_)
        finish();
}

void AudioCommentRecorder::finish()
{
    // Taken first: the source's own stop reports its stopped state back here.
    const std::unique_ptr<QFile> file = std::move(file_);
    if (source_)
        source_->stop();
    const qint64 data_bytes = file->size() - WAV_HEADER_BYTES;
    if (data_bytes <= 0) {
        file->close();
        file->remove();
    } else {
        const auto size = quint32(std::min<qint64>(data_bytes, 0xFFFFFFFFLL - 36));
        file->seek(0);
        file->write(wav_header(sample_format_tag_, channels_, sample_rate_, bytes_per_sample_, size));
        file->close();
    }
    emit stopped();
}

// --- Transcoder ---

AudioCommentTranscoder::AudioCommentTranscoder(QObject* parent)
    : QObject(parent)
{
}

AudioCommentTranscoder::~AudioCommentTranscoder()
{
    // The recordings stay; only the unfinished outputs go.
    for (auto it = running_.cbegin(); it != running_.cend(); ++it) {
        QProcess* process = it.key();
        process->disconnect(this);
        process->kill();
        process->waitForFinished(2000);
        QFile::remove(partials_.value(process));
    }
}

bool AudioCommentTranscoder::start(const AudioTranscodeJob& job)
{
    if (!QFileInfo(job.source).isFile())
        return false;
    const QFileInfo target(job.target);
    const QString partial = target.dir().filePath(QLatin1Char('.') + target.fileName() + QStringLiteral(".zarvo-")
                                                   + QUuid::createUuid().toString(QUuid::Id128) + QStringLiteral(".tmp"));
    auto* process = new QProcess(this);
    process->setStandardInputFile(QProcess::nullDevice());
    process->setStandardOutputFile(QProcess::nullDevice());
    apply_start_options(*process, no_window_options());
    running_.insert(process, job);
    partials_.insert(process, partial);
    connect(process, &QProcess::finished, this, [this, process] { conclude(process, true); });
    connect(process, &QProcess::errorOccurred, this, [this, process](QProcess::ProcessError error) {
        if (error == QProcess::FailedToStart)
            conclude(process, false);
    });
    process->start(program_, opus_transcode_arguments(job.source, partial));
    return true;
}

QSet<QString> AudioCommentTranscoder::sources_in_work() const
{
    QSet<QString> sources;
    for (const AudioTranscodeJob& job : running_)
        sources.insert(job.source);
    return sources;
}

void AudioCommentTranscoder::conclude(QProcess* process, bool started)
{
    if (!running_.contains(process))
        return;
    const AudioTranscodeJob job = running_.take(process);
    const QString partial = partials_.take(process);
    process->deleteLater();
    const bool converted = started && process->exitStatus() == QProcess::NormalExit && process->exitCode() == 0
        && QFileInfo(partial).size() > 0;
    // One rename: the earlier comment stays whole until the new one is complete.
    if (converted && std::rename(QFile::encodeName(partial).constData(), QFile::encodeName(job.target).constData()) == 0) {
        QFile::remove(job.source);
        emit finished(job.media, job.target);
        return;
    }
    QFile::remove(partial);
    QString complaint = started ? QString::fromLocal8Bit(process->readAllStandardError().right(LOGGED_ERROR_BYTES))
                                : process->errorString();
    std::cerr << "[Zarvo] ffmpeg: " << job.source.toStdString() << ": " << complaint.trimmed().toStdString()
              << std::endl;
    const QString message = started
        ? gettext("Не удалось преобразовать аудиокомментарий. Запись сохранена: %1").arg(job.source)
        : gettext("Не удалось запустить ffmpeg. Запись сохранена: %1").arg(job.source);
    emit failed(job.media, job.source, message);
}

} // namespace tsm
