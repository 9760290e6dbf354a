/*
 * Checks the face filter, the saved set of people and the marks and sidecars that depend on them.
 * No face detection is involved: the tests store hand-made face records in the folder cache, with
 * vectors whose cosines are known exactly, and make the tab reload its details. A face then
 * becomes a filter reference or joins the set, and the results are read from the grid's view, the
 * dialog, the settings, the cache or the XMP file. Searches and reloads finish later, so tests
 * wait for them before checking.
 */
#include "browser/face_library.h"
#include "browser/photo_grid.h"
#include "browser/workspace.h"
#include "imaging/cache.h"
#include "imaging/imaging_tasks.h"
#include "shell/settings.h"
#include "tests/support/fixtures.h"
#include "viewer/full_view.h"
#include "viewer/mark_writer.h"

#include <QDialog>
#include <QFile>
#include <QFileInfo>
#include <QFrame>
#include <QImage>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QRegularExpression>
#include <QSettings>
#include <QTemporaryDir>
#include <QTest>
#include <QToolButton>
#include <gtest/gtest.h>

#include <cmath>

namespace tsm {
namespace {

// Runs while the binary's globals are initialised, so the tasks are known before any test opens a
// tab.
const bool tasks_registered = (register_imaging_pool_tasks(), true);
// Registered during initialisation because the environment must be in place before the tests
// start. GoogleTest takes ownership of the object, so nothing here deletes it.
const auto* isolated = ::testing::AddGlobalTestEnvironment(new test::IsolatedHome(QStringLiteral("workspace-faces")));

constexpr int WAIT_MS = 30000;
// Contains a fatal assertion, so it can only stand in a function returning void. Helpers that
// return a value wrap it in a lambda.
#define WAIT_FOR(condition) ASSERT_TRUE(QTest::qWaitFor([&] { return bool(condition); }, WAIT_MS)) << #condition

// Length of the test vectors. Axis 0 is the person, and the remaining axes 1 to 7 let faces lean
// in different directions.
constexpr int D = 8;

// A unit vector at cosine `similarity` to the first axis, leaning towards axis `away`.
QVariantList at_similarity(double similarity, int away)
{
    // The second component makes the length 1: similarity 0.8 gives sqrt(1 - 0.64) = 0.6, so the
    // cosine to the first axis is exactly the number asked for. Pass an axis from 1 to 7 as away,
    // since at index 0 the similarity itself takes the place. Two faces leaning along different
    // axes have the product of their similarities as cosine, such as 0.45 * 0.44 = 0.198.
    QVariantList v;
    for (int i = 0; i < D; ++i)
        v.append(i == 0 ? similarity : i == away ? std::sqrt(1 - similarity * similarity) : 0.0);
    return v;
}

// Builds the stored form of one photo's faces. All of them share the same box, because the tests
// tell them apart by embedding. An empty list gives an empty array, which stands for a photo that
// was analysed and has no face.
QString faces_json(const QList<QVariantList>& embeddings, const QRectF& box = QRectF(0.2, 0.2, 0.3, 0.3))
{
    QJsonArray faces;
    for (const QVariantList& embedding : embeddings)
        faces.append(QJsonObject { { "bbox", QJsonObject { { "x", box.x() }, { "y", box.y() }, { "width", box.width() },
                                                           { "height", box.height() } } },
                                   { "confidence", 0.9 }, { "embedding", QJsonArray::fromVariantList(embedding) } });
    return QString::fromUtf8(QJsonDocument(faces).toJson(QJsonDocument::Compact));
}

// Takes the names from the view's path list and not from the cards, which may still be filling in.
// A set is returned, so order does not matter.
QSet<QString> grid_names(const Workspace& tab)
{
    QSet<QString> names;
    for (const QString& path : tab.view.view_paths)
        names.insert(QFileInfo(path).fileName());
    return names;
}

class WorkspaceFacesTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        application_settings()->clear();
        // The pictures are identical grey images; what sets them apart is the face record stored
        // for each name later.
        for (const char* name : { "a.jpg", "b.jpg", "c.jpg", "d.jpg", "e.jpg", "f.jpg" }) {
            QImage image(64, 48, QImage::Format_RGB888);
            image.fill(Qt::gray);
            ASSERT_TRUE(image.save(folder.filePath(QString::fromLatin1(name)), "JPEG"));
        }
    }

