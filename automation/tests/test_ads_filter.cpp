// Filters and conditions: one table of conditions against items (under a fixed time zone), the
// store's AND/OR rules on a database made from the schema, and its reload after a change.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <string>

#include "automation/ads_filter.h"
#include "automation/tests/ads_test_db.h"
#include "automation/tests/ads_test_didl.h"

namespace {

using namespace pemra::dmsp::ads;
using ads_testing::didl_item;
using ads_testing::sql;

// Runs once for the whole test program, before the first test. The rows with times of day and
// dates have fixed expected numbers, so they hold only under the zone set here.
class AdsFilterEnv : public ::testing::Environment {
public:
    void SetUp() override {
        // In POSIX notation the sign is reversed: JST-9 is nine hours ahead of UTC. That is why
        // the row with 2024-01-06T00:00:00Z expects 540, the minutes from midnight to 09:00.
        setenv("TZ", "JST-9", 1);
        // The C library takes the new TZ value over here; without the call, conversions that don't
        // read the variable themselves could keep the old zone.
        tzset();
        didl_register_filter_names();
    }
};
// GoogleTest takes ownership of the environment and deletes it, so nothing here may free it. The
// variable exists to make the registration run during static initialization, before the tests
// start.
const auto *const g_env = ::testing::AddGlobalTestEnvironment(new AdsFilterEnv);

// The attributes are pasted directly behind a closing quote, so a non-empty argument must begin
// with a space. An empty one gives a resource without a duration, which the "no duration" rows
// need.
std::string res_with(const std::string &attrs) {
    return "<res protocolInfo=\"http-get:*:video/mpeg:DLNA.ORG_FLAGS="
           "00001000000000000000000000000000\"" +
           attrs + ">http://10.0.0.9/1.ts</res>";
}

// Gives a manager with a single source type "t" and no format. The tests pass that type to
// eval_cond, because the copy count can't be had without one.
std::unique_ptr<sourcetypemgr> plain_type() {
    const std::string text =
        "<ads xmlns=\"urn:schemas-harlok-com:ads-1-0\"><sources><source "
        "type=\"t\"/></sources></ads>";
    return sourcetypemgr::read_memory(text.data(), text.size(), "t.xml");
}

// Builds a condition the way a table row needs it. The second value is the tolerance around the
// first in the window rows, and stays empty where a row has none.
cond_entry cond(uint32_t name, uint32_t op, const std::string &value,
                const std::string &value2 = "") {
    cond_entry c;
    c.name = name;
    c.op = op;
    // The value type follows from the name, so a row can't pair a name with the wrong type.
    c.vtype = cond_value_type_of(name);
    c.value = value;
    c.value2 = value2;
    return c;
}

TEST(AdsCondition, OneTableOfConditionsAndItems) {
    // Handed to every item as an extra namespace declaration. The row "IPTVF overrides" uses this
    // prefix, which would be undeclared without it.
    const std::string iptvf = " xmlns:iptvf=\"urn:schemas-iptvf-or-jp:elements-1-0/\"";
    struct case_row {
        const char *what;
        cond_entry c;
        // Inner XML of the item. An empty string gives an item without the property asked for:
        // then the negative ops 2 and 8 are satisfied and the positive ones are not. Genre and
        // kind differ, since their absence reads as 0 and is compared as a number.
        std::string item;
        bool satisfied;
    };
    // Shared by the text rows. Ops 1, 3, 5 and 7 are contains, begins, ends and equals, and the
    // even op after each is its negation, so "differs" from "Evening" holds although the title
    // begins with it.
    const std::string title = "<dc:title>Evening News Special</dc:title>";
    // Bit values: the two genres together give 72, which shares 64 with the condition. Sunday is 1
    // and Saturday 64, so 65 accepts both and refuses Monday. Windows include their edges: 1800000
    // with 60000 takes 29 to 31 minutes. Times of day are minutes, so 23:50 is 1430 and far from
    // 0, as the window does not wrap. For saturation, 1193 hours are 4294800000 ms, below
    // 4294967295; had 99999999999 wrapped to 1215752191, the row would fail.
    const case_row cases[] = {
        {"title contains", cond(1, 1, "News"), title, true},
        {"contains is case-sensitive", cond(1, 1, "news"), title, false},
        {"title does not contain", cond(1, 2, "News"), title, false},
        {"begins", cond(1, 3, "Evening"), title, true},
        {"does not begin", cond(1, 4, "News"), title, true},
        {"ends", cond(1, 5, "Special"), title, true},
        {"does not end", cond(1, 6, "Special"), title, false},
        {"equals", cond(1, 7, "Evening News Special"), title, true},
        {"differs", cond(1, 8, "Evening"), title, true},
        {"op 0 on text", cond(1, 0, "News"), title, false},
        {"op 9 on text", cond(1, 9, "News"), title, false},
        {"an unknown op on text takes the first string", cond(1, 13, "x"), title, false},
        {"an unknown op on an item without title", cond(1, 13, "x"), "", true},
        {"op 2 without dc:title", cond(1, 2, "x"), "", true},
        {"op 1 without dc:title", cond(1, 1, "x"), "", false},
        {"long description counts as description", cond(2, 1, "cook"),
         "<upnp:longDescription>we cook</upnp:longDescription>", true},
        {"channel name", cond(3, 7, "NHK"), "<upnp:channelName>NHK</upnp:channelName>", true},
        {"genres ORed", cond(4, 1, "64"),
         "<upnp:genre>ドラマ</upnp:genre><upnp:genre>映画</upnp:genre>", true},
        {"genres give 72", cond(4, 7, "72"),
         "<upnp:genre>ドラマ</upnp:genre><upnp:genre>映画</upnp:genre>", true},
        {"an unknown genre", cond(4, 7, "4096"), "<upnp:genre>other</upnp:genre>", true},
        {"no genre is 0", cond(4, 2, "4095"), "", true},
        {"50 minutes at most an hour", cond(5, 10, "3600000"), res_with(" duration=\"0:50:00\""),
         true},
        {"50 minutes above an hour", cond(5, 11, "3600000"), res_with(" duration=\"0:50:00\""),
         false},
        {"29 minutes in the window", cond(5, 7, "1800000", "60000"),
         res_with(" duration=\"0:29:00\""), true},
        {"31 minutes in the window", cond(5, 7, "1800000", "60000"),
         res_with(" duration=\"0:31:00\""), true},
        {"32 minutes outside the window", cond(5, 7, "1800000", "60000"),
         res_with(" duration=\"0:32:00\""), false},
        {"no duration, positive op", cond(5, 10, "3600000"), res_with(""), false},
        {"no duration, negative op", cond(5, 8, "3600000"), res_with(""), true},
        {"unreadable duration", cond(5, 12, "0"), res_with(" duration=\"soon\""), false},
        {"a start at 00:20 in 0 +- 30", cond(9, 7, "0", "30"),
         "<upnp:scheduledStartTime>2024-01-06T00:20:00</upnp:scheduledStartTime>", true},
        {"no wrap-around midnight", cond(9, 7, "0", "30"),
         "<upnp:scheduledStartTime>2024-01-06T23:50:00</upnp:scheduledStartTime>", false},
        {"end time of day", cond(10, 7, "1430"),
         "<upnp:scheduledEndTime>2024-01-06T23:50:00</upnp:scheduledEndTime>", true},
        {"a zone converts into local time", cond(9, 7, "540"),
         "<upnp:scheduledStartTime>2024-01-06T00:00:00Z</upnp:scheduledStartTime>", true},
        {"date", cond(7, 12, "20240106"), "<dc:date>2024-01-06</dc:date>", true},
        {"date before", cond(7, 9, "20240106"), "<dc:date>2024-01-05T23:59:59</dc:date>", true},
        {"Saturday of 65", cond(8, 1, "65"), "<dc:date>2024-01-06</dc:date>", true},
        {"Sunday of 65", cond(8, 1, "65"), "<dc:date>2024-01-07</dc:date>", true},
        {"Monday of 65", cond(8, 1, "65"), "<dc:date>2024-01-08</dc:date>", false},
        {"no date, negative op", cond(8, 2, "65"), "", true},
        {"arib_bs in lower case", cond(11, 7, "2"), "<arib:objectType>arib_bs</arib:objectType>",
         true},
        {"SPTV", cond(11, 7, "8"), "<arib:objectType>SPTV-x</arib:objectType>", true},
        {"IPTVF overrides", cond(11, 7, "32"),
         "<arib:objectType>ARIB_TB</arib:objectType><iptvf:objectType>iptvf_x</iptvf:objectType>",
         true},
        {"no kind is 0", cond(11, 7, "0"), "", true},
        {"copy count of a move resource", cond(6, 7, "0"), res_with(""), true},
        {"leading digits only", cond(5, 11, "60000ms"), res_with(" duration=\"0:01:01\""), true},
        {"no digits read as 0", cond(4, 12, "x1"), "", true},
        {"digits beyond 32 bits saturate", cond(5, 10, "99999999999"),
         res_with(" duration=\"1193:00:00\""), true},
        {"op 0 on numbers", cond(4, 0, "0"), "", false},
        {"ops 3 to 6 on numbers", cond(4, 3, "0"), "", false},
        {"an unknown op on numbers once the value was had", cond(4, 13, "0"), "", false},
        {"an unknown op on numbers without the value", cond(5, 13, "0"), "", true},
        {"name 0", cond(0, 1, "x"), "", true},
        {"name 12", cond(12, 1, "x"), "", true},
    };
    // Kept for the whole loop, because each evaluation looks the source type up in it.
    auto m = plain_type();
    ASSERT_TRUE(m);
    for (const case_row &c : cases) {
        SCOPED_TRACE(c.what);
        didl_item item(c.item, iptvf);
        // Stops the test if the XML of a row did not parse, so that a typing error in the table is
        // not taken for an answer of the filter.
        ASSERT_TRUE(item.ok());
        EXPECT_EQ(eval_cond(c.c, item.object(), item.res(), m->find("t")), c.satisfied);
    }
}

// The condition compares the count with 10, and the item's flags value differs from the one in
// res_with, whose resource gives a count of 0 in the table above.
TEST(AdsCondition, ACopyCountOfMinusOneCountsAsTen) {
    auto m = plain_type();
    ASSERT_TRUE(m);
    didl_item item(
        "<res protocolInfo=\"http-get:*:video/mpeg:DLNA.ORG_FLAGS="
        "00002000000000000000000000000000\">u</res>");
    ASSERT_TRUE(item.ok());
    EXPECT_TRUE(eval_cond(cond(6, 7, "10"), item.object(), item.res(), m->find("t")));
    // Same item and same condition, with a null source type. The value is then missing, and op 7
    // as a positive op is not satisfied.
    EXPECT_FALSE(eval_cond(cond(6, 7, "10"), item.object(), item.res(), nullptr))
        << "without a source type the count cannot be had";
}

// Holds a loaded store over a scratch database. The order of the members matters: path_ is made
// from dir_, and the store is built on the database and the listener list, so it is declared last
// and destroyed first.
class AdsFilterStore : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(ads_testing::make_database(path_));
        // Task 1: a comb-1 filter (title contains "News" AND at most an hour) and a comb-2
        // filter (channel "BS1" OR genre bit 64). Task 2: only a filter whose conditions are
        // gone. Task 3: no filters at all.
        sql(path_,
            "INSERT INTO filter (id, name, comb) VALUES (10, 'and', 1), (11, 'or', 2), (12, "
            "'empty', 1);"
            "INSERT INTO cond (id, name, op, value, value2) VALUES (20, 1, 1, 'News', ''), "
            "(21, 5, 10, '3600000', ''), (22, 3, 7, 'BS1', ''), (23, 4, 1, '64', '');"
            "INSERT INTO filter_cond (filter_id, cond_id) VALUES (10, 20), (10, 21), (11, 22), "
            "(11, 23), (12, 99);"
            "INSERT INTO task_filter (task_id, filter_id) VALUES (1, 10), (1, 11), (2, 12);");
        // Opened after the rows are in the file, so that the first load below sees them all.
        db_ = rdb::database::open(path_);
        ASSERT_TRUE(db_);
        store_ = std::make_unique<filter_rdb>(*db_, listeners_);
        // After this the store answers from what it has loaded, and it hears notifications through
        // listeners_; the tests of changes depend on both.
        ASSERT_TRUE(store_->load());
    }
    // GoogleTest calls this even when SetUp stopped at a failed assertion, in which case the store
    // may not exist yet. It must be unloaded while the listener list is still alive.
    void TearDown() override {
        if (store_) store_->unload();
    }
    // Asks the store about an item given by its inner XML. The source type may be null because
    // none of the stored conditions is about the copy count. EXPECT is used since ASSERT can't
    // return from a function with a value.
    bool target(uint32_t task, const std::string &inner) {
        didl_item item(inner);
        EXPECT_TRUE(item.ok());
        return store_->is_target(task, item.object(), item.res(), nullptr);
    }

    pu_testing::scratch_dir dir_;
    std::string path_ = dir_.file("ads.db");
    std::unique_ptr<rdb::database> db_;
    // Stands in for whoever announces changes: the tests call notify on it after they have edited
    // the database.
    filter_listener_list listeners_;
    std::unique_ptr<filter_rdb> store_;
};

