#pragma once

#include "imaging/xmp.h"

#include <QHash>
#include <QList>
#include <QMetaType>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QVariant>

#include <functional>
#include <optional>

// The plain parts of the tab's two-way sidecar synchronisation: the photo <-> sidecar pair
// table, the fields a pair exports, the comment codes of the export, the scan of a folder's
// sidecars and the decision what a read sidecar means for the tab. The tab's own side (queues,
// records, the button) is in browser/workspace_xmp.cpp.
//
// Thread contract: XmpPairTable and the decision functions on the GUI thread; scan_xmp_task and
// write_xmp_task on the tab's XMP thread, with plain values only.
namespace tsm {

inline constexpr const char* XMP_AUTO_EXPORT_KEY = "xmp/auto_export";
inline constexpr const char* XMP_SYNCHRONIZED = "synchronized";
inline constexpr const char* XMP_LOCAL_CHANGES = "local_changes";
inline constexpr const char* XMP_ERROR = "error";
// Scan priorities: the tab's values win, or the sidecar's.
inline constexpr const char* XMP_PRIORITY_LOCAL = "local";
inline constexpr const char* XMP_PRIORITY_EXTERNAL = "external";

// Photos of one stem share one sidecar: sidecar path -> photos in file-list order, and back.
class XmpPairTable {
public:
    // sidecar_of, when given, answers sidecar_path for each photo.
    void rebuild(const QStringList& paths, const std::function<bool(const QString&)>& is_image,
                 const std::function<QString(const QString&)>& sidecar_of = {});
    void clear();
    // The photos of the sidecar, or nothing when the table has none.
    QStringList members(const QString& sidecar) const { return members_.value(sidecar); }
    // The photos sharing the photo's sidecar (itself included); empty for a photo not in the table.
    QStringList partners(const QString& photo) const;
    QStringList sidecars() const { return order_; }
    bool isEmpty() const { return order_.isEmpty(); }

private:
    QHash<QString, QStringList> members_;
    QStringList order_;
};

// What a pair exports: the fields of the member with the newest edit stamp, or no value when no
// member was ever marked here (its sidecar keeps what other programs wrote).
std::optional<XmpFields> xmp_local_fields(const QList<PhotoDetail>& members,
    const std::function<QHash<QString, QString>(const PhotoDetail&)>& replacements);
// The stamp of the user's last edit of the photo's marks; 0 when it has none (values taken in from
// a sidecar are not an edit until the user edits that photo).
qint64 edit_stamp(const PhotoDetail& detail);

// The codes a comment is expanded with: every code of the installed sets, then the photo's own
// EXIF codes (date, time, datetime, camera, iso, aperture, shutter, focal).
QHash<QString, QString> xmp_replacements(const QVariantList& code_sets, const PhotoDetail& detail);

// What the tab last agreed with a sidecar.
struct XmpKnownFile {
    qint64 size = 0;
    qint64 mtime_ns = 0;
    std::optional<QString> digest;
};
struct XmpScanResult {
    QString sidecar;  // the canonical sidecar path (lower-case ".xmp")
    std::optional<XmpReadResult> read;
    QString error;
    // With an error: the file's size and time as listed, so that it is read again only once it
    // changes.
    qint64 size = 0;
    qint64 mtime_ns = 0;
};
using XmpScanResults = QList<XmpScanResult>;

// Lists the sidecars' folder once and reads only those whose size or time differ from what is
// known (all when `full_hash`). Absent sidecars are reported when known or in `must_report`.
// A sidecar named with an upper-case suffix is the same sidecar. Temporaries of writes that a
// crash interrupted are removed on the way.
XmpScanResults scan_xmp_task(const QStringList& sidecars, const QHash<QString, XmpKnownFile>& known,
    const QSet<QString>& must_report, bool full_hash);

// Fields as a map (or null to keep the sidecar's own) through update_sidecar.
XmpWriteResult write_xmp_task(const QString& sidecar, const QVariant& fields, const QList<XmpFaceRegion>& regions,
    const std::optional<QString>& expected_digest);

// A read sidecar merged into the record: whether its fields go into the tab, the new agreed
// fields and status. Nothing changes (no value) when the digest is the known one and no priority
// is given.
struct XmpMergeDecision {
    bool apply_to_tab = false;
    XmpFields base_fields;
    QString status;
};
std::optional<XmpMergeDecision> merge_xmp_snapshot(const std::optional<QString>& known_digest, bool has_record,
    const XmpReadResult& read, const QString& priority, bool explicit_pair);

// Field names whose value in a record differs from the sidecar's (rating, color_label, comment,
// keywords).
QStringList differing_xmp_fields(const PhotoDetail& detail, const XmpFields& fields);

} // namespace tsm

Q_DECLARE_METATYPE(tsm::XmpScanResults)
Q_DECLARE_METATYPE(tsm::XmpWriteResult)
