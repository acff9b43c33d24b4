// PSI tables and ARIB descriptors: the PAT, PMT and SIT section parsers with the CRC check,
// the choice of the video and audio streams, and the descriptor passes that fill the
// broadcast items of pmedia_mpeg_ts_info (channel, event title and texts, genres, times,
// components, network kind), converting ARIB text to UTF-8.
//
// Decisions a reader would not guess:
// - A handler fills an item only while its presence bit is clear, so the first descriptor
//   wins; handlers never fail a pass, only a malformed descriptor loop does.
// - Every text is converted into its fixed-size field and cut at a character end, so what
//   reaches DIDL-Lite is valid UTF-8 whatever the broadcast bytes were.
// - PAT and PMT version changes are counted: after PMEDIA_MPEG_MAX_TABLE_VERSIONS the next
//   one ends the scan with what was found, so a stream that keeps changing versions can
//   neither drive the scan through a whole file nor grow the stream lists.
#include <stdio.h>
#include <string.h>

#include <algorithm>

#include "media/mpeg/pmedia_mpeg_ts_private.h"
#include "util/charset/pcu_converter.h"
#include "util/pu_alloc.h"
#include "util/pu_caltime.h"
#include "util/pu_pack.h"
#include "util/pu_str.h"

namespace {

// Japanese genre names by content_nibble_level_1, and the English ones.
const uint32_t genres_japanese[16][16] = {
    {0x30CB, 0x30E5, 0x30FC, 0x30B9, 0xFF0F, 0x5831, 0x9053},
    {0x30B9, 0x30DD, 0x30FC, 0x30C4},
    {0x60C5, 0x5831, 0xFF0F, 0x30EF, 0x30A4, 0x30C9, 0x30B7, 0x30E7, 0x30FC},
    {0x30C9, 0x30E9, 0x30DE},
    {0x97F3, 0x697D},
    {0x30D0, 0x30E9, 0x30A8, 0x30C6, 0x30A3},
    {0x6620, 0x753B},
    {0x30A2, 0x30CB, 0x30E1, 0xFF0F, 0x7279, 0x64AE},
    {0x30C9, 0x30AD, 0x30E5, 0x30E1, 0x30F3, 0x30BF, 0x30EA, 0x30FC, 0xFF0F, 0x6559, 0x990A},
    {0x5287, 0x5834, 0xFF0F, 0x516C, 0x6F14},
    {0x8DA3, 0x5473, 0xFF0F, 0x6559, 0x80B2},
    {0x798F, 0x7949},
    {0x672A, 0x5B9A, 0x7FA9},
    {0x672A, 0x5B9A, 0x7FA9},
    {0x672A, 0x5B9A, 0x7FA9},
    {0x305D, 0x306E, 0x4ED6},
};
const char genres_english[16][64] = {
    "News",
    "Sports",
    "Information/Tabloid show",
    "Drama",
    "Music",
    "Variety show",
    "Movie",
    "Animation/Special effects",
    "Documentary/Literacy",
    "Play/Performance",
    "Hobby/Education",
    "Welfare",
    "Undefined",
    "Undefined",
    "Undefined",
    "Others(Undefined)",
};
// 0 chooses the Japanese names.
const int arib_genre_lang = 0;
// The default genre: U+4E0D U+660E.
const uint32_t default_genre[] = {0x4E0D, 0x660E};

// Bytes of one long-description item's ARIB text, of its description, and the column the
// item text starts at.
const uint32_t kItemTextMax = 400;
const uint32_t kItemDescriptionMax = 16;
const uint32_t kItemLengthMax = 220;
const uint32_t kItemColumn = 24;

// Table for a CRC that takes the most significant bit first, built by a constexpr constructor.
// Entry 1 starts as 0x01000000, reaches 0x80000000 after seven shifts, and the eighth shifts that
// bit out and leaves 0x04C11DB7.
struct crc_table_t {
    uint32_t v[256];
    constexpr crc_table_t() : v() {
        for (uint32_t i = 0; i < 256; ++i) {
            uint32_t c = i << 24;
            for (int k = 0; k < 8; ++k) c = (c & 0x80000000u) ? (c << 1) ^ 0x04C11DB7u : c << 1;
            v[i] = c;
        }
    }
};
constexpr crc_table_t crc_table;

uint16_t be16(const uint8_t *p) {
    uint16_t v = 0;
    pu_uint16_unpack_big(p, &v);
    return v;
}

uint32_t be32(const uint8_t *p) {
    uint32_t v = 0;
    pu_uint32_unpack_big(p, &v);
    return v;
}

bool bit(const pmedia_mpeg_ts_info *ts, uint32_t n) {
    return pmedia_mpeg_bit_is_set(ts->presence, n);
}

void set_bit(pmedia_mpeg_ts_info *ts, uint32_t n) {
    pmedia_mpeg_bit_set(&ts->presence, n);
}

void clear_bit(pmedia_mpeg_ts_info *ts, uint32_t n) {
    pmedia_mpeg_bit_clear(&ts->presence, n);
}

// ---- table state

void free_pmt_streams(pmedia_mpeg_pmt *pmt) {
    const uint32_t n = pu_array_count(&pmt->streams);
    for (uint32_t i = 0; i < n; ++i)
        pu_array_free(
            &static_cast<pmedia_mpeg_pmt_stream *>(pu_array_get_pos(&pmt->streams, i))->es_info);
    pu_array_truncate(&pmt->streams);
}

// Forgets the current PMT but keeps the scan's pmt_streams record, which is a separate list.
void drop_pmt(pmedia_mpeg_scan *s) {
    free_pmt_streams(&s->pmt);
    pu_array_truncate(&s->pmt.program_info);
    s->pmt.known = 0;
}

// Clearing service_id matters as much as clearing the arrays: parse_sit takes a service only while
// it is 0.
void drop_sit(pmedia_mpeg_scan *s) {
    pu_array_truncate(&s->sit.transmission_info);
    pu_array_truncate(&s->sit.service_descriptors);
    s->sit.known = 0;
    s->sit.service_id = 0;
}

// Undoes what choose_streams decided. It runs when a new PAT or PMT version arrives, because the
// old PIDs may then carry something else.
void drop_streams(pmedia_mpeg_scan *s) {
    s->video_known = 0;
    s->video = pmedia_mpeg_es{};
    pu_array_truncate(&s->audio);
    s->packets_since_reset = 0;
}

// Ends the scan with what was found once too many versions came; counts the change otherwise.
bool version_change_allowed(pmedia_mpeg_scan *s) {
    if (s->version_changes >= PMEDIA_MPEG_MAX_TABLE_VERSIONS) return false;
    ++s->version_changes;
    return true;
}

// Finds the first descriptor with tag in a loop, walking only whole descriptors.
const uint8_t *find_descriptor(const uint8_t *data, uint32_t length, uint8_t tag,
                               uint32_t *descriptor_length) {
    uint32_t at = 0;
    while (at + 2 <= length) {
        // The second byte counts only the payload, so a descriptor with length byte 3 takes 5
        // bytes in the loop.
        const uint32_t n = 2u + data[at + 1];
        if (n > length - at) return nullptr;
        if (data[at] == tag) {
            *descriptor_length = n;
            return data + at;
        }
        at += n;
    }
    return nullptr;
}

bool audio_has_pid(pmedia_mpeg_scan *s, uint16_t pid) {
    const uint32_t n = pu_array_count(&s->audio);
    for (uint32_t i = 0; i < n; ++i)
        if (static_cast<pmedia_mpeg_es *>(pu_array_get_pos(&s->audio, i))->pid == pid) return true;
    return false;
}

// False means only that the append failed. A full list or a PID already present counts as success,
// so callers may treat false as a reason to abort.
bool add_audio(pmedia_mpeg_scan *s, const pmedia_mpeg_pmt_stream *st) {
    if (pu_array_count(&s->audio) >= PMEDIA_MPEG_MAX_AUDIO_STREAMS || audio_has_pid(s, st->pid))
        return true;
    const pmedia_mpeg_es es = pmedia_mpeg_es_make(st->stream_type, st->original_type, st->pid);
    return pu_array_catn(&s->audio, &es, 1);
}

bool is_video_type(uint16_t t) {
    return t == 0x01 || t == 0x02 || t == 0x10 || t == 0x1B || t == 0x24;
}

bool is_audio_type(uint16_t t) {
    return t == 0x03 || t == 0x04 || t == 0x0F || t == 0x11 || t == PMEDIA_MPEG_STREAM_TYPE_AC3;
}

// The stream choice over the PMT's entries; a status.
int choose_streams(pmedia_mpeg_scan *s) {
    const uint32_t n = pu_array_count(&s->pmt.streams);
    auto stream = [&](uint32_t i) {
        return static_cast<pmedia_mpeg_pmt_stream *>(pu_array_get_pos(&s->pmt.streams, i));
    };
    bool tagged_video = false;
    for (uint32_t i = 0; i < n; ++i) {
        pmedia_mpeg_pmt_stream *st = stream(i);
        if (st->component_tag == 0x00) {
            // Two entries with component tag 0x00 leave no single video to choose, so the PMT is
            // dropped and the scan is told to stop.
            if (tagged_video) {
                drop_pmt(s);
                return PMEDIA_MPEG_STATUS_STOP;
            }
            tagged_video = true;
            s->video = pmedia_mpeg_es_make(st->stream_type, st->original_type, st->pid);
            s->video_known = 1;
        } else if (st->component_tag == 0x10 && pu_array_count(&s->audio) == 0) {
            if (!add_audio(s, st)) return PMEDIA_MPEG_STATUS_ABORT;
        }
    }
    if (s->video_known && pu_array_count(&s->audio) > 0) return PMEDIA_MPEG_STATUS_DONE;
    // Fills only the gap that is left. With video already chosen by tag, this pass just looks for
    // the first entry with a known audio type.
    for (uint32_t i = 0; i < n; ++i) {
        pmedia_mpeg_pmt_stream *st = stream(i);
        if (!s->video_known && is_video_type(st->stream_type)) {
            s->video = pmedia_mpeg_es_make(st->stream_type, st->original_type, st->pid);
            s->video_known = 1;
        } else if (pu_array_count(&s->audio) == 0 && is_audio_type(st->stream_type)) {
            if (!add_audio(s, st)) return PMEDIA_MPEG_STATUS_ABORT;
        }
    }
    if (s->video_known && pu_array_count(&s->audio) > 0) return PMEDIA_MPEG_STATUS_DONE;
    for (uint32_t i = 0; i < n; ++i) {
        pmedia_mpeg_pmt_stream *st = stream(i);
        uint32_t len = 0;
        const uint8_t *reg = find_descriptor(static_cast<const uint8_t *>(st->es_info.data),
                                             pu_array_bytes(&st->es_info), 0x05, &len);
        // Six bytes are the two header bytes plus the four identifier characters read below;
        // anything shorter cannot be compared.
        if (!reg || len < 6) continue;
        const char *id = reinterpret_cast<const char *>(reg + 2);
        // Setting bit 0x20 folds the two letters to lower case, so both "AC-3" and "ac-3" match.
        if (!((id[0] | 0x20) == 'a' && (id[1] | 0x20) == 'c' && id[2] == '-' && id[3] == '3'))
            continue;
        // The type from the PMT is saved before it is replaced, so the stream made by add_audio
        // carries both. Unlike the passes above, this one adds each matching entry until
        // add_audio's limit is reached.
        st->original_type = st->stream_type;
        st->stream_type = PMEDIA_MPEG_STREAM_TYPE_AC3;
        if (!add_audio(s, st)) return PMEDIA_MPEG_STATUS_ABORT;
    }
    return PMEDIA_MPEG_STATUS_DONE;
}

// ---- section parsers

int parse_pat(pmedia_mpeg_scan *s, const uint8_t *d, uint32_t total) {
    const uint16_t tsid = be16(d + 3);
    const uint8_t version = (d[5] >> 1) & 0x1F;
    if (s->pat.known) {
        // A different transport stream id is not treated as an update: the PAT is forgotten and
        // the scan is told to stop.
        if (tsid != s->pat.transport_stream_id) {
            s->pat = pmedia_mpeg_pat{};
            return PMEDIA_MPEG_STATUS_STOP;
        }
        if (version == s->pat.version) return PMEDIA_MPEG_STATUS_DONE;
        if (!version_change_allowed(s)) return PMEDIA_MPEG_STATUS_LIMIT;
        s->pat = pmedia_mpeg_pat{};
        drop_pmt(s);
        drop_sit(s);
        drop_streams(s);
    }
    const uint32_t section_length = total - 3;
    auto fail = [&](int status) {
        s->pat = pmedia_mpeg_pat{};
        return status;
    };
    // Nine bytes are fixed: five header bytes after the length field and four of CRC. The rest
    // must be whole 4-byte entries, so a section length of 17 gives (17 - 9) / 4 = 2 entries.
    if (section_length < 9 || (section_length - 9) % 4 != 0) return fail(PMEDIA_MPEG_STATUS_ABORT);
    const uint32_t entries = (section_length - 9) / 4;
    // At most one network entry and one program entry are handled, so a stream listing several
    // programs ends here or at the second program number below.
    if (entries < 1 || entries > 2) return fail(PMEDIA_MPEG_STATUS_STOP);
    pmedia_mpeg_pat pat{};
    bool network = false;
    bool program = false;
    for (uint32_t i = 0; i < entries; ++i) {
        const uint8_t *e = d + 8 + 4 * i;
        const uint16_t number = be16(e);
        // The PID is the low 13 bits; the three bits above it are masked off.
        const uint16_t pid = be16(e + 2) & 0x1FFF;
        if (number == 0) {
            if (network || pid == 0) return fail(PMEDIA_MPEG_STATUS_ABORT);
            network = true;
            pat.network_pid = pid;
        } else {
            if (program) return fail(PMEDIA_MPEG_STATUS_STOP);
            program = true;
            pat.program_number = number;
            pat.pmt_pid = pid;
        }
    }
    pat.known = 1;
    pat.transport_stream_id = tsid;
    pat.version = version;
    s->pat = pat;
    return PMEDIA_MPEG_STATUS_DONE;
}

// Needs a known PAT, because the program number must match the one found there. On success the
// entries are stored and choose_streams decides the result; on a malformed section everything
// collected from it is dropped.
int parse_pmt(pmedia_mpeg_scan *s, const uint8_t *d, uint32_t total) {
    const uint16_t program_number = be16(d + 3);
    const uint8_t version = (d[5] >> 1) & 0x1F;
    if (program_number != s->pat.program_number) return PMEDIA_MPEG_STATUS_STOP;
    if (s->pmt.known) {
        // A repeat of the same version is skipped, so the entries and the chosen streams are not
        // rebuilt for each copy in the stream.
        if (version == s->pmt.version) return PMEDIA_MPEG_STATUS_DONE;
        if (!version_change_allowed(s)) return PMEDIA_MPEG_STATUS_LIMIT;
        // The SIT goes too, although it is a different table: its service was picked for the
        // program as it was before this change.
        drop_pmt(s);
        drop_sit(s);
        drop_streams(s);
    }
    // Parsing stops before the four CRC bytes. Since the caller ensures a total of at least 8,
    // this subtraction cannot wrap.
    const uint32_t end = total - 4;  // the CRC
    auto fail = [&]() {
        drop_pmt(s);
        return PMEDIA_MPEG_STATUS_ABORT;
    };
    // Covers the fixed fields up to the program info length at bytes 10 and 11, which are read
    // next.
    if (end < 12) return fail();
    s->pmt.pcr_pid = be16(d + 8) & 0x1FFF;
    const uint32_t info_length = be16(d + 10) & 0x0FFF;
    if (info_length > end - 12) return fail();
    if (!pu_array_catn(&s->pmt.program_info, d + 12, info_length)) return fail();
    uint32_t at = 12 + info_length;
    while (at < end) {
        // An entry has 5 fixed bytes. Checking them first also keeps the subtraction in the length
        // test below from wrapping.
        if (end - at < 5) return fail();
        pmedia_mpeg_pmt_stream st{};
        st.stream_type = d[at];
        st.original_type = d[at];
        st.pid = be16(d + at + 1) & 0x1FFF;
        const uint32_t es_length = be16(d + at + 3) & 0x0FFF;
        if (st.pid == 0 || es_length > end - at - 5) return fail();
        // Set before the search because the tag is optional; it must not stay 0, which
        // choose_streams takes as the tag of the main video.
        st.component_tag = PMEDIA_MPEG_NO_COMPONENT_TAG;
        pu_uchar_array_init(&st.es_info);
        const uint8_t *es_info = d + at + 5;
        uint32_t len = 0;
        if (const uint8_t *sid = find_descriptor(es_info, es_length, 0x52, &len); sid && len >= 3)
            st.component_tag = sid[2];
        if (!pu_array_catn(&st.es_info, es_info, es_length) ||
            !pu_array_catn(&s->pmt.streams, &st, 1)) {
            // Until the append to the list succeeds, the entry's es_info belongs to this function.
            // After that fail() releases it through drop_pmt.
            pu_array_free(&st.es_info);
            return fail();
        }
        // Records version, type and PID of each entry in a list that drop_pmt leaves alone, so
        // entries of earlier versions stay listed there.
        const uint16_t triple[3] = {version, st.stream_type, st.pid};
        if (!pu_array_catn(&s->pmt_streams, triple, 3)) return fail();
        at += 5 + es_length;
    }
    // Marked known only after the whole loop has been read, so a half-read table is never taken
    // for a valid one.
    s->pmt.known = 1;
    s->pmt.pid = s->pid;
    s->pmt.program_number = program_number;
    s->pmt.version = version;
    return choose_streams(s);
}

// Keeps the transmission descriptors and the descriptor loop of the one service that matches the
// PAT's program number. Both are copied, so the passes can run after the section buffer has been
// reused.
int parse_sit(pmedia_mpeg_scan *s, const uint8_t *d, uint32_t total) {
    const uint8_t version = (d[5] >> 1) & 0x1F;
    if (s->sit.known && version == s->sit.version) return PMEDIA_MPEG_STATUS_DONE;
    drop_sit(s);
    const uint32_t end = total - 4;
    if (end < 10) return PMEDIA_MPEG_STATUS_ABORT;
    const uint32_t info_length = be16(d + 8) & 0x0FFF;
    if (info_length > end - 10) return PMEDIA_MPEG_STATUS_ABORT;
    if (!pu_array_catn(&s->sit.transmission_info, d + 10, info_length)) {
        drop_sit(s);
        return PMEDIA_MPEG_STATUS_ABORT;
    }
    uint32_t at = 10 + info_length;
    // The value of at never exceeds end, because each loop length is checked before it is added,
    // so the subtraction cannot wrap. Fewer than four leftover bytes are ignored.
    while (end - at >= 4) {
        const uint16_t service_id = be16(d + at);
        const uint32_t loop_length = be16(d + at + 2) & 0x0FFF;
        if (loop_length > end - at - 4) {
            drop_sit(s);
            return PMEDIA_MPEG_STATUS_STOP;
        }
        // Only the first matching service is kept: storing its id makes the second condition false
        // for later ones.
        if (service_id == s->pat.program_number && s->sit.service_id == 0) {
            s->sit.service_id = service_id;
            if (!pu_array_catn(&s->sit.service_descriptors, d + at + 4, loop_length)) {
                drop_sit(s);
                return PMEDIA_MPEG_STATUS_ABORT;
            }
        }
        at += 4 + loop_length;
    }
    s->sit.known = 1;
    s->sit.version = version;
    return PMEDIA_MPEG_STATUS_DONE;
}

typedef int (*section_parser)(pmedia_mpeg_scan *s, const uint8_t *d, uint32_t total);

struct section_row {
    uint8_t table_id;
    section_parser parse;
};

// The last row is recognised by its null parser, not by its id, because id 0x00 is also the real
// id of the first row.
const section_row parse_section_table[] = {
    {0x00, parse_pat},
    {0x02, parse_pmt},
    {0x7F, parse_sit},
    {0, nullptr},
};

// ---- text

// Converts ARIB bytes into a growable UTF-8 string (not NUL-terminated).
bool arib_append(const uint8_t *text, uint32_t length, pu_uchar_array *out) {
    if (length == 0) return true;
    // Room for four output bytes per input byte plus a small reserve: 10 input bytes get 56.
    const size_t capacity = size_t{length} * 4 + 16;
    const uint32_t start = pu_array_bytes(out);
    if (!pu_array_allocate(out, static_cast<uint32_t>(start + capacity))) return false;
    char *dst = static_cast<char *>(out->data) + start;
    const char *in = reinterpret_cast<const char *>(text);
    size_t in_left = length;
    size_t out_left = capacity;
    char *cursor = dst;
    if (!pcu_convert(pcu_charset_utf8(), pcu_charset_arib(), &in, &in_left, &cursor, &out_left))
        return false;
    // Keep only whole, well-formed UTF-8 characters.
    size_t produced = static_cast<size_t>(cursor - dst);
    size_t good = 0;
    while (good < produced) {
        size_t n = 0;
        // A zero byte also ends the text, since the results are later used as C strings.
        if (!pu_utf8_get_char_length(dst + good, produced - good, &n) || dst[good] == 0) break;
        good += n;
    }
    // The converter wrote straight into the reserved space, so the array's size must be set by
    // hand, to the end of the last good character.
    out->used = static_cast<uint32_t>(start + good);
    return true;
}

// Length of the longest prefix of a valid UTF-8 text that fits in limit bytes, cut at a
// character end.
size_t utf8_fit(const char *text, size_t length, size_t limit) {
    size_t at = 0;
    while (at < length) {
        size_t n = 0;
        if (!pu_utf8_get_char_length(text + at, length - at, &n) || at + n > limit) break;
        at += n;
    }
    return at;
}

// The nibble indexes tables of 16 rows, so it must be below 16. The temporary UTF-8 array is freed
// on both outcomes.
bool add_genre(pmedia_mpeg_ts_info *ts, uint32_t nibble) {
    if (arib_genre_lang != 0) return pu_str_array_cato(&ts->genres, genres_english[nibble]);
    pu_uchar_array utf8;
    pu_uchar_array_init(&utf8);
    const bool ok = pu_ucs4_to_utf8_array(genres_japanese[nibble], 16, &utf8) &&
                    pu_str_array_caton(&ts->genres, utf8.data, pu_array_bytes(&utf8));
    pu_array_free(&utf8);
    return ok;
}

// ---- times

bool bcd(uint8_t byte, uint32_t *value) {
    const uint32_t hi = byte >> 4;
    const uint32_t lo = byte & 0x0F;
    if (hi > 9 || lo > 9) return false;
    *value = hi * 10 + lo;
    return true;
}

bool all_ff(const uint8_t *p, uint32_t n) {
    for (uint32_t i = 0; i < n; ++i)
        if (p[i] != 0xFF) return false;
    return true;
}

bool all_zero(const uint8_t *p, uint32_t n) {
    for (uint32_t i = 0; i < n; ++i)
        if (p[i] != 0) return false;
    return true;
}

// Hours, minutes and seconds of three BCD bytes; false at an invalid digit (the fields
// before it are kept).
bool bcd_time(const uint8_t *p, uint32_t *h, uint32_t *m, uint32_t *sec) {
    return bcd(p[0], h) && bcd(p[1], m) && bcd(p[2], sec);
}

// The transmission-info form of the partial transport stream time descriptor.
void partial_ts_time_transmission(const uint8_t *d, uint32_t length, pmedia_mpeg_ts_info *ts) {
    if (length <= 14) return;
    // The low bit of byte 14 announces five more bytes, a two-byte date and three BCD bytes at 15
    // to 19, so the descriptor must be exactly 20 bytes long.
    if (!bit(ts, PMEDIA_MPEG_BIT_JST_TIME) && (d[14] & 1) && length == 20) {
        // Decoded into a local first, so an invalid digit leaves the stored time and its presence
        // bit unchanged.
        pmedia_mpeg_time t{};
        pmedia_mpeg_mjd_to_date(be16(d + 15), &t.year, &t.month, &t.day);
        if (bcd_time(d + 17, &t.hour, &t.minute, &t.second)) {
            ts->jst_time = t;
            set_bit(ts, PMEDIA_MPEG_BIT_JST_TIME);
        }
    }
    // Three zero bytes mean there is no offset to record, and the item stays absent.
    if (!bit(ts, PMEDIA_MPEG_BIT_TIME_OFFSET) && !all_zero(d + 11, 3)) {
        pmedia_mpeg_time_offset o{};
        if (bcd_time(d + 11, &o.hours, &o.minutes, &o.seconds)) {
            o.time_offset_flag = (d[14] >> 2) & 1;
            ts->time_offset = o;
            set_bit(ts, PMEDIA_MPEG_BIT_TIME_OFFSET);
        }
    }
}

// Seconds from 2000-01-01 00:00 of a calendar time, through the utility's calendar.
bool seconds_since_2000(const pu_caltime &c, int64_t *seconds) {
    static const pu_caltime epoch2000 = {2000, 1, 1, 0, 0, 0, 0};
    int32_t t = 0;
    int32_t base = 0;
    if (!pu_caltime_utc_to_time(&c, &t) || !pu_caltime_utc_to_time(&epoch2000, &base)) return false;
    *seconds = int64_t{t} - base;
    return true;
}

// ---- long description

struct long_item {
    pu_uchar_array description;  // ARIB bytes
    pu_uchar_array text;         // ARIB bytes
};

// Every item owns two arrays, which must be released before the list that holds them.
void free_items(pu_array *items) {
    const uint32_t n = pu_array_count(items);
    for (uint32_t i = 0; i < n; ++i) {
        auto *it = static_cast<long_item *>(pu_array_get_pos(items, i));
        pu_array_free(&it->description);
        pu_array_free(&it->text);
    }
    pu_array_free(items);
}

// Collects the items of one kept descriptor; false when it breaks the limits.
bool collect_items(const uint8_t *d, uint32_t length, pu_array *items) {
    // Language, items length and at least that byte: a shorter descriptor is broken.
    if (length < 7) return false;
    if (memcmp(d + 3, "jpn", 3) != 0) return true;
    const uint32_t items_length = d[6];
    if (items_length > length - 7) return false;
    uint32_t at = 7;
    const uint32_t end = 7 + items_length;
    while (at < end) {
        const uint32_t desc_length = d[at];
        // The length byte itself needs room too, hence the 1 added to the length in this test and
        // in the one for the item text.
        if (desc_length > kItemDescriptionMax || desc_length + 1 > end - at) return false;
        const uint8_t *desc = d + at + 1;
        at += 1 + desc_length;
        // A description must be followed by the length byte of its text, so a loop that ends here
        // is broken.
        if (at >= end) return false;
        const uint32_t item_length = d[at];
        if (item_length > kItemLengthMax || item_length + 1 > end - at) return false;
        const uint8_t *item = d + at + 1;
        at += 1 + item_length;
        // An empty description marks a continuation of the previous item's text. The pieces are
        // joined as ARIB bytes and converted later, so a character split between two descriptors
        // is whole again by then.
        if (desc_length == 0 && pu_array_count(items) > 0) {
            auto *last = static_cast<long_item *>(pu_array_get_end(items));
            // The limit applies to the joined text: 220 bytes followed by 180 make exactly 400 and
            // pass, while 220 and 181 are refused.
            if (pu_array_bytes(&last->text) + item_length > kItemTextMax) return false;
            if (!pu_array_catn(&last->text, item, item_length)) return false;
            continue;
        }
        long_item it{};
        pu_uchar_array_init(&it.description);
        pu_uchar_array_init(&it.text);
        // The list takes over the two arrays only when the last append succeeds, so any failure
        // frees them here.
        if (!pu_array_catn(&it.description, desc, desc_length) ||
            !pu_array_catn(&it.text, item, item_length) || !pu_array_catn(items, &it, 1)) {
            pu_array_free(&it.description);
            pu_array_free(&it.text);
            return false;
        }
    }
    return true;
}

}  // namespace

