// The streaming HTTP client against curl on the same local server: 2 GB down and up, the memory
// a transfer adds, how fast a cancel returns, and how long the window's thread stalls while a
// cloud connect waits on a silent token endpoint (needs a keyring session: run under
// tests/support/with_keyring.sh, otherwise that case is skipped).
#include "bench/bench_support.h"
#include "shell/app/main_window.h"
#include "shell/blocking_http.h"
#include "tests/support/fake_services/fake_disk.h"
#include "tests/support/http_server.h"

#include <QApplication>
#include <QDesktopServices>
#include <QElapsedTimer>
#include <QFile>
#include <QInputDialog>
#include <QMessageBox>
#include <QProcess>
#include <QSettings>
#include <QTemporaryDir>
#include <QTimer>
#include <atomic>
#include <chrono>
#include <thread>

namespace {

using tsm::test::TestHttpServer;

// Stands in for the browser: the address is never opened.
class NoBrowser : public QObject {
    Q_OBJECT
public slots:
    // Found by its name, passed as the string "open" to the URL handler, so it must stay a slot
    // with that name and a QUrl argument.
    void open(const QUrl&) {}
};

// The long long literal matters: 2 GiB is 2,147,483,648, one more than a 32-bit int can hold.
constexpr qint64 FILE_BYTES = 2LL << 30;

// Created on the first call and shared by the transfer and cancel cases. It is never deleted, so
// no destructor runs for it at exit.
TestHttpServer& server()
{
    static TestHttpServer* made = [] {
        auto* local = new TestHttpServer(TestHttpServer::Options { false, { "127.0.0.2" } });
        TestHttpServer::Response file;
        file.generated_size = FILE_BYTES;
        file.content_type = "application/octet-stream";
        // The response is captured by value because the local one is gone when this initialiser
        // returns, while the route goes on being used.
        local->route("GET", "/file", [file](const auto&) { return file; });
        local->route("PUT", "/upload", [](const TestHttpServer::Request& request) {
            // Answers with the number of body bytes it counted, which lets the upload case check
            // that everything arrived.
            return TestHttpServer::Response::json(QByteArray::number(request.body_size), 201);
        });
        return local;
    }();
    return *made;
}

// The second field of statm is the resident size in pages, here counted as 4096 bytes each: 1200
// pages give 4,915,200. If the file can't be read, the missing field turns into 0.
qint64 resident_bytes()
{
    QFile status(QStringLiteral("/proc/self/statm"));
    status.open(QIODevice::ReadOnly);
    return status.readAll().split(' ').value(1).toLongLong() * 4096;
}

// The largest growth of the resident size over `before` while `work` runs.
template <class Work>
qint64 peak_growth(Work work)
{
    // The figure covers the whole process, not just the transfer. The peak starts at this value,
    // so the result is never negative.
    const qint64 before = resident_bytes();
    std::atomic<bool> done = false;
    std::atomic<qint64> peak = before;
    std::thread sampler([&] {
        while (!done) {
            // Only this thread writes the peak while the work runs, so reading and storing it need
            // not be one atomic step. A spike shorter than the 5 ms pause can be missed.
            peak = std::max<qint64>(peak, resident_bytes());
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    });
    work();
    done = true;
    // Joining before the result is read also keeps the sampler from outliving the locals it refers
    // to.
    sampler.join();
    return peak - before;
}

// The folder is static, so each call gives the same path and the file a download leaves is there
// for the uploads. It is removed at exit.
QString scratch_file()
{
    static QTemporaryDir dir(QDir::tempPath() + QStringLiteral("/tsm-network-bench-XXXXXX"));
    return dir.filePath(QStringLiteral("big.bin"));
}

// A growth of -1 means it was not measured, as with curl, which runs in a process of its own; 0 is
// a real result and is reported. Megabytes are decimal: 2 s for the file gives about 1074 MB/s.
void report(benchmark::State& state, double seconds, qint64 growth = -1)
{
    state.SetIterationTime(seconds);
    state.counters["MB/s"] = double(FILE_BYTES) / seconds / 1e6;
    if (growth >= 0)
        state.counters["rss_growth_MB"] = double(growth) / 1e6;
}

void BM_DownloadClient(benchmark::State& state)
{
    for (auto _ : state) {
        QFile target(scratch_file());
        target.open(QIODevice::WriteOnly | QIODevice::Truncate);
        tsm::HttpRequest request;
        request.url = QUrl(server().url(QStringLiteral("/file")));
        request.timeout_ms = 300000;
        request.sink_block_bytes = 8 << 20;
        // The result of the write is not looked at here; a short write shows up later, when the
        // size of the file is compared.
        request.sink = [&](QByteArrayView block) { target.write(block.data(), block.size()); };
        QElapsedTimer clock;
        tsm::HttpResponse response;
        clock.start();
        const qint64 growth = peak_growth([&] {
            // The transfer has a thread of its own, and the join keeps the memory sampling going
            // until it ends. The join also makes the response readable here without a lock.
            std::thread pool([&] { response = tsm::run_http_request(request); });
            pool.join();
        });
        // Closing flushes the last buffered bytes, so the size check sees the full file. The clock
        // is read afterwards, so the flush counts in the download time.
        target.close();
        if (!response.ok() || target.size() != FILE_BYTES)
            state.SkipWithError("download failed");
        report(state, clock.nsecsElapsed() / 1e9, growth);
    }
}

// The same download into a sink that takes 200 MB/s at most (a slow disk): the memory a transfer
// adds when the network is faster than the writes.
void BM_DownloadClientSlowSink(benchmark::State& state)
{
    constexpr double SINK_BYTES_PER_SECOND = 200e6;
    for (auto _ : state) {
        tsm::HttpRequest request;
        request.url = QUrl(server().url(QStringLiteral("/file")));
        request.timeout_ms = 300000;
        qint64 received = 0;
        QElapsedTimer clock;
        request.sink = [&](QByteArrayView block) {
            received += block.size();
            // Works out when the bytes so far would be due at 200 MB/s, counted from the start:
            // 100 MB are due at 0.5 s. The sink sleeps only for what is left, and a negative rest
            // returns at once, so a late block is not delayed further. The whole file takes at
            // least about 10.7 s.
            const auto due = std::chrono::nanoseconds(qint64(double(received) / SINK_BYTES_PER_SECOND * 1e9));
            std::this_thread::sleep_for(due - std::chrono::nanoseconds(clock.nsecsElapsed()));
        };
        tsm::HttpResponse response;
        // Started before the thread, because the sink measures its pace against this clock.
        clock.start();
        const qint64 growth = peak_growth([&] {
            std::thread pool([&] { response = tsm::run_http_request(request); });
            pool.join();
        });
        if (!response.ok() || received != FILE_BYTES)
            state.SkipWithError("download failed");
        report(state, clock.nsecsElapsed() / 1e9, growth);
    }
}

void BM_DownloadCurl(benchmark::State& state)
{
    for (auto _ : state) {
        QElapsedTimer clock;
        clock.start();
        // With -f curl exits with an error code on an HTTP error, and a failed start gives a
        // negative value, so the check for zero covers both. The time includes starting the
        // process.
        const int status = QProcess::execute(QStringLiteral("curl"),
            { QStringLiteral("-sf"), QStringLiteral("-o"), scratch_file(), server().url(QStringLiteral("/file")) });
        if (status != 0)
            state.SkipWithError("curl failed");
        report(state, clock.nsecsElapsed() / 1e9);
    }
}

void BM_UploadClient(benchmark::State& state)
{
    for (auto _ : state) {
        QFile source(scratch_file());
        // The source is the file a download left, and a missing or partial one skips the case. It
        // is opened anew in each pass, so reading starts at the beginning.
        if (!source.open(QIODevice::ReadOnly) || source.size() != FILE_BYTES) {
            state.SkipWithError("run the download first: it leaves the 2 GB file");
            return;
        }
        tsm::HttpRequest request;
        request.method = "PUT";
        request.url = QUrl(server().url(QStringLiteral("/upload")));
        request.timeout_ms = 300000;
        request.source_size = FILE_BYTES;
        // Hands over at most 1 MiB per call, even when more is asked for, so the file is never
        // loaded whole.
        request.source = [&](char* data, qint64 max) { return source.read(data, std::min<qint64>(max, 1 << 20)); };
        QElapsedTimer clock;
        tsm::HttpResponse response;
        clock.start();
        const qint64 growth = peak_growth([&] {
            std::thread pool([&] { response = tsm::run_http_request(request); });
            pool.join();
        });
        // The body must be the byte count in decimal, "2147483648"; a good status alone would not
        // show that the whole file arrived.
        if (!response.ok() || response.body != QByteArray::number(FILE_BYTES))
            state.SkipWithError("upload failed");
        report(state, clock.nsecsElapsed() / 1e9, growth);
    }
}

void BM_UploadCurl(benchmark::State& state)
{
    for (auto _ : state) {
        QElapsedTimer clock;
        clock.start();
        // The -T option sends the file as a PUT, the method the server's route expects, and the
        // server's answer is thrown away.
        const int status = QProcess::execute(QStringLiteral("curl"),
            { QStringLiteral("-sf"), QStringLiteral("-o"), QStringLiteral("/dev/null"), QStringLiteral("-T"), scratch_file(),
                server().url(QStringLiteral("/upload")) });
        if (status != 0)
            state.SkipWithError("curl failed");
        report(state, clock.nsecsElapsed() / 1e9);
    }
}

// From the cancel flag to the call's return; arg 0: mid-body, arg 1: the server never answers.
void BM_CancelLatency(benchmark::State& state)
{
    const bool silent = state.range(0) == 1;
    TestHttpServer::Response answer;
    answer.generated_size = 64 << 20;
    // Mid-body, the answer stalls after 1 MiB of 64 MiB, so the transfer is still unfinished when
    // the cancel comes. The silent case uses -1 together with a ten-minute delay.
    answer.stall_after = silent ? -1 : 1 << 20;
    answer.delay_ms = silent ? 600000 : 0;
    server().route("GET", silent ? "/silent" : "/stalled", [answer](const auto&) { return answer; });
    for (auto _ : state) {
        std::atomic<bool> cancel = false;
        std::atomic<bool> flowing = false;
        tsm::HttpRequest request;
        request.url = QUrl(server().url(silent ? QStringLiteral("/silent") : QStringLiteral("/stalled")));
        // As long as the silent server's delay, so the timeout does not end the call before the
        // cancel does.
        request.timeout_ms = 600000;
        request.sink = [&](QByteArrayView) { flowing = true; };
        request.cancelled = [&] { return cancel.load(); };
        std::chrono::steady_clock::time_point asked;
        std::thread pool([&] { tsm::run_http_request(request); });
        // The silent case has no sign of progress to wait for, so this pause gives the request
        // time to get under way.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        // Only the mid-body case waits for the first block, which proves that data is flowing
        // before the cancel.
        while (!silent && !flowing)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        // Read before the flag is set, so the time the client takes to notice the flag is counted
        // in full.
        asked = std::chrono::steady_clock::now();
        cancel = true;
        pool.join();
        state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - asked).count());
    }
}

