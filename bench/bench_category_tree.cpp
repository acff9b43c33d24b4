// The category tree under a first scan: 10 000 music tracks (200 albums by 50 artists in 20
// genres, dated over ten years, in one folder per album) are created in an empty content
// database, each followed by its content event through the whole category tree, in write
// transactions of 100 items, between a run's begin and end events (the run end fills the
// rankings and sweeps empty containers).
//
// The reference, timed in the same iteration, creates the same items in another empty
// database without categorizers. The counters give both rates in events per second and their
// ratio, which is what the categories cost a scan.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "av/pav_didl_parser.h"
#include "cdsrdb/pcdsrdb_sqlite2.h"
#include "server/base/dms_resource_strings.h"
#include "server/category/dms_category_tree.h"
#include "server/category/pmsd_cds_rdb.h"
#include "testing/pu_test_support.h"

namespace {

// The sizes divide evenly: 10000 / 200 gives 50 tracks per album, 200 / 50 gives four albums per
// artist and 200 / 20 gives ten albums per genre. kBatch divides kItems too, so the last item also
// closes a full batch in scan.
constexpr uint32_t kItems = 10000;
constexpr uint32_t kAlbums = 200;
constexpr uint32_t kArtists = 50;
constexpr uint32_t kGenres = 20;
constexpr uint32_t kDays = 3650;
constexpr uint32_t kBatch = 100;

// The appended slash guarantees that rfind finds one, and cutting there gives the directory back:
// "/src/bench" becomes "/src/bench/", is cut to "/src/bench" and returned as "/src/bench/..".
std::string source_dir() {
    std::string here = PU_BENCH_SOURCE_DIR "/";
    return here.substr(0, here.rfind('/')) + "/..";
}

struct item {
    std::string didl;
    std::string path;
};

// Builds the DIDL text before any timing starts, so both scans read the same prepared strings.
// Albums are interleaved: neighbouring items belong to different albums, and an album comes back
// after 200 items.
std::vector<item> make_items() {
    std::vector<item> items;
    for (uint32_t i = 0; i < kItems; ++i) {
        const uint32_t album = i % kAlbums;
        const uint32_t artist = album % kArtists;
        const uint32_t genre = album % kGenres;
        // 37 shares no factor with 3650, so the first 3650 items visit each day number once, in
        // scattered order. For i = 100, 3700 % 3650 is 50, which gives year 2015, month 1 + 50 /
        // 31 = 2 and day 1 + 50 % 28 = 23, so 2015-02-23. The largest day of the year, 364, still
        // gives month 12, and days stop at 28, so the date exists in every month.
        const uint32_t day = (i * 37u) % kDays;
        const uint32_t year = 2015 + day / 365, month = 1 + (day % 365) / 31,
                       mday = 1 + (day % 365) % 28;
        char date[16];
        snprintf(date, sizeof date, "%04u-%02u-%02u", year, month, mday);
        const std::string id = "FS-" + std::to_string(i + 1);
        const std::string album_name = "Album " + std::to_string(album);
        const std::string artist_name = "Artist " + std::to_string(artist);
        item it;
        it.path =
            "/mnt/media/music/" + artist_name + "/" + album_name + "/" + std::to_string(i) + ".mp3";
        // The parent id is the container that empty_database creates, so these items need a
        // database made by it. Track numbers rise by one every 200 items: items 0 to 199 are track
        // 1 of their albums, and item 9999 is track 50 of album 199. The names go in unescaped,
        // which works because they hold only letters, digits and spaces.
        it.didl =
            "<DIDL-Lite xmlns=\"urn:schemas-upnp-org:metadata-1-0/DIDL-Lite/\" "
            "xmlns:dc=\"http://purl.org/dc/elements/1.1/\" "
            "xmlns:upnp=\"urn:schemas-upnp-org:metadata-1-0/upnp/\" "
            "xmlns:pemra=\"urn:schemas-harlok-com:metadata-1-0/pemra/DIDL-Lite/\">"
            "<item id=\"" +
            id + "\" parentID=\"FS-Folder\" restricted=\"1\"><dc:title>Track " + std::to_string(i) +
            "</dc:title><upnp:class>object.item.audioItem.musicTrack</upnp:class>"
            "<dc:creator>" +
            artist_name + "</dc:creator><upnp:artist>" + artist_name +
            "</upnp:artist><upnp:album>" + album_name + "</upnp:album><upnp:genre>Genre " +
            std::to_string(genre) + "</upnp:genre><upnp:originalTrackNumber>" +
            std::to_string(i / kAlbums + 1) + "</upnp:originalTrackNumber><dc:date>" + date +
            "</dc:date></item></DIDL-Lite>";
        items.push_back(std::move(it));
    }
    return items;
}

// An empty started database with the crawler's root container.
struct empty_database {
    // Declared first so that it is destroyed last, after the destructor body has closed the
    // connection and the database whose files are in it.
    pu_testing::scratch_dir dir;
    pcdsrdb *db = nullptr;
    pcdsrdb_connection *c = nullptr;

