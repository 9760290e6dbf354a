#pragma once

#include <QDialog>

class QPlainTextEdit;

namespace tsm {

// The modal error-log viewer of the About tab: shows the current log as it was at opening, copies
// it and clears both log files. GUI thread only.
class ErrorLogDialog : public QDialog {
    Q_OBJECT

public:
    explicit ErrorLogDialog(QWidget* parent = nullptr);

    QString shown_text() const;

private:
    void clear_log();
    void copy_log();

    QPlainTextEdit* content_;
};

} // namespace tsm
