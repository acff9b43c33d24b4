// The MP4 movie walk: top-level boxes, the movie box and its tracks with their sample tables and
// the interleaving check, movie fragments and compressed movies, filling pmedia_mp4_info.
//
// The walk reads one box header at a time and skips what it does not need, so a large mdat,
// stsz or co64 costs one seek. Sample tables are read in blocks of a fixed local buffer.
#include "media/pmedia_mp4_info.h"

#include <string.h>
#include <zlib.h>

#include <initializer_list>

#include "media/pmedia_mp4_entry.h"
#include "media/pmedia_mp4_private.h"
#include "media/pmedia_mp4_tag.h"
#include "util/pu_alloc.h"
#include "util/pu_log.h"

using namespace pmedia_mp4;

namespace {

const char kTag[] = "pmedia_mp4_info";
const char kMoovTag[] = "pmedia_mp4_info_box_moov";
const char kCmovTag[] = "pmedia_mp4_info_box_cmov";

// Bytes of a table block read at once.
constexpr uint32_t kBlock = 4096;
// Bytes of compressed movie fed to one inflate call.
constexpr uint32_t kInflatePiece = 1024;

// The chosen and the lowest track ids of each kind in one movie box.
struct movie_context {
    // Set by read_moov right after construction, since it has no default. Each moov gets a fresh
    // context, so a movie inside a cmov chooses its tracks independently of the moov around it.
    bool fast;
    bool audio_chosen = false;
    bool video_chosen = false;
    uint32_t audio_id = 0;
    uint32_t video_id = 0;
    // Seen and lowest cover disabled tracks too, while chosen and id cover enabled ones. The seen
    // flags are needed because a lowest id of 0 could be a real track id or just the initial
    // value.
    bool audio_seen = false;
    bool video_seen = false;
    uint32_t lowest_audio = 0;
    uint32_t lowest_video = 0;
};

struct sample_pair {
    uint32_t first;   // sample count (stts) or first chunk (stsc)
    uint32_t second;  // sample delta (stts) or samples per chunk (stsc)
};

// The working record of one trak box.
struct track_state {
    uint8_t enabled = 0;
    uint32_t handler = PMEDIA_MP4_HANDLER_OTHER;
    uint32_t timescale = 0;
    uint32_t track_id = 0;
    // Set once read_stsd has stored an entry. Until then the priority in audio or video is only
    // its zero default, so the first entry is taken whatever its priority.
    bool have_entry = false;
    pmedia_mp4_audio_entry audio{};
    pmedia_mp4_video_entry video{};
    pu_array stts;  // sample_pair
    pu_array stsc;  // sample_pair
    // Starts at 1 and is only cleared while the track is read. read_trak copies a cleared value
    // into info->layout_ok at the end, so a bad track marks the file without failing the parse.
    uint8_t conformant = 1;
    bool interleave = false;
    track_state() {
        pu_array_init(&stts, sizeof(sample_pair));
        pu_array_init(&stsc, sizeof(sample_pair));
    }
    // Runs on each return path of read_trak, the fatal ones included, so the readers below can
    // leave early without releasing the tables themselves.
    ~track_state() {
        pu_array_free(&stts);
        pu_array_free(&stsc);
    }
    // A copy would hold the same array storage as its source, and both destructors would then free
    // it.
    track_state(const track_state &) = delete;
    track_state &operator=(const track_state &) = delete;
};

// Walk results: a child reader either succeeds or fails the whole parse.
enum class step { ok, fatal };

bool content_empty(const pmedia_mp4_box *box) {
    // Compares the whole box size with the header alone: a plain box of size 8 with an 8-byte
    // header carries nothing.
    return box->size == box->header_length;
}

// A 64-bit size field (a uuid header adds 16 bytes to either form).
bool size_needs_64_bits(const pmedia_mp4_box *box) {
    // The plain header has 8 bytes and the 64-bit form 16. With the 16 bytes of a uuid they become
    // 24 and 32, so 16 and 32 are the two lengths that mean a 64-bit size.
    return box->header_length == 16 || box->header_length == 32;
}

// The duration field of mvhd: all ones means unknown.
uint64_t movie_duration(uint64_t duration, uint32_t scale, bool wide) {
    // The width matters: 0xFFFFFFFF is the unknown mark in a version 0 box but an ordinary
    // duration in a version 1 box, where all 64 bits must be set.
    if (duration == (wide ? UINT64_MAX : uint64_t{UINT32_MAX})) return 0;
    return milliseconds(duration, scale);
}

uint32_t clamp32(uint64_t v) {
    return v > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(v);
}

// ---- sample tables

// A table of count entries of entry_bytes each after the 8 bytes of version, flags and count;
// pairs of its words first and second (indexes in 32-bit words) are appended to pairs unless
// pairs is NULL. False when it does not fit in its box or memory runs out.
bool read_table(pmedia_mp4_box_reader *r, const pmedia_mp4_box *box, uint32_t entry_bytes,
                uint32_t first, uint32_t second, pu_array *pairs, track_state *t) {
    uint32_t count = 0;
    if (room(r, box) < 8 || !r->skip(r, 4) || !u32(r, &count)) return false;
    // The product is taken in 64 bits because count comes from the file. With 8-byte entries a
    // count of 0x20000001 would wrap to 8 in 32 bits and pass the check. Once this holds, the
    // block reads below stay inside the box.
    if (uint64_t{count} * entry_bytes > room(r, box)) {
        pu_log_wv(kTag, "a sample table of %u entries does not fit in its box", count);
        return false;
    }
    // A table over the limit is well formed but too large to hold, so the track loses its
    // conformance and the parse goes on. Because conformant is cleared, read_trak does not run
    // interleaved on the table that was left out.
    if (pairs && count > PMEDIA_MP4_SAMPLE_TABLE_LIMIT) {
        pu_log_wv(kTag, "a sample table of %u entries is not kept", count);
        t->conformant = 0;
        pairs = nullptr;
    }
    // Also the path of a fast parse, which passes no array: the size check above still applies,
    // but the entries are skipped unread.
    if (!pairs) return pmedia_mp4_box_skip(r, box);
    uint8_t block[kBlock];
    // Whole entries per block, so none straddles two reads: 512 for the 8-byte stts entries, and
    // 341 for the 12-byte stsc entries, which leaves 4 bytes of the block unused.
    const uint32_t per_block = kBlock / entry_bytes;
    for (uint32_t done = 0; done < count;) {
        const uint32_t n = count - done < per_block ? count - done : per_block;
        if (!r->read(r, block, n * entry_bytes)) return false;
        for (uint32_t i = 0; i < n; ++i) {
            sample_pair p;
            pu_uint32_unpack_big(block + i * entry_bytes + first * 4, &p.first);
            pu_uint32_unpack_big(block + i * entry_bytes + second * 4, &p.second);
            if (!pu_array_catn(pairs, &p, 1)) return false;
        }
        done += n;
    }
    return pmedia_mp4_box_skip(r, box);
}

// stco: the offsets must not go down.
bool read_chunk_offsets(pmedia_mp4_box_reader *r, const pmedia_mp4_box *box, track_state *t) {
    uint32_t count = 0;
    if (room(r, box) < 8 || !r->skip(r, 4) || !u32(r, &count)) return false;
    if (uint64_t{count} * 4 > room(r, box)) {
        pu_log_wv(kTag, "a chunk offset table of %u entries does not fit in its box", count);
        return false;
    }
    uint8_t block[kBlock];
    // Starting from 0 lets the first offset pass whatever it is. The value is kept across blocks,
    // so the order is also checked where one block meets the next.
    uint32_t previous = 0;
    for (uint32_t done = 0; done < count;) {
        const uint32_t n = count - done < kBlock / 4 ? count - done : kBlock / 4;
        if (!r->read(r, block, n * 4)) return false;
        for (uint32_t i = 0; i < n; ++i) {
            uint32_t offset = 0;
            pu_uint32_unpack_big(block + i * 4, &offset);
            // Equal offsets are accepted. The first step down settles the matter, so the rest of
            // the table is skipped, and the track is marked instead of the parse failing.
            if (offset < previous) {
                t->conformant = 0;
                return pmedia_mp4_box_skip(r, box);
            }
            previous = offset;
        }
        done += n;
    }
    return pmedia_mp4_box_skip(r, box);
}

const sample_pair *pair_at(const pu_array *a, uint32_t i) {
    return static_cast<const sample_pair *>(pu_array_get_pos(a, i));
}

// Chunks of the track no longer than the limit. Runs of chunks that fall inside one
// time-to-sample pair share one duration and are checked together, so the work is bounded by
// the table sizes, not by the sample or chunk counts a file claims.
bool interleaved(const track_state *t) {
    const uint32_t pairs = pu_array_count(&t->stts);
    const uint32_t entries = pu_array_count(&t->stsc);
    // Without both tables or a time scale no chunk duration can be worked out, and the track
    // counts as not interleaved. A fast parse keeps neither table.
    if (pairs == 0 || entries == 0 || t->timescale == 0) return false;
    uint32_t pair = 0;
    // left_in_pair is the number of samples of the current stts pair not yet given to a chunk. It
    // carries over from one stsc run to the next, as chunks take their samples in order from both
    // tables.
    uint64_t left_in_pair = pair_at(&t->stts, 0)->first;
    for (uint32_t e = 0; e < entries; ++e) {
        const sample_pair *run = pair_at(&t->stsc, e);
        const bool last = e + 1 == entries;
        // A run lasts until the first chunk of the next entry. The last one has no such end, so it
        // is treated as endless and stops when the stts samples run out.
        uint64_t chunks = UINT64_MAX;
        if (!last) {
            const uint32_t next = pair_at(&t->stsc, e + 1)->first;
            // First chunks that go down would make the unsigned difference below wrap to a huge
            // run. Equal ones are let through and give a run of 0 chunks.
            if (next < run->first) return false;
            chunks = next - run->first;
        }
        const uint32_t per_chunk = run->second;
        // Chunks without samples use up no time, so a run of them is passed over. In the last,
        // endless run nothing would ever use up the samples, so the check ends there. This also
        // keeps the division below from dividing by zero.
        if (per_chunk == 0) {
            if (last) return true;
            continue;
        }
        while (chunks > 0) {
            // A loop and not a single step, because an stts pair may itself have a sample count of
            // 0. Running out of pairs means all samples were placed and no chunk was too long.
            while (left_in_pair == 0) {
                if (++pair == pairs) return true;
                left_in_pair = pair_at(&t->stts, pair)->first;
            }
            const uint64_t delta = pair_at(&t->stts, pair)->second;
            // Takes as many whole chunks as fit at once. With a time scale of 1000, one stts pair
            // of 10 samples of 100 and 4 samples per chunk, k is 2, each chunk lasts 400 ms, and 2
            // samples stay for the branch below, which runs out of pairs and returns true without
            // measuring that short tail.
            if (left_in_pair >= per_chunk) {
                // Whole chunks inside this pair all last per_chunk × delta.
                uint64_t k = left_in_pair / per_chunk;
                // The run may end before the pair does; the samples left over then belong to the
                // next run.
                if (k > chunks) k = chunks;
                if (milliseconds(per_chunk * delta, t->timescale) > PMEDIA_MP4_CHUNK_DURATION_LIMIT)
                    return false;
                left_in_pair -= k * per_chunk;
                chunks -= k;
                continue;
            }
            // One chunk across pairs.
            uint64_t need = per_chunk, sum = 0;
            // Gathers one chunk piece by piece. With pairs of 3 samples of 100 and 5 samples of
            // 200 and 4 samples per chunk, it takes 3 and then 1, so sum is 500 and 4 samples stay
            // in the second pair. The sum fits in 64 bits, as a chunk has fewer than 2^32 samples,
            // each shorter than 2^32.
            while (need > 0) {
                while (left_in_pair == 0) {
                    if (++pair == pairs) return true;
                    left_in_pair = pair_at(&t->stts, pair)->first;
                }
                const uint64_t take = need < left_in_pair ? need : left_in_pair;
                sum += take * pair_at(&t->stts, pair)->second;
                left_in_pair -= take;
                need -= take;
            }
            if (milliseconds(sum, t->timescale) > PMEDIA_MP4_CHUNK_DURATION_LIMIT) return false;
            // Exactly one chunk was measured, and the outer loop goes back to the quick path if
            // the new pair holds enough samples for a whole chunk.
            --chunks;
        }
    }
    return true;
}

// ---- stsd

step read_stsd(pmedia_mp4_box_reader *r, const pmedia_mp4_box *box, track_state *t) {
    // Entries are decoded according to t->handler, so read_mdia must have met hdlr before the minf
    // that leads here. With the handler still at its default, entries are only stepped over.
    uint32_t count = 0;
    if (room(r, box) < 8 || !r->skip(r, 4) || !u32(r, &count)) return step::fatal;
    for (uint32_t i = 0; i < count; ++i) {
        pmedia_mp4_box entry;
        // A separate flag for each entry header, merged into conformant below only for entries
        // that are kept or passed over, not for one that ends the loop.
        uint8_t flag = 1;
        if (!pmedia_mp4_box_read_header(r, &entry, &flag, room(r, box))) break;
        if (t->handler == PMEDIA_MP4_HANDLER_SOUND) {
            // A protected sound track fails the whole parse, unlike an unknown sound entry, which
            // only ends the walk over the entries.
            if (is(&entry, "drms")) {
                pu_log_w(kTag, "the audio track is protected (drms)");
                return step::fatal;
            }
            // Entries read so far are kept, and the skip after the loop moves past the rest of
            // stsd.
            if (!is(&entry, "mp4a") && !is(&entry, "alac") && !is(&entry, "samr") &&
                !is(&entry, "sawb") && !is(&entry, "sawp"))
                break;
            pmedia_mp4_audio_entry a;
            // The result is ignored on purpose: the record is zeroed before reading and keeps what
            // was filled up to a failure, so it can be used either way. Conformance is taken from
            // a.ok.
            pmedia_mp4_read_audio_entry(r, &a, &entry);
            if (!(flag && a.ok)) t->conformant = 0;
            // The highest priority wins, and on a tie the earlier entry stays because the
            // comparison is strict.
            if (!t->have_entry || a.priority > t->audio.priority) t->audio = a;
            t->have_entry = true;
        } else if (t->handler == PMEDIA_MP4_HANDLER_VIDEO) {
            pmedia_mp4_video_entry v;
            pmedia_mp4_read_visual_entry(r, &v, &entry);
            if (!(flag && v.ok)) t->conformant = 0;
            if (!t->have_entry || v.priority > t->video.priority) t->video = v;
            t->have_entry = true;
        } else if (!flag) {
            t->conformant = 0;
        }
        // The entry reader may have stopped anywhere inside the entry. Moving to its end puts the
        // reader on the next entry header.
        if (!pmedia_mp4_box_skip(r, &entry)) return step::fatal;
    }
    return pmedia_mp4_box_skip(r, box) ? step::ok : step::fatal;
}

step read_stbl(pmedia_mp4_box_reader *r, const pmedia_mp4_box *stbl, track_state *t, bool fast) {
    // One flag for each table a track needs. A missing table costs conformance, while a table that
    // does not fit its box ends the parse.
    bool stsd = false, stts = false, stsc = false, stsz = false, stco = false;
    pmedia_mp4_box box;
    while (pmedia_mp4_box_read_header(r, &box, &t->conformant, room(r, stbl))) {
        bool ok = true;
        if (is(&box, "stsd")) {
            stsd = true;
            if (read_stsd(r, &box, t) == step::fatal) return step::fatal;
        } else if (is(&box, "stts")) {
            stts = true;
            // An stts entry is two words, sample count and delta, and both are kept. An stsc entry
            // has a third word, which is stepped over by its entry size of 12.
            ok = read_table(r, &box, 8, 0, 1, fast ? nullptr : &t->stts, t);
        } else if (is(&box, "stsc")) {
            stsc = true;
            ok = read_table(r, &box, 12, 0, 1, fast ? nullptr : &t->stsc, t);
        } else if (is(&box, "stsz") || is(&box, "stz2")) {
            stsz = true;
            // The compact size table stands in for stsz as far as presence goes, but a track that
            // uses it is not conformant.
            if (is(&box, "stz2")) t->conformant = 0;
            ok = pmedia_mp4_box_skip(r, &box);
        } else if (is(&box, "stco")) {
            stco = true;
            ok = read_chunk_offsets(r, &box, t);
        } else if (is(&box, "co64")) {
            // 64-bit offsets satisfy the need for a chunk offset table, but their order is not
            // checked as it is for stco.
            stco = true;
            ok = pmedia_mp4_box_skip(r, &box);
        } else {
            ok = pmedia_mp4_box_skip(r, &box);
        }
        if (!ok) return step::fatal;
    }
    if (!(stsd && stts && stsc && stsz && stco)) t->conformant = 0;
    return pmedia_mp4_box_skip(r, stbl) ? step::ok : step::fatal;
}

// ---- trak

// version, skip 11 or 19 bytes, then the 32-bit field (time scale) that follows.
bool read_versioned_u32(pmedia_mp4_box_reader *r, const pmedia_mp4_box *box, uint8_t *version,
                        uint32_t *value) {
    if (room(r, box) < 1 || !u8(r, version)) return false;
    // After the version byte come 3 bytes of flags and two times, of 4 bytes each in version 0 and
    // 8 bytes each in version 1: 3 + 8 = 11 or 3 + 16 = 19. mvhd and mdhd share this beginning, so
    // both are read here.
    const uint32_t skip = *version == 1 ? 19 : 11;
    return room(r, box) >= skip + 4u && r->skip(r, skip) && u32(r, value);
}

step read_minf(pmedia_mp4_box_reader *r, const pmedia_mp4_box *minf, track_state *t, bool fast) {
    bool dinf = false, stbl = false;
    pmedia_mp4_box box;
    while (pmedia_mp4_box_read_header(r, &box, &t->conformant, room(r, minf))) {
        if (is(&box, "stbl")) {
            stbl = true;
            if (content_empty(&box)) t->conformant = 0;
            if (read_stbl(r, &box, t, fast) == step::fatal) return step::fatal;
            // read_stbl has already moved to the end of the box, so the common skip below is not
            // needed.
            continue;
        }
        if (is(&box, "dinf")) {
            dinf = true;
            if (content_empty(&box)) t->conformant = 0;
        }
        if (!pmedia_mp4_box_skip(r, &box)) return step::fatal;
    }
    if (!dinf || !stbl) t->conformant = 0;
    return pmedia_mp4_box_skip(r, minf) ? step::ok : step::fatal;
}

step read_mdia(pmedia_mp4_box_reader *r, const pmedia_mp4_box *mdia, track_state *t, bool fast) {
    bool mdhd = false, hdlr = false, minf = false;
    pmedia_mp4_box box;
    while (pmedia_mp4_box_read_header(r, &box, &t->conformant, room(r, mdia))) {
        if (is(&box, "mdhd")) {
            uint8_t version = 0;
            if (!read_versioned_u32(r, &box, &version, &t->timescale)) {
                pu_log_w(kTag, "mdhd is too short");
                return step::fatal;
            }
            mdhd = true;
            if (!pmedia_mp4_box_skip(r, &box)) return step::fatal;
        } else if (is(&box, "hdlr")) {
            if (content_empty(&box)) t->conformant = 0;
            // An unreadable handler is not fatal. It counts as a missing hdlr, which clears
            // conformant after the loop.
            hdlr = pmedia_mp4_box_read_handler_type(r, &box, &t->handler);
            if (!pmedia_mp4_box_skip(r, &box)) return step::fatal;
        } else if (is(&box, "minf")) {
            minf = true;
            if (content_empty(&box)) t->conformant = 0;
            if (read_minf(r, &box, t, fast) == step::fatal) return step::fatal;
        } else if (!pmedia_mp4_box_skip(r, &box)) {
            return step::fatal;
        }
    }
    if (!mdhd || !hdlr || !minf) t->conformant = 0;
    return pmedia_mp4_box_skip(r, mdia) ? step::ok : step::fatal;
}

void choose_audio(pmedia_mp4_info *info, const track_state &t, movie_context *m) {
    const pmedia_mp4_audio_entry &a = t.audio;
    // Can run more than once for a movie: read_trak calls it again when a later enabled track has
    // a lower id, and the plain fields below are then overwritten.
    m->audio_chosen = true;
    m->audio_id = t.track_id;
    info->has_audio = 1;
    info->audio_codec = a.kind;
    info->audio_object_type = a.audio_object_type;
    info->audio_max_bitrate = a.max_bitrate;
    info->audio_avg_bitrate = a.avg_bitrate;
    info->channels = a.channels;
    info->single_channel_elements = a.single_channel_elements;
    info->channel_pair_elements = a.channel_pair_elements;
    info->lfe_elements = a.lfe_elements;
    // Entries that give no rate of their own fall back to the media time scale: an entry with rate
    // 0 in a track of time scale 8000 reports 8000.
    info->sample_rate = a.sample_rate ? a.sample_rate : t.timescale;
    if (a.bits_per_sample) info->bits_per_sample = a.bits_per_sample;
    if (a.kind == PMEDIA_MP4_AUDIO_SAMR || a.kind == PMEDIA_MP4_AUDIO_SAWB)
        memcpy(info->amr_mode_set, a.amr_mode_set, 2);
    if (!info->codec_config && a.codec_config_size) {
        // info owns this copy, and pmedia_mp4_info_free releases it. A failed allocation does not
        // fail the parse, and the size is set only together with the pointer.
        info->codec_config = static_cast<uint8_t *>(pu_alloc(a.codec_config_size));
        if (info->codec_config) {
            memcpy(info->codec_config, a.codec_config, a.codec_config_size);
            info->codec_config_size = a.codec_config_size;
        }
    }
    // Only cleared here; pmedia_mp4_info_parse sets it to 1 at the start. In a fast parse
    // t.interleave stays false, so choosing a track clears the flag.
    if (!t.interleave) info->interleave_ok = 0;
}

void choose_video(pmedia_mp4_info *info, const track_state &t, movie_context *m) {
    const pmedia_mp4_video_entry &v = t.video;
    m->video_chosen = true;
    m->video_id = t.track_id;
    // The kind is passed on only inside the range from MP4V to JPEG. An entry that was not
    // recognised has kind 0 and is reported as OTHER.
    info->video_codec = v.kind >= PMEDIA_MP4_VIDEO_MP4V && v.kind <= PMEDIA_MP4_VIDEO_JPEG
                            ? v.kind
                            : uint32_t{PMEDIA_MP4_VIDEO_OTHER};
    // Reset first because the loop below keeps a maximum, and the rate of a track chosen earlier
    // must not take part in it.
    info->frame_rate = 0;
    if (v.kind == PMEDIA_MP4_VIDEO_MP4V) {
        info->visual_profile_level = v.profile_level;
        info->video_object_type = v.object_type;
        info->frame_rate = v.frame_rate;
    } else if (v.kind == PMEDIA_MP4_VIDEO_AVC) {
        info->video_profile = v.profile;
        info->video_level = v.level;
        info->constraint_set1_flag = v.constraint_set1_flag;
        info->constraint_set3_flag = v.constraint_set3_flag;
    } else if (v.kind == PMEDIA_MP4_VIDEO_S263) {
        info->video_profile = v.profile;
        info->video_level = v.level;
    }
    // The shortest sample gives the highest rate: a time scale of 90000 and a delta of 3003 give
    // 90000000 / 3003 = 29970, that is 29.970 frames per second. The fixed rate of an mp4v entry
    // is the lower bound. A fast parse has no stts pairs, so only that fixed rate can be reported.
    for (uint32_t i = 0; i < pu_array_count(&t.stts); ++i) {
        const uint32_t delta = pair_at(&t.stts, i)->second;
        // A delta of 0 has no rate and would divide by zero.
        if (delta == 0) continue;
        // Multiplied in 64 bits and then clamped, since a large time scale with a delta of 1 gives
        // more than 32 bits can hold.
        const uint32_t rate = clamp32(uint64_t{t.timescale} * 1000 / delta);
        if (rate > info->frame_rate) info->frame_rate = rate;
    }
    info->width = v.width;
    info->height = v.height;
    info->video_max_bitrate = v.max_bitrate;
    info->video_avg_bitrate = v.avg_bitrate;
    if (!t.interleave) info->interleave_ok = 0;
}

step read_trak(pmedia_mp4_box_reader *r, pmedia_mp4_info *info, const pmedia_mp4_box *trak,
               movie_context *m) {
    track_state t;
    bool tkhd = false, mdia = false;
    if (content_empty(trak)) t.conformant = 0;
    pmedia_mp4_box box;
    while (pmedia_mp4_box_read_header(r, &box, &t.conformant, room(r, trak))) {
        if (is(&box, "tkhd")) {
            uint8_t head[4];
            if (room(r, &box) < 4 || !r->read(r, head, 4)) return step::fatal;
            // The track id follows two times, of 8 bytes each in version 1 and 4 bytes each in
            // version 0. The version is head[0], and the lowest bit of the flags in head[3] says
            // whether the track is enabled.
            const uint32_t skip = head[0] == 1 ? 16 : 8;
            if (room(r, &box) < skip + 4u || !r->skip(r, skip) || !u32(r, &t.track_id)) {
                pu_log_w(kTag, "tkhd is too short");
                return step::fatal;
            }
            t.enabled = head[3] & 1;
            tkhd = true;
            if (!pmedia_mp4_box_skip(r, &box)) return step::fatal;
        } else if (is(&box, "mdia")) {
            mdia = true;
            if (content_empty(&box)) t.conformant = 0;
            if (read_mdia(r, &box, &t, m->fast) == step::fatal) return step::fatal;
        } else if (!pmedia_mp4_box_skip(r, &box)) {
            return step::fatal;
        }
    }
    // A fast parse keeps no tables to check, so its tracks are never reported as conformant and
    // layout_ok ends up cleared.
    if (m->fast || !tkhd || !mdia) t.conformant = 0;
    const bool av = t.handler == PMEDIA_MP4_HANDLER_SOUND || t.handler == PMEDIA_MP4_HANDLER_VIDEO;
    // Needs the complete tables, so it runs after all children are read, and before choose_audio
    // or choose_video, which pass the result on to info.
    if (av && t.conformant) t.interleave = interleaved(&t);
    if (t.handler == PMEDIA_MP4_HANDLER_SOUND) {
        // The enabled track with the lowest id represents its kind, wherever it stands in the
        // file. With equal ids the first one stays.
        if (t.enabled && (!m->audio_chosen || t.track_id < m->audio_id)) choose_audio(info, t, m);
        if (!m->audio_seen || t.track_id < m->lowest_audio) m->lowest_audio = t.track_id;
        m->audio_seen = true;
    } else if (t.handler == PMEDIA_MP4_HANDLER_VIDEO) {
        if (t.enabled && (!m->video_chosen || t.track_id < m->video_id)) choose_video(info, t, m);
        if (!m->video_seen || t.track_id < m->lowest_video) m->lowest_video = t.track_id;
        m->video_seen = true;
    }
    if (!t.conformant) info->layout_ok = 0;
    if (pu_array_count(&info->tracks) >= PMEDIA_MP4_TRACK_LIMIT) {
        pu_log_wv(kTag, "more than %u tracks", PMEDIA_MP4_TRACK_LIMIT);
        return step::fatal;
    }
    // Tracks of all kinds are recorded, not just sound and video, because pmedia_mp4_info_box_moof
    // needs the time scale of whichever track a fragment names.
    const pmedia_mp4_track entry{t.track_id, t.timescale};
    if (!pu_array_catn(&info->tracks, &entry, 1)) return step::fatal;
    return pmedia_mp4_box_skip(r, trak) ? step::ok : step::fatal;
}

// ---- mvhd, iods

bool read_mvhd(pmedia_mp4_box_reader *r, pmedia_mp4_info *info, const pmedia_mp4_box *box) {
    uint8_t version = 0;
    uint32_t scale = 0;
    if (!read_versioned_u32(r, box, &version, &scale)) return false;
    uint64_t duration = 0;
    // Version 1 widens the duration to 64 bits, while the time scale before it has 32 bits in both
    // versions.
    if (version == 1) {
        if (room(r, box) < 8 || !u64(r, &duration)) return false;
    } else {
        uint32_t d = 0;
        if (room(r, box) < 4 || !u32(r, &d)) return false;
        duration = d;
    }
    info->duration = movie_duration(duration, scale, version == 1);
    return pmedia_mp4_box_skip(r, box);
}

bool read_iods(pmedia_mp4_box_reader *r, pmedia_mp4_info *info, const pmedia_mp4_box *box) {
    uint8_t tag = 0;
    uint32_t length = 0, used = 0;
    // Four bytes of version and flags come before the descriptor. Its length is checked against
    // the box here, so the reads below need to check only against length.
    if (room(r, box) < 4 || !r->skip(r, 4) ||
        !pmedia_mp4_read_descriptor_header(r, &tag, &length, &used) || length > room(r, box))
        return false;
    if (tag == 0x10) {
        uint8_t head[2];
        if (length < 2 || !r->read(r, head, 2)) return false;
        // With this bit set a URL takes the place of the profile and level bytes, so there is
        // nothing to read.
        if (!(head[1] & 0x20)) {
            uint8_t levels[4];
            // The 2 bytes already read and these 4 make the 6. An mp4v track also sets
            // visual_profile_level in choose_video, so whichever of iods and the chosen trak comes
            // later in the moov decides the value.
            if (length < 6 || !r->read(r, levels, 4)) return false;
            info->audio_profile_level = levels[2];
            info->visual_profile_level = levels[3];
        }
    }
    return pmedia_mp4_box_skip(r, box);
}

// Declared ahead because the calls form a circle: read_moov calls pmedia_mp4_info_box_cmov, that
// calls read_cmvd, and read_cmvd calls read_moov for the inflated movie.
step read_moov(pmedia_mp4_box_reader *r, pmedia_mp4_info *info, const pmedia_mp4_box *moov,
               bool fast, bool inside_cmov);

// ---- cmov

// Inflates the compressed movie of a cmvd box at the reader into out (capacity bytes).
bool inflate_movie(pmedia_mp4_box_reader *r, const pmedia_mp4_box *box, uint8_t *out,
                   uint32_t capacity, uint32_t *length) {
    // Zeroed so that zlib uses its own allocation functions and sees no input yet, as inflateInit
    // requires these fields to be set.
    z_stream z{};
    *length = 0;
    if (inflateInit(&z) != Z_OK) {
        pu_log_w(kCmovTag, "cannot start zlib to inflate a cmov box");
        return false;
    }
    z.next_out = out;
    // The output is limited to the size the file declared, which read_cmvd has checked against the
    // limit, so a stream that expands further stops here instead of writing past out.
    z.avail_out = capacity;
    uint8_t piece[kInflatePiece];
    int status = Z_OK;
    while (status == Z_OK) {
        const uint64_t left = room(r, box);
        const uint32_t n = left < kInflatePiece ? static_cast<uint32_t>(left) : kInflatePiece;
        // Input that runs out before the end of the stream leaves status at Z_OK, and the final
        // comparison with Z_STREAM_END turns that into a failure.
        if (n == 0 || !r->read(r, piece, n)) break;
        z.next_in = piece;
        z.avail_in = n;
        while (status == Z_OK && z.avail_in > 0) status = inflate(&z, Z_SYNC_FLUSH);
    }
    // inflate makes no progress once the output is full and the stream has not ended.
    if (status == Z_BUF_ERROR && z.avail_out == 0)
        pu_log_w(kCmovTag, "The output buffer is insufficient.");
    if (status != Z_STREAM_END) pu_log_w(kCmovTag, "cannot inflate a cmov box");
    *length = capacity - z.avail_out;
    // Reached on each path after a successful inflateInit, since the loop leaves by break and not
    // by return; otherwise the zlib state would leak.
    inflateEnd(&z);
    return status == Z_STREAM_END;
}

// Bytes between the reader's position and the end of its stream.
uint64_t left_in_stream(pmedia_mp4_box_reader *r) {
    uint64_t size = 0, position = 0;
    // Any failure gives 0, which callers see as no room for another box.
    if (!r->get_size(r, &size) || !r->get_position(r, &position) || position > size) return 0;
    return size - position;
}

bool read_cmvd(pmedia_mp4_box_reader *r, pmedia_mp4_info *info, const pmedia_mp4_box *box,
               bool fast) {
    uint32_t size = 0;
    if (room(r, box) < 4 || !u32(r, &size)) return false;
    // Checked before allocating, because the size is whatever the file claims.
    if (size > PMEDIA_MP4_CMOV_SIZE_LIMIT) {
        pu_log_wv(kCmovTag, "a compressed movie of %u bytes is over the limit", size);
        return false;
    }
    // A declared size of 0 still asks for one byte, so the outcome does not depend on what an
    // allocation of no bytes returns.
    auto *out = static_cast<uint8_t *>(pu_alloc(size ? size : 1));
    if (!out) return false;
    uint32_t length = 0;
    bool ok = inflate_movie(r, box, out, size, &length);
    if (ok) {
        // The inner reader is given the bytes really inflated, not the declared size, so a stream
        // that ends early does not expose the unwritten tail of the buffer.
        const uint64_t total = length;
        pmedia_mp4_box_reader *inner = pmedia_mp4_box_reader_create_from_memory(out, &total);
        ok = inner != nullptr;
        pmedia_mp4_box child;
        // The inflated bytes are walked like the top level of a file. Passing true for inside_cmov
        // makes read_moov skip a further cmov, which limits the nesting to one level.
        while (ok &&
               pmedia_mp4_box_read_header(inner, &child, &info->layout_ok, left_in_stream(inner))) {
            if (is(&child, "moov"))
                ok = read_moov(inner, info, &child, fast, true) == step::ok;
            else
                ok = pmedia_mp4_box_skip(inner, &child);
        }
        // The inner reader works on out, so it goes before the buffer does.
        if (inner) inner->free(inner);
    }
    pu_alloc_free(out);
    return ok && pmedia_mp4_box_skip(r, box);
}

// ---- moov

step read_moov(pmedia_mp4_box_reader *r, pmedia_mp4_info *info, const pmedia_mp4_box *moov,
               bool fast, bool inside_cmov) {
    // An empty movie box is a layout flaw, not a failure: the parse still counts it as a movie box
    // found.
    if (content_empty(moov)) {
        info->layout_ok = 0;
        return step::ok;
    }
    movie_context m;
    m.fast = fast;
    bool mvhd = false;
    pmedia_mp4_box box;
    while (pmedia_mp4_box_read_header(r, &box, &info->layout_ok, room(r, moov))) {
        if (is(&box, "mvhd")) {
            if (!read_mvhd(r, info, &box)) {
                pu_log_w(kTag, "mvhd is too short");
                return step::fatal;
            }
            mvhd = true;
        } else if (is(&box, "iods")) {
            if (!read_iods(r, info, &box)) {
                pu_log_w(kTag, "the initial object descriptor does not fit");
                return step::fatal;
            }
        } else if (is(&box, "trak")) {
            if (read_trak(r, info, &box, &m) == step::fatal) return step::fatal;
        } else if (is(&box, "udta")) {
            // Unlike a cmov, user data that cannot be read ends the parse.
            if (!pmedia_mp4_info_box_udta(r, info, &box)) return step::fatal;
        } else if (is(&box, "cmov") && !inside_cmov) {
            // On failure the reader may stand anywhere inside the cmov, so it is moved to the end
            // of the box and the movie goes on without the compressed part.
            if (!pmedia_mp4_info_box_cmov(r, info, &box, fast)) {
                pu_log_w(kMoovTag, "cmov box cannot be parsed.");
                if (!pmedia_mp4_box_skip(r, &box)) return step::fatal;
            }
        } else if (!pmedia_mp4_box_skip(r, &box)) {
            return step::fatal;
        }
    }
    if (!pmedia_mp4_box_skip(r, moov)) return step::fatal;
    // An outer moov that holds just a cmov also ends here, because an mvhd found inside the
    // compressed movie sets the flag of the inner call, not this one.
    if (!mvhd) {
        info->layout_ok = 0;
        return step::ok;
    }
    if (!m.audio_chosen && !m.video_chosen) info->layout_ok = 0;
    // True when a disabled track of the same kind has a lower id. With sound track 1 disabled and
    // sound track 2 enabled, audio_id is 2 and lowest_audio is 1, so the layout is marked.
    if (m.audio_chosen && m.lowest_audio < m.audio_id) info->layout_ok = 0;
    if (m.video_chosen && m.lowest_video < m.video_id) info->layout_ok = 0;
    return step::ok;
}

// ---- moof

// One trun: the sum of its sample durations.
bool read_trun(pmedia_mp4_box_reader *r, const pmedia_mp4_box *box, uint32_t default_duration,
               uint64_t *sum) {
    uint8_t head[4];
    uint32_t count = 0;
    if (room(r, box) < 8 || !r->read(r, head, 4) || !u32(r, &count)) return false;
    const uint32_t flags = uint32_t{head[1]} << 16 | uint32_t{head[2]} << 8 | head[3];
    // The two optional fields between the count and the samples, 4 bytes each. Their values are
    // not needed, only their length.
    const uint32_t skip = (flags & 0x01 ? 4 : 0) + (flags & 0x04 ? 4 : 0);
    if (room(r, box) < skip || !r->skip(r, skip)) return false;
    // Each of the four flags adds one 32-bit field to a sample. With flags 0x301 the run skips 4
    // bytes and has 8 bytes per sample, so 100 samples need 800 bytes.
    uint32_t per_sample = 0;
    for (uint32_t f : {0x100u, 0x200u, 0x400u, 0x800u})
        if (flags & f) per_sample += 4;
    if (uint64_t{count} * per_sample > room(r, box)) {
        pu_log_wv(kTag, "a track run of %u samples does not fit in its box", count);
        return false;
    }
    // Without stored durations all samples last the default, and no sample is read. Returning here
    // also matters for the division below: past this point 0x100 is set, so per_sample is at least
    // 4.
    if (!(flags & 0x100)) {
        *sum = add_held(*sum, uint64_t{count} * default_duration);
        return pmedia_mp4_box_skip(r, box);
    }
    uint8_t block[kBlock];
    const uint32_t per_block = kBlock / per_sample;
    for (uint32_t done = 0; done < count;) {
        const uint32_t n = count - done < per_block ? count - done : per_block;
        if (!r->read(r, block, n * per_sample)) return false;
        for (uint32_t i = 0; i < n; ++i) {
            // The duration is the first field of a sample when present, hence no offset within the
            // entry. A stored 0 counts as the default duration.
            uint32_t d = 0;
            pu_uint32_unpack_big(block + i * per_sample, &d);
            *sum = add_held(*sum, d ? d : default_duration);
        }
        done += n;
    }
    return pmedia_mp4_box_skip(r, box);
}

bool read_traf(pmedia_mp4_box_reader *r, const pmedia_mp4_box *traf, uint8_t *flag,
               uint32_t *track_id, uint64_t *sum) {
    // Filled from tfhd and used by the runs after it, so a trun placed before the tfhd would be
    // summed with 0. The total in sum grows over all runs of the fragment.
    uint32_t default_duration = 0;
    pmedia_mp4_box box;
    while (pmedia_mp4_box_read_header(r, &box, flag, room(r, traf))) {
        if (is(&box, "tfhd")) {
            uint8_t head[4];
            if (room(r, &box) < 8 || !r->read(r, head, 4) || !u32(r, track_id)) return false;
            const uint32_t flags = uint32_t{head[1]} << 16 | uint32_t{head[2]} << 8 | head[3];
            // Two optional fields stand before the default duration, one of 8 bytes and one of 4.
            // With flags 0x0B all 12 bytes are skipped and the duration follows.
            const uint32_t skip = (flags & 0x01 ? 8 : 0) + (flags & 0x02 ? 4 : 0);
            if (room(r, &box) < skip || !r->skip(r, skip)) return false;
            if ((flags & 0x08) && (room(r, &box) < 4 || !u32(r, &default_duration))) return false;
        } else if (is(&box, "trun")) {
            if (!read_trun(r, &box, default_duration, sum)) return false;
        }
        if (!pmedia_mp4_box_skip(r, &box)) return false;
    }
    return pmedia_mp4_box_skip(r, traf);
}

}  // namespace