    // a: the person; b: exactly at the filter's threshold; c: just under it (still the same person
    // for the library's marks); d: no face; e: a stranger and the person; f: a stranger.
    void store_faces(Workspace& tab)
    {
        // With a.jpg's face as reference the best cosines are 1.0, 0.45, 0.44, none, 0.8 and 0.0.
        // Each person test below takes its expected names from these numbers.
        tab.folder_cache->store_face_analysis({
            { path("a.jpg"), faces_json({ at_similarity(1.0, 1) }) },
            { path("b.jpg"), faces_json({ at_similarity(0.45, 2) }) },
            { path("c.jpg"), faces_json({ at_similarity(0.44, 3) }) },
            { path("d.jpg"), faces_json({}) },
            { path("e.jpg"), faces_json({ at_similarity(0.1, 4), at_similarity(0.8, 5) }) },
            { path("f.jpg"), faces_json({ at_similarity(0.0, 6) }) },
        });
    }

    QString path(const char* name) const { return folder.filePath(QString::fromLatin1(name)); }

    // Does not wait for loading, so a test can watch the filter being restored or set things up
    // first.
    std::unique_ptr<Workspace> open()
    {
        auto tab = std::make_unique<Workspace>(folder.path());
        tab->resize(1200, 800);
        tab->show();
        tab->set_workspace_active(true);
        return tab;
    }

    std::unique_ptr<Workspace> open_with_faces()
    {
        auto tab = open();
        // The six photos have to be loaded before their face records are stored. The lambda
        // confines a failed assertion, so the tab is returned even after a timeout.
        [&] { WAIT_FOR(tab->cache_ready && tab->grid->count() == 6); }();
        store_faces(*tab);
        tab->_reload_photo_details();
        // Read again off the GUI thread.
        [&] { WAIT_FOR(tab->photo_details.value("a.jpg").contains("faces")); }();
        return tab;
    }

    // Runs pending events first so that a deferred update of the dialog is seen. With no dialog or
    // no toast label the result is an empty string, which fails the comparison in the caller
    // without a crash.
    static QString toast_text(const Workspace& tab)
    {
        QCoreApplication::processEvents();
        const auto* toast = tab.face_sets_dialog ? tab.face_sets_dialog->findChild<QLabel*>("faceSetsToast") : nullptr;
        return toast ? toast->text() : QString();
    }

    QTemporaryDir folder;
};

TEST_F(WorkspaceFacesTest, TheFilterKeepsThePersonAndComesBackAfterARestart)
{
    {
        // The block ends the first tab before the second is opened, so what the second one shows
        // can only come from stored state.
        auto tab = open_with_faces();
        QPixmap avatar(40, 40);
        avatar.fill(Qt::red);
        tab->_set_face_reference(at_similarity(1.0, 1), avatar);
        EXPECT_TRUE(tab->face_filter_chip->isVisibleTo(tab.get()));
        WAIT_FOR(tab->_face_match_names);
        // The threshold is inclusive, so 0.45 stays and 0.44 goes. e.jpg stays on its second face,
        // 0.8, though its first reaches only 0.1: one matching face is enough.
        EXPECT_EQ(grid_names(*tab), (QSet<QString> { "a.jpg", "b.jpg", "e.jpg" }));
        EXPECT_EQ(tab->grid->count(), 3);
        EXPECT_EQ(tab->settings->value("face_filter_embedding").toString(), QStringLiteral("[1,0,0,0,0,0,0,0]"));
        EXPECT_FALSE(tab->settings->value("face_filter_avatar").toString().isEmpty());
    }

    // A new tab, as after a restart: the chip is back and the grid filtered once the cache loaded.
    auto tab = open();
    WAIT_FOR(tab->face_filter_chip->isVisibleTo(tab.get()));
    EXPECT_FALSE(tab->face_filter_avatar.isNull());
    WAIT_FOR(tab->cache_ready && tab->_face_match_names);
    WAIT_FOR(tab->grid->count() == 3);
    EXPECT_EQ(grid_names(*tab), (QSet<QString> { "a.jpg", "b.jpg", "e.jpg" }));

    // Clearing takes effect within the click: the chip, the grid and both settings are checked
    // without a wait.
    QTest::mouseClick(tab->face_clear_button, Qt::LeftButton);
    EXPECT_FALSE(tab->face_filter_chip->isVisibleTo(tab.get()));
    EXPECT_EQ(tab->grid->count(), 6);
    EXPECT_FALSE(tab->settings->contains("face_filter_embedding"));
    EXPECT_FALSE(tab->settings->contains("face_filter_avatar"));
    // Ends the tab before the next opens, to show that the cleared filter does not return.
    tab.reset();
    auto later = open();
    WAIT_FOR(later->cache_ready && later->grid->count() == 6);
    QCoreApplication::processEvents();
    EXPECT_FALSE(later->face_filter_chip->isVisibleTo(later.get()));
    EXPECT_FALSE(later->face_reference);
}

