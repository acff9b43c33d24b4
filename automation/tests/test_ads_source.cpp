// Which described devices become sources and what their records hold, the source rows, the
// periodic sync of joined sources, and the task manager's stop with task objects still waiting.
#include <dirent.h>
#include <gtest/gtest.h>
#include <libxml/parser.h>

#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "automation/ads_source.h"
#include "automation/ads_taskmgr.h"
#include "automation/tests/ads_test_db.h"
#include "automation/tests/ads_test_recorder.h"
#include "util/pu_time.h"

namespace {

using namespace pemra::dmsp::ads;
using ads_testing::description;
using ads_testing::kRecorderUdn;
using ads_testing::kServer1;
using ads_testing::sql;

// Handed to each device manager as its own UDN, so a device that announces it is refused even with
// a well-formed description.
const char *kOwnUdn = "uuid:5c0e11aa-0000-4000-8000-0000000000aa";
const char *kSender = "10.77.1.2";

// Googletest builds a new fixture for each test, so each one starts with its own database file and
// ids counted from 1.
class AdsSource : public ::testing::Test {
protected:
    void SetUp() override {
        db_path_ = dir_.file("ads.db");
        ASSERT_TRUE(ads_testing::make_database(db_path_));
        db_ = rdb::database::open(db_path_);
        ASSERT_TRUE(db_);
        set_types(ads_testing::settings(20, true));
        pu_ip_init(&sender_);
        ASSERT_TRUE(pu_ip_set(&sender_, kSender, 0));
    }
    // A failed ASSERT here returns from this helper only. When SetUp is the caller, googletest
    // then skips the test body.
    void set_types(const std::string &s) {
        types_ = sourcetypemgr::read_memory(s.data(), s.size(), "s.xml");
        ASSERT_TRUE(types_);
    }
    // The allow-join of a device heard from kSender; the record it attached, or NULL.
    source_device *allow(dvcmgr &m, const std::string &desc, const std::string &udn = kRecorderUdn,
                         const std::string &location = "http://10.77.1.2:8080/dd/desc.xml") {
        pupnp_cp_dvcmgr_device d{};
        d.sender = sender_;
        // The device struct takes writable character pointers, hence the local copies. They die
        // when this function returns, so a record read afterwards must hold strings of its own.
        std::string loc = location, u = udn, t = kServer1;
        d.location = loc.data();
        d.udn = u.data();
        d.device_type = t.data();
        pupnp_cp_dvcmgr_dvcdsc dsc{};
        dsc.location = loc.c_str();
        dsc.body = reinterpret_cast<const uint8_t *>(desc.data());
        dsc.length = static_cast<uint32_t>(desc.size());
        // A refusal must also leave user_data null, otherwise a record would be attached to a
        // device that never joined.
        if (!dvcmgr::allow_join_handler(nullptr, &d, &dsc, &m)) {
            EXPECT_EQ(d.user_data, nullptr);
            return nullptr;
        }
        // The fixture takes ownership here. The returned pointer lasts until the next successful
        // call, which frees the earlier record; a refused call returns above and leaves it alone.
        last_.reset(static_cast<source_device *>(d.user_data));
        return last_.get();
    }

