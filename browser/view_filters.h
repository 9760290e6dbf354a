#pragma once

#include "imaging/canon_burst.h"

#include <QByteArray>
#include <QDateTime>
#include <QHash>
#include <QList>
#include <QMap>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QVariantMap>

class QSettings;

#include <compare>
#include <functional>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

// What the grid of a tab shows of its folder: the filter rules, the sort keys, the grouping of
// similar neighbours and of burst rolls into series, and the rebuild that ties them together.
//
// Thread contract: plain functions over plain values; the rebuild (apply_view) and everything that
// touches a grid run on the GUI thread, the rest may run anywhere.
namespace tsm {

class PhotoGrid;

// The per-photo record (same form as the folder cache's PhotoDetail).
using PhotoDetail = QVariantMap;

// The series state of one grid or strip card, kept under SERIES_ROLE: "count", "expanded",
// "member", "leader" (a media variant), and for burst rolls and frames "burst", "frame_index",
// "materialized". A card outside any series carries an empty map.
using SeriesCard = QVariantMap;
using SeriesCards = std::unordered_map<MediaValue, SeriesCard>;
using ExpandedSeries = std::unordered_set<MediaValue>;

// Neighbours at least this similar belong to one series.
inline constexpr double SERIES_SIMILARITY_THRESHOLD = 0.92;
// The file-numbers list stops collecting at this many distinct numbers.
inline constexpr int MAX_FILTER_NUMBERS = 5000;
// Time filter granularity (slider step, bound rounding, the upper bound's tolerance + 1).
inline constexpr qint64 TIME_FILTER_STEP_SECONDS = 600;
inline constexpr const char* FILE_NUMBERS_FILTER_KEY = "viewer/file_numbers_filter";

// --- Record facts used by the filters ---

// "serial:<serial>" or "model:<model>" of a record's camera, or none without a model.
std::optional<QString> camera_filter_key(const PhotoDetail& detail);
// The cameras of a folder's records for the camera filter, kept up to date record by record: an
// EXIF batch of a few dozen photos costs its own size, not a walk over the whole folder. Each
// camera's text is the model of its first file name, so the list does not depend on the order the
// records came in. Records removed or changed without a note are found when the list is taken.
class CameraIndex {
public:
    struct Entry {
        QString key;    // camera_filter_key
        QString model;  // shown text
        bool operator==(const Entry&) const = default;
    };

    // Starts again from every record.
    void rebuild(const QHash<QString, PhotoDetail>& details);
    // The record of this file name changed (or appeared, or went): taken again at the next entries().
    void note(const QString& name) { noted_.insert(name); }
    // The cameras ordered by case-folded model, then key.
    std::vector<Entry> entries(const QHash<QString, PhotoDetail>& details);

private:
    void take(const QString& name, const QHash<QString, PhotoDetail>& details);
    void drop(const QString& name);

