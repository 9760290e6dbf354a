#pragma once

#include <QFrame>
#include <QPoint>
#include <QString>
#include <optional>

// The frameless main window's own title bar: it moves the window and maximises it on a double
// click. Presses on its child buttons and tabs go to those children. GUI thread only.
namespace tsm {

class ChromeTitleBar : public QFrame {
    Q_OBJECT
public:
    explicit ChromeTitleBar(QWidget* window);

    QWidget* window = nullptr;

protected:
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void mouseDoubleClickEvent(QMouseEvent* event) override;

private:
    std::optional<QPoint> drag_offset_;
};

} // namespace tsm
