// What the WAV, AIFF, ADTS and AC-3 parses read, and what the PCM decoder costs. The files are
// made here: 2 GB WAV and AIFF files whose sample data is a hole (sparse), and ADTS and AC-3
// files of a few frames followed by a hole. The kernel's counts for this thread
// (/proc/thread-self/io) give the bytes read and read calls of one parse; the counters set
// them against the file size and the goal, the headers plus 64 KiB (within_goal is 1 when a
// parse read no more). The decoder benchmark decodes 10 s of the WAV from 600 s into a
// callback that only counts: bytes_over_range is what it read beyond the range (goal 64 KiB),
// and time_ratio its time per MiB against a plain read-and-swap loop over the same bytes run
// alongside (goal 1.2).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench/bench_io.h"
#include "media/pmedia_aac.h"
#include "media/pmedia_ac3.h"
#include "media/pmedia_aiff.h"
#include "media/pmedia_wav.h"

namespace {

constexpr uint64_t kBig = 2000ull * 1000 * 1000;
constexpr uint64_t kSmall = 100ull << 20;
constexpr uint64_t kSlack = 64 << 10;
constexpr uint32_t kRate = 44100;
constexpr uint32_t kBytesPerSecond = kRate * 4;
constexpr uint32_t kRangeStartMsec = 600000;
constexpr uint32_t kRangeMsec = 10000;

std::string le32(uint32_t v) {
    return {static_cast<char>(v), static_cast<char>(v >> 8), static_cast<char>(v >> 16),
            static_cast<char>(v >> 24)};
}

std::string be32(uint32_t v) {
    return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
            static_cast<char>(v)};
}

std::string temp_path(const std::string &name) {
    return (std::filesystem::temp_directory_path() /
            ("bench_media_pcm_" + std::to_string(getpid()) + "_" + name))
        .string();
}

// Writes head and makes the file size bytes long with a hole after it.
std::string make_file(const std::string &name, const std::string &head, uint64_t size) {
    const std::string path = temp_path(name);
    {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out << head;
    }
    if (truncate(path.c_str(), static_cast<off_t>(size)) != 0) return std::string();
    return path;
}

// 16-bit 44.1 kHz stereo with an INFO title; its data chunk runs to the end of the file.
std::string wav_head(uint64_t size) {
    std::string fmt = "fmt " + le32(16) + std::string("\x01\x00\x02\x00", 4) + le32(kRate) +
                      le32(kBytesPerSecond) + std::string("\x04\x00\x10\x00", 4);
    std::string list_body = "INFO" + std::string("INAM") + le32(8) + std::string("A title\0", 8);
    std::string list = "LIST" + le32(static_cast<uint32_t>(list_body.size())) + list_body;
    const uint64_t head = 12 + fmt.size() + list.size() + 8;
    std::string data = "data" + le32(static_cast<uint32_t>(size - head));
    return "RIFF" + le32(static_cast<uint32_t>(size - 8)) + "WAVE" + fmt + list + data;
}

std::string aiff_head(uint64_t size) {
    // 44100 as an 80-bit extended number.
    const std::string rate("\x40\x0E\xAC\x44\x00\x00\x00\x00\x00\x00", 10);
    std::string comm = "COMM" + be32(18) + std::string("\x00\x02", 2) +
                       be32(static_cast<uint32_t>(size / 4)) + std::string("\x00\x10", 2) + rate;
    const uint64_t head = 12 + comm.size() + 8;
    std::string ssnd = "SSND" + be32(static_cast<uint32_t>(size - head)) + std::string(8, '\0');
    return "FORM" + be32(static_cast<uint32_t>(size - 8)) + "AIFF" + comm + ssnd;
}

std::string adts_head() {
    std::string frame("\xFF\xF1\x50\x80\x2E\x7F\xFC", 7);  // 44.1 kHz stereo, 371 bytes
    frame.resize(371, '\0');
    std::string out;
    for (int i = 0; i < 20; ++i) out += frame;
    return out;
}

std::string ac3_head() {
    return std::string("\x0B\x77\x12\x34\x14\x40\xE0", 7) + std::string(121, '\0');
}

template <typename Parse>
void measure_parse(benchmark::State &state, const std::string &path, uint64_t size,
                   uint64_t headers, Parse parse) {
    if (path.empty()) {
        state.SkipWithError("the file could not be made");
        return;
    }
    bench_io::io_meter meter;
    uint64_t bytes = 0, calls = 0, runs = 0;
    bool ok = true;
    for (auto _ : state) {
        meter.start();
        ok = parse(path.c_str()) && ok;
        const bench_io::io_counts c = meter.stop();
        bytes += c.rchar;
        calls += c.syscr;
        ++runs;
    }
    std::filesystem::remove(path);
    if (!ok) state.SkipWithError("the parse failed");
    const double per_run = runs ? static_cast<double>(bytes) / runs : 0;
    const double goal = static_cast<double>(headers + kSlack);
    state.counters["bytes_read"] = per_run;
    state.counters["read_calls"] = runs ? static_cast<double>(calls) / runs : 0;
    state.counters["file_size"] = static_cast<double>(size);
    state.counters["read_per_size"] = per_run / static_cast<double>(size);
    state.counters["goal"] = goal;
    state.counters["within_goal"] = per_run <= goal ? 1 : 0;
}

