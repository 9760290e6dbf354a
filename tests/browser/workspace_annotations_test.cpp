// Annotations drawn in a tab's full view over a real folder: stored in the folder cache, shown
// again after the tab is closed and opened anew, and kept when drawn before the cache was ready.
#include "browser/photo_grid.h"
#include "browser/workspace.h"
#include "imaging/cache.h"
#include "shell/settings.h"
#include "viewer/annotations.h"
#include "viewer/full_image_view.h"
#include "viewer/full_view.h"

#include <QLineEdit>
#include <QProcess>
#include <QSettings>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>
#include <QToolButton>
#include <gtest/gtest.h>

namespace tsm {
namespace {

// These tests drive a real tab widget over temporary folders of generated JPEGs, with mouse and
// key events or directly emitted annotation operations. Each edit is checked at two ends: at once
// in the tab's own state, and in the folder's database, which a separate cache instance reads.
// Saving and loading happen while the event loop runs, so checks on stored data poll with a time
// limit. One test closes the tab and opens another, one edits while a folder is still loading, and
// one switches the tab to a cloud account and expects the local database to stay empty.
constexpr int WAIT_MS = 30000;
// Runs the event loop until the condition holds or the time is up, then prints the condition's
// text on failure. The assertion returns from the enclosing function without a value, so the macro
// fits only in functions and lambdas that return void.
#define WAIT_FOR(condition) ASSERT_TRUE(QTest::qWaitFor([&] { return bool(condition); }, WAIT_MS)) << #condition

class WorkspaceAnnotationsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(folder.isValid());
        ASSERT_TRUE(other.isValid());
        // Settings are shared by the whole application, so values left by an earlier test would
        // otherwise reach this one.
        application_settings()->clear();
        for (const QString& name : { QStringLiteral("a.jpg"), QStringLiteral("b.jpg") }) {
            QImage image(600, 400, QImage::Format_RGB888);
            image.fill(QColor(90, 120, 150));
            ASSERT_TRUE(image.save(folder.filePath(name), "JPEG"));
        }
        // This folder holds one photo against two in the first, so the grid's count tells which of
        // the two has finished loading.
        QImage image(60, 40, QImage::Format_RGB888);
        image.fill(Qt::white);
        ASSERT_TRUE(image.save(other.filePath(QStringLiteral("c.jpg")), "JPEG"));
    }

    // Returns the tab with a.jpg shown and laid out. The caller owns it, and as a local of the
    // test body it is destroyed before the fixture removes the folders.
    std::unique_ptr<Workspace> open_on_a()
    {
        auto workspace = std::make_unique<Workspace>(folder.path());
        workspace->resize(1400, 900);
        workspace->show();
        workspace->set_workspace_active(true);
        workspace->activateWindow();
        // The waits sit in a void lambda because a failed assertion cannot return from a function
        // that yields a pointer. A failure leaves only the lambda, is recorded, and the tab is
        // still returned.
        [&] {
            WAIT_FOR(workspace->cache_ready && workspace->grid->count() == 2);
            workspace->open_full(MediaValue(folder.filePath(QStringLiteral("a.jpg"))));
            // The rectangle has to be non-empty as well, since on_image scales its fractions by
            // it.
            WAIT_FOR(workspace->full_view->has_image() && !workspace->full_view->image_view->image_rect().isEmpty());
        }();
        return workspace;
    }

    // The document a.jpg has in the folder's cache database, read through an instance of its own.
    QVariantList stored_items()
    {
        FolderCache cache(folder.path(), { QStringLiteral("a.jpg"), QStringLiteral("b.jpg") });
        const QVariantList items
            = cache.load_photo_details(false).value("a.jpg").value("annotations").toMap().value("i").toList();
        cache.close();
        return items;
    }

    // Turns fractions of the shown image into widget coordinates. With a rectangle starting at 100
    // and 600 wide, x = 0.2 gives 100 + 120 = 220, so the tests do not depend on how the image was
    // fitted into the window.
    static QPoint on_image(Workspace& workspace, double x, double y)
    {
        const QRect rect = workspace.full_view->image_view->image_rect();
        return QPoint(rect.left() + int(x * rect.width()), rect.top() + int(y * rect.height()));
    }

