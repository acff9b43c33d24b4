// Download batches against another server in a network namespace of its own: a scripted
// ContentDirectory (cds_browse_peer.py) answers the batch's BrowseMetadata, and the scripted
// recorder of testing/dtcp_source.py serves the protected stream. The box's side runs in the
// other namespace, as the downloader never fetches from the box's own addresses; the DTCP
// bridge is the one of a media transport device on loopback. The stand-in's cipher is the
// identity, so the stored container holds the served bytes of an ffmpeg-made stream.
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <memory>
#include <regex>
#include <string>

#include "automation/downloader/downloader.h"
#include "platform/drm/pdrm.h"
#include "platform/drm/pdrm_cipher_file.h"
#include "testing/pu_netns.h"
#include "testing/pu_test_log.h"
#include "testing/pu_test_support.h"
#include "transfer/chapter/chapter_populators.h"
#include "transfer/manager/tests/transfer_cds_fixture.h"
#include "transfer/manager/transfer_manager.h"
#include "transfer/remote/tshr_manager.h"
#include "transport/dtcp/dmspu_cipher_file.h"
#include "transport/dtcp/tests/dtcp_stream_device.h"
#include "upnp/tests/pupnp_cp_test_support.h"

namespace {

// What the manager reports to X_MediaTransportManager: kind and started, in order.
std::mutex g_notes_lock;
std::vector<std::pair<int, bool>> g_notes;
// Takes the place of the manager's notifier and appends each call under the lock, as the manager
// may call it from its own thread. Comparing started with 0 turns it into a plain bool, so the
// pairs can be compared with literals.
pu_bool record_note(pupnp_dvc_service_instance *, int kind, pu_bool started) {
    std::lock_guard<std::mutex> g(g_notes_lock);
    g_notes.emplace_back(kind, started != 0);
    return true;
}

// Reads one named parameter from the parameter block of a stored cipher file. An unreadable block
// and a missing name both give "(none)", which then shows up in the failure message of the caller.
std::string param_of(const std::string &path, const char *name) {
    pu_param params;
    pu_str_array_init(&params);
    std::string value = "(none)";
    if (dmspu_cipher_file_read_params(path.c_str(), &params,
                                      cipher_file_context_global_get_instance())) {
        const char *v = pu_param_get_value_by_name(&params, name);
        // The value is copied into the string before the parameter array is freed below.
        if (v != nullptr) value = v;
    }
    pu_str_array_free(&params);
    return value;
}

std::string read_all(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Makes a test stream once per size and reuses it: the directory is static and the size is part of
// the name, so a second call for 4194304 finds testsrc-4194304.ts and skips ffmpeg. A failed run
// gives an empty path.
std::string stream_file(uint64_t bytes) {
    static pu_testing::scratch_dir dir;
    const std::string path = dir.file("testsrc-" + std::to_string(bytes) + ".ts");
    if (access(path.c_str(), R_OK) != 0) {
        // The -fs option ends the output at about the wanted size. Intra-only frames at the best
        // quality make the stream large, so that the size and not the 60 seconds is meant to end
        // it.
        const std::string command =
            "ffmpeg -v error -y -f lavfi -i testsrc=size=1280x720:rate=25 -t 60 -c:v mpeg2video "
            "-g 1 -q:v 1 -fs " +
            std::to_string(bytes) + " -f mpegts " + path;
        if (system(command.c_str()) != 0) return std::string();
    }
    return path;
}

// A scripted peer process that prints "READY <ports>".
class peer {
public:
    // Starts the command in the given namespace and polls its output up to 500 times, 10 ms apart,
    // so for about five seconds. Each capture group of the pattern must match digits only, as it
    // is turned into a port. After a timeout ports_ stays empty and ok() is false.
    peer(const pu_testing::netns &ns, const std::string &command, const std::string &pattern)
        : process_(ns, command) {
        for (int i = 0; i < 500 && ports_.empty(); ++i) {
            std::smatch m;
            // The output needs a named string: the match results hold iterators into it, which
            // would dangle with a temporary.
            const std::string out = process_.output();
            if (std::regex_search(out, m, std::regex(pattern))) {
                // Group 0 is the whole match, so the ports start at 1: "READY 5000 5001" gives
                // port(0) 5000 and port(1) 5001.
                for (size_t k = 1; k < m.size(); ++k) ports_.push_back(std::stoi(m[k]));
            } else {
                usleep(10000);
            }
        }
    }
    bool ok() const { return !ports_.empty(); }
    // Throws when the peer printed no such port, so ok() has to be checked first.
    int port(size_t i) const { return ports_.at(i); }
    std::string output() const { return process_.output(); }
    // The output is read after the process has been stopped, so the report includes what the
    // script wrote up to its end.
    std::string stop() {
        process_.stop();
        return process_.output();
    }

private:
    pu_testing::netns_process process_;
    std::vector<int> ports_;
};

// The peers run in namespace net.b and the batch in net.a. A test calls start() once for the
// device, the downloader, the stream source and the manager, then run() once per batch; run()
// writes the item, starts a browse peer and drives the manager. What the peers report on stop
// shows which requests were really sent.
class TransferDownloadTest : public ::testing::Test {
protected:
    // The address spelled out in ResNamingAnotherHostFailsUnconnected contains this number too, so
    // the two belong together.
    static constexpr int kSubnet = 91;

    // Only what TearDown releases or resets unconditionally is set up here. The rest waits for
    // start(), so a test that ends before it, for want of namespaces, brings up no server.
    void SetUp() override {
        pdrm_standin_reset();
        transfer_log_record_array_init(&log_list);
    }
    void TearDown() override {
        // The manager goes first, since it was given the log and the database that are closed
        // after it.
        if (manager_ready) transfer_manager_free(&m);
        downloader_free();
        logdb_close(log);
        pcdsrdb_free(db);
        transfer_log_record_array_free(&log_list);
        pdrm_standin_reset();
    }

    void start(const std::string &ts) {
        device = std::make_unique<dtcp_stream_test::device>();
        ASSERT_TRUE(device->start());
        // The limit file is written before downloader_init receives its path.
        pu_testing::write_file(dir.file("band_limit"), "100000000\n");
        ASSERT_TRUE(downloader_init(nullptr, nullptr, dir.file("band_limit").c_str()));
        // The script prints two ports: item() puts the first into the content URL and the second
        // into dtcp1port.
        source = std::make_unique<peer>(net.b,
                                        "exec /usr/bin/python3 " + std::string(PU_TEST_SOURCE_DIR) +
                                            "/../../../testing/dtcp_source.py --host " +
                                            net.link.ip4_b + " --file " + ts,
                                        "READY ([0-9]+) ([0-9]+)");
        ASSERT_TRUE(source->ok());
        int status = -1;
        pu_testing::run_command("sqlite3 " + pu_testing::shell_quote(dir.file("log.db.bak")) +
                                    " < " +
                                    pu_testing::shell_quote(std::string(PU_TEST_SOURCE_DIR) +
                                                            "/../../../cdsrdb/kv/prdb_data.sql"),
                                &status);
        ASSERT_EQ(status, 0);
        ASSERT_TRUE(logdb_open(&log, dir.file("log.db").c_str(), nullptr));
        db = transfer_test::make_cds(dir.file("cds.db"), {});
        ASSERT_NE(db, nullptr);
        ASSERT_TRUE(transfer_manager_init(&m, nullptr, nullptr, log));
        // From here on TearDown has a manager to free, even if one of the assertions below fails.
        manager_ready = true;
        transfer_manager_set_cds(&m, db);
        ASSERT_TRUE(transfer_manager_set_download_dir(&m, dir.file("downloads").c_str()));
        ASSERT_TRUE(transfer_manager_set_dst_name(&m, "Recorder"));
        ASSERT_TRUE(transfer_manager_start(&m));
        // No X_MediaTransportManager runs here; the notifier it would give is recorded.
        m.notifier = record_note;
        // The notes are global to the process, so those of an earlier test have to go before this
        // one compares the whole list.
        std::lock_guard<std::mutex> g(g_notes_lock);
        g_notes.clear();
    }

    // The object the peer's ContentDirectory answers with.
    std::string item(const std::string &title, const std::string &flags,
                     const std::string &url_host = "", bool dtcp = true) {
        // url_host changes only the host in the content URL; dtcp1host goes on naming the peer.
        // That lets a test offer an item whose URL disagrees with the server it came from.
        const std::string host = url_host.empty() ? net.link.ip4_b : url_host;
        const std::string url =
            "http://" + host + ":" + std::to_string(source->port(0)) + "/content/1.ts";
        // flags holds the leading hexadecimal digits of DLNA.ORG_FLAGS, and the zeros fill the
        // field up. The tests vary the digit that holds bits 12 and 13: 01111000 has bit 12,
        // 01112000 has bit 13, and 01110000 has neither. Without dtcp the res is a plain one with
        // no flags at all.
        const std::string info =
            dtcp ? "http-get:*:application/x-dtcp1;dtcp1host=" + net.link.ip4_b +
                       ";dtcp1port=" + std::to_string(source->port(1)) +
                       ";CONTENTFORMAT=video/vnd.dlna.mpeg-tts:DLNA.ORG_PN=DTCP_MPEG_TS_JP_T;"
                       "DLNA.ORG_FLAGS=" +
                       flags + "000000000000000000000000"
                 : "http-get:*:video/mpeg:DLNA.ORG_PN=MPEG_TS_JP_T";
        return transfer_test::didl("item", "@ID@", "0", title, "object.item.videoItem", "",
                                   "<res protocolInfo=\"" + info + "\">" + url + "</res>");
    }

    // Prepares and runs a download batch of ids from the peer serving didl.
    bool run(const std::string &didl, const std::string &ids, pu_array *tasks,
             bool cancel_when_started = false) {
        // The item is written before the peer starts, as the script gets the file on its command
        // line. Each run replaces the browse peer of the run before, so a test can run several
        // batches against the same source.
        pu_testing::write_file(dir.file("item.didl"), didl);
        cds = std::make_unique<peer>(net.b,
                                     "exec /usr/bin/python3 " + std::string(PU_TEST_SOURCE_DIR) +
                                         "/cds_browse_peer.py --host " + net.link.ip4_b +
                                         " --didl " + dir.file("item.didl"),
                                     "READY ([0-9]+)");
        if (!cds->ok()) return false;
        const std::string control =
            "http://" + net.link.ip4_b + ":" + std::to_string(cds->port(0)) + "/cds/control";
        bool prepared = false;
        // Preparing, starting, cancelling and waiting all happen on a thread inside net.a. A new
        // thread inherits the network namespace of the one that creates it, so a batch thread
        // started here also works from the box's side.
        const bool ran = net.a.in_thread([&] {
            prepared = transfer_manager_set_network_transfer_task_dn(
                &m, "uuid:peer", net.link.ip4_b.c_str(), control.c_str(), ids.c_str(), nullptr,
                false, true, TRANSFER_RES_CRITERIA_ORIGINAL, false);
            // A refused batch has no thread to wait for; prepared stays false and becomes the
            // result of run().
            if (!prepared || !transfer_manager_start_thread(&m, false)) return;
            if (cancel_when_started) {
                // Looks for the first transferred bytes up to 3000 times with a millisecond
                // between, then cancels in any case. The task pointer may be null while the list
                // is empty.
                for (int i = 0; i < 3000; ++i) {
                    pu_array t;
                    transfer_task_array_init(&t);
                    transfer_manager_get_tasks(&m, &t);
                    const auto *first = static_cast<transfer_task *>(pu_array_get_pos(&t, 0));
                    // Evaluated before the array is freed, because first points into it.
                    const bool going = first && first->transferred > 0;
                    transfer_task_array_free(&t);
                    if (going) break;
                    usleep(1000);
                }
                transfer_manager_cancel(&m);
            }
            transfer_manager_wait(&m);
        });
        EXPECT_TRUE(ran);
        // Stopped only after the batch has ended, so that requests holds everything the batch
        // asked of the ContentDirectory.
        requests = cds->stop();
        // False means that the preparation was refused; tasks then stays as the caller initialised
        // it.
        return prepared && transfer_manager_get_tasks(&m, tasks);
    }
    // The reference points into the array, so it must not be used after the array is freed, and i
    // must be below the array's count.
    static const transfer_task &at(const pu_array *a, uint32_t i) {
        return *static_cast<const transfer_task *>(pu_array_get_pos(a, i));
    }
    // Reloads the log and returns the status of record i, or "(none)" when there are fewer
    // records. The tests expect "0" for a finished, "1" for a cancelled and "2" for a failed
    // download.
    std::string logged_status(uint32_t i) {
        EXPECT_TRUE(logdb_get_list(log, &log_list));
        if (i >= pu_array_count(&log_list)) return "(none)";
        const auto &r = *static_cast<transfer_log_record *>(pu_array_get_pos(&log_list, i));
        EXPECT_EQ(r.direction, 3u);
        // The name is the one start() gave to transfer_manager_set_dst_name.
        EXPECT_STREQ(r.server, "Recorder");
        return r.status;
    }

    // Declared first and therefore destroyed last, after the peers whose processes run in its
    // namespaces.
    pu_testing::netns_pair net{kSubnet};
    pu_testing::scratch_dir dir;
    std::unique_ptr<dtcp_stream_test::device> device;
    std::unique_ptr<peer> source, cds;
    logdb *log = nullptr;
    pcdsrdb *db = nullptr;
    transfer_manager m;
    bool manager_ready = false;
    pu_array log_list;
    std::string requests;
};

// A macro and not a function, because it declares ts for the test and its assertions have to leave
// the test body itself. ASSERT_NO_FATAL_FAILURE is needed as an assertion failing inside start()
// returns only from start().
#define NEEDS_PEER()                             \
    PU_REQUIRE_NETNS();                          \
    ASSERT_TRUE(net.ok()) << net.error();        \
    const std::string ts = stream_file(4194304); \
    ASSERT_FALSE(ts.empty()) << "ffmpeg failed"; \
    ASSERT_NO_FATAL_FAILURE(start(ts))

// Bit 13 of the flags (0x2000 in 01112000) makes this a copy. The test follows it from the stored
// file and the log to the notifications and the requests that both peers saw.
TEST_F(TransferDownloadTest, CopyStoresTheStreamUnderTheTitle) {
    NEEDS_PEER();
    pu_array tasks;
    transfer_task_array_init(&tasks);
    ASSERT_TRUE(run(item("a/b:c", "01112000"), "rec1", &tasks));
    ASSERT_EQ(pu_array_count(&tasks), 1u);
    EXPECT_EQ(at(&tasks, 0).state, static_cast<uint32_t>(TRANSFER_STATE_DONE));
    EXPECT_FALSE(at(&tasks, 0).move);
    // The slash and the colon of the title each become an underscore, so "a/b:c" cannot name a
    // subfolder.
    const std::string stored = dir.file("downloads/a_b_c.dtcp");
    pdrm_cipher_file_header header;
    ASSERT_TRUE(pdrm_cipher_file_read_header(stored.c_str(), &header));
    // The content starts behind the fixed header and is cut at content_length, so whatever the
    // file holds after it is not compared.
    EXPECT_TRUE(read_all(stored).substr(PDRM_CIPHER_FILE_HEADER_SIZE, header.content_length) ==
                read_all(ts));
    EXPECT_EQ(logged_status(0), "0");
    // The block keeps the item.
    const std::string kept = param_of(stored, "DIDL-LITE");
    EXPECT_NE(kept.find("<dc:title>a/b:c</dc:title>"), std::string::npos) << kept;
    {
        std::lock_guard<std::mutex> g(g_notes_lock);
        // The extra parentheses keep the commas of the type and the list from being read as macro
        // arguments. Exactly one start and one end are expected, both of kind 2.
        EXPECT_EQ(g_notes, (std::vector<std::pair<int, bool>>{{2, true}, {2, false}}));
    }
    // The batch's browse carries the three empty parental headers.
    EXPECT_NE(requests.find("\"x-parentallock\": \"\""), std::string::npos) << requests;
    EXPECT_NE(requests.find("\"x_jlabs_plr\": \"\""), std::string::npos) << requests;
    EXPECT_NE(requests.find("\"pemra-ppl\": \"\""), std::string::npos) << requests;
    // Stopping the source yields its report, so this has to follow the transfer. The single COPY
    // shows which kind of exchange the recorder was asked for.
    const std::string report = source->stop();
    EXPECT_NE(report.find("\"x-parentallock\": \"move_copy/1.0\""), std::string::npos) << report;
    EXPECT_NE(report.find("\"kinds\": [\"COPY\"]"), std::string::npos) << report;
    transfer_task_array_free(&tasks);
}

// With a tag-server tracker the download gets the chapter getter of its item: a server the
// tracker has no record of falls back to the item's own chapter source (here a panasonic list
// on another host, which the getter refuses to fetch with its warning), and the recording is
// stored all the same.
TEST_F(TransferDownloadTest, ATrackerGivesTheDownloadTheChapterGetterOfItsItem) {
    NEEDS_PEER();
    pmetadata_populator *names = chapter_panasonic_populator_create();  // the makers' names
    ASSERT_NE(names, nullptr);
    names->destroy(names);
    pupnp_cp_test::install_parts();
    pupnp stack{};
    ASSERT_TRUE(pupnp_init(&stack, 0, 0));
    pupnp_cp_dvcmgr devices{};
    ASSERT_TRUE(pupnp_cp_dvcmgr_init(&devices, &stack));
    tshr_manager *tracker = tshr_manager_create(&stack, &devices);
    ASSERT_NE(tracker, nullptr);
    transfer_manager_set_tshr_manager(&m, tracker);
    std::string didl = item("chaptered", "01112000");
    // Replaces the five characters "<res " by themselves plus the attributes. The pxn prefix is
    // declared on the same element, as nothing else in the item declares it.
    didl.replace(didl.find("<res "), 5,
                 "<res xmlns:pxn=\"urn:schemas-panasonic-com:pxn\" "
                 "pxn:ChapterList=\"http://192.0.2.7/chapters.xml\" ");
    // Hides the fixture's log database of the same name: in this test log is the captured log
    // text. It has to exist before run(), or the warning would be missed.
    pu_testing::log_capture log;
    pu_array tasks;
    transfer_task_array_init(&tasks);
    ASSERT_TRUE(run(didl, "rec1", &tasks));
    ASSERT_EQ(pu_array_count(&tasks), 1u);
    EXPECT_EQ(at(&tasks, 0).state, static_cast<uint32_t>(TRANSFER_STATE_DONE));
    EXPECT_TRUE(log.contains("chapter_panasonic_getter: the chapter URL")) << log.all();
    EXPECT_TRUE(pu_testing::file_exists(dir.file("downloads/chaptered.dtcp")));
    transfer_task_array_free(&tasks);
    // The manager is freed only in TearDown, so it must let go of the tracker before the tracker
    // is freed here. The rest goes in the reverse order of creation.
    transfer_manager_set_tshr_manager(&m, nullptr);
    tshr_manager_free(tracker);
    pupnp_cp_dvcmgr_free(&devices);
    pupnp_free(&stack);
}

// The flags 01111000 carry bit 12 (0x1000) in place of bit 13. The batch is prepared with the same
// arguments as a copy, so it is the item's flags that turn it into a move.
TEST_F(TransferDownloadTest, MoveOfBit12) {
    NEEDS_PEER();
    pu_array tasks;
    transfer_task_array_init(&tasks);
    ASSERT_TRUE(run(item(".x", "01111000"), "rec1", &tasks));
    EXPECT_EQ(at(&tasks, 0).state, static_cast<uint32_t>(TRANSFER_STATE_DONE));
    EXPECT_TRUE(at(&tasks, 0).move);
    // The leading dot of the title ".x" becomes an underscore, so the recording is not stored as a
    // hidden file.
    EXPECT_TRUE(pu_testing::file_exists(dir.file("downloads/_x.dtcp")));
    const std::string report = source->stop();
    EXPECT_NE(report.find("\"kinds\": [\"MOVE\"]"), std::string::npos) << report;
    // The recorder gave its copy up.
    EXPECT_NE(report.find("\"committed\": 1"), std::string::npos) << report;
    transfer_task_array_free(&tasks);
}

// The content URL names a host other than the peer the batch was prepared for: first loopback,
// then another address. Both must end in an error before the recorder is contacted, although
// dtcp1host still names the peer.
TEST_F(TransferDownloadTest, ResNamingAnotherHostFailsUnconnected) {
    NEEDS_PEER();
    for (const char *host : {"127.0.0.1", "10.91.0.77"}) {
        pu_array tasks;
        transfer_task_array_init(&tasks);
        ASSERT_TRUE(run(item("News", "01112000", host), "rec1", &tasks));
        EXPECT_EQ(at(&tasks, 0).state, static_cast<uint32_t>(TRANSFER_STATE_ERROR)) << host;
        transfer_task_array_free(&tasks);
    }
    EXPECT_EQ(logged_status(0), "2");
    const std::string report = source->stop();
    EXPECT_EQ(report.find("\"method\""), std::string::npos) << report;
    // The opening quote after the bracket makes this match only a list with an entry, so an empty
    // list of kinds passes.
    EXPECT_EQ(report.find("\"kinds\": [\""), std::string::npos) << report;
}

// Cancels once the first bytes have arrived. The task must end as cancelled, be logged as such and
// leave no partial recording behind.
TEST_F(TransferDownloadTest, CancelLogsOneAndEndsCancelled) {
    PU_REQUIRE_NETNS();
    ASSERT_TRUE(net.ok()) << net.error();
    const std::string ts = stream_file(4194304);
    ASSERT_FALSE(ts.empty());
    // A slow source, so that the cancel comes in the middle.
    device = nullptr;
    ASSERT_NO_FATAL_FAILURE(start(ts));
    // Takes the place of the source made by start(). item() reads the ports from source when it is
    // called, so the item built below points at this one.
    source = std::make_unique<peer>(net.b,
                                    "exec /usr/bin/python3 " + std::string(PU_TEST_SOURCE_DIR) +
                                        "/../../../testing/dtcp_source.py --rate 200000 --host " +
                                        net.link.ip4_b + " --file " + ts,
                                    "READY ([0-9]+) ([0-9]+)");
    ASSERT_TRUE(source->ok());
    pu_array tasks;
    transfer_task_array_init(&tasks);
    ASSERT_TRUE(run(item("Drama", "01112000"), "rec1", &tasks, true));
    EXPECT_EQ(at(&tasks, 0).state, static_cast<uint32_t>(TRANSFER_STATE_CANCELLED));
    EXPECT_EQ(logged_status(0), "1");
    EXPECT_FALSE(pu_testing::file_exists(dir.file("downloads/Drama.dtcp")));
    transfer_task_array_free(&tasks);
}

}  // namespace

namespace {

// The preparation accepts a container; it is its task that ends as unsupported. Unlike a failed
// download it leaves no record, so the log must stay empty.
TEST_F(TransferDownloadTest, ContainerIsUnsupportedAndUnlogged) {
    NEEDS_PEER();
    pu_array tasks;
    transfer_task_array_init(&tasks);
    ASSERT_TRUE(run(
        transfer_test::didl("container", "@ID@", "0", "Series", "object.container.storageFolder"),
        "box1", &tasks));
    EXPECT_EQ(at(&tasks, 0).state, static_cast<uint32_t>(TRANSFER_STATE_ERROR_UNSUPPORTED));
    EXPECT_FALSE(at(&tasks, 0).logged);
    EXPECT_TRUE(logdb_get_list(log, &log_list));
    EXPECT_EQ(pu_array_count(&log_list), 0u);
    transfer_task_array_free(&tasks);
}

TEST_F(TransferDownloadTest, PlainOrUnflaggedResSendsNoRequest) {
    NEEDS_PEER();
    // false serves the plain res without DTCP. true serves a protected one whose flags 01110000
    // have neither bit 12 nor bit 13.
    for (const bool dtcp : {false, true}) {
        pu_array tasks;
        transfer_task_array_init(&tasks);
        // Neither a plain res nor one without the move and copy bits is taken: the batch is
        // refused after the browse, and the recorder hears nothing.
        EXPECT_FALSE(run(item("News", "01110000", "", dtcp), "rec1", &tasks));
        EXPECT_EQ(pu_array_count(&tasks), 0u);
        transfer_task_array_free(&tasks);
    }
    const std::string report = source->stop();
    // No method in the report means that the source received no HTTP request in either round.
    EXPECT_EQ(report.find("\"method\""), std::string::npos) << report;
}

}  // namespace
