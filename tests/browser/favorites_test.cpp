/*
 * Exercises the favourites from the stored list up to the widgets that show it. The shared hub
 * takes a settings object with each call, changes the list kept under FAVORITE_PATHS_KEY and emits
 * changed, which the sidebars follow. Presence of folders is asked off the GUI thread, so checks
 * on filled lists, dropped folders and opened folders wait with a time limit, while checks on the
 * stored list read it back directly. Folders and the INI file live in a temporary directory made
 * afresh for each test.
 */
#include "browser/favorites.h"
#include "browser/favorites_list.h"
#include "browser/favorites_splitter.h"
#include "browser/sidebar.h"
#include "browser/workspace.h"
#include "shell/settings.h"
#include "tests/support/fixtures.h"
#include "tests/support/wait.h"

#include <QDir>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QMimeData>
#include <QSettings>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QUrl>

#include <gtest/gtest.h>

// Readable failure messages.
inline void PrintTo(const QString& text, std::ostream* out)
{
    *out << '"' << text.toStdString() << '"';
}

namespace tsm {
namespace {

// An upper limit, not a delay: a wait ends as soon as its condition holds, so a generous value
// costs time just when a test fails.
constexpr int WAIT_MS = 30000;

// Synthetic drag events do not pass QApplication without a drag in progress: call the handlers.
struct DropList : FavoritesList {
    using FavoritesList::dropEvent;
};
// Publishes the protected handlers so that a test can hand them an event directly.
struct DropTrash : FavoritesTrashButton {
    using FavoritesTrashButton::dragEnterEvent;
    using FavoritesTrashButton::dropEvent;
};

// Gives each test its own INI file and four existing folders, a, b, c and card. Tests that need a
// second tab call open() for another QSettings on the same file.
class FavoritesTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(dir.isValid());
        ini = dir.filePath("settings.ini");
        settings = open();
        for (const QString& name : { "a", "b", "c", "card" })
            QDir().mkpath(folder(name));
    }

    // Separate objects on one path stand for separate tabs; within a process QSettings lets them
    // see each other's changes without a sync.
    std::unique_ptr<QSettings> open() const { return std::make_unique<QSettings>(ini, QSettings::IniFormat); }
    QString folder(const QString& name) const { return dir.filePath("folders/" + name); }
    void store(const QStringList& values) { settings->setValue(FAVORITE_PATHS_KEY, values); }
    // Reads through a fresh object, not through the one a test has been writing with. The
    // temporary lives until the call has returned, so the reference passed on stays valid.
    QStringList stored() const { return settings_list(*open(), FAVORITE_PATHS_KEY); }

    // Builds an account view from fixed ids: the first function lists them, the second gives a
    // title such as "Work acc1", or nothing for an id outside the list. Both lambdas copy the ids,
    // so the view may outlive the argument.
    static CloudAccountsView accounts(const QStringList& ids)
    {
        return { [ids] { return ids; },
                 [ids](const QString& id) -> std::optional<QString> {
                     return ids.contains(id) ? std::optional<QString>("Work " + id) : std::nullopt;
                 } };
    }

    // Declared ahead of settings, so it is destroyed after it: QSettings writes its pending
    // changes on destruction and needs the directory to be there still.
    QTemporaryDir dir;
    QString ini;
    std::unique_ptr<QSettings> settings;
};

TEST_F(FavoritesTest, AbsentKeyTakesTheExistingDefaultsAndAStoredEmptyListStaysEmpty)
{
    const QStringList loaded = FavoritesHub::instance().load(*settings, {});
    // The first load also writes the defaults. From then on the key exists, which is what tells a
    // list the user emptied from one that was not stored yet.
    EXPECT_EQ(loaded, default_favorite_paths());
    EXPECT_TRUE(settings->contains(FAVORITE_PATHS_KEY));
    store({});
    EXPECT_TRUE(FavoritesHub::instance().load(*settings, {}).isEmpty());
}

