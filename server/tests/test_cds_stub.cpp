// The production ContentDirectory stub over the stack's real SOAP on loopback, in the
// asynchronous mode the media server uses: refusals before the envelope is read, versions,
// streamed results for HTTP/1.1 and HTTP/1.0, the write actions as network clients and the box
// see them, and the thread limit holding back a fourth action without stalling the task
// thread.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "av/pav_cds_action.h"
#include "server/cds/pmsd_cds_stub.h"
#include "server/tests/cds_soap_device.h"
#include "upnp/tests/pupnp_http_test_client.h"

namespace {

using pu_cds_soap_test::kCdsType;

constexpr const char *kNetworkSource = "127.0.0.2";

// The arguments go in verbatim as child elements, so a caller that passes XML as a value has to
// run it through escape() first. The type becomes the namespace of the action element and must
// agree with the SOAPACTION header that post() builds.
std::string envelope(const char *type, const char *action, const std::string &arguments) {
    return std::string(
               "<?xml version=\"1.0\"?><s:Envelope "
               "xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
               "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\"><s:Body><u:") +
           action + " xmlns:u=\"" + type + "\">" + arguments + "</u:" + action +
           "></s:Body></s:Envelope>";
}

// A RequestedCount of 0 asks for all matches from index 0 on. The id is inserted unescaped, so it
// must not contain markup characters.
std::string browse_args(const std::string &id, const char *flag = "BrowseDirectChildren") {
    return "<ObjectID>" + id + "</ObjectID><BrowseFlag>" + flag +
           "</BrowseFlag><Filter>*</Filter><StartingIndex>0</StartingIndex>"
           "<RequestedCount>0</RequestedCount><SortCriteria></SortCriteria>";
}

// Works in one pass over the input, so the ampersands it writes are not escaped again: "<a>&"
// becomes "&lt;a&gt;&amp;". Text that is already escaped gains a second level, which a DIDL-Lite
// document carried inside a SOAP argument needs.
std::string escape(const std::string &text) {
    std::string out;
    for (char c : text) {
        if (c == '<') {
            out += "&lt;";
        } else if (c == '>') {
            out += "&gt;";
        } else if (c == '&') {
            out += "&amp;";
        } else if (c == '"') {
            out += "&quot;";
        } else {
            out += c;
        }
    }
    return out;
}

// Holds Browse requests inside the entity until released (the connection-parameter handler
// runs on the action thread before the database is read).
struct gate {
    // Guards both open and waiting; cv is notified when either changes in a way someone waits for.
    std::mutex m;
    std::condition_variable cv;
    bool open = false;
    int waiting = 0;
    // Static so that it can be registered as a plain callback; the gate itself travels in the user
    // pointer.
    static pu_bool handler(pcdsrdb *, pcdsrdb_connection *, const cds_request *, void *user) {
        auto *g = static_cast<gate *>(user);
        std::unique_lock<std::mutex> lock(g->m);
        ++g->waiting;
        g->cv.notify_all();
        // Waiting gives up the mutex, so further action threads can enter and be counted. The
        // ten-second limit lets a request go on even if a test ends without calling release().
        g->cv.wait_for(lock, std::chrono::seconds(10), [g] { return g->open; });
        --g->waiting;
        return true;
    }
    // Returns false if fewer than n handlers are inside after ten seconds. A test uses this to be
    // sure that action threads are really occupied before it sends more requests.
    bool wait_for_waiting(int n) {
        std::unique_lock<std::mutex> lock(m);
        return cv.wait_for(lock, std::chrono::seconds(10), [&] { return waiting >= n; });
    }
    void release() {
        std::lock_guard<std::mutex> lock(m);
        // Nothing sets open back to false, so a request that reaches the handler after the release
        // passes straight through. Queued actions therefore need no second release.
        open = true;
        cv.notify_all();
    }
};

class CdsStub : public ::testing::Test {
protected:
    // extra() is evaluated as a constructor argument, which means the asynchronous mode is set
    // before the device's constructor body runs.
    CdsStub() : dev(true, pmsd_cds_stub, extra()) {}
    static std::string extra() {
        // Set before the stub starts; the device's constructor starts the stack.
        pmsd_cds_stub_set_async_mode(true);
        return "";
    }
    // Builds two containers under the root: C is restricted and holds the single track t1, while
    // "open" is unrestricted and takes the objects the write tests create. The ampersand in the
    // title of t1 lets the Browse tests check the levels of escaping.
    void SetUp() override {
        ASSERT_TRUE(dev.ok());
        ASSERT_TRUE(dev.write(
            {"<container id=\"C\" parentID=\"0\" restricted=\"1\"><dc:title>C</dc:title>"
             "<upnp:class>object.container</upnp:class></container>",
             "<container id=\"open\" parentID=\"0\" restricted=\"0\"><dc:title>open</dc:title>"
             "<upnp:class>object.container</upnp:class></container>",
             "<item id=\"t1\" parentID=\"C\" restricted=\"1\"><dc:title>one &amp; two</dc:title>"
             "<upnp:class>object.item.audioItem.musicTrack</upnp:class></item>"}));
    }

