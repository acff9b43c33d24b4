// The JPEG path of derived pictures on a 4000 x 3000 photograph that the benchmark encodes
// itself: the transcode to 160 x 120 (DCT reduction to 1/8, scaling, encoding) against a
// full-size decode of the same file with libjpeg-turbo's defaults, measured in the same run
// (counter ratio_to_full_decode; the goal is at most 0.2; eighth_decode_ratio is libjpeg-turbo's
// own 1/8 decode of the file, the floor of that ratio), and the bytes that the JPEG
// information walk reads through its source against the offset of the first scan (counter
// ratio_to_budget, the bytes read over 2 x that offset + 16 KiB; the goal is at most 1).
#include <benchmark/benchmark.h>
#include <jpeglib.h>
#include <stdio.h>
#include <string.h>

#include <chrono>
#include <string>
#include <vector>

#include "media/pmedia_image_transcoder.h"
#include "media/pmedia_jpeg_codec.h"
#include "media/pmedia_jpeg_info.h"

namespace {

constexpr uint32_t kWidth = 4000;
constexpr uint32_t kHeight = 3000;

// A sink that only counts.
struct counting_sink {
    pmedia_sink base{};
    uint64_t bytes = 0;
};

pmedia_sink *make_sink(counting_sink *s) {
    s->base.set_user_word = [](pmedia_sink *, uintptr_t) {};
    s->base.free = [](pmedia_sink *) {};
    s->base.write = [](pmedia_sink *k, const void *, uint32_t n, uint32_t *written) -> pu_bool {
        reinterpret_cast<counting_sink *>(k->user_word)->bytes += n;
        *written = n;
        return true;
    };
    s->base.flush = [](pmedia_sink *) -> pu_bool { return true; };
    s->base.user_word = reinterpret_cast<uintptr_t>(s);
    return &s->base;
}

// A memory sink for the encoded photograph.
struct memory_sink {
    pmedia_sink base{};
    std::string data;
};

// The photograph: smooth colour ramps with sharp-edged blocks, encoded with our encoder and an
// Exif block so that the walk meets an APP1 segment before the frame.
const std::string &photo() {
    static const std::string data = [] {
        std::vector<uint8_t> pixels(static_cast<size_t>(kWidth) * kHeight * 3);
        for (uint32_t y = 0; y < kHeight; ++y)
            for (uint32_t x = 0; x < kWidth; ++x) {
                uint8_t *p = &pixels[(static_cast<size_t>(y) * kWidth + x) * 3];
                p[0] = static_cast<uint8_t>(x * 255 / kWidth);
                p[1] = static_cast<uint8_t>(y * 255 / kHeight);
                p[2] = ((x / 250 + y / 250) % 2) ? 200 : 40;
            }
        memory_sink sink;
        sink.base.set_user_word = [](pmedia_sink *, uintptr_t) {};
        sink.base.free = [](pmedia_sink *) {};
        sink.base.write = [](pmedia_sink *k, const void *d, uint32_t n, uint32_t *w) -> pu_bool {
            reinterpret_cast<memory_sink *>(k->user_word)
                ->data.append(static_cast<const char *>(d), n);
            *w = n;
            return true;
        };
        sink.base.flush = [](pmedia_sink *) -> pu_bool { return true; };
        sink.base.user_word = reinterpret_cast<uintptr_t>(&sink);
        pmedia_image_encoder *e = pmedia_jpeg_encoder_create();
        pmedia_jpeg_info info;
        pmedia_jpeg_info_init(&info);
        info.orientation = 1;
        uint8_t *exif = nullptr;
        uint32_t length = 0;
        pmedia_jpeg_exif_build(&info, &exif, &length);
        pmedia_jpeg_encoder_set_exif(e, exif, length);
        free(exif);
        e->set_sink(e, &sink.base);
        e->encode(e, pixels.data(), kWidth, kHeight);
        e->free(e);
        return sink.data;
    }();
    return data;
}

// Decode with libjpeg-turbo at 1/denominator of the size, every row read: the defaults at
// full size, the decoder's settings (fast DCT, no fancy upsampling) when reduced.
bool decode_scaled(const std::string &data, unsigned int denominator) {
    jpeg_decompress_struct cinfo;
    jpeg_error_mgr err;
    cinfo.err = jpeg_std_error(&err);
    jpeg_create_decompress(&cinfo);
    jpeg_mem_src(&cinfo, reinterpret_cast<const unsigned char *>(data.data()), data.size());
    if (jpeg_read_header(&cinfo, TRUE) != JPEG_HEADER_OK) {
        jpeg_destroy_decompress(&cinfo);
        return false;
    }
    cinfo.scale_num = 1;
    cinfo.scale_denom = denominator;
    if (denominator > 1) {
        cinfo.dct_method = JDCT_IFAST;
        cinfo.do_fancy_upsampling = FALSE;
    }
    jpeg_start_decompress(&cinfo);
    std::vector<JSAMPLE> row(static_cast<size_t>(cinfo.output_width) * cinfo.output_components);
    JSAMPROW rows[1] = {row.data()};
    while (cinfo.output_scanline < cinfo.output_height) jpeg_read_scanlines(&cinfo, rows, 1);
    jpeg_finish_decompress(&cinfo);
    jpeg_destroy_decompress(&cinfo);
    return true;
}

bool full_decode(const std::string &data) {
    return decode_scaled(data, 1);
}

// The part of the transcode that no code of ours can shorten: libjpeg must still decode
// every entropy-coded coefficient at 1/8.
bool eighth_decode(const std::string &data) {
    return decode_scaled(data, 8);
}

bool transcode(const std::string &data, uint64_t *out) {
    pmedia_source *s = pmedia_memory_source_create();
    pmedia_memory_source_set_buffer(s, data.data(), data.size());
    pmedia_image_decoder *d = pmedia_jpeg_image_decoder_create();
    pmedia_image_encoder *e = pmedia_jpeg_encoder_create();
    counting_sink sink;
    pmedia_image_transcoder *t = pmedia_image_transcoder_create();
    pmedia_image_transcoder_set_decoder(t, d);
    pmedia_image_transcoder_set_encoder(t, e);
    pmedia_image_transcoder_set_source(t, s);
    pmedia_image_transcoder_set_sink(t, make_sink(&sink));
    pmedia_image_transcoder_set_width(t, 160);
    pmedia_image_transcoder_set_height(t, 120);
    const bool ok = pmedia_image_transcoder_transcode(t);
    *out = pmedia_image_transcoder_get_output_size(t);
    pmedia_image_transcoder_free(t);
    e->free(e);
    d->free(d);
    s->free(s);
    return ok;
}

double seconds_of(bool (*run)(const std::string &), const std::string &data, int times) {
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < times; ++i) run(data);
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() / times;
}

