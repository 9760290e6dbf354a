// The retouch worker as the window and a user run it: the built program in its worker mode, with
// stand-in models in the data folder of an installation of its own.
#include "retouch/retouch_worker_protocol.h"

#include "tests/support/fixtures.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QColorSpace>
#include <QImage>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>
#include <gtest/gtest.h>

#include <functional>

namespace tsm {
namespace {

// Resolves a path such as "sparse/retouch" against the folder compiled in as TSM_STANDIN_MODELS,
// so the tests don't depend on the directory they are started from.
QString standin(const QString& relative)
{
    return QDir(QStringLiteral(TSM_STANDIN_MODELS)).filePath(relative);
}

// Copies files only and creates their parent folders on the way, so empty folders are not carried
// over. The target must be fresh: QFile::copy refuses to overwrite. The first failure ends the
// copy with false and leaves what was copied so far.
bool copy_tree(const QString& from, const QString& to)
{
    QDirIterator files(from, QDir::Files, QDirIterator::Subdirectories);
    while (files.hasNext()) {
        const QString file = files.next();
        // The path below `from` is kept below `to`: from/a/b.onnx becomes to/a/b.onnx.
        const QString target = QDir(to).filePath(QDir(from).relativeFilePath(file));
        if (!QDir().mkpath(QFileInfo(target).absolutePath()) || !QFile::copy(file, target))
            return false;
    }
    return true;
}

// The program hard-linked into a folder of its own whose data folder holds the stand-in models:
// where a user puts the models, so the worker finds them as it would in an installation.
class Installation {
public:
    // The folder lies in the build tree and not in the system's temporary folder because a hard
    // link cannot cross file systems.
    explicit Installation(bool with_neural = true)
        : dir_(test::build_dir() + QStringLiteral("/tests/retouch-install-XXXXXX"))
    {
        const QString program = dir_.filePath(QStringLiteral("tsmaro"));
        // The chain stops at the first step that fails, and ok() reports it. A constructor cannot
        // use gtest's ASSERT macros, so the owner has to check ok() before starting a worker.
        ok_ = ::link(QFile::encodeName(test::build_dir() + QStringLiteral("/tsmaro")).constData(),
                     QFile::encodeName(program).constData()) == 0
            && copy_tree(standin(QStringLiteral("sparse/retouch")), dir_.filePath(QStringLiteral("data/models/retouch")))
            && copy_tree(standin(QStringLiteral("sparse/insightface")), dir_.filePath(QStringLiteral("data/models/insightface")));
        if (ok_ && !with_neural)
            ok_ = QFile::remove(dir_.filePath(QStringLiteral("data/models/retouch/opt.onnx")));
    }
    bool ok() const { return ok_; }
    QString program() const { return dir_.filePath(QStringLiteral("tsmaro")); }

private:
    // Deletes the program link and the copied models on destruction, so an Installation must
    // outlive the workers started from it.
    QTemporaryDir dir_;
    bool ok_ = false;
};

// One worker process and the events it sent so far.
class Worker {
public:
    // `arguments` follow the mode switch: either "--stdin" or the path of a job file. A failed
    // start is recorded as a test failure, but the constructor still returns.
    Worker(const Installation& installation, const QStringList& arguments, const QString& home)
    {
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        // Without a display the worker has to manage with no window system, even when the tests
        // run on a desktop.
        environment.remove(QStringLiteral("DISPLAY"));
        // HOME and TMPDIR both point into the test's folder, so a cache or temporary file left by
        // the worker shows up when that folder is listed.
        environment.insert(QStringLiteral("HOME"), home);
        environment.insert(QStringLiteral("TMPDIR"), home);
        process_.setProcessEnvironment(environment);
        process_.start(installation.program(), QStringList { QStringLiteral("--retouch-worker") } + arguments);
        EXPECT_TRUE(process_.waitForStarted(60000));
    }
    ~Worker()
    {
        // A failed ASSERT leaves the test body early, possibly with the worker still waiting for
        // input; it is killed here so that it doesn't outlive its test.
        if (process_.state() != QProcess::NotRunning) {
            process_.kill();
            process_.waitForFinished(10000);
        }
    }
    // Written through at once: QProcess otherwise holds the bytes until an event loop or a wait.
    void send(const QByteArray& line)
    {
        process_.write(line);
        process_.waitForBytesWritten(60000);
    }
    // The worker sees the end of its input once the bytes already written have gone out. A preview
    // worker serves job after job, so its tests end it this way.
    void close_input() { process_.closeWriteChannel(); }

