// Tests of the object writes of the older content database back end on fixture trees: the rows
// of "object", "child", "metadata" and "cache" read back with the sqlite3 tool, the maintained
// counts and update ids, res update counts, change events, refusals, hostile ids and titles, and
// the query plans of the lookups every operation uses.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "cdsrdb/pcdsrdb_event.h"
#include "cdsrdb/tests/pcdsrdb_sqlite_test_support.h"
#include "util/pu_alloc.h"
#include "util/pu_param.h"

using namespace pcdsrdb_sqlite_testing;

namespace {

// One event copied out of the update info. The id is held as a std::string, so it stays readable
// after the listener has returned, whatever happens to the info it came from.
struct seen_event {
    uint32_t update_id;
    int32_t kind;
    std::string object_id;
};

// What the listener leaves behind for the tests. The events pile up over all calls until a test
// clears them, while containers, container_update_ids and system_update_id describe the latest
// call alone. calls counts the calls themselves, which tells a write that notified without events
// from one that did not notify.
struct recorder {
    std::vector<seen_event> events;
    std::vector<std::string> containers;
    std::vector<uint32_t> container_update_ids;
    uint32_t system_update_id = 0;
    int calls = 0;
};

// The change listener that SetUp registers; user is the fixture's recorder. container_ids and
// container_update_ids of the info are parallel arrays, so position i of one belongs to position i
// of the other, and the recorder keeps that pairing.
pu_bool record(pcdsrdb *, pcdsrdb_connection *, const pcdsrdb_update_info *info, void *user) {
    auto *r = static_cast<recorder *>(user);
    ++r->calls;
    r->system_update_id = info->system_update_id;
    // Containers are replaced and events appended. A test that looks at the events of one write
    // therefore clears events.events just before it, but has no need to clear the containers.
    r->containers.clear();
    r->container_update_ids.clear();
    for (uint32_t i = 0; i < pu_array_count(&info->container_ids.list); ++i) {
        r->containers.push_back(pu_str_array_get_pos(&info->container_ids, i));
        r->container_update_ids.push_back(
            *static_cast<uint32_t *>(pu_array_get_pos(&info->container_update_ids, i)));
    }
    for (uint32_t i = 0; i < pu_array_count(&info->events); ++i) {
        auto *e = static_cast<const pcdsrdb_event *>(pu_array_get_pos(&info->events, i));
        r->events.push_back({e->update_id, e->kind, e->object_id});
    }
    return true;
}

// text as an SQL literal for the sqlite3 tool.
std::string literal(const std::string &text) {
    std::string out = "'";
    for (char ch : text) {
        out += ch;
        // A quote inside an SQL string literal is written twice: a'b becomes 'a''b'. Without the
        // second quote the literal would end early and the rest would be read as SQL.
        if (ch == '\'') out += '\'';
    }
    return out + "'";
}

// The fixture of all tests here: a ready back end, one connection and a listener that records what
// each write reports. Writes go through the back end's functions, while results are mostly read
// with the sqlite3 tool, so the stored rows are checked apart from the code that wrote them.
class Writes : public BackEnd {
public:
    void SetUp() override {
        BackEnd::SetUp();
        ready();
        c = connection();
        // The listener is given the address of a fixture member, so the recorder has to live as
        // long as the listener can be called.
        ASSERT_TRUE(pcdsrdb_add_listener(db, record, &events));
    }
    // The row number as text, ready to be put into further SQL or an expected string. The id goes
    // between quotes as it is, so this works for ids without a quote; others need literal().
    std::string oid(const std::string &id) {
        return tool("SELECT oid FROM object WHERE object_id = '" + id + "'");
    }
    // The integer of one metadata row of the object by definition number.
    std::string value(const std::string &id, int name) {
        // All rows of that number come back joined with commas, not just one: two res elements
        // with untouched counters give "0,0". A row's text is taken when it has one and its
        // integer otherwise, so the same helper reads titles, classes and counts.
        return tool(
            "SELECT group_concat(CASE WHEN m.text_value IS NULL THEN m.int_value ELSE m.text_value "
            "END, ',') FROM metadata m "
            "JOIN object o ON m.oid = o.oid WHERE o.object_id = '" +
            id + "' AND m.name = " + std::to_string(name));
    }
    // Updates the object named inside the DIDL-Lite text, within a transaction of its own. With
    // keep set, the new content is stored but the object's update id and the res counters stay
    // where they were.
    bool update(const std::string &didl, bool keep = false) {
        return write(c,
                     [&] { return pcdsrdb_update_object2(db, c, didl.data(), didl.size(), keep); });
    }
    // The error code the connection holds now. Read it straight after the call in question, since
    // a later write can change it.
    uint32_t error() { return pcdsrdb_get_error(db, c); }

