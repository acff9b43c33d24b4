// What the FLAC and Ogg Vorbis parses read, and what decoding costs. The files are made here
// with flac and oggenc from 60 s of generated stereo PCM at 44.1 kHz (the FLAC file also gets
// a 100 KiB picture block from metaflac). The kernel's counts for this thread
// (/proc/thread-self/io) give the bytes read by one parse, set against the file size; for
// FLAC the goal is the metadata blocks plus 64 KiB (within_goal is 1 when a parse read no
// more), for Ogg the figure is reported. The decode benchmarks run the decoder over the whole
// file into a callback that only counts, and a plain libFLAC (with its MD5 check, as a whole
// decode has) or vorbisfile loop without output alongside: ms_per_audio_second for both and
// their time_ratio (goal 1.3).
#include <benchmark/benchmark.h>
#include <unistd.h>

#define OV_EXCLUDE_STATIC_CALLBACKS
#include <FLAC/stream_decoder.h>
#include <vorbis/vorbisfile.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

#include "bench/bench_io.h"
#include "media/pmedia_flac.h"
#include "media/pmedia_ogg.h"
#include "testing/pu_test_support.h"

namespace {

constexpr uint32_t kRate = 44100;
constexpr uint32_t kSeconds = 60;
constexpr uint64_t kSlack = 64 << 10;

// Low byte first, as RIFF fields need: 44100 (0xAC44) becomes 44 AC 00 00.
std::string le32(uint32_t v) {
    return {static_cast<char>(v), static_cast<char>(v >> 8), static_cast<char>(v >> 16),
            static_cast<char>(v >> 24)};
}

// The three files, made once and removed at exit.
struct files {
    std::string dir, flac, ogg;
    // Stays 0 when the FLAC file is absent or does not begin with its marker.
    uint64_t flac_metadata = 0;  // bytes before the first frame
    // Writes the WAV, encodes it twice, deletes it, then walks the FLAC blocks. Command failures
    // are not reported here; a file that was not made shows up later as size 0 in measure_parse
    // and measure_decode.
    files() {
        // The process id keeps the directories of concurrent runs apart.
        dir = (std::filesystem::temp_directory_path() /
               ("bench_media_flac_ogg_" + std::to_string(getpid())))
                  .string();
        std::filesystem::create_directories(dir);
        const std::string wav = dir + "/in.wav", picture = dir + "/picture.png";
        // Four bytes per sample pair (2 channels of 16 bits): 44100 * 4 * 60 = 10,584,000.
        const uint32_t bytes = kRate * 4 * kSeconds;
        std::string pcm;
        pcm.reserve(bytes);
        for (uint32_t i = 0; i < kRate * kSeconds; ++i) {
            const double t = static_cast<double>(i) / kRate;
            // One sample per channel in turn, 440 Hz then 660 Hz, gives the interleaving WAV
            // expects. An amplitude of 12000 keeps the cast within int16_t.
            for (double f : {440.0, 660.0}) {
                const int16_t s = static_cast<int16_t>(12000 * std::sin(2 * M_PI * f * t));
                pcm += static_cast<char>(s & 0xFF);
                pcm += static_cast<char>((s >> 8) & 0xFF);
            }
        }
        {
            // The enclosing scope closes and flushes the stream before the encoders open the file.
            std::ofstream out(wav, std::ios::binary | std::ios::trunc);
            // The RIFF size leaves out its own 8 bytes: 4 for "WAVE", 24 for the fmt chunk and 8
            // for the data header make 36. The binary strings pass their length of 4 because they
            // contain zero bytes, at which a plain literal would end.
            out << "RIFF" << le32(36 + bytes) << "WAVEfmt " << le32(16)
                << std::string("\x01\x00\x02\x00", 4) << le32(kRate) << le32(kRate * 4)
                << std::string("\x04\x00\x10\x00", 4) << "data" << le32(bytes) << pcm;
        }
        flac = dir + "/bench.flac";
        ogg = dir + "/bench.ogg";
        const std::string q = pu_testing::shell_quote(dir);
        // The steps are chained with &&, so a failure stops the rest: bench.ogg comes last and
        // needs the picture, flac and metaflac steps to have succeeded.
        pu_testing::run_command("cd " + q + " && convert -size 200x160 plasma:fractal -depth 8 " +
                                "picture.png 2>/dev/null && flac -s -f -o bench.flac in.wav " +
                                "2>/dev/null && metaflac --import-picture-from='3||||picture.png'" +
                                " bench.flac && oggenc -Q -q 3 -o bench.ogg in.wav 2>/dev/null");
        std::filesystem::remove(wav);
        // The metadata blocks: from "fLaC" to the end of the last block.
        std::ifstream in(flac, std::ios::binary);
        char head[4];
        // Offset of the next block header, starting just past the 4-byte marker.
        uint64_t at = 4;
        if (in.read(head, 4) && std::string(head, 4) == "fLaC") {
            for (;;) {
                unsigned char h[4];
                if (!in.read(reinterpret_cast<char *>(h), 4)) break;
                // The length is 24 bits, high byte first, and excludes the 4-byte header. A
                // STREAMINFO block of 34 bytes moves at from 4 to 4 + 4 + 34 = 42.
                const uint64_t size = uint64_t{h[1]} << 16 | uint64_t{h[2]} << 8 | h[3];
                at += 4 + size;
                in.seekg(static_cast<std::streamoff>(at));
                // The top bit marks the last block. It is tested after at has moved on, so that
                // block is counted too.
                if (h[0] & 0x80) break;
            }
            flac_metadata = at;
        }
    }
    ~files() {
        // The error_code overload keeps a failed removal from throwing out of the destructor.
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
};

// Built on the first call and shared by the benchmarks. Each of them calls it before its timed
// loop, so making the files is not measured.
const files &the_files() {
    static const files f;
    return f;
}

// Returns 0 on error, which the callers treat like an empty file and skip.
uint64_t size_of(const std::string &path) {
    std::error_code ec;
    const auto n = std::filesystem::file_size(path, ec);
    return ec ? 0 : n;
}

template <typename Parse>
void measure_parse(benchmark::State &state, const std::string &path, uint64_t goal, Parse parse) {
    // Checked before the loop; it also guarantees that the division by size below is never by
    // zero.
    const uint64_t size = size_of(path);
    if (size == 0) {
        state.SkipWithError("the file could not be made");
        return;
    }
    bench_io::io_meter meter;
    uint64_t bytes = 0, runs = 0;
    bool ok = true;
    for (auto _ : state) {
        meter.start();
        // The parse stands left of &&, so it runs even after an earlier failure, and one failure
        // keeps ok false to the end.
        ok = parse(path.c_str()) && ok;
        bytes += meter.stop().rchar;
        ++runs;
    }
    if (!ok) state.SkipWithError("the parse failed");
    const double per_run = runs ? static_cast<double>(bytes) / runs : 0;
    state.counters["bytes_read"] = per_run;
    state.counters["file_size"] = static_cast<double>(size);
    state.counters["read_per_size"] = per_run / static_cast<double>(size);
    // A goal of 0 means there is none, and both goal counters are left out.
    if (goal) {
        state.counters["goal"] = static_cast<double>(goal);
        state.counters["within_goal"] = per_run <= static_cast<double>(goal) ? 1 : 0;
    }
}

void BM_FlacParse(benchmark::State &state) {
    const files &f = the_files();
    measure_parse(state, f.flac, f.flac_metadata + kSlack, [](const char *p) {
        pmedia_flac_info info;
        pmedia_flac_info_init(&info);
        // A parse that misses the picture counts as failed, so a low read count cannot come from
        // skipping it. The info is freed on failure as well.
        const bool ok = pmedia_flac_info_parse_file(&info, p) && info.picture;
        pmedia_flac_info_free(&info);
        return ok;
    });
}

void BM_OggParse(benchmark::State &state) {
    measure_parse(state, the_files().ogg, 0, [](const char *p) {
        pmedia_ogg_info info;
        pmedia_ogg_info_init(&info);
        const bool ok = pmedia_ogg_info_parse_file(&info, p);
        pmedia_ogg_info_free(&info);
        return ok;
    });
}

// user points at the uint64_t total in run_decoder. A call with null data adds nothing but still
// returns true.
pu_bool count(const void *data, uint32_t length, void *user) {
    if (data) *static_cast<uint64_t *>(user) += length;
    return true;
}

// Takes ownership of d and frees it whether or not the run succeeds. The settings repeat the
// generated PCM: 60,000 ms, 2 channels, 44100 Hz, 2 bytes a sample. Requiring bytes > 0 fails a
// run that reports success without output.
bool run_decoder(pmedia_audio_decoder *d, const std::string &path) {
    uint64_t bytes = 0;
    d->set_uri(d, path.c_str());
    d->set_duration_msec(d, kSeconds * 1000);
    d->set_num_channels(d, 2);
    d->set_sample_frequency(d, kRate);
    d->set_sample_size_byte(d, 2);
    d->set_output_callback(d, count, &bytes);
    const bool ok = d->run(d) && bytes > 0;
    d->free(d);
    return ok;
}

// libFLAC will not initialise without a write callback; CONTINUE lets it decode on while the
// samples are dropped.
FLAC__StreamDecoderWriteStatus drop(const FLAC__StreamDecoder *, const FLAC__Frame *,
                                    const FLAC__int32 *const[], void *) {
    return FLAC__STREAM_DECODER_WRITE_STATUS_CONTINUE;
}

// The error callback is mandatory in libFLAC too.
void drop_error(const FLAC__StreamDecoder *, FLAC__StreamDecoderErrorStatus, void *) {}

// MD5 checking is off by default and can be set only before init. The && chain stops at the first
// failure, and the decoder is deleted on every path where it was created.
bool plain_flac(const std::string &path) {
    FLAC__StreamDecoder *d = FLAC__stream_decoder_new();
    // A whole decode checks the signature in the decoder too.
    if (d) FLAC__stream_decoder_set_md5_checking(d, true);
    bool ok = d &&
              FLAC__stream_decoder_init_file(d, path.c_str(), drop, nullptr, drop_error, nullptr) ==
                  FLAC__STREAM_DECODER_INIT_STATUS_OK &&
              FLAC__stream_decoder_process_until_end_of_stream(d);
    if (d) FLAC__stream_decoder_delete(d);
    return ok;
}

bool plain_ogg(const std::string &path) {
    OggVorbis_File vf;
    if (ov_fopen(path.c_str(), &vf) != 0) return false;
    char buffer[4096];
    int bitstream = 0;
    long n = 0;
    // Little-endian, 16-bit, signed output. ov_read returns the bytes decoded, 0 at the end and a
    // negative value on an error, so the loop stops on either.
    while ((n = ov_read(&vf, buffer, sizeof buffer, 0, 2, 1, &bitstream)) > 0)
        benchmark::DoNotOptimize(buffer);
    ov_clear(&vf);
    // Only a clean end of file counts as success, not an error code.
    return n == 0;
}

// Runs both decoders back to back in each iteration, so they meet similar machine conditions, and
// times each with its own pair of clock readings.
template <typename Ours, typename Plain>
void measure_decode(benchmark::State &state, const std::string &path, Ours ours, Plain plain) {
    if (size_of(path) == 0) {
        state.SkipWithError("the file could not be made");
        return;
    }
    double ours_s = 0, plain_s = 0;
    uint64_t runs = 0;
    bool ok = true;
    for (auto _ : state) {
        const auto t0 = std::chrono::steady_clock::now();
        ok = ours(path) && ok;
        const auto t1 = std::chrono::steady_clock::now();
        ok = plain(path) && ok;
        const auto t2 = std::chrono::steady_clock::now();
        ours_s += std::chrono::duration<double>(t1 - t0).count();
        plain_s += std::chrono::duration<double>(t2 - t1).count();
        ++runs;
    }
    if (!ok) state.SkipWithError("a decode failed");
    // Seconds of audio decoded by each side. Three runs make 180 s; if ours took 0.9 s in total
    // that is 5 ms per audio second, and against 0.75 s for the plain loop the ratio is 1.2.
    const double audio = static_cast<double>(runs) * kSeconds;
    state.counters["ms_per_audio_second"] = audio ? ours_s * 1000 / audio : 0;
    state.counters["plain_ms_per_audio_second"] = audio ? plain_s * 1000 / audio : 0;
    state.counters["time_ratio"] = plain_s > 0 ? ours_s / plain_s : 0;
}

// The lambda creates a new decoder for each run, as run_decoder frees the one it gets.
void BM_FlacDecode(benchmark::State &state) {
    measure_decode(
        state, the_files().flac,
        [](const std::string &p) { return run_decoder(pmedia_flac_decoder_create(), p); },
        plain_flac);
}

void BM_OggDecode(benchmark::State &state) {
    measure_decode(
        state, the_files().ogg,
        [](const std::string &p) { return run_decoder(pmedia_ogg_decoder_create(), p); },
        plain_ogg);
}

}  // namespace

BENCHMARK(BM_FlacParse)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OggParse)->Unit(benchmark::kMillisecond);
// The time the library itself prints for the decode benchmarks covers both decoders together; the
// counters hold the separate figures.
BENCHMARK(BM_FlacDecode)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OggDecode)->Unit(benchmark::kMillisecond);
