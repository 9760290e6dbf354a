/*
 * Converts retouch jobs, commands and events between C++ values and lines of JSON, in both
 * directions. Incoming bytes are cut into lines by JsonLineSplitter; parse_input_line then sorts a
 * worker's input into nothing, a command or a raw job value, which RetouchJob::from_json turns
 * into settings and tasks. Events go the other way through RetouchEvent::to_line and from_line.
 * Malformed jobs throw RetouchError, while malformed events and unreadable lines yield an empty
 * result. Two static tables, one of settings fields and one of event names, serve both reading and
 * writing, so the two directions share the same spelling.
 */
#include "retouch/retouch_worker_protocol.h"

#include "shell/json_lines.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonParseError>
#include <QStringDecoder>

#include <cmath>

namespace tsm {

namespace {

// The settings fields by name, each reading its value into the record; a value of another type
// than the field's fails the job.
struct SettingsField {
    // Exactly one of the three member pointers below is set in each row, and which one it is
    // decides the accepted JSON types.
    const char* name;
    double RetouchSettings::*number = nullptr;
    bool RetouchSettings::*flag = nullptr;
    QString RetouchSettings::*text = nullptr;
};

// A new setting needs one row here to be both read and written. The position of the pointer picks
// the type: a flag passes nullptr for the number, a text passes nullptr for both number and flag.
const std::vector<SettingsField>& settings_fields()
{
    static const std::vector<SettingsField> fields {
        { "tone_strength", &RetouchSettings::tone_strength },
        { "matte_strength", &RetouchSettings::matte_strength },
        { "dodge_burn", &RetouchSettings::dodge_burn },
        { "neural_retouch", nullptr, &RetouchSettings::neural_retouch },
        { "neural_strength", &RetouchSettings::neural_strength },
        { "brightness", &RetouchSettings::brightness },
        { "contrast", &RetouchSettings::contrast },
        { "saturation", &RetouchSettings::saturation },
        { "lut_path", nullptr, nullptr, &RetouchSettings::lut_path },
        { "lut_strength", &RetouchSettings::lut_strength },
    };
    return fields;
}

// Returns the error instead of throwing it, so the throw stays visible in the caller's branch.
RetouchError wrong_type(const QString& key, const char* expected)
{
    return RetouchError(QStringLiteral("параметр ретуши «%1» должен быть %2").arg(key, QString::fromUtf8(expected)));
}

QJsonArray pair_array(int first, int second)
{
    return QJsonArray { first, second };
}

// Accepts a JSON number only if it has no fraction and fits an int: 1920.0 gives 1920, while 0.5,
// 3000000000 and the text "5" give none.
std::optional<int> whole_number(const QJsonValue& value)
{
    if (!value.isDouble())
        return std::nullopt;
    const double number = value.toDouble();
    // The range is tested before the cast because converting an out-of-range double to int is
    // undefined. The bound is symmetric, so -2147483648 is refused as well.
    if (!std::isfinite(number) || number != std::floor(number) || std::abs(number) > 2147483647.0)
        return std::nullopt;
    return int(number);
}

std::optional<std::pair<int, int>> whole_pair(const QJsonValue& value)
{
    // toArray gives an empty array for any other type, so calling it before the isArray test does
    // no harm.
    const QJsonArray array = value.toArray();
    if (!value.isArray() || array.size() != 2)
        return std::nullopt;
    const std::optional<int> first = whole_number(array[0]);
    const std::optional<int> second = whole_number(array[1]);
    if (!first || !second)
        return std::nullopt;
    return std::make_pair(*first, *second);
}

} // namespace

RetouchSettings settings_from_json(const QJsonObject& object)
{
    // Begins with the defaults, so a key absent from the object keeps its default value.
    RetouchSettings settings;
    for (auto it = object.begin(); it != object.end(); ++it) {
        const auto& fields = settings_fields();
        const auto field = std::find_if(fields.begin(), fields.end(),
                                        [&](const SettingsField& f) { return it.key() == QLatin1String(f.name); });
        if (field == fields.end())
            throw RetouchError(QStringLiteral("неизвестный параметр ретуши «%1»").arg(it.key()));
        const QJsonValue value = it.value();
        if (field->number) {
            if (value.isBool())
                settings.*field->number = value.toBool() ? 1.0 : 0.0;
            else if (value.isDouble())
                settings.*field->number = value.toDouble();
            else
                throw wrong_type(it.key(), "числом");
        } else if (field->flag) {
            // Numbers count as flags too: 0 is false and anything else, such as 0.5, is true.
            if (value.isBool())
                settings.*field->flag = value.toBool();
            else if (value.isDouble())
                settings.*field->flag = value.toDouble() != 0.0;
            else
                throw wrong_type(it.key(), "флагом");
        } else if (value.isString() || value.isNull()) {
            // A JSON null arrives here as well and becomes an empty text.
            settings.*field->text = value.toString();
        } else {
            throw wrong_type(it.key(), "текстом");
        }
    }
    return settings;
}

QJsonObject settings_to_json(const RetouchSettings& settings)
{
    QJsonObject object;
    // Every field is written, defaults included, so the reader's result doesn't depend on its own
    // defaults.
    for (const SettingsField& field : settings_fields()) {
        const QString key = QString::fromLatin1(field.name);
        if (field.number)
            object.insert(key, settings.*field.number);
        else if (field.flag)
            object.insert(key, settings.*field.flag);
        else
            object.insert(key, settings.*field.text);
    }
    return object;
}

QJsonObject RetouchTask::to_json(bool preview) const
{
    QJsonObject object { { QStringLiteral("source"), source } };
    if (!preview)
        object.insert(QStringLiteral("target"), target);
    // The key is present even without a limit, as null, which from_json reads back as no limit.
    object.insert(QStringLiteral("max_side"), max_side ? QJsonValue(*max_side) : QJsonValue());
    if (region)
        object.insert(QStringLiteral("region"), QJsonArray { region->x(), region->y(), region->width(), region->height() });
    return object;
}

RetouchTask RetouchTask::from_json(const QJsonValue& value)
{
    if (!value.isObject())
        throw RetouchError(QStringLiteral("задача ретуши не объект JSON"));
    const QJsonObject object = value.toObject();
    RetouchTask task;
    const QJsonValue source = object.value(QStringLiteral("source"));
    if (!source.isString() || source.toString().isEmpty())
        throw RetouchError(QStringLiteral("в задаче ретуши нет пути к фотографии"));
    task.source = source.toString();
    // Not checked: a missing target or one that isn't text becomes an empty string, as happens for
    // preview tasks, whose to_json leaves it out.
    task.target = object.value(QStringLiteral("target")).toString();
    const QJsonValue max_side = object.value(QStringLiteral("max_side"));
    if (!max_side.isUndefined() && !max_side.isNull()) {
        const std::optional<int> side = whole_number(max_side);
        if (!side || *side < 0)
            throw RetouchError(QStringLiteral("«max_side» задачи ретуши не целое число"));
        // Zero passes the check above but leaves max_side unset, so 0, null and a missing key all
        // mean full size. A negative number is an error.
        if (*side > 0)
            task.max_side = side;
    }
    const QJsonValue region = object.value(QStringLiteral("region"));
    // An empty list counts as no region rather than as a malformed one.
    if (region.isArray() && !region.toArray().isEmpty()) {
        const QJsonArray values = region.toArray();
        std::array<int, 4> numbers {};
        // The loop body runs only for a list of exactly four values, and the region is set only
        // once the fourth has passed. [10, 20, 300, 200] gives a 300 x 200 crop at (10, 20); [10,
        // 20, 300] skips the loop and [10, 20, 0.5, 200] breaks out of it, so both reach the throw
        // below with no region set.
        for (int i = 0; i < 4 && values.size() == 4; ++i) {
            const std::optional<int> number = whole_number(values[i]);
            if (!number)
                break;
            numbers[std::size_t(i)] = *number;
            if (i == 3)
                task.region = QRect(numbers[0], numbers[1], numbers[2], numbers[3]);
        }
        if (!task.region)
            throw RetouchError(QStringLiteral("«region» задачи ретуши не четыре целых числа"));
    } else if (!region.isUndefined() && !region.isNull() && !region.isArray()) {
        throw RetouchError(QStringLiteral("«region» задачи ретуши не список"));
    }
    return task;
}

QByteArray RetouchJob::to_line() const
{
    QJsonArray task_list;
    for (const RetouchTask& task : tasks)
        task_list.append(task.to_json(preview));
    return ordered_json_object({ { QStringLiteral("settings"), settings_to_json(settings) },
                                 { QStringLiteral("tasks"), task_list },
                                 { QStringLiteral("preview"), preview } })
        + '\n';
}

RetouchJob RetouchJob::from_json(const QJsonValue& value)
{
    // A value that is not an object, such as a bare number, becomes an empty object here and fails
    // at the settings check.
    const QJsonObject object = value.toObject();
    const QJsonValue settings = object.value(QStringLiteral("settings"));
    if (!settings.isObject())
        throw RetouchError(QStringLiteral("в задаче ретуши нет параметров «settings»"));
    RetouchJob job;
    job.settings = settings_from_json(settings.toObject());
    // Anything but a JSON boolean reads as false, which makes the job a batch.
    job.preview = object.value(QStringLiteral("preview")).toBool(false);
    const QJsonValue tasks = object.value(QStringLiteral("tasks"));
    if (!tasks.isUndefined() && !tasks.isNull()) {
        if (!tasks.isArray())
            throw RetouchError(QStringLiteral("«tasks» задачи ретуши не список"));
        // Lets the caller tell an empty list from a missing or null one, since tasks is empty in
        // both cases.
        job.has_tasks = true;
        // One malformed task throws out of the loop and fails the whole job, not just that task.
        for (const QJsonValue& task : tasks.toArray())
            job.tasks.append(RetouchTask::from_json(task));
    }
    return job;
}

QByteArray RetouchCommand::to_line() const
{
    return ordered_json_object({ { QStringLiteral("command"), command } }) + '\n';
}

// Never throws: blank or unreadable text yields monostate, a non-empty "command" text wins over
// any other keys, and everything else is handed back unparsed. Errors in a job's content therefore
// surface later, in RetouchJob::from_json.
RetouchInput parse_input_line(const QByteArray& line)
{
    const QByteArray trimmed = line.trimmed();
    if (trimmed.isEmpty())
        return std::monostate {};
    // Qt would read invalid UTF-8 as replacement characters: such a line is as unreadable as bad JSON.
    QStringDecoder utf8(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    const QString text = utf8(trimmed);
    if (utf8.hasError())
        return std::monostate {};
    // Wrapped in a list, so a bare number or text is a value as well (a job that will fail).
    QJsonParseError error {};
    const QJsonDocument document = QJsonDocument::fromJson("[" + text.toUtf8() + "]", &error);
    if (error.error != QJsonParseError::NoError || document.array().size() != 1)
        return std::monostate {};
    const QJsonValue value = document.array().first();
    const QJsonValue command = value.toObject().value(QStringLiteral("command"));
    // toObject and toString fall back to empty for other types, so a bare number, or an object
    // whose "command" is 5, passes on as a job value.
    if (!command.toString().isEmpty())
        return RetouchCommand { command.toString() };
    return value;
}

// ---- events ----

RetouchEvent RetouchEvent::preview(QByteArray jpeg, std::optional<QByteArray> before, QPoint origin, QSize full_size, bool exact)
{
    RetouchEvent event;
    event.kind = Kind::Preview;
    event.jpeg = std::move(jpeg);
    event.before = std::move(before);
    event.origin = origin;
    event.full_size = full_size;
    event.exact = exact;
    return event;
}

RetouchEvent RetouchEvent::finished()
{
    // Finished is the default kind and carries no fields, so an untouched event is already
    // complete.
    return RetouchEvent {};
}

RetouchEvent RetouchEvent::error(QString message)
{
    RetouchEvent event;
    event.kind = Kind::Error;
    event.message = std::move(message);
    return event;
}

RetouchEvent RetouchEvent::progress(int done, int total, QString source, QString target)
{
    RetouchEvent event;
    event.kind = Kind::Progress;
    event.done = done;
    event.total = total;
    event.source = std::move(source);
    event.target = std::move(target);
    return event;
}

RetouchEvent RetouchEvent::stopped(int done, int total)
{
    RetouchEvent event;
    event.kind = Kind::Stopped;
    event.done = done;
    event.total = total;
    return event;
}

RetouchEvent RetouchEvent::completed(int done, int total, int failed)
{
    RetouchEvent event;
    event.kind = Kind::Completed;
    event.done = done;
    event.total = total;
    event.failed = failed;
    return event;
}

namespace {

// Read by name() to write a kind and by from_line to recognise one. A kind without a row here
// would be written with an empty name and refused on reading.
const std::vector<std::pair<RetouchEvent::Kind, QString>>& event_names()
{
    using Kind = RetouchEvent::Kind;
    static const std::vector<std::pair<Kind, QString>> names {
        { Kind::Preview, QStringLiteral("preview") }, { Kind::Finished, QStringLiteral("finished") },
        { Kind::Error, QStringLiteral("error") },     { Kind::Progress, QStringLiteral("progress") },
        { Kind::Stopped, QStringLiteral("stopped") }, { Kind::Completed, QStringLiteral("completed") },
    };
    return names;
}

QString base64_text(const QByteArray& bytes)
{
    return QString::fromLatin1(bytes.toBase64());
}

std::optional<QByteArray> from_base64(const QJsonValue& value)
{
    if (!value.isString())
        return std::nullopt;
    // The abort option makes one stray character fail the whole text; without it such characters
    // would be skipped and the bytes after them would come out wrong.
    const auto decoded = QByteArray::fromBase64Encoding(value.toString().toLatin1(), QByteArray::AbortOnBase64DecodingErrors);
    if (!decoded)
        return std::nullopt;
    return *decoded;
}

} // namespace

QString RetouchEvent::name() const
{
    for (const auto& [k, name] : event_names())
        if (k == kind)
            return name;
    return {};
}

QByteArray RetouchEvent::to_line() const
{
    // "event" goes in first because the protocol promises it as the first key; each case then adds
    // just the fields its kind uses.
    OrderedJsonFields fields { { QStringLiteral("event"), name() } };
    switch (kind) {
    case Kind::Preview:
        fields.push_back({ QStringLiteral("jpeg"), base64_text(jpeg) });
        fields.push_back({ QStringLiteral("origin"), pair_array(origin.x(), origin.y()) });
        fields.push_back({ QStringLiteral("full_size"), pair_array(full_size.width(), full_size.height()) });
        fields.push_back({ QStringLiteral("exact"), exact });
        // The key is left out, not written as null, when there is no earlier picture; from_line
        // would refuse a null.
        if (before)
            fields.push_back({ QStringLiteral("before"), base64_text(*before) });
        break;
    case Kind::Finished:
        break;
    case Kind::Error:
        fields.push_back({ QStringLiteral("message"), message });
        break;
    case Kind::Progress:
        fields.push_back({ QStringLiteral("done"), done });
        fields.push_back({ QStringLiteral("total"), total });
        fields.push_back({ QStringLiteral("source"), source });
        fields.push_back({ QStringLiteral("target"), target });
        break;
    case Kind::Stopped:
        fields.push_back({ QStringLiteral("done"), done });
        fields.push_back({ QStringLiteral("total"), total });
        break;
    case Kind::Completed:
        fields.push_back({ QStringLiteral("done"), done });
        fields.push_back({ QStringLiteral("total"), total });
        fields.push_back({ QStringLiteral("failed"), failed });
        break;
    }
    return ordered_json_object(fields) + '\n';
}

std::optional<RetouchEvent> RetouchEvent::from_line(const QByteArray& line)
{
    // Tested before parsing, so an oversized line costs no JSON work.
    if (line.size() > MAX_EVENT_LINE)
        return std::nullopt;
    QJsonParseError error {};
    const QJsonDocument document = QJsonDocument::fromJson(line, &error);
    if (error.error != QJsonParseError::NoError || !document.isObject())
        return std::nullopt;
    const QJsonObject object = document.object();
    const QString kind_name = object.value(QStringLiteral("event")).toString();
    const auto& names = event_names();
    const auto found = std::find_if(names.begin(), names.end(), [&](const auto& entry) { return entry.second == kind_name; });
    if (found == names.end())
        return std::nullopt;
    RetouchEvent event;
    event.kind = found->first;
    // Stores the number only if it is whole and not negative, and tells whether it did. A missing
    // key fails too, so the callers' || chains reject the event at the first bad count.
    const auto count = [&](const char* key, int& into) {
        const std::optional<int> number = whole_number(object.value(QLatin1String(key)));
        if (number && *number >= 0)
            into = *number;
        return number && *number >= 0;
    };
    switch (event.kind) {
    case Kind::Preview: {
        const std::optional<QByteArray> jpeg = from_base64(object.value(QStringLiteral("jpeg")));
        const auto origin = whole_pair(object.value(QStringLiteral("origin")));
        const auto full_size = whole_pair(object.value(QStringLiteral("full_size")));
        // "exact" must be a real boolean; here 0 and 1 are not taken as flags, unlike in the
        // settings.
        if (!jpeg || !origin || !full_size || !object.value(QStringLiteral("exact")).isBool())
            return std::nullopt;
        event.jpeg = *jpeg;
        event.origin = QPoint(origin->first, origin->second);
        event.full_size = QSize(full_size->first, full_size->second);
        event.exact = object.value(QStringLiteral("exact")).toBool();
        // Separates an absent "before", which is normal, from a present but undecodable one, which
        // rejects the whole event.
        if (object.contains(QStringLiteral("before"))) {
            event.before = from_base64(object.value(QStringLiteral("before")));
            if (!event.before)
                return std::nullopt;
        }
        return event;
    }
    case Kind::Finished:
        return event;
    case Kind::Error:
        if (!object.value(QStringLiteral("message")).isString())
            return std::nullopt;
        event.message = object.value(QStringLiteral("message")).toString();
        return event;
    case Kind::Progress:
        // Both paths are optional when reading: a missing one becomes empty text, while the two
        // counts below are required.
        event.source = object.value(QStringLiteral("source")).toString();
        event.target = object.value(QStringLiteral("target")).toString();
        if (!count("done", event.done) || !count("total", event.total))
            return std::nullopt;
        return event;
    case Kind::Stopped:
        if (!count("done", event.done) || !count("total", event.total))
            return std::nullopt;
        return event;
    case Kind::Completed:
        if (!count("done", event.done) || !count("total", event.total) || !count("failed", event.failed))
            return std::nullopt;
        return event;
    }
    return std::nullopt;
}

// ---- line splitting ----

JsonLineSplitter::JsonLineSplitter(qsizetype max_line)
    : max_line_(max_line)
{
}

// Keeps the unfinished tail in pending_ between calls, so pieces may be cut anywhere. Feeding
// "ab\ncd" returns "ab" and holds "cd"; feeding "e\n" next returns "cde".
QList<QByteArray> JsonLineSplitter::feed(const QByteArray& bytes)
{
    QList<QByteArray> lines;
    qsizetype start = 0;
    while (start < bytes.size()) {
        const qsizetype end = bytes.indexOf('\n', start);
        const qsizetype stop = end < 0 ? bytes.size() : end;
        // While a line is being dropped its bytes are skipped rather than collected, so its length
        // no longer costs memory.
        if (!dropping_)
            pending_.append(bytes.constData() + start, stop - start);
        // Checked on unfinished pieces too, not just at the line feed, so pending_ can exceed the
        // bound by no more than the bytes of one call. A line of exactly max_line_ bytes is kept.
        if (pending_.size() > max_line_) {
            pending_.clear();
            dropping_ = true;
        }
        // No line feed left: pending_ and dropping_ stay as they are for the next call to continue
        // from.
        if (end < 0)
            break;
        // An empty line is returned as an empty array; parse_input_line turns it into nothing to
        // do.
        if (!dropping_)
            lines.append(pending_);
        // The line feed ends a dropped line as well as a kept one, so both fields are reset and
        // the line after an overlong one is read normally.
        pending_.clear();
        dropping_ = false;
        start = end + 1;
    }
    return lines;
}

} // namespace tsm
