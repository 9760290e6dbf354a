/*
 * Tests the way from stored colour settings to converted pixels. Settings are read into a config,
 * the config and the system decide which monitor profile is used, profile and config together give
 * a transform, and the transform is applied to a whole image. Profiles come from Qt's named colour
 * spaces and settings from temporary folders, so no calibrated monitor is needed. The two display
 * profile tests touch state outside themselves, the DISPLAY variable and a property of the X root
 * window, so they have to tidy up before later tests run.
 */
#include "imaging/color_management.h"
#include "imaging/imaging.h"
#include "tests/support/fixtures.h"

#include <QColorSpace>
#include <QImage>
#include <QLibrary>
#include <QSettings>
#include <QTemporaryDir>
#include <gtest/gtest.h>

namespace tsm {
namespace {

QByteArray profile_of(QColorSpace::NamedColorSpace space)
{
    // Qt writes the ICC data itself, so the tests need no profile files on disk.
    return QColorSpace(space).iccProfile();
}

ColorManagementConfig enabled_config(int intent = INTENT_RELATIVE, bool black_point = true)
{
    // The empty last field means that no manual profile file is chosen.
    return ColorManagementConfig{true, intent, black_point, QString()};
}

// A gradient whose width is no multiple of 4, so that row padding shows when strides go wrong.
QImage gradient(int width, int height)
{
    // QImage aligns each row to 4 bytes: 5 pixels take 15 bytes and the row takes 16.
    QImage image(width, height, QImage::Format_RGB888);
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x)
            image.setPixelColor(x, y, QColor(x % 256, y % 256, (x + y) % 256));
    }
    return image;
}

TEST(ColorManagementConfigTest, DefaultsWhenNothingIsStored)
{
    // The folder is new, so the INI file does not exist and each read has to fall back to its
    // default.
    QTemporaryDir dir;
    QSettings settings(dir.filePath("s.ini"), QSettings::IniFormat);
    const ColorManagementConfig config = color_management_config(settings);
    EXPECT_TRUE(config.enabled);
    EXPECT_EQ(config.intent, INTENT_RELATIVE);
    EXPECT_TRUE(config.black_point_compensation);
    EXPECT_TRUE(config.manual_profile_path.isEmpty());
    EXPECT_FALSE(ColorManagementConfig{}.enabled);  // the record's own default
}

TEST(ColorManagementConfigTest, StoredValuesAreRead)
{
    QTemporaryDir dir;
    const QString path = dir.filePath("s.ini");
    {
        // The inner scope ends the writing object, whose destructor saves pending changes, before
        // a second object opens the same file.
        QSettings settings(path, QSettings::IniFormat);
        settings.setValue("color_management/enabled", false);
        settings.setValue("color_management/intent", 3);
        settings.setValue("color_management/black_point_compensation", false);
        settings.setValue("color_management/monitor_profile", "/p/m.icc");
    }
    QSettings settings(path, QSettings::IniFormat);  // INI gives the values back as text
    const ColorManagementConfig config = color_management_config(settings);
    EXPECT_FALSE(config.enabled);
    EXPECT_EQ(config.intent, INTENT_ABSOLUTE);
    EXPECT_FALSE(config.black_point_compensation);
    EXPECT_EQ(config.manual_profile_path, QStringLiteral("/p/m.icc"));

    // Text that is no number must give the default. A plain conversion to int would give 0, which
    // is INTENT_PERCEPTUAL, so this tells a real fallback from a silent zero.
    settings.setValue("color_management/intent", "abc");
    EXPECT_EQ(color_management_config(settings).intent, INTENT_RELATIVE);
}

TEST(DisplayProfileTest, ManualFileWinsUnlessEmptyOrMissing)
{
    QTemporaryDir dir;
    const QByteArray p3 = profile_of(QColorSpace::DisplayP3);
    test::write_file(dir.filePath("p3.icc"), p3);
    // This file exists but holds no bytes; it must count as no profile, just like the missing one.
    test::write_file(dir.filePath("empty.icc"), QByteArray());

    ColorManagementConfig config;  // not enabled: the manual file is read all the same
    config.manual_profile_path = dir.filePath("p3.icc");
    EXPECT_EQ(display_profile_bytes(nullptr, config), std::optional<QByteArray>(p3));

    // Without an X server the system has no profile (the X11 test sets one on a shared server).
    const QByteArray display = qgetenv("DISPLAY");
    // The old value is saved first because the change affects the whole process, not just this
    // test.
    qunsetenv("DISPLAY");
    for (const QString& fallback : {dir.filePath("empty.icc"), dir.filePath("missing.icc")}) {
        config.manual_profile_path = fallback;
        EXPECT_FALSE(display_profile_bytes(nullptr, config).has_value()) << fallback.toStdString();
    }
    // The X11 test below skips itself when DISPLAY is empty, so a value that was there has to come
    // back. If there was none, leaving it unset means the same to that test.
    if (!display.isEmpty())
        qputenv("DISPLAY", display);
    EXPECT_FALSE(os_manages_display_color(nullptr));
}

