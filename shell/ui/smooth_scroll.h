#pragma once

#include <QAbstractItemView>
#include <QKeyEvent>
#include <QObject>
#include <QPointer>
#include <QPropertyAnimation>
#include <QScrollBar>
#include <QTimer>
#include <QWheelEvent>

#include <algorithm>
#include <functional>

// The one scrolling feel of every list: wheel notches become velocity with friction, a drag held
// near an edge scrolls smoothly, and keyboard navigation glides to its target.
//
// Thread contract: GUI thread only; each scroller drives the scroll bar it was last given with its
// own timer.
namespace tsm {

// What both scrollers share: a 15 ms timer driving one scroll bar from a floating-point position.
class BarScroller : public QObject {
    Q_OBJECT
public:
    static constexpr int TICK_MS = 15;

    bool active() const { return timer_.isActive(); }
    double velocity() const { return velocity_; }
    virtual void tick() = 0;

protected:
    explicit BarScroller(QObject* parent);
    // Takes the bar and its position unless this bar is already being driven.
    void take(QScrollBar* bar);
    // Rounds the position, pins it at the bar's ends (velocity 0) and applies it; true at an end.
    bool step_to_position();

    QTimer timer_;
    QPointer<QScrollBar> bar_;
    double position_ = 0.0;
    double velocity_ = 0.0;
};

class MomentumScroller : public BarScroller {
    Q_OBJECT
public:
    static constexpr double FRICTION = 0.9;
    static constexpr double MIN_VELOCITY = 0.5;
    static constexpr double IMPULSE = 0.13;
    static constexpr double MAX_STEPS_PER_TICK = 12.0;

    explicit MomentumScroller(QObject* parent = nullptr);

    // Adds an impulse of units wheel notches (positive towards the end), step pixels each.
    void flick(QScrollBar* bar, double units, double step);
    void stop();
    void tick() override;
};

class EdgeAutoScroller : public BarScroller {
    Q_OBJECT
public:
    static constexpr double RAMP = 0.22;
    static constexpr double MIN_VELOCITY = 0.35;

    explicit EdgeAutoScroller(QObject* parent = nullptr);

    // The cursor's coordinate along the bar's axis within a viewport of that extent.
    void update_edge(QScrollBar* bar, double coordinate, double extent);
    // Lets the scroll coast to a stop.
    void release();
    void stop();
    void tick() override;

    double desired_velocity() const { return desired_; }

private:
    double desired_ = 0.0;
};

// The wheel rule: flicks the bar by the event's notches and returns true, or leaves the event to
// the view (pixel deltas, modifiers, no delta, nothing to scroll) and returns false.
bool kinetic_wheel_scroll(MomentumScroller& scroller, QScrollBar* bar, QWheelEvent* event, double step);

// The 200 ms out-cubic animation of a bar's value that keyboard navigation uses.
QPropertyAnimation* make_navigation_animation(QScrollBar* bar, QObject* parent);

// Lets scroll_to (the view's normal scroll-to) pick the target, then animates the bar there from
// where it was.
void animate_scroll_to(const std::function<void()>& scroll_to, QPropertyAnimation* animation, QScrollBar* bar);

// Smooth wheel and keyboard scrolling for a vertical item view (a tree or a list). The derived
// view calls init_smooth_scroll from its constructor.
template <class View>
class SmoothScrollMixin : public View {
public:
    using View::View;

    void scrollTo(const QModelIndex& index,
                  QAbstractItemView::ScrollHint hint = QAbstractItemView::EnsureVisible) override
    {
        if (!smooth_scroll_ || !momentum_) {
            View::scrollTo(index, hint);
            return;
        }
        momentum_->stop();
        animate_scroll_to([this, index, hint]() { View::scrollTo(index, hint); }, navigation_,
                          this->verticalScrollBar());
    }

protected:
    void init_smooth_scroll()
    {
        this->setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
        momentum_ = new MomentumScroller(this);
        navigation_ = make_navigation_animation(this->verticalScrollBar(), this);
        smooth_scroll_ = false;
    }

    int wheel_step() const
    {
        const int row = this->model() && this->model()->rowCount() > 0 ? this->sizeHintForRow(0) : 0;
        return row > 0 ? row : std::max(48, this->viewport()->height() / 6);
    }

    void wheelEvent(QWheelEvent* event) override
    {
        if (momentum_ && kinetic_wheel_scroll(*momentum_, this->verticalScrollBar(), event, wheel_step())) {
            event->accept();
            return;
        }
        View::wheelEvent(event);
    }

    void keyPressEvent(QKeyEvent* event) override
    {
        smooth_scroll_ = true;
        View::keyPressEvent(event);
        smooth_scroll_ = false;
    }

    MomentumScroller* momentum_ = nullptr;
    QPropertyAnimation* navigation_ = nullptr;
    bool smooth_scroll_ = false;
};

} // namespace tsm
