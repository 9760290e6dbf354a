/*
 * Exercises the photo grid on its own, without a workspace, from the arithmetic of its columns to
 * the pixels it leaves on screen. Cards are list items filled through data roles, and show_grid
 * gives the viewport an exact width, since the number of columns and so nearly every position
 * follows from it. Input is sent as synthetic events, and the answers are read from signal spies,
 * because the grid reports requests and leaves acting on them to its owner. The painting tests
 * count repainted pixels and compare screen captures, so pending events have to be processed
 * before each measurement.
 */
#include "browser/photo_grid.h"

#include "shell/ui/smooth_scroll.h"
#include "shell/constants.h"
#include "shell/ui/theme.h"

#include <QDir>
#include <QFrame>
#include <QPaintEvent>
#include <QMimeData>
#include <QPropertyAnimation>
#include <QScreen>
#include <QScrollBar>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QUrl>
#include <gtest/gtest.h>

#include "tests/support/fixtures.h"
#include "tests/support/wait.h"

using namespace tsm;

namespace {

// Builds a card from the roles the grid reads. The grid owns the item, so the returned pointer is
// good as long as the card stays in the grid.
QListWidgetItem* add_card(PhotoGrid& grid, const MediaValue& media, bool folder = false, QVariantMap detail = {},
                          QVariantMap series = {})
{
    auto* item = new QListWidgetItem(media_name(media));
    item->setData(MEDIA_ROLE, media_variant(media));
    item->setData(DIRECTORY_ROLE, folder);
    item->setData(DETAIL_ROLE, detail);
    item->setData(SERIES_ROLE, series);
    // Added last, so the grid sees a complete card on insertion and gets no change signal for each
    // role.
    grid.addItem(item);
    return item;
}

// May be called again on a grid already shown, as the test over many widths does. A fatal
// assertion in here leaves just this helper; the calling test runs on.
void show_grid(PhotoGrid& grid, int width = 1000, int height = 600)
{
    grid.resize(width, height);
    grid.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&grid));
    // Make the viewport exactly the asked width.
    grid.resize(width + (grid.width() - grid.viewport()->width()), height);
    // The resize before this adds what the frame and scroll bar take: if a grid of 1000 has a
    // viewport of 986, it becomes 1014 wide. The window system may apply it later, hence the wait.
    TSM_TRY_COMPARE(grid.viewport()->width(), width, 2000);
    // The view would otherwise lay its items out later; doing it now makes the card rectangles
    // valid for the caller.
    grid.doItemsLayout();
}

// Imitates what a drag carries. The caller keeps ownership, and the data must outlive the events
// that point to it.
std::unique_ptr<QMimeData> file_mime(const QStringList& paths, bool internal)
{
    auto mime = std::make_unique<QMimeData>();
    QList<QUrl> urls;
    for (const QString& path : paths)
        urls.append(QUrl::fromLocalFile(path));
    mime->setUrls(urls);
    // The marker is what tells a drag that began in the grid from one that came from another
    // program.
    if (internal)
        mime->setData(INTERNAL_DRAG_MIME, "1");
    return mime;
}

// QApplication only delivers drops that follow a platform drag; the handler is reached directly.
class DropGrid : public PhotoGrid {
public:
    using PhotoGrid::dragMoveEvent;
    using PhotoGrid::dropEvent;
};

// Drops onto the grid at a viewport position; returns the action reported back to the source.
Qt::DropAction drop(DropGrid& grid, const QMimeData* mime, QPoint position, Qt::DropActions actions)
{
    QDropEvent event(position, actions, mime, Qt::LeftButton, Qt::NoModifier);
    grid.dropEvent(&event);
    // An event carries a drop action even when the handler refuses it, so the action counts only
    // if the event was accepted.
    return event.isAccepted() ? event.dropAction() : Qt::IgnoreAction;
}

} // namespace

// One row of the table: the three inputs of the computation, then the results expected from them.
struct GeometryCase {
    int width;
    int step;
    bool vertical;
    int columns, column_width, wide_columns, image_height, card_height;
};

TEST(PhotoGridGeometry, ColumnsAndCardSizesForTheNamedWidths)
{
    // In the first row 1000 pixels leave 998 for cards: 7 columns of 142 make 994, and the 4
    // pixels left over widen 4 columns by one each. In each row the card is 32 pixels higher than
    // its image.
    const GeometryCase cases[] = {
        {1000, 1, false, 7, 142, 4, 95, 127},
        {1000, 1, true, 7, 142, 4, 214, 246},
        {300, 0, false, 2, 149, 0, 100, 132},  // 2.5 rounds to the even 2
        {50, 3, false, 1, 94, 0, 64, 96},       // narrower than 96 counts as 96
        {2000, 3, false, 8, 249, 6, 166, 198},  // 2000 / 280 = 7.1 -> at least 8 columns
        {1000, 0, false, 8, 124, 6, 83, 115},
    };
    for (const GeometryCase& c : cases) {
        const CardGeometry g = compute_card_geometry(c.width, c.step, c.vertical);
        EXPECT_EQ(g.columns, c.columns) << c.width << " step " << c.step;
        EXPECT_EQ(g.column_width, c.column_width) << c.width;
        EXPECT_EQ(g.wide_columns, c.wide_columns) << c.width;
        EXPECT_EQ(g.image_height, c.image_height) << c.width;
        EXPECT_EQ(g.card_height, c.card_height) << c.width;
        // The icon is as wide as the widest column, 143 where some columns of 142 got an extra
        // pixel, so no wide card shows a gap beside its picture.
        EXPECT_EQ(g.icon_size, QSize(c.column_width + (c.wide_columns ? 1 : 0), c.image_height));
        // The rule that holds for every row: columns and spare pixels together fill the width less
        // 2, with widths under 96 counted as 96. For the width of 50 that is 1 * 94 + 0 = 94.
        EXPECT_EQ(g.columns * g.column_width + g.wide_columns, std::max(96, c.width) - 2) << "columns fill the row";
    }
}