    // Reduces items to their type codes in stored order, so one comparison checks number, kind and
    // order.
    static QStringList kinds(const QVariantList& items)
    {
        QStringList result;
        for (const QVariant& item : items)
            result.append(item.toMap().value("t").toString());
        return result;
    }

    QTemporaryDir folder;
    QTemporaryDir other;
};

TEST_F(WorkspaceAnnotationsTest, AStrokeAndALabelSurviveARestartAndTheEraserRemovesWhatItTouches)
{
    {
        auto workspace = open_on_a();
        FullImageView* view = workspace->full_view->image_view;
        view->setFocus();
        QTest::keyClick(view, Qt::Key_A);  // the hotkey: red pen
        ASSERT_EQ(view->annotation_tool(), QStringLiteral("r"));
        // The press and two moves give three different points, and the release repeats the last
        // position. The reopened stroke is expected to hold exactly three.
        QTest::mousePress(view, Qt::LeftButton, {}, on_image(*workspace, 0.2, 0.2));
        QTest::mouseMove(view, on_image(*workspace, 0.3, 0.25));
        QTest::mouseMove(view, on_image(*workspace, 0.4, 0.4));
        QTest::mouseRelease(view, Qt::LeftButton, {}, on_image(*workspace, 0.4, 0.4));
        // The tool is dropped once the stroke ends, so the next click does not draw.
        EXPECT_EQ(view->annotation_tool(), QString());
        // Written on the tab's flush thread.
        WAIT_FOR(kinds(stored_items()) == QStringList { "s" });

        workspace->full_view->annotation_buttons.value("text")->click();
        QTest::mouseClick(view, Qt::LeftButton, {}, on_image(*workspace, 0.7, 0.6));
        ASSERT_TRUE(view->annotation_editor());
        // One space goes in before the text and one after it, while the stored label is expected
        // without either: outer spaces are trimmed and the inner one stays.
        QTest::keyClicks(view->annotation_editor(), QStringLiteral(" "));
        view->annotation_editor()->insert(QStringLiteral("Свет, 光 "));  // no key codes for these
        QTest::keyClick(view->annotation_editor(), Qt::Key_Return);
        // Return finishes the label inside the editor and must not also close the full view.
        EXPECT_TRUE(workspace->full_view_shown());
        EXPECT_EQ(kinds(view->annotations().value("i").toList()), (QStringList { "s", "t" }));
        // The grid card carries its own copy of the details, so it has to learn of the annotation
        // too.
        EXPECT_TRUE(_has_visible_annotations(workspace->grid->item(0)->data(DETAIL_ROLE).toMap()));
        WAIT_FOR(kinds(stored_items()) == (QStringList { "s", "t" }));

        // Compact JSON with the text as it is, as the sqlite3 tool sees it.
        if (!QStandardPaths::findExecutable("sqlite3").isEmpty()) {
            QProcess sqlite;
            // Opened read-only because the tab still has the same database open.
            sqlite.start("sqlite3", { "-readonly", workspace->folder_cache->path(),
                                      "SELECT document_json FROM photo_annotations WHERE name='a.jpg'" });
            ASSERT_TRUE(sqlite.waitForFinished(60000));
            const QString row = QString::fromUtf8(sqlite.readAllStandardOutput());
            EXPECT_TRUE(row.contains(QStringLiteral("\"x\":\"Свет, 光\""))) << row.toStdString();
            EXPECT_TRUE(row.contains(QStringLiteral("\"v\":1"))) << row.toStdString();
        }
    }

    // A new tab on the folder, as after a restart.
    auto workspace = open_on_a();
    FullImageView* view = workspace->full_view->image_view;
    const QVariantList items = view->annotations().value("i").toList();
    ASSERT_EQ(kinds(items), (QStringList { "s", "t" }));
    EXPECT_EQ(items.at(1).toMap().value("x").toString(), QStringLiteral("Свет, 光"));
    EXPECT_EQ(decode_annotation_points(items.at(0).toMap().value("p").toString()).size(), 3);

    workspace->full_view->annotation_buttons.value("erase")->click();
    // This is the stroke's middle point. The label was placed at 0.7, 0.6, well away from it, and
    // must remain.
    QTest::mouseClick(view, Qt::LeftButton, {}, on_image(*workspace, 0.3, 0.25));
    EXPECT_EQ(kinds(view->annotations().value("i").toList()), QStringList { "t" });
    WAIT_FOR(kinds(stored_items()) == QStringList { "t" });
    EXPECT_EQ(view->annotation_tool(), QString());
}

