// Buffered input and output streams.
//
// Standard-mode input keeps its buffered bytes at the end of the memory, so a source call
// reads into the free space at the front and the new bytes are then moved up behind the old
// ones; the buffer never wraps. Token and line reading go byte by byte over the buffered
// memory and feed from the source only when it runs empty. A reader that fails (source
// error, token too long, nothing to take) leaves an empty string in its destination, so a
// caller that ignores the result never reads an unterminated buffer.
#include "util/pu_stream.h"

#include <string.h>

#include <algorithm>

#include "util/pu_alloc.h"
#include "util/pu_file.h"
#include "util/pu_str.h"

namespace {

// Pieces handed straight to a sink are at most this large, or the capacity when larger.
constexpr uint32_t kDirectPiece = 8192;

// Every reader adds position to this pointer, so in both modes the next unread byte is data_of(b)
// + b->position.
const uint8_t *data_of(const pu_input_buffer *b) {
    return b->mode == PU_INPUT_BUFFER_MODE_IN_PLACE ? b->external : b->buffer;
}

// Moving both fields by the same n keeps position + available constant, which in standard mode
// keeps the buffered bytes ending at capacity. There is no bounds check here, so callers pass an n
// no larger than available.
void consume(pu_input_buffer *b, uint32_t n) {
    b->position += n;
    b->available -= n;
}

// Source for string buffers: all their bytes are made available at init, so a refill has nothing
// to add and reports a normal end rather than an error.
pu_bool end_of_data(void *, uint32_t, uint32_t *count, void *) {
    *count = 0;
    return true;
}

// One source call into [at, capacity) of the buffer memory; the count is clamped to the space.
bool call_source(pu_input_buffer *b, uint32_t at, uint32_t *count) {
    *count = 0;
    // The mode picks both the callback and the memory it writes to. An in-place source overwrites
    // the external bytes, which is why the const is cast away below; that memory must be writable
    // if such a source stores anything.
    pu_input_buffer_source source =
        b->mode == PU_INPUT_BUFFER_MODE_IN_PLACE ? b->inplace_source : b->source;
    // A missing source counts as the end of the data, not as a failure.
    if (source == nullptr) return true;
    uint8_t *memory =
        b->mode == PU_INPUT_BUFFER_MODE_IN_PLACE ? const_cast<uint8_t *>(b->external) : b->buffer;
    uint32_t n = 0;
    if (!source(memory + at, b->capacity - at, &n, b->user_data)) return false;
    *count = std::min(n, b->capacity - at);
    return true;
}

// Takes one byte; *end is set at the end of the data.
bool next_byte(pu_input_buffer *b, uint8_t *byte, bool *end) {
    *end = false;
    // The source is asked only when the buffer is empty, so a byte already buffered is returned
    // without a source call. A feed of zero bytes sets *end and leaves *byte unwritten, so callers
    // test the flag before the byte.
    if (b->available == 0) {
        uint32_t n = 0;
        if (!pu_input_buffer_feed(b, &n)) return false;
        if (n == 0) {
            *end = true;
            return true;
        }
    }
    *byte = data_of(b)[b->position];
    consume(b, 1);
    return true;
}

// user_data is the whole pu_file_input_buffer, as stored by pu_file_input_buffer_init. The
// descriptor is read from it on each call, so the struct has to stay at the address it had at
// init; a copy of it would still read through the original.
pu_bool file_source(void *destination, uint32_t max, uint32_t *count, void *user_data) {
    const auto *b = static_cast<const pu_file_input_buffer *>(user_data);
    size_t n = 0;
    if (!pu_file_read(b->fd, destination, max, &n)) return false;
    *count = static_cast<uint32_t>(n);
    return true;
}

pu_bool file_sink(const void *data, uint32_t length, void *user_data) {
    const auto *b = static_cast<const pu_file_output_buffer *>(user_data);
    return pu_file_write_all(b->fd, data, length);
}

}  // namespace

void pu_input_buffer_init(pu_input_buffer *b, void *memory, uint32_t capacity,
                          pu_input_buffer_source source, void *user_data) {
    *b = pu_input_buffer{};
    b->buffer = static_cast<uint8_t *>(memory);
    b->capacity = capacity;
    // Position at the end with nothing available is the empty state, and it satisfies position +
    // available == capacity. The first read therefore goes to the source.
    b->position = capacity;
    b->source = source;
    b->user_data = user_data;
    b->mode = PU_INPUT_BUFFER_MODE_STANDARD;
}