TEST_F(FavoritesTest, AddedReorderedAndRemovedFavouritesSurviveARestart)
{
    store({});
    auto& hub = FavoritesHub::instance();
    // The second a and the folder that does not exist are left out, and the call returns the
    // resulting list.
    EXPECT_EQ(hub.add(*settings, { folder("a"), folder("b"), folder("a"), dir.filePath("missing") }),
              (QStringList { folder("a"), folder("b") }));
    hub.add(*settings, { folder("c") });
    hub.reorder(*settings, { folder("c"), folder("a"), folder("b") });
    // The trailing slash must not matter: the entry was stored without it and still has to be
    // found.
    hub.remove(*settings, folder("a") + "/");
    // Destroying the object writes the file, as closing the program would.
    settings.reset();
    EXPECT_EQ(stored(), (QStringList { folder("c"), folder("b") }));
}

TEST_F(FavoritesTest, AFolderThatIsAbsentForNowIsHiddenButKept)
{
    store({ folder("a"), folder("card"), folder("b") });
    QDir(folder("card")).removeRecursively();  // the card is unplugged
    // Loading must not prune the absent folder; hiding it is left to shown_favorites.
    FavoritesHub::instance().load(*settings, {});
    EXPECT_EQ(shown_favorites(stored()), (QStringList { folder("a"), folder("b") }));
    EXPECT_EQ(stored(), (QStringList { folder("a"), folder("card"), folder("b") }));

    // Reordering the shown list keeps the hidden entry in its place.
    FavoritesHub::instance().reorder(*settings, { folder("b"), folder("a") });
    // The two shown entries take the slots the shown ones held, 0 and 2, in their new order, and
    // card keeps slot 1.
    EXPECT_EQ(stored(), (QStringList { folder("b"), folder("card"), folder("a") }));

    QDir().mkpath(folder("card"));  // plugged in again
    EXPECT_EQ(shown_favorites(stored()), (QStringList { folder("b"), folder("card"), folder("a") }));
}

TEST_F(FavoritesTest, ChangesOfTwoTabsNeverOverwriteEachOther)
{
    store({ folder("a") });
    auto first_tab = open();
    auto second_tab = open();
    QSignalSpy changed(&FavoritesHub::instance(), &FavoritesHub::changed);
    FavoritesHub::instance().add(*first_tab, { folder("b") });
    // second_tab was opened before b was added. The change must be applied to the list as stored
    // now, or b would be lost here.
    FavoritesHub::instance().add(*second_tab, { folder("c") });
    FavoritesHub::instance().remove(*first_tab, folder("a"));
    EXPECT_EQ(changed.size(), 3);
    EXPECT_EQ(stored(), (QStringList { folder("b"), folder("c") }));
}

TEST_F(FavoritesTest, EverySidebarFollowsAnotherTabsChange)
{
    store({ folder("a") });
    SidebarOptions options;
    // The options hold bare pointers, so both settings objects are created before the sidebars and
    // outlive them.
    options.settings = settings.get();
    options.current_folder = [this] { return folder("b"); };
    auto other_settings = open();
    SidebarOptions other_options = options;
    other_options.settings = other_settings.get();
    Sidebar first(options);
    Sidebar second(other_options);
    first.add_current_directory_to_favorites();
    // The folders show once their presence has been asked off the GUI thread.
    TSM_TRY_COMPARE(second.favorites_list->values(), (QStringList { folder("a"), folder("b") }), WAIT_MS);
    // No second wait: the cloud list of a sidebar has its rows by the time the local one has.
    EXPECT_EQ(second.cloud_favorites_list->values(), (QStringList { folder("a"), folder("b") }));
    TSM_TRY_COMPARE(first.favorites_list->count(), 2, WAIT_MS);
    // Adding the current folder again only selects its row.
    first.add_current_directory_to_favorites();
    EXPECT_EQ(first.favorites_list->count(), 2);
    EXPECT_EQ(first.favorites_list->currentRow(), 1);
    // A favourite dropped on the other tab's remove button leaves both tabs.
    emit second.favorites_trash->favoriteDropped(folder("a"));
    // Checked straight after the emit, so the removal has to reach the other sidebar within the
    // signal.
    EXPECT_EQ(first.favorites_list->values(), QStringList { folder("b") });
}

