// Tests of browse, search and result building of the older content database back end, on LMT
// and STD over one fixture tree: one criteria table (derivation, the LIKE family, the title
// rewriting, references, precedence, quotes, localised URLs, hidden objects and injection
// attempts), sort keys and their errors, NULLs last both ways, page totals, stable paging over
// ties in both statement families, distinct values, disabled roots, capabilities, and results
// with their Filter, res settings, addresses and byte limit, each checked by xmllint and read
// by GUPnP-AV.
#include <gtest/gtest.h>
#include <stdarg.h>
#include <stdio.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "cdsrdb/pcdsrdb_sqlite_private.h"
#include "cdsrdb/tests/pcdsrdb_sqlite2_query_test_support.h"
#include "cdsrdb/tests/pcdsrdb_sqlite_test_support.h"
#include "util/net/pu_ip.h"
#include "util/pu_log.h"

namespace {

using pcdsrdb_sqlite_testing::BackEnd;
using pcdsrdb_sqlite_testing::container;
using pcdsrdb_sqlite_testing::item;
using pcdsrdb_sqlite_testing::res;

// LMT (false) or STD (true), on the fixture tree.
class Reads : public BackEnd, public ::testing::WithParamInterface<bool> {
public:
    // The address array is initialised before load(), because a failed assertion in load() returns
    // only from load() and TearDown still frees the array.
    void SetUp() override {
        BackEnd::SetUp();
        ready(GetParam());
        c = connection();
        pu_ip_array_init(&others_array);
        load();
    }
    void TearDown() override {
        pu_array_free(&others_array);
        BackEnd::TearDown();
    }
    // Objects are created in the order the fixture tree lists them. The reference r1 and the play
    // count come afterwards, since both need t1 to exist. With r1 in video pointing at t1, a
    // search matching a property of t1 is expected to return both ids.
    void load() {
        for (const std::string &o : pcdsrdb_sqlite_testing::fixture_tree())
            ASSERT_TRUE(create_object(c, o)) << o;
        ASSERT_TRUE(write(c, [&] {
            return pcdsrdb_create_reference(db, c, "video", "t1", "r1", true) &&
                   pcdsrdb_set_property_number(db, c, "t1", "pemra:playCount", 3);
        }));
    }
    // Brackets a browse or search together with the result made from it. pcdsrdb_make_result takes
    // positions in what the last query found, so the helpers call it before done().
    bool read() { return pcdsrdb_begin_with_flags(db, c, PCDSRDB_READ); }
    bool done() { return pcdsrdb_commit(db, c); }
    uint32_t error() { return pcdsrdb_get_error(db, c); }

