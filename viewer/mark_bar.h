#pragma once

#include "imaging/canon_burst.h"

#include <QColor>
#include <QHash>
#include <QList>
#include <QToolButton>
#include <QVariant>
#include <QVariantMap>
#include <QWidget>

class QLabel;
class QMenu;

// The one-row mark bar of a tab (rating, colour label, comment, quick mark, auto-advance, file
// name, capture time and camera line), used under the grid and in the full view. It stores
// nothing: user actions leave as signals and the owner shows the result back through set_*,
// which never send a request back.
//
// Thread contract: GUI thread only.
namespace tsm {

class RichCodeCommentEdit;

// A colour swatch that outlines itself while checked or hovered.
class ColorLabelButton : public QToolButton {
    Q_OBJECT
public:
    using QToolButton::QToolButton;

protected:
    void paintEvent(QPaintEvent* event) override;
};

// The round mark indicator laid over the full view's photo.
class MarkIndicatorButton : public QToolButton {
    Q_OBJECT
public:
    explicit MarkIndicatorButton(QWidget* parent = nullptr);
    void set_mark_color(const QString& color);
    QColor mark_color() const { return color_; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QColor color_ { QStringLiteral("#4d535b") };
};

// The camera line of a record: model · f/aperture · exposure · ISO n · focal mm.
QString camera_line(const QVariantMap& detail);

class ViewerMetaBar : public QWidget {
    Q_OBJECT
public:
    explicit ViewerMetaBar(QWidget* parent = nullptr);

    void set_quick_mark(const QString& kind, const QVariant& value);
    void set_auto_advance(bool enabled);
    void set_comment(const QString& text);
    // Shows one record and, when given, the first value's file name.
    void set_metadata(const QVariantMap& detail, const QList<MediaValue>& paths = {});
    // Gives the comment field the installed code sets.
    void set_codes(const QVariantList& sets, qint64 active_set_id);

    // The quick-mark menu as it would open now (built anew each time; the caller owns it).
    QMenu* build_quick_mark_menu();

    QToolButton* quick_mark_button = nullptr;
    QToolButton* auto_advance_button = nullptr;
    QWidget* color_group = nullptr;
    QHash<QString, ColorLabelButton*> color_buttons;  // "" for the clear button
    QWidget* rating_group = nullptr;
    QHash<int, QToolButton*> rating_buttons;  // 0 clears
    RichCodeCommentEdit* comment_edit = nullptr;
    QWidget* exif_panel = nullptr;
    QLabel* filename_label = nullptr;
    QLabel* capture_datetime_label = nullptr;
    QLabel* exif_label = nullptr;

signals:
    // An invalid QVariant clears the rating.
    void ratingRequested(const QVariant& rating);
    void colorRequested(const QString& color);
    void quickMarkConfigured(const QString& kind, const QVariant& value);
    void autoAdvanceChanged(bool enabled);
    // Only when the text differs from what the field last showed or sent: a field that was only
    // entered and left must not write one photo's comment over a whole selection.
    void commentSubmitted(const QString& comment);

private:
    void show_marks(int rating, const QString& color);
    static QIcon rating_icon(int rating, bool lit);
    void submit_comment();
    void open_quick_mark_menu();

    QString kind_ = QStringLiteral("rating");
    QVariant value_ = 5;
    QString shown_comment_;
};

} // namespace tsm
