// The ContentDirectory entity in process: parameters and life cycle, request classes, Browse
// paging and its errors, sort criteria, hidden ids, rating headers, default sort orders,
// eventing and the capability actions, protocolInfo merging and the created list.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <thread>

#include "av/pav_dlna.h"
#include "metadata/pmetadata_populator.h"
#include "server/tests/cds_entity_fixture.h"
#include "util/net/pu_netif.h"
#include "util/pu_alloc.h"
#include "util/pu_csv.h"

namespace {

using pu_cds_test::CdsEntity;
using pu_cds_test::collected;
using pu_cds_test::kLocalPeer;
using pu_cds_test::kNetworkPeer;
using pu_cds_test::request;

// A browse streams its result as begin, chunks of at most 128 objects and end. The chunk sizes,
// the place of the DIDL-Lite tags and both counts are checked together, so a change to the paging
// loop shows up here first.
TEST_F(CdsEntity, BrowsePagesInChunksOf128) {
    fill("C", 300);
    struct row {
        uint32_t start, count;
        std::vector<size_t> chunks;
        uint32_t returned;
    };
    // A count of 0 means no limit: from start 0 it gives 300 = 128 + 128 + 44, and from start 290
    // the 10 that remain. Chunks are counted from the requested start, not from multiples of 128,
    // so 100/130 gives 128 + 2.
    for (const row &r : std::vector<row>{{0, 0, {128, 128, 44}, 300},
                                         {0, 300, {128, 128, 44}, 300},
                                         {290, 0, {10}, 10},
                                         {0, 5, {5}, 5},
                                         {100, 130, {128, 2}, 130}}) {
        SCOPED_TRACE(std::to_string(r.start) + "/" + std::to_string(r.count));
        collected got = browse(kNetworkPeer, "C", "BrowseDirectChildren", r.start, r.count);
        // Stops the test here on a failed browse, because front() and back() below need at least
        // one chunk.
        ASSERT_TRUE(got.begun && !got.failed) << got.error;
        EXPECT_EQ(got.sizes(), r.chunks);
        EXPECT_EQ(got.chunks.front().rfind("<DIDL-Lite", 0), 0u);
        EXPECT_NE(got.chunks.back().find("</DIDL-Lite>"), std::string::npos);
        // Written as i + 1 < size() because size() is unsigned: size() - 1 would wrap round for an
        // empty list. The chunks before the last must leave the document open, since they are
        // joined by the receiver.
        for (size_t i = 0; i + 1 < got.chunks.size(); ++i) {
            EXPECT_EQ(got.chunks[i].find("</DIDL-Lite>"), std::string::npos);
        }
        ASSERT_TRUE(got.ended);
        EXPECT_EQ(got.counts.number_returned, r.returned);
        // The total is the number of children in the container and stays 300 for every row,
        // however small the page is.
        EXPECT_EQ(got.counts.total_matches, 300u);
    }
}

// With no children the loop still has to produce a document: one chunk carries both the opening
// and the closing tag, and both counts are 0.
TEST_F(CdsEntity, BrowseOfAnEmptyContainerIsOneChunkWithStartAndEnd) {
    write({container("E", "0")});
    collected got = browse(kNetworkPeer, "E", "BrowseDirectChildren", 0, 0);
    ASSERT_EQ(got.chunks.size(), 1u);
    EXPECT_EQ(got.chunks[0].rfind("<DIDL-Lite", 0), 0u);
    EXPECT_NE(got.chunks[0].find("</DIDL-Lite>"), std::string::npos);
    EXPECT_EQ(got.counts.number_returned, 0u);
    EXPECT_EQ(got.counts.total_matches, 0u);
}

// An error is handed to the begin callback instead of a result. After that neither a chunk nor the
// end may follow, which is why chunks and ended are checked along with the code.
TEST_F(CdsEntity, BrowseErrorsReachBeginOnly) {
    write({container("E", "0"), item("T", "E")});
    struct row {
        const char *id, *flag, *sort, *peer, *error;
    };
    // The flag is compared with its exact case, so two near misses and an empty flag all give 402.
    // An unknown id gives 701 for either flag. A sort key needs a leading + or -, and one barred
    // key spoils the whole list: in the last row +dc:title alone would pass.
    for (const row &r : std::vector<row>{
             {"E", "browsedirectchildren", nullptr, kNetworkPeer, "402"},
             {"E", "BrowseMetaData", nullptr, kNetworkPeer, "402"},
             {"T", "", nullptr, kNetworkPeer, "402"},
             {"nothing", "BrowseMetadata", nullptr, kNetworkPeer, "701"},
             {"nothing", "BrowseDirectChildren", nullptr, kNetworkPeer, "701"},
             // Sort keys a client may not use.
             {"E", "BrowseDirectChildren", "dc:title", kNetworkPeer, "709"},
             {"E", "BrowseDirectChildren", "+upnp:bogusKey", kNetworkPeer, "709"},
             {"E", "BrowseDirectChildren", "+pemra:playCount", kNetworkPeer, "709"},
             {"E", "BrowseDirectChildren", "-pemra:objectCreateTime", kNetworkPeer, "709"},
             {"E", "BrowseDirectChildren", "+dc:title,-pemra:lastPlayTime", kNetworkPeer, "709"},
         }) {
        // A null sort means that no criteria were given; it is replaced here because a std::string
        // cannot be built from a null pointer.
        SCOPED_TRACE(std::string(r.id) + " " + r.flag + " " + (r.sort ? r.sort : ""));
        collected got = browse(r.peer, r.id, r.flag, 0, 0, r.sort);
        EXPECT_TRUE(got.begun);
        EXPECT_TRUE(got.failed);
        EXPECT_EQ(got.error, r.error);
        EXPECT_TRUE(got.chunks.empty());
        EXPECT_FALSE(got.ended);
    }
    // The box itself may sort by every key the database has.
    collected local = browse(kLocalPeer, "E", "BrowseDirectChildren", 0, 0, "+pemra:playCount");
    // The same key gave 709 to the network peer above, so the refusal depends on who asks and not
    // on whether the database can sort by it.
    EXPECT_FALSE(local.failed) << local.error;
    collected ok = browse(kNetworkPeer, "E", "BrowseDirectChildren", 0, 0, "-dc:title,+dc:date");
    EXPECT_FALSE(ok.failed) << ok.error;
}

// For BrowseMetadata the object itself is the result, so both counts are 1 and the tags share one
// chunk, although start and count are passed as 0.
TEST_F(CdsEntity, BrowseMetadataIsOneCompleteDocument) {
    write({container("E", "0"), item("T", "E")});
    collected got = browse(kNetworkPeer, "T", "BrowseMetadata", 0, 0);
    ASSERT_FALSE(got.failed) << got.error;
    ASSERT_EQ(got.chunks.size(), 1u);
    EXPECT_NE(got.chunks[0].find("<DIDL-Lite"), std::string::npos);
    EXPECT_NE(got.chunks[0].find("id=\"T\""), std::string::npos);
    EXPECT_NE(got.chunks[0].find("</DIDL-Lite>"), std::string::npos);
    EXPECT_EQ(got.counts.number_returned, 1u);
    EXPECT_EQ(got.counts.total_matches, 1u);
}

// The same stored item is read by both peers. Vendor attributes and elements are removed for the
// network when the answer is made, while the stored object keeps them, as the local browse shows.
TEST_F(CdsEntity, InternalIdsReachOnlyTheBox) {
    write({container("E", "0"),
           item("T", "E",
                "<res protocolInfo=\"http-get:*:audio/mpeg:*\" pemra:file=\"/mnt/media/t.mp3\" "
                "pemra:transporter=\"file\">http://[[IP]]:[[PORT]]/T_0.mp3</res>"
                "<pemra:playCount>3</pemra:playCount>")});
    for (const char *flag : {"BrowseMetadata", "BrowseDirectChildren"}) {
        // Metadata is asked of the item and children of its parent, so both ways of browsing
        // return T and the same checks hold for each.
        const char *id = std::string(flag) == "BrowseMetadata" ? "T" : "E";
        collected network = browse(kNetworkPeer, id, flag, 0, 0);
        ASSERT_FALSE(network.failed) << network.error;
        // The res element itself has to survive: only its pemra attributes are taken out, and the
        // URL still reaches the client.
        EXPECT_NE(network.all().find("T_0.mp3"), std::string::npos);
        EXPECT_EQ(network.all().find("pemra:file"), std::string::npos) << network.all();
        EXPECT_EQ(network.all().find("pemra:transporter"), std::string::npos);
        EXPECT_EQ(network.all().find("pemra:playCount"), std::string::npos);
        collected local = browse(kLocalPeer, id, flag, 0, 0);
        ASSERT_FALSE(local.failed) << local.error;
        EXPECT_NE(local.all().find("pemra:file=\"/mnt/media/t.mp3\""), std::string::npos);
        EXPECT_NE(local.all().find("pemra:playCount"), std::string::npos);
    }
}

// Search delivers through the same three callbacks as Browse and cuts its result the same way: 200
// matches give 128 + 72. The class condition restricts the total to items, so it equals the number
// that was filled in.
TEST_F(CdsEntity, SearchUsesTheResultLoop) {
    fill("C", 200);
    collected got;
    request r(kNetworkPeer);
    ASSERT_TRUE(action_search(&instance, &r.value, "0", "upnp:class derivedfrom \"object.item\"",
                              "*", 0, 0, "+dc:title", collected::begin, collected::chunk,
                              collected::end, &got));
    EXPECT_EQ(got.sizes(), (std::vector<size_t>{128, 72}));
    EXPECT_EQ(got.counts.total_matches, 200u);
    // A fresh collector keeps the state of the search that worked out of this one. The criteria
    // stop after the operator, so parsing fails, the action returns false and begin receives 708.
    collected bad;
    EXPECT_FALSE(action_search(&instance, &r.value, "0", "dc:title ==", "*", 0, 0, nullptr,
                               collected::begin, collected::chunk, collected::end, &bad));
    EXPECT_EQ(bad.error, "708");
}

// The rating parameters the database receives for each header set.
struct parameter_spy {
    // The operation is a plain function pointer and cannot carry state, so the recorded values and
    // the replaced function are static. They outlive a single browse and must be cleared between
    // uses.
    static inline std::map<std::string, std::string> seen;
    static inline pu_bool (*real)(pcdsrdb *, pcdsrdb_connection *, const char *,
                                  const char *) = nullptr;
    // Records the value and then passes the call on, so the database still gets each parameter and
    // the browse runs as usual. If a name is set twice, the later value stays in the map.
    static pu_bool record(pcdsrdb *db, pcdsrdb_connection *c, const char *name, const char *value) {
        seen[name] = value;
        return real(db, c, name, value);
    }
};

TEST_F(CdsEntity, RatingHeadersTurnRatingsOn) {
    write({container("E", "0")});
    // The original has to be saved before the next line replaces it; in the other order record()
    // would call itself without end.
    parameter_spy::real = db->ops.set_connection_parameter;
    db->ops.set_connection_parameter = parameter_spy::record;
    struct row {
        std::vector<std::string> headers;
        const char *sptv, *catv;
    };
    // Without a header both ratings are disabled ("1"). PEMRA-PPL turns on both, X-ParentalLock
    // the sptv one and X_JLABS_PLR the catv one. The presence of the header decides, not its
    // value: "X-ParentalLock: 0" and an empty PEMRA-PPL count too. Names are compared without
    // regard to case, but another spelling, as in X-Parental-Lock, has no effect.
    for (const row &r : std::vector<row>{{{}, "1", "1"},
                                         {{"PEMRA-PPL: 1"}, "0", "0"},
                                         {{"pemra-ppl:"}, "0", "0"},
                                         {{"X-ParentalLock: 0"}, "0", "1"},
                                         {{"X_JLABS_PLR: 5"}, "1", "0"},
                                         {{"X-ParentalLock: 1", "x_jlabs_plr: 1"}, "0", "0"},
                                         {{"X-Parental-Lock: 1"}, "1", "1"}}) {
        // Without this a value left from the row before could satisfy a check although the current
        // browse set nothing.
        parameter_spy::seen.clear();
        collected got =
            browse(kNetworkPeer, "E", "BrowseDirectChildren", 0, 0, nullptr, "*", r.headers);
        EXPECT_FALSE(got.failed) << got.error;
        // If the parameter was not set, operator[] adds an empty string, which differs from both
        // "0" and "1", so the check fails as it should.
        EXPECT_EQ(parameter_spy::seen["disable-sptv-rating"], r.sptv);
        EXPECT_EQ(parameter_spy::seen["disable-catv-rating"], r.catv);
        // No byte limit is configured in this fixture, so no limit may be passed to the database
        // at all.
        EXPECT_EQ(parameter_spy::seen.count("make-result-max-didl-bytes"), 0u);
    }
    // The database outlives this function in the fixture, so its own operation is put back before
    // the spy goes out of use.
    db->ops.set_connection_parameter = parameter_spy::real;
}

// The default order comes from two sources: a fixed one for known ids of the tree, and the
// object's class in the database for other containers. An empty string is a valid answer and is
// different from null, which goes with not_found.
TEST_F(CdsEntity, DefaultSortCriteria) {
    write({container("Album", "0", "object.container.album.musicAlbum"),
           container("List", "0", "object.container.playlistContainer"),
           container("Photos", "0", "object.container.album.photoAlbum"), container("Plain", "0")});
    pcdsrdb_connection *c = pcdsrdb_create_connection(db);
    // The lookups by class read the database on this connection, so they run inside one read
    // transaction.
    ASSERT_TRUE(pcdsrdb_begin_with_flags(db, c, PCDSRDB_READ));
    struct row {
        const char *id, *sort;
        bool not_found;
    };
    // Album and CAT-AUDIO-ALL share one order although the first is found by its class and the
    // second by its id. Photos, VD and ID put the newest date first. Plain has no special class
    // and falls back to the title.
    for (const row &r : std::vector<row>{
             {"0", "", false},
             {"CAT-AUDIO-ALL", "+upnp:album,+upnp:originalTrackNumber,+dc:title", false},
             {"CAT-AUDIO-GENRE", "+dc:title", false},
             {"VD", "-dc:date", false},
             {"ID", "-dc:date", false},
             {"CAT-VIDEO-RPLAYC", "-pemra:playCount", false},
             {"Album", "+upnp:album,+upnp:originalTrackNumber,+dc:title", false},
             {"List", "", false},
             {"Photos", "-dc:date", false},
             {"Plain", "+dc:title", false},
             // Names the tree does not have are looked up like any container.
             {"CAT-VIDEO-DATE", nullptr, true},
             {"missing", nullptr, true}}) {
        SCOPED_TRACE(r.id);
        // Starts as true so that a found row passes only if the function really writes false.
        pu_bool not_found = true;
        const char *got = pmsd_cds_entity_get_default_sort_criteria(db, c, r.id, &not_found);
        if (r.sort == nullptr) {
            EXPECT_EQ(got, nullptr);
        } else {
            ASSERT_NE(got, nullptr);
            EXPECT_STREQ(got, r.sort);
        }
        EXPECT_EQ(static_cast<bool>(not_found), r.not_found);
    }
    // Nothing was written, so the read transaction is simply rolled back; this must come before
    // the connection is freed.
    pcdsrdb_rollback(db, c);
    pcdsrdb_free_connection(db, c);
}

TEST_F(CdsEntity, SortCapabilitiesByRequestClass) {
    // The file's unknown key is dropped; the network never sees a vendor key.
    pu_uchar_array caps;
    // One array serves all the calls below, so each action has to replace its content and not
    // append to it.
    pu_uchar_array_init(&caps);
    const char *error = nullptr;
    request network(kNetworkPeer), local(kLocalPeer);
    ASSERT_TRUE(action_get_sort_capabilities(&instance, &network.value, &caps, &error, nullptr));
    // Compared as a whole string, so the order of the keys and the absence of any further key are
    // checked as well.
    EXPECT_STREQ(pu_uchar_array_str(&caps), "dc:title,dc:date,upnp:album");
    ASSERT_TRUE(action_get_sort_capabilities(&instance, &local.value, &caps, &error, nullptr));
    EXPECT_NE(std::string(pu_uchar_array_str(&caps)).find("pemra:playCount"), std::string::npos);
    // The array still holds the local answer with its pemra keys at this point; the next check
    // therefore also fails if old content is left in place.
    ASSERT_TRUE(action_get_search_capabilities(&instance, &network.value, &caps, &error, nullptr));
    EXPECT_EQ(std::string(pu_uchar_array_str(&caps)).find("pemra:"), std::string::npos);
    EXPECT_NE(std::string(pu_uchar_array_str(&caps)).find("dc:title"), std::string::npos);
    uint32_t id = 99;
    ASSERT_TRUE(action_get_system_update_id(&instance, &network.value, &id, &error, nullptr));
    ASSERT_TRUE(action_get_feature_list(&instance, &network.value, &caps, &error, nullptr));
    pu_testing::write_file(dir.file("features.xml"), pu_uchar_array_str(&caps));
    // Starts as -1 so that a command that could not be run is not taken for a success.
    int status = -1;
    // xmllint only parses the file here, and its exit status 0 means that the feature list is
    // well-formed XML.
    pu_testing::run_command("xmllint --noout '" + dir.file("features.xml") + "'", &status);
    EXPECT_EQ(status, 0);
    pu_array_free(&caps);
}

// Admin rights need two things: a request from the box itself and the header x-access-mode with
// the value admin. The header alone gives a network peer nothing.
TEST(CdsRequest, LocalAndAdmin) {
    struct row {
        const char *peer;
        std::vector<std::string> headers;
        bool local, admin;
    };
    // The header name is matched in any case, but the value exactly: "Admin" from the local peer
    // leaves the request local without admin rights.
    for (const row &r : std::vector<row>{{kLocalPeer, {}, true, false},
                                         {kLocalPeer, {"x-access-mode: admin"}, true, true},
                                         {kLocalPeer, {"X-Access-Mode: admin"}, true, true},
                                         {kLocalPeer, {"x-access-mode: Admin"}, true, false},
                                         {kNetworkPeer, {"x-access-mode: admin"}, false, false},
                                         // IPv6 loopback is the box as well.
                                         {"::1", {"x-access-mode: admin"}, true, true},
                                         {"::2", {"x-access-mode: admin"}, false, false}}) {
        request q(r.peer, r.headers);
        EXPECT_EQ(static_cast<bool>(cds_is_local_request(&q.value, nullptr)), r.local) << r.peer;
        EXPECT_EQ(static_cast<bool>(cds_is_admin_request(&q.value, nullptr)), r.admin) << r.peer;
    }
    // A null request counts as local and as admin, so code that calls in without a request gets
    // full rights. Callers that act for a client must therefore pass its request.
    EXPECT_TRUE(cds_is_local_request(nullptr, nullptr));
    EXPECT_TRUE(cds_is_admin_request(nullptr, nullptr));
    // An address of one of the box's up interfaces counts as the box.
    pu_array interfaces;
    pu_array_init(&interfaces, sizeof(pu_netif));
    // Zeroed first, then only the address and the usable mark are filled in; the mark is what
    // makes the interface count as up.
    pu_netif netif{};
    pu_ip_set(&netif.addr, "10.1.2.3", 0);
    netif.usable = 1;
    pu_array_catn(&interfaces, &netif, 1);
    request from_box("10.1.2.3");
    EXPECT_TRUE(cds_is_local_request(&from_box.value, &interfaces));
    pu_array_free(&interfaces);
}

// The list is one comma-separated string whose order is fixed. Positions are checked where groups
// meet, so a key added to or taken out of a group shows up in the count or at a border.
TEST(CdsInternalIds, OrderAndForms) {
    pu_str_array ids;
    pu_str_array_init(&ids);
    ASSERT_TRUE(pu_csv_split(cds_internal_metadata_ids(), &ids));
    const uint32_t n = pu_array_count(&ids.list);
    // The sum is 107. Nine attributes come in three forms each and fill positions 0 to 26, so
    // position 27 is the first entry of the next group and n - 1 = 106 the last of all.
    EXPECT_EQ(n, 9u * 3 + 11 + 11 + 14 + 44);
    EXPECT_STREQ(pu_str_array_get_pos(&ids, 0), "@pemra:file");
    EXPECT_STREQ(pu_str_array_get_pos(&ids, 1), "item@pemra:file");
    EXPECT_STREQ(pu_str_array_get_pos(&ids, 2), "container@pemra:file");
    EXPECT_STREQ(pu_str_array_get_pos(&ids, 27), "res@pemra:populator");
    EXPECT_STREQ(pu_str_array_get_pos(&ids, n - 1), "upnp:writeStatus@pemra:persistAcrossCrawls");
    // A position below n means the name was found in the list.
    EXPECT_LT(pu_str_array_find(&ids, "pemra:playCount"), n);
    pu_str_array_free(&ids);
}

// Eventing: the listener queues what commits changed; the event message takes it.
class CdsEvents : public CdsEntity {
protected:
    // Plays a database commit by calling the listener directly, so a test can choose the update
    // ids. The ids and their numbers go in two parallel arrays: entry i of one belongs to entry i
    // of the other. The events are handed over with the call, so a caller must not free them
    // afterwards.
    void commit(uint32_t system_update_id, std::vector<std::pair<std::string, uint32_t>> changed,
                std::vector<pcdsrdb_event> events = {}) {
        pcdsrdb_update_info info{};
        info.system_update_id = system_update_id;
        pu_str_array_init(&info.container_ids);
        pu_uint32_array_init(&info.container_update_ids);
        pcdsrdb_event_array_init(&info.events);
        for (const auto &c : changed) {
            pu_str_array_cato(&info.container_ids, c.first.c_str());
            pu_array_catn(&info.container_update_ids, &c.second, 1);
        }
        for (auto &e : events) pu_array_catn(&info.events, &e, 1);
        // The update info is freed right after this call, so whatever the listener queues has to
        // be its own copy.
        EXPECT_TRUE(cds_db_listener(db, nullptr, &info, nullptr));
        pu_str_array_free(&info.container_ids);
        pu_array_free(&info.container_update_ids);
        // Frees the events together with what they hold, which is why this is not a plain
        // pu_array_free.
        pcdsrdb_event_array_free_object(&info.events);
    }
    // The returned struct carries its strings with it; commit() releases them at its end.
    static pcdsrdb_event added(uint32_t id, const char *object, const char *parent) {
        pcdsrdb_event e;
        pcdsrdb_event_init(&e);
        pcdsrdb_event_set_object_added(&e, id, object, parent, "object.item");
        return e;
    }
    // Building the message also takes the pending changes, so a second call reports only what was
    // committed in between. Tests use this to empty the queue as well.
    std::string message(bool *ok) {
        pu_uchar_array set;
        pu_uchar_array_init(&set);
        *ok = cds_append_event_message(&instance, &set);
        // The length comes from used and not from a terminator, and an array without data is read
        // as an empty string because std::string does not accept a null pointer.
        std::string out(
            static_cast<const char *>(set.data) ? static_cast<const char *>(set.data) : "",
            set.used);
        pu_array_free(&set);
        return out;
    }
    // Returns the text between the tags, so "<A>x,5</A>" gives "x,5" for the name A. An element
    // that is not there gives "(none)", which keeps it apart from one that is there but empty. The
    // opening tag must have no attributes to be found.
    static std::string value(const std::string &set, const std::string &name) {
        const std::string open = "<" + name + ">";
        size_t at = set.find(open);
        if (at == std::string::npos) return "(none)";
        at += open.size();
        return set.substr(at, set.find("</" + name + ">", at) - at);
    }
};

// The current back end's commits carry the changed containers: the event names each with its
// new update id, as the "id,updateID" pairs of ContainerUpdateIDs (no LastChange).
TEST_F(CdsEvents, CurrentBackEndEventsCarrySystemUpdateIdAndContainerPairs) {
    // These two flags are checked as start set them; the tests further down set them by hand to
    // choose which form of event they get.
    EXPECT_TRUE(g_cds.container_update_ids_evented);
    EXPECT_FALSE(g_cds.last_change_evented);
    bool ok = false;
    message(&ok);  // what the fixture's start left pending
    // Adding E changes its parent 0, and adding T then changes E, so both containers have to turn
    // up in the one message that follows the two commits.
    write({container("E", "0")});
    write({item("T", "E")});
    const std::string set = message(&ok);
    ASSERT_TRUE(ok);
    const std::string system = value(set, "SystemUpdateID");
    EXPECT_NE(system, "(none)");
    const std::string pairs = value(set, "ContainerUpdateIDs");
    EXPECT_NE(pairs.find("E,"), std::string::npos) << pairs;
    EXPECT_NE(pairs.find("0,"), std::string::npos) << pairs;
    // Each pair gives two values, so n pairs hold 2n - 1 commas, an odd number: "0,5,E,6" has
    // three. An even number would mean that an id lost its update id.
    EXPECT_EQ(std::count(pairs.begin(), pairs.end(), ',') % 2, 1) << pairs;
    EXPECT_EQ(value(set, "LastChange"), "(none)");
    // Sent once: the next event has no pairs.
    EXPECT_EQ(value(message(&ok), "ContainerUpdateIDs"), "(none)");
}

TEST_F(CdsEvents, TwoCommitsOnOneContainerGiveOnePairAfterTheOthers) {
    // Set by hand so that the result does not depend on what start chose for this database.
    g_cds.container_update_ids_evented = 1;
    commit(10, {{"A", 4}, {"B", 5}});
    commit(12, {{"A", 7}});
    bool ok = false;
    std::string set = message(&ok);
    ASSERT_TRUE(ok);
    EXPECT_EQ(value(set, "SystemUpdateID"), "12");
    // The first commit leaves A,4,B,5. The second one removes the old pair of A and appends the
    // new one, so a client sees each container once and with its latest number. SystemUpdateID
    // likewise comes from the later commit.
    EXPECT_EQ(value(set, "ContainerUpdateIDs"), "B,5,A,7");
    // Nothing pending: SystemUpdateID still goes out, without container pairs.
    set = message(&ok);
    ASSERT_TRUE(ok);
    EXPECT_EQ(value(set, "SystemUpdateID"), "12");
    EXPECT_EQ(value(set, "ContainerUpdateIDs"), "(none)");
    // A new subscriber gets the database's SystemUpdateID and an empty ContainerUpdateIDs.
    pu_uchar_array initial;
    pu_uchar_array_init(&initial);
    ASSERT_TRUE(cds_append_initial_event_message(&instance, &initial));
    const std::string first(static_cast<const char *>(initial.data), initial.used);
    pu_array_free(&initial);
    // The commits above went straight to the listener and not through the database, so its own
    // SystemUpdateID is checked for presence and not for the value 12.
    EXPECT_NE(first.find("<SystemUpdateID>"), std::string::npos) << first;
    EXPECT_NE(first.find("<ContainerUpdateIDs"), std::string::npos) << first;
    // An element written as a pair of tags with nothing between them gives "" here; if it were
    // left out, value() would return "(none)".
    EXPECT_EQ(value(first, "ContainerUpdateIDs"), "");
}

TEST_F(CdsEvents, LastChangeIsWellFormedAndSkipsUnknownKinds) {
    g_cds.last_change_evented = 1;
    pcdsrdb_event unknown;
    pcdsrdb_event_init(&unknown);
    pcdsrdb_event_set_object_modified(&unknown, 8, "odd");
    // The setter is used first, so that the event is complete, and the kind is changed afterwards
    // to one the document has no element for.
    unknown.kind = 4;
    pcdsrdb_event modified;
    pcdsrdb_event_init(&modified);
    // The id contains three characters that XML does not allow as they stand in a quoted attribute
    // value, so unescaped output would break the document.
    pcdsrdb_event_set_object_modified(&modified, 9, "M&<\"1");
    pcdsrdb_event deleted;
    pcdsrdb_event_init(&deleted);
    pcdsrdb_event_set_object_deleted(&deleted, 10, "D");
    commit(10, {}, {added(7, "N", "P"), unknown, modified, deleted});
    pu_uchar_array doc;
    pu_uchar_array_init(&doc);
    // Building the document only reads the pending events. They are taken later, when the event
    // message goes out, so this call may be made before message().
    ASSERT_TRUE(cds_make_last_change(&doc, &g_cds.pending_events));
    const std::string text(static_cast<const char *>(doc.data), doc.used);
    pu_array_free(&doc);
    pu_testing::write_file(dir.file("last_change.xml"), text);
    int status = -1;
    // Counts the element children of the root. Using local-name() makes the path independent of
    // the namespace that StateEvent is in.
    const std::string out =
        pu_testing::run_command("xmllint --xpath 'count(/*[local-name()=\"StateEvent\"]/*)' '" +
                                    dir.file("last_change.xml") + "'",
                                &status);
    EXPECT_EQ(status, 0) << text;
    // Four events were committed and the one of unknown kind is left out, so three remain. Only
    // the first character is compared, because the command's output may end in a line feed.
    EXPECT_EQ(out.substr(0, 1), "3");
    EXPECT_NE(text.find("<objAdd updateID=\"7\" objID=\"N\" stUpdate=\"0\" objParentID=\"P\" "
                        "objClass=\"object.item\" />"),
              std::string::npos)
        << text;
    // The whole id is compared in its escaped form, M&amp;&lt;&quot;1, so each of the three
    // replacements is checked.
    EXPECT_NE(text.find("objID=\"M&amp;&lt;&quot;1\""), std::string::npos) << text;
    EXPECT_EQ(text.find("odd"), std::string::npos);
    // The event with it goes out and the events are taken.
    bool ok = false;
    EXPECT_NE(message(&ok).find("LastChange"), std::string::npos);
    EXPECT_TRUE(ok);
    // Once the message is out the queue must be empty, or the next event would repeat the same
    // changes.
    EXPECT_EQ(pu_array_count(&g_cds.pending_events), 0u);
}

// One item has two URLs with different transporters. The lookup has to return the transporter of
// the element whose URL matched, not just the first one in the object.
TEST_F(CdsEntity, ObjectByUrlPathNamesTheMatchingTransporter) {
    write({container("E", "0"),
           item("T", "E",
                "<res protocolInfo=\"http-get:*:audio/mpeg:*\" pemra:transporter=\"file\">"
                "http://[[IP]]:[[PORT]]/T_0.mp3</res>"
                "<upnp:albumArtURI pemra:transporter=\"thumb\">http://[[IP]]:[[PORT]]/T_1.jpg"
                "</upnp:albumArtURI>")});
    for (const auto &r : std::vector<std::pair<std::string, std::string>>{
             {"/MediaServer/T_0.mp3", "file"}, {"/MediaServer/T_1.jpg", "thumb"}}) {
        pu_uchar_array didl, transporter;
        pu_uchar_array_init(&didl);
        pu_uchar_array_init(&transporter);
        // The stored URL ends in /T_0.mp3 after the address placeholders, while the request path
        // puts /MediaServer in front. What the two share is the last part of the path, and the
        // lookup goes by that.
        ASSERT_TRUE(pmsd_cds_entity_get_object_by_url_path(&instance, r.first.c_str(), nullptr,
                                                           &didl, &transporter))
            << r.first;
        EXPECT_EQ(std::string(static_cast<const char *>(transporter.data), transporter.used),
                  r.second);
        pu_array_free(&didl);
        pu_array_free(&transporter);
    }
    pu_uchar_array didl, transporter;
    pu_uchar_array_init(&didl);
    pu_uchar_array_init(&transporter);
    // No element has this name, so the call fails. The arrays stay the caller's and are freed on
    // this path too.
    EXPECT_FALSE(pmsd_cds_entity_get_object_by_url_path(&instance, "/MediaServer/T_9.png", nullptr,
                                                        &didl, &transporter));
    pu_array_free(&didl);
    pu_array_free(&transporter);
}

// The entity connection serves several threads; each use holds its lock.
TEST_F(CdsEntity, EntityConnectionIsSharedSafely) {
    write({container("E", "0"),
           item("T", "E",
                "<res protocolInfo=\"http-get:*:audio/mpeg:*\" pemra:transporter=\"file\">"
                "http://[[IP]]:[[PORT]]/T_0.mp3</res>")});
    // Counted in an atomic and compared after the join, because the threads add to it at the same
    // time.
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        // Takes t by value, since the loop changes it while the threads run, and failures by
        // reference, which is valid because the threads are joined before it goes away.
        threads.emplace_back([this, t, &failures] {
            for (int i = 0; i < 50; ++i) {
                pu_uchar_array a, b;
                pu_uchar_array_init(&a);
                pu_uchar_array_init(&b);
                // Even threads look up a URL and odd ones build the initial event, so two
                // different uses of the entity's connection overlap: 4 threads with 50 rounds make
                // 200 calls. For the odd threads b stays empty.
                bool ok = t % 2 == 0 ? pmsd_cds_entity_get_object_by_url_path(
                                           &instance, "/x/T_0.mp3", nullptr, &a, &b)
                                     : cds_append_initial_event_message(&instance, &a);
                if (!ok) ++failures;
                pu_array_free(&a);
                pu_array_free(&b);
            }
        });
    }
    // Every thread must have ended before the counter is read and before the fixture takes the
    // entity down.
    for (auto &t : threads) t.join();
    EXPECT_EQ(failures.load(), 0);
}