    // What one browse or search gave. On failure ids and didl stay empty, while error, total and
    // found are still filled in.
    struct page {
        bool ok = false;
        uint32_t error = 0;
        uint32_t total = 0;
        uint32_t found = 0;
        std::vector<std::string> ids;  // from the result, in order
        std::string didl;
    };
    // Turns escaped ids back into the fixture's own spelling, so expected ids can be written
    // plainly.
    static std::string unescape(std::string text) {
        // The ampersand entity comes last. Decoded first, "&amp;lt;" would become "&lt;" and then
        // "<", instead of the literal text "&lt;".
        static const std::pair<const char *, char> entities[] = {
            {"&lt;", '<'}, {"&gt;", '>'}, {"&quot;", '"'}, {"&apos;", '\''}, {"&amp;", '&'}};
        for (const auto &[entity, ch] : entities) {
            // Searching goes on one past the character just written, so a decoded ampersand never
            // becomes the start of another match.
            for (size_t at = text.find(entity); at != std::string::npos;
                 at = text.find(entity, at + 1))
                text.replace(at, std::strlen(entity), 1, ch);
        }
        return text;
    }
    // The ids of a result in document order.
    static std::vector<std::string> ids_of(const std::string &didl) {
        std::vector<std::string> ids;
        // The pattern needs id as the first attribute after the element name, so parentID and
        // refID values are not collected.
        static const std::regex id("<(?:item|container) id=\"([^\"]*)\"");
        for (std::sregex_iterator i(didl.begin(), didl.end(), id), end; i != end; ++i)
            ids.push_back(unescape((*i)[1]));
        return ids;
    }
    // Second half of search() and browse(): collects the outcome and ends the read transaction
    // they began. It returns a value, so it uses EXPECT; ASSERT macros work only in functions
    // returning void.
    page finish(bool ok, uint32_t total, uint32_t found) {
        page p;
        p.ok = ok;
        // Read before the result is made and the transaction ends, so the code belongs to the
        // query itself.
        p.error = error();
        p.total = total;
        p.found = found;
        if (ok) {
            pu_uchar_array out;
            pu_uchar_array_init(&out);
            uint32_t returned = 0;
            // Asks for everything found from position 0, so ids holds the whole page unless a byte
            // limit is set.
            EXPECT_TRUE(pcdsrdb_make_result(db, c, false, 0, found, &returned, &out));
            p.didl = out.used ? pu_uchar_array_str(&out) : "";
            p.ids = ids_of(p.didl);
            pu_array_free(&out);
        }
        // Runs after a refused query too, so that the next helper can begin its own transaction.
        EXPECT_TRUE(done());
        return p;
    }
    // A count of 0 means no limit: PageTotals expects start 5 with count 0 to find the remaining 7
    // of 12. The defaults therefore return every match below the root.
    page search(const std::string &criteria, const char *sort = "", const char *container = "0",
                uint32_t start = 0, uint32_t count = 0, const char *filter = "*") {
        EXPECT_TRUE(read());
        uint32_t total = 0, found = 0, update_id = 0;
        // local and others stay null until use_addresses() is called, so most tests query without
        // any address.
        bool ok = pcdsrdb_search(db, c, local, others, container, criteria.c_str(), filter, nullptr,
                                 start, count, sort, &total, &found, &update_id);
        return finish(ok, total, found);
    }
    page browse(const char *container, const char *sort = "", uint32_t start = 0,
                uint32_t count = 0, const char *filter = "*", const char *exclusion = nullptr) {
        EXPECT_TRUE(read());
        uint32_t total = 0, found = 0, update_id = 0;
        bool ok = pcdsrdb_browse_direct_children(db, c, local, others, container, filter, exclusion,
                                                 start, count, sort, &total, &found, &update_id);
        return finish(ok, total, found);
    }
    // Returns the result for one object. Each text also goes through peer(), so every filter or
    // mask tried with this helper is checked as XML and as DIDL too.
    std::string metadata(const char *id, const char *filter = "*",
                         const char *exclusion = nullptr) {
        EXPECT_TRUE(read());
        pu_uchar_array out;
        pu_uchar_array_init(&out);
        uint32_t update_id = 0;
        EXPECT_TRUE(
            pcdsrdb_browse_metadata(db, c, local, others, id, filter, exclusion, &out, &update_id))
            << error();
        std::string text = out.used ? pu_uchar_array_str(&out) : "";
        pu_array_free(&out);
        EXPECT_TRUE(done());
        peer(text);
        return text;
    }
    // Gives later queries a client address with port 8200 and a list of further server addresses
    // with port 0. The tests expect port 8200 in the URLs of those servers as well. The pointers
    // refer to fixture members, so they stay valid until TearDown.
    void use_addresses(const char *host, std::vector<const char *> servers) {
        ASSERT_TRUE(pu_ip_set(&local_ip, host, 8200));
        local = &local_ip;
        for (const char *s : servers) {
            pu_ip ip;
            ASSERT_TRUE(pu_ip_set(&ip, s, 0));
            ASSERT_TRUE(pu_array_catn(&others_array, &ip, 1));
        }
        others = &others_array;
    }
    // xmllint's verdict and GUPnP-AV's reading of a result.
    std::string peer(const std::string &didl) {
        const std::string file = dir.file("result.xml");
        // The same file is overwritten on each call, so it holds only the latest result.
        EXPECT_TRUE(pu_testing::write_file(file, didl));
        int status = -1;
        // Error output is merged into the captured text, so a failure prints xmllint's complaint
        // beside the document.
        std::string lint = pu_testing::run_command("xmllint --noout " + file + " 2>&1", &status);
        EXPECT_EQ(status, 0) << lint << didl;
        const std::string &python = pcdsrdb_query_testing::gupnp_python();
        EXPECT_FALSE(python.empty()) << "GUPnP-AV for Python is missing (scripts/install-deps)";
        std::string out = pu_testing::run_command(
            python + " " + PU_TEST_SOURCE_DIR + "/pcdsrdb_sqlite2_didl_peer.py < " + file, &status);
        EXPECT_EQ(status, 0) << out << didl;
        return out;
    }
    // Sorts by byte value, which is the order the expected lists use: "0" comes before "a&<>\"'b",
    // and that before "music". It lets a test compare a set of ids where no sort order was asked
    // for.
    static std::vector<std::string> sorted(std::vector<std::string> v) {
        std::sort(v.begin(), v.end());
        return v;
    }

    pcdsrdb_connection *c = nullptr;
    pu_ip local_ip{};
    // Null means no client address, and URLs then keep their placeholders. Otherwise it points at
    // local_ip.
    const pu_ip *local = nullptr;
    pu_ip_array others_array;
    const pu_ip_array *others = nullptr;
};

// Runs each Reads test once per variant, with LMT or STD at the end of the test name.
INSTANTIATE_TEST_SUITE_P(Variants, Reads, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool> &info) {
                             return std::string(info.param ? "STD" : "LMT");
                         });

// Expected ids, or an error code; "std" and "metadata" give STD's answer and the answer of the
// metadata family (STD sorted by upnp:rating) where the Parts make them differ.
struct criteria_row {
    const char *criteria;
    std::vector<std::string> ids;
    uint32_t error = 0;
    // The single word "same" says the metadata family agrees with ids. A marker is needed because
    // an empty list is itself a possible answer.
    std::vector<std::string> metadata = {"same"};
    // -1 means STD gives the same code as error; 0 means STD accepts what LMT refuses.
    int std_error = -1;
};

