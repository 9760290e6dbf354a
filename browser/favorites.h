#pragma once

#include <QHash>
#include <QObject>
#include <QPair>
#include <QString>
#include <QStringList>

#include <functional>
#include <optional>

class QSettings;

// The favourites shared by all tabs: local folders and cloud locations in the settings key
// sidebar/favorite_paths, in display order.
//
// Every change is a small operation (add, remove, reorder) applied to a fresh read of the key and
// announced process-wide through FavoritesHub::changed, so a tab never writes back an older copy
// over another tab's change. A folder that is absent for now (an unplugged card, a share that is
// not connected) is hidden but stays stored, and shows again when it comes back.
//
// Whether a folder exists is asked off the GUI thread (a favourite on a dead share would freeze
// every tab): a folder shows once the answer says it is there.
//
// Thread contract: GUI thread only (the hub's signal reaches every tab on that thread).
namespace tsm {

inline constexpr const char* FAVORITE_PATHS_KEY = "sidebar/favorite_paths";
inline constexpr const char* FAVORITES_HEIGHT_KEY = "sidebar/favorites_height";
inline constexpr int DEFAULT_FAVORITES_HEIGHT = 144;
inline constexpr int MIN_FAVORITES_HEIGHT = 48;

// What the favourites need of the cloud accounts. Without an id list no account is known: cloud
// favourites are then hidden but kept.
struct CloudAccountsView {
    std::function<QStringList()> account_ids;
    std::function<std::optional<QString>(const QString&)> account_title;

    bool known() const { return bool(account_ids); }
    bool has_account(const QString& id) const { return known() && account_ids().contains(id); }
};

// The accounts of the registry in the settings. While the registry does not parse, no account is
// known, so no cloud favourite is dropped for good over a damaged text.
CloudAccountsView cloud_accounts_view(QSettings& settings);

// Comparison key of a favourite: a cloud location re-encoded, any other value its path key (links
// resolved once the hub's check has answered for the folder, the cleaned absolute path until then).
QString favorite_value_key(const QString& value);

// The writable Documents and Pictures folders that exist, each once.
QStringList default_favorite_paths();

// The stored list (a single stored text counts as a list of one); an absent key is created with
// the defaults. Legacy per-account cloud favourites are moved in (non-empty legacy keys removed).
QStringList stored_favorites(QSettings& settings, const CloudAccountsView& accounts = {});

// Whether a local favourite is there now.
using FolderPresence = std::function<bool(const QString&)>;

// The entries of a stored list that are shown now: cloud locations of known accounts, folders that
// are present (asked of the disk when no presence is given), each key once.
QStringList shown_favorites(const QStringList& stored, const CloudAccountsView& accounts = {},
                            const FolderPresence& present = {});

// Stored values of cloud accounts that no longer exist are dropped for good (only while the
// account list is known); absent folders stay.
QStringList drop_deleted_accounts(const QStringList& stored, const CloudAccountsView& accounts);

// Where the shown list's new order goes in the stored list: every shown entry's slot is refilled
// in the new order; hidden entries keep their places.
QStringList reorder_stored(const QStringList& stored, const QStringList& new_shown_order);

// The folders among the paths that exist, in order. Asks the disk.
QStringList existing_folders(const QStringList& paths);

// The process-wide announcer of favourites changes and the only writer of the key.
class FavoritesHub : public QObject {
    Q_OBJECT
public:
    static FavoritesHub& instance();

    // Appends the folders that exist and are not favourites yet; returns the values added. Asks
    // the disk whether they exist: the GUI thread asks first off itself and calls add_present.
    QStringList add(QSettings& settings, const QStringList& folders);
    // The same for folders already known to exist.
    QStringList add_present(QSettings& settings, const QStringList& folders);
    // Appends any value (a cloud location) unless its key is stored; true when added.
    bool add_value(QSettings& settings, const QString& value);
    // Removes every stored value whose key equals the value's key.
    void remove(QSettings& settings, const QString& value);
    // Stores the new order of the shown entries (a reordered list widget).
    void reorder(QSettings& settings, const QStringList& new_shown_order);
    // Loading a tab's lists: migrates, forgets deleted accounts, writes back when that changed
    // anything, and returns the stored list.
    QStringList load(QSettings& settings, const CloudAccountsView& accounts);

    // Whether the local favourite is known to be there; an unknown one is asked off the GUI thread
    // (changed() follows an answer that differs) and counts as absent until then.
    bool present(const QString& value);
    // Asks again for every local favourite (a card plugged in, a share come back).
    void recheck();

signals:
    void changed();

private:
    struct Presence {
        bool exists = false;
        bool asking = false;
        QString key;
    };
    void ask(const QString& folder);
    void write(QSettings& settings, const QStringList& values, const QStringList& before);

    QHash<QString, Presence> presence_;  // by expanded path
    friend QString favorite_value_key(const QString& value);
};

} // namespace tsm
