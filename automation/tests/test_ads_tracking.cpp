// A recorder followed through the control point in a network namespace: its SSDP announcement
// makes it a source and starts its tasks, its GENA events start runs only for changed
// containers, its byebye removes it; and a source type's probe never holds up the stack's
// task thread.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>

#include "automation/ads_source.h"
#include "automation/ads_taskmgr.h"
#include "automation/tests/ads_test_db.h"
#include "automation/tests/ads_test_recorder.h"
#include "server/recorder/phdrl_cds_action.h"
#include "upnp/pupnp_cp_dvcmgr.h"
#include "upnp/pupnp_cp_evtmgr.h"
#include "upnp/tests/pupnp_cp_test_support.h"
#include "util/pu_time.h"

namespace {

using namespace pemra::dmsp::ads;
using ads_testing::kRecorderUdn;
using ads_testing::kServer1;
using ads_testing::sql;
using ads_testing::wait_until;

class AdsTrackingNetns : public ::testing::Test {
protected:
    void SetUp() override {
        PU_REQUIRE_NETNS();
        if (!pu_testing::netns_test_runs_here()) return;
        net_ = std::make_unique<pu_testing::netns_pair>();
        ASSERT_TRUE(net_->ok()) << net_->error();
        db_path_ = dir_.file("ads.db");
        ASSERT_TRUE(ads_testing::make_database(db_path_));
        // The source is known from an earlier join under another name; its task waits for it,
        // synced at the recorder's present update id (only the first run's force browses).
        sql(db_path_, std::string("INSERT INTO source VALUES (1, '") + kRecorderUdn +
                          "', 'rec', 'old name', 3); INSERT INTO task (id, src_id, src_container, "
                          "sd_first, res_type, timed_res_start_time, synced_container_update_id) "
                          "VALUES (7, 1, 'c1', 0, 1, 0, 5); UPDATE system_info SET value = "
                          "CAST('100' AS BLOB) WHERE key = "
                          "'next_id';");
        db_ = rdb::database::open(db_path_);
        ASSERT_TRUE(db_);
        rec_ = std::make_unique<ads_testing::recorder>(net_->b, net_->link.ip4_b);
    }
    void TearDown() override {
        if (!net_) return;
        net_->a.in_thread([&] {
            if (tasks_) tasks_->stop();
            if (evt_ready_) pupnp_cp_evtmgr_stop(&evt_);
        });
        if (stack_) stack_->stop();
        if (dvc_ready_) {
            if (pupnp_cp_dvcmgr_is_running(&dvc_)) pupnp_cp_dvcmgr_stop(&dvc_);
        }
        tasks_.reset();
        sources_.reset();
        ads_dvcmgr_.reset();
        if (dvc_ready_) pupnp_cp_dvcmgr_free(&dvc_);
        if (evt_ready_) pupnp_cp_evtmgr_free(&evt_);
        stack_.reset();
    }

    void start(const std::string &settings) {
        types_ = sourcetypemgr::read_memory(settings.data(), settings.size(), "s.xml");
        ASSERT_TRUE(types_);
        // Everything that lists the interfaces or opens sockets is made inside host a: the
        // process keeps the interface query socket of the namespace it was first used in.
        bool made = false;
        net_->a.in_thread([&] {
            stack_ = std::make_unique<pupnp_cp_test::cp_stack>();
            dvc_ready_ = pupnp_cp_dvcmgr_init(&dvc_, stack_->handle());
            evt_ready_ = pupnp_cp_evtmgr_init(&evt_, stack_->handle());
            sources_ = std::make_unique<sourcemgr>(*db_);
            made = dvc_ready_ && evt_ready_;
        });
        ASSERT_TRUE(made);
        ads_dvcmgr_ = std::make_unique<dvcmgr>(&dvc_, "uuid:own", *types_);
        ads_dvcmgr_->set_probe_worker(&sources_->jobs());
        ads_dvcmgr_->add_allow_join_handler(sourcemgr::allow_join_handler, sources_.get());
        ads_dvcmgr_->add_join_handler(sourcemgr::join_handler, sources_.get());
        ads_dvcmgr_->add_leave_handler(sourcemgr::leave_handler, sources_.get());
        ASSERT_TRUE(ads_dvcmgr_->attach());
        tasks_ = std::make_unique<taskmgr>(*db_, &evt_, *sources_, 0);
        // Finished objects go at the next pass: a short one keeps the test quick.
        tasks_->set_monitor_period(500);
        pupnp_cp_test::cp_options options;
        options.gena = true;
        bool ok = false;
        net_->a.in_thread([&] {
            ok = stack_->configure(options) &&
                 pupnp_cp_dvcmgr_set_target_device_type(&dvc_, kServer1) && stack_->start() &&
                 pupnp_cp_dvcmgr_start(&dvc_) && pupnp_cp_evtmgr_start(&evt_) && tasks_->start() &&
                 sources_->register_monitor(
                     pupnp_taskmgr_get_schedtaskmgr(pupnp_get_taskmgr(stack_->handle())));
        });
        ASSERT_TRUE(ok);
    }
    void alive(const std::string &path = "/desc.xml") {
        rec_->command("{\"ssdp\": \"alive\", \"udn\": \"" + std::string(kRecorderUdn) +
                      "\", \"type\": \"" + kServer1 + "\", \"location\": \"" + rec_->base() + path +
                      "\"}");
    }
    bool joined() {
        pu_mutex_guard g(sources_->mutex());
        return sources_->find(kRecorderUdn) != nullptr;
    }
    // The test reads while the task threads write: a locked database is read again.
    std::string q(const std::string &text) {
        std::string out;
        for (int i = 0; i < 100; ++i) {
            int status = -1;
            out = pu_testing::sqlite_tool(db_path_, text, true, &status);
            if (status == 0) return out;
            usleep(50000);
        }
        ADD_FAILURE() << "cannot read: " << text << ": " << out;
        return out;
    }
    void notify(const std::string &props) { rec_->command("{\"notify\": {" + props + "}}"); }

