/*
 * Turns a folder's face records into a matrix of unit rows and finds the photos whose best row is
 * close enough to a reference vector. indexed_face_matches builds or reuses an index and calls
 * matching_names, which scores the rows, reduces them to one per photo and, with enough photos,
 * alternates fit_subcenters with fresh scoring. embeddings_, photo_of_ and qualities_ share one
 * row numbering, so a reordering of one must be applied to the others. A set cancel flag ends a
 * search with an empty set, the same answer as no match.
 */
#include "ai/face_search.h"
#include "imaging/face_records.h"
#include "shell/json_lines.h"

#include <QHash>
#include <QVariantMap>

#include <algorithm>
#include <cmath>
#include <limits>
#include <thread>

namespace tsm {

namespace {

// Unit rows in single precision: a dot product of two of them that is exactly the threshold in
// decimal may come out a few units of the last place below it.
constexpr float SCORE_ROUNDING = 1e-6f;

// A null flag means the search cannot be cancelled. Relaxed order is enough because the flag
// guards no other data; a set flag just has to be noticed at some later check.
bool cancelled(const CancelFlag* cancel)
{
    return cancel && cancel->load(std::memory_order_relaxed);
}

} // namespace

std::optional<std::vector<double>> embedding_numbers(const QVariant& value)
{
    if (value.metaType() == QMetaType::fromType<FaceEmbedding>()) {
        const auto& floats = *static_cast<const FaceEmbedding*>(value.constData());
        for (const float f : floats)
            if (!std::isfinite(f))
                return std::nullopt;
        return std::vector<double>(floats.cbegin(), floats.cend());
    }
    if (value.typeId() != QMetaType::QVariantList)
        return std::nullopt;
    const QVariantList list = value.toList();
    std::vector<double> numbers;
    numbers.reserve(size_t(list.size()));
    for (const QVariant& item : list) {
        const auto n = json_number(item);
        if (!n)
            return std::nullopt;
        numbers.push_back(*n);
    }
    return numbers;
}

double _face_quality(const QVariantMap& face)
{
    double confidence = 1.0;
    if (const auto value = json_number(face.value(QStringLiteral("confidence"))))
        confidence = *value;
    confidence = std::clamp(confidence, 0.05, 1.0);
    const QVariantMap box = face_box_map(face.value(QStringLiteral("bbox")));
    if (box.isEmpty())
        return confidence;
    // A missing side counts as 0 and a side that is not a number gives nothing; both lead to area
    // 0, so the caller falls back to the confidence alone.
    const auto side = [&](const char* key) -> std::optional<double> {
        const QVariant v = box.value(QLatin1String(key));
        if (!v.isValid())
            return 0.0;
        const auto n = json_number(v);
        if (!n)
            return std::nullopt;
        return std::max(0.0, *n);
    };
    const auto width = side("width");
    const auto height = side("height");
    const double area = width && height ? *width * *height : 0.0;
    if (area <= 0.0)
        return confidence;
    // With confidence 0.8, a 0.1 x 0.1 box gives 0.1 / 0.2 = 0.5 and so 0.4. From 0.2 x 0.2
    // upwards size costs nothing, and below 0.05 x 0.05 the factor stays at 0.25.
    return confidence * std::clamp(std::sqrt(area) / 0.2, 0.25, 1.0);
}

std::shared_ptr<const FaceSearchIndex> FaceSearchIndex::from_details(const FaceSnapshot& details, int dimension)
{
    auto index = std::make_shared<FaceSearchIndex>();
    index->dimension_ = std::max(0, dimension);
    const int d = index->dimension_;

    // The faces with an embedding of the right length, in build order.
    struct Candidate {
        QVariantMap face;
        QVariant embedding;  // packed floats, or a list of values
        int photo = 0;
        bool usable = false;
        float quality = 0;
    };
    std::vector<Candidate> candidates;
    QHash<QString, int> photo_numbers;
    QStringList photos;
    for (const auto& [name, faces] : details) {
        for (const QVariant& face_value : faces) {
            if (face_value.typeId() != QMetaType::QVariantMap)
                continue;
            QVariantMap face = face_value.toMap();
            QVariant embedding = face.value(QStringLiteral("embedding"));
            qsizetype length = -1;
            if (embedding.metaType() == QMetaType::fromType<FaceEmbedding>())
                length = static_cast<const FaceEmbedding*>(embedding.constData())->size();
            else if (embedding.typeId() == QMetaType::QVariantList)
                length = static_cast<const QVariantList*>(embedding.constData())->size();
            // Beyond filtering, this check is what keeps the unchecked reads of d values in
            // convert within bounds. Dimension 0 takes no faces at all.
            if (length != d || d == 0)
                continue;
            // A photo gets its number at its first face of the right length, and a name that comes
            // again reuses it. If its faces later prove unusable, the photo stays in photos_
            // without a row, which best_per_photo allows for.
            auto photo = photo_numbers.constFind(name);
            if (photo == photo_numbers.cend()) {
                photo = photo_numbers.insert(name, int(photos.size()));
                photos.append(name);
            }
            candidates.push_back({ std::move(face), std::move(embedding), *photo, false, 0.0f });
        }
    }

    // Converted in place (a folder of 100 000 faces is 200 MB of floats), on two threads: reading
    // the values out of the records costs far more than scoring them later.
    Rows rows(Eigen::Index(candidates.size()), d);
    // Touches just the rows and candidates from `from` up to `to`, so two calls on disjoint ranges
    // can run side by side without a lock.
    const auto convert = [&](size_t from, size_t to) {
        for (size_t k = from; k < to; ++k) {
            Candidate& candidate = candidates[k];
            bool usable = true;
            double length = 0.0;
            const bool packed = candidate.embedding.metaType() == QMetaType::fromType<FaceEmbedding>();
            const float* floats = packed ? static_cast<const FaceEmbedding*>(candidate.embedding.constData())->constData()
                                         : nullptr;
            const QVariantList* values = packed ? nullptr : static_cast<const QVariantList*>(candidate.embedding.constData());
            for (int i = 0; i < d && usable; ++i) {
                std::optional<double> value;
                if (packed)
                    value = double(floats[i]);
                else
                    value = json_number(values->at(i));
                const float f = value ? float(*value) : 0.0f;
                // Tested after narrowing, since a finite double such as 1e300 does not fit a
                // float. The loop then stops and leaves the row half filled, which is harmless as
                // unusable rows are dropped below.
                usable = value && std::isfinite(f);
                rows(Eigen::Index(k), i) = f;
                // Summed in double: a float of 1e30 is finite, but its square would overflow
                // single precision.
                length += double(f) * double(f);
            }
            length = std::sqrt(length);
            candidate.usable = usable && std::isfinite(length) && length > 0.0;
            if (!candidate.usable)
                continue;
            rows.row(Eigen::Index(k)) /= float(length);
            candidate.quality = float(_face_quality(candidate.face));
        }
    };
    const size_t half = candidates.size() / 2;
    // Below 4096 candidates one thread does everything: 4095 / 2 = 2047 is under the block size of
    // 2048, while 4096 gives 2048 and starts the helper.
    if (half < size_t(SEARCH_CANDIDATE_BLOCK)) {
        convert(0, candidates.size());
    } else {
        std::thread helper(convert, half, candidates.size());
        convert(0, half);
        // The join must come before the compaction below, which reads what the helper wrote.
        helper.join();
    }

    // Unusable rows leave the matrix; the others keep their order.
    std::vector<float> qualities;
    qualities.reserve(candidates.size());
    Eigen::Index n = 0;
    for (size_t k = 0; k < candidates.size(); ++k) {
        if (!candidates[k].usable)
            continue;
        // n is never greater than k, so a row is copied up into a place that has already been
        // dealt with. With row 1 unusable, row 2 moves to 1 and row 3 to 2.
        if (Eigen::Index(k) != n)
            rows.row(n) = rows.row(Eigen::Index(k));
        qualities.push_back(candidates[k].quality);
        index->photo_of_.push_back(candidates[k].photo);
        ++n;
    }
    index->photos_ = photos;
    rows.conservativeResize(n, d);
    index->embeddings_ = std::move(rows);
    // The map only views the local vector; assigning it to qualities_ makes the copy that outlives
    // this function.
    index->qualities_ = Eigen::Map<const Eigen::VectorXf>(qualities.data(), Eigen::Index(qualities.size()));
    return index;
}

QStringList FaceSearchIndex::names() const
{
    QStringList names;
    names.reserve(qsizetype(photo_of_.size()));
    for (const int photo : photo_of_)
        names.append(photos_.at(photo));
    return names;
}

// Rows and centres are unit vectors, so a product is the cosine of their angle, and a row's score
// is its highest cosine over the centres. Gives nothing when cancelled, even if part of the rows
// had been scored.
std::optional<Eigen::VectorXf> FaceSearchIndex::score(const Centres& centres, const CancelFlag* cancel) const
{
    const Eigen::Index total = embeddings_.rows();
    Eigen::VectorXf scores = Eigen::VectorXf::Constant(total, -1.0f);
    const auto run = [&](Eigen::Index from, Eigen::Index to, bool& stopped) {
        for (Eigen::Index start = from; start < to; start += SEARCH_CANDIDATE_BLOCK) {
            // Checked once per block, so a cancelled search finishes at most the block in hand on
            // each thread.
            if (cancelled(cancel)) {
                stopped = true;
                return;
            }
            const Eigen::Index count = std::min<Eigen::Index>(SEARCH_CANDIDATE_BLOCK, to - start);
            const Eigen::MatrixXf products = embeddings_.middleRows(start, count) * centres;
            scores.segment(start, count) = products.rowwise().maxCoeff();
        }
    };
    // Two threads at most, each over whole blocks of its half, so a search never starves the
    // decoders and the interface.
    const Eigen::Index half = (total / 2 / SEARCH_CANDIDATE_BLOCK) * SEARCH_CANDIDATE_BLOCK;
    bool first_stopped = false;
    bool second_stopped = false;
    // half is rounded down to whole blocks: 10000 rows give 5000 / 2048 = 2 blocks, so 4096 rows
    // here and 5904 in the helper. Under 4096 rows it is 0 and no thread is started.
    if (half == 0) {
        run(0, total, first_stopped);
    } else {
        // The two ranges write separate segments of scores, and each thread has its own stop flag,
        // read after the join.
        std::thread helper(run, half, total, std::ref(second_stopped));
        run(0, half, first_stopped);
        helper.join();
    }
    if (first_stopped || second_stopped)
        return std::nullopt;
    return scores;
}

std::vector<int> FaceSearchIndex::best_per_photo(const Eigen::VectorXf& scores, float threshold) const
{
    const float floor = threshold - SCORE_ROUNDING;
    std::vector<int> best(size_t(photos_.size()), -1);
    for (Eigen::Index row = 0; row < scores.size(); ++row) {
        // Written as a negated comparison so that a NaN score is skipped too.
        if (!(scores[row] >= floor))
            continue;
        int& kept = best[size_t(photo_of_[size_t(row)])];
        // On equal scores the earlier row stays, which keeps the result independent of anything
        // but build order.
        if (kept < 0 || scores[row] > scores[kept])
            kept = int(row);
    }
    std::vector<int> rows;
    for (const int row : best)
        if (row >= 0)
            rows.push_back(row);
    // best is in photo order, which can differ from row order when a name occurs twice in the
    // snapshot: photo A with best row 5 and photo B with row 2 give 5, 2 before the sort.
    std::sort(rows.begin(), rows.end());
    return rows;
}

// Spherical k-means with quality weights: each step assigns the matched rows to the nearer centre,
// then moves each centre to the normalised weighted sum of its rows. `start` must have two unit
// columns.
std::optional<FaceSearchIndex::Centres> FaceSearchIndex::fit_subcenters(const std::vector<int>& matched,
                                                                        const Centres& start,
                                                                        const CancelFlag* cancel) const
{
    Centres centres = start;
    const Eigen::Index d = centres.rows();
    for (int step = 0; step < SUBCENTER_FIT_STEPS; ++step) {
        if (cancelled(cancel))
            return std::nullopt;
        Centres sums = Centres::Zero(d, SUBCENTER_COUNT);
        std::vector<int> assigned(SUBCENTER_COUNT, 0);
        for (const int row : matched) {
            const Eigen::RowVectorXf dots = embeddings_.row(row) * centres;
            const int nearest = dots[1] > dots[0] ? 1 : 0;
            sums.col(nearest) += qualities_[row] * embeddings_.row(row).transpose();
            ++assigned[size_t(nearest)];
        }
        // Starting from the old centres lets a centre keep its place when no row chose it or its
        // rows cancel out to length 0, where dividing would give NaN.
        Centres next = centres;
        for (int c = 0; c < SUBCENTER_COUNT; ++c) {
            const float length = sums.col(c).norm();
            if (assigned[size_t(c)] > 0 && length > 0.0f && std::isfinite(length))
                next.col(c) = sums.col(c) / length;
        }
        // The largest change of any single component decides, so fitting ends only when both
        // centres have settled.
        const float change = (next - centres).cwiseAbs().maxCoeff();
        centres = next;
        if (change < float(SUBCENTER_CONVERGENCE))
            break;
    }
    return centres;
}

QSet<QString> FaceSearchIndex::matching_names(const std::vector<double>& reference, double threshold,
                                              const CancelFlag* cancel) const
{
    if (reference.empty() || int(reference.size()) != dimension_)
        return {};
    Eigen::VectorXf unit(Eigen::Index(reference.size()));
    for (size_t i = 0; i < reference.size(); ++i)
        unit[Eigen::Index(i)] = float(reference[i]);
    const float length = unit.norm();
    // The negated comparison also rejects a NaN length, and the second test a reference whose norm
    // overflowed.
    if (!(length > 0.0f) || !std::isfinite(length))
        return {};
    unit /= length;
    const float floor = float(threshold);

    const std::optional<Eigen::VectorXf> core_scores = score(unit, cancel);
    if (!core_scores)
        return {};
    std::vector<int> match = best_per_photo(*core_scores, floor);

    // match holds one row per photo, so this counts photos and not faces: twelve faces in one
    // group picture do not start the refinement.
    if (int(match.size()) >= SUBCENTER_MIN_CORE) {
        Centres centres(unit.size(), SUBCENTER_COUNT);
        centres.col(0) = unit;
        // The most different good face of the core match seeds the second centre.
        int seed = match.front();
        float seed_value = -std::numeric_limits<float>::infinity();
        for (const int row : match) {
            // Distance from the reference, weighted by 0.5 to 1 for quality. A face scoring 0.5
            // with quality 0.2 gets 0.5 x 0.6 = 0.30 and loses to one scoring 0.6 with quality 1,
            // which gets 0.40.
            const float value = (1.0f - (*core_scores)[row]) * (0.5f + 0.5f * qualities_[row]);
            if (value > seed_value) {
                seed_value = value;
                seed = row;
            }
        }
        centres.col(1) = embeddings_.row(seed).transpose();
        std::optional<std::vector<int>> previous;
        for (int pass = 0; pass < SUBCENTER_REFINEMENTS; ++pass) {
            if (cancelled(cancel))
                return {};
            const auto fitted = fit_subcenters(match, centres, cancel);
            if (!fitted)
                return {};
            centres = *fitted;
            const auto scores = score(centres, cancel);
            if (!scores)
                return {};
            // Scored over the whole index again, so photos can join the match and photos of the
            // core match can drop out.
            match = best_per_photo(*scores, floor);
            // previous is empty in the first pass, so at the earliest the second pass can end the
            // loop.
            if (previous && *previous == match)
                break;
            previous = match;
        }
    }

    QSet<QString> names;
    names.reserve(qsizetype(match.size()));
    for (const int row : match)
        names.insert(photos_.at(photo_of_[size_t(row)]));
    return names;
}

FaceSearchResult indexed_face_matches(const std::optional<FaceSnapshot>& details, const std::vector<double>& reference,
                                      std::shared_ptr<const FaceSearchIndex> index,
                                      std::shared_ptr<const CancelFlag> cancel)
{
    // A given index is used as it is and details is then ignored, so the caller must pass one
    // built from the current faces. Building does not look at the cancel flag.
    if (!index)
        index = FaceSearchIndex::from_details(details ? *details : FaceSnapshot {}, int(reference.size()));
    QSet<QString> names = index->matching_names(reference, FACE_MATCH_THRESHOLD, cancel.get());
    // The index is returned even after a cancelled search, so the caller can pass it to the next
    // one.
    return { std::move(index), std::move(names) };
}

} // namespace tsm
