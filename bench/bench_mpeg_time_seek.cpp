// What an MPEG time seek costs on a 256 MiB recording: transport streams of 188-byte packets
// (PCR search), stamped 192-byte packets (arrival-stamp search) and an MPEG-2 program stream
// (PTS search). Each iteration seeks to start times spread over the whole recording, 30 s long,
// and the counters give the bytes read and the seeks made per time seek, and the bytes read as
// a share of the file (the goal is at most 0.5 % and 64 seeks). Transport streams are read
// through a source table that counts every read and seek; for the program stream the kernel's
// read count (/proc/thread-self/io) is the judge and the read calls stand in for the seeks.
//
// The recordings are made when the benchmark starts (ffmpeg encodes 20 s and copies it in a
// loop) in a scratch directory that is removed at the end.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "bench/bench_io.h"
#include "testing/pu_test_support.h"
#include "transport/pmsd_mpeg_file_transporter_ps.h"
#include "transport/pmsd_mpeg_file_transporter_ts.h"
#include "util/pu_file.h"

namespace {

constexpr uint64_t k_size = 256ull << 20;

struct recording {
    std::string path;
    uint64_t size = 0;
    uint32_t duration_ms = 0;
    uint32_t bitrate = 0;
};

// The recordings, made once.
struct recordings {
    pu_testing::scratch_dir dir;
    recording ts, m2ts, ps;

    recordings() {
        ts = make("ts", "-muxrate 8000000 -f mpegts");
        m2ts = make("m2ts", "-muxrate 8000000 -mpegts_m2ts_mode 1 -f mpegts");
        ps = make("vob", "-f vob");
    }

