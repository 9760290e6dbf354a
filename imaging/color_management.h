#pragma once

#include <QByteArray>
#include <QImage>
#include <QString>

#include <memory>
#include <optional>
#include <vector>

class QScreen;
class QSettings;

// Monitor colour management: decoded frames are sRGB; the viewer converts them into the profile of
// the monitor it is on.
//
// Thread contract: profile lookup, transform building and the transform cache belong to the GUI
// thread (no locking). apply_transform_to_qimage is called on the GUI thread and blocks it while
// the strips run in parallel on the process-wide "cms" pool; one transform serves several threads
// at once. describe_profile and the strip helpers may run on any thread.
namespace tsm {

inline constexpr int INTENT_PERCEPTUAL = 0;
inline constexpr int INTENT_RELATIVE = 1;
inline constexpr int INTENT_SATURATION = 2;
inline constexpr int INTENT_ABSOLUTE = 3;

// Strips are never shorter than this; images below twice it convert on the calling thread.
inline constexpr int MIN_ROWS_PER_STRIP = 256;

struct ColorManagementConfig {
    bool enabled = false;
    int intent = INTENT_RELATIVE;
    bool black_point_compensation = true;
    QString manual_profile_path;
};

// The viewer's configuration from the settings store (enabled unless switched off).
ColorManagementConfig color_management_config(const QSettings& settings);

// An sRGB-to-monitor LittleCMS transform, usable from several threads at once.
class DisplayTransform {
public:
    explicit DisplayTransform(void* handle);
    ~DisplayTransform();
    DisplayTransform(const DisplayTransform&) = delete;
    DisplayTransform& operator=(const DisplayTransform&) = delete;

    // Converts `rows` rows of packed 8-bit RGB from `source` (rows `source_stride` bytes apart)
    // into `target` (rows `target_stride` bytes apart).
    void convert_rows(const uchar* source, qsizetype source_stride, uchar* target,
                      qsizetype target_stride, int width, int rows) const;

private:
    void* handle_;
};

using DisplayTransformPtr = std::shared_ptr<const DisplayTransform>;

// The monitor's ICC profile: the manual file when set, readable and not empty, else the system's.
// Never throws; no value when unknown.
std::optional<QByteArray> display_profile_bytes(const QScreen* screen,
                                                const ColorManagementConfig& config);
// The system's profile of the screen's monitor (platform file), no value when unknown.
std::optional<QByteArray> system_display_profile_bytes(const QScreen* screen);
// Whether the operating system converts for this screen itself (Windows advanced colour).
bool os_manages_display_color(const QScreen* screen);

// No value when disabled, without a profile, for the built-in sRGB profile (srgb_icc_profile) or
// for an unusable profile. Results, failed ones included, are cached for the life of the process:
// the same arguments give the same transform object.
DisplayTransformPtr srgb_to_display_transform(const std::optional<QByteArray>& profile,
                                              const ColorManagementConfig& config);

// The image converted to the monitor's colours as RGB888, same size and device pixel ratio;
// unchanged without a transform or for a null image.
QImage apply_transform_to_qimage(const QImage& image, const DisplayTransformPtr& transform);

// The number of strips an image of `height` rows is converted in on `processors` processors.
int strip_count(int height, int processors);
// Strip boundaries: count + 1 rows from 0 to height.
std::vector<int> strip_boundaries(int height, int count);

// The profile's description, trimmed; empty for no profile or on any error.
QString describe_profile(const std::optional<QByteArray>& profile);

} // namespace tsm
