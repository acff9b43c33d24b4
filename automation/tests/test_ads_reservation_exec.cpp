// The execution of one item against a scripted recorder in a second network namespace: the
// BrowseMetadata answers and their codes, the checks of the chosen resource, the destination
// names and the download through the hook.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "automation/ads_reservation_exec.h"
#include "automation/ads_reservationmgr.h"
#include "automation/tests/ads_test_db.h"
#include "automation/tests/ads_test_http.h"
#include "automation/tests/ads_test_recorder.h"
#include "testing/pu_netns.h"
#include "testing/pu_test_support.h"

using namespace pemra::dmsp::ads;
using ads_testing::fake_http;

namespace {

// Runs single items through reservationexr and, in the last test, database rows through
// reservationmgr, with test_hook in place of the downloader except where a test removes it. A test
// scripts the recorder with answer() or answer_item(), adjusts the task, source or settings, and
// calls run(), which executes in namespace a and returns the result, code and destination. Hook
// behaviour and free space are globals, so SetUp puts them back before each body. The last test
// changes the hook while manager threads may be using it and takes the hook's mutex for that.
constexpr const char *kSettings =
    "<ads xmlns=\"urn:schemas-harlok-com:ads-1-0\"><sources>"
    "<source type=\"rec\"><format><tag ns=\"urn:schemas-upnp-org:device-1-0\" name=\"modelName\" "
    "condition=\"equal\" value=\"REC\"/></format>"
    "<copyCount prefix=\"xcc\" ns=\"urn:x-test-cc\" prop=\"count\" type=\"element\">"
    "c0,c1,c2,c3,c4,c5,c6,c7,c8,c9</copyCount>"
    "<allowedWriteStatus>WRITABLE,PROTECTED</allowedWriteStatus></source>"
    "<source type=\"open\"><format><tag ns=\"urn:schemas-upnp-org:device-1-0\" "
    "name=\"modelName\" condition=\"equal\" value=\"OPEN\"/></format></source>"
    "</sources></ads>";

// What the hook was asked last, and how it answers.
struct hook_state {
    // Held by test_hook while it records a request. The manager test takes it to change block and
    // on_cancel, because the hook then runs on another thread.
    std::mutex mutex;
    download_hook_request last;
    int calls = 0;
    int answer = 1;
    reservationexr *cancel_this = nullptr;  // cancelled from inside the download
    bool block = false;                     // the download runs until it is cancelled
    // Number of downloads now inside the waiting loop. The manager test waits for 1 before it
    // raises the load or stops the service, so the cancel meets a download that has really begun.
    std::atomic<int> blocking{0};
    std::function<void()> on_cancel;  // run when a blocked download sees its cancel
};
hook_state g_hook;

// Records the request and then acts in one of two ways. With block set it waits for a cancel and
// returns 0, a failed download. Otherwise it reports completion at once, writes the destination
// file if answer is not 0, and returns answer.
int test_hook(const download_hook_request *r, std::atomic<uint32_t> *status, void *,
              download_context *context) {
    std::unique_lock<std::mutex> g(g_hook.mutex);
    g_hook.last = *r;
    ++g_hook.calls;
    if (g_hook.block) {
        // The lock is released before the wait, since the test has to take the same mutex to
        // install on_cancel while this download is still running.
        g.unlock();
        ++g_hook.blocking;
        // Bounded: a download that is never cancelled fails after 30 s.
        for (int i = 0; i < 3000 && context->cancel == 0; ++i) usleep(10000);
        if (context->cancel != 0) {
            std::function<void()> on_cancel;
            {
                // Copied under the lock and called without it: the callback starts a thread and
                // joins it, and the mutex should not stay held for that long.
                std::lock_guard<std::mutex> again(g_hook.mutex);
                on_cancel = g_hook.on_cancel;
            }
            if (on_cancel) on_cancel();
        }
        --g_hook.blocking;
        return 0;
    }
    // The cancel arrives in the middle of the download, yet the hook goes on to write the file and
    // return answer. With answer 1 the execution must still end with 506, so a cancel outweighs a
    // download that reports success.
    if (g_hook.cancel_this != nullptr) g_hook.cancel_this->cancel();
    *status = downloader_status_completed;
    if (g_hook.answer != 0) pu_testing::write_file(r->destination, "stream");
    return g_hook.answer;
}

// The largest value means that space is never short. The 504 case lowers it to 999, one below the
// minimum which that test sets.
uint64_t g_free_space = UINT64_MAX;
bool fake_free_space(const char *, uint64_t *out) {
    *out = g_free_space;
    return true;
}

// Declares the xcc prefix with the same namespace URI as the copyCount entry of kSettings; without
// it the xcc:count element of the copy count case would have no namespace to match.
std::string didl(const std::string &objects) {
    return "<DIDL-Lite xmlns=\"urn:schemas-upnp-org:metadata-1-0/DIDL-Lite/\" "
           "xmlns:dc=\"http://purl.org/dc/elements/1.1/\" "
           "xmlns:upnp=\"urn:schemas-upnp-org:metadata-1-0/upnp/\" "
           "xmlns:xcc=\"urn:x-test-cc\">" +
           objects + "</DIDL-Lite>";
}

}  // namespace

