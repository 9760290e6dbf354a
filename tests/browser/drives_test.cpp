/*
 * Checks how mounted volumes are found, told apart as removable or fixed, shown as a row of
 * buttons and reopened at their last folder. The tests run against a made-up machine: a mount
 * table and a block-device folder written as plain files under a temporary root and handed to the
 * code through VolumeSources. A test writes the table, then either calls the probing functions
 * directly or lets a DriveBar probe and waits for its signal. DriveBar answers asynchronously, so
 * those tests must run the event loop before they look at buttons. The folder-memory tests keep
 * their settings in the same temporary root.
 */
#include "browser/drives.h"
#include "browser/volumes.h"
#include "shell/constants.h"
#include "tests/support/fixtures.h"

#include <QButtonGroup>
#include <QDir>
#include <QFile>
#include <QHBoxLayout>
#include <QPushButton>
#include <QSettings>
#include <QElapsedTimer>
#include <QSignalSpy>
#include <QTest>
#include <QTemporaryDir>
#include <QToolButton>
#include <QWidget>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tsm {
namespace {

// An upper limit only: a signal wait ends as soon as the signal comes, so a large value costs time
// only when a test fails.
constexpr int WAIT_MS = 30000;

// A fixture machine: a mount table, a block-device folder with a removable card (partition sdc1
// of disk sdc) and a fixed disk, and the mount points as real folders.
class VolumeFixture : public ::testing::Test {
protected:
    // Order matters: the source paths come first because make_disk() links into the block-device
    // folder. The mount table is not written here; each test writes its own, as the set of mounts
    // is what varies.
    void SetUp() override
    {
        ASSERT_TRUE(dir.isValid());
        root = dir.path();
        sources.mount_table = root + "/mountinfo";
        sources.block_devices = root + "/sys/class/block";
        QDir().mkpath(sources.block_devices);
        // Fixed disk sda with partition sda1; card reader disk sdc with partition sdc1.
        make_disk("sda", "0");
        make_disk("sdc", "1");
        system_disk = mount_point("system");
        card = mount_point("media/u/NO NAME");
    }

    // Copies the layout of sysfs: the flag lies in the disk's folder, the partition is a subfolder
    // of it, and the block-device folder holds only a link to the partition. For sdc, block/sdc1
    // leads to pci/sdc/sdc1, so the flag is found in the parent of the link's target, not beside
    // the link. Only the partition is linked, so the disk has no entry of its own there.
    void make_disk(const QString& disk, const QByteArray& removable)
    {
        const QString device = root + "/sys/devices/pci/" + disk;
        test::write_file(device + "/removable", removable + "\n");
        QDir().mkpath(device + "/" + disk + "1");
        ASSERT_TRUE(QFile::link(device + "/" + disk + "1", sources.block_devices + "/" + disk + "1"));
    }

    // Makes the folder as well as the path, because a mount whose root does not exist is not
    // offered as a volume.
    QString mount_point(const QString& relative)
    {
        const QString path = root + "/mnt/" + relative;
        QDir().mkpath(path);
        return path;
    }

    // Blanks separate the fields of the mount table, so one inside a path is written as the octal
    // code \040. Left as it is, "NO NAME" would split in two and shift the fields after it.
    static QString escaped(QString path)
    {
        return path.replace(" ", "\\040");
    }

    // Builds one line in the mountinfo format: the mount point is the fifth field, while type and
    // source follow the lone dash. The three texts go in with a single arg() call, so a percent
    // sign in a path is not taken for a placeholder. The device number is the same on every line
    // and so cannot tell volumes apart.
    static QString line(int id, const QString& mount, const QString& type, const QString& source)
    {
        return QStringLiteral("%1 1 8:1 / %2 rw,relatime shared:1 - %3 %4 rw\n").arg(id).arg(escaped(mount), type, source);
    }

    // Takes the full set of mounts each time: a volume is unmounted by writing the table again
    // without its line.
    void write_table(const QStringList& lines)
    {
        test::write_file(sources.mount_table, lines.join("").toUtf8());
    }

    QString system_line() const { return line(21, system_disk, "ext4", "/dev/sda1"); }
    QString card_line() const { return line(40, card, "vfat", "/dev/sdc1"); }