    // Qt containers: the index travels from the cache-load thread in a variant, copied for free.
    QMap<QString, QMap<QString, QString>> names_by_key_;  // key -> file name -> model
    QHash<QString, QString> key_of_name_;
    QSet<QString> noted_;
};

// "no_face", "closeup", "medium" or "wide" by the largest face side.
QString shot_size(const PhotoDetail& detail);
// The closed-eyes verdict of a record's faces.
bool eyes_closed(const PhotoDetail& detail);
// Cosine of two quantised embeddings (bytes minus 128); -1.0 when not comparable.
double embedding_similarity(const QByteArray& left, const QByteArray& right);

// --- File numbers ---

// Every digit run of the text as a number without leading zeros ("0239" -> "239").
QSet<QString> extract_photo_numbers(const QString& text);
// Whether any digit run of the whole name (suffix included) is one of the numbers.
bool photo_name_matches_numbers(const QString& file_name, const QSet<QString>& numbers);
// "Номера: {count}" for the stored list text.
QString file_numbers_badge_text(const QString& filter_text);
// The list kept under viewer/file_numbers_filter (global, empty by default).
QString stored_file_numbers_filter(const QSettings& settings);
// Stores the list without surrounding blanks; an empty list removes the key. Returns what is kept.
QString store_file_numbers_filter(QSettings& settings, const QString& text);

// --- Capture time ---

// original_datetime as an ISO 8601 date-time (local time when it carries no zone).
std::optional<QDateTime> capture_datetime(const PhotoDetail& detail);
// Whole seconds since the epoch, for filtering.
std::optional<qint64> capture_timestamp(const PhotoDetail& detail);
// Path to its modification time in seconds, as the folder's scan found it.
using FileTimeCache = QHash<QString, double>;
// Capture time with its fraction, else the scanned modification time, else 0. Never asks the
// disk: the sort runs on the GUI thread.
double sort_capture_time(const QString& path, const PhotoDetail& detail, const FileTimeCache& file_times);

// Capture times for sorting (seconds with their fraction) by the text of original_datetime, none
// for a text that is no date: each text is read once, and the folder cache's load reads those of
// the stored records on its own thread, so that a sort by time reads no dates on the GUI thread.
using CaptureTimes = QHash<QString, std::optional<double>>;
// Reads the capture time of every record whose text the table lacks.
void add_capture_times(CaptureTimes& times, const QHash<QString, PhotoDetail>& details);
// sort_capture_time through the table; a text it lacks is read and kept.
double sort_capture_time(const QString& path, const PhotoDetail& detail, const FileTimeCache& file_times,
                         CaptureTimes& times);

// The time pop-up's slider range: earliest time down, latest time up to whole 600-second steps.
struct TimeRange {
    qint64 minimum = 0;
    qint64 maximum = 0;
};
std::optional<TimeRange> time_range_bounds(const QList<qint64>& capture_times);
// Slider positions for the current bounds: clamped into the range, the full range when crossed.
std::pair<qint64, qint64> time_slider_values(const TimeRange& range, std::optional<qint64> time_from,
                                             std::optional<qint64> time_to);
// Result of moving one slider: both slider values and the filter bounds (none at a range end).
struct TimeSliderMove {
    qint64 lower = 0;
    qint64 upper = 0;
    std::optional<qint64> time_from;
    std::optional<qint64> time_to;
};
TimeSliderMove move_time_slider(const TimeRange& range, qint64 lower, qint64 upper, bool lower_moved);
// ("От: 14:10", "До: 15:00"), with the date when the two are on different local days.
std::pair<QString, QString> time_range_labels(qint64 lower, qint64 upper);

// --- Filtering and sorting ---

// The filter controls' values; an unset optional means "all".
struct ViewFilter {
    std::optional<int> rating;
    std::optional<QString> color;      // "" shows only photos without a label
    std::optional<QString> media;      // "image" or "video"
    std::optional<QString> file_type;  // "jpg" or "raw"
    std::optional<QString> camera;     // camera_filter_key value
    std::optional<QString> shot_size;  // shot_size value
    std::optional<QString> eyes;       // "closed"
    // Set only while a person is chosen and the matching file names are known.
    std::optional<QSet<QString>> person_names;
    QSet<QString> numbers;             // extract_photo_numbers of the file-numbers list
    std::optional<qint64> time_from;
    std::optional<qint64> time_to;
    QString search;                    // raw search text
};

// Which rules apply: the whole view, or the analysis counters (no numbers, time, shot or eyes).
enum class FilterScope { View, AnalysisCounters };

// Whether no rule of the scope is set, so that every entry passes (the walk can be skipped).
bool filter_passes_all(const ViewFilter& filter, const QString& needle, FilterScope scope = FilterScope::View);

// The search text without surrounding blanks, case-folded.
QString search_needle(const QString& text);

// Whether a file entry passes every rule of the scope. needle is search_needle(filter.search).
bool photo_passes(const QString& path, const PhotoDetail& detail, const ViewFilter& filter,
                  const QString& needle, FilterScope scope = FilterScope::View);

// Sort keys compare number first, then text.
struct SortKey {
    double number = 0;
    QString text;
    friend bool operator==(const SortKey&, const SortKey&) = default;
    friend std::partial_ordering operator<=>(const SortKey& a, const SortKey& b)
    {
        if (const auto order = a.number <=> b.number; order != 0)
            return order;
        return a.text.compare(b.text) <=> 0;
    }
};
using SortKeyFunction = std::function<SortKey(const QString& path)>;

// "name", "name_desc", "time", "time_desc", "rating" or "custom"; any other value sorts by name.
// capture_times, when given, serves the time sorts.
SortKeyFunction sort_key_function(const QString& sort, const QHash<QString, PhotoDetail>& details,
                                  const QStringList& custom_order, FileTimeCache& file_times,
                                  CaptureTimes* capture_times = nullptr);
bool sort_is_descending(const QString& sort);

using FolderTest = std::function<bool(const QString& path)>;
// QFileInfo's answer.
bool path_is_folder(const QString& path);

// Folders by case-folded name, then the entries that pass keep, stable-sorted by key (the
// lower-cased name without one); equal keys keep their input order in both directions.
QStringList build_photo_view(const QStringList& paths, const FolderTest& is_folder,
                             const std::function<bool(const QString&)>& keep, const SortKeyFunction& key,
                             bool reverse);

// --- Series ---

struct SeriesInputs {
    bool ai_series = false;
    // Roll path to its frames (rolls with frames only).
    const QHash<QString, QList<BurstFrame>>* burst_frames = nullptr;
    // Frame to the file it was extracted to.
    const QHash<BurstFrame, QString>* burst_materialized = nullptr;
    // Similarity of two neighbouring entries.
    std::function<double(const QString&, const QString&)> similarity;
    FolderTest is_folder = path_is_folder;
};

struct GridList {
    QList<MediaValue> paths;
    SeriesCards series_cards;
};

// The grid list of view_paths: similar runs folded into their leader (whole when expanded), burst
// rolls followed by their frames when expanded. Prunes expanded to leaders that still head a series.
GridList grid_paths_with_series(const QStringList& view_paths, const SeriesInputs& inputs,
                                ExpandedSeries& expanded);

// Opens the series of a card (closing any other) or closes it when open. A value outside every
// series changes nothing; returns whether the expansions changed.
bool toggle_series(const MediaValue& value, const SeriesCards& cards, ExpandedSeries& expanded);

// Whether two neighbouring files of the list are similar enough for a series.
bool has_available_series(const QStringList& paths, const FolderTest& is_folder,
                          const std::function<double(const QString&, const QString&)>& similarity);

// --- The rebuild ---

// What the rebuild reads of the tab's folder.
struct ViewSource {
    const QStringList& all_paths;
    const QHash<QString, PhotoDetail>& photo_details;        // by file name
    const QHash<QString, QByteArray>& image_embeddings;      // by file name
    const QHash<QString, QList<BurstFrame>>& burst_frames;   // roll path to frames
    const QHash<BurstFrame, QString>& burst_materialized;    // frame to extracted file
    const QStringList& custom_order;                         // file names
    FolderTest is_folder = path_is_folder;
};

// What the filter bar holds. filter.numbers, time_from and time_to are taken from the ViewState.
struct ViewControls {
    ViewFilter filter;
    QString sort = QStringLiteral("name");
    bool ai_series = false;
};

// The view state the rebuild writes and keeps between rebuilds.
struct ViewState {
    QStringList view_paths;
    QList<MediaValue> paths;
    SeriesCards series_cards;
    ExpandedSeries expanded_series;
    std::unordered_set<MediaValue> preview_paths;
    int view_generation = 0;
    std::optional<qint64> time_from;
    std::optional<qint64> time_to;
    QString file_numbers_text;
    FileTimeCache file_times;
    CaptureTimes capture_times;
};

// Similarity of two paths through their file names' embeddings.
double path_similarity(const QHash<QString, QByteArray>& embeddings, const QString& left, const QString& right);

// The filter a rebuild applies: the controls' rules with the state's file numbers and time range.
ViewFilter view_filter(const ViewState& state, const ViewControls& controls);

// Filters, sorts and groups: view_paths, paths, series_cards, preview_paths; raises view_generation.
void rebuild_view(ViewState& state, const ViewSource& source, const ViewControls& controls);

// The tab's side of a rebuild. Unset hooks are skipped.
struct ViewHooks {
    std::function<bool()> controls_ready;        // nothing happens until the filter bar exists
    std::function<void()> before_rebuild;        // reset unavailable AI filters, remember the view context
    std::function<ViewControls()> read_controls;
    std::function<void()> after_rebuild;         // status index, feed reset and first population step,
                                                 // analysis controls, status panel, population timer
};

// The whole rebuild: hooks before, rebuild_view, the grid cleared, hooks after.
void apply_view(ViewState& state, const ViewSource& source, PhotoGrid* grid, const ViewHooks& hooks);

} // namespace tsm