TEST_P(Reads, CriteriaTable) {
    const bool std_variant = GetParam();
    // "and" binds tighter than "or": Rock or Pop-and-Cee gives r1, t1 and t2, while brackets
    // around the "or" leave only t2. doesNotContain depends on the family: the cache answers with
    // v3 alone, whose creator "rock'n'roll" has no "e", while the metadata joins also return
    // objects such as t3 that have no creator.
    const std::vector<criteria_row> rows = {
        {"upnp:class derivedfrom \"object.item.audioItem\"", {"r1", "t1", "t2", "t3"}},
        {"upnp:class = \"object.item.audioItem\"", {"r1", "t1", "t2", "t3"}},
        {"upnp:class derivedfrom \"object.item.audioItem.musicTrack\"", {"r1", "t1", "t3"}},
        {"upnp:class derivedfrom \"object.container\"", {"0", "music", "video"}},
        {"dc:title contains \"off\"", {"t2", "v3"}},
        {"dc:title contains \"50%_off\"", {"t2"}},
        {"dc:title startsWith \"al\"", {"r1", "t1"}},
        {"dc:title = \"Music\"", {"music", "t3"}},
        {"dc:title != \"Music\" and upnp:class derivedfrom \"object.item.audioItem\"",
         {"r1", "t1", "t2"}},
        {"dc:title = \"x&y\"", {"a&<>\"'b"}},
        {"dc:creator doesNotContain \"e\"",
         {"v3"},
         0,
         {"0", "a&<>\"'b", "music", "t3", "v1", "v2", "v3", "video"}},
        {"dc:creator = \"rock'n'roll\"", {"v3"}},
        {"@refID exists true", {"r1"}},
        {"@refID exists false and dc:title = \"Alpha\"", {"t1"}},
        {"upnp:genre = \"Rock\" or upnp:genre = \"Pop\" and dc:creator = \"Cee\"",
         {"r1", "t1", "t2"}},
        {"(upnp:genre = \"Rock\" or upnp:genre = \"Pop\") and dc:creator = \"Cee\"", {"t2"}},
        {"res contains \"t1.mp3\"", {"r1", "t1"}},
        {"upnp:rating = \"5\"", {"r1", "t1"}},
        {"pemra:playCount >= \"3\"", {"r1", "t1"}},
        {"dc:title = \"Hidden\"", {"v2"}},
        {"dc:description = \"x\"", {}, PCDSRDB_ERROR_INVALID_SEARCH_CRITERIA, {"same"}, 0},
        // Attempts to change the statement: refused, or matched literally.
        {"pemra:playCount >= \"0) OR (1=1\"", {}, PCDSRDB_ERROR_INVALID_SEARCH_CRITERIA},
        {"upnp:originalTrackNumber = \"3 OR 1\"", {}, PCDSRDB_ERROR_INVALID_SEARCH_CRITERIA},
        {"dc:title = \"x' OR '1'='1\"", {}},
        {"dc:title = \"x\\\" UNION SELECT oid, type FROM object --\"", {}},
        {"dc:title contains \"'; DROP TABLE object; --\"", {}},
        {"dc:title = Alpha", {}, PCDSRDB_ERROR_INVALID_SEARCH_CRITERIA},
        {"dc:title = \"a\" and", {}, PCDSRDB_ERROR_INVALID_SEARCH_CRITERIA},
    };
    for (const criteria_row &r : rows) {
        // For dc:description the row holds the invalid-criteria code and std_error 0, so LMT must
        // refuse the search while STD must accept it and find nothing.
        const uint32_t want_error =
            std_variant && r.std_error >= 0 ? static_cast<uint32_t>(r.std_error) : r.error;
        page p = search(r.criteria);
        // A row that expects an error ends here, as there are no ids to compare and the metadata
        // run would be refused for the same criteria.
        if (want_error != 0) {
            EXPECT_FALSE(p.ok) << r.criteria;
            EXPECT_EQ(p.error, want_error) << r.criteria;
            continue;
        }
        ASSERT_TRUE(p.ok) << r.criteria << " error " << p.error;
        EXPECT_EQ(sorted(p.ids), r.ids) << r.criteria;
        // With start 0 and no limit, the total must equal the number of ids returned.
        EXPECT_EQ(p.total, r.ids.size()) << r.criteria;
        if (!std_variant) continue;
        // STD sorted by a definition outside its cached set answers from the metadata joins.
        page m = search(r.criteria, "+upnp:rating");
        ASSERT_TRUE(m.ok) << r.criteria;
        // Only the doesNotContain row gives its own list; the others must get the same answer from
        // both families.
        const std::vector<std::string> &want =
            r.metadata.size() == 1 && r.metadata[0] == "same" ? r.ids : r.metadata;
        EXPECT_EQ(sorted(m.ids), want) << r.criteria << " (metadata family)";
    }
    // Hidden SPTV objects stay hidden from every query.
    ASSERT_TRUE(pcdsrdb_set_connection_parameter(db, c, "disable-sptv-rating", "1"));
    EXPECT_TRUE(search("dc:title = \"Hidden\"").ids.empty());
    // A search covers the container it starts from as well as what lies below it, so it counts
    // video and its four visible children, while browse counts the children alone.
    EXPECT_EQ(search("*", "", "video").total, 5u);
    EXPECT_EQ(browse("video").total, 4u);
    EXPECT_TRUE(read());
    pu_uchar_array out;
    pu_uchar_array_init(&out);
    // Asking for the hidden object by id gets the same error as an id that does not exist, so its
    // presence is not revealed.
    EXPECT_FALSE(
        pcdsrdb_browse_metadata(db, c, nullptr, nullptr, "v2", "*", nullptr, &out, nullptr));
    EXPECT_EQ(error(), PCDSRDB_ERROR_NO_SUCH_OBJECT);
    pu_array_free(&out);
    EXPECT_TRUE(done());
}