// Run over a whole section with its stored CRC included, the result is 0 when the section is
// intact. pmedia_mpeg_parse_section tests for that and need not extract the stored value.
uint32_t pmedia_mpeg_crc32(const uint8_t *data, uint32_t length) {
    uint32_t crc = 0xFFFFFFFFu;
    for (uint32_t i = 0; i < length; ++i) crc = crc_table.v[(crc >> 24) ^ data[i]] ^ (crc << 8);
    return crc;
}

// Takes one section from the start of the buffer and reports how many bytes it used. DONE with
// consumed at 0 means that the section is not complete yet and more data is needed. Stuffing and
// tables without a parser use up the whole buffer.
int pmedia_mpeg_parse_section(pmedia_mpeg_scan *s, const uint8_t *d, uint32_t length,
                              uint32_t *consumed) {
    *consumed = 0;
    if (length == 0) return PMEDIA_MPEG_STATUS_DONE;
    const uint8_t table_id = d[0];
    if (table_id == 0xFF) {
        *consumed = length;
        return PMEDIA_MPEG_STATUS_DONE;
    }
    const section_row *row = parse_section_table;
    while (row->parse && row->table_id != table_id) ++row;
    if (!row->parse) {
        *consumed = length;
        return PMEDIA_MPEG_STATUS_DONE;
    }
    // Wait for the fixed header, then for the whole section.
    if (length < 8) return PMEDIA_MPEG_STATUS_DONE;
    // The 12-bit length counts what follows the first three bytes: 0xB0 0x11 gives 0x011 = 17, so
    // the section is 20 bytes in total.
    const uint32_t total = (be16(d + 1) & 0x0FFFu) + 3;
    if (total > PMEDIA_MPEG_SECTION_MAX || total < 8) {
        // Damaged: drop what this PID holds and go on.
        if (table_id == 0x7F) drop_sit(s);
        *consumed = length;
        return PMEDIA_MPEG_STATUS_DONE;
    }
    if (length < total) return PMEDIA_MPEG_STATUS_DONE;
    *consumed = total;
    // Checked before the parser sees any content. The size is already reported as consumed, so a
    // rejected section is passed over and not read again.
    if (pmedia_mpeg_crc32(d, total) != 0) {
        if (table_id == 0x00) s->pat = pmedia_mpeg_pat{};
        if (table_id == 0x7F) drop_sit(s);
        return PMEDIA_MPEG_STATUS_REJECTED;
    }
    // The low bit of byte 5 tells whether the table is in force now. A section announced for later
    // is consumed but not applied.
    if ((d[5] & 1) == 0) return PMEDIA_MPEG_STATUS_DONE;
    return row->parse(s, d, total);
}