// Reads the root window's profile from a real X server when one is there (xvfb-run in the suite).
TEST(DisplayProfileTest, X11RootWindowProfileIsRead)
{
    if (qEnvironmentVariableIsEmpty("DISPLAY"))
        GTEST_SKIP() << "no X server";
    // Loading the library at run time keeps X11 headers and linking out of the test build. The 6
    // is the library's major version, as in libX11.so.6.
    QLibrary library(QStringLiteral("X11"), 6);
    ASSERT_TRUE(library.load());
    using Display = void;
    // The signatures are written by hand and must agree with Xlib: windows and atoms are unsigned
    // long, and its Bool is int. Display can be void because the pointer is only passed along.
    auto open = reinterpret_cast<Display* (*)(const char*)>(library.resolve("XOpenDisplay"));
    auto close = reinterpret_cast<int (*)(Display*)>(library.resolve("XCloseDisplay"));
    auto intern = reinterpret_cast<unsigned long (*)(Display*, const char*, int)>(library.resolve("XInternAtom"));
    auto root = reinterpret_cast<unsigned long (*)(Display*)>(library.resolve("XDefaultRootWindow"));
    auto change = reinterpret_cast<int (*)(Display*, unsigned long, unsigned long, unsigned long, int,
                                           int, const unsigned char*, int)>(library.resolve("XChangeProperty"));
    auto remove = reinterpret_cast<int (*)(Display*, unsigned long, unsigned long)>(library.resolve("XDeleteProperty"));
    auto sync = reinterpret_cast<int (*)(Display*, int)>(library.resolve("XSync"));
    // A null name makes Xlib take the server from DISPLAY.
    Display* display = open(nullptr);
    if (!display)
        GTEST_SKIP() << "X server unreachable";

    const QByteArray p3 = profile_of(QColorSpace::DisplayP3);
    // The final 0 lets the server create the atom when no client has used the name yet.
    const unsigned long atom = intern(display, "_ICC_PROFILE", 0);
    const unsigned long cardinal = 6;  // XA_CARDINAL
    // With format 8 an element is one byte, so the element count is the profile's size in bytes.
    change(display, root(display), atom, cardinal, 8, /*PropModeReplace*/ 0,
           reinterpret_cast<const unsigned char*>(p3.constData()), static_cast<int>(p3.size()));
    // Xlib buffers requests; without the sync the property might not be on the server yet when it
    // is read back.
    sync(display, 0);
    EXPECT_EQ(system_display_profile_bytes(nullptr), std::optional<QByteArray>(p3));

    // Deleting the property leaves no test profile on a shared server. It also shows that the
    // profile is looked up afresh, since the second read must find nothing.
    remove(display, root(display), atom);
    sync(display, 0);
    EXPECT_FALSE(system_display_profile_bytes(nullptr).has_value());
    close(display);
}

TEST(DisplayTransformTest, NoTransformWhenNothingToConvert)
{
    const QByteArray p3 = profile_of(QColorSpace::DisplayP3);
    ColorManagementConfig disabled = enabled_config();
    disabled.enabled = false;
    // The profile is a usable one here, so only the switched-off flag can lead to null.
    EXPECT_EQ(srgb_to_display_transform(p3, disabled), nullptr);
    EXPECT_EQ(srgb_to_display_transform(std::nullopt, enabled_config()), nullptr);
    EXPECT_EQ(srgb_to_display_transform(srgb_icc_profile(), enabled_config()), nullptr);
    EXPECT_EQ(srgb_to_display_transform(QByteArray("not a profile"), enabled_config()), nullptr);
    // Asking again with the same bad bytes must still give null, whether or not the first failure
    // was remembered.
    EXPECT_EQ(srgb_to_display_transform(QByteArray("not a profile"), enabled_config()), nullptr);

    const QImage image = gradient(5, 5);
    EXPECT_EQ(apply_transform_to_qimage(image, nullptr), image);
}

TEST(DisplayTransformTest, TransformsAreBuiltOncePerProfileIntentAndFlag)
{
    const QByteArray p3 = profile_of(QColorSpace::DisplayP3);
    const DisplayTransformPtr first = srgb_to_display_transform(p3, enabled_config());
    ASSERT_NE(first, nullptr);
    // Pointers are compared, not contents: an equal request must return the very same object, and
    // a different intent or flag another one.
    EXPECT_EQ(srgb_to_display_transform(p3, enabled_config()), first);
    EXPECT_NE(srgb_to_display_transform(p3, enabled_config(INTENT_PERCEPTUAL)), first);
    EXPECT_NE(srgb_to_display_transform(p3, enabled_config(INTENT_RELATIVE, false)), first);
    // 42 is no known intent. Getting the same pointer means it was turned into relative before the
    // lookup and did not become a key of its own.
    EXPECT_EQ(srgb_to_display_transform(p3, enabled_config(42)), first);  // unknown: relative
}