    // Members are destroyed in reverse order, so the record, the types and the open database go
    // before the directory that holds the database file.
    pu_testing::scratch_dir dir_;
    std::string db_path_;
    std::unique_ptr<rdb::database> db_;
    std::unique_ptr<sourcetypemgr> types_;
    pu_ip sender_{};
    std::unique_ptr<source_device> last_;
};

// The refused cases run first on the same manager that later accepts the recorder, so a refusal
// must leave nothing behind that blocks a later join.
TEST_F(AdsSource, OnlyTypedDevicesWithTheirServiceOnTheSendersAddressJoin) {
    dvcmgr m(nullptr, kOwnUdn, *types_);
    const std::string cd = "urn:schemas-upnp-org:service:ContentDirectory:";
    // The fields are raw XML, so a case can leave out a URL element or give it empty.
    auto service = [&](const std::string &version, const std::string &fields) {
        return "<service><serviceType>" + cd + version + "</serviceType>" + fields + "</service>";
    };
    // Swaps everything between the serviceList tags and keeps both tags, because b points at the
    // closing one.
    auto with_services = [&](const std::string &services) {
        std::string d = description();
        size_t a = d.find("<serviceList>") + strlen("<serviceList>");
        size_t b = d.find("</serviceList>");
        return d.substr(0, a) + services + d.substr(b);
    };
    // The udn is the announced one, which need not match the description. In the case with two
    // services, version 2 lacks its controlURL and the complete version 1 after it does not rescue
    // the device: the choice falls on the first compatible service and is then final.
    struct refused {
        const char *what;
        std::string desc;
        std::string udn;
    } cases[] = {
        {"the own device", description("/cds", "/event", "REC", kOwnUdn), kOwnUdn},
        {"no source type", description("/cds", "/event", "OTHER"), kRecorderUdn},
        {"controlURL on another host", description("http://10.77.1.9:8080/cds"), kRecorderUdn},
        {"controlURL on loopback", description("http://127.0.0.1:8080/cds"), kRecorderUdn},
        {"eventSubURL on another host", description("/cds", "http://10.77.1.9/event"),
         kRecorderUdn},
        {"no eventSubURL", with_services(service("1", "<controlURL>/cds</controlURL>")),
         kRecorderUdn},
        {"empty controlURL",
         with_services(service("1", "<controlURL></controlURL><eventSubURL>/e</eventSubURL>")),
         kRecorderUdn},
        {"the first compatible service lacks the URL",
         with_services(service("2", "<eventSubURL>/e</eventSubURL>") +
                       service("1", "<controlURL>/c</controlURL><eventSubURL>/e</eventSubURL>")),
         kRecorderUdn},
        {"another UDN", description(), "uuid:5c0e11aa-0000-4000-8000-0000000000c9"},
        {"not a description", "<html/>", kRecorderUdn},
        {"not XML", "<root", kRecorderUdn},
    };
    for (const refused &c : cases) EXPECT_EQ(allow(m, c.desc, c.udn), nullptr) << c.what;

    // A compatible higher version found after an older incompatible one... and relative
    // URLs resolved against the location, URLBase ignored.
    source_device *r = allow(
        m,
        with_services("<URLBase>http://10.77.1.9/</URLBase>" +
                      service("0", "<controlURL>http://10.77.1.9/x</controlURL>") +
                      service("2", "<controlURL>cds</controlURL><eventSubURL>/ev</eventSubURL>")));
    ASSERT_NE(r, nullptr);
    // The location is /dd/desc.xml, so the relative "cds" replaces desc.xml and gives /dd/cds,
    // while "/ev" starts with a slash and replaces the whole path. The version 0 service with its
    // foreign host is passed over and does not cause a refusal.
    EXPECT_EQ(r->control_url, "http://10.77.1.2:8080/dd/cds");
    EXPECT_EQ(r->event_url, "http://10.77.1.2:8080/ev");
    EXPECT_EQ(r->type_id, "rec");
    EXPECT_EQ(r->location, "http://10.77.1.2:8080/dd/desc.xml");
    EXPECT_EQ(r->x_sptvcap, "");

    // An embedded device announced by its own UDN is found depth first, with its services.
    const std::string embedded_udn = "uuid:5c0e11aa-0000-4000-8000-0000000000e1";
    std::string inner = description("/inner-cds", "/inner-ev", "REC", embedded_udn);
    // Cuts from the first opening to the last closing device tag, which drops the root wrapper and
    // leaves an element that can be nested in another description.
    size_t a = inner.find("<device>");
    size_t b = inner.rfind("</device>") + strlen("</device>");
    // The outer device has a controlURL on another host and a different type, so the join below
    // can succeed only if the embedded device was the one examined.
    std::string outer = description("http://10.77.1.9/c", "/e", "OUTER", kRecorderUdn,
                                    "<deviceList>" + inner.substr(a, b - a) + "</deviceList>");
    // This call frees the record r pointed to, so r must be assigned again before it is used.
    r = allow(m, outer, embedded_udn);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->control_url, "http://10.77.1.2:8080/inner-cds");
    std::string name;
    EXPECT_TRUE(get_friendly_name(*r, &name));
}

