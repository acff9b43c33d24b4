// Chunked body decoding.
//
// The framing bytes are scanned straight out of the input buffer's memory and consumed in one
// step when the scan stops; chunk data is read through pu_input_buffer_read so that a large
// chunk can bypass the buffer. A size beyond 2^64 cannot be written: the size stops growing
// once it reaches 2^60, where one more digit could overflow.
#include "util/http/pu_http_chunk.h"

#include "util/http/pu_http_private.h"

namespace {

// The largest size that still takes a digit is 2^60 - 1; times 16 plus 15 that gives 2^64 - 1,
// which just fits a uint64_t.
constexpr uint64_t kSizeGuard = UINT64_C(1) << 60;

int hex_value(uint8_t c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Reads chunk data; the reader is in the data state.
pu_bool read_data(pu_http_chunk *r, pu_input_buffer *in, void *destination, uint32_t length,
                  uint32_t *got, pu_bool *progress) {
    // The narrowing loses nothing because it happens only when size is below the 32-bit length.
    // With size 10 and length 4096 want is 10, so the carriage return after the chunk is left for
    // the framing states.
    uint32_t want = r->size < length ? static_cast<uint32_t>(r->size) : length;
    uint32_t n = 0;
    if (want == 0) return true;
    // An end of input here is a failure, since the size line promised more data.
    if (!pu_input_buffer_read(in, destination, want, &n) || n == 0) {
        r->state = PU_HTTP_CHUNK_FAILED;
        r->error = PU_HTTP_CHUNK_ERROR_INPUT;
        return false;
    }
    r->size -= n;
    if (r->size == 0) r->state = PU_HTTP_CHUNK_DATA_CR;
    *got = n;
    *progress = true;
    return true;
}

// The chunk size read so far takes the body past its limit.
bool over_limit(const pu_http_chunk *r) {
    // Subtracting from limit avoids the wrap that total + size could have, and the first test
    // keeps that subtraction from going below zero. With limit 100, total 90 and size 16, 90 > 84
    // holds and the body is too large.
    return r->limit != 0 && (r->size > r->limit || r->total > r->limit - r->size);
}

}  // namespace

// The limit goes back to none here, so pu_http_chunk_set_limit has to follow the init, not precede
// it.
void pu_http_chunk_init(pu_http_chunk *reader) {
    reader->state = PU_HTTP_CHUNK_SIZE_START;
    reader->error = PU_HTTP_CHUNK_ERROR_NONE;
    reader->size = 0;
    reader->limit = 0;
    reader->total = 0;
}

void pu_http_chunk_set_limit(pu_http_chunk *reader, uint64_t bytes) {
    reader->limit = bytes;
}

pu_bool pu_http_chunk_read(pu_http_chunk *reader, pu_input_buffer *in, void *destination,
                           uint32_t length, uint32_t *got, pu_bool *progress) {
    pu_http_chunk *r = reader;
    *got = 0;
    *progress = false;
    if (r->state == PU_HTTP_CHUNK_FAILED || r->state == PU_HTTP_CHUNK_COMPLETE) return false;
    if (r->state == PU_HTTP_CHUNK_DATA) return read_data(r, in, destination, length, got, progress);
    // Framing is scanned only from buffered bytes, so at least one must be there. A fill that adds
    // nothing counts as the end of input and fails the reader for good.
    if (pu_input_buffer_available(in) == 0) {
        uint32_t filled = 0;
        if (!pu_input_buffer_pool(in, &filled) || filled == 0) {
            r->state = PU_HTTP_CHUNK_FAILED;
            r->error = PU_HTTP_CHUNK_ERROR_INPUT;
            return false;
        }
    }
    const uint8_t *p = pu_http_input_data(in);
    uint32_t n = pu_input_buffer_available(in);
    // Framing bytes stay in the buffer while i runs over them; each successful way out skips just
    // what was used. A line split between two calls is carried on by state and size.
    uint32_t i = 0;
    bool fail = false;
    bool too_large = false;
    for (; i < n && !fail; ++i) {
        uint8_t c = p[i];
        int digit = hex_value(c);
        switch (r->state) {
            case PU_HTTP_CHUNK_SIZE_START:
                if (digit < 0) {
                    fail = true;
                } else {
                    r->size = static_cast<uint64_t>(digit);
                    r->state = PU_HTTP_CHUNK_SIZE;
                    too_large = over_limit(r);
                    fail = too_large;
                }
                break;
            case PU_HTTP_CHUNK_SIZE:
                if (digit >= 0) {
                    if (r->size >= kSizeGuard) {
                        fail = true;
                    } else {
                        // The limit is tested digit by digit: further digits cannot lower the
                        // size, so a prefix that is too large settles it. "1A" gives 1, then 1 *
                        // 16 + 10 = 26.
                        r->size = r->size * 16 + static_cast<uint64_t>(digit);
                        too_large = over_limit(r);
                        fail = too_large;
                    }
                } else if (c == '\r') {
                    r->state = PU_HTTP_CHUNK_SIZE_LF;
                } else if (c == ';') {
                    r->state = PU_HTTP_CHUNK_EXTENSION;
                } else if (c != ' ' && c != '\t') {
                    fail = true;
                }
                break;
            case PU_HTTP_CHUNK_SIZE_LF:
                if (c != '\n') {
                    fail = true;
                } else if (r->size == 0) {
                    r->state = PU_HTTP_CHUNK_TRAILER_START;
                } else {
                    r->state = PU_HTTP_CHUNK_DATA;
                    // Added only now that the size line has ended, because over_limit compares the
                    // size being read with the chunks before it.
                    r->total += r->size;
                    // The size line must leave the buffer before read_data reads from it. With
                    // nothing left buffered the call ends with got 0, so the caller can wait for
                    // input instead of running into an empty read.
                    pu_input_buffer_skip(in, i + 1);
                    if (pu_input_buffer_available(in) == 0) return true;
                    return read_data(r, in, destination, length, got, progress);
                }
                break;
            case PU_HTTP_CHUNK_DATA_CR:
                if (c == '\r') {
                    r->state = PU_HTTP_CHUNK_DATA_LF;
                } else {
                    fail = true;
                }
                break;
            case PU_HTTP_CHUNK_DATA_LF:
                if (c == '\n') {
                    r->state = PU_HTTP_CHUNK_SIZE_START;
                } else {
                    fail = true;
                }
                break;
            case PU_HTTP_CHUNK_EXTENSION:
                if (c == '\r') r->state = PU_HTTP_CHUNK_SIZE_LF;
                break;
            case PU_HTTP_CHUNK_TRAILER_START:
                // A carriage return as the first byte means an empty line, which ends the trailer;
                // another byte begins a line to skip.
                r->state = c == '\r' ? PU_HTTP_CHUNK_FINAL_LF : PU_HTTP_CHUNK_TRAILER;
                break;
            case PU_HTTP_CHUNK_TRAILER:
                if (c == '\r') r->state = PU_HTTP_CHUNK_TRAILER_LF;
                break;
            case PU_HTTP_CHUNK_TRAILER_LF:
                if (c == '\n') r->state = PU_HTTP_CHUNK_TRAILER_START;
                break;
            case PU_HTTP_CHUNK_FINAL_LF:
                if (c != '\n') {
                    fail = true;
                } else {
                    r->state = PU_HTTP_CHUNK_COMPLETE;
                    // Only the bytes up to the final line feed are taken; what follows in the
                    // buffer is not part of this body.
                    pu_input_buffer_skip(in, i + 1);
                    *progress = true;
                    return true;
                }
                break;
            default:
                fail = true;
                break;
        }
    }
    if (fail) {
        r->state = PU_HTTP_CHUNK_FAILED;
        r->error = too_large ? PU_HTTP_CHUNK_ERROR_TOO_LARGE : PU_HTTP_CHUNK_ERROR_MALFORMED;
        return false;
    }
    pu_input_buffer_skip(in, n);
    return true;
}