    // Reads events until `done` holds for them; false after a generous deadline.
    bool wait_until(const std::function<bool(const QList<QJsonObject>&)>& done, int timeout_ms = 120000)
    {
        QDeadlineTimer deadline(timeout_ms);
        // The condition is tested before any waiting, so events that were already read can satisfy
        // it at once.
        while (!done(events_)) {
            if (deadline.hasExpired())
                return false;
            // waitForReadyRead returns false both on a timeout and when the process ends. Only the
            // second case is final: the remaining output is read and judged one last time. After a
            // timeout the loop goes round and meets the deadline check. The lower bound of 1
            // covers a deadline that passes between that check and this call.
            if (!process_.waitForReadyRead(int(std::max<qint64>(1, deadline.remainingTime()))) && process_.state() == QProcess::NotRunning) {
                read();
                return done(events_);
            }
            read();
        }
        return true;
    }
    int wait_for_exit()
    {
        // Output that arrived before the exit stays buffered in QProcess, so the read after this
        // wait still collects the last events.
        EXPECT_TRUE(process_.waitForFinished(120000));
        read();
        // A crash gives -1, which matches neither of the exit codes the tests expect, 0 and 1.
        return process_.exitStatus() == QProcess::NormalExit ? process_.exitCode() : -1;
    }
    const QList<QJsonObject>& events() const { return events_; }
    // Names in order of arrival. A line that was no JSON object appears as an empty string, so
    // comparing the whole list also catches stray output.
    QStringList names() const
    {
        QStringList result;
        for (const QJsonObject& event : events_)
            result << event.value(QStringLiteral("event")).toString();
        return result;
    }
    // Takes the text out of the buffer: a second call returns only what came after the first.
    QByteArray error_output() { return process_.readAllStandardError(); }
    qint64 pid() const { return process_.processId(); }

private:
    void read()
    {
        // Output arrives in arbitrary pieces, so an unfinished line waits in pending_ for its
        // newline. From `{"a":1}\n{"b"` one event is taken and `{"b"` stays for the next read.
        pending_ += process_.readAllStandardOutput();
        qsizetype end;
        while ((end = pending_.indexOf('\n')) >= 0) {
            events_.append(QJsonDocument::fromJson(pending_.left(end)).object());
            pending_.remove(0, end + 1);
        }
    }
    QProcess process_;
    QByteArray pending_;
    QList<QJsonObject> events_;
};

// Counts over everything received since the worker started, not over one job.
int count_of(const QList<QJsonObject>& events, const char* name)
{
    return int(std::count_if(events.begin(), events.end(),
                             [&](const QJsonObject& e) { return e.value(QStringLiteral("event")).toString() == QLatin1String(name); }));
}

std::function<bool(const QList<QJsonObject>&)> finished_count(int count)
{
    // `count` is captured by value because the lambda outlives this call. Since count_of is
    // cumulative, the second job on the same worker is awaited with 2, the third with 3.
    return [count](const QList<QJsonObject>& events) { return count_of(events, "finished") >= count; };
}

// Switches off the tone and neural steps and leaves the other settings at their defaults. The
// model files are still required, as the test for missing models shows.
RetouchSettings quiet_settings()
{
    RetouchSettings settings;
    settings.tone_strength = 0;
    settings.neural_retouch = false;
    return settings;
}

// Sorted by name and including folders, so a leftover subfolder would break a comparison. A folder
// that doesn't exist gives an empty list, just as an empty one does; hidden entries are not
// listed.
QStringList files_in(const QString& folder)
{
    return QDir(folder).entryList(QDir::Files | QDir::Dirs | QDir::NoDotAndDotDot, QDir::Name);
}

class RetouchWorkerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // When this assertion fails, gtest skips the test body, so no worker is started from an
        // incomplete installation.
        ASSERT_TRUE(installation.ok()) << "could not make the installation folder";
        // Only the path is set. The folder is left for the worker to create, which lets a test
        // check that a refused job did not even create it.
        out = home.filePath(QStringLiteral("out"));
    }
    // Works on a copy because tests list the folder and one deletes its photo. Each name can be
    // used once per test, as QFile::copy won't replace a file.
    QString photo(const char* name, const QString& sample_path)
    {
        const QString path = home.filePath(QString::fromUtf8(name));
        EXPECT_TRUE(QFile::copy(test::sample(sample_path), path));
        return path;
    }
    // Takes full source paths with bare target names and puts every target into `out`. The two
    // empty task fields are the size and region that preview_job fills in.
    RetouchJob batch(const QList<std::pair<QString, QString>>& sources_and_names, const RetouchSettings& settings)
    {
        RetouchJob job;
        job.settings = settings;
        for (const auto& [source, name] : sources_and_names)
            job.tasks.append({ source, QDir(out).filePath(name), std::nullopt, std::nullopt });
        return job;
    }
    Installation installation;
    QTemporaryDir home;
    QString out;
};