TEST(PhotoGrid, LaysOutRowsOfTheComputedColumns)
{
    PhotoGrid grid;
    for (int i = 0; i < 30; ++i)
        add_card(grid, QString("/photos/%1.jpg").arg(i));
    show_grid(grid);
    ASSERT_EQ(grid.geometry_state().columns, 7);
    // Columns 0 to 3 are the wide ones. Card 3 gets 143 pixels and card 4 gets 142; card 10 is in
    // column 10 % 7 = 3 of the second row, so it is wide again.
    EXPECT_EQ(grid.card_size_hint(3), QSize(143, 127));
    EXPECT_EQ(grid.card_size_hint(4), QSize(142, 127));
    EXPECT_EQ(grid.card_size_hint(10), QSize(143, 127));
    // Rows count from 0, so card 6 ends the first row and card 7 starts the next.
    EXPECT_TRUE(grid.is_last_grid_column(6));
    EXPECT_FALSE(grid.is_last_grid_column(7));
    EXPECT_EQ(grid.visualItemRect(grid.item(3)).size(), QSize(143, 127));

    const int first_row = grid.visualItemRect(grid.item(0)).top();
    EXPECT_EQ(grid.visualItemRect(grid.item(6)).top(), first_row);
    // The next row starts exactly one card height lower, 127 pixels, with no spacing between.
    EXPECT_EQ(grid.visualItemRect(grid.item(7)).top(), first_row + 127);
    EXPECT_EQ(grid.visualItemRect(grid.item(7)).left(), grid.visualItemRect(grid.item(0)).left());
    EXPECT_EQ(grid.spacing(), 0);
    EXPECT_EQ(grid.objectName(), "photoGrid");
}

TEST(PhotoGrid, EveryRowHoldsExactlyTheComputedColumns)
{
    PhotoGrid grid;
    for (int i = 0; i < 40; ++i)
        add_card(grid, QString("/photos/%1.jpg").arg(i));
    // Odd widths leave different remainders to spread over the columns; a rounding error in the
    // view's own wrapping would move a card to the wrong row at some of them.
    for (const int width : {301, 640, 777, 999, 1001, 1333, 1920}) {
        for (const int step : {0, 3}) {
            // The step is set before show_grid, whose layout then uses it.
            grid.set_card_size(step);
            show_grid(grid, width);
            const int columns = grid.geometry_state().columns;
            const int top = grid.visualItemRect(grid.item(0)).top();
            // Checked from both sides: the last card of the computed row is still in the first
            // row, and the one after it has wrapped.
            EXPECT_EQ(grid.visualItemRect(grid.item(columns - 1)).top(), top) << width << " step " << step;
            EXPECT_GT(grid.visualItemRect(grid.item(columns)).top(), top) << width << " step " << step;
            // right() is the last pixel inside the card. Cards fill the width less 2, so at 1001
            // the last one ends at pixel 998, and 998 + 3 = 1001.
            EXPECT_EQ(grid.visualItemRect(grid.item(columns - 1)).right() + 3, width)
                << "the last card, painted 2 pixels wider, reaches the viewport's edge";
        }
    }
}

TEST(PhotoGrid, ZoomStepsAndOrientationRelayout)
{
    PhotoGrid grid;
    show_grid(grid);
    QSignalSpy changed(&grid, &PhotoGrid::cardSizeChanged);
    // Asks for more than there is: the step stops at 3, and one signal carries the step reached,
    // not the change asked for.
    grid.change_card_size(+5);
    EXPECT_EQ(grid.card_size(), 3);
    ASSERT_EQ(changed.count(), 1);
    EXPECT_EQ(changed.at(0).at(0).toInt(), 3);
    // At the limit nothing changes, so no signal is sent and listeners do not lay out or save for
    // nothing.
    grid.change_card_size(+1);
    EXPECT_EQ(changed.count(), 1) << "already at the last step";
    grid.change_card_size(-1);
    EXPECT_EQ(grid.card_size(), 2);
    EXPECT_EQ(grid.geometry_state().columns, 5);

    const int landscape = grid.geometry_state().card_height;
    grid.set_vertical(true);
    EXPECT_GT(grid.geometry_state().card_height, landscape);
    // The view's icon size has to follow the orientation too, or the cards would grow while their
    // pictures kept the old height.
    EXPECT_EQ(grid.iconSize().height(), grid.geometry_state().image_height);
}

