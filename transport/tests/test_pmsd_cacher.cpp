// The transcoding cache over a real key/value store and real folders.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "testing/pu_test_support.h"
#include "transport/pmsd_cacher.h"

namespace {

// Checks how cached files are placed, found, replaced and removed, and what prepare does to the
// folders. The fixture gives each test its own scratch directory, store and prepared cacher, so no
// test sees another's entries. Its helpers turn text into a temporary file, hand that to the
// cacher, and return the resulting path or "" on failure, which lets the tests compare plain
// strings. The path test needs no cacher and runs without the fixture.
struct cache : ::testing::Test {
    pu_testing::scratch_dir dir;
    pmsd_cacher cacher{};
    prdb *db = nullptr;
    void SetUp() override {
        const std::string path = dir.file("cache.db");
        int status = -1;
        pu_testing::run_command("sqlite3 -batch " + pu_testing::shell_quote(path + ".bak") + " < " +
                                    pu_testing::shell_quote(std::string(PU_TEST_SOURCE_DIR) +
                                                            "/../../cdsrdb/kv/prdb_data.sql"),
                                &status);
        // A fatal failure here skips the test body, but TearDown still runs, hence its null check
        // on the store.
        ASSERT_EQ(status, 0);
        db = prdb_sqlite_create(path.c_str());
        ASSERT_NE(db, nullptr);
        ASSERT_TRUE(pmsd_cacher_init(&cacher));
        pmsd_cacher_set_db(&cacher, db);
        ASSERT_TRUE(pmsd_cacher_set_cache_dir(&cacher, dir.file("c").c_str()));
        ASSERT_TRUE(pmsd_cacher_set_temp_dir(&cacher, dir.file("t").c_str()));
        ASSERT_TRUE(pmsd_cacher_prepare(&cacher));
    }
    void TearDown() override {
        // Freed before the store it points to.
        pmsd_cacher_free(&cacher);
        if (db != nullptr) prdb_free(db);
    }
    // A new temporary file holding text.
    std::string temp(const std::string &text) {
        pu_uchar_array path;
        pu_uchar_array_init(&path);
        // EXPECT and not ASSERT, since the fatal macros return without a value and cannot be used
        // in a function that returns a string.
        EXPECT_TRUE(pmsd_cacher_get_temp_file_path(&cacher, &path));
        std::string p = pu_uchar_array_str(&path);
        pu_array_free(&path);
        pu_testing::write_file(p, text);
        return p;
    }
    std::string store(const std::string &key, const std::string &suffix, const std::string &text) {
        pu_uchar_array out;
        pu_uchar_array_init(&out);
        // Every call writes a new source file, so storing a variant again never reuses the earlier
        // one.
        const std::string source = temp(text);
        const bool ok =
            pmsd_cacher_store(&cacher, key.c_str(), suffix.c_str(), source.c_str(), &out);
        std::string p = ok ? pu_uchar_array_str(&out) : "";
        pu_array_free(&out);
        return p;
    }
    std::string lookup(const std::string &key, const std::string &suffix) {
        pu_uchar_array out;
        pu_uchar_array_init(&out);
        const bool ok = pmsd_cacher_lookup(&cacher, key.c_str(), suffix.c_str(), &out);
        std::string p = ok ? pu_uchar_array_str(&out) : "";
        pu_array_free(&out);
        return p;
    }
};

// The path is the cache folder, two numeric levels taken from the key, and the entry name. The key
// "ab" gives 97 for 'a' and 98 for 'b'; the empty key gives 0 for both levels.
TEST(cacher_path, the_hash_levels_follow_the_key_bytes) {
    const struct {
        const char *key;
        const char *dir;
    } cases[] = {
        {"ab", "/c/97/98/E/"},
        {"", "/c/0/0/E/"},
        // h1 = 'a' * 33 + 'c' = 3300 -> 0; h2 = 'b' -> 98.
        {"abc", "/c/0/98/E/"},
    };
    for (const auto &c : cases) {
        pu_uchar_array out;
        pu_uchar_array_init(&out);
        ASSERT_TRUE(pmsd_cacher_make_entry_dir_path("/c/", c.key, "E", &out));
        EXPECT_STREQ(pu_uchar_array_str(&out), c.dir) << c.key;
        pu_array_free(&out);
    }
}

TEST_F(cache, variants_share_an_entry_and_go_with_their_key) {
    const std::string small = store("/m/a.jpg", "160x160", "small");
    const std::string large = store("/m/a.jpg", "640x480", "large");
    ASSERT_FALSE(small.empty());
    ASSERT_FALSE(large.empty());
    // Cutting at the last slash leaves the entry's folder, which two suffixes of one key must
    // share.
    EXPECT_EQ(small.substr(0, small.rfind('/')), large.substr(0, large.rfind('/')));
    EXPECT_EQ(lookup("/m/a.jpg", "160x160"), small);
    EXPECT_EQ(pu_testing::read_file(large), "large");
    // Key and suffix must both match: first the key is known and the suffix is not, then the
    // reverse.
    EXPECT_EQ(lookup("/m/a.jpg", "other"), "");
    EXPECT_EQ(lookup("/m/b.jpg", "160x160"), "");
    // A second store replaces the variant.
    EXPECT_EQ(store("/m/a.jpg", "160x160", "newer"), small);
    // The path stayed the same, so only the content shows that the variant was replaced.
    EXPECT_EQ(pu_testing::read_file(small), "newer");

    ASSERT_TRUE(pmsd_cacher_remove(&cacher, "/m/a.jpg"));
    EXPECT_EQ(lookup("/m/a.jpg", "160x160"), "");
    // Removal takes no suffix. Both variants lay in this folder, so its absence shows the larger
    // one is gone too.
    EXPECT_FALSE(pu_testing::file_exists(small.substr(0, small.rfind('/'))));
}

TEST_F(cache, removal_by_prefix_takes_whole_path_components) {
    const std::string below = store("/m/music/x.mp3", "cover", "1");
    const std::string folder = store("/m/music", "cover", "2");
    const std::string beside = store("/m/musicx/y.mp3", "cover", "3");
    // The prefix matches the key equal to it and keys that go on with a slash. In
    // "/m/musicx/y.mp3" an 'x' follows it, so that entry must stay.
    ASSERT_TRUE(pmsd_cacher_remove_by_prefix(&cacher, "/m/music"));
    EXPECT_EQ(lookup("/m/music/x.mp3", "cover"), "");
    EXPECT_EQ(lookup("/m/music", "cover"), "");
    EXPECT_EQ(lookup("/m/musicx/y.mp3", "cover"), beside);
    // A prefix that ends in "/" takes everything below it.
    ASSERT_TRUE(pmsd_cacher_remove_by_prefix(&cacher, "/m/"));
    EXPECT_EQ(lookup("/m/musicx/y.mp3", "cover"), "");
}

TEST_F(cache, prepare_empties_the_temporary_folder_of_files_only) {
    const std::string left = temp("left over");
    // Makes one level only, so it relies on the temporary folder being there since SetUp.
    ASSERT_EQ(mkdir(dir.file("t/sub").c_str(), 0755), 0);
    ASSERT_TRUE(pmsd_cacher_prepare(&cacher));
    EXPECT_FALSE(pu_testing::file_exists(left));
    EXPECT_TRUE(pu_testing::file_exists(dir.file("t/sub")));
    // A cache folder that is a regular file fails.
    pu_testing::write_file(dir.file("plain"), "");
    // The setter accepts the path of a regular file; the error appears only when prepare needs a
    // folder there. An empty path, by contrast, is refused by the setter itself.
    ASSERT_TRUE(pmsd_cacher_set_cache_dir(&cacher, dir.file("plain").c_str()));
    EXPECT_FALSE(pmsd_cacher_prepare(&cacher));
    EXPECT_FALSE(pmsd_cacher_set_cache_dir(&cacher, ""));
}

}  // namespace
