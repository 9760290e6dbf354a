#pragma once

#include <QString>
#include <QVariant>

#include <optional>

// The per-file work of batch resize and JPEG shrink, run in spawned pool workers (one call per
// file). A file's failure comes back in its result; every write goes through a hidden temporary
// sibling that replaces the target in one rename, and no temporary is left behind.
// Thread contract: any thread; calls share nothing.
namespace tsm {

inline constexpr char RESIZE_EXPORT_TASK[] = "files.resize_export";
inline constexpr char RECOMPRESS_JPEG_TASK[] = "files.recompress_jpeg";

// Jobs and results cross into the worker as lists of plain values in the order of their fields.
struct ResizeExportJob {
    QString source;
    QString output;
    int max_side = 1920;
    bool sharpen = false;
    int sharpen_amount = 125; // percent; 100 changes nothing
    bool unsharp = true;
    double unsharp_radius = 0.3;
    int unsharp_amount = 220; // percent
    int unsharp_threshold = 4;
    bool keep_exif = true;
    int orientation = 1; // from the photo's details; applied only to a RAW preview without its own

    QVariant to_variant() const;
    static ResizeExportJob from_variant(const QVariant& value);
};

struct ResizeExportResult {
    QString source;
    QString output;
    std::optional<QString> error;

    QVariant to_variant() const;
    static ResizeExportResult from_variant(const QVariant& value);
};

struct RecompressJob {
    QString source;
    int quality = 85; // 1 to 100
    bool keep_exif = true;

    QVariant to_variant() const;
    static RecompressJob from_variant(const QVariant& value);
};

struct RecompressResult {
    QString source;
    qint64 size_before = 0; // bytes; both 0 after a failure
    qint64 size_after = 0;  // equal to size_before when the original was kept
    std::optional<QString> error;

    QVariant to_variant() const;
    static RecompressResult from_variant(const QVariant& value);
};

// One photo (RAW or raster) as an upright JPEG of at most max_side, quality 95, 4:4:4.
ResizeExportResult resize_export_worker(const ResizeExportJob& job);
// One JPEG rewritten in place at the job's quality, keeping its chroma subsampling. The original
// stays when the new file would not be smaller; without EXIF the pixels are turned upright.
RecompressResult recompress_jpeg_worker(const RecompressJob& job);

// Registers both as pool tasks; main calls it before serving pool workers.
void register_batch_image_pool_tasks();

} // namespace tsm
