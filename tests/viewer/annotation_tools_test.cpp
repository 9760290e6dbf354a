// The annotation layer of the full image view and the page's tool glue, driven by mouse and keys.
#include "viewer/annotations.h"
#include "viewer/full_image_view.h"
#include "viewer/full_view.h"

#include "tests/support/fixtures.h"

#include <QApplication>
#include <QLineEdit>
#include <QSignalSpy>
#include <QTest>
#include <QToolButton>
#include <gtest/gtest.h>

namespace tsm {
namespace {

::testing::Environment* const isolated_home
    = ::testing::AddGlobalTestEnvironment(new test::IsolatedHome(QStringLiteral("tsm-annotation-tools-test")));

// A 400 x 300 photo filling a 400 x 300 view: annotation units are pixel / extent * 65535.
struct AnnotatedView {
    FullImageView view;
    // Declared after the view because it connects to it: members are built in this order and
    // destroyed in reverse.
    QSignalSpy operations { &view, &FullImageView::annotationOperation };

    // The window must be active, not just visible, or the label editor could not take the keyboard
    // focus that some tests check. The last check ties view pixels to picture pixels one to one,
    // which the fixed rectangle in units() relies on. A constructor cannot use ASSERT_, hence
    // EXPECT_.
    AnnotatedView()
    {
        QPixmap pixmap(400, 300);
        pixmap.fill(Qt::darkGray);
        view.set_pixmap(pixmap, true);
        view.resize(400, 300);
        view.show();
        view.activateWindow();
        EXPECT_TRUE(QTest::qWaitForWindowActive(&view));
        EXPECT_EQ(view.image_rect(), QRect(0, 0, 400, 300));
    }

    // The result is dereferenced unchecked, so the pixel must lie inside the picture. Pixel (100,
    // 150) comes to about a quarter of 65535 across and half of it down.
    static QPoint units(QPoint pixel)
    {
        return *annotation_point(QRect(0, 0, 400, 300), pixel);
    }

    void click(QPoint pixel) { QTest::mouseClick(&view, Qt::LeftButton, {}, pixel); }

