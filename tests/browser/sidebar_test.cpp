/*
 * Drives a real Sidebar against a made-up machine: a mount table and a sysfs tree written into a
 * temporary directory, with a memory card that is mounted or pulled by rewriting the table. The
 * Sidebar reads those files through the volume sources in its options and asks the fixture for the
 * current folder by callback, so a test steers it by changing the files or the field. Volume
 * probes and folder checks answer through the event loop, so tests wait on signals or poll before
 * checking drive buttons, tree root or remembered folders.
 */
#include "browser/drives.h"
#include "browser/favorites_list.h"
#include "browser/favorites_splitter.h"
#include "browser/folder_tree.h"
#include "browser/sidebar.h"
#include "shell/constants.h"
#include "tests/support/fixtures.h"
#include "tests/support/wait.h"

#include <QButtonGroup>
#include <QDir>
#include <QLabel>
#include <QPushButton>
#include <QSettings>
#include <QSignalSpy>
#include <QStackedWidget>
#include <QTemporaryDir>
#include <QTest>
#include <QToolButton>
#include <QTreeWidget>

#include <gtest/gtest.h>

// Has to sit in the global namespace beside QString, because GoogleTest finds PrintTo by
// argument-dependent lookup. Failed comparisons then show the text in quotes.
inline void PrintTo(const QString& text, std::ostream* out)
{
    *out << '"' << text.toStdString() << '"';
}

namespace tsm {
namespace {

// Owns the fake disk, the card and the settings file. The option callbacks capture this fixture,
// so a Sidebar must not outlive it; tests keep theirs as a local variable.
class SidebarTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(dir.isValid());
        settings = std::make_unique<QSettings>(dir.filePath("settings.ini"), QSettings::IniFormat);
        settings->setValue(FAVORITE_PATHS_KEY, QStringList {});
        card = dir.filePath("media/CARD");
        QDir().mkpath(card + "/DCIM/100CANON");
        // The removable flag belongs to sdc, while the link under sys/class/block leads to the
        // partition sdc1, so the flag sits one level above the link's target, as in the kernel's
        // sysfs.
        test::write_file(dir.filePath("sys/devices/sdc/removable"), "1\n");
        QDir().mkpath(dir.filePath("sys/devices/sdc/sdc1"));
        QDir().mkpath(dir.filePath("sys/class/block"));
        ASSERT_TRUE(QFile::link(dir.filePath("sys/devices/sdc/sdc1"), dir.filePath("sys/class/block/sdc1")));
        sources = { dir.filePath("mountinfo"), dir.filePath("sys/class/block") };
        // Needs sources filled in first, because the table is written to sources.mount_table.
        // Tests start with the card out, although its directory already exists.
        set_card_mounted(false);
    }

    // Rewrites the whole table in the mountinfo format: mount id, parent id, device number, root,
    // mount point and options, then type and source after the dash. The card's mount point lies
    // inside the disk's, so a path on the card fits both volumes by prefix and the deeper one has
    // to win.
    void set_card_mounted(bool mounted)
    {
        QByteArray table = "22 1 8:1 / " + dir.path().toUtf8() + " rw - ext4 /dev/sda1 rw\n";
        if (mounted)
            table += "40 22 8:33 / " + card.toUtf8() + " rw - vfat /dev/sdc1 rw\n";
        test::write_file(sources.mount_table, table);
    }

    SidebarOptions options(QWidget* transfer = nullptr)
    {
        SidebarOptions result;
        result.settings = settings.get();
        // Read at call time, so a test can move to another folder after the Sidebar is built.
        result.current_folder = [this] { return current; };
        result.volume_sources = sources;
        result.transfer_queue_panel = transfer;
        // Logs each request and returns an empty icon: trash at size 13 in #a8a8a8 is logged as
        // "trash 13 #a8a8a8".
        result.glyph = [this](const QString& name, int size, const QString& color) {
            glyphs.append(QStringLiteral("%1 %2 %3").arg(name).arg(size).arg(color));
            return QIcon();
        };
        return result;
    }

    // The spy sees signals from its creation on, so a refresh emitted earlier is missed; call this
    // before anything else runs the event loop. Returns false if none arrives within ms.
    bool refreshed(Sidebar& sidebar, int ms = 2500)
    {
        QSignalSpy spy(sidebar.drives, &DriveBar::volumesRefreshed);
        return spy.wait(ms);
    }

    QTemporaryDir dir;
    std::unique_ptr<QSettings> settings;
    VolumeSources sources;
    QString card;
    QString current;
    QStringList glyphs;
};

