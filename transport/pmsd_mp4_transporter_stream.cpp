// The MP4 transporter's virtual file (see the header): the top-level walk, the rewrite of the
// movie box's chunk offsets in memory, and reads that take the movie box from memory and every
// other box from the file at its own place.
#include "transport/pmsd_mp4_transporter_stream.h"

#include <string.h>

#include <vector>

#include "util/pu_alloc.h"
#include "util/pu_log.h"
#include "util/pu_pack.h"

namespace {

// Builds and reads the reordered view of an MP4 file. Opening runs build, in which read_boxes
// lists the top-level boxes and loads the movie box, rewrite_moov patches the chunk offsets in
// that copy, and the array is then put in virtual order. Afterwards a box's index gives its place
// in the virtual file, while its offset field still gives its place on disk. Seeking and reading
// share position, box_index and offset_in_box, which must change together. A failure in build ends
// in close, so a caller gets a complete stream or an empty one.
constexpr const char *kTag = "pmsd_mp4_transporter_stream";
// Version and flags, then the 32-bit entry count.
constexpr uint64_t kTableHead = 8;
// The smallest data-reference entry: a box header, version and flags.
constexpr uint64_t kDrefEntryMin = 12;

bool is(const pmedia_mp4_box &box, const char *type) {
    return memcmp(box.type, type, 4) == 0;
}

uint32_t be32(const uint8_t *b) {
    uint32_t v = 0;
    pu_uint32_unpack_big(b, &v);
    return v;
}

// The movie box's copy and the file bytes that move with the reordering.
struct rewrite {
    pmedia_mp4_box_reader *reader;  // over moov
    uint8_t *moov;
    uint64_t from;   // file offset of the media data box
    uint64_t to;     // file offset of the movie box
    uint64_t shift;  // the movie box's size
};

// Room left from the reader's position to end; false when the reader stands beyond it.
bool room(pmedia_mp4_box_reader *reader, uint64_t end, uint64_t *left, uint64_t *at = nullptr) {
    uint64_t position = 0;
    if (!reader->get_position(reader, &position) || position > end) return false;
    *left = end - position;
    if (at != nullptr) *at = position;
    return true;
}

// A chunk-offset table whose header was read (the reader stands at its version).
bool move_offsets(const rewrite &w, const pmedia_mp4_box &box, bool wide) {
    uint64_t left = 0, at = 0;
    if (!room(w.reader, box.end, &left, &at) || left < kTableHead) return false;
    // The reader runs over the same bytes as w.moov, so its position serves directly as an index
    // into the copy. The count follows four bytes of version and flags.
    const uint64_t count = be32(w.moov + at + 4);
    const uint64_t width = wide ? 8 : 4;
    // Dividing the room avoids an overflow that multiplying the count could cause. With 28 bytes
    // left, an stco may have at most (28 - 8) / 4 = 5 entries.
    if (count > (left - kTableHead) / width) {
        pu_log_ev(kTag, "%s entry count %llu does not fit its box", wide ? "co64" : "stco",
                  static_cast<unsigned long long>(count));
        return false;
    }
    uint8_t *p = w.moov + at + kTableHead;
    for (uint64_t i = 0; i < count; ++i, p += width) {
        uint64_t offset = 0;
        if (wide) {
            pu_uint64_unpack_big(p, &offset);
        } else {
            offset = be32(p);
        }
        // Only bytes between the media data box and the old movie box place move. With mdat at 40,
        // moov at 1040 and a movie box of 200 bytes, chunk offset 48 becomes 248, while 30 stays.
        // Bytes behind the old movie box also stay, because the same boxes precede them in either
        // order.
        if (offset < w.from || offset >= w.to) continue;
        offset += w.shift;
        if (wide) {
            pu_uint64_pack_big(p, offset);
        } else if (offset > UINT32_MAX) {
            pu_log_e(kTag, "a moved stco chunk offset would pass 4 GiB");
            return false;
        } else {
            pu_uint32_pack_big(p, static_cast<uint32_t>(offset));
        }
    }
    // The entries were patched through p, which does not move the reader, so it must be taken past
    // the table here.
    return pmedia_mp4_box_seek_end(w.reader, &box);
}

// A data-reference box whose header was read: every entry must be self-contained.
bool check_dref(pmedia_mp4_box_reader *reader, const pmedia_mp4_box &box) {
    uint64_t left = 0;
    uint8_t head[kTableHead];
    if (!room(reader, box.end, &left) || left < kTableHead || !reader->read(reader, head, 8))
        return false;
    const uint64_t count = be32(head + 4);
    // The bound uses the smallest possible entry: with 32 bytes left, (32 - 8) / 12 allows two.
    if (count > (left - kTableHead) / kDrefEntryMin) {
        pu_log_ev(kTag, "dref entry count %llu does not fit its box",
                  static_cast<unsigned long long>(count));
        return false;
    }
    for (uint64_t i = 0; i < count; ++i) {
        pmedia_mp4_box entry;
        uint8_t flags[4];
        // The room is measured again for each entry because the reader has moved, so an entry is
        // held to what remains of the dref and not to its full size.
        if (!room(reader, box.end, &left) ||
            !pmedia_mp4_box_read_header(reader, &entry, nullptr, left) ||
            entry.size - entry.header_length < 4 || !reader->read(reader, flags, 4)) {
            return false;
        }
        // The last flags byte holds the lowest bits. Bit 0 set means that the media data is in
        // this same file; without it the chunk offsets would refer to another file and must not be
        // shifted.
        if ((flags[3] & 1) == 0) {
            pu_log_e(kTag, "dref entry that refers an external resource is not supported.");
            return false;
        }
        if (!pmedia_mp4_box_seek_end(reader, &entry)) return false;
    }
    return pmedia_mp4_box_seek_end(reader, &box);
}

// The levels of the walk below the movie box.
enum class level { moov, trak, mdia, minf, dinf, stbl };

// Walks the children of a box that ends at end; each child must fit the room left in it.
bool walk(const rewrite &w, level at, uint64_t end) {
    bool table_moved = false;  // only the first chunk-offset table of a sample table
    for (;;) {
        uint64_t left = 0;
        if (!room(w.reader, end, &left)) return false;
        if (left == 0) return true;
        pmedia_mp4_box child;
        if (!pmedia_mp4_box_read_header(w.reader, &child, nullptr, left)) return false;
        bool ok = true;
        switch (at) {
            case level::moov:
                if (is(child, "cmov")) {
                    pu_log_e(kTag, "a compressed movie box is not supported");
                    return false;
                }
                if (is(child, "trak")) ok = walk(w, level::trak, child.end);
                break;
            case level::trak:
                if (is(child, "mdia")) ok = walk(w, level::mdia, child.end);
                break;
            case level::mdia:
                if (is(child, "minf")) ok = walk(w, level::minf, child.end);
                break;
            case level::minf:
                if (is(child, "dinf")) ok = walk(w, level::dinf, child.end);
                if (is(child, "stbl")) ok = walk(w, level::stbl, child.end);
                break;
            case level::dinf:
                if (is(child, "dref")) ok = check_dref(w.reader, child);
                break;
            case level::stbl:
                // The flag is local to the call, so every stbl starts afresh. A second table in
                // the same stbl is passed over unchanged.
                if (!table_moved && (is(child, "stco") || is(child, "co64"))) {
                    ok = move_offsets(w, child, is(child, "co64"));
                    table_moved = true;
                }
                break;
        }
        // Seeking to the child's end passes over boxes that were not entered and puts the reader
        // on the next sibling, which the next room check relies on.
        if (!ok || !pmedia_mp4_box_seek_end(w.reader, &child)) return false;
    }
}

// Moves the chunk offsets of the movie box's copy.
bool rewrite_moov(pmsd_mp4_transporter_stream_box *moov, uint64_t mdat_offset) {
    const uint64_t size = moov->header.size;
    pmedia_mp4_box_reader *reader = pmedia_mp4_box_reader_create_from_memory(moov->bytes, &size);
    if (reader == nullptr) return false;
    // The offsets given are those in the file, so this must run before build reorders the array.
    // The movie box's size is also the distance by which the media data moves.
    const rewrite w = {reader, moov->bytes, mdat_offset, moov->offset, size};
    pmedia_mp4_box header;
    // Reading the outer header first leaves the reader at the first child, where walk has to
    // start.
    const bool ok = pmedia_mp4_box_read_header(reader, &header, nullptr, size) &&
                    walk(w, level::moov, header.end);
    reader->free(reader);
    return ok;
}

// The top-level walk: the boxes in file order, with the movie box read into memory.
bool read_boxes(pmsd_mp4_transporter_stream *s, std::vector<pmsd_mp4_transporter_stream_box> *out,
                int64_t *mdat, int64_t *moov) {
    uint64_t position = 0;
    while (position < s->size) {
        // Checked before the next header is read: a file with exactly the maximum number of boxes
        // passes, and one more box fails.
        if (out->size() == PMSD_MP4_TRANSPORTER_STREAM_BOX_MAX) {
            pu_log_e(kTag, "too many top-level boxes");
            return false;
        }
        pmsd_mp4_transporter_stream_box box = {{}, position, nullptr};
        if (!pmedia_mp4_box_read_header(s->reader, &box.header, nullptr, s->size - position))
            return false;
        const int64_t index = static_cast<int64_t>(out->size());
        if (is(box.header, "mdat")) {
            // A second media data box is refused, since the rewrite works with a single span that
            // starts at one mdat.
            if (*mdat >= 0) return false;
            *mdat = index;
        } else if (is(box.header, "moov")) {
            if (*moov >= 0) return false;
            if (box.header.size > PMSD_MP4_TRANSPORTER_STREAM_MOOV_MAX) {
                pu_log_ev(kTag, "a movie box of %llu bytes is too large",
                          static_cast<unsigned long long>(box.header.size));
                return false;
            }
            *moov = index;
            box.bytes = static_cast<uint8_t *>(pu_alloc(box.header.size));
            if (box.bytes == nullptr) return false;
            try {
                // The box enters the vector before its bytes are read. From then on build takes
                // over the pointer, so a failed seek or read below needs no free here; only a
                // failed push does.
                out->push_back(box);
            } catch (...) {
                pu_alloc_free(box.bytes);
                return false;
            }
            // The reader stands behind the header, but the copy must hold the header too, so it
            // goes back to the start of the box. The size check above makes the cast to 32 bits
            // lossless.
            if (!s->reader->seek(s->reader, position, nullptr) ||
                !s->reader->read(s->reader, box.bytes, static_cast<uint32_t>(box.header.size)))
                return false;
            // Reading the entire box has already brought the reader to its end, so no seek is
            // needed before the next header.
            position = box.header.end;
            continue;
        }
        try {
            out->push_back(box);
        } catch (...) {
            return false;
        }
        if (!pmedia_mp4_box_seek_end(s->reader, &box.header)) return false;
        position = box.header.end;
    }
    return true;
}

bool build(pmsd_mp4_transporter_stream *s, const char *path) {
    s->reader = pmedia_mp4_box_reader_create_from_file(path);
    if (s->reader == nullptr || !s->reader->get_size(s->reader, &s->size)) return false;
    std::vector<pmsd_mp4_transporter_stream_box> boxes;
    int64_t mdat = -1;
    int64_t moov = -1;
    const bool walked = read_boxes(s, &boxes, &mdat, &moov);
    // The array owns the movie box's bytes from here on, also when the walk failed.
    s->boxes = static_cast<pmsd_mp4_transporter_stream_box *>(
        pu_alloc_zero(sizeof(pmsd_mp4_transporter_stream_box) * (boxes.size() + 1)));
    if (s->boxes == nullptr) {
        // Without the array there is nothing for close to walk, so the movie box's bytes must be
        // freed here.
        for (auto &b : boxes) pu_alloc_free(b.bytes);
        return false;
    }
    s->box_count = static_cast<uint32_t>(boxes.size());
    if (!boxes.empty()) {
        memcpy(s->boxes, boxes.data(), sizeof(pmsd_mp4_transporter_stream_box) * boxes.size());
    }
    // A file whose movie box comes first needs no relocation.
    if (!walked || mdat < 0 || moov < mdat) return false;
    pmsd_mp4_transporter_stream_box *box = &s->boxes[moov];
    if (!rewrite_moov(box, s->boxes[mdat].offset)) return false;
    // The movie box now stands directly before the media data box.
    const pmsd_mp4_transporter_stream_box moved = *box;
    // With ftyp, mdat, free, moov, mdat is 1 and moov is 3: slots 1 and 2 move to 2 and 3, and the
    // movie box goes into slot 1. It was copied to moved first because the shift overwrites its
    // slot.
    memmove(&s->boxes[mdat + 1], &s->boxes[mdat],
            sizeof(pmsd_mp4_transporter_stream_box) * static_cast<size_t>(moov - mdat));
    s->boxes[mdat] = moved;
    s->moov_index = static_cast<uint32_t>(mdat);
    s->mdat_index = static_cast<uint32_t>(mdat + 1);
    return true;
}

}  // namespace