// Holds one recorder, one database and one share for a test. The members item_, task_ and source_
// describe a valid copy of "News" for task 7, so a test changes only what its case is about.
class ReservationExec : public ::testing::Test {
protected:
    void SetUp() override {
        PU_REQUIRE_NETNS();
        if (!pu_testing::netns_test_runs_here()) return;
        net_ = std::make_unique<pu_testing::netns_pair>();
        ASSERT_TRUE(net_->ok()) << net_->error();
        host_ = net_->link.ip4_b;
        net_->b.in_thread([&] {
            peer_ = std::make_unique<fake_http>(
                [this](const ads_testing::http_request &r) {
                    // Running reply_ under the lock keeps answer() from replacing the function
                    // while a request is still inside it.
                    std::lock_guard<std::mutex> g(reply_mutex_);
                    return reply_(r);
                },
                host_);
        });
        ASSERT_TRUE(peer_ && peer_->port() > 0);
        db_path_ = dir_.file("ads.db");
        ASSERT_TRUE(ads_testing::make_database(db_path_));
        // The filter is tied to task 9 alone. Task 7, the default, has none, so its items may
        // carry any title, while the rows for task 9 have "News" accepted and "Film" refused.
        ads_testing::sql(db_path_,
                         "INSERT INTO filter (id, name, comb) VALUES (1, 'news', 1);"
                         "INSERT INTO cond (id, name, op, value, value2) VALUES (1, 1, 1, "
                         "'News', '');"
                         "INSERT INTO filter_cond (filter_id, cond_id) VALUES (1, 1);"
                         "INSERT INTO task_filter (task_id, filter_id) VALUES (9, 1);");
        db_ = rdb::database::open(db_path_);
        ASSERT_TRUE(db_);
        types_ = sourcetypemgr::read_memory(kSettings, strlen(kSettings), "s.xml");
        ASSERT_TRUE(types_);
        filter_ = std::make_unique<filter_rdb>(*db_, listeners_);
        ASSERT_TRUE(filter_->load());
        share_ = dir_.file("share");
        ASSERT_EQ(mkdir(share_.c_str(), 0755), 0);
        recdst_.destination_roots = [this](std::vector<std::string> *out) {
            out->push_back(share_);
            return true;
        };
        // Names the directory for the any-container choice but does not create it;
        // DestinationDirectories makes it before using it.
        recdst_.container_dir = [this](const char *, std::string *out) {
            *out = share_ + "/any";
            return true;
        };
        source_.type_id = "rec";
        source_.control_url = peer_->base() + "cds";
        pu_ip_init(&source_.sender);
        pu_ip_set(&source_.sender, host_.c_str(), 0);
        task_.id = 7;
        task_.dst_container_path = share_;
        item_.id = 100;
        item_.task_id = 7;
        item_.object_id = "obj1";
        context_.hook = test_hook;
        g_hook.calls = 0;
        g_hook.answer = 1;
        g_hook.cancel_this = nullptr;
        g_hook.block = false;
        g_hook.on_cancel = nullptr;
        g_free_space = UINT64_MAX;
        reservationexr::set_free_space_reader(fake_free_space);
        // Lets the ten requests of a busy recorder follow each other without the usual waits. The
        // value is static, like the free space reader, so TearDown sets it back to 100.
        reservationexr::set_retry_wait_percent(0);
        answer_item(item());
    }
    void TearDown() override {
        reservationexr::set_free_space_reader(nullptr);
        reservationexr::set_retry_wait_percent(100);
    }

