// Protected upload batches on loopback: the DTCP transporter of a media transport device
// exports to the scripted receiver of testing/dtcp_receiver.py, whose address the scripted
// destination (upload_peer.py) names as importUri. A copy-free container is copied and stays,
// a movable "no more copies" container is moved (the receiver commits) and its file and object
// are gone afterwards, a receiver answering 507 ends the task errorNoSpace, and a "copy never"
// container fails before CreateObject.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/drm/pdrm_cipher_file.h"
#include "server/recorder/dmspu_cdsrdb.h"
#include "testing/pu_test_log.h"
#include "testing/pu_test_support.h"
#include "transfer/manager/tests/transfer_cds_fixture.h"
#include "transfer/manager/transfer_manager.h"
#include "transport/dtcp/tests/dtcp_stream_device.h"
#include "upnp/tests/pupnp_cp_test_support.h"

namespace {

using pupnp_cp_test::json_lines;
using pupnp_cp_test::wait_until;

// With the one-second duration that make() gives R1, this size also fixes the rate the copy test
// looks for in the log: 192000 bytes / 1 s = 192000.
constexpr uint64_t kLength = 192000;  // 1000 packets of 192 bytes

// The scripted receiver: READY <port> first, its JSON report at the end.
class receiver {
public:
    // The script runs under a 60 second timeout, so a hanging receiver cannot block a test for
    // longer than that. The constructor waits for its first line; anything other than READY with a
    // port leaves port_ at 0, which ok() reports as a failure.
    explicit receiver(const std::string &arguments) {
        pipe_ = popen(("/usr/bin/timeout 60 /usr/bin/python3 " + std::string(PU_TEST_SOURCE_DIR) +
                       "/../../../testing/dtcp_receiver.py " + arguments)
                          .c_str(),
                      "r");
        char line[64] = "";
        if (pipe_ && fgets(line, sizeof line, pipe_)) sscanf(line, "READY %hu", &port_);
    }
    // Goes through report() so that the child is read to its end and reaped even when a test never
    // asks for the report.
    ~receiver() { report(); }
    receiver(const receiver &) = delete;
    receiver &operator=(const receiver &) = delete;
    bool ok() const { return port_ != 0; }
    std::string uri() const { return "http://127.0.0.1:" + std::to_string(port_) + "/upload/7"; }
    // Blocks until the script closes its output, so a test calls it after the transfer is over.
    // The first call drains the pipe and closes it; later calls find pipe_ null and return the
    // stored text.
    const std::string &report() {
        if (!pipe_) return report_;
        char buffer[4096];
        size_t n = 0;
        while ((n = fread(buffer, 1, sizeof buffer, pipe_)) > 0) report_.append(buffer, n);
        pclose(pipe_);
        pipe_ = nullptr;
        return report_;
    }

private:
    FILE *pipe_ = nullptr;
    uint16_t port_ = 0;
    std::string report_;
};

// A command in the background with its output in a file; killed at the end.
class background {
public:
    // The shell backgrounds the command and writes its process id to a file before std::system
    // returns, so the id can be read at once. The command should begin with exec, as in
    // start_peer(): the program then replaces the subshell that $! names, and the SIGTERM reaches
    // it directly.
    background(const std::string &command, const std::string &log) : log_(log) {
        const std::string pid_file = log + ".pid";
        std::system(("(" + command + ") > " + log + " 2>&1 & echo $! > " + pid_file).c_str());
        pid_ = std::atoi(pu_testing::read_file(pid_file).c_str());
    }
    ~background() {
        // atoi gives 0 for an empty id file, and kill() with 0 or -1 would signal the whole
        // process group or every process it may reach.
        if (pid_ > 0) kill(pid_, SIGTERM);
    }
    background(const background &) = delete;
    background &operator=(const background &) = delete;
    std::string output() const { return pu_testing::read_file(log_); }

private:
    std::string log_;
    int pid_ = -1;
};

// A test calls make(), start_peer() and run() in this order, because run() needs the manager that
// make() started and the port that start_peer() read. An ASSERT in these helpers leaves the helper
// alone, hence the ASSERT_NO_FATAL_FAILURE around their calls.
class TransferUploadDtcpTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(d_.start());
        share_ = d_.file("share");
        ASSERT_EQ(mkdir(share_.c_str(), 0755), 0);
        int status = -1;
        pu_testing::run_command("sqlite3 " + pu_testing::shell_quote(d_.file("log.db.bak")) +
                                    " < " +
                                    pu_testing::shell_quote(std::string(PU_TEST_SOURCE_DIR) +
                                                            "/../../../cdsrdb/kv/prdb_data.sql"),
                                &status);
        ASSERT_EQ(status, 0);
        ASSERT_TRUE(logdb_open(&log_, d_.file("log.db").c_str(), nullptr));
        transfer_log_record_array_init(&records_);
    }
    // The manager goes first because freeing it cancels and joins its thread, which still uses the
    // peer, the log and the content database. It is skipped when make() never got as far as
    // initialising it.
    void TearDown() override {
        if (manager_ready_) transfer_manager_free(&m_);
        peer_.reset();
        transfer_log_record_array_free(&records_);
        if (log_) logdb_close(log_);
        pcdsrdb_free(db_);
    }
    // A content database with the container of that copy control as item R1.
    void make(uint32_t cci, uint8_t movable) {
        path_ = dtcp_stream_test::write_container(share_ + "/rec.dtcp", kLength, cci, movable);
        const std::string info =
            "http-get:*:application/x-dtcp1;DTCP1HOST=127.0.0.1;DTCP1PORT=1;CONTENTFORMAT=video/"
            "vnd.dlna.mpeg-tts:DLNA.ORG_PN=DTCP_MPEG_TS_JP_T;DLNA.ORG_OP=01;"
            "DLNA.ORG_FLAGS=01712000000000000000000000000000";
        db_ = transfer_test::make_cds(
            d_.file("cds.db"),
            {transfer_test::didl("container", "FS-1", "0", "share",
                                 "object.container.storageFolder",
                                 " pemra:file=\"" + share_ + "/\""),
             transfer_test::didl(
                 "item", "R1", "FS-1", "Drama", "object.item.videoItem",
                 " pemra:file=\"" + path_ + "\"",
                 "<res protocolInfo=\"" + info + "\" dlna:cleartextSize=\"" +
                     std::to_string(kLength) +
                     "\" duration=\"0:00:01.000\">http://[[IP]]:[[PORT]]/R1</res>")});
        ASSERT_NE(db_, nullptr);
        ASSERT_TRUE(transfer_manager_init(&m_, nullptr, d_.mt().handle(), log_));
        // Set between init and start, so that TearDown frees the manager even when the start is
        // refused.
        manager_ready_ = true;
        // Must precede the start: transfer_manager_start() returns false without a content
        // database.
        transfer_manager_set_cds(&m_, db_);
        ASSERT_TRUE(transfer_manager_start(&m_));
    }
    // Port 0 lets the system choose a free port, so the real one has to be read back from the
    // peer's output. The -u switch keeps that output unbuffered; otherwise the ready line could
    // sit in the script's buffer until the wait gives up.
    void start_peer(const std::string &import_uri) {
        pu_testing::write_file(d_.file("peer.json"),
                               "{\"address\": \"127.0.0.1\", \"port\": 0, \"store\": \"" +
                                   d_.file("") + "\", \"import_uri\": \"" + import_uri + "\"}");
        peer_ = std::make_unique<background>(
            "exec /usr/bin/python3 -u " + std::string(PU_TEST_SOURCE_DIR) +
                "/../../upload/tests/upload_peer.py " + d_.file("peer.json"),
            d_.file("peer.log"));
        ASSERT_TRUE(
            wait_until([&] { return peer_->output().find("ready") != std::string::npos; }, 10))
            << peer_->output();
        const std::string out = peer_->output();
        // The searched text, quotes, colon and blank included, is 8 characters long, so atoi
        // starts at the first digit.
        port_ = std::atoi(out.c_str() + out.find("\"port\": ") + 8);
    }
    // Runs the batch for R1 to its end and returns the task's final state. The tasks stay readable
    // after the thread has finished, since the manager empties its list when the next batch is
    // prepared. A result of 0 means that there was not exactly one task.
    uint32_t run() {
        const std::string control = "http://127.0.0.1:" + std::to_string(port_) + "/cds/control";
        EXPECT_TRUE(transfer_manager_set_dst_name(&m_, "Recorder"));
        EXPECT_TRUE(transfer_manager_set_task(&m_, "uuid:dest", "", control.c_str(), "", "R1",
                                              nullptr, "127.0.0.1", true, nullptr, 0,
                                              TRANSFER_RES_CRITERIA_ORIGINAL, false));
        EXPECT_TRUE(transfer_manager_start_thread(&m_, false));
        transfer_manager_wait(&m_);
        pu_array tasks;
        transfer_task_array_init(&tasks);
        EXPECT_TRUE(transfer_manager_get_tasks(&m_, &tasks));
        const uint32_t state =
            pu_array_count(&tasks) == 1
                ? static_cast<transfer_task *>(pu_array_get_pos(&tasks, 0))->state
                : 0;
        transfer_task_array_free(&tasks);
        return state;
    }
    // Returns the status of the single log record. Any other number of records comes back in
    // brackets, such as "(0)" or "(2)", so a failed comparison shows the count.
    std::string logged() {
        EXPECT_TRUE(logdb_get_list(log_, &records_));
        if (pu_array_count(&records_) != 1)
            return "(" + std::to_string(pu_array_count(&records_)) + ")";
        return static_cast<transfer_log_record *>(pu_array_get_pos(&records_, 0))->status;
    }
    // Collects the request bodies of the CreateObject calls from the peer's JSON log, in the order
    // they arrived.
    std::vector<std::string> creates() const {
        std::vector<std::string> out;
        for (auto &l : json_lines(peer_->output()))
            if (l.HasMember("action") && std::string("CreateObject") == l["action"].GetString())
                out.emplace_back(l["body"].GetString());
        return out;
    }
    bool object_exists(const char *id) {
        pu_array objs;
        pu_array_init(&objs, sizeof(pav_didl_object));
        pav_didl_object *o = nullptr;
        const bool ok = dmspu_cdsrdb_browse_metadata(db_, id, nullptr, &o, &objs);
        pav_didl_object_array_free_object(&objs);
        return ok;
    }

    // Declared before the device, so it is destroyed after it and still captures what the device
    // logs while it shuts down.
    pu_testing::log_capture capture_;
    dtcp_stream_test::device d_;
    std::string share_, path_;
    int port_ = 0;
    std::unique_ptr<background> peer_;
    pcdsrdb *db_ = nullptr;
    logdb *log_ = nullptr;
    pu_array records_{};
    transfer_manager m_{};
    bool manager_ready_ = false;
};

