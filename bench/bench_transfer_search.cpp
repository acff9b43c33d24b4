// The TransferTool's title search against the content database's own search.
//
// A share of 10 000 recordings (video items as the crawler stores them: "FS-" ids, their files,
// dates, a DLNA res) beside 2 000 music tracks and pictures that the search does not match is
// searched for a title word in pages of 100, as the web interface pages "/api/search": the
// endpoint's work builds the criteria from the terms, searches with the filter's class and
// rating parameters, fetches the page in chunks of 10, writes every object as JSON and names
// the storage. The reference makes the same database calls (connection, read transaction, the
// same criteria and sort, the same page's DIDL-Lite built) and nothing else. Both are timed in
// the same iteration; the counters give microseconds per page of each and their ratio, and one
// line reports the goal (at most 2x).
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <stdio.h>

#include <chrono>
#include <string>

#include "av/pav_didl_writer.h"
#include "cdsrdb/pcdsrdb_sqlite2.h"
#include "control/hdrl_record_destination.h"
#include "testing/pu_test_support.h"
#include "transfer/tool/transfer_tool_json.h"
#include "transfer/tool/transfer_tool_local.h"
#include "transfer/tool/transfer_tool_pin.h"

namespace {

// Times a search through the transfer tool against the same search made directly on the database.
// A set-up object, built once, creates the database from the schema script, fills it and registers
// one record destination. Each iteration first runs a batch of endpoint requests, then the same
// pages through the reference function, and adds each batch to its own total. The ratio of the two
// totals is the result, so both halves must keep asking for the same pages with the same criteria.
constexpr uint32_t kRecordings = 10000;
constexpr uint32_t kOthers = 2000;
constexpr uint32_t kPage = 100;
// Requests start kRecordings / kRequests = 200 objects apart, so the last one (49) starts at 9,800
// and ends at 9,899. Keep the last page within kRecordings when changing these numbers, as each
// reply must hold a full page.
constexpr int kRequests = 50;
constexpr const char *kRoot = "/mnt/disk1";
// The leading minus asks for descending order, so the newest recordings come first.
constexpr const char *kSort = "-dc:date";

// The slash added to the macro is where rfind cuts, so "/src/bench" gives "/src/bench/.." as the
// result.
std::string source_dir() {
    std::string here = PU_BENCH_SOURCE_DIR "/";
    return here.substr(0, here.rfind('/')) + "/..";
}

struct setup {
    setup() {
        // Comes before any early return, because the destructor frees this array whichever step
        // failed. Those returns leave ok false, which the benchmark checks.
        hdrl_record_destination_array_init(&destinations);
        const std::string path = dir.file("cds.db");
        const std::string script =
            pu_testing::read_file(source_dir() + "/cdsrdb/schema/cdsrdb_4_2.sql");
        sqlite3 *h = nullptr;
        // The schema script is run on cds.db.bak and that handle is closed before the database
        // object is created with the name cds.db.
        if (sqlite3_open((path + ".bak").c_str(), &h) != SQLITE_OK) return;
        const int rc = sqlite3_exec(h, script.c_str(), nullptr, nullptr, nullptr);
        sqlite3_close(h);
        if (rc != SQLITE_OK) return;
        db = pcdsrdb_sqlite2_create(path.c_str());
        if (db == nullptr || !pcdsrdb_start(db) || !fill() ||
            !transfer_tool_json_register_names()) {
            return;
        }
        // The destination's root is kRoot, the same folder that fill() puts in front of each
        // object's file name.
        hdrl_record_destination d{};
        ok = hdrl_record_destination_init(&d, "id", "Disk 1", kRoot, "/mnt/disk1/up", nullptr,
                                          nullptr, 1) &&
             hdrl_record_destination_array_add(&destinations, &d);
    }
    ~setup() {
        hdrl_record_destination_array_free_object(&destinations);
        if (db != nullptr) pcdsrdb_free(db);
    }
    // Resets the database in one transaction and creates all objects in a second one, which spares
    // a commit for each of the 12,000 items. The flag good carries the first failure forward:
    // later calls are skipped and the second transaction is not committed.
    bool fill() {
        const std::string head =
            "<DIDL-Lite xmlns=\"urn:schemas-upnp-org:metadata-1-0/DIDL-Lite/\" "
            "xmlns:dc=\"http://purl.org/dc/elements/1.1/\" "
            "xmlns:upnp=\"urn:schemas-upnp-org:metadata-1-0/upnp/\" "
            "xmlns:pemra=\"urn:schemas-harlok-com:metadata-1-0/pemra/DIDL-Lite/\">";
        pcdsrdb_connection *c = pcdsrdb_create_connection(db);
        bool good = c != nullptr && pcdsrdb_begin_with_flags(db, c, PCDSRDB_WRITE) &&
                    pcdsrdb_reset(db, c) && pcdsrdb_commit(db, c) &&
                    pcdsrdb_begin_with_flags(db, c, PCDSRDB_WRITE);
        // Parents are created before their children: FS-Folder under the root "0", then FS-1
        // inside it, then the items below FS-1.
        for (const char *container : {"<container id=\"FS-Folder\" parentID=\"0\" "
                                      "restricted=\"1\"><dc:title>Folders</dc:title>",
                                      "<container id=\"FS-1\" parentID=\"FS-Folder\" "
                                      "restricted=\"0\" pemra:file=\"/mnt/disk1/\"><dc:title>"
                                      "disk1</dc:title>"}) {
            const std::string didl = head + container +
                                     "<upnp:class>object.container.storageFolder</upnp:class>"
                                     "</container></DIDL-Lite>";
            good = good && pcdsrdb_create_object(db, c, didl.data(), didl.size());
        }
        // Ids run from FS-100 to FS-12099. The first 10,000 objects are recordings, every third
        // one a movie; after them odd numbers become music tracks and even ones photos.
        for (uint32_t i = 0; good && i < kRecordings + kOthers; ++i) {
            const std::string id = "FS-" + std::to_string(100 + i);
            const bool recording = i < kRecordings;
            const char *kind = !recording   ? (i % 2 ? "audioItem.musicTrack" : "imageItem.photo")
                               : i % 3 == 0 ? "videoItem.movie"
                                            : "videoItem";
            // Only recordings have the word "news" in their title, so the search should match
            // exactly kRecordings objects.
            const std::string title = recording ? "Recording " + std::to_string(i) + " news"
                                                : "Track " + std::to_string(i);
            // Uses the same parity test as the class above, so that class and MIME type agree.
            const std::string mime =
                !recording ? (i % 2 ? "audio/mpeg" : "image/jpeg") : "video/mpeg";
            char date[32];
            // For i = 25 this gives 2021-02-26T01:00:00. Days stop at 28, so the date exists in
            // every month. The pattern repeats after 168 objects, so many recordings share a date
            // and the sort meets many equal keys.
            snprintf(date, sizeof date, "20%02u-%02u-%02uT%02u:00:00", 10 + i % 14, 1 + i % 12,
                     1 + i % 28, i % 24);
            const std::string didl =
                head + "<item id=\"" + id + "\" parentID=\"FS-1\" restricted=\"0\" pemra:file=\"" +
                kRoot + "/" + id + ".ts\"><dc:title>" + title +
                "</dc:title><upnp:class>object.item." + kind + "</upnp:class><dc:date>" + date +
                "</dc:date><res protocolInfo=\"http-get:*:" + mime +
                ":DLNA.ORG_OP=01;DLNA.ORG_CI=0;DLNA.ORG_FLAGS=01700000000000000000000000000000\" "
                "size=\"" +
                std::to_string(1000000 + i) +
                "\" duration=\"0:30:00.000\">"
                "http://[[IP]]:[[PORT]]/dms/media/" +
                id + "_C0.ts</res></item></DIDL-Lite>";
            good = pcdsrdb_create_object(db, c, didl.data(), didl.size());
        }
        good = good && pcdsrdb_commit(db, c);
        if (c != nullptr) pcdsrdb_free_connection(db, c);
        return good;
    }

