// Header walks through the media library's file sources: a 4 MiB file read as a chain of
// 8-byte box headers, each followed by a forward seek over a 56-byte body, the access pattern
// of box-structured formats. The plain file source (one read and one seek system call per
// box) is the reference run; the buffered file source serves the same walk from its
// 8192-byte buffer. The ratio of the two is what the buffer saves.
#include <benchmark/benchmark.h>

#include <string>

#include "media/pmedia_source.h"
#include "testing/pu_test_support.h"

namespace {

constexpr size_t kFileSize = 4u << 20;
constexpr uint32_t kHeader = 8;
constexpr uint32_t kBox = 64;

class walk_file {
public:
    walk_file() : path_(dir_.file("boxes.bin")) {
        pu_testing::write_file(path_, std::string(kFileSize, '\x5a'));
    }
    const std::string &path() const { return path_; }

private:
    pu_testing::scratch_dir dir_;
    std::string path_;
};

const walk_file &file() {
    static walk_file f;
    return f;
}

void walk(benchmark::State &state, bool buffered) {
    pmedia_source *s =
        buffered ? pmedia_buffered_file_source_create() : pmedia_file_source_create();
    if (buffered)
        pmedia_buffered_file_source_set_path(s, file().path().c_str());
    else
        pmedia_file_source_set_path(s, file().path().c_str());
    uint64_t boxes = 0;
    for (auto _ : state) {
        s->close(s);
        if (!s->open(s)) {
            state.SkipWithError("open failed");
            break;
        }
        char header[kHeader];
        uint64_t at = 0;
        for (; at + kBox <= kFileSize; at += kBox) {
            uint32_t n = 0;
            if (!s->read(s, header, kHeader, &n) || n != kHeader || !s->seek(s, at + kBox, nullptr))
                break;
            ++boxes;
        }
        benchmark::DoNotOptimize(header);
    }
    s->free(s);
    state.counters["boxes"] =
        benchmark::Counter(static_cast<double>(boxes), benchmark::Counter::kIsRate);
}

void BM_HeaderWalkPlainFileSource(benchmark::State &state) {
    walk(state, false);
}
void BM_HeaderWalkBufferedFileSource(benchmark::State &state) {
    walk(state, true);
}

BENCHMARK(BM_HeaderWalkPlainFileSource)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_HeaderWalkBufferedFileSource)->Unit(benchmark::kMillisecond);

}  // namespace