// The fields are cleared without freeing anything, so a stream that is still open must be closed
// before it is passed in again.
pu_bool pmsd_mp4_transporter_stream_open(pmsd_mp4_transporter_stream *stream, const char *path) {
    if (stream == nullptr) return false;
    *stream = {};
    if (path == nullptr) return false;
    if (!build(stream, path)) {
        pmsd_mp4_transporter_stream_close(stream);
        return false;
    }
    return true;
}

void pmsd_mp4_transporter_stream_close(pmsd_mp4_transporter_stream *stream) {
    if (stream == nullptr) return;
    if (stream->reader != nullptr) stream->reader->free(stream->reader);
    if (stream->boxes != nullptr) {
        for (uint32_t i = 0; i < stream->box_count; ++i) pu_alloc_free(stream->boxes[i].bytes);
        pu_alloc_free(stream->boxes);
    }
    *stream = {};
}

pu_bool pmsd_mp4_transporter_stream_seek(pmsd_mp4_transporter_stream *stream, uint64_t position) {
    if (stream == nullptr || stream->boxes == nullptr || position >= stream->size) return false;
    uint64_t start = 0;
    for (uint32_t i = 0; i < stream->box_count; ++i) {
        const uint64_t size = stream->boxes[i].header.size;
        // The subtraction cannot wrap, as the boxes passed so far end at or before position. With
        // sizes 24, 200 and 1000, position 230 gives box 2 and offset 6. The file reader is not
        // moved here; read does that when it needs to.
        if (position - start < size) {
            stream->position = position;
            stream->box_index = i;
            stream->offset_in_box = position - start;
            return true;
        }
        start += size;
    }
    return false;
}

