// What parsing a Windows Media file reads: a 2 GB WMV whose Data Object is a hole in a sparse
// file, with a Simple Index Object at its end, and a WMA whose header carries a 1 MiB
// WM/Picture in a Metadata Library. Both are built from ffmpeg's files when the benchmark
// starts. The kernel's counts for this thread (/proc/thread-self/io) give the bytes read and
// the read calls of one parse (header walk and picture pass); the counters set them against the
// file size and the goal: the header bytes, twice when a picture is found, plus 64 KiB.
// within_goal is 1 when a parse read no more than its goal.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "bench/bench_io.h"
#include "media/pmedia_wm_info.h"
#include "testing/pu_test_support.h"

namespace {

constexpr uint64_t k_slack = 64 << 10;

std::string le(uint64_t v, int bytes) {
    std::string s;
    for (int i = 0; i < bytes; ++i) s.push_back(static_cast<char>(v >> (8 * i)));
    return s;
}

std::string guid(const pmedia_wm_guid &g) {
    return std::string(reinterpret_cast<const char *>(g.bytes), 16);
}

std::string object(const pmedia_wm_guid &g, const std::string &payload) {
    return guid(g) + le(24 + payload.size(), 8) + payload;
}

uint64_t u64_at(const std::string &s, size_t at) {
    uint64_t v = 0;
    for (int i = 7; i >= 0; --i) v = v << 8 | static_cast<uint8_t>(s[at + i]);
    return v;
}

std::string utf16(const std::string &ascii) {
    std::string s;
    for (char c : ascii) s += std::string(1, c) + '\0';
    return s + std::string(2, '\0');
}

struct media_file {
    std::string path;
    uint64_t size = 0;
    uint64_t goal = 0;
};

struct media_files {
    pu_testing::scratch_dir dir;
    media_file wmv, picture;

    media_files() {
        const std::string small_wmv = dir.file("small.wmv"), small_wma = dir.file("small.wma");
        const std::string jpeg = dir.file("big.jpg");
        run("ffmpeg -nostdin -hide_banner -loglevel error -y -f lavfi -i "
            "testsrc=size=320x240:rate=25:duration=2 -f lavfi -i sine=duration=2 -c:v wmv2 "
            "-c:a wmav2 -metadata title=Big " +
            small_wmv);
        run("ffmpeg -nostdin -hide_banner -loglevel error -y -f lavfi -i sine=duration=2 -c:a "
            "wmav2 -metadata title=Cover " +
            small_wma);
        run("convert -size 640x600 xc: +noise Random -quality 100 " + jpeg);
        make_wmv(pu_testing::read_file(small_wmv));
        make_picture(pu_testing::read_file(small_wma), pu_testing::read_file(jpeg));
    }

    static void run(const std::string &command) {
        int status = 0;
        pu_testing::run_command(command, &status);
        if (status != 0) std::abort();
    }

    // The header of the small file, a Data Object of 2 GB left as a hole, a Simple Index.
    void make_wmv(const std::string &small) {
        const uint64_t header = u64_at(small, 16);
        constexpr uint64_t data_size = uint64_t{2} << 30;
        const std::string data_head = guid(asf_object_guids[1]) + le(data_size, 8) +
                                      std::string(16, '\0') + le(0, 8) + le(0x101, 2);
        const std::string index = object(
            asf_object_guids[2], std::string(16, '\0') + le(10000000, 8) + le(0, 4) + le(0, 4));
        wmv.path = dir.file("big.wmv");
        if (!pu_testing::write_file(wmv.path, small.substr(0, header) + data_head)) std::abort();
        const int fd = open(wmv.path.c_str(), O_WRONLY);
        if (fd < 0 ||
            pwrite(fd, index.data(), index.size(), static_cast<off_t>(header + data_size)) !=
                static_cast<ssize_t>(index.size()))
            std::abort();
        close(fd);
        wmv.size = header + data_size + index.size();
        wmv.goal = header + k_slack;
    }

    // The small file's header gains a Header Extension with a Metadata Library holding the
    // picture as WM/Picture.
    void make_picture(const std::string &small, const std::string &jpeg) {
        const uint64_t header = u64_at(small, 16);
        const std::string value =
            std::string(1, '\3') + le(jpeg.size(), 4) + utf16("image/jpeg") + utf16("Cover") + jpeg;
        const std::string name = utf16("WM/Picture");
        const std::string library =
            object(asf_object_guids[29], le(1, 2) + le(0, 2) + le(0, 2) + le(name.size(), 2) +
                                             le(1, 2) + le(value.size(), 4) + name + value);
        const std::string extension =
            object(asf_object_guids[8],
                   guid(asf_object_guids[48]) + le(6, 2) + le(library.size(), 4) + library);
        const uint32_t count = static_cast<uint8_t>(small[24]) | static_cast<uint8_t>(small[25])
                                                                     << 8;
        const std::string children = small.substr(30, header - 30) + extension;
        const std::string new_header =
            object(asf_object_guids[0], le(count + 1, 4) + small.substr(28, 2) + children);
        picture.path = dir.file("picture.wma");
        if (!pu_testing::write_file(picture.path, new_header + small.substr(header))) std::abort();
        picture.size = new_header.size() + small.size() - header;
        picture.goal = 2 * new_header.size() + k_slack;
    }
};

media_files &media() {
    static media_files m;
    return m;
}

void measure(benchmark::State &state, const media_file &f, bool want_picture) {
    bench_io::io_meter meter;
    uint64_t bytes = 0, calls = 0, parses = 0;
    for (auto _ : state) {
        pmedia_wm_info info;
        pmedia_wm_info_init(&info);
        meter.start();
        const bool ok = pmedia_wm_info_parse_file(&info, f.path.c_str());
        const bench_io::io_counts used = meter.stop();
        const bool sound = ok && (info.picture != nullptr) == want_picture &&
                           (want_picture || info.has_simple_index);
        pmedia_wm_info_free(&info);
        if (!sound) {
            state.SkipWithError("parse failed");
            return;
        }
        bytes += used.rchar;
        calls += used.syscr;
        ++parses;
    }
    if (parses == 0) return;
    const double per_parse = static_cast<double>(bytes) / static_cast<double>(parses);
    state.counters["bytes_read"] = per_parse;
    state.counters["read_calls"] = static_cast<double>(calls) / static_cast<double>(parses);
    state.counters["file_size"] = static_cast<double>(f.size);
    state.counters["goal_bytes"] = static_cast<double>(f.goal);
    state.counters["share_of_file"] = per_parse / static_cast<double>(f.size);
    state.counters["within_goal"] = per_parse <= static_cast<double>(f.goal) ? 1 : 0;
}

void BM_ParseSparseWmvWithIndex(benchmark::State &state) {
    measure(state, media().wmv, false);
}
BENCHMARK(BM_ParseSparseWmvWithIndex);

void BM_ParseWmaWithPicture(benchmark::State &state) {
    measure(state, media().picture, true);
}
BENCHMARK(BM_ParseWmaWithPicture);

}  // namespace