    // The body goes through a file in dir, always under the same name, so threads that post at the
    // same time must each bring their own directory or they would overwrite one another's request.
    pupnp_test::http_answer post(const pu_testing::scratch_dir &dir, const char *type,
                                 const char *action, const std::string &body,
                                 const std::string &options = "") {
        const std::string file = dir.file("request.xml");
        pu_testing::write_file(file, body);
        // The --data-binary switch sends the file's bytes unchanged. The options are pasted in
        // unquoted, which lets a caller pass a switch together with its value.
        const std::string args =
            "-X POST -H 'Content-Type: text/xml; charset=\"utf-8\"' -H 'SOAPACTION: \"" +
            std::string(type) + "#" + action + "\"' --data-binary @'" + file + "' " + options +
            " '" + dev.url("/dev/cds/control") + "'";
        return pupnp_test::curl(dir, args);
    }
    // Uses the device's own directory, so calls to this overload must not overlap with one
    // another.
    pupnp_test::http_answer post(const char *action, const std::string &arguments,
                                 const std::string &options = "", const char *type = kCdsType) {
        return post(dev.dir(), type, action, envelope(type, action, arguments), options);
    }
    static std::string code(const pupnp_test::http_answer &a) {
        // The tag "<errorCode>" is 11 characters long, so the three digits start at at + 11. A
        // body without the tag gives an empty string, which makes a comparison with an expected
        // code fail on a successful answer.
        const size_t at = a.body.find("<errorCode>");
        return at == std::string::npos ? "" : a.body.substr(at + 11, 3);
    }