    // Declared first and therefore destroyed last, after the destructor body has released the
    // database whose files lie in this folder.
    pu_testing::scratch_dir dir;
    pcdsrdb *db = nullptr;
    pu_array destinations;
    bool ok = false;
};

// The reference: the same search and page of DIDL-Lite from the database alone.
bool database_only(setup &s, const std::string &criteria, uint32_t start, pu_uchar_array *result) {
    pcdsrdb_connection *c = pcdsrdb_create_connection(s.db);
    if (c == nullptr) return false;
    uint32_t total = 0, found = 0, returned = 0;
    bool good = pcdsrdb_begin_with_flags(s.db, c, PCDSRDB_READ) &&
                pcdsrdb_set_connection_parameter(s.db, c, "disable-sptv-rating", "0") &&
                pcdsrdb_set_connection_parameter(s.db, c, "disable-catv-rating", "0") &&
                pcdsrdb_search(s.db, c, nullptr, nullptr, "0", criteria.c_str(), "*", nullptr,
                               start, kPage, kSort, &total, &found, nullptr);
    // Walks the page in chunks, moving on by the number of objects returned. The buffer is emptied
    // for each chunk, so it ends up with the last chunk's document only. A chunk that returns
    // nothing counts as a failure, since the loop would otherwise never advance.
    for (uint32_t fetched = 0; good && fetched < found; fetched += returned) {
        pu_array_truncate(result);
        good = pav_didl_lite_start(result) &&
               pcdsrdb_make_result(s.db, c, true, fetched, TRANSFER_TOOL_RESULT_CHUNK, &returned,
                                   result) &&
               pav_didl_lite_end(result) && returned > 0;
    }
    // The transaction only read, so there is nothing to commit, and a rollback ends it after
    // success and failure alike.
    pcdsrdb_rollback(s.db, c);
    pcdsrdb_free_connection(s.db, c);
    return good;
}

double seconds_since(std::chrono::steady_clock::time_point t) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

void BM_SearchPagesOf100(benchmark::State &state) {
    // Static, so the database is built on the first call only, and before the timed loop.
    static setup s;
    if (!s.ok) {
        state.SkipWithError("set-up failed");
        return;
    }
    transfer_tool_browser_hooks hooks;
    transfer_tool_local local{};
    local.db = s.db;
    local.destinations = &s.destinations;
    local.hooks = &hooks;
    local.age_limit = 0;
    local.from_box = true;
    std::string criteria;
    const char *status = nullptr;
    // These criteria serve the reference, which gets them ready-made. The endpoint's half builds
    // its own for each request, because that is part of the work being measured.
    if (!transfer_tool_make_title_criteria("news", &criteria, &status)) {
        state.SkipWithError("no criteria");
        return;
    }
    pu_uchar_array reply, result;
    pu_uchar_array_init(&reply);
    pu_uchar_array_init(&result);
    double whole = 0, database = 0;
    for (auto _ : state) {
        auto t = std::chrono::steady_clock::now();
        for (int i = 0; i < kRequests; ++i) {
            std::string terms;
            if (!transfer_tool_make_title_criteria("news", &terms, &status)) {
                state.SkipWithError("no criteria");
            }
            // The request points into terms, which must therefore live until the search returns.
            const transfer_tool_search_request r = {
                "0",   nullptr, terms.c_str(), static_cast<uint32_t>(i) * (kRecordings / kRequests),
                kPage, nullptr, nullptr};
            // The text searched for contains kPage as a literal 100, so change both together. It
            // turns a short or empty page into an error, where it would otherwise pass as a fast
            // search. Copying the reply for this check is included in the endpoint's time.
            if (!transfer_tool_search_local(&local, &r, &reply, &status) ||
                std::string(static_cast<const char *>(reply.data), reply.used)
                        .find("\"numberReturned\": 100}") == std::string::npos) {
                state.SkipWithError("search failed");
            }
        }
        whole += seconds_since(t);
        // The clock restarts here, so the second total holds the reference alone.
        t = std::chrono::steady_clock::now();
        for (int i = 0; i < kRequests; ++i) {
            if (!database_only(s, criteria, static_cast<uint32_t>(i) * (kRecordings / kRequests),
                               &result)) {
                state.SkipWithError("database failed");
            }
        }
        database += seconds_since(t);
        benchmark::DoNotOptimize(reply.data);
        benchmark::DoNotOptimize(result.data);
    }
    // Counts pages per side: 5 iterations of 50 requests are 250, so a total of 0.5 s comes out as
    // 2,000 microseconds per page. The ratio needs no such division, as both totals cover the same
    // number of pages.
    const double n = static_cast<double>(state.iterations()) * kRequests;
    const double ratio = database > 0 ? whole / database : 0;
    state.counters["search_us"] = n > 0 ? whole / n * 1e6 : 0;
    state.counters["database_us"] = n > 0 ? database / n * 1e6 : 0;
    state.counters["ratio"] = ratio;
    printf(
        "goal: a title search page of 100 within 2x the database's search and result: %.2fx: %s\n",
        ratio, ratio <= 2.0 ? "met" : "not met");
    pu_array_free(&reply);
    pu_array_free(&result);
}

// The fixed iteration count keeps the library from calling the function again with growing counts
// to find a suitable one, which would print the goal line each time. The reported time of one
// iteration covers both halves, 100 pages in all.
BENCHMARK(BM_SearchPagesOf100)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