// A client can only search for URLs in the form it received them, with the address filled in, so
// the criteria must be matched against that form. r1 is found too, through the res of its target
// t1.
TEST_P(Reads, UrlValuesAreSearchedByTheAddressTheClientWasGiven) {
    use_addresses("127.0.0.1", {});
    page p = search("res = \"http://127.0.0.1:8200/t1.mp3\"");
    ASSERT_TRUE(p.ok) << p.error;
    EXPECT_EQ(sorted(p.ids), (std::vector<std::string>{"r1", "t1"}));
    // The same path under another host must find nothing, which shows that the host takes part in
    // the comparison.
    EXPECT_TRUE(search("res = \"http://127.0.0.2:8200/t1.mp3\"").ids.empty());
}

TEST_P(Reads, ContainersAndSortKeysAreChecked) {
    // t1 exists but is an item. Browse reports that as no such object, while search, given the
    // same id, reports no such container.
    page p = browse("t1");
    EXPECT_FALSE(p.ok);
    EXPECT_EQ(p.error, PCDSRDB_ERROR_NO_SUCH_OBJECT);
    p = search("*", "", "t1");
    EXPECT_FALSE(p.ok);
    EXPECT_EQ(p.error, PCDSRDB_ERROR_NO_SUCH_CONTAINER);
    p = search("*", "", "nowhere");
    EXPECT_EQ(p.error, PCDSRDB_ERROR_NO_SUCH_CONTAINER);
    // In turn: no direction sign, a key that cannot be sorted by, an unknown property, an empty
    // key after the trailing comma, and a sign without a name.
    for (const char *sort : {"dc:title", "+item@refID", "+nosuch:thing", "+dc:title,", "-"}) {
        p = browse("music", sort);
        EXPECT_FALSE(p.ok) << sort;
        EXPECT_EQ(p.error, PCDSRDB_ERROR_INVALID_SORT_CRITERIA) << sort;
    }
    // Only STD can sort by dc:description; the capabilities test expects its list of sort keys to
    // say the same.
    p = browse("music", "+dc:description");
    if (GetParam()) {
        EXPECT_TRUE(p.ok);
    } else {
        EXPECT_EQ(p.error, PCDSRDB_ERROR_INVALID_SORT_CRITERIA);
    }
    EXPECT_EQ(browse("music", "-dc:title").ids, (std::vector<std::string>{"t3", "t1", "t2"}));
}

TEST_P(Reads, ObjectsWithoutAValueComeLastInBothDirections) {
    // By creator, t1 has "Bee", t2 has "Cee" and t3 has none. Descending order swaps the first two
    // and leaves t3 at the end.
    const std::vector<std::string> up = {"t1", "t2", "t3"};
    // On STD the rating key is answered from the metadata joins and the creator key from the
    // cache, so the rule is checked in both statement families.
    for (const char *key : {"dc:creator", "upnp:rating"}) {
        page asc = browse("music", (std::string("+") + key).c_str());
        page desc = browse("music", (std::string("-") + key).c_str());
        ASSERT_TRUE(asc.ok && desc.ok) << key;
        EXPECT_EQ(asc.ids.back(), "t3") << key;
        EXPECT_EQ(desc.ids.back(), "t3") << key;
    }
    EXPECT_EQ(browse("music", "+dc:creator").ids, up);
    EXPECT_EQ(browse("music", "-dc:creator").ids, (std::vector<std::string>{"t2", "t1", "t3"}));
    // r1 shares the creator "Bee" with its target t1, so the two tie; t1, created first, is
    // expected ahead of r1.
    EXPECT_EQ(search("upnp:class derivedfrom \"object.item.audioItem\"", "-dc:creator").ids,
              (std::vector<std::string>{"t2", "t1", "r1", "t3"}));
}

TEST_P(Reads, PageTotals) {
    ASSERT_TRUE(create_object(c, container("twelve", "0", "Twelve")));
    for (int i = 0; i < 12; ++i)
        ASSERT_TRUE(create_object(c, item("i" + std::to_string(i), "twelve", "I")));
    struct row {
        uint32_t start, count, found, total;
    };
    // found is what remains after start, cut to count unless count is 0; total stays 12
    // throughout. Start 10 with count 5 finds 2, and a start of 12 or 20 succeeds with an empty
    // page that still reports 12.
    const row rows[] = {{5, 0, 7, 12},  {0, 3, 3, 12},  {12, 0, 0, 12},
                        {20, 0, 0, 12}, {10, 5, 2, 12}, {0, 0, 12, 12}};
    // The rating key moves STD to the metadata family, so its totals are checked as well. None of
    // the twelve items has a rating, so they all tie.
    for (const char *sort : {"", "+upnp:rating"}) {
        for (const row &r : rows) {
            page p = browse("twelve", sort, r.start, r.count);
            ASSERT_TRUE(p.ok);
            EXPECT_EQ(p.found, r.found) << r.start << " " << r.count << " " << sort;
            EXPECT_EQ(p.total, r.total) << r.start << " " << r.count << " " << sort;
            // Limiting the search to items keeps out the container "twelve", which would otherwise
            // make the total 13.
            p = search("upnp:class derivedfrom \"object.item\"", sort, "twelve", r.start, r.count);
            EXPECT_EQ(p.found, r.found) << "search " << r.start << " " << r.count;
            EXPECT_EQ(p.total, r.total) << "search " << r.start << " " << r.count;
        }
    }
}

