// Fuzzes the MP3 frame search, VBR headers and the tag and picture reads on a file made from
// the input (a memfd, read by its /proc/self/fd path), in both frame-count modes (the first
// byte chooses). Checked invariants: a parsed file has frames, a sample rate and no more audio
// bytes than the file; its tag strings are valid UTF-8; its picture is no larger than the input.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include <initializer_list>

#include "media/pmedia_mp3.h"
#include "util/pu_str.h"

namespace {

void check_utf8(const char *s) {
    size_t characters = 0;
    if (s && !pu_utf8_get_length(s, strlen(s), &characters)) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1 || size > (4u << 20)) return 0;
    const int fd = memfd_create("fuzz_media_mp3", 0);
    if (fd < 0) return 0;
    if (data[0] & 1) {
        setenv("PEMRA_ENABLE_OLD_MP3_PARSER", "1", 1);
    } else {
        unsetenv("PEMRA_ENABLE_OLD_MP3_PARSER");
    }
    if (write(fd, data + 1, size - 1) == static_cast<ssize_t>(size - 1)) {
        char path[64];
        snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
        pmedia_mp3_info info;
        pmedia_mp3_info_init(&info);
        if (pmedia_mp3_info_parse_file(&info, path)) {
            if (info.frames == 0 || info.sample_rate == 0 || info.bytes > info.file_size ||
                info.file_size != size - 1)
                abort();
            if (info.id3) {
                const pmedia_id3_tag &t = *info.id3;
                for (const char *s : {t.title, t.artist, t.genre, t.album, t.comment, t.copyright,
                                      t.year, t.date, t.album_artist})
                    check_utf8(s);
            }
            if (info.picture && (!info.picture->data || info.picture->size > size)) abort();
        } else if (info.id3 || info.picture) {
            abort();
        }
        pmedia_mp3_info_free(&info);
    }
    close(fd);
    return 0;
}
