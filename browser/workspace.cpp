#include "browser/workspace.h"

#include "files/transfer_manager.h"
#include "shell/settings.h"

#include <QCloseEvent>
#include <QDir>
#include <QFileInfo>
#include <QImageReader>
#include <QLabel>
#include <QListWidget>
#include <QSettings>
#include <QShortcut>
#include <QStackedWidget>
#include <QTimer>
#include <QVBoxLayout>

namespace tsm {

namespace {

constexpr int DEFERRED_SCAN_MS = 350;
constexpr const char* CLOUD_SCHEME = "yandex://";
constexpr const char* CLOUD_ROOT = "disk:/";

} // namespace

QString workspace_title(const QString& folder)
{
    const QString name = QFileInfo(QDir::cleanPath(folder)).fileName();
    return name.isEmpty() ? QDir::toNativeSeparators(folder) : name;
}

QString cloud_location_value(const QString& account_id, const QString& cloud_path)
{
    QString rest = cloud_path;
    if (rest.startsWith(CLOUD_ROOT))
        rest = rest.mid(int(qstrlen(CLOUD_ROOT)));
    return CLOUD_SCHEME + account_id + "/" + rest;
}

std::optional<QPair<QString, QString>> parse_cloud_location(const QString& text)
{
    if (!text.startsWith(CLOUD_SCHEME))
        return std::nullopt;
    const QString body = text.mid(int(qstrlen(CLOUD_SCHEME)));
    const int slash = body.indexOf('/');
    if (slash <= 0)
        return std::nullopt;
    return QPair<QString, QString>(body.left(slash), CLOUD_ROOT + body.mid(slash + 1));
}

QString initial_directory(const QSettings& settings)
{
    const QString last = settings.value("last_directory").toString();
    if (!last.isEmpty() && QFileInfo(last).isDir())
        return last;
    return QDir::homePath();
}

Workspace::Workspace(std::optional<QString> initial_dir, bool defer_initial_scan,
                     TransferManager* transfer_manager, QWidget* parent)
    : QWidget(parent), transfer_manager(transfer_manager), settings(application_settings())
{
    setWindowFlags(Qt::Widget);
    current_dir = initial_dir ? *initial_dir : initial_directory(*settings);
    build_pages();
    QTimer::singleShot(defer_initial_scan ? DEFERRED_SCAN_MS : 0, this,
                       &Workspace::load_initial_local_directory);
}

Workspace::~Workspace()
{
    begin_shutdown();
}

void Workspace::build_pages()
{
    stack = new QStackedWidget(this);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(stack);

    auto* grid_page = new QWidget(stack);
    auto* grid_layout = new QVBoxLayout(grid_page);
    folder_label_ = new QLabel(grid_page);
    folder_label_->setObjectName("directoryTitle");
    file_list_ = new QListWidget(grid_page);
    file_list_->setObjectName("photoGrid");
    grid_layout->addWidget(folder_label_);
    grid_layout->addWidget(file_list_, 1);
    connect(file_list_, &QListWidget::itemActivated, this, [this](QListWidgetItem* item) {
        open_full(QDir(current_dir).filePath(item->text()));
    });

    photo_label_ = new QLabel(stack);
    photo_label_->setObjectName("fullImageView");
    photo_label_->setAlignment(Qt::AlignCenter);
    stack->addWidget(grid_page);
    stack->addWidget(photo_label_);
    auto* leave = new QShortcut(QKeySequence(Qt::Key_Escape), photo_label_);
    leave->setContext(Qt::WidgetWithChildrenShortcut);
    connect(leave, &QShortcut::activated, this, &Workspace::show_grid);
}

void Workspace::load_initial_local_directory()
{
    if (closing || cloud_account_id)
        return;
    load_directory(current_dir);
}

void Workspace::load_directory(const QString& folder)
{
    if (closing)
        return;
    if (cloud_account_id) {
        cloud_account_id.reset();
        cloud_path = CLOUD_ROOT;
    }
    current_dir = folder;
    settings->setValue("last_directory", folder);
    folder_label_->setText(QDir::toNativeSeparators(folder));
    file_list_->clear();
    const QFileInfoList entries = QDir(folder).entryInfoList(
        QDir::Dirs | QDir::Files | QDir::NoDotAndDotDot, QDir::DirsFirst | QDir::Name | QDir::IgnoreCase);
    for (const QFileInfo& entry : entries)
        file_list_->addItem(entry.fileName());
    stack->setCurrentIndex(0);
    setWindowTitle(workspace_title(folder));
}

void Workspace::open_full(const QString& path)
{
    if (closing)
        return;
    if (QFileInfo(path).isDir()) {
        load_directory(path);
        return;
    }
    current_path = path;
    QImageReader reader(path);
    reader.setAutoTransform(true);
    const QImage image = reader.read();
    if (image.isNull())
        photo_label_->setText(QFileInfo(path).fileName());
    else
        photo_label_->setPixmap(QPixmap::fromImage(image.scaled(
            size().expandedTo(QSize(640, 480)), Qt::KeepAspectRatio, Qt::SmoothTransformation)));
    stack->setCurrentIndex(1);
    emit fullViewRequested(this);
}

void Workspace::show_grid()
{
    if (single_photo_mode) {
        emit singlePhotoExitRequested(this);
        return;
    }
    stack->setCurrentIndex(0);
    emit gridRequested();
}

void Workspace::set_workspace_active(bool active)
{
    workspace_active = active;
}

void Workspace::set_series_mode(bool enabled)
{
    series_enabled_ = enabled;
}

void Workspace::activate_yandex_account(const QString& account_id, const QString& remote_path)
{
    vornelix_active = false;
    cloud_account_id = account_id;
    cloud_path = remote_path;
    const QString name = remote_path.section('/', -1);
    setWindowTitle(name.isEmpty() || remote_path == CLOUD_ROOT ? QStringLiteral("Yandex Disk") : name);
}

void Workspace::activate_vornelix()
{
    cloud_account_id.reset();
    vornelix_active = true;
}

void Workspace::receive_dropped_paths(const QStringList& paths,
                                      const std::optional<QString>& destination, Qt::DropAction action)
{
    if (closing || !transfer_manager)
        return;
    const QString target = destination.value_or(current_dir);
    QStringList existing;
    for (const QString& path : paths) {
        if (QFileInfo::exists(path))
            existing.append(path);
    }
    if (existing.isEmpty() || !QFileInfo(target).isDir())
        return;
    transfer_manager->enqueue(action == Qt::MoveAction ? TransferKind::Move : TransferKind::Copy,
                              existing, target);
}

void Workspace::begin_shutdown()
{
    if (closing)
        return;
    closing = true;
    workspace_active = false;
}

void Workspace::closeEvent(QCloseEvent* event)
{
    begin_shutdown();
    QWidget::closeEvent(event);
}

} // namespace tsm
