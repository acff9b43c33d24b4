// The chunk walk of RIFF and IFF files and the PCM decoder that WAV and AIFF share.
#include <string.h>

#include <algorithm>

#include "media/pmedia_pcm_private.h"
#include "util/pu_alloc.h"
#include "util/pu_log.h"
#include "util/pu_pack.h"
#include "util/pu_str.h"

bool pmedia_pcm_walk_chunks(pmedia_container_reader *r, bool big_endian, bool short_size_fails,
                            pmedia_pcm_visit (*visit)(pmedia_container_reader *reader,
                                                      const pmedia_pcm_chunk &chunk, void *user),
                            void *user, const char *log_tag) {
    for (uint32_t n = 0;; ++n) {
        if (n == PMEDIA_PCM_MAX_CHUNKS) {
            pu_log_wv(log_tag, "more than %u chunks, giving up", PMEDIA_PCM_MAX_CHUNKS);
            return false;
        }
        pmedia_pcm_chunk c;
        if (r->size - r->position < 4) return true;
        if (!pmedia_container_reader_read(r, c.id, 4)) return false;
        if (r->size - r->position < 4) return !short_size_fails;
        const bool read = big_endian ? pmedia_container_reader_u32_big(r, &c.size)
                                     : pmedia_container_reader_u32_little(r, &c.size);
        if (!read) return false;
        c.data_offset = r->position;
        switch (visit(r, c, user)) {
            case PMEDIA_PCM_FAIL:
                return false;
            case PMEDIA_PCM_STOP:
                return true;
            case PMEDIA_PCM_NEXT:
                break;
        }
        const uint64_t next = c.data_offset + c.size + (c.size & 1);
        if (next > r->size) return true;
        if (!pmedia_container_reader_seek(r, next)) return false;
    }
}

namespace {

constexpr int32_t kModePcm = 1;

struct pcm_decoder {
    pmedia_audio_decoder base;
    const pmedia_pcm_format *format;
    uint32_t duration_msec;
    uint32_t start_time_msec;
    uint32_t end_time_msec;
    uint32_t num_channels;
    uint32_t sample_frequency;
    uint32_t sample_size_byte;
    pmedia_audio_output_callback callback;
    void *user;
    char *path;
    pmedia_source *source;  // open only during run
    uint64_t pos;           // first byte to deliver, from the first sample
    uint64_t len;           // bytes to deliver
};

pcm_decoder *as_pcm(pmedia_audio_decoder *d) {
    return reinterpret_cast<pcm_decoder *>(d);
}

void drop_source(pcm_decoder *d) {
    if (d->source) d->source->free(d->source);
    d->source = nullptr;
}

void decoder_free(pmedia_audio_decoder *d) {
    drop_source(as_pcm(d));
    pu_alloc_free(as_pcm(d)->path);
    pu_alloc_free(d);
}

pu_bool decoder_mode(pmedia_audio_decoder *, int32_t mode) {
    return mode == kModePcm;
}

pu_bool decoder_set_uri(pmedia_audio_decoder *d, const char *path) {
    char *copy = nullptr;
    if (!path || !pu_str_clone(path, &copy)) return false;
    pu_alloc_free(as_pcm(d)->path);
    as_pcm(d)->path = copy;
    return true;
}

pu_bool decoder_check_input(pmedia_audio_decoder *d) {
    pcm_decoder *p = as_pcm(d);
    return p->path && p->format->check_input(p->path);
}

#define PCM_SETTER(field)                                          \
    pu_bool set_##field(pmedia_audio_decoder *d, uint32_t value) { \
        as_pcm(d)->field = value;                                  \
        return true;                                               \
    }
PCM_SETTER(duration_msec)
PCM_SETTER(start_time_msec)
PCM_SETTER(end_time_msec)
PCM_SETTER(num_channels)
PCM_SETTER(sample_frequency)
#undef PCM_SETTER

pu_bool set_sample_size_byte(pmedia_audio_decoder *d, uint32_t bytes) {
    if (bytes != 2 && bytes != 3) return false;
    as_pcm(d)->sample_size_byte = bytes;
    return true;
}

pu_bool set_output_callback(pmedia_audio_decoder *d, pmedia_audio_output_callback f, void *user) {
    as_pcm(d)->callback = f;
    as_pcm(d)->user = user;
    return true;
}

// Up to want bytes, reading until they are there or the file ends; false when a read fails.
bool fill(pmedia_source *s, uint8_t *buffer, uint32_t want, uint32_t *got) {
    *got = 0;
    while (*got < want) {
        uint32_t n = 0;
        if (!s->read(s, buffer + *got, want - *got, &n)) return false;
        if (n == 0) return true;
        *got += n;
    }
    return true;
}

// Little-endian samples of size bytes (2 or 3) to big-endian, in place. The pump spends its
// time here: 16-bit samples are turned four at a time in a 64-bit word.
void swap_samples(uint8_t *b, uint32_t length, uint32_t size) {
    if (size == 2) {
        constexpr uint64_t kLow = 0x00FF00FF00FF00FFull;
        uint32_t i = 0;
        for (; i + 8 <= length; i += 8) {
            uint64_t v;
            memcpy(&v, b + i, 8);
            v = (v & kLow) << 8 | (v >> 8 & kLow);
            memcpy(b + i, &v, 8);
        }
        for (; i + 2 <= length; i += 2) std::swap(b[i], b[i + 1]);
        return;
    }
    for (uint32_t i = 0; i + 3 <= length; i += 3) std::swap(b[i], b[i + 2]);
}