// Reads a large container page by page. If rows with equal sort values could change places between
// queries, one object would turn up on two pages and another on none.
TEST_P(Reads, PagesOverTiesNeitherRepeatNorSkip) {
    ASSERT_TRUE(create_object(c, container("big", "0", "Big")));
    // Seven creators and three ratings over 10000 objects give about 1430 or 3330 objects per
    // value. Both are far more than a page of 50, so nearly every page boundary falls inside a
    // tie.
    constexpr int objects = 10000;
    ASSERT_TRUE(write(c, [&] {
        for (int i = 0; i < objects; ++i) {
            const std::string d =
                item("b" + std::to_string(i), "big", "T",
                     "<dc:creator>c" + std::to_string(i % 7) + "</dc:creator><upnp:rating>" +
                         std::to_string(i % 3) + "</upnp:rating>");
            if (!pcdsrdb_create_object(db, c, d.data(), d.size())) return false;
        }
        return true;
    }));
    // The cache family (creator) and, on STD, the metadata family (rating).
    for (const char *sort : {"+dc:creator", "-upnp:rating"}) {
        std::set<std::string> seen;
        // Each of the 200 pages runs in a read transaction of its own, as separate client requests
        // would, so the order has to come from the statement and not from a result kept between
        // pages.
        for (uint32_t start = 0; start < objects; start += 50) {
            EXPECT_TRUE(read());
            uint32_t total = 0, found = 0;
            ASSERT_TRUE(pcdsrdb_browse_direct_children(db, c, nullptr, nullptr, "big", "", nullptr,
                                                       start, 50, sort, &total, &found, nullptr));
            ASSERT_EQ(found, 50u);
            pu_uchar_array out;
            pu_uchar_array_init(&out);
            ASSERT_TRUE(pcdsrdb_make_result(db, c, true, 0, found, nullptr, &out));
            // insert() reports false for an id already seen, which catches repeats. The size check
            // after the loop catches skipped objects.
            for (const std::string &id : ids_of(pu_uchar_array_str(&out)))
                EXPECT_TRUE(seen.insert(id).second) << id << " twice, " << sort;
            pu_array_free(&out);
            EXPECT_TRUE(done());
        }
        EXPECT_EQ(seen.size(), static_cast<size_t>(objects)) << sort;
    }
}

TEST_P(Reads, DistinctValuesDisabledRootsAndCapabilities) {
    EXPECT_TRUE(read());
    pu_str_array values;
    pu_str_array_init(&values);
    uint32_t update_id = 0;
    ASSERT_TRUE(pcdsrdb_browse_distinct_values(db, c, nullptr, nullptr, "music", "upnp:genre", "*",
                                               &values, &update_id));
    std::vector<std::string> got;
    for (uint32_t i = 0; i < pu_array_count(&values.list); ++i)
        got.push_back(pu_str_array_get_pos(&values, i));
    // The order is checked too: "Artist 2" comes last, although plain alphabetical order would put
    // it first.
    EXPECT_EQ(got, (std::vector<std::string>{"Pop", "Rock", "Artist 2"}));
    // Emptied so that the next count covers the next call alone.
    pu_str_array_truncate(&values);
    ASSERT_TRUE(pcdsrdb_browse_distinct_values(db, c, nullptr, nullptr, "0", "dc:creator",
                                               "upnp:genre = \"Rock\"", &values, &update_id));
    // The Rock objects t1 and r1 share the creator "Bee", so two objects give one value.
    EXPECT_EQ(pu_array_count(&values.list), 1u);
    EXPECT_FALSE(pcdsrdb_browse_distinct_values(db, c, nullptr, nullptr, "t1", "upnp:genre", "*",
                                                &values, &update_id));
    EXPECT_EQ(error(), PCDSRDB_ERROR_NO_SUCH_CONTAINER);
    EXPECT_FALSE(pcdsrdb_browse_distinct_values(db, c, nullptr, nullptr, "0", "upnp:genre",
                                                "pemra:playCount = \"x\"", &values, &update_id));
    EXPECT_EQ(error(), PCDSRDB_ERROR_INVALID_SEARCH_CRITERIA);
    pu_str_array_free(&values);

    pu_uchar_array caps;
    pu_uchar_array_init(&caps);
    ASSERT_TRUE(pcdsrdb_get_sort_capabilities(db, c, nullptr, &caps));
    std::string sort = pu_uchar_array_str(&caps);
    // The names passed here are ones to leave out of the list, as the checks on dc:title and
    // upnp:genre below show.
    ASSERT_TRUE(pcdsrdb_get_search_capabilities(db, c, "dc:title,upnp:genre", &caps));
    std::string searchable = pu_uchar_array_str(&caps);
    pu_array_free(&caps);
    EXPECT_TRUE(done());
    EXPECT_NE(sort.find("dc:title"), std::string::npos);
    EXPECT_EQ(sort.find("item@"), std::string::npos);
    // Commas at both ends let every name, including the first and last, be looked for as ",name,".
    // A longer name that merely contains it then does not match.
    const std::string listed = "," + searchable + ",";
    EXPECT_EQ(listed.find(",dc:title,"), std::string::npos);
    EXPECT_EQ(listed.find(",upnp:genre,"), std::string::npos);
    EXPECT_NE(listed.find(",dc:creator,"), std::string::npos);
    if (!GetParam()) {
        // LMT may list at most 30 sort keys; n commas separate n + 1 names.
        EXPECT_LE(std::count(sort.begin(), sort.end(), ',') + 1, 30);
    }
    EXPECT_EQ(sort.find("dc:description") != std::string::npos, GetParam());

    ASSERT_TRUE(write(c, [&] { return pcdsrdb_disable_object(db, c, "video"); }));
    ASSERT_TRUE(pcdsrdb_set_show_disabled(db, c, true));
    EXPECT_TRUE(read());
    uint32_t total = 0, found = 0;
    ASSERT_TRUE(pcdsrdb_get_disabled_roots(db, c, nullptr, nullptr, "*", nullptr, 0, 0, "+dc:title",
                                           &total, &found));
    // Only video, the object that was disabled itself, counts as a root; its children are not
    // listed separately.
    EXPECT_EQ(found, 1u);
    EXPECT_EQ(total, 1u);
    EXPECT_FALSE(pcdsrdb_get_disabled_roots(db, c, nullptr, nullptr, "*", nullptr, 0, 0, "dc:title",
                                            &total, &found));
    EXPECT_EQ(error(), PCDSRDB_ERROR_INVALID_SORT_CRITERIA);
    EXPECT_TRUE(done());
    ASSERT_TRUE(pcdsrdb_set_show_disabled(db, c, false));
    // Once disabled objects are no longer shown, a search from video fails as if the container did
    // not exist.
    EXPECT_EQ(search("*", "", "video").error, PCDSRDB_ERROR_NO_SUCH_CONTAINER);
}

