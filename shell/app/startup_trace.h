#pragma once

#include <QElapsedTimer>
#include <QObject>

// Diagnostic lines about the top-level windows during the first seconds after start-up
// (ZARVO_TRACE_STARTUP). Every line goes to the error stream, flushed at once, and starts with
// "[startup-window <seconds>s]". GUI thread only.
namespace tsm {

class StartupWindowTrace : public QObject {
    Q_OBJECT
public:
    explicit StartupWindowTrace(QObject* parent = nullptr);

    // Installed on the application: looks at window events only and never consumes one.
    bool eventFilter(QObject* watched, QEvent* event) override;
    // The label, then one line for every native window of the application.
    void snapshot(const QString& label);
    // Snapshot "trace-finished", then the filter comes off.
    void finish();

private:
    void write(const QString& fields);

    QElapsedTimer clock_;
};

} // namespace tsm
