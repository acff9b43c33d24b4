// The device information database on a real SQLite file, read back with the sqlite3 tool:
// the three keys' values, writes skipped when nothing changes, the profile replacement rule,
// unknown servers refused, removal and the listing.
#include <gtest/gtest.h>
#include <string.h>

#include <string>

#include "testing/pu_test_log.h"
#include "testing/pu_test_support.h"
#include "transfer/remote/didb.h"
#include "util/pu_csv.h"

namespace {

// Counts the write transactions the database opens, through the store's operation table.
int g_writes = 0;
// The store's own function, kept so the wrapper can forward to it. The operation has no argument
// for test state, so this pointer and the counter are file-level variables.
pu_bool (*g_begin_type)(prdb *, int) = nullptr;
// Other transaction types are forwarded uncounted. The count rises before the real call, so a
// write transaction that fails to begin is counted too.
pu_bool counting_begin_type(prdb *store, int type) {
    if (type == PRDB_TRANSACTION_WRITE) ++g_writes;
    return g_begin_type(store, type);
}

// Each test works on its own scratch directory with a freshly opened database. Tests write through
// didb and then read the file back through a separate sqlite3 process, so they check the stored
// text and not only what didb returns.
class DidbTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Starting from -1 makes the assertion fail if the command never reports a status.
        int status = -1;
        // The SQL script is loaded into the .bak file only; nothing here creates didb.db itself
        // before didb_open is given its path.
        pu_testing::run_command("sqlite3 " + pu_testing::shell_quote(path + ".bak") + " < " +
                                    pu_testing::shell_quote(std::string(PU_TEST_SOURCE_DIR) +
                                                            "/../../cdsrdb/kv/prdb_data.sql"),
                                &status);
        ASSERT_EQ(status, 0);
        ASSERT_TRUE(didb_open(&db, path.c_str(), nullptr));
        // The original must be saved before it is replaced, or the wrapper would call itself
        // without end. Hooking after didb_open keeps the transactions of opening out of the count.
        g_begin_type = db->store->begin_type;
        db->store->begin_type = counting_begin_type;
        g_writes = 0;
        dms_info_record_array_init(&infos);
    }
    void TearDown() override {
        dms_info_record_array_free(&infos);
        didb_close(db);
    }
    // Being another process, the tool sees only what has been committed.
    std::string sql(const std::string &q) {
        int status = -1;
        std::string out = pu_testing::sqlite_tool(path, q, true, &status);
        EXPECT_EQ(status, 0) << out;
        return out;
    }
    // The key is pasted between single quotes, so it must not contain one. The cast gives text
    // whatever type the value was stored with.
    std::string value(const std::string &key) {
        return sql("SELECT CAST(value AS TEXT) FROM data WHERE key = '" + key + "'");
    }
    // What a write changes on disk: the database file (with the change counter of its header,
    // bytes 24 to 27) and, since the store runs in WAL mode, its write-ahead log. In WAL mode
    // a rewrite of equal bytes may leave both as they were, so the tests also count the write
    // transactions.
    std::string change_counter() {
        // This is no number but the full bytes of both files, so two results are equal only if
        // neither file changed.
        return pu_testing::read_file(path) + "|" + pu_testing::read_file(path + "-wal");
    }
    // The MAC, the version and the two flags are fixed, so the name is all that can differ between
    // two calls for one UDN.
    void put(const char *udn, const char *name = "Recorder") {
        const uint8_t mac[6] = {0x00, 0x1a, 0x2b, 0x3c, 0x4d, 0x5e};
        dms_info_record r;
        ASSERT_TRUE(dms_info_record_init(&r, udn, name, mac, "REC-1.00", true, false));
        EXPECT_TRUE(didb_put_device_info(db, &r));
        dms_info_record_free(&r);
    }
    // Returns the outcome instead of asserting it, since several tests expect a refusal.
    bool profiles(const char *udn, const std::string &csv) {
        pu_str_array l;
        pu_str_array_init(&l);
        pu_csv_split(csv.c_str(), &l);
        const bool ok = didb_put_upload_profiles(db, udn, &l);
        pu_str_array_free(&l);
        return ok;
    }
    // Writes straight to the store, so a test can plant values that put() would not produce.
    void raw(const std::string &key, const std::string &v) {
        ASSERT_TRUE(prdb_begin(db->store));
        ASSERT_TRUE(prdb_set_string(db->store, key.c_str(), v.c_str()));
        ASSERT_TRUE(prdb_commit(db->store));
    }

    // Must stay declared before path, whose initializer uses it. It is also destroyed after
    // TearDown has closed the database inside it.
    pu_testing::scratch_dir dir;
    std::string path = dir.file("didb.db");
    didb *db = nullptr;
    pu_array infos;
};