TEST_P(Reads, FilterDecidesWhatIsWritten) {
    // Title, class, id, parentID and restricted are written whatever the filter names. Creator and
    // res appear only when asked for, so a filter of dc:date alone leaves them out.
    const std::string t1_date = metadata("t1", "dc:date");
    EXPECT_NE(t1_date.find("<dc:title>Alpha</dc:title>"), std::string::npos);
    EXPECT_NE(t1_date.find("<upnp:class>object.item.audioItem.musicTrack</upnp:class>"),
              std::string::npos);
    EXPECT_NE(t1_date.find("id=\"t1\" parentID=\"music\" restricted=\"1\""), std::string::npos);
    EXPECT_EQ(t1_date.find("dc:creator"), std::string::npos);
    EXPECT_EQ(t1_date.find("<res"), std::string::npos);
    const std::string all = metadata("t1", "*");
    for (const char *part : {"<dc:creator>Bee</dc:creator>", "<upnp:genre>Rock</upnp:genre>",
                             "size=\"100\"", "<pemra:playCount>3</pemra:playCount>"})
        EXPECT_NE(all.find(part), std::string::npos) << part << all;
    // ALLIP only widens the set of addresses used for res lines. Without res in the filter it
    // selects nothing and behaves like an empty filter.
    EXPECT_EQ(metadata("t1", "ALLIP"), metadata("t1", ""));
    EXPECT_EQ(metadata("t1", "ALLIP").find("<res"), std::string::npos);
    // Naming an attribute of res brings in the element itself, together with protocolInfo, which
    // DIDL-Lite requires on every res.
    const std::string size = metadata("t1", "res@size");
    EXPECT_NE(size.find("<res protocolInfo=\""), std::string::npos) << size;
    EXPECT_NE(size.find("size=\"100\""), std::string::npos) << size;
    EXPECT_EQ(metadata("r1", "item@refID"), metadata("r1", "@refID"));
    EXPECT_NE(metadata("r1", "@refID").find("refID=\"t1\""), std::string::npos);
    // The exclusion list wins over the filter, even over "*".
    EXPECT_EQ(metadata("t1", "*", "dc:creator").find("dc:creator"), std::string::npos);
    // A reference shows its target's properties with its own id.
    const std::string r1 = metadata("r1");
    EXPECT_NE(r1.find("id=\"r1\""), std::string::npos);
    EXPECT_NE(r1.find("<dc:creator>Bee</dc:creator>"), std::string::npos);
    // Localised titles go out without their key.
    EXPECT_NE(metadata("t3").find("<dc:title>Music</dc:title>"), std::string::npos);
    peer(all);
}