// Works out pos and len from the caller's values; false when they give no byte per second.
bool plan(pcm_decoder *d) {
    const uint64_t block = uint64_t{d->sample_size_byte} * d->num_channels;
    const uint64_t rate = block * d->sample_frequency;
    if (block == 0 || rate == 0) return false;
    const uint64_t start = d->start_time_msec;
    d->pos = start ? rate * start / 1000 / block * block : 0;
    const uint64_t end = d->end_time_msec ? d->end_time_msec : d->duration_msec;
    d->len = end > start ? (end - start) * rate / 1000 / block * block : 0;
    const char *tag = d->format->log_tag;
    pu_log_dv(tag, "sample_size_byte : %u", d->sample_size_byte);
    pu_log_dv(tag, "num_channels     : %u", d->num_channels);
    pu_log_dv(tag, "sample_frequency : %u", d->sample_frequency);
    pu_log_dv(tag, "start_time_msec  : %u", d->start_time_msec);
    pu_log_dv(tag, "end_time_msec    : %u", d->end_time_msec);
    pu_log_dv(tag, "duration_msec    : %u", d->duration_msec);
    pu_log_dv(tag, "x:pos            : %llu", static_cast<unsigned long long>(d->pos));
    pu_log_dv(tag, "x:len            : %llu", static_cast<unsigned long long>(d->len));
    return true;
}

// Opens the file at the first byte to deliver and limits len to the sample data after it.
bool open_at_pos(pcm_decoder *d) {
    uint64_t offset = 0, bytes = 0;
    if (!d->format->find_samples(d->path, &offset, &bytes)) return false;
    d->source = pmedia_file_source_create();
    if (!d->source || !pmedia_file_source_set_path(d->source, d->path) ||
        !d->source->open(d->source))
        return false;
    uint64_t reached = 0;
    if (!d->source->seek(d->source, offset + std::min(d->pos, bytes), &reached)) return false;
    const uint64_t block = uint64_t{d->sample_size_byte} * d->num_channels;
    const uint64_t left = d->pos < bytes ? bytes - d->pos : 0;
    d->len = std::min(d->len, left) / block * block;
    return true;
}

bool pump(pcm_decoder *d) {
    uint8_t buffer[PMEDIA_PCM_BLOCK_SIZE];
    uint64_t done = 0;
    while (done < d->len) {
        const uint32_t want =
            static_cast<uint32_t>(std::min<uint64_t>(PMEDIA_PCM_BLOCK_SIZE, d->len - done));
        uint32_t got = 0;
        const bool read = fill(d->source, buffer, want, &got);
        const uint32_t whole = got / d->sample_size_byte * d->sample_size_byte;
        if (d->format->little_endian) swap_samples(buffer, whole, d->sample_size_byte);
        if (whole && !d->callback(buffer, whole, d->user)) break;
        done += whole;
        if (!read || got < want) {
            pu_log_wv(d->format->log_tag, "sample data ends after %llu of %llu bytes",
                      static_cast<unsigned long long>(done),
                      static_cast<unsigned long long>(d->len));
            break;
        }
    }
    const bool ended = d->callback(nullptr, 0, d->user);
    return done == d->len && ended;
}

pu_bool decoder_run(pmedia_audio_decoder *decoder) {
    pcm_decoder *d = as_pcm(decoder);
    if (!d->path || !d->callback) return false;
    uint32_t bits = 0;
    if (!d->format->read_bits(d->path, &bits)) return false;
    d->sample_size_byte = bits / 8;
    if (d->sample_size_byte != 2 && d->sample_size_byte != 3) {
        pu_log_wv(d->format->log_tag, "cannot stream %u-bit samples", bits);
        return false;
    }
    const bool ok = plan(d) && open_at_pos(d) && pump(d);
    drop_source(d);
    return ok;
}

}  // namespace

pmedia_audio_decoder *pmedia_pcm_decoder_create(const pmedia_pcm_format *format) {
    auto *d = static_cast<pcm_decoder *>(pu_alloc_zero(sizeof(pcm_decoder)));
    if (!d) return nullptr;
    d->format = format;
    pmedia_audio_decoder &b = d->base;
    b.free = decoder_free;
    b.is_mode_supported = decoder_mode;
    b.set_mode = decoder_mode;
    b.set_uri = decoder_set_uri;
    b.check_input = decoder_check_input;
    b.set_duration_msec = set_duration_msec;
    b.set_start_time_msec = set_start_time_msec;
    b.set_end_time_msec = set_end_time_msec;
    b.set_num_channels = set_num_channels;
    b.set_sample_frequency = set_sample_frequency;
    b.set_sample_size_byte = set_sample_size_byte;
    b.set_output_callback = set_output_callback;
    b.run = decoder_run;
    return &b;
}