    // An empty map when nothing was sent makes a comparison fail cleanly instead of reading past
    // the end of the spy's list.
    QVariantMap last() const { return operations.isEmpty() ? QVariantMap() : operations.last().at(0).toMap(); }
};

// An empty id leaves the key out altogether, which is how a test gets a label without identifier.
QVariantMap label(const QString& id, QPoint anchor, const QString& text)
{
    QVariantMap item { { "t", "t" }, { "x", text }, { "a", anchor.x() }, { "b", anchor.y() } };
    if (!id.isEmpty())
        item.insert("id", id);
    return item;
}

// The points travel as one encoded string under "p"; "c" holds the same key that selects the pen,
// as the pen drag test shows for "g".
QVariantMap stroke(const QString& id, const QList<QPoint>& points)
{
    return { { "id", id }, { "t", "s" }, { "c", "b" }, { "p", encode_annotation_points(points) } };
}

// Order matters: an item later in the list lies above the earlier ones.
QVariantMap document(const QVariantList& items)
{
    return { { "v", 1 }, { "i", items } };
}

TEST(AnnotationTools, APenDragAddsOneStrokeSkippingRepeatsAndPointsOutside)
{
    AnnotatedView shown;
    shown.view.set_annotation_tool("g");
    QTest::mousePress(&shown.view, Qt::LeftButton, {}, QPoint(100, 100));
    QTest::mouseMove(&shown.view, QPoint(150, 120));
    QTest::mouseMove(&shown.view, QPoint(150, 120));
    QTest::mouseMove(&shown.view, QPoint(450, 120));  // outside the image
    QTest::mouseMove(&shown.view, QPoint(200, 150));
    ASSERT_TRUE(shown.view.stroke_in_progress());
    // Five positions were given, but the repeated (150, 120) and the one at x 450, past the width
    // of 400, are dropped, which leaves three.
    EXPECT_EQ(shown.view.stroke_in_progress()->size(), 3);
    // Released where the last move ended, so the release adds no fourth point.
    QTest::mouseRelease(&shown.view, Qt::LeftButton, {}, QPoint(200, 150));

    ASSERT_EQ(shown.operations.size(), 1);
    EXPECT_EQ(shown.last().value("kind").toString(), QStringLiteral("add"));
    const QVariantMap item = shown.last().value("item").toMap();
    EXPECT_EQ(item.value("t").toString(), QStringLiteral("s"));
    EXPECT_EQ(item.value("c").toString(), QStringLiteral("g"));
    // The view makes the new item's identifier itself: 32 lower-case hexadecimal digits.
    EXPECT_TRUE(QRegularExpression(QStringLiteral("^[0-9a-f]{32}$")).match(item.value("id").toString()).hasMatch());
    EXPECT_EQ(decode_annotation_points(item.value("p").toString()),
              (QList<QPoint> { AnnotatedView::units({ 100, 100 }), AnnotatedView::units({ 150, 120 }),
                               AnnotatedView::units({ 200, 150 }) }));
    EXPECT_FALSE(shown.view.stroke_in_progress());
}

TEST(AnnotationTools, ClicksThatMakeNothingEmitNothing)
{
    AnnotatedView shown;
    // The stroke starts near pixel (366, 275), far out of the eraser's reach from the click at
    // (50, 50).
    shown.view.set_annotations(document({ stroke("far", { { 60000, 60000 }, { 61000, 61000 } }) }));
    for (const char* tool : { "r", "erase" }) {
        shown.view.set_annotation_tool(QString::fromLatin1(tool));
        shown.click(QPoint(50, 50));
        // A click without effect leaves the tool selected.
        EXPECT_EQ(shown.view.annotation_tool(), QString::fromLatin1(tool));
    }
    shown.view.set_annotation_tool("text");
    shown.click(QPoint(50, 50));
    ASSERT_TRUE(shown.view.annotation_editor());
    QTest::keyClick(shown.view.annotation_editor(), Qt::Key_Return);  // empty text
    EXPECT_FALSE(shown.view.annotation_editor());
    EXPECT_TRUE(shown.operations.isEmpty());

    // Unknown tools are no tool; a new document or tool cancels a stroke in progress.
    shown.view.set_annotation_tool("purple");
    EXPECT_EQ(shown.view.annotation_tool(), QString());
    shown.view.set_annotation_tool("r");
    QTest::mousePress(&shown.view, Qt::LeftButton, {}, QPoint(10, 10));
    QTest::mouseMove(&shown.view, QPoint(20, 20));
    // Replacing the document while the button is still down discards the stroke, so the release
    // that follows must not send an "add".
    shown.view.set_annotations({});
    EXPECT_FALSE(shown.view.stroke_in_progress());
    QTest::mouseRelease(&shown.view, Qt::LeftButton, {}, QPoint(20, 20));
    EXPECT_TRUE(shown.operations.isEmpty());
}

TEST(AnnotationTools, TheEraserRemovesTheTopmostItemWithinReach)
{
    AnnotatedView shown;
    const QPoint at = AnnotatedView::units({ 200, 150 });
    // The click hits the start of "below" exactly, while "above" starts about 5 pixels to the
    // right and 4 down. It is still the one removed: within reach, the order in the document
    // counts, not the distance.
    shown.view.set_annotations(document({ stroke("below", { at, at + QPoint(5000, 0) }),
                                          stroke("above", { at + QPoint(800, 800), at + QPoint(9000, 9000) }),
                                          stroke("apart", { { 0, 0 }, { 100, 100 } }) }));
    shown.view.set_annotation_tool("erase");
    shown.click(QPoint(200, 150));
    ASSERT_EQ(shown.operations.size(), 1);
    EXPECT_EQ(shown.last(), (QVariantMap { { "kind", "delete" }, { "id", "above" } }));
}

TEST(AnnotationTools, TheTextToolOpensAnEditorThatCommitsTrimmedAndCutText)
{
    AnnotatedView shown;
    shown.view.set_annotation_tool("text");
    shown.click(QPoint(100, 150));
    QLineEdit* editor = shown.view.annotation_editor();
    ASSERT_TRUE(editor);
    EXPECT_EQ(editor->objectName(), QStringLiteral("annotationTextEditor"));
    // The editor starts 7 pixels right of the click and is centred on it vertically: 100 + 7 = 107
    // and 150 - 26 / 2 = 137.
    EXPECT_EQ(editor->geometry(), QRect(107, 137, 180, 26));
    EXPECT_TRUE(editor->hasFocus());
    QTest::keyClicks(editor, QStringLiteral("  ") + QString(520, QLatin1Char('k')) + QStringLiteral("  "));
    QTest::keyClick(editor, Qt::Key_Enter);
    ASSERT_EQ(shown.operations.size(), 1);
    const QVariantMap item = shown.last().value("item").toMap();
    EXPECT_EQ(shown.last().value("kind").toString(), QStringLiteral("add"));
    // Trimming comes before the cut to 500 characters. The other way round, the two leading spaces
    // would count and only 498 letters would remain.
    EXPECT_EQ(item.value("x").toString(), QString(500, QLatin1Char('k')));
    EXPECT_EQ(QPoint(item.value("a").toInt(), item.value("b").toInt()), AnnotatedView::units({ 100, 150 }));
    EXPECT_EQ(item.value("id").toString().size(), 32);

    // Right of the middle the editor opens to the left; Escape drops it and sends nothing.
    shown.click(QPoint(300, 100));
    ASSERT_TRUE(shown.view.annotation_editor());
    // Mirrored to the left with the same gap: 300 - 7 - 180 = 113, and 100 - 13 = 87. The click
    // needs no new tool choice, since the view itself keeps the text tool after a commit.
    EXPECT_EQ(shown.view.annotation_editor()->geometry().topLeft(), QPoint(113, 87));
    QTest::keyClicks(shown.view.annotation_editor(), QStringLiteral("gone"));
    QTest::keyClick(shown.view.annotation_editor(), Qt::Key_Escape);
    EXPECT_FALSE(shown.view.annotation_editor());
    EXPECT_EQ(shown.operations.size(), 1);
}

TEST(AnnotationTools, LabelsOpenForEditingByBoxOrByReachAndLosingFocusCommits)
{
    AnnotatedView shown;
    const QPoint anchor = AnnotatedView::units({ 100, 150 });
    shown.view.set_annotations(document({ label("kept", anchor, "old"), label(QString(), AnnotatedView::units({ 100, 50 }), "bare") }));

    // Eraser on the label's box: the editor, not a delete.
    shown.view.set_annotation_tool("erase");
    shown.click(QPoint(120, 150));
    ASSERT_TRUE(shown.view.annotation_editor());
    EXPECT_EQ(shown.view.annotation_editor()->text(), QStringLiteral("old"));
    // The typed word replaces "old" rather than joining it, so the editor opens with its text
    // selected.
    QTest::keyClicks(shown.view.annotation_editor(), QStringLiteral("new"));
    shown.view.setFocus();  // focus lost: commits
    ASSERT_EQ(shown.operations.size(), 1);
    EXPECT_EQ(shown.last().value("kind").toString(), QStringLiteral("update"));
    // An edit of a label that has an identifier is sent as an update with the same identifier and
    // anchor; only the text differs.
    EXPECT_EQ(shown.last().value("item").toMap(), label("kept", anchor, "new"));
    EXPECT_FALSE(shown.view.annotation_editor());

    // Eraser on the anchor dot, outside the box: a delete.
    shown.click(QPoint(100, 150));
    EXPECT_EQ(shown.last(), (QVariantMap { { "kind", "delete" }, { "id", "kept" } }));

    // No tool, a press near a label without identifier: editing it adds a new label there.
    shown.view.set_annotation_tool(QString());
    shown.click(QPoint(101, 51));
    ASSERT_TRUE(shown.view.annotation_editor());
    // End clears the selection and puts the cursor behind the text; without it the "!" would
    // replace "bare".
    QTest::keyClick(shown.view.annotation_editor(), Qt::Key_End);
    QTest::keyClicks(shown.view.annotation_editor(), QStringLiteral("!"));
    QTest::keyClick(shown.view.annotation_editor(), Qt::Key_Return);
    const QVariantMap added = shown.last().value("item").toMap();
    EXPECT_EQ(shown.last().value("kind").toString(), QStringLiteral("add"));
    EXPECT_EQ(added.value("x").toString(), QStringLiteral("bare!"));
    // The new label takes the anchor of the old one, pixel (100, 50), not the pressed pixel (101,
    // 51).
    EXPECT_EQ(QPoint(added.value("a").toInt(), added.value("b").toInt()), AnnotatedView::units({ 100, 50 }));
    EXPECT_EQ(added.value("id").toString().size(), 32);
}

TEST(AnnotationTools, ThePageTurnsTheToolOffAfterEachEditAndTheToggleStartsTheRedPen)
{
    FullView page;
    page.resize(1200, 800);
    page.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&page));
    QSignalSpy operations(&page, &FullView::annotationOperation);
    QSignalSpy exits(&page, &FullView::exitRequested);
    // Collects the keys of all checked buttons, so comparing with a list of one also proves that
    // the others are released.
    const auto checked = [&] {
        QStringList tools;
        for (auto button = page.annotation_buttons.cbegin(); button != page.annotation_buttons.cend(); ++button)
            if (button.value()->isChecked())
                tools.append(button.key());
        return tools;
    };

