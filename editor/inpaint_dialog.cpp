/*
 * Builds a resizable window that shows the current photo's file name and its position in the photo
 * list, with a Close button beneath.
 */
#include "editor/inpaint_dialog.h"

#include "shell/i18n.h"

#include <QDialogButtonBox>
#include <QFileInfo>
#include <QLabel>
#include <QVBoxLayout>

namespace tsm {

InpaintDialog::InpaintDialog(QStringList photos, QString current, QSettings& settings, QWidget* parent)
    : QDialog(parent, Qt::Window | Qt::WindowMaximizeButtonHint | Qt::WindowCloseButtonHint)
    , photos_(std::move(photos))
    , current_(std::move(current))
{
    Q_UNUSED(settings);
    setObjectName("inpaintDialog");
    setWindowTitle(gettext("Пакетный редактор"));
    resize(1400, 900);
    auto* layout = new QVBoxLayout(this);
    // indexOf counts from 0, so the third of 12 photos reads "3 / 12"; a photo not in the list
    // gives -1 and shows as 0.
    information = new QLabel(QStringLiteral("%1 · %2 / %3")
                                 .arg(QFileInfo(current_).fileName())
                                 .arg(photos_.indexOf(current_) + 1)
                                 .arg(photos_.size()),
                             this);
    information->setObjectName("inpaintInformation");
    layout->addWidget(information, 1, Qt::AlignCenter);
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Close, this);
    // The Close button has the reject role, so its click arrives as rejected.
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    layout->addWidget(buttons);
}

} // namespace tsm
