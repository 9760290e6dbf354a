#include "shell/app/app_main.h"

#include "browser/card_delegate.h"

#include "shell/app/interrupt_shutdown.h"
#include "shell/app/main_window.h"
#include "shell/app/startup_trace.h"
#include "shell/constants.h"
#include "shell/error_log.h"
#include "shell/i18n.h"
#include "shell/process_guard.h"
#include "shell/single_instance.h"
#include "shell/startup_gate.h"
#include "shell/task_lifecycle.h"
#include "shell/telemetry.h"
#include "shell/ui/theme.h"

#include <QApplication>
#include <QDir>
#include <QFileInfo>
#include <QLibraryInfo>
#include <QPixmapCache>
#include <QPointer>
#include <QScreen>
#include <QTimer>
#include <QTranslator>
#include <QWindow>
#include <iostream>

namespace tsm {

namespace {

constexpr int PIXMAP_CACHE_KB = 65536;
constexpr int SCREENSHOT_DELAY_MS = 1500;
constexpr int TRACE_DURATION_MS = 3000;
constexpr int INTERRUPTED_STATUS = 130;
constexpr QRect SCREENSHOT_GEOMETRY(0, 0, 1920, 1080);
// A window that is never exposed (minimised at once, a platform without a screen) still lets
// the held work go.
constexpr int FIRST_FRAME_PATIENCE_MS = 3000;

using Application = ExceptionReportingApplication<QApplication>;

void install_qt_translation(QApplication& application)
{
    auto* translator = new QTranslator(&application);
    const QString folder = QLibraryInfo::path(QLibraryInfo::TranslationsPath);
    if (translator->load(QStringLiteral("qtbase_") + qt_translation_name(), folder))
        QApplication::installTranslator(translator);
    else
        delete translator;
}

void show_main_window(MainWindow& window, bool screenshot_mode)
{
    if (screenshot_mode) {
        window.setGeometry(SCREENSHOT_GEOMETRY);
        window.show();
        return;
    }
    if (window.in_viewer_fullscreen()) {
        window.showFullScreen();
        return;
    }
    QScreen* screen = window.screen() ? window.screen() : QGuiApplication::primaryScreen();
    if (screen)
        window.setGeometry(screen->availableGeometry());
    window.showMaximized();
}

void capture_startup_screenshot(MainWindow& window, const QString& path)
{
    if (!save_window_screenshot(window, path)) {
        std::cerr << "Could not save startup screenshot: " << path.toStdString() << std::endl;
        QApplication::exit(1);
        return;
    }
    std::cout << "Startup screenshot saved: " << path.toStdString() << std::endl;
    QApplication::quit();
}

// Lets the work held for the first frame go once the window's first expose has been painted:
// the expose is painted while it is handled, so the release is queued behind it.
class FirstFrameWatch : public QObject {
public:
    explicit FirstFrameWatch(QWindow* window) : QObject(window) { window->installEventFilter(this); }

    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (event->type() == QEvent::Expose && static_cast<QWindow*>(watched)->isExposed()) {
            watched->removeEventFilter(this);
            QTimer::singleShot(0, this, [] { release_work_after_first_paint(); });
        }
        return false;
    }
};

// The three steps every way out of the program runs; each is harmless the second time.
void run_final_steps(MainWindow& window, TelemetryClient& telemetry)
{
    window.shutdown_background_work();
    telemetry.stop();
    wait_for_retired_executors();
}

// Cards paint their badges with the icon font, which is loaded here with the theme.
void install_card_glyphs()
{
    set_card_glyph_lookup([](const QString& name) -> std::optional<CardGlyph> {
        const QString family = FOMANTIC_ICON_FAMILY();
        const auto& codes = FOMANTIC_ICON_CODES();
        const auto found = codes.find(name);
        if (family.isEmpty() || found == codes.end())
            return std::nullopt;
        return CardGlyph{family, found->second};
    });
}

} // namespace

