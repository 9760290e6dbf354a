/*
 * Tests comment fields in which short codes stand for longer text. Scanning, lookup and offers are
 * checked as plain functions, then come the rich editor, the single-line field and the dialog. The
 * rich editor has two views of its content: text() gives the source with markers such as {c1},
 * while toPlainText() gives what is shown, where a known code appears as its value, a chip. Tests
 * that send keys first show a window and set the focus.
 */
#include "viewer/comment_editors.h"

#include "tests/support/wait.h"

#include <QAbstractItemView>
#include <QApplication>
#include <QComboBox>
#include <QCompleter>
#include <QListWidget>
#include <QSignalSpy>
#include <QTest>
#include <gtest/gtest.h>

namespace tsm::test {
namespace {

QVariantList sets_of(const QList<QPair<qint64, QList<QPair<QString, QString>>>>& sets)
{
    QVariantList list;
    for (const auto& [id, codes] : sets) {
        QVariantList entries;
        for (const auto& [code, value] : codes)
            entries.append(QVariantMap { { "id", code }, { "code", code }, { "value", value } });
        list.append(QVariantMap { { "id", id }, { "name", QStringLiteral("set %1").arg(id) }, { "codes", entries } });
    }
    return list;
}

// Both values contain light and both codes start with c, so a filter on either keeps both entries;
// only c2 has a b, in its value.
const QVariantList SOFT_LIGHT = sets_of({ { -1, { { "c1", "soft light" }, { "c2", "backlight" } } } });

// Writes the raw text, a colon, a # for tags and the code, so the tag #wedding reads
// #wedding:##wedding.
QString marker_list(const QString& text)
{
    QStringList shown;
    for (const CodeMarker& marker : scan_code_markers(text))
        shown.append(QStringLiteral("%1:%2%3").arg(marker.raw(text), marker.tag ? "#" : "", marker.code));
    return shown.join(QLatin1Char('|'));
}

TEST(CodeMarkers, EachFormIsFoundLeftToRight)
{
    // Braces, backslashes and equals signs need a closing partner with something in between; the @
    // and # forms simply end where the word ends, so the dot after @bride_1 stays out. In {={x}=}
    // the code runs from the first brace to the first closing one, and the signs inside it start
    // nothing.
    const QList<QPair<QString, QString>> cases {
        { "{c1} at dusk", "{c1}:c1" },
        { "\\two words\\ and =eq=", "\\two words\\:two words|=eq=:eq" },
        { "@bride_1. #wedding", "@bride_1:bride_1|#wedding:##wedding" },
        { "{} {open and = lone", "" },
        { "{a}{a}", "{a}:a|{a}:a" },
        { "mail@host.ru", "@host:host" },
        { "@Свадьба #день", "@Свадьба:Свадьба|#день:##день" },
        { "# @ \\\\", "" },
        { "{={x}=}", "{={x}:={x" },
    };
    for (const auto& [text, expected] : cases)
        EXPECT_EQ(marker_list(text), expected) << text.toStdString();
}

TEST(CodeMarkers, LookupTakesTheActiveSetOrAllAndLaterEntriesWin)
{
    const QVariantList sets = sets_of({ { -1, { { "a", "one" }, { "b", "two" } } }, { -2, { { "a", "uno" }, { "c", "tres" } } } });
    // Id 0 takes all sets together. Code a is in both and the later value replaces the earlier
    // one, so four entries give three.
    const CodeLookup all = code_lookup(sets, 0);
    EXPECT_EQ(all.value("a"), QStringLiteral("uno"));
    EXPECT_EQ(all.entries().size(), 3);
    const CodeLookup second = code_lookup(sets, -2);
    EXPECT_FALSE(second.contains("b"));
    EXPECT_EQ(second.value("a"), QStringLiteral("uno"));
    // The label is cut at its first dash, so a value may contain one too.
    EXPECT_EQ(code_of_label(suggestion_label("my code", "v — w")), QStringLiteral("my code"));
}

TEST(CodeMarkers, OffersFollowTheOpenerBeforeTheCursor)
{
    const CodeLookup lookup = code_lookup(SOFT_LIGHT, 0);
    struct Case {
        QString before;
        bool rich;
        std::optional<QString> fragment;
    };
    // A bare opener gets an offer only in rich mode, with an empty fragment; plain mode needs one
    // more character. There is no offer once the fragment is a known code, the marker is closed,
    // or a dot or line break follows.
    const QList<Case> cases {
        { "x @", true, QString() },
        { "x @", false, std::nullopt },
        { "x @c", false, QStringLiteral("c") },
        { "x @c1", true, std::nullopt },
        { "x {so", true, QStringLiteral("so") },
        { "x {c1} y", true, std::nullopt },
        { "x @c.", true, std::nullopt },
        { "x =a\nb", false, std::nullopt },
        { "#tag", true, std::nullopt },
    };
    for (const Case& c : cases) {
        const auto offer = find_code_offer(c.before, lookup, c.rich);
        // The optional keeps an offer with an empty fragment distinct from no offer.
        EXPECT_EQ(offer ? std::optional<QString>(offer->fragment) : std::nullopt, c.fragment) << c.before.toStdString();
    }
    EXPECT_EQ(matching_labels(lookup, QStringLiteral("LIGHT")), QStringList({ "c1 — soft light", "c2 — backlight" }));
    int cursor = 0;
    const auto offer = find_code_offer(QStringLiteral("a \\c"), lookup, true);
    // The offer covers the text from the backslash at 2 to the cursor at 4. The code with both
    // backslashes is 4 characters long, so the cursor ends at 2 + 4 = 6.
    EXPECT_EQ(insert_code(QStringLiteral("a \\c rest"), *offer, 4, QStringLiteral("c2"), cursor), QStringLiteral("a \\c2\\ rest"));
    EXPECT_EQ(cursor, 6);
}

// Shows one editor with two known codes. Focus can arrive some time after setFocus, so SetUp waits
// for it before a test sends keys.
class RichEditorTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        editor = new RichCodeCommentEdit(&window);
        editor->set_codes(SOFT_LIGHT, 0);
        editor->resize(400, 30);
        window.resize(420, 40);
        window.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
        editor->setFocus();
        TSM_TRY_VERIFY(editor->hasFocus(), 2000);
    }
    QString shown() const { return editor->toPlainText(); }

