// Sidecar synchronisation of a real tab: marks reach one shared sidecar, outside edits reach the
// cards, other programs' sidecars and values are kept, refused writes end with the last value.
#include "browser/decode_bridge.h"
#include "browser/photo_grid.h"
#include "imaging/xmp.h"
#include "shell/constants.h"
#include "tests/browser/grid_page_fixture.h"
#include "tests/support/wait.h"
#include "viewer/mark_writer.h"
#include "viewer/xmp_sync.h"

#include <QApplication>
#include <QCheckBox>
#include <QDir>
#include <QFile>
#include <QListWidgetItem>
#include <QMenu>
#include <QProcess>
#include <QPushButton>
#include <QSignalSpy>
#include <QTimer>
#include <QToolButton>

#include <fcntl.h>
#include <sys/stat.h>

namespace tsm::test {
namespace {

constexpr int SETTLE_MS = 20000;

class WorkspaceXmpTest : public GridPageFixture {
protected:
    std::unique_ptr<Workspace> open_loaded(int count)
    {
        auto workspace = open(folder.path());
        [&] { GRID_PAGE_WAIT(workspace->cache_ready && grid_names(*workspace).size() == count); }();
        settle(*workspace);
        return workspace;
    }

    // No scan or write of the tab is running or waiting.
    static void settle(Workspace& workspace)
    {
        [&] {
            TSM_TRY_VERIFY(!workspace._xmp_scan_running && workspace._xmp_running.isEmpty()
                    && workspace._xmp_pending.isEmpty() && workspace._xmp_bulk_queue.empty(),
                SETTLE_MS);
        }();
    }

    static void select(Workspace& workspace, const QString& name)
    {
        workspace.grid->clearSelection();
        for (int row = 0; row < workspace.grid->count(); ++row)
            if (workspace.grid->item(row)->text() == name)
                workspace.grid->setCurrentItem(workspace.grid->item(row), QItemSelectionModel::ClearAndSelect);
    }

    static PhotoDetail card(Workspace& workspace, const QString& name)
    {
        for (int row = 0; row < workspace.grid->count(); ++row)
            if (workspace.grid->item(row)->text() == name)
                return workspace.grid->item(row)->data(DETAIL_ROLE).toMap();
        return {};
    }

    static void set_auto_export(bool on) { application_settings()->setValue(XMP_AUTO_EXPORT_KEY, on); }

    QStringList sidecars() const
    {
        return QDir(folder.path()).entryList({ "*.xmp", "*.XMP", ".*zarvo-tmp" }, QDir::Files | QDir::Hidden);
    }

    std::optional<int> sidecar_rating(const QString& name) const
    {
        return read_sidecar(folder.filePath(name)).fields.rating;
    }