    QTemporaryDir dir;
    QString root;
    VolumeSources sources;
    QString system_disk;
    QString card;
};

TEST_F(VolumeFixture, MountTableOffersRealFileSystemsWithExistingRootsSortedByKey)
{
    const QString gone = root + "/mnt/gone";
    write_table({ card_line(), line(22, root + "/mnt", "tmpfs", "tmpfs"), line(23, "/proc", "proc", "proc"),
                  line(24, gone, "ext4", "/dev/sdb1"), system_line(), line(25, root + "/mnt/ov", "overlay", "overlay") });
    // The overlay's folder exists, so only its file system type can keep it out; "gone" is the
    // reverse case, an ext4 mount whose folder is missing.
    QDir().mkpath(root + "/mnt/ov");
    EXPECT_EQ(mounted_volume_paths(sources), (QStringList { card, system_disk }));
}

// Both lines name the same mount point, and the volume must be listed once, not twice.
TEST_F(VolumeFixture, LaterMountOverTheSameKeyReplacesTheEarlier)
{
    write_table({ system_line(), line(30, system_disk, "ext4", "/dev/sda1") });
    EXPECT_EQ(mounted_volume_paths(sources), QStringList { system_disk });
}

TEST_F(VolumeFixture, RemovableFlagIsReadOnThePartitionsDisk)
{
    // The card's mount point holds a blank ("NO NAME", the usual FAT label), escaped in the table.
    write_table({ system_line(), card_line() });
    EXPECT_TRUE(is_removable_volume(card, sources));
    EXPECT_FALSE(is_removable_volume(system_disk, sources));
}

TEST_F(VolumeFixture, RemovableFlagOnTheDeviceItselfDecidesFirst)
{
    // A whole disk mounted without a partition: the flag lies in the device's own entry, and there
    // is no parent disk to ask.
    test::write_file(sources.block_devices + "/sdd/removable", "1");
    const QString stick = mount_point("stick");
    write_table({ line(41, stick, "exfat", "/dev/sdd") });
    EXPECT_TRUE(is_removable_volume(stick, sources));
}

// Each case lacks a different link of the chain: a source that is no block device, a device
// without an entry, a path that is not in the table, and finally no table at all. Each must give a
// plain "no" or an empty list.
TEST_F(VolumeFixture, ProbesAnswerNotRemovableOnAnyMissingFact)
{
    const QString network = mount_point("share");
    const QString unknown_device = mount_point("unknown");
    write_table({ line(50, network, "nfs", "server:/export"), line(51, unknown_device, "ext4", "/dev/nvme9n1p1") });
    EXPECT_FALSE(is_removable_volume(network, sources));
    EXPECT_FALSE(is_removable_volume(unknown_device, sources));
    EXPECT_FALSE(is_removable_volume(root + "/mnt/not-mounted", sources));
    VolumeSources missing { root + "/no-mountinfo", root + "/no-block" };
    EXPECT_TRUE(mounted_volume_paths(missing).isEmpty());
    EXPECT_FALSE(is_removable_volume(network, missing));
}

TEST_F(VolumeFixture, DeepestVolumeHoldsAPath)
{
    const QStringList roots { "/", card };
    EXPECT_EQ(volume_root_for_path(card + "/DCIM/100CANON", roots), card);
    // "NO NAMES" begins with the card's whole path but is another folder. A match must end at a
    // folder boundary, so the path falls to "/".
    EXPECT_EQ(volume_root_for_path(root + "/mnt/media/u/NO NAMES", roots), "/");
    EXPECT_EQ(volume_root_for_path("/usr", roots), "/");
    EXPECT_TRUE(volume_root_for_path("/usr", { card }).isEmpty());
}

TEST(VolumeTexts, ButtonTextAndLabel)
{
    EXPECT_EQ(volume_button_text("/media/u/CARD/"), "CARD");
    EXPECT_EQ(volume_button_text("/"), "/");
    EXPECT_EQ(volume_button_text("C:\\"), "C:");
    QTemporaryDir dir;
    // A folder that is not a mount point of its own is labelled by its root alone.
    EXPECT_EQ(volume_label(dir.path()), dir.path());
}

TEST_F(VolumeFixture, SnapshotTellsWhereTheCurrentFolderIsAndWhetherItExists)
{
    write_table({ system_line(), card_line() });
    QDir().mkpath(card + "/DCIM");
    const VolumeSnapshot on_card = probe_volumes(sources, card + "/DCIM");
    ASSERT_EQ(on_card.volumes.size(), 2);
    EXPECT_EQ(on_card.current_root, card);
    EXPECT_TRUE(on_card.current_folder_exists);
    // The card comes first because volumes are sorted by path, and "media" sorts before "system".
    const MountedVolume& volume = on_card.volumes.at(0);
    EXPECT_EQ(volume.root, card);
    EXPECT_TRUE(volume.removable);
    EXPECT_EQ(volume.button_text, "NO NAME");
    EXPECT_FALSE(probe_volumes(sources, card + "/gone").current_folder_exists);
}

class DriveBarTest : public VolumeFixture {
protected:
    void SetUp() override
    {
        VolumeFixture::SetUp();
        row = new QHBoxLayout(&page);
        import = new QPushButton(&page);
        import->hide();
        // In an exclusive group checking one button unchecks the others, which the tests of
        // checked buttons build on.
        group.setExclusive(true);
        vornelix = new QToolButton(&page);
        vornelix->setCheckable(true);
        vornelix->setProperty(VOLUME_KEY_PROPERTY, QString(VORNELIX_VOLUME_KEY));
        group.addButton(vornelix);
        row->addWidget(vornelix);
        bar = std::make_unique<DriveBar>(&group, row, import);
        bar->set_sources(sources);
        // The shown folder is asked for through a callback, so a test moves the tab elsewhere just
        // by assigning to current.
        bar->set_current_folder_provider([this] { return current; });
    }