// One unreadable photo costs only its own frame: the batch goes on and the exit code is still 0.
TEST_F(RetouchWorkerTest, ABatchReportsFramesInCompletionOrder)
{
    const QString broken = home.filePath(QStringLiteral("broken.jpg"));
    test::write_file(broken, "not a photo");
    RetouchSettings settings;
    settings.dodge_burn = 0.5;
    const RetouchJob job = batch({ { photo("one.jpg", "jpeg/orientation/Landscape_1.jpg"), "one.jpg" },
                                   { broken, "broken.jpg" },
                                   { photo("two.jpg", "jpeg/orientation/Portrait_1.jpg"), "two.jpg" } },
                                 settings);
    Worker worker(installation, { QStringLiteral("--stdin") }, home.path());
    worker.send(job.to_line());
    ASSERT_TRUE(worker.wait_until(finished_count(1))) << worker.names().join(' ').toStdString();
    worker.close_input();
    EXPECT_EQ(worker.wait_for_exit(), 0) << worker.error_output().toStdString();
    const QList<QJsonObject>& events = worker.events();
    // Three frame events, then "completed" and "finished". The fixed indexes below rely on this
    // count, hence ASSERT.
    ASSERT_EQ(events.size(), 5) << worker.names().join(' ').toStdString();
    EXPECT_EQ(count_of(events, "progress"), 2);
    EXPECT_EQ(count_of(events, "error"), 1);
    QList<int> done;
    // The broken photo's error may come first, second or third, so the loop accepts any position.
    // `done` counts successes alone: it runs 1, 2 and does not advance for the failed frame.
    for (const QJsonObject& event : events.mid(0, 3))
        if (event.value("event") == QLatin1String("progress"))
            done << event.value("done").toInt();
        else
            EXPECT_TRUE(event.value("message").toString().startsWith(QStringLiteral("broken.jpg: ")));
    EXPECT_EQ(done, (QList<int> { 1, 2 }));
    EXPECT_EQ(events[3], (QJsonObject { { "event", "completed" }, { "done", 2 }, { "total", 3 }, { "failed", 1 } }));
    EXPECT_EQ(events[4].value("event").toString(), QStringLiteral("finished"));
    EXPECT_EQ(files_in(out), (QStringList { "one.jpg", "two.jpg" }));
}

