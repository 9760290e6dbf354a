/*
 * Runs filtering, sorting, series grouping and the camera list on small listings and compares the
 * results with hand-written orders or a simpler second computation. Paths are full, while records
 * and embeddings are keyed by bare file name. A rebuild reads a ViewSource and writes a ViewState,
 * which carries time bounds, file times and expanded series on to the next rebuild. Series tests
 * repeat one cycle: group the view, toggle a card of that grid, group again. Camera tests change
 * the records, in some cases note the names, then ask the index for its entries.
 */
#include "browser/view_filters.h"

#include "browser/photo_grid.h"

#include <QDir>
#include <QSettings>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>

#include "tests/support/fixtures.h"

using namespace tsm;

namespace {

// The trailing slash lets DIR + name form a full path; cutting at the last slash gives back the
// record key.
const QString DIR = QStringLiteral("/photos/");

PhotoDetail rated(int rating)
{
    return {{QStringLiteral("rating"), rating}};
}

// A unit-ish embedding (bytes around 128) pointing along the given angle in the first two axes.
QByteArray embedding(double angle)
{
    // A byte of 128 stands for zero, so six of the eight components add nothing to the similarity.
    // Angle 0 gives 255 and 128 in the first two bytes, and the lowest value is 128 - 127 = 1, so
    // no angle overflows a byte. Two such vectors are about as similar as the cosine of the angle
    // between them.
    QByteArray bytes(8, char(128));
    bytes[0] = char(128 + int(std::lround(std::cos(angle) * 127)));
    bytes[1] = char(128 + int(std::lround(std::sin(angle) * 127)));
    return bytes;
}

// Goes through media_name, so burst frames appear under their own names and not under that of
// their roll.
QStringList names(const QList<MediaValue>& values)
{
    QStringList result;
    for (const MediaValue& value : values)
        result.append(media_name(value));
    return result;
}

QStringList names(const QStringList& paths)
{
    QStringList result;
    for (const QString& path : paths)
        result.append(path.section(u'/', -1));
    return result;
}

bool never_folder(const QString&)
{
    return false;
}

} // namespace

// The expected names stand in listing order, because the test walks the listing and does no
// sorting.
struct FilterCase {
    const char* label;
    ViewFilter filter;
    QStringList expected;
};

TEST(ViewFilters, EachRuleShowsOnlyMatchingPhotos)
{
    const QHash<QString, PhotoDetail> details{
        {"a.jpg", {{"rating", 5}, {"color_label", "red"}, {"comment", "Невеста у окна"}}},
        {"b.cr3", {{"rating", 3}, {"camera", QVariantMap{{"model", "EOS R6"}, {"serial_number", " 123 "}}}}},
        {"c.mp4", {}},
        {"d.JPG", {{"color_label", "pink"}, {"camera", QVariantMap{{"model", "EOS R6"}}}}},
    };
    const QStringList all{DIR + "a.jpg", DIR + "b.cr3", DIR + "c.mp4", DIR + "d.JPG"};
    // Sets one rule on an otherwise default filter, so a failing case points at that rule alone.
    auto filter_with = [](auto set) {
        ViewFilter filter;
        set(filter);
        return filter;
    };
    // An unset colour lets all photos through, while a null QString as colour asks for photos
    // without a label. Both b.cr3 and d.JPG are EOS R6, but b.cr3 has a serial number and so
    // answers to "serial:123" and not to the model key. Number 3 matches b.cr3 through the 3 of
    // its suffix. Search text is trimmed and compared without regard to case.
    const std::vector<FilterCase> cases{
        {"all colours", {}, {"a.jpg", "b.cr3", "c.mp4", "d.JPG"}},
        {"no colour", filter_with([](ViewFilter& f) { f.color = QString(); }), {"b.cr3", "c.mp4"}},
        {"red", filter_with([](ViewFilter& f) { f.color = "red"; }), {"a.jpg"}},
        {"rating 3 exactly", filter_with([](ViewFilter& f) { f.rating = 3; }), {"b.cr3"}},
        {"video", filter_with([](ViewFilter& f) { f.media = "video"; }), {"c.mp4"}},
        {"image", filter_with([](ViewFilter& f) { f.media = "image"; }), {"a.jpg", "b.cr3", "d.JPG"}},
        {"jpg any case", filter_with([](ViewFilter& f) { f.file_type = "jpg"; }), {"a.jpg", "d.JPG"}},
        {"raw", filter_with([](ViewFilter& f) { f.file_type = "raw"; }), {"b.cr3"}},
        {"camera by serial", filter_with([](ViewFilter& f) { f.camera = "serial:123"; }), {"b.cr3"}},
        {"camera by model", filter_with([](ViewFilter& f) { f.camera = "model:EOS R6"; }), {"d.JPG"}},
        {"search in comment", filter_with([](ViewFilter& f) { f.search = "  НЕВЕСТА "; }), {"a.jpg"}},
        {"search in name", filter_with([](ViewFilter& f) { f.search = "B.C"; }), {"b.cr3"}},
        {"person names", filter_with([](ViewFilter& f) { f.person_names = QSet<QString>{"c.mp4"}; }), {"c.mp4"}},
        {"numbers through suffix", filter_with([](ViewFilter& f) { f.numbers = {"3"}; }), {"b.cr3"}},
    };
    for (const FilterCase& test : cases) {
        QStringList shown;
        for (const QString& path : all) {
            const QString name = path.section(u'/', -1);
            // The record is looked up by bare name, and a name without one would give an empty
            // record, which is still a valid input.
            if (photo_passes(path, details.value(name), test.filter, search_needle(test.filter.search)))
                shown.append(name);
        }
        EXPECT_EQ(shown, test.expected) << test.label;
        // The rebuild skips the walk only when no rule is set; the counters ignore file numbers.
        const QString needle = search_needle(test.filter.search);
        // Labels are compared as std::string because comparing the char pointers would compare
        // addresses. The first case is the one filter without any rule.
        const bool open = std::string(test.label) == "all colours";
        EXPECT_EQ(filter_passes_all(test.filter, needle), open) << test.label;
        EXPECT_EQ(filter_passes_all(test.filter, needle, FilterScope::AnalysisCounters),
                  open || std::string(test.label) == "numbers through suffix")
            << test.label;
    }
    // These four rules must stop the rebuild from skipping its walk, yet leave the analysis
    // counters open. The vector is a temporary, but a range-for keeps it alive until the loop
    // ends.
    for (const auto& [label, set] : std::vector<std::pair<const char*, std::function<void(ViewFilter&)>>>{
             {"shot size", [](ViewFilter& f) { f.shot_size = "closeup"; }},
             {"closed eyes", [](ViewFilter& f) { f.eyes = "closed"; }},
             {"time from", [](ViewFilter& f) { f.time_from = 1; }},
             {"time to", [](ViewFilter& f) { f.time_to = 1; }},
         }) {
        ViewFilter filter;
        set(filter);
        EXPECT_FALSE(filter_passes_all(filter, {})) << label;
        EXPECT_TRUE(filter_passes_all(filter, {}, FilterScope::AnalysisCounters)) << label;
    }
    ViewFilter blank_search;
    // Blanks trim down to an empty needle, so this counts as no search at all.
    blank_search.search = "   ";
    EXPECT_TRUE(filter_passes_all(blank_search, search_needle(blank_search.search)));
}