    pcdsrdb_connection *c = nullptr;
    recorder events;
};

// Numbers of the installed definitions.
constexpr int child_count = 6;
// These numbers are compared with metadata.name by value(), so they have to agree with the
// definitions the test support installs.
constexpr int title = 100;
constexpr int klass = 200;
constexpr int res_update_count = 1302;
constexpr int container_update_id = 1400;
constexpr int object_update_id = 1500;
constexpr int total_deleted = 1600;

// The root has oid 1 and is its own rid, as every object that is not a reference. Its pid 0 has no
// row in object, and the one closure row (0, 1) records that pair. The class is stored with a
// trailing dot, so that one prefix pattern such as object.container.% matches the class itself and
// those derived from it.
TEST_F(Writes, ResetLeavesTheRootWithItsClosureRow) {
    EXPECT_EQ(tool("SELECT oid, pid, rid, type, object_id, parent_id FROM object"), "1|0|1|2|0|-1");
    EXPECT_EQ(tool("SELECT pid, oid FROM child"), "0|1");
    EXPECT_EQ(value("0", title), "0");
    EXPECT_EQ(value("0", klass), "object.container.");
    EXPECT_EQ(value("0", child_count), "0");
    EXPECT_EQ(tool("SELECT class, title, container_uid FROM cache"), "object.container.|0|1");
}

// The cache holds the cross product of the values: 2 actors times 3 genres times 2 res make 12
// rows for this one item.
TEST_F(Writes, AnItemGetsOneCacheRowPerCombinationOfItsMultiValuedProperties) {
    ASSERT_TRUE(create_object(c, container("c1", "0", "Films")));
    std::string more =
        "<upnp:actor>A1</upnp:actor><upnp:actor>A2</upnp:actor>"
        "<upnp:genre>G1</upnp:genre><upnp:genre>G2</upnp:genre><upnp:genre>G3"
        "</upnp:genre>" +
        res("http://h/1") + res("http://h/2", "http-get:*:video/mp4:*");
    // Creating c1 recorded an event of its own; dropping it leaves just the item's to be counted
    // below.
    events.events.clear();
    ASSERT_TRUE(create_object(c, item("i1", "c1", "Film", more)));
    std::string i1 = oid("i1");
    EXPECT_EQ(tool("SELECT count(*) FROM cache WHERE oid = " + i1), "12");
    // Twelve rows could still hold repeats. Counting the distinct combinations shows that each
    // pairing of actor, genre and res occurs once.
    EXPECT_EQ(tool("SELECT count(DISTINCT actor || genre || res) FROM cache WHERE oid = " + i1),
              "12");
    // The video and audio flags follow from the class and are the same in all rows of the object,
    // hence a single distinct row.
    EXPECT_EQ(tool("SELECT DISTINCT class, video, audio FROM cache WHERE oid = " + i1),
              "object.item.videoItem.|1|0");
    // The closure table has one row per ancestor, not just the direct parent: 0 above the root, 1
    // for the root and then the oid of c1.
    EXPECT_EQ(tool("SELECT group_concat(pid, ',') FROM (SELECT pid FROM child WHERE oid = " + i1 +
                   " ORDER BY pid)"),
              "0,1," + oid("c1"));
    EXPECT_EQ(value("i1", klass), "object.item.videoItem.");
    // Each of the two res elements has its own counter, and both start at 0.
    EXPECT_EQ(value("i1", res_update_count), "0,0");
    EXPECT_EQ(value("c1", child_count), "1");
    // Child counts cover direct children. The root still counts 1, for c1, although the item lies
    // below it as well.
    EXPECT_EQ(value("0", child_count), "1");
    // Every attribute row of a res points at that res's row.
    EXPECT_EQ(tool("SELECT count(*) FROM metadata a JOIN metadata e ON a.oid = e.oid AND "
                   "a.eid = e.mid WHERE a.oid = " +
                   i1 + " AND a.name IN (1301, 1302) AND e.name = 1300"),
              "4");
    ASSERT_EQ(events.events.size(), 1u);
    EXPECT_EQ(events.events[0].kind, PCDSRDB_EVENT_OBJECT_ADDED);
    // The single event carries the new system update id, and the same number becomes the container
    // update id of the parent, both in the notification and in its object row. The root is not
    // among the reported containers, as its own list of children did not change.
    EXPECT_EQ(events.system_update_id, events.events[0].update_id);
    ASSERT_EQ(events.containers.size(), 1u);
    EXPECT_EQ(events.containers[0], "c1");
    EXPECT_EQ(events.container_update_ids[0], events.system_update_id);
    EXPECT_EQ(tool("SELECT container_update_id FROM object WHERE object_id = 'c1'"),
              std::to_string(events.system_update_id));
}

// 20 actors times 20 genres would make 400 cache rows; the object gets 256. The cap concerns the
// cache alone: the 20 metadata rows counted at the end are all there, and the creation succeeds.
TEST_F(Writes, CacheRowsArePastTheCapLeftOutAndTheObjectIsStored) {
    std::string more;
    for (int i = 0; i < 20; ++i) more += "<upnp:actor>A" + std::to_string(i) + "</upnp:actor>";
    for (int i = 0; i < 20; ++i) more += "<upnp:genre>G" + std::to_string(i) + "</upnp:genre>";
    ASSERT_TRUE(create_object(c, item("big", "0", "Big", more)));
    EXPECT_EQ(tool("SELECT count(*) FROM cache WHERE oid = " + oid("big")), "256");
    EXPECT_EQ(tool("SELECT count(*) FROM metadata WHERE name = 500 AND oid = " + oid("big")), "20");
}

// The input claims 77 children, update id 999 and 55 deletions. The back end computes these values
// itself, so a new container starts with 0 children, 0 deletions and the update id of its own
// creation. The original id, in contrast, is ordinary input and is taken over.
TEST_F(Writes, MaintainedValuesAreNeverTakenFromTheInput) {
    std::string didl = std::string(didl_open) +
                       "<container id=\"c\" parentID=\"0\" restricted=\"1\" childCount=\"77\" "
                       "pemra:originalID=\"orig\">"
                       "<dc:title>C</dc:title><upnp:class>object.container</upnp:class>"
                       "<upnp:objectUpdateID>999</upnp:objectUpdateID>"
                       "<upnp:totalDeletedChildCount>55</upnp:totalDeletedChildCount>"
                       "</container>" +
                       didl_close;
    ASSERT_TRUE(create_object(c, didl));
    // The creation is the one write so far, so the last system update id is the one the new
    // container must carry as both its object and its container update id.
    std::string u = std::to_string(events.system_update_id);
    EXPECT_EQ(value("c", child_count), "0");
    EXPECT_EQ(value("c", object_update_id), u);
    EXPECT_EQ(value("c", container_update_id), u);
    EXPECT_EQ(value("c", total_deleted), "0");
    // A name the definitions brought into the registry reaches its column and its row.
    EXPECT_EQ(tool("SELECT original_id FROM object WHERE object_id = 'c'"), "orig");
    EXPECT_EQ(value("c", 7), "orig");
}

// Each refused call has to return false and leave the listed code on the connection. Callers tell
// the reasons apart by that code alone, so a case that moves to another code is a change of
// behaviour.
TEST_F(Writes, RefusalsSetTheirErrorCodes) {
    // The objects the cases lean on: "off" is a disabled container, "box" a usable one and "it" an
    // item. They have to exist first, or the cases would fail for a missing object instead of the
    // reason under test.
    ASSERT_TRUE(create_object(c, container("off", "0", "Off")));
    ASSERT_TRUE(write(c, [&] { return pcdsrdb_disable_object(db, c, "off"); }));
    ASSERT_TRUE(create_object(c, container("box", "0", "Box")));
    ASSERT_TRUE(create_object(c, item("it", "0", "It")));
    std::string no_class = std::string(didl_open) +
                           "<item id=\"n\" parentID=\"0\"><dc:title>N</dc:title></item>" +
                           didl_close;
    std::string two = std::string(didl_open) +
                      "<item id=\"a\" parentID=\"0\"><dc:title>A</dc:title>"
                      "<upnp:class>object.item</upnp:class></item><item id=\"b\" parentID=\"0\">"
                      "<dc:title>B</dc:title><upnp:class>object.item</upnp:class></item>" +
                      didl_close;
    // One creation and the code expected after its refusal. Two objects in one text are refused
    // with no code at all; as the case before it ends in PCDSRDB_ERROR_INVALID_ARGS, this also
    // shows that an earlier code does not linger.
    struct scenario {
        const char *name;
        std::string didl;
        uint32_t error;
    } creations[] = {
        {"no parent", item("x", "nowhere", "X"), PCDSRDB_ERROR_BAD_METADATA},
        {"disabled parent", item("x", "off", "X"), PCDSRDB_ERROR_BAD_METADATA},
        {"item as parent", item("x", "it", "X"), PCDSRDB_ERROR_BAD_METADATA},
        {"no class", no_class, PCDSRDB_ERROR_INVALID_ARGS},
        {"not DIDL-Lite", "<DIDL-Lite><item", PCDSRDB_ERROR_INVALID_ARGS},
        {"two objects", two, PCDSRDB_ERROR_NONE},
        {"res without protocolInfo", item("x", "0", "X", "<res>http://h/x</res>"),
         PCDSRDB_ERROR_FAILED},
    };
    for (const scenario &s : creations) {
        EXPECT_FALSE(create_object(c, s.didl)) << s.name;
        EXPECT_EQ(error(), s.error) << s.name;
    }
    // The calls are kept as functions so that each runs inside its own write transaction in the
    // loop below and not while the table is built.
    struct refusal {
        const char *name;
        std::function<pu_bool()> call;
        uint32_t error;
    } refusals[] = {
        {"destroy the root", [&] { return pcdsrdb_destroy_object(db, c, "0"); },
         PCDSRDB_ERROR_RESTRICTED_OBJECT},
        {"destroy unknown", [&] { return pcdsrdb_destroy_object(db, c, "none"); },
         PCDSRDB_ERROR_NO_SUCH_OBJECT},
        {"destroy disabled", [&] { return pcdsrdb_destroy_object(db, c, "off"); },
         PCDSRDB_ERROR_NO_SUCH_OBJECT},
        {"disable the root", [&] { return pcdsrdb_disable_object(db, c, "0"); },
         PCDSRDB_ERROR_RESTRICTED_OBJECT},
        {"reference to a container",
         [&] { return pcdsrdb_create_reference(db, c, "box", "off", "r1", true); },
         PCDSRDB_ERROR_NO_SUCH_OBJECT},
        {"reference into a disabled container",
         [&] { return pcdsrdb_create_reference(db, c, "off", "it", "r1", true); },
         PCDSRDB_ERROR_NO_SUCH_CONTAINER},
        {"update of unknown",
         [&] {
             // The text needs a named string here, because the call is handed a pointer and a
             // length that must stay valid until it returns.
             std::string d = item("none", "0", "N");
             return pcdsrdb_update_object(db, c, d.data(), d.size());
         },
         PCDSRDB_ERROR_NO_SUCH_OBJECT},
    };
    for (const refusal &r : refusals) {
        EXPECT_FALSE(write(c, r.call)) << r.name;
        // A disabled object counts as missing for a connection that does not show disabled ones,
        // which is why destroying "off" gives the same code as destroying an unknown id.
        EXPECT_EQ(error(), r.error) << r.name;
    }
    // With disabled objects shown, a disabled one may be destroyed.
    ASSERT_TRUE(pcdsrdb_set_show_disabled(db, c, true));
    EXPECT_TRUE(write(c, [&] { return pcdsrdb_destroy_object(db, c, "off"); }));
    // Without a write transaction nothing is written and the error code stays.
    ASSERT_TRUE(pcdsrdb_begin_with_flags(db, c, PCDSRDB_READ));
    // All three writes are tried in a read transaction on an object or parent that exists, so the
    // missing write transaction is the reason they fail.
    std::string d = item("ro", "0", "R");
    EXPECT_FALSE(pcdsrdb_create_object(db, c, d.data(), d.size()));
    EXPECT_FALSE(pcdsrdb_set_property_number(db, c, "it", "pemra:playCount", 3));
    EXPECT_FALSE(pcdsrdb_add_to_property_number(db, c, "it", "pemra:playCount", 3));
    EXPECT_EQ(error(), PCDSRDB_ERROR_NONE);
    EXPECT_TRUE(pcdsrdb_rollback(db, c));
}

// The texts carry quotes, LIKE wildcards, a backslash and SQL fragments. Each is used as id,
// title, property value, info name and info value, and has to come back byte for byte.
TEST_F(Writes, HostileIdsAndTitlesAreStoredUnchanged) {
    const std::string texts[] = {"a'b", "x');DROP TABLE object;--", "%_\\", "\"q\"", "y\" OR 1=1"};
    int n = 0;
    for (const std::string &t : texts) {
        // The running number keeps the ids distinct; the first becomes a'b0, which is looked up
        // again at the end.
        std::string id = t + std::to_string(n++);
        // The value goes into XML here, so it needs XML escaping. That is a separate matter from
        // the SQL quoting that literal() does for the tool.
        ASSERT_TRUE(create_object(c, item(id, "0", t, "<pemra:CFID>" + esc(t) + "</pemra:CFID>")))
            << t;
        EXPECT_EQ(tool("SELECT count(*) FROM object WHERE object_id = " + literal(id)), "1") << t;
        ASSERT_TRUE(write(
            c, [&] { return pcdsrdb_set_object_info(db, c, id.c_str(), t.c_str(), t.c_str()); }));
    }
    // Five items and the root. The table still being there with this count also shows that the
    // DROP TABLE text was stored as data and not run.
    EXPECT_EQ(tool("SELECT count(*) FROM object"), "6");
    EXPECT_EQ(tool("SELECT title FROM cache WHERE title LIKE 'x%'"), "x');DROP TABLE object;--");
    EXPECT_EQ(tool("SELECT count(*) FROM cache WHERE title = '%_\\'"), "1");
    // Name and value were set to the same text, so all five rows must compare equal if neither was
    // altered on the way in.
    EXPECT_EQ(tool("SELECT count(*) FROM object_info WHERE name = value"), "5");
    ASSERT_TRUE(pcdsrdb_begin_with_flags(db, c, PCDSRDB_READ));
    char *stored = nullptr;
    EXPECT_TRUE(pcdsrdb_get_object_info(db, c, "a'b0", "a'b", &stored));
    EXPECT_STREQ(stored, "a'b");
    // The returned string belongs to the caller and is released with the library's own allocator
    // function.
    pu_alloc_free(stored);
    EXPECT_TRUE(pcdsrdb_rollback(db, c));
}

// Every res carries a counter that rises when that res changes in an update. The three updates
// show a change, a change under the keep flag and a change after that.
TEST_F(Writes, ResUpdateCountsFollowTheirDigests) {
    ASSERT_TRUE(create_object(c, item("v", "0", "V", res("http://h/a") + res("http://h/b"))));
    // a changes its protocolInfo, b stays, c is new.
    ASSERT_TRUE(update(
        item("v", "0", "V",
             res("http://h/a", "http-get:*:video/mp4:*") + res("http://h/b") + res("http://h/c"))));
    // Only a differs from what was stored, so it goes from 0 to 1. The unchanged b stays at 0, and
    // c starts at 0 because it is new, not changed.
    EXPECT_EQ(value("v", res_update_count), "1,0,0");
    // The protocolInfo of a changes again, but under the keep flag, so its counter stays at 1.
    ASSERT_TRUE(update(
        item("v", "0", "V",
             res("http://h/a", "http-get:*:video/mpeg:*") + res("http://h/b") + res("http://h/c")),
        true));
    EXPECT_EQ(value("v", res_update_count), "1,0,0");
    // Here a goes back to video/mp4. It counts as changed, 1 to 2, because it is compared with the
    // video/mpeg that the keep update stored; compared with the first update it would be the same
    // and stay at 1. The changed c goes from 0 to 1.
    ASSERT_TRUE(update(item("v", "0", "V",
                            res("http://h/a", "http-get:*:video/mp4:*") + res("http://h/b") +
                                res("http://h/c", "internal:*:video/mpeg:*"))));
    EXPECT_EQ(value("v", res_update_count), "2,0,1");
}

// The item i lies in a, and its reference r lies in b, so a change of i shows in both containers.
TEST_F(Writes, UpdateKeepsIdentityTouchesEveryParentAndRecordsOneEvent) {
    ASSERT_TRUE(create_object(c, container("a", "0", "A")));
    ASSERT_TRUE(create_object(c, container("b", "0", "B")));
    ASSERT_TRUE(create_object(c, item("i", "a", "I")));
    ASSERT_TRUE(write(c, [&] { return pcdsrdb_create_reference(db, c, "b", "i", "r", true); }));
    events.events.clear();
    // The update names b as the parent, yet an update does not move an object: pid, type and
    // parent id stay as they were, while the title follows the input.
    ASSERT_TRUE(update(item("i", "b", "I2", "", "object.item.audioItem")));
    EXPECT_EQ(tool("SELECT pid, type, parent_id FROM object WHERE object_id = 'i'"),
              oid("a") + "|1|a");
    EXPECT_EQ(value("i", 2), "a");
    EXPECT_EQ(value("i", title), "I2");
    ASSERT_EQ(events.events.size(), 1u);
    EXPECT_EQ(events.events[0].kind, PCDSRDB_EVENT_OBJECT_MODIFIED);
    // Both containers are reported, the parent of the item and the parent of its reference, though
    // one event was recorded. Each gets the same new container update id.
    EXPECT_EQ(events.containers.size(), 2u);
    std::string u = std::to_string(events.system_update_id);
    EXPECT_EQ(value("i", object_update_id), u);
    EXPECT_EQ(tool("SELECT object_update_id FROM object WHERE object_id = 'i'"), u);
    EXPECT_EQ(tool("SELECT container_update_id FROM object WHERE object_id IN ('a', 'b')"),
              u + "\n" + u);
    // The keep flag moves no update id and records nothing.
    int calls = events.calls;
    // The count of calls is taken before this write, since the listener is still called once for
    // it, with no events inside.
    events.events.clear();
    ASSERT_TRUE(update(item("i", "a", "I3", "<pemra:playCount>4</pemra:playCount>"), true));
    EXPECT_EQ(value("i", object_update_id), u);
    EXPECT_TRUE(events.events.empty());
    EXPECT_EQ(events.calls, calls + 1);
    // The keep flag holds back update ids, not content: the new play count must have reached the
    // cache as well.
    EXPECT_EQ(tool("SELECT DISTINCT pemra_play_count FROM cache WHERE oid = " + oid("i")), "4");
}

// The tree is d with d1 and d2, d3 inside d1, and in e a reference to d2. Destroying d takes away
// d, d1, d2, d3 and the reference, five objects in all.
TEST_F(Writes, DestroyingAContainerRecordsConsecutiveDeletionsAndReleasesReferences) {
    ASSERT_TRUE(create_object(c, container("d", "0", "D")));
    ASSERT_TRUE(create_object(c, container("e", "0", "E")));
    ASSERT_TRUE(create_object(c, container("d1", "d", "D1")));
    ASSERT_TRUE(create_object(c, item("d2", "d", "D2")));
    ASSERT_TRUE(create_object(c, item("d3", "d1", "D3")));
    ASSERT_TRUE(write(c, [&] { return pcdsrdb_create_reference(db, c, "e", "d2", "ref", true); }));
    EXPECT_EQ(value("e", child_count), "1");
    events.events.clear();
    ASSERT_TRUE(write(c, [&] { return pcdsrdb_destroy_object(db, c, "d"); }));
    ASSERT_EQ(events.events.size(), 5u);
    // Each deletion gets an update id of its own, rising by one without gaps, so five deletions
    // move the system update id to that of the last event.
    for (size_t i = 0; i < 5; ++i) {
        EXPECT_EQ(events.events[i].kind, PCDSRDB_EVENT_OBJECT_DELETED);
        EXPECT_EQ(events.events[i].update_id, events.events[0].update_id + i);
    }
    // The container comes last, after everything below it and the reference elsewhere.
    EXPECT_EQ(events.events[4].object_id, "d");
    EXPECT_EQ(events.system_update_id, events.events[4].update_id);
    EXPECT_EQ(tool("SELECT group_concat(object_id, ',') FROM object"), "0,e");
    // What remains is (0, root), (0, e) and (root, e). More rows would mean that closure rows of
    // destroyed objects were left behind.
    EXPECT_EQ(tool("SELECT count(*) FROM child"), "3");
    // No metadata or cache row may outlive its object, including those of the reference that lay
    // outside the destroyed tree.
    EXPECT_EQ(tool("SELECT count(*) FROM metadata WHERE oid NOT IN (SELECT oid FROM object)"), "0");
    EXPECT_EQ(tool("SELECT count(*) FROM cache WHERE oid NOT IN (SELECT oid FROM object)"), "0");
    // The loss of the reference counts for e like that of any child: one less child and one more
    // deletion.
    EXPECT_EQ(value("e", child_count), "0");
    EXPECT_EQ(value("e", total_deleted), "1");
    EXPECT_EQ(value("0", child_count), "1");
    // The root lost one direct child, d. The deeper objects do not add to its total, and its child
    // count goes from 2 to 1 because e remains.
    EXPECT_EQ(value("0", total_deleted), "1");
}

// A reference cannot outlive the item it points to. It goes first, and its event precedes that of
// the item with the update id just below it.
TEST_F(Writes, DestroyingAnItemDestroysItsReferences) {
    ASSERT_TRUE(create_object(c, container("e", "0", "E")));
    ASSERT_TRUE(create_object(c, item("i", "0", "I")));
    ASSERT_TRUE(write(c, [&] { return pcdsrdb_create_reference(db, c, "e", "i", "r", false); }));
    events.events.clear();
    ASSERT_TRUE(write(c, [&] { return pcdsrdb_destroy_object(db, c, "i"); }));
    ASSERT_EQ(events.events.size(), 2u);
    EXPECT_EQ(events.events[0].object_id, "r");
    EXPECT_EQ(events.events[1].object_id, "i");
    EXPECT_EQ(events.events[1].update_id, events.events[0].update_id + 1);
    EXPECT_EQ(tool("SELECT group_concat(object_id, ',') FROM object"), "0,e");
    EXPECT_EQ(value("e", child_count), "0");
}

// Disabling d reaches the item i inside it and also the reference r to that item in e. The objects
// stay stored, but no longer count as children.
TEST_F(Writes, DisableAndEnableKeepCountsAndRecordEventsOnce) {
    ASSERT_TRUE(create_object(c, container("d", "0", "D")));
    ASSERT_TRUE(create_object(c, container("e", "0", "E")));
    ASSERT_TRUE(create_object(c, item("i", "d", "I")));
    ASSERT_TRUE(write(c, [&] { return pcdsrdb_create_reference(db, c, "e", "i", "r", true); }));
    events.events.clear();
    ASSERT_TRUE(write(c, [&] { return pcdsrdb_disable_object(db, c, "d"); }));
    EXPECT_EQ(tool("SELECT group_concat(object_id, ',') FROM object WHERE disabled = 1"), "d,i,r");
    // The container that was disabled by call is listed here, and not i or r, which were disabled
    // along with it.
    EXPECT_EQ(tool("SELECT oid FROM disabled_root_object"), oid("d"));
    // Its one child r is hidden, so e counts 0, and the root counts 1 for e alone. Enabling d
    // brings both numbers back, to 1 and 2.
    EXPECT_EQ(value("e", child_count), "0");
    EXPECT_EQ(value("0", child_count), "1");
    // Three objects changed state, but one event is recorded for the whole step.
    ASSERT_EQ(events.events.size(), 1u);
    events.events.clear();
    int calls = events.calls;
    // Disabling a disabled object succeeds and changes nothing. The listener is not called at all,
    // unlike for an update with the keep flag, which calls it without events. Enabling twice
    // behaves the same way below.
    ASSERT_TRUE(write(c, [&] { return pcdsrdb_disable_object(db, c, "d"); }));
    EXPECT_EQ(events.calls, calls);
    ASSERT_TRUE(write(c, [&] { return pcdsrdb_enable_object(db, c, "d"); }));
    EXPECT_EQ(tool("SELECT count(*) FROM object WHERE disabled = 1"), "0");
    EXPECT_EQ(tool("SELECT count(*) FROM disabled_root_object"), "0");
    EXPECT_EQ(value("e", child_count), "1");
    EXPECT_EQ(value("0", child_count), "2");
    ASSERT_EQ(events.events.size(), 1u);
    EXPECT_EQ(events.events[0].kind, PCDSRDB_EVENT_OBJECT_ADDED);
    calls = events.calls;
    ASSERT_TRUE(write(c, [&] { return pcdsrdb_enable_object(db, c, "d"); }));
    EXPECT_EQ(events.calls, calls);
}

// Setting numbers and info bits is a quiet write: values change in metadata and cache, but the
// system update id read here must be the same at the end.
TEST_F(Writes, NumbersAndInfoBitsChangeOnlyTheirRows) {
    ASSERT_TRUE(create_object(c, item("i", "0", "I", "<pemra:info>1</pemra:info>")));
    std::string before = tool("SELECT value FROM system_update_id");
    ASSERT_TRUE(
        write(c, [&] { return pcdsrdb_set_property_number(db, c, "i", "pemra:playCount", 7); }));
    ASSERT_TRUE(
        write(c, [&] { return pcdsrdb_add_to_property_number(db, c, "i", "pemra:playCount", 2); }));
    // Set to 7, then raised by 2.
    EXPECT_EQ(value("i", 1700), "9");
    // An unknown property name makes the call fail without setting an error code, so the return
    // value is all a caller has to go by.
    EXPECT_FALSE(write(c, [&] { return pcdsrdb_set_property_number(db, c, "i", "no:such", 1); }));
    EXPECT_EQ(error(), PCDSRDB_ERROR_NONE);
    pu_str_array ids;
    pu_str_array_init(&ids);
    pu_str_array_cato(&ids, "i");
    // An id that names no object is passed over and does not make the call fail for the others.
    pu_str_array_cato(&ids, "unknown");
    // The bits are added to those already there: 1 with 6 gives 7. Clearing bit 1 afterwards
    // leaves 6.
    ASSERT_TRUE(write(c, [&] { return pcdsrdb_set_info_flags(db, c, &ids, 6, true); }));
    EXPECT_EQ(value("i", 2000), "7");
    EXPECT_EQ(tool("SELECT DISTINCT pemra_info FROM cache WHERE oid = " + oid("i")), "7");
    ASSERT_TRUE(write(c, [&] { return pcdsrdb_set_info_flags(db, c, &ids, 1, false); }));
    EXPECT_EQ(value("i", 2000), "6");
    pu_str_array_free(&ids);
    EXPECT_EQ(tool("SELECT value FROM system_update_id"), before);
}

// The path lookup searches below a container at any depth: s lies in d and is found from the root
// as well.
TEST_F(Writes, PathLookupAppliesTheConnectionsVisibility) {
    ASSERT_TRUE(create_object(c, container("d", "0", "D")));
    std::string tagged = std::string(didl_open) +
                         "<item id=\"s\" parentID=\"d\" restricted=\"1\" pemra:file=\"/m/s.ts\">"
                         "<dc:title>S</dc:title><upnp:class>object.item.videoItem</upnp:class>"
                         "<pemra:upperTransferableTag>x,sptv</pemra:upperTransferableTag></item>" +
                         didl_close;
    ASSERT_TRUE(create_object(c, tagged));
    // The tag list is split at its commas, and the entry sptv sets the column of that name, by
    // which connections can hide the item later.
    EXPECT_EQ(tool("SELECT sptv, catv FROM object WHERE object_id = 's'"), "1|0");
    pu_uchar_array id;
    pu_uchar_array_init(&id);
    ASSERT_TRUE(pcdsrdb_begin_with_flags(db, c, PCDSRDB_READ));
    ASSERT_TRUE(pcdsrdb_get_object_id_by_path(db, c, "0", "/m/s.ts", &id));
    EXPECT_STREQ(pu_uchar_array_str(&id), "s");
    EXPECT_FALSE(pcdsrdb_get_object_id_by_path(db, c, "nowhere", "/m/s.ts", &id));
    EXPECT_EQ(error(), PCDSRDB_ERROR_NO_SUCH_CONTAINER);
    // From here on the connection hides items marked sptv. The lookup then still returns true but
    // leaves the id empty, so a caller has to check the id's length and not just the result.
    ASSERT_TRUE(pcdsrdb_set_connection_parameter(db, c, "disable-sptv-rating", "1"));
    ASSERT_TRUE(pcdsrdb_get_object_id_by_path(db, c, "d", "/m/s.ts", &id));
    EXPECT_EQ(pu_array_count(&id), 0u);
    ASSERT_TRUE(pcdsrdb_commit(db, c));
    pu_array_free(&id);
}

// The mark noNeedToEscape says that a value is stored as ready XML. The input puts it on the
// title, where it must be dropped; otherwise plain text could pass for XML that needs no escaping.
TEST_F(Writes, RawDescBlocksKeepTheirMarkAndOthersNeverGetIt) {
    std::string didl =
        std::string(didl_open) +
        "<item id=\"k\" parentID=\"0\" restricted=\"1\">"
        "<dc:title pemra:noNeedToEscape=\"1\">K</dc:title>"
        "<upnp:class>object.item</upnp:class>"
        "<desc id=\"x\" nameSpace=\"urn:x\"><pemra:albumArtist>1 &amp; 2</pemra:albumArtist></desc>"
        "</item>" +
        didl_close;
    ASSERT_TRUE(create_object(c, didl));
    // desc@pemra:noNeedToEscape (2104) stands once, on the raw desc block (2100).
    EXPECT_EQ(tool("SELECT count(*) FROM metadata a JOIN metadata e ON a.oid = e.oid AND "
                   "a.eid = e.mid WHERE a.name = 2104 AND e.name = 2100"),
              "1");
    // With the join above, a total of one shows that the title's mark from the input was not
    // stored.
    EXPECT_EQ(tool("SELECT count(*) FROM metadata WHERE name = 2104"), "1");
    // The block is kept as XML text, so the entity is still &amp; and was not decoded to a bare
    // ampersand.
    EXPECT_NE(value("k", 2100).find("1 &amp; 2"), std::string::npos);
}

TEST_F(Writes, LocalizedTitlesObjectInfoAndOriginalInfos) {
    // The marker in double braces is the key of a localized title. Updating replaces the text
    // behind it and keeps the marker, so the title can be translated again later; the object id,
    // which looks the same, is not touched.
    ASSERT_TRUE(create_object(c, container("{{MUSIC}}Music", "0", "{{MUSIC}}Music")));
    ASSERT_TRUE(create_object(c, item("i", "0", "I", "<pemra:info>5</pemra:info>")));
    pu_param titles;
    // A pu_param is set up and released with the string array functions.
    pu_str_array_init(&titles);
    pu_param_set(&titles, "{{MUSIC}}", "Musik");
    ASSERT_TRUE(write(c, [&] { return pcdsrdb_update_localized_titles(db, c, &titles); }));
    pu_str_array_free(&titles);
    EXPECT_EQ(tool("SELECT title FROM cache WHERE title LIKE '{{%'"), "{{MUSIC}}Musik");
    EXPECT_EQ(value("{{MUSIC}}Music", title), "{{MUSIC}}Musik");
    ASSERT_TRUE(write(c, [&] { return pcdsrdb_set_object_info(db, c, "i", "n", "one"); }));
    // Setting the same name again replaces its value, so one row is left.
    ASSERT_TRUE(write(c, [&] { return pcdsrdb_set_object_info(db, c, "i", "n", "two"); }));
    EXPECT_EQ(tool("SELECT value FROM object_info"), "two");
    ASSERT_TRUE(write(c, [&] { return pcdsrdb_delete_object_info(db, c, "i", "n"); }));
    EXPECT_EQ(tool("SELECT count(*) FROM object_info"), "0");
    pu_str_array ids;
    pu_str_array_init(&ids);
    pu_str_array_cato(&ids, "i");
    pu_str_array_cato(&ids, "gone");
    pu_uint32_array infos;
    pu_uint32_array_init(&infos);
    ASSERT_TRUE(pcdsrdb_begin_with_flags(db, c, PCDSRDB_READ));
    // The call shortens ids to the objects it found, so that ids and infos stay parallel: "gone"
    // is removed and "i" is left with its 5.
    ASSERT_TRUE(pcdsrdb_get_original_infos(db, c, &ids, &infos));
    ASSERT_TRUE(pcdsrdb_commit(db, c));
    ASSERT_EQ(pu_array_count(&ids.list), 1u);
    EXPECT_STREQ(pu_str_array_get_pos(&ids, 0), "i");
    EXPECT_EQ(*static_cast<uint32_t *>(pu_array_get_pos(&infos, 0)), 5u);
    pu_str_array_free(&ids);
    pu_array_free(&infos);
}

// SQLite's query plan says SEARCH for a lookup through an index or key and SCAN for a walk over a
// whole table or index. The queries are written out here, so a lookup changed in the back end is
// covered once its text is changed here too.
TEST_F(Writes, LookupsScanNoWholeTable) {
    ASSERT_TRUE(create_object(c, item("i", "0", "I")));
    const char *queries[] = {
        "SELECT oid, pid FROM object WHERE object_id = 'i' LIMIT 1",
        "SELECT oid FROM object WHERE pid = 1",
        "SELECT oid FROM child WHERE pid = 1",
        "SELECT o.oid, m.name FROM object o JOIN metadata m ON ( o.rid = m.oid ) WHERE o.oid = 2 "
        "AND m.eid != 0 ORDER BY (CASE WHEN m.name = 100 THEN 0 ELSE 1 END), m.mid",
        "SELECT int_value FROM metadata WHERE oid = 2 AND name = 1700",
        "SELECT oid FROM object WHERE rid = 2",
        "SELECT value FROM object_info WHERE object_id = 'i' AND name = 'n'",
        "SELECT rtrim(class, '.') FROM cache WHERE oid = 2 LIMIT 1",
    };
    for (const char *q : queries) {
        // The plan is asked of the tool on the real database file, so it reflects the indexes that
        // the back end created.
        std::string plan = tool(std::string("EXPLAIN QUERY PLAN ") + q);
        EXPECT_EQ(plan.find("SCAN "), std::string::npos) << q << "\n" << plan;
    }
}

}  // namespace
