/*
 * Checks how copies, moves, pastes and deletions are prepared and carried out, on files in
 * temporary directories. survey_transfer() collects what the disk says about sources and
 * destination, and agree_transfer_targets() turns that into entries and error lines, settling name
 * conflicts by numbering or by a question passed in as a callback. The clipboard tests cover how a
 * cut is told from a copy and which cloud item names are accepted. The deletion tests run
 * delete_paths_task() with the home directory and trash moved into the test's own folder.
 */
#include "files/file_operations.h"

#include "tests/support/fixtures.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMimeData>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QUrl>

#include <unistd.h>

namespace {

using namespace tsm;

// The number goes before the last dot, whatever follows it: "2024.05.01" becomes "2024.05 (2).01",
// as the last part is not told apart from an extension. A leading dot or one at the very end
// starts no suffix, so there the number goes at the end of the name.
TEST(FreeTargetName, NumbersTheStemAndKeepsTheLastSuffix)
{
    struct Case {
        const char* name;
        const char* expected;
    };
    for (const Case& c : { Case { "2024.05.01", "2024.05 (2).01" }, Case { "archive.tar.gz", "archive.tar (2).gz" },
                           Case { ".hidden", ".hidden (2)" }, Case { "trailing.", "trailing. (2)" },
                           Case { "a.jpg", "a (2).jpg" } })
        EXPECT_EQ(numbered_name(QString::fromUtf8(c.name), 2), QString::fromUtf8(c.expected)) << c.name;
}

TEST(FreeTargetName, SkipsTakenNamesAndGivesUpAfter9999)
{
    // The plain name is not in the set, yet (3) is expected: the search starts at number 2 and
    // never offers the name it was given.
    const QSet<QString> taken { "/d/a (2).jpg" };
    EXPECT_EQ(free_target_name("/d/a.jpg", [&](const QString& path) { return taken.contains(path); }),
              QString("/d/a (3).jpg"));
    // With every name taken the search has to end and return an empty optional rather than run on.
    EXPECT_FALSE(free_target_name("/d/a.jpg", [](const QString&) { return true; }));
}

class AgreeTargets : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(root.isValid()); }
    QString path(const QString& relative) const { return root.filePath(relative); }
    QTemporaryDir root;
};

// A name can be taken on disk or by the predicate for queued targets, and both count. The plain
// name and (2) exist, (3) is queued, so (4) is the first free one.
TEST_F(AgreeTargets, ExistingAndQueuedNamesGetTheFirstFreeNumber)
{
    test::write_file(path("src/a.jpg"), "a");
    test::write_file(path("dst/a.jpg"), "a");
    test::write_file(path("dst/a (2).jpg"), "a");
    // The two flags are move and rename without asking. With the second one set no question is
    // needed, so the callback may be null.
    const TransferPlan plan = agree_transfer_targets({ path("src/a.jpg") }, path("dst"), false, true,
        [&](const QString& target) { return QDir::cleanPath(target) == path("dst/a (3).jpg"); }, nullptr);
    ASSERT_EQ(plan.entries.size(), 1);
    EXPECT_EQ(plan.entries.front().target, path("dst/a (4).jpg"));
    EXPECT_FALSE(plan.entries.front().replace);
}

// Names given out earlier in the same command must count as taken although nothing has been
// written yet. Without that all three sources would be sent to dst/a.jpg.
TEST_F(AgreeTargets, TwoSourcesOfOneNameInOneCommandGetDifferentTargets)
{
    test::write_file(path("x/a.jpg"), "x");
    test::write_file(path("y/a.jpg"), "y");
    test::write_file(path("z/a.jpg"), "z");
    QDir().mkpath(path("dst"));
    const TransferPlan plan = agree_transfer_targets({ path("x/a.jpg"), path("y/a.jpg"), path("z/a.jpg") },
                                                     path("dst"), false, true, nullptr, nullptr);
    ASSERT_EQ(plan.entries.size(), 3);
    EXPECT_EQ(plan.entries[0].target, path("dst/a.jpg"));
    EXPECT_EQ(plan.entries[1].target, path("dst/a (2).jpg"));
    EXPECT_EQ(plan.entries[2].target, path("dst/a (3).jpg"));
}

