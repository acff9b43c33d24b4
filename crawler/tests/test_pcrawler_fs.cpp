// The crawler record and its notifications, and the persisted event queue: defaults and
// setters, the rules for adding listeners, both notification modes against a real content
// database, the suspension wait, and events that a first process persists in the key/value
// store and a second one delivers, checked with the sqlite3 tool.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "crawler/pcrawler_fs.h"
#include "crawler/tests/crawler_test_db.h"
#include "testing/pu_emulation.h"
#include "testing/pu_test_log.h"
#include "util/pu_str.h"

namespace {

using namespace pcrawler_testing;

// What a listener saw: type, the object's id ("-" without object), the path ("-" for NULL).
struct seen {
    // The numeric event type; the tests compare it with literals, such as 10 for
    // PCRAWLER_FS_EVENT_IDLE.
    int type;
    std::string id, path;
    bool operator==(const seen &o) const { return type == o.type && id == o.id && path == o.path; }
};
// Lets gtest print the events of a failed comparison in readable form.
std::ostream &operator<<(std::ostream &os, const seen &s) {
    return os << "{" << s.type << "," << s.id << "," << s.path << "}";
}

// Passed to the listeners as the user pointer, so it has to outlive the notifications of its test.
struct recorder {
    std::vector<seen> events;
    // What the listener returns; false plays a listener that refuses the event.
    bool result = true;
    std::string create_id;  // created inside the listener's transaction when set
};

pu_bool record(pcrawler_fs_cds_context *c, pav_didl_object *parent, void *user) {
    auto *r = static_cast<recorder *>(user);
    EXPECT_EQ(parent, nullptr);
    EXPECT_STREQ(c->source, "FS");
    // The id and path are copied into strings, so the tests can compare them after the
    // notification has ended.
    r->events.push_back(
        {c->type, c->object ? attribute(c->object, "id") : "-", c->path ? c->path : "-"});
    // The object is created through the connection given to the listener, so it shares the fate of
    // that transaction: a rollback removes it again.
    if (!r->create_id.empty()) {
        const std::string t = object_didl("item", r->create_id, "FS-Folder", "object.item");
        EXPECT_TRUE(pcdsrdb_create_object(c->db, c->connection, t.data(), t.size()));
    }
    return r->result;
}
// A second function with the same behaviour. Listeners are told apart by their function, so adding
// record twice would leave one listener.
pu_bool other_listener(pcrawler_fs_cds_context *c, pav_didl_object *p, void *user) {
    return record(c, p, user);
}

// Each test gets its own scratch folder with a content database, a crawler on it and one
// connection for deliveries. The key/value store is opened only by tests that need persisted
// events; without it the queue has no store behind it.
class CrawlerTest : public ::testing::Test {
protected:
    void SetUp() override {
        db_ = open_content_db(db_path());
        ASSERT_NE(db_, nullptr);
        ASSERT_TRUE(pcrawler_fs_init(&crawler_, db_));
        c_ = pcdsrdb_create_connection(db_);
        ASSERT_NE(c_, nullptr);
    }
    void TearDown() override {
        // The test that runs as a child process frees the connection itself and sets c_ to NULL.
        // The connection goes before its database, and the crawler before the store its queue may
        // use.
        if (c_ != nullptr) pcdsrdb_free_connection(db_, c_);
        pcrawler_fs_free(&crawler_);
        prdb_free(store_);
        pcdsrdb_free(db_);
    }
    std::string db_path() { return dir_.file("cds.db"); }
    std::string store_path() { return dir_.file("cache.db"); }
    // Setting the store also loads the events that are already in it, so tests that expect
    // reloaded events add their listener first.
    void bind() {
        store_ = open_store(store_path());
        ASSERT_NE(store_, nullptr);
        ASSERT_TRUE(pcrawler_fs_set_event_store(&crawler_, store_, PCRAWLER_FS_EVENT_KEY_PREFIX));
    }
    // The object of a parsed DIDL-Lite text, kept for the test's life.
    pav_didl_object *object(const std::string &text) {
        EXPECT_TRUE(pav_didl_parser_packed_parse(text.data(), text.size(), &objects_.a));
        // The parser appends to the array, so the object of the text just parsed is the last
        // element.
        return static_cast<pav_didl_object *>(
            pu_array_get_pos(&objects_.a, pu_array_count(&objects_.a) - 1));
    }
    std::vector<seen> deliver_all(recorder *r) {
        // Delivers until the queue has nothing more to give; the bound of 100 keeps a queue that
        // does not empty from hanging the test.
        for (int i = 0; i < 100 && pcrawler_fs_deliver_event(&crawler_, c_); ++i) {
        }
        return r->events;
    }

