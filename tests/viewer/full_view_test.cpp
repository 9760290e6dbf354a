/*
 * Exercises the full view page and its photo strip as a user would, through key clicks, mouse
 * clicks and setter calls, and checks visibility, signals and stored settings. The page asks its
 * owner for things by signal, such as an original, a path or a deletion, and gets answers through
 * setters like set_image, show_original and set_navigation; here the tests play that owner. The
 * strip tests use a ViewerStrip without a page. Settings persist between page objects, so the
 * fixture clears the keys it depends on before a test starts.
 */
#include "viewer/full_image_view.h"
#include "viewer/full_view.h"
#include "viewer/viewer_strip.h"

#include "shell/constants.h"
#include "shell/settings.h"
#include "tests/support/fixtures.h"

#include <QLabel>
#include <QScrollBar>
#include <QSettings>
#include <QSignalSpy>
#include <QTest>
#include <QToolButton>
#include <gtest/gtest.h>

namespace tsm {
namespace {

::testing::Environment* const isolated_home
    = ::testing::AddGlobalTestEnvironment(new test::IsolatedHome(QStringLiteral("tsm-full-view-test")));

// The image's own size is also passed as the separate width and height, and the path is what the
// page later uses to match an original to the shown photo.
DecodedImage frame(const QString& path, int width = 400, int height = 300, QColor color = Qt::darkGreen)
{
    QImage image(width, height, QImage::Format_RGB888);
    image.fill(color);
    return DecodedImage { path, image, width, height };
}

QList<MediaValue> numbered(int count)
{
    QList<MediaValue> values;
    for (int index = 0; index < count; ++index)
        values.append(QStringLiteral("/p/%1.jpg").arg(index, 4, 10, QLatin1Char('0')));
    return values;
}

class FullViewTest : public ::testing::Test {
protected:
    // Removing the keys brings back the defaults. The table test below also calls this directly,
    // to wipe what the previous row stored.
    void SetUp() override
    {
        settings = application_settings();
        settings->remove("viewer_strip_level");
        settings->remove("viewer_strip_collapsed");
        settings->remove("interface/show_full_view_mark_indicator");
        settings->sync();
    }
    // The page has to be on screen, because isVisible() is false for a child whose window is
    // hidden. The caller owns the page.
    std::unique_ptr<FullView> shown_page(QSize size = QSize(1600, 1000))
    {
        auto page = std::make_unique<FullView>();
        page->resize(size);
        page->show();
        EXPECT_TRUE(QTest::qWaitForWindowExposed(page.get()));
        return page;
    }
    std::unique_ptr<QSettings> settings;
};

TEST_F(FullViewTest, StripLevelIsLoadedClampedAndWrittenOnlyOnChange)
{
    // Levels out of range are clamped, so 5 becomes hidden and -3 becomes full. The older boolean
    // counts when no level is stored, and with neither key the strip is full.
    const struct {
        QVariant level;
        QVariant legacy;
        int expected;
    } cases[] = {
        { 5, {}, FullView::STRIP_HIDDEN },
        { -3, {}, FullView::STRIP_FULL },
        { {}, true, FullView::STRIP_COLLAPSED },
        { {}, {}, FullView::STRIP_FULL },
    };
    for (const auto& c : cases) {
        SetUp();
        // An invalid QVariant stands for a key that is absent, which is a different case from a
        // stored zero or false.
        if (c.level.isValid())
            settings->setValue("viewer_strip_level", c.level);
        if (c.legacy.isValid())
            settings->setValue("viewer_strip_collapsed", c.legacy);
        FullView page;
        EXPECT_EQ(page.strip_level(), c.expected) << c.level.toString().toStdString();
    }
    SetUp();
    // The page starts collapsed because of the old key, so one cycle step leads to hidden. That
    // change writes the new key and leaves the old one untouched.
    settings->setValue("viewer_strip_collapsed", true);
    FullView page;
    page.cycle_strip(1);
    EXPECT_EQ(page.strip_level(), FullView::STRIP_HIDDEN);
    EXPECT_EQ(settings->value("viewer_strip_level").toInt(), FullView::STRIP_HIDDEN);
    EXPECT_TRUE(settings->value("viewer_strip_collapsed").toBool());
    // Cycling stops at the last level instead of wrapping round to full.
    page.cycle_strip(1);
    EXPECT_EQ(page.strip_level(), FullView::STRIP_HIDDEN);
    page.toggle_strip();
    EXPECT_EQ(page.strip_level(), FullView::STRIP_FULL);
}

TEST_F(FullViewTest, PortraitCollapsedKeepsTheHeaderAndHidesTheRightPanel)
{
    auto page = shown_page();
    page->set_vertical(true);
    EXPECT_TRUE(page->right_strip_panel->isVisible());
    EXPECT_TRUE(page->photo_strip->vertical());
    // Portrait layout moves the strip into the right panel. Collapsing hides that panel with the
    // strip in it, but the header must stay.
    page->set_strip_level(FullView::STRIP_COLLAPSED);
    EXPECT_FALSE(page->right_strip_panel->isVisible());
    EXPECT_FALSE(page->photo_strip->isVisible());
    EXPECT_TRUE(page->strip_header->isVisible());
    // The strip's orientation has to follow the page even while the strip is collapsed and cannot
    // be seen.
    page->set_vertical(false);
    EXPECT_FALSE(page->photo_strip->vertical());
}

TEST_F(FullViewTest, AFrameArrivingDuringAZoomWaitsForItsEnd)
{
    auto page = shown_page();
    page->set_image(frame("/p/a.jpg"), true);
    EXPECT_TRUE(page->is_fallback());
    QSignalSpy original(page.get(), &FullView::originalRequested);
    QTest::keyClick(page.get(), Qt::Key_Z);
    ASSERT_EQ(original.count(), 1);
    // A zoom started from the keyboard has no pointer position, so the signal's argument is null.
    EXPECT_TRUE(original.at(0).at(0).isNull());
    const DecodedImage fit = frame("/p/a.jpg", 1600, 1200);
    // A better frame of the same photo arrives during the zoom. It must not replace the picture
    // now, but it has to be kept for the moment the zoom ends.
    page->set_image(fit);
    EXPECT_NE(page->image_view->shown_pixmap().width(), 1600);
    // An original of another photo, or after the zoom, is not taken.
    page->show_original(frame("/p/b.jpg", 4000, 3000));
    EXPECT_FALSE(page->image_view->zoomed());
    page->show_original(frame("/p/a.jpg", 4000, 3000));
    EXPECT_TRUE(page->image_view->zoomed());
    // The second press ends the zoom and brings up the waiting 1600 pixel frame, not the smaller
    // one shown before.
    QTest::keyClick(page.get(), Qt::Key_Z);
    EXPECT_FALSE(page->image_view->zoom_requested());
    EXPECT_EQ(page->image_view->shown_pixmap().width(), 1600);
    page->show_original(frame("/p/a.jpg", 4000, 3000));
    EXPECT_FALSE(page->image_view->zoomed());
}

TEST_F(FullViewTest, MarkIndicatorFollowsRatingLabelZoomAndSetting)
{
    auto page = shown_page(QSize(1200, 900));
    page->set_image(frame("/p/a.jpg"));
    // A rating gives text, a label gives a colour, and either is enough to show the indicator. The
    // unknown label "teal" falls back to the colour that a plain rating uses. Rating 0 with a null
    // label counts as no mark.
    const struct {
        QVariantMap detail;
        bool shown;
        QString text;
        QString color;
    } cases[] = {
        { { { "rating", 3 } }, true, QStringLiteral("★ 3"), "#4d535b" },
        { { { "color_label", "blue" } }, true, QString(), "#4a7fbc" },
        { { { "color_label", "teal" } }, true, QString(), "#4d535b" },
        { { { "rating", 0 }, { "color_label", QVariant() } }, false, QString(), QString() },
    };
    for (const auto& c : cases) {
        page->set_metadata(c.detail);
        EXPECT_EQ(page->mark_indicator->isVisible(), c.shown) << c.detail.value("rating").toInt();
        if (!c.shown)
            continue;
        EXPECT_EQ(page->mark_indicator->text(), c.text);
        EXPECT_TRUE(page->mark_indicator->styleSheet().contains(c.color)) << c.color.toStdString();
    }
    page->set_metadata({ { "rating", 2 } });
    // The zoom request alone hides the indicator; no original has been supplied here.
    QTest::keyClick(page.get(), Qt::Key_Z);
    EXPECT_FALSE(page->mark_indicator->isVisible());
    QTest::keyClick(page.get(), Qt::Key_Z);
    EXPECT_TRUE(page->mark_indicator->isVisible());
    settings->setValue("interface/show_full_view_mark_indicator", false);
    // The page picks up the changed setting when asked to refresh, so no new metadata is needed.
    page->refresh_mark_indicator();
    EXPECT_FALSE(page->mark_indicator->isVisible());
}

TEST_F(FullViewTest, KeysReachTheirSignals)
{
    auto page = shown_page();
    page->set_image(frame("/p/a.jpg"));
    QSignalSpy next(page.get(), &FullView::nextRequested);
    QSignalSpy previous(page.get(), &FullView::previousRequested);
    QSignalSpy exit(page.get(), &FullView::exitRequested);
    QSignalSpy deleted(page.get(), &FullView::deleteRequested);
    // Space and Right both mean next, and Backspace means previous. Up and Down belong to the
    // series strip, so they must not add to either count.
    QTest::keyClick(page.get(), Qt::Key_Space);
    QTest::keyClick(page.get(), Qt::Key_Right);
    QTest::keyClick(page.get(), Qt::Key_Backspace);
    QTest::keyClick(page.get(), Qt::Key_Up);
    QTest::keyClick(page.get(), Qt::Key_Down);
    EXPECT_EQ(next.count(), 2);
    EXPECT_EQ(previous.count(), 1);
    QTest::keyClick(page.get(), Qt::Key_Delete, Qt::ShiftModifier);
    QTest::keyClick(page.get(), Qt::Key_Delete);
    ASSERT_EQ(deleted.count(), 2);
    // The signal's argument carries the Shift state: true for the first deletion, false for the
    // second.
    EXPECT_TRUE(deleted.at(0).at(0).toBool());
    EXPECT_FALSE(deleted.at(1).at(0).toBool());
    QTest::keyClick(page.get(), Qt::Key_Return);
    QTest::keyClick(page.get(), Qt::Key_Escape);
    EXPECT_EQ(exit.count(), 2);
}

TEST_F(FullViewTest, OverlaysKeepTheirPlacesInANarrowPanel)
{
    auto page = shown_page(QSize(1600, 1000));
    page->set_image(frame("/p/a.jpg"));
    page->set_metadata({ { "rating", 4 } });
    page->set_busy_loading(QStringLiteral("busy"));
    page->set_face_filter(QPixmap());
    // A visible widget gets its resize event at once, so the overlays must have been placed again
    // by the time the next line runs.
    page->media_panel->resize(200, 400);
    // In a panel just 200 pixels wide the loader must stop at the left edge instead of sliding to
    // a negative position. The indicator keeps to the right: 200 - 144 leaves 56 pixels from its
    // left edge to the panel's.
    EXPECT_EQ(page->busy_loader->x(), 0);
    EXPECT_EQ(page->mark_indicator->x(), 144);
    EXPECT_GE(page->face_filter_chip->x(), 8);
    page->set_busy_loading(QString());
    EXPECT_FALSE(page->busy_loader->isVisible());
    // Two causes share one loader. With the busy text gone, the face search must be able to show
    // and hide it by itself.
    page->set_face_search_loading(true);
    EXPECT_TRUE(page->busy_loader->isVisible());
    page->set_face_search_loading(false);
    EXPECT_FALSE(page->busy_loader->isVisible());
}

TEST_F(FullViewTest, NavigationWithUnchangedPathsRebuildsNoCard)
{
    auto page = shown_page();
    const QList<MediaValue> paths = numbered(20);
    page->set_navigation(paths, paths[3], {}, {}, { paths[3] }, 5);
    // The pointer is kept to compare identity: a rebuilt list would hold a new item under the same
    // path.
    QListWidgetItem* kept = page->photo_strip->item_for_path(paths[10]);
    QImage thumb(64, 48, QImage::Format_RGB888);
    thumb.fill(Qt::red);
    StripSeriesCards cards { { paths[10], QVariantMap { { "count", 3 } } } };
    // Same paths, but a new current photo, thumbnail, series card and generation. These have to be
    // written into the existing items.
    page->set_navigation(paths, paths[4], {}, { { paths[10], thumb } }, { paths[4] }, 6, std::nullopt, cards);
    EXPECT_EQ(page->photo_strip->item_for_path(paths[10]), kept);
    EXPECT_EQ(kept->data(PREVIEW_ROLE).value<QImage>(), thumb);
    EXPECT_EQ(kept->data(SERIES_ROLE).toMap().value("count").toInt(), 3);
    EXPECT_EQ(page->photo_strip->currentItem(), page->photo_strip->item_for_path(paths[4]));
    EXPECT_EQ(page->_photo_generation, 6);
    EXPECT_FALSE(page->series_panel->isVisible());
    // A series of one still fills the series strip, but its panel stays hidden.
    EXPECT_EQ(page->series_strip->count(), 1);
}

TEST_F(FullViewTest, SeriesStepsStopAtTheEnds)
{
    auto page = shown_page();
    const QList<MediaValue> series = numbered(3);
    // The main list shows only the leader, while the series strip gets the three members. The
    // leader is marked as expanded and the others as members.
    page->set_navigation({ series[0] }, series[0], {}, {}, series, 1, series[0]);
    ASSERT_TRUE(page->series_panel->isVisible());
    EXPECT_EQ(page->series_strip->item_for_path(series[0])->data(SERIES_ROLE).toMap().value("expanded").toBool(), true);
    EXPECT_EQ(page->series_strip->item_for_path(series[1])->data(SERIES_ROLE).toMap().value("member").toBool(), true);
    EXPECT_FALSE(page->series_up->isEnabled());
    EXPECT_TRUE(page->series_down->isEnabled());
    QSignalSpy requested(page.get(), &FullView::pathRequested);
    QTest::keyClick(page.get(), Qt::Key_Up);
    EXPECT_EQ(requested.count(), 0);
    // Three presses yield two requests, for members 1 and 2. The page moves its own selection with
    // each request, without waiting for the owner to call set_navigation again.
    QTest::keyClick(page.get(), Qt::Key_Down);
    QTest::keyClick(page.get(), Qt::Key_Down);
    QTest::keyClick(page.get(), Qt::Key_Down);
    ASSERT_EQ(requested.count(), 2);
    EXPECT_EQ(requested.at(1).at(0).value<MediaValue>(), series[2]);
    EXPECT_FALSE(page->series_down->isEnabled());
    // Nothing selected: Down takes the first member, Up the last.
    page->series_strip->setCurrentItem(nullptr);
    QTest::keyClick(page.get(), Qt::Key_Up);
    EXPECT_EQ(requested.last().at(0).value<MediaValue>(), series[2]);
}

TEST_F(FullViewTest, BurstButtonAndXRaiseOnlyWhileShownAndEnabled)
{
    auto page = shown_page();
    QSignalSpy requested(page.get(), &FullView::burstExtractRequested);
    page->setFocus();
    // Before the page is told that a burst can be extracted, the key must do nothing.
    QTest::keyClick(page.get(), Qt::Key_X);
    EXPECT_EQ(requested.count(), 0);
    page->set_burst_extract_state(true);
    EXPECT_TRUE(page->burst_extract_button->isVisible());
    // The tab disables both at once while it works, so a second press raises nothing.
    QObject::connect(page.get(), &FullView::burstExtractRequested, page.get(), [&] {
        page->burst_extract_button->setEnabled(false);
        page->burst_extract_action->setEnabled(false);
    });
    // The signal is handled inside the first key click, so the action is already disabled when the
    // second one arrives.
    QTest::keyClick(page.get(), Qt::Key_X);
    QTest::keyClick(page.get(), Qt::Key_X);
    EXPECT_EQ(requested.count(), 1);
    page->set_burst_extract_state(false, true);
    EXPECT_FALSE(page->burst_extract_button->isVisible());
    EXPECT_FALSE(page->burst_extract_action->isEnabled());
}

TEST_F(FullViewTest, AFailedPhotoShowsItsErrorUntilTheNextFrame)
{
    auto page = shown_page();
    page->set_image(frame("/p/a.jpg"));
    page->show_error(QStringLiteral("/p/b.jpg"), QStringLiteral("Premature end of input file"));
    // The old picture must go, and the displayed path moves on to the failed photo, so the page
    // does not pass off a.jpg as b.jpg.
    EXPECT_FALSE(page->has_image());
    EXPECT_EQ(page->displayed_path(), std::optional<MediaValue>(QStringLiteral("/p/b.jpg")));
    // Found by its object name, so renaming the label breaks this lookup. The assertion that
    // follows guards the pointer before it is used.
    const auto* error = page->findChild<QLabel*>("fullViewError");
    ASSERT_TRUE(error);
    EXPECT_TRUE(error->isVisible());
    EXPECT_TRUE(error->text().contains("Premature end"));
    page->set_image(frame("/p/c.jpg"));
    EXPECT_FALSE(error->isVisible());
}

TEST(ViewerStrip, SamePathsKeepTheScrollAndAPageInFrontKeepsTheCardsInView)
{
    ViewerStrip strip;
    strip.resize(600, strip.height());
    strip.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&strip));
    const QList<MediaValue> all = numbered(60);
    // Begins with the second half of the list and entry 50 as current, which leaves the first 30
    // photos free to be added in front later.
    strip.set_paths(all.mid(30), all[50], {}, {});
    // Lets pending layout and scrolling finish; the position read next would otherwise not be
    // final.
    QCoreApplication::processEvents();
    const int scrolled = strip.horizontalScrollBar()->value();
    ASSERT_GT(scrolled, 0);
    QListWidgetItem* card = strip.item_for_path(all[40]);
    strip.set_paths(all.mid(30), all[50], {}, {});
    EXPECT_EQ(strip.item_for_path(all[40]), card);
    EXPECT_EQ(strip.horizontalScrollBar()->value(), scrolled);

