// The property, date, ranking and playlist categorizers on a real content database: value
// containers shared, "Unknown", copied and merged properties, nesting, moves on change and the
// removal of empty containers at a run end; the year/month/day hierarchy; the top entries of a
// ranking; playlist containers.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "server/category/pmsd_cds_date_categorizer.h"
#include "server/category/pmsd_cds_playlist_categorizer.h"
#include "server/category/pmsd_cds_property_categorizer.h"
#include "server/category/pmsd_cds_ranking_categorizer.h"
#include "server/tests/categorizer_db.h"

namespace {

using pu_categorizer_test::CategorizerDb;
using pu_categorizer_test::child;

// Adds a categorizer group and its listener to the database fixture. Each test adds the
// categorizers it needs, creates their nodes, sends events as a crawler run would, and then reads
// the resulting containers back from the database.
class Kinds : public CategorizerDb {
protected:
    void SetUp() override {
        CategorizerDb::SetUp();
        pmsd_cds_categorizer_group_init(&group);
        listen = pmsd_cds_categorizer_group_get_event_listener();
    }
    // The group is freed first, while the database and the connection still exist.
    void TearDown() override {
        pmsd_cds_categorizer_group_free(&group);
        CategorizerDb::TearDown();
    }
    // The object may be null, as it is for run events and for removals. The result is returned
    // rather than asserted, because some tests expect a failure.
    bool send(int type, pav_didl_object *object = nullptr) {
        auto e = event(type, object);
        return listen(&e, nullptr, &group);
    }
    // Sends a run without item events in between. A test that needs a removal inside the run sends
    // the three events itself. A failed ASSERT here leaves this helper and not the calling test.
    void run_ends(int type = PCRAWLER_FS_EVENT_END) {
        ASSERT_TRUE(send(PCRAWLER_FS_EVENT_BEGIN));
        ASSERT_TRUE(send(type));
    }
    // Adds a categorizer directly below the root container, with its id as the title as well. With
    // ref_items 1 the value containers receive references to the items; with 0 they hold just the
    // containers of nested categorizers.
    void *property(const char *id, const char *prefix, const char *prop, const char *cls,
                   uint8_t ref_items) {
        auto qif = pmsd_cds_property_categorizer_get_query_interface();
        void *p = pmsd_cds_categorizer_group_add_child(&group, qif, id, "0", id, prefix);
        EXPECT_NE(nullptr, p);
        configure_property(p, prop, cls);
        // The lookup returns a function, which is called at once with the value and, as the last
        // argument, the instance.
        EXPECT_TRUE(op<pmsd_cds_property_categorizer_set_byte_function>(
            qif, pmsd_cds_property_categorizer_interface_name_enable_ref_item_creation())(ref_items,
                                                                                          p));
        return p;
    }
    // Kept apart from property() because a nested categorizer is registered with its parent and
    // needs the same two settings.
    static void configure_property(void *p, const char *prop, const char *cls) {
        auto qif = pmsd_cds_property_categorizer_get_query_interface();
        EXPECT_TRUE(op<pmsd_cds_property_categorizer_set_text_function>(
            qif, pmsd_cds_property_categorizer_interface_name_set_target_property())(prop, p));
        EXPECT_TRUE(op<pmsd_cds_property_categorizer_set_text_function>(
            qif, pmsd_cds_property_categorizer_interface_name_set_target_class())(cls, p));
    }
    // Empty arguments leave their element out altogether, so an item can lack a property and not
    // merely have an empty one. Thus track("", "Z") gives a track with an artist and no album.
    static std::string track(const std::string &album, const std::string &artist,
                             const std::string &number = "", const std::string &genre = "") {
        std::string p;
        if (!album.empty()) p += "<upnp:album>" + album + "</upnp:album>";
        if (!artist.empty()) p += "<upnp:artist>" + artist + "</upnp:artist>";
        if (!genre.empty()) p += "<upnp:genre>" + genre + "</upnp:genre>";
        if (!number.empty()) {
            p += "<upnp:originalTrackNumber>" + number + "</upnp:originalTrackNumber>";
        }
        return p;
    }

