// The content database back ends side by side: the current back end, and the older back end
// as LMT and as STD, each filled through its own object writes with one fixture (ten
// containers of 10 000 items, half music tracks, half videos; the first is the browsed one).
// Per back end: the fill, 100 browse pages of 100 with their DIDL-Lite results, a search by
// class (total and first page of 100 with results), the same search sorted by dc:title, and for
// STD the search sorted by upnp:rating, which its cache does not cover (the metadata joins).
//
// Every case counts the SQLite virtual-machine steps of the statements it runs
// (sqlite3_stmt_status), per page; the ratio of a case's time to the same case on the current
// back end, printed in the same run, is the figure to compare.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <chrono>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>

#include "cdsrdb/pcdsrdb_sqlite.h"
#include "cdsrdb/pcdsrdb_sqlite2_browse.h"
#include "cdsrdb/tests/pcdsrdb_sqlite2_bulk.h"
#include "testing/pu_test_support.h"

namespace {

constexpr uint32_t page = 100;
constexpr uint32_t items = 10000;
constexpr uint32_t containers = 10;

enum backend { current = 0, lmt = 1, std_variant = 2 };

std::string source(const std::string &relative) {
    std::string here = PU_BENCH_SOURCE_DIR "/";
    return here.substr(0, here.rfind('/')) + "/../" + relative;
}

void run_sql(const std::string &path, const std::string &sql) {
    sqlite3 *h = nullptr;
    if (sqlite3_open(path.c_str(), &h) != SQLITE_OK ||
        sqlite3_exec(h, sql.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK)
        std::abort();
    sqlite3_close(h);
}

// Virtual-machine steps of every statement that finishes, on every handle the process opens.
uint64_t vm_steps = 0;

int on_trace(unsigned, void *, void *statement, void *) {
    vm_steps += static_cast<uint64_t>(
        sqlite3_stmt_status(static_cast<sqlite3_stmt *>(statement), SQLITE_STMTSTATUS_VM_STEP, 1));
    return 0;
}

int on_open(sqlite3 *handle, const char **, const struct sqlite3_api_routines *) {
    sqlite3_trace_v2(handle, SQLITE_TRACE_PROFILE, on_trace, nullptr);
    return SQLITE_OK;
}

struct database {
    pu_testing::scratch_dir dir;
    std::string path = dir.file("cds.db");
    pcdsrdb *db = nullptr;
    pcdsrdb_connection *c = nullptr;
    double fill_seconds = 0;
    pu_ip local;

    explicit database(backend b) {
        static const bool traced = [] {
            return sqlite3_auto_extension(reinterpret_cast<void (*)(void)>(on_open)) == SQLITE_OK;
        }();
        if (!traced) std::abort();
        const std::string schema =
            source(b == current ? "cdsrdb/schema/cdsrdb_4_2.sql" : "cdsrdb/schema/cdsrdb_4_0.sql");
        run_sql(path + ".bak", pu_testing::read_file(schema));
        const std::string definitions = source("cdsrdb/schema/cdsrdb_metadata_4_0.xml");
        db = b == current ? pcdsrdb_sqlite2_create(path.c_str())
             : b == lmt   ? pcdsrdb_sqlite_create_lmt(path.c_str(), definitions.c_str())
                          : pcdsrdb_sqlite_create_std(path.c_str(), definitions.c_str());
        if (!db || !pcdsrdb_start(db)) std::abort();
        c = pcdsrdb_create_connection(db);
        if (!c) std::abort();
        if (b != current &&
            (!pcdsrdb_begin(db, c) || !pcdsrdb_reset(db, c) || !pcdsrdb_commit(db, c)))
            std::abort();
        const auto started = std::chrono::steady_clock::now();
        for (uint32_t i = 0; i < containers; ++i) {
            if (!pcdsrdb_bulk::fill_container(db, c, "c" + std::to_string(i), items, i % 2 == 1))
                std::abort();
        }
        fill_seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        pu_ip_init(&local);
        if (!pu_ip_set(&local, "192.168.1.10", 8200)) std::abort();
    }
    ~database() {
        pcdsrdb_free_connection(db, c);
        pcdsrdb_free(db);
    }
    static database &get(backend b) {
        static std::map<backend, std::unique_ptr<database>> made;
        auto &d = made[b];
        if (!d) d = std::make_unique<database>(b);
        return *d;
    }
};

void report(benchmark::State &state, uint64_t steps, double pages) {
    state.counters["vm_steps_per_page"] = double(steps) / (pages * double(state.iterations()));
}

void BM_Fill(benchmark::State &state) {
    const backend b = static_cast<backend>(state.range(0));
    for (auto _ : state) {
        database &d = database::get(b);
        state.counters["fill_s"] = d.fill_seconds;
        state.counters["objects_per_s"] = double(containers * (items + 1)) / d.fill_seconds;
    }
}
BENCHMARK(BM_Fill)
    ->Arg(current)
    ->Arg(lmt)
    ->Arg(std_variant)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

void BM_Browse100PagesOf100(benchmark::State &state) {
    database &d = database::get(static_cast<backend>(state.range(0)));
    pu_uchar_array out;
    pu_uchar_array_init(&out);
    const uint64_t before = vm_steps;
    for (auto _ : state) {
        pcdsrdb_begin_with_flags(d.db, d.c, PCDSRDB_READ);
        for (uint32_t start = 0; start < items; start += page) {
            uint32_t total = 0, found = 0, returned = 0;
            pu_array_truncate(&out);
            if (!pcdsrdb_browse_direct_children(d.db, d.c, &d.local, nullptr, "c0", "*", nullptr,
                                                start, page, "", &total, &found, nullptr) ||
                !pcdsrdb_make_result(d.db, d.c, false, 0, found, &returned, &out) ||
                returned != page)
                state.SkipWithError("browse failed");
        }
        pcdsrdb_commit(d.db, d.c);
    }
    report(state, vm_steps - before, items / page);
    pu_array_free(&out);
}
BENCHMARK(BM_Browse100PagesOf100)
    ->Arg(current)
    ->Arg(lmt)
    ->Arg(std_variant)
    ->Unit(benchmark::kMillisecond);

// The first page of 100 of a search from the root with its result and total.
void search_page(benchmark::State &state, const char *sort) {
    database &d = database::get(static_cast<backend>(state.range(0)));
    pu_uchar_array out;
    pu_uchar_array_init(&out);
    const uint64_t before = vm_steps;
    for (auto _ : state) {
        pcdsrdb_begin_with_flags(d.db, d.c, PCDSRDB_READ);
        uint32_t total = 0, found = 0, returned = 0;
        pu_array_truncate(&out);
        if (!pcdsrdb_search(d.db, d.c, &d.local, nullptr, "0",
                            "upnp:class derivedfrom \"object.item.audioItem\"", "*", nullptr, 0,
                            page, sort, &total, &found, nullptr) ||
            !pcdsrdb_make_result(d.db, d.c, false, 0, found, &returned, &out) ||
            total != containers / 2 * items || returned != page)
            state.SkipWithError("search failed");
        pcdsrdb_commit(d.db, d.c);
    }
    report(state, vm_steps - before, 1);
    pu_array_free(&out);
}

void BM_SearchByClass(benchmark::State &state) {
    search_page(state, "");
}
BENCHMARK(BM_SearchByClass)
    ->Arg(current)
    ->Arg(lmt)
    ->Arg(std_variant)
    ->Unit(benchmark::kMillisecond);

void BM_SearchSortedByTitle(benchmark::State &state) {
    search_page(state, "+dc:title");
}
BENCHMARK(BM_SearchSortedByTitle)
    ->Arg(current)
    ->Arg(lmt)
    ->Arg(std_variant)
    ->Unit(benchmark::kMillisecond);

void BM_SearchSortedByRatingThroughMetadata(benchmark::State &state) {
    search_page(state, "+upnp:rating");
}
BENCHMARK(BM_SearchSortedByRatingThroughMetadata)->Arg(std_variant)->Unit(benchmark::kMillisecond);

}  // namespace
