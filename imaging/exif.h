#pragma once

#include <QJsonObject>
#include <QString>
#include <QStringList>
#include <QVariant>

#include <optional>
#include <stdexcept>
#include <utility>
#include <vector>

// EXIF and XMP tags through Exiv2, and the small photo metadata record the interface needs
// (orientation, rating, capture settings, camera, capture time) in its compact JSON form.
//
// Thread contract: free of shared state; every call opens and closes its own Exiv2 handle and may
// run on any thread or in a worker process.
namespace tsm {

class MetadataError : public std::runtime_error {
public:
    explicit MetadataError(const QString& message)
        : std::runtime_error(message.toStdString())
    {
    }
};

// Exiv2's keys with their value texts, then the program's group-prefixed aliases ("EXIF:Model"),
// in insertion order: the order decides which key a loose lookup finds first.
class TagMap {
public:
    void set(const QString& key, const QVariant& value);
    bool contains(const QString& key) const { return index_of(key) >= 0; }
    // An invalid QVariant when the key is absent.
    QVariant value(const QString& key) const;
    void remove(const QString& key);
    const std::vector<std::pair<QString, QVariant>>& entries() const { return entries_; }
    bool empty() const { return entries_.empty(); }

private:
    int index_of(const QString& key) const;
    std::vector<std::pair<QString, QVariant>> entries_;
};

// Exiv2's process-wide set-up (XMP toolkit, BMFF for CR3, muted log), once, for every module that
// reads metadata: the XMP toolkit must not be initialised by two threads at once.
void initialise_exiv2();

// "1/250" -> 0.004 and "2.8" -> 2.8; a text that reads as no number (or "0/0") stays text.
QVariant rational_to_float(const QString& text);

// The normalised tag map of one file; throws MetadataError when the file cannot be read.
TagMap read_metadata(const QString& path);
// The tags metadata_record_json reads, the same as read_metadata's for it, without the texts of
// the EXIF tags it never reads (a raw's maker notes).
TagMap read_record_tags(const QString& path);
// One entry per path in order; no value for a file that could not be read.
std::vector<std::optional<TagMap>> read_metadata_batch(const QStringList& paths);
// (path, record JSON) for the files that could be read, in input order. Runs in the metadata
// worker, which lowers its own priority first.
std::vector<std::pair<QString, QString>> extract_metadata_batch(const QStringList& paths);

// The EXIF batch as a process-pool task: a list of paths in, a list of (path, record) pairs out.
QVariant extract_metadata_pool_task(const QVariant& paths);

// Lookup by exact key, then by group prefix and tag name ("EXIF:ISO"), then by bare tag name.
QVariant tag_value(const TagMap& tags, const QString& name);
// The first value that is neither absent nor empty text.
QVariant first_tag(const TagMap& tags, const QStringList& names);
TagMap sanitize_exif(const TagMap& tags);
std::optional<int> normalize_rating(const QVariant& value);
std::optional<int> normalize_orientation(const QVariant& value);
// Keys in order: exposure_time, exposure_display, iso, aperture, focal_length_mm (each when known).
std::vector<std::pair<QString, QVariant>> capture_settings(const TagMap& tags);
// Keys in order: model, serial_number (each when known).
std::vector<std::pair<QString, QVariant>> camera_details(const TagMap& tags);
// ISO 8601 capture time ("2024-05-01T10:20:30.120000+03:00") or no value.
std::optional<QString> original_datetime(const TagMap& tags);
// "1/250", "2", "1.3".
QString exposure_display(double seconds);
// The record's compact JSON; keys orientation, rating, capture_settings, camera, original_datetime.
QString metadata_record_json(const TagMap& tags);

// Reads one file and checks the five keys the program relies on. Prints the result and returns
// the process exit status: 0 when all are there, 1 with the reason on the error stream.
int run_metadata_smoke_test(const QString& path);

} // namespace tsm
