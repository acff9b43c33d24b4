// What parsing an MP3 file reads: 500 MB sparse files (an ID3v2 tag with a 100 KiB picture,
// 200 real frames of 128 kbit/s, a hole, an ID3v1 tag), with and without a Xing header, in the
// default mode and with PEMRA_ENABLE_OLD_MP3_PARSER (which walks every frame to the end).
// The kernel's counts for this thread (/proc/thread-self/io) give the bytes read and the read
// calls of one parse (frames, tag and picture); the counters set them against the file size
// and the goal of the default mode, twice the ID3v2 tag plus 64 KiB. within_goal is 1 when a
// parse read no more than that.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

#include "media/pmedia_mp3.h"

namespace {

constexpr uint64_t k_file_size = 500ull << 20;
constexpr uint64_t k_slack = 64 << 10;
constexpr uint32_t k_picture = 100 << 10;
constexpr int k_frames = 200;

struct io_counts {
    uint64_t rchar = 0;
    uint64_t syscr = 0;
};

io_counts read_io() {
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

std::string be32(uint32_t v) {
    return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
            static_cast<char>(v)};
}

std::string syncsafe(uint32_t v) {
    return {static_cast<char>((v >> 21) & 0x7F), static_cast<char>((v >> 14) & 0x7F),
            static_cast<char>((v >> 7) & 0x7F), static_cast<char>(v & 0x7F)};
}

std::string frame23(const std::string &id, const std::string &body) {
    return id + be32(static_cast<uint32_t>(body.size())) + std::string(2, '\0') + body;
}

// The ID3v2.3 tag: a title and a picture of k_picture bytes.
std::string id3v2_tag() {
    std::string picture(k_picture, '\0');
    for (uint32_t i = 0; i < k_picture; ++i) picture[i] = static_cast<char>(i * 131 + 7);
    const std::string frames =
        frame23("TIT2", std::string(1, '\0') + "A benchmark title") +
        frame23("APIC", std::string(1, '\0') + "image/png" + std::string(1, '\0') + "\x03" +
                            std::string(1, '\0') + picture);
    return std::string("ID3\x03\x00\x00", 6) + syncsafe(static_cast<uint32_t>(frames.size())) +
           frames;
}

// MPEG-1 Layer III frames of 128 kbit/s at 44.1 kHz, padded to the exact average; the first
// carries a Xing header with frame and byte counts when asked.
std::string frames(bool xing) {
    std::string out;
    const double exact = 144.0 * 128000 / 44100;
    for (int i = 0; i < k_frames; ++i) {
        const int base = static_cast<int>(exact);
        const int padding = static_cast<int>((i + 1) * exact) - static_cast<int>(i * exact) - base;
        std::string f("\xFF\xFB\x90\x64", 4);
        f[2] = static_cast<char>(0x90 | padding << 1);
        if (i == 0 && xing) {
            f += std::string(32, '\0') + "Xing" + be32(3) + be32(38000) + be32(15880000);
        }
        f.resize(static_cast<size_t>(base + padding), '\0');
        out += f;
    }
    return out;
}

std::string make_file(bool xing) {
    const std::string path =
        (std::filesystem::temp_directory_path() /
         ("bench_media_mp3_" + std::to_string(getpid()) + (xing ? "_xing.mp3" : "_cbr.mp3")))
            .string();
    const std::string tag = id3v2_tag();
    {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out << tag << frames(xing);
        out.seekp(static_cast<std::streamoff>(k_file_size - 128));
        std::string v1 = "TAG" + std::string("Tail title");
        v1.resize(128, '\0');
        v1[127] = static_cast<char>(17);
        out << v1;
    }
    return path;
}

void parse(benchmark::State &state, bool xing, bool old_mode) {
    const std::string path = make_file(xing);
    const uint64_t tag_size = id3v2_tag().size();
    if (old_mode) {
        setenv("PEMRA_ENABLE_OLD_MP3_PARSER", "1", 1);
    } else {
        unsetenv("PEMRA_ENABLE_OLD_MP3_PARSER");
    }
    uint64_t bytes = 0, calls = 0, runs = 0;
    bool ok = true;
    for (auto _ : state) {
        pmedia_mp3_info info;
        pmedia_mp3_info_init(&info);
        const io_counts before = read_io();
        ok = pmedia_mp3_info_parse_file(&info, path.c_str()) && ok;
        const io_counts after = read_io();
        benchmark::DoNotOptimize(info.frames);
        pmedia_mp3_info_free(&info);
        bytes += after.rchar - before.rchar;
        calls += after.syscr - before.syscr;
        ++runs;
    }
    unsetenv("PEMRA_ENABLE_OLD_MP3_PARSER");
    std::filesystem::remove(path);
    if (!ok) state.SkipWithError("the parse failed");
    const double per_run = runs ? static_cast<double>(bytes) / runs : 0;
    const double goal = static_cast<double>(2 * tag_size + k_slack);
    state.counters["bytes_read"] = per_run;
    state.counters["read_calls"] = runs ? static_cast<double>(calls) / runs : 0;
    state.counters["file_size"] = static_cast<double>(k_file_size);
    state.counters["read_per_size"] = per_run / k_file_size;
    state.counters["goal"] = goal;
    state.counters["within_goal"] = per_run <= goal ? 1 : 0;
}

void BM_Mp3DefaultWithoutXing(benchmark::State &state) {
    parse(state, false, false);
}
void BM_Mp3DefaultWithXing(benchmark::State &state) {
    parse(state, true, false);
}
void BM_Mp3OldModeWithoutXing(benchmark::State &state) {
    parse(state, false, true);
}
void BM_Mp3OldModeWithXing(benchmark::State &state) {
    parse(state, true, true);
}

}  // namespace

BENCHMARK(BM_Mp3DefaultWithoutXing)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Mp3DefaultWithXing)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Mp3OldModeWithoutXing)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_Mp3OldModeWithXing)->Unit(benchmark::kMillisecond);
