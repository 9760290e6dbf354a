#pragma once

#include <QList>
#include <QMetaType>
#include <QString>
#include <QVariant>

#include <optional>

// A photo's faces as the tab keeps them. The folder cache stores them as one JSON text per photo
// (an array of objects with "bbox", "embedding", "confidence" and "eyes_open"); in memory each face
// is a map with the same keys, except that its "embedding" is one packed vector of floats
// (FaceEmbedding, about 2 KB) instead of a list of 512 variants (about 17 KB), and its "bbox" one
// FaceBox instead of a map of four. In a QVariant a FaceEmbedding still converts to a QVariantList
// and a FaceBox to the stored map, so readers of the older form keep working.
//
// Thread contract: plain functions of values, callable from any thread.
namespace tsm {

using FaceEmbedding = QList<float>;

// A face's box, fractions of the analysed image's size as stored.
struct FaceBox {
    double x = 0;
    double y = 0;
    double width = 0;
    double height = 0;
    friend bool operator==(const FaceBox&, const FaceBox&) = default;
};

// The faces of a stored faces JSON text, in order. An "embedding" that is an array of numbers
// becomes a FaceEmbedding; any other value stays as the JSON gave it (readers skip what they cannot
// use). Text that is not a JSON array gives no face.
QVariantList face_records_from_json(const QString& json);

// A face record's "bbox" as the stored map: the map itself, or a FaceBox's four numbers; an empty
// map for anything else.
QVariantMap face_box_map(const QVariant& value);

// The values of an embedding: a FaceEmbedding as it is, a list of numbers, or raw float32 bytes;
// nothing for anything else (a list holding a text, for one).
std::optional<FaceEmbedding> face_embedding(const QVariant& value);

// An embedding as a list of numbers rounded to the 6 decimal places the cache stores, for values
// written as JSON (the face library, the face filter's setting); empty when it is none.
QVariantList face_embedding_list(const QVariant& value);

} // namespace tsm

Q_DECLARE_METATYPE(tsm::FaceBox)
