/*
 * Drives MarkWriter against a fake tab that keeps its state in memory, with a real FolderCache in
 * a temporary directory behind it. Each test first sets what the tab has selected or shown, then
 * calls the writer, which asks the tab for its targets during that call. Results are read back
 * from several places: the cache rows, the tab's records, its cards, and the queues for sidecars
 * and the service. A null cache pointer plays a folder that is still loading, and the writer then
 * holds its rows until it is told the cache is there.
 */
#include "viewer/mark_writer.h"

#include "imaging/cache.h"

#include <QDir>
#include <QSettings>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <memory>

namespace tsm::test {
namespace {

// A tab reduced to what the writer asks: a selection, series, sidecar pairs, records, cards and
// a real folder cache on disk.
class FakeTab : public MarkWriterHost {
public:
    bool cloud = false;
    // When set, this photo is the target of a mark, whatever the selection holds.
    std::optional<MediaValue> shown;
    QList<MediaValue> selection;
    QHash<QString, QList<MediaValue>> series;      // collapsed leader name -> members
    QHash<QString, QList<MediaValue>> pairs;       // sidecar name -> members
    QHash<QString, PhotoDetail> details;
    QHash<QString, PhotoDetail> cards;
    // Not owned; the fixture keeps the cache alive. Null means not loaded yet.
    FolderCache* cache = nullptr;
    // Names in call order with repeats kept, so tests can count how many sidecar writes were asked
    // for.
    QStringList xmp_queued;
    // One entry per queued mark: the photo's name and the names of the fields that changed.
    QList<QPair<QString, QStringList>> service;
    bool xmp_auto = false;
    int advanced = 0;
    int shows = 0;

    struct Queue : ServiceMarkQueue {
        FakeTab* tab = nullptr;
        void queue_mark(const QString& name, const PhotoDetail&, const QStringList& changes) override
        {
            tab->service.append({ name, changes });
        }
        void queue_annotation(const QString&, const QVariantMap&) override { }
    } queue;
    // While false, service_queue() returns null and the writer has to work without a service.
    bool linked = false;

    bool is_cloud() const override { return cloud; }
    std::optional<MediaValue> full_view_photo() const override { return shown; }
    QList<MediaValue> selected_paths() const override { return selection; }
    QList<MediaValue> collapsed_series_members(const MediaValue& card) const override
    {
        // A photo that leads no collapsed series yields an empty list. The lists the tests insert
        // include the leader itself.
        return series.value(media_name(card));
    }
    QList<MediaValue> sidecar_members(const MediaValue& photo) override
    {
        // The lookup goes by sidecar name, so IMG_1.CR2 and IMG_1.JPG both reach the members
        // stored under IMG_1.xmp.
        return pairs.value(sidecar_name(media_name(photo)));
    }
    void rebuild_xmp_pairs() override { }
    // Hands out the map itself, not a copy: the writer's changes to it are what the tests later
    // read in details.
    QHash<QString, PhotoDetail>& photo_details() override { return details; }
    void set_card_detail(const MediaValue& media, const PhotoDetail& detail) override
    {
        cards.insert(media_name(media), detail);
    }
    FolderCache* ready_cache() override { return cache; }
    ServiceMarkQueue* service_queue() override
    {
        // The back pointer is set on every request, so the queue has its tab before the writer can
        // call queue_mark().
        queue.tab = this;
        return linked ? &queue : nullptr;
    }
    bool xmp_auto_enabled() const override { return xmp_auto; }
    void queue_xmp(const MediaValue& photo) override { xmp_queued.append(media_name(photo)); }
    // The burst hooks report nothing pending and nothing materialized; the tests here use only
    // plain files.
    bool burst_extraction_pending(const BurstFrame&) const override { return false; }
    void replace_burst_pending(const BurstFrame&, const PhotoDetail&) override { }
    void request_burst_materialization(const BurstFrame&, const PhotoDetail&) override { }
    std::optional<QString> materialized_file(const BurstFrame&) const override { return std::nullopt; }
    void remove_materialized_burst(const BurstFrame&, const QString&) override { }
    void show_written_marks(const QList<MediaValue>&) override { ++shows; }
    void advance_after_mark() override { ++advanced; }
};

MediaValue photo(const QString& name)
{
    // The folder is made up and differs from the cache's own. Records, cards and rows are matched
    // by file name alone.
    return MediaValue(QStringLiteral("/photos/") + name);
}

QList<MediaValue> photos(const QStringList& names)
{
    QList<MediaValue> list;
    for (const QString& name : names)
        list.append(photo(name));
    return list;
}

class MarkWriterTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(root.isValid());
        settings = std::make_unique<QSettings>(root.filePath(QStringLiteral("settings.ini")), QSettings::IniFormat);
        QSet<QString> names;
        // f.jpg is listed but never selected, so its missing row can show that a mark reached only
        // its targets.
        for (const char* name : { "a.jpg", "b.jpg", "c.jpg", "d.jpg", "e.jpg", "f.jpg", "g.jpg", "IMG_1.CR2", "IMG_1.JPG" })
            names.insert(QString::fromLatin1(name));
        cache = std::make_unique<FolderCache>(root.filePath(QStringLiteral("photos")), names, true,
            root.filePath(QStringLiteral("cache")));
        tab.cache = cache.get();
        writer = std::make_unique<MarkWriter>(tab, *settings);
    }

