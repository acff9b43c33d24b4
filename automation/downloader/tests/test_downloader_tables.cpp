// The downloader's steps that need no peer: the size estimate, the transfer mode, the
// DIDL-Lite kept in the container, the band-limit file and the byte rate that other
// transfers set; and the handler lists with the event delegater between the producers and
// its listeners.
#include <gtest/gtest.h>
#include <libxml/parser.h>

#include <algorithm>
#include <string>
#include <vector>

#include "automation/downloader/downloader.h"
#include "automation/downloader/downloader_private.h"
#include "automation/downloader/eds_service.h"
#include "automation/downloader/transfer_event_handler_map.h"
#include "av/pav_dlna.h"
#include "testing/pu_test_log.h"
#include "testing/pu_test_support.h"
#include "transport/dtcp/dtcp_transporter.h"
#include "upnp/pupnp.h"
#include "upnp/pupnp_dvc.h"
#include "upnp/pupnp_http.h"

namespace {

using pemra::dmsp::util::transfer_event;

// URL the functions under test are asked about. It is also the default of res(), so a row that
// names no URL has a matching res.
constexpr const char *kUrl = "http://10.0.0.2:8080/content/1.ts";
// The leading eight hex digits are 0x01500000, which sets bits 24, 22 and 20. kFlagsStreaming
// starts with 0x01100000 and lacks only bit 22, so bit 22 is what separates the two flag strings.
constexpr const char *kFlagsBackground = "01500000000000000000000000000000";
constexpr const char *kFlagsStreaming = "01100000000000000000000000000000";

// Wraps res elements in a document with one item. Both arguments are pasted in unescaped, so they
// must already be valid XML text. The dlna prefix is declared because rows use attributes such as
// dlna:cleartextSize. An empty cls gives an empty upnp:class element, not a missing one.
std::string didl(const std::string &cls, const std::string &res) {
    return "<DIDL-Lite xmlns=\"urn:schemas-upnp-org:metadata-1-0/DIDL-Lite/\" "
           "xmlns:dc=\"http://purl.org/dc/elements/1.1/\" "
           "xmlns:upnp=\"urn:schemas-upnp-org:metadata-1-0/upnp/\" "
           "xmlns:dlna=\"urn:schemas-dlna-org:metadata-1-0/\"><item id=\"1\" parentID=\"0\" "
           "restricted=\"1\"><dc:title>t</dc:title><upnp:class>" +
           cls + "</upnp:class>" + res + "</item></DIDL-Lite>";
}

// The attributes are pasted as written, quotes included, and the URL is not escaped, so a URL with
// an ampersand would make the document malformed.
std::string res(const std::string &attributes, const std::string &url = kUrl) {
    return "<res " + attributes + ">" + url + "</res>";
}

// Builds a whole protocolInfo attribute for res(). The first three fields are fixed; rows vary the
// fourth, which holds the profile and the flags.
std::string protocol(const std::string &fourth) {
    return "protocolInfo=\"http-get:*:application/x-dtcp1:" + fourth + "\"";
}

// The rows fix the order of preference: cleartextSize, then estimatedSize, then bitrate times
// duration. In the second row the product would be 10 * 5 = 50, yet 2000 wins. In the third,
// 3:00:00.999 counts as 10800 seconds, so the result is 2147483648 * 10800 = 23192823398400. An
// item with an empty class gives no size even when its res has one.
TEST(DownloaderEstimate, TakesTheFirstSizeTheResGives) {
    struct row {
        const char *name;
        std::string text;
        bool found;
        uint64_t size;
    } rows[] = {
        {"cleartext first",
         didl("object.item.videoItem",
              res("dlna:cleartextSize=\"1000\" dlna:estimatedSize=\"2000\" size=\"3000\"")),
         true, 1000},
        {"estimated next",
         didl("object.item.videoItem", res("dlna:estimatedSize=\"2000\" bitrate=\"10\" "
                                           "duration=\"0:00:05.000\"")),
         true, 2000},
        // 2^31 B/s for 3 hours passes 4 GiB: formed in 64 bits, whole seconds only.
        {"bitrate and duration above 4 GiB",
         didl("object.item.videoItem", res("bitrate=\"2147483648\" duration=\"3:00:00.999\"")),
         true, 2147483648ull * 10800},
        {"bitrate without duration", didl("object.item.videoItem", res("bitrate=\"10\"")), false,
         0},
        {"the res of another URL",
         didl("object.item.videoItem", res("dlna:cleartextSize=\"5\"", "http://x/other")), false,
         0},
        {"the first matching res counts",
         didl("object.item.videoItem", res("dlna:cleartextSize=\"5\"", "http://x/other") +
                                           res("dlna:cleartextSize=\"7\"") +
                                           res("dlna:cleartextSize=\"9\"")),
         true, 7},
        {"no class", didl("", res("dlna:cleartextSize=\"5\"")), false, 0},
        {"not a number", didl("object.item.videoItem", res("dlna:cleartextSize=\"5x\"")), false, 0},
        {"not DIDL-Lite", "<x", false, 0},
    };
    for (const row &r : rows) {
        // Rows that find nothing expect 0 here, so a failed call must not leave a partly read
        // number behind, such as the 5 of "5x".
        uint64_t size = 0;
        EXPECT_EQ(downloader_estimate_size(r.text.c_str(), kUrl, &size), r.found) << r.name;
        EXPECT_EQ(size, r.size) << r.name;
    }
}

// Bit 22 together with bit 20 gives background even for a video. Otherwise the class decides:
// video and audio stream, other classes here are interactive. A class matches whole or up to a
// dot, so videoItem.movie is video while videoItemX is not. Without a matching res that has
// protocolInfo the call fails.
TEST(DownloaderTransferMode, FromTheFlagsAndTheClass) {
    struct row {
        const char *name;
        std::string text;
        bool ok;
        int32_t mode;
    } rows[] = {
        {"bits 20 and 22",
         didl("object.item.videoItem",
              res(protocol(std::string("DLNA.ORG_PN=X;DLNA.ORG_FLAGS=") + kFlagsBackground))),
         true, PAV_TRANSFER_MODE_BACKGROUND},
        {"bit 20 only, video",
         didl("object.item.videoItem.movie",
              res(protocol(std::string("DLNA.ORG_FLAGS=") + kFlagsStreaming))),
         true, PAV_TRANSFER_MODE_STREAMING},
        {"audio", didl("object.item.audioItem", res(protocol("DLNA.ORG_PN=X"))), true,
         PAV_TRANSFER_MODE_STREAMING},
        {"image", didl("object.item.imageItem", res(protocol("DLNA.ORG_PN=X"))), true,
         PAV_TRANSFER_MODE_INTERACTIVE},
        {"a class that only starts like video",
         didl("object.item.videoItemX", res(protocol("DLNA.ORG_PN=X"))), true,
         PAV_TRANSFER_MODE_INTERACTIVE},
        {"no protocolInfo", didl("object.item.videoItem", res("size=\"1\"")), false, 0},
        {"no matching res", didl("object.item.videoItem", res(protocol("DLNA.ORG_PN=X"), "x")),
         false, 0},
    };
    for (const row &r : rows) {
        // Reset for each row, so the failing rows also check that no mode comes back with the
        // false result.
        int32_t mode = 0;
        EXPECT_EQ(downloader_transfer_mode(r.text.c_str(), kUrl, &mode), r.ok) << r.name;
        EXPECT_EQ(mode, r.mode) << r.name;
    }
}

// The res elements of a kept document, as (protocolInfo, text).
std::vector<std::pair<std::string, std::string>> kept_res(const std::string &text) {
    std::vector<std::pair<std::string, std::string>> out;
    // XML_PARSE_NONET keeps libxml2 from fetching anything over the network while it parses.
    xmlDoc *doc = xmlReadMemory(text.data(), static_cast<int>(text.size()), nullptr, nullptr,
                                XML_PARSE_NONET);
    // Unparsable output gives an empty list, which differs from every expected row, so the
    // comparison fails and prints the text.
    if (doc == nullptr) return out;
    // The items are the children of the root and the res elements their children. A text node
    // between items has no children, so the inner loop passes it by.
    for (xmlNode *item = xmlDocGetRootElement(doc)->children; item; item = item->next) {
        for (xmlNode *n = item->children; n; n = n->next) {
            // For an element libxml2 keeps the name without its prefix, so the comparison is with
            // the bare local name.
            if (n->type != XML_ELEMENT_NODE || std::string((const char *)n->name) != "res")
                continue;
            // xmlGetProp returns a new copy, or null when the attribute is missing, which is
            // recorded as an empty string. This copy and the one from xmlNodeGetContent belong to
            // the caller and are released below, after the vector has made its own strings.
            xmlChar *pi = xmlGetProp(n, BAD_CAST "protocolInfo");
            xmlChar *content = xmlNodeGetContent(n);
            out.emplace_back(pi ? (const char *)pi : "", (const char *)content);
            xmlFree(pi);
            xmlFree(content);
        }
    }
    xmlFreeDoc(doc);
    return out;
}

// Two rules meet here. A res with another URL is dropped, but if it carries the ARIB profile, that
// profile is appended to the protocolInfo of the kept res. The profile therefore has to be picked
// up from elements that do not survive, and the second row shows that it may come after the res it
// marks.
TEST(DownloaderBlock, KeepsOnlyTheResOfTheUrlAndMarksAribRecordings) {
    const std::string original =
        "http-get:*:application/x-dtcp1:DLNA.ORG_PN=X;ARIB.OR.JP_PN=MPEG_TTS_CP";
    // Has no ARIB parameter of its own, so one found in the result can only have come from the
    // other res.
    const std::string converted =
        "http-get:*:application/x-dtcp1:DLNA.ORG_PN=DTCP_MPEG_TS_JP_T;DLNA.ORG_CI=1";
    struct row {
        const char *name;
        std::string text;
        std::vector<std::pair<std::string, std::string>> expected;
    } rows[] = {
        {"the ARIB original marks the kept converted res",
         didl("object.item.videoItem", res("protocolInfo=\"" + original + "\"", "http://x/orig") +
                                           res("protocolInfo=\"" + converted + "\"")),
         {{converted + ";ARIB.OR.JP_PN=MPEG_TTS_CP", kUrl}}},
        {"a converted res before the original is passed over",
         didl("object.item.videoItem",
              res("protocolInfo=\"" + converted + "\"") +
                  res("protocolInfo=\"" + original + "\"", "http://x/orig")),
         {{converted + ";ARIB.OR.JP_PN=MPEG_TTS_CP", kUrl}}},
        {"no ARIB profile: unchanged",
         didl("object.item.videoItem", res(protocol("DLNA.ORG_PN=X"), "http://x/orig") +
                                           res("protocolInfo=\"" + converted + "\"")),
         {{converted, kUrl}}},
        {"every res of the URL stays",
         didl("object.item.videoItem", res(protocol("DLNA.ORG_PN=A")) +
                                           res(protocol("DLNA.ORG_PN=B"), "http://x/y") +
                                           res(protocol("DLNA.ORG_PN=C"))),
         {{"http-get:*:application/x-dtcp1:DLNA.ORG_PN=A", kUrl},
          {"http-get:*:application/x-dtcp1:DLNA.ORG_PN=C", kUrl}}},
    };
    for (const row &r : rows) {
        std::string out;
        // An assertion that ends the test, since the text in out means nothing after a failed
        // rewrite.
        ASSERT_TRUE(downloader_rewrite_didl(r.text.c_str(), kUrl, &out)) << r.name;
        EXPECT_EQ(kept_res(out), r.expected) << r.name << "\n" << out;
    }
    std::string out;
    // Well-formed but without an item, so there is no res to keep; the next call gets text that
    // does not parse at all.
    EXPECT_FALSE(downloader_rewrite_didl("<DIDL-Lite/>", kUrl, &out));
    EXPECT_FALSE(downloader_rewrite_didl("<DIDL", kUrl, &out));
}

// The first line is a list of decimal 32-bit rates separated by commas. Reading stops at the first
// bad item and the call fails, but the rates before it stay in the table: "10,x,30" leaves 10 and
// never reaches 30. The value 4294967296 is one more than a uint32_t can hold.
TEST(DownloaderBandLimit, ReadsTheFirstLineOfRates) {
    pu_testing::scratch_dir dir;
    struct row {
        const char *name;
        const char *content;  // NULL: no file
        bool ok;
        // What the table holds after the call, for failing rows too.
        std::vector<uint32_t> table;
    } rows[] = {
        {"rates", "1000000,500000,100\nignored\n", true, {1000000, 500000, 100}},
        {"one rate without line end", "2000000", true, {2000000}},
        {"empty file", "", false, {}},
        {"a word", "fast\n", false, {}},
        {"a bad item after good ones", "10,x,30\n", false, {10}},
        {"above 32 bits", "4294967296\n", false, {}},
        {"an empty item", "10,,30\n", false, {10}},
        {"missing file", nullptr, false, {}},
    };
    int i = 0;
    for (const row &r : rows) {
        // Each row has its own file name, so the missing-file row cannot pick up a file written by
        // an earlier one.
        const std::string path = dir.file("limit" + std::to_string(i++));
        if (r.content != nullptr) pu_testing::write_file(path, r.content);
        pu_uint32_array table;
        pu_uint32_array_init(&table);
        EXPECT_EQ(downloader_load_band_limit(path.c_str(), &table), r.ok) << r.name;
        std::vector<uint32_t> got;
        for (uint32_t k = 0; k < pu_array_count(&table); ++k)
            got.push_back(pu_uint32_array_get_pos(&table, k));
        EXPECT_EQ(got, r.table) << r.name;
        pu_array_free(&table);
        // A file the downloader cannot use keeps it from being created.
        EXPECT_EQ(downloader_init(nullptr, nullptr, path.c_str()), r.ok) << r.name;
        EXPECT_EQ(downloader_get_singleton() != nullptr, r.ok) << r.name;
        // Runs after a refused init as well, so it has to cope with there being no downloader. It
        // also clears the way for the next row's init.
        downloader_free();
    }
    EXPECT_FALSE(downloader_init(nullptr, nullptr, nullptr));
}

// Only type and status matter to these tests. Status 1 is a start, 2 is progress and 3 is an end.
// The values are given in member order, so a change to the layout of transfer_event has to be
// followed here.
transfer_event event_of(uint32_t type, uint32_t status) {
    return {type, status, nullptr, nullptr, 100, 0};
}

// The number of other transfers is the index into the table: none gives 3000000, one gives
// 2000000, and two, which is past the last entry, gives 100000.
TEST(DownloaderBandLimit, OtherTransfersPickTheTableEntry) {
    pu_testing::scratch_dir dir;
    const std::string path = dir.file("limit");
    pu_testing::write_file(path, "3000000,2000000\n");
    ASSERT_TRUE(downloader_init(nullptr, nullptr, path.c_str()));
    // on_event takes the downloader as its user value, so the steps below can call it directly
    // with no delegater in between.
    void *self = downloader_get_singleton();
    // Init loads the table but does not apply it; until start the rate is this fixed value.
    EXPECT_EQ(downloader_get_byterate(), 100000000u);
    // Without an EventDelegater start fails, but the first entry applies.
    EXPECT_FALSE(downloader_start());
    EXPECT_EQ(downloader_get_byterate(), 3000000u);
    using pemra::dmsp::downloader::impl;
    // Count and rate are the values expected after the step. The steps build on each other, so
    // their order matters. There is one count for all types: after starts of types 1 and 3, an end
    // of type 5 still lowers it from 2 to 1.
    struct step {
        uint32_t type, status, count, rate;
    } steps[] = {
        {1, 1, 1, 2000000}, {4, 2, 1, 2000000},  // progress changes nothing
        {2, 1, 1, 2000000},                      // downloads are not other transfers
        {9, 1, 1, 2000000},                      // nor are unknown types
        {3, 1, 2, 100000},                       // beyond the table
        {5, 3, 1, 2000000}, {1, 3, 0, 3000000},
        {4, 3, 0, 3000000},  // an end without its start keeps the count at 0
        {5, 1, 1, 2000000},
    };
    for (const step &s : steps) {
        impl::on_event(event_of(s.type, s.status), self);
        EXPECT_EQ(downloader_get_other_transfer_count(), s.count) << s.type << "/" << s.status;
        EXPECT_EQ(downloader_get_byterate(), s.rate) << s.type << "/" << s.status;
    }
    downloader_free();
}

// ---- handler maps and the delegater

struct seen {
    std::vector<std::string> calls;
};
// Global because the handlers use their user value as a label, leaving no other way to reach the
// record. Each test has to clear it before it compares.
seen g_seen;

// Records name, type in decimal and user value, so type 7 with user "b" becomes "first:7:b". The
// user value must be null or a C string.
void first(const transfer_event &e, void *user) {
    g_seen.calls.push_back("first:" + std::to_string(e.type) + ":" +
                           (user ? static_cast<const char *>(user) : "-"));
}
void second(const transfer_event &e, void *user) {
    g_seen.calls.push_back("second:" + std::to_string(e.type) + ":" +
                           (user ? static_cast<const char *>(user) : "-"));
}

// Must be set before meddler is delivered to, as meddler uses it unchecked.
pemra::dmsp::util::transfer_event_handler_map *g_meddled = nullptr;
// Tries to add and to remove a handler from inside a delivery and records what the map answered.
void meddler(const transfer_event &, void *) {
    g_seen.calls.push_back(g_meddled->add(second, nullptr) ? "added" : "refused");
    g_seen.calls.push_back(g_meddled->del(first) ? "removed" : "refused");
}

// Adding a listed handler again succeeds but only replaces its user value, so the size stays 1 and
// "b" is delivered. Removing a handler that is not listed also counts as success; only a null
// handler is turned down.
TEST(TransferEventHandlerMap, OneEntryPerHandlerAndNoChangeDuringDelivery) {
    pemra::dmsp::util::transfer_event_handler_map map;
    g_seen.calls.clear();
    EXPECT_FALSE(map.add(nullptr, nullptr));
    EXPECT_TRUE(map.add(first, const_cast<char *>("a")));
    EXPECT_TRUE(map.add(first, const_cast<char *>("b")));
    EXPECT_EQ(map.size(), 1u);
    EXPECT_TRUE(map.del(second));  // not listed
    map.deliver(event_of(7, 1));
    EXPECT_EQ(g_seen.calls, std::vector<std::string>{"first:7:b"});

    g_meddled = &map;
    ASSERT_TRUE(map.add(meddler, nullptr));
    g_seen.calls.clear();
    map.deliver(event_of(1, 1));
    // Size alone proves little: if both the add and the removal had gone through, it would be 2 as
    // well. The two refusals counted below settle it.
    EXPECT_EQ(map.size(), 2u);
    EXPECT_NE(std::find(g_seen.calls.begin(), g_seen.calls.end(), "refused"), g_seen.calls.end());
    EXPECT_EQ(std::count(g_seen.calls.begin(), g_seen.calls.end(), "refused"), 2);
}

// The delegater's service without a stack: init, start and stop on a record of its own.
class DelegaterTest : public ::testing::Test {
protected:
    // The transporter and the downloader are created before the service that subscribes to them.
    // The limit file is needed because downloader_init refuses to work without a usable one.
    void SetUp() override {
        g_seen.calls.clear();
        pu_testing::write_file(dir_.file("limit"), "1000\n");
        ASSERT_TRUE(dtcp_transporter_init());
        ASSERT_TRUE(downloader_init(nullptr, nullptr, dir_.file("limit").c_str()));
        ASSERT_TRUE(eds_service_init(&instance_));
        // Filled in by eds_service_init, so it can be read only afterwards. The add and del
        // functions take it as their first argument.
        service_ = instance_.private_data;
    }
    // Takes down in reverse order, so the service lets go of both producers while they still
    // exist. Some tests have already stopped the service, never started it or freed the
    // downloader, so stop and downloader_free must bear such calls.
    void TearDown() override {
        eds_service_stop(&instance_);
        eds_service_free(&instance_);
        downloader_free();
        dtcp_transporter_free();
    }
    template <typename F>
    F find(const char *name) {
        return reinterpret_cast<F>(eds_service_query_interface(name));
    }
    pu_testing::scratch_dir dir_;
    pupnp_dvc_service_instance instance_ = {};
    void *service_ = nullptr;
};

TEST_F(DelegaterTest, QueryInterfaceAnswersItsNames) {
    EXPECT_EQ(find<void *>(eds_interface_name_add_event_handler()),
              reinterpret_cast<void *>(eds_add_event_handler));
    EXPECT_EQ(find<void *>(eds_interface_name_del_event_handler()),
              reinterpret_cast<void *>(eds_del_event_handler));
    EXPECT_EQ(find<void *>("pupnp_dvc_service_start"), reinterpret_cast<void *>(eds_service_start));
    // A name the service does not implement is answered with null, just like an unknown one.
    EXPECT_EQ(find<void *>("pupnp_dvc_service_upnp_action"), nullptr);
    EXPECT_EQ(find<void *>("anything"), nullptr);
    // The literal text is pinned because other code may look the functions up by it.
    EXPECT_STREQ(eds_interface_name_add_event_handler(),
                 "eds_event_interface_name_add_event_handler");
    EXPECT_STREQ(eds_interface_name_del_event_handler(),
                 "eds_event_interface_name_del_event_handler");
    EXPECT_FALSE(eds_service_http(&instance_, nullptr, nullptr));
}

TEST_F(DelegaterTest, PassesEveryEventOnBetweenStartAndStop) {
    auto add = find<eds_add_event_handler_function>(eds_interface_name_add_event_handler());
    auto del = find<eds_del_event_handler_function>(eds_interface_name_del_event_handler());
    ASSERT_TRUE(add(service_, first, const_cast<char *>("a")));
    ASSERT_TRUE(add(service_, first, const_cast<char *>("b")));  // replaces the user value
    ASSERT_TRUE(add(service_, second, nullptr));
    EXPECT_TRUE(del(service_, meddler));  // not listed

    // Before start nothing arrives.
    dtcp_transporter_publish_event(event_of(1, 1));
    EXPECT_TRUE(g_seen.calls.empty());

    pu_testing::log_capture log;
    ASSERT_TRUE(eds_service_start(&instance_));
    // The one handler is the delegater's own; its listeners are kept in its list and are not
    // subscribed to the downloader.
    EXPECT_EQ(downloader_handler_count(), 1u);
    dtcp_transporter_publish_event(event_of(1, 1));
    dtcp_transporter_publish_event(event_of(42, 3));  // an unknown type too
    dtcp_transporter_publish_event(event_of(4, 2));
    std::vector<std::string> want = {"first:1:b",   "second:1:-", "first:42:b",
                                     "second:42:-", "first:4:b",  "second:4:-"};
    // Listeners are called in order of their function addresses, not in the order they were added,
    // and the linker decides which address is lower. The addresses are compared as integers
    // because the order of unrelated function pointers is unspecified.
    if (reinterpret_cast<uintptr_t>(&first) > reinterpret_cast<uintptr_t>(&second))
        want = {"second:1:-", "first:1:b", "second:42:-", "first:42:b", "second:4:-", "first:4:b"};
    EXPECT_EQ(g_seen.calls, want);
    EXPECT_TRUE(log.contains("delegater:on_event: type:1, status:1"));
    // The log writes the type in hex, so 42 appears as 2a.
    EXPECT_TRUE(log.contains("delegater:on_event: type:2a, status:3"));
    EXPECT_FALSE(log.contains("type:4, status:2")) << "progress is passed on without a line";

    ASSERT_TRUE(eds_service_stop(&instance_));
    EXPECT_EQ(downloader_handler_count(), 0u);
    g_seen.calls.clear();
    dtcp_transporter_publish_event(event_of(1, 3));
    EXPECT_TRUE(g_seen.calls.empty());
    // Stop keeps the listeners: a new start hears again.
    ASSERT_TRUE(eds_service_start(&instance_));
    dtcp_transporter_publish_event(event_of(1, 3));
    // One call for each of the two listeners. Four would mean the restart had subscribed a second
    // time.
    EXPECT_EQ(g_seen.calls.size(), 2u);
}

// Starting from inside a DTCP transporter handler makes the transporter refuse the second
// subscription.
pupnp_dvc_service_instance *g_starting = nullptr;
// Starts as true, so a false afterwards proves that the handler ran and that the start inside it
// failed.
bool g_started = true;
void start_inside(const transfer_event &, void *) {
    g_started = eds_service_start(g_starting);
}

// The failed start does not undo its first half: the subscription to the downloader stays, and it
// takes a stop to remove it. Whoever gets false from start therefore still has to call stop.
TEST_F(DelegaterTest, RefusedTransporterKeepsTheDownloaderSubscription) {
    g_starting = &instance_;
    ASSERT_TRUE(dtcp_transporter_add_event_handler(start_inside, nullptr));
    dtcp_transporter_publish_event(event_of(1, 1));
    // Done after the publish has returned, since the list is not open to changes during a
    // delivery.
    dtcp_transporter_remove_event_handler(start_inside);
    EXPECT_FALSE(g_started);
    EXPECT_EQ(downloader_handler_count(), 1u);
    ASSERT_TRUE(eds_service_stop(&instance_));
    EXPECT_EQ(downloader_handler_count(), 0u);
}

TEST_F(DelegaterTest, StartFailsWithoutTheDownloader) {
    // TearDown frees the downloader once more after this.
    downloader_free();
    EXPECT_FALSE(eds_service_start(&instance_));
    EXPECT_TRUE(eds_service_stop(&instance_));
}

}  // namespace

