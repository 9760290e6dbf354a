#include "tests/imaging/decode_test_support.h"

#include "imaging/raw_previews.h"
#include "tests/support/fixtures.h"

#include <QDir>

#include <cmath>

namespace tsm::test {

void use_built_preview_bridge()
{
    set_native_directory(QDir(build_dir()).filePath("_native"));
}

QImage frame_image(const PixelImage& frame)
{
    return QImage(reinterpret_cast<const uchar*>(frame.pixels.constData()), frame.width, frame.height,
        qsizetype(frame.width) * 4, QImage::Format_RGBA8888)
        .copy();
}

double mean_difference(const QImage& a, const QImage& b)
{
    const QImage left = a.convertToFormat(QImage::Format_RGB888);
    const QImage right = b.convertToFormat(QImage::Format_RGB888);
    if (left.size() != right.size())
        return 1e9;
    double total = 0;
    for (int y = 0; y < left.height(); ++y) {
        const uchar* l = left.constScanLine(y);
        const uchar* r = right.constScanLine(y);
        for (int x = 0; x < left.width() * 3; ++x)
            total += std::abs(int(l[x]) - int(r[x]));
    }
    return total / (double(left.width()) * left.height() * 3);
}

} // namespace tsm::test
