// Which files are photos and videos: the tests on the extension sets of imaging.h.
#include "imaging/imaging.h"

#include <algorithm>

namespace tsm {

// The last extension in lower case with its dot, empty when there is none: "a.b/IMG.JPG" gives
// ".jpg".
QString media_suffix(const QString& path)
{
    const qsizetype slash = std::max(path.lastIndexOf('/'), path.lastIndexOf('\\'));
    const QString name = path.mid(slash + 1);
    const qsizetype dot = name.lastIndexOf('.');
    // Without a dot lastIndexOf gives -1; names such as ".jpg" and "photo." count as having no
    // extension either.
    if (dot <= 0 || dot == name.size() - 1)
        return {};
    return name.mid(dot).toLower();
}

bool is_supported_image(const MediaValue& media)
{
    // Asked first, because std::get<QString> throws on a value that holds a BurstFrame.
    if (std::holds_alternative<BurstFrame>(media))
        return true;
    return IMAGE_EXTENSIONS.contains(media_suffix(std::get<QString>(media)));
}

bool is_supported_video(const QString& path)
{
    return VIDEO_EXTENSIONS.contains(media_suffix(path));
}

bool is_supported_media(const MediaValue& media)
{
    return is_supported_image(media)
        || (std::holds_alternative<QString>(media) && is_supported_video(std::get<QString>(media)));
}

bool is_raw(const QString& path)
{
    return RAW_EXTENSIONS.contains(media_suffix(path));
}

} // namespace tsm
