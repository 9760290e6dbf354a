/*
 * Tests the list logic behind the full view without a single widget. build_full_navigation turns
 * candidates, similarities, burst rolls and the set of expanded entries into a snapshot, and the
 * other navigation functions answer questions from that snapshot alone. The remaining tests cover
 * plain calculations: which slice of a long list the strip holds, how large to decode, what to
 * preload and which pending decodes to drop. Expected values are whole lists, so order matters as
 * much as content.
 */
#include "viewer/full_decode_policy.h"
#include "viewer/full_navigation.h"

#include <QHash>
#include <gtest/gtest.h>

namespace tsm {
namespace {

QList<MediaValue> names(std::initializer_list<const char*> list)
{
    QList<MediaValue> values;
    for (const char* name : list)
        values.append(QString::fromLatin1(name));
    return values;
}

// Numbers are padded to four digits, so index 7 becomes /p/0007.jpg.
QList<MediaValue> numbered(int count)
{
    QList<MediaValue> values;
    for (int index = 0; index < count; ++index)
        values.append(QStringLiteral("/p/%1.jpg").arg(index, 4, 10, QLatin1Char('0')));
    return values;
}

// Similarities between named photos; unnamed pairs are not alike.
struct Similar {
    // A key joins two names with a bar, such as "A|B", and one entry serves both directions.
    QHash<QString, double> pairs;
    double operator()(const MediaValue& a, const MediaValue& b) const
    {
        // std::get throws for a value that holds something other than a QString, so this callable
        // suits lists of plain names but not burst frames.
        const QString left = std::get<QString>(a);
        const QString right = std::get<QString>(b);
        return pairs.value(left + QLatin1Char('|') + right, pairs.value(right + QLatin1Char('|') + left, 0.0));
    }
};

TEST(FullNavigation, SimilarityIsTestedAgainstTheGroupsLastMember)
{
    NavigationInputs inputs;
    inputs.candidates = names({ "A", "B", "C", "D" });
    inputs.series_mode = true;
    // A and C are only 0.5 alike, yet C joins because it is compared with B, at 0.93. A comparison
    // with the leader A would split the group. D has no entry, scores 0.0 and starts its own
    // series.
    inputs.similarity = Similar { { { "A|B", 0.95 }, { "B|C", 0.93 }, { "A|C", 0.5 } } };
    const NavigationSnapshot snapshot = build_full_navigation(inputs, 7);
    EXPECT_EQ(snapshot.generation, 7);
    EXPECT_EQ(snapshot.paths, names({ "A", "D" }));
    EXPECT_EQ(full_series_for(snapshot, QStringLiteral("C")), names({ "A", "B", "C" }));
    EXPECT_EQ(full_series_for(snapshot, QStringLiteral("D")), names({ "D" }));
    // From a member of the collapsed series, Right goes on after the leader.
    EXPECT_EQ(full_move_target(snapshot, QStringLiteral("B"), 1), std::optional<MediaValue>(QStringLiteral("D")));
    // B is folded into A, which stands first in the list, so there is nothing before it.
    EXPECT_EQ(full_move_target(snapshot, QStringLiteral("B"), -1), std::nullopt);
}

TEST(FullNavigation, AnExpandedSeriesStandsWithAllItsMembers)
{
    NavigationInputs inputs;
    inputs.candidates = names({ "A", "B", "C" });
    inputs.series_mode = true;
    inputs.similarity = Similar { { { "A|B", 0.99 } } };
    const std::unordered_set<MediaValue> expanded { QStringLiteral("A") };
    // The inputs hold a pointer, so the set has to outlive the call to build_full_navigation.
    inputs.expanded = &expanded;
    const NavigationSnapshot snapshot = build_full_navigation(inputs, 1);
    EXPECT_EQ(snapshot.paths, names({ "A", "B", "C" }));
    // Inside an expanded series the context is the series itself, not the whole list: B has
    // position 1 of A and B, and C is left out.
    const auto [list, position] = full_navigation_context(snapshot, QStringLiteral("B"));
    EXPECT_EQ(list, names({ "A", "B" }));
    EXPECT_EQ(position, 1);
}

TEST(FullNavigation, BurstRollsFoldUnlessExpandedWithSeriesModeOnOrOff)
{
    const QString roll = QStringLiteral("/p/IMG_0042.CR3");
    const QList<BurstFrame> frames { BurstFrame(roll, 0, 3), BurstFrame(roll, 1, 3), BurstFrame(roll, 2, 3) };
    const QHash<QString, QList<BurstFrame>> rolls { { roll, frames } };
    // Only the middle frame counts as materialized, so the card checks below can tell a per-frame
    // answer from one given to the whole roll.
    const std::unordered_set<BurstFrame> materialized { frames[1] };
    // Runs the four combinations of the two switches, because folding a roll must depend on its
    // expansion and not on series mode.
    for (const bool series_mode : { false, true }) {
        for (const bool open : { false, true }) {
            SCOPED_TRACE(testing::Message() << "series mode " << series_mode << ", expanded " << open);
            NavigationInputs inputs;
            inputs.candidates = { QStringLiteral("/p/a.jpg"), roll, QStringLiteral("/p/b.jpg") };
            inputs.series_mode = series_mode;
            inputs.burst_frames = &rolls;
            std::unordered_set<MediaValue> expanded;
            if (open)
                expanded.insert(roll);
            inputs.expanded = &expanded;
            inputs.materialized = [&](const BurstFrame& frame) { return materialized.contains(frame); };
            const NavigationSnapshot snapshot = build_full_navigation(inputs, 1);
            QList<MediaValue> expected { QStringLiteral("/p/a.jpg"), roll };
            // An expanded roll keeps its own entry and its frames follow directly after it, ahead
            // of the next photo.
            if (open)
                expected += { frames[0], frames[1], frames[2] };
            expected.append(QStringLiteral("/p/b.jpg"));
            EXPECT_EQ(snapshot.paths, expected);
            // The series is the roll plus its three frames, and a frame finds it even while the
            // roll is folded and the frame is missing from the paths.
            EXPECT_EQ(full_series_for(snapshot, frames[2]).size(), 4);
            if (open) {
                EXPECT_TRUE(snapshot.cards.at(frames[1]).value("materialized").toBool());
                EXPECT_FALSE(snapshot.cards.at(frames[0]).value("materialized").toBool());
            }
            // Photos around the roll are series of one only with series mode on.
            EXPECT_EQ(snapshot.series.contains(QStringLiteral("/p/a.jpg")), series_mode);
        }
    }
}

TEST(FullNavigation, MovesNeverWrap)
{
    NavigationInputs inputs;
    inputs.candidates = names({ "A", "B", "C" });
    const NavigationSnapshot snapshot = build_full_navigation(inputs, 1);
    EXPECT_EQ(full_move_target(snapshot, QStringLiteral("C"), 1), std::nullopt);
    EXPECT_EQ(full_move_target(snapshot, QStringLiteral("A"), -1), std::nullopt);
    EXPECT_EQ(full_move_target(snapshot, QStringLiteral("A"), 1), std::optional<MediaValue>(QStringLiteral("B")));
    // A path that is not in the snapshot has no neighbours, so the answer is empty instead of a
    // jump to some default entry.
    EXPECT_EQ(full_move_target(snapshot, QStringLiteral("gone"), 1), std::nullopt);
}

TEST(FullNavigation, StripWindowOfEntry170Of500AndItsGrowth)
{
    // Windows are pages of 160 entries with an exclusive end. Entry 170 lies in page 1, which is
    // 160 to 320; entry 490 lies in page 3, which the list's end cuts from 640 to 500.
    EXPECT_EQ(strip_page_window(170, 500), StripWindow(160, 320));
    EXPECT_EQ(strip_page_window(400, 500), StripWindow(320, 480));
    EXPECT_EQ(strip_page_window(490, 500), StripWindow(480, 500));

    // Starting from the window 160 to 320, a distance of 12 between a visible end and the window's
    // bound triggers growth and 13 does not: 172 - 160 is 12, 173 - 160 is 13, and likewise 320 -
    // 308 and 320 - 307. An empty range 0 to 0 means no growth on that side.
    const struct {
        int first, last;
        StripWindow prepend, append, window;
    } cases[] = {
        { 172, 200, { 0, 160 }, { 0, 0 }, { 0, 320 } },
        { 173, 307, { 0, 0 }, { 0, 0 }, { 160, 320 } },
        { 280, 308, { 0, 0 }, { 320, 480 }, { 160, 480 } },
    };
    for (const auto& c : cases) {
        const StripExtension plan = plan_strip_extension({ 160, 320 }, c.first, c.last, 500);
        EXPECT_EQ(plan.prepend, c.prepend) << c.first << ".." << c.last;
        EXPECT_EQ(plan.append, c.append) << c.first << ".." << c.last;
        EXPECT_EQ(plan.window, c.window) << c.first << ".." << c.last;
    }
    // The list's ends stop the growth.
    EXPECT_EQ(plan_strip_extension({ 0, 160 }, 0, 150, 160).window, StripWindow(0, 160));
}

TEST(FullDecodePolicy, FitSizeFollowsTheThumbnailsAspectInStepsOf64)
{
    // The thumbnail supplies the aspect ratio: 256 by 171 fits 1920 by 1080 at about 1617 pixels
    // wide, rounded up to 26 * 64 = 1664. The portrait one is 1080 high, giving 17 * 64 = 1088.
    // Without a thumbnail the screen's longer side counts, times the pixel ratio. The tiny screen
    // shows the lower limit of 256.
    const struct {
        QSize screen;
        double ratio;
        QSize thumb;
        int fit;
    } cases[] = {
        { { 1920, 1080 }, 1.0, { 256, 171 }, 1664 },
        { { 1920, 1080 }, 1.0, { 171, 256 }, 1088 },
        { { 1920, 1080 }, 2.0, { 256, 171 }, 3264 },
        { { 1920, 1080 }, 1.0, {}, 1920 },
        { { 1920, 1080 }, 2.0, {}, 3840 },
        { { 100, 80 }, 1.0, { 256, 171 }, 256 },
    };
    for (const auto& c : cases)
        EXPECT_EQ(full_fit_size(ScreenGeometry { c.screen, c.ratio }, c.thumb), c.fit) << c.thumb.width() << "x"
                                                                                     << c.thumb.height();
    // An unknown screen gives a fixed size, whatever the thumbnail.
    EXPECT_EQ(full_fit_size(std::nullopt, QSize(256, 171)), 2560);
}

TEST(FullDecodePolicy, PreloadInterleavesStartingWithTheDirectionOfTravel)
{
    const QList<MediaValue> list = numbered(30);
    const QList<MediaValue> forward = preload_order(list, 15, 1);
    // There are 29 other photos, but the order stops at 20, so preloading stays bounded in long
    // lists.
    ASSERT_EQ(forward.size(), 20);
    EXPECT_EQ(forward.mid(0, 4), (QList<MediaValue> { list[16], list[14], list[17], list[13] }));
    const QList<MediaValue> backward = preload_order(list, 15, -1);
    EXPECT_EQ(backward.mid(0, 2), (QList<MediaValue> { list[14], list[16] }));
    // Near an end only one side remains.
    EXPECT_EQ(preload_order(list, 0, -1).mid(0, 2), (QList<MediaValue> { list[1], list[2] }));
    // An index of -1, a photo outside the list, preloads nothing.
    EXPECT_TRUE(preload_order(list, -1, 1).isEmpty());
}

TEST(FullDecodePolicy, OutdatedDecodesAreFarTooSmallOrForegroundOfAnotherPhoto)
{
    const QList<MediaValue> list = numbered(40);
    const MediaValue current = list[20];
    const std::unordered_set<MediaValue> keep = preload_keep_set(current, list, 20);
    // The current photo and 20 neighbours; entry 20 of 40 has enough photos on both sides to fill
    // the set.
    EXPECT_EQ(keep.size(), 21u);
    // The last but one entry is an original of a photo far out of reach. It is missing from the
    // expected result, so originals are spared just like thumbnails.
    const std::vector<DecodeKey> pending {
        { list[21], 1664 },      // neighbour at its size: kept
        { list[5], 1664 },       // out of reach
        { current, 1088 },       // too small now that 1664 is needed
        { list[19], 1664 },      // foreground decode of another photo
        { list[5], THUMB_SIZE }, // thumbnails are never cancelled here
        { list[2], ORIGINAL_SIZE },
        { list[22], 1024 },      // smaller than the neighbour's own fit size
    };
    // This decode is in reach and has the right size. Being in the foreground set for a photo that
    // is no longer current is what makes it outdated.
    const std::unordered_set<DecodeKey> foreground { { list[19], 1664 } };
    const std::vector<DecodeKey> outdated
        = outdated_full_keys(pending, foreground, current, 1664, keep, [](const MediaValue&) { return 1664; });
    // Compared as a vector, so the result must also keep the order of the pending keys.
    const std::vector<DecodeKey> expected { { list[5], 1664 }, { current, 1088 }, { list[19], 1664 }, { list[22], 1024 } };
    EXPECT_EQ(outdated, expected);
}

} // namespace
} // namespace tsm