    pmsd_cds_categorizer_group group;
    pmsd_cds_categorizer_group_event_listener listen = nullptr;
};

const char kTrack[] = "object.item.audioItem.musicTrack";

TEST_F(Kinds, PropertyContainersAreSharedMergedAndRemovedWhenEmpty) {
    property("CAT-AUDIO-ALBUM", "CAT-AALBUM-", "upnp:album", "object.container.album.musicAlbum",
             1);
    ASSERT_TRUE(pmsd_cds_categorizer_group_create_node(&group, db, c));
    ASSERT_TRUE(pmsd_cds_categorizer_group_create_node(&group, db, c));  // exists: no second

    // Creates the album container; t2 has the same album and must land in it instead of making a
    // second one.
    ASSERT_TRUE(send(PCRAWLER_FS_EVENT_ADDED, add("t1", kTrack, track("Blue", "X", "2"))));
    ASSERT_TRUE(send(PCRAWLER_FS_EVENT_ADDED, add("t2", kTrack, track("Blue", "Y", "3"))));
    // Without an album the track goes to the container of the default value, Unknown.
    ASSERT_TRUE(send(PCRAWLER_FS_EVENT_ADDED, add("t3", kTrack, track("", "Z"))));
    // A container event and a playlist entry leave the albums alone.
    ASSERT_TRUE(send(PCRAWLER_FS_EVENT_ADDED, add("f1", "object.container.storageFolder")));
    // The entry has the album Blue, so nothing but its playlist attribute keeps it out of that
    // container.
    ASSERT_TRUE(send(PCRAWLER_FS_EVENT_ADDED,
                     add("p1", kTrack, track("Blue", "X"), " pemra:playlist=\"Party\"")));

    auto albums = children("CAT-AUDIO-ALBUM");
    // Blue and Unknown. Neither the folder nor the playlist entry has added one.
    ASSERT_EQ(2u, albums.size());
    child blue = titled("CAT-AUDIO-ALBUM", "Blue");
    EXPECT_EQ("object.container.album.musicAlbum", blue.cls);
    EXPECT_EQ("Blue", blue.value("upnp:album"));
    EXPECT_EQ(0u, blue.id.rfind("CAT-AALBUM-", 0));
    EXPECT_EQ((std::vector<std::string>{"t1", "t2"}), refs(blue.id));
    // The first item's artist went with it; a later track (not track 1) left it.
    EXPECT_EQ("X", titled("CAT-AUDIO-ALBUM", "Blue").value("upnp:artist"));
    child unknown = titled("CAT-AUDIO-ALBUM", "Unknown");
    EXPECT_EQ((std::vector<std::string>{"t3"}), refs(unknown.id));

    // Track 1 replaces a differing artist.
    ASSERT_TRUE(send(PCRAWLER_FS_EVENT_ADDED, add("t4", kTrack, track("Blue", "W", "1"))));
    child after = titled("CAT-AUDIO-ALBUM", "Blue");
    EXPECT_EQ("W", after.value("upnp:artist"));
    // One artist element is left, so W took the place of X and was not put beside it.
    EXPECT_EQ(1u, after.count("upnp:artist"));

    // Removing every track of Blue and ending the run removes the album; Unknown stays.
    for (const char *id : {"t1", "t2", "t4"}) {
        // The test destroys the items and not their references, so it relies on the references
        // disappearing with them. Otherwise the album would not be empty.
        ASSERT_TRUE(pcdsrdb_destroy_object(db, c, id));
        // The event carries no object, so the categorizer cannot learn from it which item went;
        // what is empty has to be found in the database.
        ASSERT_TRUE(send(PCRAWLER_FS_EVENT_DESTROYED, nullptr));
    }
    run_ends();
    // Unknown still holds t3, so just the empty album may go.
    EXPECT_FALSE(exists(blue.id));
    EXPECT_TRUE(exists(unknown.id));
    // A later track of the removed album gets a new container, not the destroyed one.
    ASSERT_TRUE(send(PCRAWLER_FS_EVENT_ADDED, add("t5", kTrack, track("Blue", "X"))));
    child again = titled("CAT-AUDIO-ALBUM", "Blue");
    // A remembered id of the destroyed container would put the new reference under a parent that
    // no longer exists. The new id shows that it was forgotten.
    EXPECT_NE(blue.id, again.id);
    EXPECT_EQ((std::vector<std::string>{"t5"}), refs(again.id));
}

TEST_F(Kinds, HeavySynchronisationSkipsTheRunEndPass) {
    property("CAT-AUDIO-ALBUM", "CAT-AALBUM-", "upnp:album", "object.container.album.musicAlbum",
             1);
    ASSERT_TRUE(pmsd_cds_categorizer_group_create_node(&group, db, c));
    ASSERT_TRUE(send(PCRAWLER_FS_EVENT_ADDED, add("t1", kTrack, track("Blue", "X"))));
    const std::string blue = titled("CAT-AUDIO-ALBUM", "Blue").id;
    // Empties the album directly in the database and sends no event for it.
    ASSERT_TRUE(pcdsrdb_destroy_object(db, c, "t1"));
    ASSERT_TRUE(send(PCRAWLER_FS_EVENT_BEGIN));
    // Arrives inside the run, so it has to hold back the clean-up at the end of this run, and the
    // empty album survives.
    ASSERT_TRUE(send(PCRAWLER_FS_EVENT_HEAVY_SYNC));
    ASSERT_TRUE(send(PCRAWLER_FS_EVENT_END));
    EXPECT_TRUE(exists(blue));
    // A run that ends with errors still does its clean-up, and the heavy mark of the previous run
    // no longer counts.
    run_ends(PCRAWLER_FS_EVENT_END_WITH_ERRORS);  // the next ordinary run removes it
    EXPECT_FALSE(exists(blue));
}

// The album pass reads the albums' items again only after an item event: a run over unchanged
// files leaves an album as it is, even one that lacks a value of its items.
TEST_F(Kinds, TheAlbumPassFollowsItemEvents) {
    property("CAT-AUDIO-ALBUM", "CAT-AALBUM-", "upnp:album", "object.container.album.musicAlbum",
             1);
    ASSERT_TRUE(pmsd_cds_categorizer_group_create_node(&group, db, c));
    ASSERT_TRUE(send(PCRAWLER_FS_EVENT_ADDED, add("t1", kTrack, track("Blue", "X", "1"))));
    // Uses up the item event of t1, so that the runs in the loop below start with nothing pending.
    run_ends();  // the pass after the addition
    const std::string blue = titled("CAT-AUDIO-ALBUM", "Blue").id;
    ASSERT_EQ("X", titled("CAT-AUDIO-ALBUM", "Blue").value("upnp:artist"));
    pu_uchar_array didl;
    pu_uchar_array_init(&didl);
    ASSERT_TRUE(pmsd_cds_rdb_get_metadata(db, c, blue.c_str(), nullptr, nullptr, &didl));
    // Takes the artist out of the album behind the categorizer's back. If a later pass reads the
    // items again, the value returns and the test can see it.
    ASSERT_TRUE(pmsd_cds_rdb_remove_element(&didl, "upnp:artist"));
    ASSERT_TRUE(
        pcdsrdb_update_object(db, c, static_cast<const char *>(didl.data), pu_array_bytes(&didl)));
    pu_array_free(&didl);
    // Two runs show that the album is left alone each time, not just in the first run after the
    // change.
    for (int run = 0; run < 2; ++run) {
        run_ends();
        EXPECT_EQ("", titled("CAT-AUDIO-ALBUM", "Blue").value("upnp:artist")) << run;
    }
    ASSERT_TRUE(send(PCRAWLER_FS_EVENT_BEGIN));
    // A removal without an object is enough to count as an item event. The pass then reads t1
    // again and puts its artist X back into the album.
    ASSERT_TRUE(send(PCRAWLER_FS_EVENT_DESTROYED));
    ASSERT_TRUE(send(PCRAWLER_FS_EVENT_END));
    EXPECT_EQ("X", titled("CAT-AUDIO-ALBUM", "Blue").value("upnp:artist"));
}

TEST_F(Kinds, NestedPropertyCategorizersAndChangedItems) {
    // With references switched off, the genre containers hold the artist containers alone, and the
    // items go one level deeper.
    void *genre = property("CAT-AUDIO-GENRE", "CAT-AGENRE-", "upnp:genre",
                           "object.container.genre.musicGenre", 0);
    auto qif = pmsd_cds_property_categorizer_get_query_interface();
    auto reg = op<pmsd_cds_categorizer_register_child_categorizer_function>(
        qif, pmsd_cds_categorizer_interface_name_register_child_categorizer());
    // The nested categorizer gets a prefix but no id, parent or title, since it has no fixed node:
    // its containers are made below each genre container.
    void *artist = reg(qif, nullptr, nullptr, nullptr, "CAT-AGARTIST-", genre);
    ASSERT_NE(nullptr, artist);
    configure_property(artist, "upnp:artist", "object.container.person.musicArtist");
    ASSERT_TRUE(pmsd_cds_categorizer_group_create_node(&group, db, c));

    pav_didl_object *song = add("s1", kTrack, track("A", "Y", "", "Rock"));
    ASSERT_TRUE(send(PCRAWLER_FS_EVENT_ADDED, song));
    ASSERT_TRUE(send(PCRAWLER_FS_EVENT_ADDED, add("s2", kTrack, track("B", "Q", "", "Jazz"))));
    child rock = titled("CAT-AUDIO-GENRE", "Rock");
    // The list holds the refID of each child. One empty entry means a single child that is not a
    // reference, namely the container of artist Y.
    EXPECT_TRUE(refs(rock.id) == std::vector<std::string>{""});  // the artist container only
    child y = titled(rock.id, "Y");
    EXPECT_EQ("object.container.person.musicArtist", y.cls);
    EXPECT_EQ(0u, y.id.rfind("CAT-AGARTIST-", 0));
    EXPECT_EQ((std::vector<std::string>{"s1"}), refs(y.id));
    // Q plays Jazz, so it must not appear under Rock. When no title matches, titled() returns a
    // child with an empty id.
    EXPECT_TRUE(titled(rock.id, "Q").id.empty());

    // s1 becomes Jazz: its reference moves, and the run end removes Rock with Y.
    const std::string changed = std::string(pu_categorizer_test::didl_start()) +
                                "<item id=\"s1\" parentID=\"FS-Folder\" restricted=\"1\">"
                                "<dc:title>s1</dc:title><upnp:class>" +
                                kTrack + "</upnp:class>" + track("A", "Y", "", "Jazz") +
                                "</item></DIDL-Lite>";
    // The database is changed first and the event follows with the new version of the object, so
    // both agree when the categorizer runs.
    ASSERT_TRUE(pcdsrdb_update_object(db, c, changed.data(), changed.size()));
    ASSERT_TRUE(send(PCRAWLER_FS_EVENT_UPDATED, parsed(changed)));
    // The old reference goes with the event itself; the empty container stays until the run ends.
    EXPECT_TRUE(refs(y.id).empty());
    child jazz = titled("CAT-AUDIO-GENRE", "Jazz");
    EXPECT_EQ((std::vector<std::string>{"s1"}), refs(titled(jazz.id, "Y").id));
    EXPECT_EQ((std::vector<std::string>{"s2"}), refs(titled(jazz.id, "Q").id));
    // Y is empty and goes first, which leaves Rock without children, so it goes too. Jazz keeps
    // its two artists.
    run_ends();
    EXPECT_FALSE(exists(y.id));
    EXPECT_FALSE(exists(rock.id));
    EXPECT_TRUE(exists(jazz.id));
}

TEST_F(Kinds, PropertyWithoutDefaultValueFailsItemsWithoutTheProperty) {
    void *p = property("CAT-VIDEO-GENRE", "CAT-VGENRE-", "upnp:genre",
                       "object.container.genre.movieGenre", 1);
    auto qif = pmsd_cds_property_categorizer_get_query_interface();
    // A null default takes away the Unknown container, so there is no place for an item without a
    // genre.
    ASSERT_TRUE(op<pmsd_cds_property_categorizer_set_text_function>(
        qif, pmsd_cds_property_categorizer_interface_name_set_default_property_value())(nullptr,
                                                                                        p));
    ASSERT_TRUE(pmsd_cds_categorizer_group_create_node(&group, db, c));
    // The listener reports a failure here and does not pass over the item in silence.
    EXPECT_FALSE(send(PCRAWLER_FS_EVENT_ADDED, add("v1", "object.item.videoItem")));
    EXPECT_TRUE(children("CAT-VIDEO-GENRE").empty());
}

// Returns the flag behind the user pointer: true lets the container be made, false refuses it. The
// flag is read on each call, so a test can change its mind after registering the handler.
pu_bool refuse_containers(pcrawler_fs_cds_context *, pu_uchar_array *, void *user) {
    return *static_cast<bool *>(user);
}

TEST_F(Kinds, IntermediateContainersAndPreCreateHandler) {
    void *p = property("CAT-VIDEO-ALBUM", "CAT-VALBUM-", "upnp:album",
                       "object.container.album.videoAlbum", 1);
    auto qif = pmsd_cds_property_categorizer_get_query_interface();
    // The placeholder is replaced by the title of the value container, so the album Trip gets an
    // outer container named "Trip (all)" with the container Trip inside.
    ASSERT_TRUE(op<pmsd_cds_property_categorizer_set_text_function>(
        qif, pmsd_cds_property_categorizer_interface_name_enable_intermediate_container_creation())(
        "[[PARENT_CONTAINER_TITLE]] (all)", p));
    bool allow = true;
    ASSERT_TRUE(op<pmsd_cds_categorizer_set_pre_create_container_handler_function>(
        qif, pmsd_cds_categorizer_interface_name_set_pre_create_container_handler())(
        refuse_containers, &allow, p));
    ASSERT_TRUE(pmsd_cds_categorizer_group_create_node(&group, db, c));
    const std::string tags = "<pemra:upperTransferableTag>t1</pemra:upperTransferableTag>";
    ASSERT_TRUE(send(PCRAWLER_FS_EVENT_ADDED,
                     add("v1", "object.item.videoItem", "<upnp:album>Trip</upnp:album>" + tags)));
    ASSERT_TRUE(send(PCRAWLER_FS_EVENT_ADDED,
                     add("v2", "object.item.videoItem", "<upnp:album>Trip</upnp:album>")));
    auto top = children("CAT-VIDEO-ALBUM");
    ASSERT_EQ(1u, top.size());
    EXPECT_EQ("Trip (all)", top[0].title);
    // Marks the outer container; it holds the inner container and no references of its own.
    EXPECT_EQ("1", top[0].value("pemra:info"));
    auto inside = children(top[0].id);
    ASSERT_EQ(1u, inside.size());
    EXPECT_EQ("Trip", inside[0].title);
    // The second video reuses both levels.
    EXPECT_EQ((std::vector<std::string>{"v1", "v2"}), refs(inside[0].id));
    // The second item had no tags, so the container's tags are gone.
    EXPECT_EQ(0u, titled(top[0].id, "Trip").count("pemra:upperTransferableTag"));
    // A refused container fails the event and creates nothing.
    allow = false;
    // The handler now says no, so the listener must pass the failure on. The count below shows
    // that no outer container was left behind either.
    EXPECT_FALSE(send(PCRAWLER_FS_EVENT_ADDED,
                      add("v3", "object.item.videoItem", "<upnp:album>Other</upnp:album>")));
    EXPECT_EQ(1u, children("CAT-VIDEO-ALBUM").size());
}

// ---- date

class Dates : public Kinds {
protected:
    // Both the node id and the prefix are ID, so the period containers get ids such as ID2024,
    // ID202405 and ID20240507, which the tests can name directly. A non-zero day adds the third
    // level.
    void *date(uint8_t day) {
        auto qif = pmsd_cds_date_categorizer_get_query_interface();
        void *d = pmsd_cds_categorizer_group_add_child(&group, qif, "ID", "0", "Date", "ID");
        EXPECT_NE(nullptr, d);
        EXPECT_TRUE(op<pmsd_cds_date_categorizer_set_text_function>(
            qif, pmsd_cds_date_categorizer_interface_name_set_target_class())(
            "object.container.album.photoAlbum", d));
        EXPECT_TRUE(op<pmsd_cds_date_categorizer_enable_day_category_function>(
            qif, pmsd_cds_date_categorizer_interface_name_enable_day_category())(day, d));
        EXPECT_TRUE(pmsd_cds_categorizer_group_create_node(&group, db, c));
        return d;
    }
    // An empty date leaves the element out, which is a different case from a text that is not a
    // date.
    pav_didl_object *photo(const std::string &id, const std::string &when) {
        return add(id, "object.item.imageItem.photo",
                   when.empty() ? "" : "<dc:date>" + when + "</dc:date>");
    }
};

TEST_F(Dates, YearMonthAndDayContainers) {
    date(1);
    ASSERT_TRUE(send(PCRAWLER_FS_EVENT_ADDED, photo("p1", "2024-05-07")));
    // The time of day is ignored, so this photo shares the day container with p1.
    ASSERT_TRUE(send(PCRAWLER_FS_EVENT_ADDED, photo("p2", "2024-05-07T10:00:00")));
    ASSERT_TRUE(send(PCRAWLER_FS_EVENT_ADDED, photo("p3", "")));  // not categorised
    // A date that cannot be read is treated like a missing one: the event succeeds and no
    // container is made.
    ASSERT_TRUE(send(PCRAWLER_FS_EVENT_ADDED, photo("p4", "not a date")));

    auto years = children("ID");
    ASSERT_EQ(1u, years.size());
    EXPECT_EQ("ID2024", years[0].id);
    EXPECT_EQ("2024", years[0].title);
    EXPECT_EQ("object.container.album.photoAlbum", years[0].cls);
    // Compares the start of the text, so a time after the date is allowed. A year is dated to its
    // first day and a month to the first of that month.
    EXPECT_EQ(0u, years[0].value("dc:date").rfind("2024-01-01", 0));
    auto months = children("ID2024");
    ASSERT_EQ(1u, months.size());
    // The id appends the month with two digits to the year, and the title shows the same numbers
    // with a slash.
    EXPECT_EQ("ID202405", months[0].id);
    EXPECT_EQ("2024/05", months[0].title);
    EXPECT_EQ(0u, months[0].value("dc:date").rfind("2024-05-01", 0));
    auto days = children("ID202405");
    ASSERT_EQ(1u, days.size());
    EXPECT_EQ("ID20240507", days[0].id);
    EXPECT_EQ("2024/05/07", days[0].title);
    // Both photos are referenced from the deepest level.
    EXPECT_EQ((std::vector<std::string>{"p1", "p2"}), refs("ID20240507"));
}

TEST_F(Dates, RunEndRemovesEmptyPeriodsAndForgetsThem) {
    date(1);
    ASSERT_TRUE(send(PCRAWLER_FS_EVENT_ADDED, photo("p1", "2024-05-07")));
    ASSERT_TRUE(send(PCRAWLER_FS_EVENT_ADDED, photo("p2", "2024-06-01")));
    // May loses its sole photo while June keeps one, so the day and the month go but the year has
    // to stay.
    ASSERT_TRUE(pcdsrdb_destroy_object(db, c, "p1"));
    ASSERT_TRUE(send(PCRAWLER_FS_EVENT_BEGIN));
    ASSERT_TRUE(send(PCRAWLER_FS_EVENT_DESTROYED));
    ASSERT_TRUE(send(PCRAWLER_FS_EVENT_END));
    EXPECT_FALSE(exists("ID20240507"));
    EXPECT_FALSE(exists("ID202405"));
    EXPECT_TRUE(exists("ID2024"));
    EXPECT_TRUE(exists("ID20240601"));
    // An event after the run end, before the next run begins, makes the containers again.
    ASSERT_TRUE(send(PCRAWLER_FS_EVENT_ADDED, photo("p3", "2024-05-07")));
    // The ids follow from the date, so the new containers have the same ids as the removed ones.
    // Had the categorizer still believed they existed, it would not have made them again.
    EXPECT_EQ((std::vector<std::string>{"p3"}), refs("ID20240507"));
    ASSERT_TRUE(pcdsrdb_destroy_object(db, c, "p2"));
    ASSERT_TRUE(pcdsrdb_destroy_object(db, c, "p3"));
    // A cancelled run cleans up as well, and no removal event was sent within it.
    run_ends(PCRAWLER_FS_EVENT_CANCELED);
    EXPECT_TRUE(children("ID").empty());  // the year goes too once empty
}

TEST_F(Dates, WithoutDaysReferencesGoIntoMonths) {
    // With days switched off, the month is the deepest level and takes the references.
    date(0);
    ASSERT_TRUE(send(PCRAWLER_FS_EVENT_ADDED, photo("p1", "2024-05-07")));
    EXPECT_EQ((std::vector<std::string>{"p1"}), refs("ID202405"));
    EXPECT_FALSE(exists("ID20240507"));
}

// ---- ranking

TEST_F(Kinds, RankingKeepsTheTopTenAtEachRunEnd) {
    auto qif = pmsd_cds_ranking_categorizer_get_query_interface();
    void *r = pmsd_cds_categorizer_group_add_child(&group, qif, "CAT-VIDEO-RPLAYC", "0",
                                                   "Most Played", "CAT-IRPLAYC-");
    ASSERT_NE(nullptr, r);
    // The ranking searches the database for items of this class and orders them by the property
    // set below, so it needs both settings before a run ends.
    ASSERT_TRUE(op<pmsd_cds_ranking_categorizer_set_text_function>(
        qif, pmsd_cds_ranking_categorizer_interface_name_set_target_class())(
        "object.item.videoItem", r));
    ASSERT_TRUE(op<pmsd_cds_ranking_categorizer_set_text_function>(
        qif, pmsd_cds_ranking_categorizer_interface_name_set_target_property())("pemra:playCount",
                                                                                r));
    ASSERT_TRUE(pmsd_cds_categorizer_group_create_node(&group, db, c));
    // Adds the item to the database and sends no event, since the ranking reads the play counts
    // when a run ends.
    auto played = [&](const std::string &id, int count) {
        add(id, "object.item.videoItem",
            "<pemra:playCount>" + std::to_string(count) + "</pemra:playCount>");
    };
    // The counts are 3, 6 and so on up to 36. The ten highest belong to v3 with 9 up to v12 with
    // 36; v1 and v2 fall short.
    for (int i = 1; i <= 12; ++i) played("v" + std::to_string(i), i * 3);
    // A count of 0 means not played and must not enter the ranking.
    played("never", 0);
    // Has the highest count of all, but is no video, so its class has to keep it out.
    add("song", kTrack, "<pemra:playCount>100</pemra:playCount>");
    // Item events do not touch the ranking.
    ASSERT_TRUE(send(PCRAWLER_FS_EVENT_ADDED, nullptr));
    EXPECT_TRUE(children("CAT-VIDEO-RPLAYC").empty());
    run_ends();
    auto top = refs("CAT-VIDEO-RPLAYC");
    // Sorting is by text, which puts v10 before v3. Both lists are sorted the same way, so the
    // order of the ranking itself is not checked here.
    std::sort(top.begin(), top.end());
    std::vector<std::string> expected;
    for (int i = 3; i <= 12; ++i) expected.push_back("v" + std::to_string(i));
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(expected, top);

    // v1 climbs to the top; a cancelled run refreshes too. v3 drops out, the rest stay.
    const std::string v1 = std::string(pu_categorizer_test::didl_start()) +
                           "<item id=\"v1\" parentID=\"FS-Folder\" restricted=\"1\"><dc:title>v1"
                           "</dc:title><upnp:class>object.item.videoItem</upnp:class>"
                           "<pemra:playCount>99</pemra:playCount></item></DIDL-Lite>";
    // Changes the stored count to 99 without an event; the next run end has to find it in the
    // database.
    ASSERT_TRUE(pcdsrdb_update_object(db, c, v1.data(), v1.size()));
    auto before = children("CAT-VIDEO-RPLAYC");
    run_ends(PCRAWLER_FS_EVENT_CANCELED);
    auto after = children("CAT-VIDEO-RPLAYC");
    // Still ten: v1 comes in with 99, and v3, the lowest with 9, makes room. The next one, v4, has
    // 12 and stays.
    ASSERT_EQ(10u, after.size());
    std::set<std::string> kept;
    for (const auto &ch : after) kept.insert(ch.ref);
    EXPECT_TRUE(kept.count("v1"));
    EXPECT_FALSE(kept.count("v3"));
    // Existing references keep their ids; the new one comes last.
    EXPECT_EQ("v1", after.back().ref);
    // An equal id means that the reference was kept and not destroyed and made anew. The one for
    // v3 is skipped, as it has left the ranking.
    for (const auto &b : before) {
        if (b.ref == "v3") continue;
        EXPECT_TRUE(
            std::any_of(after.begin(), after.end(), [&](const child &a) { return a.id == b.id; }));
    }
}

// The refID condition keeps references out, so an item is not found a second time through the
// containers that refer to it. The last condition drops items whose value is 0.
TEST(RankingCategorizer, DefaultSearchCriteria) {
    pu_uchar_array out;
    pu_uchar_array_init(&out);
    ASSERT_TRUE(pmsd_cds_ranking_categorizer_default_search_criteria(
        "object.item.videoItem", "pemra:objectCreateTime", &out));
    EXPECT_STREQ(
        "upnp:class derivedfrom \"object.item.videoItem\" and @refID exists false and "
        "pemra:objectCreateTime != \"0\"",
        pu_uchar_array_str(&out));
    pu_array_free(&out);
}

// ---- playlist

TEST_F(Kinds, PlaylistItemsGatherInTheirPlaylistContainer) {
    auto qif = pmsd_cds_playlist_categorizer_get_query_interface();
    ASSERT_NE(nullptr, pmsd_cds_categorizer_group_add_child(&group, qif, "CAT-AUDIO-PLAYLIST", "0",
                                                            "Playlists", "CAT-APLAYLIST-"));
    ASSERT_TRUE(pmsd_cds_categorizer_group_create_node(&group, db, c));
    // A leftover empty playlist container from before goes at the end of the first run.
    ASSERT_TRUE(pmsd_cds_rdb_make_category_didl(
        &buf, "CAT-APLAYLIST-old", "CAT-AUDIO-PLAYLIST", true, "Old", nullptr, nullptr,
        "object.container.playlistContainer", nullptr, nullptr, 0, 0));
    // Put directly into the database, so the categorizer has not made this container itself and
    // has to find it there.
    ASSERT_TRUE(
        pcdsrdb_create_object(db, c, static_cast<const char *>(buf.data), pu_array_bytes(&buf)));
    ASSERT_TRUE(send(PCRAWLER_FS_EVENT_BEGIN));
    // An attribute for the start tag of the element, hence the leading space.
    const std::string party = " pemra:playlist=\"Party\"";
    ASSERT_TRUE(send(PCRAWLER_FS_EVENT_ADDED, add("a", kTrack, "", party)));
    ASSERT_TRUE(send(PCRAWLER_FS_EVENT_ADDED, add("b", kTrack, "", party)));
    // Has no playlist attribute, so it makes no container and appears in none.
    ASSERT_TRUE(send(PCRAWLER_FS_EVENT_ADDED, add("plain", kTrack)));
    // The playlist object itself names the same playlist. It is not added as a reference, but its
    // album art is passed on to the Party container.
    ASSERT_TRUE(send(PCRAWLER_FS_EVENT_ADDED,
                     add("list", "object.container.playlistContainer",
                         "<upnp:albumArtURI>http://x/art.jpg</upnp:albumArtURI>", party)));
    // No removal was sent in this run, yet the old container has to go, because the first run
    // checks in any case.
    ASSERT_TRUE(send(PCRAWLER_FS_EVENT_END));
    EXPECT_FALSE(exists("CAT-APLAYLIST-old"));
    auto lists = children("CAT-AUDIO-PLAYLIST");
    ASSERT_EQ(1u, lists.size());
    EXPECT_EQ("Party", lists[0].title);
    EXPECT_EQ("object.container.playlistContainer", lists[0].cls);
    EXPECT_EQ("http://x/art.jpg", lists[0].value("upnp:albumArtURI"));
    EXPECT_EQ((std::vector<std::string>{"a", "b"}), refs(lists[0].id));

    // A run with nothing removed keeps an empty container; one with a removal does not.
    for (const char *id : {"a", "b"}) ASSERT_TRUE(pcdsrdb_destroy_object(db, c, id));
    // The container is empty by now, but no event has said so, and the first run is over.
    run_ends();
    EXPECT_TRUE(exists(lists[0].id));
    ASSERT_TRUE(send(PCRAWLER_FS_EVENT_BEGIN));
    // The same empty container goes now, because a removal came in during the run; the event needs
    // no object for that.
    ASSERT_TRUE(send(PCRAWLER_FS_EVENT_DESTROYED));
    ASSERT_TRUE(send(PCRAWLER_FS_EVENT_END));
    EXPECT_FALSE(exists(lists[0].id));
}

}  // namespace
