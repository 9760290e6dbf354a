// Program start to a painted first screen, as the user meets it: the built program is started on a
// warm folder of photos (its folder cache written by an earlier run) under the running X server,
// and the screen is read back until the cards show their thumbnails. Run by hand under Xvfb:
//
//   TMPDIR=/work/benchtmp/NAME xvfb-run -a -s "-screen 0 1920x1080x24" build/bench/startup_bench
//
// Options: --photos N (1000), --runs N (5), --mode argv|restore|both (both): the folder passed on
// the command line or restored as the last tab; --wrap "perf record -g -o FILE --" starts the
// program through another command (the figures then include that command's cost); --program PATH;
// --home DIR keeps the settings, caches and photos in DIR and reuses them on the next invocation.
// Without an XDG_RUNTIME_DIR of the caller's, the program gets a private one on /dev/shm, as a
// desktop session's is a tmpfs. Each run says which of the libraries loaded on first use (libvips,
// ONNX Runtime) the program had mapped once the screen settled: a start needs neither.
//
// The sample photo's thumbnail is terracotta; the interface is grey and blue. A screen read counts
// the warm pixels, and the first screen is the first read holding nearly all the warm pixels the
// settled screen of the same run holds. Times are from just before the program's start.

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QGuiApplication>
#include <QImage>
#include <QPixmap>
#include <QProcess>
#include <QScreen>
#include <QSettings>
#include <QTemporaryDir>
#include <QTextStream>

#include <algorithm>
#include <optional>
#include <cstdio>
#include <set>
#include <vector>

#include <signal.h>
#include <unistd.h>

namespace {

constexpr double SHOWN_SHARE = 0.97; // of the settled warm pixels: the first screen is painted
constexpr qint64 SETTLE_MS = 1500; // warm pixels unchanged this long: the screen has settled
constexpr qint64 GIVE_UP_MS = 30000;
constexpr qint64 DRAIN_IDLE_MS = 3000;
constexpr qint64 DRAIN_GIVE_UP_MS = 300000;

struct Options {
    QString program;
    int photos = 1000;
    int runs = 5;
    QStringList modes { QStringLiteral("argv"), QStringLiteral("restore") };
    QStringList wrap;
    QString home; // kept between invocations: made and filled once, then reused
};

struct Sample {
    qint64 ms = 0;
    int warm = 0;
    bool painted = false; // anything but the black of an empty screen
    qint64 cpu_ms = 0; // the program's own CPU time (all its threads) so far
};

struct RunResult {
    double window_ms = -1;
    double cpu_to_window_ms = -1;
    double first_card_ms = -1;
    double first_screen_ms = -1;
    double cpu_to_first_screen_ms = -1;
    int children_before_first_screen = 0;
    int children_total = 0;
    QStringList child_commands;
    QString load;
    QString late_libraries; // mapped in the program once the screen settled
};

QString read_text(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return QString::fromLocal8Bit(file.readAll());
}

QString load_average()
{
    return read_text(QStringLiteral("/proc/loadavg")).section(QLatin1Char(' '), 0, 2);
}

qint64 process_cpu_ms(qint64 pid)
{
    // Fields 14 and 15 (utime, stime) after the command name in parentheses.
    const QString stat = read_text(QStringLiteral("/proc/%1/stat").arg(pid));
    const int close = stat.lastIndexOf(QLatin1Char(')'));
    if (close < 0)
        return -1;
    const QStringList fields = stat.mid(close + 2).split(QLatin1Char(' '));
    if (fields.size() < 13)
        return -1;
    const qint64 ticks = fields[11].toLongLong() + fields[12].toLongLong();
    return ticks * 1000 / sysconf(_SC_CLK_TCK);
}

// Children started by any thread of the process.
std::set<qint64> children_of(qint64 pid)
{
    std::set<qint64> children;
    const QDir tasks(QStringLiteral("/proc/%1/task").arg(pid));
    for (const QString& task : tasks.entryList(QDir::Dirs | QDir::NoDotAndDotDot))
        for (const QString& child : read_text(tasks.filePath(task) + QStringLiteral("/children"))
                                        .split(QLatin1Char(' '), Qt::SkipEmptyParts))
            children.insert(child.toLongLong());
    return children;
}

QString command_of(qint64 pid)
{
    QString line = read_text(QStringLiteral("/proc/%1/cmdline").arg(pid));
    line.replace(QChar(0), QLatin1Char(' '));
    return line.trimmed();
}

// The caller's XDG_RUNTIME_DIR, else a private folder of this run on /dev/shm (empty: none).
QString session_runtime_folder(std::optional<QTemporaryDir>& made)
{
    const QString given = qEnvironmentVariable("XDG_RUNTIME_DIR");
    if (!given.isEmpty())
        return given;
    made.emplace(QStringLiteral("/dev/shm/startup-bench-XXXXXX"));
    return made->isValid() ? made->path() : QString();
}

// Which of the libraries the program loads on first use it had mapped once the screen settled.
QString late_libraries_mapped(qint64 pid)
{
    const QString maps = read_text(QStringLiteral("/proc/%1/maps").arg(pid));
    QStringList mapped;
    for (const char* library : { "/libvips.so", "/libonnxruntime.so" })
        if (maps.contains(QLatin1String(library)))
            mapped.append(QLatin1String(library + 1));
    return mapped.isEmpty() ? QStringLiteral("none") : mapped.join(QStringLiteral(", "));
}

// Warm (thumbnail) pixels of the screen, every other pixel of every other line.
Sample read_screen(QScreen* screen)
{
    const QImage image = screen->grabWindow(0).toImage().convertToFormat(QImage::Format_RGB32);
    Sample sample;
    for (int y = 0; y < image.height(); y += 2) {
        const auto* line = reinterpret_cast<const QRgb*>(image.constScanLine(y));
        for (int x = 0; x < image.width(); x += 2) {
            const QRgb pixel = line[x];
            const int r = qRed(pixel), g = qGreen(pixel), b = qBlue(pixel);
            if (r || g || b)
                sample.painted = true;
            if (r > 80 && r - b > 40 && r > g)
                ++sample.warm;
        }
    }
    return sample;
}

struct Home {
    QString root;
    QString folder;
    QString runtime; // the session's runtime folder: the caller's, or one made on a tmpfs