    QWidget window;
    // Owned by window as its parent, so the fixture does not delete it.
    RichCodeCommentEdit* editor = nullptr;
};

TEST_F(RichEditorTest, KnownCodeBecomesAChipAndOneBackspaceRemovesIt)
{
    QTest::keyClicks(editor, QStringLiteral("{c1}"));
    EXPECT_EQ(editor->text(), QStringLiteral("{c1}"));
    EXPECT_EQ(shown(), QStringLiteral("soft light"));
    QTest::keyClicks(editor, QStringLiteral(" ok"));
    EXPECT_EQ(editor->text(), QStringLiteral("{c1} ok"));
    for (int i = 0; i < 3; ++i)
        QTest::keyClick(editor, Qt::Key_Backspace);
    EXPECT_EQ(editor->text(), QStringLiteral("{c1}"));
    // One press takes all ten characters of soft light, since they stand for a single marker.
    QTest::keyClick(editor, Qt::Key_Backspace);
    EXPECT_EQ(editor->text(), QString());
}

TEST_F(RichEditorTest, UnknownCodeStaysTextAndLosesOneCharacterPerBackspace)
{
    QTest::keyClicks(editor, QStringLiteral("{zz}"));
    EXPECT_EQ(shown(), QStringLiteral("{zz}"));
    QTest::keyClick(editor, Qt::Key_Backspace);
    EXPECT_EQ(editor->text(), QStringLiteral("{zz"));
}

TEST_F(RichEditorTest, EqualChipsSideBySideKeepTheirOwnMarkers)
{
    // Qt joins neighbouring text of equal format into one fragment, so two chips of the same code
    // must be told apart in some other way to read back as two markers.
    editor->setText(QStringLiteral("{c1}{c1}#tag"));
    EXPECT_EQ(shown(), QStringLiteral("soft lightsoft light#tag"));
    EXPECT_EQ(editor->text(), QStringLiteral("{c1}{c1}#tag"));
    EXPECT_EQ(editor->toolTip(), QStringLiteral("{c1}{c1}#tag"));
}

TEST_F(RichEditorTest, TextTypedRightAfterAChipIsPlain)
{
    editor->setText(QStringLiteral("{c1}"));
    QTest::keyClick(editor, Qt::Key_End);
    // In Qt, typed text normally takes over the format beside it, which here could make the x part
    // of the chip.
    QTest::keyClicks(editor, QStringLiteral("x"));
    EXPECT_EQ(editor->text(), QStringLiteral("{c1}x"));
    QTest::keyClick(editor, Qt::Key_Home);
    QTest::keyClicks(editor, QStringLiteral("y"));
    EXPECT_EQ(editor->text(), QStringLiteral("y{c1}x"));
}

TEST_F(RichEditorTest, HalfSelectedChipComesBackWholeAndAFullySelectedOneGoes)
{
    editor->setText(QStringLiteral("a {c1} b"));
    QTextCursor cursor = editor->textCursor();
    cursor.setPosition(0);
    // Positions count shown characters, so the selection holds only four of the chip's ten. Delete
    // then removes the a and the blank but leaves the chip whole.
    cursor.setPosition(6, QTextCursor::KeepAnchor);  // "a soft"
    editor->setTextCursor(cursor);
    QTest::keyClick(editor, Qt::Key_Delete);
    EXPECT_EQ(editor->text(), QStringLiteral("{c1} b"));
    editor->selectAll();
    QTest::keyClick(editor, Qt::Key_Delete);
    EXPECT_EQ(editor->text(), QString());
}

