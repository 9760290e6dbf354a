/*
 * Turns the EXIF and XMP of photo files into an ordered tag map and condenses that map into one
 * small JSON record per file. Exiv2 supplies the raw values; they are stored under Exiv2's own
 * keys and again under "Group:Tag" aliases, and the later steps look up only through the map. A
 * record goes from reading through sanitising to the JSON writer, which picks the first usable tag
 * for each field and checks its range. Reading one file reports failure by exception, while the
 * batch functions absorb it per file so that one damaged photo does not cost the rest their
 * results.
 */
#include "imaging/exif.h"

#include "shell/worker_priority.h"

#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonValue>
#include <QRegularExpression>
#include <QTextStream>

// Exiv2 0.27 still hands out std::auto_ptr.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
#include <exiv2/exiv2.hpp>
#pragma GCC diagnostic pop

#include <cfenv>
#include <cmath>
#include <cstdio>
#include <mutex>

namespace tsm {

namespace {

// One renaming rule: the Exiv2 key to read, the key to store the value under as well, and whether
// its text is first passed through rational_to_float.
struct Alias {
    const char* source;
    const char* alias;
    bool numeric;
};

// Applied from top to bottom. Where two rows share an alias, a later source that has text replaces
// the earlier one. record_reads also consults this table, so a new row is picked up by the
// record-only reading without further change.
constexpr Alias ALIASES[] = {
    { "Exif.Image.Orientation", "EXIF:Orientation", true },
    { "Xmp.xmp.Rating", "XMP:Rating", true },
    { "Exif.Photo.ExposureTime", "EXIF:ExposureTime", true },
    { "Exif.Photo.ShutterSpeedValue", "EXIF:ShutterSpeedValue", true },
    { "Exif.Photo.ISOSpeedRatings", "EXIF:ISO", true },
    { "Exif.Photo.FNumber", "EXIF:FNumber", true },
    { "Exif.Photo.ApertureValue", "EXIF:ApertureValue", true },
    { "Exif.Photo.FocalLength", "EXIF:FocalLength", true },
    { "Exif.Image.Model", "EXIF:Model", false },
    { "Exif.Photo.BodySerialNumber", "EXIF:SerialNumber", false },
    { "Exif.Photo.DateTimeOriginal", "EXIF:DateTimeOriginal", false },
    { "Exif.Photo.OffsetTimeOriginal", "EXIF:OffsetTimeOriginal", false },
    { "Exif.Photo.DateTimeDigitized", "EXIF:CreateDate", false },
    { "Exif.Image.DateTime", "EXIF:CreateDate", false },
};

// Decides whether a lookup may fall through to the next candidate. A numeric 0 is a value, not an
// empty one, and so is text made only of blanks.
bool is_empty_text(const QVariant& value)
{
    return !value.isValid() || value.isNull()
        || (value.typeId() == QMetaType::QString && value.toString().isEmpty());
}

// Numbers pass unchanged and text must parse as a whole, so a leftover "0/0" gives none. Infinity
// can come through; callers that convert to an integer have to test for it.
std::optional<double> as_number(const QVariant& value)
{
    if (!value.isValid() || value.isNull())
        return std::nullopt;
    if (value.typeId() == QMetaType::Double || value.typeId() == QMetaType::Int
        || value.typeId() == QMetaType::LongLong)
        return value.toDouble();
    bool ok = false;
    const double number = value.toString().trimmed().toDouble(&ok);
    if (!ok || std::isnan(number))
        return std::nullopt;
    return number;
}

// Accepts an optional sign and digits with blanks around them, so "2.5" and "1e3" are refused.
// Digits too many for 64 bits fail in toLongLong and give none as well.
std::optional<qint64> whole_number(const QString& text)
{
    static const QRegularExpression pattern(QStringLiteral("^\\s*[+-]?\\d+\\s*$"));
    if (!pattern.match(text).hasMatch())
        return std::nullopt;
    bool ok = false;
    const qint64 number = text.trimmed().toLongLong(&ok);
    return ok ? std::optional(number) : std::nullopt;
}

// Cuts toward zero before comparing, so with limits 0 and 5 a value of 5.9 becomes 5 while 6.0 is
// refused. The range test comes before the cast because converting a double that does not fit an
// int is undefined.
std::optional<int> bounded_integer(const QVariant& value, int low, int high)
{
    const auto number = as_number(value);
    if (!number || !std::isfinite(*number))
        return std::nullopt;
    const double truncated = std::trunc(*number);
    if (truncated < low || truncated > high)
        return std::nullopt;
    return int(truncated);
}

// The EXIF keys a record reads: its aliases' sources, the sub-second time and a maker note's
// internal serial. EXIF keys hold no ':', so the loose lookups never find any other.
bool record_reads(const std::string& key)
{
    static const std::string SUBSEC = "Exif.Photo.SubSecTimeOriginal";
    static const std::string INTERNAL_SERIAL = ".InternalSerialNumber";
    if (key == SUBSEC)
        return true;
    // The length is tested first: the subtraction is unsigned and would wrap round for a key
    // shorter than the suffix.
    if (key.size() >= INTERNAL_SERIAL.size()
        && key.compare(key.size() - INTERNAL_SERIAL.size(), INTERNAL_SERIAL.size(), INTERNAL_SERIAL) == 0)
        return true;
    for (const Alias& alias : ALIASES)
        if (key == alias.source)
            return true;
    return false;
}

// Every tag, or (record_only) the EXIF tags a record reads and every XMP tag: a raw's maker notes
// hold hundreds of values whose texts the record never looks at. Their relative order is kept, so
// the loose lookups find the same key first.
TagMap normalised_tags(const Exiv2::ExifData& exif, const Exiv2::XmpData& xmp, bool record_only = false)
{
    TagMap tags;
    // Maker notes of different brands keep this serial under different groups, so it is gathered
    // by suffix. If several are present, the last one with text is kept.
    QString internal_serial;
    for (const auto& datum : exif) {
        const std::string exiv2_key = datum.key();
        if (record_only && !record_reads(exiv2_key))
            continue;
        const QString key = QString::fromStdString(exiv2_key);
        const QString value = QString::fromStdString(datum.toString());
        // A key that occurs twice keeps its first position in the map but takes the last value.
        tags.set(key, value);
        if (key.endsWith(QLatin1String(".InternalSerialNumber")) && !value.isEmpty())
            internal_serial = value;
    }
    for (const auto& datum : xmp)
        tags.set(QString::fromStdString(datum.key()), QString::fromStdString(datum.toString()));
    // Runs after both loops because it reads the finished map. Aliases not yet in the map are
    // appended behind the raw tags.
    for (const Alias& alias : ALIASES) {
        const QVariant source = tags.value(QLatin1String(alias.source));
        // Without this, a missing source would store an empty alias, or wipe the value an earlier
        // row gave the same alias.
        if (is_empty_text(source))
            continue;
        tags.set(QLatin1String(alias.alias), alias.numeric ? rational_to_float(source.toString()) : source);
    }
    if (!internal_serial.isEmpty())
        tags.set(QStringLiteral("MakerNotes:InternalSerialNumber"), internal_serial);
    // Joins the parts into the one text original_datetime parses: "2024:05:01 12:30:05",
    // sub-second "25" and offset "+02:00" become "2024:05:01 12:30:05.25+02:00". A missing part
    // adds nothing.
    const QString original = tags.value(QStringLiteral("Exif.Photo.DateTimeOriginal")).toString();
    if (!original.isEmpty()) {
        QString composite = original;
        const QString subsec = tags.value(QStringLiteral("Exif.Photo.SubSecTimeOriginal")).toString();
        if (!subsec.isEmpty())
            composite += QLatin1Char('.') + subsec;
        composite += tags.value(QStringLiteral("Exif.Photo.OffsetTimeOriginal")).toString();
        tags.set(QStringLiteral("Composite:SubSecDateTimeOriginal"), composite);
    }
    return tags;
}

// One value as JSON text: the writer of the record keeps its own key order.
QString json_value(const QVariant& value)
{
    // QJsonDocument holds only arrays and objects, so the value is wrapped in a one-element array
    // and the brackets are cut off again: ["a\"b"] leaves "a\"b" with its escaping done. Infinity
    // and NaN come out as null.
    const QByteArray array
        = QJsonDocument(QJsonArray { QJsonValue::fromVariant(value) }).toJson(QJsonDocument::Compact);
    return QString::fromUtf8(array.mid(1, array.size() - 2));
}

// Writes the entries in the order given, where a QJsonObject would sort them by key. No entries
// give {}.
QString json_object(const std::vector<std::pair<QString, QVariant>>& entries)
{
    QStringList parts;
    for (const auto& [key, value] : entries)
        parts.append(json_value(key) + QLatin1Char(':') + json_value(value));
    return QLatin1Char('{') + parts.join(QLatin1Char(',')) + QLatin1Char('}');
}

// A missing number becomes a null variant, which json_value writes as null, so the field stays in
// the record.
QVariant optional_int(const std::optional<int>& value)
{
    return value ? QVariant(*value) : QVariant::fromValue(nullptr);
}

// Gregorian calendar check: 29 February passes for 2024 and 2000 but not for 1900. The month is
// tested before it indexes the table.
bool valid_date(int year, int month, int day)
{
    static constexpr int days[] = { 31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31 };
    if (year < 1 || month < 1 || month > 12 || day < 1)
        return false;
    const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    return day <= days[month - 1] + (month == 2 && leap ? 1 : 0);
}

} // namespace

// Must run before any file is opened; read_tags sees to that. The once flag matters because
// setting up the XMP parser is not thread-safe, and late callers wait until the first has
// finished.
void initialise_exiv2()
{
    static std::once_flag once;
    std::call_once(once, [] {
        // Exiv2 otherwise writes its warnings about odd files to stderr.
        Exiv2::LogMsg::setLevel(Exiv2::LogMsg::mute);
        Exiv2::XmpParser::initialize();
        // Exiv2 0.27 leaves ISO media containers such as CR3 unread until this is switched on.
        Exiv2::enableBMFF(true);
    });
}

// Replaces an existing value in place, so the key keeps its position. The loose search in
// tag_value returns the first match, which makes the position part of the result.
void TagMap::set(const QString& key, const QVariant& value)
{
    const int index = index_of(key);
    if (index >= 0)
        entries_[index].second = value;
    else
        entries_.emplace_back(key, value);
}

// An absent key gives an invalid QVariant, whose toString() is empty; normalised_tags relies on
// that for optional parts.
QVariant TagMap::value(const QString& key) const
{
    const int index = index_of(key);
    return index >= 0 ? entries_[index].second : QVariant();
}

// Keeps the order of the remaining entries; an absent key is ignored.
void TagMap::remove(const QString& key)
{
    const int index = index_of(key);
    if (index >= 0)
        entries_.erase(entries_.begin() + index);
}

// Exact, case-sensitive linear search, so each set or value call costs time in proportion to the
// tags held. Gives -1 when absent.
int TagMap::index_of(const QString& key) const
{
    for (size_t i = 0; i < entries_.size(); ++i) {
        if (entries_[i].first == key)
            return int(i);
    }
    return -1;
}

// "1/200" becomes 0.005 and "28/10" becomes 2.8. Whatever does not convert comes back as its text,
// such as "0/0" or a list like "100 200", so the tag is not lost; as_number later refuses such
// text.
QVariant rational_to_float(const QString& text)
{
    const qsizetype slash = text.indexOf(QLatin1Char('/'));
    if (slash >= 0) {
        const auto numerator = whole_number(text.left(slash));
        const auto denominator = whole_number(text.mid(slash + 1));
        if (numerator && denominator && *denominator != 0)
            return double(*numerator) / double(*denominator);
        return text;
    }
    bool ok = false;
    const double number = text.trimmed().toDouble(&ok);
    return ok ? QVariant(number) : QVariant(text);
}

namespace {

// The common reader behind both public ones. The tags are copied into the map while the image
// object still lives, since the EXIF and XMP data belong to it. That copying stays inside the try
// because turning a damaged value into text can throw too.
TagMap read_tags(const QString& path, bool record_only)
{
    initialise_exiv2();
    try {
        auto image = Exiv2::ImageFactory::open(path.toUtf8().toStdString());
        if (!image.get())
            throw MetadataError(QStringLiteral("Cannot open %1").arg(path));
        // Opening only recognises the file type; the tags are parsed here.
        image->readMetadata();
        return normalised_tags(image->exifData(), image->xmpData(), record_only);
    } catch (const Exiv2::AnyError& error) {
        throw MetadataError(QString::fromStdString(error.what()));
    } catch (const MetadataError&) {
        // Already carries its final message, so it passes ahead of the broader handlers below.
        throw;
    } catch (const std::bad_alloc&) {
        // A damaged length field can ask for more memory than there is; that counts as a failure
        // of this file alone.
        throw MetadataError(QStringLiteral("Metadata too large: %1").arg(path));
    } catch (const std::exception& error) {
        // Exiv2 lets standard errors of damaged files through (out of range, length errors).
        throw MetadataError(QStringLiteral("%1: %2").arg(QString::fromUtf8(error.what()), path));
    }
}

} // namespace

// Keeps every tag, including the maker notes.
TagMap read_metadata(const QString& path)
{
    return read_tags(path, false);
}

// Enough for metadata_record_json and cheaper, since unread maker notes are never turned into
// text. A field added to the record needs its EXIF source accepted by record_reads, or it stays
// empty here.
TagMap read_record_tags(const QString& path)
{
    return read_tags(path, true);
}

// The result has one entry per path at the same index, with nothing where reading failed.
std::vector<std::optional<TagMap>> read_metadata_batch(const QStringList& paths)
{
    std::vector<std::optional<TagMap>> result;
    result.reserve(paths.size());
    for (const QString& path : paths) {
        try {
            result.emplace_back(read_metadata(path));
        } catch (const std::exception&) {
            result.emplace_back(std::nullopt);
        }
    }
    return result;
}

// Unlike read_metadata_batch, failed files are left out, so the result may be shorter than the
// input and each record carries its path for matching.
std::vector<std::pair<QString, QString>> extract_metadata_batch(const QStringList& paths)
{
    // Only a worker process lowers itself; in-process callers keep their priority.
    lower_background_priority();
    std::vector<std::pair<QString, QString>> records;
    for (const QString& path : paths) {
        try {
            records.emplace_back(path, metadata_record_json(sanitize_exif(read_record_tags(path))));
        } catch (const std::exception&) {
            // A file that cannot be read, or whose values do not convert, gets no record and is
            // read again later.
        }
    }
    return records;
}

// The process-pool form of the batch: takes a string list and returns a list of two-element lists,
// path then JSON text, made of plain variants.
QVariant extract_metadata_pool_task(const QVariant& paths)
{
    QVariantList results;
    for (const auto& [path, record] : extract_metadata_batch(paths.toStringList()))
        results.append(QVariant(QVariantList { path, record }));
    return results;
}

// An exact key wins. Otherwise "Group:Tag" needs the same tag and a group that begins with the one
// asked for, ignoring case, so "EXIF:Model" also finds "ExifIFD:Model". A bare name matches
// whatever follows a colon: "InternalSerialNumber" finds "MakerNotes:InternalSerialNumber". The
// first match in map order is returned, even if it is empty.
QVariant tag_value(const TagMap& tags, const QString& name)
{
    if (tags.contains(name))
        return tags.value(name);
    const qsizetype colon = name.indexOf(QLatin1Char(':'));
    if (colon >= 0) {
        const QString group = name.left(colon).toUpper();
        const QString tag = name.mid(colon + 1);
        if (tag.isEmpty())
            return {};
        for (const auto& [key, value] : tags.entries()) {
            const qsizetype key_colon = key.indexOf(QLatin1Char(':'));
            if (key_colon < 0)
                continue;
            if (key.mid(key_colon + 1) == tag && key.left(key_colon).toUpper().startsWith(group))
                return value;
        }
        // A name with a group ends here and never falls back to the same tag in another group.
        return {};
    }
    const QString suffix = QLatin1Char(':') + name;
    for (const auto& [key, value] : tags.entries()) {
        if (key == name || key.endsWith(suffix))
            return value;
    }
    return {};
}

// The order of names is the order of preference. An empty value falls through to the next name,
// but text that is no number still counts as found.
QVariant first_tag(const TagMap& tags, const QStringList& names)
{
    for (const QString& name : names) {
        const QVariant value = tag_value(tags, name);
        if (!is_empty_text(value))
            return value;
    }
    return {};
}

// Drops entries without a key or value and the "SourceFile" entry, which names the file rather
// than describing the photo. The order of the rest is kept.
TagMap sanitize_exif(const TagMap& tags)
{
    TagMap clean;
    for (const auto& [key, value] : tags.entries()) {
        if (key.isEmpty() || key == QLatin1String("SourceFile") || !value.isValid())
            continue;
        clean.set(key, value);
    }
    return clean;
}

// Zero is a valid rating and differs from none; a rating of -1 is out of range and gives none.
std::optional<int> normalize_rating(const QVariant& value)
{
    return bounded_integer(value, 0, 5);
}

// EXIF defines the orientations 1 to 8, so 0 gives none.
std::optional<int> normalize_orientation(const QVariant& value)
{
    return bounded_integer(value, 1, 8);
}

// 0.005 gives "1/200", 0.3 gives "1/3" (3.33 rounded), 2 gives "2" and 2.5 stays "2.5". Zero and
// negative values are printed as they are, which also keeps them out of the division.
QString exposure_display(double seconds)
{
    if (seconds <= 0)
        return QString::number(seconds);
    if (seconds < 1) {
        // nearbyint follows the thread's current rounding mode, so it is set here: halves go to
        // the even number, and 0.4 s (2.5) gives "1/2".
        std::fesetround(FE_TONEAREST);
        return QStringLiteral("1/") + QString::number(qint64(std::nearbyint(1.0 / seconds)));
    }
    if (seconds == std::floor(seconds))
        return QString::number(qint64(seconds));
    return QString::number(seconds, 'g', 6);
}

// Only settings with a usable number get an entry, so a reader of the record must expect missing
// keys here, not nulls.
std::vector<std::pair<QString, QVariant>> capture_settings(const TagMap& tags)
{
    std::vector<std::pair<QString, QVariant>> settings;
    if (const auto exposure = as_number(
            first_tag(tags, { QStringLiteral("EXIF:ExposureTime"), QStringLiteral("ExposureTime") }))) {
        settings.emplace_back(QStringLiteral("exposure_time"), *exposure);
        settings.emplace_back(QStringLiteral("exposure_display"), exposure_display(*exposure));
    }
    // Infinity has to be refused before the cast, which is undefined for it.
    if (const auto iso = as_number(first_tag(tags, { QStringLiteral("EXIF:ISO") }));
        iso && std::isfinite(*iso))
        settings.emplace_back(QStringLiteral("iso"), qint64(std::trunc(*iso)));
    const QStringList aperture_tags { QStringLiteral("EXIF:FNumber"), QStringLiteral("FNumber"),
        QStringLiteral("Composite:Aperture"), QStringLiteral("ApertureValue") };
    if (const auto aperture = as_number(first_tag(tags, aperture_tags)))
        settings.emplace_back(QStringLiteral("aperture"), *aperture);
    if (const auto focal = as_number(first_tag(tags, { QStringLiteral("EXIF:FocalLength") })))
        settings.emplace_back(QStringLiteral("focal_length_mm"), *focal);
    return settings;
}

// The text is trimmed and tested again because first_tag accepts a value of blanks only. The body
// serial is preferred; the maker note's internal one is the last resort.
std::vector<std::pair<QString, QVariant>> camera_details(const TagMap& tags)
{
    std::vector<std::pair<QString, QVariant>> camera;
    const QVariant model = first_tag(
        tags, { QStringLiteral("EXIF:Model"), QStringLiteral("Model"), QStringLiteral("UniqueCameraModel") });
    if (model.isValid() && !model.toString().trimmed().isEmpty())
        camera.emplace_back(QStringLiteral("model"), model.toString().trimmed());
    const QVariant serial = first_tag(tags,
        { QStringLiteral("EXIF:SerialNumber"), QStringLiteral("SerialNumber"),
            QStringLiteral("InternalSerialNumber") });
    if (serial.isValid() && !serial.toString().trimmed().isEmpty())
        camera.emplace_back(QStringLiteral("serial_number"), serial.toString().trimmed());
    return camera;
}

// Gives ISO 8601 text, or none if anything is malformed: "2024:05:01 12:30:05.25+0200" becomes
// "2024-05-01T12:30:05.250000+02:00". Without a known offset the result has no zone and is local
// camera time.
std::optional<QString> original_datetime(const TagMap& tags)
{
    const QVariant value = first_tag(tags,
        { QStringLiteral("Composite:SubSecDateTimeOriginal"), QStringLiteral("SubSecDateTimeOriginal"),
            QStringLiteral("EXIF:DateTimeOriginal"), QStringLiteral("DateTimeOriginal"),
            QStringLiteral("CreateDate") });
    if (!value.isValid())
        return std::nullopt;
    const QVariant offset_value = first_tag(
        tags, { QStringLiteral("EXIF:OffsetTimeOriginal"), QStringLiteral("OffsetTimeOriginal") });
    const QString offset = offset_value.isValid() ? offset_value.toString().trimmed() : QString();
    QString text = value.toString().trimmed();
    // The composite tag may already end in the offset, so it is added only when absent, comparing
    // with and without the colon: "+02:00" is not added after "+0200".
    if (!offset.isEmpty() && !text.endsWith(offset)
        && !text.endsWith(QString(offset).remove(QLatin1Char(':'))))
        text += offset;

    static const QRegularExpression pattern(
        QStringLiteral("^(\\d{4}):(\\d{1,2}):(\\d{1,2}) "
                       "(\\d{1,2}):(\\d{1,2}):(\\d{1,2})(?:\\.(\\d{1,6}))?(Z|[+-]\\d{2}:?\\d{2})?$"));
    const auto match = pattern.match(text);
    if (!match.hasMatch())
        return std::nullopt;
    const int year = match.captured(1).toInt(), month = match.captured(2).toInt(),
              day = match.captured(3).toInt();
    const int hour = match.captured(4).toInt(), minute = match.captured(5).toInt(),
              second = match.captured(6).toInt();
    // Refuses the all-zero date of a camera whose clock was never set, and also a leap second of
    // 60.
    if (!valid_date(year, month, day) || hour > 23 || minute > 59 || second > 59)
        return std::nullopt;
    QString result
        = QString::asprintf("%04d-%02d-%02dT%02d:%02d:%02d", year, month, day, hour, minute, second);
    const QString fraction = match.captured(7);
    // The digits are a decimal fraction, so they are padded on the right: "25" means 250000
    // microseconds and "05" means 50000. A fraction of zero is left out.
    const int micro = fraction.isEmpty() ? 0 : fraction.leftJustified(6, QLatin1Char('0')).toInt();
    if (micro != 0)
        result += QString::asprintf(".%06d", micro);
    const QString zone = match.captured(8);
    if (zone == QLatin1String("Z")) {
        result += QStringLiteral("+00:00");
    } else if (!zone.isEmpty()) {
        // Both "+0200" and "+02:00" reduce to "0200" and are written back with the colon.
        const QString digits = zone.mid(1).remove(QLatin1Char(':'));
        const int zone_hours = digits.left(2).toInt(), zone_minutes = digits.mid(2).toInt();
        if (zone_hours > 23 || zone_minutes > 59)
            return std::nullopt;
        result += zone.left(1) + digits.left(2) + QLatin1Char(':') + digits.mid(2);
    }
    return result;
}

// All five top-level fields are written each time, with null or {} for what is unknown, and in a
// fixed order.
QString metadata_record_json(const TagMap& tags)
{
    const QStringList orientation_tags { QStringLiteral("EXIF:Orientation"), QStringLiteral("Orientation") };
    const QStringList rating_tags { QStringLiteral("XMP:Rating"), QStringLiteral("EXIF:Rating"),
        QStringLiteral("Rating") };
    const auto datetime = original_datetime(tags);
    // The values go in through a single arg call, which fills all places in one pass. With chained
    // calls, a camera model containing "%5" would be taken for a placeholder.
    const QString record
        = QStringLiteral("{\"orientation\":%1,\"rating\":%2,\"capture_settings\":%3,\"camera\":%4,"
                         "\"original_datetime\":%5}")
              .arg(json_value(optional_int(normalize_orientation(first_tag(tags, orientation_tags)))),
                  json_value(optional_int(normalize_rating(first_tag(tags, rating_tags)))),
                  json_object(capture_settings(tags)), json_object(camera_details(tags)),
                  json_value(datetime ? QVariant(*datetime) : QVariant::fromValue(nullptr)));
    return record;
}

// Returns a process exit status: 0 when the file can be read and each required tag has a value,
// otherwise 1 with the reason on stderr.
int run_metadata_smoke_test(const QString& path)
{
    QTextStream out(stdout);
    QTextStream err(stderr);
    TagMap tags;
    try {
        tags = read_metadata(path);
    } catch (const std::exception& error) {
        err << QString::fromUtf8(error.what()) << Qt::endl;
        return 1;
    }
    // These are alias and composite keys, so the check covers the normalising as well as Exiv2's
    // reading.
    static const char* const REQUIRED[] = { "EXIF:Orientation", "XMP:Rating", "EXIF:ExposureTime",
        "EXIF:Model", "Composite:SubSecDateTimeOriginal" };
    QStringList missing;
    for (const char* key : REQUIRED) {
        if (is_empty_text(tags.value(QLatin1String(key))))
            missing.append(QLatin1String(key));
    }
    if (!missing.isEmpty()) {
        err << "Metadata is incomplete (" << missing.join(QStringLiteral(", ")) << "): " << path << Qt::endl;
        return 1;
    }
    out << "Metadata smoke test passed: " << QFileInfo(path).fileName() << Qt::endl;
    return 0;
}

} // namespace tsm