    QProcessEnvironment environment() const
    {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("HOME"), root + QStringLiteral("/home"));
        env.insert(QStringLiteral("XDG_CONFIG_HOME"), root + QStringLiteral("/home/.config"));
        env.insert(QStringLiteral("XDG_DATA_HOME"), root + QStringLiteral("/home/.local/share"));
        env.insert(QStringLiteral("XDG_CACHE_HOME"), root + QStringLiteral("/home/.cache"));
        env.insert(QStringLiteral("XDG_STATE_HOME"), root + QStringLiteral("/home/.local/state"));
        env.insert(QStringLiteral("TMPDIR"), root + QStringLiteral("/tmp"));
        // A desktop session's runtime folder is a tmpfs; without one the single-instance lock goes
        // to TMPDIR, where the lock file's sync costs 7-100 ms on a busy disk.
        if (!runtime.isEmpty())
            env.insert(QStringLiteral("XDG_RUNTIME_DIR"), runtime);
        env.remove(QStringLiteral("QT_QPA_PLATFORM"));
        return env;
    }
};

Home make_home(const QString& root, int photos)
{
    Home home { root, root + QStringLiteral("/shoots/warm-%1").arg(photos), {} };
    for (const char* sub :
        { "/home/.config/tsmaro", "/home/.local/share", "/home/.cache", "/home/.local/state", "/tmp" })
        QDir().mkpath(root + QLatin1String(sub));
    QDir().mkpath(home.folder);
    // No test or bench ever reaches for the real update and statistics hosts.
    QSettings settings(root + QStringLiteral("/home/.config/tsmaro/tsmaro.conf"), QSettings::IniFormat);
    settings.setValue(QStringLiteral("telemetry/url"), QStringLiteral("http://127.0.0.1:9/"));
    settings.setValue(QStringLiteral("updates/url"), QStringLiteral("http://127.0.0.1:9/"));
    settings.sync();
    const QString original = root + QStringLiteral("/sample.CR3");
    if (!QFile::copy(QStringLiteral(TSM_BENCH_SAMPLES "/raw/Canon_EOS_R6_pruned.CR3"), original))
        qFatal("cannot copy the sample photo");
    for (int i = 0; i < photos; ++i) {
        const QString target = home.folder + QStringLiteral("/IMG_%1.CR3").arg(i, 4, 10, QLatin1Char('0'));
        if (::link(QFile::encodeName(original).constData(), QFile::encodeName(target).constData()) != 0)
            qFatal("cannot link %s", qPrintable(target));
    }
    return home;
}

