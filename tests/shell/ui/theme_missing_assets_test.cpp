// Its own process: fonts register once per process, so the missing case cannot share a binary
// with the tests that load them.
#include "shell/ui/theme.h"

#include <QApplication>
#include <QTemporaryDir>
#include <gtest/gtest.h>

namespace {

TEST(ThemeWithoutAssets, DegradesToEmptyIconsAndNoIconFamily)
{
    QTemporaryDir empty;
    tsm::apply_theme(*qApp, empty.path());
    EXPECT_TRUE(tsm::FOMANTIC_ICON_FAMILY().isEmpty());
    EXPECT_TRUE(tsm::fomantic_icon("cog").isNull());
    EXPECT_TRUE(tsm::application_icon(empty.path()).isNull());
    EXPECT_TRUE(tsm::title_bar_icon(empty.path()).isNull());
    // Painted icons need no file.
    EXPECT_FALSE(tsm::chrome_icon("close").isNull());
    EXPECT_FALSE(qApp->styleSheet().isEmpty());
}

} // namespace
