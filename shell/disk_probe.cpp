#include "shell/disk_probe.h"

#include "shell/executor.h"

#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>
#include <QPointer>
#include <QSet>
#include <QTimer>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tsm {

namespace {

using Clock = std::chrono::steady_clock;

struct Question {
    QPointer<QObject> context;
    std::function<QVariant()> ask;
    std::function<void(const QVariant&)> answer;
};

// Never destroyed: detached threads may still hold it while the program exits.
struct ProbeQueue {
    std::mutex mutex;
    std::condition_variable ready;
    // Wakes the overseer, which replaces threads that hang while questions wait.
    std::condition_variable waiting;
    std::deque<Question> questions;
    // When each thread's current question started; empty while it waits for one.
    std::vector<std::optional<Clock::time_point>> asked_since;
    int idle = 0;
    bool overseer = false;
};

ProbeQueue& queue()
{
    static ProbeQueue* shared = new ProbeQueue();
    return *shared;
}

int threads(const ProbeQueue& shared)
{
    return int(shared.asked_since.size());
}

// Questions that no waiting thread will take.
qsizetype unserved(const ProbeQueue& shared)
{
    return std::max<qsizetype>(0, qsizetype(shared.questions.size()) - shared.idle);
}

void answer_on_gui_thread(Question question, QVariant value)
{
    QCoreApplication* app = QCoreApplication::instance();
    if (!app)
        return;
    QMetaObject::invokeMethod(
        app,
        [question = std::move(question), value = std::move(value)] {
            if (question.context)
                question.answer(value);
        },
        Qt::QueuedConnection);
}

void staff_and_watch(ProbeQueue& shared);

void serve(ProbeQueue& shared, std::size_t slot)
{
    set_current_thread_name(QStringLiteral("disk-probe"));
    for (;;) {
        Question question;
        {
            std::unique_lock lock(shared.mutex);
            shared.asked_since[slot].reset();
            ++shared.idle;
            shared.ready.wait(lock, [&shared] { return !shared.questions.empty(); });
            --shared.idle;
            question = std::move(shared.questions.front());
            shared.questions.pop_front();
            shared.asked_since[slot] = Clock::now();
            // This one may hang too: the overseer times it for those behind it.
            if (!shared.questions.empty())
                staff_and_watch(shared);
        }
        QVariant value;
        try {
            value = question.ask();
        } catch (...) {
            // An unanswerable question is answered with nothing.
        }
        answer_on_gui_thread(std::move(question), std::move(value));
    }
}

// Starts threads for the questions no thread will take, as long as fewer than
// DISK_PROBE_THREADS are either waiting or on a question that has not stalled yet. True when
// questions are still left without a thread.
bool staff(ProbeQueue& shared, Clock::time_point now)
{
    int lively = 0;
    for (const std::optional<Clock::time_point>& since : shared.asked_since)
        if (!since || now - *since < DISK_PROBE_STALL)
            ++lively;
    for (qsizetype left = unserved(shared); left > 0; --left) {
        if (lively >= DISK_PROBE_THREADS || threads(shared) >= DISK_PROBE_THREAD_LIMIT)
            return true;
        const std::size_t slot = shared.asked_since.size();
        shared.asked_since.emplace_back();
        ++lively;
        std::thread([&shared, slot] { serve(shared, slot); }).detach();
    }
    return false;
}

// When the first question still running will count as stalled.
std::optional<Clock::time_point> next_stall(const ProbeQueue& shared, Clock::time_point now)
{
    std::optional<Clock::time_point> next;
    for (const std::optional<Clock::time_point>& since : shared.asked_since)
        if (since && now - *since < DISK_PROBE_STALL && (!next || *since + DISK_PROBE_STALL < *next))
            next = *since + DISK_PROBE_STALL;
    return next;
}

// While questions wait with no thread for them, wakes when a busy thread's question stalls and
// starts a thread in its place.
void oversee(ProbeQueue& shared)
{
    set_current_thread_name(QStringLiteral("disk-probe-watch"));
    std::unique_lock lock(shared.mutex);
    for (;;) {
        const Clock::time_point now = Clock::now();
        const std::optional<Clock::time_point> recheck
            = staff(shared, now) ? next_stall(shared, now) : std::nullopt;
        if (recheck)
            shared.waiting.wait_until(lock, *recheck);
        else
            shared.waiting.wait(lock);
    }
}

// Under the lock: staffs the queue, and has the overseer watch what is left.
void staff_and_watch(ProbeQueue& shared)
{
    if (!staff(shared, Clock::now()))
        return;
    if (!std::exchange(shared.overseer, true))
        std::thread([&shared] { oversee(shared); }).detach();
    shared.waiting.notify_one();
}

} // namespace

void probe_disk(QObject* context, std::function<QVariant()> question, std::function<void(const QVariant&)> answer)
{
    ProbeQueue& shared = queue();
    std::lock_guard lock(shared.mutex);
    shared.questions.push_back({ QPointer<QObject>(context), std::move(question), std::move(answer) });
    staff_and_watch(shared);
    shared.ready.notify_one();
}

