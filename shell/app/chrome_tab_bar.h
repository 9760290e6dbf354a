#pragma once

#include <QStringList>
#include <QTabBar>
#include <optional>

// The workspace tabs, painted browser-like with equal widths and their own close crosses. It
// only emits: closing tabs, opening folders and receiving files happen in the main window.
// GUI thread only.
namespace tsm {

inline constexpr int TAB_MIN_WIDTH = 72;
inline constexpr int TAB_MAX_WIDTH = 220;
inline constexpr int TAB_HEIGHT = 38;

class ChromeTabBar : public QTabBar {
    Q_OBJECT
public:
    explicit ChromeTabBar(QWidget* parent = nullptr);

    int tab_width() const { return tab_width_; }
    void set_tab_width(int width);
    QRect close_rect(int index) const;

signals:
    void closeRequested(int index);
    void pathsDropped(const QStringList& paths, int index, Qt::DropAction action);
    void foldersDropped(const QStringList& folders);

protected:
    QSize tabSizeHint(int index) const override;
    QSize minimumTabSizeHint(int index) const override;
    void dragEnterEvent(QDragEnterEvent* event) override;
    void dragMoveEvent(QDragMoveEvent* event) override;
    void dropEvent(QDropEvent* event) override;
    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;

private:
    int close_cross_at(const QPoint& position) const;
    void paint_tab(QPainter& painter, int index, bool with_cross) const;

    int tab_width_ = TAB_MAX_WIDTH;
    std::optional<int> close_press_index_;
};

} // namespace tsm