TEST(PhotoGrid, BadgeClicksRequestSeriesAndAudioElseSelect)
{
    PhotoGrid grid;
    QListWidgetItem* series = add_card(grid, QString("/photos/a.jpg"), false, {}, {{"count", 3}});
    QListWidgetItem* single = add_card(grid, QString("/photos/b.jpg"), false, {}, {{"count", 1}});
    QListWidgetItem* audio =
        add_card(grid, QString("/photos/c.jpg"), false, {{"audio_comment_path", "/photos/c.ogg"}});
    // Has an audio path like the card before it, so the missing signal further down can only come
    // from its being a burst frame.
    QListWidgetItem* frame = add_card(grid, BurstFrame("/photos/r.cr3", 0, 2), false,
                                      {{"audio_comment_path", "/photos/r.ogg"}});
    show_grid(grid);
    QSignalSpy toggles(&grid, &PhotoGrid::seriesToggleRequested);
    QSignalSpy audios(&grid, &PhotoGrid::audioRequested);

    // A point within the series badge, in the card's top left corner.
    auto series_point = [&](QListWidgetItem* item) { return grid.visualItemRect(item).topLeft() + QPoint(10, 10); };
    auto audio_point = [&](QListWidgetItem* item) {
        const QRect r = grid.visualItemRect(item);
        // A point within the audio badge at the lower left. In a card of 127 pixels bottom() is
        // row 126, so this is row 91, above the 32 rows that the card has beyond its 95 pixel
        // image.
        return QPoint(r.left() + 12, r.bottom() - 35);
    };
    QTest::mouseClick(grid.viewport(), Qt::LeftButton, {}, series_point(series));
    ASSERT_EQ(toggles.count(), 1);
    // std::get throws if the media value holds a burst frame, so this also checks that the signal
    // carries a plain path.
    EXPECT_EQ(std::get<QString>(toggles.at(0).at(0).value<MediaValue>()), "/photos/a.jpg");

    QTest::mouseClick(grid.viewport(), Qt::LeftButton, {}, series_point(single));
    EXPECT_EQ(toggles.count(), 1) << "a single photo's badge area selects as usual";
    EXPECT_TRUE(single->isSelected());

    QTest::mouseClick(grid.viewport(), Qt::LeftButton, {}, audio_point(audio));
    ASSERT_EQ(audios.count(), 1);
    EXPECT_EQ(audios.at(0).at(0).toString(), "/photos/c.jpg");

    QTest::mouseClick(grid.viewport(), Qt::LeftButton, {}, audio_point(frame));
    EXPECT_EQ(audios.count(), 1) << "no audio request for a virtual burst frame";
}

TEST(PhotoGrid, HoverOverTheAudioBadgeIsReportedOnChange)
{
    PhotoGrid grid;
    QListWidgetItem* audio = add_card(grid, QString("/photos/c.jpg"), false, {{"audio_comment_path", "/p/c.ogg"}});
    show_grid(grid);
    QSignalSpy hover(&grid, &PhotoGrid::audioHoverChanged);
    const QRect r = grid.visualItemRect(audio);
    QTest::mouseMove(grid.viewport(), QPoint(r.left() + 12, r.bottom() - 35));
    TSM_TRY_COMPARE(hover.count(), 1, 2000);
    EXPECT_TRUE(hover.at(0).at(0).value<std::optional<MediaValue>>().has_value());
    // Another point on the same badge. If it were reported, the second signal would still hold a
    // media value and the last check would fail.
    QTest::mouseMove(grid.viewport(), QPoint(r.left() + 14, r.bottom() - 33));
    // Leaves the badge but stays on the same card, so the change comes from the badge and not from
    // the card under the cursor.
    QTest::mouseMove(grid.viewport(), r.center() - QPoint(0, 30));
    TSM_TRY_COMPARE(hover.count(), 2, 2000);
    EXPECT_FALSE(hover.at(1).at(0).value<std::optional<MediaValue>>().has_value());
}

TEST(PhotoGrid, DeleteKeyAndContextMenu)
{
    PhotoGrid grid;
    QListWidgetItem* first = add_card(grid, QString("/photos/a.jpg"));
    QListWidgetItem* second = add_card(grid, QString("/photos/b.jpg"));
    show_grid(grid);
    QSignalSpy deletes(&grid, &PhotoGrid::deleteRequested);
    // Sent with no card selected: the grid reports the key either way and leaves it to the
    // receiver to decide what there is to delete.
    QTest::keyClick(&grid, Qt::Key_Delete);
    QTest::keyClick(&grid, Qt::Key_Delete, Qt::ShiftModifier);
    ASSERT_EQ(deletes.count(), 2);
    EXPECT_FALSE(deletes.at(0).at(0).toBool());
    EXPECT_TRUE(deletes.at(1).at(0).toBool()) << "Shift+Delete deletes for good";

    // Another card is selected first, to show that a right click moves the selection to the card
    // under the cursor instead of adding to it.
    first->setSelected(true);
    QSignalSpy context(&grid, &PhotoGrid::contextRequested);
    const QPoint at = grid.visualItemRect(second).center();
    QContextMenuEvent event(QContextMenuEvent::Mouse, at, grid.viewport()->mapToGlobal(at));
    QCoreApplication::sendEvent(grid.viewport(), &event);
    ASSERT_EQ(context.count(), 1);
    EXPECT_EQ(std::get<QString>(context.at(0).at(0).value<MediaValue>()), "/photos/b.jpg");
    // The position is passed on in screen coordinates, which is what a popup menu needs.
    EXPECT_EQ(context.at(0).at(1).toPoint(), grid.viewport()->mapToGlobal(at));
    EXPECT_EQ(grid.selectedItems(), QList<QListWidgetItem*>{second});
    EXPECT_EQ(grid.currentItem(), second);

    // Two cards take up the start of the first row, so this corner of the 1000 x 600 viewport is
    // empty and no menu is asked for.
    QContextMenuEvent nowhere(QContextMenuEvent::Mouse, QPoint(990, 590), QPoint(990, 590));
    QCoreApplication::sendEvent(grid.viewport(), &nowhere);
    EXPECT_EQ(context.count(), 1);
}