void pu_input_buffer_init2(pu_input_buffer *b, const void *external, uint32_t capacity,
                           pu_input_buffer_source inplace_source, void *user_data) {
    *b = pu_input_buffer{};
    b->external = static_cast<const uint8_t *>(external);
    b->capacity = capacity;
    // The external bytes are not readable yet: available stays 0, so the first read calls
    // inplace_source. pu_str_input_buffer_init2 changes this afterwards because its data is
    // already there.
    b->position = capacity;
    b->inplace_source = inplace_source;
    b->user_data = user_data;
    b->mode = PU_INPUT_BUFFER_MODE_IN_PLACE;
}

void pu_input_buffer_reset(pu_input_buffer *b) {
    b->available = 0;
    b->position = b->capacity;
}

uint32_t pu_input_buffer_available(const pu_input_buffer *b) {
    return b->available;
}

uint32_t pu_input_buffer_length(const pu_input_buffer *b) {
    return b->capacity;
}

pu_bool pu_input_buffer_feed(pu_input_buffer *b, uint32_t *count) {
    // Bytes still buffered are reported without calling the source, so a caller may feed
    // repeatedly and lose nothing. Only an empty buffer is refilled, which lets the source write
    // from offset 0.
    if (b->available > 0) {
        *count = b->available;
        return true;
    }
    *count = 0;
    uint32_t n = 0;
    if (!call_source(b, 0, &n)) return false;
    if (b->mode == PU_INPUT_BUFFER_MODE_IN_PLACE) {
        // In-place data stays where the source put it, at the front, so reading starts at 0 and
        // capacity is not the end marker it is in standard mode.
        b->position = 0;
    } else {
        // Move the new bytes to the end of the memory, where buffered bytes always sit.
        if (n > 0 && n < b->capacity) pu_byte_copy(b->buffer + b->capacity - n, n, b->buffer);
        b->position = b->capacity - n;
    }
    b->available = n;
    *count = n;
    return true;
}

// Tops up a partly read buffer in three moves. With capacity 10 and 4 bytes at position 6, the 4
// go to the front, the source may add up to 6 behind them, and if it delivers 3, all 7 move to the
// end with position 3.
pu_bool pu_input_buffer_pool(pu_input_buffer *b, uint32_t *count) {
    *count = b->available;
    if (b->mode == PU_INPUT_BUFFER_MODE_IN_PLACE) return false;
    if (b->position == 0) return true;  // already full
    const uint32_t kept = b->available;
    if (kept > 0) pu_byte_copy(b->buffer, kept, b->buffer + b->position);
    uint32_t n = 0;
    // A failing source leaves n at 0, so the steps below still run and put the kept bytes back at
    // the end. The result is returned only after that, which keeps the old bytes readable after a
    // failure.
    const bool ok = call_source(b, kept, &n);
    const uint32_t total = kept + n;
    // Source and destination overlap once total is more than half the capacity, so this copy has
    // to cope with overlapping ranges.
    if (total > 0) pu_byte_copy(b->buffer + b->capacity - total, total, b->buffer);
    b->position = b->capacity - total;
    b->available = total;
    *count = total;
    return ok;
}

pu_bool pu_input_buffer_read(pu_input_buffer *b, void *destination, uint32_t size,
                             uint32_t *count) {
    *count = 0;
    if (size == 0) return true;
    // The bypass needs an empty buffer, since otherwise older buffered bytes would be overtaken by
    // newer ones. It makes one source call, so it can return fewer than size bytes before the end
    // of the data.
    if (b->available == 0 && b->mode == PU_INPUT_BUFFER_MODE_STANDARD && size >= b->capacity) {
        if (b->source == nullptr) return true;
        uint32_t n = 0;
        if (!b->source(destination, size, &n, b->user_data)) return false;
        *count = std::min(n, size);
        return true;
    }
    if (b->available == 0) {
        uint32_t n = 0;
        if (!pu_input_buffer_feed(b, &n)) return false;
        if (n == 0) return true;
    }
    // Hands out only what is buffered, without a second source call to complete the request.
    // Callers that need an exact size use pu_input_buffer_fill.
    const uint32_t n = std::min(size, b->available);
    memcpy(destination, data_of(b) + b->position, n);
    consume(b, n);
    *count = n;
    return true;
}

pu_bool pu_input_buffer_fill(pu_input_buffer *b, void *destination, uint32_t size) {
    auto *out = static_cast<uint8_t *>(destination);
    // Loops because one read may come back short. When the data ends early, the bytes already
    // copied stay in destination and remain consumed.
    while (size > 0) {
        uint32_t n = 0;
        if (!pu_input_buffer_read(b, out, size, &n) || n == 0) return false;
        out += n;
        size -= n;
    }
    return true;
}

