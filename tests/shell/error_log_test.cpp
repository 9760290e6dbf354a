/*
 * Checks the error log at two levels: appending to a file with a size limit and one earlier
 * generation, and copying everything this process reports as an error into such a file. The first
 * group passes its own paths and needs no installed logging. The second installs the copying once
 * for its whole suite, because that changes the process, and empties the log before each case.
 * From then on stream output, Qt messages and exception reports meet in one file, which the cases
 * read back right after writing.
 */
#include "shell/error_log.h"
#include "shell/executor.h"
#include "tests/support/fixtures.h"

#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QThread>
#include <gtest/gtest.h>
#include <iostream>
#include <stdexcept>
#include <thread>
#include <fcntl.h>
#include <unistd.h>

namespace {

// A file that cannot be opened gives the same empty result as an empty one, so the callers compare
// with text that is not empty.
QByteArray read_all(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

class Rotation : public testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(dir.isValid());
        // Nothing creates nested/folder here, so the first append has to make the missing folders
        // itself.
        log = dir.filePath("nested/folder/errors.log");
        previous = dir.filePath("nested/folder/errors.previous.log");
    }

    QTemporaryDir dir;
    QString log;
    QString previous;
};

TEST_F(Rotation, WriteReachingTheLimitExactlyStays)
{
    // The limit itself is still allowed: MAX_LOG_SIZE - 10 and 10 more bytes give exactly
    // MAX_LOG_SIZE, and nothing moves.
    tsm::append_to_error_log(log, QByteArray(tsm::MAX_LOG_SIZE - 10, 'a'));
    tsm::append_to_error_log(log, QByteArray(10, 'b'));
    EXPECT_EQ(QFileInfo(log).size(), tsm::MAX_LOG_SIZE);
    EXPECT_FALSE(QFileInfo::exists(previous));
}

TEST_F(Rotation, WritePastTheLimitMovesTheLogAside)
{
    tsm::test::write_file(previous, "older generation");
    tsm::append_to_error_log(log, QByteArray(tsm::MAX_LOG_SIZE - 10, 'a'));
    // Eleven bytes in UTF-8: the limit counts bytes, not characters.
    tsm::append_to_error_log(log, QStringLiteral("ошибка!!!!").left(6).toUtf8() + "!");
    // Ten bytes were left. The text is six Cyrillic letters of two bytes and an exclamation mark:
    // its 7 characters would have fitted, its 13 bytes do not, so it starts a new log.
    EXPECT_EQ(read_all(log), QStringLiteral("ошибка!").toUtf8());
    // The size also shows that the older generation was replaced and not added to.
    EXPECT_EQ(QFileInfo(previous).size(), tsm::MAX_LOG_SIZE - 10);
}

TEST_F(Rotation, OversizedFirstWriteIsKeptWhole)
{
    // There is no log to move aside yet, so a single write over the limit is neither cut nor
    // rotated. The next write, even of one byte, then moves it away.
    const QByteArray big(tsm::MAX_LOG_SIZE + 5, 'x');
    tsm::append_to_error_log(log, big);
    EXPECT_EQ(QFileInfo(log).size(), big.size());
    EXPECT_FALSE(QFileInfo::exists(previous));
    tsm::append_to_error_log(log, "y");
    EXPECT_EQ(read_all(log), "y");
}

TEST_F(Rotation, UnwritableFolderLosesTextSilently)
{
    // A plain file stands where the folder should be, so the folder cannot be made even by a user
    // whom permissions would not stop. The append must return without throwing.
    tsm::test::write_file(dir.filePath("blocker"), "file");
    tsm::append_to_error_log(dir.filePath("blocker/errors.log"), "lost");
    EXPECT_FALSE(QFileInfo::exists(dir.filePath("blocker/errors.log")));
}

// The copying stream in this process: the log lives under a temporary XDG_STATE_HOME.
class CopiedErrorStream : public testing::Test {
protected:
    static void SetUpTestSuite()
    {
        state = new QTemporaryDir();
        // Set before the logging is installed, so that the log is placed under the temporary
        // folder from the start.
        qputenv("XDG_STATE_HOME", state->path().toUtf8());
        tsm::install_error_logging();
        tsm::install_error_logging(); // a second call changes nothing
    }
    static void TearDownTestSuite() { delete state; }
    // The log is shared by the suite. Emptying it lets each case compare from the first byte.
    void SetUp() override { tsm::clear_error_log(); }

    static inline QTemporaryDir* state = nullptr;
};

TEST_F(CopiedErrorStream, StreamAndQtMessagesReachTheLog)
{
    EXPECT_EQ(tsm::error_log_path(), state->path() + "/Vornelix/Tsmaro/errors.log");
    std::cerr << "plain " << 42 << '\n';
    qWarning("через Qt");
    const QString text = tsm::read_error_log();
    EXPECT_TRUE(text.startsWith("plain 42\n")) << text.toStdString();
    EXPECT_TRUE(text.contains("через Qt\n")) << text.toStdString();
}

