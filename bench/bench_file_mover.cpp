// The file mover's copy of a 1 GiB recording between two local folders against a plain loop of
// 128 KiB reads and writes of the same file in the same run. Both end with fdatasync, which the
// mover needs before a moved source may go, so the figure compares the mover's overhead
// (progress reports, cancel checks, name choice, job thread) and not the flush. The source is
// made when the benchmark runs (varied bytes, not a sparse file) and removed after.
// Goal: the mover's rate is at least 0.8 of the plain loop's.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "testing/pu_test_support.h"
#include "transfer/manager/file_mover.h"

namespace {

constexpr uint64_t kSize = 1ull << 30;
constexpr size_t kBlock = 128 * 1024;

bool make_source(const std::string &path) {
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0) return false;
    std::vector<char> block(kBlock);
    bool ok = true;
    for (uint64_t done = 0; ok && done < kSize; done += kBlock) {
        for (size_t i = 0; i < kBlock; i += 64) block[i] = static_cast<char>((done + i) >> 7);
        ok = write(fd, block.data(), kBlock) == static_cast<ssize_t>(kBlock);
    }
    // On disk before the copies start, so that neither copy competes with its write-back.
    ok = ok && fdatasync(fd) == 0;
    return close(fd) == 0 && ok;
}

bool plain_copy(const std::string &from, const std::string &to) {
    const int in = open(from.c_str(), O_RDONLY);
    const int out = open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0666);
    std::vector<char> block(kBlock);
    bool ok = in >= 0 && out >= 0;
    for (;;) {
        if (!ok) break;
        const ssize_t n = read(in, block.data(), kBlock);
        if (n <= 0) {
            ok = n == 0;
            break;
        }
        ok = write(out, block.data(), static_cast<size_t>(n)) == n;
    }
    ok = ok && fdatasync(out) == 0;
    if (in >= 0) close(in);
    if (out >= 0) close(out);
    return ok;
}

void on_status(int outcome, void *user) {
    *static_cast<int *>(user) = outcome;
}

void BM_file_mover_against_read_write(benchmark::State &state) {
    pu_testing::scratch_dir d;
    const std::string src = d.file("rec.ts");
    if (mkdir(d.file("dst").c_str(), 0755) != 0 || !make_source(src)) {
        state.SkipWithError("source");
        return;
    }
    file_mover mover;
    file_mover_init(&mover);
    using clock = std::chrono::steady_clock;
    double mover_wall = 0, plain_wall = 0;
    bool mover_first = true;  // the order alternates, so that neither copy always goes first
    for (auto _ : state) {
        int outcome = 0;
        bool started = false, plain_ok = false;
        double wall = 0;
        auto run_mover = [&] {
            const auto t0 = clock::now();
            started = file_mover_start(&mover, src.c_str(), d.file("dst").c_str(), "", false,
                                       on_status, nullptr, nullptr, nullptr, &outcome);
            if (started) file_mover_wait(&mover);
            wall = std::chrono::duration<double>(clock::now() - t0).count();
            mover_wall += wall;
            unlink(d.file("dst/rec.ts").c_str());
        };
        auto run_plain = [&] {
            const auto t0 = clock::now();
            plain_ok = plain_copy(src, d.file("plain.ts"));
            plain_wall += std::chrono::duration<double>(clock::now() - t0).count();
            unlink(d.file("plain.ts").c_str());
        };
        if (mover_first) {
            run_mover();
            run_plain();
        } else {
            run_plain();
            run_mover();
        }
        mover_first = !mover_first;
        if (!started || outcome != FILE_MOVER_COPIED || !plain_ok) state.SkipWithError("copy");
        state.SetIterationTime(wall);
    }
    file_mover_free(&mover);
    unlink(src.c_str());
    const double mib = static_cast<double>(state.iterations()) * (kSize >> 20);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kSize));
    state.counters["mover_MiB_per_s"] = mib / mover_wall;
    state.counters["read_write_MiB_per_s"] = mib / plain_wall;
    const double ratio = plain_wall / mover_wall;
    state.counters["ratio"] = ratio;
    printf("goal: 1 GiB copy rate against a 128 KiB read/write loop >= 0.8: %.2f: %s\n", ratio,
           ratio >= 0.8 ? "met" : "not met");
}
BENCHMARK(BM_file_mover_against_read_write)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(2)
    ->UseManualTime();

}  // namespace
