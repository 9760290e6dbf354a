/*
 * Prepares tests of the photo grid: each starts with an empty temporary folder and cleared
 * settings, writes its photos there and then opens a workspace on it.
 */
#pragma once

#include "browser/workspace.h"
#include "shell/settings.h"
#include "tests/support/fixtures.h"

#include <QColor>
#include <QImage>
#include <QSettings>
#include <QTemporaryDir>
#include <QTest>
#include <gtest/gtest.h>

#include <memory>

// A tab on a temporary folder of small JPEGs, shown and active.
namespace tsm::test {

inline constexpr int GRID_PAGE_WAIT_MS = 30000;
// The condition is evaluated again on every round. A timeout ends in ASSERT_TRUE, so the macro
// fits only in functions returning void.
#define GRID_PAGE_WAIT(condition)                                                                            \
    ASSERT_TRUE(QTest::qWaitFor([&] { return bool(condition); }, tsm::test::GRID_PAGE_WAIT_MS)) << #condition

inline void write_photo(const QString& path, QColor color, int width = 320, int height = 240)
{
    QImage image(width, height, QImage::Format_RGB888);
    image.fill(color);
    ASSERT_TRUE(image.save(path, "JPEG"));
}

class GridPageFixture : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(folder.isValid());
        // Settings outlive a single test, so they are cleared to keep one test from affecting the
        // next.
        application_settings()->clear();
    }

    std::unique_ptr<Workspace> open(const QString& path)
    {
        auto workspace = std::make_unique<Workspace>(path);
        workspace->resize(1400, 900);
        workspace->show();
        workspace->set_workspace_active(true);
        return workspace;
    }

    void photos(const QStringList& names)
    {
        int hue = 0;
        // Hues advance by 40 degrees from 40, so nine photos in a row differ in colour and the
        // tenth repeats the first.
        for (const QString& name : names)
            write_photo(folder.filePath(name), QColor::fromHsv((hue += 40) % 360, 200, 200));
    }

    static QStringList grid_names(const Workspace& workspace);
    static bool previews_shown(const Workspace& workspace);

    QTemporaryDir folder;
};

} // namespace tsm::test
