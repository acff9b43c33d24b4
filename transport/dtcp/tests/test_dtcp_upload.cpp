// Protected recordings uploaded by POST through the HttpMediaTransport service: the Python
// source in testing/ runs the stand-in's hand-shake and posts an ffmpeg-made transport
// stream; the receiver stores it in a container, describes it through the DTCP populators and
// hands it to upload handlers that stand in for the file-system content component. Covered:
// copies and moves with their answers, events and stored DIDL-Lite, the request refusals, the
// space checks, bodies that break off, the sink's "no more data", a failed commitment, a
// foreign key-exchange host and a POST to a stored recording.
#include <gtest/gtest.h>
#include <time.h>

#include <chrono>
#include <mutex>
#include <regex>
#include <string>
#include <thread>

#include "av/pav_didl_format.h"
#include "av/pav_didl_name.h"
#include "av/pav_didl_object.h"
#include "av/pav_didl_parser.h"
#include "av/pav_xml.h"
#include "cdsrdb/pcdsrdb_sqlite_private.h"
#include "metadata/pmetadata_populator_manager.h"
#include "platform/drm/pdrm.h"
#include "testing/pu_emulation.h"
#include "testing/pu_test_log.h"
#include "transport/dtcp/dmspu_cipher_file.h"
#include "transport/dtcp/dtcp_base_populator.h"
#include "transport/dtcp/dtcp_transporter_populator.h"
#include "transport/dtcp/tests/dtcp_stream_device.h"
#include "util/pu_file.h"
#include "util/pu_xml_dom.h"

