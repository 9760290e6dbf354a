// The built program under a real X server, keyed with xdotool as a user would: marks a card
// shows are in the folder cache, and stay there when the program is killed outright.
#include "imaging/xmp.h"
#include "tests/shell/program_environment.h"
#include "tests/support/fixtures.h"
#include "tests/support/wait.h"

#include <QCryptographicHash>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QImage>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <functional>
#include <sys/file.h>
#include <unistd.h>

namespace tsm::test {
namespace {

constexpr int PHOTOS = 24;
constexpr int ROUNDS = 8;

QString run(const QString& program, const QStringList& arguments, int timeout_ms = 10000)
{
    QProcess process;
    process.start(program, arguments);
    if (!process.waitForFinished(timeout_ms))
        return {};
    return QString::fromUtf8(process.readAllStandardOutput()).trimmed();
}

// One row per photo: "name|rating|label", read by the sqlite3 tool beside the running program.
QStringList selection_rows(const QString& database)
{
    const QString rows = run(QStringLiteral("sqlite3"),
        { QStringLiteral("-readonly"), database,
            QStringLiteral("SELECT name, ifnull(rating, ''), color_label FROM photo_selection ORDER BY name") });
    return rows.isEmpty() ? QStringList() : rows.split(QLatin1Char('\n'));
}

class MarksProgram : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (qEnvironmentVariableIsEmpty("DISPLAY") || QStandardPaths::findExecutable("xdotool").isEmpty())
            GTEST_SKIP() << "needs the X server of the test command and xdotool";
        // One keyboard for every program on the X server: the cases of this file take turns.
        keyboard_lock = ::open(QFile::encodeName(QDir(build_dir()).filePath(QStringLiteral("marks_program.lock"))).constData(),
            O_CREAT | O_RDWR | O_CLOEXEC, 0600);
        ASSERT_GE(keyboard_lock, 0);
        ASSERT_EQ(::flock(keyboard_lock, LOCK_EX), 0);
        ASSERT_TRUE(home.isValid());
        ASSERT_TRUE(QDir(home.path()).mkpath(QStringLiteral("photos")));
        photos = home.filePath(QStringLiteral("photos"));
        for (int i = 0; i < PHOTOS; ++i) {
            QImage image(64, 48, QImage::Format_RGB888);
            image.fill(QColor::fromHsv(i * 13 % 360, 180, 200));
            ASSERT_TRUE(image.save(QDir(photos).filePath(QStringLiteral("IMG_%1.JPG").arg(i, 4, 10, QLatin1Char('0')))));
        }
        write_file(QDir(photos).filePath(QStringLiteral("IMG_0000.CR2")), "raw bytes of the pair");
    }

    void start()
    {
        program.setProcessEnvironment(private_program_environment(home.path()));
        program.start(QDir(build_dir()).filePath(QStringLiteral("tsmaro")), { photos });
        ASSERT_TRUE(program.waitForStarted());
        TSM_TRY_VERIFY(!(window = run("xdotool", { "search", "--onlyvisible", "--pid",
                                                       QString::number(program.processId()) })
                                .section(QLatin1Char('\n'), 0, 0))
                            .isEmpty(),
            30000);
        TSM_TRY_VERIFY(!(database = find_database()).isEmpty(), 30000);
        // The window holds the keyboard; the grid has the focus once the folder is shown.
        run("xdotool", { "windowfocus", "--sync", window });
        QTest::qWait(1500);
    }

    // The folder's cache database: the digest of its canonical path, under any cache root.
    QString find_database() const
    {
        const QString name = QString::fromLatin1(
            QCryptographicHash::hash(QFileInfo(photos).canonicalFilePath().toUtf8(), QCryptographicHash::Sha256).toHex());
        QDirIterator files(home.path(), { name + QStringLiteral(".sqlite") }, QDir::Files, QDirIterator::Subdirectories);
        return files.hasNext() ? files.next() : QString();
    }

    void keys(const QStringList& sequence)
    {
        run("xdotool", QStringList { "key", "--clearmodifiers", "--delay", "5" } + sequence);
    }