TEST_F(WorkspaceFacesTest, ASecondReferenceBeforeTheFirstResultAppliesOnlyTheSecond)
{
    auto tab = open_with_faces();
    tab->_set_face_reference(at_similarity(1.0, 1), std::nullopt);
    tab->_set_face_reference(at_similarity(0.0, 6), std::nullopt);
    // Waiting for the names alone could catch a state where a search is still under way, so the
    // pending future has to be gone as well.
    WAIT_FOR(tab->_face_match_names && !tab->_face_search_future);
    // Gives a late result of the first search time to arrive and do damage. The second reference
    // lies on axis 6, where only f.jpg's face points, so any other name would come from the first.
    QTest::qWait(100);
    EXPECT_EQ(grid_names(*tab), (QSet<QString> { "f.jpg" }));
}

TEST_F(WorkspaceFacesTest, TheSameFaceAddedTwiceIsRefused)
{
    auto tab = open_with_faces();
    const QVariantMap face = tab->photo_details.value("a.jpg").value("faces").toList().first().toMap();
    tab->_add_face_to_set(face);
    EXPECT_EQ(toast_text(*tab), QStringLiteral("Лицо добавлено в набор."));
    ASSERT_EQ(tab->face_sets.size(), 1);
    const QVariantMap entry = tab->face_sets.first().toMap();
    EXPECT_EQ(entry.value("name").toString(), QStringLiteral("Без имени"));
    // The id is computed from the embedding, so it can be predicted from the face alone.
    EXPECT_EQ(entry.value("id").toString(), face_set_id(face.value("embedding").toList()));
    EXPECT_EQ(entry.value("bbox").toMap().value("width").toDouble(), 0.3);

    // e.jpg's second face is the same person: cosine 0.8 to the face added.
    const QVariantMap again = tab->photo_details.value("e.jpg").value("faces").toList().at(1).toMap();
    tab->_add_face_to_set(again);
    EXPECT_EQ(toast_text(*tab), QStringLiteral("Это лицо уже есть в наборе."));
    EXPECT_EQ(tab->face_sets.size(), 1);
    // Loads the library through the hub as well, so a duplicate that reached the stored set but
    // not this tab's list would be noticed.
    EXPECT_EQ(FaceLibraryHub::instance().load(*tab->settings).size(), 1);
}

TEST_F(WorkspaceFacesTest, TheDialogRenamesAndDeletes)
{
    auto tab = open_with_faces();
    tab->_add_face_to_set(tab->photo_details.value("f.jpg").value("faces").toList().first().toMap());
    ASSERT_TRUE(tab->face_sets_dialog);
    auto* name = tab->face_sets_dialog->findChild<QLineEdit*>("faceSetName");
    ASSERT_TRUE(name);
    name->setText(QStringLiteral("  Фёдор "));
    // Setting text from code does not emit editingFinished, so the test emits it to make the
    // dialog take the new name.
    emit name->editingFinished();
    EXPECT_EQ(tab->face_sets.first().toMap().value("name").toString(), QStringLiteral("Фёдор"));
    // Names are trimmed before use. Three spaces leave nothing, so the entry falls back to the
    // default name and does not become blank.
    name->setText(QStringLiteral("   "));
    emit name->editingFinished();
    EXPECT_EQ(tab->face_sets.first().toMap().value("name").toString(), QStringLiteral("Без имени"));

    auto* remove = tab->face_sets_dialog->findChild<QToolButton*>("faceSetDelete");
    ASSERT_TRUE(remove);
    remove->click();
    EXPECT_TRUE(tab->face_sets.isEmpty());
    // Lets deferred work in the dialog run before the label for an empty set is looked up.
    QCoreApplication::processEvents();
    auto* empty = tab->face_sets_dialog->findChild<QLabel*>("faceSetsEmpty");
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->text(), QStringLiteral("Добавьте лицо, нажав «В набор» на фотографии."));
}

