/*
 * Builds a window with a centred label and a Close button, all in the constructor. The label shows
 * the current photo's file name and its place in the list.
 */
#include "retouch/retouch_dialog.h"

#include "shell/i18n.h"

#include <QDialogButtonBox>
#include <QFileInfo>
#include <QLabel>
#include <QVBoxLayout>

namespace tsm {

BatchRetouchDialog::BatchRetouchDialog(QStringList photos, QString current, QSettings& settings,
                                       QStringList selection, QWidget* parent)
    : QDialog(parent, Qt::Window | Qt::WindowMaximizeButtonHint | Qt::WindowCloseButtonHint)
    , photos_(std::move(photos))
    , current_(std::move(current))
    , selection_(std::move(selection))
{
    Q_UNUSED(settings);
    setObjectName("batchRetouchDialog");
    setWindowTitle(gettext("Пакетная ретушь"));
    resize(1500, 940);
    auto* layout = new QVBoxLayout(this);
    // The position counts from 1, so the second of three photos reads "2 / 3". A current photo
    // that is not in the list shows 0, as indexOf then gives -1.
    information = new QLabel(QStringLiteral("%1 · %2 / %3")
                                 .arg(QFileInfo(current_).fileName())
                                 .arg(photos_.indexOf(current_) + 1)
                                 .arg(photos_.size()),
                             this);
    layout->addWidget(information, 1, Qt::AlignCenter);
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Close, this);
    // The Close button has the reject role, so it is this signal that ends the dialog.
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    layout->addWidget(buttons);
}

} // namespace tsm