void BM_WavParse(benchmark::State &state) {
    const std::string head = wav_head(kBig);
    measure_parse(state, make_file("big.wav", head, kBig), kBig, head.size(), [](const char *p) {
        pmedia_wav_info info;
        pmedia_wav_info_init(&info);
        const bool ok = pmedia_wav_info_parse_file(&info, p);
        pmedia_wav_info_free(&info);
        return ok;
    });
}

void BM_AiffParse(benchmark::State &state) {
    const std::string head = aiff_head(kBig);
    measure_parse(state, make_file("big.aiff", head, kBig), kBig, head.size(), [](const char *p) {
        pmedia_aiff_info info;
        pmedia_aiff_info_init(&info);
        const bool ok = pmedia_aiff_info_parse_file(&info, p);
        pmedia_aiff_info_free(&info);
        return ok;
    });
}

void BM_AdtsParse(benchmark::State &state) {
    measure_parse(state, make_file("big.aac", adts_head(), kSmall), kSmall, 0, [](const char *p) {
        pmedia_aac_info info;
        pmedia_aac_info_init(&info);
        return pmedia_aac_info_parse_file(&info, p) != 0;
    });
}

void BM_Ac3Parse(benchmark::State &state) {
    measure_parse(state, make_file("big.ac3", ac3_head(), kSmall), kSmall, 0, [](const char *p) {
        pmedia_ac3_info info;
        pmedia_ac3_info_init(&info);
        return pmedia_ac3_info_parse_file(&info, p) != 0;
    });
}

struct counter {
    uint64_t bytes = 0;
};

pu_bool count(const void *data, uint32_t length, void *user) {
    if (data) static_cast<counter *>(user)->bytes += length;
    return true;
}

// The reference: the same bytes read in 9000-byte blocks and swapped word by word, nothing
// else.
uint64_t read_and_swap(const char *path, uint64_t offset, uint64_t length) {
    const int fd = open(path, O_RDONLY);
    if (fd < 0) return 0;
    std::vector<uint8_t> block(9000);
    uint64_t done = 0;
    while (done < length) {
        const size_t want = static_cast<size_t>(std::min<uint64_t>(block.size(), length - done));
        const ssize_t n = pread(fd, block.data(), want, static_cast<off_t>(offset + done));
        if (n <= 0) break;
        for (ssize_t i = 0; i + 1 < n; i += 2) {
            uint16_t v;
            std::memcpy(&v, block.data() + i, 2);
            v = static_cast<uint16_t>(v << 8 | v >> 8);
            std::memcpy(block.data() + i, &v, 2);
        }
        benchmark::DoNotOptimize(block.data());
        done += static_cast<uint64_t>(n);
    }
    close(fd);
    return done;
}

void BM_WavDecodeRange(benchmark::State &state) {
    const std::string head = wav_head(kBig);
    const std::string path = make_file("decode.wav", head, kBig);
    if (path.empty()) {
        state.SkipWithError("the file could not be made");
        return;
    }
    const uint64_t range = uint64_t{kBytesPerSecond} * kRangeMsec / 1000;
    const uint64_t offset = head.size() + uint64_t{kBytesPerSecond} * kRangeStartMsec / 1000;
    bench_io::io_meter meter;
    uint64_t bytes = 0, runs = 0;
    double decoder_seconds = 0, reference_seconds = 0;
    bool ok = true;
    for (auto _ : state) {
        pmedia_audio_decoder *d = pmedia_wav_decoder_create();
        counter out;
        d->set_uri(d, path.c_str());
        d->set_duration_msec(d, static_cast<uint32_t>(kBig / kBytesPerSecond * 1000));
        d->set_start_time_msec(d, kRangeStartMsec);
        d->set_end_time_msec(d, kRangeStartMsec + kRangeMsec);
        d->set_num_channels(d, 2);
        d->set_sample_frequency(d, kRate);
        d->set_sample_size_byte(d, 2);
        d->set_output_callback(d, count, &out);
        auto t0 = std::chrono::steady_clock::now();
        ok = read_and_swap(path.c_str(), offset, range) == range && ok;
        auto t1 = std::chrono::steady_clock::now();
        meter.start();
        ok = d->run(d) && out.bytes == range && ok;
        bytes += meter.stop().rchar;
        auto t2 = std::chrono::steady_clock::now();
        d->free(d);
        reference_seconds += std::chrono::duration<double>(t1 - t0).count();
        decoder_seconds += std::chrono::duration<double>(t2 - t1).count();
        ++runs;
    }
    std::filesystem::remove(path);
    if (!ok) state.SkipWithError("the decode failed");
    const double per_run = runs ? static_cast<double>(bytes) / runs : 0;
    const double mib = static_cast<double>(range) / 1048576.0;
    state.counters["bytes_read"] = per_run;
    state.counters["range"] = static_cast<double>(range);
    state.counters["bytes_over_range"] = per_run - static_cast<double>(range);
    state.counters["within_goal"] = per_run <= static_cast<double>(range + kSlack) ? 1 : 0;
    state.counters["decoder_ms_per_mib"] = runs ? decoder_seconds * 1000 / runs / mib : 0;
    state.counters["reference_ms_per_mib"] = runs ? reference_seconds * 1000 / runs / mib : 0;
    state.counters["time_ratio"] = reference_seconds > 0 ? decoder_seconds / reference_seconds : 0;
}

}  // namespace

BENCHMARK(BM_WavParse)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AiffParse)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AdtsParse)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Ac3Parse)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WavDecodeRange)->Unit(benchmark::kMillisecond);
