#pragma once

#include "files/card_import.h"

#include <QDialog>
#include <QList>
#include <QPair>
#include <QString>

#include <functional>
#include <optional>

class QLabel;
class QLineEdit;
class QListWidget;
class QRadioButton;
class QSettings;

// The memory-card import dialog: which cards, the main folder and how the shoot folder is named.
// The options that stay the same from import to import (one folder or the card's layout, delete
// from the card, backup and its folder) come from the settings the Behaviour tab writes; they are
// read when the start is pressed. The dialog only chooses: `options` holds the result once a start
// succeeded, and the dialog is then accepted.
//
// Thread contract: GUI thread only.
namespace tsm {

class CardImportDialog : public QDialog {
    Q_OBJECT
public:
    // Each card is a root with an optional label; an empty label shows the root's path.
    CardImportDialog(const QList<QPair<QString, QString>>& cards, QSettings* settings, QWidget* parent = nullptr);

    std::optional<CardImportOptions> options;

    void _choose_directory(QLineEdit* field);
    void _start();
    // Folder chooser hook (tests replace it); an empty text when cancelled.
    std::function<QString(const QString& title, const QString& start)> pick_folder;

    QListWidget* sources = nullptr;
    QLineEdit* destination = nullptr;
    QRadioButton* date_mode = nullptr;
    QRadioButton* name_mode = nullptr;
    QLineEdit* shoot_name = nullptr;
    QLabel* status = nullptr;

private:
    void fail(const QString& message, QWidget* focus = nullptr);

    QSettings* settings_ = nullptr;
};

// A name that is a bare folder name: no separator, no drive, not "." or "..".
bool is_bare_folder_name(const QString& name);

} // namespace tsm
