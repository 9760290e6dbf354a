/*
 * Drives the full image widget from outside: tests feed in pixmaps, faces and synthetic input
 * events, then read back the view centre, image rectangle, painted pixels and emitted signals. A
 * zoom has two stages: request_zoom starts it and set_original_pixmap completes it, so zoomed()
 * turns true after both calls in that order. The view reports presses and releases by signal, and
 * tests connect handlers that play the owner by starting or resetting the zoom. Many expected
 * positions rest on a 1600 by 900 widget and the rectangle fit_rect gives for a 400 by 300
 * preview.
 */
#include "viewer/full_image_view.h"

#include "imaging/color_management.h"
#include "shell/settings.h"
#include "tests/support/fixtures.h"

#include <QColorSpace>
#include <QDir>
#include <QSettings>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QWheelEvent>
#include <gtest/gtest.h>

namespace tsm {
namespace {

::testing::Environment* const isolated_home
    = ::testing::AddGlobalTestEnvironment(new test::IsolatedHome(QStringLiteral("tsm-image-view-test")));

// Coordinates are fractions of the image, not pixels, so one box fits a preview and its original
// alike.
QVariantMap face(double x, double y, double w, double h)
{
    return { { QStringLiteral("bbox"),
               QVariantMap { { "x", x }, { "y", y }, { "width", w }, { "height", h } } } };
}

QPixmap filled(int width, int height, QColor color = QColor(200, 40, 40))
{
    QPixmap pixmap(width, height);
    pixmap.fill(color);
    return pixmap;
}

// Waits until the window is exposed, so that later events and paints meet a widget that is really
// on screen. The wait is checked with EXPECT because gtest's ASSERT macros cannot be used in a
// constructor.
struct ShownView {
    FullImageView view;
    explicit ShownView(QSize size = QSize(1600, 900))
    {
        view.resize(size);
        view.show();
        EXPECT_TRUE(QTest::qWaitForWindowExposed(&view));
    }
};

TEST(FullImageView, FitRectEnlargesAndCentres)
{
    // The smaller scale factor wins: 1600/400 is 4 and 900/300 is 3, so the image becomes 1200 by
    // 900 and the spare 400 pixels split into 200 on each side.
    EXPECT_EQ(fit_rect(QSize(400, 300), QSize(1600, 900)), QRect(200, 0, 1200, 900));
    // Shrinking follows the same rule: the smaller of 0.32 and 0.27 gives 1620 by 1080, with 150
    // pixels left on each side.
    EXPECT_EQ(fit_rect(QSize(6000, 4000), QSize(1920, 1080)), QRect(150, 0, 1620, 1080));
    EXPECT_TRUE(fit_rect(QSize(0, 300), QSize(1600, 900)).isEmpty());
    EXPECT_TRUE(fit_rect(QSize(400, 300), QSize(1600, 0)).isEmpty());
}

// Anchors are widget pixels, results are fractions of the image. With the fit rectangle starting
// at 200, a press at x 500 gives (500 - 200) / 1200 = 0.25, while x 100 falls left of the image.
TEST(FullImageView, ZoomFocusPrefersTheLargestFaceThenTheAnchorThenTheMiddle)
{
    // Both complete faces have area 0.04, and the first is centred at 0.1 + 0.2 / 2 = 0.2. The
    // third has a textual x and no size, so it must neither win nor disturb the choice.
    const QVariantList faces { face(0.1, 0.1, 0.2, 0.2), face(0.6, 0.6, 0.2, 0.2),
                               QVariantMap { { "bbox", QVariantMap { { "x", "0.5" } } } } };
    // Equal areas: the earlier face wins.
    EXPECT_EQ(zoom_focus(faces, true, QPointF(1000, 450), QSize(400, 300), QSize(1600, 900)), QPointF(0.2, 0.2));
    // Faces switched off: the pressed point in the fit rectangle (200, 0, 1200, 900).
    EXPECT_EQ(zoom_focus(faces, false, QPointF(500, 450), QSize(400, 300), QSize(1600, 900)), QPointF(0.25, 0.5));
    // A press outside the image and no anchor both give the middle.
    EXPECT_EQ(zoom_focus({}, true, QPointF(100, 450), QSize(400, 300), QSize(1600, 900)), QPointF(0.5, 0.5));
    EXPECT_EQ(zoom_focus({}, true, std::nullopt, QSize(400, 300), QSize(1600, 900)), QPointF(0.5, 0.5));
}

TEST(FullImageView, ANarrowOriginalStaysCentredWhilePanned)
{
    ShownView shown;
    FullImageView& view = shown.view;
    view.set_pixmap(filled(400, 300), true);
    view.request_zoom(std::nullopt, false);
    view.set_original_pixmap(filled(800, 2000));
    ASSERT_TRUE(view.zoomed());
    const QPointF start = view.view_center();
    EXPECT_DOUBLE_EQ(start.x(), 0.5);
    // The 800 pixel wide image is narrower than the 1600 pixel widget, so sideways panning has no
    // room and the left edge stays at (1600 - 800) / 2 = 400.
    view.pan_key(Qt::Key_Right);
    EXPECT_DOUBLE_EQ(view.view_center().x(), 0.5);
    view.pan_key(Qt::Key_Down);
    // One key press moves the centre by 0.05 of the image height, here 100 of 2000 pixels.
    EXPECT_NEAR(view.view_center().y(), start.y() + 0.05, 1e-9);
    // The image keeps its pixel size and never leaves its edge inside the widget.
    const QRect rect = view.image_rect();
    EXPECT_EQ(rect.size(), QSize(800, 2000));
    EXPECT_EQ(rect.left(), 400);
    view.pan_key(Qt::Key_Up);
    // The top edges meet when the centre reaches 450 / 2000 = 0.225. From 0.55 that takes seven
    // steps, so the remaining presses prove that the limit holds.
    for (int step = 0; step < 40; ++step)
        view.pan_key(Qt::Key_Up);
    EXPECT_EQ(view.image_rect().top(), 0);
}

TEST(FullImageView, PressAndReleaseBeforeTheOriginalLeavesTheZoomAndALateOriginalIsIgnored)
{
    ShownView shown;
    FullImageView& view = shown.view;
    const QPixmap preview = filled(400, 300);
    view.set_pixmap(preview, true);
    QSignalSpy pressed(&view, &FullImageView::zoomPressed);
    QSignalSpy released(&view, &FullImageView::zoomReleased);
    // The page answers a press with a temporary zoom and a release with a reset.
    QObject::connect(&view, &FullImageView::zoomPressed, &view,
                     [&](const QPointF& point) { view.request_zoom(point, true); });
    QObject::connect(&view, &FullImageView::zoomReleased, &view, [&] { view.reset_zoom(preview); });
    QTest::mousePress(&view, Qt::LeftButton, {}, QPoint(800, 450));
    ASSERT_EQ(pressed.count(), 1);
    EXPECT_TRUE(view.zoom_requested());
    QTest::mouseRelease(&view, Qt::LeftButton, {}, QPoint(800, 450));
    EXPECT_EQ(released.count(), 1);
    EXPECT_FALSE(view.zoom_requested());
    // The release has already withdrawn the request, so this original must not replace the
    // preview.
    view.set_original_pixmap(filled(4000, 3000));
    EXPECT_FALSE(view.zoomed());
    // Copies of a QPixmap share a cache key until one is modified, so equal keys show that the
    // preview itself is back and not a look-alike.
    EXPECT_EQ(view.shown_pixmap().cacheKey(), preview.cacheKey());
}

TEST(FullImageView, HoldingUntilTheOriginalArrivesPansFromTheFocusByThePointersDistance)
{
    std::unique_ptr<QSettings> settings = application_settings();
    // With face focus off the pressed point decides the focus: (800 - 200) / 1200 gives 0.5, the
    // expected centre. The key is removed at the end so that later tests get the default again.
    settings->setValue("interface/zoom_focus_face", false);
    settings->sync();
    ShownView shown;
    FullImageView& view = shown.view;
    view.set_pixmap(filled(400, 300), true);
    QObject::connect(&view, &FullImageView::zoomPressed, &view,
                     [&](const QPointF& point) { view.request_zoom(point, true); });
    QTest::mousePress(&view, Qt::LeftButton, {}, QPoint(800, 450));
    view.set_original_pixmap(filled(8000, 6000));
    ASSERT_TRUE(view.zoomed());
    EXPECT_EQ(view.view_center(), QPointF(0.5, 0.5));
    // Moving the pointer left shifts the view right, as if the image were dragged. The distance
    // counts from the pressed point, although the original arrived after the press.
    QTest::mouseMove(&view, QPoint(640, 450));
    // 160 pixels of a 1600-pixel widget move the view by a tenth of the image.
    EXPECT_NEAR(view.view_center().x(), 0.6, 1e-9);
    settings->remove("interface/zoom_focus_face");
}

TEST(FullImageView, WheelStepsAccumulateAndStopWhileZoomed)
{
    ShownView shown;
    FullImageView& view = shown.view;
    view.set_pixmap(filled(400, 300), true);
    QSignalSpy steps(&view, &FullImageView::wheelScrolled);
    // sendEvent delivers synchronously, so the signal count can be read right after the call.
    const auto wheel = [&](QPoint angle, QPoint pixels) {
        QWheelEvent event(QPointF(800, 450), view.mapToGlobal(QPointF(800, 450)), pixels, angle, Qt::NoButton,
                          Qt::NoModifier, Qt::NoScrollPhase, false);
        QApplication::sendEvent(&view, &event);
        return event.isAccepted();
    };
    // Three angle deltas of 40 add up to 120, one notch of a common wheel; the first two must emit
    // nothing.
    wheel({ 0, 40 }, {});
    wheel({ 0, 40 }, {});
    EXPECT_EQ(steps.count(), 0);
    wheel({ 0, 40 }, {});
    ASSERT_EQ(steps.count(), 1);
    EXPECT_EQ(steps.at(0).at(0).toInt(), 1);
    // Without an angle delta the pixel delta counts instead, and 40 pixels already make a whole
    // step.
    wheel({}, { 0, -40 });
    ASSERT_EQ(steps.count(), 2);
    EXPECT_EQ(steps.at(1).at(0).toInt(), -1);
    view.request_zoom(std::nullopt, false);
    // A requested zoom is enough to stop the steps, even before an original arrives. The event
    // must be left unaccepted.
    EXPECT_FALSE(wheel({ 0, 240 }, {}));
    EXPECT_EQ(steps.count(), 2);
}

TEST(FullImageView, AFacePressNeverZoomsAndItsReleaseReportsTheFace)
{
    ShownView shown;
    FullImageView& view = shown.view;
    view.set_pixmap(filled(400, 300), true);  // fit rectangle (200, 0, 1200, 900)
    // The box covers x 800 to 1100 and y 450 to 675 in the widget, so (900, 500) lies inside it.
    // The entry that is not a map is dropped from the list.
    view.set_faces({ face(0.5, 0.5, 0.25, 0.25), QStringLiteral("not a face") });
    ASSERT_EQ(view.faces().size(), 1);
    QSignalSpy pressed(&view, &FullImageView::zoomPressed);
    QSignalSpy clicked(&view, &FullImageView::faceClicked);
    QTest::mouseMove(&view, QPoint(900, 500));
    EXPECT_EQ(view.hovered_face(), 0);
    QTest::mousePress(&view, Qt::LeftButton, {}, QPoint(900, 500));
    QTest::mouseRelease(&view, Qt::LeftButton, {}, QPoint(900, 500));
    EXPECT_EQ(pressed.count(), 0);
    ASSERT_EQ(clicked.count(), 1);
    EXPECT_EQ(clicked.at(0).at(1).toPoint(), QPoint(900, 500));
    // With an annotation tool active the face is neither hovered nor clickable.
    view.set_annotation_tool(QStringLiteral("r"));
    QTest::mouseMove(&view, QPoint(901, 500));
    EXPECT_EQ(view.hovered_face(), -1);
}

TEST(FullImageView, RepaintsReuseTheFittedCopy)
{
    ShownView shown;
    FullImageView& view = shown.view;
    view.set_pixmap(filled(3000, 2000), true);
    view.repaint();
    // The counter tells how often the scaled copy was made. New faces leave the size alone, so
    // they must not raise it; the resize changes the fitted size from 1350 by 900 to 800 by 533
    // and costs one build.
    const int built = view.fitted_builds();
    EXPECT_EQ(built, 1);
    view.repaint();
    view.set_faces({ face(0.1, 0.1, 0.1, 0.1) });
    view.repaint();
    EXPECT_EQ(view.fitted_builds(), built);
    view.resize(800, 600);
    view.repaint();
    EXPECT_EQ(view.fitted_builds(), built + 1);
}

// The monitor's profile from a manual file: what is painted is sRGB converted as LittleCMS says.
TEST(FullImageView, PaintedPixelsFollowTheManualMonitorProfile)
{
    QTemporaryDir dir;
    const QString profile_path = dir.filePath("p3.icc");
    const QByteArray p3 = QColorSpace(QColorSpace::DisplayP3).iccProfile();
    test::write_file(profile_path, p3);
    ColorManagementConfig config;
    config.enabled = true;
    config.manual_profile_path = profile_path;

    // Widget and pixmap have the same size, so no scaling or border can alter the sampled pixel.
    ShownView shown(QSize(400, 300));
    FullImageView& view = shown.view;
    const QColor srgb(220, 30, 30);
    view.set_pixmap(filled(400, 300, srgb), true);
    view.set_color_management(config);
    const QImage painted = view.grab().toImage();
    const QColor seen = painted.pixelColor(200, 150);

    const DisplayTransformPtr transform = srgb_to_display_transform(p3, config);
    ASSERT_TRUE(transform);
    QImage one(1, 1, QImage::Format_RGB888);
    one.setPixelColor(0, 0, srgb);
    const QColor expected = apply_transform_to_qimage(one, transform).pixelColor(0, 0);
    // Without this check the test would also pass if the conversion left the colour unchanged.
    EXPECT_NE(expected, srgb);
    EXPECT_EQ(seen, expected);

    config.enabled = false;
    view.set_color_management(config);
    EXPECT_EQ(view.grab().toImage().pixelColor(200, 150), srgb);
}

TEST(FullImageView, AvatarIsARoundCutOfTheFaceBox)
{
    QPixmap pixmap(200, 100);
    pixmap.fill(Qt::blue);
    // In a 200 by 100 image this box is 20 by 50 pixels, so a square avatar also has to cope with
    // a box that is not square.
    const QPixmap avatar = FullImageView::face_avatar_from_pixmap(pixmap, face(0.25, 0.2, 0.1, 0.5), 40);
    ASSERT_EQ(avatar.size(), QSize(40, 40));
    const QImage image = avatar.toImage();
    EXPECT_EQ(image.pixelColor(20, 20), QColor(Qt::blue));
    EXPECT_EQ(image.pixelColor(0, 0).alpha(), 0);
    EXPECT_TRUE(FullImageView::face_avatar_from_pixmap(pixmap, QVariantMap {}, 40).isNull());
    // This box starts at twice the image's width and height, so nothing is left to cut and the
    // result is null, as for a face without a box.
    EXPECT_TRUE(FullImageView::face_avatar_from_pixmap(pixmap, face(2, 2, 0.1, 0.1), 40).isNull());
}

} // namespace
} // namespace tsm
