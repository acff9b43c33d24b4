// Test support of the ID3 and MP3 tests: the fixtures of the committed generator (made once
// per build tree), reference values of ffprobe and exiftool, and a count of open descriptors.
#pragma once

#include <dirent.h>

#include <string>

#include "media/tests/pmedia_image_test_support.h"
#include "testing/pu_test_support.h"

namespace pmedia_mp3_test {

inline const std::string &fixture_dir() {
    static const std::string dir = pmedia_test::generate_fixtures(
        "make_mp3_fixtures.sh", "mp3_fixture_tool.py", "mp3_fixtures");
    return dir;
}

inline std::string fixture(const std::string &name) {
    return fixture_dir() + "/" + name;
}

using pmedia_test::trim;

// One entry of ffprobe's format section ("format=duration", "format_tags=title"); "" when
// absent.
inline std::string ffprobe_format(const std::string &path, const std::string &entry) {
    return trim(pu_testing::run_command("ffprobe -v error -show_entries " + entry +
                                        " -of default=nw=1:nk=1 " + pu_testing::shell_quote(path) +
                                        " 2>/dev/null"));
}

// One tag of ffprobe's format section; "" when absent.
inline std::string ffprobe_tag(const std::string &path, const std::string &name) {
    return ffprobe_format(path, "format_tags=" + name);
}

inline std::string ffprobe_stream(const std::string &path, const std::string &entry,
                                  const std::string &extra = "") {
    return trim(pu_testing::run_command(
        "ffprobe -v error " + extra + " -select_streams a:0 -show_entries stream=" + entry +
        " -of default=nw=1:nk=1 " + pu_testing::shell_quote(path) + " 2>/dev/null"));
}

// Descriptors this process holds open.
inline int open_descriptors() {
    int n = 0;
    DIR *d = opendir("/proc/self/fd");
    if (!d) return -1;
    while (readdir(d)) ++n;
    closedir(d);
    return n;
}

}  // namespace pmedia_mp3_test