TEST_F(WorkspaceFacesTest, MarksForAPersonGoThroughTheMarkWriter)
{
    auto tab = open_with_faces();
    // Gives c.jpg a keyword beforehand, so the test can show later that writing a rating leaves
    // the other fields of the row alone.
    tab->folder_cache->store_photo_selection("c.jpg", QVariant(), QString(), QString(), QStringList { QStringLiteral("свадьба") });
    tab->_reload_photo_details();
    WAIT_FOR(tab->photo_details.value("c.jpg").contains("keywords"));
    tab->_add_face_to_set(tab->photo_details.value("a.jpg").value("faces").toList().first().toMap());
    const QString id = tab->face_sets.first().toMap().value("id").toString();
    // The filter hides c.jpg (0.44 < 0.45): marks still reach it (0.44 >= 0.42 to the person).
    tab->_show_face_set(id, tab->face_sets_dialog);
    // The search must have finished before the next line can prove that c.jpg is hidden.
    WAIT_FOR(tab->_face_match_names);
    ASSERT_FALSE(grid_names(*tab).contains("c.jpg"));

    // Reaches the person's photos by face and not by what the grid shows. The looser limit takes
    // in a, b and c, and e through its second face at 0.8.
    tab->_apply_mark_to_face(id, "rating", 3);
    const auto stored = tab->folder_cache->load_photo_details(false);
    for (const char* name : { "a.jpg", "b.jpg", "c.jpg", "e.jpg" }) {
        EXPECT_EQ(tab->photo_details.value(name).value("rating").toInt(), 3) << name;
        EXPECT_TRUE(tab->photo_details.value(name).contains("_selection_updated_ns")) << name;
        EXPECT_EQ(stored.value(name).value("rating").toInt(), 3) << name;
    }
    // d.jpg has no face and f.jpg has cosine 0.0, so neither may receive the rating.
    for (const char* name : { "d.jpg", "f.jpg" })
        EXPECT_FALSE(stored.value(name).value("rating").isValid() && stored.value(name).value("rating").toInt() == 3) << name;
    EXPECT_EQ(stored.value("c.jpg").value("keywords").toStringList(), QStringList { QStringLiteral("свадьба") });

    tab->_apply_mark_to_face(id, "color_label", QStringLiteral("green"));
    EXPECT_EQ(tab->folder_cache->load_photo_details(false).value("e.jpg").value("color_label").toString(),
              QStringLiteral("green"));
}

TEST_F(WorkspaceFacesTest, AClickedFaceOfAKnownPersonSearchesWithThePersonsFace)
{
    auto tab = open_with_faces();
    tab->_add_face_to_set(tab->photo_details.value("a.jpg").value("faces").toList().first().toMap());
    const QVariantList person = tab->face_sets.first().toMap().value("embedding").toList();
    // Leans along axis 7, which no stored face uses, so only the similarity to the saved person
    // decides the outcome.
    const auto clicked = [](double similarity) { return QVariantMap { { "embedding", at_similarity(similarity, 7) } }; };
    // At 0.45 the click counts as the known person, and the search uses the saved embedding in
    // place of the clicked one. At 0.44 the clicked face is its own reference, although marks
    // would still count it as the person.
    tab->_filter_face_from_full_view(clicked(0.45));
    EXPECT_EQ(*tab->face_reference, person);
    const QVariantMap stranger = clicked(0.44);
    tab->_filter_face_from_full_view(stranger);
    EXPECT_EQ(*tab->face_reference, stranger.value("embedding").toList());
    // A face without an embedding cannot be searched for, so the previous reference has to stay.
    tab->_filter_face_from_full_view({ { "bbox", QVariantMap() } });
    EXPECT_EQ(*tab->face_reference, stranger.value("embedding").toList()) << "no embedding: nothing happens";
}