TEST(PhotoGrid, DragDataLeavesVirtualFramesOut)
{
    // A burst frame is no file of its own, so a drag of nothing else has no data at all: the
    // result is null, and callers must check for it.
    EXPECT_EQ(make_drag_mime({BurstFrame("/p/r.cr3", 0, 3)}), nullptr);
    // The function hands over a bare pointer, and the unique_ptr takes charge of it. In a mixed
    // selection the frame is dropped and the file stays.
    std::unique_ptr<QMimeData> mime(make_drag_mime({BurstFrame("/p/r.cr3", 0, 3), QString("/p/a.jpg")}));
    ASSERT_TRUE(mime);
    EXPECT_EQ(mime->urls(), QList<QUrl>{QUrl::fromLocalFile("/p/a.jpg")});
    EXPECT_EQ(mime->data(INTERNAL_DRAG_MIME), "1");
}

TEST(PhotoGrid, DroppedPathsAreExistingLocalFilesOnce)
{
    QTemporaryDir dir;
    const QString a = dir.filePath("a.jpg");
    test::write_file(a, "x");
    QMimeData mime;
    // One of each kind: an existing file, a web address, a missing file, the first file again and
    // a folder. The file and the folder remain, in the order given.
    mime.setUrls({QUrl::fromLocalFile(a), QUrl("https://example.com/b.jpg"), QUrl::fromLocalFile(dir.filePath("gone.jpg")),
                  QUrl::fromLocalFile(a), QUrl::fromLocalFile(dir.path())});
    // The disk is asked off this thread: the answer comes through the event loop.
    QObject context;
    // Optional, to tell "no answer yet" from an answer with an empty list.
    std::optional<QStringList> existing;
    with_local_paths_from_mime(&context, &mime, [&](const QStringList& paths) { existing = paths; });
    // The callback must not have run inside the call; an answer at this point would mean the disk
    // was read on this thread.
    EXPECT_FALSE(existing);
    TSM_TRY_VERIFY(existing, 2000);
    EXPECT_EQ(*existing, (QStringList{a, dir.path()}));
    // The grid's own drops leave the missing one to the transfer's survey, off the GUI thread.
    EXPECT_EQ(local_file_paths_from_mime(&mime), (QStringList{a, dir.filePath("gone.jpg"), dir.path()}));
    QMimeData text;
    text.setText("a.jpg");
    existing.reset();
    with_local_paths_from_mime(&context, &text, [&](const QStringList& paths) { existing = paths; });
    // Without URLs there is nothing to look up on disk, so the answer comes within the call
    // itself, with no waiting.
    ASSERT_TRUE(existing);
    EXPECT_TRUE(existing->isEmpty());
}

// A grid with a folder card and two photo cards whose files exist on disk. outside.jpg lies in the
// same folder but has no card, and stands for a file dragged in from elsewhere. The grid owns the
// cards, so the pointers are not deleted here.
class PhotoGridDropTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(QDir(dir.path()).mkdir("sub"));
        test::write_file(dir.filePath("a.jpg"), "a");
        test::write_file(dir.filePath("b.jpg"), "b");
        test::write_file(dir.filePath("outside.jpg"), "o");
        folder = add_card(grid, dir.filePath("sub"), true);
        photo_a = add_card(grid, dir.filePath("a.jpg"));
        photo_b = add_card(grid, dir.filePath("b.jpg"));
        // Last, because the drop positions are taken from the card rectangles, which exist once
        // the cards are laid out.
        show_grid(grid);
    }

    QPoint centre(QListWidgetItem* item) { return grid.visualItemRect(item).center(); }
    // Near the bottom right corner, far from the three cards in the first row.
    QPoint empty_space() { return QPoint(grid.viewport()->width() - 20, grid.viewport()->height() - 20); }

    QTemporaryDir dir;
    DropGrid grid;
    QListWidgetItem* folder = nullptr;
    QListWidgetItem* photo_a = nullptr;
    QListWidgetItem* photo_b = nullptr;
};

