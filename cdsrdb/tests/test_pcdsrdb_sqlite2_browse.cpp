// Browse, search and the lookups of the current content database back end on the fixture
// tree: the checks and their error codes, sort keys and their order, counts and totals, the
// 512 cap, paging through a large container, the path lookup, the zero-total-matches
// threshold, update ids, visibility of disabled and rated objects, and the lookups by id, by
// path, of empty containers, removable items and original infos.
#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "cdsrdb/tests/pcdsrdb_sqlite2_bulk.h"
#include "cdsrdb/tests/pcdsrdb_sqlite2_query_test_support.h"

namespace {

using pcdsrdb_query_testing::ids_of;

// Object ids of a result in document order.
std::vector<std::string> ordered_ids(const std::string &didl) {
    // The leading space in the pattern and the exact case keep parentID and refID from matching.
    // After a match the position moves 5 characters, the length of the pattern, and the id runs to
    // the next quote. Repeated ids stay in the list, so a test can notice them.
    std::vector<std::string> ids;
    for (size_t at = 0; (at = didl.find(" id=\"", at)) != std::string::npos;) {
        at += 5;
        ids.push_back(didl.substr(at, didl.find('"', at) - at));
    }
    return ids;
}

// The comma depends on the text so far being non-empty, so "t2" and "t1" give "t2,t1" and an empty
// list gives "".
std::string joined(const std::vector<std::string> &ids) {
    std::string out;
    for (const auto &id : ids) out += (out.empty() ? "" : ",") + id;
    return out;
}

// Each test gets a freshly loaded tree, so one that writes, disables or sets parameters cannot
// disturb the next.
class Browse : public pcdsrdb_query_testing::query_database {
protected:
    void SetUp() override {
        query_database::SetUp();
        load_tree();
    }
    // Keeps the order of the array, so comparing with this text also checks the order in which a
    // lookup delivers its values.
    std::string strings(const pu_str_array &a) {
        std::vector<std::string> v;
        for (uint32_t i = 0; i < pu_array_count(&a.list); ++i)
            v.push_back(pu_str_array_get_pos(&a, i));
        return joined(v);
    }
};

// An item, an unknown id and a disabled container all answer with the same code, so a client
// cannot tell a hidden container from one that does not exist.
TEST_F(Browse, ChecksAndTheirCodes) {
    ASSERT_TRUE(read());
    std::string didl;
    EXPECT_EQ(browse("t1", "*", &didl), PCDSRDB_ERROR_NO_SUCH_OBJECT);
    EXPECT_EQ(browse("nosuch", "*", &didl), PCDSRDB_ERROR_NO_SUCH_OBJECT);
    EXPECT_EQ(browse("hidden", "*", &didl), PCDSRDB_ERROR_NO_SUCH_OBJECT);
    EXPECT_EQ(search("t1", "*", &didl), PCDSRDB_ERROR_NO_SUCH_OBJECT);
    EXPECT_EQ(search("hidden", "*", &didl), PCDSRDB_ERROR_NO_SUCH_OBJECT);
    // Null criteria are an error, not a request for everything; "*" is what asks for that.
    EXPECT_EQ(search("0", nullptr, &didl), PCDSRDB_ERROR_INVALID_SEARCH_CRITERIA);
    {
        pcdsrdb_testing::log_capture log;
        EXPECT_EQ(search("0", "upnp:genre = \"Jazz\"", &didl),
                  PCDSRDB_ERROR_INVALID_SEARCH_CRITERIA);
        EXPECT_TRUE(
            log.contains("W: pcdsrdb_sqlite2: validate_search_criteria: invalid prop: "
                         "upnp:genre"))
            << log.all();
    }
    // Takes effect inside the running transaction, and is withdrawn the same way below.
    ASSERT_TRUE(pcdsrdb_set_show_disabled(db_, c_, true));
    EXPECT_EQ(browse("hidden", "*", &didl), 0u);
    EXPECT_EQ(ids_of(didl), "h1");
    EXPECT_EQ(search("0", "dc:title contains \"hidden\"", &didl), 0u);
    EXPECT_EQ(ids_of(didl), "h1,hidden");
    ASSERT_TRUE(pcdsrdb_set_show_disabled(db_, c_, false));
    // With "hidden" as the container the call fails, but a search from the root only leaves the
    // disabled objects out and succeeds with no result.
    EXPECT_EQ(search("0", "dc:title contains \"hidden\"", &didl), 0u);
    EXPECT_EQ(ids_of(didl), "");

    pu_bool exists = true;
    // The call itself succeeds and reports the absence through its output, yet it also sets the
    // error code. A caller has to look at the return value first.
    ASSERT_TRUE(pcdsrdb_exists(db_, c_, "nosuch", &exists));
    EXPECT_FALSE(exists);
    EXPECT_EQ(error(), PCDSRDB_ERROR_NO_SUCH_OBJECT);
    // h1 lies in the disabled container and disabled objects are not shown at this point, so
    // existence is answered regardless of visibility.
    ASSERT_TRUE(pcdsrdb_exists(db_, c_, "h1", &exists));
    EXPECT_TRUE(exists);
    ASSERT_TRUE(commit());
    // Reads need a transaction.
    EXPECT_FALSE(pcdsrdb_exists(db_, c_, "t1", &exists));
}

// A key needs its sign, a supported property and valid neighbours. One bad key makes the whole
// list fail, while an empty list counts as no sorting.
TEST_F(Browse, SortCriteria) {
    ASSERT_TRUE(read());
    std::string didl;
    EXPECT_EQ(browse("album", "*", &didl, "+dc:title,-dc:date"), 0u);
    EXPECT_EQ(joined(ordered_ids(didl)), "t2,t1");
    EXPECT_EQ(browse("album", "*", &didl, "dc:title"), PCDSRDB_ERROR_INVALID_SORT_CRITERIA);
    {
        pcdsrdb_testing::log_capture log;
        EXPECT_EQ(browse("album", "*", &didl, "+upnp:genre"), PCDSRDB_ERROR_INVALID_SORT_CRITERIA);
        EXPECT_TRUE(log.contains("W: pcdsrdb_sqlite2: Not supported sort criteria: +upnp:genre"))
            << log.all();
    }
    EXPECT_EQ(search("0", "*", &didl, "+dc:title,x"), PCDSRDB_ERROR_INVALID_SORT_CRITERIA);
    EXPECT_EQ(browse("album", "*", &didl, ""), 0u);
    // Objects with an album come first, in album order, whatever the direction.
    EXPECT_EQ(search("music", "*", &didl, "+upnp:album,+@id"), 0u);
    EXPECT_EQ(joined(ordered_ids(didl)), "album,t1,t2,t3,t4");
    EXPECT_EQ(search("music", "*", &didl, "-upnp:album,-@id"), 0u);
    EXPECT_EQ(joined(ordered_ids(didl)), "t2,t1,album,t4,t3");
    // Dated objects first; equal keys fall back to the object id. The references r1 and r2
    // name items below the root, so a search there returns those items alone.
    EXPECT_EQ(search("0", "upnp:class derivedfrom \"object.item\"", &didl, "-dc:date"), 0u);
    EXPECT_EQ(joined(ordered_ids(didl)), "v2,v1,p1,t1,t2,t3,t4,v3,x1");
    // The play count decides first, going down, and the name orders objects of equal count going
    // up.
    EXPECT_EQ(search("0", "upnp:class derivedfrom \"object.item\"", &didl,
                     "-pemra:playCount,+pemra:objectName"),
              0u);
    // pemra:objectName sorts by the name, the title.
    EXPECT_EQ(joined(ordered_ids(didl)), "x1,v1,t1,t3,t2,v3,p1,v2,t4");
    // Every key that the sort capabilities report is accepted, in both directions.
    pu_uchar_array caps;
    pu_uchar_array_init(&caps);
    ASSERT_TRUE(pcdsrdb_get_sort_capabilities(db_, c_, nullptr, &caps));
    std::string list = pu_uchar_array_str(&caps);
    pu_array_free(&caps);
    // Cuts the list at its commas. The condition includes the length itself, and min replaces the
    // npos after the last name, so the last key is tried as well.
    for (size_t at = 0; at <= list.size();) {
        size_t end = std::min(list.find(',', at), list.size());
        const std::string key = list.substr(at, end - at);
        for (const char *sign : {"+", "-"})
            EXPECT_EQ(search("0", "*", &didl, (sign + key).c_str()), 0u) << key;
        at = end + 1;
    }
    ASSERT_TRUE(commit());
}

TEST_F(Browse, CountsTotalsAndUpdateIds) {
    ASSERT_TRUE(read());
    std::string didl;
    uint32_t total = 0, found = 0, update_id = 0;
    // Starts at the second child and asks for two. The total still counts all six children, while
    // found counts only what this page holds.
    EXPECT_EQ(browse("0", "*", &didl, nullptr, 1, 2, &total, &found, &update_id), 0u);
    EXPECT_EQ(total, 6u);
    EXPECT_EQ(found, 2u);
    // Read straight from the table, so the id that the back end reports is compared with an
    // independent source.
    const uint32_t system =
        static_cast<uint32_t>(std::stoul(sql("SELECT value FROM system_update_id")));
    EXPECT_EQ(update_id, system);
    EXPECT_EQ(browse("album", "*", &didl, nullptr, 0, 0, &total, &found, &update_id), 0u);
    // A container other than the root reports its own update id, stored with the object, and not
    // the system-wide one.
    EXPECT_EQ(update_id, static_cast<uint32_t>(std::stoul(
                             sql("SELECT uid FROM object JOIN object_cache USING(oid) WHERE "
                                 "object_id = 'album'"))));
    // An empty container is a success with a total of 0, unlike an id that does not exist.
    EXPECT_EQ(browse("empty", "*", &didl, nullptr, 0, 0, &total, &found), 0u);
    EXPECT_EQ(total, 0u);
    EXPECT_EQ(ids_of(didl), "");
    uint32_t s_total = 0, s_found = 0;
    EXPECT_EQ(search("0", "upnp:class derivedfrom \"object.item.audioItem\"", &didl, "+@id", 1, 2,
                     &s_total, &s_found),
              0u);
    // Each track once: the reference r1 to a track is not counted again.
    EXPECT_EQ(s_total, 4u);
    EXPECT_EQ(s_found, 2u);
    // Of t1 to t4 in id order, start 1 and count 2 leave t2 and t3.
    EXPECT_EQ(joined(ordered_ids(didl)), "t2,t3");
    ASSERT_TRUE(commit());

    // The root reports the SystemUpdateID with the increments of the own write transaction.
    ASSERT_TRUE(write());
    // Makes a new object from the last one of the tree by exchanging its id. The 7 is the length
    // of id="x1", quotes included, so nothing else in the text changes.
    ASSERT_TRUE(create(pcdsrdb_query_testing::tree_objects().back().replace(
        pcdsrdb_query_testing::tree_objects().back().find("id=\"x1\""), 7, "id=\"x2\"")));
    uint32_t own = 0;
    // Nothing is committed yet. The increment has to be visible to the transaction that caused it,
    // and the root and the new object must report the same number.
    ASSERT_TRUE(pcdsrdb_get_system_update_id(db_, c_, &own));
    EXPECT_EQ(own, system + 1);
    EXPECT_EQ(browse("0", "*", nullptr, nullptr, 0, 0, &total, &found, &update_id), 0u);
    EXPECT_EQ(update_id, system + 1);
    EXPECT_EQ(total, 7u);
    pu_uchar_array out;
    pu_uchar_array_init(&out);
    // The new object carries the update id of the change that created it, here one above the value
    // read at the beginning.
    ASSERT_TRUE(
        pcdsrdb_browse_metadata(db_, c_, nullptr, nullptr, "x2", "*", nullptr, &out, &update_id));
    EXPECT_EQ(update_id, system + 1);
    ASSERT_TRUE(pcdsrdb_browse_metadata(db_, c_, nullptr, nullptr, "nosuch", "*", nullptr, &out,
                                        &update_id) == false);
    EXPECT_EQ(error(), PCDSRDB_ERROR_NO_SUCH_OBJECT);
    pu_array_free(&out);
    ASSERT_TRUE(commit());
}

// Totals of a container are kept between read transactions while nothing changed; every
// change, by another connection, by this one or undone by a rollback, and a handle that a freed
// connection left to the next, still gives the current count.
TEST_F(Browse, TotalsFollowEveryChange) {
    // Builds a track directly below "music" with the given id. As the other values are fixed, the
    // tests below change nothing but the number of children.
    const auto track = [](const char *id) {
        return "<DIDL-Lite xmlns=\"urn:schemas-upnp-org:metadata-1-0/DIDL-Lite/\" "
               "xmlns:dc=\"http://purl.org/dc/elements/1.1/\" "
               "xmlns:upnp=\"urn:schemas-upnp-org:metadata-1-0/upnp/\"><item id=\"" +
               std::string(id) +
               "\" parentID=\"music\" restricted=\"1\"><dc:title>New</dc:title>"
               "<upnp:class>object.item.audioItem.musicTrack</upnp:class></item></DIDL-Lite>";
    };
    const auto total_of = [this](pcdsrdb_connection *c) {
        uint32_t total = 0, found = 0, update_id = 0;
        // Each call is a read transaction of its own, since the kept totals have to hold from one
        // to the next. The page asks for one object, so a right total cannot come from the size of
        // the page.
        EXPECT_TRUE(pcdsrdb_begin_with_flags(db_, c, PCDSRDB_READ));
        EXPECT_TRUE(pcdsrdb_browse_direct_children(db_, c, nullptr, nullptr, "music", "*", nullptr,
                                                   0, 1, "+dc:title", &total, &found, &update_id));
        EXPECT_TRUE(pcdsrdb_commit(db_, c));
        return total;
    };
    // Commits before it returns, so the next total_of, on whichever connection, has to see the
    // object. The assertions end only this lambda.
    const auto write_in = [this](pcdsrdb_connection *c, const std::string &object) {
        ASSERT_TRUE(pcdsrdb_begin(db_, c));
        ASSERT_TRUE(pcdsrdb_create_object(db_, c, object.data(), object.size()));
        ASSERT_TRUE(pcdsrdb_commit(db_, c));
    };
    EXPECT_EQ(total_of(c_), 3u);
    // The second call finds nothing changed since the first and must give the same total, whether
    // it counts again or not.
    EXPECT_EQ(total_of(c_), 3u);
    pcdsrdb_connection *other = pcdsrdb_create_connection(db_);
    ASSERT_NE(other, nullptr);
    // The write goes through another connection, so c_ has to notice a change it did not make
    // itself.
    write_in(other, track("m1"));
    EXPECT_EQ(total_of(c_), 4u);
    write_in(c_, track("m2"));
    EXPECT_EQ(total_of(c_), 5u);
    // The object is counted while its transaction is open, making 6, and must be gone after the
    // rollback, making 5. A total kept from inside the transaction would be too high.
    ASSERT_TRUE(write());
    ASSERT_TRUE(create(track("m3")));
    uint32_t total = 0;
    EXPECT_EQ(browse("music", "*", nullptr, "+dc:title", 0, 1, &total), 0u);
    EXPECT_EQ(total, 6u);
    ASSERT_TRUE(pcdsrdb_rollback(db_, c_));
    EXPECT_EQ(total_of(c_), 5u);
    ASSERT_TRUE(pcdsrdb_begin(db_, other));
    // Disabling removes no object but takes it out of what a browse shows, so the total has to
    // drop from 5 to 4.
    ASSERT_TRUE(pcdsrdb_disable_object(db_, other, "m1"));
    ASSERT_TRUE(pcdsrdb_commit(db_, other));
    EXPECT_EQ(total_of(c_), 4u);
    // The next connection takes the handle, and what it counted, from the freed one.
    EXPECT_EQ(total_of(other), 4u);
    pcdsrdb_free_connection(db_, other);
    // Written between freeing one connection and creating the next. The old handle had counted 4,
    // so only noticing this change gives the 5 expected below.
    write_in(c_, track("m4"));
    other = pcdsrdb_create_connection(db_);
    ASSERT_NE(other, nullptr);
    EXPECT_EQ(total_of(other), 5u);
    pcdsrdb_free_connection(db_, other);
}

// The target ids that a page of references reads along name each target in refID, whichever
// statement chose the page.
TEST_F(Browse, CategoryPagesNameTheirTargets) {
    // One way of reading the container: the sort criteria, the page size with 0 for no limit, and
    // the value for the rating parameter. Together they vary how the page is chosen.
    struct page_case {
        const char *sort;
        uint32_t count;
        const char *visibility;
    };
    const page_case cases[] = {
        {nullptr, 0, "0"}, {nullptr, 1, "0"}, {"+dc:title", 1, "0"}, {"-dc:title", 1, "1"}};
    for (const auto &k : cases) {
        SCOPED_TRACE(std::string(k.sort ? k.sort : "unsorted") + " " + k.visibility);
        // Set before the transaction begins, so the whole of this round runs with one setting.
        ASSERT_TRUE(param("disable-catv-rating", k.visibility));
        ASSERT_TRUE(read());
        std::string all;
        // The container holds two references. With a count of 1 the loop reads two pages, starting
        // at 0 and 1. With 0 the step is 2, so one unlimited page ends it.
        for (uint32_t start = 0; start < 2; start += k.count ? k.count : 2) {
            std::string didl;
            ASSERT_EQ(browse("refs", "*", &didl, k.sort, start, k.count), 0u);
            all += didl;
        }
        // Each reference must name its own target: r1 the track t1, r2 the video v1. Targets mixed
        // up between rows would still give two items, which is why the whole start tag is
        // compared.
        EXPECT_NE(all.find("<item id=\"r1\" parentID=\"refs\" refID=\"t1\""), std::string::npos)
            << all;
        EXPECT_NE(all.find("<item id=\"r2\" parentID=\"refs\" refID=\"v1\""), std::string::npos)
            << all;
        ASSERT_TRUE(commit());
    }
}

// The two parameters work separately: the first hides v2, the second v3, and v1 carries neither
// restriction. Both apply at once within the open transaction.
TEST_F(Browse, RatingsHideWhatTheConnectionRestricts) {
    ASSERT_TRUE(read());
    std::string didl;
    EXPECT_EQ(browse("video", "*", &didl), 0u);
    EXPECT_EQ(ids_of(didl), "v1,v2,v3");
    ASSERT_TRUE(param("disable-sptv-rating", "1"));
    uint32_t total = 0;
    EXPECT_EQ(browse("video", "*", &didl, nullptr, 0, 0, &total), 0u);
    EXPECT_EQ(ids_of(didl), "v1,v3");
    // The total shrinks along with the page. Counting the hidden objects would tell a client that
    // there is something it may not see.
    EXPECT_EQ(total, 2u);
    ASSERT_TRUE(param("disable-catv-rating", "1"));
    EXPECT_EQ(browse("video", "*", &didl, nullptr, 0, 0, &total), 0u);
    EXPECT_EQ(ids_of(didl), "v1");
    EXPECT_EQ(total, 1u);
    EXPECT_EQ(search("0", "upnp:class derivedfrom \"object.item.videoItem\"", &didl), 0u);
    EXPECT_EQ(ids_of(didl), "v1");
    // A rated object is no row of BrowseMetadata.
    pu_uchar_array out;
    pu_uchar_array_init(&out);
    EXPECT_FALSE(
        pcdsrdb_browse_metadata(db_, c_, nullptr, nullptr, "v2", "*", nullptr, &out, nullptr));
    // The code differs from the one for an unknown id: the object exists, but the rating filter
    // leaves no row to describe.
    EXPECT_EQ(error(), PCDSRDB_ERROR_FAILED);
    pu_array_free(&out);
    // The restriction is lifted once by "0" and once by null, and the last browse shows that both
    // work.
    ASSERT_TRUE(param("disable-sptv-rating", "0"));
    ASSERT_TRUE(param("disable-catv-rating", nullptr));
    EXPECT_EQ(browse("video", "*", &didl), 0u);
    EXPECT_EQ(ids_of(didl), "v1,v2,v3");
    ASSERT_TRUE(commit());
}

TEST_F(Browse, PathLookup) {
    ASSERT_TRUE(read());
    std::string didl;
    // Neither 9 can be a right answer here, so the values compared below must have been written by
    // the search.
    uint32_t total = 9, found = 9;
    const char *t1 = "@pemra:file = \"/share/music/01.mp3\"";
    EXPECT_EQ(search("0", t1, &didl, nullptr, 0, 0, &total, &found), 0u);
    EXPECT_EQ(ids_of(didl), "t1");
    EXPECT_EQ(total, 1u);
    EXPECT_EQ(found, 1u);
    // t1 lies inside the album and not directly in "music", so the path is looked up in the whole
    // subtree.
    EXPECT_EQ(search("music", t1, &didl, nullptr, 0, 0, &total, &found), 0u);
    EXPECT_EQ(ids_of(didl), "t1");
    // The file exists but lies outside this container. That is an empty result with both counts at
    // 0, not an error.
    EXPECT_EQ(search("video", t1, &didl, nullptr, 0, 0, &total, &found), 0u);
    EXPECT_EQ(ids_of(didl), "");
    EXPECT_EQ(total, 0u);
    EXPECT_EQ(search("0", "@pemra:file = \"/nosuch\"", &didl, nullptr, 0, 0, &total, &found), 0u);
    EXPECT_EQ(found, 0u);
    // The lookup a client makes sees what browse sees: a disabled object only when shown.
    const char *h1 = "@pemra:file = \"/share/hidden/jazz.mp3\"";
    EXPECT_EQ(search("0", h1, &didl, nullptr, 0, 0, &total, &found), 0u);
    EXPECT_EQ(ids_of(didl), "");
    ASSERT_TRUE(pcdsrdb_set_show_disabled(db_, c_, true));
    EXPECT_EQ(search("0", h1, &didl, nullptr, 0, 0, &total, &found), 0u);
    EXPECT_EQ(ids_of(didl), "h1");
    ASSERT_TRUE(pcdsrdb_set_show_disabled(db_, c_, false));
    ASSERT_TRUE(param("disable-sptv-rating", "1"));
    // The rating applies to the lookup by path as well, so knowing the path of a restricted
    // recording does not reveal it.
    EXPECT_EQ(search("0", "@pemra:file = \"/share/rec/news.ts\"", &didl), 0u);
    EXPECT_EQ(ids_of(didl), "");
    ASSERT_TRUE(param("disable-sptv-rating", nullptr));

    // The operation by path, for the server's own use.
    pu_uchar_array id;
    pu_uchar_array_init(&id);
    EXPECT_TRUE(pcdsrdb_get_object_id_by_path(db_, c_, "music", "/share/music/02.mp3", &id));
    EXPECT_STREQ(pu_uchar_array_str(&id), "t2");
    // Emptied so that the next comparison sees only the id from the next call.
    pu_array_truncate(&id);
    // "refs" holds only a reference to this file. The answer is the id of the track itself, t1,
    // and not that of the reference, r1.
    EXPECT_TRUE(pcdsrdb_get_object_id_by_path(db_, c_, "refs", "/share/music/01.mp3", &id));
    EXPECT_STREQ(pu_uchar_array_str(&id), "t1");
    // Returns false with error 0: not finding the path is an ordinary answer. A caller must read
    // the code to tell it from the failures that follow.
    EXPECT_FALSE(pcdsrdb_get_object_id_by_path(db_, c_, "video", "/share/music/02.mp3", &id));
    EXPECT_EQ(error(), 0u);
    // The container must exist, be enabled and be a container. A disabled one, an item and an
    // unknown id fail alike, before the path matters.
    for (const char *container : {"hidden", "t1", "nosuch"}) {
        EXPECT_FALSE(pcdsrdb_get_object_id_by_path(db_, c_, container, "/x", &id));
        EXPECT_EQ(error(), PCDSRDB_ERROR_NO_SUCH_CONTAINER) << container;
    }
    pu_array_free(&id);
    ASSERT_TRUE(commit());
}

TEST_F(Browse, ZeroTotalMatchesThreshold) {
    // Every database is larger than one byte, so the threshold is surely exceeded in the first
    // half of the test.
    ASSERT_TRUE(param("zero-total-matches-threshold-db-bytes", "1"));
    ASSERT_TRUE(read());
    // The odd start value shows whether the total is written at all. Above the threshold it stays
    // 12345, although the search succeeds and counts what it found.
    uint32_t total = 12345, found = 0, update_id = 0;
    ASSERT_TRUE(pcdsrdb_search(db_, c_, nullptr, nullptr, "0", "dc:title contains \"jazz\"", "*",
                               nullptr, 0, 0, nullptr, &total, &found, &update_id));
    EXPECT_EQ(found, 2u);  // a reference to a jazz track is the track again
    EXPECT_EQ(total, 12345u);
    total = 0;
    // With no match and no total to report, an empty success would be ambiguous, so the search
    // fails with a code of its own.
    EXPECT_FALSE(pcdsrdb_search(db_, c_, nullptr, nullptr, "0", "dc:title contains \"nothing\"",
                                "*", nullptr, 0, 0, nullptr, &total, &found, &update_id));
    EXPECT_EQ(error(), PCDSRDB_ERROR_CANNOT_PROCESS);
    ASSERT_TRUE(commit());
    ASSERT_TRUE(param("zero-total-matches-threshold-db-bytes", ""));
    ASSERT_TRUE(read());
    total = 12345;
    // The same fruitless search now succeeds, and the total of 0 is really written over the 12345.
    ASSERT_TRUE(pcdsrdb_search(db_, c_, nullptr, nullptr, "0", "dc:title contains \"nothing\"", "*",
                               nullptr, 0, 0, nullptr, &total, &found, &update_id));
    EXPECT_EQ(total, 0u);
    ASSERT_TRUE(commit());
}

TEST_F(Browse, Lookups) {
    ASSERT_TRUE(write());
    // Written and committed in a transaction of its own before the reading one begins.
    ASSERT_TRUE(pcdsrdb_set_object_info(db_, c_, "t1", "bookmark", "120"));
    ASSERT_TRUE(commit());
    ASSERT_TRUE(read());
    char *value = nullptr;
    ASSERT_TRUE(pcdsrdb_get_object_info(db_, c_, "t1", "bookmark", &value));
    EXPECT_STREQ(value, "120");
    // The value belongs to the caller and is released with the library's own function.
    pu_alloc_free(value);
    // An unknown object is no error here. The call succeeds and sets the pointer to null, which
    // also clears the address freed just before.
    ASSERT_TRUE(pcdsrdb_get_object_info(db_, c_, "nosuch", "bookmark", &value));
    EXPECT_EQ(value, nullptr);

    pu_str_array ids;
    pu_str_array_init(&ids);
    ASSERT_TRUE(pcdsrdb_get_empty_containers(db_, c_, "0", &ids));
    EXPECT_EQ(strings(ids), "empty");
    pu_str_array_truncate(&ids);
    ASSERT_TRUE(pcdsrdb_get_empty_containers2(db_, c_, "0", 0, &ids));
    EXPECT_EQ(strings(ids), "empty");

    pu_str_array paths;
    pu_str_array_init(&paths);
    // The list is an input of the next call, naming items to leave out, so the id left from the
    // lookup above has to go first.
    pu_str_array_truncate(&ids);
    ASSERT_TRUE(pcdsrdb_get_removable_items(db_, c_, "/share/*", 0, 10, &paths, &ids));
    EXPECT_EQ(strings(paths), "/share/rec/news.ts");
    pu_str_array_truncate(&paths);
    // Excluding v2, whose file is /share/rec/news.ts, leaves no removable item. The unknown id
    // beside it does no harm.
    ASSERT_TRUE(pu_str_array_cato(&ids, "v2"));
    ASSERT_TRUE(pu_str_array_cato(&ids, "nosuch"));
    ASSERT_TRUE(pcdsrdb_get_removable_items(db_, c_, "/share/*", 0, 10, &paths, &ids));
    EXPECT_EQ(strings(paths), "");

    pu_str_array_truncate(&ids);
    for (const char *id : {"v2", "r1", "nosuch", "t1"}) ASSERT_TRUE(pu_str_array_cato(&ids, id));
    pu_uint32_array flags;
    pu_uint32_array_init(&flags);
    // The list is both input and output. Four ids go in; r1, a reference, and the unknown one drop
    // out, and the rest comes back as t1,v2 and not in the order given. The flags match this new
    // order, 5 for t1 and 1 for v2, so a caller must not pair them with its own list.
    ASSERT_TRUE(pcdsrdb_get_original_infos(db_, c_, &ids, &flags));
    EXPECT_EQ(strings(ids), "t1,v2");
    ASSERT_EQ(pu_array_count(&flags), 2u);
    EXPECT_EQ(pu_uint32_array_get_pos(&flags, 0), 5u);
    EXPECT_EQ(pu_uint32_array_get_pos(&flags, 1), 1u);
    pu_array_free(&flags);
    pu_str_array_free(&paths);
    pu_str_array_free(&ids);

    uint32_t total = 0, found = 0;
    ASSERT_TRUE(pcdsrdb_get_disabled_roots(db_, c_, nullptr, nullptr, "*", nullptr, 0, 0,
                                           "+dc:title", &total, &found));
    // Only the disabled container itself counts; h1 inside it is no root of its own.
    EXPECT_EQ(found, 1u);
    EXPECT_EQ(total, 1u);
    std::string didl;
    ASSERT_TRUE(result(&didl, 1));
    EXPECT_NE(didl.find("<container id=\"hidden\" parentID=\"0\""), std::string::npos) << didl;
    // Fails for the missing sign, by the same rule that browse and search follow.
    EXPECT_FALSE(pcdsrdb_get_disabled_roots(db_, c_, nullptr, nullptr, "*", nullptr, 0, 0, "title",
                                            &total, &found));
    EXPECT_EQ(error(), PCDSRDB_ERROR_INVALID_SORT_CRITERIA);
    ASSERT_TRUE(commit());
}

// Uses its own container of 10000 items in place of the tree, large enough for errors at page
// borders and in equal sort keys to show.
class LargeContainer : public pcdsrdb_query_testing::query_database {
protected:
    static constexpr uint32_t items = 10000;
    void SetUp() override {
        query_database::SetUp();
        ASSERT_TRUE(pcdsrdb_bulk::fill_container(db_, c_, "big", items));
    }
    // Every page of the container in pages of 50, and the ids in the order read.
    std::vector<std::string> page_through(const char *sort, pu_bool search_it) {
        // Returns the ids as read, with repetitions, so the caller can judge both gaps and
        // duplicates. All pages share one read transaction and therefore see the same state. The
        // checks are EXPECT since ASSERT cannot be used in a function that returns a value.
        std::vector<std::string> all;
        EXPECT_TRUE(read());
        // Goes one page beyond the end: the starts run from 0 to 10000, which makes 201 pages. The
        // last has to come back empty while still reporting the full total.
        for (uint32_t start = 0; start < items + 50; start += 50) {
            std::string didl;
            uint32_t total = 0, found = 0;
            uint32_t code = search_it ? search("big", "upnp:class derivedfrom \"object.item\"",
                                               &didl, sort, start, 50, &total, &found)
                                      : browse("big", "*", &didl, sort, start, 50, &total, &found);
            EXPECT_EQ(code, 0u);
            EXPECT_EQ(total, items);
            EXPECT_EQ(found, start < items ? 50u : 0u);
            for (auto &id : ordered_ids(didl)) all.push_back(id);
        }
        EXPECT_TRUE(commit());
        return all;
    }
    void expect_each_once(const std::vector<std::string> &ids) {
        EXPECT_EQ(ids.size(), items);
        std::set<std::string> unique(ids.begin(), ids.end());
        // The list and the set must both have 10000 entries: a repeated id would make the set
        // smaller, a missed one the list.
        EXPECT_EQ(unique.size(), items);
        EXPECT_TRUE(unique.count("big-1") && unique.count("big-10000"));
    }
};

TEST_F(LargeContainer, PagesReturnEveryObjectOnce) {
    expect_each_once(page_through(nullptr, false));
    // Titles repeat every seven items; the object id keeps equal titles in one order.
    const std::vector<std::string> sorted = page_through("+dc:title", false);
    expect_each_once(sorted);
    // Ids compare as text. big-1, big-10, big-100, big-1000 and big-10000 come before big-1001,
    // but their numbers leave 1, 3, 2, 6 and 4 when divided by seven, so they have other titles.
    // 1001 is 7 times 143 and the first multiple of seven in that order. Comparing numbers would
    // put big-7 first.
    EXPECT_EQ(sorted.front(), "big-1001");
    // Runs through search and not browse, with two keys that leave many items equal, so the final
    // order by id has to hold there too.
    expect_each_once(page_through("-pemra:playCount,+dc:title", true));
}

TEST_F(LargeContainer, ByteLimitCapsTheCountAt512) {
    ASSERT_TRUE(read());
    uint32_t found = 0;
    // Without the byte limit a count of 0 returns the whole container, far more than 512, so the
    // cap below comes from the parameter.
    ASSERT_EQ(browse("big", "*", nullptr, nullptr, 0, 0, nullptr, &found), 0u);
    EXPECT_EQ(found, items);
    ASSERT_TRUE(param("make-result-max-didl-bytes", "100000000"));
    // No limit, a large one and one just above the cap all end at 512, for browse and search
    // alike.
    for (uint32_t count : {0u, 1000u, 513u}) {
        ASSERT_EQ(browse("big", "*", nullptr, nullptr, 0, count, nullptr, &found), 0u);
        EXPECT_EQ(found, 512u) << count;
        ASSERT_EQ(search("big", "*", nullptr, nullptr, 0, count, nullptr, &found), 0u);
        EXPECT_EQ(found, 512u) << count;
    }
    // A count below the cap is kept as it is: the cap lowers a request and does not raise it.
    ASSERT_EQ(browse("big", "*", nullptr, nullptr, 0, 100, nullptr, &found), 0u);
    EXPECT_EQ(found, 100u);
    ASSERT_TRUE(commit());
}

}  // namespace
