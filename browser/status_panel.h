#pragma once

#include "imaging/canon_burst.h"

#include <QProgressBar>
#include <QString>
#include <QStringList>

#include <functional>
#include <optional>
#include <unordered_map>

// The status panel of a tab: a thin progress bar with a cancel cross over one line of text. The
// text tells where the current photo stands in the view; the bar shows the one background activity
// that matters most, mirrored to the taskbar. The choices are plain functions; the workspace feeds
// them and applies the result to the widgets.
//
// Thread contract: GUI thread only.
namespace tsm {

// Counts of the view kept between rebuilds, so that a refresh never walks the folder.
struct StatusIndex {
    int visible_count = 0;  // supported media of view_paths
    int total_count = 0;    // supported media of all_paths
    QStringList media;      // supported media of view_paths, in order

    // Position from 1 of a medium in `media`. Found when asked rather than indexed at every
    // rebuild (a map of 10,000 photos cost the rebuild 5 ms); the last answer is kept.
    std::optional<int> position(const MediaValue& value) const;

private:
    mutable std::optional<std::pair<MediaValue, std::optional<int>>> last_;
};
// `is_media` answers whether an entry is a supported medium (folders are not).
StatusIndex build_status_index(const QStringList& view_paths, const QStringList& all_paths,
                               const std::function<bool(const QString&)>& is_media);

// "{position}/{filtered}", " (всего {n})" when the view is filtered, " (выделено: {n})" for a
// selection of more than one.
QString status_text(const StatusIndex& index, const std::optional<MediaValue>& current, int selected_count);
// "{position}/{filtered}" for the full view's counter.
QString status_position_text(const StatusIndex& index, const std::optional<MediaValue>& current);

// Everything the bar chooses from; counts of 0 mean nothing runs.
struct StatusInputs {
    // Cloud tab.
    bool cloud = false;
    bool cloud_listing = false;
    bool full_view_shown = false;
    int cloud_full_done = 0, cloud_full_total = 0;
    int cloud_thumb_done = 0, cloud_thumb_total = 0;
    // Service.
    std::optional<std::pair<int, int>> upload;  // done, total
    std::optional<std::pair<int, int>> receive;
    int receive_retrying = 0;
    std::optional<std::pair<int, int>> selection;
    bool fetching_marks = false;
    int marks_waiting = 0;
    // Folder and analysis.
    bool scan_pending = false;
    bool ai_running = false;
    int ai_done = 0, ai_total = 0;
    double ai_elapsed_seconds = -1;  // below 0: start time unknown
    std::function<QString(double)> format_remaining;
    // Thumbnails.
    int previews_loaded = 0;
    int preview_total = 0;
    bool preview_decoding = false;  // some thumbnail is being decoded in a worker process
    bool ai_owns_bar = false;       // the analysis takes over once the previews are ready
};

struct StatusBarState {
    enum class Mode { Hidden, Busy, Progress, Keep };
    Mode mode = Mode::Hidden;
    QString text;
    int value = 0;
    int maximum = 0;
    bool cancel_visible = false;
    // What goes to the taskbar: (value, total); (0, 0) clears.
    qint64 taskbar_value = 0;
    qint64 taskbar_total = 0;
};
// The first matching rule wins.
StatusBarState choose_status_bar(const StatusInputs& inputs);

struct TaskbarState {
    qint64 value = 0;
    qint64 total = 0;
    bool paused = false;
    friend bool operator==(const TaskbarState&, const TaskbarState&) = default;
};
// Running batch utilities win, then the transfer queue, then the tab's own progress.
TaskbarState choose_taskbar_progress(std::optional<TaskbarState> utilities,
                                     std::optional<std::pair<qint64, qint64>> transfers, qint64 value, qint64 total);

// A progress bar with a painted cancel cross at its right end.
class AiProgressBar : public QProgressBar {
    Q_OBJECT
public:
    explicit AiProgressBar(QWidget* parent = nullptr);

    bool cancel_visible() const { return cancel_visible_; }
    void set_cancel_visible(bool visible);

signals:
    void cancelRequested();

protected:
    void paintEvent(QPaintEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;

private:
    bool cancel_visible_ = false;
};

} // namespace tsm