// A refused source adds an error line and the rest go on: of the three sources here one is refused
// and two become entries.
TEST_F(AgreeTargets, SameFolderAndFolderIntoItselfAreRefusedWhileOthersGo)
{
    test::write_file(path("dst/here.jpg"), "h");
    test::write_file(path("set/inner/x.jpg"), "x");
    test::write_file(path("src/b.jpg"), "b");
    const QStringList sources { path("dst/here.jpg"), path("set"), path("src/b.jpg") };
    const TransferPlan copy = agree_transfer_targets(sources, path("dst"), false, true, nullptr, nullptr);
    EXPECT_EQ(copy.errors, QStringList { QString::fromUtf8("here.jpg: уже находится в этой папке") });
    EXPECT_EQ(copy.entries.size(), 2);
    // A cut pasted into its own folder is simply nothing to do.
    const TransferPlan move = agree_transfer_targets({ path("dst/here.jpg") }, path("dst"), true, true, nullptr, nullptr);
    EXPECT_TRUE(move.errors.isEmpty());
    EXPECT_TRUE(move.entries.isEmpty());
    // The destination lies inside "set", so copying the folder there would make it contain itself.
    // The file next to it is not affected.
    const TransferPlan into_itself = agree_transfer_targets({ path("set"), path("src/b.jpg") }, path("set/inner"),
                                                            false, true, nullptr, nullptr);
    EXPECT_EQ(into_itself.errors, QStringList { QString::fromUtf8("set: нельзя поместить папку внутрь самой себя") });
    ASSERT_EQ(into_itself.entries.size(), 1);
    EXPECT_EQ(into_itself.entries.front().source, path("src/b.jpg"));
}

TEST_F(AgreeTargets, AnswersOfTheQuestionDecideEachConflictAndCancelKeepsWhatCameBefore)
{
    for (const char* name : { "1.jpg", "2.jpg", "3.jpg", "4.jpg", "5.jpg" }) {
        test::write_file(path("src/") + name, "new");
        // 2.jpg has no counterpart in the destination and must pass without a question, which
        // shifts the answers: Skip goes to 1.jpg, Replace to 3.jpg and Cancel to 4.jpg.
        if (QByteArray(name) != "2.jpg")
            test::write_file(path("dst/") + name, "old");
    }
    QStringList sources;
    for (const char* name : { "1.jpg", "2.jpg", "3.jpg", "4.jpg", "5.jpg" })
        sources.append(path("src/") + name);
    QList<ConflictAnswer> answers { ConflictAnswer::Skip, ConflictAnswer::Replace, ConflictAnswer::Cancel };
    int asked = 0;
    const TransferPlan plan = agree_transfer_targets(sources, path("dst"), true, false, nullptr,
        [&](const QString&, const QString&) { return answers.value(asked++, ConflictAnswer::Rename); });
    EXPECT_EQ(asked, 3);
    ASSERT_EQ(plan.entries.size(), 2);
    EXPECT_EQ(plan.entries[0].source, path("src/2.jpg"));
    EXPECT_FALSE(plan.entries[0].replace);
    EXPECT_EQ(plan.entries[1].source, path("src/3.jpg"));
    EXPECT_TRUE(plan.entries[1].replace);
}

