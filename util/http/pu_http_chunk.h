// Reader of bodies in chunked transfer coding, for requests (server connection) and responses
// (client). It is a byte-driven state machine over any pu_input_buffer, so a body may arrive
// in pieces of any size: each call decodes what is buffered and says whether more input is
// needed. Chunk extensions and trailer lines are skipped.
#pragma once

#include "util/pu_stream.h"
#include "util/pu_types.h"

enum {
    PU_HTTP_CHUNK_FAILED = 0,
    PU_HTTP_CHUNK_SIZE_START = 1,     // first hexadecimal digit of a chunk-size line expected
    PU_HTTP_CHUNK_SIZE = 2,           // in the chunk size
    PU_HTTP_CHUNK_SIZE_LF = 3,        // line feed after the chunk-size line expected
    PU_HTTP_CHUNK_DATA = 4,           // in chunk data
    PU_HTTP_CHUNK_DATA_CR = 5,        // carriage return after chunk data expected
    PU_HTTP_CHUNK_DATA_LF = 6,        // line feed after chunk data expected
    PU_HTTP_CHUNK_EXTENSION = 7,      // in a chunk extension, skipped up to the carriage return
    PU_HTTP_CHUNK_TRAILER_START = 8,  // at the start of a trailer line
    PU_HTTP_CHUNK_TRAILER = 9,        // in a trailer line, skipped up to the carriage return
    PU_HTTP_CHUNK_TRAILER_LF = 10,    // skipping up to the line feed that ends a trailer line
    PU_HTTP_CHUNK_FINAL_LF = 11,      // line feed of the final empty line expected
    PU_HTTP_CHUNK_COMPLETE = 12,      // body complete
};

// Why a reader failed.
enum {
    PU_HTTP_CHUNK_ERROR_NONE = 0,
    PU_HTTP_CHUNK_ERROR_INPUT = 1,      // the input ended or could not be read
    PU_HTTP_CHUNK_ERROR_MALFORMED = 2,  // a framing byte that the coding does not allow
    PU_HTTP_CHUNK_ERROR_TOO_LARGE = 3,  // the chunk sizes add up to more than the limit
};

typedef struct pu_http_chunk {
    uint32_t state;
    uint32_t error;  // PU_HTTP_CHUNK_ERROR_*
    uint64_t size;   // remaining bytes of the current chunk, or the chunk size being read
    uint64_t limit;  // most data bytes of the whole body; 0 for no limit
    uint64_t total;  // data bytes of the chunks whose size was read before the current one
} pu_http_chunk;

// State PU_HTTP_CHUNK_SIZE_START, size 0, no limit; called for every body.
void pu_http_chunk_init(pu_http_chunk *reader);
// Fails the reader as too large as soon as a chunk size being read takes the body past bytes,
// before any of that chunk's data is waited for.
void pu_http_chunk_set_limit(pu_http_chunk *reader, uint64_t bytes);
// Decodes the next piece of the body into destination. *got is the count of data bytes
// delivered; *progress is set when data was delivered or the body completed. True with got 0
// and progress clear means that the buffered input ended inside the framing: call again once
// more input is buffered. When nothing is buffered at the start (outside chunk data) the input
// buffer is filled once; an end of input or a framing error fails and the reader stays failed.
pu_bool pu_http_chunk_read(pu_http_chunk *reader, pu_input_buffer *in, void *destination,
                           uint32_t length, uint32_t *got, pu_bool *progress);