    // A failure in any checked step aborts the process, so scan and the destructor can rely on db
    // and c being set.
    empty_database() {
        const std::string path = dir.file("cds.db");
        const std::string script =
            pu_testing::read_file(source_dir() + "/cdsrdb/schema/cdsrdb_4_2.sql");
        sqlite3 *h = nullptr;
        // The schema goes into cds.db.bak through plain SQLite, while the database layer below is
        // given cds.db. The handle is closed before that layer is created.
        if (script.empty() || sqlite3_open((path + ".bak").c_str(), &h) != SQLITE_OK ||
            sqlite3_exec(h, script.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) {
            std::abort();
        }
        sqlite3_close(h);
        db = pcdsrdb_sqlite2_create(path.c_str());
        if (db == nullptr || !pcdsrdb_start(db)) std::abort();
        c = pcdsrdb_create_connection(db);
        pu_uchar_array buf;
        pu_uchar_array_init(&buf);
        // FS-Folder has to be committed before a scan starts, because each generated item names it
        // as its parent.
        if (c == nullptr || !pcdsrdb_begin_with_flags(db, c, PCDSRDB_WRITE) ||
            !pmsd_cds_rdb_make_container_didl(&buf, "FS-Folder", "0", true, "Folders",
                                              "object.container", nullptr) ||
            !pcdsrdb_create_object(db, c, static_cast<const char *>(buf.data),
                                   pu_array_bytes(&buf)) ||
            !pcdsrdb_commit(db, c)) {
            std::abort();
        }
        pu_array_free(&buf);
    }
    ~empty_database() {
        // The connection was made from db, so it is freed first.
        pcdsrdb_free_connection(db, c);
        pcdsrdb_free(db);
    }
};

// Creates every item; with a tree, each one's content event goes through it.
bool scan(empty_database *d, const std::vector<item> &items, dms_category_tree *tree) {
    auto listen = pmsd_cds_categorizer_group_get_event_listener();
    // Without a tree the group stays null and notify reports success without calling the listener.
    // The context is still filled and each item still parsed, so the plain scan pays for both and
    // they do not count as a cost of the categories.
    pmsd_cds_categorizer_group *group = tree ? dms_category_tree_get_group(tree) : nullptr;
    pu_array objects;
    pu_array_init(&objects, sizeof(pav_didl_object));
    auto notify = [&](int type, pav_didl_object *object, const char *path) {
        pcrawler_fs_cds_context e;
        pcrawler_fs_cds_context_init(&e, "FS", type, object, d->db, d->c, path);
        return group == nullptr || listen(&e, nullptr, group);
    };
    bool ok = pcdsrdb_begin_with_flags(d->db, d->c, PCDSRDB_WRITE) &&
              notify(PCRAWLER_FS_EVENT_BEGIN, nullptr, "/mnt/media/");
    for (uint32_t i = 0; ok && i < items.size(); ++i) {
        const item &it = items[i];
        // One array serves all items. It is emptied before each parse, so the new object is the
        // one at position 0.
        pav_didl_object_array_truncate_object(&objects);
        // The object is stored before its event is sent, on the same connection and in the same
        // open transaction, so a listener that queries the database can find the new row.
        ok = pcdsrdb_create_object(d->db, d->c, it.didl.data(), it.didl.size()) &&
             pav_didl_parser_packed_parse2(it.didl.data(), it.didl.size(), false, &objects) &&
             notify(PCRAWLER_FS_EVENT_ADDED,
                    static_cast<pav_didl_object *>(pu_array_get_pos(&objects, 0)), it.path.c_str());
        // Items 99, 199 and so on close a batch. With 10000 items the hundredth commit follows the
        // last item, and the transaction opened after it holds only the work of the end event.
        if (ok && (i + 1) % kBatch == 0) {
            ok =
                pcdsrdb_commit(d->db, d->c) && pcdsrdb_begin_with_flags(d->db, d->c, PCDSRDB_WRITE);
        }
    }
    // The end event comes before the commit, so that what it writes is stored and its cost falls
    // within the measured time.
    ok = ok && notify(PCRAWLER_FS_EVENT_END, nullptr, "/mnt/media/") && pcdsrdb_commit(d->db, d->c);
    pav_didl_object_array_free_object(&objects);
    return ok;
}

double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void BM_ScanThroughTheCategoryTree(benchmark::State &state) {
    const std::vector<item> items = make_items();
    pu_testing::scratch_dir dir;
    dms_resource_strings strings;
    const std::string titles = source_dir() + "/server/tests/fixtures/category_titles.xml";
    if (!dms_resource_strings_init(&strings, dir.file("language").c_str(), titles.c_str()) ||
        !dms_resource_strings_load(&strings)) {
        std::abort();
    }
    double categorized = 0, plain = 0;
    for (auto _ : state) {
        {
            // The reference has a block of its own, so its database is gone before the categorized
            // one is made. The clock starts after construction, which keeps schema loading and
            // opening out of the times.
            empty_database reference;
            const auto start = std::chrono::steady_clock::now();
            if (!scan(&reference, items, nullptr)) state.SkipWithError("plain scan failed");
            plain += seconds_since(start);
        }
        empty_database d;
        // The tree is started on d's database, so it is stopped and freed below while d still
        // exists.
        dms_category_tree tree;
        if (!dms_category_tree_init(&tree, &strings) || !dms_category_tree_build(&tree) ||
            !dms_category_tree_start(&tree, d.db)) {
            state.SkipWithError("no category tree");
            break;
        }
        const auto start = std::chrono::steady_clock::now();
        if (!scan(&d, items, &tree)) state.SkipWithError("categorized scan failed");
        const double elapsed = seconds_since(start);
        categorized += elapsed;
        // Only the categorized scan counts as the iteration's time; the plain scan shows up in the
        // counters alone.
        state.SetIterationTime(elapsed);
        dms_category_tree_stop(&tree);
        dms_category_tree_free(&tree);
    }
    const double events = double(kItems) * double(state.iterations());
    // The guards cover a run that broke off before anything was timed. As an example, 5 s with the
    // tree against 2 s without gives 2000 and 5000 events per second and a ratio of 2.5.
    state.counters["events_per_s"] = categorized > 0 ? events / categorized : 0;
    state.counters["plain_per_s"] = plain > 0 ? events / plain : 0;
    state.counters["cost_ratio"] = plain > 0 ? categorized / plain : 0;
    dms_resource_strings_free(&strings);
}
BENCHMARK(BM_ScanThroughTheCategoryTree)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(1);

}  // namespace