    // The stored rows as (rating or -1, label, comment).
    std::tuple<int, QString, QString> row(const QString& name)
    {
        const PhotoDetail detail = cache->load_photo_details(false).value(name);
        // A stored row has a label even when that is empty text, so a missing key means no row was
        // written. That gives -2, distinct from -1 for a row whose rating is null.
        if (!detail.contains(QStringLiteral("color_label")))
            return { -2, {}, {} };
        const QVariant rating = detail.value(QStringLiteral("rating"));
        return { rating.isNull() ? -1 : rating.toInt(), detail.value(QStringLiteral("color_label")).toString(),
            detail.value(QStringLiteral("comment")).toString() };
    }

    // Members are destroyed in reverse order: the writer goes first, before the tab and settings
    // it was built with, and the temporary directory goes last, after the cache inside it.
    QTemporaryDir root;
    std::unique_ptr<QSettings> settings;
    std::unique_ptr<FolderCache> cache;
    FakeTab tab;
    std::unique_ptr<MarkWriter> writer;
};

TEST_F(MarkWriterTest, RatingUnfoldsCollapsedSeriesAndLandsOnEveryMember)
{
    tab.selection = photos({ "a.jpg", "b.jpg", "g.jpg" });
    // b.jpg stands for four photos here, so three selected cards become six targets: a, b, c, d, e
    // and g.
    tab.series.insert(QStringLiteral("b.jpg"), photos({ "b.jpg", "c.jpg", "d.jpg", "e.jpg" }));
    writer->set_selected_rating(4);
    for (const char* name : { "a.jpg", "b.jpg", "c.jpg", "d.jpg", "e.jpg", "g.jpg" }) {
        EXPECT_EQ(std::get<0>(row(QString::fromLatin1(name))), 4) << name;
        EXPECT_EQ(tab.cards.value(QString::fromLatin1(name)).value(QStringLiteral("rating")).toInt(), 4) << name;
    }
    EXPECT_EQ(std::get<0>(row(QStringLiteral("f.jpg"))), -2);
}

TEST_F(MarkWriterTest, CommentStaysOnTheLeaderWhileAColourReachesTheSeries)
{
    tab.selection = photos({ "b.jpg" });
    tab.series.insert(QStringLiteral("b.jpg"), photos({ "b.jpg", "c.jpg" }));
    // The comment is trimmed to "keeper" and the series is not unfolded, so c.jpg gets no row. The
    // colour below does unfold it, and must leave the leader's stored comment alone.
    writer->save_comment(QStringLiteral("  keeper  "));
    EXPECT_EQ(std::get<2>(row(QStringLiteral("b.jpg"))), QStringLiteral("keeper"));
    EXPECT_EQ(std::get<0>(row(QStringLiteral("c.jpg"))), -2);
    writer->set_selected_color(QStringLiteral("green"));
    EXPECT_EQ(std::get<1>(row(QStringLiteral("c.jpg"))), QStringLiteral("green"));
    EXPECT_EQ(std::get<2>(row(QStringLiteral("b.jpg"))), QStringLiteral("keeper"));
}

TEST_F(MarkWriterTest, FullViewMarksOnlyItsPhotoAndDoesNotAdvanceOverASelection)
{
    writer->set_auto_advance(true);
    tab.shown = photo(QStringLiteral("c.jpg"));
    // The mark goes to the shown c.jpg, yet two selected photos hold back the automatic advance.
    // With the selection cut to one photo below, the same kind of mark advances once.
    tab.selection = photos({ "a.jpg", "b.jpg" });
    writer->set_selected_rating(2);
    EXPECT_EQ(std::get<0>(row(QStringLiteral("c.jpg"))), 2);
    EXPECT_EQ(std::get<0>(row(QStringLiteral("a.jpg"))), -2);
    EXPECT_EQ(tab.advanced, 0);
    tab.selection = photos({ "a.jpg" });
    writer->set_selected_rating(3);
    EXPECT_EQ(tab.advanced, 1);
}