    // A res of the recorder; the flags say move (00011000) or copy (00012000).
    std::string res(const std::string &flags = "00012000", const std::string &format_params = "",
                    const std::string &url_host = "") {
        // An empty format_params stands for the well-formed host and port pair. A case with a
        // missing or malformed port passes its own text, starting with a semicolon because it is
        // joined directly to the MIME type. The url_host argument changes the URL alone and leaves
        // DTCP1HOST as it is.
        const std::string params =
            format_params.empty() ? ";DTCP1HOST=" + host_ + ";DTCP1PORT=8000" : format_params;
        return "<res protocolInfo=\"http-get:*:application/x-dtcp1" + params +
               ";CONTENTFORMAT=video/vnd.dlna.mpeg-tts:DLNA.ORG_PN=JP_DVB_MPEG2_HD_TS;"
               "DLNA.ORG_FLAGS=" +
               flags + "000000000000000000000000\" size=\"1000\">http://" +
               (url_host.empty() ? host_ : url_host) + ":8080/media/1</res>";
    }
    // An empty res_text selects the default resource, so an item without a protected resource
    // needs some other res text, not an empty string. The extra text goes in front of the resource
    // as further properties of the item.
    std::string item(const std::string &title = "News", const std::string &res_text = "",
                     const std::string &extra = "") {
        return "<item id=\"obj1\" parentID=\"c1\" restricted=\"1\"><dc:title>" + title +
               "</dc:title><upnp:class>object.item.videoItem</upnp:class>" + extra +
               (res_text.empty() ? res() : res_text) + "</item>";
    }
    void answer(const std::function<std::string(const ads_testing::http_request &)> &f) {
        std::lock_guard<std::mutex> g(reply_mutex_);
        reply_ = f;
    }
    void answer_item(const std::string &object) {
        const std::string body = fake_http::browse(didl(object));
        // The body is captured by value because the handler runs after this method has returned.
        answer([body](const ads_testing::http_request &) { return body; });
    }
    // Uses UPDATE, so it has no effect on a key that make_database() did not insert or that a test
    // has deleted. The value is stored as a BLOB holding the text.
    void set_setting(const std::string &key, const std::string &value) {
        ads_testing::sql(db_path_, "UPDATE system_info SET value = CAST('" + value +
                                       "' AS BLOB) WHERE key = '" + key + "';");
    }

    // The default rc of -1 is neither success nor failure, so an execution that did not happen
    // cannot satisfy a check.
    struct outcome {
        int rc = -1;
        uint32_t code = 0;
        std::string destination;
    };
    // Builds a new execution for every call, while context_, the database and the share carry
    // over. Files from earlier runs therefore still occupy their names. The results are copied out
    // before the object ends with the lambda.
    outcome run(bool cancel_in_download = false) {
        outcome out;
        net_->a.in_thread([&] {
            reservationexr x(item_, task_, context_, source_, &browser_, *db_, &recdst_, *types_,
                             *filter_);
            // The pointer is valid only while x lives, so it is cleared right after execute() and
            // before the lambda returns.
            if (cancel_in_download) g_hook.cancel_this = &x;
            out.rc = x.execute();
            g_hook.cancel_this = nullptr;
            out.code = x.error_code();
            out.destination = x.destination();
        });
        return out;
    }

    pu_testing::scratch_dir dir_;
    std::unique_ptr<pu_testing::netns_pair> net_;
    std::string host_, db_path_, share_;
    std::mutex reply_mutex_;
    std::function<std::string(const ads_testing::http_request &)> reply_;
    // Declared after reply_mutex_ and reply_, so the server is destroyed first and its handler
    // cannot outlive what it uses.
    std::unique_ptr<fake_http> peer_;
    std::unique_ptr<rdb::database> db_;
    std::unique_ptr<sourcetypemgr> types_;
    filter_listener_list listeners_;
    std::unique_ptr<filter_rdb> filter_;
    recdstaccessor recdst_;
    browser browser_;
    source_device source_;
    rdb::task task_;
    rdb::reservation item_;
    download_context context_;
};

// Separates answers that are tried again from those that end the item at once. Fault 720 and
// status 503 are asked ten times, fault 701 and status 404 once. None of these cases may reach the
// download hook.
TEST_F(ReservationExec, BrowseAnswersGiveTheirCodes) {
    PU_NETNS_OWN_PROCESS();
    struct browse_case {
        const char *name;
        std::string reply;
        uint32_t code;
        int requests;
    };
    // The last two columns are the expected code and number of requests. Code 402 is kept for
    // fault 701 and 400 for a missing answer; a retry that runs out, a 404 or an unusable
    // DIDL-Lite document ends with 0.
    const browse_case cases[] = {
        {"500 with 701: the recording is gone", fake_http::fault(500, "701"), 402, 1},
        {"500 with another code is retried", fake_http::fault(500, "720"), 0, 10},
        {"503 ten times", fake_http::reply(503, ""), 0, 10},
        {"no answer", "", 400, 1},
        {"404 at once", fake_http::reply(404, ""), 0, 1},
        {"two objects", fake_http::browse(didl(item() + item()), 2), 0, 1},
        {"no object", fake_http::browse(didl(""), 0), 0, 1},
        {"not DIDL-Lite", fake_http::browse("<DIDL-Lite", 1), 0, 1},
    };
    for (const auto &c : cases) {
        // The server's count grows over the whole test, so each case compares with the value from
        // before its own run.
        const int before = peer_->count();
        // Refers to the current table row, which is enough because the handler is replaced before
        // the next run().
        answer([&](const ads_testing::http_request &) { return c.reply; });
        outcome o = run();
        EXPECT_EQ(o.rc, 0) << c.name;
        EXPECT_EQ(o.code, c.code) << c.name;
        EXPECT_EQ(peer_->count() - before, c.requests) << c.name;
    }
    EXPECT_EQ(g_hook.calls, 0);
    // A recorder that is busy twice and then answers: the item goes on.
    int n = 0;
    const std::string good = fake_http::browse(didl(item()));
    answer([&](const ads_testing::http_request &) {
        // The first two requests make n 1 and 2 and get 503; the third makes it 3 and gets the
        // item. An n of 3 at the end therefore proves both that the retries happened and that they
        // stopped at the good answer.
        return ++n <= 2 ? fake_http::reply(503, "") : good;
    });
    outcome o = run();
    EXPECT_EQ(o.rc, 1);
    EXPECT_EQ(n, 3);
    const auto reqs = peer_->requests();
    ASSERT_FALSE(reqs.empty());
    EXPECT_NE(reqs.back().body.find("<ObjectID>obj1</ObjectID>"), std::string::npos);
    EXPECT_NE(reqs.back().body.find("<BrowseFlag>BrowseMetadata</BrowseFlag>"), std::string::npos);
}

