/*
 * Turns an ordered candidate list into a navigation snapshot and answers lookups on it. One pass
 * groups candidates into burst rolls and, in series mode, runs of similar neighbours; a collapsed
 * group adds only its first member to the paths, an expanded one all of them. A second pass over
 * the finished paths records positions and card data, so it must follow the grouping. The
 * remaining functions only read the snapshot or do plain arithmetic on strip windows.
 */
#include "viewer/full_navigation.h"

#include <algorithm>

namespace tsm {

namespace {

class NavigationBuilder {
public:
    NavigationBuilder(const NavigationInputs& inputs, NavigationSnapshot& out)
        : in_(inputs)
        , out_(out)
    {
    }

    void run()
    {
        for (const MediaValue& media : in_.candidates) {
            if (const QList<BurstFrame>* frames = roll_frames(media)) {
                // The pending run is flushed first so that its paths stay ahead of the roll's, and
                // so that no run continues across a roll.
                close_group();
                add_roll(media, *frames);
            } else if (!in_.series_mode) {
                out_.paths.append(media);
            } else {
                // Only the last member is compared, so a run can drift: A and C may share a group
                // through B even if they are unlike each other.
                if (!group_.isEmpty() && similarity(group_.last(), media) < FULL_SERIES_SIMILARITY)
                    close_group();
                group_.append(media);
            }
        }
        close_group();
    }

private:
    // Null for burst frames, unknown paths and empty frame lists, which are then handled as
    // ordinary media. The pointer refers into the input map.
    const QList<BurstFrame>* roll_frames(const MediaValue& media) const
    {
        const auto* path = std::get_if<QString>(&media);
        if (!path || !in_.burst_frames)
            return nullptr;
        const auto found = in_.burst_frames->constFind(*path);
        return found == in_.burst_frames->constEnd() || found->isEmpty() ? nullptr : &*found;
    }

    bool expanded(const MediaValue& media) const { return in_.expanded && in_.expanded->contains(media); }

    double similarity(const MediaValue& left, const MediaValue& right) const
    {
        return in_.similarity ? in_.similarity(left, right) : -1.0;
    }

    void add_roll(const MediaValue& roll, const QList<BurstFrame>& frames)
    {
        QList<MediaValue> members { roll };
        for (const BurstFrame& frame : frames)
            members.append(frame);
        // Members hidden by a collapsed roll get an entry too, so the whole roll can be found from
        // any of them.
        for (const MediaValue& member : members)
            out_.series[member] = members;
        if (expanded(roll))
            out_.paths.append(members);
        else
            out_.paths.append(roll);
    }

    void close_group()
    {
        if (group_.isEmpty())
            return;
        for (const MediaValue& member : group_)
            out_.series[member] = group_;
        if (expanded(group_.first()))
            out_.paths.append(group_);
        else
            out_.paths.append(group_.first());
        group_.clear();
    }

    const NavigationInputs& in_;
    NavigationSnapshot& out_;
    // The open run of similar media, filled only in series mode; the last one is still pending
    // when the loop ends.
    QList<MediaValue> group_;
};

} // namespace

NavigationSnapshot build_full_navigation(const NavigationInputs& inputs, int generation)
{
    NavigationSnapshot snapshot;
    snapshot.generation = generation;
    NavigationBuilder(inputs, snapshot).run();
    for (int index = 0; index < snapshot.paths.size(); ++index) {
        const MediaValue& media = snapshot.paths[index];
        // If a medium occurs twice, emplace keeps its first position.
        snapshot.indices.emplace(media, index);
        QVariantMap card;
        if (inputs.series_cards)
            if (const auto found = inputs.series_cards->find(media); found != inputs.series_cards->end())
                card = found->second;
        if (const auto* frame = std::get_if<BurstFrame>(&media))
            card.insert(QStringLiteral("materialized"), inputs.materialized && inputs.materialized(*frame));
        snapshot.cards.emplace(media, card);
    }
    return snapshot;
}

QList<MediaValue> full_series_for(const NavigationSnapshot& snapshot, const MediaValue& media)
{
    const auto found = snapshot.series.find(media);
    return found == snapshot.series.end() ? QList<MediaValue> { media } : found->second;
}

// Inside a series of two or more, stepping covers that series; otherwise it covers all paths, with
// -1 for a medium not among them.
std::pair<QList<MediaValue>, int> full_navigation_context(const NavigationSnapshot& snapshot, const MediaValue& media)
{
    const QList<MediaValue> series = full_series_for(snapshot, media);
    if (series.size() > 1)
        return { series, int(series.indexOf(media)) };
    const auto found = snapshot.indices.find(media);
    return { snapshot.paths, found == snapshot.indices.end() ? -1 : found->second };
}

MediaValue strip_current_for(const NavigationSnapshot& snapshot, const MediaValue& media)
{
    if (snapshot.indices.contains(media))
        return media;
    // A member hidden by a collapsed series is represented by the first one, which stands in the
    // paths.
    return full_series_for(snapshot, media).first();
}

// With paths A, B, E and C hidden behind B, +1 from C gives E and -1 gives A. There is no
// wrap-around at the ends.
std::optional<MediaValue> full_move_target(const NavigationSnapshot& snapshot, const MediaValue& media, int direction)
{
    const MediaValue reference = strip_current_for(snapshot, media);
    const auto found = snapshot.indices.find(reference);
    if (found == snapshot.indices.end())
        return std::nullopt;
    const int target = found->second + direction;
    if (target < 0 || target >= snapshot.paths.size())
        return std::nullopt;
    return snapshot.paths[target];
}

StripWindow strip_page_window(int position, int count)
{
    // Integer division rounds down to a page start: were the page size 50, position 120 of 130
    // would give 100 up to but excluding 130.
    const int start = std::max(0, position) / FULL_STRIP_PAGE_SIZE * FULL_STRIP_PAGE_SIZE;
    return { start, std::min(count, start + FULL_STRIP_PAGE_SIZE) };
}

// Both ends may grow in one call, each by at most a page. Ranges exclude their end, and both tests
// use the window as passed in.
StripExtension plan_strip_extension(const StripWindow& window, int first_visible, int last_visible, int count)
{
    StripExtension plan;
    plan.window = window;
    if (last_visible >= window.second - FULL_STRIP_EXTEND_MARGIN && window.second < count) {
        plan.append = { window.second, std::min(count, window.second + FULL_STRIP_PAGE_SIZE) };
        plan.window.second = plan.append.second;
    }
    if (first_visible <= window.first + FULL_STRIP_EXTEND_MARGIN && window.first > 0) {
        plan.prepend = { std::max(0, window.first - FULL_STRIP_PAGE_SIZE), window.first };
        plan.window.first = plan.prepend.first;
    }
    return plan;
}

} // namespace tsm
