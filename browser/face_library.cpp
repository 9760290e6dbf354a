/*
 * Keeps the known faces as one JSON array in a settings text and decides by vector comparison
 * whether a new face is already among them. To add, rename or remove, the hub parses the stored
 * text into maps, edits that list, and has write serialise it, sync and emit changed(). Adding
 * compares embeddings by cosine similarity, while renaming and removing match the "id" text.
 * face_set_id derives such an id from the exact decimal text that repr_number gives the
 * embedding's numbers.
 */
#include "browser/face_library.h"

#include "ai/face_search.h"
#include "shell/json_lines.h"

#include <QCryptographicHash>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonValue>
#include <QSettings>
#include <QStringList>

#include <charconv>
#include <cmath>

namespace tsm {

namespace {

// Keys in the order a new entry is written; others follow in their own order.
const QStringList& ENTRY_KEY_ORDER()
{
    // A QVariantMap iterates in alphabetical order, which would put "auto_mark" first;
    // face_sets_text uses this list to override that.
    static const QStringList keys { QStringLiteral("id"), QStringLiteral("name"), QStringLiteral("embedding"),
                                    QStringLiteral("avatar"), QStringLiteral("bbox"), QStringLiteral("server_id"),
                                    QStringLiteral("auto_mark") };
    return keys;
}

} // namespace

double _face_similarity(const QVariant& left, const QVariant& right)
{
    const auto a = embedding_numbers(left);
    const auto b = embedding_numbers(right);
    // -1.0 is the lowest possible cosine, so a pair that cannot be compared does not reach a
    // positive threshold.
    if (!a || !b || a->empty() || a->size() != b->size())
        return -1.0;
    double dot = 0.0, aa = 0.0, bb = 0.0;
    for (size_t i = 0; i < a->size(); ++i) {
        dot += (*a)[i] * (*b)[i];
        aa += (*a)[i] * (*a)[i];
        bb += (*b)[i] * (*b)[i];
    }
    // A zero sum would divide by zero, and a NaN or overflowing component leaves its sum not
    // finite, so both are caught before the division.
    if (aa == 0.0 || bb == 0.0 || !std::isfinite(aa) || !std::isfinite(bb))
        return -1.0;
    // For (3, 4) and (4, 3) this is 24 / (5 * 5) = 0.96. Taking the roots separately keeps the
    // product of two large sums from overflowing.
    return dot / (std::sqrt(aa) * std::sqrt(bb));
}

QString repr_number(double value)
{
    if (std::isnan(value))
        return QStringLiteral("nan");
    if (std::isinf(value))
        return value < 0 ? QStringLiteral("-inf") : QStringLiteral("inf");
    char buffer[64];
    const auto written = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
    const std::string text(buffer, written.ptr);  // "-d.ddde+XX", shortest round trip
    const bool negative = text.front() == '-';
    const size_t e = text.find('e');
    std::string digits;
    // Collects the mantissa without sign and point: 1.25e-05 gives digits "125" and exponent -5.
    for (size_t i = negative ? 1 : 0; i < e; ++i)
        if (text[i] != '.')
            digits += text[i];
    const int exponent = std::stoi(text.substr(e + 1));
    std::string result = negative ? "-" : "";
    if (exponent >= -4 && exponent < 16) {
        if (exponent < 0) {
            // 0.05 has digits "5" and exponent -2, so one zero goes between the point and the
            // digits.
            result += "0." + std::string(size_t(-exponent - 1), '0') + digits;
        } else if (int(digits.size()) <= exponent + 1) {
            // 1500 has digits "15" and exponent 3: two zeros are padded on, then ".0", giving
            // "1500.0". Zero itself becomes "0.0".
            result += digits + std::string(size_t(exponent + 1 - int(digits.size())), '0') + ".0";
        } else {
            // 12.5 has digits "125" and exponent 1, so the point goes after two digits.
            result += digits.substr(0, size_t(exponent + 1)) + "." + digits.substr(size_t(exponent + 1));
        }
    } else {
        result += digits.substr(0, 1);
        if (digits.size() > 1)
            result += "." + digits.substr(1);
        // The longest exponent of a double, such as "e+308", takes six bytes with its terminator.
        char exp[8];
        std::snprintf(exp, sizeof exp, "e%c%02d", exponent < 0 ? '-' : '+', std::abs(exponent));
        result += exp;
    }
    return QString::fromStdString(result);
}

QString face_set_id(const QVariantList& embedding)
{
    QStringList numbers;
    numbers.reserve(embedding.size());
    // The hashed text is exact: 1 and 0.5 give "[1.0, 0.5]". Another separator or number format
    // would change the id of the same embedding.
    for (const QVariant& value : embedding)
        numbers.append(repr_number(value.toDouble()));
    const QByteArray text = (QLatin1Char('[') + numbers.join(QStringLiteral(", ")) + QLatin1Char(']')).toLatin1();
    return QString::fromLatin1(QCryptographicHash::hash(text, QCryptographicHash::Sha1).toHex().left(12));
}

QVariantList parse_face_sets(const QString& text)
{
    const QJsonDocument document = QJsonDocument::fromJson(text.toUtf8());
    if (!document.isArray())
        return {};
    QVariantList entries;
    for (const QJsonValue& value : document.array()) {
        // Only the array type is checked here, not its elements. A dropped element also leaves the
        // settings with the next write, since operations store the parsed list.
        if (!value.isObject() || !value.toObject().value(QStringLiteral("embedding")).isArray())
            continue;
        entries.append(value.toObject().toVariantMap());
    }
    return entries;
}

QString face_sets_text(const QVariantList& entries)
{
    QByteArray text("[");
    for (const QVariant& value : entries) {
        const QVariantMap entry = value.toMap();
        OrderedJsonFields fields;
        for (const QString& key : ENTRY_KEY_ORDER())
            if (entry.contains(key))
                fields.emplace_back(key, QJsonValue::fromVariant(entry.value(key)));
        // Keys outside the fixed order are written too, so fields this code does not know survive
        // a load and write.
        for (auto it = entry.cbegin(); it != entry.cend(); ++it)
            if (!ENTRY_KEY_ORDER().contains(it.key()))
                fields.emplace_back(it.key(), QJsonValue::fromVariant(it.value()));
        // More than the opening bracket means an object came before; an empty list ends as "[]".
        if (text.size() > 1)
            text += ',';
        text += ordered_json_object(fields);
    }
    return QString::fromUtf8(text + ']');
}

std::optional<QVariantMap> face_set_by_id(const QVariantList& entries, const QString& id)
{
    for (const QVariant& entry : entries)
        if (entry.toMap().value(QStringLiteral("id")).toString() == id)
            return entry.toMap();
    return std::nullopt;
}

std::optional<std::pair<int, double>> most_similar_face_set(const QVariantList& entries, const QVariant& embedding)
{
    std::optional<std::pair<int, double>> best;
    for (qsizetype i = 0; i < entries.size(); ++i) {
        const double similarity
            = _face_similarity(entries.at(i).toMap().value(QStringLiteral("embedding")), embedding);
        // The first entry is taken even at -1; after that only a strictly higher value wins, so
        // 0.3, 0.8, 0.8 gives index 1.
        if (!best || similarity > best->second)
            best = std::pair { int(i), similarity };
    }
    return best;
}

FaceLibraryHub& FaceLibraryHub::instance()
{
    // Created on first use and not deleted, so no destructor runs during process exit.
    static FaceLibraryHub* hub = new FaceLibraryHub();
    return *hub;
}

QVariantList FaceLibraryHub::load(QSettings& settings) const
{
    return parse_face_sets(settings.value(QString::fromLatin1(FACE_SETS_KEY)).toString());
}

void FaceLibraryHub::write(QSettings& settings, const QVariantList& entries)
{
    settings.setValue(QString::fromLatin1(FACE_SETS_KEY), face_sets_text(entries));
    // Syncing before the signal means the change is already stored when receivers read the key
    // again.
    settings.sync();
    emit changed();
}

bool FaceLibraryHub::add(QSettings& settings, const QVariantMap& entry)
{
    QVariantList entries = load(settings);
    const auto similar = most_similar_face_set(entries, entry.value(QStringLiteral("embedding")));
    // Testing the best match is enough: if it stays below the threshold, every other entry does
    // too. An empty library has no match and takes the entry.
    if (similar && reaches(similar->second, FACE_SAME_PERSON_THRESHOLD))
        return false;
    entries.append(entry);
    write(settings, entries);
    return true;
}

bool FaceLibraryHub::rename(QSettings& settings, const QString& id, const QString& name)
{
    QVariantList entries = load(settings);
    bool found = false;
    for (QVariant& value : entries) {
        QVariantMap entry = value.toMap();
        if (entry.value(QStringLiteral("id")).toString() != id)
            continue;
        entry.insert(QStringLiteral("name"), name);
        // toMap() returned a copy, so the edited map must be put back into the list.
        value = entry;
        found = true;
    }
    if (found)
        write(settings, entries);
    return found;
}

std::optional<QVariantMap> FaceLibraryHub::remove(QSettings& settings, const QString& id)
{
    const QVariantList before = load(settings);
    QVariantList entries;
    std::optional<QVariantMap> removed;
    for (const QVariant& value : before) {
        if (value.toMap().value(QStringLiteral("id")).toString() == id) {
            // Only the first match is kept for the caller, but the loop goes on to drop later
            // entries with the same id.
            if (!removed)
                removed = value.toMap();
            continue;
        }
        entries.append(value);
    }
    if (removed)
        write(settings, entries);
    return removed;
}

void FaceLibraryHub::save(QSettings& settings, const QVariantList& entries)
{
    // Nothing is read first, so the caller's list replaces whatever the key holds by now.
    write(settings, entries);
}

} // namespace tsm
