// What parsing a Matroska, FLV or AVI file reads: one-hour files of tiny frames (as many
// clusters, index entries and tags as a film), made with ffmpeg when the benchmark starts.
// The kernel's counts for this thread (/proc/thread-self/io) give the bytes read and the read
// calls of one parse; the counters set them against the file size and the goal:
//   FLV       at most 64 KiB;
//   AVI       the hdrl list plus 64 KiB;
//   Matroska  64 bytes per cluster plus Info, Tracks and Tags plus 64 KiB;
//   MP4       twice the movie box plus 64 KiB, and one read call per 8 KiB plus one per
//             top-level box and pass (the cover search walks the top level again).
// The MP4 files are 2 GB: a ten-minute file with its movie box at the end and one with
// faststart, each grown by a hole in its media data (sparse), parsed with and without the
// cover search through a plain file source.
// within_goal is 1 when a parse read no more than its goal.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "bench/bench_io.h"
#include "media/container/pmedia_avi.h"
#include "media/container/pmedia_flv.h"
#include "media/container/pmedia_matroska.h"
#include "media/pmedia_mp4_info.h"
#include "testing/pu_test_support.h"

namespace {

constexpr uint64_t k_slack = 64 << 10;

// An EBML element header at data[at]; false when it does not fit.
bool ebml_header(const std::string &data, size_t at, uint32_t *id, uint64_t *size, size_t *body) {
    auto vint = [&](size_t p, bool keep_marker, uint64_t *v, size_t *len) {
        if (p >= data.size()) return false;
        const uint8_t first = static_cast<uint8_t>(data[p]);
        size_t n = 1;
        while (n <= 8 && !(first & (0x80 >> (n - 1)))) ++n;
        if (n > 8 || p + n > data.size()) return false;
        uint64_t x = keep_marker ? first : first & (0xff >> n);
        for (size_t i = 1; i < n; ++i) x = x << 8 | static_cast<uint8_t>(data[p + i]);
        *v = x;
        *len = n;
        return true;
    };
    uint64_t v = 0;
    size_t a = 0, b = 0;
    if (!vint(at, true, &v, &a) || !vint(at + a, false, size, &b)) return false;
    *id = static_cast<uint32_t>(v);
    *body = at + a + b;
    return true;
}

// The Matroska goal, from the Segment's children of the file.
uint64_t matroska_goal(const std::string &data, uint64_t *clusters) {
    uint32_t id = 0;
    uint64_t size = 0;
    size_t body = 0, at = 0;
    while (ebml_header(data, at, &id, &size, &body) && id != 0x18538067) at = body + size;
    uint64_t structure = 0;
    *clusters = 0;
    for (at = body; ebml_header(data, at, &id, &size, &body); at = body + size) {
        if (id == 0x1F43B675) ++*clusters;
        if (id == 0x1549A966 || id == 0x1654AE6B || id == 0x1254C367)
            structure += body - at + size;  // Info, Tracks, Tags
    }
    return 64 * *clusters + structure + k_slack;
}

// The AVI goal: the RIFF header, the hdrl list and the slack.
uint64_t avi_goal(const std::string &data) {
    if (data.size() < 24 || data.compare(12, 4, "LIST") != 0 || data.compare(20, 4, "hdrl") != 0)
        return 0;
    const auto u8 = [&](size_t i) { return static_cast<uint64_t>(static_cast<uint8_t>(data[i])); };
    const uint64_t hdrl = u8(16) | u8(17) << 8 | u8(18) << 16 | u8(19) << 24;
    return 12 + 8 + hdrl + k_slack;
}

struct media_file {
    std::string path;
    uint64_t size = 0;
    uint64_t goal = 0;
    uint64_t clusters = 0;
    uint64_t boxes = 0;  // MP4: top-level boxes
};

struct media_files {
    pu_testing::scratch_dir dir;
    media_file mkv, flv, avi;

    media_files() {
        const std::string tags =
            "-metadata title='An hour of tiny frames' -metadata artist='The benchmark' "
            "-metadata comment='Clusters and index entries as many as a film has' "
            "-metadata genre=Documentary ";
        mkv = make("hour.mkv", "-c:v mpeg4 -g 250 -cluster_time_limit 2500 " + tags);
        flv = make("hour.flv", "-c:v flv1 -g 250 " + tags);
        avi = make("hour.avi", "-c:v mpeg4 -g 250 " + tags);
        const std::string m = pu_testing::read_file(mkv.path);
        mkv.goal = matroska_goal(m, &mkv.clusters);
        flv.goal = k_slack;
        avi.goal = avi_goal(pu_testing::read_file(avi.path));
        if (mkv.clusters < 1000 || avi.goal == 0) std::abort();
    }

