#pragma once

// The decoders' per-process codec set-up, shared by every road.
namespace tsm::detail {

// Starts libvips and Exiv2 once per process with the settings every decode relies on; throws
// DecodeError when libvips cannot start.
void ensure_codecs();

} // namespace tsm::detail
