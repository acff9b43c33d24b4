// Browse through the whole ContentDirectory path against the content database alone.
//
// A container of 10 000 music tracks is browsed from a client on the network: the whole path
// parses the SOAP request with the AV codec, runs the entity's Browse (own connection, read
// transaction, connection parameters, sort check, the page selected and written in chunks)
// and writes the SOAP response around the DIDL-Lite; the reference makes the same database
// calls (connection, read transaction, selection of the page with the same filter, hidden ids
// and sort, the DIDL-Lite written) and nothing else. Pages of 100 children walk through the
// container; the metadata case reads single items. Both are timed in the same iteration; the
// counters give microseconds per request of each and their ratio (the cost of the layers above
// the database).
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <chrono>
#include <string>
#include <vector>

#include "av/pav_cds_action.h"
#include "av/pav_didl_writer.h"
#include "cdsrdb/pcdsrdb_sqlite2.h"
#include "server/cds/cds_entity.h"
#include "testing/pu_test_support.h"
#include "upnp/pupnp_dvcdsc.h"

namespace {

// Fifty requests over 10000 items give a step of 200, so the pages start at 0, 200 and so on up to
// 9800. With 100 children each they do not overlap, none runs past the end, and half of the
// container is read.
constexpr uint32_t kItems = 10000;
constexpr uint32_t kPage = 100;
constexpr int kRequests = 50;
// Both paths sort by this, and the property also has to be in the caps file that setup writes.
constexpr const char *kSort = "+dc:title";

std::string source_dir() {
    std::string here = PU_BENCH_SOURCE_DIR "/";
    return here.substr(0, here.rfind('/')) + "/..";
}

// The base of 100000 keeps the ids at one width: 0 to 9999 become T100000 to T109999.
std::string item_id(uint32_t i) {
    return "T" + std::to_string(100000 + i);
}

// Holds the filled database and the ContentDirectory entity running on top of it. The constructor
// cannot report failure itself, so users must check ok before sending requests.
struct setup {
    // Each early return leaves ok false, which run turns into a skipped benchmark. The service is
    // initialised before the first return because the destructor frees it in every case.
    setup() {
        pupnp_dvcdsc_service_init(&service);
        const std::string path = dir.file("cds.db");
        const std::string script =
            pu_testing::read_file(source_dir() + "/cdsrdb/schema/cdsrdb_4_2.sql");
        sqlite3 *h = nullptr;
        if (sqlite3_open((path + ".bak").c_str(), &h) != SQLITE_OK) return;
        const int rc = sqlite3_exec(h, script.c_str(), nullptr, nullptr, nullptr);
        sqlite3_close(h);
        if (rc != SQLITE_OK) return;
        db = pcdsrdb_sqlite2_create(path.c_str());
        if (db == nullptr || !pcdsrdb_start(db) || !fill()) return;
        // The sort capabilities must include dc:title, since the whole path checks the sort
        // criteria of each request against what is allowed.
        pu_testing::write_file(dir.file("caps"), "dc:title,dc:date,upnp:album\n");
        for (const char *n :
             {"sync_dir_list_path", "sync_mime_type_list_path", "ignore_pattern_list_path",
              "category_ignore_pattern_list_path", "thumbnailer_path"}) {
            pu_param_set(&service.params, n, dir.file(n).c_str());
        }
        pu_param_set(&service.params, "usable_sort_caps_path", dir.file("caps").c_str());
        instance.service = &service;
        // The three slots hold the same database that database_only queries, so both paths read
        // the same rows.
        rdb = {db, db, db};
        if (!pmsd_cds_entity_init(&instance)) return;
        // The service is handed the address of a member, so this object must stay where it is
        // until the destructor clears the pointer.
        content_directory_service_set_dms_rdb(&rdb);
        ok = pmsd_cds_entity_start(&instance);
    }
    ~setup() {
        // The order matters: the entity stops first, then the service loses its pointer to rdb,
        // and only then is the database freed. Stopping is limited to an entity that did start.
        if (ok) pmsd_cds_entity_stop(&instance);
        pmsd_cds_entity_free(&instance);
        content_directory_service_set_dms_rdb(nullptr);
        if (db != nullptr) pcdsrdb_free(db);
        pupnp_dvcdsc_service_free(&service);
    }
    // Writes the container and the items in one transaction. The flag good carries the first
    // failure forward: later steps are skipped, nothing is committed, and the connection is still
    // freed.
    bool fill() {
        const std::string head =
            "<DIDL-Lite xmlns=\"urn:schemas-upnp-org:metadata-1-0/DIDL-Lite/\" "
            "xmlns:dc=\"http://purl.org/dc/elements/1.1/\" "
            "xmlns:upnp=\"urn:schemas-upnp-org:metadata-1-0/upnp/\" "
            "xmlns:pemra=\"urn:schemas-harlok-com:metadata-1-0/pemra/DIDL-Lite/\">";
        pcdsrdb_connection *c = pcdsrdb_create_connection(db);
        bool good = c != nullptr && pcdsrdb_begin_with_flags(db, c, PCDSRDB_WRITE);
        std::string didl = head +
                           "<container id=\"C\" parentID=\"0\" restricted=\"1\"><dc:title>C"
                           "</dc:title><upnp:class>object.container</upnp:class></container>"
                           "</DIDL-Lite>";
        good = good && pcdsrdb_create_object(db, c, didl.data(), didl.size());
        for (uint32_t i = 0; good && i < kItems; ++i) {
            const std::string id = item_id(i);
            // Item 13, for example, becomes T100013, "Track 13" by Artist 13 on Album 13, with
            // track number 1 + 13 % 12 = 2. Its parent is the container C created just above.
            didl = head + "<item id=\"" + id +
                   "\" parentID=\"C\" restricted=\"1\"><dc:title>Track " + std::to_string(i) +
                   "</dc:title><dc:creator>Artist " + std::to_string(i % 50) +
                   "</dc:creator><upnp:class>object.item.audioItem.musicTrack</upnp:class>"
                   "<upnp:album>Album " +
                   std::to_string(i % 200) + "</upnp:album><upnp:originalTrackNumber>" +
                   std::to_string(1 + i % 12) +
                   "</upnp:originalTrackNumber><dc:date>2020-01-01</dc:date>"
                   "<res protocolInfo=\"http-get:*:audio/mpeg:DLNA.ORG_PN=MP3;DLNA.ORG_OP=01\" "
                   "size=\"4000000\" duration=\"0:03:20.000\" pemra:file=\"/mnt/media/" +
                   id + ".mp3\" pemra:transporter=\"file\">http://[[IP]]:[[PORT]]/" + id +
                   "_0.mp3</res></item></DIDL-Lite>";
            good = pcdsrdb_create_object(db, c, didl.data(), didl.size());
        }
        good = good && pcdsrdb_commit(db, c);
        if (c != nullptr) pcdsrdb_free_connection(db, c);
        return good;
    }

