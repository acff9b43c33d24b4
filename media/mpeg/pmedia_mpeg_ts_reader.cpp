// MPEG stream reading: what kind of MPEG file a path holds, the packet layout of a transport
// stream (plain, time-stamped, or inside a block container), the packet reader, and the
// demultiplexer that routes packets to section assembly (PSI) and PES assembly (ES bytes).
//
// Decisions a reader would not guess:
// - Detection never reads past its 100000-byte window: the input buffer's source stops there.
// - Packets are read at a fixed size with no resynchronisation; a packet without its sync
//   byte is passed over.
// - A section that ends in the packet where the next one starts (bytes before the
//   pointer_field's target) is finished first, and a damaged packet (a pointer past the
//   packet end, an oversized section) only empties that PID's buffer: a recording with one bad
//   packet still yields its tables.
// - Section buffers hold at most one section and one payload; ES buffers are emptied past
//   1 MiB, so no stream can make a buffer grow without bound.
#include <string.h>

#include <algorithm>

#include "media/mpeg/pmedia_mpeg_ts_private.h"
#include "util/pu_alloc.h"
#include "util/pu_file.h"
#include "util/pu_pack.h"

namespace {

// ---- container detection

// Reads the file through an input buffer whose source stops at the window end.
struct detect_cursor {
    // Bytes fetched but not yet handed out wait here, which is why read and pos are counted apart:
    // read limits what is fetched, pos tells the tests how much of the window is left.
    pu_input_buffer input;
    int fd;
    uint64_t window;
    uint64_t read;  // bytes taken from the file
    uint64_t pos;   // offset of the next byte handed out
};

// At the window end this succeeds with a count of 0, which cursor_byte takes as the end; false is
// kept for a failed read. The last request is cut to fit: with a window of 100000 and 98304 bytes
// read, a request for 4096 becomes 1696.
pu_bool detect_source(void *destination, uint32_t max, uint32_t *count, void *user) {
    auto *c = static_cast<detect_cursor *>(user);
    const uint64_t left = c->window - c->read;
    const uint32_t want = static_cast<uint32_t>(std::min<uint64_t>(left, max));
    *count = 0;
    if (want == 0) return true;
    size_t n = 0;
    if (!pu_file_read(c->fd, destination, want, &n)) return false;
    c->read += n;
    *count = static_cast<uint32_t>(n);
    return true;
}

// Has to run before each test, since a test uses the cursor up. Setting the buffer up again also
// discards bytes fetched for the previous test, which would otherwise be taken for the start of
// the file.
bool cursor_rewind(detect_cursor *c, void *memory) {
    uint64_t pos = 0;
    if (!pu_file_seek_set(c->fd, 0, &pos)) return false;
    c->read = 0;
    c->pos = 0;
    pu_input_buffer_init(&c->input, memory, PMEDIA_MPEG_DETECT_BUFFER_SIZE, detect_source, c);
    return true;
}

// One byte; false at the window end (or on a read error, which ends the test the same way).
bool cursor_byte(detect_cursor *c, uint8_t *byte) {
    if (c->input.available == 0) {
        uint32_t n = 0;
        if (!pu_input_buffer_feed(&c->input, &n) || n == 0) return false;
    }
    *byte = c->input.buffer[c->input.position];
    ++c->input.position;
    --c->input.available;
    ++c->pos;
    return true;
}

bool cursor_skip(detect_cursor *c, uint64_t n) {
    // Comparing n with what is left of the window, and not pos + n with its end, cannot wrap
    // around. A skip past the end counts as having reached it.
    if (c->window - c->pos < n) {
        c->pos = c->window;
        return false;
    }
    if (!pu_input_buffer_skip(&c->input, n)) return false;
    c->pos += n;
    return true;
}

// The sync test for packets of size bytes.
bool sync_test(detect_cursor *c, uint32_t size, uint64_t allowance) {
    // Misses add up over the whole test and are not reset when sync is found again. confirmed
    // turns true once two sync bytes have stood exactly size apart; it decides the answer when the
    // window ends during a search.
    uint64_t misses = 0;
    bool confirmed = false;
    for (;;) {
        // Search a sync byte within size bytes; 0xFF restarts the count.
        uint32_t searched = 0;
        bool found = false;
        uint8_t b = 0;
        while (searched < size) {
            if (!cursor_byte(c, &b)) return confirmed;
            if (b == PMEDIA_MPEG_TS_SYNC) {
                found = true;
                break;
            }
            searched = b == 0xFF ? 0 : searched + 1;
        }
        if (!found) return false;
        // In sync: follow the packets.
        for (;;) {
            // The sync byte just read is at pos - 1, so the next one is due after size - 1 skipped
            // bytes. With 188-byte packets and a sync byte at offset 0, 187 bytes are skipped and
            // offset 188 is looked at.
            if (c->window - c->pos < size) return true;
            if (!cursor_skip(c, size - 1) || !cursor_byte(c, &b)) return true;
            if (b == PMEDIA_MPEG_TS_SYNC) {
                confirmed = true;
                continue;
            }
            // 0xFF in place of the sync byte costs nothing, any other value uses up one miss.
            // Either way the search above resumes at the following byte.
            if (b != 0xFF && ++misses > allowance) return false;
            break;
        }
    }
}

// The program-stream test: 1 or 2, or 0.
uint32_t program_stream_test(detect_cursor *c) {
    // Holds the last four bytes, the newest lowest. All ones cannot match the 00 00 01 prefix, so
    // resetting to it after a code keeps that code's bytes from counting towards the next one.
    uint32_t window = 0xFFFFFFFFu;
    bool pack_seen = false;
    bool mpeg1_seen = false;
    uint8_t b = 0;
    while (cursor_byte(c, &b)) {
        window = (window << 8) | b;
        if ((window >> 8) != 0x000001u) continue;
        const uint8_t code = static_cast<uint8_t>(window);
        window = 0xFFFFFFFFu;
        if (code <= 0xB9) continue;
        if (code == 0xBA) {
            uint8_t first = 0;
            if (!cursor_byte(c, &first)) break;
            // The top two bits tell the pack header forms apart: 00 is MPEG-1 with 7 more bytes,
            // 01 is MPEG-2 with 8 more and a byte whose low three bits count stuffing bytes (0xFA
            // means 2). Any other value rules a program stream out, whatever was seen before.
            const uint32_t form = first >> 6;
            if (form == 0) {
                pack_seen = mpeg1_seen = true;
                if (!cursor_skip(c, 7)) break;
            } else if (form == 1) {
                pack_seen = true;
                uint8_t stuffing = 0;
                if (!cursor_skip(c, 8) || !cursor_byte(c, &stuffing)) break;
                if (!cursor_skip(c, stuffing & 7u)) break;
            } else {
                return 0;
            }
            continue;
        }
        uint8_t len[2];
        if (!cursor_byte(c, &len[0]) || !cursor_byte(c, &len[1])) break;
        // Codes above 0xBA are passed over by their 16-bit big-endian length, so payload that
        // looks like a start code is not examined. Length bytes 07 EC skip 2028 bytes. A skip past
        // the window end stops the scan, and the verdict rests on the packs seen so far.
        if (!cursor_skip(c, (uint32_t{len[0]} << 8) | len[1])) break;
    }
    if (!pack_seen) return 0;
    return mpeg1_seen ? PMEDIA_MPEG_CONTAINER_PS1 : PMEDIA_MPEG_CONTAINER_PS2;
}

bool elementary_stream_test(detect_cursor *c) {
    // Walks the file in groups of four bytes from offset 0. Each group must be a start code until
    // 00 00 01 B3 settles it, so a stray byte before the first code already fails the first group.
    uint8_t g[4];
    for (;;) {
        for (uint8_t &x : g)
            if (!cursor_byte(c, &x)) return false;
        if (g[0] != 0 || g[1] != 0 || g[2] != 1) return false;
        if (g[3] == 0xB3) return true;
    }
}

// ---- packet reader

pu_bool source_refill(void *destination, uint32_t max, uint32_t *count, void *user) {
    // The count is cleared first because a source may fail without writing it, as the file and
    // memory kinds do.
    auto *source = static_cast<pmedia_source *>(user);
    *count = 0;
    return source->read(source, destination, max, count);
}

bool read_block_header(pmedia_mpeg_packet_reader *r) {
    uint8_t header[PMEDIA_MPEG_BLOCK_HEADER_SIZE];
    if (!pu_input_buffer_fill(&r->input, header, sizeof header)) return false;
    // error tells a bad container apart from plain end of data, where the fill above fails and
    // error stays 0.
    if (header[0] != 0) {
        r->error = 1;
        return false;
    }
    uint32_t length = 0;
    pu_uint32_unpack_big(header + 10, &length);
    r->block_left = length;
    // The filler pads the payload to a multiple of the alignment. Were the alignment 16, a length
    // of 100 would need 12 bytes, since 100 % 16 is 4. An exact multiple needs its own case, or a
    // whole extra unit would be skipped.
    r->block_filler = length % PMEDIA_MPEG_BLOCK_ALIGN == 0
                          ? 0
                          : PMEDIA_MPEG_BLOCK_ALIGN - length % PMEDIA_MPEG_BLOCK_ALIGN;
    ++r->blocks;
    return true;
}

bool read_from_blocks(pmedia_mpeg_packet_reader *r, uint8_t *packet) {
    // A packet may straddle blocks, so it is gathered in pieces. With 100 bytes left in the block
    // and a 192-byte packet, 100 are copied, then the filler is passed and a header read, and the
    // other 92 follow. On failure the packet may be partly written.
    uint32_t got = 0;
    while (got < r->packet_size) {
        if (r->block_left == 0) {
            // The filler of the block just used up lies before the next header.
            if (r->blocks > 0 && r->block_filler > 0) {
                if (!pu_input_buffer_skip(&r->input, r->block_filler)) return false;
                r->block_filler = 0;
            }
            if (!read_block_header(r)) return false;
            continue;
        }
        const uint32_t n = std::min(r->packet_size - got, r->block_left);
        if (!pu_input_buffer_fill(&r->input, packet + got, n)) return false;
        got += n;
        r->block_left -= n;
    }
    return true;
}

// ---- scan context

pmedia_mpeg_assembly *find_buffer(pmedia_mpeg_scan *s, uint16_t pid) {
    const uint32_t n = pu_array_count(&s->buffers);
    for (uint32_t i = 0; i < n; ++i) {
        auto *a = static_cast<pmedia_mpeg_assembly *>(pu_array_get_pos(&s->buffers, i));
        if (a->pid == pid) return a;
    }
    return nullptr;
}

pmedia_mpeg_assembly *add_buffer(pmedia_mpeg_scan *s, uint16_t pid) {
    // The array takes over the entry with its byte buffer, which pmedia_mpeg_scan_free releases.
    // An offset of -1 means that no PES header is waiting to be completed; the zeroed value would
    // mean one at the buffer start.
    pmedia_mpeg_assembly entry{};
    entry.pid = pid;
    entry.pes_header_offset = -1;
    pu_uchar_array_init(&entry.bytes);
    entry.first_packet = s->packets;
    if (!pu_array_catn(&s->buffers, &entry, 1)) return nullptr;
    return static_cast<pmedia_mpeg_assembly *>(pu_array_get_end(&s->buffers));
}

void remove_front(pu_uchar_array *a, uint32_t n) {
    const uint32_t used = pu_array_bytes(a);
    // Emptying here also keeps used - n from wrapping. Below, the two ranges can overlap, which
    // memmove allows and memcpy does not.
    if (n >= used) {
        pu_array_truncate(a);
        return;
    }
    auto *data = static_cast<uint8_t *>(a->data);
    memmove(data, data + n, used - n);
    pu_array_truncate_length(a, used - n);
}

// pmedia_mpeg_demux_packet drops streams whose type is not in this list or the audio one. A type
// added to a list also needs a row in the scan's parser table, because assemble_pes aborts without
// one.
bool is_video_type(uint16_t t) {
    return t == 0x01 || t == 0x02 || t == 0x10 || t == 0x1B || t == 0x24;
}

bool is_audio_type(uint16_t t) {
    return t == 0x03 || t == 0x04 || t == 0x0F || t == 0x11 || t == PMEDIA_MPEG_STREAM_TYPE_AC3;
}

// Runs the section parsers over the PID's buffer until it is empty or a section is
// incomplete. A status that stops or fails the scan is returned at once.
int drain_sections(pmedia_mpeg_scan *s, pmedia_mpeg_assembly *a) {
    // Remembers the last status other than DONE that did not end the loop, so that a good section
    // after it does not hide it.
    int result = PMEDIA_MPEG_STATUS_DONE;
    while (pu_array_bytes(&a->bytes) > 0) {
        uint32_t consumed = 0;
        const int status = pmedia_mpeg_parse_section(s, static_cast<const uint8_t *>(a->bytes.data),
                                                     pu_array_bytes(&a->bytes), &consumed);
        if (status == PMEDIA_MPEG_STATUS_ABORT || status == PMEDIA_MPEG_STATUS_STOP ||
            status == PMEDIA_MPEG_STATUS_LIMIT)
            return status;
        // The bytes stay for the next packet to complete. Without this exit the loop would parse
        // the same bytes forever.
        if (consumed == 0) break;
        remove_front(&a->bytes, consumed);
        if (status != PMEDIA_MPEG_STATUS_DONE) result = status;
    }
    return result;
}

int assemble_section(pmedia_mpeg_scan *s, const uint8_t *payload, uint32_t length) {
    pmedia_mpeg_assembly *a = find_buffer(s, s->pid);
    if (s->payload_unit_start) {
        if (length == 0) return PMEDIA_MPEG_STATUS_DONE;
        const uint32_t pointer = payload[0];
        if (!a && !(a = add_buffer(s, s->pid))) return PMEDIA_MPEG_STATUS_ABORT;
        // The pointer counts the bytes between itself and the new section. In a 184-byte payload
        // 183 is the largest that fits, with no byte of the new section present yet; 184 would lie
        // past the end.
        if (pointer + 1 > length) {
            // A damaged packet: drop what this PID was assembling and go on.
            pu_array_truncate(&a->bytes);
            return PMEDIA_MPEG_STATUS_DONE;
        }
        // The bytes before the pointer's target end the section being assembled.
        if (pointer > 0 && pu_array_bytes(&a->bytes) > 0) {
            // With a pointer of 5, payload bytes 1 to 5 end the old section and the new one starts
            // at byte 6. If nothing was being assembled, those bytes belong to a section whose
            // start was missed and are left out.
            if (!pu_array_catn(&a->bytes, payload + 1, pointer)) return PMEDIA_MPEG_STATUS_ABORT;
            const int status = drain_sections(s, a);
            if (status == PMEDIA_MPEG_STATUS_ABORT || status == PMEDIA_MPEG_STATUS_STOP ||
                status == PMEDIA_MPEG_STATUS_LIMIT)
                return status;
        }
        // What the drain left did not complete. It has to go, because the parser expects a section
        // to begin at buffer offset 0.
        pu_array_truncate(&a->bytes);
        if (!pu_array_catn(&a->bytes, payload + 1 + pointer, length - 1 - pointer))
            return PMEDIA_MPEG_STATUS_ABORT;
    } else {
        // Without a start there is nothing to join this payload to. The same test makes a PID wait
        // for its next start after its buffer was dropped.
        if (!a || pu_array_bytes(&a->bytes) == 0) return PMEDIA_MPEG_STATUS_DONE;
        if (pu_array_bytes(&a->bytes) + length > PMEDIA_MPEG_SECTION_BUFFER_MAX) {
            pu_array_truncate(&a->bytes);
            return PMEDIA_MPEG_STATUS_DONE;
        }
        if (!pu_array_catn(&a->bytes, payload, length)) return PMEDIA_MPEG_STATUS_ABORT;
    }
    return drain_sections(s, a);
}

const pmedia_mpeg_es_parser *find_es_parser(const pmedia_mpeg_es_parser *table, uint16_t type) {
    // The table ends at a row without a parse function, and a null table counts as empty.
    for (; table && table->parse; ++table)
        if (table->stream_type == type) return table;
    return nullptr;
}

pmedia_mpeg_es *find_es(pmedia_mpeg_scan *s, uint16_t pid, bool *video) {
    // *video is written only when a stream is found, so the caller gives it a value beforehand.
    if (s->video_known && s->video.pid == pid) {
        *video = true;
        return &s->video;
    }
    const uint32_t n = pu_array_count(&s->audio);
    for (uint32_t i = 0; i < n; ++i) {
        auto *es = static_cast<pmedia_mpeg_es *>(pu_array_get_pos(&s->audio, i));
        if (es->pid == pid) {
            *video = false;
            return es;
        }
    }
    return nullptr;
}

int assemble_pes(pmedia_mpeg_scan *s, pmedia_mpeg_es *es, bool video, const uint8_t *payload,
                 uint32_t length) {
    // Payloads are joined into one run of stream bytes: the PES header is cut out once complete,
    // the rest goes to the parser, and what the parser does not consume stays in front of the next
    // payload. Before the first unit start on a PID its payloads are dropped.
    pmedia_mpeg_assembly *a = find_buffer(s, s->pid);
    if (!a) {
        if (!s->payload_unit_start) return PMEDIA_MPEG_STATUS_DONE;
        if (!(a = add_buffer(s, s->pid))) return PMEDIA_MPEG_STATUS_ABORT;
    }
    a->payload_bytes += length;
    if (s->payload_unit_start) {
        // An offset still pending means the previous header never completed, so the buffer is
        // dropped. Otherwise the unconsumed bytes stay and the new header starts right behind
        // them.
        if (a->pes_header_offset >= 0) pu_array_truncate(&a->bytes);
        a->pes_header_offset = pu_array_bytes(&a->bytes);
    }
    if (pu_array_bytes(&a->bytes) + length > PMEDIA_MPEG_ES_BUFFER_MAX) {
        // The parser is not consuming: start again from this packet.
        pu_array_truncate(&a->bytes);
        a->pes_header_offset = s->payload_unit_start ? 0 : -1;
    }
    if (!pu_array_catn(&a->bytes, payload, length)) return PMEDIA_MPEG_STATUS_ABORT;
    if (a->pes_header_offset >= 0) {
        const uint32_t start = static_cast<uint32_t>(a->pes_header_offset);
        const uint32_t have = pu_array_bytes(&a->bytes) - start;
        const auto *h = static_cast<const uint8_t *>(a->bytes.data) + start;
        // The header is 9 bytes plus as many as byte 8 says. Testing for 9 first keeps h[8] from
        // being read before it has arrived.
        if (have < 9 || have < 9u + h[8]) return PMEDIA_MPEG_STATUS_DONE;
        const uint32_t header = 9u + h[8];
        auto *data = static_cast<uint8_t *>(a->bytes.data);
        const uint32_t used = pu_array_bytes(&a->bytes);
        // Closes the gap the header leaves. With 100 bytes waiting, a 184-byte payload and h[8] of
        // 5, the header is 14 bytes at offset 100: 170 bytes move from 114 to 100, and the fill
        // drops from 284 to 270.
        memmove(data + start, data + start + header, used - start - header);
        pu_array_truncate_length(&a->bytes, used - header);
        a->pes_header_offset = -1;
    }
    if (pu_array_bytes(&a->bytes) == 0) return PMEDIA_MPEG_STATUS_DONE;
    const pmedia_mpeg_es_parser *row =
        find_es_parser(video ? s->video_parsers : s->audio_parsers, es->stream_type);
    if (!row) return PMEDIA_MPEG_STATUS_ABORT;
    uint32_t consumed = 0;
    const int status = row->parse(s, es, static_cast<const uint8_t *>(a->bytes.data),
                                  pu_array_bytes(&a->bytes), &consumed);
    remove_front(&a->bytes, consumed);
    return status;
}

void free_pmt(pmedia_mpeg_pmt *pmt) {
    // Each stream entry owns its es_info array, so those are released before the list that holds
    // the entries.
    const uint32_t n = pu_array_count(&pmt->streams);
    for (uint32_t i = 0; i < n; ++i)
        pu_array_free(
            &static_cast<pmedia_mpeg_pmt_stream *>(pu_array_get_pos(&pmt->streams, i))->es_info);
    pu_array_free(&pmt->streams);
    pu_array_free(&pmt->program_info);
}

}  // namespace