    pu_testing::scratch_dir dir_;
    std::string db_path_;
    std::unique_ptr<pu_testing::netns_pair> net_;
    std::unique_ptr<rdb::database> db_;
    std::unique_ptr<sourcetypemgr> types_;
    std::unique_ptr<ads_testing::recorder> rec_;
    std::unique_ptr<pupnp_cp_test::cp_stack> stack_;
    pupnp_cp_dvcmgr dvc_{};
    bool dvc_ready_ = false;
    pupnp_cp_evtmgr evt_{};
    bool evt_ready_ = false;
    std::unique_ptr<sourcemgr> sources_;
    std::unique_ptr<dvcmgr> ads_dvcmgr_;
    std::unique_ptr<taskmgr> tasks_;
};

const char *kItems =
    "[{\"id\": \"a\", \"date\": \"2026-01-01T10:00:00\", \"flags\": \"00012000\"},"
    " {\"id\": \"b\", \"date\": \"2026-01-01T09:00:00\", \"flags\": \"00011000\"}]";

TEST_F(AdsTrackingNetns, AnnouncedRecorderJoinsRunsItsTaskFollowsEventsAndLeaves) {
    PU_NETNS_OWN_PROCESS();
    rec_->put("desc.xml", ads_testing::description());
    rec_->state(std::string("{\"update_id\": 5, \"items\": ") + kItems + "}");
    start(ads_testing::settings());
    alive();
    ASSERT_TRUE(wait_until([&] { return joined(); }, 15)) << rec_->output();
    // The join started the waiting task and subscribed; its first run is forced, so the
    // unchanged container is browsed.
    ASSERT_TRUE(wait_until([&] { return q("SELECT count(*) FROM reservation;") == "2"; }, 15))
        << rec_->output();
    EXPECT_EQ(q("SELECT object_id FROM reservation ORDER BY id;"), "b\na");
    EXPECT_TRUE(wait_until([&] { return rec_->count("REQ SUBSCRIBE /event") == 1; }, 10))
        << rec_->output();
    EXPECT_TRUE(wait_until(
        [&] { return q("SELECT friendly_name, last_alive_time > 3 FROM source;") == "recorder|1"; },
        10));
    EXPECT_TRUE(wait_until([&] { return tasks_->count_tasks() == 0; }, 25)) << rec_->output();
    // The initial event (SystemUpdateID only) runs the task again, unless it came before the
    // forced first run began, which then covers it: either way the unchanged container is not
    // paged again.
    EXPECT_TRUE(wait_until([&] { return rec_->count("NOTIFY 0 sent") == 1; }, 10))
        << rec_->output();
    usleep(1000000);
    EXPECT_TRUE(wait_until([&] { return tasks_->count_tasks() == 0; }, 25)) << rec_->output();
    EXPECT_EQ(rec_->count("BrowseDirectChildren"), 1) << rec_->output();
    int metadata = rec_->count("BrowseMetadata");

    // The listed container with its synced update id, or no SystemUpdateID: no run.
    notify("\"SystemUpdateID\": \"7\", \"ContainerUpdateIDs\": \"c9,1,c1,5\"");
    notify("\"ContainerUpdateIDs\": \"c1,6\"");
    ASSERT_TRUE(wait_until([&] { return rec_->count("NOTIFY ") >= 3; }, 10)) << rec_->output();
    usleep(2500000);
    EXPECT_EQ(rec_->count("BrowseMetadata"), metadata) << rec_->output();

    // A changed container starts a run within 10 s; its new item is reserved.
    rec_->state(std::string("{\"update_id\": 6, \"items\": ") +
                "[{\"id\": \"c\", \"date\": \"2026-01-02T10:00:00\", \"flags\": \"00012000\"}]}");
    uint64_t sent = 0, browsed = 0;
    pu_time_monotonic_msec(&sent);
    notify("\"SystemUpdateID\": \"8\", \"ContainerUpdateIDs\": \"c1,6\"");
    ASSERT_TRUE(wait_until([&] { return rec_->count("BrowseMetadata") > metadata; }, 10))
        << rec_->output();
    pu_time_monotonic_msec(&browsed);
    EXPECT_LT(browsed - sent, 10000u);
    EXPECT_TRUE(wait_until([&] { return q("SELECT count(*) FROM reservation;") == "3"; }, 15));
    EXPECT_TRUE(
        wait_until([&] { return q("SELECT synced_container_update_id FROM task;") == "6"; }, 10));

    // Byebye: the source goes.
    rec_->command("{\"ssdp\": \"byebye\", \"udn\": \"" + std::string(kRecorderUdn) +
                  "\", \"type\": \"" + kServer1 + "\"}");
    EXPECT_TRUE(wait_until([&] { return !joined(); }, 10)) << rec_->output();
}

TEST_F(AdsTrackingNetns, AProbeWaitsOnTheWorkerWhileTheStackGoesOn) {
    PU_NETNS_OWN_PROCESS();
    // The probed recorder's SCPD stalls 30 s; then it lists no vendor action, so the type does
    // not match and the device never joins, but the stack's task thread stays free.
    rec_->put("desc.xml", ads_testing::description());
    std::string d = ads_testing::description();
    d.replace(d.find("/scpd.xml"), 9, "/stall.xml");
    rec_->put("desc2.xml", d);
    const std::string diga =
        "<ads xmlns=\"urn:schemas-harlok-com:ads-1-0\"><sources><source type=\"diga\"><format>"
        "<exportableDiga/></format></source></sources></ads>";
    start(diga);
    alive("/desc2.xml");
    ASSERT_TRUE(wait_until([&] { return rec_->count("REQ GET /stall.xml") == 1; }, 15))
        << rec_->output();
    // While the probe waits, the stack still fetches and judges descriptions at once.
    uint64_t before = 0, after = 0;
    int gets = rec_->count("REQ GET /desc2.xml");
    pu_time_monotonic_msec(&before);
    alive("/desc2.xml");
    ASSERT_TRUE(wait_until([&] { return rec_->count("REQ GET /desc2.xml") > gets; }, 5));
    pu_time_monotonic_msec(&after);
    EXPECT_LT(after - before, 1000u);
    // And the task thread itself answers: a job due now runs within a second.
    usleep(300000);
    static std::atomic<int> ran{0};
    pu_scheduled_task job{};
    job.time = pu_time_monotonic_sec(nullptr) + 3600;
    job.callback = [](int64_t now, int64_t *next, void *) {
        ran = 1;
        *next = now > 0 ? now : 1;
    };
    uint32_t id = 0;
    pupnp_schedtaskmgr *scheduler =
        pupnp_taskmgr_get_schedtaskmgr(pupnp_get_taskmgr(stack_->handle()));
    ASSERT_TRUE(pupnp_schedtaskmgr_register_scheduled_task(scheduler, &job, &id));
    pu_time_monotonic_msec(&before);
    ASSERT_TRUE(pupnp_schedtaskmgr_modify_scheduled_task(scheduler, id, 0));
    EXPECT_TRUE(wait_until([&] { return ran.load() == 1; }, 5));
    pu_time_monotonic_msec(&after);
    EXPECT_LT(after - before, 1000u) << "the task thread waited for the probe";
    EXPECT_EQ(rec_->count("REQ GET /stall.xml"), 1) << "one probe at a time per location";
    EXPECT_FALSE(joined());
}

TEST_F(AdsTrackingNetns, AProbedTypeAdmitsTheDeviceAtItsNextAnnouncement) {
    PU_NETNS_OWN_PROCESS();
    rec_->put("desc.xml", ads_testing::description());
    rec_->put("scpd.xml",
              "<scpd xmlns=\"urn:schemas-upnp-org:service-1-0\"><actionList><action><name>Browse"
              "</name></action><action><name>X_p9E_GetContainerIDs</name></action></actionList>"
              "</scpd>");
    pu_uchar_array soap;
    pu_uchar_array_init(&soap);
    ASSERT_TRUE(dmspu_cds_make_x_p9e_get_container_ids_response(&soap, 1, "10,11"));
    rec_->put(
        "X_p9E_GetContainerIDs.soap",
        std::string(static_cast<const char *>(pu_array_get_pos(&soap, 0)), pu_array_count(&soap)));
    pu_array_free(&soap);
    rec_->state(std::string("{\"update_id\": 5, \"items\": ") + kItems + "}");
    start(
        "<ads xmlns=\"urn:schemas-harlok-com:ads-1-0\"><sources><source type=\"diga\"><format>"
        "<exportableDiga/></format></source></sources></ads>");
    alive();
    ASSERT_TRUE(wait_until([&] { return rec_->count("REQ POST /cds  ") == 1; }, 15))
        << rec_->output();
    usleep(500000);
    EXPECT_FALSE(joined()) << "refused until the probe has answered";
    alive();
    ASSERT_TRUE(wait_until([&] { return joined(); }, 15)) << rec_->output();
    EXPECT_EQ(rec_->count("REQ GET /scpd.xml"), 1) << "the answer was cached";
    EXPECT_TRUE(wait_until([&] { return q("SELECT count(*) FROM reservation;") == "2"; }, 15))
        << rec_->output();
}

}  // namespace
