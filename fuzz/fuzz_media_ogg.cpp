// Fuzzes the Ogg Vorbis parse (vorbisfile with the comment walk and the Base64 picture
// blocks) over a memory source of the input, then decodes at most one second from a file made of
// the same bytes (a memfd, read by its /proc/self/fd path). The first byte picks the channels and
// the start. Checked invariants: every text is valid UTF-8, a picture is no larger than the input,
// the decoder never delivers more than the second asked for, ends its stream at most once and
// sends nothing after the end.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include <initializer_list>

#include "media/pmedia_ogg.h"
#include "util/pu_str.h"

namespace {

void check_utf8(const char *s) {
    size_t characters = 0;
    if (s && !pu_utf8_get_length(s, strlen(s), &characters)) abort();
}

struct output {
    uint64_t bytes = 0;
    int ends = 0;
};

pu_bool count(const void *data, uint32_t length, void *user) {
    auto *o = static_cast<output *>(user);
    if (!data || length == 0) {
        ++o->ends;
        return true;
    }
    if (o->ends) abort();
    o->bytes += length;
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1 || size > (1u << 20)) return 0;
    const uint8_t *bytes = data + 1;
    const size_t length = size - 1;
    pmedia_source *memory = pmedia_memory_source_create();
    if (!memory) return 0;
    pmedia_memory_source_set_buffer(memory, bytes, length);
    pmedia_ogg_info info;
    pmedia_ogg_info_init(&info);
    if (pmedia_ogg_info_parse(&info, memory)) {
        for (const char *s : {info.title, info.album_artist, info.album, info.genre,
                              info.description, info.comment, info.copyright})
            check_utf8(s);
        for (uint32_t i = 0; i < pu_array_count(&info.artists.list); ++i)
            check_utf8(pu_str_array_get_pos(&info.artists, i));
        if (info.picture && (!info.picture->data || info.picture->size > length)) abort();
    }
    const uint32_t rate = info.sample_rate;
    pmedia_ogg_info_free(&info);
    memory->free(memory);

    const int fd = memfd_create("fuzz_media_ogg", 0);
    if (fd < 0) return 0;
    if (write(fd, bytes, length) == static_cast<ssize_t>(length)) {
        char path[64];
        snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
        pmedia_audio_decoder *d = pmedia_ogg_decoder_create();
        const uint32_t channels = (data[0] & 1) ? 2 : 1;
        const uint32_t start = (data[0] & 2) ? 500 : 0;
        const uint32_t frequency = rate ? rate : 44100;
        output o;
        d->set_uri(d, path);
        d->check_input(d);
        d->set_duration_msec(d, 60000);
        d->set_start_time_msec(d, start);
        d->set_end_time_msec(d, start + 1000);
        d->set_num_channels(d, channels);
        d->set_sample_frequency(d, frequency);
        d->set_sample_size_byte(d, 2);
        d->set_output_callback(d, count, &o);
        d->run(d);
        d->free(d);
        // The range is 1000 ms of 16-bit samples.
        if (o.ends > 1 || o.bytes > uint64_t{frequency} * channels * 2) abort();
    }
    close(fd);
    return 0;
}