// Copy-free content leaves the task's move flag clear, so nothing is removed at the end. The
// quotes around uploadInfo appear as &quot; because the Elements travel as escaped text inside the
// SOAP body.
TEST_F(TransferUploadDtcpTest, ACopyFreeContainerIsCopiedAndStays) {
    ASSERT_NO_FATAL_FAILURE(make(PDRM_CCI_COPY_FREE, 0));
    const std::string out = d_.file("out");
    receiver r("--out " + out);
    ASSERT_TRUE(r.ok());
    ASSERT_NO_FATAL_FAILURE(start_peer(r.uri()));
    EXPECT_EQ(run(), static_cast<uint32_t>(TRANSFER_STATE_DONE)) << capture_.all();
    EXPECT_EQ(logged(), "0");
    EXPECT_EQ(pu_testing::read_file(out), dtcp_stream_test::content(kLength));
    const auto c = creates();
    ASSERT_EQ(c.size(), 1u);
    EXPECT_NE(c[0].find("uploadInfo=&quot;00000000&quot;"), std::string::npos) << c[0];
    EXPECT_TRUE(pu_testing::file_exists(path_));
    EXPECT_TRUE(object_exists("R1"));
    EXPECT_TRUE(capture_.contains("BytesPerSec: 192000")) << capture_.all();
}