TEST_F(AdsSource, IconsNeedAllFiveFieldsAndTheSendersHost) {
    dvcmgr m(nullptr, kOwnUdn, *types_);
    // The width is a string so that a case can pass one that is empty or not a number.
    auto icon = [](const std::string &url, const std::string &w) {
        return "<icon><mimetype>image/png</mimetype><width>" + w +
               "</width><height>48</height><depth>24</depth><url>" + url + "</url></icon>";
    };
    // Seven icons go in and two stay. i2 has the width "4x", i3 an empty width, i4 no depth, and
    // i5 and i6 sit on other hosts. i1 and i7 remain, in document order.
    std::string list =
        "<iconList>" + icon("/i1.png", "48") + icon("/i2.png", "4x") + icon("/i3.png", "") +
        "<icon><mimetype>image/png</mimetype><width>1</width><height>1</height><url>/i4.png"
        "</url></icon>" +
        icon("http://10.77.1.9/i5.png", "48") + icon("http://127.0.0.1:8080/i6.png", "48") +
        icon("i7.jpg", "120") + "</iconList>" +
        "<X_SPTVCAP xmlns=\"urn:schemas-skyperfectv-co-jp:device-1-0\">ab</X_SPTVCAP>";
    source_device *r = allow(m, description("/cds", "/event", "REC", kRecorderUdn, list));
    ASSERT_NE(r, nullptr);
    // This has to be fatal, because the lines below index both elements.
    ASSERT_EQ(r->icons.size(), 2u);
    EXPECT_EQ(r->icons[0].url, "http://10.77.1.2:8080/i1.png");
    EXPECT_EQ(r->icons[0].width, 48u);
    EXPECT_EQ(r->icons[0].depth, 24u);
    EXPECT_EQ(r->icons[1].url, "http://10.77.1.2:8080/dd/i7.jpg");
    EXPECT_EQ(r->icons[1].width, 120u);
    EXPECT_EQ(r->x_sptvcap, "ab");
    auto copy = r->copy();
    ASSERT_TRUE(copy);
    EXPECT_EQ(copy->icons.size(), 2u);
    EXPECT_EQ(copy->control_url, r->control_url);
    // The copy must carry a document of its own, not the pointer of the original.
    EXPECT_NE(copy->document, r->document);
}

TEST_F(AdsSource, TheSourceRowChangesOnlyWithItsName) {
    ASSERT_TRUE(register_source(*db_, kRecorderUdn, "rec", "one"));
    // 5 serves as a marker: a write that stamps the current time would replace it with a far
    // larger number.
    sql(db_path_, "UPDATE source SET last_alive_time = 5;");
    // The name is unchanged, so nothing is written: neither the new type nor the time reaches the
    // row.
    ASSERT_TRUE(register_source(*db_, kRecorderUdn, "other", "one"));
    EXPECT_EQ(sql(db_path_, "SELECT id, type, friendly_name, last_alive_time FROM source;"),
              "1|rec|one|5");
    // A new name updates the name and the time, but the type stays "rec" as first registered.
    ASSERT_TRUE(register_source(*db_, kRecorderUdn, "other", "two"));
    EXPECT_EQ(sql(db_path_, "SELECT type, friendly_name, last_alive_time > 5 FROM source;"),
              "rec|two|1");
    // A name of 5000 characters is refused, and the row count below shows that no row was added
    // for it.
    EXPECT_FALSE(register_source(*db_, kRecorderUdn, "rec", std::string(5000, 'x')));
    // The quotes in the UDN and the name must arrive as data. The table still exists afterwards
    // and holds two rows.
    ASSERT_TRUE(register_source(*db_, "uuid:x'); DROP TABLE source; --", "rec", "n'"));
    EXPECT_EQ(sql(db_path_, "SELECT count(*) FROM source;"), "2");
    // Only the two inserts used up an id, 1 and 2, so the next is 3. The updates and the refused
    // name took none.
    EXPECT_EQ(sql(db_path_,
                  "SELECT next_id FROM (SELECT CAST(value AS TEXT) AS next_id FROM "
                  "system_info WHERE key = 'next_id');"),
              "3");
}

