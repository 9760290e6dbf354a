/*
 * Checks that a second launch hands its target to the running instance over a local socket, and
 * that the socket passes on only well-formed lines. A SingleInstance in this process plays the
 * first launch; the second is a separate peer program, or a raw QLocalSocket where the exact bytes
 * matter. start returns false for the instance that becomes the first, and targets then arrive as
 * target_received signals, which need this process's event loop to run. Further cases cover the
 * check of the peer's user id, a leftover socket file and the folder chosen for the socket and
 * lock.
 */
#include "shell/single_instance.h"
#include "tests/support/fixtures.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QLocalServer>
#include <QLocalSocket>
#include <QProcess>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <gtest/gtest.h>
#include <csignal>
#include <cstring>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

QString peer_program()
{
    return tsm::test::build_dir() + "/tests/single_instance_peer";
}

class SingleInstanceTest : public testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(runtime.isValid());
        // The peer builds the same names from the same folder, passed as its first argument, and
        // that is how the two processes meet. A fresh folder for each case keeps them apart.
        names = tsm::instance_names_in(runtime.path());
    }

    // Runs a second launch in another process and returns its exit code.
    int run_peer(const QStringList& target)
    {
        QProcess peer;
        // An empty target list leaves the second argument out, which the peer turns into a launch
        // without a target.
        peer.start(peer_program(), QStringList{runtime.path()} + target);
        // The peer blocks on its connect while this process must serve the connection.
        QElapsedTimer timer;
        // The 60 s limit keeps a stuck peer from holding the loop forever; the 10 ms waits
        // alternate with serving its connection.
        timer.start();
        while (!peer.waitForFinished(10) && timer.elapsed() < 60000)
            QCoreApplication::processEvents();
        EXPECT_EQ(peer.exitStatus(), QProcess::NormalExit);
        return peer.exitCode();
    }

    QTemporaryDir runtime;
    tsm::InstanceNames names;
};

TEST_F(SingleInstanceTest, SecondProcessHandsItsTargetOverAndExits)
{
    tsm::SingleInstance first(names);
    ASSERT_FALSE(first.start(std::nullopt));
    QSignalSpy received(&first, &tsm::SingleInstance::target_received);

    const QString photo = "/фото/Ärger 01.CR3";
    EXPECT_EQ(run_peer({photo}), 0);
    // The signal may already have come while run_peer processed events, and wait only notices new
    // ones, so the count is looked at first.
    ASSERT_TRUE(received.count() > 0 || received.wait(30000));
    EXPECT_EQ(received.at(0).at(0).toString(), photo);

    EXPECT_EQ(run_peer({}), 0);
    ASSERT_TRUE(received.count() > 1 || received.wait(30000));
    // A launch without a target still sends a signal, with an empty string, so the running
    // instance learns of it.
    EXPECT_EQ(received.at(1).at(0).toString(), QString());
}

TEST_F(SingleInstanceTest, OnlyTheUserMayOpenTheSocket)
{
    tsm::SingleInstance first(names);
    ASSERT_FALSE(first.start(std::nullopt));
    struct stat info {};
    ASSERT_EQ(::stat(names.server_name.toLocal8Bit().constData(), &info), 0);
    EXPECT_TRUE(S_ISSOCK(info.st_mode));
    // The mask 077 covers the group and other bits; none may be set on the socket.
    EXPECT_EQ(info.st_mode & 077, 0u) << std::oct << info.st_mode;
    // The user id in both names keeps instances of different users apart when they share a folder.
    EXPECT_TRUE(QFileInfo(names.server_name).fileName().endsWith(QString("-%1").arg(::getuid())));
    EXPECT_TRUE(QFileInfo(names.lock_path).fileName().contains(QString::number(::getuid())));
}