// The output is always terminated on success, and left untouched when the conversion fails. Text
// that is too long is shortened, not refused, so true does not mean that all of it fitted.
pu_bool pmedia_mpeg_arib_to_utf8(const uint8_t *text, uint32_t length, char *out,
                                 uint32_t capacity) {
    if (capacity == 0) return false;
    pu_uchar_array utf8;
    pu_uchar_array_init(&utf8);
    const bool ok = arib_append(text, length, &utf8);
    if (ok) {
        const size_t n =
            utf8_fit(static_cast<const char *>(utf8.data), pu_array_bytes(&utf8), capacity - 1);
        if (n) memcpy(out, utf8.data, n);
        out[n] = 0;
    }
    pu_array_free(&utf8);
    return ok;
}

// Turns a day count into a calendar date. For 51544, yp is 99 and mp is 14, so k is 1: the year is
// 99 + 1 + 1900 = 2000, the month 14 - 1 - 12 = 1 and the day 1.
void pmedia_mpeg_mjd_to_date(uint32_t mjd, uint32_t *year, uint32_t *month, uint32_t *day) {
    const float m = static_cast<float>(mjd);
    const int yp = static_cast<int>((m - 15078.2f) / 365.25f);
    const int mp = static_cast<int>((m - 14956.1f - static_cast<int>(yp * 365.25f)) / 30.6001f);
    const int d = static_cast<int>(mjd) - 14956 - static_cast<int>(yp * 365.25f) -
                  static_cast<int>(mp * 30.6001f);
    // Here mp runs past the year's end, with 14 and 15 standing for January and February of the
    // next year, so k moves both year and month.
    const int k = (mp == 14 || mp == 15) ? 1 : 0;
    *year = static_cast<uint32_t>(yp + k + 1900);
    *month = static_cast<uint32_t>(mp - 1 - 12 * k);
    *day = static_cast<uint32_t>(d);
}