TEST_F(CdsEntity, ConnectionParameterHandlersArePairsListedOnce) {
    struct counter {
        // A static member can be passed as a plain function pointer; the count reaches it through
        // the user pointer. The browse succeeds even though false is returned.
        static pu_bool handler(pcdsrdb *, pcdsrdb_connection *, const cds_request *, void *user) {
            ++*static_cast<int *>(user);
            return false;  // ignored
        }
    };
    write({container("E", "0")});
    // Lives in this function, so the pair is removed again before the end; an entry left in the
    // list would keep pointing to it.
    int calls = 0;
    ASSERT_TRUE(
        pmsd_cds_entity_set_set_connection_parameter_handler(&instance, counter::handler, &calls));
    // The same function with the same user pointer is accepted again but not listed twice. The
    // browse below therefore raises calls to 1 and not to 2.
    ASSERT_TRUE(
        pmsd_cds_entity_set_set_connection_parameter_handler(&instance, counter::handler, &calls));
    EXPECT_FALSE(browse(kNetworkPeer, "E", "BrowseDirectChildren", 0, 0).failed);
    EXPECT_EQ(calls, 1);
    // One removal is enough after two registrations: calls stays at 1 through the next browse.
    ASSERT_TRUE(pmsd_cds_entity_remove_set_connection_parameter_handler(&instance, counter::handler,
                                                                        &calls));
    EXPECT_FALSE(browse(kNetworkPeer, "E", "BrowseDirectChildren", 0, 0).failed);
    EXPECT_EQ(calls, 1);
}

