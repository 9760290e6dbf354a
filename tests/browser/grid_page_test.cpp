/*
 * Drives a real workspace page through its own widgets and checks what the grid, the filter bar,
 * the zoom controls and the restore loader show in answer. Tests on the shared fixture put photos
 * in a folder, open a workspace on it, change a control and then poll with GRID_PAGE_WAIT, because
 * the grid may answer later through the event loop. The combo, search field and zoom control tests
 * build the bare widget without a workspace. The style sheet and the language belong to the whole
 * process, so a test that changes them puts them back before it ends.
 */
#include "browser/grid_page.h"
#include "browser/photo_grid.h"
#include "imaging/imaging_tasks.h"
#include "imaging/metadata_pipeline.h"
#include "shell/ui/theme.h"
#include "shell/constants.h"
#include "shell/i18n.h"
#include "tests/browser/grid_page_fixture.h"

#include <QAbstractItemView>
#include <QApplication>
#include <QDir>
#include <QLabel>
#include <QProgressBar>
#include <QStackedWidget>
#include <QStyleOptionComboBox>
#include <QTimer>
#include <QToolButton>
#include <cmath>

namespace {

// This binary is also the decode workers' executable.
const bool decode_tasks_registered
    = (tsm::register_imaging_pool_tasks(), tsm::register_metadata_pool_tasks(), true);

// Each test process gets a home of its own: CTest runs the cases side by side and they clear the
// settings.
::testing::Environment* const isolated_home
    = ::testing::AddGlobalTestEnvironment(new tsm::test::IsolatedHome(QStringLiteral("tsm-grid-page-test")));

} // namespace