pu_bool pmsd_mp4_transporter_stream_read(pmsd_mp4_transporter_stream *stream, void *buffer,
                                         uint32_t count, uint32_t *read) {
    if (read != nullptr) *read = 0;
    if (stream == nullptr || stream->boxes == nullptr || (buffer == nullptr && count > 0))
        return false;
    auto *to = static_cast<uint8_t *>(buffer);
    uint32_t done = 0;
    while (done < count && stream->box_index < stream->box_count) {
        const pmsd_mp4_transporter_stream_box &box = stream->boxes[stream->box_index];
        const uint64_t left = box.header.size - stream->offset_in_box;
        // The smaller value is chosen in 64 bits before the cast, so a box larger than 4 GiB does
        // not truncate the step.
        const uint32_t n = left < count - done ? static_cast<uint32_t>(left) : count - done;
        if (box.bytes != nullptr) {
            memcpy(to + done, box.bytes + stream->offset_in_box, n);
        } else {
            pmedia_mp4_box_reader *r = stream->reader;
            const uint64_t at = box.offset + stream->offset_in_box;
            uint64_t position = 0;
            // Seeking only when the reader is elsewhere lets consecutive reads continue from where
            // it stands. A jump is needed after another box's bytes or a stream seek.
            if (!r->get_position(r, &position) || (position != at && !r->seek(r, at, nullptr)) ||
                !r->read(r, to + done, n)) {
                // The bytes of earlier steps count as delivered: *read reports them, and the
                // stream's position has already moved past them.
                if (read != nullptr) *read = done;
                return false;
            }
        }
        done += n;
        stream->position += n;
        stream->offset_in_box += n;
        // Moving on at once keeps offset_in_box below the size of the current box. After the last
        // box, box_index equals box_count, so the loop stops and further reads succeed with 0
        // bytes.
        if (stream->offset_in_box == box.header.size) {
            ++stream->box_index;
            stream->offset_in_box = 0;
        }
    }
    if (read != nullptr) *read = done;
    return true;
}

