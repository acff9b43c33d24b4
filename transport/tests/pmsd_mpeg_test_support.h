// Test support of the MPEG probe and time seeks: the generated fixtures (made once per build
// tree by the committed generator, under a lock so that parallel test processes share them,
// and made again when the generator changes), ffprobe as the reader of time stamps, and
// byte-range cuts of a file.
#pragma once

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <sstream>
#include <string>

#include "testing/pu_test_support.h"

namespace pmsd_test {

inline std::string fixture_script() {
    return std::string(PU_TEST_FIXTURE_DIR) + "/make_mpeg_fixtures.sh";
}

// The directory of generated fixtures; empty when they cannot be made.
inline const std::string &mpeg_fixture_dir() {
    static const std::string dir = [] {
        const std::string out = std::string(PU_TEST_BINARY_DIR) + "/mpeg_fixtures";
        const std::string text =
            pu_testing::read_file(fixture_script()) +
            pu_testing::read_file(std::string(PU_TEST_FIXTURE_DIR) + "/mpeg_repack.py");
        const std::string stamp = std::to_string(std::hash<std::string>{}(text));
        const std::string lock_path = out + ".lock";
        const int lock = open(lock_path.c_str(), O_CREAT | O_RDWR, 0644);
        if (lock < 0 || flock(lock, LOCK_EX) != 0) return std::string();
        std::string result = out;
        if (pu_testing::read_file(out + "/stamp") != stamp) {
            std::error_code ec;
            std::filesystem::remove_all(out, ec);
            int status = 0;
            pu_testing::run_command(pu_testing::shell_quote(fixture_script()) + " " +
                                        pu_testing::shell_quote(out) + " 2>&1",
                                    &status);
            if (status != 0 || !pu_testing::write_file(out + "/stamp", stamp)) result.clear();
        }
        flock(lock, LOCK_UN);
        close(lock);
        return result;
    }();
    return dir;
}

inline std::string fixture(const std::string &name) {
    return mpeg_fixture_dir() + "/" + name;
}

// Writes bytes [start, start + length) of path to out.
inline bool cut(const std::string &path, uint64_t start, uint64_t length, const std::string &out) {
    const std::string data = pu_testing::read_file(path);
    if (start > data.size() || length > data.size() - start) return false;
    return pu_testing::write_file(out, data.substr(start, length));
}

// The presentation times (seconds) of the first and the last video packet ffprobe finds in
// path; NAN when it finds none.
struct pts_span {
    double first = NAN;
    double last = NAN;
};
inline pts_span video_pts_span(const std::string &path) {
    const std::string listing = pu_testing::run_command(
        "ffprobe -v error -select_streams v:0 -show_entries packet=pts_time -of csv=p=0 " +
        pu_testing::shell_quote(path) + " 2>/dev/null");
    pts_span span;
    std::istringstream in(listing);
    std::string line;
    while (std::getline(in, line)) {
        char *end = nullptr;
        const double v = std::strtod(line.c_str(), &end);
        if (end == line.c_str()) continue;
        if (std::isnan(span.first)) span.first = v;
        span.last = v;
    }
    return span;
}

}  // namespace pmsd_test