    // Keys the burst until the rows hold its last marks: a loaded machine may show the folder
    // after the first burst arrived; repeating it changes nothing once it took.
    bool burst_until(const QStringList& sequence, const std::function<bool()>& stored)
    {
        for (int attempt = 0; attempt < 10; ++attempt) {
            keys(sequence);
            if (QTest::qWaitFor(stored, 4000))
                return true;
        }
        return false;
    }

    void kill_program()
    {
        program.kill();  // SIGKILL
        ASSERT_TRUE(program.waitForFinished(60000));
    }

    void TearDown() override
    {
        if (program.state() != QProcess::NotRunning)
            kill_program();
        if (keyboard_lock >= 0)
            ::close(keyboard_lock);
    }

    int keyboard_lock = -1;
    QTemporaryDir home;
    QString photos;
    QProcess program;
    QString window;
    QString database;
};

bool all_rows_are(const QStringList& rows, int count, const QString& rating, const QString& label)
{
    if (rows.size() != count)
        return false;
    for (const QString& row : rows)
        if (row.section(QLatin1Char('|'), 1, 1) != rating || row.section(QLatin1Char('|'), 2, 2) != label)
            return false;
    return true;
}

TEST_F(MarksProgram, MarksShownBeforeAKillAreStillStoredAfterIt)
{
    const QStringList colours { "", "red", "yellow", "green", "blue", "purple" };
    for (int round = 0; round < ROUNDS; ++round) {
        start();
        const int rating = 1 + round % 5;
        const int colour = 1 + (round + 2) % 5;
        // A burst: select all, several ratings and colours, the last ones win.
        // The writer stores the rows before the cards repaint: once the last mark is in the
        // cache the cards show it. Kill right then.
        ASSERT_TRUE(burst_until(
            { "ctrl+a", "3", "5", QString::number(rating), "shift+1", QStringLiteral("shift+%1").arg(colour) },
            [&] {
                return all_rows_are(selection_rows(database), PHOTOS + 1, QString::number(rating), colours[colour]);
            }))
            << "round " << round;
        kill_program();
        const QStringList after = selection_rows(database);
        EXPECT_TRUE(all_rows_are(after, PHOTOS + 1, QString::number(rating), colours[colour]))
            << "round " << round << ": " << after.join(QLatin1Char(' ')).toStdString();
        EXPECT_EQ(run("sqlite3", { database, "PRAGMA integrity_check" }), QStringLiteral("ok"));
    }
    // Zero clears the rating; the label stays.
    start();
    ASSERT_TRUE(burst_until({ "ctrl+a", "0" },
        [&] { return all_rows_are(selection_rows(database), PHOTOS + 1, QString(), colours[1 + (ROUNDS + 1) % 5]); }));
    kill_program();
    EXPECT_TRUE(QDir(photos).entryList({ QStringLiteral(".*") }, QDir::Files | QDir::Hidden).isEmpty());
}

