/*
 * Turns a photo's stored face text into one map per face and reads the packed values back in plain
 * form. Parsing runs from face_records_from_json through face_record, which offers each "bbox" to
 * box_value and each "embedding" to packed; whatever does not fit their form stays an ordinary
 * variant. The reading functions therefore accept both packed and plain values, and callers need
 * not know which one a record holds.
 */
#include "imaging/face_records.h"

#include "shell/json_lines.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <cmath>
#include <cstring>
#include <mutex>

namespace tsm {

namespace {

// The keys every face repeats, shared instead of allocated once per face and key.
QString shared_key(const QString& key)
{
    // Built once, on first use; each returned QString shares the table's text, so a repeated key
    // costs a reference count and no new allocation. A key outside the table comes back unchanged.
    static const QString keys[] = { QStringLiteral("bbox"), QStringLiteral("embedding"), QStringLiteral("confidence"),
                                    QStringLiteral("eyes_open"), QStringLiteral("x"), QStringLiteral("y"),
                                    QStringLiteral("width"), QStringLiteral("height") };
    for (const QString& known : keys)
        if (known == key)
            return known;
    return key;
}

QVariantMap shared_key_map(const QJsonObject& object)
{
    QVariantMap map;
    for (auto it = object.begin(); it != object.end(); ++it)
        map.insert(shared_key(it.key()), it.value().toVariant());
    return map;
}

QVariantMap map_of(const FaceBox& box)
{
    return { { shared_key(QStringLiteral("x")), box.x },
             { shared_key(QStringLiteral("y")), box.y },
             { shared_key(QStringLiteral("width")), box.width },
             { shared_key(QStringLiteral("height")), box.height } };
}

// A box of exactly the four numbers packs; any other object stays a map, as read.
QVariant box_value(const QJsonObject& object)
{
    // Qt refuses a second converter between the same two types, so registration runs once however
    // many threads parse. It comes before the first FaceBox made here, so that box can already be
    // read with toMap().
    static std::once_flag once;
    std::call_once(once, [] { QMetaType::registerConverter<FaceBox, QVariantMap>(&map_of); });
    const QJsonValue x = object.value(QLatin1String("x")), y = object.value(QLatin1String("y"));
    const QJsonValue width = object.value(QLatin1String("width")), height = object.value(QLatin1String("height"));
    // A fifth key would be lost in a FaceBox, so the size must match too. A missing key reads as
    // undefined and fails isDouble(), as does a number stored as text.
    if (object.size() != 4 || !x.isDouble() || !y.isDouble() || !width.isDouble() || !height.isDouble())
        return shared_key_map(object);
    return QVariant::fromValue(FaceBox { x.toDouble(), y.toDouble(), width.toDouble(), height.toDouble() });
}

// All or nothing: one element that is no number gives no value, and face_record then keeps the
// whole array as a list. An empty array packs into an empty embedding.
std::optional<FaceEmbedding> packed(const QJsonArray& values)
{
    FaceEmbedding floats;
    floats.reserve(values.size());
    for (const QJsonValue& value : values) {
        if (!value.isDouble())
            return std::nullopt;
        floats.append(float(value.toDouble()));
    }
    return floats;
}

QVariantMap face_record(const QJsonObject& object)
{
    QVariantMap face;
    for (auto it = object.begin(); it != object.end(); ++it) {
        const QString key = shared_key(it.key());
        const QJsonValue value = it.value();
        if (key == QLatin1String("embedding") && value.isArray()) {
            // When packing fails, control falls through to the general insert below, so the key is
            // still kept.
            if (const auto floats = packed(value.toArray())) {
                face.insert(key, QVariant::fromValue(*floats));
                continue;
            }
        }
        if (key == QLatin1String("bbox") && value.isObject())
            face.insert(key, box_value(value.toObject()));
        else
            face.insert(key, value.isObject() ? QVariant(shared_key_map(value.toObject())) : value.toVariant());
    }
    return face;
}

} // namespace

QVariantList face_records_from_json(const QString& json)
{
    const QJsonDocument document = QJsonDocument::fromJson(json.toUtf8());
    QVariantList faces;
    // Malformed text parses to a null document, which is no array either, and ends here.
    if (!document.isArray())
        return faces;
    const QJsonArray array = document.array();
    faces.reserve(array.size());
    // Elements that are not objects are kept as well, so positions match the stored array.
    for (const QJsonValue& value : array)
        faces.append(value.isObject() ? QVariant(face_record(value.toObject())) : value.toVariant());
    return faces;
}

QVariantMap face_box_map(const QVariant& value)
{
    // The type is compared exactly and the value read in place, without going through the
    // registered converter.
    if (value.metaType() == QMetaType::fromType<FaceBox>())
        return map_of(*static_cast<const FaceBox*>(value.constData()));
    return value.typeId() == QMetaType::QVariantMap ? value.toMap() : QVariantMap();
}

std::optional<FaceEmbedding> face_embedding(const QVariant& value)
{
    if (value.metaType() == QMetaType::fromType<FaceEmbedding>())
        return *static_cast<const FaceEmbedding*>(value.constData());
    if (value.typeId() == QMetaType::QByteArray) {
        // Raw float32, as some older records hold them.
        const QByteArray bytes = value.toByteArray();
        // The length must be whole floats: 2048 bytes give 512 values, 2050 bytes give none. The
        // bytes are taken in the machine's own order.
        if (bytes.size() % qsizetype(sizeof(float)) != 0)
            return std::nullopt;
        FaceEmbedding floats(bytes.size() / qsizetype(sizeof(float)));
        std::memcpy(floats.data(), bytes.constData(), size_t(bytes.size()));
        return floats;
    }
    if (value.typeId() != QMetaType::QVariantList)
        return std::nullopt;
    const QVariantList list = value.toList();
    FaceEmbedding floats;
    floats.reserve(list.size());
    for (const QVariant& item : list) {
        // One unusable item rejects the whole list, because skipping it would shift every later
        // value to a wrong position.
        const auto number = json_number(item);
        if (!number)
            return std::nullopt;
        floats.append(float(*number));
    }
    return floats;
}

QVariantList face_embedding_list(const QVariant& value)
{
    // A list is handed back as it stands; only packed floats and raw bytes reach the rounding
    // below.
    if (value.typeId() == QMetaType::QVariantList)
        return value.toList();
    const auto floats = face_embedding(value);
    if (!floats)
        return {};
    QVariantList numbers;
    numbers.reserve(floats->size());
    // Rounding is done in double to drop the digits that widening adds: 0.1f widens to about
    // 0.1000000015, becomes 100000 after scaling and rounding, and ends as 0.1.
    for (const float f : *floats)
        numbers.append(std::round(double(f) * 1e6) / 1e6);
    return numbers;
}

} // namespace tsm