int disk_probe_threads()
{
    ProbeQueue& shared = queue();
    std::lock_guard lock(shared.mutex);
    return threads(shared);
}

void probe_file_readable(QObject* context, const QString& path, std::function<void(bool readable)> answer)
{
    probe_disk(
        context,
        [path] {
            QFile file(path);
            // A card reader may answer the open and stall on the first read.
            char byte;
            return QVariant(file.open(QIODevice::ReadOnly) && file.read(&byte, 1) >= 0);
        },
        [answer = std::move(answer)](const QVariant& readable) { answer(readable.toBool()); });
}

OpenFile::OpenFile(QString path, int descriptor)
    : path_(std::move(path))
    , descriptor_(descriptor)
{
}

OpenFile::OpenFile(QString path, QByteArray contents)
    : path_(std::move(path))
    , contents_(std::move(contents))
{
}

OpenFile::~OpenFile()
{
    if (descriptor_ < 0)
        return;
    const int descriptor = descriptor_;
    probe_disk(
        nullptr,
        [descriptor] {
            ::close(descriptor);
            return QVariant();
        },
        [](const QVariant&) {});
}

QUrl OpenFile::url() const
{
    return QUrl(QStringLiteral("fd://%1.open").arg(descriptor_));
}

namespace {

// The whole file from its start, or nothing when it is longer than `limit` or a read fails.
std::optional<QByteArray> read_whole(int descriptor, qint64 limit)
{
    QByteArray contents;
    char chunk[65536];
    for (;;) {
        const ssize_t got = ::read(descriptor, chunk, sizeof chunk);
        if (got < 0)
            return std::nullopt;
        if (got == 0)
            return contents;
        if (contents.size() + got > limit)
            return std::nullopt;
        contents.append(chunk, got);
    }
}

} // namespace

void open_file_off_thread(QObject* context, const QString& path, qint64 whole_up_to,
                          std::function<void(std::shared_ptr<OpenFile>)> answer)
{
    // The file lives in the question until it is answered: one whose context went away meanwhile
    // is closed with the question.
    auto opened = std::make_shared<std::shared_ptr<OpenFile>>();
    probe_disk(
        context,
        [path, whole_up_to, opened] {
            // Not inherited by the worker processes the program starts.
            const int descriptor = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC);
            if (descriptor < 0)
                return QVariant();
            auto file = std::make_shared<OpenFile>(path, descriptor);
            struct stat status;
            if (::fstat(descriptor, &status) == 0 && S_ISREG(status.st_mode) && status.st_size <= whole_up_to) {
                // It may have grown meanwhile: past the limit it stays open instead.
                if (std::optional<QByteArray> contents = read_whole(descriptor, whole_up_to)) {
                    *opened = std::make_shared<OpenFile>(path, std::move(*contents));
                    return QVariant();
                }
            }
            // A card reader may answer the open and stall on the first read.
            char byte;
            if (::read(descriptor, &byte, 1) < 0 || ::lseek(descriptor, 0, SEEK_SET) != 0)
                return QVariant();
            *opened = std::move(file);
            return QVariant();
        },
        [opened, answer = std::move(answer)](const QVariant&) { answer(std::move(*opened)); });
}

void probe_existing_paths(QObject* context, const QStringList& paths, bool folders_only,
                          std::function<void(const QStringList&)> answer)
{
    if (paths.isEmpty())
        return answer({});
    probe_disk(
        context,
        [paths, folders_only] {
            QStringList found;
            for (const QString& path : paths) {
                const QFileInfo info(path);
                if (folders_only ? info.isDir() : info.exists())
                    found.append(path);
            }
            return QVariant(found);
        },
        [answer = std::move(answer)](const QVariant& found) { answer(found.toStringList()); });
}

void probe_disk_with_patience(QObject* context, const QStringList& keys, std::function<QVariant(const QString&)> question,
                              std::chrono::milliseconds patience,
                              std::function<void(const QHash<QString, QVariant>&)> decided)
{
    const QSet<QString> distinct(keys.cbegin(), keys.cend());
    if (distinct.isEmpty()) {
        decided({});
        return;
    }
    struct Gathering {
        QHash<QString, QVariant> answers;
        qsizetype outstanding = 0;
        bool done = false;
        std::function<void(const QHash<QString, QVariant>&)> decided;
    };
    auto gathering = std::make_shared<Gathering>();
    gathering->outstanding = distinct.size();
    gathering->decided = std::move(decided);
    const auto finish = [gathering] {
        if (std::exchange(gathering->done, true))
            return;
        gathering->decided(gathering->answers);
    };
    for (const QString& key : distinct) {
        probe_disk(
            context, [question, key] { return question(key); },
            [gathering, key, finish](const QVariant& answer) {
                if (gathering->done)
                    return;
                gathering->answers.insert(key, answer);
                if (--gathering->outstanding == 0)
                    finish();
            });
    }
    QTimer::singleShot(patience, context, finish);
}

} // namespace tsm
