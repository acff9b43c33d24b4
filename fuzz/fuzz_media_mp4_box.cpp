// Fuzzes the MP4 box reader: a walk over the input's boxes in memory that descends into the
// usual container boxes (at most 16 levels), reading hdlr boxes on the way. Checked
// invariants: every box lies inside its parent and the stream, the reader never stands past
// the end of the stream, and each step moves forward.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "media/pmedia_mp4_box.h"

namespace {

constexpr int kMaxDepth = 16;

bool is_container(const uint8_t type[4]) {
    static const char *const containers[] = {"moov", "trak", "mdia", "minf", "stbl", "udta",
                                             "ilst", "moof", "traf", "edts", "dinf", "cmov"};
    for (const char *c : containers)
        if (memcmp(type, c, 4) == 0) return true;
    return false;
}

void walk(pmedia_mp4_box_reader *r, uint64_t end, uint64_t stream_size, int depth) {
    for (;;) {
        uint64_t position = 0;
        if (!r->get_position(r, &position)) abort();
        if (position > stream_size) abort();
        if (position >= end) return;
        pmedia_mp4_box box;
        uint8_t flag = 1;
        if (!pmedia_mp4_box_read_header(r, &box, &flag, end - position)) return;
        if (box.end > end || box.end <= position || box.size < box.header_length) abort();
        uint32_t kind = 0;
        if (memcmp(box.type, "hdlr", 4) == 0) {
            if (!pmedia_mp4_box_read_handler_type(r, &box, &kind) &&
                !pmedia_mp4_box_seek_end(r, &box))
                return;
            continue;
        }
        if (depth < kMaxDepth && is_container(box.type)) walk(r, box.end, stream_size, depth + 1);
        if (!pmedia_mp4_box_seek_end(r, &box)) return;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const uint64_t length = size;
    pmedia_mp4_box_reader *r = pmedia_mp4_box_reader_create_from_memory(data, &length);
    if (!r) return 0;
    walk(r, length, length, 0);
    r->free(r);
    return 0;
}
