// A pool worker parses hostile files, so the main process must survive whatever a worker that was
// taken over sends, and the worker itself must hold no rights worth taking.
#include "shell/pool_channel.h"
#include "shell/pool_worker_process.h"
#include "shell/process_pool.h"

#include <QDir>
#include <QFile>
#include <QImage>
#include <QTemporaryDir>
#include <QVariantMap>

#include <cerrno>
#include <climits>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/ptrace.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <thread>
#include <unistd.h>

extern char** environ;

using namespace std::chrono_literals;
using tsm::detail::ValueTag;

namespace {

// ---- crafted replies, written by a worker as a decoder taken over could write them ----

class Wire {
public:
    // Appends the value's bytes in the machine's own order and without padding, so the width of
    // the type passed in is the width on the wire. Callers cast to a fixed-size type for that
    // reason.
    template <class T> Wire& put(T value)
    {
        bytes.append(reinterpret_cast<const char*>(&value), sizeof value);
        return *this;
    }
    Wire& tag(ValueTag value) { return put(quint8(value)); }
    Wire& text(const QByteArray& utf8)
    {
        put(quint32(utf8.size()));
        bytes.append(utf8);
        return *this;
    }
    QByteArray bytes;
};

// A value reply's frame: length, magic, type, empty name and detail, blob sizes, then the value.
QByteArray reply(const QList<qint64>& blob_sizes, const QByteArray& value)
{
    Wire header;
    header.put(tsm::detail::MESSAGE_MAGIC).put(quint8(tsm::detail::PoolMessage::Value)).text({}).text({});
    header.put(quint32(blob_sizes.size()));
    for (const qint64 size : blob_sizes)
        header.put(size);
    header.bytes.append(value);
    // The length in front counts everything after itself. Replies built here are therefore well
    // framed, and only the sizes or the value inside them are wrong.
    return Wire().put(quint32(header.bytes.size())).bytes + header.bytes;
}

QByteArray blob_value(quint32 index)
{
    // A blob in the value is just an index into the list of sizes; its contents are expected in
    // the shared region, not in the message.
    return Wire().tag(ValueTag::Blob).put(index).bytes;
}

void send_raw(const QByteArray& bytes)
{
    const char* data = bytes.constData();
    qint64 left = bytes.size();
    // A write may take only part of the bytes, so it goes on from where it stopped. On an error
    // the rest is dropped.
    while (left > 0) {
        const ssize_t n = ::write(tsm::detail::WORKER_RESPONSE_FD, data, size_t(left));
        if (n <= 0)
            return;
        data += n;
        left -= n;
    }
}

// Writes the crafted reply named by args, then waits to be killed: the regular reply never comes.
QVariant crafted_reply(const QVariant& args)
{
    // If resizing this region fails, the task returns an empty value, which travels as a regular
    // reply. The test expects an exception, so it then fails instead of passing without having
    // tried the case.
    const int region = tsm::detail::WORKER_RESPONSE_REGION_FD;
    const QString name = args.toString();
    constexpr qint64 four_mib = 4 << 20;
    if (name == "shrunk region") {
        // Declares a frame the region held a moment ago, then takes the region away.
        if (ftruncate(region, four_mib) != 0 || ftruncate(region, 0) != 0)
            return {};
        // The header promises 4 MiB while the region is already empty. Touching a mapping beyond
        // the end of its file raises SIGBUS, which would end the reading process.
        send_raw(reply({ four_mib }, blob_value(0)));
    } else if (name == "oversized blob") {
        if (ftruncate(region, qint64(1) << 40) != 0) // a sparse TiB, cheap to declare
            return {};
        // The region really has the declared length, so comparing the two shows no mismatch; it
        // takes an upper limit to refuse this.
        send_raw(reply({ qint64(1) << 40 }, blob_value(0)));
    } else if (name == "negative blob") {
        send_raw(reply({ -64 }, blob_value(0)));
    } else if (name == "overflowing sum") {
        // The last size is already the largest qint64, so adding it to the first two overflows. A
        // limit checked only on the finished sum could see a wrapped, small number.
        const qint64 each = tsm::detail::MAX_BLOB_BYTES;
        send_raw(reply({ each, each, LLONG_MAX }, blob_value(0)));
    } else if (name == "unexpected value type") {
        send_raw(reply({}, Wire().put(quint8(0x7f)).put(quint32(0)).bytes));
    } else if (name == "oversized header") {
        // Declares a 64 MiB header and sends none of it. The length alone must be enough for a
        // refusal, or the reader would wait for bytes that do not come.
        send_raw(Wire().put(quint32(64u << 20)).bytes);
    } else if (name == "index out of range") {
        if (ftruncate(region, 128 * 1024) != 0)
            return {};
        // The region has room for the 70,000 bytes declared, so the sizes agree. The fault is the
        // index: with one blob only 0 exists.
        send_raw(reply({ 70'000 }, blob_value(3)));
    } else if (name == "count beyond the bytes") {
        // The list claims almost 2^32 elements and is followed by a single one. Reserving memory
        // by the claimed count would fail long before the elements run out.
        send_raw(reply({}, Wire().tag(ValueTag::List).put(quint32(0xfffffff0u)).tag(ValueTag::Null).bytes));
    } else if (name == "nesting without end") {
        Wire nested;
        // Each level costs only a tag and a count, so 100,000 of them make a small message, yet a
        // recursive reader without a depth limit would use up its stack.
        for (int i = 0; i < 100'000; ++i)
            nested.tag(ValueTag::List).put(quint32(1));
        send_raw(reply({}, nested.tag(ValueTag::Null).bytes));
    } else if (name == "text past the end") {
        send_raw(reply({}, Wire().tag(ValueTag::String).put(quint32(1u << 30)).bytes));
    } else if (name == "wrong magic") {
        // The length of 8 matches the two words that follow, leaving the magic as the reason for
        // refusal.
        send_raw(Wire().put(quint32(8)).put(quint32(0xdeadbeef)).put(quint32(0)).bytes);
    }
    // Staying alive matters: if the worker exited here, its death alone would fail the task and
    // the handling of the reply would go untested.
    pause();
    return {};
}

QVariant echo(const QVariant& args)
{
    return args;
}

QVariant own_pid(const QVariant& args)
{
    if (args.toInt() > 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(args.toInt()));
    // Runs in the worker, so the caller learns which process served the task. Without an argument
    // there is no delay.
    return qint64(getpid());
}

QVariant image_result(const QVariant&)
{
    QImage image(4, 4, QImage::Format_RGB32);
    image.fill(Qt::red);
    return image;
}

// ---- what a worker taken over would try ----

bool refused(int result)
{
    return result < 0;
}

// Tries one forbidden action after another and records true for those that succeed. The order
// counts: the file is read and opened before the attempts to delete and rename it, which would
// take it away if they worked.
QVariant sandbox_probe(const QVariant& args)
{
    const QVariantMap paths = args.toMap();
    const QByteArray existing = QFile::encodeName(paths.value("existing").toString());
    const QByteArray folder = QFile::encodeName(paths.value("folder").toString());
    QVariantMap outcome;

    const int readable = ::open(existing.constData(), O_RDONLY | O_CLOEXEC);
    outcome["reads a file"] = readable >= 0;
    if (readable >= 0)
        ::close(readable);

    const int created = ::open((folder + "/new.txt").constData(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    outcome["creates a file"] = !refused(created);
    const int rewritten = ::open(existing.constData(), O_RDWR | O_CLOEXEC);
    outcome["opens a file for writing"] = !refused(rewritten);
    outcome["deletes a file"] = !refused(::unlink(existing.constData()));
    outcome["renames a file"] = !refused(::rename(existing.constData(), (folder + "/moved.txt").constData()));
    outcome["makes a folder"] = !refused(::mkdir((folder + "/made").constData(), 0700));
    outcome["changes permissions"] = !refused(::chmod(existing.constData(), 0777));

    outcome["opens a network socket"] = !refused(::socket(AF_INET, SOCK_STREAM, 0));
    outcome["opens a local socket"] = !refused(::socket(AF_UNIX, SOCK_STREAM, 0));

    pid_t child = 0;
    char* argv[] = { const_cast<char*>("true"), nullptr };
    // posix_spawn returns 0 or an error number, not a negative value, so it is compared directly
    // instead of going through refused().
    outcome["starts a program"] = posix_spawn(&child, "/bin/true", nullptr, nullptr, argv, environ) == 0;

    const pid_t parent = getppid();
    outcome["traces its parent"] = !refused(int(ptrace(PTRACE_ATTACH, parent, nullptr, nullptr)));
    char byte = 0;
    iovec local { &byte, 1 };
    iovec remote { reinterpret_cast<void*>(&outcome), 1 };
    outcome["reads its parent's memory"] = !refused(int(process_vm_readv(parent, &local, 1, &remote, 1, 0)));

    // Both flags are turned round so that false is the wanted answer, as for the attempts above. A
    // process that is not dumpable cannot be attached to by an ordinary process of the same user.
    outcome["can be opened through /proc"] = prctl(PR_GET_DUMPABLE, 0, 0, 0, 0) != 0;
    outcome["may gain privileges"] = prctl(PR_GET_NO_NEW_PRIVS, 0, 0, 0, 0) != 1;
    return outcome;
}

// Registration happens during static initialisation, before any test runs. The chain stops at the
// first failure, so true means that all five names were accepted.
const bool registered = tsm::register_pool_task("channel.crafted_reply", &crafted_reply)
    && tsm::register_pool_task("channel.echo", &echo) && tsm::register_pool_task("channel.pid", &own_pid)
    && tsm::register_pool_task("channel.image_result", &image_result)
    && tsm::register_pool_task("channel.sandbox_probe", &sandbox_probe);

} // namespace

TEST(PoolChannel, CraftedRepliesFailTheirTaskAndANewWorkerTakesTheNext)
{
    ASSERT_TRUE(registered);
    const QStringList cases { "shrunk region", "oversized blob", "negative blob", "overflowing sum",
        "unexpected value type", "oversized header", "index out of range", "count beyond the bytes",
        "nesting without end", "text past the end", "wrong magic" };
    const QByteArray frame(6 << 20, '\x5a');
    // With a single worker, the process ids asked for before and after a case belong to the worker
    // that was attacked and to its replacement.
    tsm::ProcessPool pool(1, "crafted");
    for (const QString& name : cases) {
        SCOPED_TRACE(name.toStdString());
        // A large reply first, so the parent has read a big region of this worker before.
        ASSERT_EQ(pool.submit("channel.echo", frame).result().toByteArray(), frame);
        const qint64 before = pool.submit("channel.pid").result().toLongLong();
        auto crafted = pool.submit("channel.crafted_reply", name);
        // The bounded wait turns a parent stuck on a bad reply into a test failure instead of a
        // hang.
        ASSERT_TRUE(crafted.wait_for(20s));
        EXPECT_THROW(crafted.result(), tsm::WorkerDiedError);
        const qint64 after = pool.submit("channel.pid").result().toLongLong();
        EXPECT_NE(after, before);
        EXPECT_GT(after, 0);
    }
}

TEST(PoolChannel, OnlyPlainValuesCross)
{
    tsm::ProcessPool pool(1, "plain");
    QImage image(2, 2, QImage::Format_RGB32);
    // The image is refused in both directions, first as an argument and then as a result.
    EXPECT_THROW(pool.submit("channel.echo", image).result(), tsm::PoolTaskError);
    EXPECT_THROW(pool.submit("channel.image_result").result(), tsm::PoolTaskError);
    // The worker stays: refusing a value is not a broken channel.
    const QVariantMap plain { { "list", QStringList { "a", "б" } }, { "count", 7u },
        { "big", qint64(1) << 40 }, { "hash", QVariantHash { { "x", 0.5 } } }, { "none", QVariant() } };
    const QVariant back = pool.submit("channel.echo", plain).result();
    EXPECT_EQ(back, QVariant(plain));
    // The exact list type survives the crossing; it does not come back as a list of QVariant.
    EXPECT_EQ(back.toMap().value("list").typeId(), QMetaType::QStringList);
    EXPECT_EQ(pool.worker_pids().size(), 1);
}

TEST(PoolChannel, AHungTaskHasItsWorkerKilledAndFailsAlone)
{
    // The limit also covers the start of a fresh worker, which takes seconds on a busy machine.
    tsm::ProcessPool pool(1, "hung", tsm::PoolOptions { 5s, false });
    EXPECT_GT(pool.submit("channel.pid", 1000).result().toLongLong(), 0); // under the limit
    const auto start = std::chrono::steady_clock::now();
    // The task would sleep for 60 seconds against a limit of 5, so a result within 50 can only
    // come from the limit.
    auto hung = pool.submit("channel.pid", 60'000);
    ASSERT_TRUE(hung.wait_for(50s));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 50s); // killed, not finished
    try {
        hung.result();
        ADD_FAILURE() << "a hung task returned";
    } catch (const tsm::WorkerDiedError& error) {
        // The same exception type also reports bad replies, so the text is what shows that the
        // time limit was the cause.
        EXPECT_TRUE(QString::fromUtf8(error.what()).contains("time limit")) << error.what();
    }
    EXPECT_GT(pool.submit("channel.pid").result().toLongLong(), 0);
}

TEST(PoolChannel, AWorkerCannotWriteConnectStartOrTrace)
{
    QTemporaryDir folder;
    const QString existing = folder.filePath("photo.txt");
    QFile file(existing);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write("kept");
    file.close();

    tsm::ProcessPool pool(1, "sandbox", tsm::FILE_PARSING_POOL);
    const QVariantMap outcome
        = pool.submit("channel.sandbox_probe", QVariantMap { { "existing", existing }, { "folder", folder.path() } })
              .result()
              .toMap();
    // This is the control: if the path were wrong or the probe had not run, the refusals below
    // would prove nothing.
    EXPECT_TRUE(outcome.value("reads a file").toBool());
    for (auto it = outcome.cbegin(); it != outcome.cend(); ++it) {
        if (it.key() != "reads a file") {
            EXPECT_FALSE(it.value().toBool()) << it.key().toStdString();
        }
    }
    // Nothing changed on disk.
    EXPECT_TRUE(QFile::exists(existing));
    // A new file, a moved file or a made folder would each appear as another name in this list.
    EXPECT_EQ(QDir(folder.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot), QStringList { "photo.txt" });
    // The file starts without execute rights, so this bit would be set only if the probe's change
    // to 0777 had worked.
    EXPECT_EQ(QFile(existing).permissions() & QFileDevice::ExeOther, 0);
}