namespace {

using dtcp_stream_test::device;
namespace ev = pemra::dmsp::util;

// Kept in XML-escaped form because it is pasted into attributes: a plain quote would end
// protocolInfo early.
constexpr const char *kInfo =
    "http-get:*:application/x-dtcp1;CONTENTFORMAT=&quot;video/vnd.dlna.mpeg-tts&quot;:"
    "DLNA.ORG_PN=DTCP_MPEG_TS_JP_T";

// The transport stream every upload sends: 4 s of a test picture with a tone at a constant
// 4 Mbit/s (about 2 MB, so a body spans several buffers of the receiver), made once.
const std::string &stream() {
    // Declared before the path so that the directory exists when the lambda runs. Both last until
    // the process ends, so later tests reuse the file.
    static pu_testing::scratch_dir dir;
    static const std::string path = [] {
        const std::string p = dir.file("upload.ts");
        // Starts as a failure, so a command that never reports a status counts as failed. The path
        // is then empty, which SetUp checks first.
        int status = -1;
        pu_testing::run_command(
            "/usr/bin/timeout 60 ffmpeg -nostdin -hide_banner -loglevel error -y -f lavfi -i "
            "testsrc=size=640x480:rate=25 -f lavfi -i sine=frequency=440:sample_rate=48000 -t 4 "
            "-c:v mpeg2video -b:v 4000k -minrate 4000k -maxrate 4000k -bufsize 2000k "
            "-c:a mp2 -b:a 128k -f mpegts '" +
                p + "'",
            &status);
        return status == 0 ? p : std::string();
    }();
    return path;
}

// What the stand-in handlers saw and how they answer.
struct handlers {
    bool pre_ok = true;
    bool post_ok = true;
    // In the order of the calls, so a test can tell a registration that was later withdrawn from a
    // plain failure.
    std::vector<int32_t> outcomes;  // of the post-upload handlers
    std::vector<std::string> failed_files;
    std::string new_didl;
    std::string final_path;
};
// Written by the handlers on the upload's own thread and read by the tests once the answer is
// in: every access holds the lock (the answer itself orders them, but no tool can see that).
std::mutex g_handlers_lock;
handlers g_handlers;

// Returns a copy, so a test can search it without the lock. Two calls may see different states
// while an upload is still going on.
handlers seen() {
    std::lock_guard guard(g_handlers_lock);
    return g_handlers;
}

// The handlers once they have heard at least count outcomes, or as they are after a bounded
// wait: a refused commitment is told to them after the sender has its answer.
handlers seen_after(size_t count) {
    // 100 polls of 50 ms make 5 s, stretched by the emulation factor. When the time runs out the
    // caller gets what there is, and its own comparison reports the missing outcome.
    for (int i = 0; i < 100 * pu_testing::emulation_slowdown(); ++i) {
        const handlers h = seen();
        if (h.outcomes.size() >= count) return h;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return seen();
}

// Back to the defaults, where both handlers agree. The loops call it for each row so that outcomes
// do not pile up.
void reset_handlers() {
    std::lock_guard guard(g_handlers_lock);
    g_handlers = handlers{};
}

pu_bool pre_handler(pmsd_file_transporter_upload_event *, void *) {
    std::lock_guard guard(g_handlers_lock);
    return g_handlers.pre_ok;
}

const char *file_of(const pav_didl_object *object) {
    return pav_didl_object_attribute_array_get_value(object->attributes,
                                                     pav_didl_get_attribute_name("pemra:file"));
}

// Like the file-system content component: a completed upload moves to its final name and is
// registered from the new text; a failed one loses its file.
pu_bool post_handler(pmsd_file_transporter_upload_event *event, void *) {
    // Held through the file work as well, so a test never sees an outcome without the path or text
    // that belongs to it.
    std::lock_guard guard(g_handlers_lock);
    // Noted before anything is decided: a registration refused below still leaves its CONTENT
    // entry, followed by FAILED once the transporter reports the failure.
    g_handlers.outcomes.push_back(event->result);
    const char *file = file_of(event->object);
    if (event->result == PMSD_UPLOAD_RESULT_FAILED) {
        // An object without a file is noted as an empty string, so the list has one entry for each
        // failure.
        g_handlers.failed_files.push_back(file != nullptr ? file : "");
        if (file != nullptr) pu_file_remove(file);
        return true;
    }
    if (event->result != PMSD_UPLOAD_RESULT_CONTENT || event->didl == nullptr || file == nullptr)
        return false;
    // Kept before the switch is looked at, so the text can be read even when the registration is
    // refused.
    g_handlers.new_didl = event->didl;
    if (!g_handlers.post_ok) return false;
    // The new name stays in the same directory, so the rename does not cross file systems and the
    // content is not copied.
    const std::string final_path = std::string(file) + ".final";
    if (rename(file, final_path.c_str()) != 0) return false;
    g_handlers.final_path = final_path;
    // A text that does not parse gives a null document, and root and item follow it to null, so
    // the failure shows up in ok below. The first element child is taken because white space
    // between tags makes text nodes.
    xmlDoc *doc = pav_xml_parse_memory(event->didl, strlen(event->didl));
    xmlNode *root = doc != nullptr ? xmlDocGetRootElement(doc) : nullptr;
    xmlNode *item = root != nullptr ? root->children : nullptr;
    while (item != nullptr && item->type != XML_ELEMENT_NODE) item = item->next;
    pu_uchar_array text;
    pu_uchar_array_init(&text);
    // The new text still names the temporary file, which the rename has just taken away. The
    // attribute has to change before the dump, or the registered object would point at nothing.
    bool ok = item != nullptr && pav_xml_set_attribute(item, "pemra:file", final_path.c_str()) &&
              pu_xml_dom_doc_dump(doc, &text, true) != nullptr;
    // The dump lives in its own buffer, so the tree can go before the text is parsed again.
    if (doc != nullptr) xmlFreeDoc(doc);
    pu_array objects;
    pu_array_init(&objects, sizeof(pav_didl_object));
    // Exactly one object must come out. It is handed over through event->out before the array that
    // holds it is released.
    ok = ok &&
         pav_didl_parser_packed_parse(reinterpret_cast<const char *>(text.data), text.used,
                                      &objects) &&
         pu_array_count(&objects) == 1 &&
         pav_didl_object_copy(static_cast<pav_didl_object *>(pu_array_get_pos(&objects, 0)),
                              event->out);
    // Runs after a failed step too; the array was initialised above and is then simply empty.
    pav_didl_object_array_free_object(&objects);
    pu_array_free(&text);
    return ok;
}

struct upload_event {
    uint32_t status;
    uint64_t done;
    uint64_t total;
    std::string path;
    bool has_path;
};
// Events have a lock of their own, apart from the one the handlers hold during their file work.
std::mutex g_upload_lock;
std::vector<upload_event> g_uploads;

// An event without a path and one with an empty path would give the same string, so has_path keeps
// them apart. The path is copied into the record, which outlives the event.
void record_upload(const ev::transfer_event &e, void *) {
    if (e.type != ev::transfer_event_type_upload) return;
    std::lock_guard guard(g_upload_lock);
    g_uploads.push_back(
        {e.status, e.done, e.total, e.path != nullptr ? e.path : "", e.path != nullptr});
}

// The last number under the key (the final answer's status, not the interim one), or -1.
long long json_number(const std::string &report, const std::string &key) {
    const std::regex number("\"" + key + "\": (-?[0-9]+)");
    // A report without the key gives -1, a value no test expects, so a missing field fails the
    // comparison instead of passing for 0.
    long long value = -1;
    for (std::sregex_iterator it(report.begin(), report.end(), number), end; it != end; ++it)
        value = std::stoll((*it)[1]);
    return value;
}

// Takes the first match, unlike json_number, and ends at the first quote. A missing key gives an
// empty string.
std::string json_text(const std::string &report, const std::string &key) {
    std::smatch m;
    if (!std::regex_search(report, m, std::regex("\"" + key + "\": \"([^\"]*)\""))) return "";
    return m[1];
}

bool exists(const char *path) {
    return access(path, F_OK) == 0;
}

// The recording's bytes of a container (after its 64-byte header).
std::string payload(const std::string &path) {
    // The text for an unreadable header cannot equal a recording, so the comparison fails with a
    // readable message. Cutting at content_length leaves out whatever the container holds after
    // the recording.
    pdrm_cipher_file_header h{};
    if (!pdrm_cipher_file_read_header(path.c_str(), &h)) return "<not a container>";
    return pu_testing::read_file(path).substr(PDRM_CIPHER_FILE_HEADER_SIZE, h.content_length);
}

class DtcpUpload : public ::testing::Test {
protected:
    // The default argument lets the plain tests build the fixture, while a derived fixture passes
    // extra device parameters.
    explicit DtcpUpload(const std::string &parameters = "") : d(parameters) {}

    void SetUp() override {
        ASSERT_FALSE(stream().empty()) << "ffmpeg could not make the stream";
        // The device comes before the rest of the set-up, which needs its key-exchange port and
        // its running service.
        ASSERT_TRUE(d.start());
        reset_handlers();
        {
            std::lock_guard guard(g_upload_lock);
            g_uploads.clear();
        }
        pdrm_standin_reset();
        ASSERT_TRUE(pmetadata_populator_manager_init(&manager_));
        // Held by name so that its port can be set before the manager gets it. That port appears
        // as DTCP1PORT in the descriptions the tests check.
        pmetadata_populator *transporter = dtcp_transporter_populator_create();
        dtcp_transporter_populator_set_ake_port(transporter, d.ake_port());
        ASSERT_TRUE(
            pmetadata_populator_manager_add_populator(&manager_, dtcp_base_populator_create()));
        ASSERT_TRUE(pmetadata_populator_manager_add_populator(&manager_, transporter));
        ASSERT_TRUE(dtcp_transporter_set_populator_manager(&manager_));
        // The transporter's lists are emptied when the service starts.
        ASSERT_TRUE(dtcp_transporter_add_pre_upload_handler(pre_handler, nullptr));
        ASSERT_TRUE(dtcp_transporter_add_post_upload_handler(post_handler, nullptr));
        ASSERT_TRUE(dtcp_transporter_add_event_handler(record_upload, nullptr));
    }
    // The device still runs here, since members are destroyed after TearDown. The transporter
    // therefore has to let go of the manager before the manager is freed.
    void TearDown() override {
        dtcp_transporter_remove_event_handler(record_upload);
        dtcp_transporter_set_populator_manager(nullptr);
        pmetadata_populator_manager_free(&manager_);
        pdrm_standin_reset();
    }

    // An upload target under segment: an empty file and an item whose res has the importUri.
    std::string target(const std::string &segment, const std::string &res_attributes = "",
                       const std::string &properties = "") {
        // Calling this again for the same segment empties the file and adds the item anew, which
        // gives each row of a loop a fresh target. The importUri is the same address that send()
        // posts to.
        const std::string path = d.file(segment + ".tmp");
        pu_testing::write_file(path, "");
        d.mt().add(segment,
                   "<item id=\"7\" parentID=\"3\" restricted=\"0\" pemra:file=\"" + path +
                       "\" xmlns:dtcp=\"urn:schemas-dtcp-com:metadata-1-0/\" "
                       "xmlns:arib=\"urn:schemas-arib-or-jp:elements-1-0/\"><dc:title>rec"
                       "</dc:title><upnp:class>object.item.videoItem</upnp:class>" +
                       properties + "<res protocolInfo=\"" + kInfo + "\" importUri=\"" +
                       d.url(segment) + "\" duration=\"0:00:04.000\" " + res_attributes +
                       "/></item>",
                   "dtcp");
        return path;
    }

    // The sender has to exit with 0 even when the server refuses the upload; the refusal is read
    // from its report. The time limit ends a sender that hangs.
    std::string send(const std::string &arguments, const std::string &segment = "up.ts") {
        int status = -1;
        const std::string report = pu_testing::run_command(
            "/usr/bin/timeout 90 /usr/bin/python3 " + std::string(PU_TEST_SOURCE_DIR) +
                "/../../../testing/dtcp_sender.py " + arguments + " '" + stream() + "' '" +
                d.url(segment) + "'",
            &status);
        EXPECT_EQ(status, 0) << report;
        return report;
    }

    std::vector<upload_event> uploads() {
        // The end event follows the answer; wait for it (bounded).
        for (int i = 0; i < 500; ++i) {
            {
                std::lock_guard guard(g_upload_lock);
                if (!g_uploads.empty() && g_uploads.back().status == 3) break;
            }
            usleep(10000);
        }
        std::lock_guard guard(g_upload_lock);
        return g_uploads;
    }

    device d;
    pmetadata_populator_manager manager_{};
};

TEST_F(DtcpUpload, ACopyIsStoredDescribedAndRegistered) {
    const std::string temporary = target("up.ts");
    // Taken before the upload so that it bounds the stored date from below. If begun is 1000, the
    // exchange starts at 1001 and the check runs at 1003, the date is 1011 and lies between 1010
    // and 1013.
    const time_t begun = time(nullptr);
    const std::string report = send("--flags 0");
    EXPECT_EQ(json_number(report, "status"), 201) << report;
    // The closing bracket is part of the search, so a second key exchange would fail it as well.
    EXPECT_NE(report.find("\"ake\": [\"COPY\"]"), std::string::npos) << report;
    // The interim answer: Background, no label for a copy.
    EXPECT_NE(report.find("\"transfermode.dlna.org\": \"Background\""), std::string::npos)
        << report;
    EXPECT_EQ(report.find("blkmove"), std::string::npos) << report;

    const std::string stored = seen().final_path;
    ASSERT_EQ(stored, temporary + ".final");
    EXPECT_EQ(payload(stored), pu_testing::read_file(stream()));
    pdrm_cipher_file_header h{};
    ASSERT_TRUE(pdrm_cipher_file_read_header(stored.c_str(), &h));
    EXPECT_EQ(h.status, uint32_t{PDRM_CIPHER_FILE_STATUS_USABLE});
    EXPECT_EQ(h.cci, uint32_t{PDRM_CCI_COPY_ONE_GENERATION});
    EXPECT_EQ(seen().outcomes, (std::vector<int32_t>{PMSD_UPLOAD_RESULT_CONTENT}));

    // The object the handlers got is the DTCP transporter's resource.
    EXPECT_NE(
        seen().new_didl.find("DTCP1HOST=[[IP2]];DTCP1PORT=" + std::to_string(d.ake_port()) + ";"),
        std::string::npos)
        << seen().new_didl;
    EXPECT_NE(seen().new_didl.find("pemra:transporter=\"dtcp\""), std::string::npos);
    EXPECT_NE(seen().new_didl.find("id=\"7\""), std::string::npos);

    // The stored block: the target's item with dc:date 10 s after the key exchange began.
    pu_param params;
    pu_str_array_init(&params);
    ASSERT_TRUE(dmspu_cipher_file_read_params(stored.c_str(), &params,
                                              cipher_file_context_global_get_instance()));
    const std::string block =
        pu_param_get_value_by_name(&params, dmspu_cipher_file_param_name_didl_lite());
    // The block is a copy, so the parameters can be freed before it is searched.
    pu_str_array_free(&params);
    std::smatch m;
    ASSERT_TRUE(std::regex_search(block, m, std::regex("<dc:date>([^<]*)</dc:date>"))) << block;
    int32_t date = 0;
    ASSERT_GT(pav_didl_date_scan(m[1].str().c_str(), &date), 0u);
    EXPECT_GE(date, begun + 10);
    EXPECT_LE(date, time(nullptr) + 10);
    EXPECT_NE(block.find("duration=\"0:00:04.000\""), std::string::npos) << block;

    const auto events = uploads();
    // One start, at least one progress report and one end.
    ASSERT_GE(events.size(), 3u);
    const uint64_t size = pu_testing::read_file(stream()).size();
    EXPECT_EQ(events.front().status, 1u);
    // Covers the entries between the first and the last; with five events these are 1 to 3.
    // Writing i + 1 < size avoids an unsigned wrap. The amounts must rise strictly from above 0,
    // and the last of them has to be the whole body.
    for (size_t i = 1; i + 1 < events.size(); ++i) {
        EXPECT_EQ(events[i].status, 2u);
        EXPECT_GT(events[i].done, i > 1 ? events[i - 1].done : 0);
    }
    EXPECT_EQ(events[events.size() - 2].done, size);
    EXPECT_EQ(events.back().status, 3u);
    EXPECT_EQ(events.back().path, stored);
    // The media service keeps its own record of the request, which has to agree with the
    // transporter's events.
    const auto ends = d.mt().wait_ends(1);
    ASSERT_EQ(ends.size(), 1u);
    EXPECT_EQ(ends[0].status, "201");
    EXPECT_FALSE(ends[0].aborted);
    EXPECT_EQ(ends[0].bytes, size);

    // As a Browse gives it: the database writes the answering address for [[IP2]], with '\'
    // before every ':' of an IPv6 address.
    const std::string port = std::to_string(d.ake_port());
    const std::string v6 = pcdsrdb_sqlite_expand_placeholders("fe80::1", "8200", seen().new_didl);
    EXPECT_NE(v6.find("DTCP1HOST=fe80\\:\\:1;DTCP1PORT=" + port + ";"), std::string::npos) << v6;
    const std::string python = pu_testing::gi_python("GUPnPAV 1.0");
    // The checks above have already run, so only the reading by a foreign parser is left out.
    if (python.empty()) GTEST_SKIP() << "GUPnP-AV for Python is missing";
    const std::string v4 = d.file("browsed.xml");
    pu_testing::write_file(v4,
                           pcdsrdb_sqlite_expand_placeholders("10.1.2.3", "8200", seen().new_didl));
    const std::string parsed =
        pu_testing::run_command("timeout 30 " + python + " " + std::string(PU_TEST_SOURCE_DIR) +
                                "/../../../testing/didl_resources.py '" + v4 + "'");
    EXPECT_NE(parsed.find("\"id\": \"7\""), std::string::npos) << parsed;
    // The IPv4 address has no colon and so gets no backslash. The backslashes before the quotes
    // come from the JSON of the report.
    EXPECT_NE(parsed.find("\"mime_type\": \"application/x-dtcp1;DTCP1HOST=10.1.2.3;DTCP1PORT=" +
                          port + ";CONTENTFORMAT=\\\"video/vnd.dlna.mpeg-tts\\\"\""),
              std::string::npos)
        << parsed;
    EXPECT_NE(parsed.find("\"dlna_profile\": \"DTCP_MPEG_TS_JP_T\""), std::string::npos) << parsed;
}

TEST_F(DtcpUpload, AMoveSendsItsLabelAndIsCommitted) {
    // The item's value and the sender's flags differ in letter case and still have to match.
    target("up.ts", "dtcp:uploadInfo=\"c0000000\"");
    const std::string report = send("--flags C0000000 --label a7");
    EXPECT_EQ(json_number(report, "status"), 201) << report;
    EXPECT_NE(report.find("\"ake\": [\"MOVE\"]"), std::string::npos) << report;
    // The label comes back in the interim answer and again in the commitment, which ties both to
    // the same move.
    EXPECT_EQ(json_text(report, "blkmove.dtcp.com"), "a7") << report;
    EXPECT_EQ(json_text(report, "commit"), "COMMIT a7") << report;
    EXPECT_NE(report.find("\"committed\": true"), std::string::npos) << report;
    pdrm_cipher_file_header h{};
    ASSERT_TRUE(pdrm_cipher_file_read_header(seen().final_path.c_str(), &h));
    EXPECT_EQ(h.status, uint32_t{PDRM_CIPHER_FILE_STATUS_USABLE});
    // The same stream stored by a copy is marked COPY_ONE_GENERATION; a move leaves NO_MORE_COPIES
    // and a recording that can be moved on.
    EXPECT_EQ(h.cci, uint32_t{PDRM_CCI_NO_MORE_COPIES});
    EXPECT_EQ(h.movable, 1);
    EXPECT_EQ(payload(seen().final_path), pu_testing::read_file(stream()));
}

// Every row has to be turned away before the key exchange and before any of the body is sent. In
// the second row the flags on their own would do for a move, but they contradict the item's
// uploadInfo.
TEST_F(DtcpUpload, RefusedRequestsReachNoKeyExchange) {
    // (A Content-Length or Transfer-Encoding the stack cannot read never gets here.)
    const struct {
        const char *arguments;
        const char *res_attributes;
        int status;
    } cases[] = {
        {"--flags 80000000", "", 400},
        {"--flags C0000000", "dtcp:uploadInfo=\"80000000\"", 400},
        {"--flags 0x12", "", 400},
        {"--no-length", "", 411},
        {"--expect 200-ok", "", 417},
        {"--no-content-type", "", 412},
        {"--header 'Content-Range: bytes 0-1/2'", "", 501},
        // The key exchange would go to another host than the sender.
        {"--claim-host 127.0.0.2", "", 400},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.arguments);
        reset_handlers();
        const std::string temporary = target("up.ts", c.res_attributes);
        const std::string report = send(c.arguments);
        EXPECT_EQ(json_number(report, "status"), c.status) << report;
        EXPECT_NE(report.find("\"ake\": []"), std::string::npos) << report;
        // A 0 also proves that the field was in the report, since a missing one would read as -1.
        EXPECT_EQ(json_number(report, "sent"), 0) << report;
        // The target passed the pre-upload handlers, so the failure tells the post ones.
        EXPECT_EQ(seen().outcomes, (std::vector<int32_t>{PMSD_UPLOAD_RESULT_FAILED}));
        const auto events = uploads();
        // A start and an end with no progress between them, because no body was received.
        ASSERT_EQ(events.size(), 2u);
        EXPECT_EQ(events[1].status, 3u);
        EXPECT_FALSE(events[1].has_path);
        // The next row must not find this row's end event, or uploads() would return before its
        // own has come.
        std::lock_guard guard(g_upload_lock);
        g_uploads.clear();
    }
}

TEST_F(DtcpUpload, APostToAStoredRecordingIsNotFoundAndKeepsIt) {
    const std::string path = d.file("stored.pcf");
    dtcp_stream_test::write_container(path, 192000, PDRM_CCI_COPY_ONE_GENERATION, 0);
    // Unlike a target, this item has its address as the text of res and no importUri, so there is
    // nothing to upload to.
    d.mt().add("s.ts",
               "<item id=\"9\" parentID=\"3\" restricted=\"1\" pemra:file=\"" + path +
                   "\"><dc:title>t</dc:title><upnp:class>object.item.videoItem</upnp:class>"
                   "<res protocolInfo=\"" +
                   std::string(kInfo) + "\" pemra:transporter=\"dtcp\">" + d.url("s.ts") +
                   "</res></item>",
               "dtcp");
    // The whole file is compared, header included, so a change to the container's state would show
    // up too.
    const std::string before = pu_testing::read_file(path);
    const std::string report = send("", "s.ts");
    EXPECT_EQ(json_number(report, "status"), 404) << report;
    EXPECT_EQ(pu_testing::read_file(path), before);
    EXPECT_TRUE(seen().outcomes.empty());
    // There is no event to wait for, so a short pause gives a wrong one time to arrive. uploads()
    // would sit out its full 5 s here.
    usleep(200000);
    std::lock_guard guard(g_upload_lock);
    EXPECT_TRUE(g_uploads.empty());
}

// The post-upload handlers hear nothing, in contrast to a refusal that comes after the pre-upload
// handlers have agreed.
TEST_F(DtcpUpload, APreUploadRefusalAnswers500WithoutAnEndEvent) {
    target("up.ts");
    {
        std::lock_guard guard(g_handlers_lock);
        g_handlers.pre_ok = false;
    }
    const std::string report = send("");
    EXPECT_EQ(json_number(report, "status"), 500) << report;
    EXPECT_TRUE(seen().outcomes.empty());
    usleep(200000);
    std::lock_guard guard(g_upload_lock);
    ASSERT_EQ(g_uploads.size(), 1u);
    EXPECT_EQ(g_uploads[0].status, 1u);
}

// The limit of 512000 counts for copies: 600000 bytes are kept and 400000 are not. The move is
// dropped at 1500000, well above it, because part of the stream of about 2 MB is missing.
TEST_F(DtcpUpload, BodiesThatBreakOff) {
    const struct {
        const char *arguments;
        bool kept;
    } cases[] = {
        // A copy keeps what arrived from 512000 bytes on, without a duration.
        {"--flags 0 --stop-after 600000", true},
        {"--flags 0 --stop-after 400000", false},
        // A move that did not arrive whole is never stored.
        {"--flags C0000000 --stop-after 1500000", false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.arguments);
        reset_handlers();
        {
            std::lock_guard guard(g_upload_lock);
            g_uploads.clear();
        }
        const std::string temporary = target("up.ts");
        // The report is left unread: the sender breaks off by design, so the outcome is checked on
        // the receiving side.
        send(c.arguments);
        const auto events = uploads();
        ASSERT_FALSE(events.empty());
        EXPECT_EQ(events.back().status, 3u);
        if (c.kept) {
            // A cut copy is registered like a whole one, with exactly the bytes that were sent.
            EXPECT_EQ(seen().outcomes, (std::vector<int32_t>{PMSD_UPLOAD_RESULT_CONTENT}));
            EXPECT_EQ(payload(seen().final_path),
                      pu_testing::read_file(stream()).substr(0, 600000));
            EXPECT_EQ(events.back().path, seen().final_path);
            pu_param params;
            pu_str_array_init(&params);
            ASSERT_TRUE(dmspu_cipher_file_read_params(seen().final_path.c_str(), &params,
                                                      cipher_file_context_global_get_instance()));
            const std::string block =
                pu_param_get_value_by_name(&params, dmspu_cipher_file_param_name_didl_lite());
            pu_str_array_free(&params);
            // The target promised 4 s, which is no longer true of the part that was stored. The
            // attribute has to go while the res itself stays.
            EXPECT_EQ(block.find("duration="), std::string::npos) << block;
            EXPECT_NE(block.find("<res"), std::string::npos) << block;
        } else {
            EXPECT_EQ(seen().outcomes, (std::vector<int32_t>{PMSD_UPLOAD_RESULT_FAILED}));
            EXPECT_FALSE(exists(temporary.c_str()));
            EXPECT_FALSE(events.back().has_path);
        }
        const auto ends = d.mt().wait_ends(1);
        ASSERT_FALSE(ends.empty());
        // A copy that is kept counts as a normal end although its body was short.
        EXPECT_EQ(ends.back().aborted, !c.kept);
        // Emptied so that wait_ends(1) in the next row waits for that row's request.
        std::lock_guard guard(pmsd_mt_test::g_tables.lock);
        pmsd_mt_test::g_tables.ends.clear();
    }
}

TEST_F(DtcpUpload, ASinkThatWantsNoMoreDataStillReadsTheBody) {
    target("up.ts");
    pdrm_standin_fail("pdrm_sink_write_data", PDRM_NO_MORE_DATA, 1);
    const std::string report = send("--flags 0");
    EXPECT_EQ(json_number(report, "status"), 201) << report;
    // The sender has to get rid of its whole body even though the sink has stopped taking data.
    // The return code means that enough has arrived, so the container is still finished and
    // registered.
    EXPECT_EQ(static_cast<uint64_t>(json_number(report, "sent")),
              pu_testing::read_file(stream()).size());
    EXPECT_EQ(seen().outcomes, (std::vector<int32_t>{PMSD_UPLOAD_RESULT_CONTENT}));
    pdrm_cipher_file_header h{};
    ASSERT_TRUE(pdrm_cipher_file_read_header(seen().final_path.c_str(), &h));
    EXPECT_EQ(h.status, uint32_t{PDRM_CIPHER_FILE_STATUS_USABLE});
}

TEST_F(DtcpUpload, AFailedCommitmentRemovesTheRegisteredObject) {
    target("up.ts");
    const std::string report = send("--flags C0000000 --refuse-commit");
    // The answer goes out before the commitment, so the sender sees 201 although the move fails
    // afterwards.
    EXPECT_EQ(json_number(report, "status"), 201) << report;
    EXPECT_EQ(json_text(report, "commit").rfind("COMMIT", 0), 0u) << report;
    // The handlers registered the object, then were told it failed: with the registered one.
    EXPECT_EQ(seen_after(2).outcomes,
              (std::vector<int32_t>{PMSD_UPLOAD_RESULT_CONTENT, PMSD_UPLOAD_RESULT_FAILED}));
    ASSERT_EQ(seen().failed_files.size(), 1u);
    // The failure has to carry the registered object. With the original target the handler would
    // look for the temporary name and leave the renamed file behind.
    EXPECT_EQ(seen().failed_files[0], seen().final_path);
    EXPECT_FALSE(exists(seen().final_path.c_str()));
    const auto events = uploads();
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back().status, 3u);
    EXPECT_FALSE(events.back().has_path);
    const auto ends = d.mt().wait_ends(1);
    ASSERT_EQ(ends.size(), 1u);
    // The service counts the request as aborted in spite of the 201 it has sent.
    EXPECT_TRUE(ends[0].aborted);
}