// A file that no test recognises gives true with NONE; false means it could not be opened, sized,
// buffered or rewound. The first test that passes wins, so their order matters.
pu_bool pmedia_mpeg_detect_container(const char *path, uint32_t *kind) {
    *kind = PMEDIA_MPEG_CONTAINER_NONE;
    int fd = -1;
    if (!path || !pu_file_open_read(&fd, path)) return false;
    pu_file_status status{};
    void *memory = pu_alloc_zero(PMEDIA_MPEG_DETECT_BUFFER_SIZE);
    bool ok = memory && pu_file_get_fstatus(fd, &status);
    if (ok) {
        detect_cursor c{};
        c.fd = fd;
        c.window = std::min<uint64_t>(status.size, PMEDIA_MPEG_DETECT_WINDOW);
        // A file that fits the window may miss one sync byte per full
        // PMEDIA_MPEG_DETECT_BUFFER_SIZE bytes, so a shorter file has no allowance at all.
        const uint64_t allowance = status.size <= PMEDIA_MPEG_DETECT_WINDOW
                                       ? status.size / PMEDIA_MPEG_DETECT_BUFFER_SIZE
                                       : PMEDIA_MPEG_DETECT_MAX_MISSES;
        // The empty branches end the chain when a rewind fails, with ok false and *kind still
        // NONE.
        if (!(ok = cursor_rewind(&c, memory))) {
        } else if (sync_test(&c, PMEDIA_MPEG_TS_PACKET_SIZE, allowance)) {
            *kind = PMEDIA_MPEG_CONTAINER_TS;
        } else if (!(ok = cursor_rewind(&c, memory))) {
        } else if (sync_test(&c, PMEDIA_MPEG_TTS_PACKET_SIZE, allowance)) {
            *kind = PMEDIA_MPEG_CONTAINER_TTS;
        } else if (!(ok = cursor_rewind(&c, memory))) {
        } else if (const uint32_t ps = program_stream_test(&c); ps != 0) {
            *kind = ps;
        } else if ((ok = cursor_rewind(&c, memory)) && elementary_stream_test(&c)) {
            *kind = PMEDIA_MPEG_CONTAINER_VIDEO;
        }
    }
    pu_alloc_free(memory);
    pu_file_close(fd);
    return ok;
}