TEST_F(PhotoGridDropTest, InternalDropOntoACardReorders)
{
    QSignalSpy order(&grid, &PhotoGrid::orderDropped);
    QSignalSpy dropped(&grid, &PhotoGrid::pathsDropped);
    const auto mime = file_mime({dir.filePath("a.jpg")}, true);
    // The internal marker and a target card make this a reorder: the signal names the dragged
    // paths and the card they landed on.
    EXPECT_EQ(drop(grid, mime.get(), centre(photo_b), Qt::MoveAction), Qt::MoveAction);
    ASSERT_EQ(order.count(), 1);
    EXPECT_EQ(order.at(0).at(0).toStringList(), QStringList{dir.filePath("a.jpg")});
    EXPECT_EQ(std::get<QString>(order.at(0).at(1).value<MediaValue>()), dir.filePath("b.jpg"));

    drop(grid, mime.get(), centre(folder), Qt::MoveAction);
    EXPECT_EQ(order.count(), 2) << "a folder card is a reorder target too";
    // a.jpg onto its own card: the count stays at 2, so the receiver never has to handle a card
    // placed relative to itself.
    drop(grid, mime.get(), centre(photo_a), Qt::MoveAction);
    EXPECT_EQ(order.count(), 2) << "dropped onto itself: nothing";
    EXPECT_EQ(dropped.count(), 0);
    // The grid reports the wish and leaves its items alone. If the view's default drop handling
    // ran, it could add or remove cards here.
    EXPECT_EQ(grid.count(), 3) << "cards never move by themselves";
}

TEST_F(PhotoGridDropTest, InternalDropOntoEmptySpaceKeepsTheProposedAction)
{
    QSignalSpy dropped(&grid, &PhotoGrid::pathsDropped);
    const auto mime = file_mime({dir.filePath("a.jpg")}, true);
    EXPECT_EQ(drop(grid, mime.get(), empty_space(), Qt::MoveAction), Qt::MoveAction);
    ASSERT_EQ(dropped.count(), 1);
    // No folder named means the folder being shown.
    EXPECT_FALSE(dropped.at(0).at(1).value<std::optional<QString>>());
    EXPECT_EQ(dropped.at(0).at(2).value<Qt::DropAction>(), Qt::MoveAction);
}

TEST_F(PhotoGridDropTest, ForeignDropsAlwaysCopy)
{
    QSignalSpy dropped(&grid, &PhotoGrid::pathsDropped);
    const auto mime = file_mime({dir.filePath("outside.jpg")}, false);
    // Both actions are offered, yet copy is chosen. A folder card is a destination here, while an
    // internal drop onto the same card means a reorder.
    EXPECT_EQ(drop(grid, mime.get(), centre(folder), Qt::MoveAction | Qt::CopyAction), Qt::CopyAction);
    ASSERT_EQ(dropped.count(), 1);
    EXPECT_EQ(dropped.at(0).at(1).value<std::optional<QString>>(), dir.filePath("sub"));
    EXPECT_EQ(dropped.at(0).at(2).value<Qt::DropAction>(), Qt::CopyAction);

    EXPECT_EQ(drop(grid, mime.get(), centre(photo_a), Qt::MoveAction | Qt::CopyAction), Qt::CopyAction)
        << "the source is told copy, so it keeps its files";
    ASSERT_EQ(dropped.count(), 2);
    EXPECT_FALSE(dropped.at(1).at(1).value<std::optional<QString>>()) << "onto a photo: the shown folder";

    // Refusing is the way to keep the files: if the move were accepted, the source would take its
    // originals as handed over. No signal is sent either.
    EXPECT_EQ(drop(grid, mime.get(), centre(photo_a), Qt::MoveAction), Qt::IgnoreAction)
        << "a source that only moves would delete the originals before the copy ran";
    EXPECT_EQ(dropped.count(), 2);

    // Hovering has to follow the same rules as the drop, or the cursor would promise an action
    // that the drop then refuses.
    QDragMoveEvent over(centre(photo_a), Qt::MoveAction | Qt::CopyAction, mime.get(), Qt::LeftButton, Qt::NoModifier);
    grid.dragMoveEvent(&over);
    EXPECT_TRUE(over.isAccepted());
    EXPECT_EQ(over.dropAction(), Qt::CopyAction) << "the cursor shows a copy while hovering";
    QDragMoveEvent move_only(centre(photo_a), Qt::MoveAction, mime.get(), Qt::LeftButton, Qt::NoModifier);
    grid.dragMoveEvent(&move_only);
    EXPECT_FALSE(move_only.isAccepted());

    // Whether the files exist is the receiver's question, asked off the GUI thread; data with no
    // local file is refused here.
    QMimeData remote;
    remote.setUrls({QUrl("https://example.com/a.jpg")});
    EXPECT_EQ(drop(grid, &remote, centre(folder), Qt::CopyAction), Qt::IgnoreAction);
    EXPECT_EQ(dropped.count(), 2);
}

TEST(PhotoGrid, KeyboardNavigationGlidesAndProgrammaticScrollJumps)
{
    PhotoGrid grid;
    for (int i = 0; i < 300; ++i)
        add_card(grid, QString("/photos/%1.jpg").arg(i));
    show_grid(grid, 1000, 400);
    grid.setCurrentRow(0);
    QScrollBar* bar = grid.verticalScrollBar();
    ASSERT_GT(bar->maximum(), 0);

    // The card to the right is in the first row and visible, so there is nothing to scroll and no
    // animation starts.
    QTest::keyClick(&grid, Qt::Key_Right);
    EXPECT_EQ(grid.navigation_animation()->state(), QAbstractAnimation::Stopped) << "already on screen";
    // The last card is many rows below, so the view glides there; the position is checked after
    // the animation has stopped.
    QTest::keyClick(&grid, Qt::Key_End);
    EXPECT_EQ(grid.navigation_animation()->state(), QAbstractAnimation::Running);
    TSM_TRY_COMPARE(grid.navigation_animation()->state(), QAbstractAnimation::Stopped, 2000);
    EXPECT_EQ(bar->value(), bar->maximum());

    grid.scrollToItem(grid.item(0));
    // Read with no wait in between: a scroll asked for by code has to arrive at once, as its
    // caller may rely on the position in the next line.
    EXPECT_EQ(bar->value(), 0);
}

