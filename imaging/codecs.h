#pragma once

#include <QByteArray>
#include <QtGlobal>

// The decoders' per-process codec set-up and bounds, shared by every road.
namespace tsm {
struct PixelImage;
}

namespace tsm::detail {

// Starts libvips and Exiv2 once per process with the settings every decode relies on; throws
// DecodeError when libvips cannot start. In a program that loads libvips on first use, libvips
// starts then (start_vips) and not here.
void ensure_codecs();

// Starts libvips once per process with the decoders' settings; throws DecodeError when it cannot.
void start_vips();

// From now on ensure_codecs leaves libvips to whoever loads it on first use.
void leave_vips_start_to_first_use();
bool vips_start_left_to_first_use();

// In the main process, throws DecodeError (Value) when a source's header claims more than
// MAX_FRAME_PIXELS, before anything of that size is allocated. Decode workers keep no bound.
void ensure_decodable_size(qint64 width, qint64 height);

// The JPEG of a frame's RGBA rows as the folder cache stores its previews (alpha dropped, 4:2:0);
// empty when the frame is malformed or the encoder fails. Thread-safe.
QByteArray encode_preview_jpeg(const PixelImage& frame, int quality);

// This thread's libjpeg-turbo decompressor (a tjhandle), made on first use and kept for the
// thread's life; null when the library cannot make one.
void* thread_jpeg_decompressor();

} // namespace tsm::detail