// Each row changes one thing about an acceptable item and names the code it must end with, so
// neighbouring rows show where a rule begins: 999 against 1000 bytes free, or PROTECTED against
// protected.
TEST_F(ReservationExec, ChecksOfTheItemGiveTheirCodes) {
    PU_NETNS_OWN_PROCESS();
    const std::string other = "10.77.9.9";
    struct check_case {
        const char *name;
        std::string object;
        std::string allow_move;
        uint64_t free_space;
        uint32_t task_id;
        std::string type_id;
        uint32_t code;  // 1: success
    };
    // After the object come allow_move, the free space, the task, the source type and the code. A
    // move with allow_move 0 depends on the copy count: c3, at index 3 of the list in kSettings,
    // lets it through, and an item without the element gets 505. Source "open" has no
    // allowedWriteStatus, so the status X passes there.
    const check_case cases[] = {
        {"a copy", item(), "0", UINT64_MAX, 7, "rec", 1},
        {"no protected res", item("News", "<res protocolInfo=\"http-get:*:video/mpeg:*\">x</res>"),
         "1", UINT64_MAX, 7, "rec", 403},
        {"move, moving not allowed, copy count 0", item("News", res("00011000")), "0", UINT64_MAX,
         7, "rec", 505},
        {"move, copy count 3", item("News", res("00011000"), "<xcc:count>c3</xcc:count>"), "0",
         UINT64_MAX, 7, "rec", 1},
        {"move allowed skips the count", item("News", res("00011000")), "1", UINT64_MAX, 7, "rec",
         1},
        {"write status allowed", item("News", "", "<upnp:writeStatus>PROTECTED</upnp:writeStatus>"),
         "1", UINT64_MAX, 7, "rec", 1},
        {"write status in other case",
         item("News", "", "<upnp:writeStatus>protected</upnp:writeStatus>"), "1", UINT64_MAX, 7,
         "rec", 509},
        {"write status with an empty list",
         item("News", "", "<upnp:writeStatus>X</upnp:writeStatus>"), "1", UINT64_MAX, 7, "open", 1},
        {"unknown source type", item(), "1", UINT64_MAX, 7, "gone", 507},
        {"port not a digit", item("News", res("00012000", ";DTCP1HOST=" + host_ + ";DTCP1PORT=x")),
         "1", UINT64_MAX, 7, "rec", 403},
        {"port above 65535",
         item("News", res("00012000", ";DTCP1HOST=" + host_ + ";DTCP1PORT=70000")), "1", UINT64_MAX,
         7, "rec", 403},
        {"no port", item("News", res("00012000", ";DTCP1HOST=" + host_)), "1", UINT64_MAX, 7, "rec",
         403},
        {"parameter names in any case",
         item("News", res("00012000", ";dtcp1host=" + host_ + ";Dtcp1Port=8000")), "1", UINT64_MAX,
         7, "rec", 1},
        {"DTCP host elsewhere",
         item("News", res("00012000", ";DTCP1HOST=" + other + ";DTCP1PORT=8000")), "1", UINT64_MAX,
         7, "rec", 403},
        {"res URL elsewhere", item("News", res("00012000", "", other)), "1", UINT64_MAX, 7, "rec",
         403},
        {"free space below the minimum", item(), "1", 999, 7, "rec", 504},
        {"free space equal to the minimum", item(), "1", 1000, 7, "rec", 1},
        {"the filter takes News", item(), "1", UINT64_MAX, 9, "rec", 1},
        {"the filter refuses", item("Film"), "1", UINT64_MAX, 9, "rec", 508},
    };
    // The resource is 1000 bytes long as well. Since exactly 1000 bytes free is enough, the size
    // of the recording is not added to the minimum.
    set_setting("min_free_space", "1000");
    for (const auto &c : cases) {
        answer_item(c.object);
        set_setting("allow_move", c.allow_move);
        g_free_space = c.free_space;
        // Task and source are fixture members, so every row sets them again and nothing is left
        // over from the row before.
        task_.id = c.task_id;
        source_.type_id = c.type_id;
        outcome o = run();
        // The 1 is this table's mark for success and not an error code, so these rows look at rc
        // and print the code only when they fail.
        if (c.code == 1) {
            EXPECT_EQ(o.rc, 1) << c.name << " ended with " << o.code;
        } else {
            EXPECT_EQ(o.rc, 0) << c.name;
            EXPECT_EQ(o.code, c.code) << c.name;
        }
    }
}