TEST(DisplayTransformTest, SrgbRedIsLessSaturatedOnAWideGamutMonitor)
{
    // A null transform would leave the pixels at (255, 0, 0), so the checks below would fail for
    // that too.
    const auto transform = srgb_to_display_transform(profile_of(QColorSpace::DisplayP3), enabled_config());
    QImage red(4, 3, QImage::Format_RGB888);
    red.fill(QColor(255, 0, 0));
    const QColor converted = apply_transform_to_qimage(red, transform).pixelColor(1, 1);
    // sRGB red in Display P3 is about (234, 51, 35).
    EXPECT_NEAR(converted.red(), 234, 3);
    EXPECT_NEAR(converted.green(), 51, 3);
    EXPECT_NEAR(converted.blue(), 35, 4);
}

// Strips joined in order give exactly what converting row by row gives.
TEST(DisplayTransformTest, StripsMatchRowByRowConversion)
{
    const auto transform = srgb_to_display_transform(profile_of(QColorSpace::AdobeRgb), enabled_config());
    ASSERT_NE(transform, nullptr);
    // By the counts in StripTest, 1000 rows can be split into 3 strips while 511 rows stay in one.
    // The widths give padded rows: 333 pixels are 999 bytes in a row of 1000, 7 are 21 in 24, and
    // 1 is 3 in 4.
    for (const QSize size : {QSize(333, 1000), QSize(7, 511), QSize(1, 2050)}) {
        QImage source = gradient(size.width(), size.height());
        // A newly made QImage has ratio 1.0, so the result shows 2.0 only if the ratio is carried
        // over.
        source.setDevicePixelRatio(2.0);
        const QImage result = apply_transform_to_qimage(source, transform);

        QImage expected(size, QImage::Format_RGB888);
        for (int y = 0; y < size.height(); ++y)
            transform->convert_rows(source.constScanLine(y), source.bytesPerLine(),
                                    expected.scanLine(y), expected.bytesPerLine(), size.width(), 1);
        EXPECT_EQ(result.size(), size);
        EXPECT_EQ(result.format(), QImage::Format_RGB888);
        EXPECT_EQ(result.devicePixelRatio(), 2.0);
        expected.setDevicePixelRatio(2.0);
        EXPECT_TRUE(result == expected) << size.width() << "x" << size.height();
    }
}

TEST(DisplayTransformTest, ImagesWithAlphaConvertToRgb)
{
    const auto transform = srgb_to_display_transform(profile_of(QColorSpace::AdobeRgb), enabled_config());
    // ARGB32 has 4 bytes per pixel where the result has 3, so the alpha channel has to be dropped
    // on the way.
    QImage image(8, 8, QImage::Format_ARGB32);
    image.fill(QColor(10, 200, 30, 128));
    const QImage result = apply_transform_to_qimage(image, transform);
    EXPECT_EQ(result.format(), QImage::Format_RGB888);
    EXPECT_EQ(result.size(), image.size());
    EXPECT_TRUE(apply_transform_to_qimage(QImage(), transform).isNull());
}

TEST(StripTest, CountsAndBoundaries)
{
    // The results fit one strip per full 256 rows, with at least one strip and at most the second
    // argument: 511 gives 1, 512 gives 2, and 1000 gives 3 although 4 are allowed.
    EXPECT_EQ(strip_count(511, 4), 1);
    EXPECT_EQ(strip_count(512, 4), 2);
    EXPECT_EQ(strip_count(1000, 4), 3);
    EXPECT_EQ(strip_count(1000, 1), 1);
    EXPECT_EQ(strip_count(100000, 8), 8);
    EXPECT_EQ(strip_count(0, 8), 1);
    // The list has one entry more than there are strips, and neighbours bound a strip. 333.3
    // becomes 333 and 666.7 becomes 667.
    EXPECT_EQ(strip_boundaries(1000, 3), (std::vector<int>{0, 333, 667, 1000}));
    // Halves go to the even number: 250.5 goes down to 250, but 751.5 goes up to 752.
    EXPECT_EQ(strip_boundaries(1002, 4), (std::vector<int>{0, 250, 501, 752, 1002}));  // 250.5 -> 250
    EXPECT_EQ(strip_boundaries(700, 1), (std::vector<int>{0, 700}));
}

TEST(DescribeProfileTest, DescriptionOrEmpty)
{
    EXPECT_EQ(describe_profile(srgb_icc_profile()), QStringLiteral("sRGB built-in"));
    EXPECT_FALSE(describe_profile(profile_of(QColorSpace::DisplayP3)).isEmpty());
    // Unreadable, empty and absent profiles all give an empty text, so a caller needs no separate
    // error path.
    EXPECT_TRUE(describe_profile(QByteArray("garbage")).isEmpty());
    EXPECT_TRUE(describe_profile(QByteArray()).isEmpty());
    EXPECT_TRUE(describe_profile(std::nullopt).isEmpty());
}

} // namespace
} // namespace tsm