TEST_F(RetouchWorkerTest, StopWhilePausedEndsTheBatch)
{
    const RetouchJob job = batch({ { photo("one.jpg", "jpeg/orientation/Landscape_1.jpg"), "one.jpg" },
                                   { photo("two.jpg", "jpeg/orientation/Landscape_2.jpg"), "two.jpg" } },
                                 quiet_settings());
    Worker worker(installation, { QStringLiteral("--stdin") }, home.path());
    // Sent before the job, so the pause is already in force when the batch arrives and no frame
    // can slip through. The stop then has to end a batch that is held.
    worker.send(RetouchCommand { QStringLiteral("pause") }.to_line());
    worker.send(job.to_line());
    worker.send(RetouchCommand { QStringLiteral("stop") }.to_line());
    ASSERT_TRUE(worker.wait_until(finished_count(1))) << worker.names().join(' ').toStdString();
    // The input is still open here: a batch worker exits by itself after "finished".
    EXPECT_EQ(worker.wait_for_exit(), 0);
    EXPECT_EQ(worker.names(), (QStringList { "stopped", "completed", "finished" }));
    // Frames that were not started count as neither done nor failed, so 0 + 0 stays below the
    // total of 2.
    EXPECT_EQ(worker.events()[1], (QJsonObject { { "event", "completed" }, { "done", 0 }, { "total", 2 }, { "failed", 0 } }));
    EXPECT_TRUE(files_in(out).isEmpty());
}

// A field of /proc/PID/status, empty when the process is gone.
QString status_field(qint64 pid, const QString& name)
{
    QFile status(QStringLiteral("/proc/%1/status").arg(pid));
    if (!status.open(QIODevice::ReadOnly))
        return {};
    // The colon is part of the match, because the file also has names that begin alike: "Seccomp"
    // must not pick up "Seccomp_filters". From "Seccomp:" followed by a tab and 2, the result is
    // "2".
    for (const QString& line : QString::fromLatin1(status.readAll()).split(QLatin1Char('\n')))
        if (line.startsWith(name + QLatin1Char(':')))
            return line.mid(name.size() + 1).trimmed();
    return {};
}

TEST_F(RetouchWorkerTest, ABatchRunsSandboxedAndWritesNothingButItsFrames)
{
    const QStringList sources { photo("one.jpg", "jpeg/orientation/Landscape_1.jpg"),
                                photo("two.jpg", "jpeg/orientation/Landscape_2.jpg") };
    RetouchSettings settings; // every stage, the neural one too, so that every model runs
    settings.neural_strength = 0.5;
    const RetouchJob job = batch({ { sources[0], "one.jpg" }, { sources[1], "two.jpg" } }, settings);
    Worker worker(installation, { QStringLiteral("--stdin") }, home.path());
    // The pause keeps the worker alive and idle while its status is read; otherwise a quick batch
    // could be over before the first look at /proc.
    worker.send(RetouchCommand { QStringLiteral("pause") }.to_line());
    worker.send(job.to_line());
    // The sandbox is entered before any photo is opened, and a paused batch holds its frames.
    QDeadlineTimer deadline(60000);
    // The sandbox is entered some time after the start, so the value is polled every 20 ms. Mode 2
    // is seccomp's filter mode. If a minute passes without it, the loop ends and the next check
    // reports the value found.
    while (status_field(worker.pid(), QStringLiteral("Seccomp")) != QStringLiteral("2") && !deadline.hasExpired())
        QThread::msleep(20);
    EXPECT_EQ(status_field(worker.pid(), QStringLiteral("Seccomp")), QStringLiteral("2"));
    EXPECT_EQ(status_field(worker.pid(), QStringLiteral("NoNewPrivs")), QStringLiteral("1"));
    worker.send(RetouchCommand { QStringLiteral("resume") }.to_line());
    ASSERT_TRUE(worker.wait_until(finished_count(1))) << worker.names().join(' ').toStdString();
    worker.close_input();
    EXPECT_EQ(worker.wait_for_exit(), 0);
    EXPECT_EQ(worker.names(), (QStringList { "progress", "progress", "completed", "finished" }));
    // Home and temporary folder are one here: the models and the runtime left nothing in them.
    QStringList written;
    // Hidden entries and subfolders are included, so a dot folder used as a cache would be found
    // too. The models lie in the installation's own folder and don't appear here.
    QDirIterator all(home.path(), QDir::Files | QDir::Dirs | QDir::Hidden | QDir::NoDotAndDotDot, QDirIterator::Subdirectories);
    while (all.hasNext())
        written << QDir(home.path()).relativeFilePath(all.next());
    // QDirIterator promises no order, so the list is sorted before it is compared.
    written.sort();
    EXPECT_EQ(written, (QStringList { "one.jpg", "out", "out/one.jpg", "out/two.jpg", "two.jpg" }));
}