// A setting whose row is gone ends the item with code 0, unlike the 504 and 505 of a check that
// was made and failed. The second half uses a move resource, the kind for which allow_move
// matters. In both halves the hook stays uncalled.
TEST_F(ReservationExec, MissingSettingsEndWithZero) {
    PU_NETNS_OWN_PROCESS();
    ads_testing::sql(db_path_, "DELETE FROM system_info WHERE key = 'min_free_space';");
    outcome o = run();
    EXPECT_EQ(o.rc, 0);
    EXPECT_EQ(o.code, 0u);
    ads_testing::sql(db_path_, "DELETE FROM system_info WHERE key = 'allow_move';");
    answer_item(item("News", res("00011000")));
    o = run();
    EXPECT_EQ(o.code, 0u);
    EXPECT_EQ(g_hook.calls, 0);
}

// Checks what the hook receives from a successful run, then three ways to fail on the same
// fixture: the hook refusing, a cancel during the download, and no hook at all.
TEST_F(ReservationExec, TheDownloadGetsTheItemAndItsEndpoint) {
    PU_NETNS_OWN_PROCESS();
    // 65535 is the highest port there is, so it must pass and arrive unchanged, while the check
    // table has 70000 refused.
    answer_item(item("News", res("00011000", ";DTCP1HOST=" + host_ + ";DTCP1PORT=65535")));
    outcome o = run();
    ASSERT_EQ(o.rc, 1) << o.code;
    EXPECT_EQ(o.destination, share_ + "/News.dtcp");
    EXPECT_EQ(pu_testing::read_file(share_ + "/News.dtcp"), "stream");
    EXPECT_EQ(g_hook.last.dtcp_host, host_);
    EXPECT_EQ(g_hook.last.dtcp_port, 65535);
    EXPECT_EQ(g_hook.last.url, "http://" + host_ + ":8080/media/1");
    EXPECT_EQ(g_hook.last.move, 1);
    EXPECT_EQ(g_hook.last.size, 1000u);
    EXPECT_NE(g_hook.last.didl_lite.find("<dc:title>News</dc:title>"), std::string::npos);
    // The context outlives the execution, so nothing of a finished run may stay in it: active is
    // back to 0 and chapters is null.
    EXPECT_EQ(context_.active, 0);
    EXPECT_EQ(context_.chapters, nullptr);

    g_hook.answer = 0;
    o = run();
    EXPECT_EQ(o.rc, 0);
    EXPECT_EQ(o.code, 501u);
    g_hook.answer = 1;
    o = run(true);
    EXPECT_EQ(o.rc, 0);
    EXPECT_EQ(o.code, 506u);
    // Without a hook the downloader is asked; here it was never set up, so the download fails.
    context_.hook = nullptr;
    o = run();
    EXPECT_EQ(o.code, 501u);
    EXPECT_EQ(context_.active, 0);
}

TEST_F(ReservationExec, SdFirstPrefersTheSmallerResource) {
    PU_NETNS_OWN_PROCESS();
    // Puts the resolution attribute in front of size and then exchanges the 8 characters of
    // "/media/1" for the given path. Both texts must be present in r, because replace() throws
    // when the search has found nothing.
    auto with_resolution = [&](const std::string &r, const std::string &resolution,
                               const std::string &path) {
        std::string out = r;
        out.replace(out.find(" size="), 0, " resolution=\"" + resolution + "\"");
        out.replace(out.find("/media/1"), 8, path);
        return out;
    };
    answer_item(item("News", with_resolution(res(), "1920x1080", "/media/hd") +
                                 with_resolution(res(), "720x480", "/media/sd")));
    // The HD resource stands first in the item, so picking /media/sd when sd_first is 1 must come
    // from the resolution and not from the order.
    for (uint32_t sd_first : {0u, 1u}) {
        task_.sd_first = sd_first;
        outcome o = run();
        ASSERT_EQ(o.rc, 1) << o.code;
        EXPECT_EQ(g_hook.last.url,
                  "http://" + host_ + ":8080" + (sd_first ? "/media/sd" : "/media/hd"))
            << sd_first;
    }
}

