/*
 * Finds a JPEG embedded in a RAW file and copies it out while the sensor data stays packed. One
 * way lists an open LibRaw handle's previews through the bridge library, the other reads a CR3's
 * boxes straight from a device; given a wanted size, both leave the choice to choose_preview. The
 * chosen entry's index then leads back to its bytes, which must pass a length limit and start FF
 * D8. The bridge is shared by the whole process: it is bound at first use and a failure is
 * remembered too, so the native folder has to be set before that.
 */
#include "imaging/raw_previews.h"

#include "imaging/cr3_boxes.h"
#include "imaging/decode_error.h"
#include "thumbgate/thumbgate.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLibrary>
#include <QMutex>
#include <libraw/libraw.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <memory>
#include <tuple>

namespace tsm {

namespace {

libraw_data_t* raw(void* handle)
{
    return static_cast<libraw_data_t*>(handle);
}

QString executable_directory()
{
    if (QCoreApplication::instance())
        return QCoreApplication::applicationDirPath();
    // Pool workers may decode before they make an application object.
    return QFileInfo(QStringLiteral("/proc/self/exe")).canonicalPath();
}

// A function-local static is built on first use, and C++ makes that safe when several threads
// arrive together.
QMutex& native_directory_lock()
{
    static QMutex lock;
    return lock;
}

// Hands out a bare reference, so callers hold native_directory_lock() for as long as they use it.
QString& native_directory_override()
{
    static QString directory;
    return directory;
}

QString thumbgate_file_name()
{
#if defined(Q_OS_WIN)
    return QStringLiteral("thumbgate.dll");
#elif defined(Q_OS_MACOS)
    return QStringLiteral("thumbgate.dylib");
#else
    return QStringLiteral("thumbgate.so");
#endif
}

// thumbgate paired with the linked LibRaw: its functions read LibRaw's structures by layout, so
// they are used only when the headers it was built with are those of the LibRaw in this process.
struct PreviewBridge {
    QLibrary library;
    zarvo_preview_info_fn preview_info = nullptr;
    zarvo_preview_orientation_fn preview_orientation = nullptr;
    zarvo_jpeg_data_fn jpeg_data = nullptr;
};

// Null at the first step that fails, so callers see either a complete bridge or none. Dropping the
// QLibrary on a failed path does not unload the library; Qt does that only on an explicit
// unload().
std::unique_ptr<PreviewBridge> load_bridge()
{
    const QString path = QDir(native_directory()).filePath(thumbgate_file_name());
    if (!QFileInfo(path).isFile())
        return nullptr;
    auto bridge = std::make_unique<PreviewBridge>();
    bridge->library.setFileName(path);
    if (!bridge->library.load())
        return nullptr;
    auto headers_version = reinterpret_cast<zarvo_headers_version_fn>(bridge->library.resolve("zarvo_headers_version"));
    auto bridge_version = reinterpret_cast<zarvo_bridge_version_fn>(bridge->library.resolve("zarvo_bridge_version"));
    bridge->preview_info = reinterpret_cast<zarvo_preview_info_fn>(bridge->library.resolve("zarvo_preview_info"));
    bridge->preview_orientation
        = reinterpret_cast<zarvo_preview_orientation_fn>(bridge->library.resolve("zarvo_preview_orientation"));
    bridge->jpeg_data = reinterpret_cast<zarvo_jpeg_data_fn>(bridge->library.resolve("zarvo_jpeg_data"));
    // resolve() gives null for a missing symbol. All five are required together, so code holding a
    // bridge calls its functions without testing them.
    if (!headers_version || !bridge_version || !bridge->preview_info || !bridge->preview_orientation
        || !bridge->jpeg_data)
        return nullptr;
    // "Версия ABI нативного моста не совпадает с LibRaw": the only candidate is the linked LibRaw,
    // so a mismatch leaves the bridge unavailable, silently.
    if (headers_version() != libraw_versionNumber() || bridge_version() != THUMBGATE_BRIDGE_VERSION)
        return nullptr;
    return bridge;
}

const PreviewBridge* preview_bridge()
{
    // The static's initialiser runs once, with other threads waiting for it. A null result is kept
    // as well, so a library that appears later is not picked up.
    static const std::unique_ptr<PreviewBridge> bridge = load_bridge();
    return bridge.get();
}

// Reads entries from index 0 until the bridge returns 0 or MAX_EMBEDDED_PREVIEWS is reached. Each
// entry keeps its LibRaw index, which chosen_jpeg later needs to unpack the same one.
std::vector<PreviewInfo> list_open_previews(const PreviewBridge& bridge, void* handle)
{
    std::vector<PreviewInfo> previews;
    for (int index = 0; index < MAX_EMBEDDED_PREVIEWS; ++index) {
        std::array<std::int64_t, THUMBGATE_INFO_COUNT> info {};
        if (bridge.preview_info(handle, index, info.data()) == 0)
            break;
        previews.push_back({index, static_cast<int>(info[THUMBGATE_INFO_WIDTH]),
            static_cast<int>(info[THUMBGATE_INFO_HEIGHT]), static_cast<int>(info[THUMBGATE_INFO_FLIP]),
            info[THUMBGATE_INFO_LENGTH], info[THUMBGATE_INFO_IS_JPEG] != 0,
            static_cast<int>(info[THUMBGATE_INFO_SOURCE_FLIP])});
    }
    return previews;
}

// Widened before multiplying: 60000 x 40000 is 2,400,000,000, which is more than a 32-bit int
// holds.
std::int64_t area(const PreviewInfo& preview)
{
    return std::int64_t(preview.width) * preview.height;
}

// Long side over short side, so 6000 x 4000 and 4000 x 6000 both give 1.5 and a turned preview
// still matches. Both sides must be above 0; choose_preview filters with known_jpeg first.
double aspect(const PreviewInfo& preview)
{
    return double(std::max(preview.width, preview.height)) / std::min(preview.width, preview.height);
}

bool known_jpeg(const PreviewInfo& preview)
{
    return preview.jpeg && preview.width > 0 && preview.height > 0 && preview.byte_size > 0;
}

// The three LibRaw steps work on the state of one handle and keep this order: unpack the chosen
// entry, pass the same index to the bridge's orientation call, then make the image in memory. The
// bytes belong to that image, so they are copied before it is freed on return.
std::optional<QByteArray> chosen_jpeg(const PreviewBridge& bridge, void* handle, const PreviewInfo& chosen)
{
    if (libraw_unpack_thumb_ex(raw(handle), chosen.index) != LIBRAW_SUCCESS)
        return std::nullopt;
    bridge.preview_orientation(handle, chosen.index);
    int error = LIBRAW_SUCCESS;
    const LibRawImage image(libraw_dcraw_make_mem_thumb(raw(handle), &error));
    if (!image.get() || error != LIBRAW_SUCCESS)
        return std::nullopt;
    std::uint64_t size = 0;
    const unsigned char* bytes = bridge.jpeg_data(image.get(), &size);
    return copy_embedded_jpeg(bytes, size);
}

} // namespace

LibRawFile::LibRawFile(const QString& path)
{
    handle_ = libraw_init(0);
    if (!handle_)
        throw DecodeError(DecodeError::Kind::OutOfMemory, QStringLiteral("LibRaw не смог создать reader"));
    if (libraw_open_file(raw(handle_), QFile::encodeName(path).constData()) != LIBRAW_SUCCESS) {
        // A constructor that throws gets no destructor call, so the handle is closed here or it
        // would leak.
        libraw_close(raw(handle_));
        handle_ = nullptr;
        throw DecodeError(DecodeError::Kind::File, QStringLiteral("LibRaw не открыл ") + path);
    }
}

LibRawFile::~LibRawFile()
{
    if (handle_)
        libraw_close(raw(handle_));
}

LibRawImage::~LibRawImage()
{
    if (image_)
        libraw_dcraw_clear_mem(static_cast<libraw_processed_image_t*>(image_));
}

std::optional<QByteArray> copy_embedded_jpeg(const unsigned char* bytes, std::uint64_t size)
{
    // Tested before the copy, so a bad length causes neither an allocation nor a read. Exactly
    // MAX_EMBEDDED_JPEG_BYTES is still accepted.
    if (!bytes || size == 0 || size > std::uint64_t(MAX_EMBEDDED_JPEG_BYTES))
        return std::nullopt;
    QByteArray copy(reinterpret_cast<const char*>(bytes), qsizetype(size));
    if (!copy.startsWith("\xFF\xD8"))
        return std::nullopt;
    return copy;
}

void set_native_directory(const QString& directory)
{
    QMutexLocker locker(&native_directory_lock());
    native_directory_override() = directory;
}

QString native_directory()
{
    // Held until the returned copy is made, so a concurrent set_native_directory cannot change the
    // string halfway. An empty override counts as not set.
    QMutexLocker locker(&native_directory_lock());
    if (!native_directory_override().isEmpty())
        return native_directory_override();
    return QDir(executable_directory()).filePath(QStringLiteral("_native"));
}

bool preview_bridge_available()
{
    return preview_bridge() != nullptr;
}

// With 160 x 120, 1620 x 1080 and 6000 x 4000 listed, max_size 1000 gives 1620 x 1080: the first
// is too short and the last has the larger area. With 2000 the answer is 6000 x 4000, and with
// 7000 there is none.
std::optional<PreviewInfo> choose_preview(const std::vector<PreviewInfo>& previews, int max_size)
{
    if (max_size <= 0)
        return std::nullopt;
    std::vector<PreviewInfo> known;
    std::copy_if(previews.begin(), previews.end(), std::back_inserter(known), known_jpeg);
    if (known.empty())
        return std::nullopt;
    // max_element keeps the first of equal areas only with a strict comparison the other way.
    const PreviewInfo reference = *std::max_element(known.begin(), known.end(),
        [](const PreviewInfo& a, const PreviewInfo& b) { return area(a) < area(b); });
    // The shape comes from the largest known preview even when that one is itself below max_size.
    const double reference_aspect = aspect(reference);
    std::optional<PreviewInfo> best;
    for (const PreviewInfo& preview : known) {
        if (std::max(preview.width, preview.height) < max_size)
            continue;
        // The difference is relative: a 4:3 preview against a 3:2 reference gives 1.333 / 1.5 - 1,
        // about -0.11, and is skipped, while 1616 x 1080 is off by about 0.0025 and passes.
        if (std::abs(aspect(preview) / reference_aspect - 1.0) > 0.02)
            continue;
        // Equal areas fall back to fewer bytes, then to the lower index, so the choice does not
        // depend on the order of the list.
        const auto key = [](const PreviewInfo& p) { return std::tuple(area(p), p.byte_size, p.index); };
        if (!best || key(preview) < key(*best))
            best = preview;
    }
    return best;
}

std::vector<PreviewInfo> list_previews(const QString& path)
{
    const PreviewBridge* bridge = preview_bridge();
    // Without a bridge the path is not even opened, so a bad path throws only when the bridge is
    // there.
    if (!bridge)
        return {};
    const LibRawFile file(path);
    return list_open_previews(*bridge, file.handle());
}

std::optional<EmbeddedPreview> extract_preview(const QString& path, int max_size)
{
    const PreviewBridge* bridge = preview_bridge();
    if (!bridge || max_size <= 0)
        return std::nullopt;
    const LibRawFile file(path);
    const std::optional<PreviewInfo> chosen = choose_preview(list_open_previews(*bridge, file.handle()), max_size);
    if (!chosen)
        return std::nullopt;
    // A listed length beyond the file is a crafted or damaged file: never ask LibRaw to read it.
    if (chosen->byte_size > QFileInfo(path).size())
        return std::nullopt;
    // Unpacks from the handle that produced the list, since the index has meaning only for that
    // file.
    std::optional<QByteArray> bytes = chosen_jpeg(*bridge, file.handle(), *chosen);
    if (!bytes)
        return std::nullopt;
    return EmbeddedPreview {std::move(*bytes), *chosen};
}

std::optional<Cr3EmbeddedPreview> read_cr3_preview(QIODevice& file, int max_size)
{
    if (max_size <= 0)
        return std::nullopt;
    const std::optional<Cr3Previews> found = read_cr3_previews(file);
    if (!found)
        return std::nullopt;
    // LibRaw's list: THMB, PRVW, then the full-size JPEG of unknown size (never a candidate).
    std::vector<PreviewInfo> listed;
    std::vector<Cr3Jpeg> boxes;
    // Both vectors grow together, so an entry's index is also its place in boxes. Without a
    // thumbnail the preview gets index 0 instead of 1.
    const auto list = [&](const Cr3Jpeg& box) {
        listed.push_back({int(listed.size()), box.width, box.height, 0, std::int64_t(box.length), true, 0});
        boxes.push_back(box);
    };
    if (found->thumbnail)
        list(*found->thumbnail);
    list(found->preview);
    const std::optional<PreviewInfo> chosen = choose_preview(listed, max_size);
    if (!chosen)
        return std::nullopt;
    const Cr3Jpeg& box = boxes[size_t(chosen->index)];
    // The length comes from the file, so it is limited before read() allocates a buffer for it.
    if (box.length > std::uint64_t(MAX_EMBEDDED_JPEG_BYTES) || !file.seek(qint64(box.offset)))
        return std::nullopt;
    const QByteArray bytes = file.read(qint64(box.length));
    // A file cut off inside the box gives fewer bytes than stated and is declined here.
    if (std::uint64_t(bytes.size()) != box.length || !bytes.startsWith("\xFF\xD8"))
        return std::nullopt;
    // LibRaw leaves a JPEG that starts with its own EXIF block as it is.
    if (bytes.size() >= 11 && std::memcmp(bytes.constData() + 6, "Exif", 5) == 0)
        return std::nullopt;
    // The bytes are unchanged, so the orientation travels beside them and the caller has to apply
    // it.
    return Cr3EmbeddedPreview {EmbeddedPreview {bytes, *chosen}, found->orientation};
}

std::optional<Cr3EmbeddedPreview> extract_cr3_preview(const QString& path, int max_size)
{
    QFile file(path);
    // Unbuffered, so Qt does not read ahead beyond the small pieces asked for.
    if (!file.open(QIODevice::ReadOnly | QIODevice::Unbuffered))
        return std::nullopt;
    return read_cr3_preview(file, max_size);
}

// Ranks by area alone, with no wanted size and no shape test. An entry longer than the file is
// passed over and the search goes on, whereas extract_preview gives up when its chosen entry is
// too long. Of equal areas the first listed stays.
std::optional<EmbeddedPreview> extract_largest_preview(const QString& path)
{
    const PreviewBridge* bridge = preview_bridge();
    if (!bridge)
        return std::nullopt;
    const LibRawFile file(path);
    const qint64 file_size = QFileInfo(path).size();
    std::optional<PreviewInfo> largest;
    for (const PreviewInfo& preview : list_open_previews(*bridge, file.handle()))
        if (known_jpeg(preview) && preview.byte_size <= file_size && (!largest || area(preview) > area(*largest)))
            largest = preview;
    if (!largest)
        return std::nullopt;
    std::optional<QByteArray> bytes = chosen_jpeg(*bridge, file.handle(), *largest);
    if (!bytes)
        return std::nullopt;
    return EmbeddedPreview {std::move(*bytes), *largest};
}

} // namespace tsm