// ts is written only on success. The source is left where the reads ended, so it has to be
// positioned again before packets are read.
pu_bool pmedia_mpeg_detect_packet_layout(pmedia_source *source, pmedia_mpeg_ts_info *ts) {
    uint8_t data[PMEDIA_MPEG_LAYOUT_BYTES];
    uint32_t have = 0;
    if (!source->seek(source, 0, nullptr)) return false;
    // A source may hand over less than asked, as the push kind does, so the buffer is filled in
    // turns. A failed read counts as the end, because the memory kind reports its end that way.
    while (have < sizeof data) {
        uint32_t n = 0;
        if (!source->read(source, data + have, sizeof data - have, &n) || n == 0) break;
        have += n;
    }
    for (uint32_t i = 4; i < have; ++i) {
        if (data[i] != PMEDIA_MPEG_TS_SYNC) continue;
        for (uint32_t j = PMEDIA_MPEG_TS_PACKET_SIZE; j <= PMEDIA_MPEG_TTS_PACKET_SIZE; ++j) {
            uint32_t hits = 1;
            uint32_t misses = 0;
            // One missing sync byte is tolerated at each distance; the second ends the try.
            for (uint32_t at = i + j; at < have && misses < 2 && hits < PMEDIA_MPEG_LAYOUT_HITS;
                 at += j) {
                if (data[at] == PMEDIA_MPEG_TS_SYNC)
                    ++hits;
                else
                    ++misses;
            }
            if (hits < PMEDIA_MPEG_LAYOUT_HITS) continue;
            const int32_t header = static_cast<int32_t>(j - PMEDIA_MPEG_TS_PACKET_SIZE);
            // Where the packet starts within its period, signed because the sync byte may lie
            // before the prefix length. Plain packets found at i = 188 give 0 - 0 = 0,
            // time-stamped ones at i = 4 give 4 - 4 = 0. The first distance with enough hits
            // decides, even if its offset then fits no layout.
            const int32_t offset = static_cast<int32_t>(i % j) - header;
            if (offset == 0 &&
                (j == PMEDIA_MPEG_TS_PACKET_SIZE || j == PMEDIA_MPEG_TTS_PACKET_SIZE)) {
                ts->block_container = 0;
            } else if (offset == static_cast<int32_t>(PMEDIA_MPEG_BLOCK_HEADER_SIZE) &&
                       j == PMEDIA_MPEG_TTS_PACKET_SIZE) {
                ts->block_container = 1;
            } else {
                return false;
            }
            ts->packet_size = j;
            ts->header_size = static_cast<uint32_t>(header);
            ts->first_packet_offset = offset;
            return true;
        }
    }
    return false;
}

