// Fuzzes the Ogg Vorbis parse (vorbisfile with the comment walk and the Base64 picture
// blocks) over a memory source of the input, then decodes at most one second from a file made of
// the same bytes (a memfd, read by its /proc/self/fd path). The first byte picks the channels and
// the start. Checked invariants: every text is valid UTF-8, a picture is no larger than the input,
// the decoder never delivers more than the second asked for, ends its stream at most once and
// sends nothing after the end.
#include <stdint.h>
#include <stdlib.h>

#include <initializer_list>

#include "fuzz/fuzz_media_audio.h"
#include "media/pmedia_ogg.h"

using fuzz_audio::check_utf8;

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

    const fuzz_audio::memory_file file("fuzz_media_ogg", bytes, length);
    if (!file.open) return 0;
    const uint32_t start = (data[0] & 2) ? 500 : 0;
    const fuzz_audio::range range = {60000, start, start + 1000, (data[0] & 1) ? 2u : 1u,
                                     rate ? rate : 44100};
    const fuzz_audio::result r = fuzz_audio::decode(pmedia_ogg_decoder_create(), file.path, range);
    // The range is 1000 ms of 16-bit samples.
    if (r.bytes > uint64_t{range.sample_frequency} * range.num_channels * 2) abort();
    return 0;
}