// Drawn while the folder reloads: the edit goes over what the cache then loads, and one made
// before the tab moves to another folder lands in this folder's cache all the same.
TEST_F(WorkspaceAnnotationsTest, EditsMadeBeforeTheCacheIsReadyAreKept)
{
    auto workspace = open_on_a();
    // Emits the view's signal directly, so an edit can be made at a moment when there may be no
    // image to draw on. The id doubles as the text.
    const auto add = [&](const QString& id) {
        emit workspace->full_view->image_view->annotationOperation(
            { { "kind", "add" },
              { "item", QVariantMap { { "id", id }, { "t", "t" }, { "x", id }, { "a", 100 }, { "b", 200 } } } });
    };

    workspace->load_directory(folder.path());
    // Loading goes on after the call returns. This check proves that the next edit really falls
    // before the cache is ready.
    ASSERT_FALSE(workspace->cache_ready);
    add("during-reload");
    EXPECT_EQ(workspace->photo_details.value("a.jpg").value("annotations").toMap().value("i").toList().size(), 1);
    WAIT_FOR(workspace->cache_ready && workspace->grid->count() == 2);
    // Still exactly one: zero would mean that the loaded records replaced the edit, two that it
    // was applied twice.
    EXPECT_EQ(workspace->photo_details.value("a.jpg").value("annotations").toMap().value("i").toList().size(), 1);
    WAIT_FOR(stored_items().size() == 1);

    workspace->load_directory(folder.path());
    add("before-leaving");
    // Called with no wait in between, so the edit is still pending for the first folder when the
    // tab leaves it.
    workspace->load_directory(other.path());
    WAIT_FOR(workspace->cache_ready && workspace->grid->count() == 1);
    WAIT_FOR(stored_items().size() == 2);
    // The later edit is appended after the one already stored, not written in its place.
    EXPECT_EQ(stored_items().at(1).toMap().value("id").toString(), QStringLiteral("before-leaving"));

    // And once more when the tab closes before the cache is ready.
    workspace->load_directory(folder.path());
    // The tab was last on the other folder, so the current photo is set by hand to give the
    // operation a.jpg as its target.
    workspace->current_path = MediaValue(folder.filePath(QStringLiteral("a.jpg")));
    add("before-closing");
    // Destroys the tab while the folder is still loading; the edit has to reach the database
    // without it.
    workspace.reset();
    WAIT_FOR(stored_items().size() == 3);
}

TEST_F(WorkspaceAnnotationsTest, ACloudTabKeepsItsEditsInTheTabOnly)
{
    auto workspace = open_on_a();
    workspace->activate_yandex_account(QStringLiteral("account"), QStringLiteral("/shoot"));
    emit workspace->full_view->image_view->annotationOperation(
        { { "kind", "add" }, { "item", QVariantMap { { "id", "c" }, { "t", "t" }, { "x", "c" }, { "a", 1 }, { "b", 2 } } } });
    EXPECT_EQ(workspace->full_view->image_view->annotations().value("i").toList().size(), 1);
    // Nothing may be queued for the local folder, or a later flush would write a cloud photo's
    // edit into it.
    EXPECT_TRUE(workspace->_pending_annotation_edits.isEmpty());
    EXPECT_TRUE(stored_items().isEmpty());
}

} // namespace
} // namespace tsm
