// The server's cache store on a real cache database and real folders: a store without a cache
// folder opens disabled, folders that cannot be made fail the start and leave nothing open,
// and the destroy listener drops an item's entry or a container's whole subtree, nothing else.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "av/pav_didl_parser.h"
#include "server/app/dms_cache_store.h"
#include "testing/pu_test_support.h"

namespace {

// Exercises the cache store against a database loaded from SQL and folders in a scratch directory.
// The fixture prepares the database, and its static helpers fill the cache, query it and send
// crawler events to the destroy listener. An event is built from a small DIDL text, so the
// listener receives a really parsed object. The tests then judge the store by its flags after init
// and by which keys can still be looked up after an event.
struct CacheStore : ::testing::Test {
    pu_testing::scratch_dir dir;
    std::string db_path;
    void SetUp() override {
        db_path = dir.file("cache.db");
        int status = -1;
        // The SQL is loaded into the ".bak" file beside db_path, so cache.db itself does not exist
        // yet when a test calls init with that path.
        pu_testing::run_command("sqlite3 -batch " + pu_testing::shell_quote(db_path + ".bak") +
                                    " < " +
                                    pu_testing::shell_quote(std::string(PU_TEST_SOURCE_DIR) +
                                                            "/../../cdsrdb/kv/prdb_data.sql"),
                                &status);
        ASSERT_EQ(status, 0);
    }
    // Stores a variant for the key; true when it can be looked up afterwards.
    static bool put(dms_cache_store *s, const std::string &key) {
        pu_uchar_array path;
        pu_uchar_array_init(&path);
        // The content is first written to a temporary path supplied by the cacher and then handed
        // over under the key. Each step runs only if the one before succeeded.
        bool ok = pmsd_cacher_get_temp_file_path(&s->cacher, &path) &&
                  pu_testing::write_file(pu_uchar_array_str(&path), "jpeg");
        pu_uchar_array out;
        pu_uchar_array_init(&out);
        ok = ok &&
             pmsd_cacher_store(&s->cacher, key.c_str(), "T1.jpg", pu_uchar_array_str(&path), &out);
        pu_array_free(&out);
        pu_array_free(&path);
        return ok && cached(s, key);
    }
    static bool cached(dms_cache_store *s, const std::string &key) {
        pu_uchar_array out;
        pu_uchar_array_init(&out);
        // The variant name must be the one used in put, or stored entries would look absent.
        const bool ok = pmsd_cacher_lookup(&s->cacher, key.c_str(), "T1.jpg", &out);
        pu_array_free(&out);
        return ok;
    }
    // Sends one event for a parsed object (an item or a container with pemra:file).
    static void event(dms_cache_store *s, int type, const std::string &element,
                      const std::string &file) {
        // The element name is used both as the tag and as the class suffix, so "item" gives
        // object.item and "container" gives object.container. An empty file leaves the pemra:file
        // attribute out altogether.
        const std::string didl =
            "<DIDL-Lite xmlns=\"urn:schemas-upnp-org:metadata-1-0/DIDL-Lite/\" "
            "xmlns:dc=\"http://purl.org/dc/elements/1.1/\" "
            "xmlns:upnp=\"urn:schemas-upnp-org:metadata-1-0/upnp/\" "
            "xmlns:pemra=\"urn:schemas-harlok-com:metadata-1-0/pemra/DIDL-Lite/\"><" +
            element + " id=\"9\" parentID=\"0\" restricted=\"1\"" +
            (file.empty() ? "" : " pemra:file=\"" + file + "\"") +
            "><dc:title>t</dc:title><upnp:class>object." + element + "</upnp:class></" + element +
            "></DIDL-Lite>";
        pu_array objects;
        pu_array_init(&objects, sizeof(pav_didl_object));
        ASSERT_TRUE(pav_didl_parser_packed_parse2(didl.data(), didl.size(), false, &objects));
        ASSERT_EQ(pu_array_count(&objects), 1u);
        pcrawler_fs_cds_context context;
        pcrawler_fs_cds_context_init(&context, PCRAWLER_FS_EVENT_SOURCE, type,
                                     static_cast<pav_didl_object *>(pu_array_get_pos(&objects, 0)),
                                     nullptr, nullptr, nullptr);
        // The listener's last argument is the cacher, not the store. It must return true for
        // events it ignores too, such as an update. The context points into the parsed array,
        // which is therefore freed afterwards.
        EXPECT_TRUE(dms_cache_store_get_destroy_listener()(&context, nullptr, &s->cacher));
        pav_didl_object_array_free_object(&objects);
    }
};

TEST_F(CacheStore, WithoutACacheFolderTheStoreOpensDisabled) {
    // A null and an empty folder name must behave alike. The cast gives both list entries the same
    // type.
    for (const char *cache_dir : {static_cast<const char *>(nullptr), ""}) {
        dms_cache_store store;
        ASSERT_TRUE(
            dms_cache_store_init(&store, db_path.c_str(), cache_dir, dir.file("tmp").c_str()));
        EXPECT_FALSE(store.enabled);
        // Disabled still means a database handle is open, so the store has to be freed.
        EXPECT_NE(pmsd_cacher_get_db(&store.cacher), nullptr);
        dms_cache_store_free(&store);
    }
}

TEST_F(CacheStore, StartFailuresLeaveNothingOpen) {
    ASSERT_TRUE(pu_testing::write_file(dir.file("plain"), "x"));
    // Each case spoils one path and keeps the other two usable: the database's folder is missing,
    // or the cache or temp folder would lie below the regular file "plain".
    const struct {
        std::string db, cache, temp;
    } cases[] = {
        {dir.file("missing/cache.db"), dir.file("c"), dir.file("t")},
        {db_path, dir.file("plain/c"), dir.file("t")},  // below a file: cannot be made
        {db_path, dir.file("c"), dir.file("plain/t")},
    };
    for (const auto &c : cases) {
        dms_cache_store store;
        EXPECT_FALSE(dms_cache_store_init(&store, c.db.c_str(), c.cache.c_str(), c.temp.c_str()))
            << c.db << " " << c.cache << " " << c.temp;
        // A failed init must clean up after itself, since free is not called here.
        EXPECT_EQ(store.db, nullptr);
        EXPECT_FALSE(store.enabled);
    }
}

TEST_F(CacheStore, DestroyedObjectsLoseTheirEntriesAndNothingElse) {
    dms_cache_store store;
    ASSERT_TRUE(dms_cache_store_init(&store, db_path.c_str(), dir.file("c").c_str(),
                                     dir.file("t").c_str()));
    ASSERT_TRUE(store.enabled);
    // "/share/ab" is there because it shares the leading characters of "/share/a" without lying
    // inside it.
    for (const char *key :
         {"/share/a/x.jpg", "/share/a/b/y.jpg", "/share/ab/z.jpg", "/share/w.jpg"})
        ASSERT_TRUE(put(&store, key)) << key;

    // These two events come while w.jpg is still cached, so a wrong removal would show in the next
    // check.
    event(&store, PCRAWLER_FS_EVENT_UPDATED, "item", "/share/w.jpg");  // not a removal
    event(&store, PCRAWLER_FS_EVENT_DESTROYED, "item", "");            // no file
    EXPECT_TRUE(cached(&store, "/share/w.jpg"));

    event(&store, PCRAWLER_FS_EVENT_DESTROYED, "item", "/share/w.jpg");
    EXPECT_FALSE(cached(&store, "/share/w.jpg"));
    EXPECT_TRUE(cached(&store, "/share/a/x.jpg"));

    // A container takes its whole subtree, by whole path components.
    event(&store, PCRAWLER_FS_EVENT_DESTROYED, "container", "/share/a/");
    EXPECT_FALSE(cached(&store, "/share/a/x.jpg"));
    EXPECT_FALSE(cached(&store, "/share/a/b/y.jpg"));
    // A plain prefix test on "/share/a" would have removed this entry as well; with the closing
    // slash it does not match.
    EXPECT_TRUE(cached(&store, "/share/ab/z.jpg"));
    dms_cache_store_free(&store);
}

}  // namespace