// The clock of the periodic test, at file scope because the source manager is given a plain
// function that can carry no state.
uint32_t g_now = 0;
uint32_t fake_clock() {
    return g_now;
}

struct sync_seen {
    std::vector<std::pair<uint32_t, bool>> events;
};
// Records the fake time at which the handler ran, so the expected list can be compared tick by
// tick. The user pointer is the one given to add_sync_handler.
void on_sync(const sourcemgr::sync_event &e, void *user) {
    static_cast<sync_seen *>(user)->events.push_back({g_now, e.forcibility});
    EXPECT_EQ(e.source.udn, kRecorderUdn);
}

TEST_F(AdsSource, PeriodicSyncFiresAfterTheTypesIntervalAndWhenTheClockGoesBack) {
    sourcemgr sources(*db_);
    // The clock is replaced before the join, since the first interval is counted from the join
    // time.
    sources.set_clock(fake_clock);
    sync_seen seen;
    sources.add_sync_handler(on_sync, &seen);
    dvcmgr m(nullptr, kOwnUdn, *types_);
    source_device *r = allow(m, description());
    ASSERT_NE(r, nullptr);
    pupnp_cp_dvcmgr_device d{};
    std::string udn = kRecorderUdn;
    d.udn = udn.data();
    g_now = 1000;
    EXPECT_TRUE(sourcemgr::allow_join_handler(&m, &d, *r, &sources));
    sourcemgr::join_handler(&m, &d, *r, &sources);
    {
        // The lookup is made with the manager's mutex held, and the scope releases it before the
        // monitor calls start.
        pu_mutex_guard g(sources.mutex());
        EXPECT_NE(sources.find(kRecorderUdn), nullptr);
    }
    int64_t next = 0;
    // Joined at 1000 with an interval of 20: at 1020 exactly 20 s have passed, which is not
    // enough, so 1030 fires. Counting restarts there, 1050 is again exactly 20, and 1060 fires. At
    // 1070 only 10 s have passed.
    for (g_now = 1010; g_now <= 1070; g_now += 10) sourcemgr::monitor(g_now, &next, &sources);
    EXPECT_EQ(next, 1070 + 10);
    std::vector<std::pair<uint32_t, bool>> expected = {{1030, true}, {1060, true}};
    EXPECT_EQ(seen.events, expected) << "more than 20 s after the join, then after the last";
    // 900 lies before the last sync at 1060. The source fires on this very tick instead of staying
    // silent until the clock has caught up.
    g_now = 900;
    sourcemgr::monitor(g_now, &next, &sources);
    EXPECT_EQ(seen.events.size(), 3u) << "the clock went back";

    sourcemgr::leave_handler(&m, &d, &sources);
    // Far beyond the interval, so only the leave can explain that nothing fires.
    g_now = 5000;
    sourcemgr::monitor(g_now, &next, &sources);
    EXPECT_EQ(seen.events.size(), 3u) << "a source that left has no periodic sync";
    EXPECT_TRUE(ads_testing::wait_until(
        [&] {
            return pu_testing::sqlite_tool(db_path_, "SELECT udn, type, friendly_name FROM source;",
                                           false,
                                           nullptr) == std::string(kRecorderUdn) + "|rec|recorder";
        },
        10))
        << "the row is written by the source manager's worker";

    // Interval 0: never.
    set_types(ads_testing::settings(0, false));
    // Built after set_types so that its sources take the interval of 0.
    dvcmgr m0(nullptr, kOwnUdn, *types_);
    sourcemgr quiet(*db_);
    quiet.set_clock(fake_clock);
    quiet.add_sync_handler(on_sync, &seen);
    r = allow(m0, description());
    ASSERT_NE(r, nullptr);
    g_now = 1000;
    sourcemgr::join_handler(&m0, &d, *r, &quiet);
    // 99 ticks, the last one 990 s after the join. The shared record must stay at the three events
    // from before.
    for (g_now = 1010; g_now < 2000; g_now += 10) sourcemgr::monitor(g_now, &next, &quiet);
    EXPECT_EQ(seen.events.size(), 3u);
}