TEST(ViewFilters, TimeBoundsNeedACaptureTimeAndAllowTheLastStep)
{
    const PhotoDetail with_time{{"original_datetime", "2024-05-03T10:00:30+00:00"}};
    // This is 10:00:30 UTC in epoch seconds; the bounds below are offsets from it.
    const qint64 taken = 1714730430;
    ASSERT_EQ(capture_timestamp(with_time), taken);
    ViewFilter filter;
    filter.time_from = taken - 30;
    EXPECT_TRUE(photo_passes(DIR + "a.jpg", with_time, filter, {}));
    EXPECT_FALSE(photo_passes(DIR + "b.jpg", {}, filter, {})) << "no capture time with a bound set";
    // The lower bound is cleared so that the next checks depend on the upper one alone.
    filter.time_from.reset();
    // The bound reaches 600 seconds further and excludes its end: taken - 599 reaches taken + 1
    // and lets the photo in, while taken - 600 reaches exactly taken and does not.
    filter.time_to = taken - 599;
    EXPECT_TRUE(photo_passes(DIR + "a.jpg", with_time, filter, {})) << "upper bound covers its 600 s step";
    filter.time_to = taken - 600;
    EXPECT_FALSE(photo_passes(DIR + "a.jpg", with_time, filter, {}));
    // The analysis counters ignore the time, numbers, shot and eyes filters.
    filter.numbers = {"77"};
    // b.jpg would fail here twice in the normal scope, by its number and by having no capture time
    // while time_to is still set.
    EXPECT_TRUE(photo_passes(DIR + "b.jpg", {}, filter, {}, FilterScope::AnalysisCounters));
}

TEST(ViewFilters, CaptureTimeReadsZonesAndLocalTime)
{
    EXPECT_EQ(capture_timestamp({{"original_datetime", "2024-05-03T10:00:30Z"}}), 1714730430);
    // 13:00:30 at +03:00 is the same instant as 10:00:30Z, so both lines expect one number.
    EXPECT_EQ(capture_timestamp({{"original_datetime", "2024-05-03T13:00:30+03:00"}}), 1714730430);
    // A date without a zone is read as local time. Building the expected value in local time too
    // keeps the test independent of the machine's time zone.
    const QDateTime local(QDate(2024, 5, 3), QTime(10, 0, 30), Qt::LocalTime);
    EXPECT_EQ(capture_timestamp({{"original_datetime", "2024-05-03T10:00:30.250"}}), local.toSecsSinceEpoch());
    EXPECT_FALSE(capture_timestamp({{"original_datetime", "03.05.2024"}}));
    // The format is right but the day does not exist, so no time comes back instead of one rolled
    // over into March.
    EXPECT_FALSE(capture_timestamp({{"original_datetime", "2024-02-30T10:00:00"}}));
    EXPECT_FALSE(capture_timestamp({}));
    FileTimeCache times;
    // The sort key keeps the fraction that capture_timestamp drops, so shots within one second can
    // still be ordered.
    EXPECT_DOUBLE_EQ(sort_capture_time(DIR + "x.jpg", {{"original_datetime", "2024-05-03T10:00:30.25Z"}}, times),
                     1714730430.25);
    // With neither a date nor a cached file time the key is 0.0, which sorts before later times.
    EXPECT_DOUBLE_EQ(sort_capture_time("/no/such/file.jpg", {}, times), 0.0);
}

TEST(ViewFilters, SortingByTimeFallsBackToTheScannedFileTimeOnly)
{
    QTemporaryDir dir;
    const QString file = dir.filePath("late.jpg");
    test::write_file(file, "x");
    QFile handle(file);
    // Qt sets a file time through an open file, hence the handle.
    ASSERT_TRUE(handle.open(QIODevice::ReadWrite));
    // The file on disk gets a real time far from 0, so a key of 0.0 below can't have come from the
    // disk.
    ASSERT_TRUE(handle.setFileTime(QDateTime::fromSecsSinceEpoch(2000000000), QFileDevice::FileModificationTime));
    handle.close();
    FileTimeCache times;
    EXPECT_DOUBLE_EQ(sort_capture_time(file, {}, times), 0.0) << "the disk is not asked";
    // Once the cache holds a time for the full path, that value becomes the key.
    times[file] = 5.0;
    EXPECT_DOUBLE_EQ(sort_capture_time(file, {}, times), 5.0);
}