// Calls the first row that matches each tag and skips unknown tags. Handlers get the whole
// descriptor with its two header bytes, so payload starts at d[2]. When a malformed descriptor
// ends the walk with false, items filled by the ones before it stay filled.
pu_bool pmedia_mpeg_walk_descriptors(const uint8_t *data, uint32_t length,
                                     const pmedia_mpeg_descriptor_row *rows, uint32_t row_count,
                                     pmedia_mpeg_ts_info *ts) {
    uint32_t at = 0;
    while (at < length) {
        if (length - at < 2) return false;
        const uint32_t n = 2u + data[at + 1];
        if (n > length - at) return false;
        for (uint32_t r = 0; r < row_count; ++r) {
            if (rows[r].tag == data[at]) {
                rows[r].handler(data + at, n, ts);
                break;
            }
        }
        at += n;
    }
    return true;
}

// Two counted strings follow the type byte: the provider, which is skipped, and the channel name.
void pmedia_mpeg_descriptor_service(const uint8_t *d, uint32_t length, pmedia_mpeg_ts_info *ts) {
    if (length <= 4 || bit(ts, PMEDIA_MPEG_BIT_CHANNEL_NAME)) return;
    const uint32_t provider = d[3];
    // Ensures that the name's length byte at 4 + provider lies inside the descriptor.
    if (provider >= length - 4) return;
    const uint32_t at = 4 + provider;
    const uint32_t name = d[at];
    // The name must end exactly at the descriptor's end. With length 12 and a provider of 2 bytes,
    // at is 6 and only a name length of 5 is accepted.
    if (at + 1 + name != length) return;
    if (pmedia_mpeg_arib_to_utf8(d + at + 1, name, ts->channel_name, sizeof ts->channel_name))
        set_bit(ts, PMEDIA_MPEG_BIT_CHANNEL_NAME);
}

