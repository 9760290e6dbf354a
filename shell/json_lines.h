#pragma once

#include <QByteArray>
#include <QJsonValue>
#include <QString>
#include <QVariant>
#include <optional>
#include <utility>
#include <vector>

// JSON-line protocols of the worker processes: one compact object per line, keys in the order
// given (QJsonObject would sort them), non-ASCII characters written as UTF-8.
namespace tsm {

using OrderedJsonFields = std::vector<std::pair<QString, QJsonValue>>;

// The object's compact UTF-8 text, without a line feed.
QByteArray ordered_json_object(const OrderedJsonFields& fields);

// A parsed JSON number (never a text or a flag) that is finite; nothing for anything else.
std::optional<double> json_number(const QVariant& value);

} // namespace tsm
