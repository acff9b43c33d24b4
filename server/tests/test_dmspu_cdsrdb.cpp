// Content-database reads of the recorder-facing modules on both back ends: children, one
// object's metadata and a search, each on a connection of its own that sees what was
// committed; a missing container is an empty search on either back end.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <functional>
#include <string>

#include "av/pav_didl_name.h"
#include "av/pav_didl_object.h"
#include "cdsrdb/pcdsrdb_sqlite.h"
#include "cdsrdb/pcdsrdb_sqlite2.h"
#include "server/recorder/dmspu_cdsrdb.h"
#include "testing/pu_test_support.h"

namespace {

// Ends in a slash because file names are appended to it directly.
const std::string kSchema = PU_TEST_SOURCE_DIR "/../../cdsrdb/schema/";

// One row for each back end. The factories differ in their arguments, so each is wrapped in a
// function that takes only the database path, and the fixture needs no case for either.
struct back_end {
    const char *name;
    const char *template_script;
    std::function<pcdsrdb *(const std::string &path)> create;
};

const back_end kBackEnds[] = {
    {"older", "cdsrdb_4_0.sql",
     [](const std::string &path) {
         // This back end also takes a metadata description, which has to match the schema version
         // of its script.
         return pcdsrdb_sqlite_create_lmt(path.c_str(),
                                          (kSchema + "cdsrdb_metadata_4_0.xml").c_str());
     }},
    {"newer", "cdsrdb_4_2.sql",
     [](const std::string &path) { return pcdsrdb_sqlite2_create(path.c_str()); }},
};

// Builds a document with a single object. The arguments go in unescaped, so they must already be
// valid XML; more is raw markup placed after upnp:class, which is how a res element gets in.
std::string didl(const std::string &element, const std::string &id, const std::string &parent,
                 const std::string &title, const std::string &upnp_class,
                 const std::string &more = "") {
    return "<DIDL-Lite xmlns=\"urn:schemas-upnp-org:metadata-1-0/DIDL-Lite/\" "
           "xmlns:dc=\"http://purl.org/dc/elements/1.1/\" "
           "xmlns:upnp=\"urn:schemas-upnp-org:metadata-1-0/upnp/\" "
           "xmlns:pemra=\"urn:schemas-harlok-com:metadata-1-0/pemra/DIDL-Lite/\"><" +
           element + " id=\"" + id + "\" parentID=\"" + parent + "\" restricted=\"1\"><dc:title>" +
           title + "</dc:title><upnp:class>" + upnp_class + "</upnp:class>" + more + "</" +
           element + "></DIDL-Lite>";
}

// Joins the ids in array order, so comparing the string checks order as well as content. An empty
// array gives "", and an object without an id shows as "?" instead of being dropped.
std::string ids(const pu_array &objects) {
    std::string out;
    for (uint32_t i = 0; i < pu_array_count(&objects); ++i) {
        const auto *o = static_cast<const pav_didl_object *>(pu_array_get_pos(&objects, i));
        const char *id = pav_didl_object_attribute_array_get_value(
            o->attributes, pav_didl_get_attribute_name("id"));
        out += std::string(out.empty() ? "" : ",") + (id != nullptr ? id : "?");
    }
    return out;
}

class DmspuCdsrdb : public ::testing::TestWithParam<back_end> {
protected:
    void SetUp() override {
        // Comes before the first assertion: GoogleTest runs TearDown even when SetUp stops early,
        // and TearDown frees this array.
        pu_array_init(&objects, sizeof(pav_didl_object));
        const std::string path = dir.file("cds.db");
        const std::string script = pu_testing::read_file(kSchema + GetParam().template_script);
        ASSERT_FALSE(script.empty());
        sqlite3 *h = nullptr;
        // The schema script is run into cds.db.bak, while the back end below is given the path of
        // cds.db, which this test does not create itself.
        ASSERT_EQ(sqlite3_open((path + ".bak").c_str(), &h), SQLITE_OK);
        ASSERT_EQ(sqlite3_exec(h, script.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
        sqlite3_close(h);
        db = GetParam().create(path);
        ASSERT_NE(db, nullptr);
        ASSERT_TRUE(pcdsrdb_start(db));
        pcdsrdb_connection *c = pcdsrdb_create_connection(db);
        ASSERT_NE(c, nullptr);
        // From the root container alone.
        ASSERT_TRUE(pcdsrdb_begin_with_flags(db, c, PCDSRDB_WRITE));
        // The reset is committed in a transaction of its own before the objects are added in a
        // second one.
        ASSERT_TRUE(pcdsrdb_reset(db, c));
        ASSERT_TRUE(pcdsrdb_commit(db, c));
        ASSERT_TRUE(pcdsrdb_begin_with_flags(db, c, PCDSRDB_WRITE));
        // C1 comes before I1 and I2, which name it as their parent. C2 stays without children for
        // the empty browse.
        for (const std::string &object :
             {didl("container", "C1", "0", "Recordings", "object.container.storageFolder"),
              didl("container", "C2", "0", "Empty", "object.container.storageFolder"),
              didl("item", "I1", "C1", "News", "object.item.videoItem",
                   "<res protocolInfo=\"http-get:*:video/mpeg:*\">http://[[IP]]:[[PORT]]/i1</res>"),
              didl("item", "I2", "C1", "Drama", "object.item.videoItem")}) {
            ASSERT_TRUE(pcdsrdb_create_object(db, c, object.data(), object.size()))
                << object << " error " << pcdsrdb_get_error(db, c);
        }
        ASSERT_TRUE(pcdsrdb_commit(db, c));
        pcdsrdb_free_connection(db, c);
    }
    void TearDown() override {
        pav_didl_object_array_free_object(&objects);
        pcdsrdb_free(db);
    }

    // Destroyed with the fixture, after TearDown has released the database whose files lie in it.
    pu_testing::scratch_dir dir;
    pcdsrdb *db = nullptr;
    // Passed to every read in the test, so each read must replace what the previous one left.
    pu_array objects;
};

TEST_P(DmspuCdsrdb, Reads) {
    ASSERT_TRUE(dmspu_cdsrdb_browse_children(db, "C1", nullptr, &objects));
    EXPECT_EQ(ids(objects), "I1,I2");
    // The server address fills the placeholders of resource URLs.
    pu_ip address;
    pu_ip_init(&address);
    ASSERT_TRUE(pu_ip_set(&address, "10.0.0.5", 8200));
    ASSERT_TRUE(dmspu_cdsrdb_browse_children(db, "C1", &address, &objects));
    // first and res point into objects, so they may be used only until the next read refills the
    // array.
    const auto *first = static_cast<const pav_didl_object *>(pu_array_get_pos(&objects, 0));
    const pav_didl_object_property *res =
        pav_didl_object_property_array_find(first->properties, pav_didl_get_element_name("res"), 0);
    ASSERT_NE(res, nullptr);
    EXPECT_STREQ(res->value, "http://10.0.0.5:8200/i1");
    ASSERT_TRUE(dmspu_cdsrdb_browse_children(db, "C2", nullptr, &objects));
    // The array held two items before this call, so an empty string also shows that old results
    // are not kept.
    EXPECT_EQ(ids(objects), "");

    pav_didl_object *object = nullptr;
    ASSERT_TRUE(dmspu_cdsrdb_browse_metadata(db, "I2", nullptr, &object, &objects));
    EXPECT_EQ(ids(objects), "I2");
    // The returned object is the array's own element, not a copy. It is freed with the array and
    // must not be freed separately.
    EXPECT_EQ(object, pu_array_get_pos(&objects, 0));
    // An unknown id is a failure here, whereas the search in an unknown container below succeeds
    // with no objects.
    EXPECT_FALSE(dmspu_cdsrdb_browse_metadata(db, "missing", nullptr, &object, &objects));

    ASSERT_TRUE(dmspu_cdsrdb_search(db, "C1", "dc:title = \"Drama\"", &objects));
    EXPECT_EQ(ids(objects), "I2");
    ASSERT_TRUE(dmspu_cdsrdb_search(db, "0", "upnp:class derivedfrom \"object.item\"", &objects));
    // The length of "I1,I2" in either order: 2 + 1 + 2. Both items lie in C1, not directly in the
    // root, so the search must descend below the container it is given.
    EXPECT_EQ(ids(objects).size(), 5u);
    ASSERT_TRUE(dmspu_cdsrdb_search(db, "C1", "dc:title = \"None\"", &objects));
    EXPECT_EQ(ids(objects), "");
    // A container that does not exist is an empty result on both back ends.
    ASSERT_TRUE(dmspu_cdsrdb_search(db, "missing", "dc:title = \"Drama\"", &objects));
    EXPECT_EQ(ids(objects), "");
}

// The row name becomes the suffix of the test name, so it must be unique and may hold only
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(BothBackEnds, DmspuCdsrdb, ::testing::ValuesIn(kBackEnds),
                         [](const auto &info) { return std::string(info.param.name); });

}  // namespace
