/*
 * Converts sRGB frames to the colours of one monitor through LittleCMS. Profile bytes come from a
 * manual file or the system, become a transform cached by profile, intent and black point
 * compensation, and that transform converts a QImage in horizontal strips. A null transform means
 * no conversion, and the image passes through unchanged. The cache is a process-wide map without a
 * lock, so lookups must stay on one thread. This header must be included before lcms2.h, which
 * defines some of the same INTENT_ names as macros.
 */
#include "imaging/color_management.h"

#include "imaging/imaging.h"

#include <QFile>
#include <QSettings>
#include <QThread>
#include <QThreadPool>

#include <lcms2.h>

#include <cmath>
#include <latch>
#include <map>
#include <stdexcept>
#include <tuple>

namespace tsm {

namespace {

struct ProfileCloser {
    void operator()(void* profile) const
    {
        if (profile)
            cmsCloseProfile(profile);
    }
};
using ProfileHandle = std::unique_ptr<void, ProfileCloser>;

// Gives a null handle for bytes LittleCMS cannot read as a profile; callers must test for it.
ProfileHandle open_profile(const QByteArray& bytes)
{
    return ProfileHandle(cmsOpenProfileFromMem(bytes.constData(),
                                               static_cast<cmsUInt32Number>(bytes.size())));
}

// Any other value, 7 for example, becomes relative, so only 0 to 3 reach LittleCMS and the cache
// key.
int lcms_intent(int intent)
{
    switch (intent) {
    case INTENT_PERCEPTUAL:
    case INTENT_RELATIVE:
    case INTENT_SATURATION:
    case INTENT_ABSOLUTE:
        return intent;
    default:
        return INTENT_RELATIVE;
    }
}

// Checks only that the file opens and is not empty. Bytes that are no profile pass here and end as
// a null transform in build_transform.
std::optional<QByteArray> readable_profile_file(const QString& path)
{
    if (path.isEmpty())
        return std::nullopt;
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return std::nullopt;
    QByteArray bytes = file.readAll();
    if (bytes.isEmpty())
        return std::nullopt;
    return bytes;
}

// Never shut down: strips of every tab share it for the life of the process.
QThreadPool& strip_pool()
{
    static QThreadPool* pool = [] {
        auto* created = new QThreadPool;
        created->setObjectName(QStringLiteral("cms"));
        created->setMaxThreadCount(std::max(1, QThread::idealThreadCount()));
        return created;
    }();
    return *pool;
}

using TransformKey = std::tuple<QByteArray, int, bool>;

// The key holds the profile's bytes, not its path: files with equal content share one transform,
// and changed content gets a new entry. Entries are not evicted.
std::map<TransformKey, DisplayTransformPtr>& transform_cache()
{
    static std::map<TransformKey, DisplayTransformPtr> cache;
    return cache;
}

DisplayTransformPtr build_transform(const QByteArray& profile, int intent, bool black_point)
{
    // Both profiles close on return; a LittleCMS transform does not need them once it is created.
    const ProfileHandle srgb = open_profile(srgb_icc_profile());
    const ProfileHandle monitor = open_profile(profile);
    if (!srgb || !monitor)
        return nullptr;
    // No one-pixel cache: the same transform converts several strips at once.
    cmsUInt32Number flags = cmsFLAGS_NOCACHE;
    if (black_point)
        flags |= cmsFLAGS_BLACKPOINTCOMPENSATION;
    // Both pixel formats are RGB, so a monitor profile of another colour space, such as CMYK,
    // yields a null handle.
    cmsHTRANSFORM handle = cmsCreateTransform(srgb.get(), TYPE_RGB_8, monitor.get(), TYPE_RGB_8,
                                              static_cast<cmsUInt32Number>(intent), flags);
    if (!handle)
        return nullptr;
    return std::make_shared<const DisplayTransform>(handle);
}

} // namespace

ColorManagementConfig color_management_config(const QSettings& settings)
{
    ColorManagementConfig config;
    config.enabled = settings.value(QStringLiteral("color_management/enabled"), true).toBool();
    bool ok = false;
    // Text that is no number clears ok and gives relative. A number out of range is kept here and
    // mapped later by lcms_intent.
    const int intent = settings.value(QStringLiteral("color_management/intent"), INTENT_RELATIVE).toInt(&ok);
    config.intent = ok ? intent : INTENT_RELATIVE;
    config.black_point_compensation =
        settings.value(QStringLiteral("color_management/black_point_compensation"), true).toBool();
    config.manual_profile_path =
        settings.value(QStringLiteral("color_management/monitor_profile"), QString()).toString();
    return config;
}

// Takes ownership of a non-null handle, which the destructor deletes.
DisplayTransform::DisplayTransform(void* handle) : handle_(handle) {}

DisplayTransform::~DisplayTransform()
{
    cmsDeleteTransform(handle_);
}

void DisplayTransform::convert_rows(const uchar* source, qsizetype source_stride, uchar* target,
                                    qsizetype target_stride, int width, int rows) const
{
    // Strides carry the row padding: QImage aligns rows to 4 bytes, so 5 RGB pixels take 15 bytes
    // but rows lie 16 apart. The closing zeros are plane strides, unused for packed pixels.
    cmsDoTransformLineStride(handle_, source, target, static_cast<cmsUInt32Number>(width),
                             static_cast<cmsUInt32Number>(rows),
                             static_cast<cmsUInt32Number>(source_stride),
                             static_cast<cmsUInt32Number>(target_stride), 0, 0);
}

std::optional<QByteArray> display_profile_bytes(const QScreen* screen,
                                                const ColorManagementConfig& config)
{
    if (auto manual = readable_profile_file(config.manual_profile_path))
        return manual;
    // A failed system lookup counts as an unknown profile, which leads to unconverted display.
    try {
        auto bytes = system_display_profile_bytes(screen);
        if (bytes && bytes->isEmpty())
            return std::nullopt;
        return bytes;
    } catch (...) {
        return std::nullopt;
    }
}

DisplayTransformPtr srgb_to_display_transform(const std::optional<QByteArray>& profile,
                                              const ColorManagementConfig& config)
{
    if (!config.enabled || !profile || profile->isEmpty() || *profile == srgb_icc_profile())
        return nullptr;
    const TransformKey key{*profile, lcms_intent(config.intent), config.black_point_compensation};
    auto& cache = transform_cache();
    if (const auto found = cache.find(key); found != cache.end())
        return found->second;
    DisplayTransformPtr transform =
        build_transform(*profile, std::get<1>(key), config.black_point_compensation);
    // A null result is stored too, so an unusable profile is not opened again on each call.
    cache.emplace(key, transform);
    return transform;
}

// With 8 processors, 1000 rows give 1000 / 256 = 3 strips; 100 rows give 0, raised to 1.
int strip_count(int height, int processors)
{
    return std::max(1, std::min(processors, height / MIN_ROWS_PER_STRIP));
}

// Neighbouring strips share a boundary, so no row is skipped or converted twice: 1000 rows in 3
// strips give 0, 333, 667, 1000. The count must be at least 1.
std::vector<int> strip_boundaries(int height, int count)
{
    std::vector<int> bounds;
    bounds.reserve(static_cast<size_t>(count) + 1);
    for (int i = 0; i <= count; ++i) {
        // Rounded to the nearest row, halves to even (the default rounding mode).
        bounds.push_back(static_cast<int>(std::nearbyint(double(i) * height / count)));
    }
    return bounds;
}

QImage apply_transform_to_qimage(const QImage& image, const DisplayTransformPtr& transform)
{
    if (!transform || image.isNull())
        return image;
    const QImage source = image.convertToFormat(QImage::Format_RGB888);
    QImage target(source.size(), QImage::Format_RGB888);
    if (source.isNull() || target.isNull())
        throw std::runtime_error("Not enough memory to convert the image to the monitor profile");

    const int width = source.width();
    const int height = source.height();
    const uchar* source_bits = source.constBits();
    // Taken once, before the strips start, because the non-const bits() may detach the image.
    uchar* target_bits = target.bits();
    auto convert = [&](int first_row, int end_row) {
        transform->convert_rows(source_bits + first_row * source.bytesPerLine(), source.bytesPerLine(),
                                target_bits + first_row * target.bytesPerLine(), target.bytesPerLine(),
                                width, end_row - first_row);
    };

    const int count = strip_count(height, QThread::idealThreadCount());
    if (count == 1) {
        convert(0, height);
    } else {
        const std::vector<int> bounds = strip_boundaries(height, count);
        std::latch done(count);
        for (int i = 0; i < count; ++i) {
            // The index is copied because the loop changes it; the rest is captured by reference
            // and lives in this call's frame.
            strip_pool().start([&, i] {
                convert(bounds[static_cast<size_t>(i)], bounds[static_cast<size_t>(i) + 1]);
                done.count_down();
            });
        }
        // Must stay ahead of leaving this block: running strips still use bounds, the latch and
        // both images.
        done.wait();
    }
    // A new QImage has ratio 1, which would show a high-density image at the wrong size.
    target.setDevicePixelRatio(image.devicePixelRatio());
    return target;
}

QString describe_profile(const std::optional<QByteArray>& profile)
{
    if (!profile || profile->isEmpty())
        return {};
    const ProfileHandle handle = open_profile(*profile);
    if (!handle)
        return {};
    // With no buffer, the call only reports the size needed, in bytes.
    const cmsUInt32Number size =
        cmsGetProfileInfo(handle.get(), cmsInfoDescription, "en", "US", nullptr, 0);
    if (size == 0)
        return {};
    // Bytes become characters, plus one spare zero that keeps the text terminated: 24 bytes of
    // 2-byte wchar_t give 13 elements.
    std::vector<wchar_t> text(size / sizeof(wchar_t) + 1, L'\0');
    cmsGetProfileInfo(handle.get(), cmsInfoDescription, "en", "US", text.data(), size);
    return QString::fromWCharArray(text.data()).trimmed();
}

} // namespace tsm
