// The uploader against a scripted destination (upload_peer.py) in another namespace: the
// ContainerID, CreateObject and its "720" retries, the POST head and body with the companion
// first, 507 instead of 100, import URIs naming another host, a cancel mid-POST and SOAP errors;
// and the BytesPerSec rule of protected uploads.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "testing/pu_netns.h"
#include "testing/pu_test_log.h"
#include "testing/pu_test_support.h"
#include "transfer/upload/msd_uploader.h"
#include "upnp/tests/pupnp_cp_test_support.h"

namespace {

using pupnp_cp_test::json_lines;
using pupnp_cp_test::wait_until;

// Used both in the peer's configuration and in control(), so the two cannot drift apart.
constexpr int kPort = 8094;
// Four fields split by colons. The POST test expects the third, video/mpeg, back as the
// Content-Type and the fourth as contentFeatures.dlna.org.
const char *const kProtocolInfo = "http-get:*:video/mpeg:DLNA.ORG_PN=MPEG_TS_JP_T;DLNA.ORG_CI=0";

// Wraps an item in a root that declares the prefixes the items use. Without the declarations
// dc:title and upnp:class would name no namespace.
std::string didl(const std::string &item) {
    return "<DIDL-Lite xmlns=\"urn:schemas-upnp-org:metadata-1-0/DIDL-Lite/\" "
           "xmlns:dc=\"http://purl.org/dc/elements/1.1/\" "
           "xmlns:upnp=\"urn:schemas-upnp-org:metadata-1-0/upnp/\" "
           "xmlns:dlna=\"urn:schemas-dlna-org:metadata-1-0/\">" +
           item + "</DIDL-Lite>";
}

// Elements as an upload gets them: empty ids and one res without a URL. res_attributes is put
// straight behind the closing quote of protocolInfo, so a caller's text has to begin with a space.
std::string elements(const std::string &res_attributes = "") {
    return didl(
        "<item id=\"\" parentID=\"\" restricted=\"0\"><dc:title>Drama</dc:title>"
        "<upnp:class>object.item.videoItem</upnp:class><res protocolInfo=\"" +
        std::string(kProtocolInfo) + "\"" + res_attributes + "></res></item>");
}

// Size in bytes divided by duration in seconds: 8100000000 over one hour is 8100000000 / 3600 =
// 2250000. The maximum stands in when a value is missing or unreadable, when the duration is zero,
// and when the quotient is out of range. The lower edge lies between 191 and 192, and the largest
// 64-bit size checks that a quotient too big for 32 bits is not cut down to a small rate.
TEST(MsdUploaderBytesPerSec, SizeOverDuration) {
    pu_testing::log_capture log;
    const struct {
        const char *size, *duration;
        uint32_t expected;
    } cases[] = {
        {"8100000000", "1:00:00.000", 2250000},
        {"36000000000", "1:00:00.000", MSD_UPLOADER_BYTES_PER_SEC_MAX},
        {"8100000000", "0:00:00.000", MSD_UPLOADER_BYTES_PER_SEC_MAX},
        {"8100000000", nullptr, MSD_UPLOADER_BYTES_PER_SEC_MAX},
        {nullptr, "1:00:00", MSD_UPLOADER_BYTES_PER_SEC_MAX},
        {"12x", "1:00:00", MSD_UPLOADER_BYTES_PER_SEC_MAX},
        {"191", "0:00:01", MSD_UPLOADER_BYTES_PER_SEC_MAX},
        {"192", "0:00:01", 192},
        {"18446744073709551615", "0:00:01", MSD_UPLOADER_BYTES_PER_SEC_MAX},
    };
    for (const auto &c : cases)
        EXPECT_EQ(msd_uploader_bytes_per_sec(c.size, c.duration), c.expected)
            << (c.size ? c.size : "(none)") << " " << (c.duration ? c.duration : "(none)");
    // The figure in brackets is the quotient before it is limited: 36000000000 / 3600 = 10000000.
    EXPECT_TRUE(log.contains("BytesPerSec is too large[10000000]")) << log.all();
    // A zero duration parses as a time but cannot be divided by, so it is reported like an invalid
    // one.
    EXPECT_TRUE(log.contains("res@duration value is invalid: 0:00:00.000")) << log.all();
    EXPECT_TRUE(log.contains("BytesPerSec: 2250000")) << log.all();
}

class MsdUploaderTest : public ::testing::Test {
protected:
    // Brings up the namespaces, then the stack, then the uploader that is given the stack, and
    // last the files to send. Each flag is set as soon as its object needs freeing, so TearDown
    // can undo a setup that stopped half way. The peer is not started here because each test
    // scripts it differently.
    void SetUp() override {
        PU_REQUIRE_NETNS();
        if (!pu_testing::netns_test_runs_here()) return;
        net_ = std::make_unique<pu_testing::netns_pair>();
        ASSERT_TRUE(net_->ok()) << net_->error();
        ASSERT_TRUE(net_->a.in_thread([&] {
            ASSERT_TRUE(pupnp_init(&stack_, 0, 0));
            // Set before pupnp_start, so a stack that was initialised but failed to start is still
            // freed.
            stack_ready_ = true;
            ASSERT_TRUE(pupnp_start(&stack_));
        }));
        // An ASSERT inside the lambda leaves only the lambda, so the outcome is checked again out
        // here before the stack is used.
        ASSERT_TRUE(stack_ready_);
        ASSERT_TRUE(msd_uploader_init(&u_, &stack_, nullptr));
        uploader_ready_ = true;
        content_ = dir_.file("content.ts");
        std::string bytes;
        // A pattern of 23 letters shows lost or repeated blocks when the received file is
        // compared: 4096 is 23 * 178 + 2, so dropping one such block shifts all that follows by
        // two letters.
        for (int i = 0; i < 300000; ++i) bytes += static_cast<char>('a' + i % 23);
        pu_testing::write_file(content_, bytes);
        // start() builds the companion's path the same way, by adding ".ifo" to the content's
        // path.
        pu_testing::write_file(content_ + ".ifo", "IFO-DATA");
        ASSERT_EQ(mkdir(dir_.file("store").c_str(), 0755), 0);
    }
    // Runs even after a failed SetUp, hence the flags. The uploader goes before the stack it was
    // initialised with, and the stack is stopped before it is freed.
    void TearDown() override {
        if (uploader_ready_) msd_uploader_free(&u_);
        if (stack_ready_) {
            pupnp_stop(&stack_);
            pupnp_free(&stack_);
        }
        peer_.reset();
    }

