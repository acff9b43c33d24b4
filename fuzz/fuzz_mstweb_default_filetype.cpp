// Fuzzes the parser of the web administration plug-in's default file-type file, which the
// file types page's reset reads back from disk. Whatever the bytes, a parse gives two lists of
// equal length (each extension with its MIME type) and no text of 256 bytes or more.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "plugins/veltrano/mstweb_page_mimetype.h"
#include "util/pu_log.h"

namespace {

void check(bool condition) {
    if (!condition) abort();
}

void check_texts(const pu_str_array *list) {
    for (uint32_t i = 0; i < pu_array_count(&list->list); ++i) {
        check(strlen(pu_str_array_get_pos(list, i)) <= MSTWEB_MIMETYPE_TEXT_MAX);
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    pu_log_set_level(0);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size > MSTWEB_MIMETYPE_FILE_MAX) return 0;
    pu_str_array extensions, mimetypes;
    pu_str_array_init(&extensions);
    pu_str_array_init(&mimetypes);
    mstweb_model_mimetype_parse_default_filetype(
        reinterpret_cast<const char *>(data), static_cast<uint32_t>(size), &extensions, &mimetypes);
    check(pu_array_count(&extensions.list) == pu_array_count(&mimetypes.list));
    check_texts(&extensions);
    check_texts(&mimetypes);
    pu_str_array_free(&extensions);
    pu_str_array_free(&mimetypes);
    return 0;
}