TEST_F(AdsFilterStore, FiltersOfATask) {
    // 50 minutes are 3000000 ms and pass the limit of 3600000; the 1:10:00 of the next item is
    // 4200000 ms and does not.
    const std::string news50 = "<dc:title>News</dc:title>" + res_with(" duration=\"0:50:00\"");
    const std::string news70 = "<dc:title>News</dc:title>" + res_with(" duration=\"1:10:00\"");
    struct row {
        const char *what;
        uint32_t task;
        std::string item;
        bool target;
    };
    // A task accepts an item as soon as one of its filters does, so the OR filter can save an item
    // that the AND filter refuses. A filter left without conditions, and a task without filters,
    // accept everything asked here.
    const row rows[] = {
        {"both conditions of the AND filter", 1, news50, true},
        {"the duration fails", 1, news70, false},
        {"the title fails", 1, "<dc:title>Drama</dc:title>" + res_with(" duration=\"0:50:00\""),
         false},
        {"the OR filter still accepts", 1, news70 + "<upnp:channelName>BS1</upnp:channelName>",
         true},
        {"the OR filter by genre", 1, news70 + "<upnp:genre>映画</upnp:genre>", true},
        {"only links to deleted conditions", 2, "<dc:title>x</dc:title>", true},
        {"a task without filters", 3, "<dc:title>x</dc:title>", true},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        EXPECT_EQ(target(r.task, r.item), r.target);
    }
}