// Result limits from the service parameters reach the database.
class CdsEntityLimited : public CdsEntity {
    std::vector<std::pair<std::string, std::string>> params() override {
        // Starts from the fixture's own parameters, which init and start still need, and adds the
        // limit to them.
        auto p = CdsEntity::params();
        p.emplace_back("make_result-max_didl_bytes", "6000");
        return p;
    }
};

// The limit of 6000 bytes is reached before the first 128 objects are out, so the page ends early
// although the request asked for everything. The client sees this by comparing the two counts and
// can continue from number_returned.
TEST_F(CdsEntityLimited, ByteLimitEndsThePageEarly) {
    fill("C", 300);
    collected got = browse(kNetworkPeer, "C", "BrowseDirectChildren", 0, 0);
    ASSERT_FALSE(got.failed) << got.error;
    ASSERT_TRUE(got.ended);
    EXPECT_LT(got.counts.number_returned, 128u);
    EXPECT_GT(got.counts.number_returned, 0u);
    EXPECT_EQ(got.counts.total_matches, 300u);
    ASSERT_EQ(got.chunks.size(), 2u);
    // The first chunk holds all the objects that fitted. The second holds none and only closes the
    // document, so a receiver must accept a chunk without objects.
    EXPECT_EQ(got.sizes()[1], 0u);
    EXPECT_NE(got.chunks[1].find("</DIDL-Lite>"), std::string::npos);
}

