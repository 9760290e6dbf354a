#pragma once

#include <QMetaType>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QVariant>
#include <QVariantList>

#include <Eigen/Core>

#include <atomic>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

// Which photos of the open folder show the person of a reference face.
//
// A FaceSearchIndex holds every usable face of a folder's photo details as unit rows; a search
// scores all of them against the reference (exact, in blocks so memory and cancellation stay
// bounded), keeps the best face per photo, and once a person is found often enough refines the
// match with two quality-weighted sub-centres, so one person in different poses is still found.
//
// Thread contract: an index is immutable once built and may be read from any thread; the search
// runs on the tab's face-search thread; the cancel flag is set by the GUI thread and only read here.
namespace tsm {

inline constexpr double FACE_MATCH_THRESHOLD = 0.45;
inline constexpr int SEARCH_CANDIDATE_BLOCK = 2048;
inline constexpr int SUBCENTER_COUNT = 2;
inline constexpr int SUBCENTER_MIN_CORE = 12;
inline constexpr int SUBCENTER_REFINEMENTS = 3;
inline constexpr int SUBCENTER_FIT_STEPS = 16;
inline constexpr double SUBCENTER_CONVERGENCE = 0.00001;

// A snapshot of a folder's faces taken on the GUI thread: photo names with their "faces" lists, in
// the order the index is built in.
using FaceSnapshot = std::vector<std::pair<QString, QVariantList>>;
using CancelFlag = std::atomic<bool>;

// The weight of a face record: its confidence (1 when absent, clamped to 0.05..1) times a size
// factor of its box (the square root of its area over 0.2, clamped to 0.25..1).
double _face_quality(const QVariantMap& face);

// The values of packed floats (a face record's embedding) or of a list of numbers; nothing for
// anything else, a list holding anything but numbers, or a value that is not finite.
std::optional<std::vector<double>> embedding_numbers(const QVariant& value);

class FaceSearchIndex {
public:
    using Rows = Eigen::Matrix<float, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;

    // Faces without an embedding of `dimension` numbers, with values that are not finite numbers,
    // or of length 0 are left out.
    static std::shared_ptr<const FaceSearchIndex> from_details(const FaceSnapshot& details, int dimension);

    // The photos whose best face reaches the threshold; the empty set when cancelled, or when the
    // reference is empty, of length 0 or of another dimension.
    QSet<QString> matching_names(const std::vector<double>& reference, double threshold = FACE_MATCH_THRESHOLD,
                                 const CancelFlag* cancel = nullptr) const;

    int size() const { return int(embeddings_.rows()); }
    int dimension() const { return dimension_; }
    // The photo name of each row, in build order.
    QStringList names() const;

private:
    using Centres = Eigen::Matrix<float, Eigen::Dynamic, Eigen::Dynamic>;  // D x k, one centre a column
    std::optional<Eigen::VectorXf> score(const Centres& centres, const CancelFlag* cancel) const;
    std::vector<int> best_per_photo(const Eigen::VectorXf& scores, float threshold) const;
    std::optional<Centres> fit_subcenters(const std::vector<int>& matched, const Centres& start,
                                          const CancelFlag* cancel) const;

    int dimension_ = 0;
    QStringList photos_;          // each name once
    std::vector<int> photo_of_;   // row -> index into photos_
    Rows embeddings_;             // N x D, unit rows
    Eigen::VectorXf qualities_;   // N
};

struct FaceSearchResult {
    std::shared_ptr<const FaceSearchIndex> index;
    QSet<QString> names;
};

// The program's one entry: builds the index from the snapshot (none: an empty one) with the
// reference's length as dimension unless an index is given, then matches at FACE_MATCH_THRESHOLD.
FaceSearchResult indexed_face_matches(const std::optional<FaceSnapshot>& details, const std::vector<double>& reference,
                                      std::shared_ptr<const FaceSearchIndex> index,
                                      std::shared_ptr<const CancelFlag> cancel);

} // namespace tsm

Q_DECLARE_METATYPE(tsm::FaceSearchResult)
