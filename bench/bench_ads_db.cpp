// The automatic downloader's database with 100 000 reservations: the next due item and one
// 100-row item list through the database layer, against the same two queries run by plain
// sqlite3 prepared statements on the same file in the same run (goal: at most 1.5 times).
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <stdio.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "automation/ads_rdb.h"
#include "testing/pu_test_support.h"

namespace {

using namespace pemra::dmsp::ads;

// Measures what the database layer costs on top of SQLite. It fills a scratch database, then in
// each iteration times the layer's list call and a plain statement with the same SQL, one after
// the other. The ratio of the two medians is reported as a counter and printed against the goal.
constexpr uint32_t kReservations = 100000;

// Builds a path relative to the parent of the benchmark directory. The macro must be a string
// literal, as it is joined to "/" here; rfind then cuts that slash off again.
std::string source(const std::string &relative) {
    std::string here = PU_BENCH_SOURCE_DIR "/";
    return here.substr(0, here.rfind('/')) + "/../" + relative;
}

// The file with its reservations: waiting ones spread over many tasks and dates.
bool make_file(const std::string &path) {
    int status = -1;
    // The .bak copy is made before any row is inserted, so it holds the schema alone. The && makes
    // a failure of either command show in status.
    pu_testing::run_command("sqlite3 " + pu_testing::shell_quote(path) + " < " +
                                pu_testing::shell_quote(source("automation/schema/ads.sql")) +
                                " && cp " + pu_testing::shell_quote(path) + " " +
                                pu_testing::shell_quote(path + ".bak"),
                            &status);
    if (status != 0) return false;
    auto db = rdb::database::open(path);
    if (!db) return false;
    auto c = db->open_connection();
    // One write transaction around all inserts, so SQLite commits once and not 100000 times.
    if (!c->begin_write()) return false;
    for (uint32_t i = 1; i <= kReservations; ++i) {
        rdb::reservation r;
        r.id = i;
        r.task_id = i % 40 + 1;
        r.object_id = "RD-" + std::to_string(i);
        r.title = "Recording " + std::to_string(i);
        // Scatters the dates instead of letting them rise with the id: i = 3788 gives an offset of
        // 29997172, i = 3789 wraps to 5091. The largest product, 791900000, fits in 32 bits.
        r.dc_date = 1700000000u + (i * 7919u) % 30000000u;
        r.duration_msec = 1800000u + i % 5 * 600000u;
        r.state = i % 4;
        r.next_res_start_time = r.dc_date + 3600;
        if (!rdb::insert_reservation(*c, r)) return false;
    }
    return c->commit();
}

// The same query text and values as the database layer's item list, by plain SQLite.
uint32_t plain_query(sqlite3 *h, uint32_t limit) {
    // Built on the first call only, so later samples do not include making the text.
    static const std::string text = rdb::item_list_sql(0, true);
    sqlite3_stmt *st = nullptr;
    if (sqlite3_prepare_v2(h, text.c_str(), -1, &st, nullptr) != SQLITE_OK) return 0;
    // The order must match the placeholders in the query text; the fifth value is the row limit.
    // Binding indexes start at 1, hence i + 1 below.
    const int64_t values[] = {0, 8, 0xffffffffll, 0xffffffffll, limit, 0};
    for (int i = 0; i < 6; ++i) sqlite3_bind_int64(st, i + 1, values[i]);
    uint32_t rows = 0;
    while (sqlite3_step(st) == SQLITE_ROW) {
        // Reads and drops each column, so that the baseline pays for fetching the values as well
        // as for stepping.
        for (int col = 0; col < sqlite3_column_count(st); ++col) sqlite3_column_text(st, col);
        ++rows;
    }
    sqlite3_finalize(st);
    return rows;
}

template <typename F>
double seconds(F f) {
    const auto t0 = std::chrono::steady_clock::now();
    f();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

void BM_item_lists_against_plain_sqlite(benchmark::State &state) {
    const uint32_t limit = static_cast<uint32_t>(state.range(0));
    // Declared before the connections, so it is destroyed after them.
    pu_testing::scratch_dir dir;
    const std::string path = dir.file("ads.db");
    if (!make_file(path)) {
        state.SkipWithError("cannot make the database");
        return;
    }
    auto db = rdb::database::open(path);
    auto c = db->open_connection();
    sqlite3 *plain = nullptr;
    sqlite3_open_v2(path.c_str(), &plain, SQLITE_OPEN_READONLY, nullptr);
    std::vector<double> ours, base;
    for (auto _ : state) {
        std::vector<rdb::reservation> rows;
        rdb::item_list_query q;
        q.limit = limit;
        bool ok = true;
        ours.push_back(seconds([&] {
            ok = c->begin_read() && rdb::list_reservations(*c, q, &rows) && c->rollback();
        }));
        uint32_t plain_rows = 0;
        base.push_back(seconds([&] {
            // The layer's side runs inside a transaction, so the baseline opens and ends one too.
            sqlite3_exec(plain, "BEGIN", nullptr, nullptr, nullptr);
            plain_rows = plain_query(plain, limit);
            sqlite3_exec(plain, "ROLLBACK", nullptr, nullptr, nullptr);
        }));
        // A short result would make the timing meaningless; a failed prepare also ends up here, as
        // 0 rows.
        if (!ok || rows.size() != limit || plain_rows != limit)
            state.SkipWithError("the queries did not return their rows");
        // Reports only the layer's time; the plain run counts in the ratio alone.
        state.SetIterationTime(ours.back());
    }
    sqlite3_close(plain);
    // Takes a copy because it sorts. With 50 samples it picks index 25, so a few slow runs hardly
    // matter.
    auto median = [](std::vector<double> v) {
        std::sort(v.begin(), v.end());
        return v.empty() ? 0.0 : v[v.size() / 2];
    };
    const double ratio = median(ours) / median(base);
    state.counters["ratio_to_plain_sqlite"] = ratio;
    // A missed goal is only printed; it does not fail the run.
    printf("goal: %s out of %u reservations within 1.5x plain SQLite: %.2fx: %s\n",
           limit == 1 ? "the next due item" : "a 100-row item list", kReservations, ratio,
           ratio <= 1.5 ? "met" : "not met");
}
// UseManualTime makes the benchmark use the times set in the loop, leaving out the baseline's
// share.
BENCHMARK(BM_item_lists_against_plain_sqlite)
    ->Arg(1)
    ->Arg(100)
    ->Iterations(50)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);

}  // namespace
