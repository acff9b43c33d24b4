// The chunk walk of RIFF and IFF files, the read of their ID3 tag and the PCM decoder that WAV
// and AIFF share.
#include <string.h>

#include <algorithm>

#include "media/pmedia_pcm_private.h"
#include "util/pu_alloc.h"
#include "util/pu_log.h"
#include "util/pu_pack.h"
#include "util/pu_str.h"

// Steps through the chunks of a RIFF or IFF file, reads an ID3 tag and picture at a given offset,
// and streams PCM samples as big-endian bytes. The walk hands each chunk header to a visitor,
// which decides whether to go on. A decoder run reads the sample width, turns the time range into
// byte positions, opens the file there and pumps blocks to the callback. These steps must keep
// that order, since each uses fields the previous one filled in. What differs between formats
// comes in through pmedia_pcm_format.
bool pmedia_pcm_walk_chunks(pmedia_container_reader *r, bool big_endian, bool short_size_fails,
                            pmedia_pcm_visit (*visit)(pmedia_container_reader *reader,
                                                      const pmedia_pcm_chunk &chunk, void *user),
                            void *user, const char *log_tag) {
    for (uint32_t n = 0;; ++n) {
        // Bounds the work on a file made of very many tiny chunks.
        if (n == PMEDIA_PCM_MAX_CHUNKS) {
            pu_log_wv(log_tag, "more than %u chunks, giving up", PMEDIA_PCM_MAX_CHUNKS);
            return false;
        }
        pmedia_pcm_chunk c;
        // Fewer than 4 bytes left is the normal end, so stray trailing bytes are no error.
        if (r->size - r->position < 4) return true;
        if (!pmedia_container_reader_read(r, c.id, 4)) return false;
        if (r->size - r->position < 4) return !short_size_fails;
        const bool read = big_endian ? pmedia_container_reader_u32_big(r, &c.size)
                                     : pmedia_container_reader_u32_little(r, &c.size);
        if (!read) return false;
        // Noted before visit runs, because the visitor may read from r and move its position; the
        // next chunk is found from this offset.
        c.data_offset = r->position;
        switch (visit(r, c, user)) {
            case PMEDIA_PCM_FAIL:
                return false;
            case PMEDIA_PCM_STOP:
                return true;
            case PMEDIA_PCM_NEXT:
                break;
        }
        // Chunks start on even offsets relative to their data: a chunk of 5 bytes at offset 20 is
        // followed by a pad byte, so the next one begins at 20 + 5 + 1 = 26.
        const uint64_t next = c.data_offset + c.size + (c.size & 1);
        // A size reaching past the end makes this the last chunk. The visitor has already seen it,
        // so it must check the size itself.
        if (next > r->size) return true;
        if (!pmedia_container_reader_seek(r, next)) return false;
    }
}

// A tag or picture that is absent or unreadable gives NULL and still returns true; false means
// that an object could not be created. A tag already in *id3 when the picture cannot be created is
// left to the caller.
bool pmedia_pcm_read_tags(const char *path, uint64_t offset, pmedia_id3_tag **id3,
                          pmedia_picture **picture) {
    *id3 = pmedia_id3_tag_create();
    if (!*id3) return false;
    pmedia_id3_tag_set_offset(*id3, offset);
    if (!pmedia_id3_tag_parse_file(*id3, path)) {
        pmedia_id3_tag_free(*id3);
        *id3 = nullptr;
    }
    *picture = pmedia_picture_create();
    if (!*picture) return false;
    if (!pmedia_id3_extract_picture(*picture, path, offset)) {
        pmedia_picture_free(*picture);
        *picture = nullptr;
    }
    return true;
}

namespace {

// format is borrowed and must outlive the decoder. pos and len are worked out afresh by each run.
struct pcm_decoder : pmedia_file_decoder {
    const pmedia_pcm_format *format;
    pmedia_source *source;  // open only during run
    uint64_t pos;           // first byte to deliver, from the first sample
    uint64_t len;           // bytes to deliver
};

pcm_decoder *as_pcm(pmedia_audio_decoder *d) {
    return static_cast<pcm_decoder *>(pmedia_file_decoder_of(d));
}

// Clearing the pointer lets decoder_free call this again after a run has already dropped the
// source.
void drop_source(pcm_decoder *d) {
    if (d->source) d->source->free(d->source);
    d->source = nullptr;
}

void decoder_free(pmedia_audio_decoder *d) {
    drop_source(as_pcm(d));
    pmedia_file_decoder_free(d);
}

pu_bool decoder_check_input(pmedia_audio_decoder *d) {
    pcm_decoder *p = as_pcm(d);
    return p->path && p->format->check_input(p->path);
}

// Up to want bytes, reading until they are there or the file ends; false when a read fails.
bool fill(pmedia_source *s, uint8_t *buffer, uint32_t want, uint32_t *got) {
    *got = 0;
    // A single read may return less than asked, so only 0 bytes counts as the end. On a failed
    // read *got still tells how many bytes arrived.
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
            // Swaps the two bytes of each 16-bit lane, 01 02 to 02 01, whatever the byte order of
            // the host. The masks keep bits from crossing into the neighbouring sample.
            v = (v & kLow) << 8 | (v >> 8 & kLow);
            memcpy(b + i, &v, 8);
        }
        // Takes the samples left after the last full word: of 14 bytes, 8 go through the word loop
        // and 6 through this one.
        for (; i + 2 <= length; i += 2) std::swap(b[i], b[i + 1]);
        return;
    }
    for (uint32_t i = 0; i + 3 <= length; i += 3) std::swap(b[i], b[i + 2]);
}