    // members is a piece of JSON placed inside the configuration object, such as "ifo": true. The
    // comma before it is written only when there is something to add, as JSON allows no trailing
    // comma. The ASSERT at the end leaves only this method, so tests call it through
    // ASSERT_NO_FATAL_FAILURE.
    void start_peer(const std::string &members) {
        const std::string config = "{\"address\": \"" + net_->link.ip4_b +
                                   "\", \"port\": " + std::to_string(kPort) + ", \"store\": \"" +
                                   dir_.file("store") + "\"" + (members.empty() ? "" : ", ") +
                                   members + "}";
        pu_testing::write_file(dir_.file("peer.json"), config);
        // With -u Python does not buffer its output, so "ready" and the request lines can be read
        // while the peer still runs.
        peer_ = std::make_unique<pu_testing::netns_process>(
            net_->b, "/usr/bin/python3 -u " + std::string(PU_TEST_SOURCE_DIR) + "/upload_peer.py " +
                         dir_.file("peer.json"));
        // Without this wait the first request could reach the peer before it listens.
        ASSERT_TRUE(
            wait_until([&] { return peer_->output().find("ready") != std::string::npos; }, 10))
            << peer_->output();
    }
    std::string control() const {
        return "http://" + net_->link.ip4_b + ":" + std::to_string(kPort) + "/cds/control";
    }
    // Sets destination and source and starts in namespace a; false when start refused.
    bool start(const char *dest_id, bool tts, bool companion, const std::string &e = elements()) {
        // Written by the lambda and read after in_thread has returned.
        bool started = false;
        EXPECT_TRUE(net_->a.in_thread([&] {
            // A named string, because the pointer passed on below must outlive the expression that
            // builds the URL.
            const std::string c = control();
            EXPECT_TRUE(msd_uploader_set_destination(&u_, "uuid:dest", c.c_str(), dest_id, tts));
            // The DIDL text and the companion's path are temporaries that live until this call
            // returns, so their pointers are good for the call alone.
            EXPECT_TRUE(msd_uploader_set_source(
                &u_, didl("<item id=\"L1\" parentID=\"0\" restricted=\"1\"/>").c_str(), e.c_str(),
                content_.c_str(), companion ? (content_ + ".ifo").c_str() : nullptr));
            started = msd_uploader_start(&u_, on_status, on_progress, this);
        }));
        return started;
    }
    // A plain function pointer cannot carry the fixture, so it comes back through user. Statuses
    // are appended in the order they arrive, which is what codes() compares.
    static void on_status(const msd_upload_status *s, void *user) {
        auto *t = static_cast<MsdUploaderTest *>(user);
        std::lock_guard<std::mutex> g(t->lock_);
        t->statuses_.push_back(*s);
    }
    // Overwrites rather than adds: sent_ is the latest figure reported, not a sum over the posts.
    static void on_progress(uint64_t done, uint64_t, void *user) {
        auto *t = static_cast<MsdUploaderTest *>(user);
        std::lock_guard<std::mutex> g(t->lock_);
        t->sent_ = done;
    }
    // Builds a list of its own under the lock, so the caller can compare it without holding lock_.
    std::vector<uint32_t> codes() {
        std::lock_guard<std::mutex> g(lock_);
        std::vector<uint32_t> out;
        for (const auto &s : statuses_) out.push_back(s.status);
        return out;
    }
    // Before any status has arrived this gives a zeroed struct, so final is false and the texts
    // are empty.
    msd_upload_status last() {
        std::lock_guard<std::mutex> g(lock_);
        return statuses_.empty() ? msd_upload_status{} : statuses_.back();
    }
    // Picks the peer's output lines for one action, in the order the peer printed them, so index 0
    // is the earliest request. Documents are moved because rapidjson does not let them be copied.
    // Lines without an action, such as "ready", are passed over.
    std::vector<rapidjson::Document> requests(const std::string &action) const {
        std::vector<rapidjson::Document> out;
        for (auto &l : json_lines(peer_->output()))
            if (l.HasMember("action") && action == l["action"].GetString())
                out.push_back(std::move(l));
        return out;
    }
    // Names are given in lower case, the form the tests look up in the peer's lines. An absent
    // header reads as "(none)", which lets a test tell it from one sent empty.
    static std::string header(const rapidjson::Document &line, const char *name) {
        const auto &h = line["headers"];
        return h.HasMember(name) ? h[name].GetString() : "(none)";
    }

