// Internals shared by the MPEG stream probe and the program-stream and transport-stream time
// seeks: a buffered byte reader on an open file that never reads past a limit or beyond a byte
// budget (so no count taken from a stream can make a search read more than it was allowed),
// and arithmetic that keeps rate x time and position x clock products exact in 64 bits on the
// 32-bit box.
#pragma once

#include "util/pu_stream.h"
#include "util/pu_types.h"

// Outcome of a read: the bytes were there, the data ended (end of file, the limit or the
// budget), or the descriptor failed.
enum class pmsd_mpeg_read { ok, end, error };

struct pmsd_mpeg_file_reader {
    pu_input_buffer input;
    int fd;
    uint64_t fd_pos;      // where the descriptor stands, after the buffered bytes
    uint64_t limit;       // no byte at or past this offset is read
    uint64_t budget;      // bytes the reader may still take from the descriptor
    uint64_t bytes_read;  // bytes taken from the descriptor so far
    uint32_t seeks;       // descriptor seeks made
    pu_bool exhausted;    // a read was cut short by the budget
    pu_bool failed;       // a read or seek of the descriptor failed
};

// Sets the reader up on fd at position start (the descriptor is sought there).
pmsd_mpeg_read pmsd_mpeg_file_reader_init(pmsd_mpeg_file_reader *r, int fd, void *memory,
                                          uint32_t capacity, uint64_t start, uint64_t limit,
                                          uint64_t budget);
// Moves the reader to an absolute position; positions past the limit read as the end.
pmsd_mpeg_read pmsd_mpeg_file_reader_seek(pmsd_mpeg_file_reader *r, uint64_t position);
// The logical position: the next byte to be read.
inline uint64_t pmsd_mpeg_file_reader_pos(const pmsd_mpeg_file_reader *r) {
    return r->fd_pos - r->input.available;
}
pmsd_mpeg_read pmsd_mpeg_file_reader_fill_buffer(pmsd_mpeg_file_reader *r);
inline pmsd_mpeg_read pmsd_mpeg_file_reader_byte(pmsd_mpeg_file_reader *r, uint8_t *byte) {
    if (r->input.available == 0) {
        const pmsd_mpeg_read got = pmsd_mpeg_file_reader_fill_buffer(r);
        if (got != pmsd_mpeg_read::ok) return got;
    }
    *byte = r->input.buffer[r->input.position];
    ++r->input.position;
    --r->input.available;
    return pmsd_mpeg_read::ok;
}
// Exactly count bytes into destination.
pmsd_mpeg_read pmsd_mpeg_file_reader_fill(pmsd_mpeg_file_reader *r, void *destination,
                                          uint32_t count);
// Passes over count bytes, seeking past what is not buffered; the end when that would pass
// the limit (the reader then stands at the limit).
pmsd_mpeg_read pmsd_mpeg_file_reader_skip(pmsd_mpeg_file_reader *r, uint64_t count);
// Reads a start code prefix 00 00 01 and the byte after it; *position is where the prefix
// began.
pmsd_mpeg_read pmsd_mpeg_file_reader_next_start_code(pmsd_mpeg_file_reader *r, uint8_t *code,
                                                     uint64_t *position);

// floor(a x b / c) without overflow, saturated at UINT64_MAX; c must not be 0.
uint64_t pmsd_mpeg_mul_div(uint64_t a, uint64_t b, uint64_t c);
