#include "shell/disk_probe.h"

#include "shell/executor.h"

#include <QCoreApplication>
#include <QFile>
#include <QPointer>
#include <QSet>
#include <QTimer>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

namespace tsm {

namespace {

struct Question {
    QPointer<QObject> context;
    std::function<QVariant()> ask;
    std::function<void(const QVariant&)> answer;
};

// Never destroyed: detached threads may still hold it while the program exits.
struct ProbeQueue {
    std::mutex mutex;
    std::condition_variable ready;
    std::deque<Question> questions;
    int threads = 0;
    int idle = 0;
};

ProbeQueue& queue()
{
    static ProbeQueue* shared = new ProbeQueue();
    return *shared;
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

void serve(ProbeQueue& shared)
{
    set_current_thread_name(QStringLiteral("disk-probe"));
    for (;;) {
        Question question;
        {
            std::unique_lock lock(shared.mutex);
            ++shared.idle;
            shared.ready.wait(lock, [&shared] { return !shared.questions.empty(); });
            --shared.idle;
            question = std::move(shared.questions.front());
            shared.questions.pop_front();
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

} // namespace

void probe_disk(QObject* context, std::function<QVariant()> question, std::function<void(const QVariant&)> answer)
{
    ProbeQueue& shared = queue();
    std::lock_guard lock(shared.mutex);
    shared.questions.push_back({ QPointer<QObject>(context), std::move(question), std::move(answer) });
    if (shared.idle == 0 && shared.threads < DISK_PROBE_THREADS) {
        ++shared.threads;
        std::thread([&shared] { serve(shared); }).detach();
    }
    shared.ready.notify_one();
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