pu_bool pu_input_buffer_skip(pu_input_buffer *b, uint64_t count) {
    while (count > 0) {
        if (b->available == 0) {
            uint32_t n = 0;
            if (!pu_input_buffer_feed(b, &n) || n == 0) return false;
        }
        // The minimum is taken in 64 bits, before narrowing, so a count above 4 GiB is not cut;
        // the result never exceeds available and fits in 32 bits.
        const uint32_t k = static_cast<uint32_t>(std::min<uint64_t>(b->available, count));
        consume(b, k);
        count -= k;
    }
    return true;
}

pu_bool pu_input_buffer_read_token(pu_input_buffer *b, char *destination, uint32_t size,
                                   const char *delimiters) {
    if (size == 0) return false;
    uint32_t taken = 0;
    bool ok = true;
    for (;;) {
        uint8_t byte = 0;
        bool end = false;
        if (!next_byte(b, &byte, &end)) {
            ok = false;
            break;
        }
        // The NUL test has to come before strchr, which would also match the terminator of
        // delimiters when given a zero byte. The end of the data closes a token just as a
        // delimiter does.
        if (end || byte == 0) break;
        if (delimiters != nullptr && strchr(delimiters, byte) != nullptr) {
            // Delimiters before the first token byte are skipped, so a run of them never yields an
            // empty token.
            if (taken == 0) continue;
            break;
        }
        if (destination != nullptr) destination[taken] = static_cast<char>(byte);
        // With size 4, "abc" fits together with its NUL, while a fourth byte fills destination[3],
        // stops the loop and makes the call fail. The rest of that token stays unread, so the next
        // call starts in the middle of it.
        if (++taken == size) break;
    }
    if (!ok || taken == 0 || taken == size) {
        if (destination != nullptr) destination[0] = '\0';
        return false;
    }
    if (destination != nullptr) destination[taken] = '\0';
    return true;
}

// Built on read_token with the line feed as sole delimiter, so blank lines are skipped. A line
// holding only a carriage return still counts as taken and comes back as an empty string with
// true. The carriage return also counts toward size: "abc\r\n" needs size 5.
pu_bool pu_input_buffer_read_line(pu_input_buffer *b, char *destination, uint32_t size) {
    if (destination != nullptr && size > 0) destination[0] = '\0';
    if (!pu_input_buffer_read_token(b, destination, size, "\n")) return false;
    if (destination != nullptr) {
        const size_t length = strlen(destination);
        if (length > 0 && destination[length - 1] == '\r') destination[length - 1] = '\0';
    }
    return true;
}

void pu_str_input_buffer_init2(pu_str_input_buffer *b, const void *data, uint32_t length) {
    pu_input_buffer_init2(b, data, length, end_of_data, nullptr);
    // Overrides the empty state left by init2, making the whole text readable from offset 0
    // without a copy. The caller's data must therefore outlive the buffer.
    b->available = length;
    b->position = 0;
}

void pu_str_input_buffer_init(pu_str_input_buffer *b, const char *s) {
    const size_t length = pu_str_len(s);
    pu_str_input_buffer_init2(b, s, static_cast<uint32_t>(std::min<size_t>(length, UINT32_MAX)));
}

void pu_file_input_buffer_init(pu_file_input_buffer *b, void *memory, uint32_t capacity, int fd) {
    pu_input_buffer_init(&b->input, memory, capacity, file_source, b);
    b->fd = fd;
}

void pu_file_input_buffer_get_file(const pu_file_input_buffer *b, int *fd) {
    *fd = b->fd;
}

pu_bool pu_file_input_buffer_get_pos(pu_file_input_buffer *b, uint64_t *pos) {
    uint64_t file_pos = 0;
    // The descriptor is ahead of the reader by the unconsumed bytes: at file offset 4096 with 96
    // buffered, the logical position is 4000. The comparison keeps the unsigned subtraction from
    // wrapping.
    if (!pu_file_seek_pos(b->fd, &file_pos) || file_pos < b->input.available) return false;
    *pos = file_pos - b->input.available;
    return true;
}

pu_bool pu_file_input_buffer_skip(pu_file_input_buffer *b, uint64_t count) {
    if (count == 0) return true;
    if (b->input.available >= count) {
        consume(&b->input, static_cast<uint32_t>(count));
        return true;
    }
    uint64_t pos = 0;
    // The position has to be taken before the reset, because it depends on available. The second
    // test keeps pos + count from overflowing.
    if (!pu_file_input_buffer_get_pos(b, &pos) || count > UINT64_MAX - pos) return false;
    pu_input_buffer_reset(&b->input);
    const uint64_t target = pos + count;
    uint64_t reached = 0;
    if (!pu_file_seek_set(b->fd, target, &reached) || reached != target) return false;
    uint32_t n = 0;
    // Seeking beyond the end of a regular file succeeds, so the seek alone proves nothing. Reading
    // at the target shows whether data is there; if none is, only a file size equal to the target
    // counts as success.
    if (!pu_input_buffer_feed(&b->input, &n)) return false;
    if (n > 0) return true;
    pu_file_status status;
    return pu_file_get_fstatus(b->fd, &status) && status.size == target;
}

