// Writable byte streams of the media library: the pmedia_sink interface that encoders and
// transcoders write through, with a file kind and a kind over an HTTP response's output buffer.
// Like sources, sinks are plain records that begin with their operations; every kind fills
// every slot. Nothing is locked.
#pragma once

#include "util/http/pu_socket_stream.h"
#include "util/pu_types.h"

typedef struct pmedia_sink pmedia_sink;

struct pmedia_sink {
    // Stores one caller word; the sinks here do not read it.
    void (*set_user_word)(pmedia_sink *sink, uintptr_t word);
    void (*free)(pmedia_sink *sink);
    pu_bool (*write)(pmedia_sink *sink, const void *data, uint32_t length, uint32_t *written);
    pu_bool (*flush)(pmedia_sink *sink);
    uintptr_t user_word;
};

// Opens path write-only, created or truncated (0644); NULL when that fails. write is one plain
// write (it may be short), flush forces the data to the device, free flushes and closes.
pmedia_sink *pmedia_file_sink_create(const char *path);
// Writes into a borrowed HTTP output buffer that must outlive the sink. write accepts all bytes
// or fails; flush ends the body (the last chunk with chunked coding).
pmedia_sink *pmedia_output_buffer_sink_create(pu_http_output_buffer *output_buffer);