// With automatic export on, a kill in the middle of sidecar writes leaves every sidecar whole
// and no temporary behind; the next start writes what the kill cut off.
TEST_F(MarksProgram, SidecarsStayWholeThroughAKillAndCatchUp)
{
    write_file(home.filePath(QStringLiteral("config/tsmaro/tsmaro.conf")),
        QByteArray(OFFLINE_SETTINGS) + "\n[xmp]\nauto_export=true\n");
    const QStringList colours { "", "red", "yellow", "green", "blue", "purple" };
    const auto hidden_files = [&] {
        return QDir(photos).entryList({ QStringLiteral(".*") }, QDir::Files | QDir::Hidden);
    };
    // A kill between naming a finished temporary and renaming it over the sidecar can leave that
    // temporary: it must be a whole sidecar (a later scan or write of that sidecar removes it).
    const QRegularExpression temporary_name(QStringLiteral("^\\..+\\.xmp\\.zarvo-tmp$"));
    const auto sidecars_whole = [&] {
        for (const QString& name : hidden_files()) {
            EXPECT_TRUE(temporary_name.match(name).hasMatch()) << name.toStdString();
            EXPECT_NO_THROW(read_sidecar(QDir(photos).filePath(name))) << name.toStdString();
        }
        for (const QString& name : QDir(photos).entryList({ QStringLiteral("*.xmp") }, QDir::Files))
            EXPECT_NO_THROW(read_sidecar(QDir(photos).filePath(name))) << name.toStdString();
    };
    int rating = 0;
    int colour = 0;
    for (int round = 0; round < ROUNDS; ++round) {
        start();
        rating = 1 + (round + 1) % 5;
        colour = 1 + round % 5;
        ASSERT_TRUE(burst_until(
            { "ctrl+a", "2", "4", QString::number(rating), "shift+3", QStringLiteral("shift+%1").arg(colour) },
            [&] {
                return all_rows_are(selection_rows(database), PHOTOS + 1, QString::number(rating), colours[colour]);
            }))
            << "round " << round;
        kill_program();
        sidecars_whole();
    }
    // One sidecar per stem (the RAW and its JPEG share one), each with the last marks.
    start();
    const auto caught_up = [&] {
        const QStringList names = QDir(photos).entryList({ QStringLiteral("*.xmp") }, QDir::Files);
        if (names.size() != PHOTOS)
            return false;
        for (const QString& name : names) {
            const XmpReadResult read = read_sidecar(QDir(photos).filePath(name));
            if (read.fields.rating != rating || read.fields.color_label != colours[colour])
                return false;
        }
        return true;
    };
    EXPECT_TRUE(QTest::qWaitFor(caught_up, 30000));
    kill_program();
    sidecars_whole();
}

// With automatic export on, another program rates a photo in its sidecar and the user presses a
// key about a second later, while the program takes the outside edit in: the key's value ends in
// the cache and the sidecar, and stays there through a restart.
TEST_F(MarksProgram, AKeyAfterAnOutsideEditWinsEverywhere)
{
    write_file(home.filePath(QStringLiteral("config/tsmaro/tsmaro.conf")),
        QByteArray(OFFLINE_SETTINGS) + "\n[xmp]\nauto_export=true\n");
    constexpr int TRIES = 5;
    const auto name = [](int i) { return QStringLiteral("IMG_%1").arg(i, 4, 10, QLatin1Char('0')); };
    const auto sidecar = [&](int i) { return QDir(photos).filePath(name(i) + QStringLiteral(".xmp")); };
    const auto row_rating = [&](int i) {
        for (const QString& row : selection_rows(database))
            if (row.section(QLatin1Char('|'), 0, 0) == name(i) + QStringLiteral(".JPG"))
                return row.section(QLatin1Char('|'), 1, 1);
        return QString();
    };
    const auto everywhere = [&](int i, int rating) {
        return row_rating(i) == QString::number(rating) && read_sidecar(sidecar(i)).fields.rating == rating;
    };
    const auto keyed = [](int i) { return 2 + i % 4; };
    start();
    for (int i = 1; i <= TRIES; ++i) {
        run(QStringLiteral("exiftool"), { QStringLiteral("-overwrite_original"), QStringLiteral("-XMP-xmp:Rating=1"), sidecar(i) });
        QTest::qWait(1000);
        keys({ "ctrl+a", QString::number(keyed(i)) });
        EXPECT_TRUE(QTest::qWaitFor([&] { return everywhere(i, keyed(i)); }, 30000))
            << "try " << i << ": " << row_rating(i).toStdString();
    }
    // Settled: nothing turns it back.
    QTest::qWait(2000);
    for (int i = 1; i <= TRIES; ++i)
        EXPECT_TRUE(everywhere(i, keyed(TRIES))) << i;
    kill_program();

    start();
    QTest::qWait(3000);
    for (int i = 1; i <= TRIES; ++i)
        EXPECT_TRUE(everywhere(i, keyed(TRIES))) << i;
    kill_program();
}

} // namespace
} // namespace tsm::test
