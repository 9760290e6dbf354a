/*
 * Turns an ISO date or date-time into the short capture text for a language. Parsing comes first
 * and yields nothing for text that is malformed or names an impossible date or time; the clock
 * then goes in front of the date, with the month taken from a table or, for Chinese, as a number.
 * The one-argument form fills in the active language. Build-time checks also tie the header's role
 * numbers to Qt.
 */
#include "shell/constants.h"

#include "shell/i18n.h"

#include <QDate>
#include <QRegularExpression>
#include <QStringList>
#include <QTime>
#include <optional>

namespace tsm {

// The header writes this role as a plain 256; a different Qt value stops the build here.
static_assert(MEDIA_ROLE == Qt::UserRole);
static_assert(is_pseudo_filesystem_type("tmpfs") && !is_pseudo_filesystem_type("ext4"));

QString APP_NAME()
{
    return gettext("Tesmaro");
}

namespace {

struct ClockDate {
    QDate date;
    QTime time;
};

// ISO 8601 date or date-time with optional seconds, fraction and offset; the clock time is kept
// as written, without any zone conversion.
std::optional<ClockDate> parse_iso_clock(const QString& text)
{
    static const QRegularExpression pattern(QStringLiteral(
        "^(\\d{4})-(\\d{2})-(\\d{2})"
        "(?:[T ](\\d{2}):(\\d{2})(?::(\\d{2})(?:[.,]\\d+)?)?"
        "(?:Z|[+-]\\d{2}(?::?\\d{2}(?::?\\d{2}(?:[.,]\\d+)?)?)?)?)?$"));
    const auto match = pattern.match(text.trimmed());
    if (!match.hasMatch())
        return std::nullopt;
    const QDate date(match.captured(1).toInt(), match.captured(2).toInt(), match.captured(3).toInt());
    // Groups that did not match are empty and read as 0, so "2024-05-03" becomes midnight.
    const QTime time(match.captured(4).toInt(), match.captured(5).toInt(), match.captured(6).toInt());
    // The pattern checks digits only: month 13 or hour 25 gets this far and is refused here.
    if (!date.isValid() || !time.isValid())
        return std::nullopt;
    return ClockDate{date, time};
}

const QStringList& month_abbreviations(const QString& language)
{
    static const QStringList russian{"янв", "фев", "мар", "апр", "мая", "июн",
                                     "июл", "авг", "сен", "окт", "ноя", "дек"};
    static const QStringList german{"Jan", "Feb", "Mär", "Apr", "Mai", "Jun",
                                    "Jul", "Aug", "Sep", "Okt", "Nov", "Dez"};
    static const QStringList english{"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                     "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    if (language == QStringLiteral("ru"))
        return russian;
    if (language == QStringLiteral("de"))
        return german;
    // Unknown language codes fall back to English.
    return english;
}

} // namespace

QString capture_datetime_display(const QVariant& value, const QString& language)
{
    const auto parsed = parse_iso_clock(value.isValid() ? value.toString() : QString());
    if (!parsed)
        return {};
    const QString clock = parsed->time.toString(QStringLiteral("HH:mm:ss"));
    const QDate& date = parsed->date;
    if (language == QStringLiteral("zh"))
        return QStringLiteral("%1 %2年%3月%4日").arg(clock).arg(date.year()).arg(date.month()).arg(date.day());
    // Months count from 1 and the table from 0: May is month 5, index 4.
    return QStringLiteral("%1 %2 %3 %4")
        .arg(clock)
        .arg(date.day())
        .arg(month_abbreviations(language).at(date.month() - 1))
        .arg(date.year());
}

QString capture_datetime_display(const QVariant& value)
{
    return capture_datetime_display(value, active_language());
}

} // namespace tsm