// One value of the thread parameter and what init makes of it. A null name means that the
// parameter is absent, and limit is read only when ok is true.
struct init_case {
    const char *name, *value;
    bool ok;
    uint32_t limit;
};

// Prepares the service and its parameters but leaves init and start to the tests, which need to
// see them fail as well as succeed.
class CdsEntityInit : public ::testing::Test {
protected:
    void SetUp() override {
        pupnp_dvcdsc_service_init(&service);
        // These paths are set but no files are written for them, so init has to accept a path with
        // nothing behind it.
        for (const char *n :
             {"sync_dir_list_path", "sync_mime_type_list_path", "ignore_pattern_list_path",
              "category_ignore_pattern_list_path", "thumbnailer_path"}) {
            pu_param_set(&service.params, n, dir.file(n).c_str());
        }
        instance.service = &service;
    }
    void TearDown() override { pupnp_dvcdsc_service_free(&service); }
    pu_testing::scratch_dir dir;
    pupnp_dvcdsc_service service;
    pupnp_dvc_service_instance instance{};
};

TEST_F(CdsEntityInit, ParametersAndReferenceCount) {
    // Without the parameter the limit is 3. The value is read from its leading digits, so "4x"
    // gives 4, but it has to begin with a digit: "-1", a leading blank and an empty string make
    // init fail.
    for (const init_case &r :
         std::vector<init_case>{{nullptr, nullptr, true, 3},
                                {"maximum_simultaneous_thread", "4x", true, 4},
                                {"maximum_simultaneous_thread", "12", true, 12},
                                {"maximum_simultaneous_thread", "-1", false, 0},
                                {"maximum_simultaneous_thread", " 4", false, 0},
                                {"maximum_simultaneous_thread", "", false, 0}}) {
        SCOPED_TRACE(r.value != nullptr ? r.value : "(absent)");
        // The service is shared by all the rows, so the value of the row before is taken out
        // first; otherwise an absent parameter could not be tested after a set one.
        pu_param_remove(&service.params, "maximum_simultaneous_thread");
        if (r.name != nullptr) pu_param_set(&service.params, r.name, r.value);
        ASSERT_EQ(static_cast<bool>(pmsd_cds_entity_init(&instance)), r.ok);
        if (!r.ok) {
            // A failed init holds no reference, so it must not be followed by a free.
            EXPECT_EQ(g_cds.reference_count, 0u);
            continue;
        }
        EXPECT_EQ(content_directory_service_get_maximum_simultaneous_thread(), r.limit);
        // A second init only adds a reference. The first free brings the count from 2 to 1, and
        // the parameters can still be read then, as the thumbnailer path shows; the last free
        // brings it to 0.
        ASSERT_TRUE(pmsd_cds_entity_init(&instance));
        EXPECT_EQ(g_cds.reference_count, 2u);
        pmsd_cds_entity_free(&instance);
        EXPECT_STREQ(content_directory_service_get_thumbnailer_path(),
                     dir.file("thumbnailer_path").c_str());
        pmsd_cds_entity_free(&instance);
        EXPECT_EQ(g_cds.reference_count, 0u);
    }
    // The last row left an empty value behind, with which init would fail in the loop below.
    pu_param_remove(&service.params, "maximum_simultaneous_thread");
    // Flags count only as "1".
    for (const char *v : {"true", "yes", "1"}) {
        pu_param_set(&service.params, "auto_categorization", v);
        ASSERT_TRUE(pmsd_cds_entity_init(&instance));
        // Values other than "1" do not make init fail; the flag is just off, even for "true" and
        // "yes".
        EXPECT_EQ(g_cds.auto_categorization, std::string(v) == "1") << v;
        pmsd_cds_entity_free(&instance);
    }
    // A required parameter missing fails and leaves nothing.
    pu_param_remove(&service.params, "thumbnailer_path");
    EXPECT_FALSE(pmsd_cds_entity_init(&instance));
    EXPECT_EQ(g_cds.reference_count, 0u);
}

