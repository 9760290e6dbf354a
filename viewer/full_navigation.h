#pragma once

#include "imaging/canon_burst.h"
#include "shell/constants.h"

#include <QHash>
#include <QList>
#include <QVariantMap>

#include <functional>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <utility>

// What Right and Left walk through in the full view, and which page of it the photo strip holds:
// similarity series and burst rolls fold to their leader unless expanded, the list is built once
// per view generation, and the strip holds pages of 160 entries that grow near their edges.
//
// Thread contract: plain functions over plain values; any thread.
namespace tsm {

inline constexpr int FULL_STRIP_EXTEND_MARGIN = 12;
inline constexpr int FULL_STRIP_PREVIEW_RADIUS = 12;
inline constexpr int FULL_STRIP_THUMB_RADIUS = 4;
inline constexpr double FULL_SERIES_SIMILARITY = 0.92;
// Opens closer together than this count as rapid navigation.
inline constexpr double RAPID_NAVIGATION_SECONDS = 0.14;

struct NavigationInputs {
    // The view's files in view order (folders and vanished files left out).
    QList<MediaValue> candidates;
    bool series_mode = false;
    // Roll path -> its frames in frame order (rolls with frames only).
    const QHash<QString, QList<BurstFrame>>* burst_frames = nullptr;
    const std::unordered_set<MediaValue>* expanded = nullptr;
    // The grid's series cards and whether a frame has an extracted file.
    const std::unordered_map<MediaValue, QVariantMap>* series_cards = nullptr;
    std::function<bool(const BurstFrame&)> materialized;
    std::function<double(const MediaValue&, const MediaValue&)> similarity;
};

struct NavigationSnapshot {
    int generation = -1;
    QList<MediaValue> paths;
    std::unordered_map<MediaValue, int> indices;
    std::unordered_map<MediaValue, QList<MediaValue>> series;
    std::unordered_map<MediaValue, QVariantMap> cards;
};

NavigationSnapshot build_full_navigation(const NavigationInputs& inputs, int generation);

// The members of the value's series, or the value alone.
QList<MediaValue> full_series_for(const NavigationSnapshot& snapshot, const MediaValue& media);

// The list neighbour work runs on: the series with its position when it has more than one member,
// else the navigation list with the position (-1 when absent).
std::pair<QList<MediaValue>, int> full_navigation_context(const NavigationSnapshot& snapshot,
                                                          const MediaValue& media);

// The value the photo strip marks for a shown value: itself when listed, else its series leader.
MediaValue strip_current_for(const NavigationSnapshot& snapshot, const MediaValue& media);

// The target of a step from the value: none at either end (no wrap) or when it is unknown.
std::optional<MediaValue> full_move_target(const NavigationSnapshot& snapshot, const MediaValue& media,
                                           int direction);

// Half-open range of list positions.
using StripWindow = std::pair<int, int>;

// The page of FULL_STRIP_PAGE_SIZE entries that holds the position.
StripWindow strip_page_window(int position, int count);

// How the window grows for the cards in view (list positions of the first and last visible card):
// the ranges to prepend and append (empty when none) and the resulting window.
struct StripExtension {
    StripWindow prepend { 0, 0 };
    StripWindow append { 0, 0 };
    StripWindow window;
};
StripExtension plan_strip_extension(const StripWindow& window, int first_visible, int last_visible, int count);

} // namespace tsm