// Title and description are judged separately: a bad second part does not take back a title
// already stored, and each has its own presence bit.
void pmedia_mpeg_descriptor_short_event(const uint8_t *d, uint32_t length,
                                        pmedia_mpeg_ts_info *ts) {
    if (length <= 5 || memcmp(d + 2, "jpn", 3) != 0) return;
    const uint32_t name = d[5];
    if (name > length - 6) return;
    if (!bit(ts, PMEDIA_MPEG_BIT_TITLE) &&
        pmedia_mpeg_arib_to_utf8(d + 6, name, ts->title, sizeof ts->title))
        set_bit(ts, PMEDIA_MPEG_BIT_TITLE);
    const uint32_t at = 6 + name;
    if (at >= length) return;
    const uint32_t text = d[at];
    if (at + 1 + text != length || bit(ts, PMEDIA_MPEG_BIT_DESCRIPTION)) return;
    if (pmedia_mpeg_arib_to_utf8(d + at + 1, text, ts->description, sizeof ts->description))
        set_bit(ts, PMEDIA_MPEG_BIT_DESCRIPTION);
}

// Only stores a raw copy, because an item may continue in the next descriptor;
// pmedia_mpeg_build_long_description joins them later. Copying also frees the text from the SIT
// buffer, which drop_sit can empty.
void pmedia_mpeg_descriptor_extended_event(const uint8_t *d, uint32_t length,
                                           pmedia_mpeg_ts_info *ts) {
    auto *copy = static_cast<pu_uchar_array *>(pu_alloc_zero(sizeof(pu_uchar_array)));
    if (!copy) return;
    pu_uchar_array_init(copy);
    // The pointer list takes the copy only if both steps succeed; otherwise the array's data and
    // the array itself are released here.
    if (!pu_array_catn(copy, d, length) || !pu_ptr_array_cato(&ts->raw_extended_events, copy)) {
        pu_array_free(copy);
        pu_alloc_free(copy);
    }
}

// Handles descriptors whose stream content is 1. These add up, so there is no presence test at the
// top: each one raises the count, and those long enough also get an entry in the component list.
void pmedia_mpeg_descriptor_component(const uint8_t *d, uint32_t length, pmedia_mpeg_ts_info *ts) {
    if (length <= 4 || (d[2] & 0x0F) != 1) return;
    if (ts->video_component_count < UINT8_MAX) ++ts->video_component_count;
    if (length < 8) return;
    pmedia_mpeg_component c{};
    c.stream_content = d[2] & 0x0F;
    c.component_type = d[3];
    c.component_tag = d[4];
    memcpy(c.language, d + 5, 3);
    c.kind = PMEDIA_MPEG_COMPONENT_VIDEO;
    pu_uchar_array_init(&c.text);
    if (pu_array_catn(&c.text, d + 8, length - 8) && pu_array_catn(&ts->components, &c, 1) &&
        pu_uchar_array_cato(&ts->video_component_types, c.component_type)) {
        set_bit(ts, PMEDIA_MPEG_BIT_VIDEO_COMPONENTS);
        return;
    }
    // The failure may have come before or after the component joined the list. Comparing the data
    // pointers tells which: if the last entry holds this text, clearing the list frees it, and
    // freeing it here as well would free it twice.
    if (pu_array_count(&ts->components) == 0 ||
        static_cast<pmedia_mpeg_component *>(pu_array_get_end(&ts->components))->text.data !=
            c.text.data)
        pu_array_free(&c.text);
    pmedia_mpeg_ts_info_clear_components(ts);
    pu_array_free(&ts->video_component_types);
    clear_bit(ts, PMEDIA_MPEG_BIT_VIDEO_COMPONENTS);
    ts->video_component_count = 0;
}

