// Buffered input and output streams over caller-provided memory. Data is pulled from a source
// or pushed to a sink through a callback, so one buffer type serves files, sockets and memory.
//
// Input buffers have two modes. In standard mode the buffer reads into its own memory and the
// buffered bytes always sit at the end of it (position + available == capacity). In in-place
// mode the bytes are read where they lie in the caller's data (string buffers). A source
// returns false on error, and true with count 0 at the end of the data. Token and line readers
// have hard length limits; an overlong token is reported as false after the bytes taken were
// consumed. Output buffers batch small writes and hand large ones straight to the sink.
// Buffers own nothing and belong to one thread at a time.
#pragma once

#include "util/pu_types.h"

// Reads up to max bytes into destination and stores the number read in *count.
typedef pu_bool (*pu_input_buffer_source)(void *destination, uint32_t max, uint32_t *count,
                                          void *user_data);
// Must accept all length bytes; false on error.
typedef pu_bool (*pu_output_buffer_sink)(const void *data, uint32_t length, void *user_data);

enum { PU_INPUT_BUFFER_MODE_STANDARD = 0, PU_INPUT_BUFFER_MODE_IN_PLACE = 1 };

typedef struct pu_input_buffer {
    uint8_t *buffer;          // standard mode: capacity bytes of caller memory
    const uint8_t *external;  // in-place mode: capacity bytes of caller data read in place
    uint32_t capacity;
    uint32_t available;  // bytes buffered and not yet consumed
    uint32_t position;   // where the available bytes begin
    pu_input_buffer_source source;
    pu_input_buffer_source inplace_source;  // refills the external data in place
    void *user_data;
    uint8_t mode;
} pu_input_buffer;

// A string buffer is an input buffer in in-place mode whose source always reports the end.
typedef pu_input_buffer pu_str_input_buffer;

typedef struct pu_file_input_buffer {
    pu_input_buffer input;
    int fd;
} pu_file_input_buffer;

typedef struct pu_output_buffer {
    uint8_t *buffer;
    uint32_t capacity;
    uint32_t used;   // bytes waiting to be written
    uint32_t limit;  // equal to the capacity
    pu_output_buffer_sink sink;
    void *user_data;
} pu_output_buffer;

typedef struct pu_file_output_buffer {
    pu_output_buffer output;
    int fd;
} pu_file_output_buffer;

// Input.
void pu_input_buffer_init(pu_input_buffer *b, void *memory, uint32_t capacity,
                          pu_input_buffer_source source, void *user_data);
void pu_input_buffer_init2(pu_input_buffer *b, const void *external, uint32_t capacity,
                           pu_input_buffer_source inplace_source, void *user_data);
// Forgets the buffered bytes (needed after the underlying position changed behind its back).
void pu_input_buffer_reset(pu_input_buffer *b);
uint32_t pu_input_buffer_available(const pu_input_buffer *b);
uint32_t pu_input_buffer_length(const pu_input_buffer *b);
// The number of buffered bytes; when there are none, one source call (0: end of data).
pu_bool pu_input_buffer_feed(pu_input_buffer *b, uint32_t *count);
// Keeps the buffered bytes, asks the source once for as many more as fit and reports the new
// available count; false in in-place mode or when the source fails.
pu_bool pu_input_buffer_pool(pu_input_buffer *b, uint32_t *count);
// Up to size bytes (0 in *count: end of data). An empty buffer and a size of at least its
// capacity read straight from the source into destination.
pu_bool pu_input_buffer_read(pu_input_buffer *b, void *destination, uint32_t size, uint32_t *count);
// Exactly size bytes; false when the data ends first.
pu_bool pu_input_buffer_fill(pu_input_buffer *b, void *destination, uint32_t size);
// Consumes exactly count bytes; false when the data ends first.
pu_bool pu_input_buffer_skip(pu_input_buffer *b, uint64_t count);
// Skips leading bytes from delimiters, then takes bytes up to a delimiter (consumed), a NUL
// byte or the end of the data, and stores them NUL-terminated (destination may be NULL to only
// consume). False when nothing was taken, or when size bytes were taken (the token did not fit
// in size - 1 bytes; those bytes are consumed all the same).
pu_bool pu_input_buffer_read_token(pu_input_buffer *b, char *destination, uint32_t size,
                                   const char *delimiters);
// The next non-empty line without its line feed and a carriage return before it; false at the
// end of the data or for a line longer than size - 1 bytes.
pu_bool pu_input_buffer_read_line(pu_input_buffer *b, char *destination, uint32_t size);

void pu_str_input_buffer_init2(pu_str_input_buffer *b, const void *data, uint32_t length);
void pu_str_input_buffer_init(pu_str_input_buffer *b, const char *s);

void pu_file_input_buffer_init(pu_file_input_buffer *b, void *memory, uint32_t capacity, int fd);
void pu_file_input_buffer_get_file(const pu_file_input_buffer *b, int *fd);
// The logical read position: the file's position minus the buffered bytes.
pu_bool pu_file_input_buffer_get_pos(pu_file_input_buffer *b, uint64_t *pos);
// Consumes count bytes, seeking past those not buffered; true when that lands on data or
// exactly at the end of the file.
pu_bool pu_file_input_buffer_skip(pu_file_input_buffer *b, uint64_t count);

// Output.
void pu_output_buffer_init(pu_output_buffer *b, void *memory, uint32_t capacity,
                           pu_output_buffer_sink sink, void *user_data);
// Drops the waiting bytes.
void pu_output_buffer_reset(pu_output_buffer *b);
uint32_t pu_output_buffer_used(const pu_output_buffer *b);
uint32_t pu_output_buffer_length(const pu_output_buffer *b);
// One sink call with every waiting byte; a failed sink keeps them.
pu_bool pu_output_buffer_flush(pu_output_buffer *b);
// Buffers the data; data that does not fit flushes first, and whole buffer-sized parts go
// straight to the sink in pieces of at most max(capacity, 8192) bytes.
pu_bool pu_output_buffer_write(pu_output_buffer *b, const void *data, uint32_t length);
// Fills the buffer and flushes it whenever more data follows, so every sink call but a final
// explicit flush gets exactly capacity bytes.
pu_bool pu_output_buffer_write_align(pu_output_buffer *b, const void *data, uint32_t length);
pu_bool pu_output_buffer_writes(pu_output_buffer *b, const char *s);
pu_bool pu_output_buffer_writes_align(pu_output_buffer *b, const char *s);
// Moves everything the input yields into the output until the input ends; no final flush.
pu_bool pu_output_buffer_copy(pu_input_buffer *in, pu_output_buffer *out);

void pu_file_output_buffer_init(pu_file_output_buffer *b, void *memory, uint32_t capacity, int fd);
void pu_file_output_buffer_get_file(const pu_file_output_buffer *b, int *fd);