    pu_testing::scratch_dir dir;
    pcdsrdb *db = nullptr;
    dms_rdb rdb{};
    pupnp_dvcdsc_service service;
    pupnp_dvc_service_instance instance{};
    bool ok = false;
};

// Gathers one Browse answer. The three static callbacks get the object back through their user
// pointer, so it has to outlive the action_browse call it is passed to.
struct collected {
    std::string didl;
    cds_result_counts counts{};
    bool failed = false;
    static pu_bool begin(const cds_result_status *s, void *u) {
        static_cast<collected *>(u)->failed = s->failed;
        return true;
    }
    // The DIDL-Lite can arrive in several pieces, so each is appended to the text gathered so far.
    static pu_bool chunk(const char *text, void *u) {
        static_cast<collected *>(u)->didl += text;
        return true;
    }
    static pu_bool end(const cds_result_counts *c, void *u) {
        static_cast<collected *>(u)->counts = *c;
        return true;
    }
};

// One request through the whole path; false when it failed.
bool whole_path(setup &s, const std::string &body, pu_param *args, pu_uchar_array *response) {
    const char *id = nullptr, *flag = nullptr, *filter = nullptr, *sort = nullptr;
    uint32_t start = 0, count = 0;
    // The strings and numbers that the parser sets are passed on to action_browse as they are, and
    // args is supplied by the caller so that one set serves all requests.
    if (!pav_cds_parse_browse(body.data(), body.size(), args, &id, &flag, &filter, &start, &count,
                              &sort)) {
        return false;
    }
    cds_request request;
    pu_ip_set(&request.local, "192.0.2.1", 8200);
    pu_ip_set(&request.remote, "192.0.2.7", 40000);
    request.headers = nullptr;
    request.context = nullptr;
    collected out;
    // Two failures are possible: the call itself returns false, or it succeeds while the begin
    // callback was told of an error status. Since out is read straight afterwards, the callbacks
    // must have run by the time the call returns.
    if (!action_browse(&s.instance, &request, id, flag, filter, start, count, sort,
                       collected::begin, collected::chunk, collected::end, &out) ||
        out.failed) {
        return false;
    }
    return pav_cds_make_browse_response(response, 1, out.didl.c_str(), out.counts.number_returned,
                                        out.counts.total_matches, out.counts.update_id) != nullptr;
}

// The same selection and DIDL-Lite from the database alone.
bool database_only(setup &s, const std::string &id, bool metadata, uint32_t start,
                   pu_uchar_array *result) {
    // The same local address as in whole_path, so that both paths ask for the result on behalf of
    // the same server endpoint.
    pu_ip local;
    pu_ip_set(&local, "192.0.2.1", 8200);
    // A connection is opened and freed for each request, because the entity's Browse does so too;
    // keeping one open here would make the reference look cheaper.
    pcdsrdb_connection *c = pcdsrdb_create_connection(s.db);
    if (c == nullptr) return false;
    bool good = pcdsrdb_begin_with_flags(s.db, c, PCDSRDB_READ);
    uint32_t total = 0, found = 0, update = 0, returned = 0;
    if (good && metadata) {
        // Metadata needs a single call that writes straight into result, and start plays no part
        // in it.
        good = pcdsrdb_browse_metadata(s.db, c, &local, nullptr, id.c_str(), "*",
                                       cds_internal_metadata_ids(), result, &update);
    } else if (good) {
        // The selection already applies start and kPage, so pcdsrdb_make_result writes from offset
        // 0 of the selected rows. For the page at 9800 it therefore gets 0, not 9800. The start
        // and end calls put the DIDL-Lite envelope around the items.
        good = pcdsrdb_browse_direct_children(s.db, c, &local, nullptr, id.c_str(), "*",
                                              cds_internal_metadata_ids(), start, kPage, kSort,
                                              &total, &found, &update) &&
               pav_didl_lite_start(result) &&
               pcdsrdb_make_result(s.db, c, true, 0, kPage, &returned, result) &&
               pav_didl_lite_end(result);
    }
    // A read transaction has nothing to commit, so rolling back is enough to end it, whether or
    // not the selection succeeded.
    pcdsrdb_rollback(s.db, c);
    pcdsrdb_free_connection(s.db, c);
    return good;
}

double seconds_since(std::chrono::steady_clock::time_point t) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

void run(benchmark::State &state, bool metadata) {
    // Built at the first call and then shared by both benchmarks, so the 10000 items are inserted
    // once and outside the timed loops. If that fails, ok stays false and both are skipped.
    static setup s;
    if (!s.ok) {
        state.SkipWithError("set-up failed");
        return;
    }
    pu_param args;
    pu_str_array_init(&args);
    pu_uchar_array body, response, result;
    pu_uchar_array_init(&body);
    pu_uchar_array_init(&response);
    pu_uchar_array_init(&result);
    std::vector<std::string> requests;
    std::vector<std::string> ids;
    for (int i = 0; i < kRequests; ++i) {
        // Metadata requests ask for T100007, T100207 and so on up to T109807, all of which exist.
        // Page requests always name C and vary only the start.
        const uint32_t start = static_cast<uint32_t>(i) * (kItems / kRequests);
        const std::string id = metadata ? item_id(start + 7) : "C";
        ids.push_back(id);
        pav_cds_make_browse(&body, 1, id.c_str(),
                            metadata ? "BrowseMetadata" : "BrowseDirectChildren", "*",
                            metadata ? 0 : start, metadata ? 0 : kPage, metadata ? "" : kSort);
        // The request is copied out because body is reused for the next one. Encoding happens
        // before the timed loop, so the client's share of the work is not measured.
        requests.emplace_back(static_cast<const char *>(body.data), body.used);
    }
    double whole = 0, database = 0;
    for (auto _ : state) {
        auto t = std::chrono::steady_clock::now();
        for (const auto &r : requests) {
            // A failure does not return from here, so the arrays are still freed at the end of the
            // function.
            if (!whole_path(s, r, &args, &response)) state.SkipWithError("browse failed");
        }
        whole += seconds_since(t);
        t = std::chrono::steady_clock::now();
        for (int i = 0; i < kRequests; ++i) {
            // The result is emptied before each call, so that it holds one answer and does not
            // grow over the fifty requests.
            pu_array_truncate(&result);
            // Must match the start used when the requests were built, or the two halves would read
            // different pages.
            const uint32_t start = static_cast<uint32_t>(i) * (kItems / kRequests);
            if (!database_only(s, ids[i], metadata, start, &result)) {
                state.SkipWithError("database failed");
            }
        }
        database += seconds_since(t);
        benchmark::DoNotOptimize(response.data);
        benchmark::DoNotOptimize(result.data);
    }
    // Each iteration makes 50 requests per path. Five iterations are 250 requests, so 0.5 s in
    // total would show as 2000 microseconds each. The ratio needs no such division because both
    // totals cover the same number of requests.
    const double n = static_cast<double>(state.iterations()) * kRequests;
    state.counters["whole_us"] = n > 0 ? whole / n * 1e6 : 0;
    state.counters["database_us"] = n > 0 ? database / n * 1e6 : 0;
    state.counters["ratio"] = database > 0 ? whole / database : 0;
    pu_array_free(&body);
    pu_array_free(&response);
    pu_array_free(&result);
    pu_str_array_free(&args);
}

void BM_BrowsePagesOf100(benchmark::State &state) {
    run(state, false);
}
void BM_BrowseMetadataOfItems(benchmark::State &state) {
    run(state, true);
}

// The time reported for the benchmark itself covers both halves of the loop; the separate costs
// are in the counters.
BENCHMARK(BM_BrowsePagesOf100)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_BrowseMetadataOfItems)->Unit(benchmark::kMillisecond)->Iterations(20);

}  // namespace