bool save_window_screenshot(QWidget& window, const QString& path)
{
    const QString folder = QFileInfo(path).absolutePath();
    QDir().mkpath(folder);
    const QPixmap picture = window.grab();
    return !picture.isNull() && picture.save(path, "PNG");
}

int app_main(int argc, char** argv, std::optional<QString> target)
{
    install_error_logging();
    install_process_tree_guard();
    // The Windows application user model identifier has no counterpart on this platform.

    Application application(argc, argv);
    SingleInstance single_instance;
    if (single_instance.start(target))
        return 0;

    QApplication::setApplicationName(APP_NAME());
    QApplication::setWindowIcon(application_icon());
    QPixmapCache::setCacheLimit(PIXMAP_CACHE_KB);

    StartupWindowTrace* trace = nullptr;
    if (!qEnvironmentVariableIsEmpty("ZARVO_TRACE_STARTUP")) {
        trace = new StartupWindowTrace(&application);
        application.installEventFilter(trace);
        trace->snapshot(QStringLiteral("application-created"));
    }
    install_qt_translation(application);
    apply_theme(application);
    install_card_glyphs();

    // Worker processes started ahead of need would compete with building and painting the
    // first frame; they start once it is on screen.
    hold_work_until_first_paint();
    MainWindow window(target);
    QObject::connect(&single_instance, &SingleInstance::target_received, &window,
                     [&window](const QString& received) {
                         window.open_external_target(received.isEmpty() ? std::nullopt
                                                                        : std::optional<QString>(received));
                     });

    TelemetryClient telemetry(window.settings.get());
    telemetry.start();

    const InterruptShutdown* interrupt = new InterruptShutdown(window, &application);
    QObject::connect(&application, &QCoreApplication::aboutToQuit, &window,
                     [&window, &telemetry] { run_final_steps(window, telemetry); });
    if (trace)
        trace->snapshot(QStringLiteral("main-window-constructed"));

    const QString screenshot_path = qEnvironmentVariable("ZARVO_CAPTURE_SCREENSHOT");
    // Shown once its tabs are open: the launch target and the saved folders are looked at off
    // the GUI thread first.
    const auto present = [&window, screenshot_path, trace] {
        // Closed (an interrupt) before it was ever shown: no window will end the run, so end it.
        if (window.closing()) {
            release_work_after_first_paint();
            QApplication::quit();
            return;
        }
        show_main_window(window, !screenshot_path.isEmpty());
        if (QWindow* handle = window.windowHandle())
            new FirstFrameWatch(handle);
        QTimer::singleShot(FIRST_FRAME_PATIENCE_MS, &window, [] { release_work_after_first_paint(); });
        if (!screenshot_path.isEmpty()) {
            QTimer::singleShot(SCREENSHOT_DELAY_MS, &window,
                               [&window, screenshot_path] { capture_startup_screenshot(window, screenshot_path); });
        }
        if (trace) {
            trace->snapshot(QStringLiteral("show-requested"));
            QTimer::singleShot(TRACE_DURATION_MS, trace, &StartupWindowTrace::finish);
        }
    };
    // Queued behind the first loads the new tabs have posted: their folders are listed and their
    // caches read on their threads while the window paints its first frame.
    const auto present_after_first_loads = [&window, present] { QTimer::singleShot(0, &window, present); };
    if (window.start_decided())
        present_after_first_loads();
    else
        QObject::connect(&window, &MainWindow::startDecided, &window, present_after_first_loads,
                         Qt::SingleShotConnection);

    int status = 0;
    try {
        status = QApplication::exec();
    } catch (...) {
        run_final_steps(window, telemetry);
        report_uncaught_exception(std::current_exception());
        return 1;
    }
    run_final_steps(window, telemetry);
    return interrupt->ended_run() ? INTERRUPTED_STATUS : status;
}

} // namespace tsm
