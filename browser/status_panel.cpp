/*
 * Turns a snapshot of background work and the counts of a view into a line of text, a bar state
 * and taskbar figures, and paints the cancel cross of the bar. build_status_index filters the
 * folder's paths once, and the text functions then read only its counts and its list.
 * choose_status_bar asks cloud_bar, service_bar and analysis_bar in turn; each returns nothing
 * when it has no claim, so the order of the calls is the priority. The choosing functions touch no
 * widget, which leaves applying their result to the caller.
 */
#include "browser/status_panel.h"

#include "imaging/imaging.h"
#include "shell/i18n.h"

#include <QMouseEvent>
#include <QPainter>
#include <QPen>

namespace tsm {

namespace {

// The cross is centred 9 px from the right edge and reaches 3.25 px to each side of that point, so
// an 18 px click strip surrounds it evenly. Change these values together.
constexpr int CANCEL_HIT_WIDTH = 18;
constexpr double CANCEL_CENTRE_FROM_RIGHT = 9.0;
constexpr double CANCEL_HALF_SIZE = 3.25;
constexpr double CANCEL_STROKE = 1.5;
const QColor CANCEL_COLOR(0xd6, 0xd6, 0xd6);

// The taskbar figures stay at (0, 0), so a busy state also clears the taskbar.
StatusBarState busy(const QString& text)
{
    StatusBarState state;
    state.mode = StatusBarState::Mode::Busy;
    state.text = text;
    return state;
}

// The bar's maximum and the taskbar total are passed apart because some callers raise the maximum
// to 1: a transfer of 0 of 0 gives a bar of 0/1 but leaves the taskbar total at 0.
StatusBarState progress(const QString& text, int value, int maximum, qint64 taskbar_total)
{
    StatusBarState state;
    state.mode = StatusBarState::Mode::Progress;
    state.text = text;
    state.value = value;
    state.maximum = maximum;
    state.taskbar_value = value;
    state.taskbar_total = taskbar_total;
    return state;
}

QString done_of(const char* source, int done, int total)
{
    return gettext(source)
        .replace(QStringLiteral("{done}"), QString::number(done))
        .replace(QStringLiteral("{total}"), QString::number(total));
}

QString with_count(const char* source, int n)
{
    return gettext(source).replace(QStringLiteral("{n}"), QString::number(n));
}

std::optional<StatusBarState> cloud_bar(const StatusInputs& in)
{
    if (in.cloud_listing)
        return busy(gettext("Чтение папки Яндекс.Диска…"));
    // The preload claims the bar only while the full view is shown; otherwise it falls through to
    // the thumbnails. So does a finished one, where done equals total.
    if (in.full_view_shown && in.cloud_full_total > 0 && in.cloud_full_done < in.cloud_full_total)
        return progress(done_of("Предзагрузка 1920: {done}/{total}", in.cloud_full_done, in.cloud_full_total),
                        in.cloud_full_done, in.cloud_full_total, in.cloud_full_total);
    if (in.cloud_thumb_total > 0 && in.cloud_thumb_done < in.cloud_thumb_total)
        return progress(done_of("Миниатюры Яндекс.Диска: {done}/{total}", in.cloud_thumb_done, in.cloud_thumb_total),
                        in.cloud_thumb_done, in.cloud_thumb_total, in.cloud_thumb_total);
    return std::nullopt;
}

std::optional<StatusBarState> service_bar(const StatusInputs& in)
{
    if (in.upload) {
        const auto [done, total] = *in.upload;
        // QProgressBar turns into a busy indicator when its minimum and maximum are both 0, so the
        // maximum is kept at 1 or more.
        return progress(done_of("Отправка: {done}/{total}", done, total), done, std::max(1, total), total);
    }
    if (in.receive) {
        const auto [done, total] = *in.receive;
        QString text = done_of("Приём Vornelix: {done}/{total}", done, total);
        if (in.receive_retrying > 0)
            text += with_count(" · ошибок: {n}, повторяем", in.receive_retrying);
        return progress(text, done, std::max(1, total), total);
    }
    if (in.selection) {
        const auto [done, total] = *in.selection;
        // With no total yet there is nothing to measure against, so the selection starts as a busy
        // state.
        if (total == 0)
            return busy(gettext("Отбор Vornelix…"));
        return progress(done_of("Отбор Vornelix: {done}/{total}", done, total), done, std::max(1, total), total);
    }
    if (in.fetching_marks)
        return busy(gettext("Получение меток Vornelix…"));
    if (in.marks_waiting > 0)
        return busy(with_count("Синхронизация меток: {n}", in.marks_waiting));
    return std::nullopt;
}

std::optional<StatusBarState> analysis_bar(const StatusInputs& in)
{
    if (!in.ai_running)
        return std::nullopt;
    StatusBarState state;
    if (in.ai_total <= 0) {
        state = busy(gettext("Подготовка AI…"));
    } else {
        QString eta;
        // The estimate needs at least one finished photo, which also keeps the division below from
        // dividing by zero.
        if (in.ai_done > 0 && in.ai_elapsed_seconds >= 0 && in.format_remaining) {
            // Average time per finished photo times the photos left: 20 of 100 done in 40 s gives
            // 80 * 40 / 20 = 160 s. The elapsed time is a double, so nothing is cut to whole
            // numbers.
            const double remaining = (in.ai_total - in.ai_done) * in.ai_elapsed_seconds / in.ai_done;
            eta = QStringLiteral(" (") + in.format_remaining(remaining) + QLatin1Char(')');
        }
        state = progress(done_of("Анализ: {done}/{total}", in.ai_done, in.ai_total) + eta, in.ai_done, in.ai_total,
                         in.ai_total);
    }
    // Set after both branches, so the cross is there during the preparation too. The other rules
    // leave it hidden.
    state.cancel_visible = true;
    return state;
}

} // namespace

StatusIndex build_status_index(const QStringList& view_paths, const QStringList& all_paths,
                               const std::function<bool(const QString&)>& is_media)
{
    StatusIndex index;
    index.media.reserve(view_paths.size());
    for (const QString& path : view_paths)
        if (is_media(path))
            index.media.append(path);
    index.visible_count = int(index.media.size());
    for (const QString& path : all_paths)
        if (is_media(path))
            ++index.total_count;
    return index;
}

std::optional<int> StatusIndex::position(const MediaValue& value) const
{
    // A miss is remembered as well, as an empty answer. The cache is not tied to the contents of
    // media, so that list must not change once positions have been asked for; a new index starts
    // with an empty cache.
    if (last_ && last_->first == value)
        return last_->second;
    std::optional<int> found;
    // media holds paths only, so a burst frame has no position.
    if (const auto* path = std::get_if<QString>(&value))
        if (const qsizetype at = media.indexOf(*path); at >= 0)
            found = int(at) + 1;
    last_ = std::pair { value, found };
    return found;
}

QString status_position_text(const StatusIndex& index, const std::optional<MediaValue>& current)
{
    // The dash covers both no current medium and one that the filter has hidden, as in "-/120".
    QString position = QStringLiteral("-");
    if (current) {
        if (const std::optional<int> found = index.position(*current))
            position = QString::number(*found);
    }
    return position + QLatin1Char('/') + QString::number(index.visible_count);
}

QString status_text(const StatusIndex& index, const std::optional<MediaValue>& current, int selected_count)
{
    QString text = status_position_text(index, current);
    if (index.visible_count != index.total_count)
        text += with_count(" (всего {n})", index.total_count);
    if (selected_count > 1)
        text += with_count(" (выделено: {n})", selected_count);
    return text;
}

StatusBarState choose_status_bar(const StatusInputs& in)
{
    // A cloud tab with nothing of its own to report goes on to the rules below.
    if (in.cloud)
        if (auto state = cloud_bar(in))
            return *state;
    if (auto state = service_bar(in))
        return *state;
    if (in.scan_pending)
        return busy(gettext("Сканирую папку…"));
    if (auto state = analysis_bar(in))
        return *state;
    // Returning even without a bar keeps the ai_owns_bar rule out of reach until the previews are
    // all loaded.
    if (in.preview_total > 0 && in.previews_loaded < in.preview_total) {
        // Previews read from the folder cache arrive too fast to be worth a bar.
        if (!in.preview_decoding)
            return {};
        return progress(done_of("Генерация превью: {done}/{total}", in.previews_loaded, in.preview_total),
                        in.previews_loaded, in.preview_total, in.preview_total);
    }
    // Reached only while the analysis is not running, since analysis_bar would have answered. Keep
    // lets the caller tell this case from the Hidden default.
    if (in.ai_owns_bar) {
        StatusBarState keep;
        keep.mode = StatusBarState::Mode::Keep;
        return keep;
    }
    return {};
}

TaskbarState choose_taskbar_progress(std::optional<TaskbarState> utilities,
                                     std::optional<std::pair<qint64, qint64>> transfers, qint64 value, qint64 total)
{
    // A total of 0 counts as not running and passes the turn on. Only the utilities can report a
    // pause.
    if (utilities && utilities->total > 0)
        return *utilities;
    if (transfers && transfers->second > 0)
        return { transfers->first, transfers->second, false };
    return { value, total, false };
}

AiProgressBar::AiProgressBar(QWidget* parent) : QProgressBar(parent) { }

void AiProgressBar::set_cancel_visible(bool visible)
{
    if (visible == cancel_visible_)
        return;
    cancel_visible_ = visible;
    update();
}

void AiProgressBar::paintEvent(QPaintEvent* event)
{
    // The base class paints first, so that the cross lies over the bar.
    QProgressBar::paintEvent(event);
    if (!cancel_visible_)
        return;
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    QPen pen(CANCEL_COLOR, CANCEL_STROKE);
    pen.setCapStyle(Qt::RoundCap);
    painter.setPen(pen);
    const QPointF centre(width() - CANCEL_CENTRE_FROM_RIGHT, height() / 2.0);
    const double d = CANCEL_HALF_SIZE;
    painter.drawLine(centre + QPointF(-d, -d), centre + QPointF(d, d));
    painter.drawLine(centre + QPointF(-d, d), centre + QPointF(d, -d));
}

void AiProgressBar::mouseReleaseEvent(QMouseEvent* event)
{
    // In a bar 200 px wide the strip begins at x = 182. Other releases go to the base class.
    if (cancel_visible_ && event->button() == Qt::LeftButton
        && event->position().x() >= width() - CANCEL_HIT_WIDTH) {
        emit cancelRequested();
        event->accept();
        return;
    }
    QProgressBar::mouseReleaseEvent(event);
}

} // namespace tsm