TEST_F(SingleInstanceTest, LinesAreSplitAtLineFeedsWhateverTheReads)
{
    tsm::SingleInstance first(names);
    ASSERT_FALSE(first.start(std::nullopt));
    QSignalSpy received(&first, &tsm::SingleInstance::target_received);

    QLocalSocket client;
    client.connectToServer(names.server_name);
    ASSERT_TRUE(client.waitForConnected(30000));
    // Two whole lines give two signals, while "/thr" has no line feed yet and must be kept until
    // the next write completes it.
    client.write("/one\n/two\n/thr");
    client.flush();
    // One wait may end after a single signal, so the loop goes on until both are in or a wait
    // times out.
    while (received.count() < 2 && received.wait(30000)) {
    }
    ASSERT_EQ(received.count(), 2);
    // The bytes c3 a9 are é in UTF-8, split here from the "/thr" before them. The literal is
    // broken before "e" because that is a hex digit and would be read as part of the escape. The
    // byte ff is never valid UTF-8 and arrives as U+FFFD.
    client.write(QByteArray("\xc3\xa9" "e\n/\xff"));
    client.flush();
    client.write("\n");
    client.flush();
    while (received.count() < 4 && received.wait(30000)) {
    }
    ASSERT_EQ(received.count(), 4);
    EXPECT_EQ(received.at(0).at(0).toString(), "/one");
    EXPECT_EQ(received.at(1).at(0).toString(), "/two");
    EXPECT_EQ(received.at(2).at(0).toString(), "/thrée");
    EXPECT_EQ(received.at(3).at(0).toString(), QString("/") + QChar(0xfffd));

    client.write("/unterminated");
    client.flush();
    client.disconnectFromServer();
    // Text without its line feed is dropped when the client leaves, since it may be a path cut
    // short.
    EXPECT_FALSE(received.wait(300));
}

// Whatever else reaches the socket is no launch of this program: a relative name is dropped, and
// a line longer than any path ends its connection; launches go on working.
TEST_F(SingleInstanceTest, OnlyAbsolutePathsOfBoundedLengthArrive)
{
    tsm::SingleInstance first(names);
    ASSERT_FALSE(first.start(std::nullopt));
    QSignalSpy received(&first, &tsm::SingleInstance::target_received);

    QLocalSocket client;
    client.connectToServer(names.server_name);
    ASSERT_TRUE(client.waitForConnected(30000));
    client.write("photo.jpg\n../../etc/passwd\nsmb://host/share\n/kept\n");
    client.flush();
    ASSERT_TRUE(received.count() > 0 || received.wait(30000));
    // The three names without a leading slash were written before /kept, so a quiet wait after it
    // shows they were dropped, not late.
    EXPECT_FALSE(received.wait(300));
    ASSERT_EQ(received.count(), 1);
    EXPECT_EQ(received.at(0).at(0).toString(), "/kept");

    QLocalSocket flood;
    flood.connectToServer(names.server_name);
    ASSERT_TRUE(flood.waitForConnected(30000));
    // The slash and the filler make a line of MAX_TARGET_LINE_BYTES + 11 bytes. "/after" would be
    // valid by itself, but must not arrive, because the connection ends at the long line.
    flood.write("/" + QByteArray(tsm::MAX_TARGET_LINE_BYTES + 10, 'a') + "\n/after\n");
    flood.flush();
    QElapsedTimer timer;
    timer.start();
    // The server lives in this same process, so its events must be processed for it to read the
    // flood and hang up; waiting on the client socket alone would not drive it.
    while (flood.state() != QLocalSocket::UnconnectedState && timer.elapsed() < 30000) {
        QCoreApplication::processEvents();
        flood.waitForDisconnected(10);
    }
    EXPECT_EQ(flood.state(), QLocalSocket::UnconnectedState);
    EXPECT_FALSE(received.wait(300));
    EXPECT_EQ(received.count(), 1);

    // Only the flooding connection is ended; the instance still listens and serves a new launch.
    EXPECT_EQ(run_peer({"/next"}), 0);
    ASSERT_TRUE(received.count() > 1 || received.wait(30000));
    EXPECT_EQ(received.at(1).at(0).toString(), "/next");
}

