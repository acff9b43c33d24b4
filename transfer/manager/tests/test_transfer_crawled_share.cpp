// Local copies and moves on a share that the file-system synchroniser crawled: ffmpeg-made
// transport streams become objects of the content database, the manager copies one beside
// names that exist and moves one within the volume, and the synchroniser it asks brings the
// database after the disk (the copy appears, the moved object goes and reappears at its new
// path with the same inode).
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <map>
#include <string>
#include <thread>

#include "av/pav_didl_name.h"
#include "metadata/pmetadata_common_populator.h"
#include "metadata/pmetadata_populator_manager.h"
#include "metadata/pmetadata_resource_url.h"
#include "server/recorder/dmspu_cdsrdb.h"
#include "server/sync/fs_sync.h"
#include "transfer/manager/tests/transfer_cds_fixture.h"
#include "transfer/manager/transfer_manager.h"
#include "transport/pmsd_cacher.h"

namespace {

// Encodes ffmpeg's test picture as an MPEG-2 transport stream of the given length at path and
// returns the bytes written. A failed run gives an empty string, so callers need to check only for
// emptiness.
std::string clip(const std::string &path, int seconds) {
    int status = -1;
    pu_testing::run_command("ffmpeg -v error -y -f lavfi -i testsrc=size=320x240:rate=25 -t " +
                                std::to_string(seconds) + " -c:v mpeg2video -f mpegts " +
                                pu_testing::shell_quote(path),
                            &status);
    return status == 0 ? pu_testing::read_file(path) : std::string();
}

// SetUp builds the chain from the bottom: files, database, populators, cacher, synchroniser, then
// the manager, which is handed the database and the synchroniser. The tests start only when the
// first crawl has put the files into the database.
class CrawledShareTest : public ::testing::Test {
protected:
    void SetUp() override {
        // root keeps its trailing slash, so a file is root + "rec/rec.ts". Folder paths in the
        // database end in a slash too, which is why folders are looked up as "recordings/".
        root = dir.file("share") + "/";
        // The empty name comes first and makes the share itself; mkdir creates no parents, so the
        // two subfolders would fail before it.
        for (const std::string d : {"", "rec", "recordings"})
            ASSERT_EQ(mkdir((root + d).c_str(), 0755), 0);
        // Two seconds here against one second for the clips in recordings, so the copy can be told
        // from the files already there by its content.
        source = clip(root + "rec/rec.ts", 2);
        ASSERT_FALSE(source.empty()) << "ffmpeg failed";
        ASSERT_FALSE(clip(root + "recordings/rec.ts", 1).empty());
        // With rec.ts and rec(1).ts both taken in recordings, the copy of rec.ts has to end up as
        // rec(2).ts.
        ASSERT_FALSE(clip(root + "recordings/rec(1).ts", 1).empty());

        // The list of objects is empty: what the tests find later was put there by the crawl.
        db = transfer_test::make_cds(dir.file("cds.db"), {}, true);
        ASSERT_NE(db, nullptr);
        ASSERT_TRUE(pmetadata_resource_url_base_init(&base));
        ASSERT_TRUE(pmetadata_resource_url_base_set_scheme(&base, "http"));
        ASSERT_TRUE(pmetadata_resource_url_base_set_host_port(&base, "[[IP]]:[[PORT]]"));
        ASSERT_TRUE(pmetadata_resource_url_base_set_path(&base, "/dms/media/"));
        ASSERT_TRUE(pmetadata_populator_manager_init(&populators));
        pmetadata_populator_manager_set_resource_url_base(&populators, &base);
        pmetadata_populator *common = pmetadata_common_populator_create();
        ASSERT_NE(common, nullptr);
        ASSERT_TRUE(
            common->set_parameter(common, "pmetadata_common_populator_parameter_name_filter", "*"));
        ASSERT_TRUE(pmetadata_populator_manager_add_populator(&populators, common));
        ASSERT_EQ(mkdir(dir.file("tmp").c_str(), 0755), 0);
        // No directory is listed in advance; the share enters through share_folder below.
        ASSERT_TRUE(pu_testing::write_file(dir.file("sync_dirs.txt"), ""));
        ASSERT_TRUE(pu_testing::write_file(dir.file("sync_types.txt"), "video/mpeg,ts\n"));
        // Starting at -1 makes a command that never reports a status count as failed.
        int status = -1;
        pu_testing::run_command("sqlite3 " + pu_testing::shell_quote(dir.file("cache.db.bak")) +
                                    " < " +
                                    pu_testing::shell_quote(std::string(PU_TEST_SOURCE_DIR) +
                                                            "/../../../cdsrdb/kv/prdb_data.sql"),
                                &status);
        ASSERT_EQ(status, 0);
        store = prdb_sqlite_create(dir.file("cache.db").c_str());
        ASSERT_NE(store, nullptr);
        ASSERT_TRUE(pmsd_cacher_init(&cacher));
        // Set directly after the init, so that TearDown frees the cacher even when one of the
        // later assertions ends SetUp early.
        cacher_ready = true;
        pmsd_cacher_set_db(&cacher, store);
        ASSERT_TRUE(pmsd_cacher_set_cache_dir(&cacher, dir.file("cache").c_str()));
        ASSERT_TRUE(pmsd_cacher_set_temp_dir(&cacher, dir.file("cache_temp").c_str()));
        ASSERT_TRUE(pmsd_cacher_prepare(&cacher));
        sync = fs_sync_create(nullptr, db, nullptr, &populators, dir.file("tmp").c_str(), &cacher,
                              "Folders", nullptr, nullptr);
        ASSERT_NE(sync, nullptr);
        ASSERT_TRUE(sync->ops.load_shared_file_type_list(sync, dir.file("sync_types.txt").c_str()));
        ASSERT_TRUE(sync->ops.load_sync_dir_list(sync, dir.file("sync_dirs.txt").c_str()));
        const char *error = nullptr;
        ASSERT_TRUE(sync->ops.share_folder(sync, root.c_str(), false, 7, &error))
            << (error ? error : "");
        ASSERT_TRUE(sync->ops.start(sync));
        // The crawl goes on after start returns. Without this wait a test could look up a path
        // that has no object yet and hand an empty id to the manager.
        ASSERT_TRUE(wait_for({root + "rec/rec.ts", root + "recordings/rec.ts",
                              root + "recordings/rec(1).ts", root + "recordings/"}));

        ASSERT_TRUE(transfer_manager_init(&m, nullptr, nullptr, nullptr));
        manager_ready = true;
        transfer_manager_set_cds(&m, db);
        transfer_manager_set_sync(&m, sync);
        ASSERT_TRUE(transfer_manager_start(&m));
    }
    void TearDown() override {
        // The users go before what they use: the manager holds the database and the synchroniser,
        // and the synchroniser holds the cacher, the populators and the database, which is freed
        // last.
        if (manager_ready) transfer_manager_free(&m);
        if (sync) {
            sync->ops.stop(sync);
            sync->ops.free(sync);
        }
        if (cacher_ready) pmsd_cacher_free(&cacher);
        prdb_free(store);
        pmetadata_populator_manager_free(&populators);
        pmetadata_resource_url_base_free(&base);
        pcdsrdb_free(db);
    }

