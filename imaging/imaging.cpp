#include "imaging/imaging.h"

namespace tsm {

QString media_suffix(const QString& path)
{
    const qsizetype slash = std::max(path.lastIndexOf('/'), path.lastIndexOf('\\'));
    const QString name = path.mid(slash + 1);
    const qsizetype dot = name.lastIndexOf('.');
    if (dot <= 0 || dot == name.size() - 1)
        return {};
    return name.mid(dot).toLower();
}

bool is_supported_video(const QString& path)
{
    return VIDEO_EXTENSIONS.contains(media_suffix(path));
}

} // namespace tsm
