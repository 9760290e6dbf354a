/*
 * Decides which of a folder's paths the grid shows, in what order, and how similar neighbours and
 * burst rolls fold into series. rebuild_view is the way through it: stored state and controls
 * become one ViewFilter, photo_passes and the sort key feed build_photo_view, and
 * grid_paths_with_series turns the sorted paths into grid entries and cards. Photo records, custom
 * order and embeddings are looked up by bare file name, while views and series work with whole
 * paths. Parsed capture times, expanded series and the preview set live in ViewState, so that the
 * next rebuild can use them again. apply_view wraps a rebuild in the caller's hooks.
 */
#include "browser/view_filters.h"

#include "browser/photo_grid.h"
#include "imaging/imaging.h"
#include "shell/constants.h"
#include "shell/i18n.h"
#include "shell/json_lines.h"

#include <QFileInfo>
#include <QRegularExpression>
#include <QSettings>
#include <QTimeZone>

#include <algorithm>
#include <cmath>
#include <numeric>
#include <system_error>

namespace tsm {

namespace {

QString file_name(const QString& path)
{
    const qsizetype slash = path.lastIndexOf(QLatin1Char('/'));
    return slash < 0 ? path : path.mid(slash + 1);
}

// The larger of a face's bbox width and height; 0 when malformed.
double face_side(const QVariantMap& face)
{
    const QVariantMap box = face.value(QStringLiteral("bbox")).toMap();
    const double width = json_number(box.value(QStringLiteral("width"))).value_or(0.0);
    const double height = json_number(box.value(QStringLiteral("height"))).value_or(0.0);
    return std::max(width, height);
}

// Entries that are not maps are skipped, so the result can be shorter than the stored list.
QList<QVariantMap> face_maps(const PhotoDetail& detail)
{
    QList<QVariantMap> faces;
    for (const QVariant& face : detail.value(QStringLiteral("faces")).toList())
        if (face.typeId() == QMetaType::QVariantMap)
            faces.append(face.toMap());
    return faces;
}

// Calls found(run) for every maximal run of decimal digits, normalised without leading zeros;
// stops when found returns false.
void for_each_number(const QString& text, const std::function<bool(const QString&)>& found)
{
    QString run;
    auto flush = [&]() {
        if (run.isEmpty())
            return true;
        qsizetype first = 0;
        // Stopping one short of the end keeps a single zero of a run made of zeros: 007 gives 7
        // and 000 gives 0.
        while (first < run.size() - 1 && run[first] == u'0')
            ++first;
        const QString number = run.mid(first);
        run.clear();
        return found(number);
    };
    for (const QChar ch : text) {
        if (ch.isDigit()) {
            // digitValue turns decimal digits of other scripts into ASCII ones, so equal numbers
            // compare equal however they are written.
            run.append(QChar(u'0' + ch.digitValue()));
        } else if (!flush()) {
            return;
        }
    }
    // A number at the very end has no character after it to flush it.
    flush();
}

// Local wall-clock time to an instant. The zone's offset is looked up once per minute of the day
// (offsets only change on whole minutes): a direct local-time conversion per photo costs about
// 6 microseconds, far too much when sorting thousands of photos on every view change.
QDateTime local_datetime(const QDate& date, const QTime& time)
{
    // Each thread keeps a table of its own, so no lock is needed.
    thread_local QHash<qint64, int> offsets;
    // Minutes counted from Julian day 0: day 2 at 01:30 gives 2880 + 90 = 2970.
    const qint64 minute = date.toJulianDay() * 1440 + time.hour() * 60 + time.minute();
    auto found = offsets.constFind(minute);
    if (found == offsets.constEnd()) {
        // Keeps the table from growing without limit. found is at the end here and is set again by
        // the insert below, so clearing breaks no iterator in use.
        if (offsets.size() > 100000)
            offsets.clear();
        const QDateTime start(date, QTime(time.hour(), time.minute()), Qt::LocalTime);
        // When Qt has no valid local time for this minute, the conversion is left to Qt and
        // nothing is cached.
        if (!start.isValid())
            return QDateTime(date, time, Qt::LocalTime);
        found = offsets.insert(minute, start.offsetFromUtc());
    }
    return QDateTime(date, time, Qt::OffsetFromUTC, *found);
}

// Takes a date alone or with a time down to the hour, minute, second or fraction, and an optional
// zone. Values that are not strings or do not fit give nothing. The fraction is returned beside
// the QDateTime, which holds whole seconds here, so a caller that needs it has to add it.
std::optional<std::pair<QDateTime, double>> parse_iso_datetime(const QVariant& value)
{
    if (value.typeId() != QMetaType::QString)
        return std::nullopt;
    static const QRegularExpression pattern(QStringLiteral(
        "^(\\d{4})-(\\d{2})-(\\d{2})(?:[T ](\\d{2})(?::(\\d{2})(?::(\\d{2})(?:[.,](\\d{1,9}))?)?)?)?"
        "(Z|[+-]\\d{2}(?::?\\d{2})?)?$"));
    const auto match = pattern.match(value.toString().trimmed());
    if (!match.hasMatch())
        return std::nullopt;
    const QDate date(match.captured(1).toInt(), match.captured(2).toInt(), match.captured(3).toInt());
    // Groups that did not take part are empty and convert to 0, so a bare date means midnight.
    const QTime time(match.captured(4).toInt(), match.captured(5).toInt(), match.captured(6).toInt());
    if (!date.isValid() || !time.isValid())
        return std::nullopt;
    const QString fraction = match.captured(7);
    // The digits are read as decimals, so 25 and 250 both give 0.25 whatever their number.
    const double seconds_fraction = fraction.isEmpty() ? 0.0 : QStringLiteral("0.%1").arg(fraction).toDouble();
    const QString zone = match.captured(8);
    QDateTime result;
    if (zone.isEmpty()) {
        // Without a zone the time is taken as local time of this computer.
        result = local_datetime(date, time);
    } else if (zone == QStringLiteral("Z")) {
        result = QDateTime(date, time, Qt::UTC);
    } else {
        // Dropping the colon makes +05:30 and +0530 alike, and +05 gets 0 minutes. For -03:30 the
        // digits are 0330, which gives -(10800 + 1800) = -12600 seconds.
        const QString digits = QString(zone.mid(1)).remove(QLatin1Char(':'));
        const int hours = digits.left(2).toInt();
        const int minutes = digits.size() > 2 ? digits.mid(2, 2).toInt() : 0;
        const int sign = zone.startsWith(QLatin1Char('-')) ? -1 : 1;
        if (hours > 23 || minutes > 59)
            return std::nullopt;
        result = QDateTime(date, time, QTimeZone(sign * (hours * 3600 + minutes * 60)));
    }
    // An offset can pass the check above and still lie beyond what QTimeZone accepts; it ends
    // here.
    if (!result.isValid())
        return std::nullopt;
    return std::make_pair(result, seconds_fraction);
}

qint64 floor_to_step(qint64 value, qint64 step)
{
    // Integer division rounds towards zero, so a negative value with a remainder needs one less:
    // -1 with a step of 600 gives quotient -1 and result -600, not 0.
    const qint64 quotient = value / step - ((value % step != 0 && value < 0) ? 1 : 0);
    return quotient * step;
}

QString time_label_text(qint64 value, bool same_day)
{
    const QDateTime local = QDateTime::fromSecsSinceEpoch(value, Qt::LocalTime);
    return local.toString(same_day ? QStringLiteral("HH:mm") : QStringLiteral("dd.MM.yyyy HH:mm"));
}

// A collapsed leader carries no "member" key; an open one carries member false.
SeriesCard leader_card(int count, const MediaValue& leader, bool open)
{
    SeriesCard card{{QStringLiteral("count"), count},
                    {QStringLiteral("expanded"), open},
                    {QStringLiteral("leader"), media_variant(leader)}};
    if (open)
        card.insert(QStringLiteral("member"), false);
    return card;
}

// The count stays 0 because only the leader's card carries the size of the series.
SeriesCard member_card(const MediaValue& leader)
{
    return {{QStringLiteral("count"), 0},
            {QStringLiteral("expanded"), false},
            {QStringLiteral("member"), true},
            {QStringLiteral("leader"), media_variant(leader)}};
}

// Walks the files in view order and holds back one run of similar neighbours, because the leader's
// card needs the count of the finished run. Whatever ends a run has to call end_run before it
// appends anything, or the order of the view is lost. finish comes last, since it moves the result
// out. The inputs and the expanded set are held by reference and must outlive the builder.
class SeriesBuilder {
public:
    SeriesBuilder(const SeriesInputs& inputs, ExpandedSeries& expanded)
        : inputs_(inputs)
        , expanded_(expanded)
    {
    }