TEST(ViewFilters, SortKeysAndStableDescendingOrder)
{
    // a.jpg and b.jpg share a capture second, b.jpg and d.jpg share a rating, and C.jpg has no
    // rating. These ties and gaps are what the orders below test.
    const QHash<QString, PhotoDetail> details{
        {"b.jpg", {{"original_datetime", "2024-05-03T10:00:00Z"}, {"rating", 2}}},
        {"a.jpg", {{"original_datetime", "2024-05-03T10:00:00Z"}, {"rating", 5}}},
        {"C.jpg", {{"original_datetime", "2024-05-03T09:00:00Z"}}},
        {"d.jpg", {{"original_datetime", "2024-05-03T11:00:00Z"}, {"rating", 2}}},
    };
    // b.jpg is listed before a.jpg on purpose: where their times tie, the listing order and the
    // name order give different answers.
    const QStringList all{DIR + "b.jpg", DIR + "a.jpg", DIR + "sub", DIR + "C.jpg", DIR + "d.jpg", DIR + "Alpha"};
    const auto is_folder = [](const QString& path) { return path.endsWith("sub") || path.endsWith("Alpha"); };
    FileTimeCache times;
    const QStringList custom{"d.jpg", "b.jpg"};
    // Folders come first and by name in each of these views, also when the photos run in
    // descending order.
    auto view = [&](const QString& sort) {
        return names(build_photo_view(all, is_folder, {}, sort_key_function(sort, details, custom, times),
                                      sort_is_descending(sort)));
    };
    // Case is ignored when names are compared, otherwise C.jpg would come before a.jpg.
    EXPECT_EQ(view("name"), (QStringList{"Alpha", "sub", "a.jpg", "b.jpg", "C.jpg", "d.jpg"}));
    EXPECT_EQ(view("name_desc"), (QStringList{"Alpha", "sub", "d.jpg", "C.jpg", "b.jpg", "a.jpg"}));
    EXPECT_EQ(view("time"), (QStringList{"Alpha", "sub", "C.jpg", "b.jpg", "a.jpg", "d.jpg"}));
    // Turning the ascending result round would give d, a, b, C. The expected order has b before a,
    // so descending has to be a stable sort of its own.
    EXPECT_EQ(view("time_desc"), (QStringList{"Alpha", "sub", "d.jpg", "b.jpg", "a.jpg", "C.jpg"}))
        << "equal capture seconds keep the listing order also descending";
    // Ratings run from high to low, and the unrated C.jpg comes last.
    EXPECT_EQ(view("rating"), (QStringList{"Alpha", "sub", "a.jpg", "b.jpg", "d.jpg", "C.jpg"}));
    // Names in the custom list come first in its order; a.jpg and C.jpg, which it lacks, follow.
    EXPECT_EQ(view("custom"), (QStringList{"Alpha", "sub", "d.jpg", "b.jpg", "a.jpg", "C.jpg"}));

    // A listing that comes in order (as the scan gives it) keeps it; equal keys keep theirs.
    const QStringList listed{DIR + "a.jpg", DIR + "b.jpg", DIR + "B.jpg", DIR + "c.jpg"};
    // b.jpg and B.jpg have equal keys, so b.jpg must stay ahead in both directions.
    const auto listed_view = [&](const QString& sort) {
        return names(build_photo_view(listed, never_folder, {}, sort_key_function(sort, details, custom, times),
                                      sort_is_descending(sort)));
    };
    EXPECT_EQ(listed_view("name"), (QStringList{"a.jpg", "b.jpg", "B.jpg", "c.jpg"}));
    EXPECT_EQ(listed_view("name_desc"), (QStringList{"c.jpg", "b.jpg", "B.jpg", "a.jpg"}));
}

// The rebuild's time sort with dates read ahead gives the order of the sort that reads each date
// itself: missing, unreadable and non-text dates (scanned file time), equal seconds, fractions
// and zones; and a record whose date changes later is sorted by its new date.
TEST(ViewFilters, TimeSortWithDatesReadAheadKeepsTheOrder)
{
    QHash<QString, PhotoDetail> details{
        {"a.jpg", {{"original_datetime", "2024-05-03T10:00:00Z"}}},
        {"b.jpg", {{"original_datetime", "2024-05-03T10:00:00Z"}}},  // equal to a.jpg
        {"c.jpg", {{"original_datetime", "2024-05-03T12:00:00+03:00"}}},  // 09:00Z
        {"d.jpg", {{"original_datetime", "2024-05-03T10:00:00.5Z"}}},
        {"e.jpg", {}},  // no date: its file time
        {"f.jpg", {{"original_datetime", "03.05.2024"}}},  // unreadable: its file time
        {"g.jpg", {{"original_datetime", 1714730400}}},  // not a text: its file time
        {"h.jpg", {{"original_datetime", "2024-05-03T10:00:00Z"}}},  // same text as a and b
    };
    QStringList all;
    // x.jpg has no record and no file time, so its key is 0.0 and it comes before the dated
    // photos.
    for (const QString name : {"h.jpg", "sub", "b.jpg", "g.jpg", "a.jpg", "f.jpg", "e.jpg", "d.jpg", "c.jpg", "x.jpg"})
        all.append(DIR + name);
    const QHash<QString, QByteArray> embeddings;
    const QHash<QString, QList<BurstFrame>> frames;
    const QHash<BurstFrame, QString> materialized;
    const QStringList custom;
    const ViewSource source{all, details, embeddings, frames, materialized, custom,
                            [](const QString& path) { return path.endsWith("/sub"); }};
    FileTimeCache file_times{{DIR + "e.jpg", 1714730400.0}, {DIR + "f.jpg", 1714730401.0},
                             {DIR + "g.jpg", 1714730400.0}};  // 10:00:00Z, 10:00:01Z, 10:00:00Z

    for (const QString sort : {"time", "time_desc"}) {
        SCOPED_TRACE(sort.toStdString());
        // The reference sort and the rebuilds each start from a copy of the file times, so no run
        // can affect the next.
        FileTimeCache reference_times = file_times;
        const QStringList expected =
            names(build_photo_view(all, source.is_folder, {}, sort_key_function(sort, details, custom, reference_times),
                                   sort_is_descending(sort)));
        // Both ways must match the same reference order; reading ahead may save work but must not
        // change the result.
        for (const bool read_ahead : {true, false}) {
            ViewState state;
            state.file_times = file_times;
            if (read_ahead)
                add_capture_times(state.capture_times, details);
            ViewControls controls;
            controls.sort = sort;
            rebuild_view(state, source, controls);
            EXPECT_EQ(names(state.view_paths), expected) << (read_ahead ? "read ahead" : "read by the sort");
        }
    }
    ViewState state;
    state.file_times = file_times;
    add_capture_times(state.capture_times, details);
    ViewControls controls;
    controls.sort = "time";
    rebuild_view(state, source, controls);
    // x.jpg has key 0.0 and c.jpg is 09:00Z. Then h, b, g, a and e share 10:00:00Z and keep their
    // listing order, with g and e getting there by file time. d.jpg is half a second later and
    // f.jpg a full second.
    EXPECT_EQ(names(state.view_paths),
              (QStringList{"sub", "x.jpg", "c.jpg", "h.jpg", "b.jpg", "g.jpg", "a.jpg", "e.jpg", "d.jpg", "f.jpg"}));

    details["c.jpg"] = {{"original_datetime", "2024-05-03T11:00:00Z"}};
    // The source was made before the date changed and the capture times are not refreshed by the
    // test. The rebuild must therefore see the live records and notice that its stored date is
    // stale. At 11:00Z, c.jpg moves from the earliest date to the latest.
    rebuild_view(state, source, controls);
    EXPECT_EQ(names(state.view_paths).last(), "c.jpg") << "a date changed after the read-ahead is read again";
}

