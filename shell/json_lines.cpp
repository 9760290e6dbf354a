#include "shell/json_lines.h"

#include <QJsonArray>
#include <QJsonDocument>

#include <cmath>

namespace tsm {

namespace {

// One value in compact JSON: serialised inside an array, whose brackets are then dropped.
QByteArray compact(const QJsonValue& value)
{
    const QByteArray array = QJsonDocument(QJsonArray{value}).toJson(QJsonDocument::Compact);
    return array.mid(1, array.size() - 2);
}

} // namespace

QByteArray ordered_json_object(const OrderedJsonFields& fields)
{
    QByteArray text("{");
    for (const auto& [key, value] : fields) {
        if (text.size() > 1)
            text += ',';
        text += compact(key) + ':' + compact(value);
    }
    return text + '}';
}

std::optional<double> json_number(const QVariant& value)
{
    switch (value.typeId()) {
    case QMetaType::Double: {
        // Read in place: a folder's faces hold tens of millions of these.
        const double number = *static_cast<const double*>(value.constData());
        return std::isfinite(number) ? std::optional<double>(number) : std::nullopt;
    }
    case QMetaType::Float:
    case QMetaType::Int:
    case QMetaType::UInt:
    case QMetaType::LongLong:
    case QMetaType::ULongLong: {
        const double number = value.toDouble();
        return std::isfinite(number) ? std::optional<double>(number) : std::nullopt;
    }
    default:
        return std::nullopt;
    }
}

} // namespace tsm