    void add(const QString& entry)
    {
        // A null map and an entry without frames both mean an ordinary file.
        const QList<BurstFrame> frames =
            inputs_.burst_frames ? inputs_.burst_frames->value(entry) : QList<BurstFrame>();
        if (!frames.isEmpty()) {
            // The held-back run stands before this roll in the view, so it is written out first.
            end_run();
            add_roll(entry, frames);
        } else if (!inputs_.ai_series) {
            end_run();
            result_.paths.append(entry);
        } else {
            // The comparison is with the last photo of the run, not with its leader, so a slow
            // change stays in one series: if A is like B and B is like C, all three join even
            // where A and C differ.
            if (!run_.isEmpty() && inputs_.similarity(run_.last(), entry) < SERIES_SIMILARITY_THRESHOLD)
                end_run();
            run_.append(entry);
        }
    }

    // Goes past the held-back run, so it must be called before add; otherwise the entry would
    // overtake photos that are still waiting.
    void append_plain(const QString& entry) { result_.paths.append(entry); }

    GridList finish()
    {
        end_run();
        // Forgets expanded leaders that no longer lead: those without a card in this list and
        // those whose card now names another leader. This reads the cards, so it has to happen
        // before the result is moved out.
        std::erase_if(expanded_, [this](const MediaValue& leader) {
            const auto card = result_.series_cards.find(leader);
            return card == result_.series_cards.end()
                || media_value(card->second.value(QStringLiteral("leader"))) != leader;
        });
        return std::move(result_);
    }

private:
    void add_roll(const QString& roll, const QList<BurstFrame>& frames)
    {
        const bool open = expanded_.contains(roll);
        result_.paths.append(roll);
        result_.series_cards[roll] = {{QStringLiteral("count"), int(frames.size())},
                                      {QStringLiteral("expanded"), open},
                                      {QStringLiteral("leader"), roll},
                                      {QStringLiteral("burst"), true}};
        if (!open)
            return;
        // Frames follow their roll directly, as BurstFrame entries instead of paths. Each card
        // names the roll as leader, which is how toggle_series finds the roll from one of its
        // frames.
        for (const BurstFrame& frame : frames) {
            const bool materialized = inputs_.burst_materialized && inputs_.burst_materialized->contains(frame);
            result_.paths.append(frame);
            result_.series_cards[frame] = {{QStringLiteral("count"), 0},
                                           {QStringLiteral("member"), true},
                                           {QStringLiteral("leader"), roll},
                                           {QStringLiteral("burst"), true},
                                           {QStringLiteral("frame_index"), frame.index()},
                                           {QStringLiteral("materialized"), materialized}};
        }
    }

