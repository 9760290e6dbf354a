#pragma once

#include <QObject>
#include <QString>
#include <QVariant>
#include <QVariantList>
#include <QVariantMap>

#include <optional>

class QSettings;

// The face library: the user's known people, one reference face each, shared by every tab through
// the settings key "face_sets".
//
// An entry (FaceSetEntry) is a map with "id", "name", "embedding", "avatar", optionally "bbox",
// "server_id" and "auto_mark". Every change is one small operation applied to a fresh read of the
// key and announced process-wide through FaceLibraryHub::changed, so a tab never writes its older
// copy over another tab's change (the favourites work the same way).
//
// Thread contract: GUI thread only.
namespace tsm {

inline constexpr const char* FACE_SETS_KEY = "face_sets";
// Cosine similarity from which two faces are the same person for the library, its marks and the
// names written into sidecars.
inline constexpr double FACE_SAME_PERSON_THRESHOLD = 0.42;

// Whether a similarity reaches a threshold; a cosine that is the threshold in decimal may come out
// one unit of the last place below it.
inline bool reaches(double similarity, double threshold)
{
    return similarity >= threshold - 1e-12;
}

// Cosine similarity in double precision; -1 when either is not a list of numbers, the lengths
// differ or are 0, or either has length 0.
double _face_similarity(const QVariant& left, const QVariant& right);

// A number as Python's repr writes it: shortest round trip, plain notation with a decimal point for
// decimal exponents -4 to 15 ("1.0", "0.5"), otherwise an exponent of at least two digits ("1e-05").
QString repr_number(double value);

// The first 12 hex digits of the SHA-1 of the embedding written as "[a, b, ...]" with repr_number.
QString face_set_id(const QVariantList& embedding);

// The library in a settings text: unparsable text or anything but an array gives an empty list;
// elements that are not objects or whose "embedding" is not an array are dropped.
QVariantList parse_face_sets(const QString& text);
// The compact JSON array of the entries, keys in the order of a new entry, non-ASCII as it is.
QString face_sets_text(const QVariantList& entries);

// The first entry with that id, or nothing.
std::optional<QVariantMap> face_set_by_id(const QVariantList& entries, const QString& id);
// The index of the library entry most similar to the embedding (the first on a tie) with its
// similarity; nothing for an empty library.
std::optional<std::pair<int, double>> most_similar_face_set(const QVariantList& entries, const QVariant& embedding);

// The process-wide announcer of library changes and the only writer of the key.
class FaceLibraryHub : public QObject {
    Q_OBJECT
public:
    static FaceLibraryHub& instance();

    QVariantList load(QSettings& settings) const;
    // Appends the entry unless a stored entry shows the same person; true when added.
    bool add(QSettings& settings, const QVariantMap& entry);
    // Renames every entry with the id; false when none is stored.
    bool rename(QSettings& settings, const QString& id, const QString& name);
    // Removes every entry with the id; the first one removed, or nothing.
    std::optional<QVariantMap> remove(QSettings& settings, const QString& id);
    // Replaces the whole list (the service merge).
    void save(QSettings& settings, const QVariantList& entries);

signals:
    void changed();

private:
    void write(QSettings& settings, const QVariantList& entries);
};

} // namespace tsm
