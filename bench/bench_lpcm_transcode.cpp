// Serving a 10-minute FLAC file and a 10-minute Ogg Vorbis file as audio/L16 through the
// HttpMediaTransport service and the LPCM transporter over loopback to curl, which discards
// the body, against ffmpeg decoding the same file to s16be in the same run. Counters:
// rtf and ffmpeg_rtf, the audio's duration over the wall time of each; cpu_ratio, the
// process's own CPU time while serving (the transport, the decoder and the pump threads)
// over ffmpeg's CPU time. The goals are rtf of at least 30 and cpu_ratio of at most 3.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <chrono>
#include <string>
#include <vector>

#include "media/pmedia_registry.h"
#include "transport/pmsd_lpcm_transporter.h"
#include "transport/tests/mt_http_device.h"

namespace {

// Both sine sources, rtf and the byte count derive from this, and the item's duration="0:10:00"
// below has to agree with it. At 176400 bytes a second, one pass is 105,840,000 bytes of PCM.
constexpr int kSeconds = 600;

// User plus system time in seconds. RUSAGE_SELF sums all threads of this process, while
// RUSAGE_CHILDREN counts only children that have ended and been waited for, so a difference must
// be taken after the command has finished.
double cpu_seconds(int who) {
    rusage usage{};
    getrusage(who, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// Steady clock, so only differences between two calls mean anything and setting the system time
// does not disturb them.
double now_seconds() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// The media library's audio codecs, owned.
struct codecs {
    codecs() {
        list = pmedia_audio_codec_factory_list_create();
        const pmedia_audio_codec_factory_creator *table = nullptr;
        const uint32_t n = pmedia_builtin_audio_codec_factories(&table);
        // A list that could not be created skips the loop and leaves owned empty; a factory that
        // comes back null is passed over, so the destructor never meets one.
        for (uint32_t i = 0; list != nullptr && i < n; ++i) {
            pmedia_audio_codec_factory *f = table[i]();
            if (f == nullptr) continue;
            owned.push_back(f);
            pmedia_audio_codec_factory_list_add(list, f);
        }
    }
    ~codecs() {
        for (pmedia_audio_codec_factory *f : owned) f->free(f);
        if (list != nullptr) pmedia_audio_codec_factory_list_free(list);
    }
    pmedia_audio_codec_factory_list *list = nullptr;
    std::vector<pmedia_audio_codec_factory *> owned;
};

struct format {
    // Serves as the benchmark's label and as the file extension from which ffmpeg picks the
    // container.
    const char *name;
    const char *mime;
    const char *encode;  // ffmpeg's codec options
};
const format kFormats[] = {
    {"flac", "audio/x-flac", "-c:a flac -sample_fmt s16"},
    {"ogg", "audio/ogg", "-c:a libvorbis -q:a 5"},
};

void BM_lpcm_transcode(benchmark::State &state) {
    const format &f = kFormats[state.range(0)];
    state.SetLabel(f.name);
    // Declared before d and so destroyed after it: the selector is given decoders.list, and the
    // factories must outlive the device that may use them.
    codecs decoders;
    pmsd_mt_test::device d;
    // The transporter and its decoder selector are in place before start(); the first step that
    // fails ends the chain and skips the benchmark.
    if (!d.ok() ||
        !pmsd_mt_http_add_transporter(d.handle(), PMSD_MT_HTTP_SERVICE_ID,
                                      pmsd_lpcm_transporter_get_query_interface()) ||
        !pmsd_lpcm_transporter_set_audio_decoder_selector(decoders.list) || !d.start()) {
        state.SkipWithError("device");
        return;
    }
    const std::string path = d.dir().file(std::string("tone.") + f.name);
    int status = -1;
    // Encoding happens once, ahead of the timed loop. The two mono tones are merged into one
    // stereo stream, which the item's nrAudioChannels and channels=2 rely on.
    pu_testing::run_command(
        "ffmpeg -nostdin -v error -y -f lavfi -i sine=frequency=440:sample_rate=44100:duration=" +
            std::to_string(kSeconds) +
            " -f lavfi -i sine=frequency=660:sample_rate=44100:"
            "duration=" +
            std::to_string(kSeconds) + " -filter_complex '[0][1]amerge=inputs=2[a]' -map '[a]' " +
            f.encode + " " + pu_testing::shell_quote(path),
        &status);
    if (status != 0) {
        state.SkipWithError("ffmpeg could not make the file");
        return;
    }
    // The first res gives the source file's MIME type; the second names the lpcm transporter and
    // the address curl fetches. Its bitrate is in bytes per second: 44100 * 2 channels * 2 bytes =
    // 176400.
    d.add("B-1_L1.lpcm",
          "<item id=\"B-1\" parentID=\"0\" restricted=\"1\" pemra:file=\"" + path +
              "\"><dc:title>t</dc:title><upnp:class>object.item.audioItem.musicTrack"
              "</upnp:class><res protocolInfo=\"http-get:*:" +
              f.mime +
              ":DLNA.ORG_OP=01;DLNA.ORG_CI=0\">http://[[IP]]:[[PORT]]/MediaTransport/B-1.bin"
              "</res><res sampleFrequency=\"44100\" bitrate=\"176400\" nrAudioChannels=\"2\" "
              "bitsPerSample=\"16\" duration=\"0:10:00\" protocolInfo=\"http-get:*:audio/L16;"
              "rate=44100;channels=2:DLNA.ORG_PN=LPCM;DLNA.ORG_OP=10;DLNA.ORG_CI=1;"
              "DLNA.ORG_FLAGS=01700000000000000000000000000000\" pemra:transporter=\"lpcm\">"
              "http://[[IP]]:[[PORT]]/MediaTransport/B-1_L1.lpcm</res></item>",
          "lpcm");
    double served_wall = 0;
    double served_cpu = 0;
    double ffmpeg_wall = 0;
    double ffmpeg_cpu = 0;
    for (auto _ : state) {
        // curl is a separate process, so its CPU time stays out of this figure.
        double cpu = cpu_seconds(RUSAGE_SELF);
        double wall = now_seconds();
        pu_testing::run_command(
            "curl -s --max-time 300 -o /dev/null '" + d.url("B-1_L1.lpcm") + "'", &status);
        served_wall += now_seconds() - wall;
        served_cpu += cpu_seconds(RUSAGE_SELF) - cpu;
        // SkipWithError does not leave the loop body: the ffmpeg half still runs, and the loop
        // ends afterwards.
        if (status != 0) state.SkipWithError("curl");

        // curl's time is already in this starting value, so the difference below holds just the
        // ffmpeg command.
        cpu = cpu_seconds(RUSAGE_CHILDREN);
        wall = now_seconds();
        pu_testing::run_command("ffmpeg -nostdin -v error -y -i " + pu_testing::shell_quote(path) +
                                    " -f s16be /dev/null",
                                &status);
        ffmpeg_wall += now_seconds() - wall;
        ffmpeg_cpu += cpu_seconds(RUSAGE_CHILDREN) - cpu;
        if (status != 0) state.SkipWithError("ffmpeg");
    }
    const double n = static_cast<double>(state.iterations());
    // Two iterations served in 40 s in total give 600 * 2 / 40 = 30. cpu_ratio needs no n, since
    // both sums cover the same iterations.
    state.counters["rtf"] = served_wall > 0 ? kSeconds * n / served_wall : 0;
    state.counters["ffmpeg_rtf"] = ffmpeg_wall > 0 ? kSeconds * n / ffmpeg_wall : 0;
    state.counters["cpu_ratio"] = ffmpeg_cpu > 0 ? served_cpu / ffmpeg_cpu : 0;
    // The nominal PCM size, not a count of what curl received: 211,680,000 bytes for two
    // iterations.
    state.SetBytesProcessed(static_cast<int64_t>(n) * int64_t{kSeconds} * 176400);
}
// The arguments index kFormats. Real time is used because the work runs in other threads and
// processes, which this thread's CPU time would not show.
BENCHMARK(BM_lpcm_transcode)
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(2)
    ->UseRealTime();

}  // namespace
