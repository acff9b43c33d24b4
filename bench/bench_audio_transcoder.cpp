// The audio transcoder's pipeline cost: a fake decoder synthesises 256 MiB of 16-bit PCM in
// 9000-byte pieces that go through the transcoder (ring, pump thread, a pass-through encoder
// like the PCM one) into a counting sink. The reference is the same decoder handing its pieces
// straight to the sink, measured in the same run. CPU time comes from getrusage so that the
// pump thread counts too. Counters: throughput as a multiple of 48 kHz stereo L16
// (192000 bytes/s), process CPU time per MiB, and for the transcoder its CPU ratio against
// the direct path.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <chrono>
#include <vector>

#include "media/pmedia_audio_transcoder.h"

namespace {

constexpr uint64_t kTotal = 256ull << 20;
constexpr uint32_t kPiece = 9000;
constexpr double kL16StereoBytesPerSecond = 192000.0;
constexpr double kMiB = 1048576.0;

// Produces kTotal bytes of a sawtooth, refilling its piece every time as a decoder would.
struct synth_decoder {
    pmedia_audio_decoder base{};
    pmedia_audio_output_callback callback = nullptr;
    void *user = nullptr;
    std::vector<int16_t> piece = std::vector<int16_t>(kPiece / 2);
    int16_t level = 0;

    bool produce() {
        for (uint64_t done = 0; done < kTotal; done += kPiece) {
            for (int16_t &s : piece) s = level += 37;
            uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(kPiece, kTotal - done));
            if (!callback(piece.data(), n, user)) return false;
        }
        return callback(nullptr, 0, user);
    }
};

synth_decoder *as_synth(pmedia_audio_decoder *d) {
    return reinterpret_cast<synth_decoder *>(d);
}

pu_bool yes(pmedia_audio_decoder *) {
    return true;
}
pu_bool yes_u32(pmedia_audio_decoder *, uint32_t) {
    return true;
}
pu_bool pcm_only(pmedia_audio_decoder *, int32_t mode) {
    return mode == 1;
}

void synth_init(synth_decoder *d) {
    d->base.free = [](pmedia_audio_decoder *) {};
    d->base.is_mode_supported = pcm_only;
    d->base.set_mode = pcm_only;
    d->base.set_uri = [](pmedia_audio_decoder *, const char *) -> pu_bool { return true; };
    d->base.check_input = yes;
    d->base.set_duration_msec = d->base.set_start_time_msec = d->base.set_end_time_msec =
        d->base.set_num_channels = d->base.set_sample_frequency = d->base.set_sample_size_byte =
            yes_u32;
    d->base.set_output_callback = [](pmedia_audio_decoder *dec, pmedia_audio_output_callback f,
                                     void *u) -> pu_bool {
        as_synth(dec)->callback = f;
        as_synth(dec)->user = u;
        return true;
    };
    d->base.run = [](pmedia_audio_decoder *dec) -> pu_bool { return as_synth(dec)->produce(); };
}

// Passes the PCM through unchanged.
struct pass_encoder {
    pmedia_audio_encoder base{};
    pmedia_audio_output_callback callback = nullptr;
    void *user = nullptr;
};

void pass_init(pass_encoder *e) {
    e->base.free = [](pmedia_audio_encoder *) {};
    e->base.is_mode_supported = e->base.set_mode =
        [](pmedia_audio_encoder *, int32_t mode) -> pu_bool { return mode == 1; };
    e->base.set_output_callback = [](pmedia_audio_encoder *enc, pmedia_audio_output_callback f,
                                     void *u) -> pu_bool {
        auto *p = reinterpret_cast<pass_encoder *>(enc);
        p->callback = f;
        p->user = u;
        return true;
    };
    e->base.write = [](pmedia_audio_encoder *enc, const void *data, uint32_t length) -> pu_bool {
        auto *p = reinterpret_cast<pass_encoder *>(enc);
        return p->callback(data, length, p->user);
    };
}

struct counting_sink {
    pmedia_sink base{};
    uint64_t bytes = 0;
};