TEST(ViewFilters, FileNumbersNormaliseDigitRuns)
{
    // Leading zeros go, so 0239 becomes 239, while a run of nothing but zeros becomes a single 0.
    const QSet<QString> numbers = extract_photo_numbers("IMG_0239.jpg, 0240; 000");
    EXPECT_EQ(numbers, (QSet<QString>{"239", "240", "0"}));
    EXPECT_TRUE(photo_name_matches_numbers("IMG_0239.CR3", numbers));
    EXPECT_TRUE(photo_name_matches_numbers("DSC240.jpg", numbers));
    // Digit runs are compared whole: 239 is the start of 2390 but does not match it.
    EXPECT_FALSE(photo_name_matches_numbers("IMG_2390.jpg", numbers));
    EXPECT_TRUE(photo_name_matches_numbers("IMG_7777.CR3", {"3"})) << "the suffix counts";
    EXPECT_TRUE(photo_name_matches_numbers("IMG_٠٣.jpg", {"3"})) << "any decimal digits";

    QString many;
    for (int i = 1; i <= 6000; ++i)
        many += QString::number(i) + ' ';
    // All 6000 numbers differ, so it is the limit and not the removal of duplicates that sets the
    // size.
    EXPECT_EQ(extract_photo_numbers(many).size(), MAX_FILTER_NUMBERS);
    // 12 and 0012 are one number after normalising, so the badge counts two and not three.
    EXPECT_TRUE(file_numbers_badge_text("12 0012 13").endsWith("2"));
}

TEST(ViewFilters, FileNumbersListIsKeptInTheSettings)
{
    QTemporaryDir dir;
    // An INI file in the temporary folder keeps the test away from the user's own settings.
    QSettings settings(dir.filePath("settings.ini"), QSettings::IniFormat);
    EXPECT_EQ(stored_file_numbers_filter(settings), "");
    // Storing returns the text as kept: the ends are trimmed, while the leading zero and the
    // separators inside stay.
    EXPECT_EQ(store_file_numbers_filter(settings, "  0239, 240 \n"), "0239, 240");
    EXPECT_EQ(settings.value(FILE_NUMBERS_FILTER_KEY).toString(), "0239, 240");
    EXPECT_EQ(stored_file_numbers_filter(settings), "0239, 240");
    store_file_numbers_filter(settings, "   ");
    EXPECT_FALSE(settings.contains(FILE_NUMBERS_FILTER_KEY)) << "an empty list removes the key";
}

TEST(ViewFilters, TimeRangeSlidersAndLabels)
{
    // The times come unsorted and the range widens outwards: the earliest goes down 30 seconds and
    // the latest up 1, which leaves exactly an hour.
    const auto range = time_range_bounds({1714730430, 1714733999, 1714731000});
    ASSERT_TRUE(range);
    EXPECT_EQ(range->minimum, 1714730400);
    EXPECT_EQ(range->maximum, 1714734000);
    EXPECT_FALSE(time_range_bounds({}));

    // Unset bounds put the sliders at the two ends.
    EXPECT_EQ(time_slider_values(*range, std::nullopt, std::nullopt), std::make_pair(range->minimum, range->maximum));
    // A lower bound from before the range is moved up to the minimum, while the upper one, inside
    // the range, stays.
    EXPECT_EQ(time_slider_values(*range, range->minimum - 5000, range->minimum + 600),
              std::make_pair(range->minimum, range->minimum + 600));
    // Crossed bounds can't be shown on the sliders, so both return to the full span.
    EXPECT_EQ(time_slider_values(*range, range->maximum, range->minimum), std::make_pair(range->minimum, range->maximum));

    // Dragging to the full span is no filter at all.
    const TimeSliderMove full = move_time_slider(*range, range->minimum, range->maximum, true);
    EXPECT_FALSE(full.time_from);
    EXPECT_FALSE(full.time_to);
    // The lower slider pushed past the upper one takes it along.
    const TimeSliderMove pushed = move_time_slider(*range, range->minimum + 1800, range->minimum + 1200, true);
    // The last argument tells which slider moved. With true the lower one at +1800 wins and the
    // upper follows from +1200; with false the upper wins and the lower drops to +1200.
    EXPECT_EQ(pushed.upper, range->minimum + 1800);
    EXPECT_EQ(pushed.time_from, range->minimum + 1800);
    const TimeSliderMove pulled = move_time_slider(*range, range->minimum + 1800, range->minimum + 1200, false);
    EXPECT_EQ(pulled.lower, range->minimum + 1200);

    // Labels show local time, so the input is built from local time as well.
    const qint64 morning = QDateTime(QDate(2024, 5, 3), QTime(9, 5), Qt::LocalTime).toSecsSinceEpoch();
    const auto [from, to] = time_range_labels(morning, morning + 3600);
    EXPECT_TRUE(from.endsWith("09:05")) << from.toStdString();
    EXPECT_TRUE(to.endsWith("10:05")) << to.toStdString();
    // One day later the clock time is the same, so the label needs the date to tell the two ends
    // apart.
    EXPECT_TRUE(time_range_labels(morning, morning + 86400).second.endsWith("04.05.2024 09:05"));
}

