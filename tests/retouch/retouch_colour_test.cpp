// Brightness, contrast, saturation and the .cube table: reading, bounds and the lookup.
#include "retouch/retouch_pipeline.h"

#include "tests/support/fixtures.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <gtest/gtest.h>

namespace tsm {
namespace {

// Builds a one-row frame from levels listed as R, G, B triples. The width is the count divided by
// three, so six levels give two pixels and the list length has to be a multiple of three.
RgbFrame frame_of(std::initializer_list<int> levels)
{
    QByteArray bytes;
    // Levels above 127 may turn negative where char is signed, but the bit pattern survives and
    // level_at reads it back as unsigned.
    for (int level : levels)
        bytes.append(char(level));
    return RgbFrame(int(bytes.size() / 3), 1, bytes);
}

// Index counts bytes, not pixels: index 3 is the red of the second pixel in these one-row frames.
int level_at(const RgbFrame& frame, int index)
{
    return std::uint8_t(frame.pixels[index]);
}

TEST(RetouchAdjustColour, ZerosReturnTheInputItself)
{
    const RgbFrame frame = frame_of({ 10, 20, 30, 200, 100, 50 });
    const RgbFrame result = adjust_colour(frame, 0, 0, 0);
    // Comparing buffer addresses rather than contents shows that the shared QByteArray was handed
    // back, not an equal copy.
    EXPECT_EQ(result.pixels.constData(), frame.pixels.constData());
}

TEST(RetouchAdjustColour, FactorsPivotOnTheirReference)
{
    // Luma (BT.601, rounded): (10,20,30) -> 18, (200,100,50) -> 124; mean 71.
    const RgbFrame frame = frame_of({ 10, 20, 30, 200, 100, 50 });
    // A setting s acts as the factor 1 + s, so -1 collapses everything onto the reference: black
    // for brightness, the mean luma for contrast, each pixel's own luma for saturation.
    struct Case { double brightness, contrast, saturation; std::vector<int> expected; };
    const std::vector<Case> cases {
        { -1, 0, 0, { 0, 0, 0, 0, 0, 0 } },
        { 0, -1, 0, { 71, 71, 71, 71, 71, 71 } },
        { 0, 0, -1, { 18, 18, 18, 124, 124, 124 } },
        { 1, 0, 0, { 20, 40, 60, 255, 200, 100 } },
        // 0.5: 10 x 1.5 = 15, 20 -> 30, 30 -> 45, 200 -> 255 (clamped), 100 -> 150, 50 -> 75.
        { 0.5, 0, 0, { 15, 30, 45, 255, 150, 75 } },
        // Truncation: 71 + 0.3 x (10 - 71) = 52.7 -> 52; 71 + 0.3 x (200 - 71) = 109.7 -> 109.
        { 0, -0.7, 0, { 52, 55, 58, 109, 79, 64 } },
        // Beyond the range counts as the range's end.
        { -5, 0, 0, { 0, 0, 0, 0, 0, 0 } },
    };
    for (const Case& c : cases) {
        const RgbFrame result = adjust_colour(frame, c.brightness, c.contrast, c.saturation);
        for (int i = 0; i < 6; ++i)
            EXPECT_EQ(level_at(result, i), c.expected[std::size_t(i)])
                << c.brightness << " " << c.contrast << " " << c.saturation << " at " << i;
    }
}

TEST(RetouchAdjustColour, ContrastPivotsOnTheImageHandedIn)
{
    const RgbFrame dark = frame_of({ 10, 10, 10, 20, 20, 20 });
    const RgbFrame result = adjust_colour(dark, 0, -1, 0);
    // The pivot is this frame's own mean luma, (10 + 20) / 2 = 15. A fixed mid-grey pivot would
    // pass unnoticed with other data but fails here.
    EXPECT_EQ(level_at(result, 0), 15);
}

// A table of two nodes a side that maps every level v to v + offset (in 0..1 units).
CubeLut shifted_identity(float offset)
{
    CubeLut lut;
    lut.size = 2;
    for (int b = 0; b < 2; ++b)
        for (int g = 0; g < 2; ++g)
            for (int r = 0; r < 2; ++r)
                for (int value : { r, g, b })
                    lut.table.push_back(float(value) + offset);
    return lut;
}

TEST(RetouchLut, StrengthMixesByTruncation)
{
    const RgbFrame frame = frame_of({ 100, 100, 100 });
    const CubeLut lut = shifted_identity(1.0f / 255.0f);
    EXPECT_EQ(level_at(apply_lut(frame, lut, 1.0), 0), 101);
    // The table gives 101, so the half mix is 100 + 0.5 x 1 = 100.5, which drops to 100; rounding
    // up would give 101.
    EXPECT_EQ(level_at(apply_lut(frame, lut, 0.5), 0), 100);
    EXPECT_EQ(apply_lut(frame, lut, 0.0).pixels.constData(), frame.pixels.constData());
    // Strength above 1 counts as 1, so the result matches the full-strength one instead of
    // extrapolating to 107.
    EXPECT_EQ(level_at(apply_lut(frame, lut, 7.0), 0), 101);
}

TEST(RetouchLut, TrilinearBetweenNodes)
{
    // Three nodes a side; the red output of the middle red node is 0.2 instead of 0.5.
    CubeLut lut;
    lut.size = 3;
    for (int b = 0; b < 3; ++b)
        for (int g = 0; g < 3; ++g)
            for (int r = 0; r < 3; ++r) {
                // Only red bends at its middle node. Green and blue stay linear, so their levels
                // must come back unchanged whatever red does.
                lut.table.push_back(r == 1 ? 0.2f : r / 2.0f);
                lut.table.push_back(g / 2.0f);
                lut.table.push_back(b / 2.0f);
            }
    // The first pixel puts red 0 on the first node and blue 255 on the last, where the lookup has
    // no further node to interpolate towards.
    const RgbFrame result = apply_lut(frame_of({ 0, 64, 255, 128, 191, 17 }), lut, 1.0);
    // Red 128 lies at 1.0039 nodes: 0.2 + 0.0039 x 0.8 = 0.2031 -> 51.8 -> 52.
    const std::vector<int> expected { 0, 64, 255, 52, 191, 17 };
    for (int i = 0; i < 6; ++i)
        EXPECT_EQ(level_at(result, i), expected[std::size_t(i)]) << i;
}

TEST(RetouchLut, DomainMapsTheSourceNotTheMix)
{
    CubeLut lut = shifted_identity(0.0f);
    // Halving the domain's upper end doubles the position in the table: 100 / 255 / 0.5 lands on
    // output 200, while 200 would land past the last node and is held at 255.
    lut.domain_max = { 0.5, 0.5, 0.5 };
    const RgbFrame frame = frame_of({ 100, 200, 0 });
    const RgbFrame full = apply_lut(frame, lut, 1.0);
    EXPECT_EQ(level_at(full, 0), 200);
    EXPECT_EQ(level_at(full, 1), 255);
    // At half strength the mix starts from the frame's own level: 100 + (200 - 100) / 2.
    EXPECT_EQ(level_at(apply_lut(frame, lut, 0.5), 0), 150);
}

TEST(RetouchLut, TablesBeyondTheLookupAreRefused)
{
    CubeLut lut;
    lut.size = 66;
    // The table is filled to its full 66 x 66 x 66 x 3 values, so the refusal comes from the size
    // and not from missing data.
    lut.table.assign(std::size_t(66 * 66 * 66 * 3), 0.0f);
    EXPECT_THROW(apply_lut(frame_of({ 1, 2, 3 }), lut, 1.0), RetouchError);
}

class CubeFiles : public ::testing::Test {
protected:
    // The counter gives each call its own file name, so repeated calls within one test never
    // overwrite an earlier table.
    QString write(const QByteArray& bytes)
    {
        const QString path = dir.filePath(QStringLiteral("table%1.cube").arg(++count));
        test::write_file(path, bytes);
        return path;
    }
    // Turns the loader's outcome into text that can be compared. Only RetouchError is caught;
    // another exception type escapes and fails the test.
    QString failure(const QByteArray& bytes)
    {
        try {
            load_cube_lut(write(bytes));
        } catch (const RetouchError& error) {
            return error.message();
        }
        // A table that loads yields this marker, which matches none of the expected messages, so a
        // wrongly accepted file shows up as a mismatch.
        return QStringLiteral("(loaded)");
    }
    // The directory and its files are removed when the fixture is destroyed, and googletest builds
    // a fresh fixture for each test.
    QTemporaryDir dir;
    int count = 0;
};

// The identity table for two nodes a side: 8 nodes x 3 = 24 values, red fastest. The closing
// newline matters to the cases that append lines or chop characters.
const QByteArray EIGHT_NODES = "0 0 0\n1 0 0\n0 1 0\n1 1 0\n0 0 1\n1 0 1\n0 1 1\n1 1 1\n";

TEST_F(CubeFiles, ReadsTheUsualDecorations)
{
    // One input combines a UTF-8 byte order mark, comments, a title, keywords in lower case, a
    // blank line and a last row without a newline.
    const CubeLut lut = load_cube_lut(write("\xEF\xBB\xBF# made by hand\nTITLE \"Test table\"\n"
                                            "lut_3d_size 2 # two nodes\ndomain_min 0 0 0\nDOMAIN_MAX 1 1 1\n\n"
                                            "0 0 0 # black\n1 0 0\n0 1 0\n1 1 0\n0 0 1\n1 0 1\n0 1 1\n1 1 1"));
    EXPECT_EQ(lut.size, 2);
    ASSERT_EQ(lut.table.size(), 24u);
    // Index 3 is the red output of the second node, which confirms that red is the fastest axis.
    EXPECT_EQ(lut.table[3], 1.0f);
    EXPECT_EQ(lut.domain_max, (std::array<double, 3> { 1, 1, 1 }));
    // The default domain leaves the source unmapped.
    const RgbFrame frame = frame_of({ 10, 128, 250 });
    EXPECT_EQ(apply_lut(frame, lut, 1.0).pixels, frame.pixels);
}

TEST_F(CubeFiles, RefusesWhatItCannotUse)
{
    const QString incomplete = QString::fromUtf8(CUBE_INCOMPLETE);
    const QString one_dimensional = QString::fromUtf8(CUBE_ONE_DIMENSIONAL);
    struct Case { QByteArray text; QString expected; };
    const std::vector<Case> cases {
        { EIGHT_NODES, incomplete },
        { "LUT_3D_SIZE 1\n0 0 0\n", incomplete },
        { "LUT_3D_SIZE 2\n" + EIGHT_NODES.chopped(2) + "\n", incomplete },
        { "LUT_3D_SIZE 2\n" + EIGHT_NODES + "0.5\n", incomplete },
        { "LUT_3D_SIZE 2\nLUT_1D_SIZE 2\n" + EIGHT_NODES, one_dimensional },
        { "LUT_3D_SIZE\t2\n" + EIGHT_NODES, QStringLiteral("файл .cube, строка 1: не число «LUT_3D_SIZE»") },
        { "LUT_3D_SIZE 2\n0 0 x\n" + EIGHT_NODES, QStringLiteral("файл .cube, строка 2: не число «x»") },
        { "LUT_3D_SIZE 2\nDOMAIN_MIN 0 0\n" + EIGHT_NODES, QStringLiteral("файл .cube, строка 2: DOMAIN_MIN требует три числа") },
        { "LUT_3D_SIZE 2048\n" + EIGHT_NODES, QStringLiteral("файл .cube, строка 1: таблица .cube слишком велика (LUT_3D_SIZE 2048)") },
        { "LUT_3D_SIZE 99999999999\n", QStringLiteral("файл .cube, строка 1: таблица .cube слишком велика (LUT_3D_SIZE 99999999999)") },
        // Twelve nodes a side need 5184 values: more than a file of this length can hold.
        { "LUT_3D_SIZE 12\n" + EIGHT_NODES, incomplete },
    };
    for (const Case& c : cases)
        EXPECT_EQ(failure(c.text), c.expected) << c.text.left(40).toStdString();
}

TEST_F(CubeFiles, RefusesAHugeFileUnread)
{
    const QString path = write("LUT_3D_SIZE 2\n");
    QFile file(path);
    // The file is one byte over the limit. The resize is asserted because otherwise the throw
    // below could come from the short, incomplete table instead.
    ASSERT_TRUE(file.resize(MAX_CUBE_FILE_BYTES + 1)); // sparse: nothing is written
    EXPECT_THROW(load_cube_lut(path), RetouchError);
    // A file that cannot be opened raises the same exception type as one with bad contents, so
    // callers need a single handler.
    EXPECT_THROW(load_cube_lut(dir.filePath("missing.cube")), RetouchError);
}

} // namespace
} // namespace tsm
