#pragma once

#include <QDialog>
#include <QString>
#include <QStringList>

class QLabel;
class QSettings;

// The batch editor window. For now it names the photos it was opened on and closes; editing
// comes with the editor itself. GUI thread only.
namespace tsm {

class InpaintDialog : public QDialog {
    Q_OBJECT
public:
    InpaintDialog(QStringList photos, QString current, QSettings& settings, QWidget* parent = nullptr);

    const QStringList& photos() const { return photos_; }
    const QString& current() const { return current_; }

    QLabel* information = nullptr;

private:
    QStringList photos_;
    QString current_;
};

} // namespace tsm