// Starts the program, reads the screen until it settles, then ends the program as Ctrl+C does
// (through the window's close, which writes the folder cache).
// With `drain`, the program is left running until its workers have been idle for a while, so
// that the folder cache holds every card (the rest of the folder decodes after the first screen).
RunResult run_once(const Options& options, const Home& home, const QStringList& arguments, QScreen* screen,
    bool drain = false)
{
    RunResult result;
    result.load = load_average();
    QProcess process;
    process.setProcessEnvironment(home.environment());
    process.setStandardOutputFile(home.root + QStringLiteral("/program.log"), QIODevice::Append);
    process.setStandardErrorFile(home.root + QStringLiteral("/program.log"), QIODevice::Append);
    QStringList command = options.wrap;
    command.append(options.program);
    command.append(arguments);

    std::vector<Sample> samples;
    std::vector<std::pair<qint64, qint64>> children_seen; // (pid, first ms)
    QElapsedTimer clock;
    clock.start();
    process.start(command.front(), command.mid(1));
    if (!process.waitForStarted(10000))
        qFatal("the program did not start");
    const qint64 pid = process.processId();
    qint64 stable_since = 0;
    int stable_warm = -1;
    while (clock.elapsed() < GIVE_UP_MS) {
        Sample sample = read_screen(screen);
        sample.ms = clock.elapsed();
        sample.cpu_ms = process_cpu_ms(pid);
        for (qint64 child : children_of(pid))
            if (std::none_of(children_seen.begin(), children_seen.end(),
                    [child](const auto& seen) { return seen.first == child; }))
                children_seen.emplace_back(child, sample.ms);
        samples.push_back(sample);
        if (sample.warm > 0 && std::abs(sample.warm - stable_warm) <= std::max(20, stable_warm / 200)) {
            if (sample.ms - stable_since >= SETTLE_MS)
                break;
        } else {
            stable_warm = sample.warm;
            stable_since = sample.ms;
        }
        if (process.state() == QProcess::NotRunning)
            break;
    }
    if (drain) {
        qint64 last_cpu = -1;
        QElapsedTimer idle;
        idle.start();
        while (idle.elapsed() < DRAIN_IDLE_MS && clock.elapsed() < DRAIN_GIVE_UP_MS) {
            qint64 cpu = process_cpu_ms(pid);
            for (qint64 child : children_of(pid))
                cpu += std::max<qint64>(0, process_cpu_ms(child));
            if (cpu != last_cpu) {
                last_cpu = cpu;
                idle.restart();
            }
            ::usleep(100000);
        }
    }
    for (const auto& [child, ms] : children_seen)
        result.child_commands.append(QStringLiteral("%1 ms: %2").arg(ms).arg(command_of(child)));

    result.late_libraries = late_libraries_mapped(pid);
    ::kill(pid_t(pid), SIGINT);
    if (!process.waitForFinished(60000)) {
        process.kill();
        process.waitForFinished(5000);
    }
    if (samples.empty() || samples.back().warm == 0)
        return result;
    const int settled = samples.back().warm;
    for (const Sample& sample : samples) {
        if (result.window_ms < 0 && sample.painted) {
            result.window_ms = double(sample.ms);
            result.cpu_to_window_ms = double(sample.cpu_ms);
        }
        if (result.first_card_ms < 0 && sample.warm > 0)
            result.first_card_ms = double(sample.ms);
        if (sample.warm >= SHOWN_SHARE * settled) {
            result.first_screen_ms = double(sample.ms);
            result.cpu_to_first_screen_ms = double(sample.cpu_ms);
            break;
        }
    }
    result.children_total = int(children_seen.size());
    result.children_before_first_screen = int(std::count_if(children_seen.begin(), children_seen.end(),
        [&result](const auto& seen) { return double(seen.second) <= result.first_screen_ms; }));
    return result;
}