// Reads two-byte entries from offset 2 and takes the upper four bits of the first byte as the
// genre, naming each genre once. First bytes 0x01, 0x02 and 0x70 give nibbles 0, 0 and 7, so two
// names are added.
void pmedia_mpeg_descriptor_content(const uint8_t *d, uint32_t length, pmedia_mpeg_ts_info *ts) {
    if (bit(ts, PMEDIA_MPEG_BIT_GENRES)) return;
    bool seen[16] = {};
    for (uint32_t at = 2; at + 2 <= length; at += 2) {
        uint32_t nibble = d[at] >> 4;
        // Nibbles 0xC to 0xE share one name in the tables, so after the first of them the others
        // are skipped.
        if (nibble >= 0xC && nibble <= 0xE) {
            if (seen[0xC] || seen[0xD] || seen[0xE]) continue;
        }
        if (seen[nibble]) continue;
        seen[nibble] = true;
        if (!add_genre(ts, nibble)) {
            // A partly built list is discarded and the presence bit stays clear, so a later
            // descriptor can start afresh.
            pu_str_array_free(&ts->genres);
            return;
        }
    }
    set_bit(ts, PMEDIA_MPEG_BIT_GENRES);
}

// Entries are four bytes, a language code and a rating. The first one for "jpn" is kept as hex
// text: a rating byte of 5 becomes "0x05".
void pmedia_mpeg_descriptor_parental_rating(const uint8_t *d, uint32_t length,
                                            pmedia_mpeg_ts_info *ts) {
    if (bit(ts, PMEDIA_MPEG_BIT_PARENTAL_RATING)) return;
    for (uint32_t at = 2; at + 4 <= length; at += 4) {
        if (memcmp(d + at, "jpn", 3) != 0) continue;
        snprintf(ts->parental_rating, sizeof ts->parental_rating, "0x%02X", d[at + 3]);
        set_bit(ts, PMEDIA_MPEG_BIT_PARENTAL_RATING);
        return;
    }
}

// Country code and network id are stored as soon as the length allows, but the presence bit is set
// only when the id falls in a listed group. Until then a later descriptor may overwrite both.
void pmedia_mpeg_descriptor_network_identification(const uint8_t *d, uint32_t length,
                                                   pmedia_mpeg_ts_info *ts) {
    if (length < 9 || bit(ts, PMEDIA_MPEG_BIT_OBJECT_TYPE)) return;
    memcpy(ts->country_code, d + 2, 3);
    const uint16_t id = be16(d + 7);
    ts->network_id = id;
    const char *kind = nullptr;
    if (id == 1 || id == 3 || id == 10)
        kind = "SPTV_CS";
    else if (id == 0xFFFD)
        kind = "CATV_JC";
    else if (id == 0xFFFE)
        kind = "CATV_CA";
    else if (id == 4)
        kind = "ARIB_BS";
    else if (id == 6 || id == 7)
        kind = "ARIB_CS";
    else if (id >= 0x7880 && id <= 0x7FE8)
        kind = "ARIB_TB";
    else if (id >= 0x7780 && id <= 0x778F)
        kind = "";
    if (!kind) return;
    snprintf(ts->object_type, sizeof ts->object_type, "%s", kind);
    set_bit(ts, PMEDIA_MPEG_BIT_OBJECT_TYPE);
}

void pmedia_mpeg_descriptor_partial_ts_time(const uint8_t *d, uint32_t length,
                                            pmedia_mpeg_ts_info *ts) {
    partial_ts_time_transmission(d, length, ts);
}

// The service form carries the event's start and duration in front of the fields that the
// transmission form also has, so it finishes by calling the shared reader.
void pmedia_mpeg_descriptor_partial_ts_time_event(const uint8_t *d, uint32_t length,
                                                  pmedia_mpeg_ts_info *ts) {
    if (length > 14 &&
        !(bit(ts, PMEDIA_MPEG_BIT_EVENT_START) && bit(ts, PMEDIA_MPEG_BIT_EVENT_END))) {
        // A start of five 0xFF bytes counts as not given and leaves the item open.
        if (!bit(ts, PMEDIA_MPEG_BIT_EVENT_START) && !all_ff(d + 3, 5)) {
            pu_caltime start{};
            uint32_t y = 0, mo = 0, day = 0, h = 0, mi = 0, sec = 0;
            pmedia_mpeg_mjd_to_date(be16(d + 3), &y, &mo, &day);
            // An invalid digit ends the time: the fields after it stay 0.
            if (bcd(d[5], &h) && bcd(d[6], &mi)) bcd(d[7], &sec);
            start.year = static_cast<int32_t>(y);
            start.month = static_cast<int32_t>(mo);
            start.day = static_cast<int32_t>(day);
            start.hour = static_cast<int32_t>(h);
            start.minute = static_cast<int32_t>(mi);
            start.second = static_cast<int32_t>(sec);
            ts->event_start = start;
            set_bit(ts, PMEDIA_MPEG_BIT_EVENT_START);
        }
        uint32_t h = 0, mi = 0, sec = 0;
        int64_t start_seconds = 0;
        static const pu_caltime epoch2000 = {2000, 1, 1, 0, 0, 0, 0};
        int32_t base = 0;
        // The end is start plus duration, so it needs a start, either from this descriptor or from
        // an earlier one. Duration bytes that are all 0xFF or hold an invalid digit leave it
        // unset.
        if (!bit(ts, PMEDIA_MPEG_BIT_EVENT_END) && bit(ts, PMEDIA_MPEG_BIT_EVENT_START) &&
            !all_ff(d + 8, 3) && bcd_time(d + 8, &h, &mi, &sec) &&
            seconds_since_2000(ts->event_start, &start_seconds) &&
            pu_caltime_utc_to_time(&epoch2000, &base)) {
            // The start is relative to 2000, so base is added to return to the time scale that
            // pu_caltime_utc_from_time expects. A start of 23:30:00 and a duration of 01:00:00
            // give 00:30:00 on the next day.
            const int64_t end = start_seconds + h * 3600 + mi * 60 + sec + base;
            // The conversion back takes a 32-bit time, so an end beyond that range is left unset,
            // not truncated.
            if (end <= INT32_MAX) {
                pu_caltime_utc_from_time(&ts->event_end, static_cast<int32_t>(end));
                // Keeps the end in the same form as the start, whose weekday is 0 as well.
                ts->event_end.weekday = 0;
                set_bit(ts, PMEDIA_MPEG_BIT_EVENT_END);
            }
        }
    }
    partial_ts_time_transmission(d, length, ts);
}