// With a path in place of "--stdin" the job is read from the file, and the worker ends without
// anything being sent or its input being closed.
TEST_F(RetouchWorkerTest, AJobFileRunsABatch)
{
    const RetouchJob job = batch({ { photo("one.jpg", "jpeg/orientation/Landscape_6.jpg"), "one.jpg" } }, RetouchSettings {});
    test::write_file(home.filePath(QStringLiteral("job.json")), job.to_line());
    Worker worker(installation, { home.filePath(QStringLiteral("job.json")) }, home.path());
    EXPECT_EQ(worker.wait_for_exit(), 0);
    EXPECT_EQ(worker.names(), (QStringList { "progress", "completed", "finished" }));
    // QImage doesn't apply a JPEG's EXIF orientation by default, so 1800 by 1200 is the size of
    // the stored pixels: the frame was turned upright before it was written.
    EXPECT_EQ(QImage(QDir(out).filePath(QStringLiteral("one.jpg"))).size(), QSize(1800, 1200));
}

// A job that cannot be accepted gives exactly one "error" and exit code 1, with no "completed" or
// "finished". Waiting for "finished" would fail here, so the test waits for the exit.
TEST_F(RetouchWorkerTest, FatalErrorsEndTheWorker)
{
    struct Case { QByteArray input; QString message; };
    // Raw lines, so that keys can be unknown or absent. The first case has an empty task list too,
    // yet the unknown setting is what gets reported. Each line needs its newline to count as a
    // job.
    const std::vector<Case> cases {
        { R"({"settings": {"sharpness": 1}, "tasks": []})" "\n", QStringLiteral("неизвестный параметр ретуши «sharpness»") },
        { R"({"tasks": []})" "\n", QStringLiteral("в задаче ретуши нет параметров «settings»") },
        { R"({"settings": {}})" "\n", QStringLiteral("в задаче ретуши нет списка «tasks»") },
    };
    for (const Case& c : cases) {
        // Every case gets a new process, since the error ends the one before.
        Worker worker(installation, { QStringLiteral("--stdin") }, home.path());
        worker.send(c.input);
        EXPECT_EQ(worker.wait_for_exit(), 1);
        ASSERT_EQ(worker.names(), QStringList { "error" });
        EXPECT_EQ(worker.events()[0].value("message").toString(), c.message);
    }
    // The sandbox grants writes under one output folder.
    RetouchJob split = batch({ { photo("one.jpg", "jpeg/orientation/Landscape_1.jpg"), "one.jpg" } }, quiet_settings());
    // The first target is in home/out, this one in home/elsewhere. The whole job is refused, so
    // the first photo isn't written either, although its own target would be fine.
    split.tasks.append({ photo("two.jpg", "jpeg/orientation/Landscape_2.jpg"), home.filePath(QStringLiteral("elsewhere/two.jpg")), {}, {} });
    Worker worker(installation, { QStringLiteral("--stdin") }, home.path());
    worker.send(split.to_line());
    EXPECT_EQ(worker.wait_for_exit(), 1);
    EXPECT_EQ(worker.names(), QStringList { "error" });
    EXPECT_FALSE(QFileInfo::exists(out));
}

TEST_F(RetouchWorkerTest, MissingModelsFailTheWorkerEvenWithoutTheNeuralStep)
{
    // A second installation beside the fixture's complete one, lacking only opt.onnx.
    Installation without(false);
    ASSERT_TRUE(without.ok());
    // The neural step is off and the worker still refuses: the models are checked for being there,
    // whether or not the job would use them.
    RetouchSettings settings = quiet_settings();
    const RetouchJob job = batch({ { photo("one.jpg", "jpeg/orientation/Landscape_1.jpg"), "one.jpg" } }, settings);
    Worker worker(without, { QStringLiteral("--stdin") }, home.path());
    worker.send(job.to_line());
    EXPECT_EQ(worker.wait_for_exit(), 1);
    ASSERT_EQ(worker.names(), QStringList { "error" });
    EXPECT_EQ(worker.events()[0].value("message").toString(), QStringLiteral("Не найдены ONNX-модели: opt.onnx"));
}