    page.annotation_buttons.value("b")->click();
    EXPECT_EQ(page.image_view->annotation_tool(), QStringLiteral("b"));
    EXPECT_EQ(checked(), QStringList { "b" });
    page.annotation_buttons.value("erase")->click();
    EXPECT_EQ(checked(), QStringList { "erase" });
    page.annotation_buttons.value("erase")->click();  // the active tool's button again: off
    EXPECT_EQ(page.image_view->annotation_tool(), QString());
    EXPECT_TRUE(checked().isEmpty());

    page.annotation_buttons.value("y")->click();
    // Emitted by hand in the view's name, which tests the page's reaction alone: it passes the
    // operation on once, clears the tool and releases the button.
    emit page.image_view->annotationOperation({ { "kind", "delete" }, { "id", "x" } });
    ASSERT_EQ(operations.size(), 1);
    EXPECT_EQ(page.image_view->annotation_tool(), QString());
    EXPECT_TRUE(checked().isEmpty());
    page.toggle_annotations();
    EXPECT_EQ(page.image_view->annotation_tool(), QStringLiteral("r"));
    EXPECT_EQ(checked(), QStringList { "r" });
    // With a tool active the toggle turns it off; with none it picks "r".
    page.toggle_annotations();
    EXPECT_EQ(page.image_view->annotation_tool(), QString());