    const QList<MediaValue> visible = strip.visible_paths();
    ASSERT_FALSE(visible.isEmpty());
    // visualItemRect is relative to the viewport. For x to stay the same after 30 cards are put in
    // front, the scroll position must grow by the width of those cards.
    const int x_before = strip.visualItemRect(strip.item_for_path(visible.first())).x();
    strip.extend_paths(all.mid(0, 30), {}, {}, std::nullopt, true);
    EXPECT_EQ(strip.paths().size(), 60);
    EXPECT_EQ(strip.paths().first(), all[0]);
    EXPECT_EQ(strip.visualItemRect(strip.item_for_path(visible.first())).x(), x_before);
    // These ten photos are already in the strip, so adding them at the other end must not create
    // duplicates.
    strip.extend_paths(all.mid(0, 10), {}, {}, std::nullopt, false);
    EXPECT_EQ(strip.paths().size(), 60);
}

TEST(ViewerStrip, TheSeriesBadgeTogglesOnlyForRealSeries)
{
    ViewerStrip strip;
    strip.resize(600, strip.height());
    strip.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&strip));
    const QList<MediaValue> paths = numbered(3);
    // Count 4 is a real series. Count 1 is not, so a click at its badge position has to behave
    // like a click on the card.
    strip.set_paths(paths, paths[0], {}, {},
                    StripSeriesCards { { paths[0], QVariantMap { { "count", 4 } } },
                                       { paths[1], QVariantMap { { "count", 1 } } } });
    QSignalSpy toggled(&strip, &ViewerStrip::seriesToggleRequested);
    QSignalSpy activated(&strip, &ViewerStrip::pathActivated);
    // A point 10 pixels right and 8 down from the card's top left corner, where the badge reacts
    // to clicks.
    const auto badge = [&](int index) {
        return strip.visualItemRect(strip.item_for_path(paths[index])).topLeft() + QPoint(10, 8);
    };
    QTest::mouseClick(strip.viewport(), Qt::LeftButton, {}, badge(0));
    EXPECT_EQ(toggled.count(), 1);
    EXPECT_EQ(activated.count(), 0);
    QTest::mouseClick(strip.viewport(), Qt::LeftButton, {}, badge(1));
    EXPECT_EQ(toggled.count(), 1);
    ASSERT_EQ(activated.count(), 1);
    EXPECT_EQ(activated.at(0).at(0).value<MediaValue>(), paths[1]);
}

TEST(ViewerStrip, TurningVerticalMovesTheViewportSignalToTheVerticalBar)
{
    ViewerStrip strip;
    strip.resize(600, strip.height());
    strip.show();
    strip.set_paths(numbered(40), std::nullopt, {}, {});
    strip.set_orientation(true, true);
    // A height of 300 is too small for 40 cards, which gives the vertical bar something to scroll.
    strip.resize(strip.width(), 300);
    QCoreApplication::processEvents();
    // The spy is created after the events are processed, so signals caused by the layout change
    // are not counted.
    QSignalSpy changed(&strip, &ViewerStrip::viewportChanged);
    strip.horizontalScrollBar()->setValue(strip.horizontalScrollBar()->value() + 1);
    EXPECT_EQ(changed.count(), 0);
    // With an empty range setValue(50) would be clamped back to 0 and emit nothing.
    ASSERT_GT(strip.verticalScrollBar()->maximum(), 0);
    strip.verticalScrollBar()->setValue(50);
    EXPECT_EQ(changed.count(), 1);
}

} // namespace
} // namespace tsm
