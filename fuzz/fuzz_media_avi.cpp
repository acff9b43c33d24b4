// Fuzzes the AVI header-list walk on a file made from the input (a memfd). Checked
// invariants: a parse succeeds only on a RIFF "AVI " file, with no more streams than the limit.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include "media/container/pmedia_avi.h"
#include "media/pmedia_source.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size > (1u << 20)) return 0;
    const int fd = memfd_create("fuzz_media_avi", 0);
    if (fd < 0) return 0;
    pmedia_source *source = pmedia_file_source_create();
    char path[64];
    snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
    if (source && write(fd, data, size) == static_cast<ssize_t>(size) &&
        pmedia_file_source_set_path(source, path)) {
        pmedia_avi_info info;
        pmedia_avi_info_init(&info);
        if (pmedia_avi_info_parse_source(&info, source) &&
            (size < 12 || memcmp(data, "RIFF", 4) != 0 || memcmp(data + 8, "AVI ", 4) != 0 ||
             info.streams > PMEDIA_AVI_MAX_STREAMS))
            abort();
        pmedia_avi_info_free(&info);
    }
    if (source) source->free(source);
    close(fd);
    return 0;
}