    void end_run()
    {
        if (run_.isEmpty())
            return;
        const QString leader = run_.first();
        const int count = int(run_.size());
        // A single photo gets no card, so toggle_series refuses it, and finish forgets it if it
        // was expanded before.
        if (count == 1) {
            result_.paths.append(leader);
        } else if (expanded_.contains(leader)) {
            result_.paths.append(leader);
            result_.series_cards[leader] = leader_card(count, leader, true);
            // Starts at 1 because the leader is already in the list.
            for (qsizetype i = 1; i < run_.size(); ++i) {
                result_.paths.append(run_[i]);
                result_.series_cards[run_[i]] = member_card(leader);
            }
        } else {
            result_.paths.append(leader);
            result_.series_cards[leader] = leader_card(count, leader, false);
        }
        run_.clear();
    }

    const SeriesInputs& inputs_;
    ExpandedSeries& expanded_;
    QStringList run_;
    GridList result_;
};

} // namespace

// The serial number comes first, so that two bodies of one model stay apart. The prefix keeps a
// model name from being mistaken for a serial with the same text. A record without a model gives
// no key, even if it has a serial.
std::optional<QString> camera_filter_key(const PhotoDetail& detail)
{
    const QVariantMap camera = detail.value(QStringLiteral("camera")).toMap();
    const QString model = camera.value(QStringLiteral("model")).toString().trimmed();
    if (model.isEmpty())
        return std::nullopt;
    const QString serial = camera.value(QStringLiteral("serial_number")).toString().trimmed();
    return serial.isEmpty() ? QStringLiteral("model:") + model : QStringLiteral("serial:") + serial;
}

namespace {

QString camera_model(const PhotoDetail& detail)
{
    return detail.value(QStringLiteral("camera")).toMap().value(QStringLiteral("model")).toString().trimmed();
}

} // namespace

// Names still noted for a later look are dropped too, since every record is read again here.
void CameraIndex::rebuild(const QHash<QString, PhotoDetail>& details)
{
    names_by_key_.clear();
    key_of_name_.clear();
    noted_.clear();
    for (auto record = details.cbegin(); record != details.cend(); ++record)
        take(record.key(), details);
}

// Finds the camera through key_of_name_, because the record itself may already have changed or
// gone. A camera without names left is erased; entries relies on this when it takes the first name
// of each camera.
void CameraIndex::drop(const QString& name)
{
    const auto known = key_of_name_.constFind(name);
    if (known == key_of_name_.cend())
        return;
    const auto names = names_by_key_.find(known.value());
    if (names != names_by_key_.end()) {
        names->remove(name);
        if (names->isEmpty())
            names_by_key_.erase(names);
    }
    key_of_name_.erase(known);
}

void CameraIndex::take(const QString& name, const QHash<QString, PhotoDetail>& details)
{
    // The old place goes first, so a file whose camera has changed is not listed under two keys. A
    // name without a record, or without a camera key, is simply gone afterwards.
    drop(name);
    const auto record = details.constFind(name);
    if (record == details.cend())
        return;
    if (const auto key = camera_filter_key(record.value())) {
        names_by_key_[*key][name] = camera_model(record.value());
        key_of_name_.insert(name, *key);
    }
}

std::vector<CameraIndex::Entry> CameraIndex::entries(const QHash<QString, PhotoDetail>& details)
{
    // Noted names are brought up to date before anything is read from the index.
    for (const QString& name : std::as_const(noted_))
        take(name, details);
    noted_.clear();
    // Each camera's first name must still be a record of that camera with that model; a record
    // removed or changed behind the index's back is taken again until one holds.
    for (bool settled = false; !settled;) {
        settled = true;
        // Stale names are collected first, because take changes the map that the loop is walking.
        QStringList stale;
        for (auto camera = names_by_key_.cbegin(); camera != names_by_key_.cend(); ++camera) {
            const QString& name = camera->firstKey();
            const auto record = details.constFind(name);
            if (record == details.cend() || camera_filter_key(record.value()) != camera.key()
                || camera_model(record.value()) != camera->first())
                stale.append(name);
        }
        for (const QString& name : std::as_const(stale)) {
            // Taking a name again can bring another name to the front of its camera, so a further
            // round has to check it.
            settled = false;
            take(name, details);
        }
    }
    std::vector<Entry> result;
    result.reserve(names_by_key_.size());
    for (auto camera = names_by_key_.cbegin(); camera != names_by_key_.cend(); ++camera)
        result.push_back({ camera.key(), camera->first() });
    // Models are ordered without regard to case. The key settles ties, which gives two bodies of
    // one model a fixed order.
    std::sort(result.begin(), result.end(), [](const Entry& a, const Entry& b) {
        const int order = a.model.toCaseFolded().compare(b.model.toCaseFolded());
        return order != 0 ? order < 0 : a.key < b.key;
    });
    return result;
}

QString shot_size(const PhotoDetail& detail)
{
    // This looks at the stored list itself, so a list with only malformed faces counts as wide and
    // not as no_face.
    if (detail.value(QStringLiteral("faces")).toList().isEmpty())
        return QStringLiteral("no_face");
    double largest = 0.0;
    for (const QVariantMap& face : face_maps(detail))
        largest = std::max(largest, face_side(face));
    // The largest face decides, and the limits belong to the closer class: sides of 0.10 and 0.20
    // give medium, and exactly 0.32 gives closeup.
    if (largest >= 0.32)
        return QStringLiteral("closeup");
    if (largest >= 0.14)
        return QStringLiteral("medium");
    return QStringLiteral("wide");
}

bool eyes_closed(const PhotoDetail& detail)
{
    // Faces without a numeric score are left out, so the largest face below means the largest one
    // with a score.
    QList<std::pair<double, double>> scored; // (side, eyes_open)
    for (const QVariantMap& face : face_maps(detail))
        if (const auto score = json_number(face.value(QStringLiteral("eyes_open"))))
            scored.append({face_side(face), *score});
    // Without this, max_element would return the end of an empty list, which must not be
    // dereferenced.
    if (scored.isEmpty())
        return false;
    const auto largest = std::max_element(scored.begin(), scored.end(),
                                          [](const auto& a, const auto& b) { return a.first < b.first; });
    const auto closed = [](const std::pair<double, double>& face) { return face.second < EYES_OPEN_THRESHOLD; };
    if (closed(*largest))
        return true;
    // Beyond the largest face, one closed pair of eyes is enough in a group of up to three scored
    // faces. From four on, a smaller face with closed eyes no longer counts.
    return scored.size() <= 3 && std::any_of(scored.begin(), scored.end(), closed);
}

double embedding_similarity(const QByteArray& left, const QByteArray& right)
{
    // A missing embedding arrives as an empty array. It and arrays of different length cannot be
    // compared and get -1.0, the lowest value a cosine can have.
    if (left.isEmpty() || left.size() != right.size())
        return -1.0;
    double dot = 0.0, left_norm = 0.0, right_norm = 0.0;
    for (qsizetype i = 0; i < left.size(); ++i) {
        // Each byte stands for a number shifted by 128: 0 is -128, 128 is 0 and 255 is 127. The
        // cast to quint8 is needed because char may be signed.
        const double a = double(quint8(left[i])) - 128.0;
        const double b = double(quint8(right[i])) - 128.0;
        dot += a * b;
        left_norm += a * a;
        right_norm += b * b;
    }
    if (left_norm == 0.0 || right_norm == 0.0)
        return -1.0;
    // Dividing by both lengths gives the cosine, so the embeddings need not be normalised
    // beforehand.
    return dot / (std::sqrt(left_norm) * std::sqrt(right_norm));
}

QSet<QString> extract_photo_numbers(const QString& text)
{
    QSet<QString> numbers;
    for_each_number(text, [&](const QString& number) {
        numbers.insert(number);
        // Returning false at the limit ends the scan, and later numbers are ignored. Repeated
        // numbers do not use up the limit, as the set holds them once.
        return numbers.size() < MAX_FILTER_NUMBERS;
    });
    return numbers;
}

bool photo_name_matches_numbers(const QString& file_name, const QSet<QString>& numbers)
{
    // Whole runs of digits are compared, not parts of them: IMG_0123.jpg matches 123 but neither
    // 12 nor 0. In a name with several numbers one match is enough, and the scan stops there.
    bool matched = false;
    for_each_number(file_name, [&](const QString& number) {
        matched = numbers.contains(number);
        return !matched;
    });
    return matched;
}

QString file_numbers_badge_text(const QString& filter_text)
{
    // Counts the distinct numbers that the filter will use, so the text "7, 007" shows 1.
    return gettext("Номера: {count}")
        .replace(QStringLiteral("{count}"), QString::number(extract_photo_numbers(filter_text).size()));
}

QString stored_file_numbers_filter(const QSettings& settings)
{
    return settings.value(FILE_NUMBERS_FILTER_KEY, QString()).toString();
}

// Blank text removes the key instead of storing an empty value. The trimmed text is returned, so
// the caller can go on with exactly what was kept.
QString store_file_numbers_filter(QSettings& settings, const QString& text)
{
    const QString kept = text.trimmed();
    if (kept.isEmpty())
        settings.remove(FILE_NUMBERS_FILTER_KEY);
    else
        settings.setValue(FILE_NUMBERS_FILTER_KEY, kept);
    return kept;
}

// Drops the fraction of a second; sort_capture_time adds it back for sorting.
std::optional<QDateTime> capture_datetime(const PhotoDetail& detail)
{
    const auto parsed = parse_iso_datetime(detail.value(QStringLiteral("original_datetime")));
    if (!parsed)
        return std::nullopt;
    return parsed->first;
}

std::optional<qint64> capture_timestamp(const PhotoDetail& detail)
{
    const auto parsed = capture_datetime(detail);
    if (!parsed)
        return std::nullopt;
    return parsed->toSecsSinceEpoch();
}

// The file time stands in when the record has no readable capture time. With neither, the result
// is 0.0, which sorts before any time after the start of 1970.
double sort_capture_time(const QString& path, const PhotoDetail& detail, const FileTimeCache& file_times)
{
    if (const auto parsed = parse_iso_datetime(detail.value(QStringLiteral("original_datetime"))))
        return double(parsed->first.toSecsSinceEpoch()) + parsed->second;
    return file_times.value(path, 0.0);
}

namespace {

std::optional<double> sort_seconds(const QVariant& datetime)
{
    if (const auto parsed = parse_iso_datetime(datetime))
        return double(parsed->first.toSecsSinceEpoch()) + parsed->second;
    return std::nullopt;
}

const QString ORIGINAL_DATETIME = QStringLiteral("original_datetime");

} // namespace

// Parses ahead, so that a later sort only looks the texts up. The key is the text and not the
// photo: shots with the same text share one entry, and an unreadable text is kept as an empty
// entry and not parsed again.
void add_capture_times(CaptureTimes& times, const QHash<QString, PhotoDetail>& details)
{
    for (const PhotoDetail& detail : details) {
        const QVariant datetime = detail.value(ORIGINAL_DATETIME);
        if (datetime.typeId() == QMetaType::QString && !times.contains(datetime.toString()))
            times.insert(datetime.toString(), sort_seconds(datetime));
    }
}

double sort_capture_time(const QString& path, const PhotoDetail& detail, const FileTimeCache& file_times,
                         CaptureTimes& times)
{
    const QVariant datetime = detail.value(ORIGINAL_DATETIME);
    if (datetime.typeId() != QMetaType::QString)
        return file_times.value(path, 0.0);
    const QString text = datetime.toString();
    auto known = times.constFind(text);
    if (known == times.constEnd())
        known = times.insert(text, sort_seconds(datetime));
    // An empty entry means a text known to be unreadable, as opposed to one not seen yet, and
    // falls back to the file time.
    return known->value_or(file_times.value(path, 0.0));
}

std::optional<TimeRange> time_range_bounds(const QList<qint64>& capture_times)
{
    if (capture_times.isEmpty())
        return std::nullopt;
    const auto [earliest, latest] = std::minmax_element(capture_times.begin(), capture_times.end());
    // Both ends are rounded outwards to whole steps: times of 1250 and 1850 give 1200 and 2400. A
    // latest time that lies exactly on a step stays as it is.
    const qint64 minimum = floor_to_step(*earliest, TIME_FILTER_STEP_SECONDS);
    qint64 maximum = floor_to_step(*latest, TIME_FILTER_STEP_SECONDS);
    if (maximum < *latest)
        maximum += TIME_FILTER_STEP_SECONDS;
    return TimeRange{minimum, maximum};
}

std::pair<qint64, qint64> time_slider_values(const TimeRange& range, std::optional<qint64> time_from,
                                             std::optional<qint64> time_to)
{
    const qint64 lower = std::clamp(time_from.value_or(range.minimum), range.minimum, range.maximum);
    const qint64 upper = std::clamp(time_to.value_or(range.maximum), range.minimum, range.maximum);
    // Clamping keeps the order of two values, so this happens only when the stored lower bound is
    // later than the upper one. The sliders then show the full range.
    if (lower > upper)
        return {range.minimum, range.maximum};
    return {lower, upper};
}

TimeSliderMove move_time_slider(const TimeRange& range, qint64 lower, qint64 upper, bool lower_moved)
{
    // The slider that moved wins and takes the other along: pulling the lower one to 1800 past an
    // upper one at 1200 puts both at 1800.
    if (lower > upper) {
        if (lower_moved)
            upper = lower;
        else
            lower = upper;
    }
    // A slider at its own end means no bound, not a bound at that value. With both at their ends
    // the time filter is off, and photos without a capture time show again.
    TimeSliderMove move{lower, upper, std::nullopt, std::nullopt};
    if (lower != range.minimum)
        move.time_from = lower;
    if (upper != range.maximum)
        move.time_to = upper;
    return move;
}

std::pair<QString, QString> time_range_labels(qint64 lower, qint64 upper)
{
    // The date is shown only when the two ends fall on different local days.
    const bool same_day = QDateTime::fromSecsSinceEpoch(lower, Qt::LocalTime).date()
        == QDateTime::fromSecsSinceEpoch(upper, Qt::LocalTime).date();
    return {gettext("От: {time}").replace(QStringLiteral("{time}"), time_label_text(lower, same_day)),
            gettext("До: {time}").replace(QStringLiteral("{time}"), time_label_text(upper, same_day))};
}

// photo_passes folds names and comments the same way but takes the needle as it comes, so a search
// text has to go through here first.
QString search_needle(const QString& text)
{
    return text.trimmed().toCaseFolded();
}

// Lets rebuild_view skip the test of each photo. It has to cover every condition of photo_passes:
// one added there but not here would have no effect when set alone. Answering false too often only
// costs time.
bool filter_passes_all(const ViewFilter& filter, const QString& needle, FilterScope scope)
{
    if (filter.media || filter.file_type || filter.camera || filter.rating || filter.color || filter.person_names
        || !needle.isEmpty())
        return false;
    // Shot size, eyes, numbers and time are ignored for the counters, the same four that
    // photo_passes tests only for the view.
    if (scope == FilterScope::AnalysisCounters)
        return true;
    return !filter.shot_size && filter.eyes != QStringLiteral("closed") && filter.numbers.isEmpty() && !filter.time_from
        && !filter.time_to;
}

bool photo_passes(const QString& path, const PhotoDetail& detail, const ViewFilter& filter,
                  const QString& needle, FilterScope scope)
{
    const QString name = file_name(path);
    const bool view = scope == FilterScope::View;
    if (filter.media) {
        const bool video = is_supported_video(path);
        if ((*filter.media == QStringLiteral("video") && !video) || (*filter.media == QStringLiteral("image") && video))
            return false;
    }
    if (filter.file_type) {
        const QString suffix = media_suffix(path);
        if (*filter.file_type == QStringLiteral("jpg") && !JPEG_EXTENSIONS.contains(suffix))
            return false;
        if (*filter.file_type == QStringLiteral("raw") && !RAW_EXTENSIONS.contains(suffix))
            return false;
    }
    // Both sides are optional, and a photo without a key is unequal to a set filter, so it is left
    // out.
    if (filter.camera && camera_filter_key(detail) != filter.camera)
        return false;
    // A photo without a numeric rating fails every rating filter, even one for 0, although sorting
    // by rating treats it as 0.
    if (filter.rating) {
        const auto rating = json_number(detail.value(QStringLiteral("rating")));
        if (!rating || *rating != double(*filter.rating))
            return false;
    }
    if (filter.color && detail.value(QStringLiteral("color_label")).toString() != *filter.color)
        return false;
    if (view && filter.shot_size && shot_size(detail) != *filter.shot_size)
        return false;
    if (view && filter.eyes == QStringLiteral("closed") && !eyes_closed(detail))
        return false;
    if (filter.person_names && !filter.person_names->contains(name))
        return false;
    if (view && !filter.numbers.isEmpty() && !photo_name_matches_numbers(name, filter.numbers))
        return false;
    if (view && (filter.time_from || filter.time_to)) {
        // Once either bound is set, a photo without a capture time is left out.
        const auto taken = capture_timestamp(detail);
        if (!taken)
            return false;
        if (filter.time_from && *taken < *filter.time_from)
            return false;
        // The upper bound takes in its whole step: with time_to at 1200 and steps of 600 seconds,
        // photos up to 1799 pass.
        if (filter.time_to && *taken > *filter.time_to + TIME_FILTER_STEP_SECONDS - 1)
            return false;
    }
    // The comment is searched only when the name does not contain the needle.
    if (needle.isEmpty() || name.toCaseFolded().contains(needle))
        return true;
    return detail.value(QStringLiteral("comment")).toString().toCaseFolded().contains(needle);
}

// The functions returned for rating and time keep references to the details and file times and the
// pointer to the capture times, so these must outlive them. The custom order is copied into its
// function.
SortKeyFunction sort_key_function(const QString& sort, const QHash<QString, PhotoDetail>& details,
                                  const QStringList& custom_order, FileTimeCache& file_times,
                                  CaptureTimes* capture_times)
{
    if (sort == QStringLiteral("custom")) {
        QHash<QString, int> positions;
        for (int i = 0; i < custom_order.size(); ++i)
            positions.insert(custom_order[i], i);
        // One past the last listed position, so files missing from the custom order follow the
        // listed ones, sorted by name among themselves.
        const double unlisted = double(custom_order.size());
        return [positions, unlisted](const QString& path) {
            const QString name = file_name(path);
            return SortKey{positions.contains(name) ? double(positions.value(name)) : unlisted, name.toCaseFolded()};
        };
    }
    if (sort == QStringLiteral("rating")) {
        return [&details](const QString& path) {
            const QString name = file_name(path);
            const double rating = json_number(details.value(name).value(QStringLiteral("rating"))).value_or(0.0);
            // Negated so that an ascending sort puts the highest rating first while equal ratings
            // still run from A to Z.
            return SortKey{-rating, name.toCaseFolded()};
        };
    }
    if (sort == QStringLiteral("time") || sort == QStringLiteral("time_desc")) {
        if (capture_times)
            return [&details, &file_times, capture_times](const QString& path) {
                // The name part stays empty, so photos with equal times keep their listing order
                // through the stable sort.
                return SortKey{sort_capture_time(path, details.value(file_name(path)), file_times, *capture_times), {}};
            };
        return [&details, &file_times](const QString& path) {
            return SortKey{sort_capture_time(path, details.value(file_name(path)), file_times), {}};
        };
    }
    return [](const QString& path) { return SortKey{0.0, file_name(path).toCaseFolded()}; };
}

bool sort_is_descending(const QString& sort)
{
    // Rating is not listed here because its key is already negated.
    return sort == QStringLiteral("name_desc") || sort == QStringLiteral("time_desc");
}

bool path_is_folder(const QString& path)
{
    return QFileInfo(path).isDir();
}

QStringList build_photo_view(const QStringList& paths, const FolderTest& is_folder,
                             const std::function<bool(const QString&)>& keep, const SortKeyFunction& key,
                             bool reverse)
{
    QList<std::pair<QString, QString>> folders;
    QList<std::pair<SortKey, QString>> photos;
    photos.reserve(paths.size());
    for (const QString& path : paths) {
        // Folders skip the filter and come before the photos, by name in ascending order whatever
        // the sort; reverse applies to photos only.
        if (is_folder(path))
            folders.append({file_name(path).toCaseFolded(), path});
        else if (!keep || keep(path))
            photos.append({key ? key(path) : SortKey{0.0, file_name(path).toLower()}, path});
    }
    std::stable_sort(folders.begin(), folders.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    // Swapping the operands, instead of negating the result, keeps this a strict order. Photos
    // with equal keys therefore stay in listing order in both directions.
    const auto before = [reverse](const auto& a, const auto& b) { return reverse ? b.first < a.first : a.first < b.first; };
    // The listing comes sorted by name: a stable sort of a sorted list keeps it as it is.
    if (!std::is_sorted(photos.begin(), photos.end(), before))
        std::stable_sort(photos.begin(), photos.end(), before);
    QStringList view;
    view.reserve(paths.size());
    for (const auto& folder : folders)
        view.append(folder.second);
    for (const auto& photo : photos)
        view.append(photo.second);
    return view;
}

GridList grid_paths_with_series(const QStringList& view_paths, const SeriesInputs& inputs,
                                ExpandedSeries& expanded)
{
    // Burst rolls are folded even with ai_series off. When neither applies, the expanded set is
    // left untouched, so an open series is still remembered when grouping comes back.
    const bool has_rolls = inputs.burst_frames && !inputs.burst_frames->isEmpty();
    if (!inputs.ai_series && !has_rolls) {
        GridList plain;
        for (const QString& path : view_paths)
            plain.paths.append(path);
        return plain;
    }
    SeriesBuilder builder(inputs, expanded);
    QStringList files;
    for (const QString& path : view_paths) {
        // Folders go in ahead of all files, so one lying between two similar photos does not split
        // their series.
        if (inputs.is_folder(path))
            builder.append_plain(path);
        else
            files.append(path);
    }
    for (const QString& path : files)
        builder.add(path);
    return builder.finish();
}

bool toggle_series(const MediaValue& value, const SeriesCards& cards, ExpandedSeries& expanded)
{
    const auto card = cards.find(value);
    // Entries outside any series have no card; false tells the caller that nothing changed.
    if (card == cards.end() || card->second.isEmpty())
        return false;
    // A member's card names its leader, so toggling any photo of an open series closes the whole
    // series.
    const MediaValue leader = media_value(card->second.value(QStringLiteral("leader"))).value_or(value);
    if (expanded.contains(leader)) {
        expanded.erase(leader);
    } else {
        // Clearing first leaves one series open at a time.
        expanded.clear();
        expanded.insert(leader);
    }
    return true;
}

// One pair of similar neighbours is enough, judged by the same threshold as in SeriesBuilder.
// Folders are passed over without breaking a pair.
bool has_available_series(const QStringList& paths, const FolderTest& is_folder,
                          const std::function<double(const QString&, const QString&)>& similarity)
{
    std::optional<QString> previous;
    for (const QString& path : paths) {
        if (is_folder(path))
            continue;
        if (previous && similarity(*previous, path) >= SERIES_SIMILARITY_THRESHOLD)
            return true;
        previous = path;
    }
    return false;
}

double path_similarity(const QHash<QString, QByteArray>& embeddings, const QString& left, const QString& right)
{
    return embedding_similarity(embeddings.value(file_name(left)), embeddings.value(file_name(right)));
}

ViewFilter view_filter(const ViewState& state, const ViewControls& controls)
{
    ViewFilter filter = controls.filter;
    // Numbers and time bounds come from the state and replace whatever the controls carried in
    // these fields.
    filter.numbers = extract_photo_numbers(state.file_numbers_text);
    filter.time_from = state.time_from;
    filter.time_to = state.time_to;
    return filter;
}

void rebuild_view(ViewState& state, const ViewSource& source, const ViewControls& controls)
{
    // The source is asked once for each path and the answers are kept, because the view, the
    // series and the preview set below each ask again.
    QSet<QString> folders;
    for (const QString& path : source.all_paths)
        if (source.is_folder(path))
            folders.insert(path);
    const FolderTest is_folder = [&folders](const QString& path) { return folders.contains(path); };

    const ViewFilter filter = view_filter(state, controls);
    const QString needle = search_needle(filter.search);
    std::function<bool(const QString&)> keep;
    // Left empty when nothing filters, so that build_photo_view takes the photos without looking
    // up their records.
    if (!filter_passes_all(filter, needle))
        keep = [&](const QString& path) {
            return photo_passes(path, source.photo_details.value(file_name(path)), filter, needle);
        };
    const SortKeyFunction key =
        sort_key_function(controls.sort, source.photo_details, source.custom_order, state.file_times,
                          &state.capture_times);
    state.view_paths = build_photo_view(source.all_paths, is_folder, keep, key, sort_is_descending(controls.sort));

    SeriesInputs inputs;
    inputs.ai_series = controls.ai_series;
    inputs.burst_frames = &source.burst_frames;
    inputs.burst_materialized = &source.burst_materialized;
    if (source.image_embeddings.isEmpty())
        inputs.similarity = [](const QString&, const QString&) { return -1.0; };  // nothing is comparable
    else
        inputs.similarity = [&source](const QString& left, const QString& right) {
            return path_similarity(source.image_embeddings, left, right);
        };
    inputs.is_folder = is_folder;
    GridList grid = grid_paths_with_series(state.view_paths, inputs, state.expanded_series);
    // The old list is kept for the comparison that decides whether the preview set can stay.
    const QList<MediaValue> previous = std::exchange(state.paths, std::move(grid.paths));
    state.series_cards = std::move(grid.series_cards);

    const auto has_preview = [&folders](const MediaValue& entry) {
        // The frame test has to come first, as std::get<QString> throws on an entry that holds a
        // frame.
        return std::holds_alternative<BurstFrame>(entry) || !folders.contains(std::get<QString>(entry));
    };
    // The same photos as before (new records of the same folder, a sort): the set stays as it is.
    // The same list is told by a comparison of shared strings, far cheaper than hashing each path.
    const bool same_list = state.paths == previous;
    size_t previews = 0;
    bool same = true;
    for (const MediaValue& entry : state.paths)
        if (has_preview(entry)) {
            ++previews;
            same = same && (same_list || state.preview_paths.contains(entry));
        }
    // Finding every new entry in the old set is not enough: with A, B and C before and A and B
    // now, both are found, and only the counts, 2 against 3, show that C has gone.
    if (!same || previews != state.preview_paths.size()) {
        state.preview_paths.clear();
        state.preview_paths.reserve(previews);
        for (const MediaValue& entry : state.paths)
            if (has_preview(entry))
                state.preview_paths.insert(entry);
    }
    // Goes up on every rebuild, even one that gives the same list, so a number noted earlier shows
    // that a rebuild has happened since.
    ++state.view_generation;
}

void apply_view(ViewState& state, const ViewSource& source, PhotoGrid* grid, const ViewHooks& hooks)
{
    // Leaves before any other hook has run or any state has changed.
    if (hooks.controls_ready && !hooks.controls_ready())
        return;
    if (hooks.before_rebuild)
        hooks.before_rebuild();
    // Read after before_rebuild, so changes which that hook makes to the controls still count.
    // after_rebuild in turn finds the new state in place and the grid, if there is one, already
    // cleared.
    const ViewControls controls = hooks.read_controls ? hooks.read_controls() : ViewControls{};
    rebuild_view(state, source, controls);
    if (grid)
        grid->clear();
    if (hooks.after_rebuild)
        hooks.after_rebuild();
}

} // namespace tsm
