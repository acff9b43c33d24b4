// The tag-server tracker against scripted servers that join the control point from another
// namespace: a TOSHIBA server with the toshiba getter and no tag export, a "tshr:" server with
// both flags, a candidate without any of the actions, the item fallbacks after a leave and for
// unrecorded servers, the getters' source address, and joins after free reaching nothing.
#include <gtest/gtest.h>

#include <string>

#include "av/pav_didl_parser.h"
#include "platform/drm/pdrm_cipher_file.h"
#include "transfer/chapter/chapter_getters.h"
#include "transfer/chapter/chapter_populators.h"
#include "transfer/remote/tshr_manager.h"
#include "transfer/tests/remote_server_test_support.h"
#include "transport/dtcp/dmspu_cipher_file.h"
#include "util/pu_param.h"

namespace {

using remote_test::wait_until;

constexpr const char *kUdn = "uuid:75e40000-0000-4000-8000-0000000000b1";

// Items with chapter sources, parsed once per test.
class items {
public:
    items() {
        // The populators register the makers' names, as in the daemon.
        for (auto create : {chapter_sony_transporter_populator_create,
                            chapter_panasonic_populator_create, chapter_sharp_populator_create}) {
            // The populator is destroyed at once. Only the names it registers are wanted, and they
            // stay after it is gone.
            pmetadata_populator *p = create();
            EXPECT_NE(p, nullptr);
            if (p) p->destroy(p);
        }
        pu_array_init(&objects_, sizeof(pav_didl_object));
    }
    ~items() { pav_didl_object_array_free_object(&objects_); }
    // The destructor frees the parsed objects, so a copy would free them a second time.
    items(const items &) = delete;
    items &operator=(const items &) = delete;

    // The inner text goes in front of the res element and may be empty. The res attributes are
    // pasted straight after protocolInfo's value, so they must start with a space, as in "
    // pxn:ChapterList=...".
    const pav_didl_object *item(const std::string &inner, const std::string &res_attrs = "") {
        const std::string text =
            "<DIDL-Lite xmlns=\"urn:schemas-upnp-org:metadata-1-0/DIDL-Lite/\" "
            "xmlns:dc=\"http://purl.org/dc/elements/1.1/\" "
            "xmlns:upnp=\"urn:schemas-upnp-org:metadata-1-0/upnp/\" "
            "xmlns:av=\"urn:schemas-sony-com:av\" xmlns:pxn=\"urn:schemas-panasonic-com:pxn\" "
            "xmlns:shp=\"urn:schemas-sharp-co-jp:shp\"><item id=\"r1\" parentID=\"0\" "
            "restricted=\"1\"><dc:title>t</dc:title><upnp:class>object.item.videoItem"
            "</upnp:class>" +
            inner + "<res protocolInfo=\"http-get:*:video/mpeg:*\"" + res_attrs +
            ">http://x/</res></item></DIDL-Lite>";
        // The new object lands at the old count. It stays owned by this list, which must outlive
        // its users.
        const uint32_t before = pu_array_count(&objects_);
        EXPECT_TRUE(pav_didl_parser_packed_parse(text.c_str(), text.size(), &objects_));
        return static_cast<const pav_didl_object *>(pu_array_get_pos(&objects_, before));
    }

private:
    pu_array objects_;
};

constexpr const char *kSony = "<av:chapterInfo>http://x/sony.xml</av:chapterInfo>";
constexpr const char *kSharp = "<shp:chapterList>http://x/sharp.xml</shp:chapterList>";

std::string host_of(const pu_ip &ip) {
    char host[PU_IP_HOST_SIZE] = "";
    // An address that was never set has length 0 and gives "", as does one that cannot be turned
    // into text.
    if (ip.addrlen == 0 || !pu_ip_get(&ip, nullptr, host, nullptr)) return "";
    return host;
}

// A tracker runs on the fixture's control point while a scripted peer joins it. The tests watch
// three things: the record the tracker keeps for kUdn, the requests the peer has logged, and the
// log lines.
class TshrManager : public remote_test::JoinedServer {
protected:
    void start_tracker() {
        tracker_ = tshr_manager_create(&stack_, &manager_);
        // A failed ASSERT leaves only this function, so the tests wrap the call in
        // ASSERT_NO_FATAL_FAILURE to stop as well.
        ASSERT_NE(tracker_, nullptr);
        // The release hook frees the tracker at the end. A test that frees it earlier has to clear
        // the hook.
        release_ = [this] { tshr_manager_free(tracker_); };
        ASSERT_TRUE(start()) << failed_ << "\n" << log_.all();
    }
    // The lookup takes null for outputs that are not wanted, and its result alone says whether a
    // record exists.
    bool recorded() { return tshr_manager_get_record(tracker_, kUdn, nullptr, nullptr, nullptr); }
    int scpd_gets() const {
        int n = 0;
        // The comparison adds 1 for each fetch of the service description and 0 for other paths.
        for (const auto &l : requests("GET")) n += std::string(l["path"].GetString()) == "/cds.xml";
        return n;
    }
    // Makes the server stop announcing and leave.
    void leave() {
        // Only a peer started with quiet() in its settings knows this path. Without the file it
        // would go on announcing and join again right after the removal, as the last peer test
        // makes use of.
        pu_testing::write_file(dir_.file("quiet"), "");
        // The pause gives the peer time to see the file and lets an announcement already under way
        // arrive before the device is removed.
        usleep(700000);
        ASSERT_TRUE(pupnp_cp_dvcmgr_remove_device(&manager_, kUdn));
    }
    std::string quiet() const { return "\"quiet\": \"" + dir_.file("quiet") + "\""; }

