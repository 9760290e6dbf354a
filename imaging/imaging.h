#pragma once

#include <QSet>
#include <QString>

// Which files the program treats as photos and videos.
//
// Thread contract: every function here is free of shared state and may run on any thread.
namespace tsm {

// Lower-case suffixes with their leading dot.
inline const QSet<QString> JPEG_EXTENSIONS{".jpe", ".jpg", ".jpeg"};
inline const QSet<QString> RAW_EXTENSIONS{
    ".3fr", ".arw", ".cr2", ".cr3", ".crw", ".dcr", ".dng", ".erf", ".fff", ".iiq", ".kdc", ".mef", ".mos",
    ".mrw", ".nef", ".nrw", ".orf", ".pef", ".raf", ".raw", ".rw2", ".rwl", ".sr2", ".srf", ".x3f"};
// JPEG_EXTENSIONS, RAW_EXTENSIONS and the other raster formats, spelled out so that no static
// initialiser depends on another.
inline const QSet<QString> IMAGE_EXTENSIONS{
    ".jpe", ".jpg", ".jpeg",
    ".3fr", ".arw", ".cr2", ".cr3", ".crw", ".dcr", ".dng", ".erf", ".fff", ".iiq", ".kdc", ".mef", ".mos",
    ".mrw", ".nef", ".nrw", ".orf", ".pef", ".raf", ".raw", ".rw2", ".rwl", ".sr2", ".srf", ".x3f",
    ".bmp", ".png", ".tif", ".tiff", ".webp"};
inline const QSet<QString> VIDEO_EXTENSIONS{".avi", ".m4v", ".mkv", ".mov", ".mp4", ".webm"};

// The lower-cased suffix of a path's file name with its dot (".cr3"); empty when the name has
// none or is a hidden name without one (".jpg").
QString media_suffix(const QString& path);

bool is_supported_video(const QString& path);

} // namespace tsm