namespace tsm::test {

// Reads the card texts in row order, so one comparison against a list checks both which cards are
// shown and how they are sorted. Folder cards are included, and an empty grid gives an empty list.
QStringList GridPageFixture::grid_names(const Workspace& workspace)
{
    QStringList names;
    for (int row = 0; row < workspace.grid->count(); ++row)
        names.append(workspace.grid->item(row)->text());
    return names;
}

// Stops at the first photo card whose preview is missing or a null image. Folder cards are
// skipped, as they need no preview. An empty grid also counts as shown, so a caller that expects
// photos has to check the number of cards as well.
bool GridPageFixture::previews_shown(const Workspace& workspace)
{
    for (int row = 0; row < workspace.grid->count(); ++row) {
        const QListWidgetItem* item = workspace.grid->item(row);
        if (!item->data(DIRECTORY_ROLE).toBool() && item->data(PREVIEW_ROLE).value<QImage>().isNull())
            return false;
    }
    return true;
}

namespace {

TEST(FilterComboBox, OpensWithEveryEntryAndNoScrollBar)
{
    FilterComboBox combo;
    for (int i = 0; i < 14; ++i)
        combo.addItem(QStringLiteral("entry %1").arg(i));
    combo.show();
    combo.showPopup();
    QAbstractItemView* list = combo.view();
    // The popup may show as many rows as there are entries, 14 here, which is what makes a scroll
    // bar needless.
    EXPECT_EQ(combo.maxVisibleItems(), 14);
    EXPECT_EQ(list->verticalScrollBarPolicy(), Qt::ScrollBarAlwaysOff);
    int rows = 0;
    // sizeHintForRow gives -1 for a row it can't measure; the clamp keeps such a row from
    // shortening the expected height.
    for (int row = 0; row < combo.count(); ++row)
        rows += std::max(0, list->sizeHintForRow(row));
    // The frame is drawn above and below the rows, so its width counts twice. One pixel less would
    // already cut into the last entry.
    EXPECT_EQ(list->minimumHeight(), rows + 2 * list->frameWidth());
    combo.hidePopup();
}

// Every entry of a combo fits between its padding and its drop-down.
void expect_entries_fit(QComboBox* combo)
{
    // The option is filled by hand because the one the combo paints with is protected. The flags
    // must describe a plain framed combo that can't be edited, or the style would return the edit
    // field of another layout.
    QStyleOptionComboBox option;
    option.initFrom(combo);
    option.editable = false;
    option.frame = true;
    option.subControls = QStyle::SC_All;
    const QRect field = combo->style()->subControlRect(QStyle::CC_ComboBox, &option, QStyle::SC_ComboBoxEditField, combo);
    const QFontMetrics metrics(combo->font());
    for (int row = 0; row < combo->count(); ++row) {
        // An entry with an icon needs the icon's width plus a gap of 4 pixels on top of its text.
        const int icon = combo->itemIcon(row).isNull() ? 0 : combo->iconSize().width() + 4;
        // A text exactly as wide as the field still fits. The check is not fatal, so one run
        // reports every entry that is too wide, with the combo's object name.
        EXPECT_LE(metrics.horizontalAdvance(combo->itemText(row)) + icon, field.width())
            << combo->objectName().toStdString() << ": " << combo->itemText(row).toStdString();
    }
}

TEST(FilterComboBox, GrowsToItsWidestEntryAndNeverBelowItsWidth)
{
    // The padding and the drop-down's width come from the style sheet, so it has to be set before
    // the combo is measured.
    qApp->setStyleSheet(tsm::application_style_sheet());
    QWidget parent;
    auto* combo = new FilterComboBox(&parent);
    // 106 is the floor: a short entry such as "JPG" leaves the width there, the long one pushes it
    // up, and removing the long one brings it back to 106.
    combo->fit_to_texts(106);
    combo->addItem(QStringLiteral("JPG"));
    EXPECT_EQ(combo->width(), 106);
    combo->addItem(QStringLiteral("A rather long entry of a filter that no fixed width expected"));
    EXPECT_GT(combo->width(), 106);
    expect_entries_fit(combo);
    combo->removeItem(1);
    EXPECT_EQ(combo->width(), 106);
    qApp->setStyleSheet(QString());
}

// Combines the workspace fixture with a language code, so the same check runs once for each
// language.
class FilterBarLanguage : public GridPageFixture, public testing::WithParamInterface<const char*> {};

TEST_P(FilterBarLanguage, FilterCombosShowTheirWholeTexts)
{
    const QString locale = tsm::test::build_dir() + QStringLiteral("/data/locale");
    // The activated language must be the one asked for; otherwise the widths would be measured
    // with another language's texts and the test would prove nothing.
    ASSERT_EQ(tsm::activate(QString::fromLatin1(GetParam()), QStringLiteral("en_US"), locale), GetParam());
    qApp->setStyleSheet(tsm::application_style_sheet());
    auto workspace = open(folder.path());
    // A braced list in a range-for needs one element type, hence the casts to the common base
    // class.
    for (QComboBox* combo : {static_cast<QComboBox*>(workspace->rating_filter), static_cast<QComboBox*>(workspace->color_filter),
                             static_cast<QComboBox*>(workspace->media_filter), static_cast<QComboBox*>(workspace->file_type_filter),
                             static_cast<QComboBox*>(workspace->camera_filter), static_cast<QComboBox*>(workspace->sort_combo)})
        expect_entries_fit(combo);
    // The workspace goes first, so that its widgets are not restyled and translated once more
    // while the globals are put back.
    workspace.reset();
    qApp->setStyleSheet(QString());
    // Other tests in this process compare Russian texts, such as the zoom tooltips and the
    // loader's label, so Russian has to be active again.
    tsm::activate(QStringLiteral("ru"), QStringLiteral("en_US"), locale);
}

// The name generator ends each test name in the language code, such as "/de", instead of an index.
INSTANTIATE_TEST_SUITE_P(Languages, FilterBarLanguage, testing::Values("ru", "en", "de", "zh"),
                         [](const testing::TestParamInfo<const char*>& info) { return std::string(info.param); });

TEST(CenteredSearchEdit, KeepsItsButtonsCentredWhenItsHeightChanges)
{
    CenteredSearchEdit edit;
    // The leading action and the clear button each add a tool button as a direct child of the
    // field; these are the buttons measured below.
    edit.addAction(QIcon(), QLineEdit::LeadingPosition);
    edit.setClearButtonEnabled(true);
    edit.setText(QStringLiteral("IMG"));
    edit.setFixedSize(112, 24);
    edit.show();
    // The field starts at 24, so the heights make it grow, shrink back and grow again; a position
    // computed once would fail on one of them.
    for (int height : { 40, 24, 60 }) {
        edit.setFixedHeight(height);
        // Lets the resize and layout events run before the positions are read.
        QTest::qWait(20);
        const auto buttons = edit.findChildren<QToolButton*>(Qt::FindDirectChildrenOnly);
        ASSERT_FALSE(buttons.isEmpty());
        for (QToolButton* button : buttons) {
            if (!button->isVisible() && !button->isEnabled())
                continue;
            // Half of the free height lies above the button: a button 22 pixels high in a field of
            // 40 sits at y = 9. A button taller than the field stays at 0 instead of moving above
            // its edge.
            EXPECT_EQ(button->y(), std::max(0, (height - button->sizeHint().height()) / 2)) << height;
        }
    }
}

TEST(GridZoomControls, ButtonsPassTheirStepAndTheToggleFollowsTheOrientation)
{
    QList<int> steps;
    int toggles = 0;
    // The callbacks write to locals declared before the controls, so those locals outlive them.
    // The last argument starts the toggle in the horizontal state.
    GridZoomControls controls([&](int step) { steps.append(step); }, [&] { ++toggles; }, false);
    EXPECT_EQ(controls.objectName(), "gridZoomControls");
    for (QToolButton* button :
        { controls.zoom_out_button, controls.zoom_in_button, controls.orientation_button }) {
        EXPECT_EQ(button->objectName(), "gridZoomButton");
        EXPECT_EQ(button->size(), QSize(22, 22));
    }
    controls.zoom_out_button->click();
    controls.zoom_in_button->click();
    controls.orientation_button->click();
    EXPECT_EQ(steps, (QList<int> { -1, +1 }));
    EXPECT_EQ(toggles, 1);
    // The click above has already run its callback, yet the tooltip still says horizontal: the
    // button reports the request, and the state changes when the owner calls set_vertical.
    EXPECT_EQ(controls.orientation_button->toolTip(), "Горизонтальная ориентация — нажмите для вертикальной");
    controls.set_vertical(true);
    EXPECT_EQ(controls.orientation_button->toolTip(), "Вертикальная ориентация — нажмите для горизонтальной");

    GridZoomControls without_toggle([](int) {});
    without_toggle.orientation_button->click(); // no callback: nothing happens
}

TEST_F(GridPageFixture, PageStartsSortedByTimeWithHiddenShotAndEyesCombos)
{
    photos({ "a.jpg" });
    auto workspace = open(folder.path());
    EXPECT_EQ(workspace->sort_combo->currentData().toString(), "time");
    EXPECT_EQ(workspace->sort_combo->findData(QStringLiteral("custom")), -1);
    EXPECT_TRUE(workspace->shot_filter->isHidden());
    EXPECT_TRUE(workspace->eyes_filter->isHidden());
    EXPECT_TRUE(workspace->ai_panel->isHidden());
    ASSERT_EQ(workspace->rating_filter->count(), 6);
    EXPECT_EQ(workspace->rating_filter->itemText(1), QString(5, QChar(0x2605)));
    // Entries run from five stars down, so entry i stands for 6 - i stars: entry 1 shows five,
    // entry 5 holds 1. Entry 0 holds no data and means any rating.
    EXPECT_EQ(workspace->rating_filter->itemData(5).toInt(), 1);
    EXPECT_FALSE(workspace->rating_filter->itemData(0).isValid());
    // "no colour" is an empty label, distinct from "all colours".
    EXPECT_TRUE(workspace->color_filter->itemData(1).isValid());
    // An invalid variant also converts to an empty string, so this line alone could not tell the
    // two entries apart; the validity check before it does.
    EXPECT_EQ(workspace->color_filter->itemData(1).toString(), "");
    EXPECT_EQ(workspace->grid_content_stack->widget(0), workspace->grid);
}

TEST_F(GridPageFixture, ShotButtonsAndTheEyesButtonDriveTheirHiddenCombos)
{
    auto workspace = open(folder.path());
    GRID_PAGE_WAIT(workspace->cache_ready);
    // A folder without faces drops both filters: give it one face.
    const QVariantMap box { { "x", 0.1 }, { "y", 0.1 }, { "width", 0.2 }, { "height", 0.2 } };
    workspace->photo_details.insert(
        "face.jpg", PhotoDetail { { "faces", QVariantList { QVariantMap { { "bbox", box } } } } });
    // The buttons are looked up by the data value of the combo entry they select; the one under
    // the empty key takes the combo back to entry 0.
    workspace->shot_buttons.value(QStringLiteral("medium"))->click();
    EXPECT_EQ(workspace->shot_filter->currentData().toString(), "medium");
    EXPECT_TRUE(workspace->shot_buttons.value(QStringLiteral("medium"))->isChecked());
    EXPECT_FALSE(workspace->shot_buttons.value(QString())->isChecked());
    workspace->shot_buttons.value(QString())->click();
    EXPECT_EQ(workspace->shot_filter->currentIndex(), 0);
    workspace->eyes_toggle->click();
    EXPECT_EQ(workspace->eyes_filter->currentData().toString(), "closed");
    // The second click on the same button lifts the filter again, back to entry 0.
    workspace->eyes_toggle->click();
    EXPECT_EQ(workspace->eyes_filter->currentIndex(), 0);
}

TEST_F(GridPageFixture, FilterBarAndSortDriveTheGrid)
{
    photos({ "IMG_0001.jpg", "IMG_0002.jpg", "IMG_0003.jpg" });
    auto workspace = open(folder.path());
    GRID_PAGE_WAIT(workspace->cache_ready && workspace->grid->count() == 3);

    // Entries are found by their data, not by position, so the test survives a new order of the
    // combo.
    workspace->sort_combo->setCurrentIndex(workspace->sort_combo->findData(QStringLiteral("name_desc")));
    // The names were created in rising order, so the exact reverse shows that the sort ran.
    GRID_PAGE_WAIT(
        grid_names(*workspace) == (QStringList { "IMG_0003.jpg", "IMG_0002.jpg", "IMG_0001.jpg" }));

    workspace->search_edit->setText(QStringLiteral("0002"));
    GRID_PAGE_WAIT(grid_names(*workspace) == QStringList { "IMG_0002.jpg" });
    workspace->search_edit->clear();
    GRID_PAGE_WAIT(workspace->grid->count() == 3);

    workspace->media_filter->setCurrentIndex(workspace->media_filter->findData(QStringLiteral("video")));
    GRID_PAGE_WAIT(workspace->grid->count() == 0);
    workspace->media_filter->setCurrentIndex(0);
    workspace->rating_filter->setCurrentIndex(1); // five stars: none is rated
    GRID_PAGE_WAIT(workspace->grid->count() == 0);
    workspace->rating_filter->setCurrentIndex(0);
    GRID_PAGE_WAIT(workspace->grid->count() == 3);
}

TEST_F(GridPageFixture, ZoomControlsSitInTheCornerAndStepTheCardSize)
{
    auto workspace = open(folder.path());
    QStackedWidget* stack = workspace->grid_content_stack;
    // Positions mean something once the layout has given the stack its real width; the short wait
    // after this lets the controls follow it.
    GRID_PAGE_WAIT(stack->width() > 200);
    QTest::qWait(20);
    GridZoomControls* controls = workspace->grid_zoom_controls;
    const QPoint corner = controls->mapTo(stack, QPoint(0, 0));
    // 10 pixels from the right, or flush with the viewport where a scroll bar is wider than that.
    QWidget* viewport = workspace->grid->viewport();
    const int viewport_right = viewport->mapTo(stack, QPoint(viewport->width(), 0)).x();
    // In a stack 1000 pixels wide with no scroll bar the right edge is at 990. With a scroll bar
    // of 14 the viewport ends at 986, and the smaller value wins.
    EXPECT_EQ(corner.x() + controls->width(), std::min(stack->width() - 10, viewport_right));
    // In a stack too low for the controls and their margin, they keep 10 pixels from the top
    // instead of leaving it.
    EXPECT_EQ(corner.y(), std::max(10, stack->height() - controls->height() - 10));
    // Held by the grid's viewport, so that scrolling the cards moves pixels instead of
    // repainting them all; the cards scroll under the controls, which stay put.
    EXPECT_EQ(controls->parentWidget(), workspace->grid->viewport());
    EXPECT_TRUE(workspace->grid->viewport()->rect().contains(controls->geometry()));
    const int before = workspace->grid->card_size();
    controls->zoom_out_button->click();
    // Zooming out lowers the step by one and stops at 0, so the check holds whatever step the page
    // starts with.
    EXPECT_EQ(workspace->grid->card_size(), std::max(0, before - 1));
    controls->orientation_button->click();
    EXPECT_TRUE(workspace->vertical_orientation);
    EXPECT_TRUE(controls->vertical());
}

TEST_F(GridPageFixture, RestoreLoaderWidensForLongTextsAndGrowsWithItsCount)
{
    auto workspace = open(folder.path());
    workspace->grid_restore_loader_label->setText(QStringLiteral("Папка"));
    workspace->_set_grid_restore_loader_visible(true);
    // 220 x 76 is the smallest loader. With 44 pixels around the label it leaves 176 for the text,
    // the limit asserted further down.
    EXPECT_EQ(workspace->grid_restore_loader->size(), QSize(220, 76));

    const QString long_text(60, QLatin1Char('W'));
    workspace->grid_restore_loader_label->setText(long_text);
    workspace->_set_grid_restore_loader_visible(true);
    // Rounded up, because a fraction of a pixel cut off would clip the last letter.
    const int advance = int(
        std::ceil(QFontMetricsF(workspace->grid_restore_loader_label->font()).horizontalAdvance(long_text)));
    // A precondition: a text of 176 pixels or less would fit the smallest loader and the widening
    // would go untested.
    ASSERT_GT(advance, 176);
    EXPECT_EQ(workspace->grid_restore_loader->width(), advance + 44);

    workspace->_set_grid_restore_progress_text_visible(true);
    // The count under the bar adds 11 pixels to the 76.
    EXPECT_EQ(workspace->grid_restore_loader->height(), 87);
    EXPECT_TRUE(workspace->grid_restore_loader_progress->property("hasText").toBool());
    const QStackedWidget* stack = workspace->grid_content_stack;
    // Shown once more so that the loader is centred with its new height; the next checks use 87,
    // not 76.
    workspace->_set_grid_restore_loader_visible(true);
    EXPECT_EQ(workspace->grid_restore_loader->x(),
        std::max(0, (stack->width() - workspace->grid_restore_loader->width()) / 2));
    EXPECT_EQ(workspace->grid_restore_loader->y(), std::max(0, (stack->height() - 87) / 2));
    workspace->_hide_grid_restore_loader();
    EXPECT_FALSE(workspace->grid_restore_loader->isVisible());
}

TEST_F(GridPageFixture, ScheduledLoaderShowsOnlyWhileARestoreIsStillRunningAfter100ms)
{
    auto workspace = open(folder.path());
    GRID_PAGE_WAIT(workspace->cache_ready);
    // With both flags off no restore is running, so the scheduled check has nothing to show.
    workspace->view_context.restoring_folder_grid_context = false;
    workspace->view_context.restoring_view_context = false;
    workspace->_schedule_grid_restore_loader();
    // Twice the delay of 100 ms, so the timer has certainly had its turn before the loader is
    // checked.
    QTest::qWait(200);
    EXPECT_FALSE(workspace->grid_restore_loader->isVisible());

    workspace->view_context.restoring_view_context = true;
    workspace->_schedule_grid_restore_loader();
    // Still hidden right after scheduling: a restore that ends within the delay does not make the
    // loader flash.
    EXPECT_FALSE(workspace->grid_restore_loader->isVisible());
    GRID_PAGE_WAIT(workspace->grid_restore_loader->isVisible());
    EXPECT_EQ(workspace->grid_restore_loader_label->text(), "Обновляю список");
    // The flag is cleared before the loader is hidden, so the workspace is closed with no restore
    // marked as running.
    workspace->view_context.restoring_view_context = false;
    workspace->_hide_grid_restore_loader();
}

} // namespace
} // namespace tsm::test
