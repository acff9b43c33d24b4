// The PNG, BMP and TIFF paths on pictures that the benchmark makes itself: the bytes that each
// information parse reads through its source from a picture of about 20 MB, against the
// file's size (counter ratio_to_file_size; the goal is below 0.01), and the PNG decoder on a
// 4000 x 3000 RGBA photograph against libpng's own simplified reader of the same file in the
// same run (counter ratio_to_libpng; the goal is at most 1.3).
#include <benchmark/benchmark.h>
#include <png.h>
#include <stdlib.h>
#include <string.h>
#include <tiffio.h>
#include <unistd.h>

#include <chrono>
#include <random>
#include <string>
#include <vector>

#include "media/pmedia_bmp.h"
#include "media/pmedia_png.h"
#include "media/pmedia_tiff.h"
#include "testing/pu_test_support.h"

namespace {

// About 20 MB of 24-bit pixels.
constexpr uint32_t kSide = 2600;
// The photograph's pixel count is 12 million, so at four bytes a pixel each full decode fills
// 48,000,000 bytes. The width is also what our_decode checks the decoder's answer against.
constexpr uint32_t kPhotoWidth = 4000;
constexpr uint32_t kPhotoHeight = 3000;

// Noise, so that the compressed formats stay as large as the raw pixels.
std::vector<uint8_t> noise(uint32_t w, uint32_t h, uint32_t channels) {
    std::vector<uint8_t> p(static_cast<size_t>(w) * h * channels);
    // The fixed seed gives the same bytes in every run, so file sizes and byte counts can be
    // compared from one run to the next.
    std::mt19937 random(42);
    for (size_t i = 0; i < p.size(); i += 4) {
        const uint32_t v = random();
        // Each random word fills four bytes. The last copy is cut to what is left, so a size of 10
        // takes 4, 4 and 2 bytes and stays inside the vector.
        memcpy(&p[i], &v, p.size() - i < 4 ? p.size() - i : 4);
    }
    return p;
}

// Encodes tightly packed 8-bit pixels to a PNG in memory, and returns an empty string on failure,
// which info_parse reports as a picture not made. The pixel vector must hold w * h pixels of
// exactly the channels that format names, because libpng gets only the pointer.
std::string png_of(const std::vector<uint8_t> &pixels, uint32_t w, uint32_t h, uint32_t format) {
    png_image image;
    // The simplified API needs its opaque pointer null before the first call, and the version set,
    // or it refuses the image.
    memset(&image, 0, sizeof(image));
    image.version = PNG_IMAGE_VERSION;
    image.width = w;
    image.height = h;
    image.format = format;
#ifdef PNG_IMAGE_FLAG_FAST
    image.flags = PNG_IMAGE_FLAG_FAST;
#endif
    png_alloc_size_t size = 0;
    // With no buffer, libpng only works out the encoded size and stores it in size. The second
    // call then writes into a string of that length and stores the length really used.
    if (!png_image_write_to_memory(&image, nullptr, &size, 0, pixels.data(), 0, nullptr))
        return std::string();
    std::string data(size, '\0');
    if (!png_image_write_to_memory(&image, data.data(), &size, 0, pixels.data(), 0, nullptr))
        return std::string();
    data.resize(size);
    return data;
}

// Built on the first call and kept for the life of the process. Callers fetch it ahead of their
// timing loop, so the noise and the encoding stay out of the measured time.
const std::string &big_png() {
    static const std::string data = png_of(noise(kSide, kSide, 3), kSide, kSide, PNG_FORMAT_RGB);
    return data;
}

const std::string &big_bmp() {
    static const std::string data = [] {
        // BMP rows are padded to a multiple of four bytes. Here 2600 * 3 = 7800 is one already, so
        // nothing is added; a side of 2601 would give 7803 and be padded to 7804.
        const uint32_t row = (kSide * 3 + 3) / 4 * 4;
        const uint32_t pixels = row * kSide;
        // 14 bytes of file header and 40 of information header. Fields not set below stay zero,
        // which for the compression field means plain uncompressed pixels.
        std::string d(54, '\0');
        auto put32 = [&](size_t at, uint32_t v) {
            // Lowest byte first, as BMP stores its numbers, whatever the byte order of the
            // machine.
            for (int i = 0; i < 4; ++i) d[at + i] = static_cast<char>(v >> (8 * i));
        };
        d[0] = 'B';
        d[1] = 'M';
        put32(2, 54 + pixels);
        put32(10, 54);
        put32(14, 40);
        put32(18, kSide);
        put32(22, kSide);
        d[26] = 1;
        d[28] = 24;
        put32(34, pixels);
        const std::vector<uint8_t> p = noise(row, kSide, 1);
        d.append(p.begin(), p.end());
        return d;
    }();
    return data;
}

const std::string &big_tiff() {
    static const std::string data = [] {
        // A writable array, because mkstemp replaces the X characters in place. Only the name is
        // needed after that, so the descriptor is closed and libtiff opens the path itself.
        char path[] = "/tmp/bench_image_formats_XXXXXX";
        const int fd = mkstemp(path);
        if (fd < 0) return std::string();
        close(fd);
        TIFF *tif = TIFFOpen(path, "w");
        if (!tif) return std::string();
        TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, kSide);
        TIFFSetField(tif, TIFFTAG_IMAGELENGTH, kSide);
        TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, 8);
        TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, 3);
        TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_RGB);
        TIFFSetField(tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
        // The suggested strip height is worked out from the scanline size, so the width, the bits
        // and the samples per pixel must be set before this call.
        TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, TIFFDefaultStripSize(tif, 0));
        // With its terminator the text takes 6 bytes, more than the 4 that fit in a directory
        // entry, so the value is stored elsewhere in the file and the entry holds its offset.
        TIFFSetField(tif, TIFFTAG_ARTIST, "bench");
        std::vector<uint8_t> row = noise(kSide * 3, 1, 1);
        // One noise row serves for every line. No compression is set, so the repetition does not
        // shrink the file and it stays at about 20 MB.
        for (uint32_t y = 0; y < kSide; ++y) TIFFWriteScanline(tif, row.data(), y, 0);
        // Closing writes out the pending data and the directory, so the file can be read back only
        // after this.
        TIFFClose(tif);
        std::string d = pu_testing::read_file(path);
        unlink(path);
        return d;
    }();
    return data;
}