void pmedia_mpeg_packet_reader_init(pmedia_mpeg_packet_reader *r, pmedia_source *source,
                                    void *memory, uint32_t capacity,
                                    const pmedia_mpeg_ts_info *ts) {
    *r = pmedia_mpeg_packet_reader{};
    // Reading begins wherever the source stands, so the caller positions it first: on a packet
    // start, or on a block header for the block container.
    r->source = source;
    r->packet_size = ts->packet_size;
    r->block_container = ts->block_container ? 1 : 0;
    pu_input_buffer_init(&r->input, memory, capacity, source_refill, source);
}

pu_bool pmedia_mpeg_packet_reader_read(pmedia_mpeg_packet_reader *r, uint8_t *packet) {
    // An error is final for this reader. The size limit bounds what is written to packet, so a
    // buffer for one time-stamped packet is large enough.
    if (r->error || r->packet_size == 0 || r->packet_size > PMEDIA_MPEG_TTS_PACKET_SIZE)
        return false;
    const bool ok = r->block_container ? read_from_blocks(r, packet)
                                       : pu_input_buffer_fill(&r->input, packet, r->packet_size);
    if (!ok) return false;
    ++r->packets;
    return true;
}

pu_bool pmedia_mpeg_detect_timestamp_kind(pmedia_source *source, pmedia_mpeg_ts_info *ts) {
    // The presence bit marks the answer as known. A true result with the bit unset means
    // undecided: the source could not go back to the start or held fewer than two packets. False
    // is left for a bad block header.
    if (pmedia_mpeg_bit_is_set(ts->presence, PMEDIA_MPEG_BIT_TIMESTAMP_KIND)) return true;
    if (ts->packet_size == PMEDIA_MPEG_TS_PACKET_SIZE) {
        ts->timestamp_kind = PMEDIA_MPEG_TIMESTAMP_NONE;
        pmedia_mpeg_bit_set(&ts->presence, PMEDIA_MPEG_BIT_TIMESTAMP_KIND);
        return true;
    }
    if (!source->seek(source, 0, nullptr)) return true;
    uint8_t memory[PMEDIA_MPEG_DETECT_BUFFER_SIZE];
    pmedia_mpeg_packet_reader r;
    pmedia_mpeg_packet_reader_init(&r, source, memory, sizeof memory, ts);
    uint8_t packet[PMEDIA_MPEG_TTS_PACKET_SIZE];
    bool zero = true;
    // A single zero stamp could be a real arrival time, so both packets must carry zeros. Stamps
    // 00 00 00 00 and 00 00 12 34 give ARRIVAL.
    for (int i = 0; i < 2; ++i) {
        if (!pmedia_mpeg_packet_reader_read(&r, packet)) return !r.error;
        zero = zero && packet[0] == 0 && packet[1] == 0 && packet[2] == 0 && packet[3] == 0;
    }
    ts->timestamp_kind = zero ? PMEDIA_MPEG_TIMESTAMP_ZERO : PMEDIA_MPEG_TIMESTAMP_ARRIVAL;
    pmedia_mpeg_bit_set(&ts->presence, PMEDIA_MPEG_BIT_TIMESTAMP_KIND);
    return true;
}