double median(std::vector<double> values)
{
    if (values.empty())
        return -1;
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

Options parse(const QStringList& arguments)
{
    Options options;
    options.program = QDir(QCoreApplication::applicationDirPath()).filePath(QStringLiteral("../tsmaro"));
    for (int i = 1; i + 1 < arguments.size(); i += 2) {
        const QString& key = arguments[i];
        const QString& value = arguments[i + 1];
        if (key == QLatin1String("--photos"))
            options.photos = value.toInt();
        else if (key == QLatin1String("--runs"))
            options.runs = value.toInt();
        else if (key == QLatin1String("--mode"))
            options.modes = value == QLatin1String("both") ? options.modes : QStringList { value };
        else if (key == QLatin1String("--wrap"))
            options.wrap = value.split(QLatin1Char(' '), Qt::SkipEmptyParts);
        else if (key == QLatin1String("--home"))
            options.home = value;
        else if (key == QLatin1String("--program"))
            options.program = value;
        else
            qFatal("unknown option %s", qPrintable(key));
    }
    return options;
}

} // namespace

int main(int argc, char** argv)
{
    if (qEnvironmentVariableIsEmpty("DISPLAY")) {
        std::puts("startup_bench: needs an X server (run it under xvfb-run at 1920x1080); skipped");
        return 0;
    }
    qputenv("QT_QPA_PLATFORM", "xcb");
    QGuiApplication application(argc, argv);
    const Options options = parse(QCoreApplication::arguments());
    QScreen* screen = QGuiApplication::primaryScreen();
    QTextStream out(stdout);

    QTemporaryDir temporary(QDir::tempPath() + QStringLiteral("/startup-bench-XXXXXX"));
    const QString root = options.home.isEmpty() ? temporary.path() : QDir(options.home).absolutePath();
    const bool reused = QFileInfo::exists(root + QStringLiteral("/sample.CR3"));
    Home home = reused ? Home { root, root + QStringLiteral("/shoots/warm-%1").arg(options.photos), {} }
                       : make_home(root, options.photos);
    std::optional<QTemporaryDir> runtime_folder;
    home.runtime = session_runtime_folder(runtime_folder);
    out << "screen " << screen->size().width() << "x" << screen->size().height() << ", " << options.photos
        << " photos in " << home.folder << "\n";
    out.flush();

    // The first run writes the folder cache (and leaves the folder as the tab to restore).
    if (!reused) {
        const RunResult cold = run_once(
            Options { options.program, options.photos, 1, {}, {} }, home, { home.folder }, screen, true);
        out << "cold (fills the folder cache): first screen " << cold.first_screen_ms
            << " ms, workers started " << cold.children_total << "\n";
        if (QDir(home.root + QStringLiteral("/home/.local/share/tsmaro/cache"))
                .isEmpty(QDir::Files | QDir::Dirs | QDir::NoDotAndDotDot))
            qFatal("no folder cache was written");
    }

    for (const QString& mode : options.modes) {
        std::vector<double> window, window_cpu, first_card, first_screen, cpu;
        for (int run = 0; run < options.runs; ++run) {
            const QStringList arguments
                = mode == QLatin1String("argv") ? QStringList { home.folder } : QStringList {};
            const RunResult result = run_once(options, home, arguments, screen);
            out << mode << " run " << run + 1 << ": window " << result.window_ms << " ms (program CPU "
                << result.cpu_to_window_ms << " ms), first card "
                << result.first_card_ms << " ms, first screen " << result.first_screen_ms
                << " ms, program CPU to it " << result.cpu_to_first_screen_ms
                << " ms, child processes before it " << result.children_before_first_screen << " (in the run "
                << result.children_total << "), load " << result.load << ", loaded late: " << result.late_libraries
                << "\n";
            for (const QString& child : result.child_commands)
                out << "    child at " << child << "\n";
            out.flush();
            window.push_back(result.window_ms);
            window_cpu.push_back(result.cpu_to_window_ms);
            first_card.push_back(result.first_card_ms);
            first_screen.push_back(result.first_screen_ms);
            cpu.push_back(result.cpu_to_first_screen_ms);
        }
        out << mode << " median: window " << median(window) << " ms (program CPU " << median(window_cpu)
            << " ms), first card " << median(first_card)
            << " ms, first screen " << median(first_screen) << " ms, program CPU " << median(cpu) << " ms\n";
        out.flush();
    }
    return 0;
}
