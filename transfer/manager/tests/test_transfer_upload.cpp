// Upload batches from a content database to a scripted destination (upload_peer.py) in
// another namespace: a plain recording lands and is logged, LC_POWEROFF rides only on the last
// upload of a TTS batch, CreateObject faults and a full destination give their log statuses,
// CATV recordings get a recorder-side schedule of their duration plus 180 s that is deleted
// afterwards (or a refusal logged "AS"/"SS" with the code), and SPTV or BDZ-move uploads carry
// SPRL_MOVE_COPY_1 with nothing to delete.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "testing/pu_netns.h"
#include "testing/pu_test_log.h"
#include "testing/pu_test_support.h"
#include "transfer/manager/tests/transfer_cds_fixture.h"
#include "transfer/manager/transfer_manager.h"
#include "upnp/tests/pupnp_cp_test_support.h"

namespace {

using pupnp_cp_test::json_lines;
using pupnp_cp_test::wait_until;

// Both the peer's configuration and url() use this port, so two peers cannot listen at once;
// start_peer() drops the old one before it launches the next.
constexpr int kPort = 8095;

// The manager and the UPnP stack work in namespace a and the scripted recorder runs in namespace
// b, so an upload crosses a real network link. Each test starts its own peer, pushes batches
// through the one manager that SetUp made, then compares task states, log statuses and the
// requests the peer printed.
class TransferUploadTest : public ::testing::Test {
protected:
    void SetUp() override {
        PU_REQUIRE_NETNS();
        // Returning here leaves the ready flags false and the pointers null, and TearDown still
        // has to cope with that state.
        if (!pu_testing::netns_test_runs_here()) return;
        net_ = std::make_unique<pu_testing::netns_pair>();
        ASSERT_TRUE(net_->ok()) << net_->error();
        ASSERT_EQ(mkdir(dir_.file("share").c_str(), 0755), 0);
        ASSERT_EQ(mkdir(dir_.file("store").c_str(), 0755), 0);
        std::string bytes;
        // The step 7 is odd, so the bytes run through all 256 values (3, 10, 17, ...) before
        // repeating. The length must stay equal to the size attribute that item() writes.
        for (int i = 0; i < 200000; ++i) bytes += static_cast<char>(i * 7 + 3);
        for (const char *f : {"p1.ts", "c1.ts", "s1.ts"})
            ASSERT_TRUE(pu_testing::write_file(dir_.file(std::string("share/") + f), bytes));
        // The three items differ in arib:objectType: none for P1, CATV_JC for C1, SPTV_CS for S1.
        // The tests rely on that difference to get no reservation, a schedule on the recorder, or
        // the fixed reservation text.
        const std::vector<std::string> objects = {
            transfer_test::didl("container", "FS-1", "0", "share", "object.container.storageFolder",
                                " pemra:file=\"" + dir_.file("share") + "/\""),
            item("P1", "p1.ts", ""),
            item("C1", "c1.ts", "<arib:objectType>CATV_JC</arib:objectType>"),
            item("S1", "s1.ts", "<arib:objectType>SPTV_CS</arib:objectType>"),
        };
        db_ = transfer_test::make_cds(dir_.file("cds.db"), objects);
        ASSERT_NE(db_, nullptr);
        int status = -1;
        // The SQL script is loaded into log.db.bak, while logdb_open below is given log.db, a name
        // that this fixture does not create itself. The status starts at -1 so that a command that
        // never sets it fails the check.
        pu_testing::run_command("sqlite3 " + pu_testing::shell_quote(dir_.file("log.db.bak")) +
                                    " < " +
                                    pu_testing::shell_quote(std::string(PU_TEST_SOURCE_DIR) +
                                                            "/../../../cdsrdb/kv/prdb_data.sql"),
                                &status);
        ASSERT_EQ(status, 0);
        ASSERT_TRUE(logdb_open(&log_, dir_.file("log.db").c_str(), nullptr));
        transfer_log_record_array_init(&records_);
        // A socket belongs to the network namespace of the thread that creates it, so the stack
        // has to be started from a thread inside a. A failing ASSERT in the lambda leaves just the
        // lambda, which is why stack_ready_ is checked again outside. The flag is set between init
        // and start so that TearDown also releases a stack that failed to start.
        ASSERT_TRUE(net_->a.in_thread([&] {
            ASSERT_TRUE(pupnp_init(&stack_, 0, 0));
            stack_ready_ = true;
            ASSERT_TRUE(pupnp_start(&stack_));
        }));
        ASSERT_TRUE(stack_ready_);
        ASSERT_TRUE(transfer_manager_init(&m_, nullptr, &stack_, log_));
        // Set before the start call, so a manager that was initialised but did not start is still
        // freed.
        manager_ready_ = true;
        transfer_manager_set_cds(&m_, db_);
        ASSERT_TRUE(transfer_manager_start(&m_));
    }
    // The manager goes first because it was handed the stack, the log and the content database;
    // those are released after it.
    void TearDown() override {
        if (manager_ready_) transfer_manager_free(&m_);
        if (stack_ready_) {
            pupnp_stop(&stack_);
            pupnp_free(&stack_);
        }
        peer_.reset();
        transfer_log_record_array_free(&records_);
        if (log_) logdb_close(log_);
        pcdsrdb_free(db_);
    }
    // The [[IP]] and [[PORT]] marks stay literal in the stored object. The duration of ten minutes
    // is what the CATV test builds on: 600 s plus 180 s gives its 780.
    std::string item(const std::string &id, const std::string &file, const std::string &more) {
        return transfer_test::didl(
            "item", id, "FS-1", "Title " + id, "object.item.videoItem",
            " pemra:file=\"" + dir_.file("share/" + file) + "\"",
            more +
                "<res "
                "protocolInfo=\"http-get:*:video/mpeg:DLNA.ORG_PN=MPEG_TS_JP_T;DLNA.ORG_OP=01\" "
                "size=\"200000\" duration=\"0:10:00.000\">http://[[IP]]:[[PORT]]/" +
                id + "</res>");
    }
    // The argument is raw JSON members without braces, such as "post": "507", appended after the
    // store path; an empty string adds no comma. Replacing the peer also discards the old output,
    // so bodies() counts requests from the latest start on. Callers wrap the call in
    // ASSERT_NO_FATAL_FAILURE because an ASSERT in here ends this helper but not the test.
    void start_peer(const std::string &members) {
        peer_.reset();
        const std::string config = "{\"address\": \"" + net_->link.ip4_b +
                                   "\", \"port\": " + std::to_string(kPort) + ", \"store\": \"" +
                                   dir_.file("store") + "\"" + (members.empty() ? "" : ", ") +
                                   members + "}";
        pu_testing::write_file(dir_.file("peer.json"), config);
        // The -u switch keeps Python from buffering its output, so the "ready" line and the
        // request lines can be seen while the peer is still running.
        peer_ = std::make_unique<pu_testing::netns_process>(
            net_->b, "/usr/bin/python3 -u " + std::string(PU_TEST_SOURCE_DIR) +
                         "/../../upload/tests/upload_peer.py " + dir_.file("peer.json"));
        ASSERT_TRUE(
            wait_until([&] { return peer_->output().find("ready") != std::string::npos; }, 10))
            << peer_->output();
    }
    std::string url(const char *path) const {
        return "http://" + net_->link.ip4_b + ":" + std::to_string(kPort) + path;
    }
    // Prepares and runs an upload batch; the tasks' final states.
    std::vector<uint32_t> run(const char *ids, bool tts = false, bool power_off = false,
                              bool xsrs = false, bool bdz = false) {
        // Holds one state per listed ID, in task order, and a repeated ID counts each time. Tests
        // call run() again on the same manager and expect the states of the new batch alone.
        std::vector<uint32_t> states;
        EXPECT_TRUE(net_->a.in_thread([&] {
            const std::string cds = url("/cds/control"), schedules = url("/xsrs/control");
            ASSERT_TRUE(transfer_manager_set_dst_name(&m_, "Recorder"));
            ASSERT_TRUE(transfer_manager_set_task(
                &m_, "uuid:dest", "", cds.c_str(), "", ids, nullptr, net_->link.ip4_a.c_str(), tts,
                xsrs ? schedules.c_str() : nullptr, 0, TRANSFER_RES_CRITERIA_ORIGINAL, bdz));
            ASSERT_TRUE(transfer_manager_start_thread(&m_, power_off));
            // Without this wait the states read below could belong to a batch still in progress.
            transfer_manager_wait(&m_);
        }));
        pu_array tasks;
        transfer_task_array_init(&tasks);
        EXPECT_TRUE(transfer_manager_get_tasks(&m_, &tasks));
        for (uint32_t i = 0; i < pu_array_count(&tasks); ++i)
            states.push_back(static_cast<transfer_task *>(pu_array_get_pos(&tasks, i))->state);
        transfer_task_array_free(&tasks);
        return states;
    }
    // The log statuses so far, oldest first; every record is an upload to "Recorder".
    std::vector<std::string> logged() {
        // The log lives as long as the fixture, so statuses from earlier runs in the same test are
        // included. The list is read afresh into records_ on each call.
        EXPECT_TRUE(logdb_get_list(log_, &records_));
        std::vector<std::string> out;
        for (uint32_t i = 0; i < pu_array_count(&records_); ++i) {
            const auto &r = *static_cast<transfer_log_record *>(pu_array_get_pos(&records_, i));
            EXPECT_EQ(r.direction, 2u);
            EXPECT_STREQ(r.server, "Recorder");
            out.emplace_back(r.status);
        }
        // The result is in text order, not in the order of logging, so expected lists must be
        // written sorted, digits before letters: a "CO713" logged first and a "3" logged second
        // come back as "3", "CO713".
        std::sort(out.begin(), out.end());
        return out;
    }
    // Gives the request bodies the current peer received for one SOAP action, in the order
    // printed. Metadata inside a body is XML-escaped, hence the searches for &gt; and &lt; in the
    // tests. HasMember is tested first so that output lines without an action are skipped.
    std::vector<std::string> bodies(const std::string &action) const {
        std::vector<std::string> out;
        for (auto &l : json_lines(peer_->output()))
            if (l.HasMember("action") && action == l["action"].GetString())
                out.emplace_back(l["body"].GetString());
        return out;
    }

