/*
 * Turns the state of the transfer queue into text and widgets, and button clicks into calls on the
 * manager. Each changed signal runs refresh, which reads the manager's active and pending lists
 * afresh, fills the detail area from the first active task and has _rebuild_queue recreate the
 * rows for the rest. The panel keeps no copy of task state, so what it shows is as old as the last
 * refresh. The format functions are free of widgets and can be called on their own.
 */
#include "files/transfer_queue_panel.h"

#include "files/transfer_queue.h"
#include "shell/i18n.h"
#include "shell/ui/theme.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QProgressBar>
#include <QToolButton>
#include <QVBoxLayout>

#include <cmath>
#include <cstdio>

namespace tsm {

namespace {

constexpr int PANEL_MIN_HEIGHT = 108;
constexpr int PROGRESS_SCALE = 1000;

// The number goes in after the lookup, so the catalogue key stays constant and a translation may
// place {n} where its grammar wants it.
QString with_number(const char* text, const QString& number)
{
    return gettext(text).replace(QStringLiteral("{n}"), number);
}

// The C library rounds the exact binary value, halves to even (1.25 gives 1.2).
QString one_decimal(double value)
{
    char text[64];
    std::snprintf(text, sizeof text, "%.1f", value);
    return QString::fromLatin1(text);
}

QToolButton* icon_button(QWidget* parent, const char* object_name, const QString& glyph, int size,
                         const QString& tooltip)
{
    auto* button = new QToolButton(parent);
    button->setObjectName(object_name);
    button->setIcon(fomantic_icon(glyph, size, QStringLiteral("#e8e8e8")));
    button->setIconSize(QSize(size, size));
    button->setToolTip(tooltip);
    button->setAutoRaise(true);
    return button;
}

} // namespace

QString format_transfer_size(double bytes)
{
    // A negative input counts as zero.
    const double value = std::max(0.0, bytes);
    constexpr double KB = 1024.0, MB = KB * 1024, GB = MB * 1024, TB = GB * 1024;
    // The unit is chosen before rounding: 1536 gives 1.5 КБ, while 1048575 is still below MB and
    // shows as 1024.0 КБ.
    if (value >= TB)
        return with_number("{n} ТБ", one_decimal(value / TB));
    if (value >= GB)
        return with_number("{n} ГБ", one_decimal(value / GB));
    if (value >= MB)
        return with_number("{n} МБ", one_decimal(value / MB));
    if (value >= KB)
        return with_number("{n} КБ", one_decimal(value / KB));
    // Below 1024 the value is shown as whole bytes, without a decimal.
    return with_number("{n} Б", QString::number(qint64(std::nearbyint(value))));
}

QString format_transfer_eta(std::optional<double> seconds)
{
    if (!seconds)
        return QStringLiteral("—");
    // A last fraction of a second would round to 0 or 1; it gets its own text instead. Exactly
    // zero and negative values fall through and show 0 с.
    if (*seconds > 0 && *seconds < 1)
        return gettext("< 1 с");
    // Rounding comes before the choice of form, so 59.6 becomes 60 and reads 1 мин 00 с, not 60 с.
    const qint64 total = std::max<qint64>(0, qint64(std::nearbyint(*seconds)));
    const auto two = [](qint64 n) { return QStringLiteral("%1").arg(n, 2, 10, QLatin1Char('0')); };
    if (total < 60)
        return gettext("{s} с").replace("{s}", QString::number(total));
    if (total < 3600)
        return gettext("{m} мин {s} с").replace("{m}", QString::number(total / 60)).replace("{s}", two(total % 60));
    // Seconds are dropped from an hour on: 3725 gives 1 ч and 3725 / 60 % 60 = 2, shown as 02 мин.
    return gettext("{h} ч {m} мин").replace("{h}", QString::number(total / 3600)).replace("{m}", two(total / 60 % 60));
}

QString transfer_detail_text(const TransferTask& task)
{
    if (task.status == TransferStatus::Preparing)
        return gettext("Подсчитываю файлы и объём…");
    const QString prefix = task.status == TransferStatus::Paused ? gettext("Пауза · ") : QString();
    const QString volume = gettext("{done} из {total}")
                               .replace("{done}", format_transfer_size(double(task.transferred_bytes)))
                               .replace("{total}", format_transfer_size(double(task.total_bytes)));
    // With no bytes moved there is no sample to show, so a text stands in for the speed.
    const QString speed = task.transferred_bytes > 0
        ? gettext("{speed}/с").replace("{speed}", format_transfer_size(task.speed_bytes_per_second))
        : gettext("измеряю скорость");
    // A source that grew after the count can push the transferred bytes past the total; the clamp
    // then yields готово instead of a negative time. Otherwise the time is remaining over speed: 6
    // МБ left at 2 МБ/с gives 3 с.
    const qint64 remaining = std::max<qint64>(0, task.total_bytes - task.transferred_bytes);
    QString left;
    if (remaining == 0)
        left = gettext("готово");
    else if (task.speed_bytes_per_second > 0 && task.transferred_bytes > 0)
        left = format_transfer_eta(double(remaining) / task.speed_bytes_per_second);
    else
        left = gettext("считаю…");
    return prefix + volume + QStringLiteral(" · ") + speed + QStringLiteral(" · ~ ") + left;
}

// A null manager is accepted: the panel then stays hidden and its buttons do nothing.
TransferQueuePanel::TransferQueuePanel(TransferManager* manager, QWidget* parent)
    : QFrame(parent), manager_(manager)
{
    setObjectName("transferQueuePanel");
    setMinimumHeight(PANEL_MIN_HEIGHT);
    hide();
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(7, 7, 7, 7);
    layout->setSpacing(5);

    auto* heading = new QHBoxLayout();
    title = new QLabel(gettext("ФАЙЛОВЫЕ ОПЕРАЦИИ"), this);
    title->setObjectName("transferQueueTitle");
    heading->addWidget(title);
    heading->addStretch(1);
    pause_button = icon_button(this, "transferQueueAction", QStringLiteral("pause"), 12, gettext("Пауза"));
    cancel_button = icon_button(this, "transferQueueCancel", QStringLiteral("close"), 12,
                                gettext("Отменить активную операцию"));
    heading->addWidget(pause_button);
    heading->addWidget(cancel_button);
    layout->addLayout(heading);

    active_title = new QLabel(this);
    active_title->setObjectName("transferQueueActive");
    active_title->setWordWrap(true);
    layout->addWidget(active_title);
    progress = new QProgressBar(this);
    progress->setObjectName("transferQueueProgress");
    layout->addWidget(progress);
    detail = new QLabel(this);
    detail->setObjectName("transferQueueDetail");
    detail->setWordWrap(true);
    layout->addWidget(detail);
    queue_container = new QWidget(this);
    queue_container->setObjectName("transferQueueContainer");
    queue_layout_ = new QVBoxLayout(queue_container);
    queue_layout_->setContentsMargins(0, 3, 0, 0);
    queue_layout_->setSpacing(3);
    layout->addWidget(queue_container);

    connect(pause_button, &QToolButton::clicked, this, &TransferQueuePanel::_toggle_pause);
    connect(cancel_button, &QToolButton::clicked, this, [this] {
        if (manager_)
            manager_->cancel_active();
    });
    if (manager_)
        connect(manager_, &TransferManager::changed, this, &TransferQueuePanel::refresh);
    // Must come last, because refresh uses the labels, buttons and queue layout created above.
    refresh();
}

void TransferQueuePanel::refresh()
{
    // The QPointer turns null when the manager is destroyed, so a later refresh hides the panel
    // instead of reading a dead object.
    if (!manager_) {
        hide();
        return;
    }
    const QList<TransferTaskPtr>& active = manager_->active;
    const QList<TransferTaskPtr>& pending = manager_->pending;
    setVisible(!active.isEmpty() || !pending.isEmpty());
    if (active.isEmpty()) {
        active_title->setText(gettext("Ожидание запуска…"));
        // An empty range makes QProgressBar show its busy animation; it is used while nothing has
        // started.
        progress->setRange(0, 0);
        progress->setFormat(QString());
        detail->clear();
    } else {
        const TransferTask& task = *active.front();
        QString heading = task.title();
        // The suffix counts the active tasks besides the detailed one: three active tasks give
        // (+2).
        if (active.size() > 1)
            heading += QStringLiteral(" (+%1)").arg(active.size() - 1);
        active_title->setText(heading);
        if (task.total_bytes > 0) {
            // Byte counts can exceed the int range of QProgressBar, so the bar runs in
            // thousandths: 3 of 4 ГБ gives 750. The cap holds the value at 1000 when more bytes
            // arrive than were counted.
            progress->setRange(0, PROGRESS_SCALE);
            const double share = double(task.transferred_bytes) * PROGRESS_SCALE / double(task.total_bytes);
            progress->setValue(int(std::min<double>(PROGRESS_SCALE, std::nearbyint(share))));
        } else if (task.status == TransferStatus::Preparing) {
            progress->setRange(0, 0);
        } else {
            // Without a byte total the bar counts files. The maximum is at least 1, since a range
            // of 0 to 0 would start the busy animation.
            progress->setRange(0, int(std::max<qint64>(1, task.total_files)));
            progress->setValue(int(task.completed_files));
        }
        // The text on the bar counts files even when its fill follows bytes.
        progress->setFormat(task.total_files > 0
                                ? gettext("{done} из {total} файлов")
                                      .replace("{done}", QString::number(task.completed_files))
                                      .replace("{total}", QString::number(task.total_files))
                                : gettext("Подсчёт файлов…"));
        detail->setText(transfer_detail_text(task));
    }
    // all_of is true for an empty list, so the emptiness test keeps the play icon from showing
    // with nothing active.
    const bool all_paused = !active.isEmpty()
        && std::all_of(active.cbegin(), active.cend(),
                       [](const TransferTaskPtr& t) { return t->status == TransferStatus::Paused; });
    pause_button->setIcon(fomantic_icon(all_paused ? QStringLiteral("play") : QStringLiteral("pause"), 12,
                                        QStringLiteral("#e8e8e8")));
    pause_button->setToolTip(all_paused ? gettext("Продолжить") : gettext("Пауза"));
    pause_button->setEnabled(!active.isEmpty());
    cancel_button->setEnabled(!active.isEmpty());
    // The first active task is detailed above, so the list starts with the second; mid(1) of an
    // empty or one-item list is empty.
    _rebuild_queue(active.mid(1), pending);
}

void TransferQueuePanel::_toggle_pause()
{
    if (!manager_ || manager_->active.isEmpty())
        return;
    const bool all_paused = std::all_of(manager_->active.cbegin(), manager_->active.cend(),
                                        [](const TransferTaskPtr& t) { return t->status == TransferStatus::Paused; });
    // A mixed state pauses: with one task paused and one running, the click asks for a pause of
    // all, and a second click resumes. This is the same test that picks the icon in refresh.
    manager_->set_paused(!all_paused);
}

void TransferQueuePanel::_rebuild_queue(const QList<TransferTaskPtr>& others, const QList<TransferTaskPtr>& pending)
{
    // takeAt hands over the layout item but not its widget, so both are disposed of separately.
    // The widget is deleted later because its own button's click may have led here, and hidden now
    // so that old rows do not show beside the new ones until then.
    while (QLayoutItem* item = queue_layout_->takeAt(0)) {
        if (QWidget* widget = item->widget()) {
            widget->hide();
            widget->deleteLater();
        }
        delete item;
    }
    if (others.isEmpty() && pending.isEmpty()) {
        queue_container->hide();
        return;
    }
    queue_container->show();
    QStringList parts;
    if (!others.isEmpty())
        parts.append(gettext("ещё выполняется: {n}").replace("{n}", QString::number(others.size())));
    if (!pending.isEmpty())
        parts.append(gettext("в очереди: {n}").replace("{n}", QString::number(pending.size())));
    // The parts are lower-cased as a whole and the first letter raised, so either part can lead:
    // Ещё выполняется: 2 · в очереди: 3.
    QString caption_text = parts.join(QStringLiteral(" · ")).toLower();
    if (!caption_text.isEmpty())
        caption_text[0] = caption_text[0].toUpper();
    auto* caption = new QLabel(caption_text, queue_container);
    caption->setObjectName("transferQueueCaption");
    queue_layout_->addWidget(caption);
    // Active tasks come before pending ones, both in the manager's order.
    for (const TransferTaskPtr& task : others + pending) {
        auto* row = new QWidget(queue_container);
        row->setObjectName("transferQueueRow");
        auto* row_layout = new QHBoxLayout(row);
        row_layout->setContentsMargins(3, 1, 1, 1);
        row_layout->setSpacing(4);
        auto* name = new QLabel(task->title(), row);
        name->setObjectName("transferQueueItem");
        name->setToolTip(task->title());
        row_layout->addWidget(name, 1);
        QToolButton* remove = icon_button(row, "transferQueueItemCancel", QStringLiteral("close"), 11,
                                          gettext("Убрать из очереди"));
        // The click handler holds the identifier, not the task, so a row does not keep a finished
        // task alive.
        const QString identifier = task->identifier;
        connect(remove, &QToolButton::clicked, this, [this, identifier] {
            if (manager_)
                manager_->cancel(identifier);
        });
        row_layout->addWidget(remove);
        queue_layout_->addWidget(row);
    }
}

} // namespace tsm
