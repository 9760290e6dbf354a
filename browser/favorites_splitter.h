#pragma once

#include <QSplitter>
#include <QSplitterHandle>

// The splitters of the grid page (the sidebar pages' vertical splitters and the one between the
// sidebar and the content) with a visible three-line grip.
//
// Thread contract: GUI thread only.
namespace tsm {

class FavoritesSplitterHandle : public QSplitterHandle {
    Q_OBJECT
public:
    FavoritesSplitterHandle(Qt::Orientation orientation, QSplitter* parent);

    bool hovered() const { return hovered_; }

protected:
    void paintEvent(QPaintEvent* event) override;
    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;

private:
    bool hovered_ = false;
};

class FavoritesSplitter : public QSplitter {
    Q_OBJECT
public:
    using QSplitter::QSplitter;

protected:
    QSplitterHandle* createHandle() override;
};

} // namespace tsm
