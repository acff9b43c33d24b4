// Content database files across architectures: a database written by the x86_64 build and
// one written by the 32-bit ARM build browse in either build exactly as one written there,
// take that build's writes, and hold row for row what a build writes itself. The objects
// carry what 32- and 64-bit builds could store differently: sizes above 4 GiB, dates before
// the epoch, at the end of 32-bit time and after it, counts at their 32-bit limits, non-ASCII
// text, and a reference. Every stored time is given, so nothing depends on the clock.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <string>
#include <vector>

#include "cdsrdb/pcdsrdb_sqlite2.h"
#include "cdsrdb/pcdsrdb_sqlite2_object_write.h"
#include "cdsrdb/tests/pcdsrdb_test_support.h"
#include "testing/pu_cross_arch.h"

namespace {

const char kName[] = "cds";
const std::string kFixtures = std::string(PU_TEST_FIXTURE_DIR) + "/cross_arch";

// Each object line of the fixture document as a DIDL-Lite document of its own.
std::vector<std::string> objects() {
    std::string text = pu_testing::read_file(kFixtures + "/objects.xml");
    std::vector<std::string> out;
    std::string root;
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(at, end - at);
        at = end + 1;
        if (line.rfind("<DIDL-Lite", 0) == 0) root = line;
        size_t first = line.find_first_not_of(' ');
        if (first != std::string::npos &&
            (line.compare(first, 5, "<item") == 0 || line.compare(first, 10, "<container") == 0))
            out.push_back(root + line.substr(first) + "</DIDL-Lite>");
    }
    return out;
}

const std::vector<std::string> kIds = {"0",    "library", "big",     "old", "far",
                                       "year", "zone",    "big-ref", "late"};

// One database file with a connection.
class database {
public:
    explicit database(const std::string &path) : path_(path) {
        pcdsrdb_testing::make_template(path + ".bak");
        db_ = pcdsrdb_sqlite2_create(path.c_str());
        if (db_ && pcdsrdb_start(db_)) c_ = pcdsrdb_create_connection(db_);
    }
    ~database() {
        if (c_) pcdsrdb_free_connection(db_, c_);
        if (db_) pcdsrdb_free(db_);
    }
    bool ok() const { return c_ != nullptr; }

    void write_objects() {
        ASSERT_TRUE(pcdsrdb_begin(db_, c_));
        for (const auto &object : objects())
            ASSERT_TRUE(pcdsrdb_create_object(db_, c_, object.data(), object.size())) << object;
        ASSERT_TRUE(
            pcdsrdb_create_reference2(db_, c_, "library", "big", "big-ref", true, nullptr, false));
        ASSERT_TRUE(pcdsrdb_commit(db_, c_));
    }
    // A later write on top of what is there.
    void write_late() {
        ASSERT_TRUE(pcdsrdb_begin(db_, c_));
        std::string text = objects().back();
        text.replace(text.find("id=\"zone\""), 9, "id=\"late\"");
        ASSERT_TRUE(pcdsrdb_create_object(db_, c_, text.data(), text.size()));
        ASSERT_TRUE(pcdsrdb_commit(db_, c_));
    }

    // Everything the database answers about the objects: each one's metadata, the children
    // of each container sorted by date, and the SystemUpdateID.
    std::string answers() {
        std::string out;
        EXPECT_TRUE(pcdsrdb_begin_with_flags(db_, c_, PCDSRDB_READ));
        for (const auto &id : kIds) {
            pu_uchar_array result;
            pu_uchar_array_init(&result);
            uint32_t update_id = 0;
            if (pcdsrdb_browse_metadata(db_, c_, nullptr, nullptr, id.c_str(), "*", nullptr,
                                        &result, &update_id))
                out += id + ": " + pu_uchar_array_str(&result) + "\n";
            else
                out += id + ": error " + std::to_string(pcdsrdb_get_error(db_, c_)) + "\n";
            pu_array_free(&result);
        }
        for (const char *container : {"0", "library"}) {
            uint32_t total = 0, found = 0, update_id = 0, returned = 0;
            pu_uchar_array result;
            pu_uchar_array_init(&result);
            if (pcdsrdb_browse_direct_children(db_, c_, nullptr, nullptr, container, "*", nullptr,
                                               0, 0, "+dc:date", &total, &found, &update_id) &&
                pcdsrdb_make_result(db_, c_, false, 0, found, &returned, &result))
                out += std::string(container) + " children " + std::to_string(total) + ": " +
                       pu_uchar_array_str(&result) + "\n";
            pu_array_free(&result);
        }
        uint32_t system = 0;
        EXPECT_TRUE(pcdsrdb_get_system_update_id(db_, c_, &system));
        out += "system update id " + std::to_string(system) + "\n";
        EXPECT_TRUE(pcdsrdb_commit(db_, c_));
        return out;
    }

