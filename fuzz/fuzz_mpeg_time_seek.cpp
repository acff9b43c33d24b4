// Fuzzes the program-stream and transport-stream time seeks. A 20-byte header gives the
// bitrate, start, end and duration (normalised the way the MPEG file transporter checks a
// request before it seeks), the kind of stream, how often the rest is repeated to make the
// stream, and whether the source has a time index. Transport streams are read through a memory
// source in the source table, which counts bytes and seeks; program streams through a memfd.
// Checked: the range lies in the file, transport-stream ranges start on a packet boundary and
// program-stream ranges at a pack header, the source is closed, and the reads stay within what
// the searches may read.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <string>

#include "transport/pmsd_mpeg_file_transporter_ps.h"
#include "transport/pmsd_mpeg_file_transporter_ts.h"

namespace {

void check(bool condition) {
    if (!condition) abort();
}

uint32_t u32(const uint8_t *p) {
    return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

uint64_t rchar() {
    std::ifstream in("/proc/self/io");
    std::string key;
    uint64_t value = 0;
    while (in >> key >> value)
        if (key == "rchar:") return value;
    return 0;
}

// A stream in memory behind the source table.
struct memory_source {
    pmsd_mpeg_file_transporter_ts_source table;
    const std::string *data;
    uint64_t pos;
    bool open;
    bool indexed;
    bool index_fails;
    uint32_t bitrate;
    uint32_t packet;
    uint64_t bytes_read;
    uint64_t seeks;
};

memory_source *of(pmsd_mpeg_file_transporter_ts_source *s) {
    return reinterpret_cast<memory_source *>(s);
}

void ms_free(pmsd_mpeg_file_transporter_ts_source *) {}
int ms_reserved1(pmsd_mpeg_file_transporter_ts_source *) {
    return 0;
}
pu_bool ms_get_status(pmsd_mpeg_file_transporter_ts_source *s, const char *,
                      pu_file_status *status) {
    *status = pu_file_status{0, 0, of(s)->data->size()};
    return true;
}
pu_bool ms_open(pmsd_mpeg_file_transporter_ts_source *s, const char *) {
    of(s)->open = true;
    of(s)->pos = 0;
    return true;
}
pu_bool ms_read(pmsd_mpeg_file_transporter_ts_source *s, void *buffer, uint32_t count,
                uint32_t *read) {
    memory_source *m = of(s);
    check(m->open);
    const uint64_t n = std::min<uint64_t>(count, m->data->size() - m->pos);
    memcpy(buffer, m->data->data() + m->pos, n);
    m->pos += n;
    m->bytes_read += n;
    *read = static_cast<uint32_t>(n);
    return true;
}
// A position past the end lands at the end, as a source that cannot seek there would.
pu_bool ms_seek(pmsd_mpeg_file_transporter_ts_source *s, uint64_t position, uint64_t *reached) {
    memory_source *m = of(s);
    check(m->open);
    ++m->seeks;
    m->pos = std::min<uint64_t>(position, m->data->size());
    *reached = m->pos;
    return true;
}
pu_bool ms_has_time_index(pmsd_mpeg_file_transporter_ts_source *s, pu_bool *flag) {
    *flag = of(s)->indexed;
    return true;
}
pu_bool ms_seek_time(pmsd_mpeg_file_transporter_ts_source *s, uint32_t ms, pmsd_time_range *) {
    memory_source *m = of(s);
    if (m->index_fails) return false;
    const uint64_t at = uint64_t{ms} * m->bitrate / 1000 / m->packet * m->packet;
    m->pos = std::min<uint64_t>(at, m->data->size() / m->packet * m->packet);
    return true;
}
pu_bool ms_tell(pmsd_mpeg_file_transporter_ts_source *s, uint64_t *position) {
    *position = of(s)->pos;
    return true;
}
pu_bool ms_close(pmsd_mpeg_file_transporter_ts_source *s) {
    of(s)->open = false;
    return true;
}
pu_bool ms_reserved10(pmsd_mpeg_file_transporter_ts_source *, pu_bool *flag) {
    *flag = false;
    return true;
}

void check_range(const pu_http_range &range, uint64_t size) {
    check(range.total == size);
    check(range.start <= size);
    check(range.length <= size - range.start);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 20) return 0;
    const uint32_t bitrate = u32(data);
    pmsd_time_range time{u32(data + 4), u32(data + 8), u32(data + 12)};
    const uint8_t kind = data[16] % 4;
    const size_t repeats = 1 + data[17] % 64;
    const bool indexed = (data[18] & 1) != 0;
    const bool index_fails = (data[18] & 2) != 0;
    std::string stream;
    for (size_t i = 0; i < repeats; ++i)
        stream.append(reinterpret_cast<const char *>(data + 20), size - 20);
    const uint64_t file_size = stream.size();
    // What the transporter asks: a start inside the duration and an end after it.
    if (time.duration == 0) time.duration = 1;
    time.start %= time.duration;
    if (time.end <= time.start || time.end > time.duration) time.end = time.duration;
    pu_http_range range{0, file_size, file_size};

    if (kind == 3) {
        const int fd = memfd_create("mpeg_time_seek", 0);
        check(fd >= 0);
        check(stream.empty() ||
              write(fd, stream.data(), stream.size()) == static_cast<ssize_t>(stream.size()));
        const uint64_t before = rchar();
        if (pmsd_mpeg_file_transporter_ps_time_seek(&range, &time, bitrate, fd, file_size)) {
            check_range(range, file_size);
            check(range.start == 0 || range.start == file_size ||
                  stream.compare(range.start, 4, std::string("\0\0\x01\xba", 4)) == 0);
        }
        // The first PTS and two searches, each within its byte budget.
        check(rchar() - before <= 3ull * PMSD_MPEG_PS_SEARCH_MAX_BYTES + 4096);
        close(fd);
        return 0;
    }

    static const pmsd_mpeg_stream_type types[] = {pmsd_mpeg_stream_type_ts_188,
                                                  pmsd_mpeg_stream_type_ts_192_zero,
                                                  pmsd_mpeg_stream_type_ts_192_stamped};
    const uint32_t p = kind == 0 ? 188 : 192;
    memory_source m{};
    m.table = {ms_free,           ms_reserved1, ms_get_status, ms_open,  ms_read,       ms_seek,
               ms_has_time_index, ms_seek_time, ms_tell,       ms_close, ms_reserved10, -1};
    m.data = &stream;
    m.indexed = indexed;
    m.index_fails = index_fails;
    m.bitrate = bitrate;
    m.packet = p;
    if (pmsd_mpeg_file_transporter_ts_time_seek(types[kind], &range, &time, bitrate, "memory",
                                                &m.table)) {
        check_range(range, file_size);
        check(range.start % p == 0);
    }
    check(!m.open);
    // The table lookup, the first and the last PCR, two searches of ten guesses of 200 ms of
    // packets each, or the stamps' guesses and final walks.
    const uint64_t budget = uint64_t{bitrate} * 200 / (uint64_t{p} * 1000);
    check(m.bytes_read <= p * (30100 + 22 * budget));
    check(m.seeks <= 20100 + budget / 64 + 40);
    return 0;
}