// The walk runs on the GUI thread: it must take every answer from the survey, made before on
// another thread, and ask the disk nothing (the disk here is gone by then).
TEST_F(AgreeTargets, TheWalkAsksOnlyTheSurvey)
{
    test::write_file(path("src/a.jpg"), "a");
    test::write_file(path("src/set/x.jpg"), "x");
    test::write_file(path("dst/a.jpg"), "a");
    test::write_file(path("dst/a (2).jpg"), "a");
    // The link points to nothing, so a check that follows links would report the name as free. The
    // survey has to record the link itself, which makes (4) the first free name.
    ASSERT_TRUE(QFile::link(path("nowhere"), path("dst/a (3).jpg")));
    // a.jpg is passed twice and gone.jpg was never written. The repeated path is dropped, so index
    // 1 is the missing file and index 2 the folder.
    const TransferSurvey survey
        = survey_transfer({ path("src/a.jpg"), path("src/a.jpg"), path("src/gone.jpg"), path("src/set") }, path("dst"));
    EXPECT_TRUE(survey.destination_is_dir);
    ASSERT_EQ(survey.sources.size(), 3) << "each path once";
    EXPECT_FALSE(survey.sources[1].exists);
    EXPECT_TRUE(survey.sources[2].is_dir);
    // From here on a look at the disk would find no destination and no conflicts, and a.jpg would
    // keep its plain name.
    ASSERT_TRUE(QDir(path("dst")).removeRecursively());
    ASSERT_TRUE(QDir(path("src")).removeRecursively());

    const TransferPlan plan = agree_transfer_targets(survey, false, true, nullptr, nullptr);
    EXPECT_TRUE(plan.errors.isEmpty());
    ASSERT_EQ(plan.entries.size(), 2) << "a source that was not there is left out";
    EXPECT_EQ(plan.entries[0].target, path("dst/a (4).jpg")) << "a broken link takes its name too";
    EXPECT_EQ(plan.entries[1].target, path("dst/set"));
}

// The value 2 in the first byte means move: 5 is 1 + 4 and copies, 3 is 1 + 2 and moves, and a
// single byte is enough. The cut marker wins over the effect, as the last case shows with an
// effect of 1.
TEST(ClipboardMove, TheCutMarkerOrBitTwoOfTheDropEffectMoves)
{
    struct Case {
        QByteArray effect;
        bool cut_marker;
        bool moves;
    };
    for (const Case& c : { Case { QByteArray("\x05\x00\x00\x00", 4), false, false },
                           Case { QByteArray("\x02\x00\x00\x00", 4), false, true },
                           Case { QByteArray("\x03", 1), false, true }, Case { QByteArray(), false, false },
                           Case { QByteArray("\x01\x00\x00\x00", 4), true, true } }) {
        QMimeData mime;
        mime.setUrls({ QUrl::fromLocalFile("/tmp/a.jpg") });
        if (!c.effect.isEmpty())
            mime.setData(PREFERRED_DROP_EFFECT_MIME, c.effect);
        if (c.cut_marker)
            mime.setData(CUT_MIME, "1");
        EXPECT_EQ(mime_requests_move(mime), c.moves) << c.effect.toHex().toStdString();
    }
    // Both payloads are read back with the function that pastes use, so writer and reader must
    // agree. The pointer returned is owned by the test.
    std::unique_ptr<QMimeData> cut(file_clipboard_payload({ "/tmp/a.jpg" }, true));
    EXPECT_TRUE(mime_requests_move(*cut));
    std::unique_ptr<QMimeData> copy(file_clipboard_payload({ "/tmp/a.jpg" }, false));
    EXPECT_FALSE(mime_requests_move(*copy));
    EXPECT_FALSE(copy->hasFormat(CUT_MIME));
}

TEST(CloudClipboard, OnlyPlainItemNamesAreAccepted)
{
    // The name is put into the JSON text unescaped, so a backslash has to be doubled in it. The
    // "a\\\\b.jpg" below is a\\b.jpg in the JSON and a\b.jpg once parsed.
    const auto payload = [](const QString& name) {
        return QStringLiteral(R"({"account":"acc","cut":true,"items":[{"path":"disk:/x","name":"%1","is_dir":false,"size":3}]})")
            .arg(name)
            .toUtf8();
    };
    const auto plain = read_cloud_clipboard(payload("photo.jpg"));
    ASSERT_TRUE(plain);
    EXPECT_EQ(plain->account, "acc");
    EXPECT_TRUE(plain->cut);
    EXPECT_EQ(plain->items.front().name, "photo.jpg");
    // An item name has to be one plain file name. Empty names, dots and names with either kind of
    // slash would point to another folder than the one pasted into, and one such item refuses the
    // whole payload.
    for (const char* name : { "..", ".", "", "../evil.jpg", "sub/photo.jpg", "a\\\\b.jpg" })
        EXPECT_FALSE(read_cloud_clipboard(payload(QString::fromUtf8(name)))) << name;
    EXPECT_FALSE(read_cloud_clipboard("not json"));
}