TEST_F(MarkWriterTest, ClearingTheRatingStoresNullNeverZero)
{
    tab.selection = photos({ "a.jpg" });
    writer->set_selected_rating(5);
    // A null variant clears the rating. The row stays and reads as -1, which tells a cleared
    // rating apart both from 0 and from a photo without a row.
    writer->set_selected_rating(QVariant());
    EXPECT_EQ(std::get<0>(row(QStringLiteral("a.jpg"))), -1);
    EXPECT_TRUE(tab.details.value(QStringLiteral("a.jpg")).value(QStringLiteral("rating")).isNull());
}

TEST_F(MarkWriterTest, RawJpegPairGetsTwoRowsTwoServiceEntriesAndOneSidecarWrite)
{
    tab.linked = true;
    tab.xmp_auto = true;
    // Only the JPEG is selected, but the pair brings in the RAW. Two marks on two files make four
    // rows' worth of service entries, the rating's first, while the shared sidecar is queued once
    // per mark, under the pair's first member.
    tab.pairs.insert(QStringLiteral("IMG_1.xmp"), photos({ "IMG_1.CR2", "IMG_1.JPG" }));
    tab.selection = photos({ "IMG_1.JPG" });
    writer->set_selected_rating(4);
    writer->set_selected_color(QStringLiteral("blue"));
    for (const char* name : { "IMG_1.CR2", "IMG_1.JPG" }) {
        EXPECT_EQ(std::get<0>(row(QString::fromLatin1(name))), 4);
        EXPECT_EQ(std::get<1>(row(QString::fromLatin1(name))), QStringLiteral("blue"));
    }
    EXPECT_EQ(tab.xmp_queued, QStringList({ "IMG_1.CR2", "IMG_1.CR2" }));
    ASSERT_EQ(tab.service.size(), 4);
    EXPECT_EQ(tab.service.at(0).second, QStringList { "rating" });
    EXPECT_EQ(tab.service.at(3).second, QStringList { "color_label" });
}

TEST_F(MarkWriterTest, WritingTheSameRatingAgainStampsAndStoresAgain)
{
    tab.xmp_auto = true;
    tab.selection = photos({ "a.jpg" });
    writer->set_selected_rating(3);
    const qint64 first = tab.details.value(QStringLiteral("a.jpg")).value(QLatin1String(MARK_EDIT_STAMP)).toLongLong();
    writer->set_selected_rating(3);
    // The stamp must grow strictly, even when the value is unchanged and the second call follows
    // at once; an equal stamp would fail here.
    EXPECT_GT(tab.details.value(QStringLiteral("a.jpg")).value(QLatin1String(MARK_EDIT_STAMP)).toLongLong(), first);
    EXPECT_EQ(tab.xmp_queued.size(), 2);
}

TEST_F(MarkWriterTest, QuickMarkTogglesOnTheFirstTargetAlone)
{
    struct Case {
        QuickMark quick;
        PhotoDetail first;
        QVariant expected_rating;
        QString expected_color;
    };
    // The first photo's value decides for both, and the check reads the second, which starts at
    // rating 1 and red. If the first already has 5, the second is cleared although it had 1; if
    // the first has 3 or nothing, the second becomes 5. Only the field of the mark's own kind is
    // compared.
    const QList<Case> cases {
        { { "rating", 5 }, { { "rating", 5 } }, QVariant(), QString() },
        { { "rating", 5 }, { { "rating", 3 } }, 5, QString() },
        { { "rating", 5 }, {}, 5, QString() },
        { { "color_label", "red" }, { { "color_label", "red" } }, QVariant(), QString() },
        { { "color_label", "red" }, { { "color_label", "blue" } }, QVariant(), QStringLiteral("red") },
    };
    for (const Case& c : cases) {
        // Fresh records for each case, since the previous one changed them and the toggle is
        // decided from these values.
        tab.details.clear();
        tab.details.insert(QStringLiteral("a.jpg"), c.first);
        tab.details.insert(QStringLiteral("b.jpg"), { { "rating", 1 }, { "color_label", "red" } });
        tab.selection = photos({ "a.jpg", "b.jpg" });
        writer->configure_quick_mark(c.quick.kind, c.quick.value);
        writer->apply_quick_mark();
        const QString field = c.quick.kind;
        const PhotoDetail second = tab.details.value(QStringLiteral("b.jpg"));
        if (field == QLatin1String("rating"))
            EXPECT_EQ(second.value(field), c.expected_rating) << c.first.value(field).toString().toStdString();
        else
            EXPECT_EQ(second.value(field).toString(), c.expected_color);
    }
    // Configuring also saves to the settings, so the last case's mark can be read back.
    EXPECT_EQ(read_quick_mark(*settings), (QuickMark { "color_label", "red" }));
}