// The copy control "no more copies" together with the movable flag turns the upload into a move,
// which changes uploadInfo and makes the completion handler remove the file and then the object.
// report() waits for the receiver to end, so the commit is in its output when it is searched.
TEST_F(TransferUploadDtcpTest, AMovedContainerLeavesNoFileAndNoObject) {
    ASSERT_NO_FATAL_FAILURE(make(PDRM_CCI_NO_MORE_COPIES, 1));
    const std::string out = d_.file("out");
    receiver r("--move --out " + out);
    ASSERT_TRUE(r.ok());
    ASSERT_NO_FATAL_FAILURE(start_peer(r.uri()));
    EXPECT_EQ(run(), static_cast<uint32_t>(TRANSFER_STATE_DONE)) << capture_.all();
    EXPECT_EQ(logged(), "0");
    EXPECT_EQ(pu_testing::read_file(out), dtcp_stream_test::content(kLength));
    EXPECT_NE(r.report().find("COMMITTED"), std::string::npos) << r.report();
    const auto c = creates();
    ASSERT_EQ(c.size(), 1u);
    EXPECT_NE(c[0].find("uploadInfo=&quot;C0000000&quot;"), std::string::npos) << c[0];
    // The container went before its object, so no synchronisation can bring it back.
    EXPECT_FALSE(pu_testing::file_exists(path_));
    EXPECT_FALSE(object_exists("R1"));
}

// The 507 reaches the status handler, which sets the no-space state and logs "3"; settle() keeps
// that state instead of turning it into a general error.
TEST_F(TransferUploadDtcpTest, AReceiverWithoutSpaceEndsErrorNoSpace) {
    ASSERT_NO_FATAL_FAILURE(make(PDRM_CCI_COPY_FREE, 0));
    receiver r("--interim 507");
    ASSERT_TRUE(r.ok());
    ASSERT_NO_FATAL_FAILURE(start_peer(r.uri()));
    EXPECT_EQ(run(), static_cast<uint32_t>(TRANSFER_STATE_ERROR_NO_SPACE)) << capture_.all();
    EXPECT_EQ(logged(), "3");
    EXPECT_TRUE(pu_testing::file_exists(path_));
}

// No receiver is started, as the address given to the peer is never used: the copy control check
// fails before the item is rewritten or the uploader started. The handler therefore never runs,
// and the "2" comes from transfer() itself.
TEST_F(TransferUploadDtcpTest, ACopyNeverContainerFailsBeforeCreateObject) {
    ASSERT_NO_FATAL_FAILURE(make(PDRM_CCI_COPY_NEVER, 0));
    ASSERT_NO_FATAL_FAILURE(start_peer("http://127.0.0.1:1/upload"));
    EXPECT_EQ(run(), static_cast<uint32_t>(TRANSFER_STATE_ERROR));
    EXPECT_EQ(logged(), "2");
    EXPECT_TRUE(creates().empty());
    EXPECT_TRUE(pu_testing::file_exists(path_));
}

}  // namespace
