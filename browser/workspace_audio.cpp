// The tab's audio comments: registering a recorded comment, deleting one, and playing comments
// from the grid's audio badges.

#include "browser/photo_grid.h"
#include "browser/workspace.h"
#include "shell/i18n.h"
#include "viewer/full_view.h"
#include "shell/disk_probe.h"
#include "viewer/mark_writer.h"
#include "viewer/media_controls.h"

#include <QDir>
#include <QFileInfo>
#include <QListWidgetItem>
#include <QMediaPlayer>
#include <QTimer>

#include <filesystem>
#include <iostream>
#include <thread>

namespace tsm {

namespace {

// Deleting retries while the system still holds the file: 7 tries, 50 ms apart.
constexpr int LAST_DELETE_ATTEMPT = 6;
constexpr int DELETE_RETRY_MS = 50;

bool is_permission_error(const std::error_code& error)
{
    return error == std::errc::permission_denied || error == std::errc::operation_not_permitted
        || error == std::errc::device_or_resource_busy;
}

} // namespace

void Workspace::_connect_audio_comments()
{
    connect(grid, &PhotoGrid::audioRequested, this, &Workspace::_open_grid_audio);
    connect(grid, &PhotoGrid::audioHoverChanged, this, &Workspace::_set_grid_audio_hover);
    connect(full_view, &FullView::audioRecorded, this, &Workspace::_annotation_audio_recorded);
    connect(full_view, &FullView::audioDeleteRequested, this, &Workspace::_delete_annotation_audio);
    connect(full_view, &FullView::audioRecordingFailed, this, &Workspace::_show_viewer_toast);
}

void Workspace::_annotation_audio_recorded(const QString& path, const MediaValue& media)
{
    if (closing || path.isEmpty())
        return;
    // The file is checked off the GUI thread: the folder may be on a share that stopped answering.
    probe_disk(
        this, [path] { return QVariant(QFileInfo::exists(path)); },
        [this, path, media](const QVariant& present) {
            // A comment of a photo in another folder waits on disk for that folder's next load.
            if (closing || !present.toBool()
                || QDir::cleanPath(QFileInfo(media_file_path(media)).absolutePath()) != QDir::cleanPath(current_dir))
                return;
            _set_audio_comment_detail(media, path);
            if (_vornelix_syncer)
                _vornelix_syncer->upload_audio(media_name(media), path);
        });
}

void Workspace::_set_audio_comment_detail(const MediaValue& media, const QString& path)
{
    const QString name = media_name(media);
    PhotoDetail& detail = photo_details[name];
    if (path.isEmpty())
        detail.remove(QStringLiteral("audio_comment_path"));
    else
        detail.insert(QStringLiteral("audio_comment_path"), path);
    if (const auto item = items_by_path.find(media); item != items_by_path.end()) {
        item->second->setData(DETAIL_ROLE, detail);
        grid->viewport()->update();
    }
    if (current_path && media_name(*current_path) == name)
        full_view->set_metadata(detail, { *current_path });
}

void Workspace::_delete_annotation_audio()
{
    if (!current_path)
        return;
    const MediaValue media = *current_path;
    const QString path = photo_details.value(media_name(media)).value(QStringLiteral("audio_comment_path")).toString();
    full_view->stop_audio();
    if (!path.isEmpty() && grid_audio_path == path) {
        release_media_source(grid_audio_player);
        grid_audio_path.clear();
    }
    QTimer::singleShot(0, this, [this, media, path] { _delete_annotation_audio_file(media, path); });
}

void Workspace::_delete_annotation_audio_file(const MediaValue& media, const QString& path)
{
    if (closing)
        return;
    // Deleted off the GUI thread: the players let go of the file first, and a share may hang.
    probe_disk(
        this,
        [path] {
            std::error_code error;
            for (int attempt = 0;; ++attempt) {
                error.clear();
                if (!path.isEmpty() && QFileInfo::exists(path))
                    std::filesystem::remove(std::filesystem::path(QFile::encodeName(path).toStdString()), error);
                if (!error || !is_permission_error(error) || attempt >= LAST_DELETE_ATTEMPT)
                    break;
                std::this_thread::sleep_for(std::chrono::milliseconds(DELETE_RETRY_MS));
            }
            return QVariant(error ? QString::fromStdString(error.message()) : QString());
        },
        [this, media, path](const QVariant& failure) {
            if (closing)
                return;
            if (!failure.toString().isEmpty()) {
                // The comment stays registered and the service is not told.
                std::cout << "[Zarvo] " << gettext("Не удалось удалить аудиокомментарий").toStdString() << ' '
                          << path.toStdString() << ": " << failure.toString().toStdString() << std::endl;
                _show_viewer_toast(gettext("Не удалось удалить аудиокомментарий"));
                return;
            }
            _set_audio_comment_detail(media, QString());
            if (_vornelix_syncer)
                _vornelix_syncer->delete_audio(media_name(media));
        });
}

void Workspace::_open_grid_audio(const QString& path)
{
    const MediaValue media(path);
    open_full(media);
    QTimer::singleShot(0, this, [this, media] {
        if (!closing && current_path && *current_path == media && full_view_shown())
            full_view->play_audio_comment();
    });
}

void Workspace::_set_grid_audio_hover(const std::optional<MediaValue>& media)
{
    const int hover = ++grid_audio_hover;
    if (!media || !std::holds_alternative<QString>(*media)) {
        grid_audio_hover_checked = hover;
        if (grid_audio_player)
            grid_audio_player->stop();
        return;
    }
    const QString path = photo_details.value(media_name(*media)).value(QStringLiteral("audio_comment_path")).toString();
    if (path.isEmpty()) {
        grid_audio_hover_checked = hover;
        return;
    }
    // The file is opened off the GUI thread and handed to the player open: a player opens a path
    // on the thread that sets it. An answer for a badge the pointer has left plays nothing.
    open_file_off_thread(this, path, AUDIO_COMMENT_READ_WHOLE, [this, path, hover](std::shared_ptr<OpenFile> file) {
        if (closing || hover != grid_audio_hover)
            return;
        grid_audio_hover_checked = hover;
        if (!file)
            return;
        if (!grid_audio_player)
            grid_audio_player = make_media_player(this);
        if (path != grid_audio_path || media_file_path(grid_audio_player) != path) {
            grid_audio_path = path;
            set_media_file(grid_audio_player, std::move(file));
        }
        grid_audio_player->play();
    });
}

} // namespace tsm