    // Members are destroyed in reverse order, so the log capture and the scratch directory outlive
    // the namespaces and the peer process that use them.
    pu_testing::log_capture capture_;
    pu_testing::scratch_dir dir_;
    std::unique_ptr<pu_testing::netns_pair> net_;
    std::unique_ptr<pu_testing::netns_process> peer_;
    pcdsrdb *db_ = nullptr;
    logdb *log_ = nullptr;
    pu_array records_{};
    pupnp stack_{};
    // stack_ and m_ are plain values with no null state to test, so these flags tell TearDown what
    // was initialised.
    bool stack_ready_ = false;
    transfer_manager m_{};
    bool manager_ready_ = false;
};

const uint32_t kDone = TRANSFER_STATE_DONE;

TEST_F(TransferUploadTest, APlainRecordingLandsAndIsLogged) {
    PU_REQUIRE_NETNS();
    PU_NETNS_OWN_PROCESS();
    ASSERT_NO_FATAL_FAILURE(start_peer(""));
    EXPECT_EQ(run("P1"), std::vector<uint32_t>{kDone});
    EXPECT_EQ(logged(), std::vector<std::string>{"0"});
    EXPECT_EQ(pu_testing::read_file(dir_.file("store/content")),
              pu_testing::read_file(dir_.file("share/p1.ts")));
    const auto creates = bodies("CreateObject");
    ASSERT_EQ(creates.size(), 1u) << peer_->output();
    // The stored protocolInfo has DLNA.ORG_OP=01 after the profile name; the one sent must have
    // DLNA.ORG_CI=0 there, so it is rebuilt for the upload and not passed on verbatim.
    EXPECT_NE(creates[0].find("DLNA.ORG_PN=MPEG_TS_JP_T;DLNA.ORG_CI=0"), std::string::npos)
        << creates[0];
    // The pemra attributes hold local file paths, which mean nothing to the recorder.
    EXPECT_EQ(creates[0].find("pemra"), std::string::npos) << creates[0];
    EXPECT_EQ(creates[0].find("reservationID"), std::string::npos) << creates[0];
    // A copy keeps the local recording.
    EXPECT_TRUE(pu_testing::file_exists(dir_.file("share/p1.ts")));
}

TEST_F(TransferUploadTest, PowerOffRidesOnTheLastUploadOfATtsBatch) {
    PU_REQUIRE_NETNS();
    PU_NETNS_OWN_PROCESS();
    ASSERT_NO_FATAL_FAILURE(start_peer(""));
    // The parentheses matter: they make four copies of kDone, while braces would make a vector of
    // the two values 4 and kDone.
    EXPECT_EQ(run("P1,P1,P1,P1", true, true), std::vector<uint32_t>(4, kDone));
    const auto creates = bodies("CreateObject");
    ASSERT_EQ(creates.size(), 4u) << peer_->output();
    for (size_t i = 0; i < creates.size(); ++i)
        EXPECT_EQ(creates[i].find("LC_POWEROFF") != std::string::npos, i == 3) << i;
    // Without the power-off request none carries it.
    ASSERT_NO_FATAL_FAILURE(start_peer(""));
    run("P1,P1", true, false);
    for (const std::string &b : bodies("CreateObject"))
        EXPECT_EQ(b.find("LC_POWEROFF"), std::string::npos);
}

TEST_F(TransferUploadTest, FailuresGiveTheirLogStatus) {
    PU_REQUIRE_NETNS();
    PU_NETNS_OWN_PROCESS();
    // The peer refuses CreateObject with 713, and the log status is "CO" followed by that code.
    ASSERT_NO_FATAL_FAILURE(start_peer("\"faults\": \"713\", \"fault_count\": -1"));
    EXPECT_EQ(run("P1"), std::vector<uint32_t>{TRANSFER_STATE_ERROR});
    EXPECT_EQ(logged(), std::vector<std::string>{"CO713"});
    // Here CreateObject succeeds and the POST of the content is answered with HTTP 507,
    // Insufficient Storage. That has its own task state and the log status "3", apart from the
    // general error.
    ASSERT_NO_FATAL_FAILURE(start_peer("\"post\": \"507\""));
    EXPECT_EQ(run("P1"), std::vector<uint32_t>{TRANSFER_STATE_ERROR_NO_SPACE});
    EXPECT_EQ(logged(), (std::vector<std::string>{"3", "CO713"}));
}

TEST_F(TransferUploadTest, ACancelMidPostEndsCancelledAndLogsOne) {
    PU_REQUIRE_NETNS();
    PU_NETNS_OWN_PROCESS();
    // 8 MiB replaces the 200000 bytes from SetUp so that, with the slow peer, the POST lasts long
    // enough to be interrupted.
    ASSERT_TRUE(pu_testing::write_file(dir_.file("share/p1.ts"), std::string(8u << 20, 'x')));
    ASSERT_NO_FATAL_FAILURE(start_peer("\"post\": \"slow\""));
    std::vector<uint32_t> states;
    // run() is not used here because it waits for the batch to end, and the cancel has to come
    // while the first task is still sending.
    ASSERT_TRUE(net_->a.in_thread([&] {
        const std::string cds = url("/cds/control");
        ASSERT_TRUE(transfer_manager_set_dst_name(&m_, "Recorder"));
        ASSERT_TRUE(transfer_manager_set_task(&m_, "uuid:dest", "", cds.c_str(), "", "P1,P1",
                                              nullptr, net_->link.ip4_a.c_str(), false, nullptr, 0,
                                              TRANSFER_RES_CRITERIA_ORIGINAL, false));
        ASSERT_TRUE(transfer_manager_start_thread(&m_, false));
        ASSERT_TRUE(wait_until(
            [&] {
                pu_array tasks;
                transfer_task_array_init(&tasks);
                transfer_manager_get_tasks(&m_, &tasks);
                const auto *t = static_cast<transfer_task *>(pu_array_get_pos(&tasks, 0));
                // Bytes already sent prove that the POST is under way, so the cancel cannot land
                // before CreateObject. The value is taken before the array that holds the task is
                // freed.
                const bool going = t && t->transferred > 0;
                transfer_task_array_free(&tasks);
                return going;
            },
            20));
        // The states are read right after this call with no further wait, so the test depends on
        // the cancel returning once the batch has settled.
        transfer_manager_cancel(&m_);
    }));
    pu_array tasks;
    transfer_task_array_init(&tasks);
    ASSERT_TRUE(transfer_manager_get_tasks(&m_, &tasks));
    ASSERT_EQ(pu_array_count(&tasks), 2u);
    for (uint32_t i = 0; i < 2; ++i)
        EXPECT_EQ(static_cast<transfer_task *>(pu_array_get_pos(&tasks, i))->state,
                  static_cast<uint32_t>(TRANSFER_STATE_CANCELLED))
            << i;
    transfer_task_array_free(&tasks);
    // Both tasks end cancelled, but the second never reached the recorder: one log record and one
    // CreateObject, both from the first.
    EXPECT_EQ(logged(), std::vector<std::string>{"1"});
    EXPECT_EQ(bodies("CreateObject").size(), 1u);
}

TEST_F(TransferUploadTest, CatvUploadsGetAScheduleThatIsDeletedAfterwards) {
    PU_REQUIRE_NETNS();
    PU_NETNS_OWN_PROCESS();
    ASSERT_NO_FATAL_FAILURE(start_peer(""));
    EXPECT_EQ(run("C1", false, false, true), std::vector<uint32_t>{kDone});
    const auto made = bodies("X_CreateRecordSchedule");
    ASSERT_EQ(made.size(), 1u) << peer_->output();
    // 780 is the item's 600 s plus the 180 s margin.
    EXPECT_NE(made[0].find("scheduledDuration&gt;780&lt;"), std::string::npos) << made[0];
    const auto creates = bodies("CreateObject");
    ASSERT_EQ(creates.size(), 1u);
    // SCH1 is the ID the peer gave the schedule; finding it here shows that the schedule was made
    // before the object was created.
    EXPECT_NE(creates[0].find("reservationID&gt;SCH1&lt;"), std::string::npos) << creates[0];
    // The delete may reach the peer's output after run() has returned, so it is polled for.
    ASSERT_TRUE(wait_until([&] { return bodies("X_DeleteRecordSchedule").size() == 1; }, 10))
        << peer_->output();
    EXPECT_NE(bodies("X_DeleteRecordSchedule")[0].find("SCH1"), std::string::npos);

    // The refusal code picks the prefix in the log, 830 giving "AS830" and 701 giving "SS701". In
    // both cases the upload stops before CreateObject.
    for (const char *code : {"830", "701"}) {
        ASSERT_NO_FATAL_FAILURE(start_peer(std::string("\"schedule\": \"") + code + "\""));
        EXPECT_EQ(run("C1", false, false, true), std::vector<uint32_t>{TRANSFER_STATE_ERROR});
        EXPECT_TRUE(bodies("CreateObject").empty()) << code;
    }
    EXPECT_EQ(logged(), (std::vector<std::string>{"0", "AS830", "SS701"}));
}

TEST_F(TransferUploadTest, SptvAndBdzMovesNeedNoScheduleDeleted) {
    PU_REQUIRE_NETNS();
    PU_NETNS_OWN_PROCESS();
    // An SPTV recording gets the fixed reservation text when a schedule URL is given and none
    // without it, while a BDZ move gets it with no URL at all. In the last row a CATV recording
    // keeps its real schedule even though bdz is set.
    const struct {
        const char *id;
        bool xsrs, bdz;
        const char *reservation;  // NULL: none
        size_t schedules_made;
    } cases[] = {
        {"S1", true, false, "SPRL_MOVE_COPY_1", 0},
        {"S1", false, false, nullptr, 0},
        {"P1", false, true, "SPRL_MOVE_COPY_1", 0},
        {"C1", true, true, "SCH1", 1},
    };
    for (const auto &c : cases) {
        // A new peer for each row keeps the request counts below from adding up across rows.
        ASSERT_NO_FATAL_FAILURE(start_peer(""));
        EXPECT_EQ(run(c.id, false, false, c.xsrs, c.bdz), std::vector<uint32_t>{kDone}) << c.id;
        const auto creates = bodies("CreateObject");
        ASSERT_EQ(creates.size(), 1u) << c.id;
        if (c.reservation)
            EXPECT_NE(creates[0].find(std::string("reservationID&gt;") + c.reservation + "&lt;"),
                      std::string::npos)
                << creates[0];
        else
            EXPECT_EQ(creates[0].find("reservationID"), std::string::npos) << creates[0];
        EXPECT_EQ(bodies("X_CreateRecordSchedule").size(), c.schedules_made) << c.id;
        if (c.schedules_made == 0) {
            // Nothing to delete: give a delete the time to arrive, then check none came.
            usleep(300000);
            // An absence cannot be polled for, hence the fixed 0.3 s pause. The CATV row is left
            // out because its schedule does get deleted, as the test before this one checks.
            EXPECT_TRUE(bodies("X_DeleteRecordSchedule").empty()) << c.id;
        }
    }
}

}  // namespace