// Counts each descriptor with stream content 2, and records details only when the first language
// code at bytes 8 to 10 is complete. Like the video components, these add up over several
// descriptors.
void pmedia_mpeg_descriptor_audio_component(const uint8_t *d, uint32_t length,
                                            pmedia_mpeg_ts_info *ts) {
    if (length <= 7 || (d[2] & 0x0F) != 2) return;
    if (ts->audio_component_count < UINT8_MAX) ++ts->audio_component_count;
    if (length <= 10) return;
    pmedia_mpeg_component c{};
    c.stream_content = 2;
    c.component_type = d[3];
    c.component_tag = d[4];
    c.stream_type = d[5];
    c.simulcast_group_tag = d[6];
    // Byte 7 packs four fields. For 0x5E they are flag 0, main flag 1, quality 1 and sampling rate
    // 7.
    c.es_multi_lingual_flag = (d[7] >> 7) & 1;
    c.main_component_flag = (d[7] >> 6) & 1;
    c.quality_indicator = (d[7] >> 4) & 3;
    c.sampling_rate = (d[7] >> 1) & 7;
    memcpy(c.language, d + 8, 3);
    uint32_t text = 11;
    // The second language is read only if it is both announced and present; otherwise the text
    // starts right after the first language.
    if (c.es_multi_lingual_flag && length >= 14) {
        memcpy(c.language2, d + 11, 3);
        text = 14;
    }
    c.kind = PMEDIA_MPEG_COMPONENT_AUDIO;
    pu_uchar_array_init(&c.text);
    const bool text_ok = pu_array_catn(&c.text, d + text, length - text);
    if (text_ok && pu_array_catn(&ts->components, &c, 1)) {
        // Once the component is in the list, the list owns its text. A failure here therefore
        // skips the free in the else branch and leaves the text to the clearing below.
        if (pu_uchar_array_cato(&ts->audio_component_types, c.component_type)) {
            set_bit(ts, PMEDIA_MPEG_BIT_AUDIO_COMPONENTS);
            // Tag 0x10 is the one choose_streams takes first for audio, so the quality recorded is
            // that of the same component.
            if (!bit(ts, PMEDIA_MPEG_BIT_MAIN_AUDIO_QUALITY) && c.component_tag == 0x10) {
                ts->main_audio_quality = c.quality_indicator;
                set_bit(ts, PMEDIA_MPEG_BIT_MAIN_AUDIO_QUALITY);
            }
            return;
        }
    } else {
        pu_array_free(&c.text);
    }
    pmedia_mpeg_ts_info_clear_components(ts);
    pu_array_free(&ts->audio_component_types);
    clear_bit(ts, PMEDIA_MPEG_BIT_AUDIO_COMPONENTS);
    clear_bit(ts, PMEDIA_MPEG_BIT_MAIN_AUDIO_QUALITY);
    ts->audio_component_count = 0;
}

void pmedia_mpeg_descriptor_data_content(const uint8_t *d, uint32_t length,
                                         pmedia_mpeg_ts_info *ts) {
    if (length < 6) return;
    if (be16(d + 2) != 0x000C || d[4] < 0x40 || d[4] > 0x7F) return;
    if (!bit(ts, PMEDIA_MPEG_BIT_DATA_BROADCAST)) {
        ts->data_broadcast = 1;
        set_bit(ts, PMEDIA_MPEG_BIT_DATA_BROADCAST);
    }
    const uint32_t selector = d[5];
    // With a selector of at least two bytes inside the descriptor, the length is at least 8, so
    // d[7] can be read.
    if (selector > 1 && selector <= length - 6 && !bit(ts, PMEDIA_MPEG_BIT_DATA_BROADCAST_FLAG)) {
        ts->data_broadcast_flag = (d[7] >> 3) & 1;
        set_bit(ts, PMEDIA_MPEG_BIT_DATA_BROADCAST_FLAG);
    }
}

void pmedia_mpeg_descriptor_ts_information(const uint8_t *d, uint32_t length,
                                           pmedia_mpeg_ts_info *ts) {
    if (length <= 2 || bit(ts, PMEDIA_MPEG_BIT_REMOTE_CONTROL_KEY_ID)) return;
    ts->remote_control_key_id = d[2];
    set_bit(ts, PMEDIA_MPEG_BIT_REMOTE_CONTROL_KEY_ID);
}

// Only a group type of 0 in the top three bits sets the item. For other types it stays open, and
// pmedia_mpeg_sit_pass writes 0 at its end.
void pmedia_mpeg_descriptor_component_group(const uint8_t *d, uint32_t length,
                                            pmedia_mpeg_ts_info *ts) {
    if (length < 3 || bit(ts, PMEDIA_MPEG_BIT_MULTI_VIEW)) return;
    if ((d[2] >> 5) == 0) {
        ts->multi_view = 1;
        set_bit(ts, PMEDIA_MPEG_BIT_MULTI_VIEW);
    }
}

// Joins the stored descriptors into items first and converts them afterwards, one output line per
// item. Any failure discards the whole description and leaves the presence bit clear.
pu_bool pmedia_mpeg_build_long_description(pmedia_mpeg_ts_info *ts) {
    pu_array items;
    pu_array_init(&items, sizeof(long_item));
    const uint32_t n = pu_array_count(&ts->raw_extended_events);
    bool ok = true;
    for (uint32_t i = 0; i < n && ok; ++i) {
        const auto *copy =
            static_cast<const pu_uchar_array *>(pu_ptr_array_get_pos(&ts->raw_extended_events, i));
        ok = copy &&
             collect_items(static_cast<const uint8_t *>(copy->data), pu_array_bytes(copy), &items);
    }
    // Earlier lines are removed first, so a repeated call builds the list anew and does not add to
    // it.
    pu_str_array_free(&ts->long_description);
    const uint32_t count = pu_array_count(&items);
    pu_uchar_array line;
    pu_uchar_array_init(&line);
    for (uint32_t i = 0; i < count && ok; ++i) {
        const auto *it = static_cast<const long_item *>(pu_array_get_pos(&items, i));
        pu_array_truncate(&line);
        const uint32_t desc_length = pu_array_bytes(&it->description);
        ok = arib_append(static_cast<const uint8_t *>(it->description.data), desc_length, &line);
        // Padding counts the ARIB bytes of the description, not its UTF-8 bytes, which vary with
        // the characters. A 10-byte description gets 14 spaces; with at most 16 bytes allowed, at
        // least 8 always follow.
        for (uint32_t col = desc_length; ok && col < kItemColumn; ++col)
            ok = pu_uchar_array_cato(&line, ' ');
        ok = ok &&
             arib_append(static_cast<const uint8_t *>(it->text.data), pu_array_bytes(&it->text),
                         &line) &&
             pu_str_array_caton(&ts->long_description, line.data, pu_array_bytes(&line));
    }
    pu_array_free(&line);
    free_items(&items);
    if (!ok) {
        pu_str_array_free(&ts->long_description);
        return false;
    }
    set_bit(ts, PMEDIA_MPEG_BIT_LONG_DESCRIPTION);
    return true;
}

// Walks the optional fields with a cursor and requires the descriptor to end exactly after them.
// The accepted lengths are 4 without timing info, 9 with the 90 kHz flag set, and 17 when n and k
// are present.
void pmedia_mpeg_read_avc_timing(pmedia_mpeg_scan *s, const uint8_t *descriptors, uint32_t length) {
    uint32_t len = 0;
    const uint8_t *d = find_descriptor(descriptors, length, 0x2A, &len);
    if (!d || len < 4) return;
    pmedia_mpeg_avc_timing t{};
    t.picture_and_timing_info_present = d[2] & 1;
    uint32_t at = 3;
    if (t.picture_and_timing_info_present) {
        if (at + 1 > len) return;
        t.clock_90khz = d[at] >> 7;
        ++at;
        if (!t.clock_90khz) {
            if (at + 8 > len) return;
            t.n = be32(d + at);
            t.k = be32(d + at + 4);
            at += 8;
        }
        if (at + 4 > len) return;
        t.num_units_in_tick = be32(d + at);
        at += 4;
    }
    // Exactly one byte must be left for the frame rate flag. The scan's timing is written only
    // after this test, so a malformed descriptor keeps the earlier value.
    if (at + 1 != len) return;
    t.fixed_frame_rate = d[at] >> 7;
    t.found = 1;
    s->avc_timing = t;
}

