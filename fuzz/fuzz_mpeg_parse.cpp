// Fuzzes the whole MPEG parse (container detection, the program-stream scan, the
// transport-stream scan with its header parsers, the duration step and the DLNA profile) on a
// file made from the input (a memfd read through /proc/self/fd/N). Checked on success: the
// presence bits that are never set stay clear, every text and list item is valid UTF-8 within
// its field, the DLNA profile is a row name with its packet-size suffix, and a transport
// stream's bitrate is size x 8000 / duration when its bit is set.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include <string>

#include "media/mpeg/pmedia_mpeg_dlna.h"
#include "media/mpeg/pmedia_mpeg_info.h"
#include "media/pmedia_source.h"
#include "util/pu_str.h"
#include "util/pu_str_array.h"

namespace {

void check(bool condition) {
    if (!condition) abort();
}

void check_text(const char *text, size_t capacity) {
    const size_t n = strnlen(text, capacity);
    check(n < capacity);
    size_t chars = 0;
    check(pu_utf8_get_length(text, n, &chars));
}

void check_list(const pu_str_array &a) {
    for (uint32_t i = 0; i < pu_array_count(&a.list); ++i) {
        const char *s = pu_str_array_get_pos(&a, i);
        check(s != nullptr);
        size_t chars = 0;
        check(pu_utf8_get_length(s, strlen(s), &chars));
    }
}

bool profile_is_a_row(const std::string &profile, uint32_t timestamp_kind) {
    const char *suffix = timestamp_kind == PMEDIA_MPEG_TIMESTAMP_ARRIVAL ? "_T"
                         : timestamp_kind == PMEDIA_MPEG_TIMESTAMP_NONE  ? "_ISO"
                                                                         : "";
    for (const pmedia_mpeg_dlna_format *row = dlna_media_format_info; row->name; ++row)
        if (profile == std::string(row->name) + suffix) return true;
    return false;
}

void check_ts(const pmedia_mpeg_ts_info *ts, uint64_t size) {
    for (uint32_t never : {0u, 17u, 21u, 23u, 24u, 25u})
        check(!pmedia_mpeg_bit_is_set(ts->presence, never));
    check_text(ts->title, sizeof ts->title);
    check_text(ts->channel_name, sizeof ts->channel_name);
    check_text(ts->description, sizeof ts->description);
    check_list(ts->genres);
    check_list(ts->long_description);
    if (pmedia_mpeg_bit_is_set(ts->presence, PMEDIA_MPEG_BIT_DLNA_PROFILE)) {
        const std::string profile(static_cast<const char *>(ts->dlna_profile.data),
                                  pu_array_bytes(&ts->dlna_profile));
        check(profile_is_a_row(profile, ts->timestamp_kind));
    }
    if (pmedia_mpeg_bit_is_set(ts->presence, PMEDIA_MPEG_BIT_BITRATE)) {
        check(ts->duration_ms > 0);
        const uint64_t want = size * 8000 / ts->duration_ms;
        check(ts->bitrate == (want > UINT32_MAX ? UINT32_MAX : want));
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size > (1u << 20)) return 0;
    const int fd = memfd_create("fuzz_mpeg_parse", 0);
    if (fd < 0) return 0;
    if (write(fd, data, size) == static_cast<ssize_t>(size)) {
        char path[64];
        snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
        pmedia_source *source = pmedia_file_source_create();
        pmedia_mpeg_info *info = pmedia_mpeg_info_create();
        check(source && info && pmedia_file_source_set_path(source, path));
        if (pmedia_mpeg_info_parse(info, source, data[0] & 1, data[0] & 2)) {
            check(info->video_count <= PMEDIA_MPEG_MAX_PS_STREAMS);
            check(info->audio_count <= PMEDIA_MPEG_MAX_PS_STREAMS);
            if (info->ts_info) check_ts(info->ts_info, size);
        }
        pmedia_mpeg_info_free(info);
        source->free(source);
    }
    close(fd);
    return 0;
}