void BM_FullDecode(benchmark::State &state) {
    const std::string &data = photo();
    for (auto _ : state)
        if (!full_decode(data)) state.SkipWithError("decode failed");
}
BENCHMARK(BM_FullDecode)->Unit(benchmark::kMillisecond);

void BM_TranscodeToThumbnailSize(benchmark::State &state) {
    const std::string &data = photo();
    const double reference = seconds_of(full_decode, data, 3);
    uint64_t bytes = 0;
    double total = 0;
    int64_t runs = 0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        if (!transcode(data, &bytes)) {
            state.SkipWithError("transcode failed");
            break;
        }
        total += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        ++runs;
    }
    if (runs) state.counters["ratio_to_full_decode"] = total / runs / reference;
    state.counters["eighth_decode_ratio"] = seconds_of(eighth_decode, data, 3) / reference;
    state.counters["output_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_TranscodeToThumbnailSize)->Unit(benchmark::kMillisecond);

// Forwards to a memory source and counts the bytes read.
struct counting_source {
    pmedia_source base;
    pmedia_source *inner;
    uint64_t bytes;
};

counting_source *as_counting(pmedia_source *s) {
    return reinterpret_cast<counting_source *>(s);
}

void make_counting(counting_source *c, pmedia_source *inner) {
    c->inner = inner;
    c->bytes = 0;
    c->base.type_id = "bench counting source";
    c->base.free = [](pmedia_source *) {};
    c->base.open = [](pmedia_source *s) {
        return as_counting(s)->inner->open(as_counting(s)->inner);
    };
    c->base.close = [](pmedia_source *s) {
        return as_counting(s)->inner->close(as_counting(s)->inner);
    };
    c->base.read = [](pmedia_source *s, void *b, uint32_t n, uint32_t *count) {
        pmedia_source *i = as_counting(s)->inner;
        const pu_bool ok = i->read(i, b, n, count);
        if (ok) as_counting(s)->bytes += *count;
        return ok;
    };
    c->base.get_size = [](pmedia_source *s, uint64_t *v) {
        return as_counting(s)->inner->get_size(as_counting(s)->inner, v);
    };
    c->base.get_position = [](pmedia_source *s, uint64_t *v) {
        return as_counting(s)->inner->get_position(as_counting(s)->inner, v);
    };
    c->base.get_uri = [](pmedia_source *, pu_uri *) -> pu_bool { return false; };
    c->base.reserved = [](pmedia_source *, uintptr_t) -> pu_bool { return true; };
    c->base.seek = [](pmedia_source *s, uint64_t o, uint64_t *p) {
        return as_counting(s)->inner->seek(as_counting(s)->inner, o, p);
    };
    c->base.clone = [](pmedia_source *, pmedia_source **) -> pu_bool { return false; };
}

// Offset of the first start-of-scan marker.
double sos_offset(const std::string &data) {
    for (size_t i = 2; i + 4 <= data.size();) {
        const uint16_t marker =
            (static_cast<uint8_t>(data[i]) << 8) | static_cast<uint8_t>(data[i + 1]);
        if (marker == 0xFFDA) return static_cast<double>(i);
        i += 2 + ((static_cast<uint8_t>(data[i + 2]) << 8) | static_cast<uint8_t>(data[i + 3]));
    }
    return 0;
}

void BM_InfoWalk(benchmark::State &state) {
    const std::string &data = photo();
    pmedia_source *memory = pmedia_memory_source_create();
    pmedia_memory_source_set_buffer(memory, data.data(), data.size());
    counting_source source;
    make_counting(&source, memory);
    uint64_t bytes = 0;
    for (auto _ : state) {
        source.bytes = 0;
        pmedia_jpeg_info info;
        pmedia_jpeg_info_init(&info);
        if (!pmedia_jpeg_info_parse(&info, &source.base, false))
            state.SkipWithError("parse failed");
        bytes = source.bytes;
        pmedia_jpeg_info_free(&info);
    }
    const double sos = sos_offset(data);
    state.counters["bytes_read"] = static_cast<double>(bytes);
    state.counters["sos_offset"] = sos;
    state.counters["ratio_to_budget"] = bytes / (2 * sos + 16384);
    memory->free(memory);
}
BENCHMARK(BM_InfoWalk);

}  // namespace