TEST_F(FavoritesTest, DuplicatesAndSingleStoredTextsAndDeletedAccounts)
{
    settings->setValue(FAVORITE_PATHS_KEY, folder("a"));  // what INI keeps of a one-element list
    EXPECT_EQ(stored_favorites(*settings), QStringList { folder("a") });

    const QString cloud = cloud_location_value("acc1", "disk:/Photos");
    const QString gone_account = cloud_location_value("old", "disk:/X");
    // Five entries for three places: a is there with and without a slash, and acc1's Photos in
    // both its built and its written-out form.
    store({ folder("a"), folder("a") + "/", cloud, gone_account, "yandex://acc1/Photos" });
    EXPECT_EQ(shown_favorites(stored(), accounts({ "acc1" })), (QStringList { folder("a"), cloud }));
    // Without an account list the cloud entries are hidden but kept.
    EXPECT_EQ(FavoritesHub::instance().load(*settings, {}).size(), 5);
    // With one, a deleted account's favourite goes for good.
    EXPECT_FALSE(FavoritesHub::instance().load(*settings, accounts({ "acc1" })).contains(gone_account));
}

TEST_F(FavoritesTest, LegacyCloudFavouritesMoveInAndAnEmptyLegacyListStays)
{
    store({ folder("a") });
    settings->setValue("yandex_disk/accounts/acc1/favorites", R"(["disk:/Shoots/2024", "app:/x", "disk:/"])");
    settings->setValue("yandex_disk/accounts/acc2/favorites", "[]");
    settings->setValue("yandex_disk/accounts/acc3/favorites", "not json");
    const QStringList loaded = FavoritesHub::instance().load(*settings, accounts({ "acc1", "acc2", "acc3" }));
    EXPECT_EQ(loaded, (QStringList { folder("a"), "yandex://acc1/Shoots/2024", "yandex://acc1/" }));
    // The legacy key goes once its entries have moved. An empty or unreadable one brings nothing
    // in and is left alone.
    EXPECT_FALSE(settings->contains("yandex_disk/accounts/acc1/favorites"));
    EXPECT_TRUE(settings->contains("yandex_disk/accounts/acc2/favorites"));
    EXPECT_TRUE(settings->contains("yandex_disk/accounts/acc3/favorites"));
}

TEST_F(FavoritesTest, RowsShowFolderNamesAndCloudTitles)
{
    const auto view = accounts({ "acc1" });
    // The item is made without a list to own it, so the test has to delete it.
    std::unique_ptr<QListWidgetItem> local(make_favorite_item(folder("a"), view));
    EXPECT_EQ(local->text(), "a");
    EXPECT_EQ(local->toolTip(), folder("a"));
    EXPECT_EQ(local->data(Qt::UserRole).toString(), folder("a"));
    // The root has no last path component to show, so the path itself is the text.
    std::unique_ptr<QListWidgetItem> root(make_favorite_item("/", view));
    EXPECT_EQ(root->text(), "/");
    std::unique_ptr<QListWidgetItem> cloud(make_favorite_item("yandex://acc1/Shoots/2024/", view));
    // The closing slash is skipped when the folder name is taken, but the tooltip keeps it.
    EXPECT_EQ(cloud->text(), QString("2024 \u00b7 Work acc1"));
    EXPECT_EQ(cloud->toolTip(), "Work acc1\ndisk:/Shoots/2024/");
    // acc9 is not in the view and the root has no folder name, so both halves fall back to the
    // name of the service.
    std::unique_ptr<QListWidgetItem> disk_root(make_favorite_item("yandex://acc9/", view));
    EXPECT_EQ(disk_root->text(), QString("Яндекс.Диск \u00b7 Яндекс.Диск"));
}