// Shows how a title becomes a file name and what happens when that name is taken. The files stay
// in the share from case to case, so the "News.dtcp" of the first row is what later pushes the
// same title to "News-1.dtcp".
TEST_F(ReservationExec, DestinationNames) {
    PU_NETNS_OWN_PROCESS();
    const std::string long_title(300, 'a');
    const std::string kanji = "\xe7\x95\xaa\xe7\xb5\x84";  // two 3-byte characters
    struct name_case {
        const char *name;
        std::string title;
        std::string expect;  // empty: 500
    };
    // The long title is cut from 300 to 245 bytes; with the 5 of ".dtcp" the name has 250, within
    // the 255 bytes that Linux allows for one name. The two kanji are 6 bytes and must come
    // through whole. An empty title gives no name and so code 500.
    const name_case cases[] = {
        {"plain", "News", "News.dtcp"},
        {"slash", "a/b", "a_b.dtcp"},
        {"leading dot", ".x", "_x.dtcp"},
        {"dots inside stay", "a.b", "a.b.dtcp"},
        {"control character", "c\td", "c_d.dtcp"},
        {"long title cut to the name budget", long_title, std::string(245, 'a') + ".dtcp"},
        {"multi-byte", kanji, kanji + ".dtcp"},
        {"empty", "", ""},
    };
    for (const auto &c : cases) {
        answer_item(item(c.title));
        outcome o = run();
        if (c.expect.empty()) {
            EXPECT_EQ(o.code, 500u) << c.name;
        } else {
            EXPECT_EQ(o.destination, share_ + "/" + c.expect) << c.name << " code " << o.code;
        }
    }
    // Taken names: the file from above, then a directory and a dangling link.
    answer_item(item("News"));
    EXPECT_EQ(run().destination, share_ + "/News-1.dtcp");
    ASSERT_EQ(mkdir((share_ + "/News-2.dtcp").c_str(), 0755), 0);
    // The link's target does not exist, so a check that follows links would call the name free.
    // Expecting "-4" means that the entry itself counts as taken.
    ASSERT_EQ(symlink("/nonexistent", (share_ + "/News-3.dtcp").c_str()), 0);
    EXPECT_EQ(run().destination, share_ + "/News-4.dtcp");
}

// Checks where a destination may lie. The directory must exist and, once links and parent steps
// are resolved, still be inside the share, and its path must leave room for a name.
TEST_F(ReservationExec, DestinationDirectories) {
    PU_NETNS_OWN_PROCESS();
    ASSERT_EQ(mkdir((share_ + "/any").c_str(), 0755), 0);
    const std::string outside = dir_.file("outside");
    ASSERT_EQ(mkdir(outside.c_str(), 0755), 0);
    // The text of this path begins with the share, so only the resolved path shows that it leads
    // out. The alias below resolves to a place inside and is accepted, with the resolved directory
    // in the destination.
    ASSERT_EQ(symlink(outside.c_str(), (share_ + "/link").c_str()), 0);
    ASSERT_EQ(symlink((share_ + "/any").c_str(), (share_ + "/alias").c_str()), 0);
    // A directory of 4087 bytes (with its "/") inside the share leaves 9 bytes for a name.
    std::string deep = share_;
    // Adds 201 bytes per turn, in components of 200 so that none passes the 255-byte limit, and
    // stops before the path reaches 4086. From a share of 25 bytes, 20 turns give 4045, and the
    // last component is then 4086 - 4045 - 1 = 40 bytes long.
    while (deep.size() + 201 < 4086) {
        deep += "/" + std::string(200, 'd');
        ASSERT_EQ(mkdir(deep.c_str(), 0755), 0);
    }
    std::string d4086 = deep + "/" + std::string(4086 - deep.size() - 1, 'e');
    ASSERT_EQ(mkdir(d4086.c_str(), 0755), 0);
    ASSERT_EQ(d4086.size(), 4086u);
    // 4082 bytes with its "/": 14 bytes for a name, 4 of them for the title.
    std::string d4081 = deep + "/" + std::string(4081 - deep.size() - 1, 'f');
    ASSERT_EQ(mkdir(d4081.c_str(), 0755), 0);
    struct dir_case {
        const char *name;
        std::string dst_container, path;
        std::string expect;  // empty: 500
    };
    // The two long rows fit a reserve of 10 bytes beside the title, the same as 255 - 245 in
    // DestinationNames. With 14 bytes left, 4 remain and "News" just fits; with 9 left there is no
    // room for a title and the code is 500.
    const dir_case cases[] = {
        {"path without a slash", "", share_, share_ + "/News.dtcp"},
        {"path with a slash", "", share_ + "/", share_ + "/News.dtcp"},
        {"any container", reservationexr::any_container, "", share_ + "/any/News.dtcp"},
        {"outside the shares", "", outside, ""},
        {"a link out of the share", "", share_ + "/link", ""},
        {"a link within the share is resolved", "", share_ + "/alias", share_ + "/any/News.dtcp"},
        {"parent steps out of the share", "", share_ + "/..", ""},
        {"missing directory", "", share_ + "/none", ""},
        {"4087 bytes with the slash", "", d4086, ""},
        {"4082 bytes with the slash", "", d4081, d4081 + "/News.dtcp"},
        {"own container without a server", "c9", "", ""},
    };
    for (const auto &c : cases) {
        task_.dst_container = c.dst_container;
        task_.dst_container_path = c.path;
        outcome o = run();
        if (c.expect.empty()) {
            EXPECT_EQ(o.code, 500u) << c.name;
        } else {
            EXPECT_EQ(o.destination, c.expect) << c.name << " code " << o.code;
            // Several rows expect the same path, such as the share with and without its slash.
            // Without the removal the second of them would get "News-1.dtcp".
            unlink(c.expect.c_str());
        }
    }
}