// The longest gap between ticks of a 5 ms timer on the window's thread while a connect waits
// 3 s on the token endpoint.
void BM_ConnectGuiStall(benchmark::State& state)
{
    if (qEnvironmentVariableIsEmpty("DBUS_SESSION_BUS_ADDRESS")) {
        state.SkipWithError("needs a keyring session (tests/support/with_keyring.sh)");
        return;
    }
    TestHttpServer disk_server(TestHttpServer::Options { false, { "127.0.0.1", "127.0.0.2" } });
    tsm::test::FakeDisk::Options stalled;
    stalled.token_delay_ms = 3000;
    tsm::test::FakeDisk disk(disk_server, stalled);
    {
        // The inner block destroys the settings object, which writes the values out before the
        // window is created. The two host entries lead the connect to the local fake service.
        QSettings settings(QSettings::NativeFormat, QSettings::UserScope, QStringLiteral("tsmaro"), QStringLiteral("tsmaro"));
        settings.setValue("restore_workspaces", false);
        settings.setValue("yandex_disk/client_id", "client-1");
        settings.setValue("yandex_disk/oauth_host", disk.oauth_origin());
        settings.setValue("yandex_disk/api_host", disk.api_origin());
    }
    for (auto _ : state) {
        tsm::MainWindow window(std::nullopt);
        NoBrowser browser;
        QDesktopServices::setUrlHandler(QStringLiteral("http"), &browser, "open");
        qint64 longest = 0;
        QElapsedTimer gap;
        gap.start();
        QTimer ticks;
        // Runs on the window's thread, so it ticks only while an event loop runs there, including
        // the nested loop of an open dialog. It answers the dialogs itself, since otherwise the
        // connect would wait for a user.
        QObject::connect(&ticks, &QTimer::timeout, [&] {
            // The restart returns the milliseconds since the last tick and begins the next gap in
            // one step. An undisturbed run gives about 5.
            longest = std::max(longest, gap.restart());
            for (QWidget* widget : QApplication::topLevelWidgets()) {
                if (auto* input = qobject_cast<QInputDialog*>(widget); input && input->isVisible()) {
                    // Any code: the endpoint is silent for 3 s before it refuses it.
                    input->setTextValue(QStringLiteral("123"));
                    input->accept();
                } else if (auto* box = qobject_cast<QMessageBox*>(widget); box && box->isVisible()) {
                    box->accept();
                }
            }
        });
        ticks.start(5);
        // Drops the time spent on setting up, so that the first gap starts with the connect.
        gap.restart();
        window.connect_yandex_disk();
        ticks.stop();
        // The handler is removed while the object it points to still exists; the next pass
        // registers a new one.
        QDesktopServices::unsetUrlHandler(QStringLiteral("http"));
        // The reported time is the longest gap, not the length of the connect: a gap of 42 ms is
        // passed on as 0.042 s.
        state.SetIterationTime(double(longest) / 1000.0);
        state.counters["longest_gap_ms"] = double(longest);
    }
}

} // namespace

// The downloads are registered ahead of the uploads because they leave the file the uploads send.
// A filter that selects only uploads finds no file.
BENCHMARK(BM_DownloadClient)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DownloadClientSlowSink)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DownloadCurl)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_UploadClient)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_UploadCurl)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CancelLatency)->Arg(0)->Arg(1)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ConnectGuiStall)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

int main(int argc, char** argv)
{
    return tsm::bench::run_widget_benchmarks(argc, argv);
}

#include "network_bench.moc"