// Works out pos and len from the caller's values; false when they give no byte per second.
bool plan(pcm_decoder *d) {
    // One sample for every channel. Widening to 64 bits first keeps the products from overflowing
    // 32 bits.
    const uint64_t block = uint64_t{d->sample_size_byte} * d->num_channels;
    const uint64_t rate = block * d->sample_frequency;
    if (block == 0 || rate == 0) return false;
    const uint64_t start = d->start_time_msec;
    // Rounds down to a whole block, or playback would start inside a sample or on the wrong
    // channel. With 16-bit stereo at 44100 Hz, block is 4 and rate 176400; a start of 3 ms gives
    // 529, cut to 528.
    d->pos = start ? rate * start / 1000 / block * block : 0;
    const uint64_t end = d->end_time_msec ? d->end_time_msec : d->duration_msec;
    // An end time of 0 means up to the duration. When the end is not after the start, len is 0 and
    // the run only makes the closing callback.
    d->len = end > start ? (end - start) * rate / 1000 / block * block : 0;
    const char *tag = d->format->log_tag;
    pmedia_file_decoder_log_settings(d, tag);
    pu_log_dv(tag, "x:pos            : %llu", static_cast<unsigned long long>(d->pos));
    pu_log_dv(tag, "x:len            : %llu", static_cast<unsigned long long>(d->len));
    return true;
}

// Opens the file at the first byte to deliver and limits len to the sample data after it.
bool open_at_pos(pcm_decoder *d) {
    uint64_t offset = 0, bytes = 0;
    if (!d->format->find_samples(d->path, &offset, &bytes)) return false;
    d->source = pmedia_file_decoder_open_source(d->path);
    if (!d->source) return false;
    uint64_t reached = 0;
    // The seek is capped at the end of the sample data, so a start beyond it does not land in a
    // following chunk; left is then 0.
    if (!d->source->seek(d->source, offset + std::min(d->pos, bytes), &reached)) return false;
    const uint64_t block = uint64_t{d->sample_size_byte} * d->num_channels;
    const uint64_t left = d->pos < bytes ? bytes - d->pos : 0;
    // Keeps whole blocks only: 1000 bytes of 24-bit stereo with pos 600 leave 400, and 400 / 6 * 6
    // = 396. plan has already ruled out a block of 0.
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
        // Drops a sample cut off by the end of the file: 7 bytes of 16-bit data give 6. The
        // remainder is not carried into the next round, so the block size must be a multiple of
        // both 2 and 3.
        const uint32_t whole = got / d->sample_size_byte * d->sample_size_byte;
        if (d->format->little_endian) swap_samples(buffer, whole, d->sample_size_byte);
        // A callback that returns false stops the run; its block is not counted in done, so the
        // result is false.
        if (whole && !d->callback(buffer, whole, d->user)) break;
        done += whole;
        // Tested after the delivery, so the samples read before an error or an early end still
        // reach the callback.
        if (!read || got < want) {
            pu_log_wv(d->format->log_tag, "sample data ends after %llu of %llu bytes",
                      static_cast<unsigned long long>(done),
                      static_cast<unsigned long long>(d->len));
            break;
        }
    }
    // The closing call with no data is made on every way out of the loop, also after the callback
    // refused a block.
    const bool ended = d->callback(nullptr, 0, d->user);
    return done == d->len && ended;
}

pu_bool decoder_run(pmedia_audio_decoder *decoder) {
    pcm_decoder *d = as_pcm(decoder);
    if (!d->path || !d->callback) return false;
    uint32_t bits = 0;
    if (!d->format->read_bits(d->path, &bits)) return false;
    // plan and pump both divide or multiply by this width, so it is set and checked before they
    // run. 8-bit samples give 1 and 32-bit samples 4, and both are turned down.
    d->sample_size_byte = bits / 8;
    if (d->sample_size_byte != 2 && d->sample_size_byte != 3) {
        pu_log_wv(d->format->log_tag, "cannot stream %u-bit samples", bits);
        return false;
    }
    const bool ok = plan(d) && open_at_pos(d) && pump(d);
    // Runs whether or not a step failed, since open_at_pos can fail with the file already open.
    drop_source(d);
    return ok;
}

}  // namespace

pmedia_audio_decoder *pmedia_pcm_decoder_create(const pmedia_pcm_format *format) {
    // No constructor runs on this memory, so pcm_decoder must stay plain data. Zeroing leaves
    // source NULL, which lets decoder_free work on a decoder that never ran.
    auto *d = static_cast<pcm_decoder *>(pu_alloc_zero(sizeof(pcm_decoder)));
    if (!d) return nullptr;
    d->format = format;
    pmedia_file_decoder_init(d, 3, decoder_check_input, decoder_run);
    // The source a run has open goes with the decoder.
    d->base.free = decoder_free;
    return &d->base;
}