    static QString exiftool(const QStringList& arguments)
    {
        QProcess process;
        process.start(QStringLiteral("exiftool"), arguments);
        process.waitForFinished(30000);
        return QString::fromUtf8(process.readAllStandardOutput());
    }
};

TEST_F(WorkspaceXmpTest, MarksOfAPairGoIntoOneSidecarThatExiftoolReads)
{
    photos({ "IMG_0001.JPG", "OTHER.jpg" });
    write_file(folder.filePath("IMG_0001.CR2"), "not really raw");
    set_auto_export(true);
    auto workspace = open_loaded(3);
    select(*workspace, "IMG_0001.JPG");
    workspace->grid->setFocus();
    QTest::keyClick(workspace->grid, Qt::Key_4);
    QTest::keyClick(workspace->grid, Qt::Key_4, Qt::ShiftModifier);
    settle(*workspace);
    EXPECT_EQ(sidecars(), QStringList { "IMG_0001.xmp" });
    const QString xml = exiftool({ "-X", folder.filePath("IMG_0001.xmp") });
    EXPECT_TRUE(xml.contains("<XMP-xmp:Rating>4</XMP-xmp:Rating>")) << xml.toStdString();
    EXPECT_TRUE(xml.contains("<XMP-xmp:Label>Blue</XMP-xmp:Label>")) << xml.toStdString();
    EXPECT_TRUE(xml.contains("Creator>Tesmaro<")) << xml.toStdString();
    EXPECT_EQ(workspace->xmp_states.value("IMG_0001.xmp").value("status").toString(), XMP_SYNCHRONIZED);

    QTest::keyClick(workspace->grid, Qt::Key_0);
    settle(*workspace);
    EXPECT_FALSE(sidecar_rating("IMG_0001.xmp"));
    EXPECT_EQ(read_sidecar(folder.filePath("IMG_0001.xmp")).fields.color_label, "blue");
    EXPECT_EQ(workspace->xmp_button->text(), "XMP");
}

TEST_F(WorkspaceXmpTest, AnOutsideEditReachesTheCard)
{
    photos({ "a.jpg", "b.jpg" });
    set_auto_export(true);
    auto workspace = open_loaded(2);
    select(*workspace, "a.jpg");
    workspace->grid->setFocus();
    QTest::keyClick(workspace->grid, Qt::Key_2);
    settle(*workspace);
    ASSERT_EQ(sidecar_rating("a.xmp"), 2);
    exiftool({ "-overwrite_original", "-XMP-xmp:Rating=5", folder.filePath("a.xmp") });
    TSM_TRY_VERIFY(card(*workspace, "a.jpg").value("rating").toInt() == 5, 10000);
    settle(*workspace);
    // Taken in, not written back over.
    EXPECT_EQ(sidecar_rating("a.xmp"), 5);
    TSM_TRY_VERIFY(workspace->folder_cache->load_photo_details(false).value("a.jpg").value("rating").toInt() == 5,
        SETTLE_MS);
}

// Another program wrote "IMG.XMP": it is read, rewritten in place, never doubled, and the
// synchronisation comes to rest.
TEST_F(WorkspaceXmpTest, UpperCaseSidecarIsUsedAndNeverDoubled)
{
    photos({ "IMG.jpg" });
    ASSERT_TRUE(QFile::copy(sample("xmp/lightroom6_ladybug.xmp"), folder.filePath("IMG.XMP")));
    QFile(folder.filePath("IMG.XMP")).setPermissions(QFile::ReadOwner | QFile::WriteOwner);
    set_auto_export(true);
    auto workspace = open_loaded(1);
    TSM_TRY_VERIFY(card(*workspace, "IMG.jpg").value("rating").toInt() == 1, 10000);
    select(*workspace, "IMG.jpg");
    workspace->grid->setFocus();
    QSignalSpy scans(workspace->bridge, &DecodeBridge::xmpScanned);
    QTest::keyClick(workspace->grid, Qt::Key_5);
    settle(*workspace);
    EXPECT_EQ(sidecars(), QStringList { "IMG.XMP" });
    EXPECT_EQ(sidecar_rating("IMG.XMP"), 5);
    EXPECT_TRUE(read_sidecar(folder.filePath("IMG.XMP")).fields.keywords.contains("Ladybug"));
    // The folder event of the write gives one quiet scan at most, never a loop.
    QTest::qWait(2500);
    settle(*workspace);
    EXPECT_LE(scans.count(), 2);
    EXPECT_EQ(workspace->xmp_states.value("IMG.xmp").value("status").toString(), XMP_SYNCHRONIZED);
}

// A sidecar that another program wrote after the folder was shown, for a photo never marked
// here: writing every sidecar and turning automatic export on keep its rating and description.
TEST_F(WorkspaceXmpTest, NeverMarkedPhotosKeepOtherProgramsValues)
{
    photos({ "p.jpg", "q.jpg" });
    auto workspace = open_loaded(2);
    ASSERT_TRUE(QFile::copy(sample("xmp/photoshop_rating_subject_description.xmp"), folder.filePath("p.xmp")));
    QFile(folder.filePath("p.xmp")).setPermissions(QFile::ReadOwner | QFile::WriteOwner);
    const XmpReadResult before = read_sidecar(folder.filePath("p.xmp"));

    workspace->_queue_all_xmp_after_refresh();
    settle(*workspace);
    EXPECT_EQ(read_sidecar(folder.filePath("p.xmp")).digest, before.digest);

    // The popup's switch.
    workspace->xmp_menu_hook = [](QMenu& menu) {
        auto* automatic = menu.findChild<QCheckBox*>("xmpAutoExport");
        ASSERT_NE(automatic, nullptr);
        for (QPushButton* button : menu.findChildren<QPushButton*>())
            EXPECT_TRUE(button->isEnabled());
        automatic->setChecked(true);
        for (QPushButton* button : menu.findChildren<QPushButton*>())
            EXPECT_FALSE(button->isEnabled());
    };
    workspace->xmp_button->click();
    EXPECT_TRUE(workspace->_xmp_auto_enabled());
    settle(*workspace);
    QTest::qWait(1500);
    settle(*workspace);
    const XmpReadResult after = read_sidecar(folder.filePath("p.xmp"));
    EXPECT_EQ(after.fields, before.fields);
    EXPECT_EQ(after.fields.rating, 4);
    EXPECT_EQ(after.fields.comment, "Example file for development");
    // q.jpg has nothing to export: no sidecar is made for it.
    EXPECT_EQ(sidecars(), QStringList { "p.xmp" });
}

// Two quick changes: the second waits for the first write and is written on top of it without
// a refused write and its full-hash rescan.
TEST_F(WorkspaceXmpTest, TwoRapidChangesEndWithTheSecond)
{
    photos({ "a.jpg" });
    set_auto_export(true);
    auto workspace = open_loaded(1);
    select(*workspace, "a.jpg");
    workspace->grid->setFocus();
    QSignalSpy scans(workspace->bridge, &DecodeBridge::xmpScanned);
    QTest::keyClick(workspace->grid, Qt::Key_3);
    QTest::keyClick(workspace->grid, Qt::Key_5);
    settle(*workspace);
    EXPECT_EQ(sidecar_rating("a.xmp"), 5);
    EXPECT_EQ(card(*workspace, "a.jpg").value("rating").toInt(), 5);
    for (const QList<QVariant>& scan : scans)
        EXPECT_FALSE(scan.at(1).toBool()) << "a full-hash rescan followed a refused write";
}

// An outside change between the tab's look and its write: the write is refused, only that
// sidecar is read again, and the tab's value is written on top.
TEST_F(WorkspaceXmpTest, RefusedWriteIsRetriedForThatSidecarOnly)
{
    photos({ "a.jpg", "b.jpg" });
    set_auto_export(true);
    auto workspace = open_loaded(2);
    select(*workspace, "a.jpg");
    workspace->grid->setFocus();
    QTest::keyClick(workspace->grid, Qt::Key_2);
    // The first write may still be on its way when nothing is queued yet: the outside edit must
    // meet the written sidecar.
    TSM_TRY_VERIFY(sidecar_rating("a.xmp") == 2, SETTLE_MS);
    settle(*workspace);
    // Changed behind the tab's back, before any folder event is seen.
    exiftool({ "-overwrite_original", "-XMP-dc:Subject=outside", folder.filePath("a.xmp") });
    QSignalSpy written(workspace->bridge, &DecodeBridge::xmpWritten);
    workspace->_update_selection({ { MARK_RATING, 4 } });
    settle(*workspace);
    TSM_TRY_VERIFY(sidecar_rating("a.xmp") == 4, SETTLE_MS);
    EXPECT_GE(written.count(), 2);
    EXPECT_EQ(card(*workspace, "a.jpg").value("rating").toInt(), 4);
}

TEST_F(WorkspaceXmpTest, MalformedSidecarIsAnErrorAndNeverRewritten)
{
    photos({ "a.jpg", "b.jpg" });
    write_file(folder.filePath("a.xmp"), "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\"><oops></x:xmpmeta>");
    set_auto_export(true);
    auto workspace = open_loaded(2);
    TSM_TRY_VERIFY(workspace->xmp_button->text() == QString::fromUtf8("XMP \u00b7 1"), SETTLE_MS);
    EXPECT_TRUE(workspace->xmp_states.value("a.xmp").value("error").toString().startsWith("Некорректный XMP: "));
    select(*workspace, "a.jpg");
    workspace->grid->setFocus();
    QTest::keyClick(workspace->grid, Qt::Key_3);
    settle(*workspace);
    QFile file(folder.filePath("a.xmp"));
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    EXPECT_EQ(file.readAll(), "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\"><oops></x:xmpmeta>");
    EXPECT_EQ(card(*workspace, "a.jpg").value("rating").toInt(), 3);
    EXPECT_EQ(sidecars(), QStringList { "a.xmp" });
}

// Values taken in from a sidecar wait 120 ms before they reach the folder cache: a key pressed
// meanwhile is the newer edit, and the cache keeps it.
TEST_F(WorkspaceXmpTest, AnImportWaitingForTheCacheNeverReplacesANewerMark)
{
    photos({ "a.jpg" });
    auto workspace = open_loaded(1);
    workspace->_rebuild_xmp_pairs();
    XmpFields outside;
    outside.rating = 2;
    workspace->_apply_xmp_fields_to_pair(folder.filePath("a.xmp"), outside);
    ASSERT_EQ(card(*workspace, "a.jpg").value("rating").toInt(), 2);
    ASSERT_TRUE(workspace->timers.xmp_cache_write_timer->isActive());
    select(*workspace, "a.jpg");
    workspace->grid->setFocus();
    QTest::keyClick(workspace->grid, Qt::Key_5);
    TSM_TRY_VERIFY(!workspace->timers.xmp_cache_write_timer->isActive(), SETTLE_MS);
    workspace->_flush_folder_cache(true);
    const PhotoDetail stored = workspace->folder_cache->load_photo_details(false).value("a.jpg");
    EXPECT_EQ(stored.value("rating").toInt(), 5);
    EXPECT_FALSE(stored.value("_selection_imported").toBool());
    EXPECT_EQ(card(*workspace, "a.jpg").value("rating").toInt(), 5);
}

// A scan that read the sidecar before a key was pressed brings older news: the key's value stays
// in the card, reaches the sidecar and the cache.
TEST_F(WorkspaceXmpTest, AScanThatReadBeforeAMarkDoesNotUndoIt)
{
    photos({ "a.jpg" });
    set_auto_export(true);
    auto workspace = open_loaded(1);
    exiftool({ "-XMP-xmp:Rating=2", folder.filePath("a.xmp") });
    const XmpReadResult read_before = read_sidecar(folder.filePath("a.xmp"));
    ASSERT_EQ(read_before.fields.rating, 2);
    workspace->_xmp_scan_requested_ns = mark_edit_stamp();
    select(*workspace, "a.jpg");
    workspace->grid->setFocus();
    QTest::keyClick(workspace->grid, Qt::Key_5);
    workspace->_rebuild_xmp_pairs();
    workspace->_merge_xmp_snapshot(read_before, QString());
    EXPECT_EQ(card(*workspace, "a.jpg").value("rating").toInt(), 5);
    settle(*workspace);
    TSM_TRY_VERIFY(sidecar_rating("a.xmp") == 5, SETTLE_MS);
    settle(*workspace);
    workspace->_flush_folder_cache(true);
    EXPECT_EQ(workspace->folder_cache->load_photo_details(false).value("a.jpg").value("rating").toInt(), 5);
    EXPECT_EQ(card(*workspace, "a.jpg").value("rating").toInt(), 5);
}

// Another program's values taken in on one run are still not the user's marks on the next:
// writing every sidecar, or turning automatic export on, leaves that sidecar's bytes alone.
TEST_F(WorkspaceXmpTest, ImportedValuesStayTheirsAfterARestart)
{
    photos({ "p.jpg", "q.jpg" });
    ASSERT_TRUE(QFile::copy(sample("xmp/photoshop_rating_subject_description.xmp"), folder.filePath("p.xmp")));
    QFile(folder.filePath("p.xmp")).setPermissions(QFile::ReadOwner | QFile::WriteOwner);
    const XmpReadResult before = read_sidecar(folder.filePath("p.xmp"));
    {
        auto workspace = open_loaded(2);
        TSM_TRY_VERIFY(card(*workspace, "p.jpg").value("rating").toInt() == 4, SETTLE_MS);
        settle(*workspace);
    }
    auto workspace = open_loaded(2);
    ASSERT_EQ(card(*workspace, "p.jpg").value("rating").toInt(), 4);
    workspace->_queue_all_xmp_after_refresh();
    settle(*workspace);
    QTest::qWait(500);
    settle(*workspace);
    EXPECT_EQ(read_sidecar(folder.filePath("p.xmp")).digest, before.digest);
    workspace->_set_xmp_auto_export(true);
    settle(*workspace);
    QTest::qWait(500);
    settle(*workspace);
    EXPECT_EQ(read_sidecar(folder.filePath("p.xmp")).digest, before.digest);
    EXPECT_EQ(sidecars(), QStringList { "p.xmp" });

    // The user's own mark makes the photo theirs.
    select(*workspace, "p.jpg");
    workspace->grid->setFocus();
    QTest::keyClick(workspace->grid, Qt::Key_2);
    settle(*workspace);
    TSM_TRY_VERIFY(sidecar_rating("p.xmp") == 2, SETTLE_MS);
    EXPECT_EQ(read_sidecar(folder.filePath("p.xmp")).fields.comment, before.fields.comment);
}

// A sidecar that could not be read is read again only once it changes, and its error goes with
// the file.
TEST_F(WorkspaceXmpTest, AnUnreadableSidecarIsReadOnceAndItsErrorGoesWithIt)
{
    photos({ "a.jpg", "b.jpg" });
    write_file(folder.filePath("a.xmp"), "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\"><oops></x:xmpmeta>");
    auto workspace = open_loaded(2);
    TSM_TRY_VERIFY(workspace->xmp_button->text() == QString::fromUtf8("XMP \u00b7 1"), SETTLE_MS);
    const QVariantMap record = workspace->xmp_states.value("a.xmp");
    const XmpKnownFile known { record.value("size").toLongLong(), record.value("mtime_ns").toLongLong(), std::nullopt };
    EXPECT_TRUE(scan_xmp_task({ folder.filePath("a.xmp") }, { { "a.xmp", known } }, {}, false).isEmpty())
        << "the unchanged file would be parsed again at every folder event";

    ASSERT_TRUE(QFile::remove(folder.filePath("a.xmp")));
    workspace->_scan_xmp_changes();
    settle(*workspace);
    TSM_TRY_VERIFY(workspace->xmp_button->text() == QStringLiteral("XMP"), SETTLE_MS);
    EXPECT_NE(workspace->xmp_states.value("a.xmp").value("status").toString(), XMP_ERROR);
}

// Comments are exported with their codes replaced: a new set of codes rewrites the sidecars.
TEST_F(WorkspaceXmpTest, NewCodeSetsReachTheSidecars)
{
    photos({ "a.jpg" });
    set_auto_export(true);
    auto workspace = open_loaded(1);
    select(*workspace, "a.jpg");
    workspace->_update_selection({ { MARK_COMMENT, QStringLiteral("am {ort}") } });
    settle(*workspace);
    ASSERT_EQ(read_sidecar(folder.filePath("a.xmp")).fields.comment, QStringLiteral("am {ort}"));
    const QVariantMap code { { "code", "ort" }, { "value", "See" } };
    workspace->_set_code_replacements({ QVariantMap { { "id", 7 }, { "name", "Orte" }, { "codes", QVariantList { code } } } });
    settle(*workspace);
    TSM_TRY_VERIFY(read_sidecar(folder.filePath("a.xmp")).fields.comment == QStringLiteral("am See"), SETTLE_MS);
}

TEST_F(WorkspaceXmpTest, ReadingManuallyTakesTheSidecarsValues)
{
    photos({ "a.jpg" });
    set_auto_export(false);
    auto workspace = open_loaded(1);
    select(*workspace, "a.jpg");
    workspace->_update_selection({ { MARK_RATING, 2 } });
    workspace->_queue_all_xmp_after_refresh();
    settle(*workspace);
    ASSERT_EQ(sidecar_rating("a.xmp"), 2);
    // Same size and time as recorded: only a full read sees it.
    const QByteArray path = QFile::encodeName(folder.filePath("a.xmp"));
    struct stat before {};
    ASSERT_EQ(::stat(path.constData(), &before), 0);
    QFile file(folder.filePath("a.xmp"));
    ASSERT_TRUE(file.open(QIODevice::ReadWrite));
    QByteArray bytes = file.readAll();
    bytes.replace("<xmp:Rating>2</xmp:Rating>", "<xmp:Rating>5</xmp:Rating>");
    file.seek(0);
    file.write(bytes);
    file.close();
    const struct timespec times[2] = { before.st_atim, before.st_mtim };
    ASSERT_EQ(::utimensat(AT_FDCWD, path.constData(), times, 0), 0);
    QTest::qWait(1500);
    settle(*workspace);
    ASSERT_EQ(card(*workspace, "a.jpg").value("rating").toInt(), 2);
    workspace->_read_xmp_manually();
    settle(*workspace);
    EXPECT_EQ(card(*workspace, "a.jpg").value("rating").toInt(), 5);
}

} // namespace
} // namespace tsm::test