// Start is tried again and again on one initialised entity, with one more need met each time. A
// failed start must therefore leave a state from which the next one can succeed.
TEST_F(CdsEntityInit, StartNeedsADatabaseAndTheSortCapabilityFile) {
    ASSERT_TRUE(pmsd_cds_entity_init(&instance));
    EXPECT_FALSE(pmsd_cds_entity_start(&instance));  // no database
    pcdsrdb *db = pu_categorizer_test::open_database(dir.file("cds.db"));
    ASSERT_NE(db, nullptr);
    // The same database fills all three places, so one handle is enough for this test and it is
    // freed once.
    dms_rdb rdb = {db, db, db};
    content_directory_service_set_dms_rdb(&rdb);
    EXPECT_FALSE(pmsd_cds_entity_start(&instance));  // no usable_sort_caps_path
    pu_param_set(&service.params, "usable_sort_caps_path", dir.file("missing").c_str());
    EXPECT_FALSE(pmsd_cds_entity_start(&instance));  // unreadable
    // Two lines, ended as in a DOS file. Only the first is used, without its carriage return, so
    // the list gets one key.
    pu_testing::write_file(dir.file("caps"), "dc:title\r\nupnp:album");
    pu_param_set(&service.params, "usable_sort_caps_path", dir.file("caps").c_str());
    ASSERT_TRUE(pmsd_cds_entity_start(&instance));
    EXPECT_EQ(pu_array_count(&g_cds.usable_sort_caps.list), 1u);
    pmsd_cds_entity_stop(&instance);
    // A restart keeps the lists without reading the file again.
    pu_testing::write_file(dir.file("caps"), "upnp:album");
    ASSERT_TRUE(pmsd_cds_entity_start(&instance));
    EXPECT_STREQ(pu_str_array_get_pos(&g_cds.usable_sort_caps, 0), "dc:title");
    pmsd_cds_entity_stop(&instance);
    pmsd_cds_entity_free(&instance);
    // Both rdb and the database end with this test, so the service is told to forget them before
    // the database is freed.
    content_directory_service_set_dms_rdb(nullptr);
    pcdsrdb_free(db);
}

