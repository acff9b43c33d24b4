// Fuzzes the FLV header check, tag walk and AMF0 reader on a file made from the input (a
// memfd). Checked invariants: the walk ends (nesting is bounded, so the stack holds), and a
// file without the "FLV" signature never parses.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include "media/container/pmedia_flv.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size > (1u << 20)) return 0;
    const int fd = memfd_create("fuzz_media_flv", 0);
    if (fd < 0) return 0;
    if (write(fd, data, size) == static_cast<ssize_t>(size)) {
        char path[64];
        snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
        pmedia_flv_info info;
        pmedia_flv_info_init(&info);
        const bool ok = pmedia_flv_info_parse_file(&info, path);
        if (ok && (size < 9 || memcmp(data, "FLV", 3) != 0)) abort();
    }
    close(fd);
    return 0;
}