TEST_F(DidbTest, DeviceInformationAndUnchangedRewrite) {
    put("uuid:a");
    // The UDN itself is the key. The true and false given in put() appear as MR:1 and LP:0.
    EXPECT_EQ(value("uuid:a"), "FN:Recorder,MC:00:1a:2b:3c:4d:5e,HD:REC-1.00,MR:1,LP:0");
    const std::string counter = change_counter();
    const int writes = g_writes;
    put("uuid:a");
    EXPECT_EQ(change_counter(), counter);
    EXPECT_EQ(g_writes, writes);
    put("uuid:a", "Renamed, with comma");
    EXPECT_NE(change_counter(), counter);
    // A comma separates the fields, so the one inside the name is stored with a backslash; reading
    // it back below must remove that again.
    EXPECT_EQ(value("uuid:a"),
              "FN:Renamed\\, with comma,MC:00:1a:2b:3c:4d:5e,HD:REC-1.00,MR:1,LP:0");
    ASSERT_TRUE(didb_get_device_info(db, "uuid:a", &infos));
    ASSERT_EQ(pu_array_count(&infos), 1u);
    const auto *r = static_cast<const dms_info_record *>(pu_array_get_pos(&infos, 0));
    EXPECT_STREQ(r->udn, "uuid:a");
    EXPECT_STREQ(r->friendly_name, "Renamed, with comma");
    EXPECT_EQ(r->mac[5], 0x5e);
    EXPECT_TRUE(r->move_res);
    EXPECT_FALSE(r->lc_poweroff);
    // An unknown server fails and also empties the array, which still held the record of the
    // previous call.
    EXPECT_FALSE(didb_get_device_info(db, "uuid:none", &infos));
    EXPECT_EQ(pu_array_count(&infos), 0u);
}

TEST_F(DidbTest, UploadProfiles) {
    EXPECT_FALSE(profiles("uuid:a", "A,B,C"));  // unknown server
    // The refusal leaves no row behind, not even an orphaned profile list.
    EXPECT_EQ(sql("SELECT count(*) FROM data"), "0");
    put("uuid:a");
    ASSERT_TRUE(profiles("uuid:a", "A,B,C"));
    EXPECT_EQ(value("uuid:a-UP"), "A,B,C");
    const std::string counter = change_counter();
    const int writes = g_writes;
    EXPECT_TRUE(profiles("uuid:a", "X,Y"));  // fewer: kept
    // An identical list is accepted without a write as well, so a true result does not mean that
    // anything was stored.
    EXPECT_TRUE(profiles("uuid:a", "A,B,C"));
    EXPECT_EQ(change_counter(), counter);
    EXPECT_EQ(g_writes, writes);
    EXPECT_EQ(value("uuid:a-UP"), "A,B,C");
    EXPECT_TRUE(profiles("uuid:a", "D,E,F"));  // as many, different: replaced
    EXPECT_EQ(value("uuid:a-UP"), "D,E,F");
    // Four profiles against three stored: a longer list replaces the shorter one.
    EXPECT_TRUE(profiles("uuid:a", "A,B,C,MPEG_PS_NTSC"));
    EXPECT_EQ(value("uuid:a-UP"), "A,B,C,MPEG_PS_NTSC");
    pu_uchar_array out;
    pu_uchar_array_init(&out);
    EXPECT_TRUE(didb_get_upload_profiles(db, "uuid:a", &out));
    EXPECT_STREQ(static_cast<const char *>(out.data), "A,B,C,MPEG_PS_NTSC");
    EXPECT_FALSE(didb_get_upload_profiles(db, "uuid:b", &out));
    pu_array_free(&out);
    std::string many;
    // The loop includes the bound, so the list has DIDB_PROFILES_MAX + 1 entries. The server is
    // known by now, so the refusal comes from the length.
    for (uint32_t i = 0; i <= DIDB_PROFILES_MAX; ++i) many += (i ? ",P" : "P") + std::to_string(i);
    EXPECT_FALSE(profiles("uuid:a", many));
}

