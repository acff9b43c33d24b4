// Populating against parsing: one file of each format that the format populators take (made
// by the populator tests' fixture generators, metadata/tests/fixtures/, when the benchmark
// starts), parsed by the server's parser registry alone, and parsed and then populated as a
// new object by the server's populator chain (creator table order). The kernel's counts for
// this thread (/proc/thread-self/io) give the bytes read:
//   bytes_read           per parse, or per parse and populate;
//   populate_bytes_read  of the populate step alone; the goal is 0 (the populators read
//                        only what the parse found) and within_goal is 1 when it is met
//                        (below one byte per run).
// The populate step's own time is the populate_ns counter; the time per iteration of the two
// benchmarks of a file sets parse and populate side by side.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "bench/bench_io.h"
#include "media/pmedia_parser.h"
#include "metadata/pmetadata_didl.h"
#include "server/app/dms_populators.h"
#include "server/app/dms_registries.h"
#include "testing/pu_test_support.h"
#include "util/pu_log.h"

namespace {

struct media_file {
    const char *name;  // the benchmark's name
    const char *path;  // below the generators' output folders
    const char *mime;
};

const media_file kFiles[] = {
    {"LPCM", "formats/tone.lpcm", "audio/L16;rate=44100;channels=2"},
    {"JPEG_Exif", "formats/exif.jpg", "image/jpeg"},
    {"JPS", "formats/stereo.jps", "image/x-jps"},
    {"MPEG_PS", "populate/vcd.mpg", "video/mpeg"},
    {"MPEG_TS", "populate/ts.ts", "video/mpeg"},
    {"MPEG_TTS", "populate/tts.m2ts", "video/vnd.dlna.mpeg-tts"},
    {"MPEG_ES", "populate/es.m1v", "video/mpv"},
    {"MP3", "formats/mpeg1.mp3", "audio/mpeg"},
    {"AIFF", "formats/id3_good.aiff", "audio/aiff"},
    {"Matroska", "formats/film.mkv", "video/x-matroska"},
    {"WebM", "formats/clip.webm", "video/webm"},
    {"FLV", "formats/clip.flv", "video/x-flv"},
    {"PNG", "formats/text.png", "image/png"},
    {"WMA", "populate/wmav2_64k.wma", "audio/x-ms-wma"},
    {"WMV", "populate/wmv2.wmv", "video/x-ms-wmv"},
    {"WAV", "formats/info.wav", "audio/wav"},
    {"AVI", "formats/clip.avi", "video/avi"},
    {"GIF", "formats/pic.gif", "image/gif"},
    {"MP4_AVC", "populate/bl30_vga.mp4", "video/mp4"},
    {"MP4_AAC", "populate/aac_128k.m4a", "audio/mp4"},
    {"BMP", "formats/pic.bmp", "image/bmp"},
    {"TIFF", "formats/text.tif", "image/tiff"},
    {"Ogg", "formats/tags.ogg", "audio/ogg"},
    {"FLAC", "formats/tags.flac", "audio/x-flac"},
    {"ADTS", "formats/tone.aac", "audio/vnd.dlna.adts"},
    {"AC3", "formats/tone.ac3", "audio/vnd.dolby.dd-raw"},
};

// The generated files, the server's parser registry and its populator chain, made once.
struct setup {
    pu_testing::scratch_dir dir;
    dms_parser_factories parsers{};
    dms_populators populators{};

    setup() {
        pu_log_set_level(PU_LOG_LEVEL_NONE);
        const std::string here = PU_BENCH_SOURCE_DIR "/";
        const std::string fixtures =
            here.substr(0, here.rfind('/')) + "/../metadata/tests/fixtures/";
        for (const char *run :
             {"make_format_fixtures.sh formats", "make_populate_fixtures.sh populate"}) {
            const std::string command = run;
            const size_t space = command.find(' ');
            int status = -1;
            const std::string log = pu_testing::run_command(
                "bash " + pu_testing::shell_quote(fixtures + command.substr(0, space)) + " " +
                    pu_testing::shell_quote(dir.file(command.substr(space + 1))) + " 2>&1",
                &status);
            if (status != 0) {
                fprintf(stderr, "fixture generator failed: %s\n", log.c_str());
                std::abort();
            }
        }
        dms_populators_config config = {};
        config.base_path = "/media/";
        if (!dms_parser_factories_init(&parsers) || !dms_populators_init(&populators) ||
            !dms_populators_setup(&populators, &config) ||
            !dms_populators_set_restricted(&populators, 0)) {
            std::abort();
        }
    }
};

setup &the_setup() {
    static setup s;
    return s;
}

uint64_t now_ns() {
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                     std::chrono::steady_clock::now().time_since_epoch())
                                     .count());
}

void run(benchmark::State &state, const media_file &f, bool populate) {
    setup &s = the_setup();
    const std::string path = s.dir.file(f.path);
    bench_io::io_meter meter;
    uint64_t bytes = 0, populate_bytes = 0, populate_ns = 0, runs = 0;
    for (auto _ : state) {
        meter.start();
        pmedia_metadata *m = nullptr;
        if (!pmedia_parse_file(s.parsers.list, path.c_str(), f.mime, &m)) {
            state.SkipWithError("parse failed");
            return;
        }
        const bench_io::io_counts parsed = meter.stop();
        bytes += parsed.rchar;
        if (populate) {
            const uint64_t start = now_ns();
            meter.start();
            xmlDoc *doc = pmetadata_didl_create_item("FS-1", "FS-0", nullptr, m->mime_type);
            if (doc == nullptr) {
                m->free(m);
                state.SkipWithError("no document");
                return;
            }
            pmetadata_populator_manager_populate_new(&s.populators.manager, m, doc);
            xmlFreeDoc(doc);
            const bench_io::io_counts populated = meter.stop();
            populate_ns += now_ns() - start;
            populate_bytes += populated.rchar;
            bytes += populated.rchar;
        }
        m->free(m);
        ++runs;
    }
    if (runs == 0) return;
    const auto per_run = [runs](uint64_t v) {
        return static_cast<double>(v) / static_cast<double>(runs);
    };
    state.counters["bytes_read"] = per_run(bytes);
    if (populate) {
        state.counters["populate_bytes_read"] = per_run(populate_bytes);
        state.counters["populate_ns"] = per_run(populate_ns);
        // The counts file gains a digit now and then, which the meter's correction misses by
        // a byte; a read of the file would cost bytes on every run.
        state.counters["within_goal"] = per_run(populate_bytes) < 1 ? 1 : 0;
    }
}

const bool registered = [] {
    for (const media_file &f : kFiles) {
        benchmark::RegisterBenchmark((std::string("BM_Parse/") + f.name).c_str(),
                                     [&f](benchmark::State &state) { run(state, f, false); });
        benchmark::RegisterBenchmark((std::string("BM_ParsePopulate/") + f.name).c_str(),
                                     [&f](benchmark::State &state) { run(state, f, true); });
    }
    return true;
}();

}  // namespace
