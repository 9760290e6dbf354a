/*
 * Tests the bar from two directions: what its widgets show after metadata is set, and which
 * signals clicks, typed text and menu choices send. Most cases build a bar that is not shown, read
 * its public child widgets directly and record signals with QSignalSpy. The comment field's cases
 * need real focus changes, so their fixture puts the bar in a shown window beside a second field
 * that can take the focus. Spies must exist before the action they watch, because they record
 * nothing sent earlier.
 */
#include "viewer/comment_editors.h"
#include "viewer/mark_bar.h"
#include "tests/support/wait.h"

#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>
#include <QWidgetAction>
#include <gtest/gtest.h>

namespace tsm::test {
namespace {

// Returns the checked buttons in ascending order, which the list comparisons rely on. Each key
// from 0 to 5 needs a button: value() gives a null pointer for a missing key, and it is
// dereferenced here.
QList<int> checked_ratings(const ViewerMetaBar& bar)
{
    QList<int> checked;
    for (int n = 0; n <= 5; ++n)
        if (bar.rating_buttons.value(n)->isChecked())
            checked.append(n);
    return checked;
}

// The "no colour" button has the empty string as its key. With it checked the result is a list
// holding one empty string, which is not equal to the empty list of a bar with nothing checked.
QStringList checked_colors(const ViewerMetaBar& bar)
{
    QStringList checked;
    for (auto button = bar.color_buttons.cbegin(); button != bar.color_buttons.cend(); ++button)
        if (button.value()->isChecked())
            checked.append(button.key());
    return checked;
}

// Every request signal of the bar, to prove that showing sends none of them.
struct BarSpies {
    explicit BarSpies(ViewerMetaBar& bar)
        : rating(&bar, &ViewerMetaBar::ratingRequested)
        , color(&bar, &ViewerMetaBar::colorRequested)
        , advance(&bar, &ViewerMetaBar::autoAdvanceChanged)
        , comment(&bar, &ViewerMetaBar::commentSubmitted)
    {
    }
    int total() const { return rating.count() + color.count() + advance.count() + comment.count(); }
    QSignalSpy rating, color, advance, comment;
};

TEST(MarkBar, ShowsRatingLabelAndCommentWithoutSendingRequests)
{
    ViewerMetaBar bar;
    BarSpies spies(bar);
    // Before any photo is shown nothing is checked, neither "no rating" nor "no colour".
    EXPECT_TRUE(checked_ratings(bar).isEmpty());
    EXPECT_TRUE(checked_colors(bar).isEmpty());
    EXPECT_FALSE(bar.auto_advance_button->isChecked());
    bar.set_metadata({ { "rating", 3 }, { "color_label", "green" }, { "comment", "{c1} sky" } },
        { MediaValue(QStringLiteral("/p/IMG_1.JPG")) });
    // Ratings fill up like stars: 3 checks the buttons 1, 2 and 3, while button 0 stays unchecked.
    EXPECT_EQ(checked_ratings(bar), QList<int>({ 1, 2, 3 }));
    EXPECT_EQ(checked_colors(bar), QStringList { "green" });
    EXPECT_EQ(bar.comment_edit->text(), QStringLiteral("{c1} sky"));
    EXPECT_EQ(bar.filename_label->text(), QStringLiteral("IMG_1.JPG"));
    bar.set_auto_advance(true);
    EXPECT_TRUE(bar.auto_advance_button->isChecked());

    // An empty record counts as a photo without marks. Unlike the fresh bar above, it checks the
    // zero and "no colour" buttons, and it must also wipe the texts left by the previous photo.
    bar.set_metadata({});
    EXPECT_EQ(checked_ratings(bar), QList<int> { 0 });
    EXPECT_EQ(checked_colors(bar), QStringList { QString() });
    EXPECT_TRUE(bar.comment_edit->text().isEmpty());
    EXPECT_TRUE(bar.filename_label->text().isEmpty());
    EXPECT_TRUE(bar.exif_label->text().isEmpty());

    // A label that matches no button checks nothing; falling back to "no colour" would hide that
    // the photo has a label.
    bar.set_metadata({ { "color_label", "Orange" } });
    EXPECT_TRUE(checked_colors(bar).isEmpty());
    EXPECT_EQ(spies.total(), 0);
}

TEST(MarkBar, ButtonsRequestMarks)
{
    ViewerMetaBar bar;
    BarSpies spies(bar);
    // Button 0 asks for a null rating, not the number 0. In the check below, value<QVariant>()
    // unwraps a nested variant and returns a plain one unchanged, so isNull() looks at the rating
    // itself.
    bar.rating_buttons.value(0)->click();
    bar.rating_buttons.value(4)->click();
    bar.color_buttons.value(QStringLiteral("blue"))->click();
    bar.color_buttons.value(QString())->click();
    ASSERT_EQ(spies.rating.count(), 2);
    EXPECT_TRUE(spies.rating.at(0).at(0).value<QVariant>().isNull());
    EXPECT_EQ(spies.rating.at(1).at(0).value<QVariant>().toInt(), 4);
    ASSERT_EQ(spies.color.count(), 2);
    EXPECT_EQ(spies.color.at(0).at(0).toString(), QStringLiteral("blue"));
    EXPECT_EQ(spies.color.at(1).at(0).toString(), QString());
}

TEST(MarkBar, CameraLineJoinsThePartsPresent)
{
    // Absent parts leave no stray separator, and whole numbers lose their decimals: 8.0 gives
    // "f/8" and 50.0 gives "50mm", while 23.5 stays "23.5mm".
    const QList<QPair<QVariantMap, QString>> cases {
        { { { "camera", QVariantMap { { "model", "X" } } },
              { "capture_settings",
                  QVariantMap { { "aperture", 5.6 }, { "exposure_display", "1/250" }, { "iso", 100 },
                      { "focal_length_mm", 50.0 } } } },
            QStringLiteral("X · f/5.6 · 1/250 · ISO 100 · 50mm") },
        { { { "capture_settings", QVariantMap { { "iso", 400 } } } }, QStringLiteral("ISO 400") },
        { { { "capture_settings", QVariantMap { { "aperture", 8.0 }, { "focal_length_mm", 23.5 } } } },
            QStringLiteral("f/8 · 23.5mm") },
        { {}, QString() },
    };
    for (const auto& [detail, line] : cases)
        EXPECT_EQ(camera_line(detail), line);
}

class CommentSubmission : public ::testing::Test {
protected:
    void SetUp() override
    {
        window.resize(900, 60);
        // Both children are created before show(), since a child added to a visible window stays
        // hidden until it is shown itself. The window owns them, so the raw pointers need no
        // delete.
        bar = new ViewerMetaBar(&window);
        other = new QLineEdit(&window);
        other->move(0, 35);
        window.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    }
    void enter_and_leave(const QString& typed = {})
    {
        // Focus must be confirmed before it is taken away; otherwise a count of zero signals could
        // just mean the field was never entered.
        bar->comment_edit->setFocus();
        TSM_TRY_VERIFY(QApplication::focusWidget() == bar->comment_edit, 2000);
        if (!typed.isEmpty())
            QTest::keyClicks(bar->comment_edit, typed);
        other->setFocus();
        QApplication::processEvents();
    }

