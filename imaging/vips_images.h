#pragma once

// Include first in a source file: glib names a member "signals", which Qt defines as a keyword.
#include <vips/vips8>

#include "imaging/decode_error.h"

#include <QByteArray>
#include <QString>

// Small libvips helpers the decode roads share.
namespace tsm::detail {

QString vips_message(const vips::VError& error);

// Runs a step of libvips work; a libvips failure comes out as the decoders' runtime error, as on
// every road.
template <class Step>
auto vips_step(Step&& step) -> decltype(step())
{
    try {
        return step();
    } catch (const vips::VError& error) {
        throw DecodeError(DecodeError::Kind::Runtime, vips_message(error));
    }
}

// An image that owns a copy of the samples (new_from_memory would only borrow them, and
// copy_memory keeps borrowing when the source already lies in memory).
vips::VImage image_copy(const void* data, size_t size, int width, int height, int bands, VipsBandFormat format);

// The image's samples, packed, as libvips writes them to memory.
QByteArray image_bytes(const vips::VImage& image);

} // namespace tsm::detail