TEST_F(MarkWriterTest, MarkIndicatorClearsRatingAndLabelInOneWrite)
{
    tab.linked = true;
    tab.shown = photo(QStringLiteral("a.jpg"));
    // A label alone is enough for the indicator to count as set. Toggling clears both fields and
    // queues one entry naming both, instead of one entry per field.
    tab.details.insert(QStringLiteral("a.jpg"), { { "color_label", "purple" } });
    writer->toggle_mark_indicator();
    EXPECT_EQ(row(QStringLiteral("a.jpg")), std::make_tuple(-1, QString(), QString()));
    ASSERT_EQ(tab.service.size(), 1);
    EXPECT_EQ(tab.service.first().second, QStringList({ "color_label", "rating" }));
}

TEST_F(MarkWriterTest, CloudTabWritesNothing)
{
    tab.cloud = true;
    tab.selection = photos({ "a.jpg" });
    writer->set_selected_rating(4);
    // The cache is ready in this test, so it is the cloud flag alone that keeps records, cards and
    // rows untouched.
    EXPECT_TRUE(tab.details.isEmpty());
    EXPECT_TRUE(tab.cards.isEmpty());
    EXPECT_EQ(std::get<0>(row(QStringLiteral("a.jpg"))), -2);
}

TEST_F(MarkWriterTest, RapidChangesEndWithTheSecondValueInCacheAndRecord)
{
    tab.selection = photos({ "a.jpg" });
    writer->set_selected_rating(2);
    writer->set_selected_rating(5);
    EXPECT_EQ(std::get<0>(row(QStringLiteral("a.jpg"))), 5);
    EXPECT_EQ(tab.cards.value(QStringLiteral("a.jpg")).value(QStringLiteral("rating")).toInt(), 5);
}

// The folder-cache load replaces the tab's records: a mark made while it was loading must end in
// the cache and on the card, not be thrown away by the load.
TEST_F(MarkWriterTest, MarksMadeBeforeTheCacheLoadedAreStoredAndWinOverTheLoadedRows)
{
    cache->store_photo_selection(QStringLiteral("a.jpg"), 1, QStringLiteral("red"), QStringLiteral("old"));
    cache->store_photo_selection(QStringLiteral("b.jpg"), 2, QString(), QString());
    // From here the writer sees no cache. Both ratings are made in that state, and the later one,
    // 4, has to survive.
    tab.cache = nullptr;
    tab.selection = photos({ "a.jpg" });
    writer->set_selected_rating(2);
    writer->set_selected_rating(4);
    EXPECT_TRUE(writer->has_pending_rows());

    tab.details = cache->load_photo_details(false);  // what the tab's load does
    tab.cache = cache.get();
    // Called only once the loaded records and the cache are in place. The pending rating 4
    // replaces the loaded 1, while "red" and "old", which the pending marks did not touch, stay;
    // b.jpg keeps its 2.
    writer->cache_loaded();
    EXPECT_FALSE(writer->has_pending_rows());
    EXPECT_EQ(row(QStringLiteral("a.jpg")), std::make_tuple(4, QStringLiteral("red"), QStringLiteral("old")));
    EXPECT_EQ(tab.details.value(QStringLiteral("a.jpg")).value(QStringLiteral("rating")).toInt(), 4);
    EXPECT_EQ(std::get<0>(row(QStringLiteral("b.jpg"))), 2);
}

TEST_F(MarkWriterTest, ColourLabelOfAnyValueIsStoredAsText)
{
    PhotoDetail detail;
    // Incoming values are normalized: a null label becomes empty text and a rating of 0 becomes
    // null. A record holding just these two counts as unmarked.
    apply_mark_changes(detail, { { "color_label", QVariant() }, { "rating", 0 } });
    EXPECT_EQ(detail.value(QStringLiteral("color_label")), QVariant(QString()));
    EXPECT_TRUE(detail.value(QStringLiteral("rating")).isNull());
    EXPECT_FALSE(has_mark(detail));
}

} // namespace
} // namespace tsm::test
