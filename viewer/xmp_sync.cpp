/*
 * Keeps photo marks and XMP sidecar files in step: pairs photos with sidecars, picks the fields to
 * export, scans a folder for changed sidecars and decides what a read sidecar means. On the way
 * out, xmp_local_fields picks the newest edited member, xmp_replacements can supply its comment
 * codes, and write_xmp_task hands the fields to update_sidecar. On the way in, scan_xmp_task
 * compares a folder listing with the known size and time and reads what differs, and
 * merge_xmp_snapshot turns a read into a status and base fields. Apart from XmpPairTable, the
 * functions work on what they are passed.
 */
#include "viewer/xmp_sync.h"

#include "viewer/mark_writer.h"

#include <QDate>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QTime>

#include <cfenv>
#include <cmath>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

namespace tsm {

namespace {

// Temporaries younger than this may belong to a write of another tab in the same folder.
constexpr qint64 STALE_TEMPORARY_MS = 1000;

struct ListedSidecar {
    QString name;
    qint64 size = 0;
    qint64 mtime_ns = 0;
};

// Regular files named "*.xmp" in any letter case, by their canonical name (suffix lower case);
// the lower-case file wins over a variant. Symbolic links are not followed.
QHash<QString, ListedSidecar> list_sidecars(const QString& folder)
{
    QHash<QString, ListedSidecar> listed;
    DIR* dir = ::opendir(QFile::encodeName(folder).constData());
    if (!dir)
        return listed;
    const int fd = ::dirfd(dir);
    while (const dirent* entry = ::readdir(dir)) {
        const QString name = QFile::decodeName(entry->d_name);
        if (name.size() <= 4 || !name.endsWith(QLatin1String(".xmp"), Qt::CaseInsensitive))
            continue;
        struct stat status {};
        // The raw d_name goes to fstatat, not the decoded name, so a file name that does not
        // survive decoding is still found. An entry removed since readdir is skipped here too.
        if (::fstatat(fd, entry->d_name, &status, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(status.st_mode))
            continue;
        const QString canonical = name.chopped(4) + QLatin1String(".xmp");
        if (listed.contains(canonical) && listed.value(canonical).name == canonical)
            continue;
        // readdir gives no fixed order, so between two variants the lesser spelling wins: of a.XMP
        // and a.Xmp, a.XMP stays whichever comes first, and a later a.xmp replaces it.
        if (listed.contains(canonical) && name != canonical && listed.value(canonical).name < name)
            continue;
        listed.insert(canonical,
            { name, qint64(status.st_size), qint64(status.st_mtim.tv_sec) * 1000000000LL + status.st_mtim.tv_nsec });
    }
    ::closedir(dir);
    return listed;
}

std::optional<double> setting_number(const QVariantMap& settings, const char* key)
{
    const QVariant value = settings.value(QLatin1String(key));
    bool ok = false;
    const double number = value.toDouble(&ok);
    // Zero counts as not recorded, like a missing, non-numeric or infinite value, so no code such
    // as f/0.0 is offered.
    if (!value.isValid() || value.isNull() || !ok || !std::isfinite(number) || number == 0)
        return std::nullopt;
    return number;
}

// Halves to the even neighbour.
qint64 round_even(double value)
{
    // nearbyint obeys the thread's current rounding mode, so the mode is set for this one call and
    // then restored. 22.5 gives 22 and 23.5 gives 24.
    const int mode = std::fegetround();
    std::fesetround(FE_TONEAREST);
    const double rounded = std::nearbyint(value);
    std::fesetround(mode);
    return static_cast<qint64>(rounded);
}

} // namespace

// --- Pairs ---

void XmpPairTable::rebuild(const QStringList& paths, const std::function<bool(const QString&)>& is_image,
                           const std::function<QString(const QString&)>& sidecar_of)
{
    clear();
    members_.reserve(paths.size());
    for (const QString& path : paths) {
        if (!is_image(path))
            continue;
        const QString sidecar = sidecar_of ? sidecar_of(path) : sidecar_path(path);
        auto found = members_.find(sidecar);
        if (found == members_.end()) {
            found = members_.insert(sidecar, {});
            order_.append(sidecar);
        }
        found->append(path);
    }
}

void XmpPairTable::clear()
{
    members_.clear();
    order_.clear();
}

QStringList XmpPairTable::partners(const QString& photo) const
{
    // The key is computed with sidecar_path here, so a sidecar_of given to rebuild must return the
    // same path or the photo is not found.
    const QStringList found = members_.value(sidecar_path(photo));
    return found.contains(photo) ? found : QStringList();
}

// --- Export ---

qint64 edit_stamp(const PhotoDetail& detail)
{
    // A stamp of 0 takes the photo out of the choice in xmp_local_fields, even when an edit stamp
    // is still stored.
    if (detail.value(QLatin1String(MARK_IMPORTED)).toBool())
        return 0;
    return detail.value(QLatin1String(MARK_EDIT_STAMP)).toLongLong();
}

std::optional<XmpFields> xmp_local_fields(const QList<PhotoDetail>& members,
    const std::function<QHash<QString, QString>(const PhotoDetail&)>& replacements)
{
    const PhotoDetail* newest = nullptr;
    // The strict comparison keeps the earlier member on a tie: stamps 0, 7, 7 choose the second.
    // The pointer refers into members and is used before that list goes away.
    for (const PhotoDetail& detail : members)
        if (edit_stamp(detail) != 0 && (!newest || edit_stamp(detail) > edit_stamp(*newest)))
            newest = &detail;
    if (!newest)
        return std::nullopt;
    return XmpFields::from_detail(*newest, replacements ? replacements(*newest) : QHash<QString, QString>());
}

QHash<QString, QString> xmp_replacements(const QVariantList& code_sets, const PhotoDetail& detail)
{
    QHash<QString, QString> map;
    // insert overwrites, so a later set wins over an earlier one with the same code, and the
    // photo's own codes below win over both. A code the photo cannot supply keeps its set value.
    for (const QVariant& set : code_sets)
        for (const QVariant& entry : set.toMap().value(QStringLiteral("codes")).toList()) {
            const QVariantMap code = entry.toMap();
            const QString name = code.value(QStringLiteral("code")).toString();
            if (!name.isEmpty())
                map.insert(name, code.value(QStringLiteral("value")).toString());
        }

    // Anchored at the start alone, so seconds and a time zone are ignored:
    // 2024-05-07T09:03:11+02:00 gives 07.05.2024 and 09:03, with no conversion.
    static const QRegularExpression iso(QStringLiteral("^(\\d{4})-(\\d{2})-(\\d{2})[T ](\\d{2}):(\\d{2})"));
    const QRegularExpressionMatch taken = iso.match(detail.value(QStringLiteral("original_datetime")).toString());
    if (taken.hasMatch()) {
        const QDate date(taken.captured(1).toInt(), taken.captured(2).toInt(), taken.captured(3).toInt());
        const QTime time(taken.captured(4).toInt(), taken.captured(5).toInt());
        if (date.isValid() && time.isValid()) {
            const QString day = date.toString(QStringLiteral("dd.MM.yyyy"));
            const QString clock = time.toString(QStringLiteral("HH:mm"));
            map.insert(QStringLiteral("date"), day);
            map.insert(QStringLiteral("time"), clock);
            map.insert(QStringLiteral("datetime"), day + QLatin1Char(' ') + clock);
        }
    }
    const QString model = detail.value(QStringLiteral("camera")).toMap().value(QStringLiteral("model")).toString();
    if (!model.isEmpty())
        map.insert(QStringLiteral("camera"), model);
    const QVariantMap capture = detail.value(QStringLiteral("capture_settings")).toMap();
    if (const auto value = setting_number(capture, "iso"))
        map.insert(QStringLiteral("iso"), QString::number(round_even(*value)));
    if (const auto value = setting_number(capture, "aperture"))
        map.insert(QStringLiteral("aperture"), QStringLiteral("f/") + QString::number(*value, 'f', 1));
    const QString shutter = capture.value(QStringLiteral("exposure_display")).toString();
    if (!shutter.isEmpty())
        map.insert(QStringLiteral("shutter"), shutter);
    if (const auto value = setting_number(capture, "focal_length_mm"))
        map.insert(QStringLiteral("focal"), QString::number(round_even(*value)) + QStringLiteral("mm"));
    return map;
}

// --- Scan and write ---

XmpScanResults scan_xmp_task(const QStringList& sidecars, const QHash<QString, XmpKnownFile>& known,
    const QSet<QString>& must_report, bool full_hash)
{
    XmpScanResults results;
    if (sidecars.isEmpty())
        return results;
    // The folder of the first sidecar stands for the whole call, and files, known records and
    // must_report are matched by bare file name, so the sidecars must share one folder.
    const QString folder = QFileInfo(sidecars.first()).path();
    remove_stale_sidecar_temporaries(folder, STALE_TEMPORARY_MS);
    const QHash<QString, ListedSidecar> listed = list_sidecars(folder);
    for (const QString& sidecar : sidecars) {
        const QString name = QFileInfo(sidecar).fileName();
        const auto file = listed.constFind(name);
        const auto record = known.constFind(name);
        if (file == listed.cend()) {
            if (record == known.cend() && !must_report.contains(name))
                continue;
            XmpReadResult absent;
            absent.path = sidecar;
            results.append({ sidecar, absent, {} });
            continue;
        }
        if (record != known.cend() && record->size == file->size && record->mtime_ns == file->mtime_ns && !full_hash)
            continue;
        try {
            results.append({ sidecar, read_sidecar(sidecar), {} });
        } catch (const std::exception& error) {
            // The failure is kept as a result of its own and the loop goes on, so one unreadable
            // sidecar does not stop the scan.
            results.append({ sidecar, std::nullopt, QString::fromUtf8(error.what()), file->size, file->mtime_ns });
        }
    }
    return results;
}

XmpWriteResult write_xmp_task(const QString& sidecar, const QVariant& fields, const QList<XmpFaceRegion>& regions,
    const std::optional<QString>& expected_digest)
{
    const std::optional<XmpFields> given
        = fields.isValid() && !fields.isNull() ? std::optional<XmpFields>(XmpFields::from_dict(fields)) : std::nullopt;
    return update_sidecar(sidecar, given, regions, expected_digest);
}

// --- Merge ---

std::optional<XmpMergeDecision> merge_xmp_snapshot(const std::optional<QString>& known_digest, bool has_record,
    const XmpReadResult& read, const QString& priority, bool explicit_pair)
{
    // Two empty optionals compare equal, so a record without a digest matches a read without one.
    // A priority gets past this test even when the digest is unchanged.
    if (has_record && known_digest == read.digest && priority.isEmpty())
        return std::nullopt;
    // The sidecar's fields become the base but are not applied, which leaves the tab's values
    // marked as local changes.
    if (priority == QLatin1String(XMP_PRIORITY_LOCAL))
        return XmpMergeDecision { false, read.fields, QLatin1String(XMP_LOCAL_CHANGES) };
    if (read.exists)
        return XmpMergeDecision { true, read.fields, QLatin1String(XMP_SYNCHRONIZED) };
    // A missing sidecar gives an empty base; an explicit pair then counts as having local changes,
    // any other as synchronized.
    return XmpMergeDecision { false, XmpFields(),
        QLatin1String(explicit_pair ? XMP_LOCAL_CHANGES : XMP_SYNCHRONIZED) };
}

QStringList differing_xmp_fields(const PhotoDetail& detail, const XmpFields& fields)
{
    // Passing the record through from_dict gives both sides the same types before comparing. The
    // comment is compared as plain text, where a null and an empty string are equal.
    const XmpFields own = XmpFields::from_dict(QVariantMap {
        { QStringLiteral("rating"), detail.value(QStringLiteral("rating")) },
        { QStringLiteral("color_label"), detail.value(QStringLiteral("color_label")) },
        { QStringLiteral("keywords"), detail.value(QStringLiteral("keywords")) },
    });
    QStringList changed;
    if (own.rating != fields.rating)
        changed.append(QStringLiteral("rating"));
    if (own.color_label != fields.color_label)
        changed.append(QStringLiteral("color_label"));
    if (detail.value(QStringLiteral("comment")).toString() != fields.comment)
        changed.append(QStringLiteral("comment"));
    if (own.keywords != fields.keywords)
        changed.append(QStringLiteral("keywords"));
    return changed;
}

} // namespace tsm