void pu_output_buffer_init(pu_output_buffer *b, void *memory, uint32_t capacity,
                           pu_output_buffer_sink sink, void *user_data) {
    b->buffer = static_cast<uint8_t *>(memory);
    b->capacity = capacity;
    b->used = 0;
    b->limit = capacity;
    b->sink = sink;
    b->user_data = user_data;
}

void pu_output_buffer_reset(pu_output_buffer *b) {
    b->used = 0;
}

uint32_t pu_output_buffer_used(const pu_output_buffer *b) {
    return b->used;
}

uint32_t pu_output_buffer_length(const pu_output_buffer *b) {
    return b->capacity;
}

pu_bool pu_output_buffer_flush(pu_output_buffer *b) {
    if (b->used == 0) return true;
    if (b->sink == nullptr || !b->sink(b->buffer, b->used, b->user_data)) return false;
    b->used = 0;
    return true;
}

pu_bool pu_output_buffer_write(pu_output_buffer *b, const void *data, uint32_t length) {
    const auto *in = static_cast<const uint8_t *>(data);
    // Data that would exactly fill the buffer flushes too, so a successful write leaves at least
    // one free byte unless the capacity is 0. The flush comes before any direct piece to keep the
    // bytes in order.
    if (length >= b->capacity - b->used) {
        if (!pu_output_buffer_flush(b)) return false;
        const uint32_t piece = std::max(b->capacity, kDirectPiece);
        // With capacity 4096 and 20000 bytes, two pieces of 8192 go to the sink and the last 3616
        // are buffered. With capacity 0 everything goes out here.
        while (length > 0 && length >= b->capacity) {
            const uint32_t n = std::min(length, piece);
            if (b->sink == nullptr || !b->sink(in, n, b->user_data)) return false;
            in += n;
            length -= n;
        }
    }
    if (length > 0) memcpy(b->buffer + b->used, in, length);
    b->used += length;
    return true;
}

pu_bool pu_output_buffer_write_align(pu_output_buffer *b, const void *data, uint32_t length) {
    const auto *in = static_cast<const uint8_t *>(data);
    // Without this case the loop below would copy zero bytes per round and never finish.
    if (b->capacity == 0) {
        return length == 0 || (b->sink != nullptr && b->sink(in, length, b->user_data));
    }
    while (length > 0) {
        // A full buffer is flushed only once more data arrives. With capacity 10, 7 used and 5 to
        // write, 3 bytes complete the block, it is flushed, and 2 stay waiting.
        if (b->used == b->capacity && !pu_output_buffer_flush(b)) return false;
        const uint32_t n = std::min(length, b->capacity - b->used);
        memcpy(b->buffer + b->used, in, n);
        b->used += n;
        in += n;
        length -= n;
    }
    return true;
}

pu_bool pu_output_buffer_writes(pu_output_buffer *b, const char *s) {
    return pu_output_buffer_write(b, s, static_cast<uint32_t>(pu_str_len(s)));
}

pu_bool pu_output_buffer_writes_align(pu_output_buffer *b, const char *s) {
    return pu_output_buffer_write_align(b, s, static_cast<uint32_t>(pu_str_len(s)));
}

pu_bool pu_output_buffer_copy(pu_input_buffer *in, pu_output_buffer *out) {
    for (;;) {
        uint32_t n = 0;
        if (!pu_input_buffer_feed(in, &n)) return false;
        if (n == 0) return true;
        // Writes directly from the input's memory, with no buffer between. The bytes are consumed
        // only after the write succeeds, so a failed write leaves this chunk available in the
        // input.
        if (!pu_output_buffer_write(out, data_of(in) + in->position, n)) return false;
        consume(in, n);
    }
}

void pu_file_output_buffer_init(pu_file_output_buffer *b, void *memory, uint32_t capacity, int fd) {
    // b itself becomes the sink's user_data, so the struct must stay in place while it is used.
    pu_output_buffer_init(&b->output, memory, capacity, file_sink, b);
    b->fd = fd;
}

void pu_file_output_buffer_get_file(const pu_file_output_buffer *b, int *fd) {
    *fd = b->fd;
}
