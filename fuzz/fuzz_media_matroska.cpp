// Fuzzes the Matroska and WebM element walk on a file made from the input (a memfd). Checked
// invariants: every text is valid UTF-8, a parse succeeds only with a known doc type, and deep
// nesting ends without exhausting the stack.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include <initializer_list>

#include "media/container/pmedia_matroska.h"
#include "media/pmedia_source.h"
#include "util/pu_str.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size > (1u << 20)) return 0;
    const int fd = memfd_create("fuzz_media_matroska", 0);
    if (fd < 0) return 0;
    pmedia_source *source = pmedia_file_source_create();
    char path[64];
    snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
    if (source && write(fd, data, size) == static_cast<ssize_t>(size) &&
        pmedia_file_source_set_path(source, path)) {
        pmedia_matroska_info info;
        pmedia_matroska_info_init(&info);
        const bool ok = pmedia_matroska_info_parse_source(&info, source);
        if (ok && info.doc_type != PMEDIA_MATROSKA_DOC_TYPE_MATROSKA &&
            info.doc_type != PMEDIA_MATROSKA_DOC_TYPE_WEBM)
            abort();
        for (const char *t : {info.title, info.artist, info.comments, info.genre}) {
            size_t n = t ? strlen(t) : 0, at = 0, length = 0;
            while (at < n) {
                if (!pu_utf8_get_char_length(t + at, n - at, &length) || length == 0) abort();
                at += length;
            }
        }
        pmedia_matroska_info_free(&info);
    }
    if (source) source->free(source);
    close(fd);
    return 0;
}
