// Objects that a client or a media parser may hand the database with odd values: one bad
// optional property is dropped or clamped and the object is stored, a refID on create is
// dropped, a client's pemra:noNeedToEscape never reaches what is stored; afterwards Browse of
// their parent and Search over them still answer.
#include <gtest/gtest.h>

#include <string>

#include "cdsrdb/tests/pcdsrdb_sqlite2_object_test_support.h"
#include "cdsrdb/tests/pcdsrdb_sqlite2_query_test_support.h"

namespace {

using pcdsrdb_object_testing::didl;
using pcdsrdb_query_testing::query_database;
using pcdsrdb_testing::log_capture;

// Stores objects with odd property values below one folder, then checks them from two sides: the
// columns and the stored description read straight with SQL, and the answers of browse and search.
// Each test opens a write transaction, calls make_folder, creates its items and commits before it
// checks anything; requests then run between read() and commit().
class OddObjects : public query_database {
protected:
    // An item below "odd" with the given properties after its title and class.
    std::string item(const std::string &id, const std::string &properties,
                     const std::string &attributes = "") {
        // The id doubles as the title. Both other arguments are pasted in as raw XML, so
        // properties must already be escaped and attributes must start with a space, as in the
        // refID test.
        return didl("<item id=\"" + id + "\" parentID=\"odd\" restricted=\"1\"" + attributes +
                    "><dc:title>" + id +
                    "</dc:title><upnp:class>object.item.audioItem.musicTrack</upnp:class>" +
                    properties + "</item>");
    }
    // The expression may be any SQL over the row, not just a column name: "rid = oid" yields "1"
    // when true. The id goes between single quotes unescaped, so it must not hold one.
    std::string column(const std::string &expression, const std::string &id) {
        return sql("SELECT " + expression + " FROM object_cache WHERE object_id = '" + id + "'");
    }
    std::string stored(const std::string &id) {
        return sql("SELECT didl FROM didl JOIN object_cache USING(oid) WHERE object_id = '" + id +
                   "'");
    }
    // Must run after write() and before the first item, since item() names this folder as the
    // parent.
    void make_folder() {
        ASSERT_TRUE(
            create(didl("<container id=\"odd\" parentID=\"0\" restricted=\"1\">"
                        "<dc:title>odd</dc:title>"
                        "<upnp:class>object.container.storageFolder</upnp:class>"
                        "</container>")));
    }
};

TEST_F(OddObjects, BadOptionalPropertiesAreDroppedOrClampedAndTheObjectStored) {
    // The zone is UTC (see the fixture), so local dates are UTC seconds.
    const struct {
        // Also the title of the item, so it must not contain the text that the row expects to be
        // gone.
        const char *id;
        const char *properties;
        const char *expression;  // on the object_cache row
        const char *value;
        const char *kept;  // in the stored description, or NULL
        const char *gone;  // not in it, or NULL
    } cases[] = {
        {"before1901", "<dc:date>1850-06-01</dc:date>", "date", "-3773779200",
         "<dc:date>1850-06-01</dc:date>", nullptr},
        {"after2038", "<dc:date>2100-01-01T00:00:00</dc:date>", "date", "4102444800",
         "<dc:date>2100-01-01T00:00:00</dc:date>", nullptr},
        {"year", "<dc:date>1999</dc:date>", "date", "915148800", "<dc:date>1999</dc:date>",
         nullptr},
        {"month", "<dc:date>1999-05</dc:date>", "date", "925516800", "<dc:date>1999-05</dc:date>",
         nullptr},
        {"nodate", "<dc:date>yesterday</dc:date>", "ifnull(date, 'none')", "none", nullptr,
         "dc:date"},
        {"count", "<pemra:playCount>4294967296</pemra:playCount>", "pemra_play_count", "4294967295",
         "<pemra:playCount>4294967295</pemra:playCount>", nullptr},
        {"negative", "<upnp:originalTrackNumber>-1</upnp:originalTrackNumber>",
         "original_track_number", "0", nullptr, "originalTrackNumber"},
        {"letters", "<upnp:originalTrackNumber>1a</upnp:originalTrackNumber>",
         "original_track_number", "0", nullptr, "originalTrackNumber"},
        {"second",
         "<upnp:originalTrackNumber>x</upnp:originalTrackNumber>"
         "<upnp:originalTrackNumber>7</upnp:originalTrackNumber>",
         "original_track_number", "7", "<upnp:originalTrackNumber>7</upnp:originalTrackNumber>",
         ">x<"},
    };
    log_capture log;
    ASSERT_TRUE(write());
    make_folder();
    // The bad value must not fail the create: the object is stored without it or with the clamped
    // one. For playCount, 4294967296 is one above the unsigned 32-bit maximum, so 4294967295 is
    // kept.
    for (const auto &c : cases) ASSERT_TRUE(create(item(c.id, c.properties))) << c.id;
    ASSERT_TRUE(commit());
    for (const auto &c : cases) {
        SCOPED_TRACE(c.id);
        EXPECT_EQ(column(c.expression, c.id), c.value);
        std::string text = stored(c.id);
        if (c.kept) {
            EXPECT_NE(text.find(c.kept), std::string::npos) << text;
        }
        if (c.gone) {
            EXPECT_EQ(text.find(c.gone), std::string::npos) << text;
        }
    }
    EXPECT_TRUE(log.contains("W: pcdsrdb_sqlite2: dc:date dropped: yesterday")) << log.all();
    EXPECT_TRUE(log.contains("W: pcdsrdb_sqlite2: pemra:playCount clamped: 4294967296"));

    std::string listing;
    uint32_t total = 0;
    ASSERT_TRUE(read());
    EXPECT_EQ(browse("odd", "*", &listing, "+dc:date", 0, 0, &total), 0u);
    // Every case is a direct child of the folder and nothing else is, so the total is 9.
    EXPECT_EQ(total, sizeof cases / sizeof cases[0]);
    // Sorted by the 64-bit dates: the objects without a date first, 1850 before 1999 before 2100.
    EXPECT_LT(listing.find("before1901"), listing.find("year"));
    // Cut to 32 signed bits, 4102444800 would turn into -192522496 and sort before the 925516800
    // of "month".
    EXPECT_LT(listing.find("month"), listing.find("after2038"));
    ASSERT_TRUE(commit());
}

TEST_F(OddObjects, RefIdOnCreateIsDroppedAndTheParentStaysBrowsable) {
    ASSERT_TRUE(write());
    make_folder();
    ASSERT_TRUE(create(item("target", "")));
    // The target already exists, so the refID is dropped even though it names a real object.
    ASSERT_TRUE(create(item("claims", "", " refID=\"target\"")));
    ASSERT_TRUE(commit());
    EXPECT_NE(stored("claims").find("<dc:title>claims</dc:title>"), std::string::npos);
    // The row refers to itself, not to the row of the target.
    EXPECT_EQ(column("rid = oid", "claims"), "1");

    std::string listing;
    ASSERT_TRUE(read());
    EXPECT_EQ(browse("odd", "*", &listing), 0u);
    EXPECT_EQ(listing.find("refID"), std::string::npos) << listing;
    EXPECT_NE(listing.find("<dc:title>claims</dc:title>"), std::string::npos) << listing;
    EXPECT_EQ(search("0", "dc:title = \"claims\"", &listing), 0u);
    EXPECT_NE(listing.find("id=\"claims\""), std::string::npos) << listing;
    ASSERT_TRUE(commit());
}

// The mark is set in three places, on the item, its title and its desc, and must vanish from each.
TEST_F(OddObjects, ClientsNoNeedToEscapeMarkIsNeverStoredNorEchoed) {
    ASSERT_TRUE(write());
    make_folder();
    ASSERT_TRUE(create(
        didl("<item id=\"raw\" parentID=\"odd\" restricted=\"1\" pemra:noNeedToEscape=\"1\">"
             "<dc:title pemra:noNeedToEscape=\"1\">&lt;b&gt;</dc:title>"
             "<upnp:class>object.item</upnp:class>"
             "<desc id=\"d\" nameSpace=\"urn:x\" pemra:noNeedToEscape=\"1\">&lt;y/&gt;</desc>"
             "</item>")));
    ASSERT_TRUE(commit());
    EXPECT_EQ(stored("raw").find("noNeedToEscape"), std::string::npos) << stored("raw");
    std::string listing;
    ASSERT_TRUE(read());
    EXPECT_EQ(browse("odd", "*", &listing), 0u);
    ASSERT_TRUE(commit());
    EXPECT_EQ(listing.find("noNeedToEscape"), std::string::npos) << listing;
    // Once parsed, the title holds real angle brackets. They must be escaped again on output, or
    // the listing would carry an element in place of the text.
    EXPECT_NE(listing.find("&lt;b&gt;"), std::string::npos) << listing;
}

}  // namespace
