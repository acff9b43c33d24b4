// The DTCP exporter against a scripted receiver (testing/dtcp_receiver.py): the POST's head
// names the box's AKE address, the receiver's hand-shake with the bridge and its 100 open the
// body, copies and moves arrive whole one packet per chunk, the rate sets the packet size,
// refusals and broken answers fail the export with the receiver's status, one export runs at
// a time, a cancel reaches only its own export, and stop returns only once the export ended.
// Last, the box's own upload receiver takes a copy and a move whole.
#include <gtest/gtest.h>
#include <stdio.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "av/pav_didl_name.h"
#include "av/pav_didl_object.h"
#include "av/pav_didl_parser.h"
#include "av/pav_xml.h"
#include "metadata/pmetadata_populator_manager.h"
#include "testing/pu_test_log.h"
#include "transport/dtcp/dtcp_base_populator.h"
#include "transport/dtcp/dtcp_transporter_populator.h"
#include "transport/dtcp/tests/dtcp_stream_device.h"
#include "util/pu_xml_dom.h"

namespace {

using dtcp_stream_test::device;

// More than one packet at the default rate: a first one of 130944 bytes (682 times 192) and a last
// one of 61056 (318 times 192).
constexpr uint64_t kLength = 192000;  // 1000 packets of 192 bytes
// The fourth field of the protocolInfo that start() builds; the receiver must get it back
// unchanged as contentFeatures.dlna.org.
constexpr const char *kFourth =
    "DLNA.ORG_PN=MPEG_TS_JP_T;DLNA.ORG_OP=10;DLNA.ORG_FLAGS=01712000000000000000000000000000";
// Host and port differ from the device's own, so the copy test can tell that the exporter replaced
// them and kept just the CONTENTFORMAT.
constexpr const char *kFormat =
    "application/x-dtcp1;DTCP1HOST=1.2.3.4;DTCP1PORT=1;CONTENTFORMAT=video/vnd.dlna.mpeg-tts";

// Searches the report with a pattern instead of parsing it: one space after the colon and no
// quotes inside the value. The key goes into the pattern as it is, so a dot in a header name
// matches any character. A missing key and an empty value both give "".
std::string json_text(const std::string &report, const std::string &key) {
    std::smatch m;
    if (!std::regex_search(report, m, std::regex("\"" + key + "\": \"([^\"]*)\""))) return "";
    return m[1];
}

// Gives -1 for a missing key, so a caller that accepts "nothing received" compares with <= 0.
long long json_number(const std::string &report, const std::string &key) {
    std::smatch m;
    if (!std::regex_search(report, m, std::regex("\"" + key + "\": (-?[0-9]+)"))) return -1;
    return std::stoll(m[1]);
}

// A missing key counts as false, just like an explicit false.
bool json_true(const std::string &report, const std::string &key) {
    return report.find("\"" + key + "\": true") != std::string::npos;
}

std::vector<uint64_t> json_chunks(const std::string &report) {
    std::smatch m;
    std::vector<uint64_t> out;
    if (!std::regex_search(report, m, std::regex("\"chunks\": \\[([0-9, ]*)\\]"))) return out;
    // The iterator below points into this string, so it needs a named copy that lives through the
    // loop.
    const std::string list = m[1];
    const std::regex number("[0-9]+");
    for (std::sregex_iterator it(list.begin(), list.end(), number), end; it != end; ++it)
        out.push_back(std::stoull(it->str()));
    return out;
}

size_t count(const std::string &text, const std::string &part) {
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

// The scripted receiver, started at construction; report() waits for its JSON line.
class receiver {
public:
    // Blocks until the script prints its READY line, so the port is known before an export is
    // started. If the script fails or prints something else, port_ stays 0 and ok() is false. The
    // timeout command ends a stuck script after 60 seconds, which also bounds the wait in
    // report().
    explicit receiver(const std::string &arguments) {
        const std::string command = "/usr/bin/timeout 60 /usr/bin/python3 " +
                                    std::string(PU_TEST_SOURCE_DIR) +
                                    "/../../../testing/dtcp_receiver.py " + arguments;
        pipe_ = popen(command.c_str(), "r");
        char line[64] = "";
        if (pipe_ != nullptr && fgets(line, sizeof line, pipe_) != nullptr)
            sscanf(line, "READY %hu", &port_);
    }
    // Collects the report if the test did not, so the child process is closed even when an ASSERT
    // leaves the test early.
    ~receiver() { report(); }
    receiver(const receiver &) = delete;
    receiver &operator=(const receiver &) = delete;

    bool ok() const { return port_ != 0; }
    std::string uri() const { return "http://127.0.0.1:" + std::to_string(port_) + "/upload/7"; }
    // Reads until the script closes its output, then keeps the text, so later calls return the
    // same report at once. Call it when the export has ended or can end without the caller;
    // otherwise it waits for the script's timeout.
    const std::string &report() {
        if (pipe_ == nullptr) return report_;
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

// What the callbacks of one export saw.
struct outcome {
    // Guards the fields below, which the export's callbacks write while the test thread waits on
    // them. The exporter holds a plain pointer to the outcome, so it has to live until finish was
    // called.
    std::mutex lock;
    std::condition_variable changed;
    bool finished = false;
    int id = 0;
    int status = 0;
    std::string http_status;
    std::vector<uint64_t> progress;
    uint64_t total = 0;
    // Set: the export thread waits after its first packet until release (at most 10 s).
    bool gate = false;
    bool released = false;

    // Notifies while holding the lock: the outcome is on the test's stack, and a waiter that
    // returned sooner could destroy the condition variable during the call. A null status is
    // stored as "(null)" to keep it apart from the empty status that some tests expect.
    static void finish(int id, int status, const char *http_status, void *user) {
        auto *o = static_cast<outcome *>(user);
        std::lock_guard guard(o->lock);
        o->finished = true;
        o->id = id;
        o->status = status;
        o->http_status = http_status != nullptr ? http_status : "(null)";
        o->changed.notify_all();
    }
    static void step(int, uint64_t done, uint64_t total, void *user) {
        auto *o = static_cast<outcome *>(user);
        std::unique_lock guard(o->lock);
        o->progress.push_back(done);
        o->total = total;
        // Has to come before the gate's wait, because the test calls release() after
        // wait_progress() has seen this first packet.
        o->changed.notify_all();
        // Holds the export at its first packet. The wait gives up the lock, so release() can take
        // it, and the time limit lets the export go on if the test failed before releasing it.
        if (o->gate && o->progress.size() == 1)
            o->changed.wait_for(guard, std::chrono::seconds(10), [o] { return o->released; });
    }
    void release() {
        std::lock_guard guard(lock);
        // The flag is what the gate checks, so a release that comes before the export reaches the
        // gate is not lost.
        released = true;
        changed.notify_all();
    }
    bool wait_finished() {
        std::unique_lock guard(lock);
        return changed.wait_for(guard, std::chrono::seconds(60), [this] { return finished; });
    }
    // Also returns when the export finished without any progress, so an early failure does not
    // cost the full 30 seconds. True therefore does not prove that a packet was sent.
    bool wait_progress() {
        std::unique_lock guard(lock);
        return changed.wait_for(guard, std::chrono::seconds(30),
                                [this] { return !progress.empty() || finished; });
    }
};

class DtcpExport : public ::testing::Test {
protected:
    // A failed assertion here makes gtest skip the test body, so the tests can rely on a listening
    // bridge.
    void SetUp() override { ASSERT_TRUE(d.start()); }

    // The counter gives each container its own file, so a recording marked as moved by one case is
    // never the source of the next.
    std::string container(uint64_t length = kLength, uint32_t cci = PDRM_CCI_COPY_ONE_GENERATION,
                          uint8_t movable = 0) {
        return dtcp_stream_test::write_container(d.file("rec" + std::to_string(++count_) + ".pcf"),
                                                 length, cci, movable);
    }

    // Starts an export of the container; the record or NULL.
    dtcp_transporter_export *start(const std::string &path, const std::string &uri, outcome *o,
                                   uint32_t bytes_per_sec = 131072, int *id = nullptr,
                                   const char *content_format = kFormat) {
        // Puts together the four protocolInfo fields: protocol, network, content format and
        // kFourth. The parsed info is freed as soon as the start call returns, while the export
        // may still run; the outcome goes along as the callbacks' user pointer and must stay
        // alive.
        const std::string text = std::string("http-get:*:") + content_format + ":" + kFourth;
        pav_protocol_info info;
        pav_protocol_info_init(&info);
        EXPECT_TRUE(pav_protocol_info_parse(&info, text.c_str()));
        // Takes the id when the caller does not ask for it, so the exporter gets a valid address
        // either way.
        int unused = 0;
        dtcp_transporter_export *x = dtcp_transporter_exporter_start_export(
            dtcp_transporter_get_exporter(), path.c_str(), "item7", &info, bytes_per_sec,
            uri.c_str(), outcome::finish, outcome::step, o, id != nullptr ? id : &unused);
        pav_protocol_info_free(&info);
        return x;
    }

    // Type and status of the recorded events in order. It also checks that each event names the
    // object id that start() passes.
    std::vector<std::pair<uint32_t, uint32_t>> export_events() {
        std::vector<std::pair<uint32_t, uint32_t>> out;
        for (const auto &e : d.events()) {
            EXPECT_EQ(e.object_id, "item7");
            out.emplace_back(e.type, e.status);
        }
        return out;
    }

    // The event log is one per process and the device empties it just at construction, so a test
    // that runs several exports clears it between them.
    void clear_events() {
        std::lock_guard guard(dtcp_stream_test::g_events.lock);
        dtcp_stream_test::g_events.events.clear();
    }

    device d;
    int count_ = 0;
};

using event_list = std::vector<std::pair<uint32_t, uint32_t>>;
// Compared as a whole list, so a missing, additional or swapped event fails the test.
const event_list kStartAndEnd = {{5, 1}, {5, 3}};

TEST_F(DtcpExport, ACopyArrivesWholeOnePacketPerChunk) {
    const std::string path = container();
    const std::string out = d.file("out");
    // Started before the export, because the upload address contains the port that the script
    // reports.
    receiver r("--out " + out);
    ASSERT_TRUE(r.ok());
    outcome o;
    int id = 0;
    // A rate of 131072 holds 682 whole packets of 192 bytes, which gives the 130944 bytes expected
    // for the first chunk.
    ASSERT_NE(start(path, r.uri(), &o, 131072, &id), nullptr);
    ASSERT_TRUE(o.wait_finished());
    EXPECT_EQ(o.id, id);
    EXPECT_EQ(o.status, dtcp_transporter_export_status_done);
    EXPECT_EQ(o.http_status, "201");
    // Taken before the output file is compared: the report is complete once the script closed its
    // end, and by then the file is written too.
    const std::string report = r.report();
    EXPECT_EQ(json_text(report, "method"), "POST") << report;
    EXPECT_EQ(json_text(report, "path"), "/upload/7");
    EXPECT_EQ(json_text(report, "user-agent"), "DLNADOC/1.50,JLABSDOC/1.0");
    EXPECT_EQ(json_text(report, "expect"), "100-continue");
    EXPECT_EQ(json_text(report, "transfermode.dlna.org"), "Background");
    EXPECT_EQ(json_text(report, "transfer-encoding"), "chunked");
    EXPECT_EQ(json_text(report, "connection"), "close");
    EXPECT_EQ(json_text(report, "content-type"),
              "application/x-dtcp1;DTCP1HOST=127.0.0.1;DTCP1PORT=" + std::to_string(d.ake_port()) +
                  ";CONTENTFORMAT=video/vnd.dlna.mpeg-tts");
    EXPECT_EQ(json_text(report, "contentfeatures.dlna.org"), kFourth);
    EXPECT_TRUE(json_true(report, "hand_shake"));
    EXPECT_TRUE(json_true(report, "complete"));
    // 131072 bytes per second give packets of 130944 bytes; the last carries the rest.
    EXPECT_EQ(json_chunks(report), (std::vector<uint64_t>{130944, kLength - 130944}));
    EXPECT_EQ(pu_testing::read_file(out), dtcp_stream_test::content(kLength));
    // The last call follows the empty chunk that ends the body.
    EXPECT_EQ(o.progress, (std::vector<uint64_t>{130944, kLength, kLength}));
    EXPECT_EQ(o.total, kLength);
    EXPECT_EQ(export_events(), kStartAndEnd);
    for (const auto &e : d.events()) EXPECT_EQ(e.total, kLength);
    // The recording stays where it was.
    pdrm_cipher_file_header header{};
    ASSERT_TRUE(pdrm_cipher_file_read_header(path.c_str(), &header));
    EXPECT_EQ(header.status, static_cast<uint32_t>(PDRM_CIPHER_FILE_STATUS_USABLE));
}

TEST_F(DtcpExport, AMovableRecordingMovesWithTheLabelOfTheHundred) {
    // No-more-copies content cannot be copied; with the movable byte set the exporter moves it.
    // The receiver has to be told with --move, since it supplies the label.
    const std::string path = container(kLength, PDRM_CCI_NO_MORE_COPIES, 1);
    const std::string out = d.file("out");
    receiver r("--move --out " + out);
    ASSERT_TRUE(r.ok());
    outcome o;
    ASSERT_NE(start(path, r.uri(), &o), nullptr);
    ASSERT_TRUE(o.wait_finished());
    EXPECT_EQ(o.status, dtcp_transporter_export_status_done);
    const std::string report = r.report();
    EXPECT_TRUE(json_true(report, "complete")) << report;
    // The two sides must agree at the end: the receiver has committed the move, and the source's
    // header below says moved, so just one usable recording remains.
    EXPECT_EQ(json_text(report, "commit"), "COMMITTED");
    EXPECT_EQ(pu_testing::read_file(out), dtcp_stream_test::content(kLength));
    pdrm_cipher_file_header header{};
    ASSERT_TRUE(pdrm_cipher_file_read_header(path.c_str(), &header));
    EXPECT_EQ(header.status, static_cast<uint32_t>(PDRM_CIPHER_FILE_STATUS_MOVED));
    EXPECT_EQ(export_events(), kStartAndEnd);
}

TEST_F(DtcpExport, TheRateIsCheckedAndSetsThePacketSize) {
    // One packet of the largest size plus ten of 192 bytes. A shorter recording would end before
    // the capped rate could show a full first chunk of 4194240 bytes.
    const uint64_t length = 4194240 + 1920;
    const std::string path = container(length);
    // One capture for the whole test: the DRM library's threads may log at any time.
    pu_testing::log_capture log;
    {
        // 191 is one byte less than a packet, so the start itself is refused and no receiver is
        // needed.
        outcome o;
        EXPECT_EQ(start(path, "http://127.0.0.1:1/", &o, 191), nullptr);
        EXPECT_TRUE(log.contains("BytesPerSec is invalid[191]")) << log.all();
    }
    struct {
        uint32_t rate;
        uint64_t packet;
        const char *warning;
    } cases[] = {
        {192, 130944, nullptr},
        {5000000, 4194240, "BytesPerSec is too large[5000000]"},
    };
    // A rate of 192 still gives packets of 130944 bytes, the same as the default rate, and 5000000
    // is cut to 4194240 (21845 times 192) with a warning. Just the first chunk is compared,
    // because the last one carries whatever is left.
    for (const auto &c : cases) {
        receiver r("");
        ASSERT_TRUE(r.ok());
        outcome o;
        ASSERT_NE(start(path, r.uri(), &o, c.rate), nullptr) << c.rate;
        ASSERT_TRUE(o.wait_finished());
        EXPECT_EQ(o.status, dtcp_transporter_export_status_done) << c.rate;
        const std::vector<uint64_t> chunks = json_chunks(r.report());
        ASSERT_FALSE(chunks.empty()) << c.rate;
        EXPECT_EQ(chunks[0], c.packet) << c.rate;
        if (c.warning != nullptr) {
            EXPECT_TRUE(log.contains(c.warning)) << log.all();
        }
    }
}

TEST_F(DtcpExport, RefusalsAndBrokenAnswersFailTheExport) {
    struct {
        const char *name;
        std::string receiver_arguments;
        bool movable;
        const char *content_format;
        const char *http_status;
        bool events;
        const char *log;
    } cases[] = {
        // Nothing is encrypted and no event goes out before the 100.
        {"200 for 100", "--interim 200", false, kFormat, "200", false,
         "HTTP status: 200 (expect 100 continue)"},
        {"no room", "--interim 507", false, kFormat, "507", false,
         "HTTP status: 507 (expect 100 continue)"},
        {"final 500", "--final 500", false, kFormat, "500", true, nullptr},
        {"move without label", "--move --no-label", true, kFormat, "100", true,
         "blkmove.dtcp.com header doesn't exists."},
        {"move with a bad label", "--move --label zz", true, kFormat, "100", true,
         "Invalid kxm_label: zz"},
        {"move with a label of no exchange", "--move --label 7e", true, kFormat, "100", true,
         "pdrm_source_create_mv error"},
        {"receiver drops the body", "--stop-after 130944", false, kFormat, "100", true,
         "Cannot to send packetized data."},
        {"no contentformat", "", false, "application/x-dtcp1;DTCP1HOST=1.2.3.4", "", false,
         "No usable contentformat"},
    };
    // One capture for the whole test: the DRM library's threads may log at any time.
    pu_testing::log_capture log;
    // The log is never emptied between cases, so the n-th case must bring the number of failure
    // messages to exactly n: one for each failed export, no more.
    size_t failures = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // A body that the sockets of a loopback connection cannot hold at once.
        const std::string path = container(
            c.movable ? kLength : 8 << 20,
            c.movable ? PDRM_CCI_NO_MORE_COPIES : PDRM_CCI_COPY_ONE_GENERATION, c.movable ? 1 : 0);
        // Without this the events of the case before would be compared again.
        clear_events();
        receiver r(c.receiver_arguments);
        ASSERT_TRUE(r.ok());
        outcome o;
        // The start succeeds in every case, even for the unusable content format; the failure
        // arrives through the finish callback.
        ASSERT_NE(start(path, r.uri(), &o, 131072, nullptr, c.content_format), nullptr);
        ASSERT_TRUE(o.wait_finished());
        EXPECT_EQ(o.status, dtcp_transporter_export_status_failed);
        // This is the last status the receiver sent: 100 when the export broke off after the
        // interim answer, and empty when it failed before any answer.
        EXPECT_EQ(o.http_status, c.http_status);
        EXPECT_EQ(export_events(), c.events ? kStartAndEnd : event_list{});
        if (c.log != nullptr) {
            EXPECT_TRUE(log.contains(c.log)) << log.all();
        }
        EXPECT_EQ(count(log.all(), ": the export of "), ++failures);
        // These cases fail before the body opens, so no body byte may have arrived. A report
        // without the number gives -1 and passes as well.
        if (!c.events) {
            EXPECT_LE(json_number(r.report(), "bytes"), 0) << r.report();
        }
        pdrm_cipher_file_header header{};
        ASSERT_TRUE(pdrm_cipher_file_read_header(path.c_str(), &header));
        // No failure may use up the recording, and that includes the moves that broke off after
        // the 100.
        EXPECT_EQ(header.status, static_cast<uint32_t>(PDRM_CIPHER_FILE_STATUS_USABLE));
    }
}

TEST_F(DtcpExport, NothingListensAtTheImportUri) {
    const std::string path = container();
    outcome o;
    // The connection is made after the start returned, so a dead address is no reason for a null
    // record; it shows up as a failed export with an empty status and no events.
    ASSERT_NE(
        start(path,
              "http://127.0.0.1:" + std::to_string(dtcp_stream_test::free_port()) + "/upload/7",
              &o),
        nullptr);
    ASSERT_TRUE(o.wait_finished());
    EXPECT_EQ(o.status, dtcp_transporter_export_status_failed);
    EXPECT_EQ(o.http_status, "");
    EXPECT_EQ(export_events(), event_list{});
}

TEST_F(DtcpExport, OneExportAtATimeAndACancelReachesOnlyItsOwn) {
    const std::string path = container();
    int first = 0;
    {
        receiver r("");
        ASSERT_TRUE(r.ok());
        outcome o;
        // Keeps the first export running while the second start and the cancel with another id are
        // tried.
        o.gate = true;
        ASSERT_NE(start(path, r.uri(), &o, 131072, &first), nullptr);
        ASSERT_TRUE(o.wait_progress());
        outcome second;
        EXPECT_EQ(start(path, r.uri(), &second), nullptr);
        // An id that this export does not have. The export must still end as done after the
        // release.
        dtcp_transporter_exporter_cancel_export(dtcp_transporter_get_exporter(), first + 1);
        o.release();
        ASSERT_TRUE(o.wait_finished());
        EXPECT_EQ(o.status, dtcp_transporter_export_status_done);
        // A refused start reports through its return value alone and does not call finish.
        EXPECT_FALSE(second.finished);
    }
    // Its own cancel, between two packets and while the receiver has not answered the 100 yet;
    // the next export starts afresh each time.
    for (const bool in_body : {true, false}) {
        SCOPED_TRACE(in_body ? "in the body" : "before the 100");
        clear_events();
        receiver r(in_body ? "" : "--delay 20");
        ASSERT_TRUE(r.ok());
        outcome o;
        // Gated just in the body case: before the 100 there is no packet, so the step callback
        // that holds the gate is not reached.
        o.gate = in_body;
        int id = 0;
        ASSERT_NE(start(path, r.uri(), &o, 131072, &id), nullptr);
        EXPECT_GT(id, first);
        if (in_body) {
            ASSERT_TRUE(o.wait_progress());
        } else {
            // There is no progress to wait for in this case, so a short sleep gives the export
            // time to send its head and wait for the answer.
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
        }
        // The bound shows that the cancel interrupts the wait for the receiver, rather than taking
        // effect when the receiver finally answers.
        const auto begun = std::chrono::steady_clock::now();
        dtcp_transporter_exporter_cancel_export(dtcp_transporter_get_exporter(), id);
        // Released after the cancel, so the export thread finds it when it goes on. The other way
        // round it could send the last packet and end as done.
        o.release();
        ASSERT_TRUE(o.wait_finished());
        EXPECT_LT(std::chrono::steady_clock::now() - begun, std::chrono::seconds(10));
        EXPECT_EQ(o.status, dtcp_transporter_export_status_cancelled);
        // A cancel in the body still gives the end event for the start already sent; a cancel
        // before the 100 gives neither.
        EXPECT_EQ(export_events(), in_body ? kStartAndEnd : event_list{});
    }
    // After two cancelled exports a plain one must run to its end, so no cancel may carry over to
    // the next start.
    receiver r("");
    ASSERT_TRUE(r.ok());
    outcome o;
    ASSERT_NE(start(path, r.uri(), &o), nullptr);
    ASSERT_TRUE(o.wait_finished());
    EXPECT_EQ(o.status, dtcp_transporter_export_status_done);
}

TEST_F(DtcpExport, StopReturnsOnlyOnceTheExportEnded) {
    const std::string path = container();
    receiver r("");
    ASSERT_TRUE(r.ok());
    outcome o;
    o.gate = true;
    ASSERT_NE(start(path, r.uri(), &o), nullptr);
    ASSERT_TRUE(o.wait_progress());
    // The export goes on only once stop waits for it.
    std::thread releaser([&o] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        o.release();
    });
    dtcp_transporter_exporter_stop(dtcp_transporter_get_exporter());
    {
        // Looks at once instead of calling wait_finished(), which would hide a stop that returned
        // too early. The scope gives the lock back before the join, because the other thread takes
        // it in release() and a join under the lock could block for good.
        std::lock_guard guard(o.lock);
        EXPECT_TRUE(o.finished);
        EXPECT_EQ(o.status, dtcp_transporter_export_status_cancelled);
    }
    // The thread refers to o, so it must end before o goes out of scope.
    releaser.join();
}

// The box's own upload receiver as the other server: the item waits at its importUri, the
// receiver describes what arrived through the DTCP populators and a stand-in for the
// file-system content component registers it where it was received.
class DtcpExportToTheBox : public DtcpExport {
protected:
    // Starts the device first, then gives the transporter what its upload side needs: populators
    // to describe the received recording, with this device's AKE port, and a handler that
    // registers the result.
    void SetUp() override {
        DtcpExport::SetUp();
        ASSERT_TRUE(pmetadata_populator_manager_init(&manager_));
        pmetadata_populator *transporter = dtcp_transporter_populator_create();
        dtcp_transporter_populator_set_ake_port(transporter, d.ake_port());
        ASSERT_TRUE(
            pmetadata_populator_manager_add_populator(&manager_, dtcp_base_populator_create()));
        ASSERT_TRUE(pmetadata_populator_manager_add_populator(&manager_, transporter));
        ASSERT_TRUE(dtcp_transporter_set_populator_manager(&manager_));
        ASSERT_TRUE(dtcp_transporter_add_post_upload_handler(register_content, nullptr));
    }
    void TearDown() override {
        // Taken away from the transporter before it is freed, because the device is still running
        // here; it is destroyed after TearDown.
        dtcp_transporter_set_populator_manager(nullptr);
        pmetadata_populator_manager_free(&manager_);
    }

    // Registers the new text with the target's pemra:file, where the recording was received.
    static pu_bool register_content(pmsd_file_transporter_upload_event *event, void *) {
        // Other results need no registration and are accepted unchanged.
        if (event->result != PMSD_UPLOAD_RESULT_CONTENT) return true;
        const char *file = pav_didl_object_attribute_array_get_value(
            event->object->attributes, pav_didl_get_attribute_name("pemra:file"));
        if (event->didl == nullptr || event->out == nullptr || file == nullptr) return false;
        xmlDoc *doc = pav_xml_parse_memory(event->didl, strlen(event->didl));
        // The first element below the DIDL-Lite root is the item. Text that does not parse leaves
        // this null, and the chain below then stops before it touches the document.
        xmlNode *item = doc != nullptr ? xmlFirstElementChild(xmlDocGetRootElement(doc)) : nullptr;
        pu_uchar_array text;
        pu_uchar_array_init(&text);
        bool ok = item != nullptr && pav_xml_set_attribute(item, "pemra:file", file) &&
                  pu_xml_dom_doc_dump(doc, &text, true) != nullptr;
        if (doc != nullptr) xmlFreeDoc(doc);
        pu_array objects;
        pu_array_init(&objects, sizeof(pav_didl_object));
        // The new text must hold exactly one object. It is copied to the event because the parsed
        // array is freed right after, and the cleanup below runs on success and on failure.
        ok = ok &&
             pav_didl_parser_packed_parse(reinterpret_cast<const char *>(text.data), text.used,
                                          &objects) &&
             pu_array_count(&objects) == 1 &&
             pav_didl_object_copy(static_cast<pav_didl_object *>(pu_array_get_pos(&objects, 0)),
                                  event->out);
        pav_didl_object_array_free_object(&objects);
        pu_array_free(&text);
        return ok;
    }

    // The upload target: an empty file and an item whose res names the importUri.
    std::string target(const std::string &segment, const std::string &res_attributes) {
        // The file starts empty and is named by the item's pemra:file, where register_content
        // finds it again. The importUri is the address of the same segment, so the exporter posts
        // to the item it is meant to fill. The caller's attributes mark the target of a move.
        const std::string path = d.file(segment + ".tmp");
        pu_testing::write_file(path, "");
        d.mt().add(segment,
                   "<item id=\"7\" parentID=\"3\" restricted=\"0\" pemra:file=\"" + path +
                       "\" xmlns:dtcp=\"urn:schemas-dtcp-com:metadata-1-0/\"><dc:title>rec"
                       "</dc:title><upnp:class>object.item.videoItem</upnp:class><res "
                       "protocolInfo=\"http-get:*:application/x-dtcp1;CONTENTFORMAT=&quot;"
                       "video/vnd.dlna.mpeg-tts&quot;:DLNA.ORG_PN=DTCP_MPEG_TS_JP_T\" "
                       "importUri=\"" +
                       d.url(segment) + "\" duration=\"0:00:04.000\" " + res_attributes +
                       "/></item>",
                   "dtcp");
        return path;
    }

    // Polls for the upload's end event for about five seconds. It looks for the type instead of
    // counting, because the export's own events go into the same log. Clear the log first, or the
    // end of an earlier upload is taken for this one.
    bool upload_ended() {
        for (int i = 0; i < 500; ++i) {
            for (const auto &e : d.events()) {
                if (e.type == pemra::dmsp::util::transfer_event_type_upload &&
                    e.status == pemra::dmsp::util::transfer_event_status_ended)
                    return true;
            }
            usleep(10000);
        }
        return false;
    }

    // Zeroed from the start: gtest runs TearDown even when a failed assertion ended SetUp early.
    pmetadata_populator_manager manager_{};
};

TEST_F(DtcpExportToTheBox, CopiesAndMovesArriveWhole) {
    struct {
        const char *name;
        uint32_t cci;
        uint8_t movable;
        const char *res_attributes;
        uint32_t stored_cci;
        uint32_t source_status;
    } cases[] = {
        {"copy", PDRM_CCI_COPY_ONE_GENERATION, 0, "", PDRM_CCI_COPY_ONE_GENERATION,
         PDRM_CIPHER_FILE_STATUS_USABLE},
        {"move", PDRM_CCI_NO_MORE_COPIES, 1, "dtcp:uploadInfo=\"c0000000\"",
         PDRM_CCI_NO_MORE_COPIES, PDRM_CIPHER_FILE_STATUS_MOVED},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        clear_events();
        // Not a multiple of 192, so the last packet is not whole: at the default rate seven
        // packets of 130944 bytes leave 83392.
        const uint64_t length = 1000000;
        const std::string source = container(length, c.cci, c.movable);
        const std::string segment = std::string(c.name) + ".ts";
        const std::string stored = target(segment, c.res_attributes);
        outcome o;
        // The exporter connects to the device's own HTTP server, so both ends of the transfer and
        // of the key exchange run in this process.
        ASSERT_NE(start(source, d.url(segment), &o), nullptr);
        ASSERT_TRUE(o.wait_finished());
        EXPECT_EQ(o.status, dtcp_transporter_export_status_done);
        EXPECT_EQ(o.http_status, "201");
        // The receiver makes the recording usable after its answer (a move after the
        // commitment); its end event follows.
        ASSERT_TRUE(upload_ended());
        pdrm_cipher_file_header header{};
        ASSERT_TRUE(pdrm_cipher_file_read_header(stored.c_str(), &header));
        EXPECT_EQ(header.status, static_cast<uint32_t>(PDRM_CIPHER_FILE_STATUS_USABLE));
        EXPECT_EQ(header.cci, c.stored_cci);
        EXPECT_EQ(header.content_length, length);
        // The recording's bytes, before the stored DIDL-Lite block.
        EXPECT_TRUE(pu_testing::read_file(stored).substr(PDRM_CIPHER_FILE_HEADER_SIZE, length) ==
                    dtcp_stream_test::content(length));
        ASSERT_TRUE(pdrm_cipher_file_read_header(source.c_str(), &header));
        // A copy leaves the source usable, while a move marks it as moved.
        EXPECT_EQ(header.status, c.source_status);
    }
}

// Calls the function directly, without a device. An address already in the format is replaced, the
// attribute name is found in any case shown and written in capitals, and an IPv6 host goes in
// without brackets. Without a CONTENTFORMAT the call fails.
TEST(DtcpExportContentType, NamesTheBoxAndKeepsTheContentFormat) {
    struct {
        const char *format;
        const char *host;
        uint16_t port;
        bool ok;
        std::string expected;
    } cases[] = {
        {"application/x-dtcp1;DTCP1HOST=1.2.3.4;DTCP1PORT=1;CONTENTFORMAT=video/mpeg",
         "192.168.0.2", 8999, true,
         "application/x-dtcp1;DTCP1HOST=192.168.0.2;DTCP1PORT=8999;CONTENTFORMAT=video/mpeg"},
        {"application/x-dtcp1;contentformat=video/mpeg", "::1", 1, true,
         "application/x-dtcp1;DTCP1HOST=::1;DTCP1PORT=1;CONTENTFORMAT=video/mpeg"},
        {"application/x-dtcp1;DTCP1HOST=1.2.3.4;DTCP1PORT=1", "10.0.0.1", 8999, false, ""},
        {"application/x-dtcp1", "10.0.0.1", 8999, false, ""},
    };
    for (const auto &c : cases) {
        pu_uchar_array out;
        pu_uchar_array_init(&out);
        EXPECT_EQ(dtcp_transporter_exporter_make_content_type(c.format, c.host, c.port, &out), c.ok)
            << c.format;
        if (c.ok) {
            EXPECT_EQ(std::string(pu_uchar_array_str(&out)), c.expected);
        }
        pu_array_free(&out);
    }
    // The value may be 256 characters long and not 257. The ";x=1" behind it must not count: if it
    // did, the first length would come to 260 and fail too.
    for (size_t length : {size_t{256}, size_t{257}}) {
        const std::string format =
            "application/x-dtcp1;CONTENTFORMAT=" + std::string(length, 'v') + ";x=1";
        pu_uchar_array out;
        pu_uchar_array_init(&out);
        EXPECT_EQ(dtcp_transporter_exporter_make_content_type(format.c_str(), "h", 1, &out),
                  length == 256);
        pu_array_free(&out);
    }
}

}  // namespace
