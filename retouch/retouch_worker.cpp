#include "retouch/retouch_worker.h"

#include "retouch/retouch_sandbox.h"

#include "shell/runtime_paths.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonParseError>

#include <cerrno>
#include <csignal>
#include <deque>
#include <iostream>
#include <memory>
#include <thread>
#include <unistd.h>

namespace tsm {

namespace {

// Every event as one whole line on standard output, whichever thread sends it.
class EventWriter {
public:
    void operator()(const RetouchEvent& event)
    {
        const QByteArray line = event.to_line();
        std::lock_guard lock(mutex_);
        // A failure means the window is gone; the process-tree guard ends the worker.
        write_fully(STDOUT_FILENO, line);
    }

private:
    std::mutex mutex_;
};

EventWriter& output()
{
    static EventWriter* writer = new EventWriter; // outlives the reader and frame threads
    return *writer;
}

void send_event(const RetouchEvent& event)
{
    output()(event);
}

int fatal(const QString& message)
{
    send_event(RetouchEvent::error(message));
    return 1;
}

// Jobs from the reader thread to the main thread; none stands for the end of input.
class JobQueue {
public:
    // Entries that arrived together are queued together, so the main thread sees them all at once.
    void push(std::vector<std::optional<QJsonValue>> entries)
    {
        if (entries.empty())
            return;
        {
            std::lock_guard lock(mutex_);
            for (auto& entry : entries)
                entries_.push_back(std::move(entry));
        }
        changed_.notify_all();
    }
    std::optional<QJsonValue> take()
    {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [this] { return !entries_.empty(); });
        std::optional<QJsonValue> entry = std::move(entries_.front());
        entries_.pop_front();
        return entry;
    }
    bool waiting() const
    {
        std::lock_guard lock(mutex_);
        return !entries_.empty();
    }

private:
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<std::optional<QJsonValue>> entries_;
};

// Reads standard input on a thread of its own, so commands act while the main thread works.
void start_reader(const std::shared_ptr<JobQueue>& queue, const std::shared_ptr<BatchControl>& control)
{
    std::thread([queue, control] {
        JsonLineSplitter splitter(MAX_JOB_LINE);
        char buffer[65536];
        while (true) {
            const ssize_t count = ::read(STDIN_FILENO, buffer, sizeof buffer);
            if (count < 0 && errno == EINTR)
                continue;
            if (count <= 0)
                break;
            std::vector<std::optional<QJsonValue>> jobs;
            for (const QByteArray& line : splitter.feed(QByteArray(buffer, count))) {
                const RetouchInput input = parse_input_line(line);
                if (const auto* command = std::get_if<RetouchCommand>(&input))
                    control->apply(command->command);
                else if (const auto* job = std::get_if<QJsonValue>(&input))
                    jobs.push_back(*job);
            }
            queue->push(std::move(jobs));
        }
        std::vector<std::optional<QJsonValue>> end;
        end.push_back(std::nullopt);
        queue->push(std::move(end));
    }).detach();
}

QString retouch_models_dir()
{
    return QDir(data_path(QStringLiteral("models"))).filePath(QStringLiteral("retouch"));
}

// Reads, retouches and writes one task of a batch.
void render_task(SkinRetoucher& retoucher, const RetouchSettings& settings, const RetouchTask& task)
{
    const FrameRead read = read_frame(task.source, task.max_side, std::nullopt);
    write_result(task.target, retoucher.process(read.rgb, settings), task.source);
}

// A batch from its start to "completed". A chosen table that cannot be read fails every frame
// (a preview skips it silently instead).
void run_batch_job(SkinRetoucher& retoucher, const RetouchJob& job, BatchControl* control)
{
    const bool neural = job.settings.neural_retouch && job.settings.neural_strength > 0;
    const int frames = frame_workers(logical_processor_count(), available_memory_gb(), batch_megapixels(job.tasks), neural,
                                     retoucher.uses_gpu());
    std::function<void(const RetouchTask&)> render = [&](const RetouchTask& task) {
        if (!job.settings.lut_path.isEmpty() && !retoucher.lut(job.settings.lut_path))
            throw RetouchError(QStringLiteral("не удалось прочитать таблицу %1").arg(QFileInfo(job.settings.lut_path).fileName()));
        render_task(retoucher, job.settings, task);
    };
    run_batch(job.tasks, frames, render, control, send_event);
}

// Validates a batch job, makes its output folder and closes the sandbox around it.
void prepare_batch(const RetouchJob& job)
{
    if (!job.has_tasks)
        throw RetouchError(QStringLiteral("в задаче ретуши нет списка «tasks»"));
    const std::optional<QString> folder = batch_output_folder(job.tasks);
    if (folder && !QDir().mkpath(*folder))
        throw RetouchError(QStringLiteral("Не удалось создать папку %1").arg(*folder));
    enter_retouch_sandbox(folder);
}

int serve_standard_input()
{
    auto queue = std::make_shared<JobQueue>();
    auto control = std::make_shared<BatchControl>();
    start_reader(queue, control);
    std::unique_ptr<SkinRetoucher> retoucher;
    std::unique_ptr<RetouchPreview> preview;
    bool sandboxed = false;
    while (true) {
        std::optional<QJsonValue> entry = queue->take();
        if (!entry)
            return 0;
        // Only the newest waiting job is worked on; the others are answered unworked.
        bool input_ended = false;
        while (queue->waiting()) {
            std::optional<QJsonValue> newer = queue->take();
            if (!newer) {
                input_ended = true;
                break;
            }
            send_event(RetouchEvent::finished());
            entry = std::move(newer);
        }
        RetouchJob job;
        try {
            job = RetouchJob::from_json(*entry);
            if (!job.preview) {
                prepare_batch(job);
                retoucher = std::make_unique<SkinRetoucher>(retouch_models_dir());
                run_batch_job(*retoucher, job, control.get());
                send_event(RetouchEvent::finished());
                return 0;
            }
            if (!sandboxed)
                enter_retouch_sandbox(std::nullopt);
            sandboxed = true;
            if (!retoucher)
                retoucher = std::make_unique<SkinRetoucher>(retouch_models_dir());
        } catch (const std::exception& error) {
            return fatal(failure_text(error));
        }
        if (!preview)
            preview = std::make_unique<RetouchPreview>(*retoucher, send_event);
        try {
            if (job.tasks.isEmpty())
                throw RetouchError(QStringLiteral("в задаче предпросмотра нет фотографии"));
            preview->run(job.tasks.first(), job.settings, [&] { return queue->waiting(); });
        } catch (const std::exception& error) {
            send_event(RetouchEvent::error(failure_text(error)));
        }
        send_event(RetouchEvent::finished());
        if (input_ended)
            return 0;
    }
}

int run_job_file(const QString& path)
{
    try {
        QFile file(path);
        if (!file.open(QIODevice::ReadOnly))
            throw RetouchError(path + QStringLiteral(": ") + file.errorString());
        if (file.size() > MAX_JOB_LINE)
            throw RetouchError(path + QStringLiteral(": файл задачи слишком велик"));
        QJsonParseError parse {};
        const QJsonDocument document = QJsonDocument::fromJson(file.readAll(), &parse);
        if (parse.error != QJsonParseError::NoError)
            throw RetouchError(path + QStringLiteral(": ") + parse.errorString());
        RetouchJob job = RetouchJob::from_json(document.isObject() ? QJsonValue(document.object()) : QJsonValue(document.array()));
        job.preview = false;
        prepare_batch(job);
        SkinRetoucher retoucher(retouch_models_dir());
        run_batch_job(retoucher, job, nullptr);
        send_event(RetouchEvent::finished());
        return 0;
    } catch (const std::exception& error) {
        return fatal(failure_text(error));
    }
}

// ONNX Runtime keeps telemetry from the moment its environment exists: a database under the cache
// home, a debug log in the temporary folder (or a session file in the current folder when those
// are refused) and uploads. The worker writes nothing but its results and talks to no one.
void keep_runtime_to_itself()
{
    qputenv("ORT_DISABLE_TELEMETRY", "1");
}

} // namespace

int retouch_worker_main(const QStringList& arguments)
{
    // A window that went away makes writes fail instead of ending the process mid-frame.
    std::signal(SIGPIPE, SIG_IGN);
    keep_runtime_to_itself();
    if (arguments.isEmpty())
        return fatal(QString::fromUtf8(NO_RETOUCH_TASK));
    const QString& argument = arguments.first();
    if (argument == QStringLiteral("--stdin"))
        return serve_standard_input();
    if (argument.startsWith(QLatin1Char('-'))) {
        std::cerr << "usage: tsmaro --retouch-worker (--stdin | JOB.json)\n";
        return 2;
    }
    return run_job_file(argument);
}

} // namespace tsm