// Decides the broadcast kind once. If the PAT points to a SIT that has not been read yet, it
// returns true without setting the bit, so a later call can still decide.
pu_bool pmedia_mpeg_network_identification_pass(pmedia_mpeg_scan *s) {
    pmedia_mpeg_ts_info *ts = s->ts;
    if (bit(ts, PMEDIA_MPEG_BIT_BROADCAST_KIND)) return true;
    if (s->pat.known && s->pat.network_pid == PMEDIA_MPEG_PID_SIT) {
        if (!s->sit.known) return true;
        static const pmedia_mpeg_descriptor_row rows[] = {
            {0xC2, pmedia_mpeg_descriptor_network_identification}};
        if (!pmedia_mpeg_walk_descriptors(
                static_cast<const uint8_t *>(s->sit.transmission_info.data),
                pu_array_bytes(&s->sit.transmission_info), rows, 1, ts))
            return false;
        ts->broadcast_kind = bit(ts, PMEDIA_MPEG_BIT_OBJECT_TYPE) ? 1 : 0;
    } else {
        ts->broadcast_kind = 0;
    }
    set_bit(ts, PMEDIA_MPEG_BIT_BROADCAST_KIND);
    return true;
}

// Reads the program descriptors of the PMT, not the SIT, so it also works for a stream without a
// SIT.
pu_bool pmedia_mpeg_parental_rating_pass(pmedia_mpeg_scan *s) {
    static const pmedia_mpeg_descriptor_row rows[] = {
        {0x55, pmedia_mpeg_descriptor_parental_rating}};
    return pmedia_mpeg_walk_descriptors(static_cast<const uint8_t *>(s->pmt.program_info.data),
                                        pu_array_bytes(&s->pmt.program_info), rows, 1, s->ts);
}

// Runs the descriptor tables over the stored SIT, then derives or defaults the items still
// missing. The defaults must come last: they set presence bits, and a handler running after them
// would find its item taken.
pu_bool pmedia_mpeg_sit_pass(pmedia_mpeg_scan *s) {
    pmedia_mpeg_ts_info *ts = s->ts;
    if (!pmedia_mpeg_parental_rating_pass(s) || !s->sit.known) return false;
    if (!bit(ts, PMEDIA_MPEG_BIT_PROGRAM)) {
        // The program is recorded only while PAT and PMT agree on its number; otherwise the pass
        // fails before reading any SIT descriptor.
        if (!s->pmt.known || !s->pat.known || s->pmt.program_number != s->pat.program_number)
            return false;
        ts->program_number = s->pat.program_number;
        ts->transport_stream_id = s->pat.transport_stream_id;
        set_bit(ts, PMEDIA_MPEG_BIT_PROGRAM);
    }
    // The SIT holds no service for this program, so its descriptors are not applied, and the pass
    // still counts as successful.
    if (s->sit.service_id != ts->program_number) return true;
    static const pmedia_mpeg_descriptor_row transmission_rows[] = {
        {0xC2, pmedia_mpeg_descriptor_network_identification},
        {0xC3, pmedia_mpeg_descriptor_partial_ts_time},
        {0xCD, pmedia_mpeg_descriptor_ts_information},
    };
    static const pmedia_mpeg_descriptor_row service_rows[] = {
        {0x48, pmedia_mpeg_descriptor_service},
        {0x4D, pmedia_mpeg_descriptor_short_event},
        {0x4E, pmedia_mpeg_descriptor_extended_event},
        {0x50, pmedia_mpeg_descriptor_component},
        {0x54, pmedia_mpeg_descriptor_content},
        {0xC3, pmedia_mpeg_descriptor_partial_ts_time_event},
        {0xC4, pmedia_mpeg_descriptor_audio_component},
        {0xC7, pmedia_mpeg_descriptor_data_content},
        {0xD9, pmedia_mpeg_descriptor_component_group},
    };
    if (!pmedia_mpeg_walk_descriptors(static_cast<const uint8_t *>(s->sit.transmission_info.data),
                                      pu_array_bytes(&s->sit.transmission_info), transmission_rows,
                                      3, ts) ||
        !pmedia_mpeg_walk_descriptors(static_cast<const uint8_t *>(s->sit.service_descriptors.data),
                                      pu_array_bytes(&s->sit.service_descriptors), service_rows, 9,
                                      ts))
        return false;
    const uint32_t pn = ts->program_number;
    if (!bit(ts, PMEDIA_MPEG_BIT_CHANNEL_NUMBER)) {
        // For program number 1192 and key 8 the parts are 0 * 10, 800, 1 * 2000 and 10, which
        // gives 2810. Numbers up to 999 need no key: 101 becomes 1010. A larger number without a
        // key leaves the item open.
        if (pn > 999 && bit(ts, PMEDIA_MPEG_BIT_REMOTE_CONTROL_KEY_ID)) {
            ts->channel_number =
                (pn & 7) * 10 + ts->remote_control_key_id * 100 + ((pn >> 7) & 3) * 2000 + 10;
            set_bit(ts, PMEDIA_MPEG_BIT_CHANNEL_NUMBER);
        } else if (pn <= 999) {
            ts->channel_number = pn * 10;
            set_bit(ts, PMEDIA_MPEG_BIT_CHANNEL_NUMBER);
        }
    }
    // Without an event title the channel name stands in, shortened at a character end if the title
    // field is smaller.
    if (!bit(ts, PMEDIA_MPEG_BIT_TITLE) && bit(ts, PMEDIA_MPEG_BIT_CHANNEL_NAME)) {
        const size_t n = utf8_fit(ts->channel_name, strlen(ts->channel_name), sizeof ts->title - 1);
        memcpy(ts->title, ts->channel_name, n);
        ts->title[n] = 0;
        set_bit(ts, PMEDIA_MPEG_BIT_TITLE);
    }
    if (!bit(ts, PMEDIA_MPEG_BIT_GENRES)) {
        pu_uchar_array utf8;
        pu_uchar_array_init(&utf8);
        const bool ok = pu_ucs4_to_utf8_array(default_genre, 2, &utf8) &&
                        pu_str_array_caton(&ts->genres, utf8.data, pu_array_bytes(&utf8));
        pu_array_free(&utf8);
        // If the default could not be added, the bit stays clear and a later pass tries again.
        if (ok) set_bit(ts, PMEDIA_MPEG_BIT_GENRES);
    }
    // The result is not checked: a description that cannot be built is simply absent and does not
    // fail the pass.
    if (!bit(ts, PMEDIA_MPEG_BIT_LONG_DESCRIPTION) && pu_array_count(&ts->raw_extended_events) > 0)
        pmedia_mpeg_build_long_description(ts);
    if (!bit(ts, PMEDIA_MPEG_BIT_MULTI_VIEW)) {
        ts->multi_view = 0;
        set_bit(ts, PMEDIA_MPEG_BIT_MULTI_VIEW);
    }
    if (!bit(ts, PMEDIA_MPEG_BIT_MULTIPLE_COMPONENTS)) {
        // Uses the counts, not the component list, because short descriptors are counted without
        // getting an entry.
        ts->multiple_components = ts->video_component_count > 1 || ts->audio_component_count > 1;
        set_bit(ts, PMEDIA_MPEG_BIT_MULTIPLE_COMPONENTS);
    }
    return true;
}