// Shows the three effects of one notification: the new condition counts, reservations and synced
// items in state 8 are removed while those in state 4 stay, and the sync marks of the task return
// to 0.
TEST_F(AdsFilterStore, AChangeReloadsForgetsFailedItemsAndResyncsEveryTask) {
    // The edit goes straight into the file, past the store. The sync marks start at 5, 6 and 7, so
    // the zeros expected at the end must come from the reload.
    sql(path_,
        "INSERT INTO task (id, src_id, synced_system_update_id, synced_container_update_id, "
        "last_synced_time) VALUES (1, 1, 5, 6, 7);"
        "INSERT INTO reservation (id, task_id, object_id, dc_date, state) VALUES (30, 1, 'a', 0, "
        "8), (31, 1, 'b', 0, 4);"
        "INSERT INTO synced_item (task_id, object_id, dc_date, state) VALUES (1, 'a', 0, 8), (1, "
        "'b', 0, 4);"
        "UPDATE cond SET value = 'Drama' WHERE id = 20");
    // Before the notification the store still answers with the old value "News", although the row
    // already says "Drama".
    EXPECT_TRUE(target(1, "<dc:title>News</dc:title>" + res_with(" duration=\"0:50:00\"")));
    // The reload must be finished when this returns, as the next lines check its results without
    // waiting.
    listeners_.notify(0);
    // The title now fails the AND filter, and the item has neither the channel nor the genre that
    // the OR filter would take.
    EXPECT_FALSE(target(1, "<dc:title>News</dc:title>" + res_with(" duration=\"0:50:00\"")));
    EXPECT_TRUE(target(1, "<dc:title>Drama</dc:title>" + res_with(" duration=\"0:50:00\"")));
    EXPECT_EQ(sql(path_, "SELECT id FROM reservation"), "31");
    EXPECT_EQ(sql(path_, "SELECT object_id FROM synced_item"), "b");
    // With zero marks the task no longer counts as synced, so items refused by the old conditions
    // can be looked at again.
    EXPECT_EQ(sql(path_,
                  "SELECT synced_system_update_id, synced_container_update_id, "
                  "last_synced_time FROM task"),
              "0|0|0");
}

TEST_F(AdsFilterStore, AfterUnloadAChangeIsNotHeard) {
    // TearDown unloads the store again, so a second unload must do no harm.
    store_->unload();
    sql(path_, "UPDATE cond SET value = 'Drama' WHERE id = 20");
    listeners_.notify(0);
    EXPECT_TRUE(target(1, "<dc:title>News</dc:title>" + res_with(" duration=\"0:50:00\"")))
        << "the maps stay as they were";
}

TEST_F(AdsFilterStore, AFailedReloadKeepsTheOldAnswers) {
    // Takes away the table that links tasks and filters, which makes the reload fail while the
    // other tables can still be read.
    sql(path_, "DROP TABLE task_filter");
    listeners_.notify(0);
    // The refusal is the proof: had the failed reload emptied the maps, task 1 would have no
    // filters and would accept this item, as task 3 does.
    EXPECT_FALSE(target(1, "<dc:title>Drama</dc:title>" + res_with(" duration=\"0:50:00\"")))
        << "the filters in force stay";
    // A second store on the same broken database has no earlier filters to fall back on, so its
    // load must report the failure.
    filter_rdb fresh(*db_, listeners_);
    EXPECT_FALSE(fresh.load()) << "a first load that fails fails the start";
}

}  // namespace