TEST_F(SidebarTest, AssemblesTheColumnInTheOrderOfThePage)
{
    current = dir.path();
    Sidebar sidebar(options());
    EXPECT_EQ(sidebar.card_import_button->objectName(), "cardImportButton");
    // isHidden() reports the button's own explicit state. isVisible() would be false for every
    // child here, since the sidebar is never shown.
    EXPECT_TRUE(sidebar.card_import_button->isHidden());
    EXPECT_EQ(sidebar.vornelix_button->property(VOLUME_KEY_PROPERTY).toString(), VORNELIX_VOLUME_KEY);
    EXPECT_EQ(sidebar.vornelix_button->toolTip(), "Съёмки Vornelix (vornelix.ru)");
    EXPECT_EQ(sidebar.drive_buttons->buttons().first(), sidebar.vornelix_button);
    EXPECT_TRUE(sidebar.drive_buttons->exclusive());
    ASSERT_EQ(sidebar.sidebar_stack->count(), 3);
    EXPECT_EQ(sidebar.sidebar_stack->widget(0), sidebar.local_page);
    EXPECT_EQ(sidebar.sidebar_stack->widget(2), sidebar.cloud_page);
    EXPECT_EQ(sidebar.sidebar_stack->currentWidget(), sidebar.local_page);
    // Without a transfer manager both pages have two-part splitters.
    EXPECT_EQ(sidebar.favorites_splitter->count(), 2);
    EXPECT_EQ(sidebar.cloud_favorites_splitter->count(), 2);
    EXPECT_FALSE(sidebar.favorites_splitter->childrenCollapsible());
    EXPECT_EQ(sidebar.favorites_list->objectName(), "favoritesList");
    EXPECT_EQ(sidebar.favorites_trash->objectName(), "favoritesTrash");
    EXPECT_EQ(sidebar.cloud_favorites_trash->objectName(), "favoritesTrash");
    EXPECT_EQ(sidebar.cloud_tree->objectName(), "directoryTree");
    EXPECT_EQ(sidebar.up_button->toolTip(), "На уровень вверх");
    EXPECT_EQ(sidebar.new_folder_button->toolTip(), "Создать папку");
    EXPECT_TRUE(glyphs.contains("folder-plus 20 #e6e6e6"));
    EXPECT_TRUE(glyphs.contains("trash 13 #a8a8a8"));
    // Handle 1 lies between the first two widgets; QSplitter keeps handle 0 hidden.
    EXPECT_TRUE(dynamic_cast<FavoritesSplitterHandle*>(sidebar.favorites_splitter->handle(1)));

    sidebar.show_cloud_page();
    EXPECT_EQ(sidebar.sidebar_stack->currentWidget(), sidebar.cloud_page);
    sidebar.show_local_page();
    EXPECT_EQ(sidebar.sidebar_stack->currentWidget(), sidebar.local_page);
}

TEST_F(SidebarTest, ATransferPanelMakesThreePartSplitters)
{
    // Created without a parent: the splitter that takes a panel in becomes its parent and deletes
    // it, so the test does not.
    auto* transfer = new QLabel("queue");
    auto* cloud_transfer = new QLabel("queue");
    SidebarOptions with_transfers = options(transfer);
    with_transfers.cloud_transfer_queue_panel = cloud_transfer;
    Sidebar sidebar(with_transfers);
    EXPECT_EQ(sidebar.favorites_splitter->count(), 3);
    EXPECT_EQ(sidebar.favorites_splitter->widget(2), transfer);
    EXPECT_EQ(sidebar.cloud_favorites_splitter->widget(2), cloud_transfer);
}

TEST_F(SidebarTest, AMemoryCardShowsItsButtonsWithinTwoSecondsAndAPulledCardSendsTheTabHome)
{
    current = card + "/DCIM/100CANON";
    Sidebar sidebar(options());
    // The first probe sees the disk alone, which proves that the card's button below comes from
    // the changed table.
    ASSERT_TRUE(refreshed(sidebar));
    EXPECT_EQ(sidebar.drives->button_for_key(card), nullptr);

    set_card_mounted(true);
    ASSERT_TRUE(refreshed(sidebar));
    QToolButton* card_button = sidebar.drives->button_for_key(card);
    ASSERT_NE(card_button, nullptr);
    EXPECT_FALSE(sidebar.card_import_button->isHidden());
    EXPECT_TRUE(card_button->isChecked());  // the shown folder lies on the card, not on the disk
    EXPECT_FALSE(sidebar.drives->button_for_key(dir.path())->isChecked());

    // wait() counts signals emitted after it starts, so this passes when the request arrives
    // through the event loop, not from inside click().
    QSignalSpy asked(&sidebar, &Sidebar::cardImportRequested);
    sidebar.card_import_button->click();
    ASSERT_TRUE(asked.wait(30000));

    QSignalSpy lost(&sidebar, &Sidebar::currentFolderLost);
    // The card is an ordinary directory on the temporary disk. Dropping its table line alone would
    // leave the current folder in existence, so the files go as well.
    QDir(card).removeRecursively();
    set_card_mounted(false);
    ASSERT_TRUE(lost.wait(30000));
    EXPECT_EQ(sidebar.drives->button_for_key(card), nullptr);
    EXPECT_TRUE(sidebar.card_import_button->isHidden());
    // The tree has moved to the home folder by itself, while the current folder belongs to the
    // caller, who learns of the loss from the signal.
    EXPECT_EQ(sidebar.dir_model->filePath(sidebar.dir_tree->rootIndex()), QDir::homePath());
}

