// The MP4 box reader over a source clone and the box header, skip, end and handler reads.
#include "media/pmedia_mp4_box.h"

#include <string.h>

#include "media/pmedia_source_private.h"
#include "util/pu_alloc.h"
#include "util/pu_pack.h"

namespace {

// Tears down in the reverse order of reader_over: the source is closed while it still exists, then
// freed, and the reader's own memory goes last because it holds the pointer to the source.
void reader_free(pmedia_mp4_box_reader *r) {
    if (r->source) {
        r->source->close(r->source);
        r->source->free(r->source);
    }
    pu_alloc_free(r);
}

pu_bool reader_get_size(pmedia_mp4_box_reader *r, uint64_t *size) {
    return r->source->get_size(r->source, size);
}

pu_bool reader_get_position(pmedia_mp4_box_reader *r, uint64_t *position) {
    return r->source->get_position(r->source, position);
}

// The whole length is checked against the room left before a byte is taken, so a request that is
// too long fails with the position unmoved. A length of 0 succeeds without touching buffer.
pu_bool reader_read(pmedia_mp4_box_reader *r, void *buffer, uint32_t length) {
    uint64_t size = 0, position = 0;
    // position > size has to be ruled out first, otherwise size - position would wrap to a huge
    // room.
    if (!reader_get_size(r, &size) || !reader_get_position(r, &position) || position > size ||
        length > size - position)
        return false;
    auto *to = static_cast<uint8_t *>(buffer);
    while (length > 0) {
        uint32_t count = 0;
        // A source may deliver fewer bytes than asked, so the loop asks again for the rest. A
        // count of 0 would loop forever and a count above length would wrap it, so both fail.
        if (!r->source->read(r->source, to, length, &count) || count == 0 || count > length)
            return false;
        to += count;
        length -= count;
    }
    return true;
}

pu_bool reader_seek(pmedia_mp4_box_reader *r, uint64_t offset, uint64_t *position) {
    uint64_t size = 0;
    // An offset equal to the size is allowed and lands on the end of the stream.
    if (!r->source->reserved(r->source, 0) || !reader_get_size(r, &size) || offset > size)
        return false;
    return r->source->seek(r->source, offset, position);
}

pu_bool reader_skip(pmedia_mp4_box_reader *r, uint64_t count) {
    uint64_t size = 0, position = 0;
    // The count is compared with the room left instead of testing position + count, which could
    // overflow. At position 100 of 150 a skip of 50 lands on the end and one of 51 fails.
    if (!r->source->reserved(r->source, 0) || !reader_get_size(r, &size) ||
        !reader_get_position(r, &position) || position > size || count > size - position)
        return false;
    return r->source->seek(r->source, position + count, nullptr);
}

// A reader that owns source, opened; NULL (source freed) on failure.
pmedia_mp4_box_reader *reader_over(pmedia_source *source) {
    // A null source passes through as a null reader, so the create functions need no check of
    // their own for a failed source creation.
    if (!source) return nullptr;
    // The source belongs to this function from here on: a failed open only frees it, while a later
    // failure must close it first.
    if (!source->open(source)) {
        source->free(source);
        return nullptr;
    }
    auto *r = static_cast<pmedia_mp4_box_reader *>(pu_alloc_zero(sizeof(pmedia_mp4_box_reader)));
    if (!r) {
        source->close(source);
        source->free(source);
        return nullptr;
    }
    *r = pmedia_mp4_box_reader{reader_free, reader_read, reader_get_size, reader_get_position,
                               reader_seek, reader_skip, source};
    return r;
}

uint32_t be32(const uint8_t *b) {
    uint32_t v = 0;
    pu_uint32_unpack_big(b, &v);
    return v;
}

}  // namespace

pmedia_mp4_box_reader *pmedia_mp4_box_reader_create(pmedia_source *source) {
    // A plain file source would cost a system call per field: read its file through the buffer.
    if (source && pmedia_source_is_kind(source, pmedia_file_source_get_type_id())) {
        const char *path = pmedia_file_source_get_path(source);
        return path ? pmedia_mp4_box_reader_create_from_file(path) : nullptr;
    }
    pmedia_source *clone = nullptr;
    if (!source || !source->clone(source, &clone)) {
        // A failed clone call may still have set the pointer, so whatever it left is freed.
        if (clone) clone->free(clone);
        return nullptr;
    }
    return reader_over(clone);
}