    // The stored rows as the sqlite3 tool shows them; the reset token is made at random by
    // each first start and is left out.
    std::string rows() const {
        return pcdsrdb_testing::sqlite_tool(
            path_,
            "SELECT * FROM object ORDER BY oid; SELECT * FROM object_cache ORDER BY oid; "
            "SELECT * FROM child ORDER BY pid, oid; SELECT * FROM didl ORDER BY oid; "
            "SELECT * FROM original_cache ORDER BY oid; SELECT * FROM object_info ORDER BY oid, "
            "name; SELECT * FROM system_update_id; SELECT * FROM oid_sequence; "
            "SELECT * FROM number_sequence; SELECT * FROM db_version");
    }

private:
    std::string path_;
    pcdsrdb *db_ = nullptr;
    pcdsrdb_connection *c_ = nullptr;
};

class DatabaseAcrossArchitectures : public ::testing::Test {
protected:
    void SetUp() override {
        // Dates without a zone are local times; pin the zone so that stored seconds agree.
        setenv("TZ", "UTC0", 1);
        tzset();
    }
    pu_testing::scratch_dir dir;
};

TEST_F(DatabaseAcrossArchitectures, FilesOfEitherArchitectureAnswerAsOneWrittenHere) {
    database here(dir.file("here.db"));
    ASSERT_TRUE(here.ok());
    here.write_objects();
    const std::string expected_answers = here.answers();
    const std::string expected_rows = here.rows();
    // The values that a narrow type would have cut are there.
    EXPECT_NE(expected_answers.find("size=\"5368709120\""), std::string::npos) << expected_answers;
    EXPECT_NE(expected_answers.find("size=\"4294967296\""), std::string::npos) << expected_answers;
    EXPECT_NE(expected_answers.find("2038-01-19T03:14:07"), std::string::npos) << expected_answers;
    EXPECT_NE(expected_answers.find("1901-12-14T20:45:52"), std::string::npos) << expected_answers;
    here.write_late();
    const std::string later_answers = here.answers();

    for (const auto &arch : pu_testing::cross_architectures()) {
        SCOPED_TRACE("written by the " + arch + " build");
        std::string path = dir.file("cds_" + arch + ".db"), error;
        ASSERT_TRUE(pu_testing::unpack_cross_fixture(kFixtures, kName, arch, path, &error))
            << error;
        database other(path);
        ASSERT_TRUE(other.ok());
        EXPECT_EQ(other.rows(), expected_rows);
        EXPECT_EQ(other.answers(), expected_answers);
        // And back: the file takes this build's writes and answers as the one written here.
        other.write_late();
        EXPECT_EQ(other.answers(), later_answers);
    }
}

// The writer of this build's fixture (testing/make-cross-arch-fixtures).
TEST_F(DatabaseAcrossArchitectures, DISABLED_WriteFixture) {
    if (!pu_testing::cross_fixture_write_requested())
        GTEST_SKIP() << "PU_CROSS_ARCH_WRITE=1 not set";
    std::string path = dir.file("cds.db"), error;
    {
        database db(path);
        ASSERT_TRUE(db.ok());
        db.write_objects();
    }
    ASSERT_TRUE(pu_testing::pack_cross_fixture(path, kFixtures, kName, &error)) << error;
}

}  // namespace
