// What the MPEG parse reads: one parse of 1 GB and 4 GB transport streams of 188-byte and
// stamped 192-byte packets at 10 Mbit/s, and of a 1 GB program stream. The counters give the
// bytes read and the read calls of the parse (rchar and syscr of /proc/thread-self/io), the
// bytes as a share of the file, the budget of the scan ((N + 200 000) packets, N the packets of the
// pre-recording duration at the stream's bitrate, plus what the detection reads) and the
// duration's error against ffprobe's in percent. Goals: within the budget and flat from 1 GB
// to 4 GB (at most 10 % and 2.5 % of the file), the program stream at most 4 MB, the error at
// most 1 %.
//
// Each file is made when its benchmark starts (ffmpeg encodes 20 s at a muxed 10 Mbit/s and
// copies it in a loop) in a scratch directory, one at a time, and removed afterwards.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <string>

#include "bench/bench_io.h"
#include "media/mpeg/pmedia_mpeg_info.h"
#include "media/mpeg/pmedia_mpeg_ts_private.h"
#include "media/pmedia_source.h"
#include "testing/pu_test_support.h"
#include "util/pu_file.h"

namespace {

// A looped recording of about size bytes; the clip's format options decide the container.
std::string make_recording(const pu_testing::scratch_dir &dir, const std::string &ext,
                           const std::string &format, uint64_t size) {
    const std::string clip = dir.file("clip." + ext), path = dir.file("big." + ext);
    const std::string ff = "ffmpeg -nostdin -hide_banner -loglevel error -y ";
    int status = 0;
    pu_testing::run_command(ff +
                                "-f lavfi -i testsrc=size=720x576:rate=25 -f lavfi -i "
                                "sine=frequency=440:sample_rate=48000 -t 20 -c:v mpeg2video "
                                "-b:v 8M -maxrate 8M -bufsize 2M -c:a mp2 -b:a 192k " +
                                format + " " + clip,
                            &status);
    pu_file_status st{};
    if (status != 0 || !pu_file_get_status(clip.c_str(), &st) || st.size == 0) std::abort();
    pu_testing::run_command(ff + "-stream_loop " + std::to_string(size / st.size) + " -i " + clip +
                                " -c copy " + format + " " + path,
                            &status);
    unlink(clip.c_str());
    if (status != 0) std::abort();
    return path;
}

void parse_recording(benchmark::State &state, const std::string &ext, const std::string &format) {
    const uint64_t size = static_cast<uint64_t>(state.range(0)) << 30;
    pu_testing::scratch_dir dir;
    const std::string path = make_recording(dir, ext, format, size);
    pu_file_status st{};
    pu_file_get_status(path.c_str(), &st);
    const double want_ms =
        std::strtod(pu_testing::run_command("ffprobe -v error -show_entries format=duration "
                                            "-of csv=p=0 " +
                                            path)
                        .c_str(),
                    nullptr) *
        1000.0;
    bench_io::io_meter meter;
    bench_io::io_counts used{};
    uint32_t duration = 0;
    uint64_t limit = 0, packet_size = 188;
    for (auto _ : state) {
        pmedia_source *source = pmedia_file_source_create();
        pmedia_mpeg_info *info = pmedia_mpeg_info_create();
        if (!source || !info || !pmedia_file_source_set_path(source, path.c_str())) std::abort();
        meter.start();
        if (!pmedia_mpeg_info_parse(info, source, 0, 0)) std::abort();
        used = meter.stop();
        if (info->ts_info) {
            duration = info->ts_info->duration_ms;
            limit = pmedia_mpeg_ts_packet_limit(info->ts_info);
            packet_size = info->ts_info->packet_size;
        } else {
            duration = info->duration_ms;
        }
        pmedia_mpeg_info_free(info);
        source->free(source);
    }
    state.counters["bytes_read"] = static_cast<double>(used.rchar);
    state.counters["read_calls"] = static_cast<double>(used.syscr);
    state.counters["share_of_file_pct"] = 100.0 * static_cast<double>(used.rchar) / st.size;
    if (limit)
        state.counters["budget_bytes"] =
            static_cast<double>((limit + 200000) * packet_size) + PMEDIA_MPEG_DETECT_WINDOW;
    state.counters["duration_error_pct"] =
        want_ms > 0 ? 100.0 * std::fabs(duration - want_ms) / want_ms : 100.0;
}

void BM_ScanTs(benchmark::State &state) {
    parse_recording(state, "ts", "-muxrate 10M -f mpegts");
}

void BM_ScanM2ts(benchmark::State &state) {
    parse_recording(state, "m2ts", "-muxrate 10M -mpegts_m2ts_mode 1 -f mpegts");
}

void BM_ScanPs(benchmark::State &state) {
    parse_recording(state, "vob", "-f vob");
}

BENCHMARK(BM_ScanTs)->Arg(1)->Arg(4)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ScanM2ts)->Arg(1)->Arg(4)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ScanPs)->Arg(1)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
