/*
 * Turns wheel notches, a drag held near a viewport edge and keyboard jumps into gradual moves of a
 * scroll bar. flick() and update_edge() first take() the bar, then set a velocity or a wanted
 * velocity and start the shared timer; each tick adds velocity_ to position_ and
 * step_to_position() writes the rounded result to the bar. Keyboard jumps bypass the timer and use
 * a property animation.
 */
#include "shell/ui/smooth_scroll.h"

#include <QEasingCurve>

#include <cmath>

namespace tsm {

BarScroller::BarScroller(QObject* parent)
    : QObject(parent)
{
    timer_.setInterval(TICK_MS);
    connect(&timer_, &QTimer::timeout, this, [this]() { tick(); });
}

// While the timer runs on the same bar, position_ is kept: it may hold a fraction that the bar's
// integer value has lost.
void BarScroller::take(QScrollBar* bar)
{
    if (bar_ != bar || !timer_.isActive()) {
        bar_ = bar;
        position_ = bar->value();
    }
}

bool BarScroller::step_to_position()
{
    int target = int(std::nearbyint(position_));  // halves to even
    // Landing exactly on an end counts as reaching it. With a range of 0 to 100, a position of
    // 103.2 becomes 100 and the call returns true.
    const bool at_end = target <= bar_->minimum() || target >= bar_->maximum();
    if (at_end) {
        target = target <= bar_->minimum() ? bar_->minimum() : bar_->maximum();
        position_ = target;
        velocity_ = 0.0;
    }
    // The bar already there: re-read it, so that the position never drifts from what is shown.
    if (target != bar_->value())
        bar_->setValue(target);
    else
        position_ = bar_->value();
    return at_end;
}

MomentumScroller::MomentumScroller(QObject* parent)
    : BarScroller(parent)
{
}

void MomentumScroller::flick(QScrollBar* bar, double units, double step)
{
    if (!bar)
        return;
    // std::clamp needs its lower bound not above the upper one, so a zero or negative step is
    // raised to 1 before the limit is formed.
    step = std::max(1.0, step);
    take(bar);
    const double limit = step * MAX_STEPS_PER_TICK;
    // Notches add up while the bar still moves. With a step of 48, one notch adds 6.24 pixels per
    // tick and the cap is 576.
    velocity_ = std::clamp(velocity_ + units * step * IMPULSE, -limit, limit);
    if (!timer_.isActive())
        timer_.start();
}

void MomentumScroller::stop()
{
    timer_.stop();
    velocity_ = 0.0;
}

void MomentumScroller::tick()
{
    if (!bar_) {
        timer_.stop();
        return;
    }
    position_ += velocity_;
    velocity_ *= FRICTION;
    const double moving = std::abs(velocity_);
    if (step_to_position() || moving < MIN_VELOCITY)
        timer_.stop();
}

EdgeAutoScroller::EdgeAutoScroller(QObject* parent)
    : BarScroller(parent)
{
}

void EdgeAutoScroller::update_edge(QScrollBar* bar, double coordinate, double extent)
{
    if (!bar || extent <= 0)
        return;
    take(bar);
    // For an extent of 500 the margin is 80 and the top speed 22.5, so coordinate 20 gives -(60 /
    // 80) * 22.5 = -16.875. A coordinate outside the viewport goes beyond the top speed.
    const double margin = std::max(8.0, 0.16 * extent);
    const double top_speed = std::max(6.0, 0.045 * extent);
    if (coordinate < margin)
        desired_ = -((margin - coordinate) / margin) * top_speed;
    else if (coordinate > extent - margin)
        desired_ = ((coordinate - (extent - margin)) / margin) * top_speed;
    else
        desired_ = 0.0;
    if (desired_ != 0.0 && !timer_.isActive()) {
        position_ = bar->value();
        timer_.start();
    }
}

void EdgeAutoScroller::release()
{
    desired_ = 0.0;
}

void EdgeAutoScroller::stop()
{
    timer_.stop();
    velocity_ = 0.0;
    desired_ = 0.0;
}

void EdgeAutoScroller::tick()
{
    if (!bar_) {
        timer_.stop();
        return;
    }
    // Closes 22% of the gap per tick: from rest towards 22.5 the velocity is 4.95, then about
    // 8.81.
    velocity_ += (desired_ - velocity_) * RAMP;
    if (desired_ == 0.0 && std::abs(velocity_) < MIN_VELOCITY) {
        stop();
        return;
    }
    position_ += velocity_;
    // At an end the timer keeps running while a speed is still wanted, so scrolling resumes if the
    // range grows; release() or stop() ends it.
    if (step_to_position() && desired_ == 0.0)
        stop();
}

bool kinetic_wheel_scroll(MomentumScroller& scroller, QScrollBar* bar, QWheelEvent* event, double step)
{
    const QPoint angle = event->angleDelta();
    const int delta = angle.y() != 0 ? angle.y() : angle.x();
    if (delta == 0 || !event->pixelDelta().isNull() || event->modifiers() != Qt::NoModifier)
        return false;
    if (!bar || bar->minimum() == bar->maximum())
        return false;
    // One notch is 120 units, and a positive delta (wheel turned away from the user) must move
    // towards the start, hence the minus sign.
    scroller.flick(bar, -delta / 120.0, step);
    return true;
}

QPropertyAnimation* make_navigation_animation(QScrollBar* bar, QObject* parent)
{
    auto* animation = new QPropertyAnimation(bar, "value", parent);
    animation->setDuration(200);
    animation->setEasingCurve(QEasingCurve::OutCubic);
    return animation;
}

void animate_scroll_to(const std::function<void()>& scroll_to, QPropertyAnimation* animation, QScrollBar* bar)
{
    const int before = bar->value();
    scroll_to();
    const int after = bar->value();
    if (after == before)
        return;
    // The bar goes back before the animation starts, otherwise the view would stay at the target
    // and then jump back.
    bar->setValue(before);
    animation->stop();
    animation->setStartValue(before);
    animation->setEndValue(after);
    animation->start();
}

} // namespace tsm