TEST_P(Reads, ResLinesFollowAddressesMasksAndVisibility) {
    use_addresses("10.0.0.5", {"10.0.0.6", "192.168.1.2"});
    // With ALLIP each res is written once per address: the client's own and the two other servers,
    // so one stored res gives three lines.
    std::string t1 = metadata("t1", "ALLIP,res");
    EXPECT_NE(t1.find(">http://10.0.0.5:8200/t1.mp3</res>"), std::string::npos) << t1;
    EXPECT_NE(t1.find(">http://10.0.0.6:8200/t1.mp3</res>"), std::string::npos) << t1;
    EXPECT_NE(t1.find(">http://192.168.1.2:8200/t1.mp3</res>"), std::string::npos) << t1;
    std::string lines = peer(t1);
    // Counted in GUPnP-AV's output and not in the raw text, so the lines are known to be read as
    // three separate resources.
    size_t lines_of_res = 0;
    for (size_t at = lines.find("res uri="); at != std::string::npos;
         at = lines.find("res uri=", at + 1))
        ++lines_of_res;
    EXPECT_EQ(lines_of_res, 3u) << lines;

    ASSERT_TRUE(
        pcdsrdb_set_connection_parameter(db, c, "protocolinfo-mask-string", "DLNA.ORG_PN="));
    t1 = metadata("t1", "res");
    // The mask takes the whole DLNA.ORG_PN field out together with its separator, leaving
    // DLNA.ORG_OP as the only field.
    EXPECT_NE(t1.find("protocolInfo=\"http-get:*:audio/mpeg:DLNA.ORG_OP=01\""), std::string::npos)
        << t1;
    ASSERT_TRUE(pcdsrdb_set_connection_parameter(db, c, "protocolinfo-mask-string", nullptr));

    // The ".int" resource of v1 is left out until file resources are made visible.
    std::string v1 = metadata("v1", "res");
    EXPECT_EQ(v1.find("v1.int"), std::string::npos);
    ASSERT_TRUE(pcdsrdb_set_file_res_visible(db, c, true));
    v1 = metadata("v1", "res");
    EXPECT_NE(v1.find("v1.int"), std::string::npos);
    // The two settings are opposites: res-mask-string keeps only the resources that match ".int",
    // res-filter-string drops them. The mask is cleared before the filter is set, so each is seen
    // alone.
    ASSERT_TRUE(pcdsrdb_set_connection_parameter(db, c, "res-mask-string", ".int"));
    v1 = metadata("v1", "res");
    EXPECT_EQ(v1.find("v1.mpg"), std::string::npos);
    EXPECT_NE(v1.find("v1.int"), std::string::npos);
    ASSERT_TRUE(pcdsrdb_set_connection_parameter(db, c, "res-mask-string", nullptr));
    ASSERT_TRUE(pcdsrdb_set_connection_parameter(db, c, "res-filter-string", ".int"));
    v1 = metadata("v1", "res");
    EXPECT_NE(v1.find("v1.mpg"), std::string::npos);
    EXPECT_EQ(v1.find("v1.int"), std::string::npos);
    peer(v1);

    // Without a client address the URL goes out with its placeholders unexpanded.
    local = nullptr;
    others = nullptr;
    t1 = metadata("t1", "res");
    EXPECT_NE(t1.find(">http://[[IP]]:[[PORT]]/t1.mp3</res>"), std::string::npos) << t1;
}

// An IPv6 address contains colons, so it needs brackets to keep its end apart from the port; the
// IPv4 server in the same result gets none. The filter names ALLIP after res here, the reverse of
// the order used in the res test, and must work the same.
TEST_P(Reads, IPv6AddressesAreBracketed) {
    use_addresses("fe80::1", {"10.0.0.6"});
    const std::string t1 = metadata("t1", "res,ALLIP");
    EXPECT_NE(t1.find(">http://[fe80::1]:8200/t1.mp3</res>"), std::string::npos) << t1;
    EXPECT_NE(t1.find(">http://10.0.0.6:8200/t1.mp3</res>"), std::string::npos) << t1;
    peer(t1);
}

TEST_P(Reads, HostileIdsAndTitlesAreEscaped) {
    page p = browse("video");
    ASSERT_TRUE(p.ok);
    EXPECT_NE(p.didl.find("Movie &amp; &lt;Co&gt; &quot;q&quot; &apos;a&apos;"), std::string::npos)
        << p.didl;
    EXPECT_NE(p.didl.find("id=\"a&amp;&lt;&gt;&quot;&apos;b\""), std::string::npos) << p.didl;
    // Reading the values back through a real parser shows they were escaped exactly once: a second
    // escaping would leave entities in the title and the id.
    const std::string lines = peer(p.didl);
    EXPECT_NE(lines.find("title=Movie & <Co> \"q\" 'a'"), std::string::npos) << lines;
    EXPECT_NE(lines.find("id=a&<>\"'b"), std::string::npos) << lines;
}

TEST_P(Reads, ResultByteLimitAndCounts) {
    EXPECT_TRUE(read());
    uint32_t total = 0, found = 0;
    ASSERT_TRUE(pcdsrdb_browse_direct_children(db, c, nullptr, nullptr, "music", "*", nullptr, 0, 0,
                                               "", &total, &found, nullptr));
    ASSERT_EQ(found, 3u);
    // Starts at a value no call here can return, so a count that was never written would show.
    uint32_t returned = 99;
    // Without a buffer: what would be written.
    ASSERT_TRUE(pcdsrdb_make_result(db, c, false, 1, 10, &returned, nullptr));
    EXPECT_EQ(returned, 2u);
    pu_uchar_array out;
    pu_uchar_array_init(&out);
    // Position 2 with count 1 is the last child, t3. The true argument leaves out the surrounding
    // DIDL-Lite element, so the objects come as a fragment.
    ASSERT_TRUE(pcdsrdb_make_result(db, c, true, 2, 1, &returned, &out));
    EXPECT_EQ(returned, 1u);
    EXPECT_EQ(ids_of(pu_uchar_array_str(&out)), (std::vector<std::string>{"t3"}));
    EXPECT_EQ(std::string(pu_uchar_array_str(&out)).find("DIDL-Lite"), std::string::npos);
    EXPECT_TRUE(done());
    // No object fits into one byte, so none is written. The call still succeeds, returns 0, and
    // gives a document that xmllint accepts at the end of the test.
    ASSERT_TRUE(pcdsrdb_set_connection_parameter(db, c, "make-result-max-didl-bytes", "1"));
    EXPECT_TRUE(read());
    ASSERT_TRUE(pcdsrdb_browse_direct_children(db, c, nullptr, nullptr, "music", "*", nullptr, 0, 0,
                                               "", &total, &found, nullptr));
    // The second call must give the same answer, so reaching the limit leaves nothing behind that
    // changes a later call.
    for (int call = 0; call < 2; ++call) {
        pu_array_truncate(&out);
        ASSERT_TRUE(pcdsrdb_make_result(db, c, false, 0, found, &returned, &out));
        EXPECT_EQ(returned, 0u) << call;
        EXPECT_TRUE(ids_of(pu_uchar_array_str(&out)).empty()) << call;
    }
    EXPECT_TRUE(done());
    peer(pu_uchar_array_str(&out));
    pu_array_free(&out);
}

