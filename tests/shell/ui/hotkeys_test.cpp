/*
 * Checks how shortcuts are read from settings, which keys count as reserved for navigation, and
 * whether the built-in tables are consistent. The first two parts are parameterized: a table of
 * cases feeds one test body, and each case's name becomes the test's suffix. The last part walks
 * the default table and applies the reserved-key rule to each row, so a new default on a bare
 * arrow key fails there.
 */
#include "shell/ui/hotkeys.h"

#include <QSettings>
#include <QTemporaryDir>
#include <gtest/gtest.h>

namespace {

struct StoredCase {
    const char* name;
    const char* action;
    // An absent key and a stored empty text differ: the first yields the default, the second means
    // no shortcut at all.
    std::optional<QString> stored; // nothing: key absent
    QKeySequence expected;
};

class HotkeySequence : public testing::TestWithParam<StoredCase> {};

TEST_P(HotkeySequence, ReadsStoredTextOrDefault)
{
    // Declared before the settings, so it is destroyed after them and QSettings can still write
    // its file on destruction.
    QTemporaryDir folder;
    QSettings settings(folder.filePath("s.ini"), QSettings::IniFormat);
    const StoredCase& c = GetParam();
    if (c.stored)
        settings.setValue(QStringLiteral("hotkeys/") + c.action, *c.stored);
    EXPECT_EQ(tsm::hotkey_sequence(settings, c.action), c.expected);
}

// Text that does not parse gives an empty sequence and does not fall back to the default.
INSTANTIATE_TEST_SUITE_P(
    Table, HotkeySequence,
    testing::Values(StoredCase{"full_view_default", "full_view", std::nullopt, QKeySequence("F")},
                    StoredCase{"color_3_default", "color_3", std::nullopt, QKeySequence("Shift+3")},
                    StoredCase{"rating_5_default", "rating_5", std::nullopt, QKeySequence("5")},
                    StoredCase{"card_import_default", "card_import", std::nullopt, QKeySequence("Ctrl+Shift+I")},
                    StoredCase{"empty_means_none", "comment", QString(""), QKeySequence()},
                    StoredCase{"stored_replaces", "grid", QString("Ctrl+G"), QKeySequence("Ctrl+G")},
                    StoredCase{"invalid_text_is_empty", "refresh", QString("Ctrl+Nonsense+Q"), QKeySequence()}),
    [](const testing::TestParamInfo<StoredCase>& info) { return std::string(info.param.name); });

struct ReservedCase {
    const char* name;
    QKeySequence sequence;
    bool reserved;
};

class ReservedKey : public testing::TestWithParam<ReservedCase> {};

// A navigation key is reserved only without Ctrl, Shift or Alt. The keypad flag does not count as
// such a modifier, so keypad Enter stays reserved. In a chord a later key matters as well: G
// followed by a bare Down is reserved.
TEST_P(ReservedKey, OnlyBareNavigationKeysAreReserved)
{
    EXPECT_EQ(tsm::uses_reserved_navigation_key(GetParam().sequence), GetParam().reserved);
}

INSTANTIATE_TEST_SUITE_P(
    Table, ReservedKey,
    testing::Values(ReservedCase{"bare_up", QKeySequence(Qt::Key_Up), true},
                    ReservedCase{"bare_left", QKeySequence(Qt::Key_Left), true},
                    ReservedCase{"bare_return", QKeySequence(Qt::Key_Return), true},
                    ReservedCase{"keypad_enter", QKeySequence(Qt::KeypadModifier | Qt::Key_Enter), true},
                    ReservedCase{"escape", QKeySequence(Qt::Key_Escape), true},
                    ReservedCase{"second_key_of_chord", QKeySequence(Qt::Key_G, Qt::Key_Down), true},
                    ReservedCase{"ctrl_up", QKeySequence(Qt::CTRL | Qt::Key_Up), false},
                    ReservedCase{"shift_down", QKeySequence(Qt::SHIFT | Qt::Key_Down), false},
                    ReservedCase{"alt_return", QKeySequence(Qt::ALT | Qt::Key_Return), false},
                    ReservedCase{"letter", QKeySequence(Qt::Key_F), false},
                    ReservedCase{"empty", QKeySequence(), false}),
    [](const testing::TestParamInfo<ReservedCase>& info) { return std::string(info.param.name); });

TEST(HotkeyTables, HoldTheFullListsInOrderWithoutReservedDefaults)
{
    const auto& table = tsm::HOTKEY_DEFAULTS();
    ASSERT_EQ(table.size(), 28u);
    EXPECT_EQ(table.front().id, "full_view");
    // Positions are pinned as well as ids, so inserting a row before the ratings shifts them and
    // fails here. Rating 0 sits at 16, hence rating 2 at 16 + 2 = 18.
    EXPECT_EQ(table[16].id, "rating_0");
    EXPECT_EQ(table.back().id, "color_5");
    EXPECT_EQ(tsm::FIXED_HOTKEYS().size(), 15u);
    std::set<QString> ids;
    for (const auto& row : table) {
        EXPECT_FALSE(row.label.isEmpty()) << row.id.toStdString();
        EXPECT_FALSE(tsm::uses_reserved_navigation_key(row.sequence)) << row.id.toStdString();
        // insert() reports false in second when the id was already present.
        EXPECT_TRUE(ids.insert(row.id).second) << "duplicate " << row.id.toStdString();
    }
    EXPECT_EQ(table[18].label, QString::fromUtf8("Рейтинг 2"));
}

} // namespace
