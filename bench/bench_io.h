// The kernel's read counts of the calling thread (/proc/thread-self/io), which the benchmarks
// of what a parse or a seek reads are judged by: rchar counts every byte that read calls hand
// out, syscr the read calls. Reading the counts itself adds a little to both; io_meter takes
// that off.
#pragma once

#include <cstdint>
#include <fstream>
#include <string>

namespace bench_io {

struct io_counts {
    uint64_t rchar = 0;
    uint64_t syscr = 0;
};

inline io_counts read_io() {
    std::ifstream in("/proc/thread-self/io");
    io_counts c;
    std::string key;
    uint64_t value = 0;
    while (in >> key >> value) {
        if (key == "rchar:") c.rchar = value;
        if (key == "syscr:") c.syscr = value;
    }
    return c;
}

// Counts of the work between start and stop, without the reads of the counts themselves.
class io_meter {
public:
    io_meter() {
        const io_counts a = read_io(), b = read_io();
        own_ = {b.rchar - a.rchar, b.syscr - a.syscr};
    }
    void start() { before_ = read_io(); }
    io_counts stop() const {
        const io_counts after = read_io();
        return {after.rchar - before_.rchar - own_.rchar, after.syscr - before_.syscr - own_.syscr};
    }

private:
    io_counts own_, before_;
};

}  // namespace bench_io
