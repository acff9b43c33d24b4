// Fuzzes the JPEG information walk over a memory source and the Exif reader over the same
// bytes, with the Exif thumbnail walked as its own picture. Checked invariants: a parsed
// picture's size is the input's, its depth at most 24 bits, and a profile only comes with
// DLNA sampling and a baseline frame.
#include <stdint.h>
#include <stdlib.h>

#include <initializer_list>

#include "media/pmedia_jpeg_info.h"
#include "media/pmedia_source.h"

namespace {

void check(bool condition) {
    if (!condition) abort();
}

void walk(const uint8_t *data, size_t size) {
    pmedia_source *s = pmedia_memory_source_create();
    if (!s) return;
    pmedia_memory_source_set_buffer(s, data, size);
    pmedia_jpeg_info info;
    pmedia_jpeg_info_init(&info);
    if (pmedia_jpeg_info_parse(&info, s, true)) {
        check(info.size == size);
        check(info.bits_per_pixel <= 24);
        if (pmedia_jpeg_info_get_dlna_profile(&info))
            check(info.dlna_sampling && !info.progressive && info.width && info.height);
        check(info.thumbnail == nullptr);  // memory sources carry no Exif
    }
    pmedia_jpeg_info_free(&info);
    s->free(s);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size > (1u << 20)) return 0;
    walk(data, size);
    ExifData *exif = pmedia_jpeg_exif_load_memory(data, static_cast<uint32_t>(size));
    if (!exif) return 0;
    uint16_t value = 0;
    pmedia_jpeg_exif_get_short(exif, EXIF_TAG_ORIENTATION, &value);
    const uint8_t *bytes = nullptr;
    uint32_t length = 0;
    for (ExifTag tag :
         {EXIF_TAG_DATE_TIME_ORIGINAL, EXIF_TAG_COPYRIGHT, EXIF_TAG_IMAGE_DESCRIPTION})
        if (pmedia_jpeg_exif_get_data(exif, tag, &bytes, &length) && bytes && length) {
            volatile uint8_t last = bytes[length - 1];
            (void)last;
        }
    if (exif->data && exif->size) walk(exif->data, exif->size);
    exif_data_unref(exif);
    return 0;
}