TEST_F(WorkspaceFacesTest, AChangeInOneTabReachesTheOther)
{
    auto first = open_with_faces();
    auto second = open();
    WAIT_FOR(second->cache_ready);
    first->_add_face_to_set(first->photo_details.value("a.jpg").value("faces").toList().first().toMap());
    // Checked without a wait: the other tab's list must be up to date as soon as the add returns.
    ASSERT_EQ(second->face_sets.size(), 1);
    const QString id = second->face_sets.first().toMap().value("id").toString();
    second->_rename_face_set(id, QStringLiteral("Аня"));
    // The first tab adds to the set after the second has renamed an entry. If it saved an outdated
    // copy of its own, the new name would be lost.
    first->_add_face_to_set(first->photo_details.value("f.jpg").value("faces").toList().first().toMap());
    ASSERT_EQ(first->face_sets.size(), 2);
    EXPECT_EQ(first->face_sets.first().toMap().value("name").toString(), QStringLiteral("Аня"));
    EXPECT_EQ(FaceLibraryHub::instance().load(*second->settings).size(), 2);
}

// Gives an empty string while the file does not exist, so it can be polled until the sidecar
// appears.
QString text_of(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
}

double area_value(const QString& sidecar, const char* key)
{
    // Picks one number out of the region's attributes, for example w from stArea:w="0.222222". If
    // the attribute is missing the result is -1, which lies far outside the tolerance of the
    // checks.
    const QRegularExpression pattern(QStringLiteral("stArea:%1=\"([-0-9.]+)\"").arg(QLatin1String(key)));
    const QRegularExpressionMatch match = pattern.match(sidecar);
    return match.hasMatch() ? match.captured(1).toDouble() : -1.0;
}

TEST_F(WorkspaceFacesTest, ANamedPersonReachesTheSidecarAsARegionAndAKeyword)
{
    // Set before the tab opens, as the test relies on sidecars being written without an explicit
    // export.
    application_settings()->setValue("xmp/auto_export", true);
    auto tab = open();
    WAIT_FOR(tab->cache_ready && tab->grid->count() == 6);
    // A box whose centre takes all six decimals.
    const QRectF box(0.1234564, 0.2, 0.2222222, 0.3333333);
    // Only a.jpg and f.jpg get face records here. f.jpg is the stranger who must not receive the
    // name.
    tab->folder_cache->store_face_analysis({ { path("a.jpg"), faces_json({ at_similarity(1.0, 1) }, box) },
                                             { path("f.jpg"), faces_json({ at_similarity(0.0, 6) }) } });
    tab->_reload_photo_details();
    WAIT_FOR(tab->photo_details.value("a.jpg").contains("faces"));
    // A marked photo: its sidecar carries keywords, and the person's name joins them.
    tab->marks->write_marks({ MediaValue(path("a.jpg")) }, { { "rating", 2 } });
    tab->_add_face_to_set(tab->photo_details.value("a.jpg").value("faces").toList().first().toMap());
    // The face joins the set under the default name and gets its real one here, so the rename has
    // to lead to a new sidecar.
    tab->_rename_face_set(tab->face_sets.first().toMap().value("id").toString(), QStringLiteral("Анна Петрова"));

    const QString sidecar = folder.filePath("a.xmp");
    // Waits for the name inside the region element. The keyword list is matched separately below,
    // because the same name must stand in both places.
    WAIT_FOR(text_of(sidecar).contains(QStringLiteral("Анна Петрова</mwg-rs:Name>")));
    const QString text = text_of(sidecar);
    EXPECT_TRUE(QRegularExpression(QStringLiteral("<dc:subject>.*<rdf:li>Анна Петрова</rdf:li>.*</dc:subject>"),
                                   QRegularExpression::DotMatchesEverythingOption)
                    .match(text)
                    .hasMatch())
        << qPrintable(text);
    // The region is stored by its centre, not its top left corner, hence center(). The tolerance
    // is half a unit in the sixth decimal: a width of 0.2222222 written as 0.222222 is off by 2e-7
    // and passes, while five decimals would not.
    EXPECT_NEAR(area_value(text, "x"), box.center().x(), 5e-7);
    EXPECT_NEAR(area_value(text, "y"), box.center().y(), 5e-7);
    EXPECT_NEAR(area_value(text, "w"), box.width(), 5e-7);
    EXPECT_NEAR(area_value(text, "h"), box.height(), 5e-7);
    // Holds whether f.jpg has a sidecar without the name or no sidecar at all, since a missing
    // file reads as empty text.
    EXPECT_FALSE(text_of(folder.filePath("f.xmp")).contains(QStringLiteral("Анна"))) << "not the person";
}

} // namespace
} // namespace tsm