std::string property_set(const std::string &props) {
    return "<?xml version=\"1.0\"?><e:propertyset xmlns:e=\"urn:schemas-upnp-org:event-1-0\">" +
           props + "</e:propertyset>";
}
std::string property(const std::string &name, const std::string &value) {
    return "<e:property><" + name + ">" + value + "</" + name + "></e:property>";
}

TEST_F(AdsSource, EventsStartTheTasksOfChangedContainersOnceWhileTheyWait) {
    // Real time, because this task manager is not given the fake clock.
    const uint32_t now = static_cast<uint32_t>(pu_time_sec(nullptr));
    // Both tasks synced just now: their objects stay waiting for the sync period.
    sql(db_path_, std::string("INSERT INTO source VALUES (1, '") + kRecorderUdn +
                      "', 'rec', 'r', 0); INSERT INTO task (id, src_id, src_container, sd_first, "
                      "res_type, timed_res_start_time, synced_container_update_id, "
                      "last_synced_time) VALUES (7, 1, 'c1', 0, 1, 0, 5, " +
                      std::to_string(now) + "), (8, 1, 'c2', 0, 1, 0, 0, " + std::to_string(now) +
                      ");");
    dvcmgr m(nullptr, kOwnUdn, *types_);
    source_device *r = allow(m, description());
    ASSERT_NE(r, nullptr);
    sourcemgr sources(*db_);
    pupnp_cp_dvcmgr_device d{};
    std::string udn = kRecorderUdn;
    d.udn = udn.data();
    sourcemgr::join_handler(&m, &d, *r, &sources);
    // Declared after the sources it refers to, so it is destroyed before them.
    taskmgr tasks(*db_, nullptr, sources, 300);
    tasks.set_monitor_period(100);
    ASSERT_TRUE(tasks.start());

    // The info struct only borrows the body and the URL, which outlive the handler call. The 0.4 s
    // pause gives a wrongly started task time to show up, as the ignored cases have no change to
    // poll for.
    auto event = [&](const std::string &body, const std::string &url, int32_t result = 0) {
        pupnp_cp_event_info info{};
        info.event_url = url.c_str();
        info.result = result;
        info.body = reinterpret_cast<const uint8_t *>(body.data());
        info.length = static_cast<uint32_t>(body.size());
        taskmgr::gena_event_handler(&info, &tasks);
        usleep(400000);
    };
    const std::string url = r->event_url;
    // Task 7 watches c1, synced at 5, and task 8 watches c2, synced at 0. The event
    // "c9,3,c1,5,c2,0" therefore reports no change, and c9 belongs to no task. In "c2,x" the id is
    // not a number.
    struct ignored {
        const char *what;
        std::string body, url;
        int32_t result;
    } cases[] = {
        {"no SystemUpdateID", property_set(property("ContainerUpdateIDs", "c1,6,c2,1")), url, 0},
        {"not a property set", "<html/>", url, 0},
        {"a failed event", property_set(property("SystemUpdateID", "1")), url, 4},
        {"no source with that URL", property_set(property("SystemUpdateID", "1")),
         "http://10.77.1.9/event", 0},
        {"containers at their synced ids",
         property_set(property("SystemUpdateID", "1") +
                      property("ContainerUpdateIDs", "c9,3,c1,5,c2,0")),
         url, 0},
        {"an unreadable update id",
         property_set(property("SystemUpdateID", "1") + property("ContainerUpdateIDs", "c2,x")),
         url, 0},
    };
    // The cases share one manager, so a task started by one of them would also spoil the count of
    // those after it.
    for (const ignored &c : cases) {
        event(c.body, c.url, c.result);
        EXPECT_EQ(tasks.count_tasks(), 0u) << c.what;
    }

    // c2 is now at 3 while its row says 0, so task 8 starts; c1 is not listed and task 7 stays
    // out.
    const std::string changed =
        property_set(property("SystemUpdateID", "2") + property("ContainerUpdateIDs", "c2,3"));
    event(changed, url);
    EXPECT_EQ(tasks.count_tasks(8, task::state_waiting), 1u);
    EXPECT_EQ(tasks.count_tasks(), 1u) << "only the changed container's task";
    event(changed, url);
    EXPECT_EQ(tasks.count_tasks(), 1u) << "one waiting object per task";
    // Without a container list both tasks qualify. Task 8 already waits and gets no second object,
    // so only task 7 is added and the total becomes 2.
    event(property_set(property("SystemUpdateID", "3")), url);
    EXPECT_EQ(tasks.count_tasks(7, task::state_waiting), 1u) << "SystemUpdateID alone: every task";
    EXPECT_EQ(tasks.count_tasks(), 2u);

    // A new task row of a source that has not joined starts nothing.
    rdb::task row;
    row.id = 9;
    row.udn = "uuid:absent";
    // The handler still returns true, so an absent source does not count as a failure.
    EXPECT_TRUE(taskmgr::on_task_created(&row, &tasks));
    EXPECT_EQ(tasks.count_tasks(), 2u);
    tasks.stop();
    tasks.destroy_tasks();
    EXPECT_EQ(tasks.count_tasks(), 0u);
}

