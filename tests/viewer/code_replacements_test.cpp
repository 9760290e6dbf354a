/*
 * Tests the editor for sets of code replacements together with the settings that store them. Each
 * test has its own ini file in a temporary directory, works the page through its methods, fields
 * and table, and reads the sets back from the settings. Hooks installed by the fixture answer the
 * questions about names, deletion and the import file, so no test waits for a user.
 */
#include "viewer/code_replacements.h"

#include <QComboBox>
#include <QLineEdit>
#include <QSettings>
#include <QTableWidget>
#include <QTemporaryDir>
#include <QTest>
#include <QToolButton>
#include <gtest/gtest.h>

#include <memory>

namespace tsm::test {
namespace {

class CodeSetsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(root.isValid());
        settings = open_settings();
    }
    // Each call opens the same ini path, so a new object in settings stands for a restart.
    std::unique_ptr<QSettings> open_settings() const
    {
        return std::make_unique<QSettings>(root.filePath(QStringLiteral("tsmaro.ini")), QSettings::IniFormat);
    }
    // The callbacks capture the fixture, so a page must not outlive it. ask_name reads next_name
    // when called, which lets a test change the answer between two actions.
    std::unique_ptr<CodeReplacementsEditor> editor()
    {
        auto made = std::make_unique<CodeReplacementsEditor>(*settings, [this](const QVariantList& sets) {
            announced = sets;
            ++announcements;
        });
        made->ask_name = [this](const QString&, const QString&) { return next_name; };
        made->confirm_delete = [] { return true; };
        made->choose_import_file = [] { return QStringLiteral("/tmp/codes.csv"); };
        return made;
    }
    static QList<qint64> ids(const QVariantList& sets)
    {
        QList<qint64> list;
        for (const QVariant& set : sets)
            list.append(set.toMap().value(QStringLiteral("id")).toLongLong());
        return list;
    }

    // Declared before settings and so destroyed after it: QSettings writes pending changes in its
    // destructor and still needs the directory.
    QTemporaryDir root;
    std::unique_ptr<QSettings> settings;
    QVariantList announced;
    int announcements = 0;
    // No value stands for a cancelled question, which is a different case from blank text.
    std::optional<QString> next_name;
};

TEST_F(CodeSetsTest, FirstStartCreatesTheDefaultSetAndNewSetsCountDown)
{
    auto page = editor();
    EXPECT_EQ(ids(local_code_sets(*settings)), QList<qint64> { -1 });
    EXPECT_EQ(page->set_chooser()->currentText(), QStringLiteral("По умолчанию"));
    next_name = QStringLiteral("  Wedding ");
    page->create_set();
    next_name = QStringLiteral("Studio");
    page->create_set();
    EXPECT_EQ(ids(local_code_sets(*settings)), QList<qint64>({ -1, -2, -3 }));
    EXPECT_EQ(page->set_chooser()->currentText(), QStringLiteral("Studio"));
    EXPECT_EQ(active_code_set_id(*settings), -3);

    // Index 1 is set -2. After its deletion the next set gets -4, so the freed id is not given out
    // again.
    page->set_chooser()->setCurrentIndex(1);
    page->delete_set();
    next_name = QStringLiteral("Portraits");
    page->create_set();
    EXPECT_EQ(ids(local_code_sets(*settings)), QList<qint64>({ -1, -3, -4 }));

    next_name = QStringLiteral("   ");
    page->create_set();
    next_name.reset();
    page->rename_set();
    EXPECT_EQ(local_code_sets(*settings).size(), 3);
}

TEST_F(CodeSetsTest, CodesAddedInTheNewRowSurviveARestartAndReachTheCallback)
{
    {
        auto page = editor();
        // Return comes while the value is still empty, and the code must stay in the row until the
        // value is entered.
        page->new_code_edit()->setText(QStringLiteral(" c1 "));
        QTest::keyClick(page->new_code_edit(), Qt::Key_Return);
        page->new_value_edit()->setText(QStringLiteral("soft light"));
        QTest::keyClick(page->new_value_edit(), Qt::Key_Return);
    }
    settings = open_settings();
    const QVariantList codes = local_code_sets(*settings).first().toMap().value(QStringLiteral("codes")).toList();
    ASSERT_EQ(codes.size(), 1);
    EXPECT_EQ(codes.first().toMap().value(QStringLiteral("code")).toString(), QStringLiteral("c1"));
    EXPECT_EQ(codes.first().toMap().value(QStringLiteral("id")).toString().size(), 32);
    EXPECT_EQ(announced.first().toMap().value(QStringLiteral("codes")).toList().size(), 1);
    auto page = editor();
    EXPECT_EQ(page->table()->item(0, 1)->text(), QStringLiteral("soft light"));
}

TEST_F(CodeSetsTest, HalfFilledNewRowBlocksSavingAndBlankEditsStoreNothing)
{
    auto page = editor();
    page->new_code_edit()->setText(QStringLiteral("c1"));
    EXPECT_FALSE(page->commit_pending_code());
    EXPECT_EQ(page->status_text(), QStringLiteral("Заполните код и значение."));
    // The refused commit left the code in its field, so adding the value is enough.
    page->new_value_edit()->setText(QStringLiteral("soft"));
    EXPECT_TRUE(page->commit_pending_code());

    // Setting an item's text raises the same change signal as an edit in the cell.
    page->table()->item(0, 1)->setText(QString());
    EXPECT_EQ(local_code_sets(*settings).first().toMap().value("codes").toList().first().toMap().value("value"),
        QStringLiteral("soft"));
    page->table()->item(0, 1)->setText(QStringLiteral("softer"));
    EXPECT_EQ(local_code_sets(*settings).first().toMap().value("codes").toList().first().toMap().value("value"),
        QStringLiteral("softer"));

    // Column 2 holds the button that removes the row.
    qobject_cast<QToolButton*>(page->table()->cellWidget(0, 2))->click();
    EXPECT_TRUE(local_code_sets(*settings).first().toMap().value("codes").toList().isEmpty());
}

TEST_F(CodeSetsTest, TheLastSetStaysAndImportNeedsAnAccount)
{
    auto page = editor();
    // Only the default set exists, so the delete is refused although the hook would confirm it.
    page->delete_set();
    EXPECT_EQ(page->status_text(), QStringLiteral("Нужен хотя бы один набор кодов."));
    EXPECT_EQ(local_code_sets(*settings).size(), 1);
    // The fixture sets up no account, so the import ends with a message even though the hook
    // offers a file.
    page->import_codes();
    EXPECT_EQ(page->status_text(), QStringLiteral("Требуется авторизация в Vornelix."));
}

} // namespace
} // namespace tsm::test
