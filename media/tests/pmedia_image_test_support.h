// Test support of the picture tests: the generated fixtures (made once per build tree by the
// committed generator, under a lock so that parallel test processes share them, and made
// again when the generator changes), binary PPM reading and writing, PSNR, and a sink into
// memory.
#pragma once

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "media/pmedia_sink.h"
#include "testing/pu_test_support.h"

namespace pmedia_test {

inline const std::string &image_fixture_dir() {
    static const std::string dir = [] {
        const std::string script = std::string(PU_TEST_FIXTURE_DIR) + "/make_image_fixtures.sh";
        const std::string out = std::string(PU_TEST_BINARY_DIR) + "/image_fixtures";
        const std::string text =
            pu_testing::read_file(script) +
            pu_testing::read_file(std::string(PU_TEST_FIXTURE_DIR) + "/image_fixture_tool.py");
        const std::string stamp = std::to_string(std::hash<std::string>{}(text));
        const std::string lock_path = out + ".lock";
        const int lock = open(lock_path.c_str(), O_CREAT | O_RDWR, 0644);
        if (lock < 0 || flock(lock, LOCK_EX) != 0) return std::string();
        std::string result = out;
        if (pu_testing::read_file(out + "/stamp") != stamp) {
            std::error_code ec;
            std::filesystem::remove_all(out, ec);
            int status = 0;
            pu_testing::run_command(
                pu_testing::shell_quote(script) + " " + pu_testing::shell_quote(out) + " 2>&1",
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
    return image_fixture_dir() + "/" + name;
}

struct picture {
    uint32_t width = 0;
    uint32_t height = 0;
    std::vector<uint8_t> rgb;  // packed RGB24
};

// A binary 8-bit PPM (P6) as ImageMagick and djpeg write it; width 0 when unreadable.
inline picture read_ppm(const std::string &path) {
    picture p;
    const std::string data = pu_testing::read_file(path);
    std::istringstream in(data);
    std::string magic;
    uint32_t maxval = 0;
    in >> magic >> p.width >> p.height >> maxval;
    if (magic != "P6" || maxval != 255) return picture{};
    in.get();
    const size_t start = static_cast<size_t>(in.tellg());
    const size_t n = static_cast<size_t>(p.width) * p.height * 3;
    if (data.size() < start + n) return picture{};
    p.rgb.assign(data.begin() + start, data.begin() + start + n);
    return p;
}

inline bool write_ppm(const std::string &path, const picture &p) {
    std::string data =
        "P6\n" + std::to_string(p.width) + " " + std::to_string(p.height) + "\n255\n";
    data.append(p.rgb.begin(), p.rgb.end());
    return pu_testing::write_file(path, data);
}

// Peak signal-to-noise ratio in dB of two equally long byte vectors; infinity when equal.
inline double psnr(const std::vector<uint8_t> &a, const std::vector<uint8_t> &b) {
    if (a.size() != b.size() || a.empty()) return 0;
    double sum = 0;
    for (size_t i = 0; i < a.size(); ++i) {
        const double d = static_cast<double>(a[i]) - b[i];
        sum += d * d;
    }
    if (sum == 0) return INFINITY;
    return 10 * std::log10(255.0 * 255.0 * a.size() / sum);
}

// The output of an ImageMagick convert of in with options, as a picture.
inline picture convert(const std::string &in, const std::string &options,
                       const std::string &scratch) {
    int status = 0;
    pu_testing::run_command("convert " + pu_testing::shell_quote(in) + " " + options +
                                " -depth 8 " + pu_testing::shell_quote("ppm:" + scratch) + " 2>&1",
                            &status);
    return status == 0 ? read_ppm(scratch) : picture{};
}

// A sink that keeps what it is given in memory; fail_write / fail_flush make it refuse.
struct memory_sink {
    pmedia_sink base;
    std::string data;
    bool fail_write = false;
    bool fail_flush = false;
    int flushes = 0;

    memory_sink() {
        // The word leads back to this record; the code under test never sets it.
        base.set_user_word = [](pmedia_sink *, uintptr_t) {};
        base.free = [](pmedia_sink *) {};
        base.write = [](pmedia_sink *s, const void *d, uint32_t n, uint32_t *written) -> pu_bool {
            memory_sink *m = reinterpret_cast<memory_sink *>(s->user_word);
            if (m->fail_write) return false;
            m->data.append(static_cast<const char *>(d), n);
            *written = n;
            return true;
        };
        base.flush = [](pmedia_sink *s) -> pu_bool {
            memory_sink *m = reinterpret_cast<memory_sink *>(s->user_word);
            ++m->flushes;
            return !m->fail_flush;
        };
        base.user_word = reinterpret_cast<uintptr_t>(this);
    }
    memory_sink(const memory_sink &) = delete;
    memory_sink &operator=(const memory_sink &) = delete;
    pmedia_sink *sink() { return &base; }
};

}  // namespace pmedia_test