namespace {

// A stack whose device declares the EventDelegater: the downloader binds to it at start, and
// the DTCP transporter's transfers reach its band limiter through the delegater.
TEST(DelegaterStack, DownloaderStartBindsAndTransfersSetTheRate) {
    // The static initialiser runs the install once per process, even when the test is repeated.
    static const bool installed = [] {
        pupnp_http_install();
        return true;
    }();
    (void)installed;
    pu_testing::scratch_dir dir;
    // The service id in this description has to equal the one registered below, as that is what
    // ties the declared service to its implementation.
    pu_testing::write_file(
        dir.file("desc.xml"),
        "<?xml version=\"1.0\"?>\n<root xmlns=\"urn:schemas-upnp-org:device-1-0\" "
        "xmlns:pemra=\"urn:schemas-harlok-com:device-1-0\"><device>"
        "<deviceType>urn:schemas-upnp-org:device:MediaServer:1</deviceType>"
        "<friendlyName>test</friendlyName><UDN>uuid:00000000-0000-0000-0000-000000000084</UDN>"
        "<serviceList><pemra:X_service><pemra:X_serviceType>"
        "urn:schemas-harlok-com:service:document:1</pemra:X_serviceType><pemra:X_serviceId>" +
            std::string(EDS_SERVICE_ID) +
            "</pemra:X_serviceId><pemra:X_url>/EventDelegater/</pemra:X_url></pemra:X_service>"
            "</serviceList></device></root>\n");
    pu_testing::write_file(
        dir.file("conf.xml"),
        "<?xml version=\"1.0\"?>\n<root xmlns=\"urn:schemas-harlok-com:device_conf-1-0\">"
        "<desc_list><desc><path>" +
            dir.file("desc.xml") +
            "</path><location>/dev/desc.xml</location></desc></desc_list></root>");
    pu_testing::write_file(dir.file("limit"), "3000000,2000000,1000000\n");
    // Static, so the pointer handed to the stack stays valid for as long as the stack may use it.
    static const pupnp_dvc_service_interface eds = {EDS_SERVICE_ID, eds_service_query_interface};
    pupnp handle{};
    ASSERT_TRUE(pupnp_init(&handle, 0, 0));
    ASSERT_TRUE(pupnp_set_http_listen_address(&handle, "127.0.0.1", nullptr));
    ASSERT_TRUE(pupnp_dvc_enable_http_server(&handle, true));
    ASSERT_TRUE(pupnp_dvc_setup(&handle, dir.file("conf.xml").c_str()));
    // Registration and downloader_init both come before pupnp_start, because that call starts the
    // service, and the service cannot start without a downloader.
    ASSERT_TRUE(pupnp_dvc_register_service(&handle, &eds));
    ASSERT_TRUE(downloader_init(&handle, nullptr, dir.file("limit").c_str()));
    ASSERT_TRUE(pupnp_start(&handle));  // the delegater subscribes to both producers

    EXPECT_TRUE(downloader_start());
    EXPECT_EQ(downloader_get_byterate(), 3000000u);
    // The event goes from the transporter to the delegater and on to the downloader, which counts
    // it and moves to the second table entry. The export start below makes the count 2 and picks
    // the third; the end of the stream brings it back to 1.
    dtcp_transporter_publish_event(event_of(pemra::dmsp::util::transfer_event_type_stream, 1));
    EXPECT_EQ(downloader_get_other_transfer_count(), 1u);
    EXPECT_EQ(downloader_get_byterate(), 2000000u);
    dtcp_transporter_publish_event(event_of(pemra::dmsp::util::transfer_event_type_export, 1));
    EXPECT_EQ(downloader_get_byterate(), 1000000u);
    dtcp_transporter_publish_event(event_of(pemra::dmsp::util::transfer_event_type_stream, 3));
    EXPECT_EQ(downloader_get_byterate(), 2000000u);

    // Stopped while the delegater is still running, the reverse of the start order.
    downloader_stop();
    pupnp_stop(&handle);
    // Once the delegater stopped, transfers reach the downloader no more.
    dtcp_transporter_publish_event(event_of(pemra::dmsp::util::transfer_event_type_stream, 1));
    // The 1 is the export that never ended. Stopping the downloader does not reset the count, and
    // a delivered start would have made it 2.
    EXPECT_EQ(downloader_get_other_transfer_count(), 1u);
    pupnp_free(&handle);
    downloader_free();
}

}  // namespace