// The area of the paint events a widget receives.
class PaintedArea : public QObject {
public:
    // Counts from here until the object is destroyed, when Qt removes the filter, so a local in a
    // block measures just that block.
    explicit PaintedArea(QWidget* widget) { widget->installEventFilter(this); }
    qint64 area = 0;

protected:
    bool eventFilter(QObject*, QEvent* event) override
    {
        // Adds up the rectangles of the region, not its bounding box, which would count a thin
        // strip and a distant corner as one large area. Pixels painted by two events count twice.
        if (event->type() == QEvent::Paint)
            for (const QRect& rect : static_cast<QPaintEvent*>(event)->region())
                area += qint64(rect.width()) * rect.height();
        // The event goes on to the widget; swallowing it would stop the painting that is being
        // measured.
        return false;
    }
};

TEST(PhotoGrid, ScrollingUnderAPinnedOverlayRepaintsOnlyTheUncoveredStrip)
{
    PhotoGrid grid;
    for (int i = 0; i < 300; ++i)
        add_card(grid, QString("/photos/%1.jpg").arg(i));
    auto* overlay = new QFrame();
    overlay->setAutoFillBackground(true);
    overlay->resize(80, 26);
    // The frame is created without a parent; the grid puts it under its viewport, which then owns
    // and deletes it.
    grid.add_pinned_overlay(overlay);
    EXPECT_EQ(overlay->parentWidget(), grid.viewport());
    show_grid(grid, 1000, 600);
    overlay->move(900, 560);
    overlay->show();
    TSM_TRY_VERIFY(overlay->isVisible(), 2000);
    // Paints still pending from showing the window must be done before counting starts, or they
    // would be charged to the scroll step.
    QCoreApplication::processEvents();

    PaintedArea painted(grid.viewport());
    grid.verticalScrollBar()->setValue(40);
    TSM_TRY_VERIFY(painted.area > 0, 2000);
    QCoreApplication::processEvents();
    // A step of 40 uncovers 1000 * 40 = 40,000 pixels, while the whole viewport has 600,000. The
    // limit of 150,000 leaves room for the overlay's surroundings but not for a full repaint.
    EXPECT_LT(painted.area, 1000 * 600 / 4) << "a step repaints the strip it uncovered, not the whole viewport";
    // Scrolling a viewport moves its child widgets along with the pixels, so the grid has to put
    // the overlay back after each step.
    EXPECT_EQ(overlay->pos(), QPoint(900, 560)) << "the overlay stays put while the cards move";

    grid.verticalScrollBar()->setValue(0);
    TSM_TRY_COMPARE(grid.verticalScrollBar()->value(), 0, 2000);
    EXPECT_EQ(overlay->pos(), QPoint(900, 560));
}

// The program's style sheet on the whole application for the life of one test.
struct ProgramStyleSheet {
    // Tied to a scope, so the style sheet is also removed when a fatal assertion leaves the test
    // early. Declared before the grid, it goes after the grid is destroyed.
    ProgramStyleSheet() { qApp->setStyleSheet(application_style_sheet()); }
    ~ProgramStyleSheet() { qApp->setStyleSheet(QString()); }
};

QImage window_pixels(QWidget& window)
{
    // Reads the pixels from the screen. Rendering the widget into an image would paint it anew and
    // hide errors left by moved pixels. One fixed format makes the comparison of two captures
    // depend on the pixels alone.
    return window.screen()->grabWindow(window.winId()).toImage().convertToFormat(QImage::Format_RGB32);
}