// A photograph-like RGBA picture: colour ramps, soft edges and a little noise.
const std::string &photo_png() {
    static const std::string data = [] {
        std::vector<uint8_t> p(static_cast<size_t>(kPhotoWidth) * kPhotoHeight * 4);
        std::mt19937 random(7);
        for (uint32_t y = 0; y < kPhotoHeight; ++y)
            for (uint32_t x = 0; x < kPhotoWidth; ++x) {
                uint8_t *q = &p[(static_cast<size_t>(y) * kPhotoWidth + x) * 4];
                // One noise value from 0 to 7 shared by red and green, enough to keep the ramps
                // from being perfectly regular.
                const uint32_t n = random() & 7;
                q[0] = static_cast<uint8_t>(x * 255 / kPhotoWidth + n);
                q[1] = static_cast<uint8_t>(y * 255 / kPhotoHeight + n);
                q[2] = ((x / 300 + y / 300) % 2) ? 200 : 40;
                // Alpha falls from 255 at the top left to 128 at the bottom right, where (3999 +
                // 2999) * 128 / 7000 is 127, so no pixel is fully transparent.
                q[3] = static_cast<uint8_t>(255 - (x + y) * 128 / (kPhotoWidth + kPhotoHeight));
            }
        return png_of(p, kPhotoWidth, kPhotoHeight, PNG_FORMAT_RGBA);
    }();
    return data;
}

// Forwards to a memory source and counts the bytes read.
struct counting_source {
    // Must stay the first member: as_counting casts a pointer to base back to the whole struct.
    pmedia_source base;
    // Borrowed: freeing the wrapper leaves it alone, and info_parse frees it after the last use.
    pmedia_source *inner;
    uint64_t bytes;
};

counting_source *as_counting(pmedia_source *s) {
    return reinterpret_cast<counting_source *>(s);
}

// Fills in the function table by hand. Position, size and seeking go straight to inner, so a
// parser that seeks over pixel data adds nothing to the count; only bytes handed out by read do.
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
        // Adds what was delivered, not what was asked for: a request for 4096 bytes that yields
        // 100 near the end counts as 100. The caller's count pointer must not be null.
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
    // Refused, since reads through a copy of the inner source would not pass this counter.
    c->base.clone = [](pmedia_source *, pmedia_source **) -> pu_bool { return false; };
}

// Runs parse over a counting source on data and reports the bytes read against its size.
template <typename Parse>
void info_parse(benchmark::State &state, const std::string &data, Parse parse) {
    // An empty string is how the picture makers signal failure. Leaving here also keeps the ratio
    // below from dividing by zero.
    if (data.empty()) {
        state.SkipWithError("picture not made");
        return;
    }
    pmedia_source *memory = pmedia_memory_source_create();
    pmedia_memory_source_set_buffer(memory, data.data(), data.size());
    counting_source source;
    make_counting(&source, memory);
    for (auto _ : state) {
        // Reset for each pass, so the counters describe the last single parse and not a sum that
        // grows with the iteration count.
        source.bytes = 0;
        if (!parse(&source.base)) {
            state.SkipWithError("parse failed");
            break;
        }
    }
    state.counters["bytes_read"] = static_cast<double>(source.bytes);
    state.counters["file_bytes"] = static_cast<double>(data.size());
    state.counters["ratio_to_file_size"] =
        static_cast<double>(source.bytes) / static_cast<double>(data.size());
    memory->free(memory);
}

