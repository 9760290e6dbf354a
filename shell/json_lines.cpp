#include "shell/json_lines.h"

#include <QJsonArray>
#include <QJsonDocument>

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

} // namespace tsm