    QStringList volume_keys() const
    {
        QStringList keys;
        for (QAbstractButton* button : group.buttons())
            keys.append(button->property(VOLUME_KEY_PROPERTY).toString());
        return keys;
    }

    // The spy is made here, so a refresh signalled before the call does not count. Change the
    // table or call refresh() first, then call this without running the event loop in between.
    bool refreshed_within(int ms)
    {
        QSignalSpy spy(bar.get(), &DriveBar::volumesRefreshed);
        return spy.wait(ms);
    }

    // The page is declared first and so destroyed last: the bar and the group go before the
    // widgets they point to.
    QWidget page;
    QHBoxLayout* row = nullptr;
    QPushButton* import = nullptr;
    QToolButton* vornelix = nullptr;
    QButtonGroup group;
    std::unique_ptr<DriveBar> bar;
    QString current;
};

TEST_F(DriveBarTest, InsertedCardShowsItsButtonAndTheImportButtonWithinTwoSecondsAndRemovalTakesThemAway)
{
    write_table({ system_line() });
    current = system_disk;
    // Within two seconds by the refresh period; the waits below allow for a busy machine.
    static_assert(VOLUME_REFRESH_INTERVAL_MS <= 2000);
    bar->start();
    ASSERT_TRUE(refreshed_within(WAIT_MS));
    EXPECT_EQ(volume_keys(), (QStringList { VORNELIX_VOLUME_KEY, system_disk }));
    EXPECT_TRUE(import->isHidden());
    EXPECT_TRUE(bar->button_for_key(system_disk)->isChecked());

    // From here on the test never calls refresh(): the bar must notice the card through its own
    // periodic probe.
    write_table({ system_line(), card_line() });
    ASSERT_TRUE(refreshed_within(WAIT_MS));
    QToolButton* card_button = bar->button_for_key(card);
    ASSERT_NE(card_button, nullptr);
    EXPECT_FALSE(import->isHidden());
    EXPECT_EQ(card_button->text(), "NO NAME");
    EXPECT_TRUE(card_button->toolTip().startsWith(QStringLiteral("Съёмный носитель\n")));
    EXPECT_EQ(card_button->objectName(), "driveButton");
    EXPECT_TRUE(bar->volume_removability().value(card));

    QSignalSpy clicked(bar.get(), &DriveBar::driveClicked);
    card_button->click();
    ASSERT_EQ(clicked.size(), 1);
    EXPECT_EQ(clicked.at(0).at(0).toString(), card);

    write_table({ system_line() });
    ASSERT_TRUE(refreshed_within(WAIT_MS));
    EXPECT_EQ(volume_keys(), (QStringList { VORNELIX_VOLUME_KEY, system_disk }));
    EXPECT_TRUE(import->isHidden());
    EXPECT_FALSE(bar->volume_removability().contains(card));
}

TEST_F(DriveBarTest, PulledCardWithTheShownFolderReportsTheFolderLost)
{
    write_table({ system_line(), card_line() });
    QDir().mkpath(card + "/DCIM");
    current = card + "/DCIM";
    bar->refresh();
    ASSERT_TRUE(refreshed_within(WAIT_MS));
    EXPECT_TRUE(bar->button_for_key(card)->isChecked());

    // A pulled card loses both its files and its line in the table, so both go before the next
    // probe.
    QDir(card).removeRecursively();
    write_table({ system_line() });
    QSignalSpy lost(bar.get(), &DriveBar::currentFolderLost);
    bar->refresh();
    EXPECT_TRUE(lost.wait(WAIT_MS));
}

TEST_F(DriveBarTest, ChecksFollowTheTabsSource)
{
    write_table({ system_line(), card_line() });
    current = card;
    bar->refresh();
    ASSERT_TRUE(refreshed_within(WAIT_MS));
    auto* cloud = new QToolButton(&page);
    cloud->setCheckable(true);
    cloud->setProperty(VOLUME_KEY_PROPERTY, QString(YANDEX_VOLUME_PREFIX) + "acc1");
    group.addButton(cloud);

    // The three states in turn: the flag checks the fixed button, an account id checks the button
    // whose key is the prefix plus that id, and neither checks the volume that holds the current
    // folder.
    bar->set_source_state(true, std::nullopt);
    EXPECT_TRUE(vornelix->isChecked());
    EXPECT_FALSE(bar->button_for_key(card)->isChecked());
    bar->set_source_state(false, QString("acc1"));
    EXPECT_TRUE(cloud->isChecked());
    EXPECT_FALSE(vornelix->isChecked());
    EXPECT_FALSE(bar->button_for_key(card)->isChecked());
    bar->set_source_state(false, std::nullopt);
    EXPECT_TRUE(bar->button_for_key(card)->isChecked());
    EXPECT_FALSE(cloud->isChecked());
}

TEST_F(DriveBarTest, CardImportListsOnlyRemovableVolumesWithLabels)
{
    write_table({ system_line(), card_line() });
    QSignalSpy asked(bar.get(), &DriveBar::cardImportRequested);
    bar->request_card_import();
    ASSERT_TRUE(asked.wait(WAIT_MS));
    const auto volumes = asked.at(0).at(0).value<QList<QPair<QString, QString>>>();
    ASSERT_EQ(volumes.size(), 1);
    EXPECT_EQ(volumes.at(0).first, card);
    // The label equals the root because the card's folder is not a real mount point of its own.
    EXPECT_EQ(volumes.at(0).second, card);
}

// A mount table that blocks on reading stands in for a dead network mount: the window keeps
// running and no second probe piles up behind the stuck one.
TEST_F(DriveBarTest, StuckProbeNeverBlocksTheWindow)
{
    const QString fifo = root + "/stuck-mountinfo";
    // Opening a pipe for reading blocks until someone opens it for writing, which holds the probe
    // for as long as the test wants.
    ASSERT_EQ(mkfifo(fifo.toLocal8Bit().constData(), 0600), 0);
    VolumeSources stuck = sources;
    stuck.mount_table = fifo;
    bar->set_sources(stuck);
    bar->refresh();
    EXPECT_TRUE(bar->probe_running());
    QElapsedTimer clock;
    clock.start();
    bar->refresh(); // returns at once: one probe at a time
    EXPECT_LT(clock.elapsed(), 20000); // a read of the table on this thread would never return
    // Runs the event loop for a while, so a probe that had ended would have been noticed by the
    // check below.
    QTest::qWait(200);
    EXPECT_TRUE(bar->probe_running());

    // Let the probe finish: a writer opens and closes the pipe, the probe reads an empty table.
    QSignalSpy refreshed(bar.get(), &DriveBar::volumesRefreshed);
    // This open in turn waits until the probe has the pipe open for reading. Closing then gives
    // the probe an end of file.
    const int writer = ::open(fifo.toLocal8Bit().constData(), O_WRONLY);
    ASSERT_GE(writer, 0);
    ::close(writer);
    ASSERT_TRUE(refreshed.wait(WAIT_MS));
    EXPECT_FALSE(bar->probe_running());
}

// The settings belong to the derived class and are destroyed before the base's temporary folder,
// so their final write still finds it.
class LastDirectoryTest : public VolumeFixture {
protected:
    void SetUp() override
    {
        VolumeFixture::SetUp();
        settings = std::make_unique<QSettings>(root + "/settings.ini", QSettings::IniFormat);
    }
    std::unique_ptr<QSettings> settings;
};

TEST_F(LastDirectoryTest, RemembersTheLastFolderPerVolumeInSpacedAsciiJson)
{
    const QStringList roots { system_disk, card };
    const QString shoot = card + "/DCIM/Съёмка";
    QDir().mkpath(shoot);
    remember_directory_for_volume(*settings, shoot, roots);
    remember_directory_for_volume(*settings, system_disk, roots);
    remember_directory_for_volume(*settings, "/elsewhere", roots);  // on no volume: nothing
    EXPECT_EQ(last_directory_for_volume(*settings, card), shoot);
    EXPECT_EQ(last_directory_for_volume(*settings, system_disk), system_disk);
    const QString stored = settings->value(LAST_DIRECTORIES_BY_VOLUME_KEY).toString();
    // These are the first two letters of the folder's name, escaped because the store is pure
    // ASCII. The next two checks look for the blank after a colon and after a comma; the comma
    // needs the two entries stored above.
    EXPECT_TRUE(stored.contains("\\u0421\\u044a")) << stored.toStdString();
    EXPECT_TRUE(stored.contains("\": \"")) << stored.toStdString();
    EXPECT_TRUE(stored.contains("\", \"")) << stored.toStdString();
}

TEST_F(LastDirectoryTest, UnreadableStoreCountsAsEmptyAndIsReplaced)
{
    // First text that does not parse, then valid JSON that is an array instead of an object. Both
    // read as nothing remembered, and the next write starts a new object with the card alone.
    settings->setValue(LAST_DIRECTORIES_BY_VOLUME_KEY, "[1, 2");
    EXPECT_FALSE(last_directory_for_volume(*settings, card));
    settings->setValue(LAST_DIRECTORIES_BY_VOLUME_KEY, "[1, 2]");
    EXPECT_FALSE(last_directory_for_volume(*settings, card));
    remember_directory_for_volume(*settings, card, { card });
    EXPECT_EQ(settings->value(LAST_DIRECTORIES_BY_VOLUME_KEY).toString(), spaced_ascii_json({ { card, card } }));
}

// The target is chosen from the clicked volume, the folder now shown and the stored memory. The
// checked variant then compares that choice with the disk and falls back in steps: the folder, the
// volume's root, and no target when the volume itself is gone.
TEST_F(LastDirectoryTest, DriveClickOpensRememberedFolderOrRootOnRepeat)
{
    const QStringList roots { system_disk, card };
    const QString shoot = card + "/DCIM";
    QDir().mkpath(shoot);
    // Nothing remembered: the root.
    EXPECT_EQ(drive_click_target(card, system_disk, roots, *settings), card);
    remember_directory_for_volume(*settings, shoot, roots);
    EXPECT_EQ(drive_click_target(card, system_disk, roots, *settings), shoot);
    // A repeated click (the shown folder is on that volume) opens the root.
    EXPECT_EQ(drive_click_target(card, shoot, roots, *settings), card);

    // What the disk then says.
    EXPECT_EQ(checked_drive_click_target(card, shoot), shoot);
    EXPECT_EQ(checked_drive_click_target(card, card), card);
    QDir(shoot).removeRecursively();
    EXPECT_EQ(checked_drive_click_target(card, shoot), card) << "a remembered folder that is gone: the root";
    EXPECT_EQ(checked_drive_click_target(card + "/gone", card + "/gone/DCIM"), std::nullopt) << "a volume that is gone";
}

TEST(RemovableIcon, PaintsTheCardOnTransparency)
{
    const QImage image = removable_volume_pixmap().toImage();
    ASSERT_EQ(image.size(), QSize(32, 32));
    EXPECT_EQ(qAlpha(image.pixel(1, 1)), 0);
    // QColor built from a pixel value ignores its alpha, so these three compare colour only;
    // transparency is tested at the corner above.
    EXPECT_EQ(QColor(image.pixel(16, 26)), QColor("#6d6d6d"));
    EXPECT_EQ(QColor(image.pixel(11, 8)), QColor("#dddddd"));
    EXPECT_EQ(QColor(image.pixel(15, 19)), QColor("#383838"));
}

} // namespace
} // namespace tsm
