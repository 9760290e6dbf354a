#pragma once

#include <QComboBox>
#include <QFrame>
#include <QLineEdit>

#include <functional>

class QMenu;
class QToolButton;
class QVBoxLayout;

// The widget classes of a tab's grid page; the page itself is assembled by
// Workspace::_build_grid_page (grid_page.cpp).
//
// Thread contract: GUI thread only.
namespace tsm {

// A combo box whose pop-up shows every entry at once, without a scroll bar. With a width given
// to fit_to_texts it is as wide as that or as its widest entry needs in its own font, whichever
// is more, so no entry is cut in any language; it refits whenever its entries change.
class FilterComboBox : public QComboBox {
    Q_OBJECT
public:
    using QComboBox::QComboBox;
    void showPopup() override;
    void fit_to_texts(int minimum_width);
    // The width that shows the widest entry with its icon uncut.
    int text_fit_width();

private:
    void refit();

    int minimum_width_ = -1;
};

// A line edit that keeps its search glyph and clear button vertically centred whatever its height.
class CenteredSearchEdit : public QLineEdit {
    Q_OBJECT
public:
    using QLineEdit::QLineEdit;
    // Moves the visible or enabled action buttons to the vertical centre now.
    void center_action_buttons();

protected:
    void resizeEvent(QResizeEvent* event) override;
    void showEvent(QShowEvent* event) override;

private:
    void schedule_centering();
};

// Card size smaller, card size larger and the orientation toggle, laid over the grid's
// bottom-right corner.
class GridZoomControls : public QFrame {
    Q_OBJECT
public:
    GridZoomControls(std::function<void(int step)> step, std::function<void()> toggle_orientation = {},
        bool vertical = false, QWidget* parent = nullptr);

    void set_vertical(bool vertical);
    bool vertical() const { return vertical_; }

    QToolButton* zoom_out_button = nullptr;
    QToolButton* zoom_in_button = nullptr;
    QToolButton* orientation_button = nullptr;

private:
    bool vertical_ = false;
};

// The pop-up of a grid toolbar button: its content widget with the title, laid into the menu
// once the caller has filled the returned layout (finish_toolbar_popup).
QVBoxLayout* toolbar_popup(QMenu& menu, const QString& title);
void finish_toolbar_popup(QMenu& menu, QVBoxLayout* layout);

} // namespace tsm
