// The final colour stages: brightness, contrast and saturation, and the .cube table.
#include "retouch/retouch_pipeline.h"

#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QStringList>

#include <algorithm>
#include <cmath>

namespace tsm {

namespace {

// 8-bit luma by the ITU-R BT.601 weights, rounded to a whole level.
inline int luma_level(const std::uint8_t* rgb)
{
    // The three weights add up to 65536, so the shift by 16 divides by their sum and white stays
    // 255. Adding 0x8000 rounds to nearest: pure green of 255 gives 150.
    return (rgb[0] * 19595 + rgb[1] * 38470 + rgb[2] * 7471 + 0x8000) >> 16;
}

// Moves a level away from the reference or towards it: factor 1 leaves it alone, 0 gives the
// reference itself. The fraction is dropped, not rounded, so reference 128, factor 1.5 and level
// 101 give 87.5 and then 87.
inline std::uint8_t enhanced(float reference, float factor, int level)
{
    const float value = reference + factor * (float(level) - reference);
    return std::uint8_t(std::clamp(value, 0.0f, 255.0f));
}

// D + f x (P - D) per channel with D = 0 (brightness) or the image's mean luma (contrast).
RgbFrame enhance_towards(const RgbFrame& frame, float reference, float factor)
{
    RgbFrame result(frame.width, frame.height);
    const auto* source = reinterpret_cast<const std::uint8_t*>(frame.pixels.constData());
    auto* target = reinterpret_cast<std::uint8_t*>(result.pixels.data());
    // One reference serves all channels, so the loop runs over bytes and not over pixels.
    for (qsizetype i = 0; i < frame.pixels.size(); ++i)
        target[i] = enhanced(reference, factor, source[i]);
    return result;
}

// The mean is rounded to a whole level before contrast uses it as its pivot. A frame without
// pixels gives 0 instead of a division by zero.
float mean_luma(const RgbFrame& frame)
{
    double total = 0.0;
    const auto* source = reinterpret_cast<const std::uint8_t*>(frame.pixels.constData());
    const qsizetype count = qsizetype(frame.width) * frame.height;
    for (qsizetype i = 0; i < count; ++i)
        total += luma_level(source + 3 * i);
    return count > 0 ? float(std::floor(total / double(count) + 0.5)) : 0.0f;
}

// Here the reference is each pixel's own luma, so factor 0 turns the frame grey and larger factors
// push the channels apart from that grey.
RgbFrame saturated(const RgbFrame& frame, float factor)
{
    RgbFrame result(frame.width, frame.height);
    const auto* source = reinterpret_cast<const std::uint8_t*>(frame.pixels.constData());
    auto* target = reinterpret_cast<std::uint8_t*>(result.pixels.data());
    const qsizetype count = qsizetype(frame.width) * frame.height;
    for (qsizetype i = 0; i < count; ++i) {
        const float grey = float(luma_level(source + 3 * i));
        for (int c = 0; c < 3; ++c)
            target[3 * i + c] = enhanced(grey, factor, source[3 * i + c]);
    }
    return result;
}

} // namespace

// Each setting from -1 to 1 becomes a factor from 0 to 2, and a setting of 0 skips its stage. The
// order matters: contrast takes its mean from the already brightened frame, and saturation works
// on the levels that contrast left. At -1 the stages give black, a flat mean grey and a grey image
// respectively.
RgbFrame adjust_colour(const RgbFrame& frame, double brightness, double contrast, double saturation)
{
    brightness = std::clamp(brightness, -1.0, 1.0);
    contrast = std::clamp(contrast, -1.0, 1.0);
    saturation = std::clamp(saturation, -1.0, 1.0);
    RgbFrame result = frame;
    if (brightness != 0.0)
        result = enhance_towards(result, 0.0f, float(1.0 + brightness));
    if (contrast != 0.0)
        result = enhance_towards(result, mean_luma(result), float(1.0 + contrast));
    if (saturation != 0.0)
        result = saturated(result, float(1.0 + saturation));
    return result;
}

// ---- .cube tables ----

namespace {

QString cube_line_error(int line_number, const QString& text)
{
    return QStringLiteral("файл .cube, строка %1: %2").arg(line_number).arg(text);
}

double cube_number(const QString& piece, int line_number)
{
    bool ok = false;
    const double value = piece.toDouble(&ok);
    if (!ok || !std::isfinite(value))
        throw RetouchError(cube_line_error(line_number, QStringLiteral("не число «%1»").arg(piece.left(40))));
    return value;
}

std::array<double, 3> cube_domain(const QString& rest, const QString& keyword, int line_number)
{
    const QStringList pieces = rest.split(QRegularExpression(QStringLiteral("\\s+")), Qt::SkipEmptyParts);
    if (pieces.size() != 3)
        throw RetouchError(cube_line_error(line_number, keyword + QStringLiteral(" требует три числа")));
    return { cube_number(pieces[0], line_number), cube_number(pieces[1], line_number), cube_number(pieces[2], line_number) };
}

// The size of a LUT_3D_SIZE line, refused before anything is allocated when its table could not
// fit the caps or the file.
int cube_size(const QString& rest, int line_number, qint64 file_bytes)
{
    bool ok = false;
    const qint64 size = rest.trimmed().toLongLong(&ok);
    if (!ok)
        throw RetouchError(cube_line_error(line_number, QStringLiteral("не число «%1»").arg(rest.left(40))));
    // Below 2 the file is incomplete anyway; the cube of a size past 2^20 would overflow.
    if (size >= 2) {
        // A size past 2^20 is given a count just over the cap instead of being multiplied out.
        // Size 33 needs 33 x 33 x 33 x 3 = 107811 values and so at least 215621 bytes; the last
        // value needs no separator, which is the 1 subtracted below.
        const qint64 values = size > (1 << 20) ? MAX_CUBE_VALUES + 1 : size * size * size * 3;
        if (values > MAX_CUBE_VALUES)
            throw RetouchError(cube_line_error(line_number, QStringLiteral("таблица .cube слишком велика (LUT_3D_SIZE %1)").arg(size)));
        // Every value takes at least a digit and a separator.
        if (values * 2 - 1 > file_bytes)
            throw RetouchError(QString::fromUtf8(CUBE_INCOMPLETE));
    }
    return int(size);
}

} // namespace

// Reads the table in one pass over the lines: keywords set the size and domain, other lines append
// numbers. Whether the table is complete can only be judged after the last line, by comparing the
// number of values with the size. Failures are thrown as RetouchError.
CubeLut load_cube_lut(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        throw RetouchError(QStringLiteral("%1: %2").arg(QFileInfo(path).fileName(), file.errorString()));
    const qint64 file_bytes = file.size();
    if (file_bytes > MAX_CUBE_FILE_BYTES)
        throw RetouchError(QStringLiteral("файл .cube слишком велик: %1 байт").arg(file_bytes));
    // The read has a bound of its own, since the file may grow after its size was taken.
    QByteArray bytes = file.read(MAX_CUBE_FILE_BYTES + 1);
    if (file.error() != QFileDevice::NoError)
        throw RetouchError(QStringLiteral("%1: %2").arg(QFileInfo(path).fileName(), file.errorString()));
    if (bytes.startsWith("\xEF\xBB\xBF"))
        bytes.remove(0, 3);
    const QString text = QString::fromUtf8(bytes);
    // The decoded text replaces the raw bytes, which need not stay in memory while the table
    // grows.
    bytes.clear();

    CubeLut lut;
    int line_number = 0;
    for (QStringView raw : QStringView(text).split(QLatin1Char('\n'))) {
        ++line_number;
        // A comment may also follow data on the same line. Trimming removes the carriage return of
        // Windows line ends too.
        const qsizetype hash = raw.indexOf(QLatin1Char('#'));
        const QString line = (hash >= 0 ? raw.left(hash) : raw).trimmed().toString();
        if (line.isEmpty())
            continue;
        const qsizetype space = line.indexOf(QLatin1Char(' '));
        const QString keyword = (space >= 0 ? line.left(space) : line).toUpper();
        const QString rest = space >= 0 ? line.mid(space + 1) : QString();
        if (keyword == QLatin1String("LUT_3D_SIZE")) {
            lut.size = cube_size(rest, line_number, file_bytes);
        } else if (keyword == QLatin1String("DOMAIN_MIN")) {
            lut.domain_min = cube_domain(rest, keyword, line_number);
        } else if (keyword == QLatin1String("DOMAIN_MAX")) {
            lut.domain_max = cube_domain(rest, keyword, line_number);
        } else if (keyword == QLatin1String("LUT_1D_SIZE")) {
            throw RetouchError(QString::fromUtf8(CUBE_ONE_DIMENSIONAL));
        } else if (keyword == QLatin1String("TITLE") || keyword == QLatin1String("LUT_3D_INPUT_RANGE")) {
            // Skipped by name, as the branch below would try to read their text as numbers.
            continue;
        } else {
            // An unknown keyword ends up here as well and is refused by cube_number as not a
            // number. Values are only counted in total, so they may be spread over lines in any
            // way.
            for (const QString& piece : line.split(QRegularExpression(QStringLiteral("\\s+")), Qt::SkipEmptyParts))
                lut.table.push_back(float(cube_number(piece, line_number)));
        }
    }
    // The smallest complete table has size 2 and 2 x 2 x 2 x 3 = 24 values. A size below 2 would
    // leave no pair of nodes to interpolate between.
    if (lut.size < 2 || qint64(lut.table.size()) != qint64(lut.size) * lut.size * lut.size * 3)
        throw RetouchError(QString::fromUtf8(CUBE_INCOMPLETE));
    return lut;
}

namespace {

bool default_domain(const CubeLut& table)
{
    return table.domain_min == std::array<double, 3> { 0, 0, 0 } && table.domain_max == std::array<double, 3> { 1, 1, 1 };
}

// The levels the lookup reads: the frame itself, or the frame mapped from the table's domain.
RgbFrame lookup_source(const RgbFrame& frame, const CubeLut& table)
{
    // The usual domain of 0 to 1 needs no mapping, which saves a pass over the frame.
    if (default_domain(table))
        return frame;
    std::array<std::array<std::uint8_t, 256>, 3> mapped {};
    for (int c = 0; c < 3; ++c) {
        const double lo = 255.0 * table.domain_min[std::size_t(c)];
        const double hi = 255.0 * table.domain_max[std::size_t(c)];
        // The lower limit keeps the division defined when a domain's maximum does not exceed its
        // minimum. With a domain of 0 to 0.5 the span is 127.5, so level 64 maps to 128 and levels
        // from 128 up are held at 255.
        const double span = std::max(hi - lo, 0.001);
        for (int level = 0; level < 256; ++level)
            mapped[std::size_t(c)][std::size_t(level)] = std::uint8_t(std::clamp((level - lo) / span * 255.0, 0.0, 255.0));
    }
    RgbFrame source(frame.width, frame.height);
    const auto* in = reinterpret_cast<const std::uint8_t*>(frame.pixels.constData());
    auto* out = reinterpret_cast<std::uint8_t*>(source.pixels.data());
    // Pixels are packed as three bytes, so the remainder of the index picks the channel's table.
    for (qsizetype i = 0; i < frame.pixels.size(); ++i)
        out[i] = mapped[std::size_t(i % 3)][in[i]];
    return source;
}

// Trilinear interpolation between the eight nodes around each pixel's levels.
RgbFrame looked_up(const RgbFrame& source, const CubeLut& lut)
{
    const int n = lut.size;
    // Where each level falls on an axis: the lower node and the share of the upper one.
    std::array<int, 256> node {};
    std::array<float, 256> share {};
    for (int level = 0; level < 256; ++level) {
        const double position = level * double(n - 1) / 255.0;
        // The cap at n - 2 keeps an upper node available for the top level. With 33 nodes, level
        // 100 falls at 12.55, node 12 with a share of 0.55, while level 255 takes node 31 with a
        // share of 1.
        node[std::size_t(level)] = std::min(int(position), n - 2);
        share[std::size_t(level)] = float(position - node[std::size_t(level)]);
    }
    // Red runs fastest in the table, then green, then blue; these are the distances in floats to
    // the next green and the next blue node.
    const std::size_t green_step = std::size_t(n) * 3;
    const std::size_t blue_step = std::size_t(n) * std::size_t(n) * 3;
    RgbFrame result(source.width, source.height);
    const auto* in = reinterpret_cast<const std::uint8_t*>(source.pixels.constData());
    auto* out = reinterpret_cast<std::uint8_t*>(result.pixels.data());
    const qsizetype count = qsizetype(source.width) * source.height;
    const float* table = lut.table.data();
    for (qsizetype i = 0; i < count; ++i) {
        const std::uint8_t* p = in + 3 * i;
        const float fr = share[p[0]], fg = share[p[1]], fb = share[p[2]];
        const float* base = table + std::size_t(node[p[0]]) * 3 + std::size_t(node[p[1]]) * green_step
            + std::size_t(node[p[2]]) * blue_step;
        for (int c = 0; c < 3; ++c) {
            // Interpolates along red between a node and the next one, three floats further on.
            // Four such results are joined along green into g0 and g1, and those two along blue.
            const auto lerp = [&](const float* at) { return at[c] + (at[3 + c] - at[c]) * fr; };
            const float g0 = lerp(base) + (lerp(base + green_step) - lerp(base)) * fg;
            const float g1 = lerp(base + blue_step) + (lerp(base + blue_step + green_step) - lerp(base + blue_step)) * fg;
            // Table values may lie outside 0 to 1, so the clamp has to come before the cast.
            const float value = std::nearbyint((g0 + (g1 - g0) * fb) * 255.0f);
            out[3 * i + c] = std::uint8_t(std::clamp(value, 0.0f, 255.0f));
        }
    }
    return result;
}

} // namespace

// Strength 0 returns the frame before the table is even checked, and strength 1 returns the lookup
// without mixing. The table must hold size x size x size x 3 values, as load_cube_lut ensures;
// only its size is tested here.
RgbFrame apply_lut(const RgbFrame& frame, const CubeLut& table, double strength)
{
    strength = std::clamp(strength, 0.0, 1.0);
    if (strength == 0.0)
        return frame;
    if (table.size < 2 || table.size > MAX_LUT_NODES)
        throw RetouchError(QStringLiteral("таблицы .cube больше %1 узлов на ось не поддерживаются").arg(MAX_LUT_NODES));
    // The domain mapping feeds the lookup alone; the mix below starts from the frame's own levels.
    const RgbFrame result = looked_up(lookup_source(frame, table), table);
    if (strength == 1.0)
        return result;
    // The mix in strips of 512 rows, so its single-precision temporaries stay small.
    RgbFrame mixed(frame.width, frame.height);
    const float s = float(strength);
    constexpr int STRIP = 512;
    for (int y0 = 0; y0 < frame.height; y0 += STRIP) {
        const int y1 = std::min(frame.height, y0 + STRIP);
        const std::size_t begin = std::size_t(y0) * std::size_t(frame.width) * 3;
        const std::size_t end = std::size_t(y1) * std::size_t(frame.width) * 3;
        const auto* level = reinterpret_cast<const std::uint8_t*>(frame.pixels.constData());
        const auto* table_level = reinterpret_cast<const std::uint8_t*>(result.pixels.constData());
        auto* out = reinterpret_cast<std::uint8_t*>(mixed.pixels.data());
        for (std::size_t i = begin; i < end; ++i) {
            // Strength is the share of the table's result: level 100, table level 200 and strength
            // 0.25 give 125. Fractions are dropped.
            const float value = float(level[i]) + (float(table_level[i]) - float(level[i])) * s;
            out[i] = std::uint8_t(std::clamp(value, 0.0f, 255.0f));
        }
    }
    return mixed;
}

} // namespace tsm