TEST(PhotoGrid, UnderTheProgramStyleAScrollStepPaintsOnlyTheStripAndMatchesAFullPaint)
{
    const ProgramStyleSheet style;
    PhotoGrid grid;
    // 8 full rows of 7 and a last row of 4: the style's background shows beside the last cards.
    for (int i = 0; i < 60; ++i)
        add_card(grid, QString("/photos/%1.jpg").arg(i), false, {{"rating", i % 6}});
    show_grid(grid, 1000, 600);
    ASSERT_EQ(grid.geometry_state().columns, 7);
    QCoreApplication::processEvents();

    QScrollBar* bar = grid.verticalScrollBar();
    ASSERT_GT(bar->maximum(), 200);
    // Each step has its own counter, so one full repaint among many small steps can't hide in a
    // sum.
    for (int value = 40; value < bar->maximum(); value += 40) {
        PaintedArea painted(grid.viewport());
        bar->setValue(value);
        TSM_TRY_VERIFY(painted.area > 0, 2000);
        QCoreApplication::processEvents();
        EXPECT_LT(painted.area, 1000 * 600 / 4) << "the step to " << value << " repainted more than its strip";
    }
    bar->setValue(bar->maximum());
    QCoreApplication::processEvents();
    // Taken before any full repaint, since it must show what the scroll steps left behind. The two
    // captures after it replace those pixels.
    const QImage scrolled = window_pixels(grid);
    grid.viewport()->repaint();
    const QImage full = window_pixels(grid);
    // Qt's own way: the background laid under a viewport that is not opaque.
    grid.viewport()->setAttribute(Qt::WA_OpaquePaintEvent, false);
    grid.viewport()->repaint();
    const QImage reference = window_pixels(grid);
    // Two null images compare as equal, so without this check a failed capture would pass the
    // comparisons below.
    ASSERT_FALSE(reference.isNull());
    EXPECT_TRUE(full == reference) << "a full paint differs from Qt's";
    EXPECT_TRUE(scrolled == reference) << "the cards moved by the scroll steps differ from a full paint";
    // The capture covers the whole grid with its frame, so the viewport point is converted first.
    // The last row's 4 cards end at 4 * 143 = 572, which leaves x = 980 on bare background.
    const QPoint beside_last = grid.viewport()->mapTo(&grid, QPoint(980, 590));
    ASSERT_FALSE(grid.indexAt(QPoint(980, 590)).isValid());
    EXPECT_EQ(QColor(scrolled.pixel(beside_last)), QColor("#666666")) << "the style's background beside the last card";
}

// Asks whether the role holds a value at all, since a released card has its preview taken out of
// the role.
bool shows_preview(const QListWidgetItem* item)
{
    return !item->data(PREVIEW_ROLE).isNull();
}

TEST(PhotoGrid, PreviewsTheCachePushedOutLeaveOnlyCardsAwayFromTheScreen)
{
    PhotoGrid grid;
    QImage image(64, 43, QImage::Format_RGB888);
    image.fill(Qt::darkGray);
    for (int i = 0; i < 600; ++i)
        add_card(grid, QString("/photos/%1.jpg").arg(i))->setData(PREVIEW_ROLE, image);
    show_grid(grid, 1000, 400);
    QScrollBar* bar = grid.verticalScrollBar();
    // More than three screens of scrolling, so the last card is far from the visible ones and can
    // be released at once.
    ASSERT_GT(bar->maximum(), 3 * 400);
    QListWidgetItem* last = grid.item(grid.count() - 1);

    grid.release_preview(grid.item(0));
    grid.release_preview(last);
    EXPECT_TRUE(shows_preview(grid.item(0))) << "a card on screen keeps its preview";
    EXPECT_FALSE(shows_preview(last)) << "a card far below lets it go";

    // A kept card whose preview was replaced since keeps the new one.
    grid.release_preview(grid.item(1));
    // A copy with its own pixels: filling it leaves the image shared by the other cards as it was,
    // and the grid can tell the new preview from the remembered one.
    QImage newer = image.copy();
    newer.fill(Qt::white);
    grid.item(1)->setData(PREVIEW_ROLE, newer);

    bar->setValue(bar->maximum());
    // Null names no new card; the call just goes through the cards kept earlier and releases those
    // now away from the screen.
    grid.release_preview(nullptr);
    EXPECT_FALSE(shows_preview(grid.item(0))) << "a kept card lets go once the screen left it behind";
    // It is as far away as card 0, but its preview is no longer the one pushed out, so releasing
    // it would throw away a fresh image.
    EXPECT_TRUE(shows_preview(grid.item(1)));
    EXPECT_TRUE(shows_preview(grid.item(300))) << "cards never pushed out keep theirs";

    // Rows just inserted, not laid out yet, are judged by their place too.
    for (int i = 0; i < 12; ++i)
        add_card(grid, QString("/photos/new_%1.jpg").arg(i))->setData(PREVIEW_ROLE, image);
    // The view still stands at its old end. 600 cards fill 86 rows and 612 fill 88, so the newest
    // card is two rows below the screen, near enough to keep its preview.
    grid.release_preview(grid.item(grid.count() - 1));
    EXPECT_TRUE(shows_preview(grid.item(grid.count() - 1)));
}

TEST(PhotoGrid, WheelNotchesScrollWithMomentum)
{
    PhotoGrid grid;
    for (int i = 0; i < 300; ++i)
        add_card(grid, QString("/photos/%1.jpg").arg(i));
    show_grid(grid, 1000, 400);
    // 120 units are one notch of a common mouse wheel, and the minus sign scrolls down. No scroll
    // phase marks it as a wheel and not a touchpad gesture.
    QWheelEvent notch(QPointF(50, 50), grid.viewport()->mapToGlobal(QPointF(50, 50)), {}, QPoint(0, -120),
                      Qt::NoButton, Qt::NoModifier, Qt::NoScrollPhase, false);
    QCoreApplication::sendEvent(grid.viewport(), &notch);
    EXPECT_TRUE(notch.isAccepted());
    EXPECT_TRUE(grid.momentum_scroller()->active());
    // The notch sets a starting speed and the scroller lets it fade; with a viewport of 400 pixels
    // the step behind that speed would be 100. The division is done in whole numbers.
    EXPECT_DOUBLE_EQ(grid.momentum_scroller()->velocity(), (grid.viewport()->height() / 4) * MomentumScroller::IMPULSE)
        << "the step is a quarter of the viewport";
    // The distance is checked after the glide has ended, since right after the notch the bar has
    // hardly moved.
    TSM_TRY_VERIFY(!grid.momentum_scroller()->active(), 3000);
    EXPECT_GT(grid.verticalScrollBar()->value(), 50);
}