TEST_F(SidebarTest, TheLastFolderOfAVolumeIsRememberedAndOpenedByItsButton)
{
    set_card_mounted(true);
    current = dir.path();
    Sidebar sidebar(options());
    // A load before the first probe returned is remembered once the volumes are known.
    sidebar.remember_directory(card + "/DCIM/100CANON");
    ASSERT_TRUE(refreshed(sidebar));
    EXPECT_EQ(last_directory_for_volume(*settings, card), card + "/DCIM/100CANON");

    // The disk is asked off the GUI thread; the answer comes through the event loop.
    QStringList opened;
    const auto click = [&](const QString& root) {
        sidebar.select_drive(root, [&](const QString& folder) { opened.append(folder); });
    };
    click(card);
    EXPECT_TRUE(opened.isEmpty());
    ASSERT_TRUE(QTest::qWaitFor([&] { return !opened.isEmpty(); }, 10000));
    EXPECT_EQ(opened, QStringList { card + "/DCIM/100CANON" });
    EXPECT_EQ(sidebar.dir_model->filePath(sidebar.dir_tree->rootIndex()), card);
    // With the current folder on the card, the next click on the card counts as a repeat.
    current = card + "/DCIM/100CANON";
    opened.clear();
    click(card);  // a repeated click opens the root
    ASSERT_TRUE(QTest::qWaitFor([&] { return !opened.isEmpty(); }, 10000));
    EXPECT_EQ(opened, QStringList { card });
    // A volume that has gone opens nothing, and a click overtaken by a later one is dropped.
    opened.clear();
    // Back on the disk, so that a click on the card means its remembered folder again. Three
    // clicks follow, and one entry is expected: the last click's answer.
    current = dir.path();
    click(dir.filePath("gone"));
    click(card);
    click(card);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !opened.isEmpty(); }, 10000));
    EXPECT_EQ(opened, QStringList { card + "/DCIM/100CANON" });

    // While the service panel is active folder loads are not remembered and no volume is checked.
    sidebar.set_source_state(true, std::nullopt);
    sidebar.remember_directory(card + "/DCIM");
    // Still the folder stored earlier, not the DCIM folder just passed in.
    EXPECT_EQ(last_directory_for_volume(*settings, card), card + "/DCIM/100CANON");
    EXPECT_TRUE(sidebar.vornelix_button->isChecked());
    EXPECT_FALSE(sidebar.drives->button_for_key(card)->isChecked());
}

TEST_F(SidebarTest, AClickOnATreeRowChoosesItsFolder)
{
    QDir().mkpath(dir.filePath("shoot"));
    Sidebar sidebar(options());
    sidebar.set_tree_root_for_path(dir.path());
    sidebar.resize(320, 800);
    sidebar.show();
    QModelIndex row;
    // The condition assigns row while it is being polled, so the click below uses the index whose
    // rectangle was found valid. The rectangle needs a loaded model and a laid-out view, hence the
    // show() above.
    [&] { TSM_TRY_VERIFY((row = sidebar.dir_model->index(dir.filePath("shoot"))).isValid()
                                       && sidebar.dir_tree->visualRect(row).isValid(), 3000); }();
    QSignalSpy chosen(&sidebar, &Sidebar::folderChosen);
    // visualRect() is in viewport coordinates, so the click goes to the viewport and not to the
    // tree. Control is held down, and the row must still be chosen exactly once.
    QTest::mouseClick(sidebar.dir_tree->viewport(), Qt::LeftButton, Qt::ControlModifier,
                      sidebar.dir_tree->visualRect(row).center());
    ASSERT_EQ(chosen.size(), 1);
    EXPECT_EQ(chosen.at(0).at(0).toString(), dir.filePath("shoot"));
}

} // namespace
} // namespace tsm