    // File path to object id of every object below the root.
    std::map<std::string, std::string> objects() {
        std::map<std::string, std::string> out;
        // Items and containers are searched separately and merged into one map, since a transfer
        // needs the id of a file as well as that of its target folder.
        for (const char *c : {"object.item", "object.container"}) {
            pu_array list;
            pu_array_init(&list, sizeof(pav_didl_object));
            const std::string criteria = std::string("upnp:class derivedfrom \"") + c + "\"";
            if (dmspu_cdsrdb_search(db, "0", criteria.c_str(), &list)) {
                for (uint32_t i = 0; i < pu_array_count(&list); ++i) {
                    const auto *o = static_cast<pav_didl_object *>(pu_array_get_pos(&list, i));
                    const char *file = pav_didl_object_attribute_array_get_value(
                        o->attributes, pav_didl_get_attribute_name("pemra:file"));
                    const char *id = pav_didl_object_attribute_array_get_value(
                        o->attributes, pav_didl_get_attribute_name("id"));
                    const char *ref = pav_didl_object_attribute_array_get_value(
                        o->attributes, pav_didl_get_attribute_name("refID"));
                    // Objects with a refID only point at another object. Taking them in could
                    // replace the id of the real object under the same path, as the map keeps one
                    // id per file.
                    if (file && id && !ref) out[file] = id;
                }
            }
            pav_didl_object_array_free_object(&list);
        }
        return out;
    }
    // Polls the database every 20 ms for up to 30 seconds until one snapshot satisfies all paths
    // together. With present false it waits until none of them has an object.
    bool wait_for(const std::vector<std::string> &paths, bool present = true) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (std::chrono::steady_clock::now() < until) {
            const auto o = objects();
            bool all = true;
            // For a vanished path count is 0, so 0 > 0 is false, which equals present == false and
            // counts as met.
            for (const auto &p : paths) all = all && (o.count(p) > 0) == present;
            if (all) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    }
    // Runs the prepared batch to its end and returns the state of its first task, or 0 when the
    // batch has no task. The state is read out before the array is freed.
    uint32_t run_one() {
        EXPECT_TRUE(transfer_manager_start_thread(&m, false));
        transfer_manager_wait(&m);
        pu_array t;
        transfer_task_array_init(&t);
        EXPECT_TRUE(transfer_manager_get_tasks(&m, &t));
        const uint32_t state =
            pu_array_count(&t) ? static_cast<transfer_task *>(pu_array_get_pos(&t, 0))->state : 0;
        transfer_task_array_free(&t);
        return state;
    }