    gate g;  // outlives the device, whose stop waits for the action threads
    pu_cds_soap_test::device dev;
};

// The first three refusals are plain HTTP statuses caused by request headers. The later ones are
// SOAP faults, where the status is 500 and the UPnP code in the body tells the cases apart.
TEST_F(CdsStub, RefusalsAndFaultsBeforeTheEntity) {
    EXPECT_EQ(post("Browse", browse_args("C"), "-H 'Range: bytes=0-10'").status, 406);
    EXPECT_EQ(post("Browse", browse_args("C"), "-H 'If-Match: \"x\"'").status, 412);
    EXPECT_EQ(post("Browse", browse_args("C"), "-H 'If-Unmodified-Since: x'").status, 412);
    const pupnp_test::http_answer import =
        post("ImportResource", "<SourceURI>a</SourceURI><DestinationURI>b</DestinationURI>");
    EXPECT_EQ(import.status, 500);
    EXPECT_EQ(code(import), "401");
    // Only ObjectID is sent, so the other Browse arguments are absent and the answer is 402,
    // invalid arguments, rather than 701.
    const pupnp_test::http_answer bad = post("Browse", "<ObjectID>C</ObjectID>");
    EXPECT_EQ(bad.status, 500);
    EXPECT_EQ(code(bad), "402");
    // Vendor actions that change the box are the box's alone.
    EXPECT_EQ(code(post("X_ShareFolder", "<Path>/mnt/media</Path>",
                        std::string("--interface ") + kNetworkSource)),
              "401");
    // A handler failure carries its own code.
    const pupnp_test::http_answer missing = post("Browse", browse_args("nothing"));
    EXPECT_EQ(code(missing), "701") << missing.body;
    // QueryStateVariable: the entity has no getter.
    const pupnp_test::http_answer query =
        post("QueryStateVariable", "<u:varName>SystemUpdateID</u:varName>", "",
             "urn:schemas-upnp-org:control-1-0");
    EXPECT_EQ(code(query), "401") << query.body;
}

TEST_F(CdsStub, BrowseStreamsChunksAndPlainBodiesForHttp10) {
    for (const char *option : {"", "--http1.0"}) {
        // An empty option leaves curl at its default version, where the streamed body is chunked.
        // HTTP/1.0 has no chunked coding, so there the Transfer-Encoding header is expected to be
        // empty.
        const pupnp_test::http_answer a = post("Browse", browse_args("C"), option);
        ASSERT_EQ(a.status, 200) << option << a.body;
        EXPECT_EQ(a.header("Transfer-Encoding"), std::string(*option ? "" : "chunked")) << option;
        pu_param args;
        pu_str_array_init(&args);
        const char *result = nullptr;
        uint32_t returned = 0, total = 0, update = 0;
        ASSERT_TRUE(pav_cds_parse_browse_response(a.body.data(), a.body.size(), &args, &result,
                                                  &returned, &total, &update))
            << a.body;
        EXPECT_EQ(returned, 1u);
        EXPECT_EQ(total, 1u);
        // Parsing the response removes the SOAP level of escaping but leaves the one that belongs
        // to the DIDL-Lite document, so the title still reads "one &amp; two" here.
        EXPECT_NE(std::string(result).find("one &amp; two"), std::string::npos) << result;
        pu_str_array_free(&args);
    }
}

TEST_F(CdsStub, WriteActionsAsClientsAndTheBoxSeeThem) {
    // The id is empty because the server assigns it. The res URL names the device's own port, and
    // pemra:file carries a local path; the checks on the result below cover what becomes of both.
    const std::string item =
        "<DIDL-Lite xmlns=\"urn:schemas-upnp-org:metadata-1-0/DIDL-Lite/\" "
        "xmlns:dc=\"http://purl.org/dc/elements/1.1/\" "
        "xmlns:upnp=\"urn:schemas-upnp-org:metadata-1-0/upnp/\" "
        "xmlns:pemra=\"urn:schemas-harlok-com:metadata-1-0/pemra/DIDL-Lite/\">"
        "<item id=\"\" parentID=\"open\" restricted=\"0\"><dc:title>up</dc:title>"
        "<upnp:class>object.item.audioItem.musicTrack</upnp:class>"
        "<res protocolInfo=\"http-get:*:audio/mpeg:*\" pemra:file=\"/etc/passwd\">http://"
        "127.0.0.1:" +
        std::to_string(dev.port()) + "/x.mp3</res></item></DIDL-Lite>";
    const std::string args =
        "<ContainerID>open</ContainerID><Elements>" + escape(item) + "</Elements>";
    // A client on the network, and the box without the admin header.
    EXPECT_EQ(code(post("CreateObject", args, std::string("--interface ") + kNetworkSource)),
              "720");
    // Container C is restricted, so the code is 713 instead of 720. The elements are only "x",
    // which shows that the container decides the answer and not the content.
    EXPECT_EQ(code(post("CreateObject", "<ContainerID>C</ContainerID><Elements>x</Elements>",
                        std::string("--interface ") + kNetworkSource)),
              "713");
    EXPECT_EQ(code(post("CreateObject", args)), "720");
    // Differs from the call before it only in the admin header, so the header alone turns the
    // refusal into a success.
    const pupnp_test::http_answer created = post("CreateObject", args, "-H 'x-access-mode: admin'");
    ASSERT_EQ(created.status, 200) << created.body;
    pu_param out;
    pu_str_array_init(&out);
    const char *id = nullptr, *result = nullptr;
    ASSERT_TRUE(pav_cds_parse_create_object_response(created.body.data(), created.body.size(), &out,
                                                     &id, &result));
    EXPECT_NE(std::string(result).find("http://[[IP]]:[[PORT]]/x.mp3"), std::string::npos)
        << result;
    EXPECT_EQ(std::string(result).find("/etc/passwd"), std::string::npos) << result;
    // Copied before out is freed, so that the later requests do not depend on the parser's
    // storage.
    const std::string new_id = id;
    pu_str_array_free(&out);
    // Update from the network: the object and its container are unrestricted.
    const pupnp_test::http_answer updated =
        post("UpdateObject",
             "<ObjectID>" + new_id + "</ObjectID><CurrentTagValue>" +
                 escape("<dc:title>up</dc:title>") + "</CurrentTagValue><NewTagValue>" +
                 escape("<dc:title>down</dc:title>") + "</NewTagValue>",
             std::string("--interface ") + kNetworkSource);
    EXPECT_EQ(updated.status, 200) << updated.body;
    // BrowseMetadata returns the object itself instead of its children, which shows that the new
    // title was stored and not merely accepted.
    const pupnp_test::http_answer shown =
        post("Browse", browse_args(new_id, "BrowseMetadata"), "-H 'x-access-mode: admin'");
    EXPECT_NE(shown.body.find("down"), std::string::npos) << shown.body;
    // The refused attempt comes first: the 200 for the box afterwards then also proves that the
    // object was still there.
    EXPECT_EQ(code(post("DestroyObject", "<ObjectID>" + new_id + "</ObjectID>",
                        std::string("--interface ") + kNetworkSource)),
              "720");
    EXPECT_EQ(
        post("DestroyObject", "<ObjectID>" + new_id + "</ObjectID>", "-H 'x-access-mode: admin'")
            .status,
        200);
    EXPECT_EQ(code(post("CreateReference", "<ContainerID>open</ContainerID><ObjectID>t1</ObjectID>",
                        std::string("--interface ") + kNetworkSource)),
              "401");
}

TEST_F(CdsStub, FourthActionWaitsWithoutStallingTheTaskThread) {
    // Registered before the first client starts, so that no Browse can slip past the gate.
    ASSERT_TRUE(pmsd_cds_entity_set_set_connection_parameter_handler(nullptr, gate::handler, &g));
    std::vector<std::unique_ptr<pu_testing::scratch_dir>> dirs;
    // Sized up front and written one slot per thread, so the vector never reallocates under the
    // clients and the slots need no lock.
    std::vector<pupnp_test::http_answer> answers(4);
    std::vector<std::thread> clients;
    std::atomic<int> done{0};
    for (int i = 0; i < 4; ++i) dirs.push_back(std::make_unique<pu_testing::scratch_dir>());
    for (int i = 0; i < 3; ++i) {
        clients.emplace_back([&, i] {
            answers[i] =
                post(*dirs[i], kCdsType, "Browse", envelope(kCdsType, "Browse", browse_args("C")));
            ++done;
        });
    }
    // The fourth client starts only once three actions are held, which settles which request has
    // to wait.
    ASSERT_TRUE(g.wait_for_waiting(3));
    clients.emplace_back([&] {
        answers[3] =
            post(*dirs[3], kCdsType, "Browse", envelope(kCdsType, "Browse", browse_args("C")));
        ++done;
    });
    // The task thread still serves requests while all action threads are busy.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    // QueryStateVariable is answered on the task thread itself.
    const pupnp_test::http_answer query =
        post("QueryStateVariable", "<u:varName>SystemUpdateID</u:varName>", "",
             "urn:schemas-upnp-org:control-1-0");
    EXPECT_EQ(code(query), "401") << query.body;
    // No Browse had ended when the query was answered, so its reply did not depend on an action
    // thread becoming free.
    EXPECT_EQ(done.load(), 0);
    {
        std::lock_guard<std::mutex> lock(g.m);
        EXPECT_EQ(g.waiting, 3);  // the fourth has not reached the entity
    }
    // Wakes the three held actions. The fourth then gets a thread and finds the gate already open.
    g.release();
    for (auto &c : clients) c.join();
    for (const auto &a : answers) EXPECT_EQ(a.status, 200) << a.body;
    // The handler stays registered until the entity is freed: the device's stop waits for the
    // action threads, which orders their last reads of the list before its release.
}

// More clients than the threads and the queue hold: each is answered, 200 once the held actions
// end or 503 with Retry-After at once, and none sees its connection reset.
TEST_F(CdsStub, ClientsBeyondTheQueueHear503) {
    ASSERT_TRUE(pmsd_cds_entity_set_set_connection_parameter_handler(nullptr, gate::handler, &g));
    constexpr int kHeld = 3, kRefused = 8;
    // The three held actions occupy the threads, PMSD_CDS_STUB_MAX_QUEUED more fill the queue, and
    // the last eight find no room.
    constexpr int kClients = kHeld + static_cast<int>(PMSD_CDS_STUB_MAX_QUEUED) + kRefused;
    std::vector<std::unique_ptr<pu_testing::scratch_dir>> dirs;
    std::vector<pupnp_test::http_answer> answers(kClients);
    std::vector<std::thread> clients;
    std::mutex m;
    std::condition_variable cv;
    int done = 0;
    for (int i = 0; i < kClients; ++i) dirs.push_back(std::make_unique<pu_testing::scratch_dir>());
    // The request runs outside the lock so that the clients overlap; only storing the answer and
    // counting it are serialised.
    auto browse = [&](int i) {
        pupnp_test::http_answer a =
            post(*dirs[i], kCdsType, "Browse", envelope(kCdsType, "Browse", browse_args("C")));
        std::lock_guard<std::mutex> lock(m);
        answers[i] = a;
        ++done;
        cv.notify_all();
    };
    for (int i = 0; i < kHeld; ++i) clients.emplace_back(browse, i);
    // All threads must be busy before the rest are sent. Otherwise some of those clients could
    // take a thread instead of a queue place, and the number of refusals would no longer be fixed.
    ASSERT_TRUE(g.wait_for_waiting(kHeld));
    for (int i = kHeld; i < kClients; ++i) clients.emplace_back(browse, i);
    {
        std::unique_lock<std::mutex> lock(m);
        // While the gate is shut, held and queued requests cannot finish, so the first eight to
        // finish are the refused ones.
        EXPECT_TRUE(cv.wait_for(lock, std::chrono::seconds(20), [&] { return done >= kRefused; }));
    }
    g.release();
    for (auto &c : clients) c.join();
    std::map<int, int> statuses;
    for (const auto &a : answers) {
        ++statuses[a.status];
        if (a.status == 503) {
            EXPECT_EQ(a.header("Retry-After"), "1") << a.headers;
        }
    }
    // Comparing the whole map checks the counts and also fails on a status other than 200 or 503.
    const std::map<int, int> expected = {{200, kClients - kRefused}, {503, kRefused}};
    EXPECT_EQ(statuses, expected);
}

// A flood of writes from one client while the database's write lock is held: the stub keeps
// PMSD_CDS_STUB_MAX_WRITES_PER_PEER of them running or queued and refuses the rest with 503 and
// Retry-After, and a Browse from another client is answered while every write still waits.
TEST_F(CdsStub, WriteFloodIsBoundedPerPeerAndLeavesBrowseAThread) {
    const std::string item =
        "<DIDL-Lite xmlns=\"urn:schemas-upnp-org:metadata-1-0/DIDL-Lite/\" "
        "xmlns:dc=\"http://purl.org/dc/elements/1.1/\" "
        "xmlns:upnp=\"urn:schemas-upnp-org:metadata-1-0/upnp/\">"
        "<item id=\"\" parentID=\"open\" restricted=\"0\"><dc:title>up</dc:title>"
        "<upnp:class>object.item.audioItem.musicTrack</upnp:class>"
        "<res protocolInfo=\"http-get:*:audio/mpeg:*\">http://127.0.0.1:" +
        std::to_string(dev.port()) + "/x.mp3</res></item></DIDL-Lite>";
    const std::string body =
        envelope(kCdsType, "CreateObject",
                 "<ContainerID>open</ContainerID><Elements>" + escape(item) + "</Elements>");
    // A second connection with an open write transaction stands in for a long write: the
    // CreateObject calls cannot get the write lock until it is rolled back.
    pcdsrdb_connection *holder = pcdsrdb_create_connection(dev.db());
    ASSERT_NE(holder, nullptr);
    ASSERT_TRUE(pcdsrdb_begin_with_flags(dev.db(), holder, PCDSRDB_WRITE));

    // Four more than one peer may have running or queued, so exactly four refusals are expected.
    // The writers all use curl's default source address and so count as the same peer.
    constexpr int kWrites = PMSD_CDS_STUB_MAX_WRITES_PER_PEER + 4;
    std::vector<std::unique_ptr<pu_testing::scratch_dir>> dirs;
    std::vector<pupnp_test::http_answer> answers(kWrites);
    std::vector<std::thread> clients;
    std::mutex m;
    std::condition_variable cv;
    int done = 0;
    for (int i = 0; i < kWrites; ++i) dirs.push_back(std::make_unique<pu_testing::scratch_dir>());
    for (int i = 0; i < kWrites; ++i) {
        clients.emplace_back([&, i] {
            pupnp_test::http_answer a =
                post(*dirs[i], kCdsType, "CreateObject", body, "-H 'x-access-mode: admin'");
            std::lock_guard<std::mutex> lock(m);
            answers[i] = a;
            ++done;
            cv.notify_all();
        });
    }
    {
        // The refusals come at once; the writes within the bound wait for the lock.
        std::unique_lock<std::mutex> lock(m);
        EXPECT_TRUE(cv.wait_for(lock, std::chrono::seconds(20), [&] { return done >= 4; }));
    }
    // Sent from the other loopback address, so it does not count against the writers' limit. It
    // only reads, so the open write transaction does not block it.
    const pupnp_test::http_answer browsed =
        post("Browse", browse_args("C"), std::string("--interface ") + kNetworkSource);
    EXPECT_EQ(browsed.status, 200) << browsed.body;
    // This is the raw body with both levels of escaping: "one & two" is "one &amp; two" in the
    // DIDL-Lite document and "one &amp;amp; two" inside the SOAP envelope.
    EXPECT_NE(browsed.body.find("one &amp;amp; two"), std::string::npos) << browsed.body;
    {
        std::lock_guard<std::mutex> lock(m);
        // Checked after the Browse has returned, so the count of four proves that the Browse was
        // answered while the accepted writes were still waiting.
        EXPECT_EQ(done, 4) << "writes ran while the write lock was held";
    }
    // Has to come before the joins, since the accepted writes finish only once the lock is given
    // up.
    pcdsrdb_rollback(dev.db(), holder);
    pcdsrdb_free_connection(dev.db(), holder);
    for (auto &c : clients) c.join();
    std::map<int, int> statuses;
    for (const auto &a : answers) {
        ++statuses[a.status];
        if (a.status == 503) {
            EXPECT_EQ(a.header("Retry-After"), "1") << a.headers;
        }
    }
    const std::map<int, int> expected = {{200, PMSD_CDS_STUB_MAX_WRITES_PER_PEER}, {503, 4}};
    EXPECT_EQ(statuses, expected);
}

}  // namespace
