#include "viewer/media_controls.h"

#include "shell/disk_probe.h"

#include <QAudioOutput>
#include <QBuffer>
#include <QFileInfo>
#include <QMediaPlayer>
#include <QMouseEvent>
#include <QPainter>

#include <cmath>

namespace tsm {

QMediaPlayer* make_media_player(QObject* parent)
{
    auto* player = new QMediaPlayer(parent);
    auto* output = new QAudioOutput(player);
    output->setVolume(1.0f);
    player->setAudioOutput(output);
    return player;
}

bool holds_media_source(const QMediaPlayer* player)
{
    return player && !player->source().isEmpty();
}

namespace {

// The player's open file, kept as a property so that it outlives the player's pipeline: a
// property goes only after the player's own destructor has stopped it.
constexpr const char* OPEN_FILE_PROPERTY = "tsm_open_file";
// The player's child that serves a file read whole.
constexpr const char* MEMORY_SOURCE_NAME = "tsm_memory_source";

QBuffer* memory_source(QMediaPlayer* player)
{
    return player->findChild<QBuffer*>(QString::fromLatin1(MEMORY_SOURCE_NAME), Qt::FindDirectChildrenOnly);
}

} // namespace

void release_media_source(QMediaPlayer* player)
{
    if (!player)
        return;
    player->stop();
    if (!player->source().isEmpty())
        player->setSource(QUrl());
    // Closed only now that no pipeline reads it.
    delete memory_source(player);
    player->setProperty(OPEN_FILE_PROPERTY, QVariant());
}

void set_media_file(QMediaPlayer* player, std::shared_ptr<OpenFile> file)
{
    if (!player)
        return;
    if (!file) {
        release_media_source(player);
        return;
    }
    // The previous pipeline is stopped inside setSource, before its file is let go.
    QBuffer* const previous = memory_source(player);
    if (const std::optional<QByteArray>& contents = file->contents()) {
        // Served from memory like a file, seeks and a replay from the end included.
        auto* buffer = new QBuffer(player);
        buffer->setObjectName(QString::fromLatin1(MEMORY_SOURCE_NAME));
        buffer->setData(*contents);
        buffer->open(QIODevice::ReadOnly);
        // Named by no local path: the player would look a path up on this thread.
        player->setSourceDevice(buffer, QUrl(QStringLiteral("memory:") + QFileInfo(file->path()).fileName()));
    } else {
        player->setSource(file->url());
    }
    delete previous;
    player->setProperty(OPEN_FILE_PROPERTY, QVariant::fromValue(std::move(file)));
}

QString media_file_path(const QMediaPlayer* player)
{
    if (!player || player->source().isEmpty())
        return {};
    const auto file = player->property(OPEN_FILE_PROPERTY).value<std::shared_ptr<OpenFile>>();
    return file ? file->path() : player->source().toLocalFile();
}

namespace {

// Pixels around the handle where a press drags it instead of jumping.
constexpr int HANDLE_REACH = 8;

QString clock_text(qint64 milliseconds)
{
    const qint64 s = std::max<qint64>(0, milliseconds / 1000);
    const qint64 hours = s / 3600;
    const qint64 minutes = s / 60 % 60;
    const qint64 seconds = s % 60;
    if (hours > 0)
        return QStringLiteral("%1:%2:%3").arg(hours).arg(minutes, 2, 10, QLatin1Char('0')).arg(seconds, 2, 10, QLatin1Char('0'));
    return QStringLiteral("%1:%2").arg(s / 60).arg(seconds, 2, 10, QLatin1Char('0'));
}

} // namespace

QString video_time_text(qint64 position_ms, qint64 duration_ms)
{
    return clock_text(position_ms) + QStringLiteral(" / ") + clock_text(duration_ms);
}

AudioToggleButton::AudioToggleButton(QWidget* parent)
    : QToolButton(parent)
{
    setAutoRaise(true);
}

void AudioToggleButton::set_progress(double progress)
{
    progress_ = std::clamp(progress, 0.0, 1.0);
    update();
}

void AudioToggleButton::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QRectF area = rect();
    const double radius = std::min(area.width(), area.height()) / 2.0 - 3;
    const QRectF circle(area.center().x() - radius, area.center().y() - radius, 2 * radius, 2 * radius);
    painter.setPen(QPen(QColor(255, 255, 255, 70), 2));
    painter.setBrush(Qt::NoBrush);
    painter.drawEllipse(circle);
    painter.setPen(QPen(QColor(235, 238, 241), 3));
    painter.drawArc(circle, 1440, -int(std::lround(progress_ * 5760)));
    const QRect inner = rect().adjusted(10, 10, -10, -10);
    icon().paint(&painter, inner, Qt::AlignCenter);
}

VideoSeekSlider::VideoSeekSlider(QWidget* parent)
    : QSlider(Qt::Horizontal, parent)
{
}

void VideoSeekSlider::mousePressEvent(QMouseEvent* event)
{
    if (event->button() == Qt::LeftButton && width() > 0) {
        const double x = event->position().x();
        const double ratio = std::clamp(x / width(), 0.0, 1.0);
        const int position = int(std::nearbyint(minimum() + ratio * (maximum() - minimum())));
        const double handle = double(value() - minimum()) / std::max(1, maximum() - minimum()) * width();
        if (std::abs(x - handle) > HANDLE_REACH) {
            setValue(position);
            emit seekRequested(position);
            event->accept();
            return;
        }
    }
    QSlider::mousePressEvent(event);
}

} // namespace tsm
