#pragma once

/* thumbgate: a small bridge that reads LibRaw's list of embedded previews, which LibRaw's C
 * interface does not expose by function. It is compiled against LibRaw's public headers and reads
 * the caller's structures through their layout, so it is valid only beside a LibRaw of exactly the
 * version that zarvo_headers_version() reports. It imports nothing, keeps no state, allocates
 * nothing and is re-entrant; a handle or image must not be used by two threads at once. */

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(_WIN32)
#define THUMBGATE_API __declspec(dllexport)
#else
#define THUMBGATE_API __attribute__((visibility("default")))
#endif

/* The version of this interface. */
#define THUMBGATE_BRIDGE_VERSION 1

/* Elements of the array zarvo_preview_info() fills. */
enum {
    THUMBGATE_INFO_WIDTH = 0,
    THUMBGATE_INFO_HEIGHT = 1,
    THUMBGATE_INFO_FLIP = 2,
    THUMBGATE_INFO_LENGTH = 3,
    THUMBGATE_INFO_IS_JPEG = 4,
    THUMBGATE_INFO_SOURCE_FLIP = 5,
    THUMBGATE_INFO_COUNT = 6
};

/* LibRaw's version number (LIBRAW_VERSION) of the headers this library was compiled against. */
THUMBGATE_API int32_t zarvo_headers_version(void);
THUMBGATE_API int32_t zarvo_bridge_version(void);
/* handle: a libraw_data_t*. Writes six values for a listed preview and returns 1, or returns 0
 * and leaves the array untouched. */
THUMBGATE_API int32_t zarvo_preview_info(void* handle, int32_t index, int64_t* info);
/* handle: a libraw_data_t*. Makes the next thumbnail LibRaw writes carry this preview's
 * orientation; no effect for an invalid index or an orientation above 7. */
THUMBGATE_API void zarvo_preview_orientation(void* handle, int32_t index);
/* image: a libraw_processed_image_t*. The JPEG bytes with their length, or null with the size
 * untouched. Valid until the image is freed through LibRaw. */
THUMBGATE_API const unsigned char* zarvo_jpeg_data(const void* image, uint64_t* size);

typedef int32_t (*zarvo_headers_version_fn)(void);
typedef int32_t (*zarvo_bridge_version_fn)(void);
typedef int32_t (*zarvo_preview_info_fn)(void*, int32_t, int64_t*);
typedef void (*zarvo_preview_orientation_fn)(void*, int32_t);
typedef const unsigned char* (*zarvo_jpeg_data_fn)(const void*, uint64_t*);

#ifdef __cplusplus
}
#endif
