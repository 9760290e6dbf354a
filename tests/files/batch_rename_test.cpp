// Batch rename on disk: swaps and cycles through hidden temporaries, the rollback of every step,
// stops at file boundaries, sidecars that follow their photos, cache rows that follow both, and a
// job killed at any point that the next opening of the folder finishes or undoes.
#include "files/batch_jobs.h"
#include "files/batch_rename.h"
#include "imaging/cache.h"

#include "tests/support/fixtures.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QProcessEnvironment>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <csignal>
#include <unistd.h>

namespace tsm {
namespace {

// These environment variables carry the orders from the parent test to its child process. The
// folder also acts as the switch: when it is empty, the child test skips itself.
const char* const CHILD_FOLDER = "TSM_RENAME_CHILD_FOLDER";
const char* const CHILD_ROOT = "TSM_RENAME_CHILD_ROOT";
const char* const CHILD_KILL_AT = "TSM_RENAME_CHILD_KILL_AT";

// A file that cannot be opened reads as "<missing>", which keeps it apart from an empty file in a
// failed comparison.
QByteArray read(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<missing>");
}

// Hidden files are listed on purpose: the temporaries of a rename start with a dot, and one left
// behind must show up in the comparisons.
QStringList entries(const QString& folder)
{
    QStringList names = QDir(folder).entryList(QDir::Files | QDir::Hidden | QDir::System);
    names.sort();
    return names;
}

// Every file's content by name.
QMap<QString, QByteArray> contents(const QString& folder)
{
    QMap<QString, QByteArray> map;
    for (const QString& name : entries(folder))
        map.insert(name, read(QDir(folder).filePath(name)));
    return map;
}

// The photos and the cache root live in separate temporary folders, so the content checks see
// photos and sidecars without files kept under the root.
struct Fixture {
    QTemporaryDir folder;
    QTemporaryDir root;
    QString path(const QString& name) const { return folder.filePath(name); }
    void write(const QString& name, const QByteArray& bytes) const { test::write_file(path(name), bytes); }
};

// Runs one job with only the parts a test cares about; the rest stay empty. The fault callback
// receives the label of the point reached, and a RenameError thrown from it plays the part of a
// failure on disk.
RenameJobResult run(const Fixture& fixture, const RenamePlan& plan, std::shared_ptr<FolderCache> cache = {},
                    std::shared_ptr<BatchJobControl> control = {}, RenameFaultPoint fault = {},
                    std::function<void(int, int)> progress = {})
{
    RenameJobInput input;
    input.folder = fixture.folder.path();
    input.plan = plan;
    input.cache = std::move(cache);
    input.control = std::move(control);
    input.cache_root = fixture.root.path();
    input.fault_point = std::move(fault);
    input.progress = std::move(progress);
    return run_batch_rename(input);
}

// Gives the message of a RenameError, or an empty string when the call succeeds. Another type of
// exception passes through and fails the test, so it cannot be mistaken for a refusal.
QString error_of(const std::function<void()>& call)
{
    try {
        call();
    } catch (const RenameError& error) {
        return error.message();
    }
    return {};
}

TEST(BatchRename, StepCountDoublesOnlyWhenNamesOverlap)
{
    // In a swap each photo goes to a temporary name and then to its final one, so two photos take
    // four steps. Without overlap a photo takes one step, and a photo that keeps its name takes
    // none.
    EXPECT_EQ(rename_step_count({ { "a.jpg", "b.jpg" }, { "b.jpg", "a.jpg" } }), 4);
    EXPECT_EQ(rename_step_count({ { "a.jpg", "x.jpg" }, { "b.jpg", "y.jpg" } }), 2);
    EXPECT_EQ(rename_step_count({ { "a.jpg", "a.jpg" }, { "b.jpg", "c.jpg" } }), 1);
    EXPECT_EQ(rename_step_count({}), 0);
    EXPECT_EQ(rename_temporary_name(QString(32, QLatin1Char('f')), 3), ".__zarvo_rename_" + QString(32, QLatin1Char('f')) + "_3");
}

TEST(BatchRename, SwapExchangesContentsSidecarsAndCacheRows)
{
    Fixture fixture;
    fixture.write("a.jpg", "A");
    fixture.write("b.jpg", "B");
    fixture.write("a.xmp", "XA");
    fixture.write("b.xmp", "XB");
    // The cache covers the same folder and root as the job. Its rows are keyed by file name, so
    // they have to be renamed along with the files or the marks would end up on the wrong photo.
    auto cache = std::make_shared<FolderCache>(fixture.folder.path(), QSet<QString> { "a.jpg", "b.jpg" }, true,
                                               fixture.root.path());
    cache->store_photo_selection("a.jpg", 1, "red", "first");
    cache->store_photo_selection("b.jpg", 5, "green", "second");
    cache->store_xmp_batch({}, { { { "sidecar_name", "a.xmp" }, { "digest", "da" } },
                                 { { "sidecar_name", "b.xmp" }, { "digest", "db" } } });
    QList<int> steps;
    const RenameJobResult result = run(fixture, { { "a.jpg", "b.jpg" }, { "b.jpg", "a.jpg" } }, cache, {}, {},
                                       [&](int step, int total) {
                                           EXPECT_EQ(total, 4);
                                           steps.append(step);
                                       });
    // Steps are reported from 1 up to the total, with both phases in one count.
    EXPECT_EQ(steps, (QList<int> { 1, 2, 3, 4 }));
    EXPECT_FALSE(result.stopped);
    EXPECT_TRUE(result.cache_error.isEmpty()) << result.cache_error.toStdString();
    EXPECT_EQ(contents(fixture.folder.path()),
              (QMap<QString, QByteArray> { { "a.jpg", "B" }, { "b.jpg", "A" }, { "a.xmp", "XB" }, { "b.xmp", "XA" } }));
    const auto details = cache->load_photo_details();
    // The comment "first" was stored for a.jpg. That photo is now called b.jpg, so the comment
    // must be found there; the XMP digests follow their sidecars in the same way.
    EXPECT_EQ(details.value("b.jpg").value("comment").toString(), "first");
    EXPECT_EQ(details.value("a.jpg").value("comment").toString(), "second");
    const auto states = cache->load_xmp_states();
    EXPECT_EQ(states.value("b.xmp").value("digest").toString(), "da");
    EXPECT_EQ(states.value("a.xmp").value("digest").toString(), "db");
    // The journal exists for the sake of an interrupted job. Left behind after a success, it would
    // make the next opening look for something to recover.
    EXPECT_FALSE(QFileInfo::exists(rename_journal_path(fixture.folder.path(), fixture.root.path())));
}

TEST(BatchRename, CycleOfThreeAndADirectRenameLeaveNoTemporaries)
{
    Fixture cycle;
    // Each file holds the first letter of its original name, so its content tells where it came
    // from: after the cycle a.jpg holds "c".
    for (const char* name : { "a.jpg", "b.jpg", "c.jpg" })
        cycle.write(name, QByteArray(name).left(1));
    run(cycle, { { "a.jpg", "b.jpg" }, { "b.jpg", "c.jpg" }, { "c.jpg", "a.jpg" } });
    EXPECT_EQ(contents(cycle.folder.path()),
              (QMap<QString, QByteArray> { { "a.jpg", "c" }, { "b.jpg", "a" }, { "c.jpg", "b" } }));

    Fixture direct;
    direct.write("img_1.jpg", "1");
    direct.write("img_1.xmp", "X1");
    QList<int> steps;
    run(direct, { { "img_1.jpg", "IMG_1.jpg" } }, {}, {}, {}, [&](int step, int) { steps.append(step); });
    // A change of letter case alone does not count as overlap, so the single step goes straight to
    // the new name without a temporary.
    EXPECT_EQ(steps, QList<int> { 1 });
    // Paths compare exactly here: the sidecar takes the new letter case and the old one goes.
    EXPECT_EQ(contents(direct.folder.path()), (QMap<QString, QByteArray> { { "IMG_1.jpg", "1" }, { "IMG_1.xmp", "X1" } }));
}

// Every step of both phases fails once in turn: each time the folder ends as it began.
TEST(BatchRename, AFailingRenameUndoesEveryStepOfBothPhases)
{
    // A chain in which two new names are still held by photos of the plan. The overlap sends all
    // three through temporaries: two phases of three renames give the six steps of the loop.
    const RenamePlan plan { { "a.jpg", "b.jpg" }, { "b.jpg", "c.jpg" }, { "c.jpg", "d.jpg" } };
    for (int failing = 0; failing < 6; ++failing) {
        Fixture fixture;
        fixture.write("a.jpg", "A");
        fixture.write("b.jpg", "B");
        fixture.write("c.jpg", "C");
        fixture.write("a.xmp", "XA");
        const auto before = contents(fixture.folder.path());
        int renames = 0;
        const QString error = error_of([&] {
            // Only points labelled "phase" are counted. The counter is compared before it grows
            // and keeps growing afterwards, so the condition holds once in each run and the
            // rollback meets no second fault.
            run(fixture, plan, {}, {}, [&](const char* what) {
                if (QByteArray(what).startsWith("phase") && renames++ == failing)
                    throw RenameError("disk said no");
            });
        });
        // The message also proves that the fault was reached: with fewer than six such points the
        // last runs would succeed and return an empty string.
        EXPECT_EQ(error, "disk said no") << failing;
        EXPECT_EQ(contents(fixture.folder.path()), before) << "failing step " << failing;
        EXPECT_FALSE(QFileInfo::exists(rename_journal_path(fixture.folder.path(), fixture.root.path()))) << failing;
    }
}

// A sidecar copy that cannot be written takes the photos back too: nothing is half renamed.
TEST(BatchRename, AFailingSidecarCopyTakesThePhotosBack)
{
    Fixture fixture;
    fixture.write("a.jpg", "A");
    fixture.write("a.xmp", "XA");
    const auto before = contents(fixture.folder.path());
    const QString error = error_of([&] {
        // The label is compared as text through QByteArray, since comparing two char pointers
        // would compare addresses. The photo has already moved when sidecars are copied, so this
        // failure needs a rollback and not just a refusal.
        run(fixture, { { "a.jpg", "z.jpg" } }, {}, {}, [](const char* what) {
            if (QByteArray(what) == "sidecar copy")
                throw RenameError("full");
        });
    });
    EXPECT_EQ(error, "full");
    EXPECT_EQ(contents(fixture.folder.path()), before);
}

TEST(BatchRename, RefusalsChangeNothing)
{
    struct Case {
        const char* label;
        RenamePlan plan;
        QStringList sidecars;
        QString message;
    };
    // In the last case the photo names x.CR3 and x.jpg do not collide, but a.xmp and b.xmp would
    // both have to become x.xmp. Carrying on would lose the edits of one photo, so the whole plan
    // is refused.
    const QList<Case> cases {
        { "two new names meet", { { "a.jpg", "x.jpg" }, { "b.jpg", "x.jpg" } }, {}, "Шаблон создаёт одинаковые имена" },
        { "old name gone", { { "gone.jpg", "x.jpg" } }, {}, "Файл «gone.jpg» больше не существует" },
        { "new name taken by a file outside the plan", { { "a.jpg", "other.jpg" } }, {}, "Файл «other.jpg» уже существует" },
        { "both photos have sidecars", { { "a.jpg", "other.jpg" } }, { "a.xmp", "other.xmp" }, "XMP «other.xmp» уже существует" },
        { "two stems meet in one sidecar", { { "a.CR3", "x.CR3" }, { "b.jpg", "x.jpg" } }, { "a.xmp", "b.xmp" },
          "Несколько XMP должны получить имя «x.xmp»" },
    };
    for (const Case& c : cases) {
        Fixture fixture;
        // Each file holds its own name as content, so an overwritten or exchanged file is noticed
        // even when the list of names is unchanged.
        for (const char* name : { "a.jpg", "a.CR3", "b.jpg", "other.jpg" })
            fixture.write(name, name);
        for (const QString& sidecar : c.sidecars)
            fixture.write(sidecar, sidecar.toUtf8());
        const auto before = contents(fixture.folder.path());
        EXPECT_EQ(error_of([&] { run(fixture, c.plan); }), c.message) << c.label;
        EXPECT_EQ(contents(fixture.folder.path()), before) << c.label;
    }
}

TEST(BatchRename, AStopKeepsADirectPrefixAndUndoesAHalfSwap)
{
    Fixture direct;
    RenamePlan plan;
    // Old names start with p and new ones with n, so nothing overlaps and each step completes the
    // rename of one photo.
    for (int i = 0; i < 10; ++i) {
        direct.write(QStringLiteral("p%1.jpg").arg(i), QByteArray::number(i));
        direct.write(QStringLiteral("p%1.xmp").arg(i), "X" + QByteArray::number(i));
        plan.append({ QStringLiteral("p%1.jpg").arg(i), QStringLiteral("n%1.jpg").arg(i) });
    }
    auto cache = std::make_shared<FolderCache>(direct.folder.path(), QSet<QString> {}, true, direct.root.path());
    for (int i = 0; i < 10; ++i)
        cache->store_photo_selection(QStringLiteral("p%1.jpg").arg(i), i % 5, {}, QString::number(i));
    auto control = std::make_shared<BatchJobControl>();
    // The stop is requested while step 4 is being reported. The finished step counts and the fifth
    // does not begin, so exactly four photos are applied.
    const RenameJobResult result = run(direct, plan, cache, control, {}, [&](int step, int) {
        if (step == 4)
            control->stop();
    });
    EXPECT_TRUE(result.stopped);
    EXPECT_EQ(result.applied.size(), 4);
    QMap<QString, QByteArray> expected;
    for (int i = 0; i < 10; ++i) {
        // Photos 0 to 3 have their new names and 4 to 9 the old ones. The sidecars must split at
        // the same place, although they are not counted as steps.
        const QString stem = i < 4 ? QStringLiteral("n%1").arg(i) : QStringLiteral("p%1").arg(i);
        expected.insert(stem + ".jpg", QByteArray::number(i));
        expected.insert(stem + ".xmp", "X" + QByteArray::number(i));
    }
    EXPECT_EQ(contents(direct.folder.path()), expected);
    const auto details = cache->load_photo_details();
    // n3 is the last photo renamed and p4 the first left alone, so these two rows show that the
    // cache stops at the same boundary as the files.
    EXPECT_EQ(details.value("n3.jpg").value("comment").toString(), "3");
    EXPECT_EQ(details.value("p4.jpg").value("comment").toString(), "4");

    Fixture swap;
    swap.write("a.jpg", "A");
    swap.write("b.jpg", "B");
    auto stopper = std::make_shared<BatchJobControl>();
    // After the first of four steps one photo sits under a temporary name, a state that must not
    // be left to the user. The stop therefore undoes it, and the result is stopped with nothing
    // applied.
    const RenameJobResult undone = run(swap, { { "a.jpg", "b.jpg" }, { "b.jpg", "a.jpg" } }, {}, stopper, {},
                                       [&](int step, int) {
                                           if (step == 1)
                                               stopper->stop();
                                       });
    EXPECT_TRUE(undone.stopped);
    EXPECT_TRUE(undone.applied.isEmpty());
    EXPECT_EQ(contents(swap.folder.path()), (QMap<QString, QByteArray> { { "a.jpg", "A" }, { "b.jpg", "B" } }));
}

TEST(BatchRename, PairSidecarsMoveOnceOrAreCopiedForTheRenamedHalf)
{
    Fixture both;
    both.write("a.CR3", "raw");
    both.write("a.JPG", "jpg");
    both.write("a.xmp", "XA");
    // Both halves of the pair ask for the same move, a.xmp to b.xmp. It must be made once, since a
    // second attempt would no longer find its source.
    run(both, { { "a.CR3", "b.CR3" }, { "a.JPG", "b.JPG" } });
    EXPECT_EQ(contents(both.folder.path()),
              (QMap<QString, QByteArray> { { "b.CR3", "raw" }, { "b.JPG", "jpg" }, { "b.xmp", "XA" } }));

    Fixture half;
    half.write("a.CR3", "raw");
    half.write("a.JPG", "jpg");
    half.write("a.xmp", "XA");
    const SidecarPlan plan = plan_xmp_sidecar_relocation(half.folder.path(), { { "a.JPG", "b.JPG" } });
    ASSERT_EQ(plan.size(), 1);
    // The entry lists the names the sidecar must have afterwards. a.xmp stays in the list because
    // a.CR3 keeps its name and still needs it; b.xmp is the copy for the renamed JPEG.
    EXPECT_EQ(plan.first().second, (QStringList { half.path("a.xmp"), half.path("b.xmp") }));
    run(half, { { "a.JPG", "b.JPG" } });
    EXPECT_EQ(contents(half.folder.path()),
              (QMap<QString, QByteArray> { { "a.CR3", "raw" }, { "b.JPG", "jpg" }, { "a.xmp", "XA" }, { "b.xmp", "XA" } }));
}

// Another program's "A.XMP" is the photo's sidecar too: it moves with the photo, never stays behind.
TEST(BatchRename, ASidecarInOtherLetterCaseMovesWithItsPhoto)
{
    Fixture fixture;
    fixture.write("a.jpg", "A");
    fixture.write("a.XMP", "XA");
    fixture.write("keep.jpg", "K");
    fixture.write("keep.XMP", "XK");
    // A sidecar that moves gets the lower case extension, so a.XMP becomes z.xmp. The photo that
    // keeps its name leaves keep.XMP untouched, letter case included.
    run(fixture, { { "a.jpg", "z.jpg" }, { "keep.jpg", "keep.jpg" } });
    EXPECT_EQ(contents(fixture.folder.path()), (QMap<QString, QByteArray> { { "z.jpg", "A" }, { "z.xmp", "XA" },
                                                                           { "keep.jpg", "K" }, { "keep.XMP", "XK" } }));
}

// ---- killed at every point ----

// The swap of a and b, c renamed to d, each with a sidecar and marks in the cache.
const RenamePlan KILL_PLAN { { "a.jpg", "b.jpg" }, { "b.jpg", "a.jpg" }, { "c.jpg", "d.jpg" } };

// Photo, sidecar, comment and digest all carry the stem of their original photo, so each can be
// traced to its owner whatever it is called later.
void make_kill_fixture(const QString& folder, const QString& root)
{
    for (const char* stem : { "a", "b", "c" }) {
        test::write_file(QDir(folder).filePath(QString(stem) + ".jpg"), QByteArray("photo ") + stem);
        test::write_file(QDir(folder).filePath(QString(stem) + ".xmp"), QByteArray("sidecar ") + stem);
    }
    FolderCache cache(folder, { "a.jpg", "b.jpg", "c.jpg" }, true, root);
    for (const char* stem : { "a", "b", "c" }) {
        cache.store_photo_selection(QString(stem) + ".jpg", 3, "red", QStringLiteral("mark of ") + stem);
        cache.store_xmp_batch({}, { { { "sidecar_name", QString(stem) + ".xmp" }, { "digest", QString("digest ") + stem } } });
    }
    // Closed before the job starts, because the job opens the same cache again, in the child from
    // another process.
    cache.close(true);
}

// The counting run and the child both go through this function, so they pass the same sequence of
// fault points and a number means the same place in both.
RenameJobResult run_kill_plan(const QString& folder, const QString& root, const RenameFaultPoint& fault)
{
    auto cache = std::make_shared<FolderCache>(folder, QSet<QString> { "a.jpg", "b.jpg", "c.jpg" }, true, root);
    RenameJobInput input;
    input.folder = folder;
    input.plan = KILL_PLAN;
    input.cache = cache;
    input.cache_root = root;
    input.fault_point = fault;
    return run_batch_rename(input);
}

// Child: runs the job and kills itself at the point it was given.
TEST(BatchRenameChild, RenameUntilKilled)
{
    // In an ordinary run of the whole suite the variable is not set and the test skips, so it
    // cannot kill the test process itself.
    const QString folder = qEnvironmentVariable(CHILD_FOLDER);
    if (folder.isEmpty())
        GTEST_SKIP() << "runs only as the child of KilledAtAnyPointLosesNoPhotoAndNoMark";
    const int kill_at = qEnvironmentVariableIntValue(CHILD_KILL_AT);
    int point = 0;
    run_kill_plan(folder, qEnvironmentVariable(CHILD_ROOT), [&](const char*) {
        // SIGKILL cannot be caught, so no destructor or rollback runs. Files, journal and cache
        // stay as they were at that point, much as after a crash.
        if (point++ == kill_at)
            ::kill(::getpid(), SIGKILL);
    });
}

TEST(BatchRename, KilledAtAnyPointLosesNoPhotoAndNoMark)
{
    int points = 0;
    {
        QTemporaryDir folder;
        QTemporaryDir root;
        make_kill_fixture(folder.path(), root.path());
        // A first run without a kill counts the fault points and so sets the range of the loop
        // below.
        run_kill_plan(folder.path(), root.path(), [&](const char*) { ++points; });
    }
    // Guards against an empty sweep: with hardly any points reported, the loop would pass without
    // having tested much.
    ASSERT_GT(points, 10);
    // Each mark, sidecar and content belongs to one original photo: where did "a" end up?
    struct Outcome {
        QString a, b, c;
    };
    // The only two states allowed after recovery, read as the final names of the original a, b and
    // c. The second is KILL_PLAN carried out in full.
    const Outcome before { "a.jpg", "b.jpg", "c.jpg" };
    const Outcome after { "b.jpg", "a.jpg", "d.jpg" };
    int finished = 0;
    int undone = 0;
    // The range includes points itself, a number the child never reaches. That last pass finishes
    // normally and shows that recovery leaves a completed rename alone.
    for (int kill_at = 0; kill_at <= points; ++kill_at) {
        QTemporaryDir folder;
        QTemporaryDir root;
        make_kill_fixture(folder.path(), root.path());
        QProcess child;
        // The child starts from the parent's environment and gets the three orders on top, so it
        // still has what the test program needs to run.
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(CHILD_FOLDER, folder.path());
        environment.insert(CHILD_ROOT, root.path());
        environment.insert(CHILD_KILL_AT, QString::number(kill_at));
        child.setProcessEnvironment(environment);
        // The child is this same test program, limited by the filter to the one test that runs the
        // job.
        child.start(QCoreApplication::applicationFilePath(), { "--gtest_filter=BatchRenameChild.RenameUntilKilled" });
        ASSERT_TRUE(child.waitForFinished(60000));
        // Qt reports a process ended by a signal as CrashExit. A child that merely fails a check
        // exits normally, so the next line would notice a kill that did not happen.
        const bool killed = child.exitStatus() == QProcess::CrashExit;
        EXPECT_EQ(killed, kill_at < points) << kill_at;

        // Takes the place of the next opening of the folder, with nothing to go by except what the
        // dead child left on disk.
        recover_interrupted_rename(folder.path(), root.path());
        EXPECT_FALSE(QFileInfo::exists(rename_journal_path(folder.path(), root.path()))) << kill_at;
        const QStringList names = entries(folder.path());
        // Only the finished plan creates d.jpg, so its presence decides which end to expect. A
        // mixture of the two matches neither and fails the comparison below.
        const Outcome& outcome = names.contains("d.jpg") ? after : before;
        (&outcome == &after ? finished : undone) += 1;
        const QMap<QString, QByteArray> files = contents(folder.path());
        QMap<QString, QByteArray> expected;
        // Pairs each final name with the stem of its original owner. In the finished case b.jpg
        // belongs to "a", so it must hold "photo a" and b.xmp must hold "sidecar a".
        const std::pair<QString, const char*> owners[] = { { outcome.a, "a" }, { outcome.b, "b" }, { outcome.c, "c" } };
        for (const auto& [name, stem] : owners) {
            expected.insert(name, QByteArray("photo ") + stem);
            expected.insert(QFileInfo(name).completeBaseName() + ".xmp", QByteArray("sidecar ") + stem);
        }
        // The whole folder is compared, so a leftover temporary fails as surely as a lost photo.
        // It is an assertion because the cache checks make no sense once the files are wrong.
        ASSERT_EQ(files, expected) << "killed at point " << kill_at;

        // A new cache object reads what is on disk, opened with the names the folder has after
        // recovery.
        FolderCache reopened(folder.path(), QSet<QString>(names.cbegin(), names.cend()), true, root.path());
        const auto details = reopened.load_photo_details();
        const auto states = reopened.load_xmp_states();
        for (const auto& [name, stem] : owners) {
            EXPECT_EQ(details.value(name).value("comment").toString(), QStringLiteral("mark of ") + stem)
                << "killed at point " << kill_at << ", " << name.toStdString();
            EXPECT_EQ(states.value(QFileInfo(name).completeBaseName() + ".xmp").value("digest").toString(),
                      QStringLiteral("digest ") + stem)
                << "killed at point " << kill_at;
        }
    }
    // Both ends are reached: an early kill is undone, a late one finished.
    EXPECT_GT(finished, 0);
    // Without these two counts, a recovery that always went the same way would pass the loop
    // unnoticed.
    EXPECT_GT(undone, 0);
}

} // namespace
} // namespace tsm
