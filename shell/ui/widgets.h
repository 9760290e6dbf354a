#pragma once

#include <QCheckBox>
#include <QString>
#include <QWidget>

class QProgressBar;
class QPushButton;
class QToolButton;

// Small pieces shared by the settings dialog and the batch utilities. They hold no job: they emit
// signals and the dialog that contains them drives its own job. GUI thread only.
namespace tsm {

// "≈ 1 ч 0 мин 0 с": whole seconds, halves to even, at least one.
QString format_remaining_time(double seconds);

// Yes/No question before stopping a running batch operation; No is the default.
bool ask_stop_running_operation(QWidget* parent, const QString& title, const QString& question);

// A check box that paints its own tick (the style sheet draws only the box).
class SettingsCheckBox : public QCheckBox {
    Q_OBJECT
public:
    explicit SettingsCheckBox(const QString& text = {}, QWidget* parent = nullptr);

protected:
    void paintEvent(QPaintEvent* event) override;
};

// The pair "{verb} все (n)" / "{verb} выделенные (n)".
class ScopeButtons : public QWidget {
    Q_OBJECT
public:
    ScopeButtons(const QString& verb, int total, int selected, const QString& prefix,
                 const QString& icon_name = QStringLiteral("play"), bool vertical = false,
                 QWidget* parent = nullptr);

    void set_counts(int total, int selected);
    // Replaces the widget's own enabling: the second button also needs a selection.
    void setEnabled(bool enabled);

    QPushButton* all_button = nullptr;
    QPushButton* selected_button = nullptr;

signals:
    void startRequested(bool selected_only);

private:
    void refresh_selected_enabled(bool enabled);

    QString verb_;
    int selected_ = 0;
    // The state last given to setEnabled: a new count must not enable a start button that the
    // owner disabled while its job runs.
    bool enabled_ = true;
};

// A progress bar with pause and stop buttons; hidden until started.
class BatchProgressBar : public QWidget {
    Q_OBJECT
    Q_PROPERTY(bool paused READ paused)
public:
    explicit BatchProgressBar(QWidget* parent = nullptr);

    bool paused() const { return paused_; }
    void start(int total, const QString& text = {});
    void set_progress(int value, int total, const QString& text = {});
    void set_indeterminate(const QString& text);
    // The job's real state, not the click.
    void set_paused(bool paused);
    void set_stopping(const QString& text = {});
    void finish();

    QProgressBar* bar = nullptr;
    QToolButton* pause_button = nullptr;
    QToolButton* stop_button = nullptr;

signals:
    void pauseToggled(bool paused);
    void stopRequested();

private:
    void show_text(const QString& plain);
    void refresh_pause_button();
    QString pause_prefix() const;

    bool paused_ = false;
    QString plain_text_;
};

} // namespace tsm
