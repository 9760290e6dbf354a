/*
 * Reads LibRaw's structures in place for callers that cannot use its headers: one entry of the
 * preview list, or the bytes of a finished JPEG. Both preview functions look their entry up
 * through one shared bounds check.
 */
#include "thumbgate/thumbgate.h"

#include <libraw/libraw_types.h>
#include <libraw/libraw_version.h>

/* The list's capacity in the headers; the list never holds more. */
enum { MAX_PREVIEWS = LIBRAW_THUMBNAIL_MAXCOUNT };

/* The index must lie below both the array's capacity and the reported count: with two previews
   listed, 0 and 1 pass and 2 gives null. */
static const libraw_thumbnail_item_t* listed_preview(const void* handle, int32_t index)
{
    const libraw_data_t* data = (const libraw_data_t*)handle;
    if (!data || index < 0 || index >= MAX_PREVIEWS || index >= data->thumbs_list.thumbcount)
        return 0;
    return &data->thumbs_list.thumblist[index];
}

int32_t zarvo_headers_version(void)
{
    return LIBRAW_VERSION;
}

int32_t zarvo_bridge_version(void)
{
    return THUMBGATE_BRIDGE_VERSION;
}

int32_t zarvo_preview_info(void* handle, int32_t index, int64_t* info)
{
    const libraw_thumbnail_item_t* item = listed_preview(handle, index);
    if (!info || !item)
        return 0;
    info[THUMBGATE_INFO_WIDTH] = (int64_t)item->twidth;
    info[THUMBGATE_INFO_HEIGHT] = (int64_t)item->theight;
    info[THUMBGATE_INFO_FLIP] = (int64_t)item->tflip;
    info[THUMBGATE_INFO_LENGTH] = (int64_t)item->tlength;
    info[THUMBGATE_INFO_IS_JPEG] = item->tformat == LIBRAW_INTERNAL_THUMBNAIL_JPEG ? 1 : 0;
    info[THUMBGATE_INFO_SOURCE_FLIP] = (int64_t)((const libraw_data_t*)handle)->sizes.flip;
    return 1;
}

void zarvo_preview_orientation(void* handle, int32_t index)
{
    const libraw_thumbnail_item_t* item = listed_preview(handle, index);
    /* This overwrites the orientation in the handle itself, so a later zarvo_preview_info()
       reports the new value as the source flip. */
    if (item && item->tflip <= 7)
        ((libraw_data_t*)handle)->sizes.flip = item->tflip;
}

const unsigned char* zarvo_jpeg_data(const void* image, uint64_t* size)
{
    const libraw_processed_image_t* processed = (const libraw_processed_image_t*)image;
    if (!processed || !size || processed->type != LIBRAW_IMAGE_JPEG)
        return 0;
    *size = processed->data_size;
    return processed->data;
}
