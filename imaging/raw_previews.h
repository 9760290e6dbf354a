#pragma once

#include <QByteArray>
#include <QString>

class QIODevice;

#include <cstdint>
#include <optional>
#include <vector>

// Embedded RAW previews: list them through thumbgate, choose the smallest sufficient one and copy
// its JPEG bytes, without unpacking the sensor data.
//
// Thread contract: every function may run on any thread, in several at once. The binding is made
// once per process under a lock; each extraction opens and closes its own LibRaw handle.
namespace tsm {

inline constexpr int MAX_EMBEDDED_PREVIEWS = 8;
inline constexpr std::int64_t MAX_EMBEDDED_JPEG_BYTES = 268435456;

// One entry of LibRaw's preview list, as thumbgate reports it.
struct PreviewInfo {
    int index = 0;
    int width = 0;  // stored size before orientation; 0 when unknown
    int height = 0;
    int flip = 0;   // the preview's own orientation code
    std::int64_t byte_size = 0;
    bool jpeg = false;
    int source_flip = 0;  // the handle's image orientation when listed

    friend bool operator==(const PreviewInfo&, const PreviewInfo&) = default;
};

struct EmbeddedPreview {
    QByteArray data;  // the JPEG bytes, starting FF D8
    PreviewInfo info;
};

// A copy of the JPEG bytes LibRaw made, or none when the length is 0 or above
// MAX_EMBEDDED_JPEG_BYTES (checked before anything is read) or the bytes do not start FF D8.
std::optional<QByteArray> copy_embedded_jpeg(const unsigned char* bytes, std::uint64_t size);

// The smallest known JPEG preview whose long side is at least max_size and whose shape matches
// the largest preview within 2 %; none when no preview qualifies.
std::optional<PreviewInfo> choose_preview(const std::vector<PreviewInfo>& previews, int max_size);

// The chosen preview's bytes, or none (no binding, nothing suitable, any LibRaw failure after the
// open). Throws DecodeError: OutOfMemory when LibRaw cannot make a handle, File when it cannot
// open the path.
std::optional<EmbeddedPreview> extract_preview(const QString& path, int max_size);

// The largest known JPEG preview whose listed length fits in the file, for when LibRaw's default
// thumbnail cannot be read (a damaged or pruned file whose default is missing). Throws like
// extract_preview.
std::optional<EmbeddedPreview> extract_largest_preview(const QString& path);

// A CR3's preview as extract_preview chooses and copies it, read from the file's boxes without
// LibRaw (cr3_boxes.h): a few small reads instead of LibRaw's parse of every metadata block.
// LibRaw writes the file's orientation into the JPEG it returns; here the bytes are the file's
// own and `orientation` (EXIF, 1 to 8) is that value. None when the file cannot be opened, is not
// a CR3 this reading follows, nothing suits max_size, or the JPEG carries EXIF of its own (LibRaw
// then keeps that): the caller asks LibRaw as before. Never throws for the file's contents.
struct Cr3EmbeddedPreview {
    EmbeddedPreview preview;
    int orientation = 1;
};
std::optional<Cr3EmbeddedPreview> extract_cr3_preview(const QString& path, int max_size);
std::optional<Cr3EmbeddedPreview> read_cr3_preview(QIODevice& file, int max_size);

// LibRaw's preview list of a file; empty without a binding. Throws like extract_preview.
std::vector<PreviewInfo> list_previews(const QString& path);

// The folder thumbgate is loaded from: "_native" beside the executable unless set beforehand.
// Test and benchmark executables, which live elsewhere in the build tree, set it before the
// first extraction; later calls have no effect on the binding already made.
void set_native_directory(const QString& directory);
QString native_directory();

// Whether thumbgate loaded and paired with the linked LibRaw (made on first call, never retried).
bool preview_bridge_available();

// An open LibRaw handle of one file, closed on destruction. Never shared between threads.
class LibRawFile {
public:
    // Throws DecodeError: OutOfMemory "LibRaw не смог создать reader", File "LibRaw не открыл <path>".
    explicit LibRawFile(const QString& path);
    ~LibRawFile();
    LibRawFile(const LibRawFile&) = delete;
    LibRawFile& operator=(const LibRawFile&) = delete;

    // A libraw_data_t*.
    void* handle() const { return handle_; }

private:
    void* handle_ = nullptr;
};

// A processed image LibRaw made, freed through LibRaw on destruction.
class LibRawImage {
public:
    // image: a libraw_processed_image_t*.
    explicit LibRawImage(void* image = nullptr) : image_(image) { }
    ~LibRawImage();
    LibRawImage(const LibRawImage&) = delete;
    LibRawImage& operator=(const LibRawImage&) = delete;

    void* get() const { return image_; }

private:
    void* image_;
};

} // namespace tsm