TEST_F(RichEditorTest, AtSignListsEveryCodeAndTabInsertsTheSelectedOne)
{
    QTest::keyClicks(editor, QStringLiteral("@"));
    TSM_TRY_VERIFY(editor->suggestions_visible(), 2000);
    EXPECT_EQ(editor->suggestion_list()->count(), 2);
    // The first entry is already selected when the list opens, so one Down reaches c2.
    QTest::keyClick(editor, Qt::Key_Down);
    QTest::keyClick(editor, Qt::Key_Tab);
    EXPECT_EQ(editor->text(), QStringLiteral("@c2"));
    EXPECT_EQ(shown(), QStringLiteral("backlight"));
    EXPECT_FALSE(editor->suggestions_visible());
}

TEST_F(RichEditorTest, EnterWhileListedSubmitsWithoutInsertingACode)
{
    QSignalSpy returned(editor, &RichCodeCommentEdit::returnPressed);
    QSignalSpy finished(editor, &RichCodeCommentEdit::editingFinished);
    // The fragment matches the value soft light, so the list is open when Return arrives. Return
    // still belongs to the comment and picks nothing.
    QTest::keyClicks(editor, QStringLiteral("{so"));
    TSM_TRY_VERIFY(editor->suggestions_visible(), 2000);
    QTest::keyClick(editor, Qt::Key_Return);
    EXPECT_EQ(editor->text(), QStringLiteral("{so"));
    EXPECT_EQ(returned.count(), 1);
    EXPECT_EQ(finished.count(), 1);
    EXPECT_FALSE(editor->suggestions_visible());
}

TEST_F(RichEditorTest, CompleteAtCodeClosesTheListAndHashtagsAreNeverOffered)
{
    QTest::keyClicks(editor, QStringLiteral("@c1"));
    // Lets pending events run first, as a list that opens late would otherwise go unnoticed.
    QApplication::processEvents();
    EXPECT_FALSE(editor->suggestions_visible());
    EXPECT_EQ(shown(), QStringLiteral("soft light"));
    editor->setText(QString());
    // Both codes start with c, so it is the # that keeps the list away.
    QTest::keyClicks(editor, QStringLiteral("#c"));
    QApplication::processEvents();
    EXPECT_FALSE(editor->suggestions_visible());
}

TEST(CodeLineEdit, BackspaceRemovesAWholeMarkerEvenUnknownAndInsertionIsAnEdit)
{
    QWidget window;
    auto* field = new CodeCompletingLineEdit(&window);
    field->set_codes(SOFT_LIGHT, 0);
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    field->setFocus();
    QSignalSpy edited(field, &QLineEdit::textEdited);
    // setText does not emit textEdited, so the single signal counted below comes from Backspace,
    // which removes {zz} in one edit.
    field->setText(QStringLiteral("IMG_{zz}"));
    QTest::keyClick(field, Qt::Key_End);
    QTest::keyClick(field, Qt::Key_Backspace);
    EXPECT_EQ(field->text(), QStringLiteral("IMG_"));
    ASSERT_EQ(edited.count(), 1);

    QTest::keyClicks(field, QStringLiteral("@"));
    EXPECT_FALSE(field->code_completer()->popup()->isVisible());
    QTest::keyClicks(field, QStringLiteral("b"));
    TSM_TRY_VERIFY(field->code_completer()->popup()->isVisible(), 2000);
    // Stands for picking a row in the popup. The whole label is passed, but only its code is
    // inserted, and listeners to textEdited must hear of the change.
    emit field->code_completer()->activated(QStringLiteral("c2 — backlight"));
    EXPECT_EQ(field->text(), QStringLiteral("IMG_@c2"));
    EXPECT_EQ(edited.last().first().toString(), QStringLiteral("IMG_@c2"));
}

TEST(CommentDialogTest, ChooserOnlyWithSeveralSetsAndChoosingSwitchesTheCodes)
{
    // With one set there is nothing to choose, so the chooser is null and callers must expect
    // that.
    CommentDialog single(QStringLiteral("{a}"), sets_of({ { -1, { { "a", "one" } } } }), 0);
    EXPECT_EQ(single.set_chooser(), nullptr);
    EXPECT_EQ(single.editor()->toPlainText(), QStringLiteral("one"));

    CommentDialog dialog(QStringLiteral("{a}"),
        sets_of({ { -1, { { "a", "one" } } }, { -2, { { "a", "uno" } } } }), -1);
    ASSERT_NE(dialog.set_chooser(), nullptr);
    QSignalSpy chosen(&dialog, &CommentDialog::activeSetChosen);
    // Index 1 is set -2. The same marker is shown with that set's value at once, while the comment
    // stays as it was.
    dialog.set_chooser()->setCurrentIndex(1);
    ASSERT_EQ(chosen.count(), 1);
    EXPECT_EQ(chosen.first().first().toLongLong(), -2);
    EXPECT_EQ(dialog.editor()->toPlainText(), QStringLiteral("uno"));
    EXPECT_EQ(dialog.comment(), QStringLiteral("{a}"));
}

} // namespace
} // namespace tsm::test
