// Fuzzes the MP4 transporter's virtual file on a file made from the input (a memfd): when it
// opens, the whole virtual file is read in pieces whose sizes come from the input's first
// byte. Checked invariants: the reads end exactly at the input's size, the movie box stands
// directly before the media data box, and every byte outside the movie box equals the input's
// byte at that box's place in the file; the movie box keeps its size and its header.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include <string>

#include "transport/pmsd_mp4_transporter_stream.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1 || size > (256u << 10)) return 0;
    const uint32_t step = 1 + data[0] * 37u;
    const int fd = memfd_create("fuzz_mp4_relocate", 0);
    if (fd < 0) return 0;
    const uint8_t *file = data + 1;
    const size_t file_size = size - 1;
    char path[64];
    snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
    pmsd_mp4_transporter_stream s;
    if (write(fd, file, file_size) == static_cast<ssize_t>(file_size) &&
        pmsd_mp4_transporter_stream_open(&s, path)) {
        std::string out;
        std::string piece(step, '\0');
        for (;;) {
            uint32_t got = 0;
            if (!pmsd_mp4_transporter_stream_read(&s, piece.data(), step, &got) || got > step)
                abort();
            if (got == 0) break;
            out.append(piece.data(), got);
            if (out.size() > file_size) abort();
        }
        if (out.size() != file_size || s.size != file_size || s.moov_index + 1 != s.mdat_index ||
            s.mdat_index >= s.box_count) {
            abort();
        }
        uint64_t at = 0;
        for (uint32_t i = 0; i < s.box_count; ++i) {
            const pmsd_mp4_transporter_stream_box &b = s.boxes[i];
            if (b.offset > file_size || b.header.size > file_size - b.offset) abort();
            const uint64_t same = i == s.moov_index ? b.header.header_length : b.header.size;
            if (memcmp(out.data() + at, file + b.offset, same) != 0) abort();
            at += b.header.size;
        }
        if (at != file_size) abort();
        pmsd_mp4_transporter_stream_close(&s);
    }
    close(fd);
    return 0;
}