namespace {

// Atomic because the test changes it while the manager may be reading it through test_load.
std::atomic<double> g_load{0.1};
pu_bool test_load(void *, double *out) {
    *out = g_load.load();
    return true;
}
std::atomic<int> g_mtm_up{0}, g_mtm_down{0}, g_mtm_kind{0};
// Counts starts and ends separately, so the test can see that one download is announced once and
// closed once.
pu_bool test_notify(pupnp_dvc_service_instance *, int kind, pu_bool started) {
    g_mtm_kind = kind;
    ++(started ? g_mtm_up : g_mtm_down);
    return true;
}

}  // namespace

// Puts rows into the reservation table and follows them through the manager: one normal download,
// one stopped by the load, one changed from another thread while it is being cancelled, and one
// ended by stop(). The checks read the database file, so they see what was stored and not the
// manager's own state.
TEST_F(ReservationExec, ManagerRunsItemsToTheirEnd) {
    PU_NETNS_OWN_PROCESS();
    // The sqlite3 tool, waiting while the manager's thread holds the file.
    auto q = [&](const std::string &text) {
        int status = -1;
        // The tool separates columns with "|" and rows with newlines, which gives the compared
        // texts their form, such as "4|0|0". Error output is merged in so that a failing statement
        // shows its message.
        std::string out = pu_testing::run_command("sqlite3 -batch -cmd '.timeout 10000' " +
                                                      pu_testing::shell_quote(db_path_) + " " +
                                                      pu_testing::shell_quote(text) + " 2>&1",
                                                  &status);
        EXPECT_EQ(status, 0) << text << ": " << out;
        while (!out.empty() && out.back() == '\n') out.pop_back();
        return out;
    };
    // Two synced_item rows name the same object for tasks 7 and 8. After the download only the row
    // of task 7 may change, which gives "7|4" and leaves "8|1".
    q("INSERT INTO source VALUES (1, 'uuid:rec', 'rec', 'recorder', 0);"
      "INSERT INTO task (id, src_id, src_container, dst_container, src_container_title, "
      "dst_container_path, sd_first, res_type, timed_res_start_time) VALUES (7, 1, 'c1', '', "
      "'t', '" +
      share_ +
      "', 0, 1, 0);"
      "INSERT INTO reservation (id, task_id, object_id, title, dc_date, duration_msec, "
      "next_res_start_time, last_state_changed_time, sync_start_time_in_registration) VALUES "
      "(1, 7, 'obj1', 'News', 100, 1000, 0, 0, 0);"
      "INSERT INTO synced_item VALUES (7, 'obj1', 100, 1), (8, 'obj1', 100, 1);");
    reservationmgr::settings s;
    s.wait_ms = 20;
    const std::string host = host_, url = source_.control_url;
    // Host and URL are captured by value, so the lookup does not depend on fixture members when
    // the manager calls it. Every call hands over a new device, and an unknown UDN gives null.
    auto lookup = [host, url](const std::string &udn) -> std::unique_ptr<source_device> {
        if (udn != "uuid:rec") return nullptr;
        auto d = std::make_unique<source_device>();
        d->type_id = "rec";
        d->control_url = url;
        pu_ip_init(&d->sender);
        pu_ip_set(&d->sender, host.c_str(), 0);
        return d;
    };
    reservationmgr mgr(*db_, lookup, *types_, *filter_, &browser_, &recdst_, s);
    // The load reader, the notifier and the hook are all in place before start(), so the manager's
    // threads find them from their first pass.
    mgr.resource_monitor.get_load_average = test_load;
    mgr.mtm.notify = test_notify;
    mgr.context().hook = test_hook;
    g_load = 0.1;
    // The manager's threads make their connections from the first host.
    net_->a.in_thread([&] { ASSERT_TRUE(mgr.start()); });
    // Gives state, error code and retry count as one text. As the checks below use them, "4|0|0"
    // is a finished item, "2|0|0" a running one, and "1|506|1" one that was cancelled and put back
    // with one retry counted.
    auto state = [&](uint32_t id) {
        return q("SELECT state, error_code, n_retry FROM reservation WHERE id = " +
                 std::to_string(id) + ";");
    };
    ASSERT_TRUE(ads_testing::wait_until([&] { return state(1) == "4|0|0"; }, 30)) << state(1);
    EXPECT_EQ(pu_testing::read_file(share_ + "/News.dtcp"), "stream");
    EXPECT_EQ(q("SELECT task_id, state FROM synced_item ORDER BY task_id;"), "7|4\n8|1");
    EXPECT_EQ(g_mtm_up.load(), 1);
    EXPECT_EQ(g_mtm_down.load(), 1);
    EXPECT_EQ(g_mtm_kind.load(), 2);

    // The load rises above the stop threshold during the download: cancelled and retried.
    {
        std::lock_guard<std::mutex> g(g_hook.mutex);
        g_hook.block = true;
    }
    q("INSERT INTO reservation (id, task_id, object_id, title, dc_date, duration_msec, "
      "next_res_start_time, last_state_changed_time, sync_start_time_in_registration) VALUES "
      "(2, 7, 'obj1', 'News', 200, 1000, 0, 0, 0);");
    ASSERT_TRUE(ads_testing::wait_until([&] { return g_hook.blocking == 1; }, 30));
    EXPECT_EQ(state(2), "2|0|0");
    g_load = 0.5999;
    // 200 ms is ten times the wait_ms of 20, which gives the manager time to notice the load if it
    // were going to act on 0.5999. The next value, exactly 0.6, must stop the download, so the
    // threshold itself already counts as too high.
    usleep(200000);
    EXPECT_EQ(g_hook.blocking, 1);  // still below the stop threshold
    g_load = 0.6;
    ASSERT_TRUE(ads_testing::wait_until([&] { return state(2) == "1|506|1"; }, 30)) << state(2);

    // A web thread ends the running item while the watcher cancels it: the download's own
    // end decides.
    g_load = 0.1;
    q("INSERT INTO reservation (id, task_id, object_id, title, dc_date, duration_msec, "
      "next_res_start_time, last_state_changed_time, sync_start_time_in_registration) VALUES "
      "(3, 7, 'obj1', 'News', 300, 1000, 0, 0, 0);");
    ASSERT_TRUE(ads_testing::wait_until([&] { return g_hook.blocking == 1; }, 30));
    {
        std::lock_guard<std::mutex> g(g_hook.mutex);
        // Runs inside the cancelled download, before the hook returns. The join makes sure that
        // the change to state 8 with code 501 has been accepted by then; the row must still end as
        // "1|506|1". The join also means that the call must not wait for the download to end, or
        // both would hang.
        g_hook.on_cancel = [&] {
            std::thread web(
                [&] { EXPECT_TRUE(ads_reservationmgr_change_item_state(&mgr, 3, 8, 501)); });
            web.join();
        };
    }
    g_load = 0.9;
    ASSERT_TRUE(ads_testing::wait_until([&] { return state(3) == "1|506|1"; }, 30)) << state(3);
    {
        std::lock_guard<std::mutex> g(g_hook.mutex);
        // Left in place, the callback would run again when item 4 is cancelled and change item 3
        // once more.
        g_hook.on_cancel = nullptr;
    }

    // Stopping the service during a download ends it with 506 too.
    g_load = 0.1;
    q("INSERT INTO reservation (id, task_id, object_id, title, dc_date, duration_msec, "
      "next_res_start_time, last_state_changed_time, sync_start_time_in_registration) VALUES "
      "(4, 7, 'obj1', 'News', 400, 1000, 0, 0, 0);");
    ASSERT_TRUE(ads_testing::wait_until([&] { return g_hook.blocking == 1; }, 30));
    // The hook is still blocked here, so stop() has to cancel it. The state is read straight
    // afterwards without waiting, which requires stop() to return only after the item's end has
    // been written.
    mgr.stop();
    EXPECT_EQ(state(4), "1|506|1");
    EXPECT_FALSE(mgr.busy());
}
