#pragma once

#include "ai/onnx_sessions.h"

#include <QImage>
#include <QPointF>
#include <QString>

#include <Eigen/Core>

#include <array>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

// Faces of one RGB image: box, five landmarks, the detector's confidence, a recognition vector to
// tell people apart and an eyes-open score for the closed-eyes filter. Three models do the work,
// each through a ModelSession: a detector, a recogniser and a 106-point landmark model.
//
// Thread contract: recognize may run on any thread; the sessions of a model folder are made once
// per process under one lock and then shared (runs take no lock here). The numeric steps below
// are plain functions, public for the tests.
namespace tsm {

inline const QString MODEL_DIR = QStringLiteral("insightface/models/buffalo_s_vornelix");
inline const QString DETECTOR_MODEL = QStringLiteral("det_500m.onnx");
inline const QString RECOGNITION_MODEL = QStringLiteral("w600k_mbf.onnx");
inline const QString LANDMARK_MODEL = QStringLiteral("2d106det.onnx");

inline constexpr int DETECTOR_SIZE = 640;
inline constexpr double DETECTOR_SCORE_THRESHOLD = 0.5;
inline constexpr double DETECTOR_NMS_THRESHOLD = 0.4;
inline constexpr std::array<int, 3> DETECTOR_STRIDES { 8, 16, 32 };
inline constexpr double _DETECTOR_RETRY_SHRINK = 0.5;
inline constexpr int ALIGNED_FACE_SIZE = 112;
inline constexpr int LANDMARK_SIZE = 192;
inline constexpr double LANDMARK_SCALE = 1.5;
inline constexpr int RECOGNITION_WIDTH = 512;

struct EyeLandmarks {
    int outer;
    int inner;
    std::vector<int> upper;
    std::vector<int> lower;
};
inline const EyeLandmarks LEFT_EYE { 35, 42, { 40, 41 }, { 33, 36, 37, 39 } };
inline const EyeLandmarks RIGHT_EYE { 93, 89, { 94, 95, 96 }, { 87, 90, 91 } };

// Where the five landmarks land in the 112 x 112 aligned face (eye, eye, nose, mouth corners).
inline constexpr std::array<std::array<double, 2>, 5> FACE_TEMPLATE { {
    { 38.2946, 51.6963 }, { 73.5318, 51.5014 }, { 56.0252, 71.7366 }, { 41.5493, 92.3655 }, { 70.7299, 92.3655 } } };

// A detector candidate, in pixels of the image given to the detector pass.
struct Detection {
    double left = 0, top = 0, right = 0, bottom = 0;
    std::array<QPointF, 5> landmarks;
    double score = 0;
};

struct Face {
    double left = 0, top = 0, right = 0, bottom = 0;  // pixels; may extend past the image
    std::array<QPointF, 5> landmarks;
    double confidence = 0;
    std::vector<float> embedding;  // not normalised
    std::optional<double> eyes_open;
};

// --- Numeric steps ---

// Bilinear resize with pixel centres at half-integers; edges are clamped.
QImage resize_bilinear(const QImage& rgb, int width, int height);
// The image scaled by min(640 / w, 640 / h) x shrink, top-left on a black 640 x 640 canvas, as
// (v - 127.5) / 128 in [1, 3, 640, 640]; `scale` receives the factor used.
Tensor detector_input(const QImage& rgb, double shrink, double& scale);
// Candidates of the nine outputs (scores, boxes, landmarks for strides 8, 16, 32) with a score of
// at least 0.5, in image pixels. Throws ModelError when an output holds the wrong number of values.
std::vector<Detection> decode_detections(const std::vector<Tensor>& outputs, double scale,
                                         const QString& model_path = {});
// Intersection over union of whole-pixel boxes that include both edges.
double box_overlap(const Detection& a, const Detection& b);
// Highest score first; a candidate overlapping a kept one by more than 0.4 is dropped.
std::vector<Detection> non_max_suppression(std::vector<Detection> candidates,
                                           double threshold = DETECTOR_NMS_THRESHOLD);
// One pass at full scale, and one more at half scale when it finds nothing.
using DetectorPass = std::function<std::vector<Detection>(const QImage& rgb, double shrink)>;
std::vector<Detection> detect_with_retry(const QImage& rgb, const DetectorPass& pass);
// The least-squares similarity transform (scale, rotation, translation) taking the landmarks onto
// FACE_TEMPLATE, as a 2 x 3 matrix.
Eigen::Matrix<double, 2, 3> alignment_transform(const std::array<QPointF, 5>& landmarks);
// The 112 x 112 face: each output pixel samples the source bilinearly at the transform's inverse;
// outside the image is black.
QImage warp_face(const QImage& rgb, const Eigen::Matrix<double, 2, 3>& transform);
// The square of 1.5 x the box's longer side around its centre, edges rounded, outside black,
// resized to 192 x 192.
QImage landmark_crop(const QImage& rgb, const Detection& box);
// |mean lower-lid - mean upper-lid distance along the axis normal| / corner distance; 0 for a
// degenerate eye (corners closer than 0.001).
double eye_ratio(const std::vector<QPointF>& points, const EyeLandmarks& eye);
// The larger of the two eyes' ratios of 106 points.
double eyes_open_score(const std::vector<QPointF>& points);
// 212 outputs in -1..1 over the 192-pixel crop, as crop pixels.
std::vector<QPointF> landmark_points(const Tensor& output);
// Channels as planes [1, 3, h, w]: (v - mean) / divisor.
Tensor planar_tensor(const QImage& rgb, double mean, double divisor);

// --- Models ---

// The three sessions of one model folder, each made on first use and kept for the process.
// A session whose creation failed is tried again at the next call.
class FaceModels {
public:
    explicit FaceModels(QString model_dir);
    ModelSession& detector();
    ModelSession& recogniser();
    // Null when the landmark model cannot be loaded.
    ModelSession* landmarks();

    // The folder's sessions of this process.
    static FaceModels& for_folder(const QString& model_dir);

private:
    ModelSession& session(std::unique_ptr<ModelSession>& slot, const QString& file,
                          const std::function<void(const ModelSession&)>& check);

    QString dir_;
    std::mutex creation_lock_;
    std::unique_ptr<ModelSession> detector_;
    std::unique_ptr<ModelSession> recogniser_;
    std::unique_ptr<ModelSession> landmarks_;
};

// Session options of the face models: full optimisation, deterministic, one thread each way.
SessionOptions face_session_options();

// The faces of an 8-bit RGB image, by descending detector score. Failures of the detector or the
// recogniser propagate (ModelError naming the file); the landmark model's only give no eyes score.
std::vector<Face> recognize(const QImage& rgb, FaceModels& models);
// The same with the models shipped in data/models.
std::vector<Face> recognize(const QImage& rgb);

} // namespace tsm
