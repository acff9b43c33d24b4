// Object writes of the current content database back end, checked through what the sqlite3
// tool reads from the file: the tree of the DIDL-Lite fixtures, destroy with subtree and
// references, disable and enable with their refusals, updates and the unchanged-update test,
// references, single-value updates, reset, and the update ids that every write gives.
#include <stdlib.h>
#include <time.h>

#include <string>
#include <vector>

#include "cdsrdb/pcdsrdb_sqlite2_object_write.h"
#include "cdsrdb/tests/pcdsrdb_sqlite2_object_test_support.h"
#include "util/pu_xml_dom.h"

using pcdsrdb_object_testing::didl;
using pcdsrdb_object_testing::fixture_text;
using pcdsrdb_object_testing::simple_object;

namespace {

// Gives the tests short calls on one database, db_, and one connection, c_, so that a test reads
// as a list of writes followed by queries. A test opens a transaction, writes, commits, and then
// compares what sql(), value(), snapshot() or stored_didl() reads back. Many expected numbers rest
// on the fixture: create_tree() makes eight objects in eight writes, so SystemUpdateID stands at 8
// and the next write gets 9. Adding an object to the fixture shifts the ids expected in the other
// tests.
class ObjectWrites : public pcdsrdb_object_testing::object_database {
protected:
    // The zone must be set before a test creates objects, because dates become seconds as they are
    // stored. With UTC0 the date of track1 gives -388022400, exactly 4491 days of 86400 seconds
    // before the epoch; another zone would move it by that zone's offset.
    void SetUp() override {
        // Dates are local times; pin the zone so the stored seconds are known.
        setenv("TZ", "UTC0", 1);
        // Changing the environment alone need not reach the zone data the C library already holds;
        // tzset makes it read TZ again.
        tzset();
        object_database::SetUp();
    }
    // These wrappers return the library's result unchanged, so a test can expect a refusal with
    // EXPECT_FALSE and then read the reason through error(). They open no transaction themselves;
    // the test has to.
    pu_bool destroy(const char *id) { return pcdsrdb_destroy_object(db_, c_, id); }
    pu_bool disable(const char *id) { return pcdsrdb_disable_object(db_, c_, id); }
    pu_bool enable(const char *id) { return pcdsrdb_enable_object(db_, c_, id); }
    // Makes an unrestricted reference without extra attributes. With reuse left at false a second
    // reference to the same target is a new object; passing true lets an existing one stand in for
    // it, and the call then succeeds although no object with the given id appears.
    pu_bool reference(const char *container, const char *target, const char *id,
                      pu_bool reuse = false) {
        return pcdsrdb_create_reference2(db_, c_, container, target, id, false, nullptr, reuse);
    }
    // The current document of an object as the update path sees it.
    std::string document(const char *id) {
        // The tests call this with a transaction open, for reading or for writing. A failed read
        // gives an empty string, which no search for an element can match, so the failure shows in
        // the caller's check. The text is copied before the array that holds it is freed.
        pu_uchar_array out;
        pu_uchar_array_init(&out);
        std::string text;
        if (pcdsrdb_sqlite2_get_object_didl(c_, id, "*", &out)) text = pu_uchar_array_str(&out);
        pu_array_free(&out);
        return text;
    }
    // Read through the library and not through sql(), so that a test can ask inside its own open
    // write transaction, before the commit. A failed read marks the test as failed but goes on
    // with 0.
    uint32_t system_update_id() {
        uint32_t id = 0;
        EXPECT_TRUE(pcdsrdb_get_system_update_id(db_, c_, &id));
        return id;
    }
};

// The ids the listener received, in order of arrival. The list outlives a single test, so a test
// that registers record clears it first, after create_tree(), and then expects ids from 9 on.
std::vector<uint32_t> heard;

// Keeps one number for each call. Since a transaction is announced with its last id, two creates
// that take 10 and 11 in one transaction add just 11 here.
pu_bool record(pcdsrdb *, pcdsrdb_connection *, const pcdsrdb_update_info *info, void *) {
    heard.push_back(info->system_update_id);
    return true;
}

// Checks the fixture table by table, so that a fault in plain creation shows here and not as a
// puzzling number in a later test. It goes from the ancestor table over counts, update ids and
// cached columns to the stored text, and ends with the document rebuilt from them.
TEST_F(ObjectWrites, TreeHasClosureCountsAndStoredText) {
    create_tree();
    // The child table holds a row for each pair of ancestor and descendant, not just for direct
    // parents. track1 therefore appears three times, below album, music and 0, and the root has a
    // row for each of the eight other objects.
    EXPECT_EQ(sql("SELECT p.object_id || '>' || o.object_id FROM child JOIN object_cache p ON "
                  "p.oid = child.pid JOIN object_cache o ON o.oid = child.oid ORDER BY 1"),
              "0>album\n0>music\n0>photo1\n0>playlists\n0>rec1\n0>track1\n0>track2\n0>video\n"
              "album>track1\nalbum>track2\nmusic>album\nmusic>track1\nmusic>track2\nvideo>rec1");
    // In contrast to the child table, child_count covers direct children: the root has eight
    // descendants but counts 4, namely music, video, photo1 and playlists.
    EXPECT_EQ(sql("SELECT object_id, child_count FROM object_cache JOIN object USING(oid) WHERE "
                  "type = 2 ORDER BY object_id"),
              "0|4\nalbum|2\nmusic|1\nplaylists|0\nvideo|1");
    // Every write is one SystemUpdateID step; a container takes the id of its last change.
    EXPECT_EQ(sql("SELECT value FROM system_update_id"), "8");
    // An object starts with the id of its own creation, and its direct parent takes that id too.
    // Album is created as 2, and track1 and track2 then raise it to 3 and 4; music stays at 2,
    // because changes inside album do not climb further.
    EXPECT_EQ(sql("SELECT object_id, uid FROM object_cache JOIN object USING(oid) ORDER BY oid"),
              "0|8\nmusic|2\nalbum|4\ntrack1|3\ntrack2|4\nvideo|6\nrec1|6\nphoto1|7\nplaylists|8");

    // An ordinary item names itself in rid, while a reference names its target there. The stored
    // date is negative because it lies before the epoch, so the column has to be read as signed,
    // and date_is_null, not the sign or a zero, tells whether a date exists.
    EXPECT_EQ(value("pid = (SELECT oid FROM object_cache WHERE object_id = 'album'), rid = oid, "
                    "type, type2, enable, title, date_is_null, date, album_is_null, album, "
                    "original_track_number, pemra_last_play_time, pemra_play_count, "
                    "pemra_info IS NULL, creator, restricted, dlna_managed IS NULL",
                    "track1"),
              "1|1|1|2|1|Blue Train|1|-388022400|1|Blue Train|1|0|0|1|John Coltrane|1|1");
    EXPECT_EQ(
        value("type, type2, restricted, dlna_managed, album, date_is_null, date IS NULL", "album"),
        "2|0|0|00000004|Blue Train|0|1");
    // rec1 brings its own play count, last play time and info, so these three must come from the
    // description and not from the defaults that track1 shows.
    EXPECT_EQ(value("sptv_common_catv, sptv_common, common_catv, type2, pemra_play_count, "
                    "pemra_last_play_time, pemra_info, date",
                    "rec1"),
              "0|0|0|1|3|1709330000|1|1709319600");
    EXPECT_EQ(value("sptv_common_catv, sptv_common, common_catv, type2", "photo1"), "0|1|0|3");
    EXPECT_EQ(value("sptv_common_catv, sptv_common, common_catv", "track1"), "1|1|1");
    // original_cache holds a row of its own for a container as well: music has an empty file and
    // zeros. For an object without pemra:info this table gives 0, where object_cache gives NULL
    // for track1.
    EXPECT_EQ(sql("SELECT object_id, orc.pemra_file, orc.pemra_info, orc.is_video, "
                  "orc.pemra_last_play_time, orc.date FROM original_cache orc JOIN object_cache "
                  "USING(oid) WHERE object_id IN ('rec1', 'track1', 'music') ORDER BY object_id"),
              "music||0|0|0|0\nrec1|/share/rec/news.ts|1|1|1709330000|1709319600\n"
              "track1|/share/music/01.mp3|0|0|0|-388022400");

    // The stored text: the object element without the attributes kept in the tables, with the
    // creation time, and for items the play count and last play time.
    const std::string track = stored_didl("track1");
    // The attribute pemra:file has no place among the attributes taken out, so it stays in the
    // element, while id, parentID and restricted are removed and live in table columns alone.
    EXPECT_EQ(track.find("<item pemra:file=\"/share/music/01.mp3\">"), 3u) << track;
    for (const char *gone : {"id=", "parentID", "restricted", "childCount", "DIDL-Lite"}) {
        EXPECT_EQ(track.find(gone), std::string::npos) << gone << " in " << track;
    }
    EXPECT_NE(track.find("<pemra:lastPlayTime>0</pemra:lastPlayTime>"), std::string::npos);
    EXPECT_NE(track.find("<pemra:playCount>0</pemra:playCount>"), std::string::npos);
    EXPECT_NE(track.find("<pemra:objectCreateTime>"), std::string::npos);
    EXPECT_NE(track.find("file:///share/music/01.mp3</res>"), std::string::npos);
    // The creation time comes from the clock when the description has none, so the test can give
    // just a lower bound.
    EXPECT_EQ(value("pemra_object_create_time > 1700000000", "track1"), "1");
    const std::string album = stored_didl("album");
    EXPECT_EQ(album.find("dlnaManaged"), std::string::npos) << album;
    EXPECT_EQ(album.find("playCount"), std::string::npos) << album;
    EXPECT_EQ(album.find("lastPlayTime"), std::string::npos) << album;
    EXPECT_NE(album.find("<pemra:objectCreateTime>"), std::string::npos) << album;
    const std::string rec = stored_didl("rec1");
    EXPECT_NE(rec.find("<pemra:playCount>3</pemra:playCount>"), std::string::npos) << rec;
    // The default play count is added when the description lacks one. Finding the value 3 is not
    // enough, since a second element with the default 0 could stand beside it; this rules that
    // out.
    EXPECT_EQ(rec.find("<pemra:playCount>0"), std::string::npos) << rec;

    // The document rebuilt for updates carries the attributes again.
    ASSERT_TRUE(pcdsrdb_begin_with_flags(db_, c_, PCDSRDB_READ));
    // The attributes come back from the tables: parentID from the parent's row, childCount from
    // the current count, and dlnaManaged from its column, although the stored text has lost all of
    // them.
    const std::string doc = document("album");
    EXPECT_NE(doc.find("<container id=\"album\" parentID=\"music\" restricted=\"0\" "
                       "dlna:dlnaManaged=\"00000004\" childCount=\"2\">"),
              std::string::npos)
        << doc;
    EXPECT_EQ(doc.find("<DIDL-Lite "), 0u);
    ASSERT_TRUE(commit());
}

// Separates the two kinds of refusal. A description that cannot be parsed, or that lacks id or
// parentID, is INVALID_ARGS; one that can be read but has no object element, no class or no usable
// parent is BAD_METADATA. The final snapshot shows that none of the attempts left a row behind.
TEST_F(ObjectWrites, CreateRefusesBadParentsAndDescriptions) {
    create_tree();
    const std::string before = snapshot();
    const struct {
        const char *what;
        std::string text;
        uint32_t code;
    } cases[] = {
        {"parent is an item", simple_object("item", "x", "track1", "x", "object.item"),
         PCDSRDB_ERROR_BAD_METADATA},
        {"parent missing", simple_object("item", "x", "nowhere", "x", "object.item"),
         PCDSRDB_ERROR_BAD_METADATA},
        {"no class", didl("<item id=\"x\" parentID=\"0\"><dc:title>x</dc:title></item>"),
         PCDSRDB_ERROR_BAD_METADATA},
        {"no object element", didl(""), PCDSRDB_ERROR_BAD_METADATA},
        {"not XML", "<DIDL-Lite><item", PCDSRDB_ERROR_INVALID_ARGS},
        {"no id", didl("<item parentID=\"0\"><upnp:class>object.item</upnp:class></item>"),
         PCDSRDB_ERROR_INVALID_ARGS},
        {"no parentID", didl("<item id=\"x\"><upnp:class>object.item</upnp:class></item>"),
         PCDSRDB_ERROR_INVALID_ARGS},
    };
    for (const auto &t : cases) {
        // Each case runs in a transaction of its own and is rolled back, so that the code read by
        // error() belongs to this case and nothing can carry over to the next.
        ASSERT_TRUE(begin());
        EXPECT_FALSE(create(t.text)) << t.what;
        EXPECT_EQ(error(), t.code) << t.what;
        ASSERT_TRUE(pcdsrdb_rollback(db_, c_));
    }
    // Without a write transaction nothing is tried and no code is set.
    const std::string good = simple_object("item", "x", "0", "x", "object.item");
    // The description is a good one, so the missing write transaction is what makes both creates
    // fail: first with no transaction at all, then with a read transaction.
    EXPECT_FALSE(create(good));
    ASSERT_TRUE(pcdsrdb_begin_with_flags(db_, c_, PCDSRDB_READ));
    EXPECT_FALSE(create(good));
    EXPECT_EQ(error(), 0u);
    ASSERT_TRUE(commit());
    EXPECT_EQ(snapshot(), before);
}

// Covers three ways in which an object can go: it lies in the subtree, it refers to something in
// the subtree, or it is a reference that lies in the subtree while its target lives elsewhere.
TEST_F(ObjectWrites, DestroyContainerRemovesSubtreeAndReferences) {
    create_tree();
    ASSERT_TRUE(begin());
    ASSERT_TRUE(reference("playlists", "track1", "ref-track1"));
    ASSERT_TRUE(reference("playlists", "rec1", "ref-rec1"));
    // This reference sits inside the subtree to be destroyed but points out of it. It must go with
    // album, while rec1 and the other reference to rec1 remain. It also raises the count of album
    // from 2 to 3.
    ASSERT_TRUE(reference("album", "rec1", "ref-rec1-in-album"));
    ASSERT_TRUE(pcdsrdb_set_object_info(db_, c_, "track2", "bookmark", "12"));
    ASSERT_TRUE(commit());
    EXPECT_EQ(value("child_count", "playlists"), "2");
    EXPECT_EQ(value("child_count", "album"), "3");

    ASSERT_TRUE(begin());
    ASSERT_TRUE(destroy("music"));
    ASSERT_TRUE(commit());
    // The subtree, the reference to an object in it and the name/value pairs are gone; the
    // reference to rec1 elsewhere stays, and so does rec1.
    EXPECT_EQ(sql("SELECT object_id FROM object_cache ORDER BY oid"),
              "0\nvideo\nrec1\nphoto1\nplaylists\nref-rec1");
    EXPECT_EQ(sql("SELECT count(*) FROM object"), "6");
    // Six objects remain but just five rows in each of the two text tables, because ref-rec1 has
    // no row of its own there. The pair stored for track2 went with track2.
    EXPECT_EQ(sql("SELECT count(*) FROM didl") + "|" + sql("SELECT count(*) FROM original_cache") +
                  "|" + sql("SELECT count(*) FROM object_info"),
              "5|5|0");
    // No ancestor row may name a destroyed object on either side. A leftover would attach itself
    // to whatever object later received the same oid.
    EXPECT_EQ(sql("SELECT count(*) FROM child WHERE pid NOT IN (SELECT oid FROM object) OR oid "
                  "NOT IN (SELECT oid FROM object)"),
              "0");
    // playlists held two references and loses ref-track1 alone; the root loses music and goes from
    // 4 to 3. One destroy is one step, so the root and playlists carry the same update id.
    EXPECT_EQ(value("child_count", "playlists"), "1");
    EXPECT_EQ(value("child_count", "0"), "3");
    const std::string destroyed_at = sql("SELECT value FROM system_update_id");
    EXPECT_EQ(value("uid", "0"), destroyed_at);
    EXPECT_EQ(value("uid", "playlists"), destroyed_at);

    // Destroying an item takes its references with it.
    ASSERT_TRUE(begin());
    ASSERT_TRUE(destroy("rec1"));
    ASSERT_TRUE(commit());
    EXPECT_EQ(sql("SELECT object_id FROM object_cache ORDER BY oid"),
              "0\nvideo\nphoto1\nplaylists");
    EXPECT_EQ(value("child_count", "playlists") + "|" + value("child_count", "video"), "0|0");
}

// Checks that a refused destroy writes nothing and takes no update id. The transactions are
// committed and not rolled back on purpose, since a rollback would hide a partial write.
TEST_F(ObjectWrites, DestroyRootUnknownOrHiddenFailsAndChangesNothing) {
    create_tree();
    ASSERT_TRUE(begin());
    ASSERT_TRUE(disable("photo1"));
    ASSERT_TRUE(commit());
    const std::string before = snapshot();
    const struct {
        // The root is refused with a code of its own, while a hidden object gets the same answer
        // as an id that does not exist.
        const char *id;
        uint32_t code;
    } cases[] = {
        {"0", PCDSRDB_ERROR_RESTRICTED_OBJECT},
        {"nothing", PCDSRDB_ERROR_NO_SUCH_OBJECT},
        {"photo1", PCDSRDB_ERROR_NO_SUCH_OBJECT},  // disabled, and disabled objects not shown
    };
    for (const auto &t : cases) {
        ASSERT_TRUE(begin());
        EXPECT_FALSE(destroy(t.id)) << t.id;
        EXPECT_EQ(error(), t.code) << t.id;
        ASSERT_TRUE(commit());
    }
    EXPECT_EQ(snapshot(), before);

    // Shown, a disabled root goes without touching its parent, which no longer counted it.
    ASSERT_TRUE(pcdsrdb_set_show_disabled(db_, c_, true));
    ASSERT_TRUE(begin());
    ASSERT_TRUE(destroy("photo1"));
    ASSERT_TRUE(commit());
    // Disabling photo1 took id 9 and lowered the root's count from 4 to 3. The destroy takes id 10
    // but must leave the root at count 3 and id 9, because the photo had already left the visible
    // children.
    EXPECT_EQ(value("child_count", "0"), "3");
    EXPECT_EQ(value("uid", "0"), "9");
    EXPECT_EQ(sql("SELECT value FROM system_update_id"), "10");
}

// Two kinds of failure are told apart here. A missing object or the root sets an error code, while
// a request that does not fit the present state sets none, returns false and logs a warning with
// the reason.
TEST_F(ObjectWrites, DisableAndEnableRefusalsChangeNothing) {
    create_tree();
    ASSERT_TRUE(begin());
    ASSERT_TRUE(reference("playlists", "track1", "ref-track1"));
    ASSERT_TRUE(disable("rec1"));
    ASSERT_TRUE(commit());
    const std::string before = snapshot();
    // The capture must start before the refused calls, because for the cases with code 0 the log
    // line is the one thing that tells which rule refused them.
    pcdsrdb_testing::log_capture log;
    const struct {
        bool disable;
        const char *id;
        const char *message;
        uint32_t code;
    } cases[] = {
        {true, "0", nullptr, PCDSRDB_ERROR_RESTRICTED_OBJECT},
        {false, "0", nullptr, PCDSRDB_ERROR_RESTRICTED_OBJECT},
        {true, "nothing", nullptr, PCDSRDB_ERROR_NO_SUCH_OBJECT},
        {true, "rec1", "W: pcdsrdb_sqlite2: disable_object: already disabled: rec1", 0},
        {false, "track1", "W: pcdsrdb_sqlite2: enable_object: already enabled: track1", 0},
        {true, "ref-track1", "W: pcdsrdb_sqlite2: disable_object: reference: ref-track1", 0},
        {true, "playlists",
         "W: pcdsrdb_sqlite2: disable_object: reference object(s) [1] detected in descendent of "
         "playlists",
         0},
        {true, "video",
         "W: pcdsrdb_sqlite2: disable_object: disabled object(s) [1] detected in descendent of "
         "video",
         0},
    };
    for (const auto &t : cases) {
        ASSERT_TRUE(begin());
        EXPECT_FALSE(t.disable ? disable(t.id) : enable(t.id)) << t.id;
        EXPECT_EQ(error(), t.code) << t.id;
        if (t.message) {
            EXPECT_TRUE(log.contains(t.message)) << t.message << "\n" << log.all();
        }
        // The fixture ends at 8, the reference takes 9 and the disable of rec1 takes 10. A refused
        // call must not move on from there.
        EXPECT_EQ(system_update_id(), 10u) << t.id;
        ASSERT_TRUE(commit());
    }
    // Enabling below a disabled ancestor, and disabling an enabled object there, are refused.
    ASSERT_TRUE(begin());
    ASSERT_TRUE(disable("album"));
    ASSERT_TRUE(commit());
    const std::string disabled = snapshot();
    ASSERT_TRUE(begin());
    // Just album counts as disabled above track2, since music is enabled. Below music three
    // objects are disabled: album, track1 and track2. ref-track1 was disabled along with its
    // target but lies in playlists, so it is not part of that number.
    EXPECT_FALSE(enable("track2"));
    EXPECT_TRUE(
        log.contains("W: pcdsrdb_sqlite2: enable_object: disabled object(s) [1] detected "
                     "in ancestor of track2"))
        << log.all();
    EXPECT_FALSE(disable("music"));
    EXPECT_TRUE(
        log.contains("W: pcdsrdb_sqlite2: disable_object: disabled object(s) [3] detected "
                     "in descendent of music"))
        << log.all();
    EXPECT_EQ(error(), 0u);
    ASSERT_TRUE(commit());
    EXPECT_EQ(snapshot(), disabled);
    // Guards the comparison before it: disabling album did change the tables, so two equal
    // snapshots are not equal merely because snapshot() misses this kind of change.
    EXPECT_NE(disabled, before);
}

// Disables a container and an item whose references lie elsewhere, then enables both and expects
// flags and counts exactly as before.
TEST_F(ObjectWrites, DisableAndEnableSubtreeWithReferences) {
    create_tree();
    ASSERT_TRUE(begin());
    ASSERT_TRUE(reference("playlists", "track1", "ref-track1"));
    ASSERT_TRUE(reference("playlists", "track2", "ref-track2"));
    ASSERT_TRUE(reference("playlists", "rec1", "ref-rec1"));
    ASSERT_TRUE(commit());
    // Update ids are left out of this comparison, since disabling and enabling take new ones and
    // do not give the old ones back.
    const std::string before =
        sql("SELECT oid, enable, is_disable_root FROM object_cache ORDER BY "
            "oid; SELECT oid, child_count FROM object ORDER BY oid");

    ASSERT_TRUE(begin());
    ASSERT_TRUE(disable("album"));
    ASSERT_TRUE(commit());
    // One object is the root of the disabled group, here album. Its tracks and the references to
    // them are disabled too, but without the root mark, so enabling album can bring the group back
    // as one.
    EXPECT_EQ(sql("SELECT object_id, enable, is_disable_root FROM object_cache WHERE enable = 0 "
                  "ORDER BY object_id"),
              "album|0|1\nref-track1|0|0\nref-track2|0|0\ntrack1|0|0\ntrack2|0|0");
    // Counts change where a disabled object leaves an enabled container: music drops from 1 to 0
    // and playlists from 3 to 1. Album keeps 2, because its tracks stay its children inside the
    // hidden group.
    EXPECT_EQ(value("child_count", "music") + "|" + value("child_count", "playlists") + "|" +
                  value("child_count", "album"),
              "0|1|2");
    const std::string disabled_at = sql("SELECT value FROM system_update_id");
    EXPECT_EQ(value("uid", "music"), disabled_at);
    EXPECT_EQ(value("uid", "playlists"), disabled_at);

    // Disabling one item takes its reference along and marks both as disable roots.
    ASSERT_TRUE(begin());
    ASSERT_TRUE(disable("rec1"));
    ASSERT_TRUE(commit());
    EXPECT_EQ(value("enable, is_disable_root", "ref-rec1"), "0|1");
    EXPECT_EQ(value("child_count", "playlists") + "|" + value("child_count", "video"), "0|0");

    ASSERT_TRUE(begin());
    // The two roots are enabled one after the other, since each holds its own group. Enabling
    // album brings back two references in playlists and enabling rec1 the third, so the count
    // climbs from 0 to 3 again.
    ASSERT_TRUE(enable("album"));
    ASSERT_TRUE(enable("rec1"));
    ASSERT_TRUE(commit());
    EXPECT_EQ(sql("SELECT oid, enable, is_disable_root FROM object_cache ORDER BY oid; SELECT oid, "
                  "child_count FROM object ORDER BY oid"),
              before);
}

// A reference disabled with its target no longer counts in its container; destroying an
// ancestor of that target later must not take it off the count a second time.
TEST_F(ObjectWrites, DestroyAboveDisabledObjectKeepsReferenceCounts) {
    create_tree();
    ASSERT_TRUE(begin());
    ASSERT_TRUE(reference("playlists", "track1", "ref-track1"));
    ASSERT_TRUE(reference("playlists", "track2", "ref-track2"));
    ASSERT_TRUE(reference("playlists", "rec1", "ref-rec1"));
    ASSERT_TRUE(disable("track1"));
    ASSERT_TRUE(commit());
    // playlists starts with three references. ref-track1 leaves the count together with track1,
    // giving 2, and album goes from 2 to 1.
    EXPECT_EQ(value("child_count", "playlists") + "|" + value("child_count", "album"), "2|1");

    ASSERT_TRUE(begin());
    ASSERT_TRUE(destroy("music"));
    ASSERT_TRUE(commit());
    EXPECT_EQ(sql("SELECT object_id FROM object_cache WHERE pid = (SELECT oid FROM object_cache "
                  "WHERE object_id = 'playlists')"),
              "ref-rec1");
    // Destroying music removes ref-track1 and ref-track2, but just ref-track2 was still counted,
    // so 2 becomes 1. Taking off both would give 0 with ref-rec1 still there.
    EXPECT_EQ(value("child_count", "playlists"), "1");

    // Inside a disabled subtree an object still counts in its (disabled) parent.
    ASSERT_TRUE(begin());
    ASSERT_TRUE(create(simple_object("item", "clip", "video", "Clip", "object.item.videoItem")));
    ASSERT_TRUE(disable("video"));
    ASSERT_TRUE(commit());
    EXPECT_EQ(value("child_count", "video"), "2");
    // clip lies in a disabled subtree, so destroy would not find it with disabled objects hidden.
    ASSERT_TRUE(pcdsrdb_set_show_disabled(db_, c_, true));
    ASSERT_TRUE(begin());
    ASSERT_TRUE(destroy("clip"));
    ASSERT_TRUE(enable("video"));
    ASSERT_TRUE(commit());
    // clip was counted in video all the time, so its destroy takes 2 to 1 even though video is
    // disabled. Enabling video also brings rec1 and its reference back, which puts playlists at 1
    // again.
    EXPECT_EQ(value("child_count", "video") + "|" + value("child_count", "playlists"), "1|1");
}

// An update compares the new description with the document rebuilt from the tables, and writes
// just when they differ in content. The list of heard ids shows which updates counted: an
// unchanged one returns true but takes no id and is not announced.
TEST_F(ObjectWrites, UpdateStoresRealChangesAndSkipsUnchangedOnes) {
    create_tree();
    ASSERT_TRUE(pcdsrdb_add_listener(db_, record, nullptr));
    heard.clear();
    // The creation time, play count and last play time are written out, so that nothing has to be
    // added on create and the later descriptions can match the stored one fully.
    const std::string original =
        "<item id=\"song\" parentID=\"album\" restricted=\"1\"><dc:title>Lazy Bird</dc:title>"
        "<dc:creator>Coltrane</dc:creator><upnp:class>object.item.audioItem</upnp:class>"
        "<pemra:objectCreateTime>1000</pemra:objectCreateTime>"
        "<pemra:lastPlayTime>0</pemra:lastPlayTime><pemra:playCount>0</pemra:playCount></item>";
    ASSERT_TRUE(begin());
    ASSERT_TRUE(create(didl(original)));
    ASSERT_TRUE(commit());
    ASSERT_EQ(heard, std::vector<uint32_t>{9});

    // Another order of properties and of attributes, or other table attributes: skipped.
    const std::string reordered =
        "<item restricted=\"1\" parentID=\"music\" id=\"song\" childCount=\"5\" refID=\"x\">"
        "<pemra:playCount>0</pemra:playCount><upnp:class>object.item.audioItem</upnp:class>"
        "<dc:creator>Coltrane</dc:creator><pemra:lastPlayTime>0</pemra:lastPlayTime>"
        "<dc:title>Lazy Bird</dc:title><pemra:objectCreateTime>1000</pemra:objectCreateTime>"
        "</item>";
    ASSERT_TRUE(begin());
    // Here parentID, childCount and refID differ from the stored object, yet the update is
    // skipped: such attributes belong to the tables and an update does not take them over.
    // SystemUpdateID stays at 9.
    ASSERT_TRUE(update(didl(reordered)));
    EXPECT_EQ(system_update_id(), 9u);
    ASSERT_TRUE(commit());
    EXPECT_EQ(heard.size(), 1u);

    // The title swapped with the creator is a change, though every value is still there.
    const std::string swapped =
        "<item id=\"song\" parentID=\"album\" restricted=\"1\"><dc:title>Coltrane</dc:title>"
        "<dc:creator>Lazy Bird</dc:creator><upnp:class>object.item.audioItem</upnp:class>"
        "<pemra:objectCreateTime>1000</pemra:objectCreateTime>"
        "<pemra:lastPlayTime>0</pemra:lastPlayTime><pemra:playCount>0</pemra:playCount></item>";
    ASSERT_TRUE(begin());
    ASSERT_TRUE(update(didl(swapped)));
    ASSERT_TRUE(commit());
    EXPECT_EQ(heard, (std::vector<uint32_t>{9, 10}));
    EXPECT_EQ(value("title, creator, uid", "song"), "Coltrane|Lazy Bird|10");
    EXPECT_NE(stored_didl("song").find("<dc:title>Coltrane</dc:title>"), std::string::npos);
    EXPECT_EQ(value("uid", "album"), "10");

    // Two res elements exchanged change which one is first: a change as well.
    const std::string two_res =
        "<item id=\"song\" parentID=\"album\" restricted=\"1\"><dc:title>Coltrane</dc:title>"
        "<dc:creator>Lazy Bird</dc:creator><upnp:class>object.item.audioItem</upnp:class>"
        "<pemra:objectCreateTime>1000</pemra:objectCreateTime>"
        "<pemra:lastPlayTime>0</pemra:lastPlayTime><pemra:playCount>0</pemra:playCount>"
        "<res protocolInfo=\"http-get:*:audio/mpeg:*\">http://a/1</res>"
        "<res protocolInfo=\"http-get:*:audio/mpeg:*\">http://a/2</res></item>";
    std::string exchanged = two_res;
    // Swaps the two addresses by way of a third that occurs nowhere else: 1,2 becomes 3,2, then
    // 3,1, then 2,1. Replacing 1 by 2 directly would leave two equal addresses, and the next
    // search could not tell them apart. The length 10 is that of each address.
    exchanged.replace(exchanged.find("http://a/1"), 10, "http://a/3");
    exchanged.replace(exchanged.find("http://a/2"), 10, "http://a/1");
    exchanged.replace(exchanged.find("http://a/3"), 10, "http://a/2");
    ASSERT_TRUE(begin());
    ASSERT_TRUE(update(didl(two_res)));
    ASSERT_TRUE(update(didl(exchanged)));
    // The same text once more is unchanged against what the line before wrote in this very
    // transaction. The three updates therefore take ids 11 and 12, and the commit announces 12.
    ASSERT_TRUE(update(didl(exchanged)));
    ASSERT_TRUE(commit());
    EXPECT_EQ(heard, (std::vector<uint32_t>{9, 10, 12}));
    const std::string stored = stored_didl("song");
    EXPECT_LT(stored.find("http://a/2"), stored.find("http://a/1")) << stored;

    // Errors of the update path.
    ASSERT_TRUE(begin());
    // The three refusals share one transaction with the update that follows them, so this also
    // shows that a refused update leaves the transaction usable and able to commit.
    EXPECT_FALSE(
        update(didl("<item id=\"ghost\" parentID=\"0\"><upnp:class>object.item"
                    "</upnp:class></item>")));
    EXPECT_EQ(error(), PCDSRDB_ERROR_NO_SUCH_OBJECT);
    EXPECT_FALSE(update("not xml"));
    EXPECT_EQ(error(), PCDSRDB_ERROR_INVALID_ARGS);
    EXPECT_FALSE(update(didl("<item parentID=\"0\"><upnp:class>object.item</upnp:class></item>")));
    EXPECT_EQ(error(), PCDSRDB_ERROR_INVALID_ARGS);
    // A bad date costs only the date.
    EXPECT_TRUE(
        update(didl("<item id=\"song\" parentID=\"album\"><dc:date>never</dc:date>"
                    "<upnp:class>object.item</upnp:class></item>")));
    ASSERT_TRUE(commit());
    // The update succeeds and the element with the unreadable date is missing from the stored
    // text, so a reader of that text meets no date that the columns do not have.
    EXPECT_EQ(stored_didl("song").find("dc:date"), std::string::npos);
    pcdsrdb_remove_listener(db_, record, nullptr);
}

// An update may change what an object says about itself but not where it hangs, what kind it is or
// whether it is disabled. Those are taken from the stored row, whatever the new description
// claims.
TEST_F(ObjectWrites, UpdateKeepsStoredParentTypeAndState) {
    create_tree();
    ASSERT_TRUE(begin());
    ASSERT_TRUE(disable("photo1"));
    ASSERT_TRUE(commit());
    // The whole ancestor table is kept for comparison, because a move to video would show there
    // even if pid and the counts looked right.
    const std::string closure = sql("SELECT * FROM child ORDER BY pid, oid");
    ASSERT_TRUE(begin());
    // track2 named below video, as a container of another class: parent, type and class type
    // stay; the values change.
    ASSERT_TRUE(
        update(didl("<container id=\"track2\" parentID=\"video\" restricted=\"0\">"
                    "<dc:title>Moment's Notice (take 2)</dc:title>"
                    "<upnp:class>object.item.imageItem</upnp:class></container>")));
    ASSERT_TRUE(commit());
    EXPECT_EQ(sql("SELECT * FROM child ORDER BY pid, oid"), closure);
    // The title and restricted follow the description, while type stays 1 and type2 stays 2
    // despite the container element and the image class.
    EXPECT_EQ(value("pid = (SELECT oid FROM object_cache WHERE object_id = 'album'), type, type2, "
                    "title, restricted",
                    "track2"),
              "1|1|2|Moment's Notice (take 2)|0");
    EXPECT_EQ(value("child_count", "album") + "|" + value("child_count", "video"), "2|1");
    // The parent that takes the new update id is album, the stored one, not video, which the
    // description names.
    EXPECT_EQ(value("uid", "album"), sql("SELECT value FROM system_update_id"));

    // A shown disabled object stays disabled when it is updated.
    ASSERT_TRUE(pcdsrdb_set_show_disabled(db_, c_, true));
    ASSERT_TRUE(begin());
    ASSERT_TRUE(update(
        simple_object("item", "photo1", "0", "Harbour at night", "object.item.imageItem.photo")));
    ASSERT_TRUE(commit());
    EXPECT_EQ(value("enable, is_disable_root, title", "photo1"), "0|1|Harbour at night");
    // Without showing disabled objects the update does not find it.
    ASSERT_TRUE(pcdsrdb_set_show_disabled(db_, c_, false));
    ASSERT_TRUE(begin());
    EXPECT_FALSE(update(simple_object("item", "photo1", "0", "x", "object.item")));
    EXPECT_EQ(error(), PCDSRDB_ERROR_NO_SUCH_OBJECT);
    ASSERT_TRUE(pcdsrdb_rollback(db_, c_));
}

// Follows one reference from its row through its rebuilt document to the calls that are refused. A
// reference copies searchable values such as title and album into its own row, while its text
// stays with the target.
TEST_F(ObjectWrites, ReferencesAndTheirRefusals) {
    create_tree();
    ASSERT_TRUE(pcdsrdb_add_listener(db_, record, nullptr));
    heard.clear();
    pu_param attributes;
    pu_str_array_init(&attributes);
    ASSERT_TRUE(pu_param_set(&attributes, "dlna:dlnaManaged", "00000004"));
    ASSERT_TRUE(begin());
    ASSERT_TRUE(pcdsrdb_create_reference_with_attributes(db_, c_, "playlists", "track1", "r1", true,
                                                         &attributes));
    ASSERT_TRUE(commit());
    // The values restricted and dlna_managed come from the call, and title, album and track number
    // from track1. rid points at track1, where an ordinary item would point at itself.
    EXPECT_EQ(value("pid = (SELECT oid FROM object_cache WHERE object_id = 'playlists'), rid = "
                    "(SELECT oid FROM object_cache WHERE object_id = 'track1'), type, type2, "
                    "title, album, original_track_number, restricted, dlna_managed, uid, "
                    "child_count",
                    "r1"),
              "1|1|1|2|Blue Train|Blue Train|1|1|00000004|9|0");
    // Two counts of 0 written side by side give "00": the reference has a row neither in didl nor
    // in original_cache.
    EXPECT_EQ(sql("SELECT count(*) FROM didl JOIN object_cache USING(oid) WHERE object_id = 'r1'") +
                  sql("SELECT count(*) FROM original_cache JOIN object_cache USING(oid) WHERE "
                      "object_id = 'r1'"),
              "00");
    // The ancestors are those of the reference's own place, 0 and playlists. Music and album,
    // which lie above the target, must not appear, or destroying by subtree would treat the
    // reference as part of them.
    EXPECT_EQ(sql("SELECT p.object_id FROM child JOIN object_cache p ON p.oid = child.pid WHERE "
                  "child.oid = (SELECT oid FROM object_cache WHERE object_id = 'r1') ORDER BY 1"),
              "0\nplaylists");
    EXPECT_EQ(value("child_count, uid", "playlists"), "1|9");

    // With reuse, a second reference to the same target is not made and nothing is counted.
    ASSERT_TRUE(begin());
    ASSERT_TRUE(reference("playlists", "track1", "r2", true));
    ASSERT_TRUE(commit());
    // The call returned true, yet r2 does not exist. A caller that reuses references cannot assume
    // that the id it passed is now in the database.
    EXPECT_EQ(sql("SELECT count(*) FROM object_cache WHERE object_id = 'r2'"), "0");
    EXPECT_EQ(heard, std::vector<uint32_t>{9});

    // The document of a reference is its target's with its own id, parent and refID.
    ASSERT_TRUE(pcdsrdb_begin_with_flags(db_, c_, PCDSRDB_READ));
    const std::string doc = document("r1");
    EXPECT_NE(doc.find("<item id=\"r1\" parentID=\"playlists\" refID=\"track1\" restricted=\"1\" "
                       "dlna:dlnaManaged=\"00000004\" pemra:file=\"/share/music/01.mp3\">"),
              std::string::npos)
        << doc;
    ASSERT_TRUE(commit());

    const std::string before = snapshot();
    pu_param other;
    pu_str_array_init(&other);
    ASSERT_TRUE(pu_param_set(&other, "upnp:rating", "1"));
    const struct {
        const char *container;
        const char *target;
        const pu_param *attributes;
        uint32_t code;
    } cases[] = {
        {"nowhere", "track1", nullptr, PCDSRDB_ERROR_NO_SUCH_CONTAINER},
        {"track2", "track1", nullptr, PCDSRDB_ERROR_NO_SUCH_CONTAINER},
        {"playlists", "nothing", nullptr, PCDSRDB_ERROR_NO_SUCH_OBJECT},
        {"playlists", "album", nullptr, PCDSRDB_ERROR_NO_SUCH_OBJECT},
        {"playlists", "r1", nullptr, PCDSRDB_ERROR_NO_SUCH_OBJECT},
        {"playlists", "track2", &other, PCDSRDB_ERROR_NONE},
    };
    for (const auto &t : cases) {
        ASSERT_TRUE(begin());
        EXPECT_FALSE(pcdsrdb_create_reference2(db_, c_, t.container, t.target, "r3", false,
                                               t.attributes, false))
            << t.container << " " << t.target;
        EXPECT_EQ(error(), t.code) << t.container << " " << t.target;
        // Committed and not rolled back, so that the snapshot after the loop would show anything a
        // refused call had already written.
        ASSERT_TRUE(commit());
    }
    EXPECT_EQ(snapshot(), before);
    pu_str_array_free(&attributes);
    pu_str_array_free(&other);
    pcdsrdb_remove_listener(db_, record, nullptr);
}

// Sets or adds to one property without a full description from the caller. The stored text and the
// cached columns must both follow, so the checks read both.
TEST_F(ObjectWrites, SingleValueUpdates) {
    create_tree();
    pu_str_array ids;
    pu_str_array_init(&ids);
    ASSERT_TRUE(pu_str_array_cato(&ids, "track1"));
    ASSERT_TRUE(pu_str_array_cato(&ids, "rec1"));
    ASSERT_TRUE(begin());
    ASSERT_TRUE(pcdsrdb_set_property_number(db_, c_, "track1", "pemra:playCount", 7));
    ASSERT_TRUE(pcdsrdb_set_property_number(db_, c_, "track2", "upnp:playbackCount", 2));
    ASSERT_TRUE(pcdsrdb_add_to_property_number(db_, c_, "rec1", "pemra:playCount", 4));
    // The flags are bits joined to the present value: rec1 goes from 1 to 3, and track1, which had
    // no info, starts at 0 and becomes 2.
    ASSERT_TRUE(pcdsrdb_set_info_flags(db_, c_, &ids, 2, true));
    ASSERT_TRUE(commit());
    EXPECT_EQ(value("pemra_play_count, pemra_info", "track1"), "7|2");
    // The play count of rec1 was 3 and 4 is added, giving 7; track1 is set to 7 outright.
    EXPECT_EQ(value("pemra_play_count, pemra_info", "rec1"), "7|3");
    EXPECT_EQ(sql("SELECT orc.pemra_info FROM original_cache orc JOIN object_cache USING(oid) "
                  "WHERE object_id IN ('track1', 'rec1') ORDER BY object_id"),
              "3\n2");
    // track2 had no such property, so setting a number also creates the element.
    EXPECT_NE(stored_didl("track2").find("<upnp:playbackCount>2</upnp:playbackCount>"),
              std::string::npos);
    // The resources that results hide are still stored after the round trip.
    EXPECT_NE(stored_didl("track1").find("file:///share/music/01.mp3"), std::string::npos);
    EXPECT_NE(stored_didl("track1").find("<pemra:info>2</pemra:info>"), std::string::npos);

    ASSERT_TRUE(begin());
    ASSERT_TRUE(pcdsrdb_set_info_flags(db_, c_, &ids, 1, false));
    ASSERT_TRUE(pcdsrdb_set_property_number(db_, c_, "rec1", "pemra:playCount", 0));
    ASSERT_TRUE(pcdsrdb_add_to_property_number(db_, c_, "rec1", "pemra:lastPlayTime", 70));
    ASSERT_TRUE(commit());
    // Clearing bit 1 takes rec1 from 3 to 2 and leaves track1 at 2, where the bit was not set.
    EXPECT_EQ(value("pemra_info", "track1") + "|" + value("pemra_info", "rec1"), "2|2");
    EXPECT_EQ(value("pemra_play_count, pemra_last_play_time", "rec1"), "0|1709330070");
    // A last play time past 32 bits cannot be cached: the update fails as a whole.
    ASSERT_TRUE(begin());
    // The amount is chosen so that the sum is exactly UINT64_MAX: it does not wrap and is surely
    // too large for the column. The transaction is rolled back after this failure.
    EXPECT_FALSE(pcdsrdb_add_to_property_number(db_, c_, "rec1", "pemra:lastPlayTime",
                                                UINT64_MAX - 1709330070ull));
    EXPECT_EQ(error(), PCDSRDB_ERROR_FAILED);
    ASSERT_TRUE(pcdsrdb_rollback(db_, c_));

    // The sum wraps at 64 bits.
    ASSERT_TRUE(begin());
    ASSERT_TRUE(pcdsrdb_set_property_number(db_, c_, "track2", "upnp:playbackCount", 5));
    // 5 plus UINT64_MAX is 4 modulo 2 to the 64th, because adding UINT64_MAX has the effect of
    // subtracting 1. Adding that value is thus how a number can be counted down.
    ASSERT_TRUE(
        pcdsrdb_add_to_property_number(db_, c_, "track2", "upnp:playbackCount", UINT64_MAX));
    ASSERT_TRUE(commit());
    EXPECT_NE(stored_didl("track2").find("<upnp:playbackCount>4</upnp:playbackCount>"),
              std::string::npos);

    // set_info_flags on an object without pemra:info: bits when set, 0 when cleared.
    pu_str_array one;
    pu_str_array_init(&one);
    ASSERT_TRUE(pu_str_array_cato(&one, "photo1"));
    ASSERT_TRUE(begin());
    ASSERT_TRUE(pcdsrdb_set_info_flags(db_, c_, &one, 2, true));
    ASSERT_TRUE(commit());
    EXPECT_EQ(value("pemra_info", "photo1"), "2");
    ASSERT_TRUE(pu_str_array_cato(&one, "album"));
    ASSERT_TRUE(begin());
    ASSERT_TRUE(pcdsrdb_set_info_flags(db_, c_, &one, 2, false));
    ASSERT_TRUE(commit());
    // Clearing takes photo1 from 2 to 0. Album had no info at all and ends with a stored 0, not
    // with NULL.
    EXPECT_EQ(value("pemra_info", "photo1") + "|" + value("pemra_info", "album"), "0|0");

    const std::string before = snapshot();
    ASSERT_TRUE(begin());
    // Adding needs an existing number: track1 has no upnp:rating and its title is no number, so
    // both calls fail. The first check shows that no error code comes with it, in contrast to the
    // unknown object after them.
    EXPECT_FALSE(pcdsrdb_add_to_property_number(db_, c_, "track1", "upnp:rating", 1));
    EXPECT_EQ(error(), 0u);
    EXPECT_FALSE(pcdsrdb_add_to_property_number(db_, c_, "track1", "dc:title", 1));
    EXPECT_FALSE(pcdsrdb_set_property_number(db_, c_, "ghost", "pemra:playCount", 1));
    EXPECT_EQ(error(), PCDSRDB_ERROR_NO_SUCH_OBJECT);
    ASSERT_TRUE(commit());
    EXPECT_EQ(snapshot(), before);
    pu_str_array_free(&ids);
    pu_str_array_free(&one);
}

// A name occurs once for an object, so the second position replaces the first. The value with an
// apostrophe shows that text passes into the statement without breaking it, and a pair for an
// unknown object is refused without spoiling the transaction.
TEST_F(ObjectWrites, ObjectInformationPairs) {
    create_tree();
    ASSERT_TRUE(begin());
    ASSERT_TRUE(pcdsrdb_set_object_info(db_, c_, "track1", "position", "10"));
    ASSERT_TRUE(pcdsrdb_set_object_info(db_, c_, "track1", "position", "20"));
    ASSERT_TRUE(pcdsrdb_set_object_info(db_, c_, "track1", "mark", "a'b"));
    ASSERT_TRUE(pcdsrdb_delete_object_info(db_, c_, "track1", "mark"));
    EXPECT_FALSE(pcdsrdb_set_object_info(db_, c_, "ghost", "position", "1"));
    ASSERT_TRUE(commit());
    EXPECT_EQ(sql("SELECT object_id, name, value FROM object_info JOIN object_cache USING(oid)"),
              "track1|position|20");
}

// Object numbers are handed to a connection in blocks, and a reset starts the numbering again. The
// danger is a connection that still holds numbers from before the reset and hands out one that is
// in use again.
TEST_F(ObjectWrites, ResetThenCreatesDoNotCollide) {
    create_tree();
    // A second connection holds a block reserved before the reset.
    pcdsrdb_connection *other = pcdsrdb_create_connection(db_);
    ASSERT_NE(other, nullptr);
    // This create makes the second connection take its block. Its transaction is committed at
    // once, so that it does not stand in the way of the reset on the first connection.
    ASSERT_TRUE(pcdsrdb_begin(db_, other));
    const std::string one = simple_object("item", "early", "0", "Early", "object.item");
    ASSERT_TRUE(pcdsrdb_create_object(db_, other, one.data(), one.size()));
    ASSERT_TRUE(pcdsrdb_commit(db_, other));

    ASSERT_TRUE(begin());
    ASSERT_TRUE(pcdsrdb_reset(db_, c_));
    ASSERT_TRUE(commit());
    // After the reset just the root is left, with number 1, no parent (-1) and no children. It
    // keeps a text row, which is why didl has 1 row while child has none.
    EXPECT_EQ(sql("SELECT oid, object_id, pid, child_count, restricted FROM object_cache JOIN "
                  "object USING(oid)"),
              "1|0|-1|0|1");
    EXPECT_EQ(sql("SELECT value FROM oid_sequence"), "100");
    EXPECT_EQ(sql("SELECT count(*) FROM child") + "|" + sql("SELECT count(*) FROM didl"), "0|1");

    // The resetting connection creates more objects than a block holds, and the other
    // connection, whose block lies in the restarted range, creates as well.
    ASSERT_TRUE(begin());
    // 150 creates cannot be served from one block, so the resetting connection also has to fetch a
    // further one from the restarted sequence.
    for (int i = 0; i < 150; ++i) {
        const std::string id = "n" + std::to_string(i);
        ASSERT_TRUE(create(simple_object("item", id, "0", id, "object.item"))) << id;
    }
    ASSERT_TRUE(commit());
    ASSERT_TRUE(pcdsrdb_begin(db_, other));
    for (int i = 0; i < 5; ++i) {
        const std::string id = "o" + std::to_string(i);
        const std::string text = simple_object("item", id, "0", id, "object.item");
        ASSERT_TRUE(pcdsrdb_create_object(db_, other, text.data(), text.size())) << id;
    }
    ASSERT_TRUE(pcdsrdb_commit(db_, other));
    // The root, 150 and 5 objects make 156, and as many distinct numbers. The object "early" went
    // with the reset, so the root counts 155.
    EXPECT_EQ(sql("SELECT count(*), count(DISTINCT oid) FROM object_cache"), "156|156");
    EXPECT_EQ(value("child_count", "0"), "155");
    pcdsrdb_free_connection(db_, other);
}

// A listener gets one call for a transaction that changed something, with the last id it took. The
// numbers beside the commits give that id.
TEST_F(ObjectWrites, ListenersHearEveryWriteInOrder) {
    create_tree();
    ASSERT_TRUE(pcdsrdb_add_listener(db_, record, nullptr));
    heard.clear();
    ASSERT_TRUE(begin());
    ASSERT_TRUE(create(simple_object("item", "a", "video", "A", "object.item.videoItem")));
    ASSERT_TRUE(commit());  // 9
    ASSERT_TRUE(begin());
    ASSERT_TRUE(create(simple_object("item", "b", "video", "B", "object.item.videoItem")));
    ASSERT_TRUE(create(simple_object("item", "c", "video", "C", "object.item.videoItem")));
    ASSERT_TRUE(commit());  // 11
    EXPECT_EQ(value("uid", "video"), "11");
    ASSERT_TRUE(begin());
    ASSERT_TRUE(reference("playlists", "a", "ra"));
    ASSERT_TRUE(update(simple_object("item", "b", "video", "B2", "object.item.videoItem")));
    ASSERT_TRUE(commit());  // 13
    ASSERT_TRUE(begin());
    ASSERT_TRUE(disable("a"));
    ASSERT_TRUE(commit());  // 14
    ASSERT_TRUE(begin());
    ASSERT_TRUE(enable("a"));
    ASSERT_TRUE(commit());  // 15
    ASSERT_TRUE(begin());
    ASSERT_TRUE(destroy("c"));
    ASSERT_TRUE(commit());  // 16
    // Writes that change nothing are not heard: an unchanged update, a refused disable, a
    // reused reference, and a transaction rolled back.
    ASSERT_TRUE(begin());
    // The document comes from the library itself, so writing it back must count as unchanged. This
    // is the plain round trip of a client that reads an object and saves it again.
    ASSERT_TRUE(update(document("b")));
    EXPECT_FALSE(disable("playlists"));
    ASSERT_TRUE(reference("playlists", "a", "ra2", true));
    ASSERT_TRUE(commit());
    ASSERT_TRUE(begin());
    ASSERT_TRUE(create(simple_object("item", "d", "video", "D", "object.item")));
    ASSERT_TRUE(pcdsrdb_rollback(db_, c_));
    EXPECT_EQ(heard, (std::vector<uint32_t>{9, 11, 13, 14, 15, 16}));
    EXPECT_EQ(sql("SELECT value FROM system_update_id"), "16");
    // b has the id of its update, 13, and ra that of its creation, 12; being disabled and enabled
    // with its target did not change ra's own id. The containers follow their children: video has
    // 16 from the destroy, playlists 15 from the enable.
    EXPECT_EQ(value("uid", "b") + "|" + value("uid", "ra") + "|" + value("uid", "video") + "|" +
                  value("uid", "playlists"),
              "13|12|16|15");
    pcdsrdb_remove_listener(db_, record, nullptr);
}

// What is made in or for a disabled subtree stays hidden with it and is counted when the
// subtree is enabled again.
TEST_F(ObjectWrites, CreatedInOrForDisabledSubtreesShowWithThem) {
    create_tree();
    ASSERT_TRUE(begin());
    ASSERT_TRUE(disable("music"));
    // Album is itself not the root of the disabled group, music is. The new track must look at the
    // state of its parent and take over being disabled, without becoming a root of its own.
    ASSERT_TRUE(create(simple_object("item", "track3", "album", "Locomotion",
                                     "object.item.audioItem.musicTrack")));
    ASSERT_TRUE(reference("playlists", "track1", "ref-track1"));
    ASSERT_TRUE(commit());
    EXPECT_EQ(value("enable, is_disable_root", "track3") + "|" +
                  value("enable, is_disable_root", "ref-track1"),
              "0|0|0|0");
    // track3 counts in album at once, as 2 becomes 3 inside the hidden group. ref-track1 lies in
    // an enabled container but follows its disabled target, so playlists stays at 0.
    EXPECT_EQ(value("child_count", "album") + "|" + value("child_count", "playlists"), "3|0");

    ASSERT_TRUE(begin());
    ASSERT_TRUE(enable("music"));
    ASSERT_TRUE(commit());
    EXPECT_EQ(sql("SELECT count(*) FROM object_cache WHERE enable = 0"), "0");
    // Enabling music now finds the reference made in the meantime and raises playlists to 1, while
    // album stays at 3 because track3 was counted already.
    EXPECT_EQ(value("child_count", "album") + "|" + value("child_count", "playlists") + "|" +
                  value("child_count", "0"),
              "3|1|4");
}

// Creates below one container reuse what the first of them read about it; every other write
// in between may change the container, so the next create reads it again.
TEST_F(ObjectWrites, CreatesBelowOneContainerSeeEveryChangeOfItInTheTransaction) {
    create_tree();
    // All these objects are alike but for id and parent, so the results depend on the container
    // alone.
    const auto track = [](const std::string &id, const char *parent) {
        return simple_object("item", id, parent, id, "object.item.audioItem.musicTrack");
    };
    ASSERT_TRUE(begin());
    ASSERT_TRUE(create(track("a1", "album")));
    ASSERT_TRUE(create(track("a2", "album")));
    ASSERT_TRUE(disable("album"));
    // a1 and a2 were made while album was enabled. If what they had read of it were used again
    // here, a3 would come out visible below a hidden parent.
    ASSERT_TRUE(create(track("a3", "album")));  // hidden with its disabled parent
    // Switches to another container and back, so that a4 must read album again and must not take
    // over the enabled state of video.
    ASSERT_TRUE(create(track("v1", "video")));
    ASSERT_TRUE(create(track("a4", "album")));
    ASSERT_TRUE(commit());
    const std::string states =
        "SELECT group_concat(object_id || ':' || enable) FROM (SELECT object_id, enable FROM "
        "object_cache WHERE object_id GLOB '[av][0-9]' ORDER BY oid)";
    // The disable reaches a1 and a2, which were created earlier in the same transaction, and a3
    // and a4 start out disabled. v1 shows that video was not touched.
    EXPECT_EQ(sql(states), "a1:0,a2:0,a3:0,v1:1,a4:0");
    ASSERT_TRUE(begin());
    ASSERT_TRUE(create(track("a5", "album")));
    ASSERT_TRUE(enable("album"));
    ASSERT_TRUE(create(track("a6", "album")));
    ASSERT_TRUE(commit());
    EXPECT_EQ(sql(states), "a1:1,a2:1,a3:1,v1:1,a4:1,a5:1,a6:1");
    // a3 was made while album was disabled and a6 after it was enabled, yet both have the same
    // three ancestors; v1 has the two of its own branch.
    EXPECT_EQ(sql("SELECT group_concat(p.object_id, '>') FROM child JOIN object_cache p ON "
                  "p.oid = child.pid JOIN object_cache o ON o.oid = child.oid WHERE o.object_id "
                  "IN ('a3', 'a6', 'v1') GROUP BY o.oid ORDER BY o.oid"),
              "0>music>album\n0>video\n0>music>album");
    // Album had two tracks and gains a1 to a6, which makes 8; video had rec1 and gains v1.
    EXPECT_EQ(value("child_count", "album") + "|" + value("child_count", "video"), "8|2");

    // Destroyed or reset away, the container is no parent any more.
    ASSERT_TRUE(begin());
    ASSERT_TRUE(create(track("b1", "album")));
    // b1 has just made album the container read last. The destroy has to drop that knowledge, or
    // b2 would be attached to a row that is gone.
    ASSERT_TRUE(destroy("album"));
    EXPECT_FALSE(create(track("b2", "album")));
    EXPECT_EQ(error(), PCDSRDB_ERROR_BAD_METADATA);
    // Makes video the container read last, right before the reset, so that b4 meets the same trap
    // after a reset as b2 did after a destroy.
    ASSERT_TRUE(create(track("b3", "video")));
    ASSERT_TRUE(pcdsrdb_reset(db_, c_));
    EXPECT_FALSE(create(track("b4", "video")));
    ASSERT_TRUE(commit());
    EXPECT_EQ(sql("SELECT group_concat(object_id) FROM object_cache"), "0");

    // A container created and filled in the same transaction, then filled again in the next.
    ASSERT_TRUE(begin());
    ASSERT_TRUE(create(simple_object("container", "box", "0", "Box", "object.container")));
    ASSERT_TRUE(create(track("c1", "box")));
    ASSERT_TRUE(commit());
    ASSERT_TRUE(begin());
    ASSERT_TRUE(create(track("c2", "box")));
    ASSERT_TRUE(commit());
    EXPECT_EQ(sql("SELECT o.object_id || '<' || group_concat(p.object_id) FROM child JOIN "
                  "object_cache p ON p.oid = child.pid JOIN object_cache o ON o.oid = child.oid "
                  "GROUP BY o.oid ORDER BY o.oid"),
              "box<0\nc1<0,box\nc2<0,box");
    // The root counts 1, since the reset emptied it and box is its sole new child.
    EXPECT_EQ(value("child_count", "box") + "|" + value("child_count", "0"), "2|1");
}

// A create and a destroy under the same container in one transaction: the container ends with
// the update id of the later change.
TEST_F(ObjectWrites, ContainerUpdateIdNeverGoesBackInOneTransaction) {
    create_tree();
    ASSERT_TRUE(begin());
    ASSERT_TRUE(create(simple_object("item", "new", "album", "New", "object.item")));  // 9
    ASSERT_TRUE(destroy("track1"));                                                    // 10
    ASSERT_TRUE(commit());
    EXPECT_EQ(value("uid", "album"), "10");
    // Album had two tracks, gains one and loses track1, so it ends at 2 again; the update id is
    // what tells that something happened.
    EXPECT_EQ(value("child_count", "album"), "2");

    // The same for the container of a reference whose target goes away.
    ASSERT_TRUE(begin());
    ASSERT_TRUE(reference("playlists", "track2", "r"));  // 11
    ASSERT_TRUE(destroy("track2"));                      // 12
    ASSERT_TRUE(commit());
    EXPECT_EQ(value("uid", "playlists") + "|" + value("child_count", "playlists"), "12|0");
    ASSERT_TRUE(begin());
    ASSERT_TRUE(reference("playlists", "rec1", "r2"));  // 13
    ASSERT_TRUE(disable("rec1"));                       // 14
    ASSERT_TRUE(commit());
    EXPECT_EQ(value("uid", "playlists") + "|" + value("child_count", "playlists"), "14|0");
}

// The stored form of a description is the slice of the whole document's serialization between
// the root's tags, whether it is made from the object element alone or from the whole dump.
std::string whole_document_slice(xmlDoc *document) {
    pu_uchar_array dump;
    pu_uchar_array_init(&dump);
    std::string text;
    if (pu_xml_dom_doc_dump(document, &dump, true))
        text.assign(static_cast<const char *>(dump.data), dump.used);
    pu_array_free(&dump);
    const size_t first = text.find('>');
    const size_t last = text.rfind('<');
    // A dump with nothing between two tags, such as "<r/>", has its last '<' before its first '>'.
    // The length would then wrap to a huge value, so the case gets a text of its own.
    return first != std::string::npos && last != std::string::npos && last > first
               ? text.substr(first + 1, last - first - 1)
               : "(no slice)";
}

// A failure gives a marker different from "(no slice)", so that a failure on both sides does not
// pass for agreement.
std::string stored_form(xmlDoc *document) {
    pu_uchar_array out;
    pu_uchar_array_init(&out);
    std::string text = pcdsrdb_sqlite2_stored_description(document, &out)
                           ? std::string(pu_uchar_array_str(&out))
                           : "(failed)";
    pu_array_free(&out);
    return text;
}

// Holds the shorter way of making the stored text against the slower, obvious one. The cases are
// those where a serializer may differ by context: escapes, indentation, mixed content, namespaces
// declared outside the element, nodes around the object, and the encoding of the document.
TEST(StoredDescription, IsTheSliceOfTheWholeDocument) {
    // The namespaces are declared on the root. An object dumped alone must still write its
    // prefixes without repeating these declarations, because the slice does not have them inside
    // the object.
    const std::string root =
        "<DIDL-Lite xmlns=\"urn:schemas-upnp-org:metadata-1-0/DIDL-Lite/\" "
        "xmlns:dc=\"http://purl.org/dc/elements/1.1/\" "
        "xmlns:upnp=\"urn:schemas-upnp-org:metadata-1-0/upnp/\">";
    const std::string item =
        "<item id=\"1\" parentID=\"0\"><dc:title>T</dc:title>"
        "<upnp:class>object.item</upnp:class></item>";
    const struct {
        const char *what;
        std::string text;
    } cases[] = {
        {"plain item", root + item + "</DIDL-Lite>"},
        {"non-ASCII text and attributes",
         root + "<item id=\"\xc3\xa9\" a=\"\xe6\x97\xa5\xe6\x9c\xac\"><dc:title>\xc3\x9cn\xc3\xaf "
                "\xe2\x80\x94 \xf0\x9f\x8e\xb5</dc:title></item></DIDL-Lite>"},
        {"escapes", root + "<item a=\"&lt;&amp;&gt;&quot;'&#9;&#10;&#13;\"><dc:title>&lt;a&gt; "
                           "&amp; \"b\" 'c' &#13; x</dc:title><dc:x>&#9;</dc:x></item>"
                           "</DIDL-Lite>"},
        {"indented object", root + "<item id=\"1\">\n  <dc:title>T</dc:title>\n  <res a=\"1\">"
                                   "u</res>\n</item></DIDL-Lite>"},
        {"mixed content deeper",
         root + "<item><desc id=\"d\"><a>x<b>y</b>z</a><c><d/></c></desc><e/></item></DIDL-Lite>"},
        {"own namespaces", root + "<item xmlns:p=\"urn:p\" xmlns=\"urn:other\"><p:x p:y=\"1\">v"
                                  "</p:x><z/></item></DIDL-Lite>"},
        {"comment, CDATA and PI inside",
         root + "<item><!-- c --><dc:title><![CDATA[<raw>]]></dc:title><?pi x?></item>"
                "</DIDL-Lite>"},
        {"empty object", root + "<container/></DIDL-Lite>"},
        {"deep nesting", root + "<item>" + std::string(40, '\0') + "</item></DIDL-Lite>"},
        {"blank around the object", root + "\n  " + item + "\n</DIDL-Lite>"},
        {"two objects", root + item + item + "</DIDL-Lite>"},
        {"comment before the root", "<!-- x -->" + root + item + "</DIDL-Lite>"},
        {"declaration",
         "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n" + root + item + "</DIDL-Lite>"},
        {"Latin-1 declaration", "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>" + root +
                                    "<item><dc:title>caf\xe9</dc:title></item></DIDL-Lite>"},
    };
    // One parser serves all cases in turn, so anything an earlier document left behind in it would
    // show up in a later comparison.
    xmlParserCtxt *parser = nullptr;
    for (const auto &t : cases) {
        std::string text = t.text;
        if (std::string(t.what) == "deep nesting") {
            // Builds 40 elements inside one another, n0 outermost and n39 innermost, and closes
            // them in reverse order so that the text is well formed.
            std::string nested;
            for (int i = 0; i < 40; ++i) nested += "<n" + std::to_string(i) + " a=\"1\">";
            nested += "x";
            for (int i = 39; i >= 0; --i) nested += "</n" + std::to_string(i) + ">";
            text = root + "<item>" + nested + "</item></DIDL-Lite>";
        }
        // As created objects are read, and as other callers read documents.
        for (int reuse = 0; reuse < 2; ++reuse) {
            // The first way lets the document's declaration decide the encoding; the second fixes
            // UTF-8. For the Latin-1 case the single byte for the accented letter is valid in the
            // first way and malformed in the second.
            xmlDoc *document =
                reuse ? pu_xml_dom_doc_parse_reusing(&parser, text.data(), text.size(), "UTF-8")
                      : pu_xml_dom_doc_parse(text.data(), text.size(), nullptr);
            // Read as UTF-8 whatever it declares, the Latin-1 text is refused.
            if (!document && reuse && std::string(t.what) == "Latin-1 declaration") continue;
            ASSERT_NE(document, nullptr) << t.what;
            EXPECT_EQ(stored_form(document), whole_document_slice(document))
                << t.what << " (reused parser: " << reuse << ")";
            xmlFreeDoc(document);
        }
    }
    pu_xml_dom_parser_free(&parser);

    // A document made in memory has no encoding: non-ASCII text is written as references.
    xmlDoc *made = xmlNewDoc(reinterpret_cast<const xmlChar *>("1.0"));
    xmlNode *didl_root = xmlNewNode(nullptr, reinterpret_cast<const xmlChar *>("DIDL-Lite"));
    // From here on the document owns the root and the nodes added below it, so the single
    // xmlFreeDoc at the end releases them all.
    xmlDocSetRootElement(made, didl_root);
    xmlNode *object =
        xmlNewChild(didl_root, nullptr, reinterpret_cast<const xmlChar *>("item"), nullptr);
    xmlNewTextChild(object, nullptr, reinterpret_cast<const xmlChar *>("title"),
                    reinterpret_cast<const xmlChar *>("caf\xc3\xa9"));
    EXPECT_EQ(stored_form(made), whole_document_slice(made));
    // The comparison before it would also hold if both ways wrote the raw letter, so the expected
    // form is checked on its own.
    EXPECT_NE(stored_form(made).find("caf&#xE9;"), std::string::npos) << stored_form(made);
    xmlFreeDoc(made);
}

}  // namespace