int pmedia_mp4_info_track_array_comparator_default(const void *a, const void *b, void *) {
    const auto *x = static_cast<const pmedia_mp4_track *>(a);
    const auto *y = static_cast<const pmedia_mp4_track *>(b);
    // Compared rather than subtracted, because the difference of two unsigned ids would not give a
    // usable sign.
    return x->track_id < y->track_id ? -1 : x->track_id > y->track_id ? 1 : 0;
}

uint32_t pmedia_mp4_info_find_track(const pu_array *tracks, uint32_t track_id) {
    const pmedia_mp4_track key{track_id, 0};
    const uint32_t i =
        pu_array_find2(tracks, &key, pmedia_mp4_info_track_array_comparator_default, nullptr);
    // A missing track is reported as the number of tracks, so callers test the result against the
    // count before using it as an index.
    return i == PU_ARRAY_INDEX_NONE ? pu_array_count(tracks) : i;
}

void pmedia_mp4_info_init(pmedia_mp4_info *info) {
    // Overwrites everything without freeing, so it is for a fresh record. One that has been filled
    // goes through pmedia_mp4_info_free, which leaves it initialised again.
    memset(info, 0, sizeof *info);
    pu_array_init(&info->tracks, sizeof(pmedia_mp4_track));
}

pmedia_mp4_info *pmedia_mp4_info_create(void) {
    auto *info = static_cast<pmedia_mp4_info *>(pu_alloc_zero(sizeof(pmedia_mp4_info)));
    if (!info) return nullptr;
    pmedia_mp4_info_init(info);
    // Set after the init, which zeroes the whole record. It tells pmedia_mp4_info_free to release
    // the record itself as well as its contents.
    info->heap_owned = 1;
    return info;
}