// The uid the kernel records for the connecting process decides, not what it claims.
TEST(SingleInstancePeer, OnlyAPeerOfTheSameUserIsAccepted)
{
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    // Both ends of a socket pair carry the credentials of the process that made them, so this is
    // the accepted case.
    EXPECT_TRUE(tsm::SingleInstance::peer_is_same_user(pair[0]));
    ::close(pair[0]);
    ::close(pair[1]);
    // When no user id can be read from the descriptor, the answer must be a refusal.
    EXPECT_FALSE(tsm::SingleInstance::peer_is_same_user(-1));

    if (::getuid() != 0)
        GTEST_SKIP() << "connecting as another user needs root";
    QTemporaryDir folder;
    // The folder and, below, the socket are opened to everyone so that file permissions do not
    // stop the child's connect; only the user id can then decide.
    ASSERT_EQ(::chmod(folder.path().toLocal8Bit().constData(), 0777), 0);
    sockaddr_un address {};
    address.sun_family = AF_UNIX;
    const QByteArray path = folder.filePath("s").toLocal8Bit();
    std::strncpy(address.sun_path, path.constData(), sizeof address.sun_path - 1);
    const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::chmod(path.constData(), 0777), 0);
    ASSERT_EQ(::listen(listener, 1), 0);
    const pid_t child = ::fork();
    if (child == 0) {
        // The group ids go first: once the process has given up user id 0, it may no longer change
        // them. The child leaves through _exit so that it does not run the test program's cleanup
        // a second time.
        if (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0)
            ::_exit(2);
        const int client = ::socket(AF_UNIX, SOCK_STREAM, 0);
        if (::connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
            ::_exit(3);
        ::pause();
        ::_exit(0);
    }
    // accept blocks until the child has connected; the child then pauses with the connection open
    // until it is killed below.
    const int accepted = ::accept(listener, nullptr, nullptr);
    ASSERT_GE(accepted, 0);
    EXPECT_FALSE(tsm::SingleInstance::peer_is_same_user(accepted));
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    ::close(accepted);
    ::close(listener);
}

TEST_F(SingleInstanceTest, LeftoverSocketOfACrashedInstanceIsReplaced)
{
    // A file nobody listens on, as a killed instance leaves its socket.
    tsm::test::write_file(names.server_name, "");
    tsm::SingleInstance first(names);
    EXPECT_FALSE(first.start(std::nullopt));
    // A successful handover proves that the new instance really listens under the name the stale
    // file held.
    EXPECT_EQ(run_peer({"/x"}), 0);
}

TEST_F(SingleInstanceTest, PeerBecomesFirstWhenNobodyRuns)
{
    // No instance in this process has to serve the peer here, so a plain blocking wait is enough.
    QProcess peer;
    peer.start(peer_program(), {runtime.path()});
    ASSERT_TRUE(peer.waitForFinished(60000));
    EXPECT_EQ(peer.exitCode(), 3);
    EXPECT_EQ(peer.readAllStandardOutput().trimmed(), "first");
}

TEST(SingleInstanceNames, PrivateRuntimeFolder)
{
    const QByteArray saved = qgetenv("XDG_RUNTIME_DIR");
    QTemporaryDir open_folder;
    QFile::setPermissions(open_folder.path(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner
                                                  | QFile::ReadOther | QFile::WriteOther | QFile::ExeOther);
    qputenv("XDG_RUNTIME_DIR", open_folder.path().toUtf8());
    const auto fallback = tsm::per_user_instance_names();
    ASSERT_TRUE(fallback.has_value());
    const QString folder = QFileInfo(fallback->server_name).path();
    EXPECT_NE(folder, open_folder.path()); // a folder others may write to is not used
    struct stat info {};
    // lstat does not follow links, so a link standing in for the folder would show its own mode
    // and fail the check for 0700.
    ASSERT_EQ(::lstat(folder.toLocal8Bit().constData(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);

    QTemporaryDir private_folder;
    QFile::setPermissions(private_folder.path(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    qputenv("XDG_RUNTIME_DIR", private_folder.path().toUtf8());
    const auto names = tsm::per_user_instance_names();
    ASSERT_TRUE(names.has_value());
    // A folder only the user can enter is used directly, without the fallback.
    EXPECT_EQ(QFileInfo(names->lock_path).path(), private_folder.path());
    if (saved.isNull())
        qunsetenv("XDG_RUNTIME_DIR");
    else
        qputenv("XDG_RUNTIME_DIR", saved);
}

} // namespace
