#pragma once

#include <QDialog>
#include <QList>
#include <QString>
#include <QStringList>

class QLabel;
class QSettings;

// The batch retouch window. For now it names the photos it was opened on and closes; the
// retouch itself comes with its pipeline. GUI thread only.
namespace tsm {

class BatchRetouchDialog : public QDialog {
    Q_OBJECT
public:
    BatchRetouchDialog(QStringList photos, QString current, QSettings& settings, QStringList selection,
                       QWidget* parent = nullptr);

    const QStringList& photos() const { return photos_; }
    const QString& current() const { return current_; }

    QLabel* information = nullptr;

private:
    QStringList photos_;
    QString current_;
    QStringList selection_;
};

} // namespace tsm
