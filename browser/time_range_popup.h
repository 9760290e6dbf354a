#pragma once

#include "browser/view_filters.h"

#include <QObject>

#include <optional>

class QAbstractButton;
class QLabel;
class QMenu;
class QPushButton;
class QSlider;
class QWidget;

// The time-range pop-up of the filter bar: two sliders over the folder's capture times in
// 600-second steps, their labels and a reset button. It writes time_from and time_to of the tab's
// ViewState and emits changed() so that the tab rebuilds its view; the bounds stay in force when
// the tab opens another folder.
//
// Thread contract: GUI thread only.
namespace tsm {

// The capture times (whole seconds) of the files among the paths that have one.
QList<qint64> folder_capture_times(const QStringList& paths, const QHash<QString, PhotoDetail>& details);

class TimeRangePopup : public QObject {
    Q_OBJECT
public:
    // opener: the checkable time button of the filter bar, under which the pop-up opens.
    TimeRangePopup(ViewState& state, QAbstractButton* opener, QWidget* parent);

    // Opens under the opener for these capture times; with none, unchecks the opener instead.
    void show_menu(const QList<qint64>& capture_times);
    // Both bounds none and the sliders back to the full range; only once the pop-up has been opened.
    void clear();
    // Labels, the opener's checked state and the reset button's enabled state.
    void update_controls();

    QMenu* menu = nullptr;
    QLabel* from_label = nullptr;
    QSlider* from_slider = nullptr;
    QLabel* to_label = nullptr;
    QSlider* to_slider = nullptr;
    QPushButton* reset_button = nullptr;

signals:
    void changed();

private:
    void slider_moved(bool lower_moved);
    void set_sliders(qint64 lower, qint64 upper);

    ViewState& state_;
    QAbstractButton* opener_;
    std::optional<TimeRange> range_;
};

} // namespace tsm