    QWidget window;
    ViewerMetaBar* bar = nullptr;
    QLineEdit* other = nullptr;
};

// A field only entered and left must not write its text: with several photos selected it holds
// one photo's comment, which would land on all of them.
TEST_F(CommentSubmission, EnteredAndLeftWithoutChangeSendsNothing)
{
    bar->set_metadata({ { "comment", "first photo's note" } });
    QSignalSpy submitted(bar, &ViewerMetaBar::commentSubmitted);
    enter_and_leave();
    EXPECT_EQ(submitted.count(), 0);
}

TEST_F(CommentSubmission, ChangedTextIsSentOnceTrimmedThoughEnterAndFocusLossBothFinish)
{
    bar->set_metadata({ { "comment", "a" } });
    QSignalSpy submitted(bar, &ViewerMetaBar::commentSubmitted);
    bar->comment_edit->setFocus();
    // Typing after the "a" gives "ab  ", which is sent as "ab". Return submits it, and the focus
    // loss that follows must not submit it again.
    QTest::keyClicks(bar->comment_edit, QStringLiteral("b  "));
    QTest::keyClick(bar->comment_edit, Qt::Key_Return);
    other->setFocus();
    QApplication::processEvents();
    ASSERT_EQ(submitted.count(), 1);
    EXPECT_EQ(submitted.first().first().toString(), QStringLiteral("ab"));
    // Emptying the field is a change too.
    bar->comment_edit->setFocus();
    bar->comment_edit->selectAll();
    QTest::keyClick(bar->comment_edit, Qt::Key_Delete);
    other->setFocus();
    QApplication::processEvents();
    ASSERT_EQ(submitted.count(), 2);
    EXPECT_EQ(submitted.last().first().toString(), QString());
}

QStringList checked_menu_rows(QMenu& menu)
{
    QStringList rows;
    for (QAction* action : menu.actions()) {
        // Entries without a widget are skipped. A widget row needs a child label with this object
        // name, as the result of findChild() is used unchecked; the tooltip identifies the row.
        auto* widget_action = qobject_cast<QWidgetAction*>(action);
        if (!widget_action)
            continue;
        QWidget* row = widget_action->defaultWidget();
        if (row->findChild<QLabel*>(QStringLiteral("quickMarkMenuCheck"))->text() == QStringLiteral("✓"))
            rows.append(row->toolTip());
    }
    return rows;
}

TEST(MarkBar, QuickMarkMenuChecksTheConfiguredRowAndReportsAChoice)
{
    ViewerMetaBar bar;
    // The caller owns the returned menu. It is rebuilt after each set_quick_mark() so that it
    // reflects the new setting; before any setting, rating 5 is the checked row.
    std::unique_ptr<QMenu> menu(bar.build_quick_mark_menu());
    EXPECT_EQ(checked_menu_rows(*menu), QStringList { "Рейтинг 5" });
    bar.set_quick_mark(QStringLiteral("color_label"), QStringLiteral("blue"));
    menu.reset(bar.build_quick_mark_menu());
    EXPECT_EQ(checked_menu_rows(*menu), QStringList { "Синяя метка" });
    // No row stands for rating 7, so nothing is checked, not even the default row.
    bar.set_quick_mark(QStringLiteral("rating"), 7);
    menu.reset(bar.build_quick_mark_menu());
    EXPECT_TRUE(checked_menu_rows(*menu).isEmpty());

    QSignalSpy configured(&bar, &ViewerMetaBar::quickMarkConfigured);
    for (QAction* action : menu->actions())
        if (auto* row = qobject_cast<QWidgetAction*>(action); row && row->defaultWidget()->toolTip() == "Рейтинг 2")
            static_cast<QPushButton*>(row->defaultWidget())->click();
    // Also catches a missing row: if no tooltip matched, nothing was clicked and the count is 0.
    ASSERT_EQ(configured.count(), 1);
    EXPECT_EQ(configured.first().at(0).toString(), QStringLiteral("rating"));
    EXPECT_EQ(configured.first().at(1).value<QVariant>().toInt(), 2);
}

} // namespace
} // namespace tsm::test
