// The content database holder: the back end each PEMRA_DMS_DB_TYPE value chooses (only the
// first character counts; unknown values fail), the feature answers of both back ends, start
// and stop of the older back end's two variants, and the localised-title refresh that the
// current back end skips.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <string>

#include "cdsrdb/pcdsrdb_sqlite.h"
#include "server/base/dms_rdb.h"
#include "server/tests/categorizer_db.h"
#include "testing/pu_test_support.h"

namespace {

const std::string kTitles = std::string(PU_TEST_FIXTURE_DIR) + "/category_titles.xml";

class DmsRdb : public ::testing::Test {
protected:
    void SetUp() override {
        const char *old = getenv(dms_rdb_type_variable());
        saved = old != nullptr;
        if (saved) saved_value = old;
        lite = dir.file("lite.db");
        older = dir.file("cds.db");
        metadata = std::string(PU_TEST_SOURCE_DIR) + "/../../cdsrdb/schema/cdsrdb_metadata_4_0.xml";
        make_template(lite + ".bak", "cdsrdb_4_2.sql");
        make_template(older + ".bak", "cdsrdb_4_0.sql");
    }
    void TearDown() override {
        if (ready) dms_rdb_free(&rdb);
        if (saved) {
            setenv(dms_rdb_type_variable(), saved_value.c_str(), 1);
        } else {
            unsetenv(dms_rdb_type_variable());
        }
    }
    static void make_template(const std::string &path, const char *script_name) {
        const std::string script = pu_testing::read_file(std::string(PU_TEST_SOURCE_DIR) +
                                                         "/../../cdsrdb/schema/" + script_name);
        ASSERT_FALSE(script.empty());
        sqlite3 *h = nullptr;
        ASSERT_EQ(SQLITE_OK, sqlite3_open(path.c_str(), &h));
        EXPECT_EQ(SQLITE_OK, sqlite3_exec(h, script.c_str(), nullptr, nullptr, nullptr)) << path;
        sqlite3_close(h);
    }
    bool init(const char *type) {
        if (type == nullptr) {
            unsetenv(dms_rdb_type_variable());
        } else {
            setenv(dms_rdb_type_variable(), type, 1);
        }
        if (ready) dms_rdb_free(&rdb);
        ready = dms_rdb_init(&rdb, older.c_str(), lite.c_str(), metadata.c_str());
        return ready;
    }

    pu_testing::scratch_dir dir;
    std::string lite, older, metadata, saved_value;
    bool saved = false;
    dms_rdb rdb{};
    bool ready = false;
};

TEST_F(DmsRdb, TypeValuesChooseTheBackEnd) {
    struct {
        const char *type;
        bool ok;
        int objects;  // 1: current back end; 2: both older variants
        int current;  // 1: the first object; 2: the second
    } cases[] = {
        {nullptr, true, 1, 1}, {"", true, 1, 1},    {"3", true, 1, 1},  {"31", true, 1, 1},
        {"1", true, 2, 1},     {"2", true, 2, 2},   {"25", true, 2, 2}, {"0", false, 0, 0},
        {"4", false, 0, 0},    {"x3", false, 0, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.type != nullptr ? c.type : "(unset)");
        ASSERT_EQ(c.ok, init(c.type));
        if (!c.ok) continue;
        EXPECT_EQ(c.objects == 1, rdb.first == rdb.second);
        EXPECT_EQ(c.current == 1 ? rdb.first : rdb.second, dms_rdb_get(&rdb));
        ASSERT_TRUE(dms_rdb_start(&rdb));
        // The current back end has features 4 and 5 and the container update ids (1); the
        // older one 1 to 3.
        for (uint32_t feature = 1; feature <= 5; ++feature) {
            const bool current = feature == PCDSRDB_FEATURE_CONTAINER_UPDATE_IDS || feature >= 4;
            EXPECT_EQ(c.objects == 1 ? current : feature <= 3,
                      dms_rdb_is_feature_supported(&rdb, feature))
                << feature;
        }
        EXPECT_FALSE(dms_rdb_is_feature_supported(&rdb, 99));
        dms_rdb_stop(&rdb);
    }
}

TEST_F(DmsRdb, BothOlderVariantsWorkOnTheSameFile) {
    ASSERT_TRUE(init("2"));
    ASSERT_TRUE(dms_rdb_start(&rdb));
    // Both draw from the one sequence of the shared file.
    uint64_t expected = 1;
    for (pcdsrdb *db : {rdb.first, rdb.second}) {
        pcdsrdb_connection *c = pcdsrdb_create_connection(db);
        ASSERT_NE(nullptr, c);
        ASSERT_TRUE(pcdsrdb_begin_with_flags(db, c, PCDSRDB_WRITE));
        uint64_t number = 0;
        EXPECT_TRUE(pcdsrdb_get_next_number(db, c, &number));
        EXPECT_EQ(expected++, number);
        EXPECT_TRUE(pcdsrdb_commit(db, c));
        pcdsrdb_free_connection(db, c);
    }
    dms_rdb_stop(&rdb);
}

TEST_F(DmsRdb, StartFailsWhenTheFilesCannotBeMade) {
    ASSERT_TRUE(pu_testing::write_file(dir.file("blocker"), "not a folder"));
    older = dir.file("blocker") + "/cds.db";  // no template, no folder
    ASSERT_TRUE(init("1"));
    EXPECT_FALSE(dms_rdb_start(&rdb));
}

TEST_F(DmsRdb, LocalisedTitlesOnlyWhereTheDatabaseStoresThem) {
    dms_resource_strings strings;
    ASSERT_TRUE(dms_resource_strings_init(&strings, dir.file("language").c_str(), kTitles.c_str()));
    ASSERT_TRUE(dms_resource_strings_load(&strings));
    // The current back end: success without a database call (it is not even started).
    ASSERT_TRUE(init(nullptr));
    EXPECT_TRUE(dms_rdb_update_localized_titles(&rdb, &strings, nullptr, nullptr));
    // The older back end writes them, on an own connection or on the caller's.
    ASSERT_TRUE(init("1"));
    ASSERT_TRUE(dms_rdb_start(&rdb));
    EXPECT_TRUE(dms_rdb_update_localized_titles(&rdb, &strings, nullptr, nullptr));
    pcdsrdb *db = dms_rdb_get(&rdb);
    pcdsrdb_connection *c = pcdsrdb_create_connection(db);
    ASSERT_NE(nullptr, c);
    EXPECT_TRUE(dms_rdb_update_localized_titles(&rdb, &strings, db, c));
    EXPECT_FALSE(dms_rdb_update_localized_titles(&rdb, &strings, db, nullptr));
    pcdsrdb_free_connection(db, c);
    dms_rdb_stop(&rdb);
    dms_resource_strings_free(&strings);
}

}  // namespace
