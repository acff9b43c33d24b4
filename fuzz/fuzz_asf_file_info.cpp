// Fuzzes the WM file transporter's ASF walk and positioning on a file made from the input (a
// memfd). Bytes 0-8 choose the request: byte 0 bit 0 video, bit 1 an end equal to the duration;
// bytes 1-4 and 5-8 the start and end times (ms, little-endian). Checked invariants: a found
// range lies in the file, starts before it ends, and starts at 0 exactly for a start time of 0
// or on a packet boundary after the Data Object's head.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include "transport/pmsd_wm_file_transporter_file_info.h"

namespace {

uint32_t le32(const uint8_t *p) {
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
           static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 9 || size > (64u << 10)) return 0;
    pmsd_time_range time = {le32(data + 1), le32(data + 5), 0};
    if (time.end <= time.start) return 0;
    time.duration = (data[0] & 2) != 0 || time.end == UINT32_MAX ? time.end : time.end + 1;
    const int fd = memfd_create("fuzz_asf_file_info", 0);
    if (fd < 0) return 0;
    const size_t file_size = size - 9;
    if (write(fd, data + 9, file_size) == static_cast<ssize_t>(file_size)) {
        pmsd_wm_file_transporter_file_info info;
        pmsd_wm_file_transporter_file_info_init(&info);
        info.file_size = file_size;
        info.is_video = (data[0] & 1) != 0;
        info.duration = time.duration;
        pu_http_range range{};
        if (pmsd_wm_file_transporter_file_info_get_range(&info, fd, &time, &range)) {
            const uint64_t head = info.data_object_position + 50;
            const uint32_t packet = info.minimum_data_packet_size;
            if (range.length == 0 || range.start > file_size ||
                range.length > file_size - range.start || range.total != file_size ||
                (time.start == 0 && range.start != 0) ||
                (time.start != 0 && (range.start < head || (range.start - head) % packet != 0))) {
                abort();
            }
        }
    }
    close(fd);
    return 0;
}
