// Fuzzes the HTTP header reader, the header value parsers and the chunked body reader with
// outside bytes. The first byte sets the size of the pieces in which the input arrives and
// the size of the input buffer, as a peer on a slow link would decide them. Stored header
// lines must hold ":" and no NUL, CR or LF; ranges must lie inside the resource. The rest of
// the input, sent again as a chunked body in chunks whose sizes the first byte also sets,
// must decode to exactly those bytes.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <string>
#include <vector>

#include "util/http/pu_http_chunk.h"
#include "util/http/pu_http_date.h"
#include "util/http/pu_http_header.h"

namespace {

void check(bool condition) {
    if (!condition) abort();
}

struct Source {
    const uint8_t *data;
    size_t size;
    size_t pos;
    uint32_t piece;

    static pu_bool read(void *dst, uint32_t max, uint32_t *count, void *user) {
        auto *s = static_cast<Source *>(user);
        uint32_t n = std::min<uint32_t>({max, s->piece, static_cast<uint32_t>(s->size - s->pos)});
        memcpy(dst, s->data + s->pos, n);
        s->pos += n;
        *count = n;
        return true;
    }
};

void parse_values(const pu_str_array *headers) {
    for (uint32_t i = 0; i < pu_array_count(&headers->list); ++i) {
        const char *line = pu_str_array_get_pos(headers, i);
        check(strchr(line, ':') != nullptr && strpbrk(line, "\r\n") == nullptr);
        const char *value = pu_http_header_get_value(line);
        uint32_t age;
        int32_t seconds;
        pu_http_header_get_max_age(value, &age);
        pu_http_header_get_timeout(value, &seconds);
        pu_rfc1123_date_scan(value, &seconds);
        pu_http_range range;
        for (uint64_t total : {uint64_t(0), uint64_t(1), uint64_t(1000), UINT64_MAX}) {
            if (pu_http_header_parse_range(value, total, &range, nullptr))
                check(range.start <= total && range.length <= total - range.start);
        }
    }
}

// Encodes body in chunked transfer coding (chunk sizes from the seed, upper- or lower-case
// digits, with an extension and a trailer when the seed says so) and decodes it again.
void check_chunk_round_trip(const uint8_t *body, size_t size, uint8_t seed, uint32_t piece,
                            uint32_t capacity) {
    std::string coded;
    const size_t chunk = 1 + seed % 61;
    for (size_t pos = 0; pos < size; pos += chunk) {
        const size_t n = std::min(chunk, size - pos);
        char line[32];
        snprintf(line, sizeof line, seed & 0x40 ? "%zX%s\r\n" : "%zx%s\r\n", n,
                 seed & 0x80 ? ";ext=\"1\"" : "");
        coded += line;
        coded.append(reinterpret_cast<const char *>(body) + pos, n);
        coded += "\r\n";
    }
    coded += seed & 0x80 ? "0\r\nX-Trailer: t\r\n\r\n" : "0\r\n\r\n";
    Source src{reinterpret_cast<const uint8_t *>(coded.data()), coded.size(), 0, piece};
    std::vector<uint8_t> memory(capacity);
    pu_input_buffer in;
    pu_input_buffer_init(&in, memory.data(), capacity, Source::read, &src);
    pu_http_chunk reader;
    pu_http_chunk_init(&reader);
    std::string decoded;
    for (size_t guard = 0; guard < coded.size() + 16; ++guard) {
        uint8_t out[53];
        uint32_t got = 0;
        pu_bool progress = false;
        check(pu_http_chunk_read(&reader, &in, out, sizeof out, &got, &progress));
        decoded.append(reinterpret_cast<const char *>(out), got);
        if (reader.state == PU_HTTP_CHUNK_COMPLETE) break;
        uint32_t after = 0;
        if (!progress) check(pu_input_buffer_pool(&in, &after));
    }
    check(reader.state == PU_HTTP_CHUNK_COMPLETE);
    check(decoded.size() == size && memcmp(decoded.data(), body, size) == 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size == 0 || size > 1 << 20) return 0;
    uint32_t piece = 1 + data[0] % 64;
    uint32_t capacity = 16 + (data[0] >> 6) * 112;
    Source src{data + 1, size - 1, 0, piece};
    std::vector<uint8_t> memory(capacity);
    pu_input_buffer in;
    pu_input_buffer_init(&in, memory.data(), capacity, Source::read, &src);
    pu_str_array headers;
    pu_str_array_init(&headers);
    pu_uchar_array scratch;
    pu_uchar_array_init(&scratch);
    pu_bool done = false;
    bool ok = true;
    while (ok && !done) {
        ok = pu_http_header_read_socket(&headers, &in, &scratch, &done);
        uint32_t before = pu_input_buffer_available(&in), after = 0;
        if (ok && !done && (!pu_input_buffer_pool(&in, &after) || after == before)) break;
    }
    parse_values(&headers);
    if (done) {
        pu_http_chunk chunk;
        pu_http_chunk_init(&chunk);
        uint8_t body[97];
        for (int guard = 0; guard < 100000; ++guard) {
            uint32_t got = 0;
            pu_bool progress = false;
            if (!pu_http_chunk_read(&chunk, &in, body, sizeof body, &got, &progress)) break;
            check(got <= sizeof body);
            if (chunk.state == PU_HTTP_CHUNK_COMPLETE) break;
            if (!progress && pu_input_buffer_available(&in) == 0 && src.pos == src.size) break;
        }
    }
    check_chunk_round_trip(data + 1, size - 1, data[0], piece, capacity);
    pu_str_input_buffer str;
    pu_str_input_buffer_init2(&str, data + 1, static_cast<uint32_t>(size - 1));
    pu_http_header_read_str(&headers, &str, &scratch);
    parse_values(&headers);
    pu_str_array_free(&headers);
    pu_array_free(&scratch);
    return 0;
}
