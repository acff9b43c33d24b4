// The reader, text conversion and parser/factory plumbing that the Matroska/WebM, FLV and AVI
// parsers share; the audio and picture formats use the parser and factory too.
#include <errno.h>
#include <math.h>
#include <string.h>
#include <unistd.h>

#include "media/container/pmedia_container_private.h"
#include "media/pmedia_source_private.h"
#include "util/charset/pcu_converter.h"
#include "util/charset/pcu_detector.h"
#include "util/pu_alloc.h"
#include "util/pu_file.h"
#include "util/pu_pack.h"
#include "util/pu_str.h"

// Two parts serve the format parsers. The reader pairs a buffered file source with its own
// position and the file's size, and checks reads and seeks against them; open must succeed before
// the other calls, and close ends its use. The rest wraps a format's parse function and support
// tests in parser and factory objects: the factory's create makes a parser, set_source gives it a
// clone of the source, and parse hands that clone to the format function.
bool pmedia_container_reader_open(pmedia_container_reader *r, const char *path) {
    *r = pmedia_container_reader{};
    r->path = path;
    // Set before anything can fail: the reset above leaves 0, a valid descriptor, and the close on
    // the failure path would close it.
    r->direct_fd = -1;
    r->source = pmedia_buffered_file_source_create();
    if (!r->source) return false;
    if (!pmedia_buffered_file_source_set_path(r->source, path) || !r->source->open(r->source) ||
        !r->source->get_size(r->source, &r->size)) {
        pmedia_container_reader_close(r);
        return false;
    }
    return true;
}

// Clears what it releases, so a second call, or one after a failed open, does nothing.
void pmedia_container_reader_close(pmedia_container_reader *r) {
    if (r->source) r->source->free(r->source);
    r->source = nullptr;
    if (r->direct_fd >= 0) pu_file_close(r->direct_fd);
    r->direct_fd = -1;
}

bool pmedia_container_reader_read(pmedia_container_reader *r, void *buffer, uint32_t length) {
    // length is compared with the size first so that the subtraction cannot wrap. In a file of 10
    // bytes a read of 4 is allowed up to position 6.
    if (length > r->size || r->position > r->size - length) return false;
    if (!pmedia_buffered_file_source_read_exact(r->source, buffer, length)) return false;
    r->position += length;
    return true;
}

bool pmedia_container_reader_seek(pmedia_container_reader *r, uint64_t offset) {
    if (offset > r->size) return false;
    uint64_t reached = 0;
    if (!r->source->seek(r->source, offset, &reached) || reached != offset) return false;
    r->position = offset;
    return true;
}

bool pmedia_container_reader_peek_direct(pmedia_container_reader *r, void *buffer, uint32_t length,
                                         uint32_t *count) {
    *count = 0;
    if (r->position > r->size) return false;
    // Opened at the first peek and kept until the close. After a failure the descriptor goes back
    // to -1, so a later peek tries again.
    if (r->direct_fd < 0 && !pu_file_open_read(&r->direct_fd, r->path)) {
        r->direct_fd = -1;
        return false;
    }
    const uint64_t left = r->size - r->position;
    const size_t want = left < length ? static_cast<size_t>(left) : length;
    for (;;) {
        // pread takes its offset as an argument, so neither position nor the buffered source
        // moves. want is cut to the bytes left: with 3 left, a request for 12 asks for 3. The loop
        // repeats only when a signal interrupts the call.
        const ssize_t n = pread(r->direct_fd, buffer, want, static_cast<off_t>(r->position));
        if (n >= 0) {
            *count = static_cast<uint32_t>(n);
            return true;
        }
        if (errno != EINTR) return false;
    }
}

bool pmedia_container_reader_u8(pmedia_container_reader *r, uint8_t *value) {
    return pmedia_container_reader_read(r, value, 1);
}

bool pmedia_container_reader_u16_big(pmedia_container_reader *r, uint16_t *value) {
    uint8_t b[2];
    if (!pmedia_container_reader_read(r, b, 2)) return false;
    pu_uint16_unpack_big(b, value);
    return true;
}

bool pmedia_container_reader_u24_big(pmedia_container_reader *r, uint32_t *value) {
    // The three bytes go behind a zero top byte, so the 32-bit unpacker can be used: 00 01 2C
    // gives 300.
    uint8_t b[4] = {0, 0, 0, 0};
    if (!pmedia_container_reader_read(r, b + 1, 3)) return false;
    pu_uint32_unpack_big(b, value);
    return true;
}

bool pmedia_container_reader_u32_big(pmedia_container_reader *r, uint32_t *value) {
    uint8_t b[4];
    if (!pmedia_container_reader_read(r, b, 4)) return false;
    pu_uint32_unpack_big(b, value);
    return true;
}

bool pmedia_container_reader_u32_little(pmedia_container_reader *r, uint32_t *value) {
    uint8_t b[4];
    if (!pmedia_container_reader_read(r, b, 4)) return false;
    pu_uint32_unpack(b, value);
    return true;
}

uint64_t pmedia_container_double_to_uint(double value, double limit) {
    // Converting a double outside the target's range is undefined, so such values become 0 before
    // the cast. With limit 4294967296, 44100.7 gives 44100 and -1 gives 0.
    if (!isfinite(value) || value < 0 || value >= limit) return 0;
    return static_cast<uint64_t>(value);
}

