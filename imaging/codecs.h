#pragma once

#include <QtGlobal>

// The decoders' per-process codec set-up and bounds, shared by every road.
namespace tsm::detail {

// Starts libvips and Exiv2 once per process with the settings every decode relies on; throws
// DecodeError when libvips cannot start.
void ensure_codecs();

// In the main process, throws DecodeError (Value) when a source's header claims more than
// MAX_FRAME_PIXELS, before anything of that size is allocated. Decode workers keep no bound.
void ensure_decodable_size(qint64 width, qint64 height);

// This thread's libjpeg-turbo decompressor (a tjhandle), made on first use and kept for the
// thread's life; null when the library cannot make one.
void* thread_jpeg_decompressor();

} // namespace tsm::detail