    media_file make(const std::string &name, const std::string &options) {
        media_file f;
        f.path = dir.file(name);
        int status = 0;
        pu_testing::run_command(
            "ffmpeg -nostdin -hide_banner -loglevel error -y -f lavfi -i "
            "color=c=gray:s=16x16:r=25:d=3600 " +
                options + f.path,
            &status);
        f.size = pu_testing::read_file(f.path).size();
        if (status != 0 || f.size == 0) std::abort();
        return f;
    }
};

media_files &media() {
    static media_files m;
    return m;
}

template <typename Parse>
void measure(benchmark::State &state, const media_file &f, Parse parse) {
    bench_io::io_meter meter;
    uint64_t bytes = 0, calls = 0, parses = 0;
    for (auto _ : state) {
        meter.start();
        const bool ok = parse(f.path);
        const bench_io::io_counts used = meter.stop();
        if (!ok) {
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
    if (f.clusters) state.counters["clusters"] = static_cast<double>(f.clusters);
}

void BM_ParseMatroska(benchmark::State &state) {
    measure(state, media().mkv, [](const std::string &path) {
        pmedia_matroska_info info;
        pmedia_matroska_info_init(&info);
        const bool ok = pmedia_matroska_info_parse_file(&info, path.c_str());
        const bool sound = ok && info.duration > 3500000 && info.title && info.artist && info.genre;
        pmedia_matroska_info_free(&info);
        return sound;
    });
}
BENCHMARK(BM_ParseMatroska);

void BM_ParseFlv(benchmark::State &state) {
    measure(state, media().flv, [](const std::string &path) {
        pmedia_flv_info info;
        pmedia_flv_info_init(&info);
        const bool ok = pmedia_flv_info_parse_file(&info, path.c_str());
        const bool sound = ok && info.duration > 3500000 && info.width == 16;
        pmedia_flv_info_free(&info);
        return sound;
    });
}
BENCHMARK(BM_ParseFlv);

void BM_ParseAvi(benchmark::State &state) {
    measure(state, media().avi, [](const std::string &path) {
        pmedia_avi_info info;
        pmedia_avi_info_init(&info);
        pmedia_source *s = pmedia_file_source_create();
        const bool ok =
            pmedia_file_source_set_path(s, path.c_str()) && pmedia_avi_info_parse_source(&info, s);
        s->free(s);
        pmedia_avi_info_free(&info);
        return ok;
    });
}
BENCHMARK(BM_ParseAvi);

// ---- MP4

uint32_t be32_at(const std::string &d, size_t i) {
    const auto b = [&](size_t k) { return static_cast<uint32_t>(static_cast<uint8_t>(d[k])); };
    return b(i) << 24 | b(i + 1) << 16 | b(i + 2) << 8 | b(i + 3);
}

// Rewrites the MP4 file at in to out grown to total bytes by a hole at the end of its media data
// (whose 32-bit size grows with it); fills the goal from the movie box and counts the top-level
// boxes. Chunk offsets stay right: they point before the hole.
media_file grow_mp4(const std::string &in, const std::string &out, uint64_t total) {
    const std::string d = pu_testing::read_file(in);
    media_file f;
    f.path = out;
    size_t mdat_end = 0, mdat_at = 0;
    uint64_t moov = 0;
    for (size_t at = 0; at + 8 <= d.size();) {
        const uint32_t size = be32_at(d, at);
        if (size < 8 || at + size > d.size()) std::abort();
        if (d.compare(at + 4, 4, "mdat") == 0 && !mdat_end) {
            mdat_at = at;
            mdat_end = at + size;
        }
        if (d.compare(at + 4, 4, "moov") == 0) moov += size;
        ++f.boxes;
        at += size;
    }
    const uint64_t hole = total - d.size();
    const uint64_t grown = be32_at(d, mdat_at) + hole;
    if (!mdat_end || !moov || grown > UINT32_MAX) std::abort();
    std::string head = d.substr(0, mdat_end);
    for (int i = 0; i < 4; ++i) head[mdat_at + i] = static_cast<char>(grown >> (24 - 8 * i));
    const int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const std::string tail = d.substr(mdat_end);
    const bool ok =
        fd >= 0 && write(fd, head.data(), head.size()) == ssize_t(head.size()) &&
        pwrite(fd, tail.data(), tail.size(), off_t(mdat_end + hole)) == ssize_t(tail.size()) &&
        ftruncate(fd, off_t(total)) == 0;
    if (fd >= 0) close(fd);
    if (!ok) std::abort();
    f.size = total;
    f.goal = 2 * moov + k_slack;
    return f;
}

struct mp4_files {
    pu_testing::scratch_dir dir;
    media_file end, fast, end_cover, fast_cover;

    mp4_files() {
        constexpr uint64_t k_total = 2000ull * 1000 * 1000;
        const std::string cover = dir.file("cover.jpg");
        const std::string source = dir.file("short.mp4"), covered = dir.file("covered.mp4");
        run("-f lavfi -i color=c=gray:s=16x16:r=25:d=600 -f lavfi -i "
            "sine=frequency=440:sample_rate=8000:duration=600 -c:v mpeg4 -g 250 -c:a aac -b:a 16k "
            "-metadata title='Ten minutes' -metadata artist='The benchmark' " +
            source);
        run("-f lavfi -i color=c=blue:s=160x120:d=1 -frames:v 1 " + cover);
        run("-i " + source + " -i " + cover +
            " -map 0 -map 1 -c copy -disposition:v:1 attached_pic " + covered);
        const std::string faststart = dir.file("faststart.mp4");
        const std::string faststart_covered = dir.file("faststart_covered.mp4");
        run("-i " + source + " -map 0 -c copy -movflags +faststart " + faststart);
        run("-i " + covered + " -map 0 -c copy -movflags +faststart " + faststart_covered);
        end = grow_mp4(source, dir.file("end.mp4"), k_total);
        fast = grow_mp4(faststart, dir.file("fast.mp4"), k_total);
        end_cover = grow_mp4(covered, dir.file("end_cover.mp4"), k_total);
        fast_cover = grow_mp4(faststart_covered, dir.file("fast_cover.mp4"), k_total);
    }

    void run(const std::string &options) {
        int status = 0;
        pu_testing::run_command("ffmpeg -nostdin -hide_banner -loglevel error -y " + options,
                                &status);
        if (status != 0) std::abort();
    }
};

mp4_files &mp4() {
    static mp4_files m;
    return m;
}

// A parse through a plain file source, as the parser gets it; the cover when asked for.
void measure_mp4(benchmark::State &state, const media_file &f, bool cover) {
    measure(state, f, [cover](const std::string &path) {
        pmedia_mp4_info info;
        pmedia_mp4_info_init(&info);
        pmedia_source *s = pmedia_file_source_create();
        const bool ok = pmedia_file_source_set_path(s, path.c_str()) &&
                        pmedia_mp4_info_parse_source(&info, s, false, cover);
        const bool sound = ok && info.duration >= 599000 && info.title && info.has_audio &&
                           (info.cover != nullptr) == cover;
        s->free(s);
        pmedia_mp4_info_free(&info);
        return sound;
    });
    const double bytes = state.counters["bytes_read"];
    const double calls_goal = bytes / 8192 + 1 + static_cast<double>(f.boxes) * (cover ? 2 : 1);
    state.counters["read_calls_goal"] = calls_goal;
    state.counters["within_goal"] =
        bytes <= static_cast<double>(f.goal) && state.counters["read_calls"] <= calls_goal ? 1 : 0;
}

void BM_ParseMp4MoovAtEnd(benchmark::State &state) {
    measure_mp4(state, mp4().end, false);
}
BENCHMARK(BM_ParseMp4MoovAtEnd);

void BM_ParseMp4Faststart(benchmark::State &state) {
    measure_mp4(state, mp4().fast, false);
}
BENCHMARK(BM_ParseMp4Faststart);

void BM_ParseMp4MoovAtEndWithCover(benchmark::State &state) {
    measure_mp4(state, mp4().end_cover, true);
}
BENCHMARK(BM_ParseMp4MoovAtEndWithCover);

void BM_ParseMp4FaststartWithCover(benchmark::State &state) {
    measure_mp4(state, mp4().fast_cover, true);
}
BENCHMARK(BM_ParseMp4FaststartWithCover);

}  // namespace
