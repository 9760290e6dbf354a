#pragma once

#include <QObject>
#include <QVariant>

#include <QHash>
#include <QStringList>
#include <QUrl>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

// Questions to the file system that may never return: a dead network share, a card reader that
// stopped answering. They are asked on a few detached threads that neither the GUI thread nor the
// program's exit ever waits for; a question stuck on one path holds one thread, the others go on.
// A thread whose question has run for DISK_PROBE_STALL no longer counts: another one is started
// for the questions behind it, so shares that hang never starve the healthy ones.
//
// Thread contract: probe_disk may be called from the GUI thread; `answer` runs there, queued,
// and only while `context` exists.
namespace tsm {

// Threads that answer questions at once; a question waits while all of them are busy.
inline constexpr int DISK_PROBE_THREADS = 4;
// A question running this long is taken for hung on its share; its thread is replaced.
inline constexpr std::chrono::milliseconds DISK_PROBE_STALL { 1500 };
// Threads in all, hung ones included: past this, questions wait for a thread to come back.
inline constexpr int DISK_PROBE_THREAD_LIMIT = 32;

void probe_disk(QObject* context, std::function<QVariant()> question, std::function<void(const QVariant&)> answer);

// Whether a file opens and its first byte reads, asked as above. A media player opens its source
// on the thread that sets it: a file goes to a player only once this answered.
void probe_file_readable(QObject* context, const QString& path, std::function<void(bool readable)> answer);

// A file opened for reading off the GUI thread, so that nothing on the GUI thread opens its path:
// either read whole into memory, or held open for a reader that takes it by its descriptor (a
// media player's pipeline). The descriptor is closed off the GUI thread too, once the last holder
// lets go: a dead share may hang a close as well.
class OpenFile {
public:
    OpenFile(QString path, int descriptor);
    OpenFile(QString path, QByteArray contents);
    ~OpenFile();
    OpenFile(const OpenFile&) = delete;
    OpenFile& operator=(const OpenFile&) = delete;

    const QString& path() const { return path_; }
    // -1 for a file read whole.
    int descriptor() const { return descriptor_; }
    // The whole file, when it was read whole.
    const std::optional<QByteArray>& contents() const { return contents_; }
    // "fd://<descriptor>.open", which GStreamer's descriptor source reads. The suffix keeps QUrl
    // from taking a bare number for an IPv4 address and rewriting it.
    QUrl url() const;

private:
    QString path_;
    int descriptor_ = -1;
    std::optional<QByteArray> contents_;
};

// Opens the file, asked as above, and reads it whole when it holds at most `whole_up_to` bytes,
// else only its first byte (its offset then back at the start); with a negative limit never whole. `answer` gets the file, or null
// when it could not be opened or read.
void open_file_off_thread(QObject* context, const QString& path, qint64 whole_up_to,
                          std::function<void(std::shared_ptr<OpenFile>)> answer);

// The paths that exist (or, with `folders_only`, that are folders), in their order, asked as
// above in one question; `answer` gets them, maybe none. With no paths it runs at once.
void probe_existing_paths(QObject* context, const QStringList& paths, bool folders_only,
                          std::function<void(const QStringList&)> answer);

// One question per key, all asked at once. `decided` runs once on the GUI thread, when every
// answer is in or when `patience` has passed, whichever comes first, with the answers so far: a
// key whose answer was late is absent, and its answer is dropped when it comes. With no keys it
// runs at once.
void probe_disk_with_patience(QObject* context, const QStringList& keys, std::function<QVariant(const QString&)> question,
                              std::chrono::milliseconds patience,
                              std::function<void(const QHash<QString, QVariant>&)> decided);

// Threads started so far (they never end), for tests.
int disk_probe_threads();

} // namespace tsm