pu_bool pmsd_mp4_transporter_stream_get_file_span(const pmsd_mp4_transporter_stream *stream,
                                                  uint64_t *file_offset, uint64_t *length) {
    if (stream == nullptr || stream->boxes == nullptr || file_offset == nullptr ||
        length == nullptr || stream->box_index >= stream->box_count) {
        return false;
    }
    const pmsd_mp4_transporter_stream_box &first = stream->boxes[stream->box_index];
    if (first.bytes != nullptr) return false;
    *file_offset = first.offset + stream->offset_in_box;
    uint64_t end = first.offset + first.header.size;
    for (uint32_t i = stream->box_index + 1; i < stream->box_count; ++i) {
        const pmsd_mp4_transporter_stream_box &next = stream->boxes[i];
        // Neighbours in virtual order may be apart on disk. With ftyp at 0 (24 bytes), mdat at 24
        // (1000), moov at 1024 (200) and free at 1224, a span from the start of mdat ends at 1024,
        // because free does not begin there; the length is 1000.
        if (next.bytes != nullptr || next.offset != end) break;
        end += next.header.size;
    }
    *length = end - *file_offset;
    return true;
}

pu_bool pmsd_mp4_transporter_stream_tell(const pmsd_mp4_transporter_stream *stream,
                                         uint64_t *position) {
    if (stream == nullptr || position == nullptr) return false;
    *position = stream->position;
    return true;
}

pu_bool pmsd_mp4_transporter_stream_is_relocatable(const char *path) {
    pmsd_mp4_transporter_stream stream;
    if (!pmsd_mp4_transporter_stream_open(&stream, path)) return false;
    pmsd_mp4_transporter_stream_close(&stream);
    return true;
}
