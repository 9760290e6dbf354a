/*
 * Prints timed lines about windows to the error stream as window events pass through an event
 * filter. The filter sorts events by type, turns the watched object into one line of text and
 * hands it to the writer, which puts the time since construction in front. Snapshots list the
 * windows on request, and finishing takes one last snapshot before the filter is removed.
 */
#include "shell/app/startup_trace.h"

#include <QCoreApplication>
#include <QEvent>
#include <QGuiApplication>
#include <QMetaEnum>
#include <QWidget>
#include <QWindow>
#include <iostream>

namespace tsm {

namespace {

// Gate for the filter, asked before any text is built, so frequent events such as paints and mouse
// moves cost one switch.
bool traced_type(QEvent::Type type)
{
    switch (type) {
    case QEvent::Show:
    case QEvent::Hide:
    case QEvent::PlatformSurface:
    case QEvent::WinIdChange:
    case QEvent::WindowStateChange:
    case QEvent::Expose:
        return true;
    default:
        return false;
    }
}

QString rect_text(const QRect& rect)
{
    return QStringLiteral("%1,%2,%3x%4").arg(rect.x()).arg(rect.y()).arg(rect.width()).arg(rect.height());
}

QString describe(const QObject* object, const QString& title, bool visible, int flags, const QRect& geometry)
{
    return QStringLiteral("%1 name=\"%2\" title=\"%3\" visible=%4 flags=%5 geometry=%6")
        .arg(QString::fromLatin1(object->metaObject()->className()), object->objectName(), title,
             visible ? QStringLiteral("1") : QStringLiteral("0"))
        .arg(flags)
        .arg(rect_text(geometry));
}

QString describe_window(const QWindow* window)
{
    return describe(window, window->title(), window->isVisible(), int(window->flags()), window->geometry());
}

QString describe_widget(const QWidget* widget)
{
    return describe(widget, widget->windowTitle(), widget->isVisible(), int(widget->windowFlags()),
                    widget->geometry());
}

} // namespace

StartupWindowTrace::StartupWindowTrace(QObject* parent) : QObject(parent)
{
    clock_.start();
}

bool StartupWindowTrace::eventFilter(QObject* watched, QEvent* event)
{
    if (!traced_type(event->type()))
        return false;
    // A widget window and its native QWindow are separate objects, so one show can print two
    // lines; child widgets print none.
    const QString type = QString::fromLatin1(QMetaEnum::fromType<QEvent::Type>().valueToKey(event->type()));
    if (auto* window = qobject_cast<QWindow*>(watched))
        write(type + " " + describe_window(window));
    else if (auto* widget = qobject_cast<QWidget*>(watched); widget && widget->isWindow())
        write(type + " " + describe_widget(widget));
    return false;
}

void StartupWindowTrace::snapshot(const QString& label)
{
    write(label);
    for (const QWindow* window : QGuiApplication::allWindows())
        write(QStringLiteral("  ") + describe_window(window));
}

void StartupWindowTrace::finish()
{
    snapshot(QStringLiteral("trace-finished"));
    // The application object may already be gone at shutdown; then there is no filter to take off.
    if (QCoreApplication::instance())
        QCoreApplication::instance()->removeEventFilter(this);
}

void StartupWindowTrace::write(const QString& fields)
{
    // Nanoseconds become seconds with three decimals: 1234567890 prints as 1.235.
    const double seconds = clock_.nsecsElapsed() / 1e9;
    std::cerr << "[startup-window " << QString::number(seconds, 'f', 3).toStdString() << "s] "
              << fields.toStdString() << std::endl;
}

} // namespace tsm