// protocolInfo merging.
std::vector<std::string> merged(std::vector<std::string> list, const std::string &value,
                                std::vector<std::string> *added = nullptr) {
    // The list is changed in place and the second array receives what the merge reports as added.
    // Both are copied out and freed here, so the tests can work with plain vectors.
    pu_str_array l, a;
    pu_str_array_init(&l);
    pu_str_array_init(&a);
    for (const auto &v : list) pu_str_array_cato(&l, v.c_str());
    EXPECT_TRUE(cds_merge_protocol_info(&l, value.c_str(), &a)) << value;
    std::vector<std::string> out;
    for (uint32_t i = 0; i < pu_array_count(&l.list); ++i)
        out.push_back(pu_str_array_get_pos(&l, i));
    if (added != nullptr) {
        for (uint32_t i = 0; i < pu_array_count(&a.list); ++i) {
            added->push_back(pu_str_array_get_pos(&a, i));
        }
    }
    pu_str_array_free(&l);
    pu_str_array_free(&a);
    return out;
}

// Two values that agree in protocol, MIME type and profile become one entry, with their parameters
// combined. Each row gives the list before, the value to merge and the list after, so the position
// of the entry is checked too.
TEST(CdsProtocolInfo, MergeRules) {
    const std::string mp3 = "http-get:*:audio/mpeg:DLNA.ORG_PN=MP3;";
    const std::string flags1 = "DLNA.ORG_FLAGS=01000000000000000000000000000000";
    const std::string flags2 = "DLNA.ORG_FLAGS=00a00000000000000000000000000000";
    struct row {
        std::vector<std::string> list;
        std::string value;
        std::vector<std::string> want;
    };
    // Bits are combined per digit: OP 10 and 01 give 11, and the flags 01000000 and 00a00000 give
    // 01a00000, with the rest of the digits untouched. CI 0 and 1 give 1. A new entry goes to the
    // front if it has a profile and to the end if it has none.
    for (const row &r : std::vector<row>{
             // Operations OR-ed position by position.
             {{mp3 + "DLNA.ORG_OP=10"}, mp3 + "DLNA.ORG_OP=01", {mp3 + "DLNA.ORG_OP=11"}},
             // Different profiles stay apart, the newer in front.
             {{mp3 + "DLNA.ORG_OP=01"},
              "http-get:*:audio/mpeg:DLNA.ORG_PN=MP3X;DLNA.ORG_OP=01",
              {"http-get:*:audio/mpeg:DLNA.ORG_PN=MP3X;DLNA.ORG_OP=01", mp3 + "DLNA.ORG_OP=01"}},
             // Without a profile at the end.
             {{mp3 + "DLNA.ORG_OP=01"},
              "http-get:*:audio/x-foo:*",
              {mp3 + "DLNA.ORG_OP=01", "http-get:*:audio/x-foo:*"}},
             // Flags OR-ed in their first 8 digits; other parameters of the entry kept.
             {{mp3 + "DLNA.ORG_CI=0;" + flags1 + ";X=1"},
              mp3 + "DLNA.ORG_CI=1;" + flags2,
              {mp3 + "DLNA.ORG_CI=1;DLNA.ORG_FLAGS=01a00000000000000000000000000000;X=1"}},
             // Already there.
             {{"http-get:*:audio/x-foo:*"},
              "http-get:*:audio/x-foo:*",
              {"http-get:*:audio/x-foo:*"}},
             // Only one side has a parameter.
             {{"http-get:*:audio/mpeg:*"},
              "http-get:*:audio/mpeg:DLNA.ORG_OP=01",
              {"http-get:*:audio/mpeg:DLNA.ORG_OP=01"}},
         }) {
        EXPECT_EQ(merged(r.list, r.value), r.want) << r.value;
    }
    pu_str_array l;
    pu_str_array_init(&l);
    // A value without the four fields separated by colons is refused with false instead of being
    // added as it stands.
    EXPECT_FALSE(cds_merge_protocol_info(&l, "not a protocolInfo", nullptr));
    pu_str_array_free(&l);
}

