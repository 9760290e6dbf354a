#pragma once

#include <QDialog>
#include <QVariantMap>

class QCheckBox;
class QDoubleSpinBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QSettings;
class QSpinBox;
class QToolButton;

// The two modal windows of batch resize and JPEG shrink: options remembered in the settings,
// startRequested with an options map, then the run the tab drives (set_running,
// update_progress, set_finished) with pause, the stop question and the summary. They never touch
// files or the job. GUI thread only.
namespace tsm {

class BatchProgressBar;
class ScopeButtons;

// What both windows share: running state, progress bar, status line, cancel/close button.
class BatchImageDialog : public QDialog {
    Q_OBJECT
public:
    bool running() const { return running_; }
    // While the tab asks the disk before a run: the inputs and the start buttons are held.
    void set_waiting(bool waiting);
    void set_running(int total);
    void update_progress(int value, int total);
    void set_finished(const QString& summary);
    void reject() override;

    QLabel* status = nullptr;
    BatchProgressBar* progress = nullptr;
    QPushButton* cancel_button = nullptr;
    ScopeButtons* scope = nullptr;

signals:
    void startRequested(const QVariantMap& options);
    void pauseToggled(bool paused);
    void stopRequested();

protected:
    BatchImageDialog(QSettings& settings, QString title, QString stop_question, QString progress_text,
                     QWidget* parent);
    void closeEvent(QCloseEvent* event) override;
    // The button row with the scope buttons; connects them to start.
    void add_buttons(const QString& verb, int total, int selected);
    // Inputs disabled while running and after the summary.
    virtual void set_inputs_enabled(bool enabled) = 0;
    virtual void start(bool selected_only) = 0;

    QSettings& settings_;

private:
    void ask_stop();

    QString title_;
    QString stop_question_;
    QString progress_text_;
    bool running_ = false;
};

class BatchResizeDialog : public BatchImageDialog {
    Q_OBJECT
public:
    BatchResizeDialog(const QString& source_dir, QSettings& settings, int total = 0, int selected = 0,
                      QWidget* parent = nullptr);

    QLineEdit* output = nullptr;
    QToolButton* browse = nullptr;
    QSpinBox* max_side = nullptr;
    QCheckBox* sharpen = nullptr;
    QSpinBox* sharpen_amount = nullptr;
    QCheckBox* unsharp = nullptr;
    QDoubleSpinBox* unsharp_radius = nullptr;
    QSpinBox* unsharp_amount = nullptr;
    QSpinBox* unsharp_threshold = nullptr;
    QCheckBox* keep_exif = nullptr;

protected:
    void set_inputs_enabled(bool enabled) override;
    void start(bool selected_only) override;

private:
    void refresh_strengths();
    void choose_folder();
};

class ShrinkJpegDialog : public BatchImageDialog {
    Q_OBJECT
public:
    ShrinkJpegDialog(const QString& source_dir, int count, QSettings& settings, int selected = 0,
                     QWidget* parent = nullptr);

    QSpinBox* quality = nullptr;
    QCheckBox* keep_exif = nullptr;

protected:
    void set_inputs_enabled(bool enabled) override;
    void start(bool selected_only) override;
};

} // namespace tsm
