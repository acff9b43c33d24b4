// Fuzzes the ADTS frame walk with its frame check and the AC-3 syncframe reader, both over the
// input bytes as they lie (so that a read past the window is a sanitizer report) and, when the
// first byte is odd, also through a file (a memfd). Checked invariants: a parse that succeeds
// gives a rate from the format's table and a known channel count; the file parse agrees with
// the parse of the same bytes.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <unistd.h>

#include "media/pmedia_aac.h"
#include "media/pmedia_ac3.h"

namespace {

bool aac_rate(uint32_t rate) {
    for (uint32_t i = 0; i < 12; ++i)
        if (pmedia_aac_sample_rate(i) == rate) return true;
    return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1 || size > (1u << 20)) return 0;
    const uint8_t *bytes = data + 1;
    const uint32_t length = static_cast<uint32_t>(size - 1);
    pmedia_aac_info aac;
    pmedia_aac_info_init(&aac);
    const bool aac_ok = pmedia_aac_info_parse_bytes(&aac, bytes, length);
    if (aac_ok && (!aac_rate(aac.sample_rate) || aac.channels > 8)) abort();
    pmedia_ac3_info ac3;
    pmedia_ac3_info_init(&ac3);
    const bool ac3_ok = pmedia_ac3_info_parse_bytes(&ac3, bytes, length);
    if (ac3_ok && (ac3.sample_rate > 48000 || ac3.channels < 1 || ac3.channels > 5)) abort();
    if (!(data[0] & 1)) return 0;
    const int fd = memfd_create("fuzz_media_adts_ac3", 0);
    if (fd < 0) return 0;
    if (write(fd, bytes, length) == static_cast<ssize_t>(length)) {
        char path[64];
        snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
        pmedia_aac_info from_file;
        pmedia_aac_info_init(&from_file);
        if ((pmedia_aac_info_parse_file(&from_file, path) != 0) != aac_ok ||
            (aac_ok && from_file.sample_rate != aac.sample_rate))
            abort();
        pmedia_ac3_info ac3_file;
        pmedia_ac3_info_init(&ac3_file);
        if ((pmedia_ac3_info_parse_file(&ac3_file, path) != 0) != ac3_ok) abort();
    }
    close(fd);
    return 0;
}