TEST_F(FavoritesTest, DropsAddOnlyFoldersAndTheRemoveButtonTakesOnlyFavourites)
{
    // A real file, so that the disk has to tell it from the folders; its name alone would not be
    // proof.
    test::write_file(dir.filePath("folders/photo.jpg"), "x");
    QMimeData mixed;
    mixed.setUrls({ QUrl::fromLocalFile(folder("a")), QUrl::fromLocalFile(dir.filePath("folders/photo.jpg")),
                    QUrl("https://example.com/x"), QUrl::fromLocalFile(folder("b")) });

    DropList list;
    QSignalSpy added(&list, &FavoritesList::foldersDropped);
    // Held with shift in a file manager: the answer is still a copy, so that it deletes nothing.
    QDropEvent drop(QPointF(5, 5), Qt::CopyAction | Qt::MoveAction, &mixed, Qt::LeftButton, Qt::ShiftModifier);
    // The constructor proposes an action by itself; this sets the move that a file manager would
    // ask for.
    drop.setDropAction(Qt::MoveAction);
    list.dropEvent(&drop);
    EXPECT_TRUE(drop.isAccepted());
    EXPECT_EQ(drop.dropAction(), Qt::CopyAction);
    // Which paths are folders is asked off this thread.
    EXPECT_EQ(added.size(), 0);
    TSM_TRY_VERIFY(added.size() == 1, WAIT_MS);
    // One signal carries both folders in drop order; the photo and the web address are left out.
    EXPECT_EQ(added.at(0).at(0).toStringList(), (QStringList { folder("a"), folder("b") }));
    QMimeData text;
    // The text is the path of an existing folder, yet a drop without URLs is refused.
    text.setText(folder("a"));
    QDropEvent drop_text(QPointF(5, 5), Qt::CopyAction, &text, Qt::LeftButton, Qt::NoModifier);
    list.dropEvent(&drop_text);
    EXPECT_FALSE(drop_text.isAccepted());

    DropTrash trash;
    QSignalSpy removed(&trash, &FavoritesTrashButton::favoriteDropped);
    // The button must turn down files and folders from outside, and must not light up for them
    // either.
    QDragEnterEvent enter_urls(QPoint(2, 2), Qt::MoveAction, &mixed, Qt::LeftButton, Qt::NoModifier);
    trash.dragEnterEvent(&enter_urls);
    EXPECT_FALSE(enter_urls.isAccepted());
    EXPECT_FALSE(trash.property("dropActive").toBool());

    list.set_values({ folder("a"), folder("b") });
    list.setCurrentRow(1);
    std::unique_ptr<QMimeData> favourite(list.current_row_mime());
    ASSERT_TRUE(favourite);
    // Without URLs a dragged favourite cannot be taken for a folder dropped from a file manager.
    EXPECT_FALSE(favourite->hasUrls());
    EXPECT_EQ(favourite->data(FAVORITE_PATH_MIME), folder("b").toUtf8());
    // The event just points at the MIME data, which favourite has to keep alive until the drop
    // below is done.
    QDragEnterEvent enter(QPoint(2, 2), Qt::MoveAction, favourite.get(), Qt::LeftButton, Qt::NoModifier);
    trash.dragEnterEvent(&enter);
    EXPECT_TRUE(enter.isAccepted());
    EXPECT_TRUE(trash.property("dropActive").toBool());
    QDropEvent drop_favourite(QPointF(2, 2), Qt::MoveAction, favourite.get(), Qt::LeftButton, Qt::NoModifier);
    trash.dropEvent(&drop_favourite);
    ASSERT_EQ(removed.size(), 1);
    EXPECT_EQ(removed.at(0).at(0).toString(), folder("b"));
    // Entering set the highlight, and the drop has to clear it, since no leave event follows a
    // drop.
    EXPECT_FALSE(trash.property("dropActive").toBool());

    QMimeData empty;
    // The right type with no path in it must not ask for the removal of an empty favourite.
    empty.setData(FAVORITE_PATH_MIME, {});
    QDropEvent drop_empty(QPointF(2, 2), Qt::MoveAction, &empty, Qt::LeftButton, Qt::NoModifier);
    trash.dropEvent(&drop_empty);
    EXPECT_EQ(removed.size(), 1);
}

