// Fuzzes the WAV and AIFF chunk walks, INFO texts, ID3 tags and pictures, then both PCM
// decoders, on a file made from the input (a memfd, read by its /proc/self/fd path). The first
// byte picks the decoders' channels and range. Checked invariants: every text is valid UTF-8,
// a picture is no larger than the input, a decoder never delivers more than the sample data
// (WAV: its data chunk), ends its stream at most once and sends nothing after the end, and a
// run that succeeded ended it exactly once.
#include <stdint.h>
#include <stdlib.h>

#include <initializer_list>

#include "fuzz/fuzz_media_audio.h"
#include "media/pmedia_aiff.h"
#include "media/pmedia_wav.h"

namespace {

using fuzz_audio::check_utf8;

void check_tag(const pmedia_id3_tag *t) {
    if (!t) return;
    for (const char *s : {t->title, t->artist, t->genre, t->album, t->comment, t->copyright,
                          t->year, t->date, t->album_artist})
        check_utf8(s);
}

void check_picture(const pmedia_picture *p, size_t size) {
    if (p && (!p->data || p->size > size)) abort();
}

// Runs a decoder over the file; returns what it delivered.
uint64_t decode(pmedia_audio_decoder *d, const char *path, uint8_t choice) {
    const fuzz_audio::range range = {2000, (choice & 2) ? 500u : 0u, (choice & 4) ? 1000u : 0u,
                                     (choice & 1) ? 2u : 1u, (choice & 8) ? 48000u : 44100u};
    const fuzz_audio::result r = fuzz_audio::decode(d, path, range);
    if (r.ok && r.ends != 1) abort();
    return r.bytes;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1 || size > (1u << 20)) return 0;
    const size_t file_size = size - 1;
    const fuzz_audio::memory_file file("fuzz_media_riff", data + 1, file_size);
    if (file.open) {
        const char *path = file.path;
        pmedia_wav_info wav;
        pmedia_wav_info_init(&wav);
        const bool wav_ok = pmedia_wav_info_parse_file(&wav, path);
        if (wav_ok) {
            for (const char *s :
                 {wav.title, wav.artist, wav.genre, wav.album, wav.comment, wav.copyright})
                check_utf8(s);
            check_tag(wav.id3);
            check_picture(wav.picture, file_size);
            if (wav.data_size > file_size) abort();
        } else if (wav.id3 || wav.picture || wav.title) {
            abort();
        }
        const uint64_t wav_bytes = decode(pmedia_wav_decoder_create(), path, data[0]);
        if (wav_bytes > (wav_ok ? wav.data_size : file_size)) abort();
        pmedia_wav_info_free(&wav);

        pmedia_aiff_info aiff;
        pmedia_aiff_info_init(&aiff);
        if (pmedia_aiff_info_parse_file(&aiff, path)) {
            check_tag(aiff.id3);
            check_picture(aiff.picture, file_size);
        } else if (aiff.id3 || aiff.picture) {
            abort();
        }
        pmedia_aiff_info_free(&aiff);
        if (decode(pmedia_aiff_decoder_create(), path, data[0]) > file_size) abort();
    }
    return 0;
}