TEST(ViewFilters, RecordFacts)
{
    EXPECT_FALSE(camera_filter_key({}));
    // The model is trimmed, and an empty serial number counts as none, so the key falls back to
    // the model.
    EXPECT_EQ(camera_filter_key({{"camera", QVariantMap{{"model", " R5 "}, {"serial_number", ""}}}}), "model:R5");

    // Height is half the width, so a face's area grows with the square of side. Without a score
    // the eyes_open key is left out, which is not the same as a score of 0.
    auto face = [](double side, std::optional<double> eyes) {
        QVariantMap map{{"bbox", QVariantMap{{"x", 0.1}, {"y", 0.1}, {"width", side}, {"height", side / 2}}}};
        if (eyes)
            map.insert("eyes_open", *eyes);
        return QVariant(map);
    };
    auto detail = [](QVariantList faces) { return PhotoDetail{{"faces", faces}}; };
    EXPECT_EQ(shot_size({}), "no_face");
    EXPECT_EQ(shot_size(detail({face(0.4, {})})), "closeup");
    EXPECT_EQ(shot_size(detail({face(0.2, {}), face(0.05, {})})), "medium");
    // The list isn't empty, so the answer is not "no_face", but the entry has no usable box and
    // ends up as the smallest size.
    EXPECT_EQ(shot_size(detail({QVariant("junk")})), "wide");

    // Across these cases a small closed face counts at two and three known scores but not at four
    // or five. The largest face counts at four as well.
    EXPECT_FALSE(eyes_closed(detail({face(0.3, 0.9), face(0.2, 0.8), face(0.1, 0.7), face(0.1, 0.9), face(0.05, 0.1)})))
        << "one small blink among five faces";
    EXPECT_TRUE(eyes_closed(detail({face(0.3, 0.9), face(0.1, 0.1)}))) << "two people, the smaller blinks";
    EXPECT_TRUE(eyes_closed(detail({face(0.3, 0.1), face(0.2, 0.9), face(0.2, 0.9), face(0.2, 0.9)})))
        << "the largest face blinks";
    EXPECT_FALSE(eyes_closed(detail({face(0.3, 0.9), face(0.2, {}), face(0.2, 0.9), face(0.2, 0.9), face(0.1, 0.1)})))
        << "four known scores: a small blink does not count";
    EXPECT_TRUE(eyes_closed(detail({face(0.3, 0.9), face(0.2, {}), face(0.2, 0.9), face(0.1, 0.1)})))
        << "a face without a score does not count towards the limit";

    EXPECT_DOUBLE_EQ(embedding_similarity(embedding(0), embedding(0)), 1.0);
    // A missing vector, unequal lengths and an all-128 vector, which has no direction, give -1.0.
    // That is below the similarity a series needs, so such photos join none.
    EXPECT_DOUBLE_EQ(embedding_similarity({}, embedding(0)), -1.0);
    EXPECT_DOUBLE_EQ(embedding_similarity(embedding(0), QByteArray(4, char(128))), -1.0);
    EXPECT_DOUBLE_EQ(embedding_similarity(QByteArray(8, char(128)), embedding(0)), -1.0);
}

// Googletest creates a new fixture object for each test, so the maps and the expanded set start
// empty.
class SeriesTest : public ::testing::Test {
protected:
    // Groups the view using the current maps. It passes on expanded itself, so grouping may also
    // remove leaders from it, and later calls see that.
    GridList group(const QStringList& view, bool ai = true)
    {
        SeriesInputs inputs;
        inputs.ai_series = ai;
        // The inputs hold pointers to the fixture's maps, which outlive them because the inputs
        // are gone when this call returns.
        inputs.burst_frames = &frames;
        inputs.burst_materialized = &materialized;
        inputs.similarity = [this](const QString& a, const QString& b) { return path_similarity(embeddings, a, b); };
        inputs.is_folder = [](const QString& path) { return path.endsWith("/sub"); };
        return grid_paths_with_series(view, inputs, expanded);
    }

    // Keyed by bare file name, while the two burst maps below use full paths and frames.
    QHash<QString, QByteArray> embeddings;
    QHash<QString, QList<BurstFrame>> frames;
    QHash<BurstFrame, QString> materialized;
    ExpandedSeries expanded;
};