TEST_F(CdsEntity, CreatedProtocolInfoIsKeptMergedAndWritten) {
    // Empty until something is built.
    EXPECT_EQ(content_directory_service_get_source_protocol_info(), nullptr);
    pu_uchar_array copy;
    pu_uchar_array_init(&copy);
    ASSERT_TRUE(pmsd_cds_entity_get_source_protocol_info(&instance, &copy));
    EXPECT_STREQ(pu_uchar_array_str(&copy), "");
    pu_array_free(&copy);
    pu_str_array values;
    pu_str_array_init(&values);
    // Three values go in and two are kept: an internal one is of no use to a client and is
    // dropped.
    pu_str_array_cato(&values, "internal:127.0.0.1:audio/mpeg:*");
    // The host and port belong to one address and are cut out of the MIME type, while
    // CONTENTFORMAT, which describes the content, stays.
    pu_str_array_cato(&values,
                      "http-get:*:application/x-dtcp1;DTCP1HOST=10.0.0.1;DTCP1PORT=8999;"
                      "CONTENTFORMAT=video/mpeg:DLNA.ORG_PN=MPEG_TS_SD_JP_ISO");
    pu_str_array_cato(&values, "http-get:*:audio/mpeg:DLNA.ORG_PN=MP3;DLNA.ORG_OP=01");
    ASSERT_TRUE(set_created_protocol_info(&values));
    const std::string file = pu_testing::read_file(dir.file("created_protocol_info"));
    EXPECT_EQ(file.find("internal:"), std::string::npos);
    EXPECT_EQ(file.find("DTCP1HOST"), std::string::npos);
    EXPECT_EQ(file.find("DTCP1PORT"), std::string::npos);
    EXPECT_NE(file.find("application/x-dtcp1;CONTENTFORMAT=video/mpeg"), std::string::npos) << file;
    const char *spi = content_directory_service_get_source_protocol_info();
    ASSERT_NE(spi, nullptr);
    EXPECT_NE(std::string(spi).find("DLNA.ORG_PN=MP3;DLNA.ORG_OP=01"), std::string::npos);
    // The same values again change nothing; the list is read back at the next init.
    ASSERT_TRUE(set_created_protocol_info(&values));
    EXPECT_EQ(pu_testing::read_file(dir.file("created_protocol_info")), file);
    EXPECT_EQ(pu_array_count(&g_cds.created_protocol_info.list), 2u);
    pmsd_cds_entity_stop(&instance);
    pmsd_cds_entity_free(&instance);
    // The flags tell the fixture what it still has to take down. They are cleared here because
    // stop and free were called by hand, and initialised is set again once init has succeeded.
    started = initialised = false;
    ASSERT_TRUE(pmsd_cds_entity_init(&instance));
    initialised = true;
    content_directory_service_set_dms_rdb(&rdb);
    // The entity was freed in between and has not been started again, so the two entries can only
    // come from the file that init reads.
    EXPECT_EQ(pu_array_count(&g_cds.created_protocol_info.list), 2u);
    pu_str_array_free(&values);
}