TEST_F(CopiedErrorStream, LogExceptionWritesContextTypeAndMessage)
{
    try {
        throw std::out_of_range("index 7 of 3");
    } catch (...) {
        // The exception has to be taken inside the handler; outside it std::current_exception()
        // returns null.
        tsm::log_exception("Decode failed: /photos/a.CR3", std::current_exception());
    }
    const QString text = tsm::read_error_log();
    EXPECT_TRUE(text.startsWith("Decode failed: /photos/a.CR3\nstd::out_of_range: index 7 of 3\n"))
        << text.toStdString();
}

TEST_F(CopiedErrorStream, BackgroundThreadExceptionIsReportedAndEndsOnlyThatThread)
{
    // An exception that leaves the function of a std::thread ends the whole program. The wrapper
    // has to catch and report it, so that join() returns as usual.
    std::thread worker(tsm::reporting_exceptions([] { throw std::runtime_error("worker broke"); }));
    worker.join();
    QThread* qt_thread = QThread::create(tsm::reporting_exceptions([] { throw 17; }));
    qt_thread->setObjectName("cms-3");
    qt_thread->start();
    ASSERT_TRUE(qt_thread->wait(5000));
    delete qt_thread;
    const QString text = tsm::read_error_log();
    EXPECT_TRUE(text.contains("std::runtime_error: worker broke")) << text.toStdString();
    // The thrown 17 is no std::exception and has no message, so the report can name only its type.
    // The thread is named after the QThread's object name, set before the start.
    EXPECT_TRUE(text.contains("Uncaught exception in thread cms-3:\nint: ")) << text.toStdString();
}

// The application class of the test binary is fixed, so the wrapper is tried on a stand-in base.
struct ThrowingApplication {
    explicit ThrowingApplication(int calls) : calls(calls) {}
    virtual ~ThrowingApplication() = default;
    virtual bool notify(QObject*, QEvent*)
    {
        // Only the call that brings the counter to 1 throws. Starting from 0, the first notify
        // fails, which the wrapper turns into false, and the second returns true.
        if (++calls == 1)
            throw std::logic_error("handler failed");
        return true;
    }
    int calls;
};

TEST_F(CopiedErrorStream, EventHandlerExceptionIsReportedAndDeliveryGoesOn)
{
    tsm::ExceptionReportingApplication<ThrowingApplication> app(0);
    EXPECT_FALSE(app.notify(nullptr, nullptr));
    EXPECT_TRUE(app.notify(nullptr, nullptr));
    EXPECT_TRUE(tsm::read_error_log().contains("std::logic_error: handler failed"));
}

TEST_F(CopiedErrorStream, MoreThanTwoMebibytesOfErrorsRotateTheLog)
{
    // The terminal copy goes nowhere; the log copy is what counts.
    const int saved_stderr = ::dup(2);
    // Descriptor 2 itself is redirected and later restored from its duplicate. Replacing the
    // buffer of std::cerr instead would also cut off the copy to the log.
    const int null_device = ::open("/dev/null", O_WRONLY);
    ::dup2(null_device, 2);
    // The x's and the four bytes of "end\n" fill the log to exactly MAX_LOG_SIZE, which still
    // fits. "next\n" is the first text over the limit and starts the new log.
    std::cerr << std::string(tsm::MAX_LOG_SIZE - 4, 'x') << "end\n" << std::flush;
    std::cerr << "next\n" << std::flush;
    ::dup2(saved_stderr, 2);
    ::close(saved_stderr);
    ::close(null_device);

    const QString previous = state->path() + "/Vornelix/Tsmaro/errors.previous.log";
    EXPECT_EQ(QFileInfo(previous).size(), tsm::MAX_LOG_SIZE);
    EXPECT_EQ(tsm::read_error_log(), "next\n");
}

// A done callback runs on a pool thread; its failure must reach the log like any other report.
TEST_F(CopiedErrorStream, FailingDoneCallbackIsReportedInTheLog)
{
    tsm::Promise<int> promise;
    promise.future().add_done_callback([](const tsm::Future<int>&) { throw std::runtime_error("callback broke"); });
    // set_result runs the callback before it returns and lets none of its exceptions out, so the
    // log can be read without waiting.
    promise.set_result(1);
    const QString text = tsm::read_error_log();
    EXPECT_TRUE(text.startsWith("exception calling callback for future\nstd::runtime_error: callback broke\n"))
        << text.toStdString();
}

TEST_F(CopiedErrorStream, DeletedLogIsCreatedAgain)
{
    std::cerr << "first\n";
    // A stream that kept the old file open would go on writing into the deleted one. Finding
    // "second" under the path shows that the file is opened again.
    QFile::remove(tsm::error_log_path());
    std::cerr << "second\n";
    EXPECT_EQ(tsm::read_error_log(), "second\n");
}

} // namespace