    // Its destructor runs after TearDown, so the parsed objects are still there while the crawler
    // is freed.
    struct objects {
        pu_array a;
        objects() { pu_array_init(&a, sizeof(pav_didl_object)); }
        ~objects() { pav_didl_object_array_free_object(&a); }
    } objects_;
    pu_testing::scratch_dir dir_;
    pcdsrdb *db_ = nullptr;
    pcdsrdb_connection *c_ = nullptr;
    prdb *store_ = nullptr;
    pcrawler_fs crawler_;
};

TEST_F(CrawlerTest, DefaultsAndSetters) {
    EXPECT_STREQ(pcrawler_fs_get_root_container_id(&crawler_), "FS-Folder");
    EXPECT_STREQ(pcrawler_fs_get_root_container_title(&crawler_), "Folder");
    EXPECT_STREQ(pcrawler_fs_get_object_id_prefix(&crawler_), "FS-");
    EXPECT_TRUE(crawler_.restricted);
    EXPECT_STREQ(crawler_.container_dlna_managed, "0000000b");
    EXPECT_STREQ(crawler_.item_dlna_managed, "00000000");
    EXPECT_FALSE(pcrawler_fs_is_running(&crawler_));
    EXPECT_FALSE(pcrawler_fs_is_suspended(&crawler_));

    ASSERT_TRUE(pcrawler_fs_set_root_container_title(&crawler_, "Folders"));
    EXPECT_STREQ(pcrawler_fs_get_root_container_title(&crawler_), "Folders");
    // The setter turns "00000000" into NULL, although the default set by the init is that very
    // text; other values are kept as text.
    ASSERT_TRUE(pcrawler_fs_set_item_dlna_managed(&crawler_, "00000000"));
    EXPECT_EQ(crawler_.item_dlna_managed, nullptr);
    ASSERT_TRUE(pcrawler_fs_set_container_dlna_managed(&crawler_, nullptr));
    EXPECT_EQ(crawler_.container_dlna_managed, nullptr);
    ASSERT_TRUE(pcrawler_fs_set_item_dlna_managed(&crawler_, "00000004"));
    EXPECT_STREQ(crawler_.item_dlna_managed, "00000004");

    pu_multi_param types, out;
    pu_str_array_init(&types);
    pu_str_array_init(&out);
    ASSERT_TRUE(pu_multi_param_add(&types, "audio/mpeg", "mp3"));
    ASSERT_TRUE(pcrawler_fs_set_shared_file_types(&crawler_, &types));
    // Added after the list was handed over; the count of 1 read back below shows that the crawler
    // does not see it.
    ASSERT_TRUE(pu_multi_param_add(&types, "video/mpeg", "mpg"));
    ASSERT_TRUE(pcrawler_fs_get_shared_file_types(&crawler_, &out));
    ASSERT_EQ(pu_multi_param_length(&out), 1u);  // a copy, not the caller's list
    EXPECT_STREQ(pu_multi_param_get_value(&out, 0), "mp3");
    pu_str_array_free(&types);
    pu_str_array_free(&out);
}

TEST_F(CrawlerTest, ListenersFiltersAndHooksAreAddedOnlyWhileStopped) {
    recorder a, b;
    ASSERT_TRUE(pcrawler_fs_add_event_listener(&crawler_, record, &a));
    ASSERT_TRUE(pcrawler_fs_add_event_listener(&crawler_, record, &b));  // same function
    // Adding the same function again replaces its user pointer: record now reports to b, and a is
    // reached only once other_listener is added.
    EXPECT_EQ(pu_array_count(&crawler_.listeners), 1u);
    ASSERT_TRUE(pcrawler_fs_add_event_listener(&crawler_, other_listener, &a));
    pcrawler_fs_set_running(&crawler_, true);
    // While the crawler is marked as running, the listener, the filter and the hook are all
    // refused, even a function that is already known.
    EXPECT_FALSE(pcrawler_fs_add_event_listener(&crawler_, record, &a));
    EXPECT_FALSE(pcrawler_fs_add_object_filter(
        &crawler_, [](int, const char *, pu_uchar_array *, void *) -> pu_bool { return true; },
        nullptr));
    EXPECT_FALSE(pcrawler_fs_add_item_hook(
        &crawler_, [](pcrawler_fs_item_hook_info *, void *) -> pu_bool { return true; }, nullptr));
    pcrawler_fs_set_running(&crawler_, false);
    ASSERT_TRUE(pcrawler_fs_notify(&crawler_, nullptr, PCRAWLER_FS_EVENT_IDLE, nullptr, nullptr));
    EXPECT_EQ(b.events, (std::vector<seen>{{10, "-", "-"}}));  // the newer user
    EXPECT_EQ(a.events, (std::vector<seen>{{10, "-", "-"}}));  // through other_listener

    // Filters: the first refusal stops the walk; hooks likewise.
    int calls = 0;
    // The lambdas capture nothing, so that they convert to plain function pointers; the counter
    // therefore comes in through the user pointer.
    auto count = [](int, const char *, pu_uchar_array *, void *u) -> pu_bool {
        ++*static_cast<int *>(u);
        return false;
    };
    auto never = [](int, const char *, pu_uchar_array *, void *) -> pu_bool {
        ADD_FAILURE() << "called after a refusal";
        return true;
    };
    ASSERT_TRUE(pcrawler_fs_add_object_filter(&crawler_, count, &calls));
    ASSERT_TRUE(pcrawler_fs_add_object_filter(&crawler_, never, nullptr));
    EXPECT_FALSE(pcrawler_fs_filter_object(&crawler_, PCRAWLER_FS_FILTER_CREATE, "/p", nullptr));
    // Filters run in the order of adding: count is called once and refuses, so never is not
    // reached.
    EXPECT_EQ(calls, 1);
}

TEST_F(CrawlerTest, NotificationWithAndWithoutTransactions) {
    recorder refusing, accepting;
    refusing.result = false;
    refusing.create_id = "FS-by-refusing";
    accepting.create_id = "FS-by-accepting";
    // Only the root container is needed here, as the parent of the objects that the two listeners
    // create.
    ASSERT_TRUE(
        create_objects(db_, {object_didl("container", "FS-Folder", "0", "object.container")}));
    ASSERT_TRUE(pcrawler_fs_add_event_listener(&crawler_, record, &refusing));
    ASSERT_TRUE(pcrawler_fs_add_event_listener(&crawler_, other_listener, &accepting));
    // The call succeeds although the first listener refuses, and the second is still called,
    // because each listener has a transaction of its own. Type 4 is PCRAWLER_FS_EVENT_QUEUED.
    EXPECT_TRUE(pcrawler_fs_notify_in_transactions(&crawler_, c_, PCRAWLER_FS_EVENT_QUEUED, nullptr,
                                                   "/share/"));
    EXPECT_EQ(accepting.events, (std::vector<seen>{{4, "-", "/share/"}}));
    EXPECT_FALSE(exists(db_, "FS-by-refusing"));  // its own transaction rolled back
    EXPECT_TRUE(exists(db_, "FS-by-accepting"));

    // Without transactions every listener is called and the result is their AND.
    refusing.create_id.clear();
    // The notification below passes no connection, so the listeners must not try to create
    // objects.
    accepting.create_id.clear();
    refusing.events.clear();
    accepting.events.clear();
    EXPECT_FALSE(pcrawler_fs_notify(&crawler_, nullptr, PCRAWLER_FS_EVENT_IDLE, nullptr, nullptr));
    EXPECT_EQ(refusing.events.size(), 1u);
    EXPECT_EQ(accepting.events.size(), 1u);
}

TEST_F(CrawlerTest, SuspensionWaitEndsOnResumeOrStop) {
    pu_testing::log_capture log;
    pcrawler_fs_set_running(&crawler_, true);
    EXPECT_TRUE(pcrawler_fs_wait_while_suspended(&crawler_));  // not suspended: no wait
    EXPECT_FALSE(log.contains("+++ suspended"));
    // The first round ends the wait by clearing the suspension, the second by stopping the crawler
    // while it is still suspended.
    for (const bool stop : {false, true}) {
        pcrawler_fs_set_running(&crawler_, true);
        pcrawler_fs_set_suspended(&crawler_, true);
        std::thread other([&] {
            // The delay gives the main thread time to enter the wait before the state changes.
            std::this_thread::sleep_for(std::chrono::milliseconds(250));
            if (stop) {
                pcrawler_fs_set_running(&crawler_, false);
            } else {
                pcrawler_fs_set_suspended(&crawler_, false);
            }
            // The flag is changed before the signal, so that the waiter finds the new state when
            // it wakes.
            pu_mutex_lock(&crawler_.wait_lock);
            pu_cond_signal(&crawler_.wake);
            pu_mutex_unlock(&crawler_.wait_lock);
        });
        // True means the crawl may go on, false that it was stopped. This is an EXPECT, because an
        // ASSERT would leave the function before the join, and destroying a joinable std::thread
        // ends the program.
        EXPECT_EQ(pcrawler_fs_wait_while_suspended(&crawler_), !stop);
        other.join();
        EXPECT_TRUE(log.contains("I: pcrawler_fs: +++ suspended"));
        EXPECT_TRUE(log.contains("I: pcrawler_fs: --- suspended"));
    }
    // The stop round leaves the suspended flag set, so it is cleared before TearDown.
    pcrawler_fs_set_suspended(&crawler_, false);
    pcrawler_fs_set_running(&crawler_, false);
}

TEST_F(CrawlerTest, UnboundQueueDeliversInOrderOfAdding) {
    ASSERT_TRUE(create_objects(db_, base_objects()));
    recorder r;
    ASSERT_TRUE(pcrawler_fs_add_event_listener(&crawler_, record, &r));
    pav_didl_object *item = object(base_objects()[1]);
    ASSERT_TRUE(pcrawler_fs_add_event(&crawler_, "/share/a.mp3", item, PCRAWLER_FS_EVENT_ADDED));
    ASSERT_TRUE(pcrawler_fs_add_event(&crawler_, "/share/", item, PCRAWLER_FS_EVENT_DESTROYED));
    ASSERT_TRUE(pcrawler_fs_add_event(&crawler_, nullptr, nullptr, PCRAWLER_FS_EVENT_UPDATED));
    // Each event is framed by types 5 and 6 with its path and no object. Type 11 follows 5 for the
    // added and the updated event but not for the destroyed one, which makes 4 + 3 + 4 = 11 calls.
    // The last event was posted without path and object, hence the "-" in both places.
    EXPECT_EQ(deliver_all(&r), (std::vector<seen>{{5, "-", "/share/a.mp3"},
                                                  {11, "-", "/share/a.mp3"},
                                                  {0, "FS-100", "/share/a.mp3"},
                                                  {6, "-", "/share/a.mp3"},
                                                  {5, "-", "/share/"},
                                                  {2, "FS-100", "/share/"},
                                                  {6, "-", "/share/"},
                                                  {5, "-", "-"},
                                                  {11, "-", "-"},
                                                  {1, "-", "-"},
                                                  {6, "-", "-"}}));
}

// The first process of PersistedEventsAreDeliveredByANewProcess: posts two events and ends
// before the worker could deliver them.
TEST_F(CrawlerTest, DISABLED_PostTwoEventsAndStop) {
    // Set by the parent test to its own scratch folder; run without it, this test fails here.
    const char *dir = getenv("PCRAWLER_TEST_DIR");
    ASSERT_NE(dir, nullptr);
    // SetUp has opened a database in this process's own folder. It is released in the order
    // crawler, connection, database, and then replaced by the parent's.
    pcrawler_fs_free(&crawler_);
    pcdsrdb_free_connection(db_, c_);
    // Keeps TearDown from freeing the connection a second time. No new one is made, since this
    // test delivers nothing.
    c_ = nullptr;
    pcdsrdb_free(db_);
    db_ = open_content_db(std::string(dir) + "/cds.db");
    ASSERT_NE(db_, nullptr);
    ASSERT_TRUE(pcrawler_fs_init(&crawler_, db_));
    store_ = open_store(std::string(dir) + "/cache.db");
    ASSERT_NE(store_, nullptr);
    ASSERT_TRUE(pcrawler_fs_set_event_store(&crawler_, store_, PCRAWLER_FS_EVENT_KEY_PREFIX));
    pav_didl_object *item = object(base_objects()[1]);
    pav_didl_object *folder = object(base_objects()[2]);
    // Nothing here calls the delivery, so both events are still in the store when the process
    // ends.
    ASSERT_TRUE(pcrawler_fs_add_event(&crawler_, "/share/a.mp3", item, PCRAWLER_FS_EVENT_UPDATED));
    // The folder is erased, as the crawler's erase does it: destroyed, then the event posted.
    ASSERT_TRUE(destroy_object(db_, "FS-101"));
    ASSERT_TRUE(
        pcrawler_fs_add_event(&crawler_, "/share/sub/", folder, PCRAWLER_FS_EVENT_DESTROYED));
}

TEST_F(CrawlerTest, PersistedEventsAreDeliveredByANewProcess) {
    ASSERT_TRUE(create_objects(db_, base_objects()));
    // Made before the child starts, so that its open_store finds the template and does not run the
    // sqlite3 tool for it.
    ASSERT_TRUE(make_template(store_path(), "cdsrdb/kv/prdb_data.sql"));
    // The same test binary is run again with the filter set to the disabled test; the variable in
    // front of the command is set for the child only.
    const std::string child = "PCRAWLER_TEST_DIR=" + pu_testing::shell_quote(dir_.path()) + " " +
                              pu_testing::self_command() +
                              " --gtest_also_run_disabled_tests "
                              "--gtest_filter=CrawlerTest.DISABLED_PostTwoEventsAndStop 2>&1";
    int status = -1;
    const std::string out = pu_testing::run_command(child, &status);
    ASSERT_EQ(status, 0) << out;
    // gtest also exits with 0 when a filter selects no test, so the summary line is needed to show
    // that the child's test ran.
    ASSERT_NE(out.find("[  PASSED  ] 1 test."), std::string::npos) << out;

    // Two values of 1284 bytes: type little-endian, id and path NUL-padded.
    EXPECT_EQ(sqlite(store_path(),
                     "SELECT length(value), hex(substr(value, 1, 4)), "
                     "CAST(rtrim(substr(value, 5, 256), char(0)) AS TEXT), "
                     "CAST(rtrim(substr(value, 261), char(0)) AS TEXT), length(key) "
                     "FROM data WHERE key LIKE 'EVTTASKMGR_%' ORDER BY key"),
              "1284|01000000|FS-100|/share/a.mp3|47\n"
              "1284|02000000|FS-101|/share/sub/|47");

    recorder r;
    // Added before bind(), which loads the child's two events into the queue.
    ASSERT_TRUE(pcrawler_fs_add_event_listener(&crawler_, record, &r));
    bind();
    // The destroyed folder is no longer in the database, yet its event arrives with the id FS-101,
    // which was stored with the event.
    EXPECT_EQ(deliver_all(&r), (std::vector<seen>{{5, "-", "/share/a.mp3"},
                                                  {11, "-", "/share/a.mp3"},
                                                  {1, "FS-100", "/share/a.mp3"},
                                                  {6, "-", "/share/a.mp3"},
                                                  {5, "-", "/share/sub/"},
                                                  {2, "FS-101", "/share/sub/"},
                                                  {6, "-", "/share/sub/"}}));
    // Delivery removes the stored events, so a further run would not deliver them again.
    EXPECT_EQ(sqlite(store_path(), "SELECT count(*) FROM data"), "0");
}

TEST_F(CrawlerTest, ReloadKeepsOrderDropsStaleEventsAndBoundsSizes) {
    pu_testing::log_capture log;
    ASSERT_TRUE(create_objects(db_, base_objects()));
    bind();
    pav_didl_object *item = object(base_objects()[1]);
    pav_didl_object *folder = object(base_objects()[2]);
    // Events come in blocks of four with types 0 to 3: blocks 0, 2 and 4 name the item, blocks 1
    // and 3 (i = 4 to 7 and 12 to 15) the folder.
    for (int i = 0; i < 20; ++i) {
        ASSERT_TRUE(pcrawler_fs_add_event(&crawler_, ("/share/" + std::to_string(i)).c_str(),
                                          (i / 4) % 2 ? folder : item, i % 4));
    }
    // The next run: the folder is gone, so its events of types 0, 1 and 3 are dropped while
    // its destroy events are still delivered.
    ASSERT_TRUE(destroy_object(db_, "FS-101"));
    // Freeing and initializing the crawler again stands for a restart: the queue in memory is
    // gone, while the open store keeps its rows.
    pcrawler_fs_free(&crawler_);
    ASSERT_TRUE(pcrawler_fs_init(&crawler_, db_));
    recorder r;
    ASSERT_TRUE(pcrawler_fs_add_event_listener(&crawler_, record, &r));
    ASSERT_TRUE(pcrawler_fs_set_event_store(&crawler_, store_, PCRAWLER_FS_EVENT_KEY_PREFIX));
    // The item's 12 events remain, and of the folder's 8 only the two destroy events, i = 6 and i
    // = 14. The count is taken before any delivery, so the stale rows are removed while loading.
    EXPECT_EQ(sqlite(store_path(), "SELECT count(*) FROM data"), "14");
    std::vector<seen> own;
    for (const auto &s : deliver_all(&r)) {
        // Leaves out the framing notifications of types 5, 6 and 11, so that the posted events can
        // be compared by themselves.
        if (s.type <= 3) own.push_back(s);
    }
    std::vector<seen> expected;
    for (int i = 0; i < 20; ++i) {
        const bool in_folder = (i / 4) % 2 == 1;
        // Mirrors the dropping rule; going through i in rising order also checks that the reload
        // kept the order of posting.
        if (in_folder && i % 4 != PCRAWLER_FS_EVENT_DESTROYED) continue;
        expected.push_back({i % 4, in_folder ? "FS-101" : "FS-100", "/share/" + std::to_string(i)});
    }
    EXPECT_EQ(own, expected);
    EXPECT_TRUE(log.contains("is dropped"));

    // A path of 1023 bytes is stored whole; 1024 bytes and ids of 256 bytes are refused.
    const std::string longest = "/" + std::string(1022, 'p');
    ASSERT_TRUE(pcrawler_fs_add_event(&crawler_, longest.c_str(), item, 0));
    EXPECT_FALSE(pcrawler_fs_add_event(&crawler_, (longest + "q").c_str(), item, 0));
    // 256 bytes leave no room for the NUL in the id field of 256.
    const std::string long_id(256, 'i');
    EXPECT_FALSE(
        pcrawler_fs_add_event(&crawler_, "/share/x",
                              object(object_didl("item", long_id, "FS-Folder", "object.item")), 0));
    EXPECT_TRUE(log.contains("event cannot be stored"));
    // The query has no condition, so a single row of output also shows that the two refused events
    // stored nothing.
    EXPECT_EQ(sqlite(store_path(),
                     "SELECT length(CAST(rtrim(substr(value, 261), char(0)) AS TEXT)) FROM data"),
              "1023");
}

// A store whose deletes fail, over the real one.
struct failing_store {
    // Has to stay the first member: real_of casts the prdb pointer given to a callback back to the
    // enclosing failing_store.
    prdb base;
    // Not owned by this struct; the test frees it at its end.
    prdb *real;
    static prdb *real_of(prdb *s) { return reinterpret_cast<failing_store *>(s)->real; }
};

TEST_F(CrawlerTest, EventWhoseDeleteFailsStaysQueued) {
    ASSERT_TRUE(create_objects(db_, base_objects()));
    // Held in a local variable rather than store_, because the test has to take the queue off the
    // fake before either of them goes away.
    prdb *real = open_store(store_path());
    ASSERT_NE(real, nullptr);
    failing_store fake;
    // Callbacks that are not set below are NULL after this.
    memset(&fake, 0, sizeof fake);
    fake.real = real;
    // The forwarding callbacks pass the real store on, not the fake, since the real functions work
    // on their own kind of store.
    fake.base.begin = [](prdb *s) { return prdb_begin(failing_store::real_of(s)); };
    fake.base.begin_type = [](prdb *s, int t) {
        return prdb_begin_type(failing_store::real_of(s), t);
    };
    fake.base.commit = [](prdb *s) { return prdb_commit(failing_store::real_of(s)); };
    fake.base.rollback = [](prdb *s) { return prdb_rollback(failing_store::real_of(s)); };
    fake.base.get_keys_by_prefix = [](prdb *s, const char *p, pu_str_array *o) {
        return prdb_get_keys_by_prefix(failing_store::real_of(s), p, o);
    };
    fake.base.set_blob = [](prdb *s, const char *k, const void *b, uint32_t n) {
        return prdb_set_blob(failing_store::real_of(s), k, b, n);
    };
    // Reports failure without touching the real store, so the stored event stays as well.
    fake.base.remove = [](prdb *, const char *) -> pu_bool { return false; };
    ASSERT_TRUE(pcrawler_fs_set_event_store(&crawler_, &fake.base, PCRAWLER_FS_EVENT_KEY_PREFIX));
    ASSERT_TRUE(pcrawler_fs_add_event(&crawler_, "/share/a.mp3", object(base_objects()[1]), 1));
    pcrawler_fs_pending_event e;
    // An event is handed out only once its stored copy could be deleted. Popping twice shows that
    // a failed attempt leaves the queue fit for another.
    EXPECT_FALSE(pcrawler_fs_event_queue_pop(&crawler_.event_queue, &e));
    EXPECT_FALSE(pcrawler_fs_event_queue_pop(&crawler_.event_queue, &e));
    EXPECT_EQ(pu_array_count(&crawler_.event_queue.events), 1u);  // kept, not dropped

    // From here on deletes reach the real store, and the same event can be popped.
    fake.base.remove = [](prdb *s, const char *k) {
        return prdb_remove(failing_store::real_of(s), k);
    };
    ASSERT_TRUE(pcrawler_fs_event_queue_pop(&crawler_.event_queue, &e));
    EXPECT_STREQ(e.path, "/share/a.mp3");
    // A popped event belongs to the caller, who frees it.
    pcrawler_fs_pending_event_free(&e);
    // The queue refers to the fake, a local of this test. It is freed while the fake still exists
    // and set up anew, so that the crawler's free in TearDown finds a valid queue without that
    // store.
    pcrawler_fs_event_queue_free(&crawler_.event_queue);
    ASSERT_TRUE(pcrawler_fs_event_queue_init(&crawler_.event_queue));
    prdb_free(real);
}

}  // namespace