TEST_F(SeriesTest, NeighbourSimilarityChainsAndCollapsesToTheLeader)
{
    // A-B and B-C are similar, A-C is not: one series of three. D stands alone.
    embeddings = {{"a.jpg", embedding(0)}, {"b.jpg", embedding(0.3)}, {"c.jpg", embedding(0.6)}, {"d.jpg", embedding(2)}};
    // These asserts guard the setup: an angle of 0.3 gives about 0.955 and 0.6 about 0.825, on
    // either side of 0.92. Without that gap the test would not show chaining.
    ASSERT_GE(embedding_similarity(embeddings["a.jpg"], embeddings["b.jpg"]), 0.92);
    ASSERT_LT(embedding_similarity(embeddings["a.jpg"], embeddings["c.jpg"]), 0.92);
    // The folder stands between a.jpg and b.jpg in the view, yet it must not break their series.
    const QStringList view{DIR + "a.jpg", DIR + "sub", DIR + "b.jpg", DIR + "c.jpg", DIR + "d.jpg"};

    GridList grid = group(view);
    EXPECT_EQ(names(grid.paths), (QStringList{"sub", "a.jpg", "d.jpg"}));
    const SeriesCard leader = grid.series_cards.at(DIR + "a.jpg");
    // The leader's count includes the leader itself: a, b and c.
    EXPECT_EQ(leader.value("count").toInt(), 3);
    EXPECT_FALSE(leader.value("expanded").toBool());
    EXPECT_FALSE(leader.contains("member"));
    EXPECT_FALSE(grid.series_cards.contains(DIR + "d.jpg"));

    // Toggling changes the expanded set and not the grid, so the view has to be grouped again
    // before the new state shows.
    ASSERT_TRUE(toggle_series(DIR + "a.jpg", grid.series_cards, expanded));
    grid = group(view);
    EXPECT_EQ(names(grid.paths), (QStringList{"sub", "a.jpg", "b.jpg", "c.jpg", "d.jpg"}));
    EXPECT_TRUE(grid.series_cards.at(DIR + "a.jpg").value("expanded").toBool());
    EXPECT_FALSE(grid.series_cards.at(DIR + "a.jpg").value("member").toBool());
    const SeriesCard member = grid.series_cards.at(DIR + "c.jpg");
    // A member has count 0 and names its leader, which is how a toggle on it finds the series to
    // close.
    EXPECT_EQ(member.value("count").toInt(), 0);
    EXPECT_TRUE(member.value("member").toBool());
    EXPECT_EQ(member.value("leader").toString(), DIR + "a.jpg");

    // Toggling a member closes its series; a photo outside every series changes nothing.
    EXPECT_FALSE(toggle_series(DIR + "d.jpg", grid.series_cards, expanded));
    EXPECT_TRUE(expanded.contains(DIR + "a.jpg"));
    ASSERT_TRUE(toggle_series(DIR + "c.jpg", grid.series_cards, expanded));
    EXPECT_TRUE(expanded.empty());

    // Series off and no rolls: the view unchanged.
    EXPECT_EQ(names(group(view, false).paths), names(view));
}

TEST_F(SeriesTest, OpeningOneSeriesClosesTheOtherAndGoneLeadersArePruned)
{
    // Angles 0 and 0.1 form one pair, 2 and 2.1 another. The step of 1.9 between b and c has a
    // negative cosine, so the pairs don't chain.
    embeddings = {{"a.jpg", embedding(0)}, {"b.jpg", embedding(0.1)}, {"c.jpg", embedding(2)}, {"d.jpg", embedding(2.1)}};
    const QStringList view{DIR + "a.jpg", DIR + "b.jpg", DIR + "c.jpg", DIR + "d.jpg"};
    GridList grid = group(view);
    toggle_series(DIR + "a.jpg", grid.series_cards, expanded);
    grid = group(view);
    // The cards passed here come from the grid with a.jpg open, and opening c.jpg replaces it
    // instead of adding to it.
    toggle_series(DIR + "c.jpg", grid.series_cards, expanded);
    EXPECT_EQ(expanded, (ExpandedSeries{DIR + "c.jpg"}));
    grid = group(view);
    EXPECT_EQ(names(grid.paths), (QStringList{"a.jpg", "c.jpg", "d.jpg"}));

    // Filtered down to a single photo, the leader no longer heads a series and is forgotten.
    group({DIR + "c.jpg"});
    EXPECT_TRUE(expanded.empty());
}

TEST_F(SeriesTest, BurstRollsInterruptSeriesAndUnfoldIntoFrames)
{
    // All three angles lie within 0.05, so similarity alone would join them. If they stay apart,
    // the roll is the reason.
    embeddings = {{"a.jpg", embedding(0)}, {"b.jpg", embedding(0.05)}, {"roll.cr3", embedding(0.02)}};
    const QString roll = DIR + "roll.cr3";
    frames[roll] = {BurstFrame(roll, 0, 3), BurstFrame(roll, 1, 3), BurstFrame(roll, 2, 3)};
    // Just the middle frame has a file of its own, so the flag checked below must differ between
    // frames.
    materialized[BurstFrame(roll, 1, 3)] = DIR + "roll_002.cr3";
    const QStringList view{DIR + "a.jpg", roll, DIR + "b.jpg"};

    GridList grid = group(view);
    EXPECT_EQ(names(grid.paths), (QStringList{"a.jpg", "roll.cr3", "b.jpg"})) << "the roll ends the run";
    const SeriesCard card = grid.series_cards.at(roll);
    EXPECT_EQ(card.value("count").toInt(), 3);
    EXPECT_TRUE(card.value("burst").toBool());
    EXPECT_FALSE(card.contains("member"));

    toggle_series(roll, grid.series_cards, expanded);
    // The series switch is off here, so this also shows that rolls unfold without it.
    grid = group(view, false);
    // The roll's own card stays in front of its frames. Frame indexes count from 0, the names
    // shown from 1.
    EXPECT_EQ(names(grid.paths), (QStringList{"a.jpg", "roll.cr3", "roll [001].CR3", "roll [002].CR3",
                                              "roll [003].CR3", "b.jpg"}));
    // Frames are looked up as BurstFrame values; the path of the roll would give the roll's card.
    const SeriesCard frame = grid.series_cards.at(BurstFrame(roll, 1, 3));
    EXPECT_EQ(frame.value("frame_index").toInt(), 1);
    EXPECT_TRUE(frame.value("materialized").toBool());
    EXPECT_TRUE(frame.value("member").toBool());
    EXPECT_FALSE(frame.contains("expanded"));
    EXPECT_FALSE(grid.series_cards.at(BurstFrame(roll, 0, 3)).value("materialized").toBool());

    // A frame's toggle closes its roll.
    ASSERT_TRUE(toggle_series(BurstFrame(roll, 2, 3), grid.series_cards, expanded));
    EXPECT_TRUE(expanded.empty());
}

