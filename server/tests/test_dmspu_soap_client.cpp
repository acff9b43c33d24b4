// The synchronous SOAP client against a scripted peer (server/tests/fixtures/soap_peer.py)
// between two network namespaces: the device at 10.77.1.2 answers results, faults, errors, a
// bad body, a body one byte over the limit, a body trickling a byte a second and no answer at
// all; a listener on the client's own host (every address, IPv4 and IPv6) must never be
// reached through a call to another device, only through the explicit own-URL entry.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "av/pav_didl_format.h"
#include "server/recorder/dmspu_soap_client.h"
#include "testing/pu_netns.h"
#include "testing/pu_test_support.h"
#include "util/pu_alloc.h"

namespace {

const std::string kScript = PU_TEST_FIXTURE_DIR "/soap_peer.py";
const std::string kDevice = "http://10.77.1.2:8080";

// Shows a null pointer as "-", so the transcript tells a value that was not returned from an empty
// one.
std::string text(const char *s) {
    return s != nullptr ? s : "-";
}

// Initializes and frees the array with its scope. The same object may serve several calls, and
// str() gives "" while nothing has been allocated.
struct growable {
    growable() { pu_uchar_array_init(&a); }
    ~growable() { pu_array_free(&a); }
    std::string str() const { return a.data != nullptr ? pu_uchar_array_str(&a) : ""; }
    pu_uchar_array a;
};

// "ok status code description result numbers" of one Browse call.
std::string browse(const std::string &url, const pu_str_array *headers = nullptr) {
    growable result;
    uint32_t returned = 0, total = 0, update = 0;
    // Room for three digits and the terminator. The initial "x" would show up in the transcript if
    // the call left the status alone.
    char status[4] = "x";
    char *code = nullptr, *description = nullptr;
    bool ok = dmspu_soap_client_cds_browse_with_header(
        url.c_str(), "0", "BrowseDirectChildren", "*", 0, 10, "", &result.a, &returned, &total,
        &update, headers, status, &code, &description);
    std::string out =
        std::string(ok ? "1 " : "0 ") + status + " " + text(code) + " " + text(description);
    // Result and counters are printed only after success, so failure lines stay short and do not
    // depend on what a failed call left in them. A good answer ends in "0 3 9": returned, total
    // and update id.
    if (ok)
        out += " " + result.str() + " " + std::to_string(returned) + " " + std::to_string(total) +
               " " + std::to_string(update);
    // The caller owns both strings. They were copied into out above, so they can go now.
    pu_alloc_free(code);
    pu_alloc_free(description);
    return out;
}

// "ok status" of one DestroyObject (an action without results) through a client of its own.
std::string destroy(const std::string &url, uint32_t deadline_ms = 0, bool own = false,
                    dmspu_soap_client **shared = nullptr) {
    // The client lives on this stack frame, so a pointer published through shared is valid only
    // during this call.
    dmspu_soap_client client;
    if (!dmspu_soap_client_init(&client, DMSPU_SOAP_CLIENT_USER_AGENT)) return "init failed";
    // Published with release order: the canceling thread reads it with acquire.
    if (shared != nullptr) __atomic_store_n(shared, &client, __ATOMIC_RELEASE);
    // Two entries with different rules: the plain one is for other devices, the own-URL one for
    // services on this host.
    bool set = own ? dmspu_soap_client_set_own_url(&client, url.c_str())
                   : dmspu_soap_client_set_url(&client, url.c_str());
    dmspu_soap_client_set_deadline(&client, deadline_ms);
    dmspu_soap_action action;
    dmspu_soap_action_init_destroy_object(&action, "7");
    // If the URL was not accepted, nothing is invoked.
    bool ok = set && dmspu_soap_client_invoke(&client, &action);
    std::string out = std::string(ok ? "1 " : "0 ") + client.status;
    // Withdrawn before the client is freed, so a thread that loads the pointer from here on gets
    // null.
    if (shared != nullptr) __atomic_store_n(shared, nullptr, __ATOMIC_RELEASE);
    dmspu_soap_client_free(&client);
    return out;
}

// Polls until a peer answers, up to 100 tries with 100 ms between them, so about ten seconds when
// connections are refused at once. The probe is a DestroyObject, and the log check at the end
// relies on that: no other action is sent through the own-URL entry.
bool wait_for(const std::string &url, bool own) {
    for (int i = 0; i < 100; ++i) {
        // rfind with position 0 is a prefix test: "1 200" passes, while "0 " and "init failed" do
        // not.
        if (destroy(url + "/ok", 0, own).rfind("1 ", 0) == 0) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
}

TEST(DmspuSoapClient, AgainstAScriptedPeer) {
    PU_REQUIRE_NETNS();
    pu_testing::netns_pair net;
    ASSERT_TRUE(net.ok()) << net.error();
    // One log directory for each listener, so the checks at the end can tell which of them
    // received a request.
    pu_testing::scratch_dir device_log, own_log;
    pu_testing::netns_process device(
        net.b, "python3 -u " + kScript + " 10.77.1.2 8080 " + device_log.path());
    pu_testing::netns_process own(net.a, "python3 -u " + kScript + " :: 8081 " + own_log.path());
    // The function runs in the client's namespace and returns a transcript. It asserts nothing
    // itself; the whole text is compared once it is back, so a step that goes wrong must leave a
    // visible trace in it.
    std::string got = net.a.in_child(
        [] {
            // Without this wait, the first calls could run before the Python process listens.
            if (!wait_for(kDevice, false)) return std::string("the device did not start");
            std::string out;
            out += "browse " + browse(kDevice + "/ok") + "\n";
            out += "fault " + browse(kDevice + "/fault") + "\n";
            out += "notfound " + browse(kDevice + "/notfound") + "\n";
            out += "badbody " + browse(kDevice + "/badbody") + "\n";
            pu_str_array extra;
            pu_str_array_init(&extra);
            pu_str_array_cato(&extra, "X-Extra: yes");
            out += "extra " + browse(kDevice + "/ok", &extra) + "\n";
            pu_str_array_free(&extra);

            growable id;
            // Starts as "x" although the first call succeeds: the expected "[]" shows that success
            // empties the code.
            char code[DMSPU_XSRS_ERROR_CODE_SIZE] = "x";
            // Must stay the first create call, and without a destination. The log check at the end
            // takes the first X_CreateRecordSchedule line and expects no recordDestinationID in
            // it.
            const char *made = dmspu_xsrs_create_record_schedule((kDevice + "/ok").c_str(), nullptr,
                                                                 60, nullptr, &id.a, code);
            out += "create " + text(made) + " [" + code + "]\n";
            made = dmspu_xsrs_create_record_schedule((kDevice + "/ok?dest").c_str(), nullptr, 60,
                                                     "dest-1", &id.a, code);
            out += "create_dest " + text(made) + "\n";
            made = dmspu_xsrs_create_record_schedule((kDevice + "/fault").c_str(), nullptr, 60,
                                                     nullptr, &id.a, code);
            out += "create_fault " + text(made) + " [" + code + "]\n";
            // The array still holds 830 from the call before. The expected "[]" therefore means
            // that the code is cleared, not left over or cut to fit.
            made = dmspu_xsrs_create_record_schedule((kDevice + "/longfault").c_str(), nullptr, 60,
                                                     nullptr, &id.a, code);
            out += "create_longfault " + text(made) + " [" + code + "]\n";
            out += "delete " +
                   std::to_string(
                       dmspu_xsrs_delete_record_schedule((kDevice + "/ok").c_str(), "sch-42")) +
                   "\n";
            growable list;
            out += "list " +
                   text(dmspu_xsrs_get_record_schedule_list((kDevice + "/ok").c_str(), "", "*", 0,
                                                            0, "", &list.a)) +
                   "\n";
            growable ids;
            char status[4] = "";
            const bool ids_ok = dmspu_soap_client_cds_x_p9e_get_container_ids(
                (kDevice + "/ok").c_str(), "F", &ids.a, status, nullptr, nullptr);
            out += "container_ids " + std::to_string(ids_ok) + " " + ids.str() + "\n";

            const std::string limit = std::to_string(DMSPU_SOAP_CLIENT_BODY_MAX);
            // The bound lies between two neighbouring sizes: n one below
            // DMSPU_SOAP_CLIENT_BODY_MAX succeeds and n equal to it fails. The failing call still
            // reports 200, because the status arrives before the body is found too long.
            out += "limit " +
                   destroy(kDevice + "/big?n=" + std::to_string(DMSPU_SOAP_CLIENT_BODY_MAX - 1)) +
                   "\n";
            out += "limit+1 " + destroy(kDevice + "/big?n=" + limit) + "\n";

            // A byte a second: the whole-call deadline ends the call, not the 30 s per read.
            auto start = std::chrono::steady_clock::now();
            out += "slow " + destroy(kDevice + "/slow", 2000) + "\n";
            auto took = std::chrono::steady_clock::now() - start;
            // A line is added only outside the window, so the expected text needs no timing. Less
            // than 1.5 s would mean the call failed for another reason than its 2 s deadline; the
            // upper bound of 20 s stays below the 30 s read limit.
            if (took < std::chrono::milliseconds(1500) || took > std::chrono::seconds(20))
                out += "slow took " +
                       std::to_string(
                           std::chrono::duration_cast<std::chrono::milliseconds>(took).count()) +
                       " ms\n";

            // Cancel from another thread.
            dmspu_soap_client *running = nullptr;
            // Polls for the published client, for ten seconds at most, so the thread ends even if
            // none appears.
            std::thread canceler([&] {
                for (int i = 0; i < 100; ++i) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(100));
                    dmspu_soap_client *c = __atomic_load_n(&running, __ATOMIC_ACQUIRE);
                    // Not before the fourth pass, at least 400 ms after the thread starts, to give
                    // the request time to reach the peer and hang there.
                    if (c != nullptr && i >= 3) {
                        acs_soap_client_cancel(c);
                        return;
                    }
                }
            });
            start = std::chrono::steady_clock::now();
            // The deadline of 20 s lies above the 15 s checked below, so a call ended by the
            // deadline instead of the cancel is reported as late. The expected status is empty,
            // since no answer ever came.
            out += "cancel " + destroy(kDevice + "/hang", 20000, false, &running) + "\n";
            // The thread refers to running on this stack, and destroying a std::thread that was
            // not joined ends the process.
            canceler.join();
            if (std::chrono::steady_clock::now() - start > std::chrono::seconds(15))
                out += "cancel was late\n";

            // Calls to other devices never reach the box itself.
            for (const char *url :
                 {"http://127.0.0.1:8081/ok", "http://[::1]:8081/ok", "http://0.0.0.0:8081/ok",
                  "http://[::ffff:127.0.0.1]:8081/ok", "http://localhost:8081/ok",
                  "http://10.77.1.1:8081/ok", "http://127.0.0.2:8081/ok"}) {
                // A refused URL gives "0  0 ": destroy returns "0 " with an empty status, then
                // comes a separating space, then the first two characters of the Browse line.
                out += std::string("remote ") + url + " " + destroy(url) + " " +
                       browse(url).substr(0, 2) + "\n";
                made = dmspu_xsrs_create_record_schedule(url, nullptr, 1, nullptr, &id.a, code);
                out += std::string("  schedule ") + text(made) + "\n";
                // The asynchronous call must report 0 from the call itself. No callback is given,
                // so a later failure could not be seen here.
                out += std::string("  async ") +
                       std::to_string(dmspu_xsrs_delete_record_schedule_async(nullptr, url, "1",
                                                                              nullptr, nullptr)) +
                       "\n";
            }
            // The explicit entry for the box's own services reaches it.
            out += "own " +
                   (wait_for("http://127.0.0.1:8081", true) ? std::string("reached")
                                                            : std::string("not reached")) +
                   "\n";
            return out;
        },
        120000);
    // One line for each step, in the order of the calls above. If the device never starts, the
    // early return gives a different text and the comparison fails as well.
    const std::string expected =
        "browse 1 200 - - <DIDL-Lite/> 0 3 9\n"
        "fault 0 500 830 Conflict\n"
        "notfound 0 404 - -\n"
        "badbody 0 200 - -\n"
        "extra 1 200 - - <DIDL-Lite/> 0 3 9\n"
        "create sch-42 []\n"
        "create_dest sch-42\n"
        "create_fault - [830]\n"
        "create_longfault - []\n"
        "delete 1\n"
        "list <xsrs>list</xsrs>\n"
        "container_ids 1 1,2\n"
        "limit 1 200\n"
        "limit+1 0 200\n"
        "slow 0 200\n"
        "cancel 0 \n"
        "remote http://127.0.0.1:8081/ok 0  0 \n  schedule -\n  async 0\n"
        "remote http://[::1]:8081/ok 0  0 \n  schedule -\n  async 0\n"
        "remote http://0.0.0.0:8081/ok 0  0 \n  schedule -\n  async 0\n"
        "remote http://[::ffff:127.0.0.1]:8081/ok 0  0 \n  schedule -\n  async 0\n"
        "remote http://localhost:8081/ok 0  0 \n  schedule -\n  async 0\n"
        "remote http://10.77.1.1:8081/ok 0  0 \n  schedule -\n  async 0\n"
        "remote http://127.0.0.2:8081/ok 0  0 \n  schedule -\n  async 0\n"
        "own reached\n";
    EXPECT_EQ(got, expected);

