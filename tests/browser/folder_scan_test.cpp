#include "browser/folder_scan.h"
#include "tests/support/fixtures.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <gtest/gtest.h>

namespace {

TEST(FolderScan, KeepsVisibleFoldersAndSupportedMediaWithTheirStamps)
{
    QTemporaryDir dir;
    QDir root(dir.path());
    root.mkdir("Shoot");
    root.mkdir(".thumbnails");
    tsm::test::write_file(dir.filePath("b.JPG"), "x");
    tsm::test::write_file(dir.filePath("a.cr3"), "xyz");
    tsm::test::write_file(dir.filePath("clip.mp4"), "v");
    tsm::test::write_file(dir.filePath("notes.txt"), "t");
    tsm::test::write_file(dir.filePath(".hidden.jpg"), "h");
    QFile::link(dir.filePath("gone.jpg"), dir.filePath("dangling.jpg"));

    const tsm::FolderScan scan = tsm::scan_directory_state(dir.path());
    QStringList names;
    for (const QString& entry : scan.entries)
        names.append(QFileInfo(entry).fileName());
    names.sort();
    EXPECT_EQ(names, (QStringList { ".hidden.jpg", "Shoot", "a.cr3", "b.JPG", "clip.mp4" }));
    EXPECT_TRUE(scan.is_folder(dir.filePath("Shoot")));
    EXPECT_FALSE(scan.is_file(dir.filePath("Shoot")));
    ASSERT_TRUE(scan.is_file(dir.filePath("a.cr3")));
    EXPECT_EQ(scan.stamps.value(dir.filePath("a.cr3")).size, 3);
    EXPECT_EQ(scan.stamps.value(dir.filePath("a.cr3")).mtime_ns / 1000000,
              QFileInfo(dir.filePath("a.cr3")).lastModified().toMSecsSinceEpoch());

    const auto [folders, files] = tsm::sorted_scan_groups(scan);
    EXPECT_EQ(folders, QStringList { dir.filePath("Shoot") });
    EXPECT_EQ(files, (QStringList { dir.filePath(".hidden.jpg"), dir.filePath("a.cr3"), dir.filePath("b.JPG"),
                                    dir.filePath("clip.mp4") }));
}

TEST(FolderScan, AFolderThatCannotBeListedIsEmpty)
{
    const tsm::FolderScan scan = tsm::scan_directory_state("/nonexistent/folder/of/photos");
    EXPECT_TRUE(scan.entries.isEmpty());
    EXPECT_TRUE(scan.stamps.isEmpty());
}

TEST(FolderScan, BurstScanSkipsPlainAndBrokenRolls)
{
    QTemporaryDir dir;
    tsm::test::write_file(dir.filePath("broken.CR3"), QByteArray(64, 'x'));
    const auto rolls = tsm::scan_canon_bursts({ tsm::test::sample("raw/Canon_EOS_R6_pruned.CR3"),
                                                dir.filePath("broken.CR3"), dir.filePath("photo.jpg") });
    EXPECT_TRUE(rolls.isEmpty());
}

} // namespace
