// Browse, search and inserts of the current content database back end: BrowseDirectChildren of
// a container of 10 000 items in pages of 100 with the DIDL-Lite result of each page, Search by
// class over 110 000 objects (the total matches and the first page of 100), and 100 000 objects
// created through the object writes in one transaction.
//
// Each case has a reference run in the same process: the total matches counted and the same
// page read with plain SQL queries, with the stored description of each row, which is the
// least any answer can cost; for the inserts, the very rows that the object writes stored,
// inserted again with plain prepared statements into a fresh copy of the template. The ratio
// of the two is the cost of the checks, the attributes, the filter and the address rewriting,
// or of parsing and checking the descriptions. Every database is filled through the object
// writes.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <cstdlib>
#include <string>
#include <vector>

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
    std::string here = PU_BENCH_SOURCE_DIR "/";
    return here.substr(0, here.rfind('/')) + "/../cdsrdb/schema/cdsrdb_4_2.sql";
}

void run_sql(const std::string &path, const std::string &sql) {
    sqlite3 *h = nullptr;
    if (sqlite3_open(path.c_str(), &h) != SQLITE_OK ||
        sqlite3_exec(h, sql.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK)
        std::abort();
    sqlite3_close(h);
}

// A started database on a fresh copy of the template, with one connection.
struct started {
    pu_testing::scratch_dir dir;
    std::string path = dir.file("cds.db");
    pcdsrdb *db = nullptr;
    pcdsrdb_connection *c = nullptr;

    started() {
        run_sql(path + ".bak", pu_testing::read_file(schema_path()));
        db = pcdsrdb_sqlite2_create(path.c_str());
        if (!db || !pcdsrdb_start(db)) std::abort();
        c = pcdsrdb_create_connection(db);
        if (!c) std::abort();
    }
    ~started() {
        pcdsrdb_free_connection(db, c);
        pcdsrdb_free(db);
    }
};

// A started database with the bulk containers and the request's address.
struct database : started {
    pu_ip local;
    int64_t big_oid = 0;

    database() {
        if (!pcdsrdb_bulk::fill_container(db, c, "big", browse_items)) std::abort();
        for (uint32_t i = 0; i < search_containers; ++i) {
            if (!pcdsrdb_bulk::fill_container(db, c, "c" + std::to_string(i), 10000, i % 2 == 1))
                std::abort();
        }
        pu_ip_init(&local);
        if (!pu_ip_set(&local, "192.168.1.10", 8200)) std::abort();
        sqlite3 *h = nullptr;
        sqlite3_stmt *st = nullptr;
        if (sqlite3_open(path.c_str(), &h) != SQLITE_OK ||
            sqlite3_prepare_v2(h, "SELECT oid FROM object_cache WHERE object_id = 'big'", -1, &st,
                               nullptr) != SQLITE_OK ||
            sqlite3_step(st) != SQLITE_ROW)
            std::abort();
        big_oid = sqlite3_column_int64(st, 0);
        sqlite3_finalize(st);
        sqlite3_close(h);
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
        const std::string pid = std::to_string(d.big_oid);
        const std::string count =
            "SELECT count(*) FROM object_cache WHERE pid = " + pid + " AND enable = 1";
        const std::string rows = "SELECT oid FROM object_cache WHERE pid = " + pid +
                                 " AND enable = 1 ORDER BY oid LIMIT ? OFFSET ?";
        for (uint32_t start = 0; start < browse_items; start += page) {
            benchmark::DoNotOptimize(reference_count(h, count.c_str()));
            benchmark::DoNotOptimize(reference_page(h, rows.c_str(), start));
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

constexpr uint32_t insert_items = 100000;

const std::vector<std::string> &insert_objects() {
    static const std::vector<std::string> objects =
        pcdsrdb_bulk::container_objects("ins", insert_items);
    return objects;
}

void BM_Insert100000ThroughTheObjectWrites(benchmark::State &state) {
    for (auto _ : state) {
        state.PauseTiming();
        {
            started s;
            const std::vector<std::string> &objects = insert_objects();
            state.ResumeTiming();
            if (!pcdsrdb_bulk::create_all(s.db, s.c, objects)) state.SkipWithError("create failed");
            state.PauseTiming();
        }
        state.ResumeTiming();
    }
    state.counters["objects"] =
        benchmark::Counter(double(insert_items) * state.iterations(), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_Insert100000ThroughTheObjectWrites)->Unit(benchmark::kMillisecond)->Iterations(3);

// Every row of the per-object tables of a database filled through the object writes.
struct table_rows {
    std::string insert;
    std::vector<std::vector<sqlite3_value *>> rows;
};

const std::vector<table_rows> &stored_rows() {
    static const std::vector<table_rows> tables = [] {
        started s;
        if (!pcdsrdb_bulk::create_all(s.db, s.c, insert_objects())) std::abort();
        sqlite3 *h = nullptr;
        if (sqlite3_open(s.path.c_str(), &h) != SQLITE_OK) std::abort();
        std::vector<table_rows> out;
        for (const char *table : {"object", "object_cache", "original_cache", "child", "didl"}) {
            table_rows t;
            sqlite3_stmt *st = nullptr;
            const std::string select = std::string("SELECT * FROM ") + table + " WHERE oid > 1";
            if (sqlite3_prepare_v2(h, select.c_str(), -1, &st, nullptr) != SQLITE_OK) std::abort();
            const int columns = sqlite3_column_count(st);
            t.insert = std::string("INSERT INTO ") + table + " VALUES (?";
            for (int i = 1; i < columns; ++i) t.insert += ", ?";
            t.insert += ")";
            while (sqlite3_step(st) == SQLITE_ROW) {
                std::vector<sqlite3_value *> row;
                for (int i = 0; i < columns; ++i)
                    row.push_back(sqlite3_value_dup(sqlite3_column_value(st, i)));
                t.rows.push_back(std::move(row));
            }
            sqlite3_finalize(st);
            out.push_back(std::move(t));
        }
        sqlite3_close(h);
        return out;
    }();
    return tables;
}

void BM_Insert100000PlainPreparedReference(benchmark::State &state) {
    const std::vector<table_rows> &tables = stored_rows();
    for (auto _ : state) {
        state.PauseTiming();
        {
            // The same settings as the back end's own handles, so that the rows are checked
            // against the same constraints (the foreign keys to the object table).
            started s;
            sqlite3 *h = nullptr;
            if (sqlite3_open(s.path.c_str(), &h) != SQLITE_OK) std::abort();
            sqlite3_exec(h,
                         "PRAGMA foreign_keys=1; PRAGMA journal_mode=WAL; "
                         "PRAGMA synchronous=NORMAL; PRAGMA temp_store=2",
                         nullptr, nullptr, nullptr);
            state.ResumeTiming();
            sqlite3_exec(h, "BEGIN", nullptr, nullptr, nullptr);
            for (const table_rows &t : tables) {
                sqlite3_stmt *st = nullptr;
                sqlite3_prepare_v2(h, t.insert.c_str(), -1, &st, nullptr);
                for (const auto &row : t.rows) {
                    for (size_t i = 0; i < row.size(); ++i)
                        sqlite3_bind_value(st, static_cast<int>(i) + 1, row[i]);
                    if (sqlite3_step(st) != SQLITE_DONE) state.SkipWithError("insert failed");
                    sqlite3_reset(st);
                }
                sqlite3_finalize(st);
            }
            if (sqlite3_exec(h, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK)
                state.SkipWithError("commit failed");
            state.PauseTiming();
            sqlite3_close(h);
        }
        state.ResumeTiming();
    }
    state.counters["objects"] =
        benchmark::Counter(double(insert_items) * state.iterations(), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_Insert100000PlainPreparedReference)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
