#pragma once

#include "browser/view_filters.h"

#include <QObject>

class QMenu;
class QPlainTextEdit;
class QPushButton;
class QSettings;
class QToolButton;
class QWidget;

// The file-number list of the filter bar: a pop-up editor under the search field, a badge with the
// count of distinct numbers and a reset button. It keeps the list in file_numbers_text of the tab's
// ViewState and in the setting viewer/file_numbers_filter, and emits changed() so that the tab
// rebuilds its view.
//
// Thread contract: GUI thread only.
namespace tsm {

class FileNumbersPopup : public QObject {
    Q_OBJECT
public:
    // anchor: the search field, under which the pop-up opens. The badge and the reset button are
    // made with parent as their parent; the caller places them in the filter bar.
    FileNumbersPopup(ViewState& state, QSettings& settings, QWidget* anchor, QWidget* parent);

    // Opens with the stored list in the editor, unless it is open already.
    void show_menu();
    // Takes the editor's text as the list, stores it, closes the pop-up.
    void apply();
    // Empties the list and the editor.
    void clear();
    // Badge text and visibility of badge and reset button.
    void update_controls();

    QMenu* menu = nullptr;
    QPlainTextEdit* edit = nullptr;
    QPushButton* apply_button = nullptr;
    QToolButton* badge = nullptr;
    QPushButton* reset_button = nullptr;

signals:
    void changed();

private:
    ViewState& state_;
    QSettings& settings_;
    QWidget* anchor_;
};

} // namespace tsm
