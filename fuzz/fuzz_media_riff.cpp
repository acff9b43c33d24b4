// Fuzzes the WAV and AIFF chunk walks, INFO texts, ID3 tags and pictures, then both PCM
// decoders, on a file made from the input (a memfd, read by its /proc/self/fd path). The first
// byte picks the decoders' channels and range. Checked invariants: every text is valid UTF-8,
// a picture is no larger than the input, a decoder never delivers more than the sample data
// (WAV: its data chunk), ends its stream at most once and sends nothing after the end, and a
// run that succeeded ended it exactly once.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include <initializer_list>

#include "media/pmedia_aiff.h"
#include "media/pmedia_wav.h"
#include "util/pu_str.h"

namespace {

void check_utf8(const char *s) {
    size_t characters = 0;
    if (s && !pu_utf8_get_length(s, strlen(s), &characters)) abort();
}

void check_tag(const pmedia_id3_tag *t) {
    if (!t) return;
    for (const char *s : {t->title, t->artist, t->genre, t->album, t->comment, t->copyright,
                          t->year, t->date, t->album_artist})
        check_utf8(s);
}

void check_picture(const pmedia_picture *p, size_t size) {
    if (p && (!p->data || p->size > size)) abort();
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

// Runs a decoder over the file; returns what it delivered.
uint64_t decode(pmedia_audio_decoder *d, const char *path, uint8_t choice) {
    output o;
    d->set_uri(d, path);
    d->check_input(d);
    d->set_duration_msec(d, 2000);
    d->set_start_time_msec(d, (choice & 2) ? 500 : 0);
    d->set_end_time_msec(d, (choice & 4) ? 1000 : 0);
    d->set_num_channels(d, (choice & 1) ? 2 : 1);
    d->set_sample_frequency(d, (choice & 8) ? 48000 : 44100);
    d->set_sample_size_byte(d, 2);
    d->set_output_callback(d, count, &o);
    const bool ok = d->run(d);
    if (o.ends > 1 || (ok && o.ends != 1)) abort();
    d->free(d);
    return o.bytes;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1 || size > (1u << 20)) return 0;
    const int fd = memfd_create("fuzz_media_riff", 0);
    if (fd < 0) return 0;
    const size_t file_size = size - 1;
    if (write(fd, data + 1, file_size) == static_cast<ssize_t>(file_size)) {
        char path[64];
        snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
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
    close(fd);
    return 0;
}