TEST_F(RetouchWorkerTest, AChosenTableThatCannotBeReadFailsEveryFrame)
{
    RetouchSettings settings = quiet_settings();
    // This file is never created. Unlike a missing model it is not fatal: each frame reports its
    // own error and the batch still completes. Writing frames without the chosen colours would
    // hide the problem from the user.
    settings.lut_path = home.filePath(QStringLiteral("deleted.cube"));
    const RetouchJob job = batch({ { photo("one.jpg", "jpeg/orientation/Landscape_1.jpg"), "one.jpg" },
                                   { photo("two.jpg", "jpeg/orientation/Landscape_2.jpg"), "two.jpg" } },
                                 settings);
    Worker worker(installation, { QStringLiteral("--stdin") }, home.path());
    worker.send(job.to_line());
    ASSERT_TRUE(worker.wait_until(finished_count(1)));
    EXPECT_EQ(worker.names(), (QStringList { "error", "error", "completed", "finished" }));
    EXPECT_TRUE(worker.events()[0].value("message").toString().contains(QStringLiteral("deleted.cube")));
    EXPECT_EQ(worker.events()[2], (QJsonObject { { "event", "completed" }, { "done", 0 }, { "total", 2 }, { "failed", 2 } }));
    EXPECT_TRUE(files_in(out).isEmpty());
}

TEST_F(RetouchWorkerTest, TargetsThatAppearedMeanwhileAreNeverReplaced)
{
    // One target name is taken by a folder and another by a file, both in place before the worker
    // starts. Each costs its own frame, while the third is still written.
    ASSERT_TRUE(QDir().mkpath(QDir(out).filePath(QStringLiteral("folder.jpg"))));
    test::write_file(QDir(out).filePath(QStringLiteral("taken.jpg")), "the user's own file");
    const RetouchJob job = batch({ { photo("one.jpg", "jpeg/orientation/Landscape_1.jpg"), "folder.jpg" },
                                   { photo("two.jpg", "jpeg/orientation/Landscape_2.jpg"), "taken.jpg" },
                                   { photo("three.jpg", "jpeg/orientation/Landscape_3.jpg"), "three.jpg" } },
                                 quiet_settings());
    Worker worker(installation, { QStringLiteral("--stdin") }, home.path());
    worker.send(job.to_line());
    ASSERT_TRUE(worker.wait_until(finished_count(1)));
    EXPECT_EQ(count_of(worker.events(), "error"), 2);
    // The last event is "finished", so the one before it is "completed". With two errors and one
    // progress event that is index 3 of 5, whatever order the frames ended in.
    EXPECT_EQ(worker.events()[worker.events().size() - 2].value("done").toInt(), 1);
    EXPECT_EQ(files_in(out), (QStringList { "folder.jpg", "taken.jpg", "three.jpg" }));
    QFile taken(QDir(out).filePath(QStringLiteral("taken.jpg")));
    ASSERT_TRUE(taken.open(QIODevice::ReadOnly));
    // Comparing the content matters: the listing above would look the same if the file had been
    // overwritten.
    EXPECT_EQ(taken.readAll(), QByteArray("the user's own file"));
}

// A missing key or undecodable data gives a null image, which the callers' size checks catch.
// RGB888 gives three bytes per pixel, as mean_difference expects.
QImage decoded(const QJsonObject& event, const char* key)
{
    return QImage::fromData(QByteArray::fromBase64(event.value(QLatin1String(key)).toString().toLatin1()), "JPEG")
        .convertToFormat(QImage::Format_RGB888);
}

RetouchJob preview_job(const QString& source, const RetouchSettings& settings, std::optional<QRect> region = std::nullopt)
{
    RetouchJob job;
    job.preview = true;
    job.settings = settings;
    // A task carries either a size or a region, not both. Without a region the size is 1200, which
    // brings an 1800 by 1200 photo back as 1200 by 800; with one, the cut is shown at full
    // resolution. The target is empty, since a preview is answered in events.
    job.tasks = { { source, {}, region ? std::nullopt : std::optional<int>(1200), region } };
    return job;
}

