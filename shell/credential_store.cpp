/*
 * Answers a read from an in-memory map when the key is known there; a miss, a write or a removal
 * becomes a QtKeychain job posted to one dedicated thread. The caller waits on a future until the
 * job's finished handler fills the promise. Apart from remove_later and forget_cached, the map
 * changes only after the store has answered, so a failed call leaves it as it was. The mutex
 * covers the map alone and is released before waiting for a job.
 */
#include "shell/credential_store.h"

#include "shell/blocking_http.h"

#include <QCoreApplication>
#include <QHash>
#include <QPointer>
#include <QThread>
#include <future>
#include <mutex>
#include <qt6keychain/keychain.h>

namespace tsm {

namespace {

constexpr const char* PROGRAM_SERVICE = "tsmaro";

struct JobResult {
    QKeychain::Error code = QKeychain::NoError;
    QString error;
    QString value;
};

enum class JobKind { Read, Write, Remove };

QString refused_on_gui_thread()
{
    return QStringLiteral("The credential store is not asked on the GUI thread");
}

} // namespace

namespace {

// QtKeychain keeps one job queue per process, bound to the thread of its first job: every store
// of the process runs its jobs on this one thread. It ends when the application object goes.
class KeychainThread {
public:
    static KeychainThread& instance()
    {
        // The initializer runs once even when several threads arrive together, so there is one
        // thread and one post routine.
        static KeychainThread* made = [] {
            auto* thread = new KeychainThread;
            qAddPostRoutine([] {
                KeychainThread& ending = KeychainThread::instance();
                // quit() only asks the event loop to end; wait() holds up the application's
                // destruction until it has. The context goes with the thread, and with it the
                // child jobs and their promises, which wakes callers still waiting.
                ending.thread_.quit();
                ending.thread_.wait();
            });
            return thread;
        }();
        return *made;
    }

    QObject* context() const { return context_; }

private:
    KeychainThread()
    {
        thread_.setObjectName(QStringLiteral("credential-store"));
        context_ = new QObject;
        context_->moveToThread(&thread_);
        QObject::connect(&thread_, &QThread::finished, context_, &QObject::deleteLater);
        thread_.start();
    }

    QThread thread_;
    QObject* context_ = nullptr;
};

} // namespace

class CredentialStore::Private {
public:
    explicit Private(const QString& service) : service(service) {}

    // Starts the job on the store's thread; the future is broken when the thread ends first.
    std::future<JobResult> start(JobKind kind, const QString& key, const QString& value)
    {
        // Shared because the queued call hands it on to the finished handler. When the last holder
        // goes without setting a value, the future fails with a broken promise.
        auto promise = std::make_shared<std::promise<JobResult>>();
        std::future<JobResult> result = promise->get_future();
        QObject* context = KeychainThread::instance().context();
        // Everything is captured by value: remove_later does not wait, so this may run after
        // start() has returned.
        QMetaObject::invokeMethod(context, [service = service, context, kind, key, value, promise] {
            QKeychain::Job* job = nullptr;
            if (kind == JobKind::Read) {
                job = new QKeychain::ReadPasswordJob(service, context);
            } else if (kind == JobKind::Write) {
                auto* write = new QKeychain::WritePasswordJob(service, context);
                write->setTextData(value);
                job = write;
            } else {
                job = new QKeychain::DeletePasswordJob(service, context);
            }
            job->setAutoDelete(true);
            job->setInsecureFallback(false);
            job->setKey(key);
            QObject::connect(job, &QKeychain::Job::finished, job, [promise](QKeychain::Job* done) {
                // Copied out here because the job deletes itself once it has finished.
                JobResult outcome { done->error(), done->errorString(), {} };
                if (auto* read = qobject_cast<QKeychain::ReadPasswordJob*>(done))
                    outcome.value = read->textData();
                promise->set_value(outcome);
            });
            job->start();
        }, Qt::QueuedConnection);
        return result;
    }

    JobResult run(JobKind kind, const QString& key, const QString& value = {})
    {
        try {
            return start(kind, key, value).get();
        } catch (const std::future_error&) {
            // get() throws this for a broken promise; as OtherError it takes the same path as a
            // refusal by the store.
            return { QKeychain::OtherError, QStringLiteral("The credential store was closed"), {} };
        }
    }

    void remember(const QString& key, const std::optional<QString>& value)
    {
        std::lock_guard guard(lock);
        cache.insert(key, value);
    }

    QString service;
    std::mutex lock;
    // Three states per key: absent (ask the store), none (known to be missing) or a value. Guarded
    // by lock.
    QHash<QString, std::optional<QString>> cache;
};

CredentialStore& CredentialStore::instance()
{
    static CredentialStore store(QString::fromLatin1(PROGRAM_SERVICE));
    return store;
}

CredentialStore::CredentialStore(const QString& service) : d(std::make_unique<Private>(service)) {}

CredentialStore::~CredentialStore() = default;

CredentialRead CredentialStore::read(const QString& key)
{
    {
        std::lock_guard guard(d->lock);
        // A remembered none is a hit too and returns neither value nor error. The lookup comes
        // before the thread check, so the GUI thread can still read what is remembered.
        const auto cached = d->cache.constFind(key);
        if (cached != d->cache.constEnd())
            return { *cached, {} };
    }
    if (on_gui_thread())
        return { std::nullopt, refused_on_gui_thread() };
    const JobResult result = d->run(JobKind::Read, key);
    if (result.code == QKeychain::EntryNotFound) {
        d->remember(key, std::nullopt);
        return {};
    }
    // Other failures are not remembered: the next read asks the store again.
    if (result.code != QKeychain::NoError)
        return { std::nullopt, result.error };
    d->remember(key, result.value);
    return { result.value, {} };
}

QString CredentialStore::write(const QString& key, const QString& value)
{
    if (on_gui_thread())
        return refused_on_gui_thread();
    const JobResult result = d->run(JobKind::Write, key, value);
    // An empty return means success, so a failure that brings no text gets one here.
    if (result.code != QKeychain::NoError)
        return result.error.isEmpty() ? QStringLiteral("The credential store refused the entry") : result.error;
    d->remember(key, value);
    return {};
}

QString CredentialStore::remove(const QString& key)
{
    if (on_gui_thread())
        return refused_on_gui_thread();
    const JobResult result = d->run(JobKind::Remove, key);
    if (result.code != QKeychain::NoError && result.code != QKeychain::EntryNotFound)
        return result.error;
    d->remember(key, std::nullopt);
    return {};
}

void CredentialStore::remove_later(const QString& key)
{
    d->remember(key, std::nullopt);
    // The future is dropped unread; one that comes from a promise does not block when destroyed.
    d->start(JobKind::Remove, key, {});
}

void CredentialStore::forget_cached()
{
    std::lock_guard guard(d->lock);
    d->cache.clear();
}

} // namespace tsm