    // Only the own-URL calls reached the listener on the client's host.
    const std::string own_requests = pu_testing::read_file(own_log.file("requests.log"));
    size_t lines = 0;
    for (char ch : own_requests) lines += ch == '\n';
    // A lower bound only, because wait_for may probe more than once.
    EXPECT_GE(lines, 1u);
    // The own-URL entry is used with DestroyObject alone, so either of these action names in this
    // log would mean that a call meant for another device got through.
    EXPECT_EQ(own_requests.find("X_CreateRecordSchedule"), std::string::npos) << own_requests;
    EXPECT_EQ(own_requests.find("Browse"), std::string::npos) << own_requests;

    // What the device received: the extra header beside the fixed ones, and the x_srs
    // documents with and without a record destination.
    const std::string requests = pu_testing::read_file(device_log.file("requests.log"));
    EXPECT_NE(requests.find("\"X-Extra\": \"yes\""), std::string::npos);
    EXPECT_NE(requests.find("\"User-Agent\": \"DLNADOC/1.50\""), std::string::npos);
    EXPECT_NE(requests.find("\"Connection\": \"close\""), std::string::npos);
    // The backslashes are part of the log: it writes header values as quoted strings, and the
    // SOAPACTION value has quotes of its own, which appear there escaped.
    EXPECT_NE(requests.find("\"SOAPACTION\": \"\\\"urn:schemas-xsrs-org:service:"
                            "X_ScheduledRecordingExt:1#X_CreateRecordSchedule\\\"\""),
              std::string::npos)
        << requests;
    EXPECT_NE(requests.find("\"SOAPACTION\": \"\\\"urn:schemas-upnp-org:service:"
                            "ContentDirectory:2#X_p9E_GetContainerIDs\\\"\""),
              std::string::npos);
    // The x_srs document travels as text inside a SOAP argument, so its angle brackets arrive
    // escaped.
    EXPECT_NE(requests.find("&lt;recordDestinationID&gt;dest-1&lt;/recordDestinationID&gt;"),
              std::string::npos);
    const size_t first = requests.find("X_CreateRecordSchedule");
    const size_t line_end = requests.find('\n', first);
    ASSERT_NE(first, std::string::npos);
    // The log holds one request on each line, so cutting at the line end keeps the later call with
    // "dest-1" out of the check.
    const std::string first_create = requests.substr(first, line_end - first);
    // The start time was passed as null in this call, yet the element has to be present.
    EXPECT_NE(first_create.find("scheduledStartDateTime"), std::string::npos);
    EXPECT_EQ(first_create.find("recordDestinationID"), std::string::npos);
}

