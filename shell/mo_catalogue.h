#pragma once

#include <QByteArray>
#include <QHash>
#include <QString>
#include <optional>

namespace tsm {

// A GNU gettext binary catalogue (.mo) held in memory: source message (UTF-8 bytes) to
// translation. Catalogues come with the program but are still checked like any outside file.
// Thread contract: immutable after loading; any thread may translate.
class MoCatalogue {
public:
    // Parses the bytes of a catalogue; on malformed input returns no value and sets *error.
    static std::optional<MoCatalogue> parse(const QByteArray& bytes, QString* error = nullptr);
    static std::optional<MoCatalogue> load(const QString& path, QString* error = nullptr);

    // The translation, or a null text when the catalogue lacks the message. Plural entries are
    // found by their singular form and give their first translation.
    QString translate(const QByteArray& source_utf8) const;
    qsizetype size() const { return messages_.size(); }

private:
    QHash<QByteArray, QString> messages_;
};

} // namespace tsm
