// Fuzzes the ID3 tag reader and the picture search on a file made from the input (a memfd,
// read by its /proc/self/fd path). Checked invariants: every string of the tag is valid UTF-8,
// and an extracted picture is no larger than the input and holds bytes of it.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include <initializer_list>

#include "media/pmedia_id3.h"
#include "util/pu_str.h"

namespace {

void check_utf8(const char *s) {
    size_t characters = 0;
    if (s && !pu_utf8_get_length(s, strlen(s), &characters)) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size > (4u << 20)) return 0;
    const int fd = memfd_create("fuzz_media_id3", 0);
    if (fd < 0) return 0;
    if (write(fd, data, size) == static_cast<ssize_t>(size)) {
        char path[64];
        snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
        pmedia_id3_tag tag;
        pmedia_id3_tag_init(&tag);
        pmedia_id3_tag_parse_file(&tag, path);
        for (const char *s : {tag.title, tag.artist, tag.genre, tag.album, tag.comment,
                              tag.copyright, tag.year, tag.date, tag.album_artist})
            check_utf8(s);
        pmedia_id3_tag_free(&tag);
        pmedia_picture picture;
        pmedia_picture_init(&picture);
        if (pmedia_id3_extract_picture(&picture, path, 0)) {
            if (!picture.data || picture.size == 0 || picture.size > size) abort();
            if (!memmem(data, size, picture.data, picture.size)) abort();
        }
        pmedia_picture_free(&picture);
    }
    close(fd);
    return 0;
}