// The task threads of the process, told apart by name: an emulator or a sanitizer starts and
// ends threads of its own at any time, so the process's whole count proves nothing.
size_t task_thread_count() {
    size_t n = 0;
    DIR *d = opendir("/proc/self/task");
    // 0 also stands for a directory that cannot be opened. The stop test would notice, since it
    // first expects to count two threads.
    if (d == nullptr) return 0;
    while (struct dirent *e = readdir(d)) {
        if (e->d_name[0] == '.') continue;
        // A thread may end between the listing and this open. The name then stays empty and is not
        // counted.
        std::ifstream comm(std::string("/proc/self/task/") + e->d_name + "/comm");
        std::string name;
        std::getline(comm, name);
        // Linux keeps at most 15 characters of a thread name, so this comparison can match only if
        // the constant is no longer than that.
        n += name == task::kThreadName;
    }
    closedir(d);
    return n;
}

TEST_F(AdsSource, StopWithWaitingTaskObjectsLeavesNoThread) {
    sql(db_path_,
        std::string("INSERT INTO source VALUES (1, '") + kRecorderUdn +
            "', 'rec', 'r', 0); INSERT INTO task (id, src_id, src_container, sd_first, res_type, "
            "timed_res_start_time) VALUES (7, 1, 'c1', 0, 1, 0), (8, 1, 'c2', 0, 1, 0);");
    dvcmgr m(nullptr, kOwnUdn, *types_);
    source_device *r = allow(m, description());
    ASSERT_NE(r, nullptr);
    {
        // The managers live in this inner scope so that their destructors run before the last
        // check. No stop or destroy_tasks is called: destruction alone has to end the waiting
        // threads.
        sourcemgr sources(*db_);
        taskmgr tasks(*db_, nullptr, sources, 300);
        // Without a started monitor no go comes: every object waits.
        ASSERT_TRUE(tasks.start_tasks(*r, false));
        ASSERT_TRUE(ads_testing::wait_until(
            [&] {
                return tasks.count_tasks(7, task::state_waiting) == 1 &&
                       tasks.count_tasks(8, task::state_waiting) == 1;
            },
            10));
        // Starting again succeeds without adding anything, because both tasks already have a
        // waiting object.
        ASSERT_TRUE(tasks.start_tasks(*r, false));
        EXPECT_EQ(tasks.count_tasks(), 2u) << "one waiting object per task";
        // Each waiting object holds a thread of its own. This also proves that the counter can see
        // them, without which the final zero would mean nothing.
        EXPECT_EQ(task_thread_count(), 2u);
    }
    // A thread that has returned can still be listed for a moment before the kernel drops it,
    // and one in a database call may wait out its busy time-out (10 s) first.
    EXPECT_TRUE(ads_testing::wait_until([&] { return task_thread_count() == 0; }, 15))
        << task_thread_count() << " task threads";
}

}  // namespace