pmedia_mp4_box_reader *pmedia_mp4_box_reader_create_from_memory(const void *buffer,
                                                                const uint64_t *size) {
    pmedia_source *s = pmedia_memory_source_create();
    // Until reader_over is called the source is owned here, so a refused buffer means freeing it
    // on the spot.
    if (s && !pmedia_memory_source_set_buffer(s, buffer, *size)) {
        s->free(s);
        return nullptr;
    }
    return reader_over(s);
}

pmedia_mp4_box_reader *pmedia_mp4_box_reader_create_from_file(const char *path) {
    pmedia_source *s = pmedia_buffered_file_source_create();
    if (s && !pmedia_buffered_file_source_set_path(s, path)) {
        s->free(s);
        return nullptr;
    }
    return reader_over(s);
}

// Reads at the current position and, on success, leaves the reader on the first byte after the
// header. On failure the position may already have moved, so a caller can't simply retry.
pu_bool pmedia_mp4_box_read_header(pmedia_mp4_box_reader *reader, pmedia_mp4_box *box,
                                   uint8_t *flag, uint64_t remaining) {
    memset(box, 0, sizeof *box);
    // The start is taken before any byte is read, since size and end count from the first header
    // byte.
    uint64_t start = 0, stream_size = 0;
    if (!reader->get_position(reader, &start) || !reader->get_size(reader, &stream_size))
        return false;
    uint8_t b[8];
    // Fewer than 8 bytes left is also how a loop over sibling boxes ends; it looks the same to the
    // caller as a bad header.
    if (remaining < 8 || !reader->read(reader, b, 8)) return false;
    memcpy(box->type, b + 4, 4);
    box->size = be32(b);
    box->header_length = 8;
    const bool mdat = memcmp(box->type, "mdat", 4) == 0;
    if (box->size == 0 || box->size == 1) {
        if (box->size == 0) {
            if (start > stream_size) return false;
            // Size 0 reaches to the end of the stream, not of the parent: a box at 1000 in a
            // stream of 5000 gets 4000. Inside a parent that ends sooner, the check against
            // remaining below refuses it.
            box->size = stream_size - start;
        } else {
            if (remaining < 16 || !reader->read(reader, b, 8)) return false;
            // High word first: the words 1 and 0x10 give 0x100000010, or 4294967312 bytes.
            box->size = uint64_t{be32(b)} << 32 | be32(b + 4);
            box->header_length = 16;
        }
        if (!mdat && flag) *flag = 0;
    }
    if (memcmp(box->type, "uuid", 4) == 0) {
        // The user type follows whichever size form was used, so 24 bytes must fit after a 32-bit
        // size and 32 after a 64-bit one.
        if (remaining < uint64_t{box->header_length} + 16 ||
            !reader->read(reader, box->user_type, 16))
            return false;
        box->header_length += 16;
    }
    // A size below the header length would put the end inside the header. This check also lets
    // pmedia_mp4_box_read_handler_type subtract header_length from size without wrapping.
    if (box->size < box->header_length || box->size > remaining) return false;
    box->end = start + box->size;
    return true;
}

pu_bool pmedia_mp4_box_skip(pmedia_mp4_box_reader *reader, const pmedia_mp4_box *box) {
    uint64_t position = 0;
    if (!reader->get_position(reader, &position) || position > box->end) return false;
    return reader->skip(reader, box->end - position);
}

// Works from either side of the end, unlike pmedia_mp4_box_skip, which only moves forward.
pu_bool pmedia_mp4_box_seek_end(pmedia_mp4_box_reader *reader, const pmedia_mp4_box *box) {
    uint64_t reached = 0;
    return reader->seek(reader, box->end, &reached) && reached == box->end;
}

pu_bool pmedia_mp4_box_read_handler_type(pmedia_mp4_box_reader *reader, const pmedia_mp4_box *box,
                                         uint32_t *kind) {
    // 12 is the 8 bytes skipped below plus the 4 of the handler type; the rest of the box, such as
    // a name, is passed over at the end.
    if (box->size - box->header_length < 12) return false;
    uint8_t type[4];
    if (!reader->skip(reader, 8) || !reader->read(reader, type, 4)) return false;
    *kind = memcmp(type, "soun", 4) == 0   ? PMEDIA_MP4_HANDLER_SOUND
            : memcmp(type, "vide", 4) == 0 ? PMEDIA_MP4_HANDLER_VIDEO
            : memcmp(type, "hint", 4) == 0 ? PMEDIA_MP4_HANDLER_HINT
                                           : PMEDIA_MP4_HANDLER_OTHER;
    return pmedia_mp4_box_skip(reader, box);
}
