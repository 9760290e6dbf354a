#pragma once

#include "imaging/cache.h"

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QPair>
#include <QString>
#include <QStringList>
#include <QVariant>
#include <QVariantMap>

#include <functional>
#include <optional>
#include <stdexcept>
#include <vector>

// XMP sidecars: the four marks the program owns (rating, colour label, comment, keywords) and the
// face regions of named people, read from and written into the sidecar beside a photo while
// everything else in it (other programs' properties, namespaces, comments, processing
// instructions) is kept as it was. A rewrite only goes ahead while the file still has the bytes
// the caller last saw, and goes through a hidden temporary sibling and one rename.
//
// Thread contract: plain functions without shared state; the tab runs them on its XMP thread.
namespace tsm {

// The program's own namespace: never changes, since earlier sidecars carry it.
inline constexpr const char* ZARVO_NS_URI = "https://tesmaro.app/ns/xmp/1.0/";
// The value of zarvo:Creator on sidecars the program has written.
inline constexpr const char* XMP_CREATOR = "Tesmaro";
// Suffix of the hidden temporary sibling: "." + sidecar name + this.
inline constexpr const char* XMP_TEMP_SUFFIX = ".zarvo-tmp";

class XmpError : public std::runtime_error {
public:
    explicit XmpError(const QString& text)
        : std::runtime_error(text.toStdString())
    {
    }
    QString text() const { return QString::fromUtf8(what()); }
};
// Not well-formed: such a sidecar is never rewritten.
class XmpParseError : public XmpError {
public:
    using XmpError::XmpError;
};
// The sidecar's bytes are no longer those the caller saw: nothing was written.
class XmpChangedError : public XmpError {
public:
    using XmpError::XmpError;
};

// The controlled fields, always normalised (made through from_dict).
struct XmpFields {
    std::optional<int> rating;
    QString color_label;
    QString comment;
    QStringList keywords;

    static XmpFields from_dict(const QVariant& map);
    // A photo's record as exported: codes in the comment replaced, hashtags moved to keywords.
    static XmpFields from_detail(const PhotoDetail& detail, const QHash<QString, QString>& replacements = {});
    QVariantMap to_dict() const;
    bool is_empty() const { return !rating && color_label.isEmpty() && comment.isEmpty() && keywords.isEmpty(); }
    friend bool operator==(const XmpFields&, const XmpFields&) = default;
};

// The label text and urgency written for a colour label (red -> "Red", 1); an unknown label is
// written as itself without urgency, an empty one not at all.
struct XmpLabelOutput {
    QString text;
    std::optional<int> urgency;
};
XmpLabelOutput color_label_output(const QString& label);

// A parsed sidecar, kept whole so that it can be written back without loss.
struct XmlAttribute {
    QString ns;
    QString name;
    QString value;
};
struct XmlNode {
    enum class Kind { Element, Text, Comment, ProcessingInstruction };
    Kind kind = Kind::Element;
    QString ns;                   // element namespace URI
    QString name;                 // element local name, or the processing instruction's target
    QString text;                 // text, comment or processing-instruction data
    QList<XmlAttribute> attributes;
    std::vector<XmlNode> children;

    bool is(const char* ns_uri, const char* local) const;
    const XmlAttribute* attribute(const char* ns_uri, const char* local) const;
    void set_attribute(const char* ns_uri, const char* local, const QString& value);
    QString inner_text() const;
};
struct XmpDocument {
    XmlNode root;
    QList<QPair<QString, QString>> prefixes;  // (prefix, URI) declared in the sidecar itself
    bool created_by_zarvo = false;
};

struct XmpReadResult {
    QString path;
    XmpFields fields;
    std::optional<QString> digest;
    qint64 size = 0;
    qint64 mtime_ns = 0;
    bool exists = false;
};
using XmpWriteResult = XmpReadResult;

// A named person's face: centre and size as fractions of the image.
struct XmpFaceRegion {
    QString name;
    double x = 0;
    double y = 0;
    double width = 0;
    double height = 0;
};

// IMG_1.CR3 and IMG_1.JPG -> IMG_1.xmp in the same folder; a name without suffix gains ".xmp".
QString sidecar_path(const QString& photo);
// The file that holds a sidecar: the lower-case path when it exists, else a file of the same stem
// whose suffix is ".xmp" in other letter case ("IMG_1.XMP"), else the lower-case path.
QString existing_sidecar_file(const QString& sidecar);

XmpDocument parse_xmp(const QByteArray& bytes);
// The same, fed piece by piece until the source gives no value.
XmpDocument parse_xmp_pieces(const std::function<std::optional<QByteArray>()>& next_piece);
XmpFields extract_xmp_fields(const XmpDocument& document);
XmpReadResult read_sidecar(const QString& path);

QStringList extract_tags(const QString& text);
QString expand_comment(const QString& text, const QHash<QString, QString>& replacements);

// No value: nothing to write, or the sidecar is to be deleted. Fields of no value leave the
// controlled properties as the sidecar has them (only the regions are written).
std::optional<XmpDocument> update_xmp_document(const std::optional<XmpDocument>& document,
    const std::optional<XmpFields>& fields, const QList<XmpFaceRegion>& regions);
QByteArray serialize_xmp(const XmpDocument& document);
// Rewrites the sidecar of a photo (or the sidecar path itself) while its digest is still
// `expected_digest` (no value: no sidecar expected). Fields of no value keep the sidecar's own
// rating, label, description and keywords; the result then carries those.
XmpWriteResult update_sidecar(const QString& path, const std::optional<XmpFields>& fields,
    const QList<XmpFaceRegion>& regions, const std::optional<QString>& expected_digest);

// The regions of a photo's faces that match a named person of the face library (maps with
// "name" and "embedding"); the first person at or above the threshold wins.
QList<XmpFaceRegion> named_face_regions(const PhotoDetail& detail, const QVariantList& face_library,
    double threshold = 0.42);
double cosine_similarity(const QVariant& left, const QVariant& right);

// Removes hidden temporaries of sidecar writes interrupted by a crash, older than `min_age_ms`.
void remove_stale_sidecar_temporaries(const QString& folder, qint64 min_age_ms);

} // namespace tsm
