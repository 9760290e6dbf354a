/*
 * Finds the faces in a picture and gives each a box, five landmarks, an embedding and, where
 * possible, an eye-openness score. recognize leads the way: the detector runs on a scaled copy,
 * its raw outputs are decoded and thinned out, each face is warped onto a template for the
 * recogniser, and a square crop goes to the landmark model. The pixel helpers expect RGB888
 * images, so recognize converts first. Detector and recogniser errors reach the caller, while
 * landmark errors only leave the score out. Models load on first use and are shared per folder
 * through FaceModels.
 */
#include "ai/face_analysis.h"

#include "shell/runtime_paths.h"

#include <QDir>
#include <QHash>

#include <Eigen/Geometry>

#include <algorithm>
#include <cmath>

namespace tsm {

namespace {

// Bilinear sample of one channel at (x, y) in pixel coordinates (centres on integers). Positions
// outside take `outside` (black for the warp) or the nearest edge pixel (resize).
struct Sampler {
    const QImage& image;
    bool clamp;

    double at(int x, int y, int channel) const
    {
        if (clamp) {
            x = std::clamp(x, 0, image.width() - 1);
            y = std::clamp(y, 0, image.height() - 1);
        } else if (x < 0 || y < 0 || x >= image.width() || y >= image.height()) {
            return 0.0;
        }
        // Three bytes per pixel, so the image must be RGB888. The row is fetched by its number
        // because QImage may pad rows, which rules out one running index over the whole picture.
        return image.constScanLine(y)[3 * x + channel];
    }
    double sample(double x, double y, int channel) const
    {
        // floor, not a cast, for positions left of or above the picture: x = -0.3 gives pixel -1
        // with weight 0.3 and pixel 0 with weight 0.7. A cast would start at pixel 0 with a
        // negative fraction.
        const double fx = std::floor(x), fy = std::floor(y);
        const int x0 = int(fx), y0 = int(fy);
        const double ax = x - fx, ay = y - fy;
        const double top = at(x0, y0, channel) * (1 - ax) + at(x0 + 1, y0, channel) * ax;
        const double bottom = at(x0, y0 + 1, channel) * (1 - ax) + at(x0 + 1, y0 + 1, channel) * ax;
        return top * (1 - ay) + bottom * ay;
    }
};

// Rounds and then limits the value before the cast, which would otherwise wrap 256 to 0.
uchar to_byte(double value)
{
    return uchar(std::clamp(std::lround(value), 0L, 255L));
}

// QImage leaves new pixels uninitialised. The fill matters to detector_input and landmark_crop,
// which write only part of the image and rely on the rest being black.
QImage rgb_image(int width, int height)
{
    QImage image(width, height, QImage::Format_RGB888);
    image.fill(Qt::black);
    return image;
}

Tensor face_embedding_input(const QImage& rgb, const Detection& detection)
{
    return planar_tensor(warp_face(rgb, alignment_transform(detection.landmarks)), 127.5, 127.5);
}

// detector_input sets scale as it builds the tensor, and decode_detections needs that same value
// to bring the boxes back to picture coordinates, so the two must stay in this order.
std::vector<Detection> detector_pass(ModelSession& detector, const QImage& rgb, double shrink)
{
    double scale = 1.0;
    std::map<std::string, Tensor> feeds;
    feeds.emplace(detector.get_inputs().front().name, detector_input(rgb, shrink, scale));
    return non_max_suppression(decode_detections(detector.run({}, feeds), scale, detector.model_path()));
}

// Any failure gives an empty score instead of an exception, so one bad crop does not cost the
// photo the faces already recognised.
std::optional<double> eyes_of(ModelSession& landmarks, const QImage& rgb, const Detection& detection)
{
    try {
        std::map<std::string, Tensor> feeds;
        feeds.emplace(landmarks.get_inputs().front().name, planar_tensor(landmark_crop(rgb, detection), 0.0, 1.0));
        const std::vector<Tensor> outputs = landmarks.run({}, feeds);
        if (outputs.empty())
            return std::nullopt;
        return eyes_open_score(landmark_points(outputs.front()));
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

} // namespace

QImage resize_bilinear(const QImage& rgb, int width, int height)
{
    QImage out = rgb_image(width, height);
    const Sampler sampler { rgb, true };
    const double sx = double(rgb.width()) / width, sy = double(rgb.height()) / height;
    for (int y = 0; y < height; ++y) {
        uchar* row = out.scanLine(y);
        // Aligns pixel centres rather than corners. Shrinking 4 rows to 2 reads rows 0.5 and 2.5,
        // evenly spread; without the half-pixel shifts it would read 0 and 2 and move the picture.
        // Only the neighbouring pixels are mixed, so a strong reduction skips some.
        const double source_y = (y + 0.5) * sy - 0.5;
        for (int x = 0; x < width; ++x) {
            const double source_x = (x + 0.5) * sx - 0.5;
            for (int c = 0; c < 3; ++c)
                row[3 * x + c] = to_byte(sampler.sample(source_x, source_y, c));
        }
    }
    return out;
}

// Turns interleaved RGB into separate red, green and blue planes with a batch size of one. At
// width 4 and height 2, channel 1 of pixel (2, 1) lands at (1 * 2 + 1) * 4 + 2 = 14. A mean and
// divisor of 127.5 map 0..255 to -1..1; 0 and 1 leave the values as they are.
Tensor planar_tensor(const QImage& rgb, double mean, double divisor)
{
    const int w = rgb.width(), h = rgb.height();
    Tensor tensor { { 1, 3, h, w }, std::vector<float>(size_t(3) * w * h) };
    for (int y = 0; y < h; ++y) {
        const uchar* row = rgb.constScanLine(y);
        for (int x = 0; x < w; ++x)
            for (int c = 0; c < 3; ++c)
                tensor.data[(size_t(c) * h + y) * w + x] = float((row[3 * x + c] - mean) / divisor);
    }
    return tensor;
}

Tensor detector_input(const QImage& rgb, double shrink, double& scale)
{
    // The tighter side decides, which keeps the proportions. A picture twice DETECTOR_SIZE wide
    // and exactly as tall has the ratios 0.5 and 1, so with a shrink of 1 the scale is 0.5 and the
    // lower half of the canvas stays black.
    scale = std::min(double(DETECTOR_SIZE) / rgb.width(), double(DETECTOR_SIZE) / rgb.height()) * shrink;
    // At least one pixel, since the short side of a very narrow picture could round down to zero.
    const int w = std::min(DETECTOR_SIZE, std::max(1, int(std::floor(rgb.width() * scale))));
    const int h = std::min(DETECTOR_SIZE, std::max(1, int(std::floor(rgb.height() * scale))));
    QImage canvas = rgb_image(DETECTOR_SIZE, DETECTOR_SIZE);
    const QImage resized = resize_bilinear(rgb, w, h);
    // Placed in the top left corner, so decode_detections can undo the mapping by dividing by
    // scale, with no offset to subtract.
    for (int y = 0; y < h; ++y)
        std::copy_n(resized.constScanLine(y), 3 * w, canvas.scanLine(y));
    return planar_tensor(canvas, 127.5, 128.0);
}

// Expects the outputs grouped by kind: scores, then boxes, then landmarks, with one tensor per
// stride in each group. The sizes are checked before any indexing, so a model with another layout
// raises ModelError instead of being read out of bounds.
std::vector<Detection> decode_detections(const std::vector<Tensor>& outputs, double scale, const QString& model_path)
{
    if (outputs.size() < 9)
        throw ModelError(QStringLiteral("Модель %1 даёт %2 выходов вместо 9").arg(model_path).arg(outputs.size()));
    std::vector<Detection> found;
    for (size_t i = 0; i < DETECTOR_STRIDES.size(); ++i) {
        const int stride = DETECTOR_STRIDES[i];
        const int cells = DETECTOR_SIZE / stride;
        const size_t anchors = size_t(2) * cells * cells;
        const std::vector<float>& scores = outputs[i].data;
        const std::vector<float>& boxes = outputs[i + 3].data;
        const std::vector<float>& points = outputs[i + 6].data;
        if (scores.size() != anchors || boxes.size() != 4 * anchors || points.size() != 10 * anchors)
            throw ModelError(QStringLiteral("Модель %1: выходы шага %2 не на %3 якорей").arg(model_path).arg(stride).arg(anchors));
        for (size_t a = 0; a < anchors; ++a) {
            // Written as a negation so that a NaN score is skipped too; it would upset the sorting
            // in non_max_suppression.
            if (!(scores[a] >= DETECTOR_SCORE_THRESHOLD))
                continue;
            // Two anchors share each cell. On a grid 10 cells wide, anchor 25 is cell 12, column 2
            // and row 1, so at stride 8 its centre is (16, 8).
            const size_t cell = a / 2;
            const double cx = double(cell % cells) * stride, cy = double(cell / cells) * stride;
            const float* d = &boxes[4 * a];
            const float* k = &points[10 * a];
            Detection detection;
            // The model gives distances from the centre to the four edges in units of the stride.
            // They become canvas pixels first and picture pixels after the division. The box is
            // not clipped and may reach past the picture.
            detection.left = (cx - d[0] * stride) / scale;
            detection.top = (cy - d[1] * stride) / scale;
            detection.right = (cx + d[2] * stride) / scale;
            detection.bottom = (cy + d[3] * stride) / scale;
            for (int j = 0; j < 5; ++j)
                detection.landmarks[j] = QPointF((cx + k[2 * j] * stride) / scale, (cy + k[2 * j + 1] * stride) / scale);
            detection.score = scores[a];
            found.push_back(detection);
        }
    }
    return found;
}

// Intersection over union with both edge pixels counted, hence the + 1. Boxes spanning 0..9 and
// 5..14 across and both 0..9 down have areas of 100 and share 5 * 10 = 50, which gives 50 / 150,
// about 0.33.
double box_overlap(const Detection& a, const Detection& b)
{
    const double area_a = (a.right - a.left + 1) * (a.bottom - a.top + 1);
    const double area_b = (b.right - b.left + 1) * (b.bottom - b.top + 1);
    const double w = std::max(0.0, std::min(a.right, b.right) - std::max(a.left, b.left) + 1);
    const double h = std::max(0.0, std::min(a.bottom, b.bottom) - std::max(a.top, b.top) + 1);
    const double intersection = w * h;
    return intersection / (area_a + area_b - intersection);
}

std::vector<Detection> non_max_suppression(std::vector<Detection> candidates, double threshold)
{
    // Best score first, so a kept box can only remove weaker or equal ones. The stable sort leaves
    // equal scores in the detector's order, which keeps the result repeatable.
    std::stable_sort(candidates.begin(), candidates.end(),
                     [](const Detection& a, const Detection& b) { return a.score > b.score; });
    std::vector<Detection> kept;
    std::vector<bool> dropped(candidates.size(), false);
    for (size_t i = 0; i < candidates.size(); ++i) {
        // A dropped box removes no others: if A drops B, a box C that overlaps only B is still
        // kept.
        if (dropped[i])
            continue;
        kept.push_back(candidates[i]);
        for (size_t j = i + 1; j < candidates.size(); ++j)
            if (!dropped[j] && box_overlap(candidates[i], candidates[j]) > threshold)
                dropped[j] = true;
    }
    return kept;
}

// The second pass, at the extra scale, runs only when the first finds nothing. Their results are
// never mixed, so no face can come back twice from two scales.
std::vector<Detection> detect_with_retry(const QImage& rgb, const DetectorPass& pass)
{
    std::vector<Detection> found = pass(rgb, 1.0);
    if (found.empty())
        found = pass(rgb, _DETECTOR_RETRY_SHRINK);
    return found;
}

Eigen::Matrix<double, 2, 3> alignment_transform(const std::array<QPointF, 5>& landmarks)
{
    // Dynamic sizes: GCC 12 takes Eigen's fixed-size umeyama for an overread.
    Eigen::MatrixXd source(2, 5), target(2, 5);
    for (int i = 0; i < 5; ++i) {
        source.col(i) << landmarks[i].x(), landmarks[i].y();
        target.col(i) << FACE_TEMPLATE[i][0], FACE_TEMPLATE[i][1];
    }
    // Least-squares fit of rotation, uniform scale and shift from the picture's landmarks to the
    // template. The five points need not match exactly, and the face is not sheared.
    const Eigen::Matrix3d similarity = Eigen::umeyama(source, target, true);
    return similarity.topRows<2>();
}

QImage warp_face(const QImage& rgb, const Eigen::Matrix<double, 2, 3>& transform)
{
    Eigen::Matrix3d forward = Eigen::Matrix3d::Identity();
    forward.topRows<2>() = transform;
    // Works backwards: each output pixel is mapped to the place in the picture it comes from.
    // Mapping forwards could leave holes in the aligned face.
    const Eigen::Matrix3d inverse = forward.inverse();
    QImage out = rgb_image(ALIGNED_FACE_SIZE, ALIGNED_FACE_SIZE);
    const Sampler sampler { rgb, false };
    for (int y = 0; y < ALIGNED_FACE_SIZE; ++y) {
        uchar* row = out.scanLine(y);
        for (int x = 0; x < ALIGNED_FACE_SIZE; ++x) {
            const Eigen::Vector3d source = inverse * Eigen::Vector3d(x, y, 1);
            for (int c = 0; c < 3; ++c)
                row[3 * x + c] = to_byte(sampler.sample(source.x(), source.y(), c));
        }
    }
    return out;
}

QImage landmark_crop(const QImage& rgb, const Detection& box)
{
    const double cx = (box.left + box.right) / 2, cy = (box.top + box.bottom) / 2;
    // The longer side of the box sets a square, so the later resize to the model's square input
    // does not distort the face.
    const double side = std::max(box.right - box.left, box.bottom - box.top) * LANDMARK_SCALE;
    const int x0 = int(std::nearbyint(cx - side / 2)), x1 = int(std::nearbyint(cx + side / 2));
    const int y0 = int(std::nearbyint(cy - side / 2)), y1 = int(std::nearbyint(cy + side / 2));
    const int w = std::max(1, x1 - x0), h = std::max(1, y1 - y0);
    QImage crop = rgb_image(w, h);
    for (int y = std::max(0, y0); y < std::min(rgb.height(), y0 + h); ++y) {
        // Only the part inside the picture is copied; the rest of the crop stays black and the box
        // stays centred. With x0 = -5 the copy starts at picture column 0 and crop column 5.
        const int from = std::max(0, x0), to = std::min(rgb.width(), x0 + w);
        if (to > from)
            std::copy_n(rgb.constScanLine(y) + 3 * from, 3 * (to - from), crop.scanLine(y - y0) + 3 * (from - x0));
    }
    return resize_bilinear(crop, LANDMARK_SIZE, LANDMARK_SIZE);
}

// Openness as the gap between the lids divided by the eye's width, measured at right angles to the
// line between the corners, so neither a tilted head nor the size of the face changes it. With
// corners at (0, 0) and (10, 0), lower points averaging y = 2 and upper points y = -1 give 3 / 10
// = 0.3.
double eye_ratio(const std::vector<QPointF>& points, const EyeLandmarks& eye)
{
    const QPointF outer = points[eye.outer];
    const QPointF axis = points[eye.inner] - outer;
    const double width = std::hypot(axis.x(), axis.y());
    // Corners that coincide would lead to a division by zero, so such an eye counts as closed.
    if (width < 0.001)
        return 0.0;
    const QPointF normal(-axis.y() / width, axis.x() / width);
    const auto mean_offset = [&](const std::vector<int>& indices) {
        double sum = 0;
        for (const int i : indices)
            sum += QPointF::dotProduct(points[i] - outer, normal);
        return sum / double(indices.size());
    };
    return std::abs(mean_offset(eye.lower) - mean_offset(eye.upper)) / width;
}

double eyes_open_score(const std::vector<QPointF>& points)
{
    // The wider eye decides, so a wink or one badly placed eye does not make the face count as
    // closed.
    return std::max(eye_ratio(points, LEFT_EYE), eye_ratio(points, RIGHT_EYE));
}

std::vector<QPointF> landmark_points(const Tensor& output)
{
    if (output.data.size() < 212)
        throw ModelError(QStringLiteral("Модель точек лица даёт %1 значений вместо 212").arg(output.data.size()));
    // The model's 106 x and y pairs run from -1 to 1 across the crop: -1 becomes 0 and 0 becomes
    // the middle of the crop. The points stay in crop coordinates, which is enough for the ratios
    // taken from them.
    std::vector<QPointF> points;
    for (int i = 0; i < 106; ++i)
        points.emplace_back((double(output.data[2 * i]) + 1) * (LANDMARK_SIZE / 2),
                            (double(output.data[2 * i + 1]) + 1) * (LANDMARK_SIZE / 2));
    return points;
}

SessionOptions face_session_options()
{
    auto options = std::make_shared<SessionSettings>();
    options->graph_optimization_level = ORT_ENABLE_ALL;
    options->deterministic_compute = true;
    options->intra_op_threads = 1;
    options->inter_op_threads = 1;
    return options;
}

FaceModels::FaceModels(QString model_dir) : dir_(std::move(model_dir)) { }

// Returns the one shared set of models for a folder. The map owns each entry and nothing here
// removes one, so the reference stays valid while the map grows. The lock is held only briefly, as
// the constructor just keeps the path and loading waits for the first session call. The key is the
// text as given, so two spellings of one folder load twice.
FaceModels& FaceModels::for_folder(const QString& model_dir)
{
    static std::mutex lock;
    static QHash<QString, std::shared_ptr<FaceModels>> models;
    std::lock_guard guard(lock);
    std::shared_ptr<FaceModels>& slot = models[model_dir];
    if (!slot)
        slot = std::make_shared<FaceModels>(model_dir);
    return *slot;
}

ModelSession& FaceModels::session(std::unique_ptr<ModelSession>& slot, const QString& file,
                                  const std::function<void(const ModelSession&)>& check)
{
    std::lock_guard lock(creation_lock_);
    if (!slot) {
        auto made = std::make_unique<ModelSession>(QDir(dir_).filePath(file), face_session_options(), true);
        // Checked before it is stored: if the check throws, the slot stays empty, the caller gets
        // the error and the next call tries the file again. The lock is held throughout, so two
        // threads cannot both load the same model.
        check(*made);
        slot = std::move(made);
    }
    return *slot;
}

ModelSession& FaceModels::detector()
{
    return session(detector_, DETECTOR_MODEL, [](const ModelSession& made) {
        // detector_input and decode_detections build on this canvas size and on nine outputs, so a
        // file that does not fit is refused when it loads.
        expect_input_shape(made, { 1, 3, DETECTOR_SIZE, DETECTOR_SIZE });
        expect_output_count(made, 9);
    });
}

ModelSession& FaceModels::recogniser()
{
    return session(recogniser_, RECOGNITION_MODEL, [](const ModelSession& made) {
        expect_input_shape(made, { 1, 3, ALIGNED_FACE_SIZE, ALIGNED_FACE_SIZE });
        expect_output_count(made, 1);
    });
}

// Null when the model is missing or does not fit: the eye score is optional, unlike the detector
// and the recogniser, whose errors are passed on.
ModelSession* FaceModels::landmarks()
{
    try {
        return &session(landmarks_, LANDMARK_MODEL, [](const ModelSession& made) {
            expect_input_shape(made, { 1, 3, LANDMARK_SIZE, LANDMARK_SIZE });
            expect_output_count(made, 1);
        });
    } catch (const std::exception&) {
        return nullptr;
    }
}

std::vector<Face> recognize(const QImage& image, FaceModels& models)
{
    const QImage rgb = image.convertToFormat(QImage::Format_RGB888);
    ModelSession& detector = models.detector();
    const std::vector<Detection> detections
        = detect_with_retry(rgb, [&](const QImage& input, double shrink) { return detector_pass(detector, input, shrink); });
    // Leaves before the recogniser is requested, so pictures without faces never cause that model
    // to load.
    if (detections.empty())
        return {};

    std::vector<Face> faces;
    ModelSession& recogniser = models.recogniser();
    const std::string recogniser_input = recogniser.get_inputs().front().name;
    for (const Detection& detection : detections) {
        std::map<std::string, Tensor> feeds;
        feeds.emplace(recogniser_input, face_embedding_input(rgb, detection));
        const std::vector<Tensor> outputs = recogniser.run({}, feeds);
        // Checked for each face, so an embedding of another width never reaches the result. One
        // bad vector fails the whole picture.
        if (outputs.empty() || outputs.front().data.size() != size_t(RECOGNITION_WIDTH))
            throw ModelError(QStringLiteral("Модель %1 даёт вектор не из %2 чисел")
                                 .arg(recogniser.model_path())
                                 .arg(RECOGNITION_WIDTH));
        Face face;
        face.left = detection.left;
        face.top = detection.top;
        face.right = detection.right;
        face.bottom = detection.bottom;
        face.landmarks = detection.landmarks;
        face.confidence = detection.score;
        face.embedding = outputs.front().data;
        faces.push_back(std::move(face));
    }

    // faces and detections share their indices, because the loop above adds exactly one face per
    // detection or throws. Skipping a face there would pair scores with the wrong boxes here.
    if (ModelSession* landmarks = models.landmarks())
        for (size_t i = 0; i < faces.size(); ++i)
            faces[i].eyes_open = eyes_of(*landmarks, rgb, detections[i]);
    return faces;
}

std::vector<Face> recognize(const QImage& rgb)
{
    return recognize(rgb, FaceModels::for_folder(QDir(data_path(QStringLiteral("models"))).filePath(MODEL_DIR)));
}

} // namespace tsm