class DeleteTask : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(root.isValid());
        // The home trash serves files of the home's own file system.
        QDir().mkpath(root.filePath("home"));
        // Both variables belong to the process, so they are set before the task runs.
        // XDG_DATA_HOME decides where the trash is, which is why the trash test looks under
        // data/Trash.
        qputenv("HOME", root.filePath("home").toUtf8());
        qputenv("XDG_DATA_HOME", root.filePath("data").toUtf8());
    }
    QString path(const QString& relative) const { return root.filePath(relative); }
    QTemporaryDir root;
};

TEST_F(DeleteTask, PermanentDeletionOfAFolderNeverFollowsALinkOutOfIt)
{
    test::write_file(path("keep/precious.jpg"), "precious");
    test::write_file(path("doomed/a.jpg"), "a");
    // One link to a folder and one to a file, both leading out of the doomed folder. Deletion must
    // remove the links themselves; descending into the first would empty "keep".
    ASSERT_EQ(::symlink(QFile::encodeName(path("keep")).constData(), QFile::encodeName(path("doomed/link")).constData()), 0);
    ASSERT_EQ(::symlink(QFile::encodeName(path("keep/precious.jpg")).constData(),
                        QFile::encodeName(path("doomed/file-link.jpg")).constData()), 0);
    QList<std::pair<int, int>> reports;
    const DeleteResult result = delete_paths_task({ path("doomed") }, true,
                                                  [&](int done, int total) { reports.append({ done, total }); },
                                                  path("cache"));
    EXPECT_TRUE(result.errors.isEmpty()) << result.errors.join("\n").toStdString();
    EXPECT_EQ(result.deleted_folders, QStringList { path("doomed") });
    EXPECT_FALSE(QFileInfo::exists(path("doomed")));
    // "precious" is 8 bytes long, so the size shows that the file is neither gone nor cut short.
    EXPECT_EQ(QFile(path("keep/precious.jpg")).size(), 8);
    // Progress counts the paths passed in, not what they contain: the folder holds three items,
    // but there is one report, 1 of 1.
    EXPECT_EQ(reports, (QList<std::pair<int, int>> { { 1, 1 } }));
}

// The missing path stands last in the list and adds one error line, while the two before it still
// count as deleted. A null progress callback is allowed.
TEST_F(DeleteTask, TheTrashTakesFilesAndFoldersAndAFailureIsALine)
{
    test::write_file(path("a.jpg"), "a");
    test::write_file(path("set/b.jpg"), "b");
    const DeleteResult result = delete_paths_task({ path("a.jpg"), path("set"), path("missing.jpg") }, false, nullptr,
                                                  path("cache"));
    EXPECT_EQ(result.deleted_files, QStringList { path("a.jpg") });
    EXPECT_EQ(result.deleted_folders, QStringList { path("set") });
    ASSERT_EQ(result.errors.size(), 1);
    // Only the name at the start of the line is compared; the reason after it is left open.
    EXPECT_TRUE(result.errors.front().startsWith("missing.jpg: "));
    EXPECT_TRUE(QFileInfo::exists(path("data/Trash/files/a.jpg")));
    EXPECT_TRUE(QFileInfo::exists(path("data/Trash/files/set/b.jpg")));
}

TEST(DriveRoot, TheFileSystemRootIsOneAndAFolderIsNot)
{
    EXPECT_TRUE(is_drive_root("/"));
    // "/." is the same folder written differently, so the path has to be normalized before it is
    // compared.
    EXPECT_TRUE(is_drive_root("/."));
    EXPECT_FALSE(is_drive_root(QDir::tempPath()));
}

} // namespace