TEST_F(PhotoGridDropTest, DragNearTheEdgeScrollsUntilTheDrop)
{
    for (int i = 0; i < 200; ++i)
        add_card(grid, dir.filePath(QString("x%1.jpg").arg(i)));
    // The fixture laid out three cards; the 200 new ones need a layout before there is a range to
    // scroll through.
    grid.doItemsLayout();
    const auto mime = file_mime({dir.filePath("a.jpg")}, true);
    // 2 pixels above the lower edge, inside the zone that starts the scrolling.
    QDragMoveEvent near_bottom(QPoint(50, grid.viewport()->height() - 2), Qt::MoveAction, mime.get(), Qt::LeftButton,
                               Qt::NoModifier);
    grid.dragMoveEvent(&near_bottom);
    EXPECT_TRUE(grid.edge_scroller()->active());
    // No further drag event is sent: the scrolling goes on by itself while the cursor rests near
    // the edge.
    TSM_TRY_VERIFY(grid.verticalScrollBar()->value() > 0, 2000);
    drop(grid, mime.get(), empty_space(), Qt::MoveAction);
    // The drop has to stop the scroller, or the grid would run on after the drag is over. The
    // view's own auto scroll is on afterwards as well.
    EXPECT_FALSE(grid.edge_scroller()->active());
    EXPECT_TRUE(grid.hasAutoScroll());
}

// A folder fills 48 cards a step: cards appended below the screen repaint nothing on it, yet are
// laid out where a full layout puts them; cards appended on screen, or any other change, repaint.
TEST(PhotoGrid, CardsAppendedBelowTheScreenRepaintNothingOnIt)
{
    const ProgramStyleSheet style;
    PhotoGrid grid;
    for (int i = 0; i < 20; ++i)
        add_card(grid, QString("/photos/%1.jpg").arg(i), false, {{"rating", i % 6}});
    show_grid(grid, 1000, 600);
    ASSERT_EQ(grid.geometry_state().columns, 7);
    QCoreApplication::processEvents();
    QScrollBar* bar = grid.verticalScrollBar();

    {  // on screen: the 21st card ends the third row of 127 pixels, the rest fill the fourth and fifth
        PaintedArea painted(grid.viewport());
        for (int i = 20; i < 35; ++i)
            add_card(grid, QString("/photos/%1.jpg").arg(i), false, {{"rating", i % 6}});
        // A viewport of 600 pixels shows rows 0 to 4, as row 4 starts at 508. Cards 20 to 34
        // complete those five rows, so they have to be painted.
        TSM_TRY_VERIFY(painted.area > 0, 30000);
        TSM_TRY_VERIFY(grid.visualItemRect(grid.item(34)).isValid(), 30000);
    }
    // Late paints of the visible cards must be finished here, because the next block expects
    // exactly zero.
    QCoreApplication::processEvents();
    {  // below the screen, in three steps as the fill makes them
        PaintedArea painted(grid.viewport());
        for (int step = 0; step < 3; ++step) {
            // The range grows once the new cards are laid out. Waiting for that proves the layout
            // took place; without it, an area of 0 could just mean that nothing had happened yet.
            const int range = bar->maximum();
            for (int i = 0; i < 48; ++i)
                add_card(grid, QString("/photos/%1.jpg").arg(grid.count()), false, {{"rating", i % 6}});
            TSM_TRY_VERIFY(bar->maximum() > range, 30000);
            QCoreApplication::processEvents();
        }
        // The five rows end at 5 * 127 = 635, below the 600 visible pixels, so none of the added
        // cards touches the screen.
        EXPECT_EQ(painted.area, 0) << "cards below the screen repainted the viewport";
    }
    // Scrolled to them, they show as a full layout and paint show them.
    bar->setValue(bar->maximum());
    QCoreApplication::processEvents();
    const QImage scrolled = window_pixels(grid);
    const QRect last = grid.visualItemRect(grid.item(grid.count() - 1));
    EXPECT_TRUE(grid.viewport()->rect().intersects(last));
    // The rectangle and the capture were taken beforehand, from the layout made step by step. The
    // full layout must give the same place and the same pixels.
    grid.doItemsLayout();
    grid.viewport()->repaint();
    EXPECT_EQ(grid.visualItemRect(grid.item(grid.count() - 1)), last);
    EXPECT_TRUE(window_pixels(grid) == scrolled) << "the appended cards differ from a full layout and paint";

    {  // a card put before the others moves every card: the whole viewport is painted again
        PaintedArea painted(grid.viewport());
        auto* first = new QListWidgetItem(QStringLiteral("first.jpg"));
        first->setData(MEDIA_ROLE, media_variant(MediaValue(QStringLiteral("/photos/first.jpg"))));
        grid.insertItem(0, first);
        // At least the whole viewport: every card has moved on by one place, so pixels kept from
        // before would show the wrong photos. Several paint events may add up to more.
        TSM_TRY_VERIFY(painted.area >= qint64(grid.viewport()->width()) * grid.viewport()->height(), 30000);
    }
}
