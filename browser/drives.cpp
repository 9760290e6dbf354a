/*
 * Keeps a row of checkable volume buttons in step with the mounted volumes and remembers in the
 * settings which folder was last used on each volume. A timer or a caller asks for a probe, the
 * probe runs in the background pool, and its snapshot goes through apply, which drops stale
 * buttons, makes or refreshes the others, sets the check marks and then emits signals. The volume
 * list from the last snapshot is shared state: path lookups between probes use it instead of
 * asking the disk. The free functions turn a click into a folder in two steps, a choice from the
 * settings alone and then a disk check.
 */
#include "browser/drives.h"

#include "shell/constants.h"
#include "shell/executor.h"
#include "shell/i18n.h"
#include "shell/task_lifecycle.h"

#include <QAbstractButton>
#include <QBoxLayout>
#include <QButtonGroup>
#include <QDir>
#include <QFileIconProvider>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QPainter>
#include <QPainterPath>
#include <QSettings>
#include <QToolButton>

namespace tsm {

namespace {

// Text that does not parse, or whose top level is not an object, gives an empty object, so callers
// need no error path of their own.
QJsonObject stored_volume_directories(const QSettings& settings)
{
    const QString text = settings.value(QString::fromLatin1(LAST_DIRECTORIES_BY_VOLUME_KEY), QStringLiteral("{}")).toString();
    const QJsonDocument document = QJsonDocument::fromJson(text.toUtf8());
    return document.isObject() ? document.object() : QJsonObject();
}

QString json_string(const QString& text)
{
    QString out = QStringLiteral("\"");
    for (const QChar c : text) {
        const ushort code = c.unicode();
        if (c == QLatin1Char('"'))
            out += QStringLiteral("\\\"");
        else if (c == QLatin1Char('\\'))
            out += QStringLiteral("\\\\");
        else if (c == QLatin1Char('\n'))
            out += QStringLiteral("\\n");
        else if (c == QLatin1Char('\r'))
            out += QStringLiteral("\\r");
        else if (c == QLatin1Char('\t'))
            out += QStringLiteral("\\t");
        else if (code < 0x20 || code > 0x7e)
            out += QStringLiteral("\\u%1").arg(code, 4, 16, QLatin1Char('0')); // UTF-16 units: surrogates stay pairs
        else
            out += c;
    }
    return out + QLatin1Char('"');
}

// With a root path of "/", the root "/" gets the drive icon and "/mnt/share/" the folder icon;
// cleanPath drops the trailing slash before the comparison.
QIcon system_root_icon(const QString& root)
{
    // Created on the first call and kept until the process ends, so later calls share one
    // provider.
    static QFileIconProvider* provider = new QFileIconProvider();
    // Chosen from the text, as the provider would from the disk: the probe has found the root a
    // folder already, and a share may stop answering before its button is made.
    return provider->icon(QDir::cleanPath(root) == QDir::rootPath() ? QFileIconProvider::Drive : QFileIconProvider::Folder);
}

} // namespace

QPixmap removable_volume_pixmap()
{
    QPixmap pixmap(32, 32);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    // The outline's top right corner is cut off, from (20, 3) to (25, 8).
    const QPolygonF outline({ QPointF(8, 3), QPointF(20, 3), QPointF(25, 8), QPointF(25, 28), QPointF(7, 28), QPointF(7, 4) });
    painter.setPen(QPen(QColor(QStringLiteral("#d5d5d5")), 1.4));
    painter.setBrush(QColor(QStringLiteral("#6d6d6d")));
    painter.drawPolygon(outline);
    painter.setPen(Qt::NoPen);
    painter.setBrush(QColor(QStringLiteral("#dddddd")));
    // The contacts, as left edge and width: three are 2 wide with a gap of 1 between them, the
    // last spans 19 to 22.
    for (const auto& [x, width] : { std::pair { 10, 2 }, { 13, 2 }, { 16, 2 }, { 19, 3 } })
        painter.drawRect(QRectF(x, 5, width, 7));
    painter.setBrush(QColor(QStringLiteral("#383838")));
    painter.drawRoundedRect(QRectF(10, 16, 12, 7), 2, 2);
    return pixmap;
}

QIcon removable_volume_icon()
{
    return QIcon(removable_volume_pixmap());
}

std::optional<QString> last_directory_for_volume(const QSettings& settings, const QString& volume_root)
{
    // A missing entry and a value that is not a string both read as an empty text, which counts as
    // nothing remembered.
    const QString value = stored_volume_directories(settings).value(drive_key(volume_root)).toString();
    if (value.isEmpty())
        return std::nullopt;
    return value;
}

QString spaced_ascii_json(const QList<QPair<QString, QString>>& entries)
{
    QStringList parts;
    for (const auto& [key, value] : entries)
        parts.append(json_string(key) + QStringLiteral(": ") + json_string(value));
    return QLatin1Char('{') + parts.join(QStringLiteral(", ")) + QLatin1Char('}');
}

void remember_directory_for_volume(QSettings& settings, const QString& directory, const QStringList& volume_roots,
                                   const QString& resolved_directory)
{
    const QString root
        = volume_root_for_resolved_path(resolved_directory.isEmpty() ? directory : resolved_directory, volume_roots);
    if (root.isEmpty())
        return;
    // One setting holds the folders of all volumes, so the whole object is read, changed and
    // written back; writing just the new entry would forget the other volumes.
    QJsonObject stored = stored_volume_directories(settings);
    stored.insert(drive_key(root), directory);
    QList<QPair<QString, QString>> entries;
    // Values that are not strings are written back as empty texts, which last_directory_for_volume
    // treats as no entry.
    for (auto it = stored.begin(); it != stored.end(); ++it)
        entries.append({ it.key(), it.value().toString() });
    settings.setValue(QString::fromLatin1(LAST_DIRECTORIES_BY_VOLUME_KEY), spaced_ascii_json(entries));
}

QString drive_click_target(const QString& volume_root, const QString& resolved_current_folder,
                           const QStringList& volume_roots, const QSettings& settings)
{
    const QString current_root = volume_root_for_resolved_path(resolved_current_folder, volume_roots);
    // Both roots are compared by drive key, not by spelling. With /media/card/trip shown, a click
    // on /media/card returns the root; from another volume it returns the folder remembered there.
    if (!current_root.isEmpty() && drive_key(current_root) == drive_key(volume_root))
        return volume_root;
    return last_directory_for_volume(settings, volume_root).value_or(volume_root);
}

std::optional<QString> checked_drive_click_target(const QString& volume_root, const QString& target)
{
    if (!QFileInfo(volume_root).isDir())
        return std::nullopt;
    // The volume root was tested above, so a target equal to it costs no second disk access. A
    // remembered folder that has since been deleted falls back to the root.
    return target != volume_root && QFileInfo(target).isDir() ? target : volume_root;
}

// Only sets the timer up: no probe runs until start or refresh is called. The group, row and
// import button are held as weak pointers, hence the null checks before their use.
DriveBar::DriveBar(QButtonGroup* group, QBoxLayout* row, QAbstractButton* card_import, QObject* parent)
    : QObject(parent)
    , group_(group)
    , row_(row)
    , card_import_(card_import)
    , probe_pool_(std::make_shared<ThreadPoolExecutor>(1, QStringLiteral("volume-probe")))
    , root_icon_(system_root_icon)
{
    qRegisterMetaType<VolumeSnapshot>();
    timer_.setInterval(VOLUME_REFRESH_INTERVAL_MS);
    connect(&timer_, &QTimer::timeout, this, &DriveBar::refresh);
}

DriveBar::~DriveBar()
{
    // A probe stuck on a dead mount must not hold up closing the tab.
    retire_executor(probe_pool_, true);
}

// Stores the new source first because update_checks reads it, then marks the buttons at once from
// the last known volumes, without waiting for a probe.
void DriveBar::set_source_state(bool vornelix_active, const std::optional<QString>& cloud_account_id)
{
    vornelix_active_ = vornelix_active;
    cloud_account_id_ = cloud_account_id;
    const QString folder = current_folder_ ? current_folder_() : QString();
    update_checks(volume_root_for_resolved_path(folder, volume_roots()));
}

void DriveBar::start()
{
    // Once set_closing has run, the timer cannot be started again.
    if (!closing_)
        timer_.start();
}

void DriveBar::stop()
{
    timer_.stop();
}

// Runs one probe and hands done the snapshot, or nullopt when the probe threw. A pool that is
// already shut down drops the request, and done is not called.
template <class Done>
void DriveBar::submit_probe(Done&& done)
{
    // Copied here so that the background task works on its own values and never reads members that
    // the GUI thread may change.
    const VolumeSources sources = sources_;
    const QString folder = current_folder_ ? current_folder_() : QString();
    try {
        probe_pool_->submit([sources, folder] { return probe_volumes(sources, folder); })
            .add_done_callback(this, [done = std::forward<Done>(done)](const Future<VolumeSnapshot>& future) {
                VolumeSnapshot snapshot;
                try {
                    snapshot = future.result();
                } catch (...) {
                    return done(std::nullopt);
                }
                done(std::optional<VolumeSnapshot>(std::move(snapshot)));
            });
    } catch (const ExecutorShutdownError&) {
    }
}

void DriveBar::refresh()
{
    if (closing_ || probe_running_)
        return;
    // Set before submitting, so timer ticks during a slow probe are skipped rather than queued up.
    probe_running_ = true;
    submit_probe([this](const std::optional<VolumeSnapshot>& snapshot) {
        // Cleared for a failed probe too, so the next tick tries again; the row then keeps its
        // last state.
        probe_running_ = false;
        if (snapshot)
            apply(*snapshot);
    });
}

// Neither checks nor sets probe_running_, so it can be asked for while a refresh is pending. The
// result only feeds the signal; the button row is left alone.
void DriveBar::request_card_import()
{
    if (closing_)
        return;
    submit_probe([this](const std::optional<VolumeSnapshot>& snapshot) {
        // Checked again because closing may have begun while the probe was running.
        if (!snapshot || closing_)
            return;
        QList<QPair<QString, QString>> removable;
        for (const MountedVolume& volume : snapshot->volumes)
            if (volume.removable)
                removable.append({ volume.root, volume.label });
        if (!removable.isEmpty())
            emit cardImportRequested(removable);
    });
}

void DriveBar::apply(const VolumeSnapshot& snapshot)
{
    if (closing_)
        return;
    // Stored before anything else, since volume_roots answers from this list.
    volumes_ = snapshot.volumes;
    bool any_removable = false;
    for (const MountedVolume& volume : volumes_)
        any_removable = any_removable || volume.removable;
    if (card_import_)
        card_import_->setVisible(any_removable);
    remove_gone_buttons(volumes_);
    for (const MountedVolume& volume : volumes_) {
        QToolButton* button = button_for_key(volume.drive_key);
        if (!button)
            button = make_button(volume);
        // The first answer for a volume sticks, and update_button reads it for the icon and
        // tooltip. It is forgotten when the button is removed, so a volume that comes back is
        // judged anew.
        if (!removability_.contains(volume.drive_key))
            removability_.insert(volume.drive_key, volume.removable);
        update_button(button, volume);
    }
    update_checks(snapshot.current_root);
    emit volumesRefreshed();
    // A cloud account shows no local folder, so a missing one does not matter then. Emitted last,
    // when the row already matches the snapshot.
    if (!snapshot.current_folder_exists && !cloud_account_id_)
        emit currentFolderLost();
}

QStringList DriveBar::volume_roots() const
{
    QStringList roots;
    for (const MountedVolume& volume : volumes_)
        roots.append(volume.root);
    return roots;
}

QToolButton* DriveBar::button_for_key(const QString& key) const
{
    if (!group_)
        return nullptr;
    for (QAbstractButton* button : group_->buttons())
        if (button->property(VOLUME_KEY_PROPERTY).toString() == key)
            return qobject_cast<QToolButton*>(button);
    return nullptr;
}

QToolButton* DriveBar::make_button(const MountedVolume& volume)
{
    auto* button = new QToolButton();
    button->setCheckable(true);
    button->setObjectName(QStringLiteral("driveButton"));
    button->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    button->setIconSize(QSize(16, 16));
    button->setProperty(VOLUME_KEY_PROPERTY, volume.drive_key);
    // The click handler needs its own copy, because the volume belongs to a list that the next
    // snapshot replaces.
    const QString root = volume.root;
    connect(button, &QToolButton::clicked, this, [this, root] { emit driveClicked(root); });
    if (group_)
        group_->addButton(button);
    if (row_)
        row_->addWidget(button);
    // Runs after the button has its key and has joined the group and the row, so the hook sees it
    // in place.
    if (button_hook_)
        button_hook_(button);
    return button;
}

void DriveBar::update_button(QToolButton* button, const MountedVolume& volume)
{
    const bool removable = removability_.value(volume.drive_key, volume.removable);
    button->setText(volume.button_text);
    button->setIcon(removable ? removable_volume_icon() : root_icon_(volume.root));
    button->setToolTip(removable ? gettext("Съёмный носитель\n{label}").replace(QStringLiteral("{label}"), volume.label)
                                 : volume.label);
}

void DriveBar::remove_gone_buttons(const QList<MountedVolume>& volumes)
{
    if (!group_)
        return;
    QSet<QString> live;
    for (const MountedVolume& volume : volumes)
        live.insert(volume.drive_key);
    // buttons() returns a separate list, so taking buttons out of the group does not disturb the
    // loop.
    for (QAbstractButton* button : group_->buttons()) {
        const QString key = button->property(VOLUME_KEY_PROPERTY).toString();
        // Service and cloud buttons share the group but never appear in a volume snapshot; without
        // this test each refresh would remove them.
        if (key == QLatin1String(VORNELIX_VOLUME_KEY) || key.startsWith(QLatin1String(YANDEX_VOLUME_PREFIX)) || live.contains(key))
            continue;
        group_->removeButton(button);
        if (row_)
            row_->removeWidget(button);
        removability_.remove(key);
        // Taking a widget out of a layout does not hide it, and deleteLater waits for the event
        // loop, so it is hidden right away.
        button->hide();
        button->deleteLater();
    }
}

// The source decides which button can be checked: the service panel comes first, then the cloud
// account, then the volume of the current folder. An empty root leaves all volume buttons
// unchecked.
void DriveBar::update_checks(const QString& current_root)
{
    if (!group_)
        return;
    const QString current_key = current_root.isEmpty() ? QString() : drive_key(current_root);
    // Exclusive groups refuse to uncheck their checked button; lift that while setting states.
    const bool exclusive = group_->exclusive();
    group_->setExclusive(false);
    for (QAbstractButton* button : group_->buttons()) {
        const QString key = button->property(VOLUME_KEY_PROPERTY).toString();
        bool checked = false;
        if (key == QLatin1String(VORNELIX_VOLUME_KEY))
            checked = vornelix_active_;
        else if (key.startsWith(QLatin1String(YANDEX_VOLUME_PREFIX)))
            checked = !vornelix_active_ && cloud_account_id_ && key == QLatin1String(YANDEX_VOLUME_PREFIX) + *cloud_account_id_;
        else
            checked = !vornelix_active_ && !cloud_account_id_ && !current_key.isEmpty() && key == current_key;
        button->setChecked(checked);
    }
    group_->setExclusive(exclusive);
}

void DriveBar::check_volume_of(const QString& path)
{
    if (vornelix_active_)
        return;
    const QString root = volume_root_for_resolved_path(path, volume_roots());
    // A path on no known volume leaves the present check marks as they are, unlike update_checks,
    // which clears them.
    if (root.isEmpty() || !group_)
        return;
    const bool exclusive = group_->exclusive();
    group_->setExclusive(false);
    // Goes by the path alone and does not consult the cloud account; every button with another key
    // is unchecked, service and cloud buttons included.
    for (QAbstractButton* button : group_->buttons())
        button->setChecked(button->property(VOLUME_KEY_PROPERTY).toString() == drive_key(root));
    group_->setExclusive(exclusive);
}

} // namespace tsm