// Overwrites the scan without releasing anything, so a used one goes through pmedia_mpeg_scan_free
// first. ts is borrowed and is read for each packet, so it must outlive the scan.
void pmedia_mpeg_scan_init(pmedia_mpeg_scan *s, pmedia_mpeg_ts_info *ts) {
    *s = pmedia_mpeg_scan{};
    s->ts = ts;
    pu_uchar_array_init(&s->pmt.program_info);
    pu_array_init(&s->pmt.streams, sizeof(pmedia_mpeg_pmt_stream));
    pu_uchar_array_init(&s->sit.transmission_info);
    pu_uchar_array_init(&s->sit.service_descriptors);
    pu_array_init(&s->buffers, sizeof(pmedia_mpeg_assembly));
    pu_array_init(&s->audio, sizeof(pmedia_mpeg_es));
    pu_array_init(&s->pmt_streams, sizeof(uint16_t));
}

void pmedia_mpeg_scan_free(pmedia_mpeg_scan *s) {
    free_pmt(&s->pmt);
    pu_array_free(&s->sit.transmission_info);
    pu_array_free(&s->sit.service_descriptors);
    const uint32_t n = pu_array_count(&s->buffers);
    for (uint32_t i = 0; i < n; ++i)
        pu_array_free(
            &static_cast<pmedia_mpeg_assembly *>(pu_array_get_pos(&s->buffers, i))->bytes);
    pu_array_free(&s->buffers);
    pu_array_free(&s->audio);
    pu_array_free(&s->pmt_streams);
}

