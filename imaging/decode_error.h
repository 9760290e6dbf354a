#pragma once

#include <QString>

#include <stdexcept>

namespace tsm {

// The error a decoder raises. Its kind tells callers how to treat it: the decode scheduler drops
// a vanished source silently, the RAW road falls back past file, runtime and value errors but not
// past an exhausted memory. It crosses process boundaries as (kind, message).
class DecodeError : public std::runtime_error {
public:
    enum class Kind { Runtime, File, FileNotFound, Value, OutOfMemory };

    DecodeError(Kind kind, const QString& message) : std::runtime_error(message.toStdString()), kind_(kind) { }

    Kind kind() const { return kind_; }
    QString message() const { return QString::fromUtf8(what()); }

private:
    Kind kind_;
};

} // namespace tsm