TEST_F(RetouchWorkerTest, PreviewsOfTheSamePhotoReuseItsFrame)
{
    const QString source = photo("one.jpg", "jpeg/orientation/Landscape_6.jpg");
    RetouchSettings settings;
    settings.neural_strength = 0.6;
    Worker worker(installation, { QStringLiteral("--stdin") }, home.path());
    worker.send(preview_job(source, settings).to_line());
    ASSERT_TRUE(worker.wait_until(finished_count(1))) << worker.names().join(' ').toStdString();
    ASSERT_EQ(worker.names(), (QStringList { "preview", "preview", "finished" }));
    // Copied, not referenced: the event list grows with later reads and may move its elements.
    const QJsonObject fast = worker.events()[0];
    EXPECT_FALSE(fast.value("exact").toBool());
    EXPECT_TRUE(fast.contains("before"));
    EXPECT_EQ(fast.value("full_size").toArray(), (QJsonArray { 1800, 1200 }));
    EXPECT_EQ(fast.value("origin").toArray(), (QJsonArray { 0, 0 }));
    EXPECT_EQ(decoded(fast, "jpeg").size(), QSize(1200, 800));
    // With the neural step on, a job is answered twice: first quickly and marked inexact, then
    // exactly. "before" comes with the first answer only.
    EXPECT_TRUE(worker.events()[1].value("exact").toBool());
    EXPECT_FALSE(worker.events()[1].contains("before"));

    // The photo is gone, yet the next slider value is answered: nothing was read again.
    ASSERT_TRUE(QFile::remove(source));
    // With the neural step off there is nothing slow to wait for, so the single answer is already
    // the exact one.
    settings.neural_retouch = false;
    settings.brightness = 0.3;
    worker.send(preview_job(source, settings).to_line());
    ASSERT_TRUE(worker.wait_until(finished_count(2)));
    // The first job took events 0 to 2, so this one's answers start at index 3, and those of the
    // third job at index 5.
    ASSERT_EQ(worker.names().mid(3), (QStringList { "preview", "finished" }));
    EXPECT_TRUE(worker.events()[3].value("exact").toBool());
    EXPECT_FALSE(worker.events()[3].contains("before"));

    // Commands change nothing for a preview worker; another photo is read and sends "before".
    worker.send(RetouchCommand { QStringLiteral("pause") }.to_line());
    worker.send(preview_job(photo("two.jpg", "jpeg/orientation/Landscape_1.jpg"), settings).to_line());
    ASSERT_TRUE(worker.wait_until(finished_count(3)));
    EXPECT_TRUE(worker.events()[5].contains("before"));
    worker.close_input();
    EXPECT_EQ(worker.wait_for_exit(), 0);
}

TEST_F(RetouchWorkerTest, JobsWaitingBehindARunningOneAreAnsweredAndOnlyTheNewestIsWorked)
{
    const QString first = photo("one.jpg", "jpeg/orientation/Landscape_1.jpg");
    const QString last = photo("two.jpg", "jpeg/orientation/Portrait_1.jpg");
    RetouchSettings settings;
    Worker worker(installation, { QStringLiteral("--stdin") }, home.path());
    worker.send(preview_job(first, settings).to_line());
    // Running: its fast answer is out, the neural step follows.
    ASSERT_TRUE(worker.wait_until([](const QList<QJsonObject>& events) { return count_of(events, "preview") >= 1; }));
    // The three jobs go out in one write, so they are queued together while the first is still at
    // work.
    worker.send(preview_job(first, settings).to_line() + preview_job(first, settings).to_line() + preview_job(last, settings).to_line());
    // Each of the four jobs gets its "finished", skipped ones included, so a sender can match
    // answers to jobs by counting.
    ASSERT_TRUE(worker.wait_until(finished_count(4))) << worker.names().join(' ').toStdString();
    const QStringList names = worker.names();
    // The position is searched for because the assertions leave open whether the first job gave
    // one preview or two before it finished.
    const int first_finished = int(names.indexOf(QStringLiteral("finished")));
    ASSERT_GE(first_finished, 1);
    // The first job's answers, then two bare "finished", then the newest job's own answers.
    EXPECT_EQ(names.mid(first_finished, 3), (QStringList { "finished", "finished", "finished" }));
    EXPECT_EQ(names.mid(first_finished + 3), (QStringList { "preview", "preview", "finished" }));
    const QJsonObject newest = worker.events()[first_finished + 3];
    // The portrait photo is 1200 by 1800 and the other one is landscape, so the size proves that
    // the newest job was answered.
    EXPECT_EQ(newest.value("full_size").toArray(), (QJsonArray { 1200, 1800 }));
    EXPECT_TRUE(newest.contains("before"));
    worker.close_input();
    EXPECT_EQ(worker.wait_for_exit(), 0);
}