TEST_F(DtcpUpload, AFailedRegistrationRemovesTheContainer) {
    const std::string temporary = target("up.ts");
    {
        std::lock_guard guard(g_handlers_lock);
        // The handler then refuses before its rename, so the container still has its temporary
        // name when the FAILED call removes it.
        g_handlers.post_ok = false;
    }
    const std::string report = send("--flags 0");
    // Registration comes before the final answer, which is why the sender can be told of this
    // failure and not of a refused commitment.
    EXPECT_EQ(json_number(report, "status"), 500) << report;
    EXPECT_FALSE(exists(temporary.c_str()));
    EXPECT_EQ(seen().outcomes,
              (std::vector<int32_t>{PMSD_UPLOAD_RESULT_CONTENT, PMSD_UPLOAD_RESULT_FAILED}));
}

// Each row breaks one library call on the way from the key exchange to the parsing of the stored
// file. The two move calls need the move flags, since a copy uses a different exchange.
TEST_F(DtcpUpload, LibraryFailuresAnswer500AndTellTheHandlers) {
    const struct {
        const char *call;
        uint32_t code;
        const char *flags;
        const char *log;
    } cases[] = {
        {"pdtcp_sink_do_ake", PDTCP_ERROR_NETWORK, "0", "Failed to do ake: ret=0x103."},
        {"pdtcp_sink_mv_do_ake", PDTCP_ERROR_NETWORK, "C0000000",
         "Failed to do ake for move: ret=0x103."},
        {"pdtcp_sink_mv_get_kxm_label", PDTCP_ERROR_STATE, "C0000000",
         "Failed to get kxm label: ret=0x102."},
        {"media_mpeg_check", 1, "0", "Failed to media_mpeg_check()"},
        {"media_dtcp_parser_create", 1, "0", "failed to parse file."},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.call);
        reset_handlers();
        // Without this the previous row's failure could strike first and hide the one under test.
        pdrm_standin_reset();
        pdrm_standin_fail(c.call, c.code, 1);
        pu_testing::log_capture log;
        const std::string temporary = target("up.ts");
        const std::string report = send(std::string("--flags ") + c.flags);
        EXPECT_EQ(json_number(report, "status"), 500) << report;
        EXPECT_TRUE(log.contains(c.log));
        // Only the last outcome is compared: whatever step failed, the handlers have to end on
        // FAILED so that they drop the target's file.
        EXPECT_EQ(seen().outcomes.back(), PMSD_UPLOAD_RESULT_FAILED);
        EXPECT_FALSE(exists(temporary.c_str()));
    }
}

class DtcpUploadReserve : public DtcpUpload {
protected:
    // 4000000000 still fits in 32 bits, so the parameter is accepted, yet it asks for about 4 PB
    // to stay free.
    DtcpUploadReserve() : DtcpUpload(dtcp_stream_test::param("reserved_space_mb", "4000000000")) {}
};

// The space check has to come before the key exchange as well as the body, so that a sender does
// not start a transfer that cannot be stored.
TEST_F(DtcpUploadReserve, AReserveBeyondTheDiskAnswers507BeforeTheBody) {
    target("up.ts");
    const std::string report = send("--flags 0");
    EXPECT_EQ(json_number(report, "status"), 507) << report;
    EXPECT_EQ(json_number(report, "sent"), 0) << report;
    EXPECT_NE(report.find("\"ake\": []"), std::string::npos) << report;
}

}  // namespace