    pu_testing::scratch_dir dir;
    std::string root, source;
    pcdsrdb *db = nullptr;
    pmetadata_resource_url_base base;
    pmetadata_populator_manager populators;
    prdb *store = nullptr;
    pmsd_cacher cacher;
    bool cacher_ready = false;
    fs_sync *sync = nullptr;
    transfer_manager m;
    bool manager_ready = false;
};

TEST_F(CrawledShareTest, CopyAndMoveFollowedByTheDatabase) {
    // A path missing from the map would yield an empty id through operator[] rather than stop the
    // test here; the wait at the end of SetUp rules that out for the paths used.
    auto o = objects();
    ASSERT_TRUE(transfer_manager_set_local_task(&m, o[root + "recordings/"].c_str(),
                                                o[root + "rec/rec.ts"].c_str(), false));
    EXPECT_EQ(run_one(), static_cast<uint32_t>(TRANSFER_STATE_DONE));
    // Compared inside EXPECT_TRUE, so a mismatch does not print two whole streams.
    EXPECT_TRUE(pu_testing::read_file(root + "recordings/rec(2).ts") == source);
    // The source path is waited for as well, because a copy must leave the object of its source in
    // place.
    EXPECT_TRUE(wait_for({root + "recordings/rec(2).ts", root + "rec/rec.ts"}));

    // A move within the volume renames: same inode, the source object goes.
    ASSERT_TRUE(transfer_manager_add_same_volume_root(&m, root.c_str()));
    struct stat before {};
    ASSERT_EQ(stat((root + "recordings/rec(2).ts").c_str(), &before), 0);
    // The first snapshot was taken before the copy existed, so the id of rec(2).ts needs a new
    // one.
    o = objects();
    const std::string moved = o[root + "recordings/rec(2).ts"];
    // The folder rec holds only rec.ts, so the moved file keeps the name rec(2).ts there.
    ASSERT_TRUE(transfer_manager_set_local_task(&m, o[root + "rec/"].c_str(), moved.c_str(), true));
    EXPECT_EQ(run_one(), static_cast<uint32_t>(TRANSFER_STATE_DONE));
    struct stat after {};
    ASSERT_EQ(stat((root + "rec/rec(2).ts").c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_TRUE(wait_for({root + "rec/rec(2).ts"}));
    EXPECT_FALSE(pu_testing::file_exists(root + "recordings/rec(2).ts"));
    // The disappearance needs a call of its own, as one call of wait_for applies a single present
    // flag to all its paths.
    EXPECT_TRUE(wait_for({root + "recordings/rec(2).ts"}, false));
}

}  // namespace