int pmedia_mpeg_demux_packet(pmedia_mpeg_scan *s, const uint8_t *packet) {
    // Packets that are passed over count here too. The PID and the unit start flag are left in the
    // scan below because the assembly functions take them from there.
    ++s->packets;
    ++s->packets_since_reset;
    const uint32_t size = s->ts->packet_size;
    const uint32_t h = s->ts->header_size;
    if (size < PMEDIA_MPEG_TS_PACKET_SIZE || h + PMEDIA_MPEG_TS_PACKET_SIZE > size)
        return PMEDIA_MPEG_STATUS_ABORT;
    const uint8_t *p = packet + h;
    if (p[0] != PMEDIA_MPEG_TS_SYNC || (p[1] & 0x80)) return PMEDIA_MPEG_STATUS_DONE;
    s->payload_unit_start = (p[1] >> 6) & 1;
    // The PID is 13 bits wide: bytes 41 00 give a unit start and PID 0x100.
    s->pid = static_cast<uint16_t>(((p[1] & 0x1F) << 8) | p[2]);
    s->adaptation_field_control = (p[3] >> 4) & 3;
    uint32_t start = 4;
    // 1 means payload only, 3 an adaptation field before the payload, and 0 and 2 carry no
    // payload. The field's length is in p[4]: 7 makes the payload start at 12 with 176 bytes, 183
    // leaves it empty, and 184 is rejected.
    if (s->adaptation_field_control == 3) {
        start = 5u + p[4];
        if (start > PMEDIA_MPEG_TS_PACKET_SIZE) return PMEDIA_MPEG_STATUS_DONE;
    } else if (s->adaptation_field_control != 1) {
        return PMEDIA_MPEG_STATUS_DONE;
    }
    const uint8_t *payload = p + start;
    const uint32_t length = PMEDIA_MPEG_TS_PACKET_SIZE - start;
    const uint16_t pid = s->pid;
    // The tables open up in order: the PMT's PID is taken from the PAT, and the SIT is ignored
    // until both are known.
    if (pid == PMEDIA_MPEG_PID_PAT || (s->pat.known && pid == s->pat.pmt_pid) ||
        (pid == PMEDIA_MPEG_PID_SIT && s->pat.known && s->pmt.known))
        return assemble_section(s, payload, length);
    bool video = false;
    pmedia_mpeg_es *es = find_es(s, pid, &video);
    if (!es) return PMEDIA_MPEG_STATUS_DONE;
    if (video ? !is_video_type(es->stream_type) : !is_audio_type(es->stream_type))
        return PMEDIA_MPEG_STATUS_DONE;
    return assemble_pes(s, es, video, payload, length);
}