void pmedia_mp4_info_free(pmedia_mp4_info *info) {
    if (!info) return;
    for (char *text :
         {info->compatible_brands, info->title, info->artist, info->album_artist, info->composer,
          info->comment, info->album, info->genre, info->copyright, info->date})
        pu_alloc_free(text);
    pu_alloc_free(info->codec_config);
    pu_array_free(&info->tracks);
    pmedia_picture_free(info->cover);
    // Saved before the memset wipes it. A record owned by the caller ends up empty and ready for
    // another parse, and freeing it twice does no harm.
    const bool heap = info->heap_owned;
    memset(info, 0, sizeof *info);
    pu_array_init(&info->tracks, sizeof(pmedia_mp4_track));
    if (heap) pu_alloc_free(info);
}

pu_bool pmedia_mp4_info_box_moov(pmedia_mp4_box_reader *reader, pmedia_mp4_info *info,
                                 const pmedia_mp4_box *box, pu_bool fast) {
    return read_moov(reader, info, box, fast, false) == step::ok;
}

pu_bool pmedia_mp4_info_box_cmov(pmedia_mp4_box_reader *r, pmedia_mp4_info *info,
                                 const pmedia_mp4_box *cmov, pu_bool fast) {
    pmedia_mp4_box box;
    while (pmedia_mp4_box_read_header(r, &box, &info->layout_ok, room(r, cmov))) {
        bool ok = true;
        if (is(&box, "dcom")) {
            // The 4 bytes that name the compression method are stepped over without a look; the
            // data in cmvd is handed to zlib in any case.
            ok = room(r, &box) >= 4 && r->skip(r, 4) && pmedia_mp4_box_skip(r, &box);
        } else if (is(&box, "cmvd")) {
            ok = read_cmvd(r, info, &box, fast);
        } else {
            ok = pmedia_mp4_box_skip(r, &box);
        }
        if (!ok) return false;
    }
    return pmedia_mp4_box_skip(r, cmov);
}

