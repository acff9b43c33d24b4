// The file mover's copy of a 1 GiB recording between two local folders against a plain loop of
// 128 KiB reads and writes of the same file in the same run. Both end with fdatasync, which the
// mover needs before a moved source may go, so the figure compares the mover's whole job (copy
// calls, progress reports, cancel checks, name choice, job thread) with the plain loop, flush
// included in both. The source is made when the benchmark runs (varied bytes, not a sparse file)
// and removed after.
//
// Most of either copy is the flush to the device, which other work on the machine makes vary by
// a third and more from one copy to the next, so one copy of each gives no figure. Each
// iteration is one pair of copies, the mover's and the plain loop's, in alternating order, and
// every copy starts alike: earlier copies removed and what they wrote or freed on the device
// (syncfs), the source read once so that it is in the page cache. The figure is the median of
// the pairs' ratios.
// Goal: the mover's rate is at least 0.8 of the plain loop's.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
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

// The same starting state for every copy: nothing of an earlier copy is left to write back, and
// the whole source is in the page cache.
bool settle(const std::string &dir, const std::string &source) {
    const int d = open(dir.c_str(), O_RDONLY | O_DIRECTORY);
    bool ok = d >= 0 && syncfs(d) == 0;
    if (d >= 0) close(d);
    const int in = open(source.c_str(), O_RDONLY);
    std::vector<char> block(kBlock);
    uint64_t seen = 0;
    for (ssize_t n; in >= 0 && (n = read(in, block.data(), kBlock)) > 0;)
        seen += static_cast<uint64_t>(n);
    if (in >= 0) close(in);
    return ok && seen == kSize;
}

// Processor time of the whole process (the benchmark's thread and the mover's job thread), user
// and kernel, in seconds: what a copy costs a slow processor, which the device's speed hides
// from the wall clock here.
double process_cpu() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    return n == 0 ? 0 : n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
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
    std::vector<double> mover_walls, plain_walls, ratios, mover_cpus, plain_cpus;
    bool mover_first = true;  // the order alternates, so that neither copy always goes first
    for (auto _ : state) {
        int outcome = 0;
        bool started = false, plain_ok = false, settled = true;
        double mover_wall = 0, plain_wall = 0, mover_cpu = 0, plain_cpu = 0;
        auto run_mover = [&] {
            settled = settle(d.path(), src) && settled;
            const double c0 = process_cpu();
            const auto t0 = clock::now();
            started = file_mover_start(&mover, src.c_str(), d.file("dst").c_str(), "", false,
                                       on_status, nullptr, nullptr, nullptr, &outcome);
            if (started) file_mover_wait(&mover);
            mover_wall = std::chrono::duration<double>(clock::now() - t0).count();
            mover_cpu = process_cpu() - c0;
            unlink(d.file("dst/rec.ts").c_str());
        };
        auto run_plain = [&] {
            settled = settle(d.path(), src) && settled;
            const double c0 = process_cpu();
            const auto t0 = clock::now();
            plain_ok = plain_copy(src, d.file("plain.ts"));
            plain_wall = std::chrono::duration<double>(clock::now() - t0).count();
            plain_cpu = process_cpu() - c0;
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
        if (!settled || !started || outcome != FILE_MOVER_COPIED || !plain_ok) {
            state.SkipWithError("copy");
            break;
        }
        mover_walls.push_back(mover_wall);
        plain_walls.push_back(plain_wall);
        ratios.push_back(plain_wall / mover_wall);
        mover_cpus.push_back(mover_cpu);
        plain_cpus.push_back(plain_cpu);
        state.SetIterationTime(mover_wall);
    }
    file_mover_free(&mover);
    unlink(src.c_str());
    if (ratios.empty()) return;
    const double mib = static_cast<double>(kSize >> 20);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kSize));
    state.counters["mover_MiB_per_s"] = mib / median(mover_walls);
    state.counters["read_write_MiB_per_s"] = mib / median(plain_walls);
    state.counters["mover_cpu_ms"] = 1000 * median(mover_cpus);
    state.counters["read_write_cpu_ms"] = 1000 * median(plain_cpus);
    const double ratio = median(ratios);
    state.counters["ratio"] = ratio;
    state.counters["ratio_min"] = *std::min_element(ratios.begin(), ratios.end());
    state.counters["ratio_max"] = *std::max_element(ratios.begin(), ratios.end());
    printf(
        "goal: 1 GiB copy rate against a 128 KiB read/write loop >= 0.8: %.2f (median of %zu "
        "pairs): %s\n",
        ratio, ratios.size(), ratio >= 0.8 ? "met" : "not met");
}
BENCHMARK(BM_file_mover_against_read_write)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(6)
    ->UseManualTime();

}  // namespace