TEST(ViewFilters, SeriesAvailabilityLooksAtNeighbouringFiles)
{
    const QHash<QString, QByteArray> embeddings{{"a.jpg", embedding(0)}, {"b.jpg", embedding(0.1)}};
    const auto similarity = [&](const QString& a, const QString& b) { return path_similarity(embeddings, a, b); };
    EXPECT_TRUE(has_available_series({DIR + "a.jpg", DIR + "b.jpg"}, never_folder, similarity));
    // x.jpg has no embedding, so neither of its pairs is similar. a and b would match, but they
    // are no longer neighbours.
    EXPECT_FALSE(has_available_series({DIR + "a.jpg", DIR + "x.jpg", DIR + "b.jpg"}, never_folder, similarity));
}

TEST(ViewFilters, ApplyViewRebuildsThroughTheHooksAndClearsTheGrid)
{
    const QStringList all{DIR + "b.jpg", DIR + "a.jpg", DIR + "c.mp4", DIR + "sub"};
    const QHash<QString, PhotoDetail> details{{"a.jpg", rated(4)}, {"b.jpg", rated(4)}};
    const QHash<QString, QByteArray> embeddings;
    const QHash<QString, QList<BurstFrame>> frames;
    const QHash<BurstFrame, QString> materialized;
    const QStringList custom;
    ViewSource source{all, details, embeddings, frames, materialized, custom,
                      [](const QString& path) { return path.endsWith("/sub"); }};
    ViewState state;
    state.file_numbers_text = "a"; // no digits: no number filter

    PhotoGrid grid;
    // The leftover item lets the "after" hook show that the grid was cleared before it ran.
    grid.addItem("stale");
    QStringList calls;
    ViewHooks hooks;
    bool ready = false;
    // The flag is captured by reference, so setting it later opens the same hook without building
    // a new one.
    hooks.controls_ready = [&]() { return ready; };
    hooks.before_rebuild = [&]() { calls << "before"; };
    hooks.read_controls = [&]() {
        calls << "read";
        ViewControls controls;
        controls.filter.rating = 4;
        return controls;
    };
    hooks.after_rebuild = [&]() { calls << QString("after %1").arg(grid.count()); };

    apply_view(state, source, &grid, hooks);
    EXPECT_TRUE(calls.isEmpty()) << "nothing until the filter bar exists";
    // A refused call must leave the generation alone, since it counts completed rebuilds.
    EXPECT_EQ(state.view_generation, 0);

    ready = true;
    apply_view(state, source, &grid, hooks);
    EXPECT_EQ(calls, (QStringList{"before", "read", "after 0"}));
    // c.mp4 has no rating and drops out. The folder stays although it has no rating either,
    // because rules apply to photos.
    EXPECT_EQ(names(state.view_paths), (QStringList{"sub", "a.jpg", "b.jpg"}));
    EXPECT_EQ(names(state.paths), (QStringList{"sub", "a.jpg", "b.jpg"}));
    EXPECT_EQ(state.preview_paths.size(), 2u);
    EXPECT_FALSE(state.preview_paths.contains(DIR + "sub"));
    EXPECT_EQ(state.view_generation, 1);

    // The stored time bound filters photos without a capture time away.
    state.time_from = 0;
    apply_view(state, source, &grid, hooks);
    EXPECT_EQ(names(state.view_paths), (QStringList{"sub"}));
    EXPECT_EQ(state.view_generation, 2);
}

// Rebuilds one after another keep the set of cards with previews exactly the view's non-folder
// cards, whether the photos shown change or stay (the set is then kept as it was).
TEST(ViewFilters, PreviewSetFollowsEveryRebuild)
{
    const QStringList all{DIR + "b.jpg", DIR + "a.jpg", DIR + "c.mp4", DIR + "sub", DIR + "roll.cr3"};
    const QHash<QString, PhotoDetail> details{{"a.jpg", rated(4)}, {"b.jpg", rated(2)}};
    const QHash<QString, QByteArray> embeddings;
    // The roll has two frames, so opening it adds cards that belong in the preview set without any
    // new file.
    const QHash<QString, QList<BurstFrame>> frames{
        {DIR + "roll.cr3", {BurstFrame(DIR + "roll.cr3", 0, 2), BurstFrame(DIR + "roll.cr3", 1, 2)}}};
    const QHash<BurstFrame, QString> materialized;
    const QStringList custom;
    const ViewSource source{all, details, embeddings, frames, materialized, custom,
                            [](const QString& path) { return path.endsWith("/sub"); }};
    ViewState state;
    const auto controls = [](const QString& sort, std::optional<int> rating, const QString& search) {
        ViewControls made;
        made.sort = sort;
        made.filter.rating = rating;
        made.filter.search = search;
        return made;
    };
    // Neighbouring steps cover the ways a rebuild can differ from the last: nothing changed, same
    // photos in another order, fewer photos, more photos, and a roll opened and closed.
    const std::vector<std::pair<const char*, ViewControls>> steps{
        {"all by name", controls("name", {}, {})},
        {"all again", controls("name", {}, {})},
        {"descending", controls("name_desc", {}, {})},
        {"rated 4", controls("rating", 4, {})},
        {"all by rating", controls("rating", {}, {})},
        {"search", controls("name", {}, "c")},
        {"roll opened", controls("name", {}, {})},
        {"roll closed", controls("name", {}, {})},
    };
    for (const auto& [label, step] : steps) {
        if (std::string(label) == "roll opened")
            state.expanded_series.insert(MediaValue(DIR + "roll.cr3"));
        if (std::string(label) == "roll closed")
            state.expanded_series.clear();
        if (std::string(label) == "all again")
            state.preview_paths.insert(MediaValue(DIR + "gone.jpg"));  // left by a deletion: dropped
        rebuild_view(state, source, step);
        std::unordered_set<MediaValue> expected;
        // The expected set is derived from the cards of this rebuild, so the loop checks that the
        // two agree and not which cards are there.
        for (const MediaValue& entry : state.paths)
            if (entry != MediaValue(DIR + "sub"))
                expected.insert(entry);
        EXPECT_EQ(state.preview_paths, expected) << label;
    }
}