pu_bool pmedia_mp4_info_box_moof(pmedia_mp4_box_reader *r, pmedia_mp4_info *info,
                                 const pmedia_mp4_box *moof) {
    if (content_empty(moof)) {
        info->layout_ok = 0;
        return true;
    }
    uint8_t flag = 1;
    bool mfhd = false, traf = false;
    uint32_t track_id = 0;
    uint64_t sum = 0;
    pmedia_mp4_box box;
    while (pmedia_mp4_box_read_header(r, &box, &flag, room(r, moof))) {
        // Only the first traf adds to the duration; later ones are skipped like any other box.
        if (is(&box, "traf") && !traf) {
            traf = true;
            if (!read_traf(r, &box, &flag, &track_id, &sum)) return false;
            continue;
        }
        if (is(&box, "mfhd")) mfhd = true;
        if (!pmedia_mp4_box_skip(r, &box)) return false;
    }
    if (!traf || !mfhd || !flag) info->layout_ok = 0;
    // The track list comes from the moov, so a fragment that stands before it finds no track and
    // adds nothing.
    const uint32_t i = pmedia_mp4_info_find_track(&info->tracks, track_id);
    if (traf && i < pu_array_count(&info->tracks)) {
        const auto *t = static_cast<const pmedia_mp4_track *>(pu_array_get_pos(&info->tracks, i));
        // The sum is in units of the track's time scale: 96000 units at 48000 per second add 2000
        // ms. This builds on the duration set by read_mvhd.
        info->duration = add_held(info->duration, milliseconds(sum, t->timescale));
    }
    return pmedia_mp4_box_skip(r, moof);
}

