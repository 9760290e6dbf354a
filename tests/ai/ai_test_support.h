#pragma once

#include "tests/support/fixtures.h"

#include <QDir>
#include <QFile>
#include <QImage>
#include <QPainter>
#include <QString>

// Stand-in graphs (scripts/make_standin_models.py) and pictures their arithmetic answers to.
namespace tsm::test {

inline QString standin_models()
{
    return QStringLiteral(TSM_STANDIN_MODELS);
}
inline QString standin(const QString& relative)
{
    return QDir(standin_models()).filePath(relative);
}
inline QString standin_face_dir()
{
    return standin(QStringLiteral("insightface/models/buffalo_s_vornelix"));
}

// A grey picture with one pure red 32 x 32 block at (x, y): the stand-in detector scores its
// stride-32 cell, and only that one, when x and y are multiples of 32.
inline QImage red_block_picture(int width, int height, int x, int y, int block = 32)
{
    QImage image(width, height, QImage::Format_RGB888);
    image.fill(QColor(90, 90, 90));
    QPainter painter(&image);
    painter.fillRect(x, y, block, block, QColor(255, 0, 0));
    return image;
}

// A crowd for the stand-in detector: one face per 8-pixel cell of a pure blue area of `cells`
// cells (45 to a row), on grey.
inline QImage crowd_picture(int cells)
{
    QImage image(640, 480, QImage::Format_RGB888);
    image.fill(QColor(90, 90, 90));
    QPainter painter(&image);
    for (int i = 0; i < cells; ++i)
        painter.fillRect(8 * (i % 45), 8 * (i / 45), 8, 8, QColor(0, 0, 255));
    return image;
}

// Whether this process has ONNX Runtime mapped: it loads with the first session, never before.
inline bool onnxruntime_mapped()
{
    QFile maps(QStringLiteral("/proc/self/maps"));
    return maps.open(QIODevice::ReadOnly) && maps.readAll().contains("libonnxruntime");
}

} // namespace tsm::test
