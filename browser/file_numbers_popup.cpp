/*
 * Builds the pop-up editor, badge and reset button of a file-number filter and keeps them in step
 * with the list in the view state. The constructor loads the stored list; applying or clearing
 * updates view state and settings, refreshes the badge and then emits changed(). The editor's text
 * is only a draft until apply() takes it.
 */
#include "browser/file_numbers_popup.h"

#include "shell/i18n.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QMenu>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSettings>
#include <QToolButton>
#include <QVBoxLayout>
#include <QWidgetAction>

namespace tsm {

FileNumbersPopup::FileNumbersPopup(ViewState& state, QSettings& settings, QWidget* anchor, QWidget* parent)
    : QObject(parent)
    , state_(state)
    , settings_(settings)
    , anchor_(anchor)
{
    // Loaded before the widgets, because the editor's text and update_controls() at the end read
    // it. No changed() announces this first list.
    state_.file_numbers_text = stored_file_numbers_filter(settings_).trimmed();

    menu = new QMenu(parent);
    menu->setObjectName(QStringLiteral("fileNumbersMenu"));
    auto* panel = new QWidget(menu);
    auto* layout = new QVBoxLayout(panel);
    layout->setContentsMargins(8, 8, 8, 8);
    layout->setSpacing(6);
    auto* hint = new QLabel(
        gettext("Вставьте список имён или номеров файлов. Подойдут любые разделители: IMG_0239.jpg, 0239, 239."), panel);
    hint->setObjectName(QStringLiteral("fileNumbersHint"));
    hint->setWordWrap(true);
    edit = new QPlainTextEdit(panel);
    edit->setObjectName(QStringLiteral("fileNumbersEdit"));
    edit->setPlaceholderText(QStringLiteral("IMG_0239.jpg, 0240\nIMG_0241"));
    edit->setPlainText(state_.file_numbers_text);
    edit->setFixedHeight(78);
    apply_button = new QPushButton(gettext("Показать"), panel);
    layout->addWidget(hint);
    layout->addWidget(edit);
    auto* row = new QHBoxLayout();
    row->addStretch(1);
    row->addWidget(apply_button);
    layout->addLayout(row);
    auto* action = new QWidgetAction(menu);
    // The action takes ownership of the panel and is itself a child of the menu, so the editor and
    // its button go when the menu goes.
    action->setDefaultWidget(panel);
    menu->addAction(action);

    badge = new QToolButton(parent);
    badge->setObjectName(QStringLiteral("fileNumbersBadge"));
    badge->setToolButtonStyle(Qt::ToolButtonTextOnly);
    badge->setToolTip(gettext("Открыть список номеров файлов"));
    reset_button = new QPushButton(gettext("Сбросить"), parent);
    reset_button->setObjectName(QStringLiteral("fileNumbersReset"));
    reset_button->setToolTip(gettext("Сбросить фильтр по списку номеров"));

    connect(apply_button, &QPushButton::clicked, this, &FileNumbersPopup::apply);
    connect(badge, &QToolButton::clicked, this, &FileNumbersPopup::show_menu);
    connect(reset_button, &QPushButton::clicked, this, &FileNumbersPopup::clear);
    update_controls();
}

void FileNumbersPopup::show_menu()
{
    if (menu->isVisible())
        return;
    // A draft that was typed but not applied is dropped here; the check above spares one still
    // being typed.
    edit->setPlainText(state_.file_numbers_text);
    menu->popup(anchor_->mapToGlobal(QPoint(0, anchor_->height() + 4)));
}

void FileNumbersPopup::apply()
{
    // The view state takes the text the store function returns, not the editor's raw text. It must
    // be set before changed() goes out, since the view is rebuilt from it.
    state_.file_numbers_text = store_file_numbers_filter(settings_, edit->toPlainText());
    update_controls();
    menu->close();
    emit changed();
}

void FileNumbersPopup::clear()
{
    state_.file_numbers_text.clear();
    edit->clear();
    store_file_numbers_filter(settings_, QString());
    update_controls();
    emit changed();
}

void FileNumbersPopup::update_controls()
{
    const bool active = !state_.file_numbers_text.isEmpty();
    badge->setText(file_numbers_badge_text(state_.file_numbers_text));
    badge->setVisible(active);
    reset_button->setVisible(active);
}

} // namespace tsm