pu_bool pmedia_mp4_info_parse(pmedia_mp4_info *info, pmedia_mp4_box_reader *r, pu_bool fast,
                              pu_bool extract_cover) {
    // These three start as good and are cleared by whatever goes against them. The other fields
    // are not reset, so info must be initialised beforehand. After a failure it keeps what was
    // filled, and pmedia_mp4_info_free must still release it.
    info->layout_ok = 1;
    info->interleave_ok = 1;
    info->moov_size_ok = 1;
    uint64_t size = 0;
    if (!r->get_size(r, &size)) return false;
    // fragment_open is true from a moof until the next mdat. A second moof in between, or the end
    // of the file, finds it still set and clears layout_ok.
    bool ftyp = false, moov = false, mdat = false, fragment_open = false;
    pmedia_mp4_box box;
    for (;;) {
        uint64_t position = 0;
        if (!r->get_position(r, &position) || position > size) return false;
        if (!pmedia_mp4_box_read_header(r, &box, &info->layout_ok, size - position)) break;
        if (is(&box, "ftyp")) {
            const uint64_t content = box.size - box.header_length;
            if (content < 8 || !r->read(r, info->major_brand, 4) || !r->skip(r, 4)) return false;
            const uint64_t rest = content - 8;
            if (rest % 4 != 0) {
                pu_log_w(kTag, "the compatible brands are not a multiple of 4 bytes");
                return false;
            }
            if (rest > 0) {
                // Brands past the limit do not change what a file is taken for.
                const uint32_t kept = rest < kBlock ? static_cast<uint32_t>(rest) : kBlock;
                // One zeroed byte more than is read ends the brands as a C string. The cap of 4096
                // is a multiple of 4, so the last brand kept is whole.
                char *brands = static_cast<char *>(pu_alloc_zero(kept + 1u));
                if (!brands || !r->read(r, brands, kept)) {
                    pu_alloc_free(brands);
                    return false;
                }
                // A file with a second ftyp would otherwise leak the string of the first.
                pu_alloc_free(info->compatible_brands);
                info->compatible_brands = brands;
            }
            if (!pmedia_mp4_box_skip(r, &box)) return false;
            ftyp = true;
        } else if (is(&box, "moov")) {
            if (!ftyp) info->layout_ok = 0;
            if (size_needs_64_bits(&box) || box.size > PMEDIA_MP4_MOOV_SIZE_LIMIT)
                info->moov_size_ok = 0;
            // Depends on the order of the walk: no mdat has been met yet when this moov is
            // reached.
            if (!mdat) info->moov_before_mdat = 1;
            if (read_moov(r, info, &box, fast, false) == step::fatal) return false;
            moov = true;
        } else if (is(&box, "moof")) {
            if (size_needs_64_bits(&box) || box.size > PMEDIA_MP4_MOOF_SIZE_LIMIT || fragment_open)
                info->layout_ok = 0;
            if (!pmedia_mp4_info_box_moof(r, info, &box)) return false;
            fragment_open = true;
        } else if (is(&box, "mdat")) {
            if (!pmedia_mp4_box_seek_end(r, &box)) return false;
            fragment_open = false;
            mdat = true;
        } else if (!pmedia_mp4_box_skip(r, &box)) {
            return false;
        }
    }
    if (!moov) {
        pu_log_w(kTag, "no movie box");
        return false;
    }
    if (!ftyp || !mdat || fragment_open) info->layout_ok = 0;
    if (!extract_cover) return true;
    // The walk has left the reader at the end, and the search for the cover starts over from the
    // beginning.
    if (!r->seek(r, 0, nullptr)) return false;
    info->cover = pmedia_picture_create();
    if (!info->cover) return false;
    // A file without a cover still parses. The empty picture is dropped, so a null cover means
    // none was found.
    if (!pmedia_mp4_find_cover(info->cover, r)) {
        pmedia_picture_free(info->cover);
        info->cover = nullptr;
    }
    return true;
}

pu_bool pmedia_mp4_info_parse_source(pmedia_mp4_info *info, pmedia_source *source, pu_bool fast,
                                     pu_bool extract_cover) {
    pmedia_mp4_box_reader *r = pmedia_mp4_box_reader_create(source);
    if (!r) return false;
    const pu_bool ok = pmedia_mp4_info_parse(info, r, fast, extract_cover);
    // Frees the reader only; the source is not released here.
    r->free(r);
    return ok;
}

pu_bool pmedia_mp4_info_parse_file(pmedia_mp4_info *info, const char *path, pu_bool fast,
                                   pu_bool extract_cover) {
    pmedia_mp4_box_reader *r = pmedia_mp4_box_reader_create_from_file(path);
    // A file that cannot be opened gives no reader and ends in the same logged failure as one that
    // cannot be parsed.
    const pu_bool ok = r && pmedia_mp4_info_parse(info, r, fast, extract_cover);
    if (r) r->free(r);
    if (!ok) pu_log_ev(kTag, "cannot parse the MP4 file %s", path);
    return ok;
}
