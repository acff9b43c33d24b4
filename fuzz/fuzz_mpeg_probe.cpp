// Fuzzes the MPEG stream-type probe. The first byte says how often the rest is repeated to make
// the file (up to 64 times, so that small inputs still fill the 100000-byte window); the file
// lives in a memfd. Checked: the type is one of 0 to 6, each of the probe's passes reads at
// most the window (the kernel's read count is the judge), the probe fails only on a file too
// short for two 192-byte packets, and the DLNA.ORG_OP answer agrees with the type.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "transport/pmsd_mpeg_stream_type.h"

namespace {

void check(bool condition) {
    if (!condition) abort();
}

uint64_t rchar() {
    std::ifstream in("/proc/self/io");
    std::string key;
    uint64_t value = 0;
    while (in >> key >> value)
        if (key == "rchar:") return value;
    return 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1) return 0;
    const size_t repeats = 1 + data[0] % 64;
    const uint8_t *body = data + 1;
    const size_t length = size - 1;
    const int fd = memfd_create("mpeg_probe", 0);
    check(fd >= 0);
    for (size_t i = 0; i < repeats && length > 0; ++i)
        check(write(fd, body, length) == static_cast<ssize_t>(length));
    const uint64_t file_size = repeats * length;
    const uint64_t window = file_size < PMSD_MPEG_PROBE_WINDOW ? file_size : PMSD_MPEG_PROBE_WINDOW;

    const uint64_t before = rchar();
    pmsd_mpeg_stream_type type = 99;
    const bool ok = pmsd_mpeg_file_transporter_get_stream_type(fd, file_size, &type);
    const uint64_t read = rchar() - before;
    // Only a file too short for the two prefixes of 192-byte packets makes the probe fail.
    check(ok || file_size < 384);
    check(type <= pmsd_mpeg_stream_type_ts_other);
    // Three passes over the window, the two prefixes, and the reading of /proc/self/io.
    check(read <= 3 * window + 384 + 4096);

    const std::string path = "/proc/self/fd/" + std::to_string(fd);
    const char *op = nullptr;
    if (!ok) {
        check(!pmsd_mpeg_file_transporter_get_op_value(path.c_str(), 1, &op));
        close(fd);
        return 0;
    }
    check(pmsd_mpeg_file_transporter_get_op_value(path.c_str(), 1, &op));
    const bool seekable =
        type >= pmsd_mpeg_stream_type_ps_mpeg1 && type <= pmsd_mpeg_stream_type_ts_192_stamped;
    check(strcmp(op, seekable ? "11" : "01") == 0);
    check(pmsd_mpeg_file_transporter_get_op_value(path.c_str(), 0, &op));
    check(strcmp(op, "01") == 0);
    close(fd);
    return 0;
}