char *pmedia_container_text_to_utf8(const uint8_t *bytes, uint32_t length) {
    char charset[PCU_DETECTOR_CHARSET_SIZE] = {0};
    const char *from = pcu_detector_detect(bytes, length, charset) ? charset : pcu_charset_utf8();
    // ASCII is a subset of UTF-8; the UTF-8 path checks every sequence and drops bad ones.
    if (strcmp(from, pcu_charset_ascii()) == 0) from = pcu_charset_utf8();
    // No supported encoding needs more than four UTF-8 bytes per input byte.
    const size_t capacity = size_t{length} * 4 + 1;
    // capacity is computed in size_t because length times four can exceed 32 bits; the one byte
    // beyond that is for the NUL. The caller owns the result.
    char *out = static_cast<char *>(pu_alloc_zero(capacity));
    if (!out) return nullptr;
    const char *in = reinterpret_cast<const char *>(bytes);
    size_t in_left = length;
    char *o = out;
    size_t out_left = capacity - 1;
    if (!pcu_convert(pcu_charset_utf8(), from, &in, &in_left, &o, &out_left)) {
        // An encoding the converter cannot take: keep only the valid UTF-8.
        in = reinterpret_cast<const char *>(bytes);
        // All four cursors start over, because the failed conversion may have moved them; the NUL
        // after the last byte written cuts off what it left behind.
        in_left = length;
        o = out;
        out_left = capacity - 1;
        if (!pcu_convert(pcu_charset_utf8(), pcu_charset_utf8(), &in, &in_left, &o, &out_left)) {
            pu_alloc_free(out);
            return nullptr;
        }
    }
    *o = '\0';
    return out;
}

const char *pmedia_container_file_path(pmedia_source *source) {
    return pmedia_source_is_kind(source, pmedia_file_source_get_type_id())
               ? pmedia_file_source_get_path(source)
               : nullptr;
}

namespace {

struct container_parser {
    // First member, so a pointer to base is also a pointer to the whole object; as_parser relies
    // on it.
    pmedia_parser base;
    pmedia_source *source;  // owned clone of a file source (or of any source)
    pmedia_container_parse_fn parse;
    bool any_source;
};

struct container_factory {
    pmedia_parser_factory base;
    pu_bool (*is_mime_type_supported)(const char *mime);
    pu_bool (*is_extension_supported)(const char *extension);
    pmedia_parser *(*create)(void);
};

container_parser *as_parser(pmedia_parser *p) {
    return reinterpret_cast<container_parser *>(p);
}

container_factory *as_factory(pmedia_parser_factory *f) {
    return reinterpret_cast<container_factory *>(f);
}

void parser_free(pmedia_parser *p) {
    pmedia_source *s = as_parser(p)->source;
    if (s) s->free(s);
    pu_alloc_free(p);
}

pu_bool parser_set_source(pmedia_parser *p, pmedia_source *source) {
    if (!source || (!as_parser(p)->any_source &&
                    !pmedia_source_is_kind(source, pmedia_file_source_get_type_id())))
        return false;
    pmedia_source *clone = nullptr;
    // The new clone is made before the old one is freed, so a failed clone changes nothing and the
    // parser's own current source may be passed in. A clone handed out along with a failure is
    // freed here.
    if (!source->clone(source, &clone)) {
        if (clone) clone->free(clone);
        return false;
    }
    container_parser *cp = as_parser(p);
    if (cp->source) cp->source->free(cp->source);
    cp->source = clone;
    return true;
}

// Fails without a source or an output pointer. The clone is kept afterwards, so the same parser
// can be asked to parse again.
pu_bool parser_parse(pmedia_parser *p, pmedia_metadata **metadata) {
    container_parser *cp = as_parser(p);
    return cp->source && metadata && cp->parse(cp->source, metadata);
}

pu_bool parser_set_parameter(pmedia_parser *, const char *, const void *) {
    return false;
}

pu_bool parser_get_parameter(pmedia_parser *, const char *, const void **) {
    return false;
}

void factory_free(pmedia_parser_factory *f) {
    pu_alloc_free(f);
}

pu_bool factory_is_mime_type_supported(pmedia_parser_factory *f, const char *mime) {
    // NULL stops here, so the format's own test is not called with it through a factory.
    return mime && as_factory(f)->is_mime_type_supported(mime);
}

pu_bool factory_is_extension_supported(pmedia_parser_factory *f, const char *extension) {
    return extension && as_factory(f)->is_extension_supported(extension);
}

pmedia_parser *factory_create_parser(pmedia_parser_factory *f) {
    return as_factory(f)->create();
}

}  // namespace

pmedia_parser *pmedia_container_parser_create(pmedia_container_parse_fn parse) {
    // The zeroed block is what sets source to NULL and any_source to false, so a new parser takes
    // file sources only.
    auto *p = static_cast<container_parser *>(pu_alloc_zero(sizeof(container_parser)));
    if (!p) return nullptr;
    p->base = {parser_free, parser_set_source, parser_parse, parser_set_parameter,
               parser_get_parameter};
    p->parse = parse;
    return &p->base;
}

pmedia_parser *pmedia_container_parser_create_for_any_source(pmedia_container_parse_fn parse) {
    pmedia_parser *p = pmedia_container_parser_create(parse);
    if (p) as_parser(p)->any_source = true;
    return p;
}

pmedia_parser_factory *pmedia_container_parser_factory_create(
    pu_bool (*is_mime_type_supported)(const char *mime),
    pu_bool (*is_extension_supported)(const char *extension), pmedia_parser *(*create)(void)) {
    auto *f = static_cast<container_factory *>(pu_alloc_zero(sizeof(container_factory)));
    if (!f) return nullptr;
    f->base = {factory_free, factory_is_mime_type_supported, factory_is_extension_supported,
               factory_create_parser};
    f->is_mime_type_supported = is_mime_type_supported;
    f->is_extension_supported = is_extension_supported;
    f->create = create;
    return &f->base;
}