    // Keys typed into a label editor stay there: Return and Escape never leave the page.
    page.activateWindow();
    // The editor needs an active window for its focus, and being exposed, as awaited above, does
    // not guarantee that.
    ASSERT_TRUE(QTest::qWaitForWindowActive(&page));
    QPixmap pixmap(400, 300);
    pixmap.fill(Qt::gray);
    page.image_view->set_pixmap(pixmap, true);
    page.image_view->set_annotation_tool("text");
    // Read only after the pixmap is set, because the page's layout decides where the picture lies;
    // the clicks are placed relative to its centre.
    const QRect rect = page.image_view->image_rect();
    QTest::mouseClick(page.image_view, Qt::LeftButton, {}, rect.center() - QPoint(50, 0));
    ASSERT_TRUE(page.image_view->annotation_editor());
    QTest::keyClick(page.image_view->annotation_editor(), Qt::Key_Escape);
    page.image_view->set_annotation_tool("text");
    QTest::mouseClick(page.image_view, Qt::LeftButton, {}, rect.center() - QPoint(50, 0));
    QTest::keyClicks(page.image_view->annotation_editor(), QStringLiteral("label"));
    QTest::keyClick(page.image_view->annotation_editor(), Qt::Key_Return);
    EXPECT_EQ(exits.size(), 0);
    // The delete emitted by hand and the label committed with Return; the editor left with Escape
    // sent nothing.
    EXPECT_EQ(operations.size(), 2);
    // The committed label turned the tool off as well, this time through a real edit.
    EXPECT_EQ(page.image_view->annotation_tool(), QString());
}

} // namespace
} // namespace tsm