    tshr_manager *tracker_ = nullptr;
    items items_;
};

TEST_F(TshrManager, ToshibaServerGetsTheToshibaGetterAndTakesNoTags) {
    PU_NETNS_OWN_PROCESS();
    ASSERT_NO_FATAL_FAILURE(start_tracker());
    ASSERT_NO_FATAL_FAILURE(
        start_peer(kUdn,
                   "\"friendly_name\": \"rec\", \"manufacturer\": \"TOSHIBA\", \"scpd_actions\": "
                   "[\"Browse\", \"X_Toshiba_GetChapterList\"], " +
                       quiet()));
    ASSERT_TRUE(wait_until([&] { return recorded(); }, 20)) << peer_->output() << log_.all();
    const char *id = nullptr;
    // Both flags start as the opposite of what is expected, so a lookup that left one untouched
    // would fail.
    pu_bool can_get = false, can_create = true;
    ASSERT_TRUE(tshr_manager_get_record(tracker_, kUdn, &id, &can_get, &can_create));
    EXPECT_STREQ(id, chapter_toshiba_getter_get_id());
    EXPECT_TRUE(can_get);
    EXPECT_FALSE(can_create);
    // The record's line names the control URL, the same one the getter is given below.
    EXPECT_TRUE(log_.contains("ADD: " + std::string(kUdn) + "(" + peer_url("/cds/control") + ")"))
        << log_.all();

    // The server offers no action for creating tags, so the export counts as done without a look
    // at the container: the path does not exist, and still the result is true. The tag server
    // below fails for the same path.
    EXPECT_TRUE(tshr_manager_export_tags(tracker_, kUdn, "o1", dir_.file("none.pcf").c_str()));
    EXPECT_TRUE(log_.contains("CDS:X_TShrCreateTags: not supported"));
    EXPECT_EQ(actions("X_TShrCreateTags"), 0);

    // The record's getter even for an item with a chapter source of its own.
    chapter_getter *g = nullptr;
    // The item names a sony source, yet the getter has the control URL of the server, so the
    // record comes before the item.
    ASSERT_TRUE(tshr_manager_create_chapter_getter(tracker_, kUdn, items_.item(kSony), &g));
    ASSERT_NE(g, nullptr);
    ASSERT_NE(g->control_url, nullptr);
    EXPECT_EQ(std::string(g->control_url), peer_url("/cds/control"));
    EXPECT_EQ(host_of(g->source_address), net_->link.ip4_b);
    g->free(g);

    // Once the server has left, the item decides: the sony getter, with no source to fetch
    // from, gives the soft outcome without a connection.
    ASSERT_NO_FATAL_FAILURE(leave());
    EXPECT_FALSE(recorded());
    EXPECT_TRUE(log_.contains("DEL: " + std::string(kUdn)));
    g = nullptr;
    // With two sources in the item, sony is taken before sharp, as the log line below confirms.
    const pav_didl_object *both = items_.item(std::string(kSony) + kSharp);
    ASSERT_TRUE(tshr_manager_create_chapter_getter(tracker_, kUdn, both, &g));
    ASSERT_NE(g, nullptr);
    // No server stands behind this getter, so it has neither a control URL nor a source address.
    EXPECT_EQ(g->control_url, nullptr);
    EXPECT_EQ(g->source_address.addrlen, 0u);
    pu_uchar_array out;
    pu_uchar_array_init(&out);
    // The get succeeds with an empty result, so a caller has to look at the length to know whether
    // there are chapters.
    EXPECT_TRUE(g->get(g, both, &out));
    EXPECT_EQ(out.used, 0u);
    EXPECT_TRUE(log_.contains("chapter_sony_getter: the chapter URL http://x/sony.xml"))
        << log_.all();
    pu_array_free(&out);
    g->free(g);
}

TEST_F(TshrManager, TagServerGetsBothFlagsAndTakesTags) {
    PU_NETNS_OWN_PROCESS();
    ASSERT_NO_FATAL_FAILURE(start_tracker());
    ASSERT_NO_FATAL_FAILURE(
        start_peer(kUdn,
                   "\"friendly_name\": \"nas\", \"cap\": \"other,tshr:1.0\", "
                   "\"scpd_actions\": [\"Browse\", \"X_TShrGetTags\", \"X_TShrCreateTags\"]"));
    ASSERT_TRUE(wait_until([&] { return recorded(); }, 20)) << peer_->output() << log_.all();
    const char *id = nullptr;
    pu_bool can_get = false, can_create = false;
    ASSERT_TRUE(tshr_manager_get_record(tracker_, kUdn, &id, &can_get, &can_create));
    EXPECT_STREQ(id, chapter_tshr_getter_get_id());
    EXPECT_TRUE(can_get);
    EXPECT_TRUE(can_create);

    // A container whose block cannot be read fails the export.
    EXPECT_FALSE(tshr_manager_export_tags(tracker_, kUdn, "o1", dir_.file("none.pcf").c_str()));

    // A container without a TSHR document: nothing to send.
    const std::string path = dir_.file("rec.pcf");
    pdrm_cipher_file_header h{};
    h.status = PDRM_CIPHER_FILE_STATUS_USABLE;
    // The length of the "media" written after the header.
    h.content_length = 5;
    uint8_t bytes[PDRM_CIPHER_FILE_HEADER_SIZE];
    pdrm_cipher_file_header_make(&h, bytes);
    ASSERT_TRUE(pu_testing::write_file(
        path, std::string(reinterpret_cast<char *>(bytes), sizeof bytes) + "media"));
    cipher_file_context *ctx = cipher_file_context_global_get_instance();
    pu_param p;
    pu_str_array_init(&p);
    // The block can be read but has no TSHR entry. That is a success with nothing to send, so the
    // action count stays at 0.
    pu_param_set(&p, "DIDL-LITE", "<DIDL-Lite/>");
    ASSERT_TRUE(dmspu_cipher_file_write_params(path.c_str(), &p, ctx));
    EXPECT_TRUE(tshr_manager_export_tags(tracker_, kUdn, "o1", path.c_str()));
    EXPECT_TRUE(log_.contains("TSHR XML not found: fn=" + path));
    EXPECT_EQ(actions("X_TShrCreateTags"), 0);

    // The new entry joins the DIDL-LITE one in the same array, so the second write stores both.
    pu_param_set(&p, dmspu_cipher_file_param_name_tshr(), "<tshr/>");
    ASSERT_TRUE(dmspu_cipher_file_write_params(path.c_str(), &p, ctx));
    pu_str_array_free(&p);
    bool exported = false;
    // This is the one export that really contacts the server, so it runs on a thread inside the
    // network namespace. The calls above end before a request is sent.
    ASSERT_TRUE(net_->a.in_thread(
        [&] { exported = tshr_manager_export_tags(tracker_, kUdn, "o1", path.c_str()); }));
    EXPECT_TRUE(exported) << log_.all();
    // Exactly one request in total also shows that the earlier exports sent none.
    EXPECT_EQ(actions("X_TShrCreateTags"), 1);
    EXPECT_TRUE(log_.contains("[OK] CDS:X_TShrCreateTags()"));
}

// The manufacturer alone makes the server a candidate, so its service description is fetched once.
// It lists only Browse, so no record follows.
TEST_F(TshrManager, CandidateWithoutTheActionsAndJoinsAfterFree) {
    PU_NETNS_OWN_PROCESS();
    ASSERT_NO_FATAL_FAILURE(start_tracker());
    ASSERT_NO_FATAL_FAILURE(start_peer(kUdn,
                                       "\"friendly_name\": \"rec\", \"manufacturer\": "
                                       "\"TOSHIBA\", \"scpd_actions\": [\"Browse\"]"));
    ASSERT_TRUE(wait_until([&] { return scpd_gets() == 1; }, 20)) << peer_->output();
    usleep(500000);  // the answer has been read
    EXPECT_FALSE(recorded());
    EXPECT_FALSE(log_.contains("ADD: "));

    // After free the control point reaches nothing of the tracker: the server joins again and
    // its SCPD is not fetched.
    tshr_manager_free(tracker_);
    tracker_ = nullptr;
    // The tracker has just been freed, so the hook must not free it again.
    release_ = nullptr;
    // The count is taken before the removal, so a quick new join cannot be missed.
    const int joins = tool_.joins;
    // This peer was started without quiet(), so it keeps announcing and comes back by itself after
    // the removal.
    ASSERT_TRUE(pupnp_cp_dvcmgr_remove_device(&manager_, kUdn));
    ASSERT_TRUE(wait_until([&] { return tool_.joins > joins; }, 20)) << peer_->output();
    // The pause leaves time for a fetch to show up. The count stays at the single fetch made while
    // the tracker lived.
    usleep(500000);
    EXPECT_EQ(scpd_gets(), 1);
}

// Without a record (and without a joined device), the item's chapter sources decide.
TEST(TshrManagerItems, UnrecordedServersFallBackToTheItem) {
    // No peer is started here. The tracker is built on the stack and the manager, so the end of
    // the test frees the three in reverse order.
    pupnp_cp_test::install_parts();
    pupnp stack{};
    ASSERT_TRUE(pupnp_init(&stack, 0, 0));
    pupnp_cp_dvcmgr manager{};
    ASSERT_TRUE(pupnp_cp_dvcmgr_init(&manager, &stack));
    tshr_manager *tracker = tshr_manager_create(&stack, &manager);
    ASSERT_NE(tracker, nullptr);
    items list;
    // The rows give the order of choice: sony before sharp, sharp before panasonic, and panasonic
    // only when it stands alone. An item without a source has no getter.
    const struct {
        std::string inner, res_attrs;
        const char *tag;  // of the getter's warning when it gets the item; NULL: no getter
    } cases[] = {
        {std::string(kSony) + kSharp, "", "chapter_sony_getter"},
        {kSharp, " pxn:ChapterList=\"http://x/p.xml\"", "chapter_sharp_getter"},
        {"", " pxn:ChapterList=\"http://x/p.xml\"", "chapter_panasonic_getter"},
        {"", "", nullptr},
    };
    for (const auto &c : cases) {
        pu_testing::log_capture log;
        const pav_didl_object *item = list.item(c.inner, c.res_attrs);
        // The pointer starts as a value that is not null, so finding null in the last row proves
        // that the call itself cleared it.
        chapter_getter *g = reinterpret_cast<chapter_getter *>(1);
        // Finding no getter is still a success; the null pointer alone tells the caller that there
        // are no chapters to get.
        ASSERT_TRUE(tshr_manager_create_chapter_getter(tracker, "uuid:unknown", item, &g))
            << c.inner;
        if (!c.tag) {
            EXPECT_EQ(g, nullptr);
            continue;
        }
        ASSERT_NE(g, nullptr) << c.inner;
        pu_uchar_array out;
        pu_uchar_array_init(&out);
        EXPECT_TRUE(g->get(g, item, &out));
        // The getters are told apart by the name in front of their warning.
        EXPECT_TRUE(log.contains(std::string(c.tag) + ": the chapter URL")) << log.all();
        pu_array_free(&out);
        g->free(g);
    }
    chapter_getter *g = nullptr;
    // Without a tracker the call fails, unlike the case of an unknown server.
    EXPECT_FALSE(tshr_manager_create_chapter_getter(nullptr, "uuid:x", nullptr, &g));
    // An unrecorded server is treated like one that takes no tags: the result is true, though the
    // path does not exist.
    EXPECT_TRUE(tshr_manager_export_tags(tracker, "uuid:unknown", "o", "/nonexistent"));
    tshr_manager_free(tracker);
    pupnp_cp_dvcmgr_free(&manager);
    pupnp_free(&stack);
}

}  // namespace