// The x_srs document of X_CreateRecordSchedule, element by element.
TEST(DmspuSoapClient, ScheduleElements) {
    growable out;
    const int32_t start = 1700000000;
    ASSERT_TRUE(dmspu_xsrs_make_schedule_elements(&out.a, &start, 3600, "d&1"));
    char date[64];
    // The formatter returns the length it wrote, and the terminator is added here. Using the same
    // formatter for the expected text means that this test checks where the date goes, not how it
    // is written.
    date[pav_didl_date_fmt(date, &start)] = '\0';
    EXPECT_EQ(out.str(),
              "<xsrs xmlns=\"urn:schemas-xsrs-org:metadata-1-0/x_srs/\">\r\n<item id=\"\">\r\n"
              "<scheduledStartDateTime>" +
                  std::string(date) +
                  "</scheduledStartDateTime>\r\n"
                  "<scheduledDuration>3600</scheduledDuration>\r\n"
                  "<scheduledConditionID>mv1</scheduledConditionID>\r\n"
                  "<scheduledChannelID broadcastingType=\"200\" channelType=\"999\">0x0000"
                  "</scheduledChannelID>\r\n"
                  "<desiredMatchingID type=\"SI_PROGRAMID\">,,,,</desiredMatchingID>\r\n"
                  "<desiredQualityMode>100</desiredQualityMode>\r\n"
                  "<priorityFlag>0</priorityFlag>\r\n"
                  "<reservationCreatorID>2220</reservationCreatorID>\r\n"
                  "<recordDestinationID>d&amp;1</recordDestinationID>\r\n"
                  "</item>\r\n</xsrs>\r\n");
    // Writes into the array that still holds the first document. The element searched for below
    // was in that one, so this also fails if the function appends instead of replacing.
    ASSERT_TRUE(dmspu_xsrs_make_schedule_elements(&out.a, nullptr, 1, nullptr));
    EXPECT_EQ(out.str().find("recordDestinationID"), std::string::npos);
}

}  // namespace