void BM_PngInfoParse(benchmark::State &state) {
    info_parse(state, big_png(), [](pmedia_source *s) {
        pmedia_png_info info;
        pmedia_png_info_init(&info);
        // The width check makes sure that a low byte count comes from a parse that did find the
        // picture's dimensions.
        const bool ok = pmedia_png_info_parse_source(&info, s) && info.width == kSide;
        pmedia_png_info_free(&info);
        return ok;
    });
}
BENCHMARK(BM_PngInfoParse)->Unit(benchmark::kMicrosecond);

void BM_BmpInfoParse(benchmark::State &state) {
    info_parse(state, big_bmp(), [](pmedia_source *s) {
        pmedia_bmp_info info;
        pmedia_bmp_info_init(&info);
        return pmedia_bmp_info_parse_source(&info, s) && info.width == kSide;
    });
}
BENCHMARK(BM_BmpInfoParse)->Unit(benchmark::kMicrosecond);

void BM_TiffInfoParse(benchmark::State &state) {
    info_parse(state, big_tiff(), [](pmedia_source *s) {
        pmedia_tiff_info info;
        pmedia_tiff_info_init(&info);
        const bool ok = pmedia_tiff_info_parse(&info, s) && info.width == kSide;
        pmedia_tiff_info_free(&info);
        return ok;
    });
}
BENCHMARK(BM_TiffInfoParse)->Unit(benchmark::kMicrosecond);

bool libpng_decode(const std::string &data, std::vector<uint8_t> *pixels) {
    png_image image;
    memset(&image, 0, sizeof(image));
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_memory(&image, data.data(), data.size())) return false;
    // The output format is chosen between the two libpng calls: the first fills in the dimensions
    // from the header, and the buffer size on the next line depends on both.
    image.format = PNG_FORMAT_RGBA;
    pixels->resize(PNG_IMAGE_SIZE(image));
    return png_image_finish_read(&image, nullptr, pixels->data(), 0, nullptr) != 0;
}

bool our_decode(const std::string &data, std::vector<uint8_t> *pixels) {
    pmedia_source *s = pmedia_memory_source_create();
    pmedia_memory_source_set_buffer(s, data.data(), data.size());
    pmedia_image_decoder *d = pmedia_png_image_decoder_create();
    d->set_source(d, s);
    d->set_pixel_format(d, PMEDIA_PIXEL_FORMAT_ARGB);
    uint64_t size = 0;
    uint32_t w = 0, h = 0;
    // Asked after the source and the pixel format are set, so that the answer can take both into
    // account; the buffer is then sized from it.
    bool ok = d->get_buffer_size(d, &size);
    if (ok) {
        pixels->resize(size);
        ok = d->decode(d, pixels->data(), size, &w, &h) && w == kPhotoWidth;
    }
    // The decoder goes before the source that it was given, and both are freed on the failure path
    // too.
    d->free(d);
    s->free(s);
    return ok;
}

double seconds_of(bool (*run)(const std::string &, std::vector<uint8_t> *), const std::string &data,
                  int times) {
    // Shared by all the runs, so only the first pays for growing the buffer and later ones reuse
    // it.
    std::vector<uint8_t> pixels;
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < times; ++i) run(data, &pixels);
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() / times;
}

void BM_LibpngSimplifiedDecode(benchmark::State &state) {
    const std::string &data = photo_png();
    std::vector<uint8_t> pixels;
    for (auto _ : state)
        if (!libpng_decode(data, &pixels)) state.SkipWithError("decode failed");
}
BENCHMARK(BM_LibpngSimplifiedDecode)->Unit(benchmark::kMillisecond);

void BM_PngDecode(benchmark::State &state) {
    const std::string &data = photo_png();
    // Timed here rather than taken from BM_LibpngSimplifiedDecode, so the ratio exists even when
    // this benchmark is run alone.
    const double reference = seconds_of(libpng_decode, data, 3);
    std::vector<uint8_t> pixels;
    double total = 0;
    int64_t runs = 0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        if (!our_decode(data, &pixels)) {
            state.SkipWithError("decode failed");
            break;
        }
        // Timed by hand because the ratio needs the seconds inside this function. A failed decode
        // leaves the loop before this line and adds neither time nor a run.
        total += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        ++runs;
    }
    // Mean seconds per decode over libpng's mean. Three runs of 0.9 s in total against a reference
    // of 0.25 s give 0.3 / 0.25 = 1.2, within the goal. With no finished run the counter is left
    // out.
    if (runs) state.counters["ratio_to_libpng"] = total / runs / reference;
    state.counters["file_bytes"] = static_cast<double>(data.size());
}
BENCHMARK(BM_PngDecode)->Unit(benchmark::kMillisecond);

}  // namespace