void counting_init(counting_sink *s) {
    s->base.set_user_word = [](pmedia_sink *k, uintptr_t w) { k->user_word = w; };
    s->base.free = [](pmedia_sink *) {};
    s->base.write = [](pmedia_sink *k, const void *, uint32_t length,
                       uint32_t *written) -> pu_bool {
        reinterpret_cast<counting_sink *>(k)->bytes += length;
        *written = length;
        return true;
    };
    s->base.flush = [](pmedia_sink *) -> pu_bool { return true; };
}

pu_bool direct_to_sink(const void *data, uint32_t length, void *user) {
    if (data == nullptr) return true;
    auto *s = static_cast<pmedia_sink *>(user);
    uint32_t written = 0;
    return s->write(s, data, length, &written) && written == length;
}

double process_cpu_seconds() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    auto sec = [](const timeval &t) { return t.tv_sec + t.tv_usec / 1e6; };
    return sec(u.ru_utime) + sec(u.ru_stime);
}

bool run_direct() {
    synth_decoder dec;
    synth_init(&dec);
    counting_sink sink;
    counting_init(&sink);
    dec.base.set_output_callback(&dec.base, direct_to_sink, &sink.base);
    return dec.base.run(&dec.base) && sink.bytes == kTotal;
}

bool run_transcoder() {
    synth_decoder dec;
    synth_init(&dec);
    pass_encoder enc;
    pass_init(&enc);
    counting_sink sink;
    counting_init(&sink);
    pmedia_audio_transcoder *t = pmedia_audio_transcoder_create();
    if (t == nullptr) return false;
    pmedia_audio_transcoder_set_uri(t, "/bench/synth.pcm");
    pmedia_audio_transcoder_set_decoder(t, &dec.base);
    pmedia_audio_transcoder_set_encoder(t, &enc.base);
    pmedia_audio_transcoder_set_sink(t, &sink.base);
    pmedia_audio_transcoder_set_sample_frequency(t, 48000);
    pmedia_audio_transcoder_set_bits_per_sample(t, 16);
    pmedia_audio_transcoder_set_num_channels(t, 2);
    bool ok = pmedia_audio_transcoder_transcode(t) && pmedia_audio_transcoder_flush(t) &&
              sink.bytes == kTotal;
    pmedia_audio_transcoder_free(t);
    return ok;
}

// One pass of a path: wall seconds and process CPU seconds.
struct pass_cost {
    double wall = 0;
    double cpu = 0;
};

bool measure(bool (*path)(), pass_cost *cost) {
    auto w0 = std::chrono::steady_clock::now();
    double c0 = process_cpu_seconds();
    bool ok = path();
    cost->cpu += process_cpu_seconds() - c0;
    cost->wall += std::chrono::duration<double>(std::chrono::steady_clock::now() - w0).count();
    return ok;
}

void report(benchmark::State &state, const pass_cost &cost, double passes) {
    double mib = passes * kTotal / kMiB;
    state.SetBytesProcessed(static_cast<int64_t>(passes * kTotal));
    state.counters["x_l16_stereo"] = passes * kTotal / cost.wall / kL16StereoBytesPerSecond;
    state.counters["cpu_us_per_mib"] = cost.cpu * 1e6 / mib;
}

void BM_AudioDirectToSink(benchmark::State &state) {
    pass_cost cost;
    double passes = 0;
    for (auto _ : state) {
        if (!measure(run_direct, &cost)) {
            state.SkipWithError("direct path failed");
            return;
        }
        ++passes;
    }
    report(state, cost, passes);
}

void BM_AudioTranscoder(benchmark::State &state) {
    // The reference pass of the direct path, in this same run.
    pass_cost direct;
    if (!measure(run_direct, &direct)) {
        state.SkipWithError("direct path failed");
        return;
    }
    pass_cost cost;
    double passes = 0;
    for (auto _ : state) {
        if (!measure(run_transcoder, &cost)) {
            state.SkipWithError("transcode failed");
            return;
        }
        ++passes;
    }
    report(state, cost, passes);
    state.counters["cpu_ratio_to_direct"] = (cost.cpu / passes) / direct.cpu;
}

BENCHMARK(BM_AudioDirectToSink)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_AudioTranscoder)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
