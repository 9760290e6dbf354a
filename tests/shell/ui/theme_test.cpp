/*
 * Applies the theme with the built assets once, then checks fonts, sheet and icons by their
 * results. Icons are judged from pixels: one helper renders an icon to an image with a known
 * format, another measures the area it visibly covers. The expected numbers therefore depend on
 * the requested side length, and changing that length means recomputing them.
 */
#include "shell/ui/theme.h"

#include "tests/support/fixtures.h"

#include <QApplication>
#include <QDir>
#include <QRawFont>
#include <QWidget>
#include <gtest/gtest.h>

namespace {

// Points at the assets in the build folder, so the tests need a finished build.
QString built_assets()
{
    return QDir(tsm::test::build_dir()).filePath("data/assets");
}

class Theme : public testing::Test {
protected:
    static void SetUpTestSuite() { tsm::apply_theme(*qApp, built_assets()); }
};

QImage picture(const QIcon& icon, int side)
{
    // The fixed format guarantees an alpha channel, which the bounds helper reads.
    return icon.pixmap(side, side).toImage().convertToFormat(QImage::Format_ARGB32);
}

// Returns the smallest rectangle around pixels that are more than half opaque, so faint
// antialiased edges do not widen it. An image without such pixels gives an empty rectangle.
QRect opaque_bounds(const QImage& image)
{
    QRect bounds;
    for (int y = 0; y < image.height(); ++y) {
        for (int x = 0; x < image.width(); ++x) {
            if (qAlpha(image.pixel(x, y)) > 128)
                bounds |= QRect(x, y, 1, 1);
        }
    }
    return bounds;
}

TEST_F(Theme, InstallsLatoAndTheStyleSheet)
{
    EXPECT_EQ(qApp->font().family(), "Lato");
    EXPECT_EQ(qApp->styleSheet(), tsm::application_style_sheet());
    EXPECT_TRUE(qApp->styleSheet().contains("QFrame#chromeTitleBar"));
}

// A Qt message handler is a plain function pointer, so its lambda cannot capture a local list;
// this static one is reachable without capturing.
QStringList& captured_warnings()
{
    static QStringList warnings;
    return warnings;
}

TEST_F(Theme, StyleSheetParsesWithoutWarnings)
{
    captured_warnings().clear();
    const QtMessageHandler previous = qInstallMessageHandler(
        [](QtMsgType, const QMessageLogContext&, const QString& message) { captured_warnings().append(message); });
    QWidget probe;
    probe.setObjectName("settingsDialog");
    probe.ensurePolished();
    // Restored before the checks, so that later messages go to the usual handler again.
    qInstallMessageHandler(previous);
    for (const QString& warning : captured_warnings())
        EXPECT_FALSE(warning.contains("style", Qt::CaseInsensitive)) << warning.toStdString();
}

TEST_F(Theme, IconFontHoldsEveryCodePointOfTheTable)
{
    ASSERT_FALSE(tsm::FOMANTIC_ICON_FAMILY().isEmpty());
    // Loaded straight from the file: a raw font does not borrow missing glyphs from other fonts,
    // which would hide a gap in the table.
    const QRawFont font(QDir(built_assets()).filePath("fomantic-icons.ttf"), 16);
    ASSERT_TRUE(font.isValid());
    EXPECT_EQ(tsm::FOMANTIC_ICON_CODES().size(), 64u);
    for (const auto& [name, code] : tsm::FOMANTIC_ICON_CODES())
        EXPECT_TRUE(font.supportsCharacter(uint(code))) << name.toStdString();
}

TEST_F(Theme, GlyphIconsAreDoubleSizedAndUnknownNamesEmpty)
{
    const QIcon cog = tsm::fomantic_icon("cog", 18, "#ff0000");
    ASSERT_FALSE(cog.isNull());
    const QImage image = picture(cog, 36);
    // QIcon does not enlarge a pixmap beyond its stored size, so getting 36 pixels from an icon
    // made for 18 proves the doubled resolution.
    EXPECT_EQ(image.size(), QSize(36, 36));
    const QRect glyph = opaque_bounds(image);
    EXPECT_FALSE(glyph.isEmpty());
    EXPECT_LE(glyph.width(), 20);
    EXPECT_NEAR(glyph.center().x(), 18, 2);
    EXPECT_TRUE(tsm::fomantic_icon("no-such-glyph").isNull());
}

TEST_F(Theme, SwatchFillsLabelColoursOtherColoursAndGrey)
{
    const auto centre = [](const std::optional<QString>& colour) {
        return QColor(picture(tsm::color_swatch_icon(colour), 18).pixel(9, 9)).name();
    };
    EXPECT_EQ(centre(QString("blue")), "#4a7fbc");
    EXPECT_EQ(centre(QString("red")), "#c45b5b");
    // A colour that is not a known label is used as given; an empty or absent one turns grey.
    EXPECT_EQ(centre(QString("#123456")), "#123456");
    EXPECT_EQ(centre(QString("")), "#686868");
    EXPECT_EQ(centre(std::nullopt), "#686868");
}

TEST_F(Theme, OrientationFramesAreCentredPortraitOrLandscape)
{
    const QRect portrait = opaque_bounds(picture(tsm::orientation_icon(true, 18), 36));
    const QRect landscape = opaque_bounds(picture(tsm::orientation_icon(false, 18), 36));
    // A 16 x 26 frame stroked with a 2-pixel pen covers 17 or 18 columns and 27 or 28 rows.
    EXPECT_NEAR(portrait.width(), 17, 1);
    EXPECT_NEAR(portrait.height(), 27, 1);
    EXPECT_NEAR(landscape.width(), 27, 1);
    EXPECT_NEAR(landscape.height(), 17, 1);
    // In a 36-pixel image the columns run from 0 to 35, so the middle lies at 17.5.
    EXPECT_NEAR(portrait.center().x(), 17.5, 1);
    EXPECT_NEAR(landscape.center().y(), 17.5, 1);
}

TEST_F(Theme, ChromeIconsPaintKnownKindsOnly)
{
    // An unknown kind paints nothing visible.
    EXPECT_TRUE(opaque_bounds(picture(tsm::chrome_icon("mystery"), 32)).isEmpty());
    // A 14-pixel square starting at 9 covers pixels 9 to 22.
    EXPECT_EQ(opaque_bounds(picture(tsm::chrome_icon("maximize"), 32)), QRect(9, 9, 14, 14));
    const QImage app = picture(tsm::chrome_icon("app"), 32);
    EXPECT_EQ(QColor(app.pixel(16, 16)).name(), "#58b9dc");
    EXPECT_EQ(QColor(app.pixel(6, 16)).name(), "#2492c4");
}

TEST_F(Theme, ApplicationAndTitleBarIconsLoadFromAssets)
{
    EXPECT_FALSE(tsm::application_icon(built_assets()).isNull());
    // Asks for a rendered pixmap, because an icon object can be non-null although its image file
    // yields nothing.
    EXPECT_FALSE(tsm::title_bar_icon(built_assets()).pixmap(29, 29).isNull());
}

} // namespace