// The messages of the debug level while a search runs.
std::vector<std::string> *captured = nullptr;

// Formats one log message and stores it if a test is listening. Messages beyond 511 characters are
// cut, which is ample for the one searched for.
void capture(uint32_t, int, const char *, const char *format, va_list args, void *) {
    char line[512];
    vsnprintf(line, sizeof line, format, args);
    if (captured) captured->push_back(line);
}

// The choice of statement family does not show in the results, so it is read from the debug
// message the back end logs when it leaves the cache.
TEST_P(Reads, TheStatementFamilyFollowsTheDefinitionsASearchUses) {
    std::vector<std::string> lines;
    captured = &lines;
    const pu_log_callback callback{capture, nullptr, nullptr, nullptr};
    ASSERT_TRUE(pu_log_set_callback(&callback));
    pu_log_set_level(PU_LOG_LEVEL_DEBUG);
    // Runs one search and tells whether it used the metadata joins. The lines are cleared first,
    // so messages from earlier searches do not count.
    auto metadata_family = [&](const char *criteria, const char *sort) {
        lines.clear();
        EXPECT_TRUE(search(criteria, sort).ok) << criteria << " " << sort;
        return std::count(lines.begin(), lines.end(), "!!! non-cached search invoked") > 0;
    };
    const bool std_variant = GetParam();
    EXPECT_FALSE(metadata_family("upnp:genre = \"Rock\"", "+dc:date"));
    EXPECT_FALSE(metadata_family("*", "+dc:title"));
    // upnp:rating has a cache column, which LMT uses and STD's cached set leaves out.
    EXPECT_EQ(metadata_family("upnp:genre = \"Rock\"", "+upnp:rating"), std_variant);
    EXPECT_EQ(metadata_family("upnp:rating = \"5\"", ""), std_variant);
    // LMT refuses criteria on dc:description, so this case exists for STD only.
    if (std_variant) {
        EXPECT_TRUE(metadata_family("dc:description exists false", ""));
    }
    // Logging is turned off and the callback removed before captured is cleared, as it points at a
    // local vector that ends with this test.
    pu_log_set_level(PU_LOG_LEVEL_NONE);
    pu_log_reset();
    captured = nullptr;
}

TEST(ResultText, PlaceholdersAndProtocolInfoMask) {
    struct expansion {
        const char *address, *port, *text, *expanded;
    };
    // [[IP]] is written as a URL host, with brackets for IPv6, while [[IP2]] has no brackets and a
    // backslash before each colon. Empty values leave just the text between the placeholders, and
    // an unfinished "[[IP" is kept as it stands.
    const expansion expansions[] = {
        {"10.0.0.5", "8200", "http://[[IP]]:[[PORT]]/a?h=[[IP2]]",
         "http://10.0.0.5:8200/a?h=10.0.0.5"},
        {"fe80::1", "8200", "http://[[IP]]:[[PORT]]/a?h=[[IP2]]",
         "http://[fe80::1]:8200/a?h=fe80\\:\\:1"},
        {"", "", "[[IP]]-[[IP2]]-[[PORT]]-[[IP", "---[[IP"},
    };
    for (const expansion &e : expansions)
        EXPECT_EQ(pcdsrdb_sqlite_expand_placeholders(e.address, e.port, e.text), e.expanded);
    struct mask {
        const char *info, *mask, *masked;
    };
    // The masked field goes with one semicolon, whichever side it is on, so no doubled or dangling
    // separator remains: at the start, at the end or in the middle. As the only field it leaves an
    // empty fourth part, and a string without it is unchanged.
    const mask masks[] = {
        {"http-get:*:audio/mpeg:DLNA.ORG_PN=MP3;DLNA.ORG_OP=01",
         "DLNA.ORG_PN=", "http-get:*:audio/mpeg:DLNA.ORG_OP=01"},
        {"http-get:*:audio/mpeg:DLNA.ORG_OP=01;DLNA.ORG_PN=MP3",
         "DLNA.ORG_PN=", "http-get:*:audio/mpeg:DLNA.ORG_OP=01"},
        {"http-get:*:audio/mpeg:DLNA.ORG_OP=01;DLNA.ORG_PN=MP3;DLNA.ORG_CI=0",
         "DLNA.ORG_PN=", "http-get:*:audio/mpeg:DLNA.ORG_OP=01;DLNA.ORG_CI=0"},
        {"http-get:*:audio/mpeg:DLNA.ORG_PN=MP3", "DLNA.ORG_PN=", "http-get:*:audio/mpeg:"},
        {"http-get:*:audio/mpeg:*", "DLNA.ORG_PN=", "http-get:*:audio/mpeg:*"},
    };
    for (const mask &m : masks)
        EXPECT_EQ(pcdsrdb_sqlite_apply_protocol_info_mask(m.info, m.mask), m.masked) << m.info;
}

}  // namespace