TEST_F(DidbTest, RecordDestinationsAndRemoval) {
    pu_array pairs;
    record_destination_pair_array_init(&pairs);
    ASSERT_TRUE(record_destination_pair_array_add(&pairs, "HDD", "d1"));
    ASSERT_TRUE(record_destination_pair_array_add(&pairs, "Disc, 2", "d2"));
    EXPECT_FALSE(didb_put_record_destinations(db, "uuid:a", &pairs));
    put("uuid:a");
    ASSERT_TRUE(profiles("uuid:a", "A"));
    ASSERT_TRUE(didb_put_record_destinations(db, "uuid:a", &pairs));
    // Pairs are added as name and id but stored with the id first, and the comma in the second
    // name is escaped.
    EXPECT_EQ(value("uuid:a-DE"), "d1,HDD,d2,Disc\\, 2");
    const std::string counter = change_counter();
    const int writes = g_writes;
    EXPECT_TRUE(didb_put_record_destinations(db, "uuid:a", &pairs));
    EXPECT_EQ(change_counter(), counter);
    EXPECT_EQ(g_writes, writes);
    // The array still holds the two pairs added above; a count of two shows that reading replaces
    // them and does not append.
    ASSERT_TRUE(didb_get_record_destinations(db, "uuid:a", &pairs));
    ASSERT_EQ(pu_array_count(&pairs), 2u);
    const auto *p = static_cast<const record_destination_pair *>(pu_array_get_pos(&pairs, 1));
    EXPECT_STREQ(p->name, "Disc, 2");
    EXPECT_STREQ(p->dest_id, "d2");
    pu_array dests;
    rec_dest_info_array_init(&dests);
    ASSERT_TRUE(didb_get_record_destination_infos(db, "uuid:a", &dests));
    ASSERT_EQ(pu_array_count(&dests), 2u);
    const auto *i = static_cast<const rec_dest_info *>(pu_array_get_pos(&dests, 0));
    EXPECT_STREQ(i->dest_id, "d1");
    EXPECT_STREQ(i->name, "HDD");
    // The stored text has no such field, so destinations read from it are reported as recordable.
    EXPECT_TRUE(i->recordable);
    rec_dest_info_array_free(&dests);
    record_destination_pair_array_free(&pairs);

    raw("uuid:b", "FN:other");
    // The first server has three rows, its own key plus -UP and -DE, and the planted one makes
    // four.
    EXPECT_EQ(sql("SELECT count(*) FROM data"), "4");
    ASSERT_TRUE(didb_remove_device(db, "uuid:a"));
    EXPECT_EQ(sql("SELECT group_concat(key) FROM data"), "uuid:b");
}

TEST_F(DidbTest, ListingSkipsValuesThatDoNotParse) {
    put("uuid:a");
    ASSERT_TRUE(profiles("uuid:a", "A"));
    raw("uuid:nofn", "MC:00:1a:2b:3c:4d:5e");
    raw("uuid:badmac", "FN:x,MC:00:1a:2b");
    // No MC field and one unknown field, yet this record is listed: a name is required, a MAC is
    // not, and unknown fields are passed over.
    raw("uuid:b", "FN:B,LP:1,unknown:field");
    pu_testing::log_capture log;
    ASSERT_TRUE(didb_get_device_info_list(db, &infos));
    // Five rows are stored. Besides the two bad ones, the -UP row must not be taken for a device.
    ASSERT_EQ(pu_array_count(&infos), 2u);
    // The test does not rely on the order of the listing. The space after each name keeps uuid:b
    // from matching the start of uuid:badmac.
    std::string names;
    for (uint32_t i = 0; i < 2; ++i)
        names += static_cast<const dms_info_record *>(pu_array_get_pos(&infos, i))->udn +
                 std::string(" ");
    EXPECT_NE(names.find("uuid:a "), std::string::npos);
    EXPECT_NE(names.find("uuid:b "), std::string::npos);
    EXPECT_TRUE(log.contains("uuid:badmac")) << log.all();
    EXPECT_TRUE(log.contains("uuid:nofn")) << log.all();
}

TEST(Didb, UnopenableFileFails) {
    pu_testing::scratch_dir dir;
    // A non-null start value lets the last check prove that a failed open sets the pointer to
    // null.
    didb *db = reinterpret_cast<didb *>(1);
    EXPECT_FALSE(didb_open(&db, dir.file("x.db").c_str(), dir.file("absent.bak").c_str()));
    EXPECT_EQ(db, nullptr);
}

}  // namespace
