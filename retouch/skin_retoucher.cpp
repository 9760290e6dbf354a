/*
 * Masks are built on a reduced canvas: a body segmentation of the whole frame is overlaid with the
 * parsed skin of each detected face, then scaled back to frame size. The stages work on a crop
 * around that skin, each taking the previous stage's pixels, and the crop is put back into the
 * frame. The neural stage follows with the same masks, cutting its own crop into tiles and
 * blending the result by a blurred mask. Colour and table come last and touch the whole frame.
 * Coordinates therefore change between frame, canvas, crop and tile, and every helper here expects
 * one particular space. Sessions, the tile pool and the cached table are shared by concurrent
 * calls.
 */
#include "retouch/skin_retoucher.h"

#include "retouch/resampler.h"
#include "retouch/retouch_stages.h"

#include "ai/face_analysis.h"
#include "ai/onnx_sessions.h"
#include "shell/executor.h"
#include "shell/runtime_paths.h"

#include <QDir>
#include <QFileInfo>
#include <QImage>
#include <QStringList>

#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <thread>

namespace tsm {

namespace {

constexpr int SEGMENTER_SIDE = 256;
constexpr int PARSER_SIDE = 512;
constexpr std::array<float, 3> PARSER_MEAN { 0.485f, 0.456f, 0.406f };
constexpr std::array<float, 3> PARSER_DEVIATION { 0.229f, 0.224f, 0.225f };

// Works on the face parser's labels, not the body segmenter's, which has its own numbering in
// body_skin.
bool is_skin_label(int label)
{
    return label == 1 || label == 7 || label == 8 || label == 10 || label == 14;
}

// Disjoint from the skin labels. Together the two sets cover 1 to 18; label 0 and anything above
// 18 belong to neither, so they add no skin and protect nothing.
bool is_guard_label(int label)
{
    switch (label) {
    case 2: case 3: case 4: case 5: case 6: case 9: case 11: case 12: case 13: case 15: case 16: case 17: case 18:
        return true;
    default:
        return false;
    }
}

// The frame (or a region of it) stretched bilinearly to side x side.
RgbFrame stretched(const RgbFrame& frame, const Region& region, int side)
{
    // The region is squeezed to a square whatever its proportions, so a mask made from the result
    // has to be stretched back over the same region to line up.
    const Resampler resampler(frame.width, frame.height, side, side, Filter::Bilinear,
                              Box { double(region.x0), double(region.y0), double(region.x1), double(region.y1) });
    RgbFrame result(side, side);
    resampler.resample_bytes(frame.row(0), 3, 0, side, result.row(0));
    return result;
}

// Per pixel, the index of the highest of `classes` scores; `planar` when the classes come first.
std::vector<std::uint8_t> labels_of(const Tensor& scores, int pixels, int classes, bool planar)
{
    // Checked up front because the loop below indexes the scores without bounds checks.
    if (scores.data.size() < std::size_t(pixels) * std::size_t(classes))
        throw RetouchError(QStringLiteral("модель ретуши вернула %1 значений вместо %2")
                               .arg(scores.data.size()).arg(qint64(pixels) * classes));
    std::vector<std::uint8_t> labels(std::size_t(pixels), 0);
    for (int p = 0; p < pixels; ++p) {
        int best = 0;
        // Starting at minus infinity lets any finite score win, negative ones included. The strict
        // comparison keeps the lower class on a tie, and a NaN score never wins, so a pixel with
        // nothing but NaN gets label 0.
        float best_score = -INFINITY;
        for (int c = 0; c < classes; ++c) {
            // For pixel 5 and class 2: with 262144 pixels the planar index is 2 * 262144 + 5 =
            // 524293, while interleaved with 6 classes it is 5 * 6 + 2 = 32.
            const float score = planar ? scores.data[std::size_t(c) * std::size_t(pixels) + std::size_t(p)]
                                       : scores.data[std::size_t(p) * std::size_t(classes) + std::size_t(c)];
            if (score > best_score) {
                best_score = score;
                best = c;
            }
        }
        labels[std::size_t(p)] = std::uint8_t(best);
    }
    return labels;
}

// The class count of an output holding `pixels` scores per class.
int class_count(const Tensor& scores, int pixels)
{
    // Derived from the output size, so a model with another number of classes still works: 393216
    // values over 65536 pixels give 6. The upper limit of 255 keeps every class index within the
    // byte that labels_of stores.
    const int classes = int(scores.data.size() / std::size_t(pixels));
    if (classes < 1 || classes > 255)
        throw RetouchError(QStringLiteral("модель ретуши вернула %1 значений на %2 точек").arg(scores.data.size()).arg(pixels));
    return classes;
}

// Sets `canvas` to 255 where `part` is set, with the part's top left corner at (x, y).
void draw_union(ByteMap& canvas, const ByteMap& part, int x, int y)
{
    for (Eigen::Index row = 0; row < part.rows(); ++row)
        for (Eigen::Index col = 0; col < part.cols(); ++col) {
            // Cells falling outside the canvas are skipped, since rounding can push a part past
            // the edge. Zero cells leave the canvas alone, so overlapping faces add up instead of
            // erasing each other.
            const Eigen::Index cy = y + row, cx = x + col;
            if (part(row, col) && cy >= 0 && cx >= 0 && cy < canvas.rows() && cx < canvas.cols())
                canvas(cy, cx) = 255;
        }
}

QImage image_of(const RgbFrame& frame)
{
    // The image borrows the frame's pixels without copying, so the frame must outlive it. The row
    // stride is passed explicitly because QImage otherwise assumes rows aligned to 4 bytes, while
    // these are packed.
    return QImage(reinterpret_cast<const uchar*>(frame.pixels.constData()), frame.width, frame.height, frame.width * 3,
                  QImage::Format_RGB888);
}

// Face boxes of the whole frame, strongest first; none when detection fails for any reason.
std::vector<Box> detect_faces(const RgbFrame& frame, const QString& face_models_dir)
{
    // Loading the detector is inside the try as well, so a missing or broken face model degrades
    // to the body mask alone instead of failing the frame.
    try {
        ModelSession& detector = FaceModels::for_folder(face_models_dir).detector();
        const std::string input = detector.get_inputs().front().name;
        // One detection attempt at a given shrink. The same scale goes through input preparation
        // and decoding, and low scores are removed before suppression so that weak boxes take no
        // part in it.
        const auto pass = [&](const QImage& rgb, double shrink) {
            double scale = 1;
            std::map<std::string, Tensor> feeds;
            feeds.emplace(input, detector_input(rgb, shrink, scale));
            std::vector<Detection> found = decode_detections(detector.run({}, feeds), scale, detector.model_path());
            std::erase_if(found, [](const Detection& d) { return d.score < FACE_DETECTION_THRESHOLD; });
            return non_max_suppression(std::move(found));
        };
        std::vector<Box> boxes;
        for (const Detection& d : detect_with_retry(image_of(frame), pass))
            boxes.push_back({ d.left, d.top, d.right, d.bottom });
        return boxes;
    } catch (const std::exception&) {
        return {};
    }
}

// Every result in job order; the first failure is raised only once all jobs have ended, since
// the jobs read the caller's frames.
template <class T>
std::vector<T> results_of(const std::vector<Future<T>>& jobs)
{
    for (const Future<T>& job : jobs)
        job.wait();
    std::vector<T> results;
    for (const Future<T>& job : jobs)
        results.push_back(job.result());
    return results;
}

int logical_processors()
{
    // The standard library may return 0 when the count is unknown; 4 is used then.
    const unsigned count = std::thread::hardware_concurrency();
    return count == 0 ? 4 : int(count);
}

} // namespace

// ---- geometry ----

std::pair<int, int> mask_canvas(int width, int height)
{
    // The share is capped at 1, so small frames are not enlarged by it. A 6000 x 4000 frame gets
    // 1600 / 6000 = 0.267 and a canvas of 1600 x 1067.
    const double share = std::min(1.0, double(MASK_SIDE) / std::max(width, height));
    return { std::max(64, round_even(width * share)), std::max(64, round_even(height * share)) };
}

// Finds the bounds on a copy of the mask reduced to at most 256 cells a side, which makes the
// search cheap on large frames. Box averaging also means that an isolated faint speck does not
// reach level 8 and cannot stretch the region.
std::optional<Region> skin_region(const ByteMap& mask, int margin)
{
    const int W = int(mask.cols());
    const int H = int(mask.rows());
    if (W < 1 || H < 1)
        return std::nullopt;
    const int w = std::min(256, W);
    const int h = std::min(256, H);
    const ByteMap cells = resize_mask(mask, w, h, Filter::Box);
    // The bounds start inverted, so the first cell found sets all four, and cx1 still at -1
    // afterwards means that no cell qualified.
    int cx0 = w, cy0 = h, cx1 = -1, cy1 = -1;
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            if (cells(y, x) >= 8) {
                cx0 = std::min(cx0, x);
                cx1 = std::max(cx1, x);
                cy0 = std::min(cy0, y);
                cy1 = std::max(cy1, y);
            }
    if (cx1 < 0)
        return std::nullopt;
    Region region;
    // Low edges are rounded down and high edges up, using cx1 + 1 so the last cell is covered
    // whole. With W = 1024, w = 256, cells 10 to 20 and margin 48: 40 - 48 is cut to 0, and 84 +
    // 48 gives 132.
    region.x0 = std::max(0, int(std::floor(double(cx0) * W / w)) - margin);
    region.y0 = std::max(0, int(std::floor(double(cy0) * H / h)) - margin);
    region.x1 = std::min(W, int(std::ceil(double(cx1 + 1) * W / w)) + margin);
    region.y1 = std::min(H, int(std::ceil(double(cy1 + 1) * H / h)) + margin);
    return region;
}

int guard_dilation(double softness)
{
    // The result is odd for any softness from 0 up, so the window has a centre pixel and grows the
    // guard equally on both sides. Softness 4.27 gives 2 * 4 + 1 = 9, which is 4 pixels each way.
    return std::max(3, 2 * round_even(softness) + 1);
}

std::pair<int, int> neural_padded_size(int width, int height)
{
    // Integer division rounds up to whole cores: 500 becomes 713 / 214 = 3 cores, or 642, while
    // 428 stays 428.
    const auto up = [](int side) { return (side + NEURAL_CORE - 1) / NEURAL_CORE * NEURAL_CORE; };
    return { up(width), up(height) };
}

int stage_margin(double face_scale)
{
    // Grows with the face so the wide filters see real surroundings. A scale of 300 gives 3 * 126
    // = 378; below a scale of about 38 the floor of 16 takes over and the margin is 48.
    return int(std::ceil(3 * std::max(0.42 * face_scale, 16.0)));
}

namespace {

// Reflection about the edge pixels (a b c b a b c ...); a single pixel repeats.
int reflected(int index, int size)
{
    // Must come first: the period would be 0 and the remainder below would divide by zero.
    if (size == 1)
        return 0;
    // One full swing there and back. For size 4 the period is 6 and indices 0 to 5 map to 0 1 2 3
    // 2 1; index -1 becomes 5 and maps to 1.
    const int period = 2 * (size - 1);
    int i = index % period;
    // In C++ the remainder takes the sign of the dividend, so indices left of or above the crop
    // need lifting into range.
    if (i < 0)
        i += period;
    return i < size ? i : period - i;
}

} // namespace

RgbFrame mirror_extend(const RgbFrame& crop, int left, int top, int right, int bottom)
{
    RgbFrame extended(crop.width + left + right, crop.height + top + bottom);
    for (int y = 0; y < extended.height; ++y) {
        // Subtracting the offset puts the crop's own pixel (0, 0) at (left, top) of the extended
        // frame; the rest is found by reflection.
        const std::uint8_t* source = crop.row(reflected(y - top, crop.height));
        std::uint8_t* target = extended.row(y);
        for (int x = 0; x < extended.width; ++x)
            std::copy_n(source + 3 * reflected(x - left, crop.width), 3, target + 3 * x);
    }
    return extended;
}

// ---- the retoucher ----

struct SkinRetoucher::FacialMasks {
    // Soft face skin at canvas size with the guard already removed. Left empty, like the next two,
    // when no face is detected.
    std::optional<ByteMap> face_skin;
    // Where the face parser's verdict replaces the body segmentation, softened at the edges.
    std::optional<ByteMap> coverage;
    // The same values as face_skin, scaled to 0..1.
    std::optional<FloatMap> face_area;
    // Median width of the parsed faces in frame pixels, not canvas pixels. A value of 0 makes
    // skin_masks estimate a scale from the frame.
    double face_scale = 0;
    // The parsed faces only, in frame coordinates; boxes skipped as too small are not listed.
    std::vector<Box> faces;
};

SkinRetoucher::SkinRetoucher(const QString& models_dir, QString face_models_dir)
    : options_(std::make_shared<SessionSettings>())
    , retoucher_path_(QDir(models_dir).filePath(QString::fromLatin1(RETOUCH_MODEL)))
    , face_models_dir_(face_models_dir.isEmpty() ? QDir(data_path(QStringLiteral("models"))).filePath(MODEL_DIR)
                                                 : std::move(face_models_dir))
    , workers_(std::max(1, logical_processors()))
{
    QStringList missing;
    // All three files are checked before anything is loaded, so one error names every missing
    // file, and an absent neural model shows up here and not at its later first use.
    for (const char* name : { SEGMENTER_MODEL, RETOUCH_MODEL, FACE_PARSER_MODEL })
        if (!QFileInfo(QDir(models_dir).filePath(QString::fromLatin1(name))).isFile())
            missing << QString::fromLatin1(name);
    if (!missing.isEmpty())
        throw RetouchError(QString::fromUtf8(MISSING_MODELS) + missing.join(QStringLiteral(", ")));
    // Parallelism comes from the tile pool and the frames in work, not from the runtime.
    options_->intra_op_threads = 1;
    options_->inter_op_threads = 1;
    // The thread counts are set before options_ is handed to any session. The neural session later
    // receives the same shared object.
    segmenter_ = std::make_unique<ModelSession>(QDir(models_dir).filePath(QString::fromLatin1(SEGMENTER_MODEL)), options_);
    face_parser_ = std::make_unique<ModelSession>(QDir(models_dir).filePath(QString::fromLatin1(FACE_PARSER_MODEL)), options_);
    segmenter_input_ = segmenter_->get_inputs().front().name;
    face_parser_input_ = face_parser_->get_inputs().front().name;
}

SkinRetoucher::~SkinRetoucher()
{
    // Pool jobs use `this` and the sessions, so the pool is shut down while those members still
    // exist. The pointer is null if no work was ever sent to it.
    if (tile_pool_)
        tile_pool_->shutdown(true);
}

bool SkinRetoucher::uses_gpu() const
{
    // The lock protects the neural session pointer, which another thread may be setting; the other
    // two sessions are fixed at construction. Since loading happens under this lock, the call
    // waits while the neural model loads.
    std::lock_guard lock(retoucher_lock_);
    return segmenter_->gpu || face_parser_->gpu || (retoucher_session_ && retoucher_session_->gpu);
}

bool SkinRetoucher::neural_model_loaded() const
{
    std::lock_guard lock(retoucher_lock_);
    return bool(retoucher_session_);
}

ThreadPoolExecutor& SkinRetoucher::tile_pool()
{
    // Guards creation alone. The pool is not replaced afterwards, so the returned reference holds
    // until the destructor runs.
    std::lock_guard lock(tile_lock_);
    if (!tile_pool_)
        tile_pool_ = std::make_unique<ThreadPoolExecutor>(workers_, QStringLiteral("retouch-tile"));
    return *tile_pool_;
}

ModelSession& SkinRetoucher::neural_session()
{
    // Held through the whole load, so threads arriving together wait for one session instead of
    // each loading the model.
    std::lock_guard lock(retoucher_lock_);
    if (!retoucher_session_) {
        // Kept in a local until its input name has been read. If either step throws,
        // retoucher_session_ stays empty and the next call tries again.
        auto session = std::make_shared<ModelSession>(retoucher_path_, options_);
        retoucher_input_ = session->get_inputs().front().name;
        retoucher_session_ = std::move(session);
    }
    return *retoucher_session_;
}

ByteMap SkinRetoucher::body_skin(const RgbFrame& frame, int canvas_width, int canvas_height)
{
    const RgbFrame small = stretched(frame, { 0, 0, frame.width, frame.height }, SEGMENTER_SIDE);
    Tensor input { { 1, SEGMENTER_SIDE, SEGMENTER_SIDE, 3 }, std::vector<float>(small.pixels.size()) };
    // The model takes interleaved channels, so bytes map to values one to one. The cast to an
    // unsigned byte matters where char is signed: 200 would otherwise be read as -56.
    for (qsizetype i = 0; i < small.pixels.size(); ++i)
        input.data[std::size_t(i)] = float(std::uint8_t(small.pixels[i])) / 255.0f;
    std::map<std::string, Tensor> feeds;
    feeds.emplace(segmenter_input_, std::move(input));
    const std::vector<Tensor> outputs = segmenter_->run({ segmenter_->get_outputs().front().name }, feeds);
    constexpr int pixels = SEGMENTER_SIDE * SEGMENTER_SIDE;
    const std::vector<std::uint8_t> labels = labels_of(outputs.front(), pixels, class_count(outputs.front(), pixels), false);
    ByteMap skin(SEGMENTER_SIDE, SEGMENTER_SIDE);
    // The segmenter's labels 2 and 3 are the ones counted as skin.
    for (int p = 0; p < pixels; ++p)
        skin.data()[p] = labels[std::size_t(p)] == 2 || labels[std::size_t(p)] == 3 ? 255 : 0;
    // Close small gaps, then carry it to the canvas softly.
    skin = minimum_filter(maximum_filter(skin, 5), 5);
    // Nearest keeps the mask at 0 or 255, which leaves the softness to the blur below. That blur
    // grows with the canvas: a shorter side of 1067 gives 2.99, and under 500 the floor of 1.4
    // applies.
    const ByteMap on_canvas = resize_mask(skin, canvas_width, canvas_height, Filter::Nearest);
    return to_bytes(blur(to_floats(on_canvas), std::max(1.4, 0.0028 * std::min(canvas_width, canvas_height))));
}

// Returns raw labels for the crop squeezed to PARSER_SIDE square; facial_masks stretches them
// back. It may run on pool threads, and it reads only members that are fixed at construction.
ByteMap SkinRetoucher::parse_face(const RgbFrame& frame, const Region& crop)
{
    const RgbFrame face = stretched(frame, crop, PARSER_SIDE);
    constexpr int pixels = PARSER_SIDE * PARSER_SIDE;
    // This model wants planar input, a full plane per channel, unlike the segmenter.
    Tensor input { { 1, 3, PARSER_SIDE, PARSER_SIDE }, std::vector<float>(std::size_t(pixels) * 3) };
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(face.pixels.constData());
    for (int p = 0; p < pixels; ++p)
        for (int c = 0; c < 3; ++c)
            input.data[std::size_t(c) * pixels + std::size_t(p)]
                = (float(bytes[3 * p + c]) / 255.0f - PARSER_MEAN[std::size_t(c)]) / PARSER_DEVIATION[std::size_t(c)];
    std::map<std::string, Tensor> feeds;
    feeds.emplace(face_parser_input_, std::move(input));
    const std::vector<Tensor> outputs = face_parser_->run({ face_parser_->get_outputs().front().name }, feeds);
    const std::vector<std::uint8_t> labels = labels_of(outputs.front(), pixels, class_count(outputs.front(), pixels), true);
    ByteMap result(PARSER_SIDE, PARSER_SIDE);
    std::copy(labels.begin(), labels.end(), result.data());
    return result;
}

SkinRetoucher::FacialMasks SkinRetoucher::facial_masks(const RgbFrame& frame, int canvas_width, int canvas_height)
{
    FacialMasks result;
    const std::vector<Box> boxes = detect_faces(frame, face_models_dir_);
    if (boxes.empty())
        return result;
    const int W = frame.width;
    const int H = frame.height;
    // Converts frame pixels to canvas pixels with one factor for both axes.
    const double share = std::min(double(canvas_width) / W, double(canvas_height) / H);
    std::vector<Region> crops;
    std::vector<Box> parsed_boxes;
    for (const Box& box : boxes) {
        const double fw = box.right - box.left;
        const double fh = box.bottom - box.top;
        if (fw < SMALLEST_FACE || fh < SMALLEST_FACE)
            continue;
        Region crop;
        // The box is widened to give the parser context, more above than below. A box of x
        // 100..200 and y 100..220 becomes x 80..220 and y 71..242, then is cut to the frame.
        crop.x0 = std::max(0, int(std::floor(box.left - 0.2 * fw)));
        crop.y0 = std::max(0, int(std::floor(box.top - 0.24 * fh)));
        crop.x1 = std::min(W, int(std::ceil(box.right + 0.2 * fw)));
        crop.y1 = std::min(H, int(std::ceil(box.bottom + 0.18 * fh)));
        if (crop.width() <= 0 || crop.height() <= 0)
            continue;
        // crops, parsed_boxes and later labels share one index, so a skipped face must be left out
        // of all of them.
        crops.push_back(crop);
        parsed_boxes.push_back(box);
    }
    std::vector<ByteMap> labels;
    // The pool is used for several faces on the CPU; a single face or a GPU session is parsed on
    // the calling thread. Jobs hold the frame by reference, which works because results_of waits
    // for all of them, and its order matches the crops.
    if (crops.size() >= 2 && !face_parser_->gpu) {
        std::vector<Future<ByteMap>> parses;
        for (const Region& crop : crops)
            parses.push_back(tile_pool().submit([this, &frame, crop] { return parse_face(frame, crop); }));
        labels = results_of(parses);
    } else {
        for (const Region& crop : crops)
            labels.push_back(parse_face(frame, crop));
    }

    ByteMap parsed_skin = ByteMap::Zero(canvas_height, canvas_width);
    ByteMap parsed_guard = ByteMap::Zero(canvas_height, canvas_width);
    ByteMap coverage = ByteMap::Zero(canvas_height, canvas_width);
    std::vector<float> widths;
    for (std::size_t i = 0; i < crops.size(); ++i) {
        const ByteMap skin = labels[i].unaryExpr([](std::uint8_t l) { return std::uint8_t(is_skin_label(l) ? 255 : 0); });
        const ByteMap guard = labels[i].unaryExpr([](std::uint8_t l) { return std::uint8_t(is_guard_label(l) ? 255 : 0); });
        // Both edges are rounded and the size is their difference, so the part ends where its edge
        // falls on the canvas. Edges 80 and 220 at share 0.267 give 21 and 59, a width of 38. The
        // minimum of 1 keeps the resize valid.
        const int px = round_even(crops[i].x0 * share);
        const int py = round_even(crops[i].y0 * share);
        const int sw = std::max(1, round_even(crops[i].x1 * share) - px);
        const int sh = std::max(1, round_even(crops[i].y1 * share) - py);
        draw_union(parsed_skin, resize_mask(skin, sw, sh, Filter::Nearest), px, py);
        draw_union(parsed_guard, resize_mask(guard, sw, sh, Filter::Nearest), px, py);
        // The covered rectangle reaches one cell further right and down than the part, and is
        // clamped because block() must stay inside the canvas.
        const int cx0 = std::clamp(px, 0, canvas_width), cy0 = std::clamp(py, 0, canvas_height);
        const int cx1 = std::clamp(px + sw + 1, 0, canvas_width), cy1 = std::clamp(py + sh + 1, 0, canvas_height);
        if (cx1 > cx0 && cy1 > cy0)
            coverage.block(cy0, cx0, cy1 - cy0, cx1 - cx0).setConstant(255);
        widths.push_back(float(parsed_boxes[i].right - parsed_boxes[i].left));
        result.faces.push_back(parsed_boxes[i]);
    }
    const double softness = std::max(2.0, 0.004 * std::min(canvas_width, canvas_height));
    const FloatMap guarded = blur(to_floats(parsed_skin), softness);
    // The guard is widened before it is blurred, so its soft edge falls mostly outside the
    // protected features instead of weakening the protection within them.
    const FloatMap guard = blur(to_floats(maximum_filter(parsed_guard, guard_dilation(softness))), softness);
    // Skin fades as the guard rises: skin 200 under guard 51 becomes 200 * 0.8 = 160, and under
    // guard 255 it becomes 0.
    const ByteMap face_skin = to_bytes(guarded * (1.0f - guard / 255.0f));
    result.face_skin = face_skin;
    result.coverage = to_bytes(blur(to_floats(coverage), softness));
    result.face_area = to_floats(face_skin) / 255.0f;
    result.face_scale = median_of(widths);
    return result;
}

SkinMasks SkinRetoucher::skin_masks(const RgbFrame& frame)
{
    const int W = frame.width;
    const int H = frame.height;
    const auto [canvas_width, canvas_height] = mask_canvas(W, H);
    ByteMap mask = body_skin(frame, canvas_width, canvas_height);
    FacialMasks facial = facial_masks(frame, canvas_width, canvas_height);
    // A crossfade: full coverage discards the body mask in favour of the parsed face, zero
    // coverage keeps it. Body 200, coverage 102 and face 60 give 200 * 0.6 + 60 = 180. This is how
    // eyes or hair that the segmenter called skin get removed.
    if (facial.face_skin && facial.coverage)
        mask = to_bytes(to_floats(mask) * (1.0f - to_floats(*facial.coverage) / 255.0f) + to_floats(*facial.face_skin));
    SkinMasks masks;
    masks.skin = resize_mask(mask, W, H, Filter::Bilinear);
    if (facial.face_area)
        masks.face_area = resize_map(*facial.face_area, W, H, Filter::Bilinear);
    // Without a usable face width, 0.38 of the shorter side stands in, for example 1520 for a 6000
    // x 4000 frame.
    masks.face_scale = facial.face_scale > 0 ? facial.face_scale : 0.38 * std::min(W, H);
    masks.faces = std::move(facial.faces);
    return masks;
}

RgbFrame SkinRetoucher::neural_tiles(const RgbFrame& crop, const ByteMap& mask)
{
    const auto [padded_width, padded_height] = neural_padded_size(crop.width, crop.height);
    // Every tile needs NEURAL_BORDER pixels of context around its core: 32 + 214 + 32 = 278. A 500
    // x 300 crop is padded to 642 x 428 and extended to 706 x 492, so the last tile, at x = 428,
    // ends exactly at 706.
    const RgbFrame extended = mirror_extend(crop, NEURAL_BORDER, NEURAL_BORDER,
                                            NEURAL_BORDER + padded_width - crop.width, NEURAL_BORDER + padded_height - crop.height);
    // Starts as the untouched padded crop, so tiles that are not run keep their original pixels.
    RgbFrame result = extended.crop(NEURAL_BORDER, NEURAL_BORDER, NEURAL_BORDER + padded_width, NEURAL_BORDER + padded_height);
    std::vector<std::pair<int, int>> jobs;
    for (int y = 0; y < crop.height; y += NEURAL_CORE)
        for (int x = 0; x < crop.width; x += NEURAL_CORE) {
            // The mask has no padding, so the block is cut to the real crop. Any nonzero mask
            // pixel is enough to run the tile.
            const int h = std::min(NEURAL_CORE, crop.height - y);
            const int w = std::min(NEURAL_CORE, crop.width - x);
            if ((mask.block(y, x, h, w) != 0).any())
                jobs.emplace_back(y, x);
        }
    if (jobs.empty())
        return crop;
    ModelSession& session = neural_session();
    // Read after neural_session(), which sets the name under its lock before publishing the
    // session.
    const std::string input_name = retoucher_input_;
    const std::string output_name = session.get_outputs().front().name;
    const auto run_tile = [&session, &extended, input_name, output_name](int y, int x) {
        constexpr int side = NEURAL_TILE;
        Tensor input { { 1, 3, side, side }, std::vector<float>(std::size_t(side) * side * 3) };
        for (int row = 0; row < side; ++row) {
            // Core coordinates serve directly as the tile's corner in the extended frame: the
            // added border shifts everything by 32, so the tile starts 32 pixels before its core.
            const std::uint8_t* source = extended.row(y + row) + 3 * x;
            for (int col = 0; col < side; ++col)
                for (int c = 0; c < 3; ++c)
                    input.data[(std::size_t(c) * side + std::size_t(row)) * side + std::size_t(col)] = float(source[3 * col + c]) / 255.0f;
        }
        std::map<std::string, Tensor> feeds;
        feeds.emplace(input_name, std::move(input));
        std::vector<Tensor> outputs = session.run({ output_name }, feeds);
        constexpr std::size_t core = std::size_t(NEURAL_CORE) * NEURAL_CORE;
        // The output covers the core without its border, 214 * 214 * 3 = 137388 values; fewer
        // would make the copy below read past the end.
        if (outputs.empty() || outputs.front().data.size() < core * 3)
            throw RetouchError(QStringLiteral("модель %1 вернула %2 значений вместо %3")
                                   .arg(QString::fromLatin1(RETOUCH_MODEL)).arg(outputs.empty() ? 0 : outputs.front().data.size()).arg(core * 3));
        // The explicit move avoids copying the buffer, since a member of a local object is not
        // moved automatically on return.
        return std::move(outputs.front().data);
    };
    std::vector<std::vector<float>> cores;
    // GPU tiles run one after another on this thread; CPU tiles are spread over the pool. Either
    // way cores[j] belongs to jobs[j].
    if (session.gpu) {
        for (const auto& [y, x] : jobs)
            cores.push_back(run_tile(y, x));
    } else {
        std::vector<Future<std::vector<float>>> pending;
        for (const auto& [y, x] : jobs)
            pending.push_back(tile_pool().submit(run_tile, y, x));
        cores = results_of(pending);
    }
    constexpr std::size_t core = std::size_t(NEURAL_CORE) * NEURAL_CORE;
    for (std::size_t j = 0; j < jobs.size(); ++j) {
        const auto [y, x] = jobs[j];
        const std::vector<float>& values = cores[j];
        // Whole cores are written even where they pass the crop's edge, because result has the
        // padded size; the final crop cuts off the excess.
        for (int row = 0; row < NEURAL_CORE; ++row) {
            std::uint8_t* target = result.row(y + row) + 3 * x;
            for (int col = 0; col < NEURAL_CORE; ++col)
                for (int c = 0; c < 3; ++c) {
                    const float value = values[std::size_t(c) * core + std::size_t(row) * NEURAL_CORE + std::size_t(col)] * 255.0f;
                    target[3 * col + c] = std::uint8_t(std::clamp(value, 0.0f, 255.0f));
                }
        }
    }
    return result.crop(0, 0, crop.width, crop.height);
}

RgbFrame SkinRetoucher::neural_retouch(const RgbFrame& frame, const ByteMap& skin, double strength)
{
    strength = std::clamp(strength, 0.0, 1.0);
    if (strength == 0.0)
        return frame;
    const std::optional<Region> region = skin_region(skin, NEURAL_MARGIN);
    if (!region)
        return frame;
    const RgbFrame crop = frame.crop(region->x0, region->y0, region->x1, region->y1);
    const ByteMap mask = skin.block(region->y0, region->x0, region->height(), region->width());
    const RgbFrame cleaned = neural_tiles(crop, mask);
    // Strength is folded into the weight: full skin at strength 0.5 gives 0.5, so 100 before and
    // 140 after blend to 120. Where the blur spills into a tile that was not run, both images are
    // equal and nothing changes.
    const FloatMap alpha = blur(to_floats(mask), NEURAL_MASK_BLUR) * float(strength / 255.0);
    RgbFrame blended(crop.width, crop.height);
    for (int y = 0; y < crop.height; ++y) {
        const std::uint8_t* before = crop.row(y);
        const std::uint8_t* after = cleaned.row(y);
        std::uint8_t* target = blended.row(y);
        for (int x = 0; x < crop.width; ++x)
            for (int c = 0; c < 3; ++c) {
                const float value = float(before[3 * x + c]) + (float(after[3 * x + c]) - float(before[3 * x + c])) * alpha(y, x);
                target[3 * x + c] = std::uint8_t(std::clamp(value, 0.0f, 255.0f));
            }
    }
    return frame.with_region(region->x0, region->y0, blended);
}

std::shared_ptr<const CubeLut> SkinRetoucher::lut(const QString& path)
{
    if (path.isEmpty())
        return nullptr;
    struct stat status {};
    if (::stat(QFile::encodeName(path).constData(), &status) != 0)
        return nullptr;
    // Seconds and nanoseconds are joined into one number, so that a table saved again under the
    // same path gets a new key and is parsed afresh.
    const qint64 modified = qint64(status.st_mtim.tv_sec) * 1000000000 + status.st_mtim.tv_nsec;
    const std::pair<QString, qint64> key { path, modified };
    // Held while parsing, so frames of a batch asking for the same table wait for one parse.
    std::lock_guard lock(lut_lock_);
    if (lut_cache_ && lut_cache_->first == key)
        return lut_cache_->second;
    auto table = std::make_shared<const CubeLut>(load_cube_lut(path));
    // Reached only after a successful parse, so a failure leaves the earlier entry in place.
    // Replacing an entry does not disturb callers still using the old table, as they share its
    // ownership.
    lut_cache_ = std::make_pair(key, table);
    return table;
}

RgbFrame SkinRetoucher::finish(const RgbFrame& frame, const RetouchSettings& settings)
{
    RgbFrame result = adjust_colour(frame, settings.brightness, settings.contrast, settings.saturation);
    if (const std::shared_ptr<const CubeLut> table = lut(settings.lut_path))
        result = apply_lut(result, *table, settings.lut_strength);
    return result;
}

RgbFrame SkinRetoucher::retouch_skin(const RgbFrame& frame, const RetouchSettings& settings, const SkinMasks* given)
{
    const double tone = std::clamp(settings.tone_strength, 0.0, 1.0);
    const double matte = std::clamp(settings.matte_strength, 0.0, 1.0);
    const double burn = std::clamp(settings.dodge_burn, 0.0, 1.0);
    const bool neural = settings.neural_retouch && settings.neural_strength > 0;
    // Leaves before the masks are computed, which is the costly part when no stage would use them.
    if (tone == 0 && matte == 0 && burn == 0 && !neural)
        return frame;
    SkinMasks computed;
    if (!given)
        computed = skin_masks(frame);
    const SkinMasks& masks = given ? *given : computed;
    // Counts every nonzero pixel, however faint. Below the limit the neural stage is skipped too.
    if ((masks.skin != 0).count() < LEAST_SKIN_PIXELS)
        return frame;
    RgbFrame result = frame;
    if (tone > 0 || matte > 0 || burn > 0) {
        // One region serves all three stages, sized by the face scale. Given masks must have the
        // frame's size, since they are cut with frame coordinates.
        if (const std::optional<Region> region = skin_region(masks.skin, stage_margin(masks.face_scale))) {
            const Region r = *region;
            RgbFrame part = frame.crop(r.x0, r.y0, r.x1, r.y1);
            const FloatMap weights = to_floats(masks.skin.block(r.y0, r.x0, r.height(), r.width())) / 255.0f;
            if (matte > 0)
                part = matte_skin(part, weights, matte, masks.face_scale);
            if (tone > 0) {
                std::optional<FloatMap> face_weight;
                if (masks.face_area)
                    face_weight = masks.face_area->block(r.y0, r.x0, r.height(), r.width());
                std::vector<Box> faces;
                // Boxes move into the crop's coordinates: a left edge of 500 with the region
                // starting at 380 becomes 120. They are not clipped, so they may reach outside the
                // crop.
                for (const Box& face : masks.faces)
                    faces.push_back({ face.left - r.x0, face.top - r.y0, face.right - r.x0, face.bottom - r.y0 });
                part = even_skin_tone(part, weights, tone, masks.face_scale, face_weight ? &*face_weight : nullptr, faces);
                part = lab_skin_tone_smooth(part, weights, tone, masks.face_scale);
            }
            if (burn > 0)
                part = dodge_burn(part, weights, burn);
            result = frame.with_region(r.x0, r.y0, part);
        }
    }
    // Works on the output of the earlier stages but with the masks of the original frame. A
    // strength of zero or less returns the input unchanged.
    if (settings.neural_retouch)
        result = neural_retouch(result, masks.skin, settings.neural_strength);
    return result;
}

RgbFrame SkinRetoucher::process(const RgbFrame& frame, const RetouchSettings& settings, const SkinMasks* masks)
{
    // The colour steps apply even when the skin stages returned the frame as it was.
    return finish(retouch_skin(frame, settings, masks), settings);
}

} // namespace tsm
