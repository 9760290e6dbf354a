#include "ai/face_analysis.h"
#include "tests/ai/ai_test_support.h"

#include <QFile>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <cmath>

namespace tsm {
namespace {

const auto* isolated = ::testing::AddGlobalTestEnvironment(new test::IsolatedHome(QStringLiteral("face-analysis")));

// Sets the edges and the score but no landmarks, so it suits only code that does not read those.
// Right and bottom name the last pixel inside the box, at least for the overlap arithmetic below.
Detection box(double left, double top, double right, double bottom, double score)
{
    Detection d;
    d.left = left;
    d.top = top;
    d.right = right;
    d.bottom = bottom;
    d.score = score;
    return d;
}

// The nine detector outputs with every score below the threshold.
std::vector<Tensor> empty_outputs()
{
    // The outputs come in three groups, each in stride order: scores at 0 to 2, four edge
    // distances per anchor at 3 to 5, and ten landmark values per anchor at 6 to 8. Each cell has
    // two anchors, so stride 32 has 2 x 20 x 20 = 800 and stride 16 has 3200.
    std::vector<Tensor> outputs(9);
    for (int i = 0; i < 3; ++i) {
        const size_t anchors = size_t(2) * (640 / DETECTOR_STRIDES[i]) * (640 / DETECTOR_STRIDES[i]);
        outputs[i].data.assign(anchors, 0.1f);
        outputs[i + 3].data.assign(4 * anchors, 0.0f);
        outputs[i + 6].data.assign(10 * anchors, 0.0f);
    }
    return outputs;
}

TEST(FaceDetectionTest, LetterboxScalesToTheTopLeftOfABlackCanvas)
{
    // A tall 100 x 200 white picture: scale 3.2, 320 x 640 at the left, black padding on the right.
    QImage tall(100, 200, QImage::Format_RGB888);
    tall.fill(Qt::white);
    double scale = 0;
    // The scale comes back through the last argument: the smaller of 640 / 100 and 640 / 200,
    // times the shrink. Decoding needs the same value to get back to picture pixels.
    const Tensor input = detector_input(tall, 1.0, scale);
    EXPECT_DOUBLE_EQ(scale, 3.2);
    EXPECT_EQ(input.shape, (std::vector<std::int64_t> { 1, 3, 640, 640 }));
    // The data is planar: a whole 640 x 640 plane for one channel, then the next, with rows
    // running from top to bottom.
    const auto at = [&](int c, int y, int x) { return input.data[(size_t(c) * 640 + y) * 640 + x]; };
    EXPECT_FLOAT_EQ(at(0, 0, 0), float((255 - 127.5) / 128));
    // Column 319 is the last one of the picture and 320 the first of the padding, so this check
    // and the next pin the border exactly. Black is (0 - 127.5) / 128 = -0.99609375.
    EXPECT_FLOAT_EQ(at(2, 639, 319), float((255 - 127.5) / 128));
    EXPECT_FLOAT_EQ(at(1, 0, 320), -0.99609375f);
    EXPECT_FLOAT_EQ(at(1, 639, 639), -0.99609375f);

    // Half scale: floor(100 x 1.6) = 160 columns, floor(200 x 1.6) = 320 rows.
    detector_input(tall, _DETECTOR_RETRY_SHRINK, scale);
    // The retry constant halves the fitted scale, 3.2 x 0.5.
    EXPECT_DOUBLE_EQ(scale, 1.6);
}

TEST(FaceDetectionTest, AnchorsStridesAndScaleGiveImagePixels)
{
    std::vector<Tensor> outputs = empty_outputs();
    // Stride 16 (output 1): the anchor of row 2, column 3, second of its cell: centre (48, 32).
    const size_t anchor = (2 * 40 + 3) * 2 + 1;
    // The index works out as (2 x 40 + 3) x 2 + 1 = 167, with 40 cells to a row at stride 16.
    outputs[1].data[anchor] = 0.5f;  // exactly the threshold is kept
    // Distances run left, top, right, bottom from the anchor's centre and count in strides, so
    // here they are 16, 8, 32 and 24 canvas pixels.
    const float distances[4] = { 1, 0.5, 2, 1.5 };
    // Distances for output 1 lie at 1 + 3 and its landmarks at 1 + 6, at the same anchor index.
    std::copy_n(distances, 4, &outputs[4].data[4 * anchor]);
    // Landmarks alternate x and y, so the first gets (0, 0.25) and the last (2, 2.25), again in
    // strides. Quarters are exact in a float, which allows the exact comparisons below.
    for (int j = 0; j < 10; ++j)
        outputs[7].data[10 * anchor + j] = 0.25f * j;
    // Stride 32, row 0, column 1, just below the threshold: dropped.
    outputs[2].data[2] = 0.4999f;

    // Canvas pixels are divided by the scale of 2 at the end, so the box becomes 16..40 by 12..28.
    const std::vector<Detection> found = decode_detections(outputs, 2.0);
    ASSERT_EQ(found.size(), 1u);
    const Detection& d = found.front();
    EXPECT_DOUBLE_EQ(d.left, (48 - 16) / 2.0);
    EXPECT_DOUBLE_EQ(d.top, (32 - 8) / 2.0);
    EXPECT_DOUBLE_EQ(d.right, (48 + 32) / 2.0);
    EXPECT_DOUBLE_EQ(d.bottom, (32 + 24) / 2.0);
    EXPECT_DOUBLE_EQ(d.landmarks[0].x(), 24.0);
    EXPECT_DOUBLE_EQ(d.landmarks[0].y(), (32 + 0.25 * 16) / 2.0);
    EXPECT_DOUBLE_EQ(d.landmarks[4].x(), (48 + 2.0 * 16) / 2.0);
    EXPECT_DOUBLE_EQ(d.landmarks[4].y(), (32 + 2.25 * 16) / 2.0);
    EXPECT_DOUBLE_EQ(d.score, 0.5);

    // One value is missing from the stride 32 distances, where no anchor passes the threshold. It
    // must still throw, so sizes have to be checked for every output and not just where a face is
    // read.
    outputs[5].data.pop_back();
    EXPECT_THROW(decode_detections(outputs, 1.0, QStringLiteral("det.onnx")), ModelError);
}

TEST(FaceDetectionTest, SuppressionKeepsOverlapsUpToTheThreshold)
{
    // Whole-pixel boxes: 0..9 is 10 x 10 = 100. Shifted by 5 columns: intersection 50, union 150.
    EXPECT_DOUBLE_EQ(box_overlap(box(0, 0, 9, 9, 1), box(5, 0, 14, 9, 1)), 50.0 / 150.0);
    EXPECT_DOUBLE_EQ(box_overlap(box(0, 0, 9, 9, 1), box(20, 20, 29, 29, 1)), 0.0);
    // 4 x 10 shared of 10 x 10 boxes: 40 / 160 = 0.25.
    EXPECT_DOUBLE_EQ(box_overlap(box(0, 0, 9, 9, 1), box(6, 0, 15, 9, 1)), 0.25);

    // Overlap exactly 0.4: 4 / (2 x a - 4) with a = 7 (boxes 0..0 x 0..6 and 0..0 x 2..8... use
    // 1-pixel-high rows): a = 7, intersection 4: 4 / 10 = 0.4.
    const Detection high = box(0, 0, 6, 0, 0.9), exactly = box(3, 0, 9, 0, 0.8);
    // Confirms the premise first: if rounding moved the overlap off 0.4, the next check would no
    // longer test the boundary.
    ASSERT_DOUBLE_EQ(box_overlap(high, exactly), 0.4);
    // Only an overlap above 0.4 removes a box, so both stay.
    EXPECT_EQ(non_max_suppression({ exactly, high }).size(), 2u);
    // 41 / 100 overlap drops the lower score: a = 141 ... use widths where 0.41 is exact enough.
    const Detection a = box(0, 0, 99, 0, 0.6), b = box(41.845, 0, 140.845, 0, 0.7);
    // Both boxes are 100 wide and share 99 - 41.845 + 1 = 58.155, so the overlap is 58.155 /
    // 141.845, about 0.41.
    ASSERT_GT(box_overlap(a, b), 0.4);
    // The input is not sorted by score. The box with 0.7 must be taken first and remove the one
    // with 0.6, while the far box stays despite having the lowest score; the result runs from the
    // highest score down.
    const std::vector<Detection> kept = non_max_suppression({ a, b, box(500, 0, 510, 0, 0.55) });
    ASSERT_EQ(kept.size(), 2u);
    EXPECT_DOUBLE_EQ(kept[0].score, 0.7);
    EXPECT_DOUBLE_EQ(kept[1].score, 0.55);
}

TEST(FaceDetectionTest, RetriesAtHalfScaleOnlyWhenNothingWasFound)
{
    std::vector<double> shrinks;
    // The pixels are never set, which does no harm since the substitute detectors below ignore the
    // picture.
    const QImage picture(64, 64, QImage::Format_RGB888);
    // Stands in for the detector: it notes each shrink it is called with and finds a face only on
    // the reduced pass.
    const auto none_then_one = [&](const QImage&, double shrink) {
        shrinks.push_back(shrink);
        return shrink < 1 ? std::vector<Detection> { box(1, 2, 60, 62, 0.9) } : std::vector<Detection> {};
    };
    EXPECT_EQ(detect_with_retry(picture, none_then_one).size(), 1u);
    EXPECT_EQ(shrinks, (std::vector<double> { 1.0, 0.5 }));

    // Both substitutes write to the same list, so it has to be emptied before the second run.
    shrinks.clear();
    detect_with_retry(picture, [&](const QImage&, double shrink) {
        shrinks.push_back(shrink);
        return std::vector<Detection> { box(1, 2, 3, 4, 0.9) };
    });
    EXPECT_EQ(shrinks, (std::vector<double> { 1.0 }));
}

TEST(FaceAlignmentTest, MapsTheLandmarksOntoTheTemplate)
{
    // Landmarks = template scaled by 2, rotated by 30 degrees and moved: the fit inverts exactly.
    const double angle = M_PI / 6, s = 2.0;
    std::array<QPointF, 5> landmarks;
    for (int i = 0; i < 5; ++i) {
        const double x = FACE_TEMPLATE[i][0], y = FACE_TEMPLATE[i][1];
        landmarks[i] = QPointF(s * (std::cos(angle) * x - std::sin(angle) * y) + 300,
                               s * (std::sin(angle) * x + std::cos(angle) * y) + 40);
    }
    // The fit must undo the movement: a scale of 1 / 2 and a turn back by 30 degrees, so m(0, 0)
    // is about 0.433 and m(1, 0) is -0.25.
    const Eigen::Matrix<double, 2, 3> m = alignment_transform(landmarks);
    EXPECT_NEAR(m(0, 0), std::cos(-angle) / s, 1e-9);
    EXPECT_NEAR(m(1, 0), std::sin(-angle) / s, 1e-9);
    // The two entries above say nothing about the translation; mapping all five points checks the
    // whole matrix.
    for (int i = 0; i < 5; ++i) {
        const Eigen::Vector2d mapped = m * Eigen::Vector3d(landmarks[i].x(), landmarks[i].y(), 1);
        EXPECT_NEAR(mapped.x(), FACE_TEMPLATE[i][0], 1e-9);
        EXPECT_NEAR(mapped.y(), FACE_TEMPLATE[i][1], 1e-9);
    }

    // The warp samples at the inverse: a translation by (-10, -20) moves pixel (30, 40) to (20, 20);
    // what lies outside the source is black.
    QImage source(64, 64, QImage::Format_RGB888);
    // The fill is deliberately not black, so that it can be told from the area outside the source.
    source.fill(QColor(10, 20, 30));
    source.setPixelColor(30, 40, QColor(200, 100, 50));
    Eigen::Matrix<double, 2, 3> shift;
    // The matrix runs from source to output and is filled row by row.
    shift << 1, 0, -10, 0, 1, -20;
    const QImage warped = warp_face(source, shift);
    EXPECT_EQ(warped.size(), QSize(112, 112));
    EXPECT_EQ(warped.pixelColor(20, 20), QColor(200, 100, 50));
    // Output (0, 0) samples source (10, 20), inside the picture, while (100, 100) samples (110,
    // 120), beyond its 64 pixels.
    EXPECT_EQ(warped.pixelColor(0, 0), QColor(10, 20, 30));
    EXPECT_EQ(warped.pixelColor(100, 100), QColor(0, 0, 0));
}

TEST(EyesOpenTest, RatioAlongTheCornerNormalIgnoresTilt)
{
    std::vector<QPointF> points(106, QPointF(0, 0));
    // Left eye level: corners 40 apart, lids 12 apart: 0.3. Right eye closed: 0.
    points[35] = { 10, 50 };
    points[42] = { 50, 50 };
    points[40] = points[41] = { 30, 45 };
    points[33] = points[36] = points[37] = points[39] = { 30, 57 };
    points[93] = { 60, 50 };
    points[89] = { 100, 50 };
    // All lid points lie on the line between the corners, so the opening is 0.
    for (int i : { 94, 95, 96, 87, 90, 91 })
        points[i] = { 80, 50 };
    EXPECT_DOUBLE_EQ(eye_ratio(points, LEFT_EYE), 0.3);
    EXPECT_DOUBLE_EQ(eye_ratio(points, RIGHT_EYE), 0.0);
    // The more open eye decides the score of the face.
    EXPECT_DOUBLE_EQ(eyes_open_score(points), 0.3) << "a wink does not close the face";

    // The same eye turned by 40 degrees about its outer corner keeps its ratio.
    std::vector<QPointF> tilted = points;
    const double c = std::cos(0.7), s = std::sin(0.7);
    // Turns every point of the left eye about corner 35. The opening must be measured at right
    // angles to the line between the corners; a plain vertical distance would change with the
    // tilt.
    for (int i : { 35, 42, 40, 41, 33, 36, 37, 39 }) {
        const QPointF p = points[i] - points[35];
        tilted[i] = points[35] + QPointF(c * p.x() - s * p.y(), s * p.x() + c * p.y());
    }
    EXPECT_NEAR(eye_ratio(tilted, LEFT_EYE), 0.3, 1e-12);

    // Corners closer than 0.001: ratio 0.
    points[42] = { 10.0005, 50 };
    // Here the corners are 0.0005 apart. Dividing the opening of 12 by that would give a ratio of
    // 24000, so such an eye counts as closed.
    EXPECT_DOUBLE_EQ(eye_ratio(points, LEFT_EYE), 0.0);
}

TEST(EyesOpenTest, CropOfAFaceAtTheBorderIsPaddedBlack)
{
    QImage image(100, 100, QImage::Format_RGB888);
    image.fill(Qt::white);
    // Box 0..40 x 0..40: side 60, centre (20, 20): crop -10..50, the first sixth black.
    const QImage crop = landmark_crop(image, box(0, 0, 40, 40, 1));
    EXPECT_EQ(crop.size(), QSize(192, 192));
    EXPECT_EQ(crop.pixelColor(5, 100), QColor(Qt::black));
    EXPECT_EQ(crop.pixelColor(100, 5), QColor(Qt::black));
    EXPECT_EQ(crop.pixelColor(150, 150), QColor(Qt::white));

    const Tensor points { { 1, 212 }, std::vector<float>(212, 0.0f) };
    // The network's 0 is the middle of the crop, which is 96 of 192.
    EXPECT_DOUBLE_EQ(landmark_points(points)[7].x(), 96.0);
    // A tensor that does not hold 106 points is refused before anything is read from it.
    EXPECT_THROW(landmark_points(Tensor { { 1, 10 }, std::vector<float>(10) }), ModelError);
}

TEST(RecognizeTest, StandInModelsFindTheBlockAndScoreItsEyes)
{
    FaceModels models(test::standin_face_dir());
    const std::vector<Face> faces = recognize(test::red_block_picture(640, 480, 192, 128), models);
    ASSERT_EQ(faces.size(), 1u);
    const Face& face = faces.front();
    EXPECT_DOUBLE_EQ(face.left, 192);
    EXPECT_DOUBLE_EQ(face.top, 128);
    EXPECT_DOUBLE_EQ(face.right, 224);
    EXPECT_DOUBLE_EQ(face.bottom, 160);
    // The first landmark lies 0.3 of the way across the block, at 201.6, a value a float cannot
    // hold exactly; hence the tolerance.
    EXPECT_NEAR(face.landmarks[0].x(), 192 + 0.3 * 32, 1e-4);
    EXPECT_NEAR(face.landmarks[4].y(), 128 + 0.8 * 32, 1e-4);
    EXPECT_GT(face.confidence, 0.999);
    EXPECT_EQ(face.embedding.size(), 512u);
    // An assertion, because the next line reads the optional.
    ASSERT_TRUE(face.eyes_open);
    EXPECT_NEAR(*face.eyes_open, 0.3, 1e-5);

    // The same picture at half size: scale 2 brings the block back to the same cell.
    const std::vector<Face> small = recognize(test::red_block_picture(320, 240, 96, 64, 16), models);
    // The detector input enlarges small pictures: the 16-pixel block at 96 becomes 32 pixels at
    // 192, and dividing by 2 gives 96..112 again.
    ASSERT_EQ(small.size(), 1u);
    EXPECT_DOUBLE_EQ(small.front().left, 96);
    EXPECT_DOUBLE_EQ(small.front().right, 112);

    // Neither the full nor the reduced pass finds anything, and that is an empty list, not an
    // error.
    EXPECT_TRUE(recognize(test::red_block_picture(640, 480, 0, 0, 0), models).empty());
}

TEST(RecognizeTest, WithoutTheLandmarkModelFacesHaveNoEyesScore)
{
    QTemporaryDir dir;
    // Copies only the detector and the recognition model. The landmark model is optional: without
    // it faces are still found and embedded, and only the eyes score stays unset.
    for (const QString& file : { DETECTOR_MODEL, RECOGNITION_MODEL })
        ASSERT_TRUE(QFile::copy(QDir(test::standin_face_dir()).filePath(file), dir.filePath(file)));
    FaceModels models(dir.path());
    const std::vector<Face> faces = recognize(test::red_block_picture(640, 480, 192, 128), models);
    ASSERT_EQ(faces.size(), 1u);
    EXPECT_FALSE(faces.front().eyes_open);
    EXPECT_EQ(faces.front().embedding.size(), 512u);
}

TEST(RecognizeTest, WrongShapesAndDamagedDetectorsFailNamingTheFile)
{
    QTemporaryDir dir;
    const QString detector = dir.filePath(DETECTOR_MODEL);
    ASSERT_TRUE(QFile::copy(test::standin(QStringLiteral("broken/det_320.onnx")), detector));
    // The recognition model is the working one, so a failure can only come from the detector.
    ASSERT_TRUE(QFile::copy(QDir(test::standin_face_dir()).filePath(RECOGNITION_MODEL), dir.filePath(RECOGNITION_MODEL)));
    // Creating the object does not fail on the unsuitable detector; the error comes with the first
    // recognition.
    FaceModels models(dir.path());
    const QImage picture = test::red_block_picture(640, 480, 192, 128);
    try {
        recognize(picture, models);
        ADD_FAILURE() << "ran";
    } catch (const ModelError& error) {
        EXPECT_TRUE(QString::fromUtf8(error.what()).contains(detector)) << error.what();
        EXPECT_TRUE(QString::fromUtf8(error.what()).contains(QStringLiteral("[1, 3, 320, 320]"))) << error.what();
    }
    // The failed session is tried again at the next call: a repaired file is taken.
    QFile::remove(detector);
    test::write_file(detector, QByteArray("not a model"));
    EXPECT_THROW(recognize(picture, models), ModelError);
    // QFile::copy refuses to overwrite, so the damaged file has to go first.
    QFile::remove(detector);
    ASSERT_TRUE(QFile::copy(QDir(test::standin_face_dir()).filePath(DETECTOR_MODEL), detector));
    // The same object is used throughout, so two failures in a row must not leave it unusable.
    EXPECT_EQ(recognize(picture, models).size(), 1u);
}

} // namespace
} // namespace tsm