// Averages over colour bytes, not pixels: a 240 by 176 region has 126720 of them. Both images must
// be RGB888 and `b` at least as large as `a`, since only a's size bounds the loops. `largest` is
// reset, so nothing carries over from the caller.
double mean_difference(const QImage& a, const QImage& b, int& largest)
{
    double total = 0;
    largest = 0;
    for (int y = 0; y < a.height(); ++y)
        for (int x = 0; x < a.width() * 3; ++x) {
            // Rows are fetched one by one because QImage pads each to a multiple of four bytes.
            const int d = std::abs(int(a.constScanLine(y)[x]) - int(b.constScanLine(y)[x]));
            total += d;
            largest = std::max(largest, d);
        }
    return total / (double(a.width()) * a.height() * 3);
}

TEST_F(RetouchWorkerTest, TheOneToOneBeforeOfAnAdobeRgbPhotoMatchesTheBatchFrame)
{
    // Smooth, saturated colours: far apart in Adobe RGB and sRGB, while the two JPEG qualities
    // differ by little.
    QImage smooth(480, 320, QImage::Format_RGB888);
    // Red runs from 40 to 239 across, green from 220 down to 41, blue from 60 to 209 along the
    // diagonal, so no channel reaches 0 or 255.
    for (int y = 0; y < smooth.height(); ++y)
        for (int x = 0; x < smooth.width(); ++x)
            smooth.setPixelColor(x, y, QColor(40 + x * 200 / 480, 220 - y * 180 / 320, 60 + (x + y) * 150 / 800));
    // Only labels the pixels as Adobe RGB; their values stay as they are. A path that ignored the
    // profile would therefore come out visibly different.
    smooth.setColorSpace(QColorSpace(QColorSpace::AdobeRgb));
    const QString source = home.filePath(QStringLiteral("adobe.jpg"));
    ASSERT_TRUE(smooth.save(source, "JPEG", 97));
    // On the JPEG block grid, so both files' blocks hold the same pixels and differ by quality only.
    const QRect region(120, 64, 240, 176);
    Worker previews(installation, { QStringLiteral("--stdin") }, home.path());
    // With the quiet settings the batch leaves the photo unretouched, which is what makes its
    // output comparable with the preview's "before".
    previews.send(preview_job(source, quiet_settings(), region).to_line());
    ASSERT_TRUE(previews.wait_until(finished_count(1))) << previews.names().join(' ').toStdString();
    ASSERT_EQ(previews.names(), (QStringList { "preview", "finished" }));
    const QJsonObject event = previews.events()[0];
    EXPECT_EQ(event.value("origin").toArray(), (QJsonArray { 120, 64 }));
    const QImage before = decoded(event, "before");
    ASSERT_EQ(before.size(), region.size());

    Worker batch_worker(installation, { QStringLiteral("--stdin") }, home.path());
    batch_worker.send(batch({ { source, "adobe.jpg" } }, quiet_settings()).to_line());
    ASSERT_TRUE(batch_worker.wait_until(finished_count(1)));
    const QImage written = QImage(QDir(out).filePath(QStringLiteral("adobe.jpg"))).convertToFormat(QImage::Format_RGB888).copy(region);
    int largest = 0;
    EXPECT_LE(mean_difference(before, written, largest), 2.0);
    // The mean alone could hide a small area that is far off, so the largest single difference is
    // limited as well.
    EXPECT_LE(largest, 12);
}

} // namespace
} // namespace tsm
