// A stand-in for the program's main process in the process-tree guard tests: installs the guard
// as start-up does, starts pool workers (one of them with a child of its own), an internal child
// and a detached program, prints what it started as one line, then waits to be killed.

#include "shell/process_guard.h"
#include "shell/process_pool.h"
#include "shell/subprocess_utils.h"

#include <QCoreApplication>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>

#include <cstdio>
#include <spawn.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace {

QVariant worker_pid(const QVariant&)
{
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    return qint64(getpid());
}

// A grandchild of the main process: started by a worker, it must die with the program too.
QVariant start_grandchild(const QVariant&)
{
    pid_t child = 0;
    char* argv[] = { const_cast<char*>("sleep"), const_cast<char*>("60"), nullptr };
    if (posix_spawnp(&child, "sleep", nullptr, nullptr, argv, environ) != 0)
        throw std::runtime_error("cannot start sleep");
    return qint64(child);
}

const bool registered = tsm::register_pool_task("probe.pid", &worker_pid)
    && tsm::register_pool_task("probe.grandchild", &start_grandchild);

qint64 start_sleep(QProcess& process, const tsm::ProcessStartOptions& options)
{
    tsm::apply_start_options(process, options);
    process.start(QStringLiteral("sleep"), { QStringLiteral("60") });
    return process.waitForStarted(60000) ? process.processId() : -1;
}

} // namespace

int main(int argc, char* argv[])
{
    if (const auto worker_exit = tsm::serve_pool_worker_if_requested(argc, argv))
        return *worker_exit;
    const bool installed = tsm::install_process_tree_guard();
    const pid_t watchdog = tsm::process_guard_watchdog();
    const bool again = tsm::install_process_tree_guard();
    QCoreApplication app(argc, argv);

    tsm::ProcessPool pool(2, "probe");
    auto first = pool.submit("probe.pid");
    auto second = pool.submit("probe.pid");
    auto grandchild = pool.submit("probe.grandchild");
    QJsonArray workers;
    for (qint64 pid : { first.result().toLongLong(), second.result().toLongLong() })
        workers.append(pid);

    QProcess internal;
    QProcess detached;
    const QJsonObject report {
        { "installed", installed },
        { "again", again },
        { "watchdog", qint64(watchdog) },
        { "watchdog_again", qint64(tsm::process_guard_watchdog()) },
        { "group", qint64(getpgrp()) },
        { "child_group", qint64(tsm::guarded_child_group()) },
        { "workers", workers },
        { "grandchild", grandchild.result().toLongLong() },
        { "internal", start_sleep(internal, tsm::no_window_options()) },
        { "detached", start_sleep(detached, tsm::detached_process_options()) },
    };
    std::printf("%s\n", QJsonDocument(report).toJson(QJsonDocument::Compact).constData());
    std::fflush(stdout);
    for (;;)
        pause();
}