    pu_testing::log_capture log_;
    pu_testing::scratch_dir dir_;
    // Declared before peer_, so the process is destroyed before the namespaces it runs in.
    std::unique_ptr<pu_testing::netns_pair> net_;
    std::unique_ptr<pu_testing::netns_process> peer_;
    pupnp stack_{};
    bool stack_ready_ = false;
    msd_uploader u_{};
    bool uploader_ready_ = false;
    std::string content_;
    // Guards statuses_ and sent_, which the callbacks write while a test may be polling them.
    std::mutex lock_;
    std::vector<msd_upload_status> statuses_;
    uint64_t sent_ = 0;
};

TEST_F(MsdUploaderTest, PostsTheCompanionThenTheContent) {
    PU_REQUIRE_NETNS();
    PU_NETNS_OWN_PROCESS();
    ASSERT_NO_FATAL_FAILURE(start_peer("\"ifo\": true"));
    ASSERT_TRUE(start(nullptr, false, true));
    msd_uploader_wait(&u_);
    // The order matters: the object is created first, then the companion is posted, and the
    // content's end closes the upload.
    EXPECT_EQ(codes(), (std::vector<uint32_t>{MSD_UPLOAD_CREATED, MSD_UPLOAD_COMPANION_POSTED,
                                              MSD_UPLOAD_DONE}));
    EXPECT_TRUE(last().final);
    EXPECT_STREQ(last().http_status, "201");
    const auto creates = requests("CreateObject");
    ASSERT_EQ(creates.size(), 1u) << peer_->output();
    const std::string body = creates[0]["body"].GetString();
    // With no destination id the upload goes to DLNA.ORG_AnyContainer. The same id has to replace
    // the empty parentID of the item, which travels escaped inside the SOAP body, hence the &quot;
    // below.
    EXPECT_NE(body.find("<ContainerID>DLNA.ORG_AnyContainer</ContainerID>"), std::string::npos)
        << body;
    EXPECT_NE(body.find("parentID=&quot;DLNA.ORG_AnyContainer&quot;"), std::string::npos) << body;
    EXPECT_NE(body.find("dlna:ifoFileURI=&quot;&quot;"), std::string::npos) << body;
    // The item is embedded in another XML document, so it must not bring an XML declaration along.
    EXPECT_EQ(body.find("&lt;?xml"), std::string::npos) << body;
    EXPECT_EQ(header(creates[0], "user-agent"), MSD_UPLOADER_USER_AGENT);

    const auto posts = requests("import");
    ASSERT_EQ(posts.size(), 2u) << peer_->output();
    EXPECT_STREQ(posts[0]["path"].GetString(), "/import/ifo");
    // The companion goes as plain bytes and without contentFeatures, since the protocolInfo
    // describes the content and not the .ifo.
    EXPECT_EQ(header(posts[0], "content-type"), "application/octet-stream");
    EXPECT_EQ(header(posts[0], "contentfeatures.dlna.org"), "(none)");
    EXPECT_STREQ(posts[1]["path"].GetString(), "/import/content");
    const struct {
        const char *name, *value;
    } expected[] = {
        {"expect", "100-continue"},
        {"transfermode.dlna.org", "Background"},
        {"content-length", "300000"},
        {"connection", "close"},
        {"content-type", "video/mpeg"},
        {"contentfeatures.dlna.org", "DLNA.ORG_PN=MPEG_TS_JP_T;DLNA.ORG_CI=0"},
        {"user-agent", MSD_UPLOADER_USER_AGENT},
    };
    // The length is that of the file written in SetUp; type and features are the two halves taken
    // from kProtocolInfo.
    for (const auto &e : expected) EXPECT_EQ(header(posts[1], e.name), e.value) << e.name;
    EXPECT_EQ(pu_testing::read_file(dir_.file("store/content")), pu_testing::read_file(content_));
    EXPECT_EQ(pu_testing::read_file(dir_.file("store/ifo")), "IFO-DATA");
    // The last progress figure covers the content alone. Counting the 8 bytes of the companion in
    // as well would give 300008.
    EXPECT_EQ(sent_, 300000u);
}

TEST_F(MsdUploaderTest, ARecordDestinationNamesTheContainer) {
    PU_REQUIRE_NETNS();
    PU_NETNS_OWN_PROCESS();
    ASSERT_NO_FATAL_FAILURE(start_peer("\"container\": \"rec-7\""));
    ASSERT_TRUE(start("d1", false, false));
    msd_uploader_wait(&u_);
    EXPECT_EQ(last().status, static_cast<uint32_t>(MSD_UPLOAD_DONE));
    // The container id has to be fetched before CreateObject, whose body carries the answer in
    // both places checked below.
    ASSERT_EQ(requests("X_HDLnkGetRecordContainerID").size(), 1u) << peer_->output();
    const auto creates = requests("CreateObject");
    ASSERT_EQ(creates.size(), 1u);
    const std::string body = creates[0]["body"].GetString();
    EXPECT_NE(body.find("<ContainerID>rec-7</ContainerID>"), std::string::npos) << body;
    EXPECT_NE(body.find("parentID=&quot;rec-7&quot;"), std::string::npos) << body;
}

TEST_F(MsdUploaderTest, ABusyTtsDestinationIsAskedAgainEveryThreeSeconds) {
    PU_REQUIRE_NETNS();
    PU_NETNS_OWN_PROCESS();
    ASSERT_NO_FATAL_FAILURE(start_peer("\"faults\": \"720\", \"fault_count\": 3"));
    ASSERT_TRUE(start(nullptr, true, false));
    msd_uploader_wait(&u_);
    EXPECT_EQ(last().status, static_cast<uint32_t>(MSD_UPLOAD_DONE));
    const auto creates = requests("CreateObject");
    // Three refusals and then the request that succeeds.
    ASSERT_EQ(creates.size(), 4u) << peer_->output();
    for (size_t i = 1; i < creates.size(); ++i) {
        // Milliseconds between neighbouring requests, by the peer's clock.
        const double gap = creates[i]["t"].GetDouble() - creates[i - 1]["t"].GetDouble();
        // The stack's timers count whole seconds.
        EXPECT_GE(gap, 2000) << i;
        EXPECT_LE(gap, 4500) << i;
        // A retry repeats the first request's body unchanged.
        EXPECT_EQ(std::string(creates[i]["body"].GetString()), creates[0]["body"].GetString());
    }
    EXPECT_TRUE(log_.contains("CreateObject failed. Retry after.")) << log_.all();
}

TEST_F(MsdUploaderTest, SoapFaultsEndTheUploadWithTheirCode) {
    PU_REQUIRE_NETNS();
    PU_NETNS_OWN_PROCESS();
    // "720" from a destination that is not TTS is not retried, nor is any other code.
    ASSERT_NO_FATAL_FAILURE(start_peer("\"faults\": \"720\", \"fault_count\": 1"));
    ASSERT_TRUE(start(nullptr, false, false));
    msd_uploader_wait(&u_);
    // A refused CreateObject gives a single status: no MSD_UPLOAD_CREATED comes before it.
    EXPECT_EQ(codes(), std::vector<uint32_t>{MSD_UPLOAD_CREATE_FAILED});
    EXPECT_STREQ(last().soap_error_code, "720");
    // SOAP faults travel with HTTP status 500, so both codes are kept.
    EXPECT_STREQ(last().http_status, "500");
    EXPECT_EQ(requests("CreateObject").size(), 1u);
    EXPECT_TRUE(log_.contains("SOAP error code:720")) << log_.all();
    EXPECT_TRUE(requests("import").empty());
}

TEST_F(MsdUploaderTest, AlwaysBusyEndsAfterSixtyRetries) {
    PU_REQUIRE_NETNS();
    PU_NETNS_OWN_PROCESS();
    // A count of -1 makes the peer refuse for as long as it is asked. The retries wait in real
    // time, so this test runs for minutes.
    ASSERT_NO_FATAL_FAILURE(start_peer("\"faults\": \"720\", \"fault_count\": -1"));
    ASSERT_TRUE(start(nullptr, true, false));
    msd_uploader_wait(&u_);
    EXPECT_EQ(codes(), std::vector<uint32_t>{MSD_UPLOAD_CREATE_FAILED});
    EXPECT_STREQ(last().soap_error_code, "720");
    // The first request is not a retry, hence the 1 added to the limit.
    EXPECT_EQ(requests("CreateObject").size(), 1u + MSD_UPLOADER_RETRY_MAX);
}

TEST_F(MsdUploaderTest, ACancelWhileWaitingToRetryEndsAtOnce) {
    PU_REQUIRE_NETNS();
    PU_NETNS_OWN_PROCESS();
    ASSERT_NO_FATAL_FAILURE(start_peer("\"faults\": \"720\", \"fault_count\": -1"));
    ASSERT_TRUE(start(nullptr, true, false));
    // This text shows that the first refusal has been handled and the uploader is now waiting,
    // which is the state to cancel in.
    ASSERT_TRUE(wait_until([&] { return log_.contains("Retry after."); }, 10)) << log_.all();
    const auto t0 = std::chrono::steady_clock::now();
    msd_uploader_cancel(&u_);
    msd_uploader_wait(&u_);
    // Two seconds is shorter than the wait between retries, so this holds only if the cancel cuts
    // the wait short.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(2));
    EXPECT_EQ(codes(), std::vector<uint32_t>{MSD_UPLOAD_CANCELLED});
    // The retry that was due never goes out.
    usleep(3500000);
    // The sleep of 3.5 seconds is longer than the three-second interval, so a timer left running
    // would have shown up as a second request.
    EXPECT_EQ(requests("CreateObject").size(), 1u);
}

TEST_F(MsdUploaderTest, NoSpaceInsteadOfContinue) {
    PU_REQUIRE_NETNS();
    PU_NETNS_OWN_PROCESS();
    ASSERT_NO_FATAL_FAILURE(start_peer("\"post\": \"507\""));
    ASSERT_TRUE(start(nullptr, false, false));
    msd_uploader_wait(&u_);
    // The object was already created when the receiver refused its content, so both statuses
    // arrive and the second one is final.
    EXPECT_EQ(codes(), (std::vector<uint32_t>{MSD_UPLOAD_CREATED, MSD_UPLOAD_FAILED}));
    EXPECT_STREQ(last().http_status, "507");
    EXPECT_TRUE(last().final);
}

TEST_F(MsdUploaderTest, AnImportUriOnAnotherHostIsNotContacted) {
    PU_REQUIRE_NETNS();
    PU_NETNS_OWN_PROCESS();
    // The loopback address and a foreign one: both differ from the address the control URL names.
    for (const char *host : {"127.0.0.1", "10.99.0.9"}) {
        ASSERT_NO_FATAL_FAILURE(start_peer(std::string("\"import_host\": \"") + host + "\""));
        {
            // The fixture and its uploader serve both rounds, so the statuses of the first must
            // not be counted in the second.
            std::lock_guard<std::mutex> g(lock_);
            statuses_.clear();
        }
        ASSERT_TRUE(start(nullptr, false, false));
        msd_uploader_wait(&u_);
        // The URI is checked before creation is reported, so the upload ends as a failed
        // CreateObject even though the peer answered it.
        EXPECT_EQ(codes(), std::vector<uint32_t>{MSD_UPLOAD_CREATE_FAILED}) << host;
        EXPECT_TRUE(requests("import").empty()) << peer_->output();
        EXPECT_TRUE(log_.contains("does not name the destination")) << log_.all();
        // The next peer binds the same port, and start_peer would build it before letting go of
        // the old one.
        peer_.reset();
    }
}

TEST_F(MsdUploaderTest, CancelMidPost) {
    PU_REQUIRE_NETNS();
    PU_NETNS_OWN_PROCESS();
    // 8 MiB, or 8388608 bytes, read slowly by the peer, so the body is still on its way when the
    // cancel comes. It replaces the smaller file of SetUp before start() names it as the source.
    std::string big(8u << 20, 'x');
    pu_testing::write_file(content_, big);
    ASSERT_NO_FATAL_FAILURE(start_peer("\"post\": \"slow\""));
    ASSERT_TRUE(start(nullptr, false, false));
    // Waits for the first progress report, so that the cancel falls inside the body and not before
    // the POST.
    ASSERT_TRUE(wait_until(
        [&] {
            std::lock_guard<std::mutex> g(lock_);
            return sent_ > 0;
        },
        20));
    msd_uploader_cancel(&u_);
    msd_uploader_wait(&u_);
    EXPECT_EQ(codes(), (std::vector<uint32_t>{MSD_UPLOAD_CREATED, MSD_UPLOAD_CANCELLED}));
    EXPECT_LT(sent_, big.size());
}

TEST_F(MsdUploaderTest, StartRefusesElementsWithoutOneRes) {
    PU_REQUIRE_NETNS();
    PU_NETNS_OWN_PROCESS();
    ASSERT_NO_FATAL_FAILURE(start_peer(""));
    const std::string two = didl(
        "<item id=\"\" parentID=\"\" restricted=\"0\"><dc:title>x</dc:title>"
        "<res protocolInfo=\"http-get:*:video/mpeg:*\"/><res protocolInfo=\"http-get:*:"
        "video/mpeg:*\"/></item>");
    const std::string bad_info =
        didl("<item id=\"\" parentID=\"\" restricted=\"0\"><res protocolInfo=\"x\"/></item>");
    // Two res elements, a protocolInfo without four fields, and no item at all. start() still
    // expects msd_uploader_set_source to accept them, so the refusal comes from
    // msd_uploader_start.
    for (const std::string &e : {two, bad_info, didl("<container id=\"\"/>")}) {
        EXPECT_FALSE(start(nullptr, false, false, e)) << e;
    }
    EXPECT_TRUE(log_.contains("Failed to start upload.")) << log_.all();
    // The peer is running, so a request sent in spite of the refusal would be seen here.
    EXPECT_TRUE(requests("CreateObject").empty());
}

}  // namespace