namespace {

// A null serial leaves the key out of the record, while an empty one stores it with no text. Both
// forms occur in the cases below.
PhotoDetail shot_with(const QString& model, const QString& serial = {})
{
    QVariantMap camera { { QStringLiteral("model"), model } };
    if (!serial.isNull())
        camera.insert(QStringLiteral("serial_number"), serial);
    return { { QStringLiteral("camera"), camera }, { QStringLiteral("rating"), 1 } };
}

// The camera list as a walk over every record gives it: one entry per key, the model of its
// first file name, ordered by case-folded model, then key.
std::vector<CameraIndex::Entry> cameras_by_walk(const QHash<QString, PhotoDetail>& details)
{
    // QHash has no fixed order, so the smallest file name decides the model and the result doesn't
    // depend on how the walk runs.
    std::map<QString, std::pair<QString, QString>> first;  // key -> (name, model)
    for (auto record = details.cbegin(); record != details.cend(); ++record) {
        const auto key = camera_filter_key(record.value());
        if (!key)
            continue;
        const QString model = record.value().value("camera").toMap().value("model").toString().trimmed();
        const auto found = first.find(*key);
        // The end check must come first, because found can't be read when the key is new.
        if (found == first.end() || record.key() < found->second.first)
            first[*key] = { record.key(), model };
    }
    std::vector<CameraIndex::Entry> entries;
    for (const auto& [key, named] : first)
        entries.push_back({ key, named.second });
    // Models that differ just in case compare equal, so the key decides between "Alpha" and
    // "alpha". Keys are unique in the map, which leaves one possible order.
    std::stable_sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) {
        const int order = a.model.toCaseFolded().compare(b.model.toCaseFolded());
        return order != 0 ? order < 0 : a.key < b.key;
    });
    return entries;
}

// Records are a list and not a hash, because the order in which they arrive is what the test
// varies.
struct CameraFolder {
    const char* name;
    QList<QPair<QString, PhotoDetail>> records;
};

} // namespace

// EXIF records arrive in batches of any order; after every batch the index lists exactly what a
// walk over all records lists.
TEST(CameraIndexTest, BatchesInAnyOrderListWhatAWalkLists)
{
    // The blanks around " 22 " must not create a third body. In the last folder k.cr3 is the
    // smallest name, so serial 7 ends up as "Canon EOS R5" in any order of arrival.
    const std::vector<CameraFolder> folders {
        { "one body", { { "a.cr3", shot_with("EOS R6", "11") }, { "b.cr3", shot_with("EOS R6", "11") } } },
        { "two bodies of one model",
          { { "a.cr3", shot_with("EOS R6", "11") }, { "b.cr3", shot_with("EOS R6", "22") },
            { "c.cr3", shot_with(" EOS R6 ", " 22 ") } } },
        { "models without serials and records without a camera",
          { { "a.jpg", shot_with("zeta") }, { "b.jpg", shot_with("Alpha") }, { "c.jpg", { { "rating", 3 } } },
            { "d.jpg", shot_with("alpha") }, { "e.jpg", shot_with("   ") }, { "f.jpg", shot_with("Beta", "") } } },
        { "one serial under two model texts",
          { { "m.cr3", shot_with("EOS R5", "7") }, { "k.cr3", shot_with("Canon EOS R5", "7") },
            { "z.cr3", shot_with("EOS R5", "7") } } },
    };
    for (const CameraFolder& folder : folders) {
        for (const char* order : { "forward", "backward", "shuffled" }) {
            QList<QPair<QString, PhotoDetail>> records = folder.records;
            if (QByteArray(order) == "backward")
                std::reverse(records.begin(), records.end());
            // A fixed seed gives the same shuffle on each run, so a failure can be repeated.
            if (QByteArray(order) == "shuffled")
                std::shuffle(records.begin(), records.end(), std::mt19937(7));
            SCOPED_TRACE(std::string(folder.name) + ", " + order);
            // Some records are there before the first batch (read from the folder cache).
            QHash<QString, PhotoDetail> details { { QStringLiteral("cached.cr3"), shot_with("EOS R6", "11") } };
            CameraIndex index;
            index.rebuild(details);
            EXPECT_EQ(index.entries(details), cameras_by_walk(details));
            // Batches of two leave a single record at the end of an odd list, where mid returns
            // what is left.
            for (qsizetype at = 0; at < records.size(); at += 2) {
                for (const auto& [name, record] : records.mid(at, 2)) {
                    details[name] = record;
                    // A note carries just the name, so the index has to take the record from the
                    // details passed to entries.
                    index.note(name);
                }
                EXPECT_EQ(index.entries(details), cameras_by_walk(details));
            }
            // Asked again with nothing new noted, the index must repeat its answer.
            EXPECT_EQ(index.entries(details), cameras_by_walk(details));
        }
    }
}

// Records removed, or changed, without a note (deleted photos, a reload) never leave a camera
// that no record has any more.
TEST(CameraIndexTest, RecordsGoneOrChangedBehindItsBackAreFound)
{
    QHash<QString, PhotoDetail> details { { "a.cr3", shot_with("EOS R6", "1") },
                                          { "b.cr3", shot_with("EOS R6", "1") },
                                          { "c.cr3", shot_with("EOS R5", "2") },
                                          { "d.cr3", shot_with("EOS R3") } };
    CameraIndex index;
    index.rebuild(details);
    ASSERT_EQ(index.entries(details).size(), 3u);

    // None of these three changes is followed by a note, so entries has to compare what it
    // remembers with the records it is given.
    details.remove("a.cr3");  // the first name of a camera that other photos still have
    details.remove("c.cr3");  // the only photo of a camera
    details["d.cr3"] = shot_with("EOS R3", "9");  // same model, now told by its serial
    EXPECT_EQ(index.entries(details), cameras_by_walk(details));
    // The written-out list also guards against the walk and the index being wrong in the same way.
    // Serial 1 survives through b.cr3, and EOS R3 sorts before EOS R6.
    EXPECT_EQ(index.entries(details),
              (std::vector<CameraIndex::Entry> { { "serial:9", "EOS R3" }, { "serial:1", "EOS R6" } }));

    details.clear();
    EXPECT_TRUE(index.entries(details).empty());
}