TEST_F(FavoritesTest, OpeningAFavouriteLoadsExistingFoldersAndCloudLocations)
{
    store({ folder("a"), "yandex://acc1/Shoots" });
    SidebarOptions options;
    options.settings = settings.get();
    options.accounts = accounts({ "acc1" });
    Sidebar sidebar(options);
    QSignalSpy chosen(&sidebar, &Sidebar::folderChosen);
    QSignalSpy cloud(&sidebar, &Sidebar::cloudLocationChosen);
    TSM_TRY_COMPARE(sidebar.favorites_list->count(), 2, WAIT_MS);
    sidebar.open_favorite(sidebar.favorites_list->item(1));
    // A cloud location is reported inside the call, with the account id and the disk path apart,
    // and needs no look at the disk.
    ASSERT_EQ(cloud.size(), 1);
    EXPECT_EQ(cloud.at(0).at(0).toString(), "acc1");
    EXPECT_EQ(cloud.at(0).at(1).toString(), "disk:/Shoots");
    // The folder is looked for off the GUI thread when it is opened: it may have gone since.
    QDir(folder("a")).removeRecursively();
    sidebar.open_favorite(sidebar.favorites_list->item(0));
    // Its answer is in before the folder comes back.
    ASSERT_TRUE(test::wait_for_earlier_disk_probes());
    // Waiting for the earlier probes matters: if the folder were made again first, a late answer
    // could find it and emit for the click made while it was gone.
    EXPECT_EQ(chosen.size(), 0);
    QDir().mkpath(folder("a"));
    sidebar.open_favorite(sidebar.favorites_list->item(0));
    EXPECT_EQ(chosen.size(), 0) << "answered later, never inside the click";
    TSM_TRY_COMPARE(chosen.size(), 1, WAIT_MS);
}

TEST_F(FavoritesTest, PanelHeightIsRestoredWithinTheSplitterAndSavedFromAtLeast48Pixels)
{
    store({});
    settings->setValue(FAVORITES_HEIGHT_KEY, 200);
    SidebarOptions options;
    options.settings = settings.get();
    Sidebar sidebar(options);
    // Tall enough for the stored 200 pixels to fit without being cut down.
    sidebar.resize(320, 900);
    sidebar.show();
    // The splitter has real sizes once the window is shown and laid out, so events are run before
    // the height is restored, and again before it is read.
    QCoreApplication::processEvents();
    sidebar.restore_favorites_height();
    QCoreApplication::processEvents();
    const QList<int> sizes = sidebar.favorites_splitter->sizes();
    ASSERT_EQ(sizes.size(), 2);
    EXPECT_EQ(sizes.at(1), 200);
    sidebar.save_favorites_height();
    // Saving takes the height the panel really has, not the number that was restored.
    EXPECT_EQ(settings->value(FAVORITES_HEIGHT_KEY).toInt(), sidebar.favorites_panel->height());
}

TEST_F(FavoritesTest, AReorderedListSavesItsOrder)
{
    store({ folder("a"), folder("b"), folder("c") });
    SidebarOptions options;
    options.settings = settings.get();
    Sidebar sidebar(options);
    FavoritesList* cloud_list = sidebar.cloud_favorites_list;
    TSM_TRY_COMPARE(cloud_list->count(), 3, WAIT_MS);
    // An internal move in the cloud list: its model reports rowsMoved.
    ASSERT_TRUE(cloud_list->model()->moveRow(QModelIndex(), 2, QModelIndex(), 0));
    // The spy is attached after the move, so the test also relies on the save being made later
    // from the event loop; a signal sent during the move would be missed and the wait would time
    // out.
    QSignalSpy changed(&FavoritesHub::instance(), &FavoritesHub::changed);
    ASSERT_TRUE(changed.wait(WAIT_MS));
    EXPECT_EQ(stored(), (QStringList { folder("c"), folder("a"), folder("b") }));
    // The local list of the same sidebar has to follow the order set in the cloud list.
    EXPECT_EQ(sidebar.favorites_list->values(), (QStringList { folder("c"), folder("a"), folder("b") }));
}

} // namespace
} // namespace tsm
