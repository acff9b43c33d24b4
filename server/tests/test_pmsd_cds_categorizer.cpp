// Categorizers on a real content database: the group's start, veto and child checks with
// scripted categorizers; the base categorizer's references and what it ignores; the root
// categorizer's class filter; the folder tree's containers per directory, its refusal of paths
// outside the roots, its cache and its removal of empty containers at the end of a run.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <set>
#include <string>
#include <vector>

#include "av/pav_didl_name.h"
#include "av/pav_didl_parser.h"
#include "cdsrdb/pcdsrdb_sqlite2.h"
#include "server/category/pmsd_cds_categorizer.h"
#include "server/category/pmsd_cds_fs_tree_categorizer.h"
#include "server/category/pmsd_cds_rdb.h"
#include "server/category/pmsd_cds_root_categorizer.h"
#include "testing/pu_test_support.h"

namespace {

// ---- scripted categorizers for the group

struct scripted {
    std::string id;
    // Fixed by s_init from g_failing_starts and returned by s_start.
    bool start_ok = true;
    // Points to the shared log and does not own it.
    std::vector<std::string> *calls = nullptr;
};
// The call log is global because the callbacks are plain functions and s_init receives nothing of
// the test. A test clears it before each step it wants to look at.
std::vector<std::string> g_calls;
// Read in s_init alone, so an id has to be in the set before its child is added. Changing the set
// later does not affect instances that already exist.
std::set<std::string> g_failing_starts;

// Logs the call and allocates the instance. Ownership passes to the caller, which gives it back
// through s_free.
void *s_init(const char *id, const char *, const char *, const char *) {
    g_calls.push_back(std::string("init ") + id);
    return new scripted{id, g_failing_starts.count(id) == 0, &g_calls};
}
// The call is logged before the result is returned, so a start that fails still appears in the
// log.
pu_bool s_start(void *i) {
    auto *s = static_cast<scripted *>(i);
    s->calls->push_back("start " + s->id);
    return s->start_ok;
}
// Stops are not logged, so no expected call list below can say anything about them.
void s_stop(void *) {}
// The instance arrives as a void pointer and must be cast back before delete, or the destructor of
// its string would not run.
void s_free(void *i, uintptr_t) {
    delete static_cast<scripted *>(i);
}
// The scripted categorizers are leaves: registering a child below one fails with null.
void *s_register(pupnp_query_interface, const char *, const char *, const char *, const char *,
                 void *) {
    return nullptr;
}
pu_bool s_unregister(pupnp_query_interface, void *, void *) {
    return false;
}
// Logs the numeric event type with the id, for example "event 0 A" for an added item, 1 for an
// updated and 2 for a destroyed one. The object is not touched, so a test may send null. Returning
// true reports success to the caller.
pu_bool s_listen(pcrawler_fs_cds_context *e, pav_didl_object *, void *i) {
    auto *s = static_cast<scripted *>(i);
    s->calls->push_back("event " + std::to_string(e->type) + " " + s->id);
    return true;
}
// The text belongs to the instance and stays valid until s_free deletes it.
const char *s_text(void *i) {
    return static_cast<scripted *>(i)->id.c_str();
}
// Turns a callback into the generic function pointer that the lookup returns. The cast removes the
// type check, so when a signature in the categorizer interface changes, the matching callback
// above must be changed by hand.
template <typename F>
pupnp_function fn(F f) {
    return reinterpret_cast<pupnp_function>(f);
}
// Plays the part of a categorizer's interface lookup: a name goes in and a function comes out. The
// names are compared by content, since equal texts need not share an address.
pupnp_function scripted_qif(const char *name) {
    const std::string n = name;
    if (n == pmsd_cds_categorizer_interface_name_init()) return fn(s_init);
    if (n == pmsd_cds_categorizer_interface_name_start()) return fn(s_start);
    if (n == pmsd_cds_categorizer_interface_name_stop()) return fn(s_stop);
    if (n == pmsd_cds_categorizer_interface_name_free()) return fn(s_free);
    if (n == pmsd_cds_categorizer_interface_name_register_child_categorizer()) {
        return fn(s_register);
    }
    if (n == pmsd_cds_categorizer_interface_name_unregister_child_categorizer()) {
        return fn(s_unregister);
    }
    if (n == pmsd_cds_categorizer_interface_name_event_listener()) return fn(s_listen);
    // One function answers the object id, the parent id and the title, because the group tests
    // need these to exist but do not compare their values.
    if (n == pmsd_cds_categorizer_interface_name_get_object_id() ||
        n == pmsd_cds_categorizer_interface_name_get_parent_id() ||
        n == pmsd_cds_categorizer_interface_name_get_title()) {
        return fn(s_text);
    }
    // Null tells the caller that the interface does not offer this function.
    return nullptr;
}
// Differs from scripted_qif in the title alone, so a refusal of this child can have no other
// cause.
pupnp_function untitled_qif(const char *name) {
    if (std::string(name) == pmsd_cds_categorizer_interface_name_get_title()) return nullptr;
    return scripted_qif(name);
}
// Returning false vetoes the event for the whole group; here that applies to removals.
pu_bool veto_removals(pmsd_cds_categorizer_group *, pcrawler_fs_cds_context *e, void *) {
    return e->type != PCRAWLER_FS_EVENT_DESTROYED;
}

TEST(CategorizerGroup, StartStopsAtTheFirstFailureAndVetoesHideEvents) {
    g_calls.clear();
    // Must be set before B is added, because s_init copies the decision into the instance.
    g_failing_starts = {"B"};
    pmsd_cds_categorizer_group group;
    ASSERT_TRUE(pmsd_cds_categorizer_group_init(&group));
    ASSERT_NE(nullptr,
              pmsd_cds_categorizer_group_add_child(&group, scripted_qif, "A", "0", "a", "A-"));
    ASSERT_NE(nullptr,
              pmsd_cds_categorizer_group_add_child(&group, scripted_qif, "B", "0", "b", "B-"));
    ASSERT_NE(nullptr,
              pmsd_cds_categorizer_group_add_child(&group, scripted_qif, "C", "0", "c", "C-"));
    // A child without get_title is refused before an instance is made.
    EXPECT_EQ(nullptr,
              pmsd_cds_categorizer_group_add_child(&group, untitled_qif, "D", "0", "d", "D-"));
    // A, B and C were accepted; the refused D does not count.
    EXPECT_EQ(3u, pmsd_cds_categorizer_group_count(&group));
    // Drops the init entries, so that the next comparison sees the starts alone.
    g_calls.clear();
    EXPECT_FALSE(pmsd_cds_categorizer_group_start(&group));
    // B fails, and C is never asked to start.
    EXPECT_EQ((std::vector<std::string>{"start A", "start B"}), g_calls);

    ASSERT_TRUE(pmsd_cds_categorizer_group_add_pre_process_handler(&group, veto_removals, nullptr));
    // The listener is a plain function, and the group itself is passed as its instance in the last
    // argument.
    auto listen = pmsd_cds_categorizer_group_get_event_listener();
    pcrawler_fs_cds_context event;
    // Database, connection, object and path can be null because the scripted listeners read
    // nothing but the event type.
    pcrawler_fs_cds_context_init(&event, "FS", PCRAWLER_FS_EVENT_DESTROYED, nullptr, nullptr,
                                 nullptr, nullptr);
    g_calls.clear();
    // A vetoed event is no error: the listener reports success, yet no child has been called.
    EXPECT_TRUE(listen(&event, nullptr, &group));
    EXPECT_TRUE(g_calls.empty());
    event.type = PCRAWLER_FS_EVENT_UPDATED;
    EXPECT_TRUE(listen(&event, nullptr, &group));
    // B receives the event although its start failed, so delivery does not depend on a successful
    // start.
    EXPECT_EQ((std::vector<std::string>{"event 1 A", "event 1 B", "event 1 C"}), g_calls);
    pmsd_cds_categorizer_group_free(&group);
    // The set is global and would otherwise still make an instance named B fail in a later test.
    g_failing_starts.clear();
}

// ---- categorizers on a database

class Categorizers : public ::testing::Test {
protected:
    // The arrays are initialised before the first ASSERT. A fatal failure in SetUp skips the test
    // body, but TearDown still runs and frees them.
    void SetUp() override {
        pu_uchar_array_init(&buf);
        pu_uchar_array_init(&result);
        pu_array_init(&objects, sizeof(pav_didl_object));
        pu_array_init(&event_objects, sizeof(pav_didl_object));
        std::string path = dir.file("cds.db");
        std::string script = pu_testing::read_file(std::string(PU_TEST_SOURCE_DIR) +
                                                   "/../../cdsrdb/schema/cdsrdb_4_2.sql");
        ASSERT_FALSE(script.empty());
        sqlite3 *h = nullptr;
        // The schema is loaded into the file with the .bak suffix, while the database object below
        // gets the path without it. The tests therefore rely on the database taking its first
        // content from that file. The handle is closed before then.
        ASSERT_EQ(sqlite3_open((path + ".bak").c_str(), &h), SQLITE_OK);
        ASSERT_EQ(sqlite3_exec(h, script.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
        sqlite3_close(h);
        db = pcdsrdb_sqlite2_create(path.c_str());
        ASSERT_NE(db, nullptr);
        ASSERT_TRUE(pcdsrdb_start(db));
        c = pcdsrdb_create_connection(db);
        ASSERT_NE(c, nullptr);
        // One write transaction stays open for the whole test. Nothing in this fixture commits it,
        // and TearDown rolls it back.
        ASSERT_TRUE(pcdsrdb_begin_with_flags(db, c, PCDSRDB_WRITE));
        // The objects made by add() name this container as their parent, so it has to exist before
        // the first of them.
        ASSERT_TRUE(pmsd_cds_rdb_make_container_didl(&buf, "FS-Folder", "0", true, "Folders",
                                                     "object.container", nullptr));
        ASSERT_TRUE(pcdsrdb_create_object(db, c, static_cast<const char *>(buf.data),
                                          pu_array_bytes(&buf)));
    }
    // The order matters: the transaction ends first, then the connection goes, and last the
    // database it was created from.
    void TearDown() override {
        pcdsrdb_rollback(db, c);
        pcdsrdb_free_connection(db, c);
        pcdsrdb_free(db);
        pav_didl_object_array_free_object(&objects);
        pav_didl_object_array_free_object(&event_objects);
        pu_array_free(&buf);
        pu_array_free(&result);
    }
    // Creates the object in the database and returns it parsed, as an event carries it.
    pav_didl_object *add(const std::string &id, const std::string &cls,
                         const std::string &extra = "", bool restricted = true) {
        // This is a prefix test: a class such as object.container.storageFolder becomes a
        // container element, and other classes become items.
        const bool container = cls.rfind("object.container", 0) == 0;
        const std::string element = container ? "container" : "item";
        // The extra text lands inside the start tag, so it must consist of attributes and begin
        // with a space. Nothing is escaped here.
        std::string didl =
            "<DIDL-Lite xmlns=\"urn:schemas-upnp-org:metadata-1-0/DIDL-Lite/\" "
            "xmlns:dc=\"http://purl.org/dc/elements/1.1/\" "
            "xmlns:upnp=\"urn:schemas-upnp-org:metadata-1-0/upnp/\" "
            "xmlns:pemra=\"urn:schemas-harlok-com:metadata-1-0/pemra/DIDL-Lite/\"><" +
            element + " id=\"" + id + "\" parentID=\"FS-Folder\" restricted=\"" +
            (restricted ? "1" : "0") + "\"" + extra + "><dc:title>" + id +
            "</dc:title><upnp:class>" + cls + "</upnp:class></" + element + "></DIDL-Lite>";
        EXPECT_TRUE(pcdsrdb_create_object(db, c, didl.data(), didl.size()))
            << id << " error " << pcdsrdb_get_error(db, c);
        // Parsing appends to the array, so the new object is its last element. Use the returned
        // pointer before the next add(), since a growing array may move its elements.
        EXPECT_TRUE(pav_didl_parser_packed_parse2(didl.data(), didl.size(), false, &event_objects));
        return static_cast<pav_didl_object *>(
            pu_array_get_pos(&event_objects, pu_array_count(&event_objects) - 1));
    }
    // A copy of what the tests compare, so it stays valid after the parsed objects are freed.
    struct child {
        std::string id, title, ref, restricted, file;
    };
    // Reads the children from the database each time and copies them out of the shared object
    // array, which is emptied on the next call. An empty result means either no children or a
    // browse that failed.
    std::vector<child> children(const char *container) {
        std::vector<child> out;
        pav_didl_object_array_free_object(&objects);
        if (!pmsd_cds_rdb_browse_children(db, c, container, 0, 0, "*", nullptr, nullptr, &objects,
                                          &result)) {
            return out;
        }
        for (uint32_t i = 0; i < pu_array_count(&objects); ++i) {
            auto *o = static_cast<const pav_didl_object *>(pu_array_get_pos(&objects, i));
            // An absent attribute gives an empty string, because a std::string must not be built
            // from null. An empty ref therefore marks a child that is not a reference.
            auto attr = [o](const char *n) {
                const char *v = pav_didl_object_attribute_array_get_value(
                    o->attributes, pav_didl_get_attribute_name(n));
                return std::string(v ? v : "");
            };
            const pav_didl_object_property *t = pav_didl_object_property_array_find(
                o->properties, pav_didl_get_element_name("dc:title"), 0);
            out.push_back({attr("id"), t ? t->value : "", attr("refID"), attr("restricted"),
                           attr("pemra:file")});
        }
        return out;
    }
    // Ties the event to the open connection, so that categorizers write in the same transaction
    // the test reads from.
    pcrawler_fs_cds_context event(int type, pav_didl_object *object, const char *path = nullptr,
                                  const char *source = "FS") {
        pcrawler_fs_cds_context e;
        pcrawler_fs_cds_context_init(&e, source, type, object, db, c, path);
        return e;
    }
    // Fetches an optional function of a categorizer by name. The caller must name the type that
    // belongs to it, since the cast cannot be checked.
    template <typename F>
    F op(pupnp_query_interface qif, const char *name) {
        return reinterpret_cast<F>(pupnp_query_interface_get(qif, name));
    }

    // As a member it is destroyed after TearDown, so the database is closed before its directory
    // goes.
    pu_testing::scratch_dir dir;
    pcdsrdb *db = nullptr;
    pcdsrdb_connection *c = nullptr;
    pu_uchar_array buf, result;
    pu_array objects, event_objects;
};

TEST_F(Categorizers, BaseCategorizerReferencesNewItemsOnly) {
    pmsd_cds_categorizer_group group;
    pmsd_cds_categorizer_group_init(&group);
    pupnp_query_interface qif = pmsd_cds_base_categorizer_get_query_interface();
    void *all = pmsd_cds_categorizer_group_add_child(&group, qif, "CAT-VIDEO-ALL", "0", "All",
                                                     "CAT-VIDEO-ALL-");
    ASSERT_NE(nullptr, all);
    ASSERT_TRUE(pmsd_cds_categorizer_group_create_node(&group, db, c));
    ASSERT_TRUE(pmsd_cds_categorizer_group_create_node(&group, db, c));  // exists: no second
    auto listen = pmsd_cds_categorizer_group_get_event_listener();

    // The item itself is not restricted, and the group still has its initial setting. The
    // reference is expected to be restricted all the same.
    auto e = event(PCRAWLER_FS_EVENT_ADDED, add("v1", "object.item.videoItem", "", false));
    ASSERT_TRUE(listen(&e, nullptr, &group));
    // Affects the references made from here on; the one for v1 keeps its value.
    ASSERT_TRUE(pmsd_cds_categorizer_group_set_restricted_value(&group, 0));
    e = event(PCRAWLER_FS_EVENT_ADDED, add("v2", "object.item.videoItem", "", false));
    ASSERT_TRUE(listen(&e, nullptr, &group));
    e = event(PCRAWLER_FS_EVENT_ADDED, add("v3", "object.item.videoItem", "", true));
    ASSERT_TRUE(listen(&e, nullptr, &group));
    // Ignored: a container, a changed item, an item of a playlist.
    e = event(PCRAWLER_FS_EVENT_ADDED, add("f1", "object.container.storageFolder"));
    ASSERT_TRUE(listen(&e, nullptr, &group));
    e = event(PCRAWLER_FS_EVENT_UPDATED, add("v4", "object.item.videoItem"));
    ASSERT_TRUE(listen(&e, nullptr, &group));
    // The lookup gives null when the attribute table does not know the name. The playlist case is
    // left out then, as the parsed item could not carry the attribute.
    if (pav_didl_get_attribute_name("pemra:playlist") != nullptr) {
        e = event(PCRAWLER_FS_EVENT_ADDED,
                  add("p1", "object.item.videoItem", " pemra:playlist=\"/m/list.m3u\""));
        ASSERT_TRUE(listen(&e, nullptr, &group));
    }
    auto refs = children("CAT-VIDEO-ALL");
    // Only v1, v2 and v3 may have left a reference, and they are listed in the order in which they
    // were added.
    ASSERT_EQ(3u, refs.size());
    EXPECT_EQ("v1", refs[0].ref);
    EXPECT_EQ("1", refs[0].restricted);  // restricted value 1: always restricted
    EXPECT_EQ("v2", refs[1].ref);
    EXPECT_EQ("0", refs[1].restricted);  // 0: the item's own value
    EXPECT_EQ("v3", refs[2].ref);
    EXPECT_EQ("1", refs[2].restricted);
    EXPECT_EQ(0u, refs[0].id.rfind("CAT-VIDEO-ALL-", 0));
    pmsd_cds_categorizer_group_free(&group);
}

TEST_F(Categorizers, RootCategorizersFilterByClassExceptRemovals) {
    pmsd_cds_categorizer_group tree;
    pmsd_cds_categorizer_group_init(&tree);
    pupnp_query_interface root = pmsd_cds_root_categorizer_get_query_interface();
    auto set_class = op<pmsd_cds_root_categorizer_set_target_class_function>(
        root, pmsd_cds_root_categorizer_interface_name_set_target_class());
    auto reg = op<pmsd_cds_categorizer_register_child_categorizer_function>(
        root, pmsd_cds_categorizer_interface_name_register_child_categorizer());
    ASSERT_NE(nullptr, set_class);
    void *video = pmsd_cds_categorizer_group_add_child(&tree, root, "CAT-VIDEO", "0",
                                                       "{{CDS:Video}}", nullptr);
    void *audio = pmsd_cds_categorizer_group_add_child(&tree, root, "CAT-AUDIO", "0",
                                                       "{{CDS:Music}}", nullptr);
    ASSERT_NE(nullptr, video);
    ASSERT_NE(nullptr, audio);
    // The second call with the same class must succeed without effect. The third class lets
    // containers through both filters, which the last event of this test needs.
    for (auto [root_instance, cls] :
         {std::pair{video, "object.item.videoItem"}, std::pair{audio, "object.item.audioItem"}}) {
        ASSERT_TRUE(set_class(cls, root_instance));
        ASSERT_TRUE(set_class(cls, root_instance));  // no duplicate
        ASSERT_TRUE(set_class("object.container", root_instance));
    }
    g_calls.clear();
    // The scripted child is registered with the root categorizer's instance and not with the
    // group. With one leaf under each root, the log shows which filter let an event pass.
    ASSERT_NE(nullptr, reg(scripted_qif, "V", "CAT-VIDEO", "v", "V-", video));
    ASSERT_NE(nullptr, reg(scripted_qif, "A", "CAT-AUDIO", "a", "A-", audio));
    ASSERT_TRUE(pmsd_cds_categorizer_group_create_node(&tree, db, c));
    auto tops = children("0");
    // The top level also holds FS-Folder from SetUp, so the test looks for the two ids and does
    // not compare the whole list.
    std::set<std::string> ids;
    for (const auto &t : tops) ids.insert(t.id);
    EXPECT_TRUE(ids.count("CAT-VIDEO") && ids.count("CAT-AUDIO"));

    auto listen = pmsd_cds_categorizer_group_get_event_listener();
    g_calls.clear();
    // A musicTrack is derived from audioItem, so it passes the audio filter by its class prefix
    // and is stopped at the video one.
    auto e = event(PCRAWLER_FS_EVENT_ADDED, add("m1", "object.item.audioItem.musicTrack"));
    ASSERT_TRUE(listen(&e, nullptr, &tree));
    EXPECT_EQ((std::vector<std::string>{"event 0 A"}), g_calls);
    g_calls.clear();
    // The same object now reaches both leaves, although its class fits just one of them.
    e.type = PCRAWLER_FS_EVENT_DESTROYED;
    ASSERT_TRUE(listen(&e, nullptr, &tree));
    EXPECT_EQ((std::vector<std::string>{"event 2 V", "event 2 A"}), g_calls);
    g_calls.clear();
    // The storage folder matches object.container, which both roots were given above.
    e = event(PCRAWLER_FS_EVENT_ADDED, add("d1", "object.container.storageFolder"));
    ASSERT_TRUE(listen(&e, nullptr, &tree));
    EXPECT_EQ((std::vector<std::string>{"event 0 V", "event 0 A"}), g_calls);
    pmsd_cds_categorizer_group_free(&tree);
}

TEST(FsTreeCategorizer, BucketFromTheLastFiveCharacters) {
    // h = c + h * 37 from the last character backwards over at most five characters.
    uint32_t h = 0;
    // The path below ends in these five characters. From the back, the steps are 47 for the slash,
    // 101 + 47 * 37 = 1840, 100 + 1840 * 37 = 68180, 2522707 and 93340258, which gives bucket 58.
    const std::string tail = "c/de/";
    for (size_t i = tail.size(); i-- > 0;) h = static_cast<uint8_t>(tail[i]) + h * 37u;
    EXPECT_EQ(h % 100, pmsd_cds_fs_tree_categorizer_bucket("/mnt/media/ab/c/de/"));
    // A path shorter than five characters uses what it has: one slash is 47. With no characters
    // the value stays 0.
    EXPECT_EQ(static_cast<uint32_t>('/') % 100, pmsd_cds_fs_tree_categorizer_bucket("/"));
    EXPECT_EQ(0u, pmsd_cds_fs_tree_categorizer_bucket(""));
}

TEST_F(Categorizers, FolderTreeMirrorsTheSharedFolders) {
    pmsd_cds_categorizer_group group;
    pmsd_cds_categorizer_group_init(&group);
    pupnp_query_interface qif = pmsd_cds_fs_tree_categorizer_get_query_interface();
    void *fs = pmsd_cds_categorizer_group_add_child(&group, qif, "CAT-VIDEO-FS", "0",
                                                    "{{CDS:Folders}}", "CAT-VIDEO-FS-");
    ASSERT_NE(nullptr, fs);
    auto set_class = op<pmsd_cds_fs_tree_categorizer_set_container_class_function>(
        qif, pmsd_cds_fs_tree_categorizer_interface_name_set_container_class());
    ASSERT_TRUE(set_class("object.container.album.videoAlbum", fs));
    ASSERT_TRUE(pmsd_cds_categorizer_group_create_node(&group, db, c));
    auto listen = pmsd_cds_categorizer_group_get_event_listener();

    // The begin event carries the root directory. It must come before the items, because a path is
    // accepted only when it lies under a known root.
    auto begin = event(PCRAWLER_FS_EVENT_BEGIN, nullptr, "/mnt/media/");
    ASSERT_TRUE(listen(&begin, nullptr, &group));
    auto e =
        event(PCRAWLER_FS_EVENT_ADDED, add("c", "object.item.videoItem"), "/mnt/media/a/b/c.mp4");
    ASSERT_TRUE(listen(&e, nullptr, &group));

    // The first level is the last directory of the root itself, so the tree starts with media and
    // does not show mnt.
    auto level1 = children("CAT-VIDEO-FS");
    ASSERT_EQ(1u, level1.size());
    EXPECT_EQ("media", level1[0].title);
    EXPECT_EQ("/mnt/media/", level1[0].file);
    auto level2 = children(level1[0].id.c_str());
    ASSERT_EQ(1u, level2.size());
    EXPECT_EQ("a", level2[0].title);
    auto level3 = children(level2[0].id.c_str());
    ASSERT_EQ(1u, level3.size());
    EXPECT_EQ("b", level3[0].title);
    EXPECT_EQ("/mnt/media/a/b/", level3[0].file);
    // The id is copied, because it is needed after the tree has been browsed again.
    const std::string b = level3[0].id;
    auto refs = children(b.c_str());
    ASSERT_EQ(1u, refs.size());
    EXPECT_EQ("c", refs[0].ref);

    // A second item of the same folder reuses its containers.
    e = event(PCRAWLER_FS_EVENT_ADDED, add("d", "object.item.videoItem"), "/mnt/media/a/b/d.mp4");
    ASSERT_TRUE(listen(&e, nullptr, &group));
    EXPECT_EQ(1u, children("CAT-VIDEO-FS").size());
    EXPECT_EQ(2u, children(b.c_str()).size());

    // Outside every root; another producer's event; a folder instead of an item.
    e = event(PCRAWLER_FS_EVENT_ADDED, add("x", "object.item.videoItem"), "/srv/x.mp4");
    // The path lies under no root, so there is no place for the item and the listener fails.
    EXPECT_FALSE(listen(&e, nullptr, &group));
    e = event(PCRAWLER_FS_EVENT_ADDED, add("y", "object.item.videoItem"), "/srv/y.mp4", "NET");
    // The path is just as foreign, but the event comes from another source and is passed over
    // before the path matters.
    EXPECT_TRUE(listen(&e, nullptr, &group));

    // A new run after the folder lost its items: b goes, and a and media with it.
    ASSERT_TRUE(listen(&begin, nullptr, &group));
    // The list is fetched once and lives as long as the loop, so destroying its entries does not
    // disturb the iteration. These are the references in b; the items themselves stay.
    for (const auto &r : children(b.c_str())) {
        ASSERT_TRUE(pcdsrdb_destroy_object(db, c, r.id.c_str()));
    }
    // The removal has to work upwards: a becomes empty when b is gone, and media when a is gone.
    auto end = event(PCRAWLER_FS_EVENT_END, nullptr, "/mnt/media/");
    ASSERT_TRUE(listen(&end, nullptr, &group));
    EXPECT_TRUE(children("CAT-VIDEO-FS").empty());
    pmsd_cds_categorizer_group_free(&group);
}

TEST_F(Categorizers, FolderTreeRootsReplaceTheRootsInsideThem) {
    pmsd_cds_categorizer_group group;
    pmsd_cds_categorizer_group_init(&group);
    ASSERT_NE(nullptr, pmsd_cds_categorizer_group_add_child(
                           &group, pmsd_cds_fs_tree_categorizer_get_query_interface(),
                           "CAT-AUDIO-FS", "0", "Folders", "CAT-AUDIO-FS-"));
    ASSERT_TRUE(pmsd_cds_categorizer_group_create_node(&group, db, c));
    auto listen = pmsd_cds_categorizer_group_get_event_listener();
    // The inner root comes first and the outer one second, so the second begin event has to
    // replace a root that is already stored.
    for (const char *root : {"/mnt/media/music/", "/mnt/media/"}) {
        auto begin = event(PCRAWLER_FS_EVENT_BEGIN, nullptr, root);
        ASSERT_TRUE(listen(&begin, nullptr, &group));
    }
    auto e =
        event(PCRAWLER_FS_EVENT_ADDED, add("t", "object.item.audioItem"), "/mnt/media/music/t.mp3");
    ASSERT_TRUE(listen(&e, nullptr, &group));
    auto level1 = children("CAT-AUDIO-FS");
    ASSERT_EQ(1u, level1.size());
    // Had the inner root survived, the first level would be called music.
    EXPECT_EQ("media", level1[0].title);
    pmsd_cds_categorizer_group_free(&group);
}

}  // namespace