    recording make(const std::string &ext, const std::string &format) {
        const std::string clip = dir.file("clip." + ext), path = dir.file("big." + ext);
        const std::string ff = "ffmpeg -nostdin -hide_banner -loglevel error -y ";
        int status = 0;
        pu_testing::run_command(
            ff +
                "-f lavfi -i testsrc=size=352x288:rate=25 -f lavfi -i "
                "sine=frequency=440:sample_rate=48000 -t 20 -c:v mpeg2video -g 12 -bf 0 -b:v 6M "
                "-maxrate 6M -bufsize 2M -c:a mp2 -b:a 192k " +
                format + " " + clip,
            &status);
        if (status != 0) std::abort();
        pu_file_status st{};
        if (!pu_file_get_status(clip.c_str(), &st) || st.size == 0) std::abort();
        const uint64_t loops = k_size / st.size;
        pu_testing::run_command(ff + "-stream_loop " + std::to_string(loops) + " -i " + clip +
                                    " -c copy " + format + " " + path,
                                &status);
        if (status != 0 || truncate(path.c_str(), static_cast<off_t>(k_size)) != 0) std::abort();
        unlink(clip.c_str());
        const std::string seconds = pu_testing::run_command(
            "ffprobe -v error -show_entries format=duration -of csv=p=0 " + path);
        recording r;
        r.path = path;
        r.size = k_size;
        r.duration_ms = static_cast<uint32_t>(std::strtod(seconds.c_str(), nullptr) * 1000);
        if (r.duration_ms == 0) std::abort();
        r.bitrate = static_cast<uint32_t>(k_size * 1000 / r.duration_ms);
        return r;
    }
};

recordings &media() {
    static recordings r;
    return r;
}

// A file source whose reads and seeks are counted.
struct counting_source {
    pmsd_mpeg_file_transporter_ts_source table;
    pmsd_mpeg_file_transporter_ts_source *file;
    uint64_t bytes = 0;
    uint64_t seeks = 0;
};

counting_source *of(pmsd_mpeg_file_transporter_ts_source *s) {
    return reinterpret_cast<counting_source *>(s);
}

counting_source make_counting_source() {
    counting_source c;
    c.file = pmsd_mpeg_file_transporter_ts_file_source_create();
    if (c.file == nullptr) std::abort();
    c.table = *c.file;
    c.table.free = [](pmsd_mpeg_file_transporter_ts_source *s) { of(s)->file->free(of(s)->file); };
    c.table.get_status = [](pmsd_mpeg_file_transporter_ts_source *s, const char *path,
                            pu_file_status *st) {
        return of(s)->file->get_status(of(s)->file, path, st);
    };
    c.table.open = [](pmsd_mpeg_file_transporter_ts_source *s, const char *path) {
        return of(s)->file->open(of(s)->file, path);
    };
    c.table.close = [](pmsd_mpeg_file_transporter_ts_source *s) {
        return of(s)->file->close(of(s)->file);
    };
    c.table.tell = [](pmsd_mpeg_file_transporter_ts_source *s, uint64_t *pos) {
        return of(s)->file->tell(of(s)->file, pos);
    };
    c.table.read = [](pmsd_mpeg_file_transporter_ts_source *s, void *buffer, uint32_t count,
                      uint32_t *read) {
        const pu_bool ok = of(s)->file->read(of(s)->file, buffer, count, read);
        if (ok) of(s)->bytes += *read;
        return ok;
    };
    c.table.seek = [](pmsd_mpeg_file_transporter_ts_source *s, uint64_t pos, uint64_t *reached) {
        ++of(s)->seeks;
        return of(s)->file->seek(of(s)->file, pos, reached);
    };
    return c;
}

constexpr int k_seeks_per_iteration = 9;  // start times at 10 % to 90 % of the recording

void report(benchmark::State &state, const recording &r, uint64_t bytes, uint64_t seeks,
            uint64_t count) {
    state.counters["bytes_per_seek"] = static_cast<double>(bytes) / count;
    state.counters["seeks_per_seek"] = static_cast<double>(seeks) / count;
    state.counters["percent_of_file"] = 100.0 * static_cast<double>(bytes) / count / r.size;
}

void ts_seek(benchmark::State &state, const recording &r, pmsd_mpeg_stream_type type) {
    counting_source c = make_counting_source();
    uint64_t count = 0;
    for (auto _ : state) {
        for (int i = 1; i <= k_seeks_per_iteration; ++i) {
            const uint32_t start = static_cast<uint32_t>(uint64_t{r.duration_ms} * i / 10);
            pmsd_time_range time{start, std::min(start + 30000, r.duration_ms), r.duration_ms};
            pu_http_range range{0, r.size, r.size};
            if (!pmsd_mpeg_file_transporter_ts_time_seek(type, &range, &time, r.bitrate,
                                                         r.path.c_str(), &c.table))
                std::abort();
            benchmark::DoNotOptimize(range);
            ++count;
        }
    }
    report(state, r, c.bytes, c.seeks, count);
    c.table.free(&c.table);
}

void BM_TransportStream188(benchmark::State &state) {
    ts_seek(state, media().ts, pmsd_mpeg_stream_type_ts_188);
}
void BM_TransportStreamStamped192(benchmark::State &state) {
    ts_seek(state, media().m2ts, pmsd_mpeg_stream_type_ts_192_stamped);
}

void BM_ProgramStream(benchmark::State &state) {
    const recording &r = media().ps;
    int fd = -1;
    if (!pu_file_open_read(&fd, r.path.c_str())) std::abort();
    uint64_t count = 0, bytes = 0, calls = 0;
    bench_io::io_meter meter;
    for (auto _ : state) {
        for (int i = 1; i <= k_seeks_per_iteration; ++i) {
            const uint32_t start = static_cast<uint32_t>(uint64_t{r.duration_ms} * i / 10);
            pmsd_time_range time{start, std::min(start + 30000, r.duration_ms), r.duration_ms};
            pu_http_range range{0, r.size, r.size};
            meter.start();
            if (!pmsd_mpeg_file_transporter_ps_time_seek(&range, &time, r.bitrate, fd, r.size))
                std::abort();
            const bench_io::io_counts used = meter.stop();
            benchmark::DoNotOptimize(range);
            bytes += used.rchar;
            calls += used.syscr;
            ++count;
        }
    }
    report(state, r, bytes, calls, count);
    state.counters.erase("seeks_per_seek");
    state.counters["reads_per_seek"] = static_cast<double>(calls) / count;
    pu_file_close(fd);
}

BENCHMARK(BM_TransportStream188)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TransportStreamStamped192)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ProgramStream)->Unit(benchmark::kMillisecond);

}  // namespace
