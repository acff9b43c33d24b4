// Fuzzes the ASF header walk and the WM/Picture pass on a file made from the input (a memfd).
// Checked invariants: every text is valid UTF-8, the collection id is empty or 36 characters of
// lowercase hexadecimal digits and dashes in the 8-4-4-4-12 groups, and a picture holds no more
// bytes than the input.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include "media/pmedia_wm_info.h"

namespace {

// A null pointer counts as valid, so fields left unset pass. Each lead byte sets how many
// continuation bytes must follow and supplies the top bits of the code point.
bool valid_utf8(const char *text) {
    if (!text) return true;
    const auto *s = reinterpret_cast<const uint8_t *>(text);
    while (*s) {
        uint32_t n = 0, cp = 0;
        if (*s < 0x80) {
            ++s;
            continue;
        } else if ((*s & 0xE0) == 0xC0) {
            n = 1;
            cp = *s & 0x1F;
        } else if ((*s & 0xF0) == 0xE0) {
            n = 2;
            cp = *s & 0x0F;
        } else if ((*s & 0xF8) == 0xF0) {
            n = 3;
            cp = *s & 0x07;
        } else {
            return false;
        }
        ++s;
        // A text cut off inside a sequence fails here, since its terminating zero is no
        // continuation byte; the loop therefore never steps past the end. E2 82 AC builds 0x2,
        // 0x82, then 0x20AC.
        for (uint32_t i = 0; i < n; ++i, ++s) {
            if ((*s & 0xC0) != 0x80) return false;
            cp = cp << 6 | (*s & 0x3F);
        }
        // Smallest code point that needs n continuation bytes. It rejects overlong forms: C0 80
        // decodes to 0, below 0x80.
        const uint32_t min[4] = {0, 0x80, 0x800, 0x10000};
        if (cp < min[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    }
    return true;
}

bool valid_collection_id(const char *id) {
    // The bounded length keeps the scan inside the field even if no terminator was written.
    const size_t n = strnlen(id, PMEDIA_WM_COLLECTION_ID_SIZE);
    if (n == 0) return true;
    if (n != 36) return false;
    for (size_t i = 0; i < n; ++i) {
        // Groups of 8, 4, 4, 4 and 12 digits put the dashes at 8, 13, 18 and 23.
        const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        const char c = id[i];
        if (dash ? c != '-' : !((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    return true;
}

template <typename T>
T *at(const pu_ptr_array *list, uint32_t i) {
    return static_cast<T *>(pu_ptr_array_get_pos(list, i));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size > (1u << 20)) return 0;
    const int fd = memfd_create("fuzz_media_wm", 0);
    if (fd < 0) return 0;
    // The write leaves this descriptor at the end of the file, but opening the /proc path starts
    // at offset 0. The descriptor must stay open until both passes are done.
    if (write(fd, data, size) == static_cast<ssize_t>(size)) {
        char path[64];
        snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
        pmedia_wm_info info;
        pmedia_wm_info_init(&info);
        // The result is ignored on purpose: whatever a failed parse leaves in info must satisfy
        // the same checks.
        pmedia_wm_info_parse_file(&info, path);
        for (uint32_t i = 0; i < pu_array_count(&info.attributes); ++i) {
            const auto *a = at<pmedia_wm_attribute>(&info.attributes, i);
            if (!valid_utf8(a->name)) abort();
            // Values of the types in between are not read as strings.
            const bool text = a->type <= PMEDIA_WM_ATTRIBUTE_BYTES || a->type > 5;
            if (text && !valid_utf8(static_cast<const char *>(a->value))) abort();
        }
        for (uint32_t i = 0; i < pu_array_count(&info.codecs); ++i) {
            const auto *c = at<pmedia_wm_codec>(&info.codecs, i);
            if (!valid_utf8(c->name) || !valid_utf8(c->description)) abort();
        }
        if (!valid_collection_id(info.collection_id)) abort();
        if (info.picture && info.picture->size > size) abort();
        pmedia_wm_info_free(&info);
        pmedia_picture picture;
        pmedia_picture_init(&picture);
        if (pmedia_wm_find_picture_in_file(&picture, path) && picture.size > size) abort();
        pmedia_picture_free(&picture);
    }
    close(fd);
    return 0;
}
