/*
 * Maintains the stored list of favourites and works out which entries can be shown. Reads go
 * through read_stored, which fills an absent key with defaults and can move legacy cloud entries
 * in; the hub's operations build a new list from that read, and write stores and announces it only
 * if it differs. Entries are matched by favorite_value_key instead of their text, so different
 * spellings of one place count as one. The hub also caches, per expanded path, whether a folder
 * exists and its resolved key; probe_disk fills that cache and the key function reads it.
 */
#include "browser/favorites.h"

#include "browser/workspace.h"
#include "shell/disk_probe.h"
#include "shell/runtime_paths.h"
#include "shell/settings.h"
#include "yandex/storage_sources.h"

#include <QDir>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QSet>
#include <QSettings>
#include <QStandardPaths>

namespace tsm {

namespace {

QString legacy_key(const QString& account_id)
{
    return QStringLiteral("yandex_disk/accounts/%1/favorites").arg(account_id);
}

bool is_existing_folder(const QString& value)
{
    return QFileInfo(expand_user(value)).isDir();
}

// Appends the legacy cloud favourites of every account and removes the non-empty legacy keys.
bool migrate_legacy_favorites(QSettings& settings, const CloudAccountsView& accounts, QStringList& values)
{
    // account_ids is an empty function here and calling it would throw. The legacy keys wait for a
    // read with known accounts.
    if (!accounts.known())
        return false;
    bool migrated = false;
    for (const QString& account : accounts.account_ids()) {
        const QString key = legacy_key(account);
        const QJsonArray entries = QJsonDocument::fromJson(settings.value(key, QStringLiteral("[]")).toString().toUtf8()).array();
        // Text that does not parse also gives an empty array, so its key is left in place.
        if (entries.isEmpty())
            continue;
        for (const QJsonValue& entry : entries) {
            const QString remote = entry.toString();
            if (remote.startsWith(QStringLiteral("disk:/")))
                values.append(cloud_location_value(account, remote));
        }
        // Removing the key keeps the next read from appending the same entries again. The values
        // now exist only in the list, so the caller has to store it when this returns true.
        settings.remove(key);
        migrated = true;
    }
    return migrated;
}

} // namespace

QString favorite_value_key(const QString& value)
{
    // Parsing and encoding again gives every spelling of one cloud location the same key.
    if (const auto cloud = parse_cloud_location(value))
        return cloud_location_value(cloud->first, cloud->second);
    const QString folder = expand_user(value);
    const auto& presence = FavoritesHub::instance().presence_;
    // The cached key is filled only once a check has found the folder. The key of a folder can
    // therefore change between calls, so callers compute keys afresh for each operation instead of
    // keeping them.
    if (const auto known = presence.constFind(folder); known != presence.cend() && !known->key.isEmpty())
        return known->key;
    // Resolving links asks the disk: that waits for the check.
    return filesystem_name_key(QDir::cleanPath(QDir(folder).absolutePath()));
}

QStringList default_favorite_paths()
{
    QStringList paths;
    QSet<QString> keys;
    for (const auto location : { QStandardPaths::DocumentsLocation, QStandardPaths::PicturesLocation }) {
        const QString path = QStandardPaths::writableLocation(location);
        // Both locations can be the same folder, in which case the second is skipped by its key.
        if (path.isEmpty() || !QFileInfo(path).isDir() || keys.contains(favorite_value_key(path)))
            continue;
        keys.insert(favorite_value_key(path));
        paths.append(path);
    }
    return paths;
}

namespace {

QStringList read_stored(QSettings& settings, const CloudAccountsView& accounts, bool* rewritten)
{
    // Picks up what was written to the storage elsewhere before this list is changed.
    settings.sync();
    QStringList values;
    *rewritten = false;
    // The test is for the key, not for content: a list the user has emptied stays empty and does
    // not get the defaults back.
    if (settings.contains(QString::fromLatin1(FAVORITE_PATHS_KEY))) {
        values = settings_list(settings, QString::fromLatin1(FAVORITE_PATHS_KEY));
    } else {
        values = default_favorite_paths();
        *rewritten = true;
    }
    if (migrate_legacy_favorites(settings, accounts, values))
        *rewritten = true;
    // This store emits no signal; the flag lets load() announce it.
    if (*rewritten)
        settings.setValue(QString::fromLatin1(FAVORITE_PATHS_KEY), values);
    return values;
}

} // namespace

CloudAccountsView cloud_accounts_view(QSettings& settings)
{
    // The empty view has no id list, so known() is false and drop_deleted_accounts leaves the
    // stored list alone.
    if (!YandexAccounts(settings).readable())
        return {};
    CloudAccountsView view;
    // Both functions hold a reference to the settings, which must outlive the view. They read the
    // registry on each call, so a view follows later account changes.
    view.account_ids = [&settings] {
        QStringList ids;
        for (const YandexAccount& account : YandexAccounts(settings).list())
            ids << account.id;
        return ids;
    };
    view.account_title = [&settings](const QString& id) -> std::optional<QString> {
        for (const YandexAccount& account : YandexAccounts(settings).list()) {
            if (account.id == id)
                return account.title;
        }
        return std::nullopt;
    };
    return view;
}

QStringList stored_favorites(QSettings& settings, const CloudAccountsView& accounts)
{
    bool rewritten = false;
    return read_stored(settings, accounts, &rewritten);
}

QStringList shown_favorites(const QStringList& stored, const CloudAccountsView& accounts, const FolderPresence& present)
{
    QStringList shown;
    QSet<QString> keys;
    for (const QString& value : stored) {
        const auto cloud = parse_cloud_location(value);
        // Without a presence function the disk is asked right here and may block;
        // FavoritesHub::present answers from its cache instead.
        const bool available =
            cloud ? accounts.has_account(cloud->first) : (present ? present(value) : is_existing_folder(value));
        if (!available)
            continue;
        const QString key = favorite_value_key(value);
        // The first available spelling of a place is the one shown.
        if (keys.contains(key))
            continue;
        keys.insert(key);
        shown.append(value);
    }
    return shown;
}

QStringList drop_deleted_accounts(const QStringList& stored, const CloudAccountsView& accounts)
{
    // has_account() is false for every id while the accounts are unknown, so without this return
    // all cloud favourites would be dropped.
    if (!accounts.known())
        return stored;
    QStringList kept;
    for (const QString& value : stored) {
        const auto cloud = parse_cloud_location(value);
        if (!cloud || accounts.has_account(cloud->first))
            kept.append(value);
    }
    return kept;
}

QStringList reorder_stored(const QStringList& stored, const QStringList& new_shown_order)
{
    QSet<QString> stored_keys;
    for (const QString& value : stored)
        stored_keys.insert(favorite_value_key(value));
    // Entries another tab removed meanwhile stay removed.
    QStringList order;
    QSet<QString> order_keys;
    for (const QString& value : new_shown_order) {
        const QString key = favorite_value_key(value);
        if (stored_keys.contains(key) && !order_keys.contains(key)) {
            order_keys.insert(key);
            order.append(value);
        }
    }
    // Walks the stored slots and refills the shown ones in turn. With A, H, B, C stored, H hidden
    // and C, A, B as the new order, the result is C, H, A, B.
    QStringList result;
    QSet<QString> filled;
    qsizetype next = 0;
    for (const QString& value : stored) {
        const QString key = favorite_value_key(value);
        if (!order_keys.contains(key)) {
            result.append(value);  // hidden for now: keeps its place
            continue;
        }
        if (filled.contains(key))
            continue;  // a stored duplicate collapses into its shown entry
        filled.insert(key);
        // next stays in range: order has one value per key, each of those keys is in the stored
        // list, and each key advances next once.
        result.append(order.at(next++));
    }
    return result;
}

FavoritesHub& FavoritesHub::instance()
{
    static FavoritesHub* hub = new FavoritesHub();
    return *hub;
}

void FavoritesHub::write(QSettings& settings, const QStringList& values, const QStringList& before)
{
    // An unchanged list sends no signal, so a receiver that loads again on changed() does not set
    // off an endless round.
    if (values == before)
        return;
    settings.setValue(QString::fromLatin1(FAVORITE_PATHS_KEY), values);
    settings.sync();
    emit changed();
}

QStringList existing_folders(const QStringList& paths)
{
    QStringList folders;
    for (const QString& path : paths)
        if (is_existing_folder(path))
            folders.append(path);
    return folders;
}

QStringList FavoritesHub::add(QSettings& settings, const QStringList& folders)
{
    return add_present(settings, existing_folders(folders));
}

QStringList FavoritesHub::add_present(QSettings& settings, const QStringList& folders)
{
    const QStringList before = stored_favorites(settings);
    QStringList values = before;
    QSet<QString> keys;
    for (const QString& value : values)
        keys.insert(favorite_value_key(value));
    QStringList added;
    for (const QString& folder : folders) {
        const QString key = favorite_value_key(folder);
        if (keys.contains(key))
            continue;
        // Adding the key at once also catches a folder that appears twice in the argument.
        keys.insert(key);
        values.append(folder);
        added.append(folder);
    }
    write(settings, values, before);
    return added;
}

bool FavoritesHub::add_value(QSettings& settings, const QString& value)
{
    const QStringList before = stored_favorites(settings);
    const QString key = favorite_value_key(value);
    for (const QString& stored : before)
        if (favorite_value_key(stored) == key)
            return false;
    write(settings, before + QStringList { value }, before);
    return true;
}

void FavoritesHub::remove(QSettings& settings, const QString& value)
{
    const QStringList before = stored_favorites(settings);
    const QString key = favorite_value_key(value);
    QStringList values;
    for (const QString& stored : before)
        if (favorite_value_key(stored) != key)
            values.append(stored);
    write(settings, values, before);
}

void FavoritesHub::reorder(QSettings& settings, const QStringList& new_shown_order)
{
    const QStringList before = stored_favorites(settings);
    write(settings, reorder_stored(before, new_shown_order), before);
}

bool FavoritesHub::present(const QString& value)
{
    const QString folder = expand_user(value);
    const auto known = presence_.constFind(folder);
    if (known == presence_.cend()) {
        // The first question about a folder returns false and starts a check; if the folder is
        // there, changed() brings the caller back for the true answer.
        ask(folder);
        return false;
    }
    return known->exists;
}

void FavoritesHub::recheck()
{
    for (auto folder = presence_.cbegin(); folder != presence_.cend(); ++folder)
        if (!folder->asking)
            ask(folder.key());
}

void FavoritesHub::ask(const QString& folder)
{
    Presence& presence = presence_[folder];
    presence.asking = true;
    probe_disk(
        this,
        [folder] {
            // Runs off the GUI thread, so it works on its own copy of the path and leaves
            // presence_ alone. Links are resolved here too, because that also asks the disk.
            const bool exists = QFileInfo(folder).isDir();
            return QVariantList { exists, exists ? filesystem_path_key(folder) : QString() };
        },
        [this, folder](const QVariant& answer) {
            const QVariantList values = answer.toList();
            // The entry is looked up again because an insertion made while the check ran may have
            // moved the hash's values.
            Presence& presence = presence_[folder];
            const bool exists = !values.isEmpty() && values.at(0).toBool();
            // Compared before the entry is overwritten. Only a change of existence is announced,
            // not a new key alone.
            const bool differs = exists != presence.exists;
            presence = { exists, false, exists ? values.value(1).toString() : QString() };
            if (differs)
                emit changed();
        });
}

QStringList FavoritesHub::load(QSettings& settings, const CloudAccountsView& accounts)
{
    bool rewritten = false;
    const QStringList before = read_stored(settings, accounts, &rewritten);
    const QStringList values = drop_deleted_accounts(before, accounts);
    write(settings, values, before);
    // Defaults or migrated entries were stored without a signal. If write() found a difference it
    // has already emitted, so this condition keeps it to one signal per load.
    if (rewritten && values == before)
        emit changed();
    return values;
}

} // namespace tsm
