// Content-database operations and DIDL-Lite builders on a real database of the current back
// end: builders' output checked by xmllint and re-parsed, titles and ids with quotes and
// backslashes that must reach the search as text, lookups with their not-found rules,
// reference removal, text edits and the res tests.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <string>

#include "av/pav_didl_name.h"
#include "av/pav_didl_parser.h"
#include "av/pav_xml.h"
#include "cdsrdb/pcdsrdb_sqlite2.h"
#include "server/category/pmsd_cds_rdb.h"
#include "testing/pu_test_log.h"
#include "testing/pu_test_support.h"

namespace {

// A null data pointer gives an empty string, because std::string must not be built from null. The
// length comes from pu_array_bytes, so the copy does not depend on a terminating zero.
std::string text(const pu_uchar_array &b) {
    return b.data ? std::string(static_cast<const char *>(b.data), pu_array_bytes(&b)) : "";
}

// Puts the text into check.xml in the caller's scratch directory and lets xmllint judge it by its
// exit code. No schema is named, so only well-formedness is tested. The status starts at -1, so a
// run that never sets it counts as a failure.
bool xmllint_ok(const pu_testing::scratch_dir &dir, const std::string &doc) {
    std::string path = dir.file("check.xml");
    pu_testing::write_file(path, doc);
    int status = -1;
    pu_testing::run_command("xmllint --noout " + pu_testing::shell_quote(path) + " 2>&1", &status);
    return status == 0;
}

// The pointer leads into the array's own storage. Tests that parse into the same array again must
// fetch the object again too, since the old one is replaced.
const pav_didl_object *object_at(const pu_array &objects, uint32_t i) {
    return static_cast<const pav_didl_object *>(pu_array_get_pos(&objects, i));
}

// The name is first turned into the form that pav_didl_get_attribute_name returns, as the
// attribute arrays built further down do. A missing attribute reads as "(none)", which lets a test
// expect absence and keeps it apart from an empty value.
std::string attr(const pav_didl_object *o, const char *name) {
    const char *v =
        pav_didl_object_attribute_array_get_value(o->attributes, pav_didl_get_attribute_name(name));
    return v ? v : "(none)";
}

// The index n starts at zero and counts only properties with this name: for two upnp:createClass
// elements, n = 1 gives the second one. Too few matches read as "(none)".
std::string prop(const pav_didl_object *o, const char *name, uint32_t n = 0) {
    const pav_didl_object_property *p =
        pav_didl_object_property_array_find(o->properties, pav_didl_get_element_name(name), n);
    return p ? p->value : "(none)";
}

// Every test starts inside an open write transaction on a database in its own scratch directory,
// and TearDown rolls it back. The helpers share the fixture's buffers, so create_container
// overwrites whatever a test had left in buf.
class CdsRdb : public ::testing::Test {
protected:
    // The arrays are set up before the first assertion, because gtest runs TearDown even when
    // SetUp fails and TearDown frees them.
    void SetUp() override {
        pu_uchar_array_init(&buf);
        pu_uchar_array_init(&result);
        pu_uchar_array_init(&criteria);
        pu_array_init(&objects, sizeof(pav_didl_object));
        // The schema is loaded into cds.db.bak, while the database object below is created for
        // cds.db. Both names come from this one path and must stay in step.
        std::string path = dir.file("cds.db");
        std::string script = pu_testing::read_file(std::string(PU_TEST_SOURCE_DIR) +
                                                   "/../../cdsrdb/schema/cdsrdb_4_2.sql");
        // sqlite3_exec accepts an empty script without an error, so a schema file that was not
        // found has to be caught here.
        ASSERT_FALSE(script.empty());
        sqlite3 *h = nullptr;
        ASSERT_EQ(sqlite3_open((path + ".bak").c_str(), &h), SQLITE_OK);
        ASSERT_EQ(sqlite3_exec(h, script.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
        // This handle is closed before the database object is created, so it cannot hold the file
        // open or locked.
        sqlite3_close(h);
        db = pcdsrdb_sqlite2_create(path.c_str());
        ASSERT_NE(db, nullptr);
        ASSERT_TRUE(pcdsrdb_start(db));
        c = pcdsrdb_create_connection(db);
        ASSERT_NE(c, nullptr);
        // The transaction has to be open before any test body runs: creating objects needs a
        // write, and even a browse fails outside a transaction, as
        // ObjectExistsIsFalseWhenTheDatabaseFails shows.
        ASSERT_TRUE(pcdsrdb_begin_with_flags(db, c, PCDSRDB_WRITE));
    }
    void TearDown() override {
        // The order runs from the inside out: the transaction, then its connection, then the
        // database that the connection belongs to.
        pcdsrdb_rollback(db, c);
        pcdsrdb_free_connection(db, c);
        pcdsrdb_free(db);
        // The parsed objects have a free function of their own; the plain byte buffers below need
        // only pu_array_free.
        pav_didl_object_array_free_object(&objects);
        pu_array_free(&buf);
        pu_array_free(&result);
        pu_array_free(&criteria);
    }
    // The title and ids are passed as plain text, because the builder does the XML escaping. A
    // failed assertion here leaves only this helper; the test goes on with the failure recorded.
    void create_container(const char *id, const char *parent, const char *title) {
        ASSERT_TRUE(pmsd_cds_rdb_make_container_didl(&buf, id, parent, true, title,
                                                     "object.container", nullptr));
        ASSERT_TRUE(
            pcdsrdb_create_object(db, c, static_cast<const char *>(buf.data), pu_array_bytes(&buf)))
            << id << " error " << pcdsrdb_get_error(db, c);
    }
    void create_item(const char *id, const char *parent, const char *title) {
        // The id, parent and title are pasted in without escaping, so callers must pass text that
        // is already valid inside XML, such as the plain words used below.
        std::string didl =
            "<DIDL-Lite xmlns=\"urn:schemas-upnp-org:metadata-1-0/DIDL-Lite/\" "
            "xmlns:dc=\"http://purl.org/dc/elements/1.1/\" "
            "xmlns:upnp=\"urn:schemas-upnp-org:metadata-1-0/upnp/\"><item id=\"" +
            std::string(id) + "\" parentID=\"" + parent + "\" restricted=\"1\"><dc:title>" + title +
            "</dc:title><upnp:class>object.item.audioItem.musicTrack</upnp:class></item></"
            "DIDL-Lite>";
        ASSERT_TRUE(pcdsrdb_create_object(db, c, didl.data(), didl.size()));
    }

    pu_testing::scratch_dir dir;
    pcdsrdb *db = nullptr;
    pcdsrdb_connection *c = nullptr;
    // buf takes DIDL that is being built, result the DIDL that a lookup returns, and criteria the
    // search expression a function composed, which tests compare literally.
    pu_uchar_array buf, result, criteria;
    pu_array objects;
};

TEST_F(CdsRdb, ContainerAndCategoryBuildersAreWellFormedAndEscaped) {
    // The title holds all five characters that XML reserves, so a missed escape shows up either in
    // xmllint or in the comparison after parsing.
    const char *title = "Tom & \"Jerry\" <live> 'best'";
    // The false becomes restricted="0", and the last argument becomes the pemra:file attribute,
    // whose ampersand needs escaping as well.
    ASSERT_TRUE(pmsd_cds_rdb_make_container_didl(&buf, "FS-1", "0", false, title,
                                                 "object.container.storageFolder", "/data/a&b"));
    ASSERT_TRUE(xmllint_ok(dir, text(buf))) << text(buf);
    ASSERT_TRUE(pav_didl_parser_packed_parse2(static_cast<const char *>(buf.data),
                                              pu_array_bytes(&buf), true, &objects));
    ASSERT_EQ(pu_array_count(&objects), 1u);
    const pav_didl_object *o = object_at(objects, 0);
    EXPECT_EQ(attr(o, "id"), "FS-1");
    EXPECT_EQ(attr(o, "parentID"), "0");
    EXPECT_EQ(attr(o, "restricted"), "0");
    // No argument of the call asks for this attribute; the builder writes it by itself.
    EXPECT_EQ(attr(o, "searchable"), "1");
    EXPECT_EQ(attr(o, "pemra:file"), "/data/a&b");
    EXPECT_EQ(prop(o, "dc:title"), title);
    EXPECT_EQ(prop(o, "upnp:class"), "object.container.storageFolder");

    pu_str_array classes, fragments;
    pu_str_array_init(&classes);
    pu_str_array_init(&fragments);
    pu_str_array_cato(&classes, "object.item.audioItem");
    pu_str_array_cato(&classes, "object.item.videoItem");
    pu_str_array_cato(&fragments, "<upnp:genre>Jazz</upnp:genre>");
    struct {
        const char *property;
        int32_t sort_order;
    } cases[] = {{"upnp:artist", 0}, {"dc:date", 3}, {nullptr, -2}};
    // The first case writes upnp:artist and no sort order. The second drops its dc:date property
    // but still writes sort order 3. The third has no property at all and a negative sort order,
    // -2. The parts common to all cases must come out the same each time.
    for (const auto &k : cases) {
        ASSERT_TRUE(pmsd_cds_rdb_make_category_didl(&buf, "CAT-7", "CAT-1", true, title, k.property,
                                                    "A \"b\"", "object.container.album", &classes,
                                                    &fragments, k.sort_order, -5));
        ASSERT_TRUE(xmllint_ok(dir, text(buf))) << text(buf);
        ASSERT_TRUE(pav_didl_parser_packed_parse2(static_cast<const char *>(buf.data),
                                                  pu_array_bytes(&buf), true, &objects));
        // The parse has just replaced the contents of objects, so the pointer from the previous
        // round must not be used.
        o = object_at(objects, 0);
        EXPECT_EQ(attr(o, "restricted"), "1");
        // Zero means that no order was given and leaves the attribute out; -2 is written as it is.
        EXPECT_EQ(attr(o, "pemra:sortOrder"),
                  k.sort_order ? std::to_string(k.sort_order) : std::string("(none)"));
        EXPECT_EQ(prop(o, "dc:title"), title);
        // The null check comes first because the third case has no property name, and a
        // std::string must not be built from null.
        EXPECT_EQ(prop(o, "upnp:artist"),
                  k.property && std::string(k.property) == "upnp:artist" ? "A \"b\"" : "(none)");
        EXPECT_EQ(prop(o, "dc:date"), "(none)") << "dc:date is never written as a property";
        // Index 1 is the second entry of classes, so this proves that the builder writes one
        // element for each entry and keeps their order.
        EXPECT_EQ(prop(o, "upnp:createClass", 1), "object.item.videoItem");
        // Fragments go into the document as markup, not as text: the parser finds a real genre
        // element. Whoever fills the list must therefore escape the content.
        EXPECT_EQ(prop(o, "upnp:genre"), "Jazz");
        EXPECT_EQ(prop(o, "pemra:info"), "-5");
    }
    pu_str_array_free(&classes);
    pu_str_array_free(&fragments);

    // The same buffer is used again without being cleared; the builder replaces the old document.
    ASSERT_TRUE(pmsd_cds_rdb_make_item_didl(&buf, "audio/mpeg"));
    ASSERT_TRUE(xmllint_ok(dir, text(buf)));
    // The new item carries no id and no parentID. The MIME type lands in the third field of
    // protocolInfo, the other three fields are wildcards, and the res element is present but
    // empty.
    EXPECT_NE(
        text(buf).find("<item restricted=\"1\"><res protocolInfo=\"*:*:audio/mpeg:*\"></res>"),
        std::string::npos)
        << text(buf);
}

TEST_F(CdsRdb, TitlesAndIdsReachTheSearchAsText) {
    // The id contains a quote and an operator. Pasted unescaped into a criterion it would read
    // @parentID = "odd" or @id = "0", which is a different condition that matches the root.
    const char *odd_id = "odd\" or @id = \"0";
    create_container("CAT-1", "0", "Categories");
    create_container(odd_id, "0", "Odd");
    create_container("CAT-2", "CAT-1", "He said \"hi\" \\ back");
    create_container("CAT-3", odd_id, "inside");

    ASSERT_TRUE(pmsd_cds_rdb_find_child_by_title(db, c, "CAT-1", "He said \"hi\" \\ back", &result,
                                                 &criteria));
    // Quotes and backslashes each get a backslash in front, by the rules of the search language
    // and not those of XML: the single backslash in the title becomes two.
    EXPECT_STREQ(pu_uchar_array_str(&criteria),
                 "@parentID = \"CAT-1\" and dc:title = \"He said \\\"hi\\\" \\\\ back\"");
    EXPECT_NE(text(result).find("id=\"CAT-2\""), std::string::npos);
    ASSERT_TRUE(xmllint_ok(dir, text(result)));

    // No such child: false and an empty result.
    EXPECT_FALSE(pmsd_cds_rdb_find_child_by_title(db, c, "CAT-1", "He said", &result, &criteria));
    // The previous call had left CAT-2 in result; a miss must clear it, so that a caller cannot
    // take the old answer for a new one.
    EXPECT_EQ(pu_array_bytes(&result), 0u);

    // An id with a quote stays one id: only the container named by it is searched.
    ASSERT_TRUE(pmsd_cds_rdb_find_child_by_title(db, c, odd_id, "inside", &result, &criteria));
    // This title exists, but under CAT-1. Finding it here would mean that the search had left the
    // container with the odd id.
    EXPECT_FALSE(pmsd_cds_rdb_find_child_by_title(db, c, odd_id, "He said \"hi\" \\ back", &result,
                                                  &criteria));

    // The search covers everything below the given container and not just its children: CAT-3 lies
    // two levels under "0". That is why the criterion has no parent term.
    ASSERT_TRUE(pmsd_cds_rdb_find_by_title(db, c, "0", "inside", &result, &objects, &criteria));
    EXPECT_STREQ(pu_uchar_array_str(&criteria), "dc:title = \"inside\"");
    ASSERT_EQ(pu_array_count(&objects), 1u);
    EXPECT_EQ(attr(object_at(objects, 0), "id"), "CAT-3");
    EXPECT_FALSE(pmsd_cds_rdb_find_by_title(db, c, "0", "nothing", &result, &objects, &criteria));
}

TEST_F(CdsRdb, LookupsAndTheirNotFoundRules) {
    create_container("C", "0", "C");
    create_item("i1", "C", "one");
    create_item("i2", "C", "two");

    EXPECT_TRUE(pmsd_cds_rdb_object_exists(db, c, "i1", &result));
    EXPECT_FALSE(pmsd_cds_rdb_object_exists(db, c, "nope", &result));
    // The false result alone does not tell a missing object from a failed browse; the connection's
    // error does.
    EXPECT_EQ(pcdsrdb_get_error(db, c), uint32_t{PCDSRDB_ERROR_NO_SUCH_OBJECT});

    ASSERT_TRUE(pmsd_cds_rdb_make_object_id(db, c, "FS-", &buf));
    // The first id is copied because the second call writes into the same buffer.
    std::string first = pu_uchar_array_str(&buf);
    ASSERT_TRUE(pmsd_cds_rdb_make_object_id(db, c, "FS-", &buf));
    // With position 0, rfind can match only at the very start, so this is a prefix test.
    EXPECT_EQ(first.rfind("FS-", 0), 0u);
    EXPECT_NE(first, pu_uchar_array_str(&buf));

    // The count starts at 9, which is not an expected answer, so a call that returned true without
    // writing it would be noticed.
    uint32_t count = 9;
    ASSERT_TRUE(pmsd_cds_rdb_get_child_count(db, c, "C", &count));
    EXPECT_EQ(count, 2u);
    // A missing container is no error here: the call succeeds and must overwrite the earlier 2
    // with 0. Callers that need to know whether the container exists have to ask separately.
    ASSERT_TRUE(pmsd_cds_rdb_get_child_count(db, c, "missing", &count));
    EXPECT_EQ(count, 0u);

    // The two zeros do not limit the answer to nothing: both children come back. The plus sign
    // asks for ascending titles, which puts "one" before "two".
    ASSERT_TRUE(pmsd_cds_rdb_browse_children(db, c, "C", 0, 0, "*", nullptr, "+dc:title", &objects,
                                             &result));
    ASSERT_EQ(pu_array_count(&objects), 2u);
    EXPECT_EQ(prop(object_at(objects, 0), "dc:title"), "one");
    // As with the child count, an unknown container gives success and an empty list, and the two
    // objects of the last call are gone.
    ASSERT_TRUE(pmsd_cds_rdb_browse_children(db, c, "missing", 0, 0, "*", nullptr, nullptr,
                                             &objects, &result));
    EXPECT_EQ(pu_array_count(&objects), 0u);

    ASSERT_TRUE(pmsd_cds_rdb_search_objects(db, c, "0", "dc:title = \"two\"", "*", nullptr, 0, 0,
                                            nullptr, &objects, &result));
    ASSERT_EQ(pu_array_count(&objects), 1u);
    // The doubled equals sign is not an operator of the search language, so the search itself
    // fails and the result is false.
    EXPECT_FALSE(pmsd_cds_rdb_search_objects(db, c, "0", "dc:title ==", "*", nullptr, 0, 0, nullptr,
                                             &objects, &result));

    ASSERT_TRUE(pmsd_cds_rdb_get_metadata(db, c, "i2", nullptr, &objects, &result));
    ASSERT_EQ(pu_array_count(&objects), 1u);
    // A missing object means true with no objects here, while pmsd_cds_rdb_get_object below
    // reports it as false with an error code.
    ASSERT_TRUE(pmsd_cds_rdb_get_metadata(db, c, "missing", nullptr, &objects, &result));
    EXPECT_EQ(pu_array_count(&objects), 0u);

    const char *code = nullptr;
    ASSERT_TRUE(pmsd_cds_rdb_get_object(db, c, "i1", &result, &objects, &code));
    // On failure the code receives the UPnP error to send: 701 for a missing object. The container
    // variant answers 710 instead.
    EXPECT_FALSE(pmsd_cds_rdb_get_object(db, c, "missing", &result, &objects, &code));
    EXPECT_STREQ(code, "701");
    // This derives the code from the connection's current error, so it has to be asked before
    // another call on the connection can change it.
    EXPECT_STREQ(pmsd_cds_rdb_connection_error_to_upnp(db, c), "701");
    EXPECT_FALSE(pmsd_cds_rdb_get_container(db, c, "missing", &result, &objects, &code));
    EXPECT_STREQ(code, "710");
    // The object exists but is an item, and that is treated just like a container that is missing.
    EXPECT_FALSE(pmsd_cds_rdb_get_container(db, c, "i1", &result, &objects, &code));
    EXPECT_STREQ(code, "710");
    ASSERT_TRUE(pmsd_cds_rdb_get_container(db, c, "C", &result, &objects, &code));
}

TEST_F(CdsRdb, ObjectExistsIsFalseWhenTheDatabaseFails) {
    create_item("i1", "0", "one");
    // The commit ends the transaction from SetUp and keeps i1 stored, so a false result below
    // cannot mean that the object is absent.
    ASSERT_TRUE(pcdsrdb_commit(db, c));
    // Outside a transaction the browse fails for another reason than "not found".
    pu_testing::log_capture log;
    EXPECT_FALSE(pmsd_cds_rdb_object_exists(db, c, "i1", &result));
    EXPECT_NE(pcdsrdb_get_error(db, c), uint32_t{PCDSRDB_ERROR_NO_SUCH_OBJECT});
    // The return value is the same false as for a missing object, so the log line is what shows
    // the difference to a reader.
    EXPECT_TRUE(log.contains("cannot tell whether i1 exists"));
    // A transaction is opened again so that the rollback in TearDown has one to end.
    ASSERT_TRUE(pcdsrdb_begin_with_flags(db, c, PCDSRDB_WRITE));
}

TEST_F(CdsRdb, ReferencesAreDestroyed) {
    create_container("M", "0", "Music");
    create_item("t1", "M", "track");
    create_container("CAT-A", "0", "Albums");
    create_container("CAT-B", "CAT-A", "Album");
    // The arguments are the new parent, the referenced object and the id of the reference. Both
    // references point at t1, and r2 sits one level deeper, inside a child of CAT-A.
    ASSERT_TRUE(pcdsrdb_create_reference(db, c, "CAT-A", "t1", "r1", true));
    ASSERT_TRUE(pcdsrdb_create_reference(db, c, "CAT-B", "t1", "r2", true));

    pu_testing::log_capture log;
    ASSERT_TRUE(
        pmsd_cds_rdb_destroy_references_in(db, c, "t1", "CAT-A", &criteria, &result, &objects));
    // The parent term limits the removal to direct children of CAT-A, which is why r1 goes and r2
    // stays.
    EXPECT_STREQ(pu_uchar_array_str(&criteria), "@refID = \"t1\" and @parentID = \"CAT-A\"");
    EXPECT_FALSE(pmsd_cds_rdb_object_exists(db, c, "r1", &result));
    EXPECT_TRUE(pmsd_cds_rdb_object_exists(db, c, "r2", &result));
    EXPECT_TRUE(
        log.contains("I: pmsd_cds_rdb: pmsd_cds_rdb_destroy_ref_items: destroy r1 (@refID=t1, "
                     "@parentID=CAT-A)"));

    ASSERT_TRUE(
        pmsd_cds_rdb_destroy_references(db, c, "t1", "CAT-A", &criteria, &result, &objects));
    // Without a parent term the search takes in the whole subtree under CAT-A, so this time r2 in
    // CAT-B is found as well.
    EXPECT_STREQ(pu_uchar_array_str(&criteria), "@refID = \"t1\"");
    EXPECT_FALSE(pmsd_cds_rdb_object_exists(db, c, "r2", &result));
    // Only references are destroyed; the track they point at stays in its own container.
    EXPECT_TRUE(pmsd_cds_rdb_object_exists(db, c, "t1", &result));
    // A container that does not exist has no references to remove.
    EXPECT_TRUE(
        pmsd_cds_rdb_destroy_references(db, c, "t1", "CAT-Z", &criteria, &result, &objects));
}

// The result only points at the caller's array, which must live as long as the result is used.
pav_didl_object_attribute_array attributes(pav_didl_object_attribute *a, uint32_t n) {
    return {n, a};
}

TEST(CdsRdbText, AppendPropertyAndElement) {
    pu_uchar_array didl;
    pu_uchar_array_init(&didl);
    ASSERT_TRUE(pmsd_cds_rdb_make_container_didl(&didl, "CAT-9", "CAT-1", true, "Album",
                                                 "object.container.album.musicAlbum", nullptr));
    const std::string original = text(didl);
    pav_didl_object_attribute art_attr[] = {
        {pav_didl_get_attribute_name("pemra:transporter"), "jpeg"},
    };
    pav_didl_object_attribute_array art_attrs = attributes(art_attr, 1);
    pav_didl_object_property art = {pav_didl_get_element_name("upnp:albumArtURI"),
                                    "http://[[IP]]:[[PORT]]/mt/12/art.jpg", &art_attrs};
    // The last part of the URL path is replaced by the object id and the given number: art.jpg
    // becomes CAT-9_2. The address placeholders in front stay untouched.
    ASSERT_TRUE(pmsd_cds_rdb_append_property(&didl, &art, "CAT-9", 2));
    EXPECT_NE(text(didl).find(">http://[[IP]]:[[PORT]]/mt/12/CAT-9_2</upnp:albumArtURI>"),
              std::string::npos)
        << text(didl);
    pav_didl_object_attribute thumb_attr[] = {
        {pav_didl_get_attribute_name("pemra:transporter"), "thumbnail"},
        {pav_didl_get_attribute_name("pemra:file"), nullptr},
    };
    pav_didl_object_attribute_array thumb_attrs = attributes(thumb_attr, 2);
    pav_didl_object_property thumb = {pav_didl_get_element_name("upnp:albumArtURI"),
                                      "http://h/t/x&y.jpg", &thumb_attrs};
    ASSERT_TRUE(pmsd_cds_rdb_append_property(&didl, &thumb, "CAT-9", 3));
    // The thumbnail's URL is kept as given, apart from the escaped ampersand, and an attribute
    // with a null value is written as an empty one.
    EXPECT_NE(text(didl).find("pemra:transporter=\"thumbnail\" pemra:file=\"\">http://h/t/"
                              "x&amp;y.jpg</upnp:albumArtURI>"),
              std::string::npos)
        << text(didl);
    ASSERT_TRUE(pmsd_cds_rdb_append_element(&didl, "upnp:genre", "R&B"));
    pu_testing::scratch_dir dir;
    ASSERT_TRUE(xmllint_ok(dir, text(didl))) << text(didl);
    // The first and last closing tags are at the same place, so there is just one, and all the
    // additions went in before it.
    EXPECT_EQ(text(didl).rfind("</container>"), text(didl).find("</container>"));

    pu_array objects;
    pu_array_init(&objects, sizeof(pav_didl_object));
    ASSERT_TRUE(pav_didl_parser_packed_parse2(static_cast<const char *>(didl.data),
                                              pu_array_bytes(&didl), true, &objects));
    EXPECT_EQ(prop(object_at(objects, 0), "upnp:genre"), "R&B");
    // Index 1 is the thumbnail, so properties keep the order in which they were appended; the
    // parser turns the escaped ampersand back.
    EXPECT_EQ(prop(object_at(objects, 0), "upnp:albumArtURI", 1), "http://h/t/x&y.jpg");

    // Without a container the text stays as it was.
    ASSERT_TRUE(pmsd_cds_rdb_make_item_didl(&didl, "audio/mpeg"));
    std::string item = text(didl);
    // The document now holds an item, and both append functions look for a container. They must
    // refuse without having changed part of the text, which the comparison below checks.
    EXPECT_FALSE(pmsd_cds_rdb_append_property(&didl, &art, "P", 1));
    EXPECT_FALSE(pmsd_cds_rdb_append_element(&didl, "upnp:genre", "x"));
    EXPECT_EQ(text(didl), item);
    EXPECT_NE(original, item);

    pav_didl_object_array_free_object(&objects);
    pu_array_free(&didl);
}

TEST(CdsRdbText, EditsOfTheFirstObject) {
    const std::string doc =
        "<DIDL-Lite xmlns=\"urn:schemas-upnp-org:metadata-1-0/DIDL-Lite/\" "
        "xmlns:dc=\"http://purl.org/dc/elements/1.1/\" "
        "xmlns:upnp=\"urn:schemas-upnp-org:metadata-1-0/upnp/\"><item id=\"1\" parentID=\"0\" "
        "restricted=\"1\"><dc:title>T</dc:title><dc:date>2020-01-01</dc:date><upnp:genre>Pop</"
        "upnp:genre><upnp:genre>Rock</upnp:genre><upnp:class>object.item</upnp:class></item></"
        "DIDL-Lite>";
    pu_uchar_array didl;
    pu_uchar_array_init(&didl);
    pu_uchar_array_copys(&didl, doc.c_str());
    // The new value is passed as plain text. The function has to escape it, or the angle brackets
    // would turn into markup.
    ASSERT_TRUE(pmsd_cds_rdb_set_property_text(&didl, "dc:date", "2021-02-03 & <later>"));
    // The title is refused although the document has one, whereas upnp:artist on the next line
    // fails because there is no such element.
    EXPECT_FALSE(pmsd_cds_rdb_set_property_text(&didl, "dc:title", "new"));
    EXPECT_FALSE(pmsd_cds_rdb_set_property_text(&didl, "upnp:artist", "none there"));
    // One call removes one element, the first match: Pop goes and Rock stays.
    ASSERT_TRUE(pmsd_cds_rdb_remove_element(&didl, "upnp:genre"));
    EXPECT_FALSE(pmsd_cds_rdb_remove_element(&didl, "upnp:album"));
    pu_array objects;
    pu_array_init(&objects, sizeof(pav_didl_object));
    ASSERT_TRUE(pav_didl_parser_packed_parse2(static_cast<const char *>(didl.data),
                                              pu_array_bytes(&didl), true, &objects));
    const pav_didl_object *o = object_at(objects, 0);
    EXPECT_EQ(prop(o, "dc:date"), "2021-02-03 & <later>");
    EXPECT_EQ(prop(o, "upnp:genre"), "Rock");
    EXPECT_EQ(prop(o, "dc:title"), "T");

    pu_str_array texts;
    pu_str_array_init(&texts);
    pu_str_array_cato(&texts, "Rock");
    pu_str_array_cato(&texts, "T");
    // Elements are chosen by their text whatever their name is, so one list removes both the genre
    // "Rock" and the title "T", while the class stays. The object passed in must be the parsed
    // form of the text in didl.
    ASSERT_TRUE(pmsd_cds_rdb_remove_elements_by_text(o, &texts, &didl));
    // Editing the text does not update the parsed objects, so the result has to be parsed again
    // before it can be checked.
    ASSERT_TRUE(pav_didl_parser_packed_parse2(static_cast<const char *>(didl.data),
                                              pu_array_bytes(&didl), true, &objects));
    o = object_at(objects, 0);
    EXPECT_EQ(prop(o, "upnp:genre"), "(none)");
    EXPECT_EQ(prop(o, "dc:title"), "(none)");
    EXPECT_EQ(prop(o, "upnp:class"), "object.item");
    pu_str_array_free(&texts);
    pav_didl_object_array_free_object(&objects);
    pu_array_free(&didl);
}

TEST(CdsRdbText, ResNodeTests) {
    // A res counts as original when protocolInfo has all four fields and DLNA.ORG_CI, the
    // conversion flag, is absent or 0. A flag without a value, a missing fourth field or no
    // protocolInfo at all gives false. A populator does not alter the answer, as the fourth row
    // shows.
    struct {
        const char *res;
        bool original, transporter, populator;
    } cases[] = {
        {"<res protocolInfo=\"http-get:*:video/mpeg:DLNA.ORG_PN=MPEG_TS_HD_NA\"/>", true, false,
         false},
        {"<res protocolInfo=\"http-get:*:video/mpeg:DLNA.ORG_CI=0\"/>", true, false, false},
        {"<res protocolInfo=\"http-get:*:video/mpeg:DLNA.ORG_CI=1\" pemra:transporter=\"t\"/>",
         false, true, false},
        {"<res protocolInfo=\"http-get:*:video/mpeg:*\" pemra:populator=\"p\"/>", true, false,
         true},
        {"<res protocolInfo=\"http-get:*:video/mpeg:DLNA.ORG_CI\"/>", false, false, false},
        {"<res protocolInfo=\"http-get:*:video/mpeg\"/>", false, false, false},
        {"<res/>", false, false, false},
    };
    for (const auto &k : cases) {
        // The root declares the pemra prefix, so that the transporter and populator attributes
        // belong to a namespace and the document parses cleanly.
        std::string doc = std::string(
                              "<DIDL-Lite xmlns=\"urn:schemas-upnp-org:metadata-1-0/"
                              "DIDL-Lite/\" xmlns:pemra=\"urn:schemas-harlok-com:metadata-"
                              "1-0/pemra/DIDL-Lite/\">") +
                          k.res + "</DIDL-Lite>";
        xmlDoc *d = pav_xml_parse_memory(doc.data(), doc.size());
        ASSERT_NE(d, nullptr) << k.res;
        // The res follows the root's start tag without any white space, so the first child is the
        // element itself and not a text node.
        xmlNode *res = xmlDocGetRootElement(d)->children;
        EXPECT_EQ(pmsd_res_node_is_original(res), k.original) << k.res;
        EXPECT_EQ(pmsd_res_node_has_transporter(res), k.transporter) << k.res;
        EXPECT_EQ(pmsd_res_node_has_populator(res), k.populator) << k.res;
        // This frees the res node along with the document, so it must come after the last check.
        xmlFreeDoc(d);
    }
}

}  // namespace
