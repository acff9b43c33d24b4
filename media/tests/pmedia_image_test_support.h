// Test support of the picture tests: the generated fixtures (made once per build tree by the
// committed generator, under a lock so that parallel test processes share them, and made
// again when the generator changes), binary PPM reading and writing, PSNR, and a sink into
// memory.
#pragma once

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "media/pmedia_image.h"
#include "media/pmedia_sink.h"
#include "media/pmedia_source.h"
#include "testing/pu_test_support.h"

namespace pmedia_test {

// A command's output without its line ends.
inline std::string trim(std::string v) {
    while (!v.empty() && (v.back() == '\n' || v.back() == '\r')) v.pop_back();
    return v;
}

// Runs the committed generator script (with the Python tool beside it) into out_name under the
// build tree once, under a lock, and again whenever either file changes; empty on failure.
inline std::string generate_fixtures(const std::string &script_name, const std::string &tool_name,
                                     const std::string &out_name) {
    const std::string script = std::string(PU_TEST_FIXTURE_DIR) + "/" + script_name;
    const std::string out = std::string(PU_TEST_BINARY_DIR) + "/" + out_name;
    const std::string text =
        pu_testing::read_file(script) +
        pu_testing::read_file(std::string(PU_TEST_FIXTURE_DIR) + "/" + tool_name) +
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
}

inline const std::string &image_fixture_dir() {
    static const std::string dir =
        generate_fixtures("make_image_fixtures.sh", "image_fixture_tool.py", "image_fixtures");
    return dir;
}

// The PNG, GIF, BMP and TIFF fixtures.
inline const std::string &picture_fixture_dir() {
    static const std::string dir = generate_fixtures("make_picture_fixtures.sh",
                                                     "picture_fixture_tool.py", "picture_fixtures");
    return dir;
}

inline std::string picture_fixture(const std::string &name) {
    return picture_fixture_dir() + "/" + name;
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

// The pixels of in as ImageMagick decodes them, 8 bits a sample: map "rgb" or "rgba", after
// the given options; empty when convert fails.
inline std::vector<uint8_t> convert_raw(const std::string &in, const std::string &map,
                                        const std::string &options = "") {
    int status = 0;
    const std::string data =
        pu_testing::run_command("convert " + pu_testing::shell_quote(in) + " " + options +
                                    " -depth 8 " + map + ":- 2>/dev/null",
                                &status);
    if (status != 0) return {};
    return std::vector<uint8_t>(data.begin(), data.end());
}

struct decoded {
    bool ok = false;
    uint32_t width = 0;
    uint32_t height = 0;
    std::vector<uint8_t> pixels;  // width x height pixels in the asked format
};

// Decodes the file at path with decoder (which the caller frees) in format and orientation,
// scaled to tw x th when both are set.
inline decoded decode_file(pmedia_image_decoder *d, const std::string &path,
                           uint32_t format = PMEDIA_PIXEL_FORMAT_RGB24, uint32_t orientation = 1,
                           uint32_t tw = 0, uint32_t th = 0) {
    decoded r;
    pmedia_source *s = pmedia_file_source_create();
    uint64_t size = 0;
    if (pmedia_file_source_set_path(s, path.c_str()) && d->set_source(d, s) &&
        d->set_pixel_format(d, format) && d->set_orientation(d, orientation) &&
        (!tw || d->set_target_size(d, tw, th)) && d->get_buffer_size(d, &size)) {
        std::vector<uint8_t> buffer(size);
        r.ok = d->decode(d, buffer.data(), size, &r.width, &r.height);
        if (r.ok) {
            buffer.resize(static_cast<size_t>(r.width) * r.height *
                          pmedia_pixel_format_bytes_per_pixel(format));
            r.pixels = std::move(buffer);
        }
    }
    s->free(s);
    return r;
}

// Largest difference between two equally long byte vectors; 256 when the lengths differ.
inline int max_difference(const std::vector<uint8_t> &a, const std::vector<uint8_t> &b) {
    if (a.size() != b.size() || a.empty()) return 256;
    int m = 0;
    for (size_t i = 0; i < a.size(); ++i) m = std::max(m, std::abs(int(a[i]) - int(b[i])));
    return m;
}

// ARGB pixels as RGBA.
inline std::vector<uint8_t> argb_to_rgba(const std::vector<uint8_t> &argb) {
    std::vector<uint8_t> out(argb.size());
    for (size_t i = 0; i + 3 < argb.size(); i += 4) {
        out[i] = argb[i + 1];
        out[i + 1] = argb[i + 2];
        out[i + 2] = argb[i + 3];
        out[i + 3] = argb[i];
    }
    return out;
}

// The value of "key" in the first object of exiftool -n -j output for path, as text without
// quotes; empty when absent. Each file is read once per test program.
inline std::string exiftool_value(const std::string &path, const std::string &key) {
    static std::map<std::string, std::string> cache;
    auto found = cache.find(path);
    if (found == cache.end())
        found = cache
                    .emplace(path, pu_testing::run_command("exiftool -n -j " +
                                                           pu_testing::shell_quote(path) +
                                                           " 2>/dev/null"))
                    .first;
    const std::string &json = found->second;
    const std::string needle = "\"" + key + "\": ";
    const size_t at = json.find(needle);
    if (at == std::string::npos) return std::string();
    size_t start = at + needle.size();
    const bool quoted = json[start] == '"';
    if (quoted) ++start;
    size_t end = start;
    while (end < json.size() && (quoted ? json[end] != '"' : json[end] != ',' && json[end] != '\n'))
        ++end;
    return json.substr(start, end - start);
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
