// Browse and search of the current content database back end: BrowseDirectChildren of a
// container of 10 000 items in pages of 100 with the DIDL-Lite result of each page, and Search
// by class over 100 000 objects (the total matches and the first page of 100).
//
// Each case has a reference run in the same process: the total matches counted and the same
// page read with plain SQL queries, with the stored description of each row, which is the
// least any answer can cost. The ratio of the two is the cost of the checks, the attributes,
// the filter and the address rewriting.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <cstdlib>
#include <string>

#include "cdsrdb/pcdsrdb_sqlite2_browse.h"
#include "cdsrdb/pcdsrdb_sqlite2_object_write.h"
#include "cdsrdb/tests/pcdsrdb_sqlite2_bulk.h"
#include "testing/pu_test_support.h"

namespace {

constexpr uint32_t page = 100;
constexpr uint32_t browse_items = 10000;
// Ten containers of 10 000 items, half of them audio, half video.
constexpr uint32_t search_containers = 10;

std::string schema_path() {
    std::string here = __FILE__;
    return here.substr(0, here.rfind('/')) + "/../cdsrdb/schema/cdsrdb_4_2.sql";
}

void run_sql(const std::string &path, const std::string &sql) {
    sqlite3 *h = nullptr;
    if (sqlite3_open(path.c_str(), &h) != SQLITE_OK ||
        sqlite3_exec(h, sql.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK)
        std::abort();
    sqlite3_close(h);
}

// A started database with the bulk containers, one connection and the request's address.
struct database {
    pu_testing::scratch_dir dir;
    std::string path = dir.file("cds.db");
    pcdsrdb *db = nullptr;
    pcdsrdb_connection *c = nullptr;
    pu_ip local;

    database() {
        run_sql(path + ".bak", pu_testing::read_file(schema_path()));
        db = pcdsrdb_sqlite2_create(path.c_str());
        if (!db) std::abort();
        if (!pcdsrdb_start(db)) std::abort();
        run_sql(path, pcdsrdb_bulk::container_sql("big", 1000000, browse_items));
        for (uint32_t i = 0; i < search_containers; ++i)
            run_sql(path,
                    pcdsrdb_bulk::container_sql("c" + std::to_string(i),
                                                2000000 + int64_t(i) * 100000, 10000, i % 2 == 1));
        c = pcdsrdb_create_connection(db);
        pu_ip_init(&local);
        if (!c || !pu_ip_set(&local, "192.168.1.10", 8200)) std::abort();
    }
    ~database() {
        pcdsrdb_free_connection(db, c);
        pcdsrdb_free(db);
    }
    static database &get() {
        static database d;
        return d;
    }
};

int reference_count(sqlite3 *h, const char *sql) {
    sqlite3_stmt *count = nullptr;
    sqlite3_prepare_v2(h, sql, -1, &count, nullptr);
    sqlite3_step(count);
    int n = sqlite3_column_int(count, 0);
    sqlite3_finalize(count);
    return n;
}

// One page of the reference: the rows of a plain query and their descriptions.
size_t reference_page(sqlite3 *h, const char *sql, uint32_t offset) {
    sqlite3_stmt *rows = nullptr;
    sqlite3_stmt *didl = nullptr;
    sqlite3_prepare_v2(h, sql, -1, &rows, nullptr);
    sqlite3_prepare_v2(h, "SELECT didl FROM didl WHERE oid = ?", -1, &didl, nullptr);
    sqlite3_bind_int(rows, 1, page);
    sqlite3_bind_int(rows, 2, static_cast<int>(offset));
    size_t bytes = 0;
    while (sqlite3_step(rows) == SQLITE_ROW) {
        sqlite3_bind_int64(didl, 1, sqlite3_column_int64(rows, 0));
        if (sqlite3_step(didl) == SQLITE_ROW) bytes += sqlite3_column_bytes(didl, 0);
        sqlite3_reset(didl);
    }
    sqlite3_finalize(rows);
    sqlite3_finalize(didl);
    return bytes;
}

void BM_BrowsePagesOf100(benchmark::State &state) {
    database &d = database::get();
    pu_uchar_array out;
    pu_uchar_array_init(&out);
    size_t bytes = 0;
    for (auto _ : state) {
        pcdsrdb_begin_with_flags(d.db, d.c, PCDSRDB_READ);
        for (uint32_t start = 0; start < browse_items; start += page) {
            uint32_t total = 0, found = 0, update_id = 0, returned = 0;
            if (!pcdsrdb_browse_direct_children(d.db, d.c, &d.local, nullptr, "big", "*", nullptr,
                                                start, page, nullptr, &total, &found, &update_id) ||
                !pcdsrdb_make_result(d.db, d.c, false, 0, found, &returned, &out) ||
                returned != page)
                state.SkipWithError("browse failed");
            bytes += out.used;
            pu_array_truncate(&out);
        }
        pcdsrdb_commit(d.db, d.c);
    }
    pu_array_free(&out);
    state.counters["pages"] = benchmark::Counter(double(browse_items / page) * state.iterations(),
                                                 benchmark::Counter::kIsRate);
    state.SetBytesProcessed(static_cast<int64_t>(bytes));
}
BENCHMARK(BM_BrowsePagesOf100)->Unit(benchmark::kMillisecond);

void BM_BrowsePagesOf100Reference(benchmark::State &state) {
    database &d = database::get();
    sqlite3 *h = nullptr;
    sqlite3_open(d.path.c_str(), &h);
    for (auto _ : state) {
        sqlite3_exec(h, "BEGIN", nullptr, nullptr, nullptr);
        for (uint32_t start = 0; start < browse_items; start += page) {
            benchmark::DoNotOptimize(reference_count(
                h, "SELECT count(*) FROM object_cache WHERE pid = 1000000 AND enable = 1"));
            benchmark::DoNotOptimize(reference_page(
                h,
                "SELECT oid FROM object_cache WHERE pid = 1000000 AND enable = 1 LIMIT ? "
                "OFFSET ?",
                start));
        }
        sqlite3_exec(h, "COMMIT", nullptr, nullptr, nullptr);
    }
    sqlite3_close(h);
    state.counters["pages"] = benchmark::Counter(double(browse_items / page) * state.iterations(),
                                                 benchmark::Counter::kIsRate);
}
BENCHMARK(BM_BrowsePagesOf100Reference)->Unit(benchmark::kMillisecond);

void BM_SearchByClassOver100000(benchmark::State &state) {
    database &d = database::get();
    pu_uchar_array out;
    pu_uchar_array_init(&out);
    for (auto _ : state) {
        pcdsrdb_begin_with_flags(d.db, d.c, PCDSRDB_READ);
        uint32_t total = 0, found = 0, update_id = 0, returned = 0;
        if (!pcdsrdb_search(d.db, d.c, &d.local, nullptr, "0",
                            "upnp:class derivedfrom \"object.item.audioItem\"", "*", nullptr, 0,
                            page, nullptr, &total, &found, &update_id) ||
            !pcdsrdb_make_result(d.db, d.c, false, 0, found, &returned, &out) ||
            total != browse_items + search_containers / 2 * 10000 || returned != page)
            state.SkipWithError("search failed");
        pu_array_truncate(&out);
        pcdsrdb_commit(d.db, d.c);
    }
    pu_array_free(&out);
}
BENCHMARK(BM_SearchByClassOver100000)->Unit(benchmark::kMillisecond);

void BM_SearchByClassOver100000Reference(benchmark::State &state) {
    database &d = database::get();
    sqlite3 *h = nullptr;
    sqlite3_open(d.path.c_str(), &h);
    for (auto _ : state) {
        sqlite3_exec(h, "BEGIN", nullptr, nullptr, nullptr);
        benchmark::DoNotOptimize(
            reference_count(h, "SELECT count(*) FROM object_cache WHERE enable = 1 AND type2 = 2"));
        benchmark::DoNotOptimize(reference_page(
            h, "SELECT oid FROM object_cache WHERE enable = 1 AND type2 = 2 LIMIT ? OFFSET ?", 0));
        sqlite3_exec(h, "COMMIT", nullptr, nullptr, nullptr);
    }
    sqlite3_close(h);
}
BENCHMARK(BM_SearchByClassOver100000Reference)->Unit(benchmark::kMillisecond);

}  // namespace
