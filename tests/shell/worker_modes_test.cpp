// The built program's roles, run as their own processes.
#include "tests/support/fixtures.h"

#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <gtest/gtest.h>

namespace {

// What one finished process left behind: its exit code, one object per non-empty line of standard
// output, and standard error as raw bytes.
struct ProgramRun {
    int exit_code = -1;
    QList<QJsonObject> events;
    QByteArray error_output;
};

// Starts the program, hands it the whole input at once, closes its input and waits for the end, so
// it suits roles that stop by themselves when input runs out. Output is read after the exit. A
// start or wait that fails is recorded as a test failure, but the function still returns a result.
ProgramRun run_program(const QStringList& arguments, const QByteArray& input = {},
                const QProcessEnvironment& environment = QProcessEnvironment::systemEnvironment())
{
    QProcess process;
    process.setProcessEnvironment(environment);
    process.start(tsm::test::build_dir() + "/tsmaro", arguments);
    EXPECT_TRUE(process.waitForStarted(60000));
    process.write(input);
    // Signals end of input once the pending bytes are written. A worker that reads until its input
    // ends would otherwise sit there until the wait below gives up.
    process.closeWriteChannel();
    EXPECT_TRUE(process.waitForFinished(60000));
    ProgramRun run;
    // A process killed by a signal gives -1, which keeps a crash apart from the exit codes 0, 1
    // and 2 the tests expect.
    run.exit_code = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    // The newline that ends the output leaves an empty last piece, which is skipped. A line that
    // is not JSON becomes an empty object and still counts, so stray output shows up in the checks
    // on events.size().
    for (const QByteArray& line : process.readAllStandardOutput().split('\n')) {
        if (!line.isEmpty())
            run.events.append(QJsonDocument::fromJson(line).object());
    }
    run.error_output = process.readAllStandardError();
    return run;
}

TEST(WorkerModes, RetouchWorkerArgumentsAndExitCodes)
{
    QTemporaryDir dir;
    tsm::test::write_file(dir.filePath("job.json"), R"({"settings": {}, "tasks": []})");

    const ProgramRun flag_last = run_program({"--retouch-worker"});
    EXPECT_EQ(flag_last.exit_code, 1);
    ASSERT_EQ(flag_last.events.size(), 1);
    EXPECT_EQ(flag_last.events[0].value("event").toString(), "error");
    EXPECT_EQ(flag_last.events[0].value("message").toString(), "Не передана задача ретуши");

    // The build tree's data folder holds no retouch models: a job says which are missing.
    const QString missing = "Не найдены ONNX-модели: selfie_multiclass_256x256.onnx, opt.onnx, face_parsing_resnet18.onnx";
    const ProgramRun job_file = run_program({"--retouch-worker", dir.filePath("job.json")});
    EXPECT_EQ(job_file.exit_code, 1);
    ASSERT_EQ(job_file.events.size(), 1);
    EXPECT_EQ(job_file.events[0].value("event").toString(), "error");
    EXPECT_EQ(job_file.events[0].value("message").toString(), missing);

    // A blank line, a command without a running job and a line that is not JSON are all passed
    // over without an event; the end of input then closes the worker with 0.
    const ProgramRun idle = run_program({"--retouch-worker", "--stdin"}, "\n{\"command\": \"pause\"}\nnot json\n");
    EXPECT_EQ(idle.exit_code, 0);
    EXPECT_TRUE(idle.events.isEmpty());

    const ProgramRun job = run_program({"--retouch-worker", "--stdin"}, R"({"settings": {}, "tasks": []})" "\n");
    EXPECT_EQ(job.exit_code, 1);
    ASSERT_EQ(job.events.size(), 1);
    EXPECT_EQ(job.events[0].value("message").toString(), missing);

    // An unknown option exits with 2, apart from the 1 that a missing or failed job gives above.
    EXPECT_EQ(run_program({"--retouch-worker", "--bogus"}).exit_code, 2);
}

TEST(WorkerModes, InpaintWorkerAnswersUntilInputEnds)
{
    // Three commands and the greeting give three events: "ready" on start, "error" for the open,
    // "save_error" for the save. The prepare is last and gets no answer, so a fourth event would
    // break the size check.
    const ProgramRun run = run_program({"--inpaint-worker"},
                                R"({"command": "open", "path": "/a/снимок.jpg", "request": 4, "neighbors": []})"
                                "\n"
                                R"({"command": "save", "path": "/a/снимок.jpg", "revision": 2})"
                                "\n"
                                R"({"command": "prepare", "path": "/a/снимок.jpg"})"
                                "\n");
    EXPECT_EQ(run.exit_code, 0);
    ASSERT_EQ(run.events.size(), 3);
    EXPECT_EQ(run.events[0].value("event").toString(), "ready");
    EXPECT_EQ(run.events[1].value("event").toString(), "error");
    EXPECT_EQ(run.events[1].value("path").toString(), "/a/снимок.jpg");
    // The reply repeats the number sent with the command, which lets the sender match the two.
    EXPECT_EQ(run.events[1].value("request").toInt(), 4);
    EXPECT_EQ(run.events[1].value("bytes").toInt(), 0);
    EXPECT_EQ(run.events[2].value("event").toString(), "save_error");
    EXPECT_EQ(run.events[2].value("revision").toInt(), 2);
}

TEST(WorkerModes, InpaintHeadersKeepTheirKeyOrder)
{
    QProcess process;
    // The first flag picks the role and the two after it change nothing: the answer is still the
    // inpaint worker's "ready".
    process.start(tsm::test::build_dir() + "/tsmaro", {"--inpaint-worker", "--retouch-worker", "--stdin"});
    process.write(R"({"command": "undo", "path": "p", "request": 1})" "\n" R"({"command": "close"})" "\n");
    process.closeWriteChannel();
    ASSERT_TRUE(process.waitForFinished(60000));
    EXPECT_EQ(process.exitCode(), 0);
    // Compared as raw text because QJsonObject sorts its keys, so the events from run_program
    // would no longer show the order in which they were written.
    const QList<QByteArray> lines = process.readAllStandardOutput().split('\n');
    ASSERT_GE(lines.size(), 2);
    EXPECT_EQ(lines[0], R"({"event":"ready","bytes":0})");
    EXPECT_TRUE(lines[1].startsWith(R"({"event":"error","bytes":0,"path":"p","request":1,"revision":0,"error":)"))
        << lines[1].toStdString();
}

// A window that went away: the worker's next event fails to write and the worker ends with 1,
// instead of dying of the broken pipe before it could finish queued work.
TEST(WorkerModes, InpaintWorkerEndsCleanlyWhenItsReaderIsGone)
{
    QProcess shell;
    // The half-second pause gives `true` time to exit, so the reply to "undo" meets a pipe without
    // a reader. PIPESTATUS[1] is the exit status of the second command in the pipeline, the
    // worker; death by SIGPIPE would show there as 141 (128 + 13). PIPESTATUS is a bash feature,
    // hence /bin/bash, and "$0" is the program path given after the script.
    shell.start("/bin/bash", {"-c",
                              "(sleep 0.5; echo '{\"command\": \"undo\", \"path\": \"p\", \"request\": 1}') "
                              "| \"$0\" --inpaint-worker | true; echo ${PIPESTATUS[1]}",
                              tsm::test::build_dir() + "/tsmaro"});
    ASSERT_TRUE(shell.waitForFinished(60000));
    EXPECT_EQ(shell.readAllStandardOutput().trimmed(), "1");
}

// The worker modes build no window and keep no log or settings of their own: with no display to
// reach, any window would end the process before its first event.
TEST(WorkerModes, WorkerModesNeedNoDisplayAndWriteNoLogOrSettings)
{
    QTemporaryDir home;
    tsm::test::write_file(home.filePath("job.json"), R"({"settings": {}, "tasks": []})");
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.remove("DISPLAY");
    environment.remove("WAYLAND_DISPLAY");
    // Replaces any platform the test run itself may have chosen, such as offscreen, under which a
    // window could open without a display.
    environment.insert("QT_QPA_PLATFORM", "xcb");
    environment.insert("HOME", home.path());
    environment.insert("XDG_STATE_HOME", home.filePath("state"));
    environment.insert("XDG_CONFIG_HOME", home.filePath("config"));

    const ProgramRun inpaint = run_program({"--inpaint-worker"}, R"({"command": "close"})" "\n", environment);
    EXPECT_EQ(inpaint.exit_code, 0) << inpaint.error_output.toStdString();
    ASSERT_FALSE(inpaint.events.isEmpty());
    EXPECT_EQ(inpaint.events[0].value("event").toString(), "ready");

    // The code is 1 because the job fails, as it does with a display; the "error" event shows that
    // the worker got as far as answering.
    const ProgramRun retouch = run_program({"--retouch-worker", home.filePath("job.json")}, {}, environment);
    EXPECT_EQ(retouch.exit_code, 1) << retouch.error_output.toStdString();
    ASSERT_EQ(retouch.events.size(), 1);
    EXPECT_EQ(retouch.events[0].value("event").toString(), "error");

    const ProgramRun idle = run_program({"--retouch-worker"}, {}, environment);
    EXPECT_EQ(idle.exit_code, 1) << idle.error_output.toStdString();

    EXPECT_FALSE(QFileInfo::exists(home.filePath("state/Vornelix")));
    EXPECT_FALSE(QFileInfo::exists(home.filePath("config/tsmaro")));
}

// A flag after a path (a file named like the flag, or one a file manager passed on) starts the
// interface, never a worker: with no display to reach, that launch fails before any event.
TEST(WorkerModes, AWorkerFlagCountsOnlyAsTheFirstArgument)
{
    QTemporaryDir home;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.remove("DISPLAY");
    environment.remove("WAYLAND_DISPLAY");
    environment.insert("QT_QPA_PLATFORM", "xcb");
    environment.insert("HOME", home.path());
    environment.insert("XDG_STATE_HOME", home.filePath("state"));
    environment.insert("XDG_CONFIG_HOME", home.filePath("config"));
    environment.insert("XDG_RUNTIME_DIR", home.path());
    // The flag stands after a file name, after "--" and after another option; none of these may
    // select a worker.
    for (const QStringList& arguments : QList<QStringList> {{"photo.jpg", "--inpaint-worker"},
             {"--", "--inpaint-worker"}, {"--verbose", "--retouch-worker", "--stdin"}}) {
        const ProgramRun run = run_program(arguments, R"({"command": "close"})" "\n", environment);
        // Any non-zero code will do, including the -1 for death by a signal, which is how Qt's
        // abort ends a process when no platform plugin can be loaded.
        EXPECT_NE(run.exit_code, 0) << arguments.join(' ').toStdString();
        EXPECT_TRUE(run.events.isEmpty()) << arguments.join(' ').toStdString();
    }
}

// Another process of the same user cannot read the program through /proc. Both run as this user
// without capabilities, which would let a privileged reader in anyway; a plain program started the
// same way stays readable, so the refusal is the program's own doing.
TEST(WorkerModes, TheProgramCannotBeOpenedThroughProc)
{
    if (QStandardPaths::findExecutable("setpriv").isEmpty())
        GTEST_SKIP() << "needs setpriv to drop capabilities";
    // Emptying the bounding set as well keeps a test run as root from regaining capabilities when
    // setpriv executes the command.
    const QStringList without_capabilities {"--bounding-set=-all", "--inh-caps=-all"};
    // Linux guards /proc/<pid>/environ with a ptrace access check, so having the same user is not
    // always enough. Readable means that cat succeeded and printed something; an empty answer
    // counts as refused.
    const auto environment_readable = [&](qint64 pid) {
        QProcess reader;
        reader.start("setpriv", without_capabilities + QStringList {"cat", QString("/proc/%1/environ").arg(pid)});
        EXPECT_TRUE(reader.waitForFinished(60000));
        return reader.exitCode() == 0 && !reader.readAllStandardOutput().isEmpty();
    };
    QProcess plain;
    // The control process. It ends by itself after 30 seconds should the test stop early, and is
    // killed below otherwise.
    plain.start("setpriv", without_capabilities + QStringList {"sleep", "30"});
    ASSERT_TRUE(plain.waitForStarted(60000));
    QProcess program;
    program.start("setpriv", without_capabilities + QStringList {tsm::test::build_dir() + "/tsmaro", "--inpaint-worker"});
    ASSERT_TRUE(program.waitForStarted(60000));
    ASSERT_TRUE(program.waitForReadyRead(60000)); // its "ready" event: setpriv has become the program
    EXPECT_TRUE(environment_readable(plain.processId()));
    EXPECT_FALSE(environment_readable(program.processId()));
    // End of input lets the worker finish on its own, whereas the sleeping control process has to
    // be killed.
    program.closeWriteChannel();
    EXPECT_TRUE(program.waitForFinished(60000));
    plain.kill();
    plain.waitForFinished(60000);
}

TEST(WorkerModes, MetadataSmokeTestRunsFirst)
{
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    // The variable alone triggers the check: the arguments ask for the inpaint worker, yet no
    // "ready" event appears, so the check runs and ends the process before the role starts.
    environment.insert("ZARVO_METADATA_SMOKE_PATH", "/no/such/photo.CR3");
    const ProgramRun run = run_program({"--inpaint-worker"}, {}, environment);
    EXPECT_EQ(run.exit_code, 1);
    EXPECT_TRUE(run.events.isEmpty());
    EXPECT_TRUE(run.error_output.contains("/no/such/photo.CR3"));
}

} // namespace