TEST(CdsReadFirstLine, StopsAtTheFirstLineEnd) {
    pu_testing::scratch_dir dir;
    pu_uchar_array line;
    pu_uchar_array_init(&line);
    // Either a line feed or a carriage return ends the line, and neither is part of the result. A
    // file without a line end is read to its end, here 1500 characters. An empty file is a success
    // with an empty line, and since the array is reused, the text of the row before must be gone.
    for (const auto &r : std::vector<std::pair<std::string, std::string>>{
             {"abc\ndef", "abc"},
             {"abc\r\n", "abc"},
             {"", ""},
             {std::string(1500, 'x'), std::string(1500, 'x')},
             {std::string(700, 'y') + "\rz", std::string(700, 'y')}}) {
        pu_testing::write_file(dir.file("f"), r.first);
        ASSERT_TRUE(cds_read_first_line(dir.file("f").c_str(), &line));
        EXPECT_EQ(std::string(pu_uchar_array_str(&line)), r.second);
    }
    // A file that cannot be opened gives false, which keeps it apart from an empty one.
    EXPECT_FALSE(cds_read_first_line(dir.file("missing").c_str(), &line));
    pu_array_free(&line);
}

}  // namespace

namespace {

// A populator whose protocolInfo values and upload profiles depend on the MIME type.
struct mime_populator {
    // Must stay the first member: the populator is allocated as a mime_populator but is passed
    // around and freed through a pointer to its head.
    pmetadata_populator head;
};
// Accepts every type, so the two list functions below are asked about each one and decide by what
// they return.
pu_bool any_mime(pmetadata_populator *, const char *) {
    return true;
}
// Offers JPEG_LRG twice with different operations, so that the refresh has something to merge. For
// text/plain it returns false, which must not stop the refresh.
pu_bool protocol_infos(pmetadata_populator *, const char *mime, pu_str_array *list) {
    const std::string m = mime;
    if (m == "image/jpeg") {
        return pu_str_array_cato(list,
                                 "http-get:*:image/jpeg:DLNA.ORG_PN=JPEG_LRG;DLNA.ORG_OP=00") &&
               pu_str_array_cato(list,
                                 "http-get:*:image/jpeg:DLNA.ORG_PN=JPEG_TN;DLNA.ORG_OP=00") &&
               pu_str_array_cato(list, "http-get:*:image/jpeg:DLNA.ORG_PN=JPEG_LRG;DLNA.ORG_OP=01");
    }
    if (m == "audio/mpeg") return pu_str_array_cato(list, "http-get:*:audio/mpeg:*");
    return false;
}
// The lists overlap on purpose: JPEG_TN is given twice for one type, and JPEG_LRG for both types,
// so the joined list has to drop repeats.
pu_bool upload_profiles(pmetadata_populator *, const char *mime, pu_str_array *list) {
    const std::string m = mime;
    if (m == "image/jpeg") {
        return pu_str_array_cato(list, "JPEG_TN") && pu_str_array_cato(list, "JPEG_LRG") &&
               pu_str_array_cato(list, "JPEG_TN");
    }
    if (m == "audio/mpeg")
        return pu_str_array_cato(list, "MP3") && pu_str_array_cato(list, "JPEG_LRG");
    return false;
}
// The head is at the start of the block, so this pointer is the one pu_alloc_zero returned.
void destroy_populator(pmetadata_populator *p) {
    pu_alloc_free(p);
}

TEST_F(CdsEntity, MediaListsFromThePopulatorsAndTheCreatedValues) {
    pmetadata_populator_manager manager;
    pmetadata_populator_manager_init(&manager);
    // Allocated with pu_alloc_zero to match the pu_alloc_free in destroy_populator. Functions that
    // are not set below stay null unless the head's init fills them.
    auto *p = static_cast<mime_populator *>(pu_alloc_zero(sizeof(mime_populator)));
    pmetadata_populator_head_init(&p->head, "test");
    p->head.destroy = destroy_populator;
    p->head.is_mime_type_supported = any_mime;
    p->head.get_protocol_info_list = protocol_infos;
    p->head.is_upload_mime_type_supported = any_mime;
    p->head.get_upload_profile_list = upload_profiles;
    // From here on the manager owns the populator and destroys it when it is freed, so the test
    // does not free p itself.
    ASSERT_TRUE(pmetadata_populator_manager_add_populator(&manager, &p->head));
    content_directory_service_set_populator_manager(&manager);
    content_directory_service_set_upload_enabled(true);
    pu_str_array values;
    pu_str_array_init(&values);
    pu_str_array_cato(&values, "http-get:*:video/mp4:DLNA.ORG_PN=AVC_MP4_MP_SD");
    // Set before the refresh, to show that rebuilding the list from the populators keeps the
    // values created earlier.
    ASSERT_TRUE(set_created_protocol_info(&values));
    pu_str_array mimes;
    pu_str_array_init(&mimes);
    for (const char *m : {"image/jpeg", "audio/mpeg", "text/plain"}) pu_str_array_cato(&mimes, m);
    // The lists are built from the three types in one go. text/plain contributes nothing and the
    // call still succeeds.
    ASSERT_TRUE(cds_refresh_media_lists(&mimes));
    // Profiles in front, the two JPEG_LRG entries merged, the created value kept.
    EXPECT_STREQ(content_directory_service_get_source_protocol_info(),
                 "http-get:*:video/mp4:DLNA.ORG_PN=AVC_MP4_MP_SD,"
                 "http-get:*:image/jpeg:DLNA.ORG_PN=JPEG_LRG;DLNA.ORG_OP=01,"
                 "http-get:*:image/jpeg:DLNA.ORG_PN=JPEG_TN;DLNA.ORG_OP=00,"
                 "http-get:*:audio/mpeg:*");
    pu_uchar_array csv;
    pu_uchar_array_init(&csv);
    ASSERT_TRUE(content_directory_service_get_upload_profiles(&csv));
    // JPEG_LRG comes once although two types name it, and JPEG_TN is left out although it was
    // offered twice.
    EXPECT_STREQ(pu_uchar_array_str(&csv), "JPEG_LRG,MP3");
    pu_array_free(&csv);
    // The service holds a pointer to the manager, which lives in this function, so it is cleared
    // before the manager is freed.
    content_directory_service_set_populator_manager(nullptr);
    pmetadata_populator_manager_free(&manager);
    pu_str_array_free(&mimes);
    pu_str_array_free(&values);
}

}  // namespace
