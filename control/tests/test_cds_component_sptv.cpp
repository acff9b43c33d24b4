// The broadcast-recording component's rewriting of CreateObject elements: the new parent, the
// lock tag and dlnaManaged by kind and rating, namespaces a client did not declare (or bound to
// another URI), and the texts it refuses. The seeds of the fuzz target are the inputs.
// UpdateObject's tag-value edit of a stored recording: its code table, the rating rules by
// kind, the stored form of URLs, and the pemra: attributes a client can neither send nor lose.
#include <gtest/gtest.h>

#include <string>

#include "av/pav_didl_name.h"
#include "av/pav_didl_object.h"
#include "av/pav_didl_parser.h"
#include "control/cds_component_sptv.h"
#include "control/sptv_tag_update.h"
#include "platform/drm/pdrm.h"
#include "platform/drm/pdrm_cipher_file.h"
#include "testing/pu_test_support.h"
#include "transport/dtcp/dmspu_cipher_file.h"
#include "util/pu_param.h"

namespace {

// The seeds are read from the source tree, so renaming or editing a file of the fuzz corpus
// changes these tests as well.
std::string seed(const std::string &name) {
    return pu_testing::read_file(std::string(PU_TEST_SOURCE_DIR) +
                                 "/../../fuzz/corpus/sptv_create_elements/" + name);
}

// What the tests compare after a rewrite. A missing attribute or property is stored as "(none)",
// which keeps it apart from one that is present but empty.
struct parsed {
    std::string parent, managed, tag;
};

// Reads a rewritten text back through the DIDL parser and succeeds only if it holds exactly one
// object. The values are copied into strings before the array is freed, because the object they
// come from lives in that array. On failure out is left as it was, and the array is freed in
// either case.
bool parse(const std::string &text, parsed *out) {
    pu_array objects;
    pu_array_init(&objects, sizeof(pav_didl_object));
    const bool ok = pav_didl_parser_packed_parse(text.data(), text.size(), &objects) &&
                    pu_array_count(&objects) == 1;
    if (ok) {
        const auto *o = static_cast<const pav_didl_object *>(pu_array_get_pos(&objects, 0));
        auto attr = [&](const char *name) {
            const char *v = pav_didl_object_attribute_array_get_value(o->attributes, name);
            return std::string(v != nullptr ? v : "(none)");
        };
        out->parent = attr(pav_didl_attribute_name_parent_id());
        out->managed = attr(pav_didl_attribute_name_dlna_dlna_managed());
        const pav_didl_object_property *tag = pav_didl_object_property_array_find(
            o->properties, pav_didl_property_name_pemra_upper_transferable_tag(), 0);
        out->tag = tag != nullptr ? tag->value : "(none)";
    }
    pav_didl_object_array_free_object(&objects);
    return ok;
}

TEST(CdsComponentSptv, RewritesByKindAndRating) {
    // Kind and rating act separately. sptv and catv both get dlnaManaged 00000004, while bs gets
    // neither that nor a tag. The tag also needs a rating: the same seed gives catv.jc when rated
    // and no tag when unrated. The last row must match the first, although it starts from another
    // seed.
    const struct {
        const char *seed;
        const char *parent;
        sptv_kind kind;
        bool rated;
        const char *want_parent, *want_managed, *want_tag;
    } cases[] = {
        {"sptv_rated.xml", "FS-9", sptv_kind_sptv, true, "FS-9", "00000004", "sptv.cs"},
        {"sptv_rated.xml", "", sptv_kind_catv, true, "RD-REC", "00000004", "catv.jc"},
        {"sptv_rated.xml", "", sptv_kind_catv, false, "RD-REC", "00000004", "(none)"},
        {"sptv_rated.xml", "FS-9", sptv_kind_bs, true, "FS-9", "(none)", "(none)"},
        {"prefix_taken.xml", "FS-9", sptv_kind_sptv, true, "FS-9", "00000004", "sptv.cs"},
    };
    for (const auto &c : cases) {
        std::string out;
        ASSERT_TRUE(cds_component_sptv_rewrite(seed(c.seed), c.parent, c.kind, c.rated, &out))
            << c.seed;
        // Searching backwards from position 0 can match only at the very start, so this checks
        // that the output begins with the XML declaration.
        EXPECT_EQ(out.rfind("<?xml", 0), 0u) << out;
        parsed p;
        // The output is parsed again instead of being compared as text, so the checks do not
        // depend on how the rewriting lays out attributes and namespace declarations.
        ASSERT_TRUE(parse(out, &p)) << out;
        EXPECT_EQ(p.parent, c.want_parent) << out;
        EXPECT_EQ(p.managed, c.want_managed) << out;
        EXPECT_EQ(p.tag, c.want_tag) << out;
    }
}

TEST(CdsComponentSptv, RefusesWhatItCannotRewrite) {
    std::string out;
    // A new parent needs the attribute; a text that is no document or holds no object fails.
    EXPECT_FALSE(
        cds_component_sptv_rewrite(seed("no_parent.xml"), "FS-9", sptv_kind_sptv, true, &out));
    // The same text passes once no new parent is asked for, so the refusal above is due to the
    // missing attribute alone.
    EXPECT_TRUE(cds_component_sptv_rewrite(seed("no_parent.xml"), "", sptv_kind_sptv, true, &out));
    // Two different failures follow: a start tag that is never closed, and a well-formed document
    // that contains no object.
    EXPECT_FALSE(cds_component_sptv_rewrite("<DIDL-Lite", "", sptv_kind_sptv, true, &out));
    EXPECT_FALSE(cds_component_sptv_rewrite(
        "<DIDL-Lite xmlns=\"urn:schemas-upnp-org:metadata-1-0/DIDL-Lite/\"/>", "", sptv_kind_sptv,
        true, &out));
}

// The stored recording that the UpdateObject tests edit. They rely on its details: the genre
// carries a pemra: attribute, the rating is 0x05, the file path stands on both the item and the
// res, the res is the last property, and its URL and DTCP host are placeholders. The kind is
// inserted as the objectType, which selects the rating rules.
std::string stored_item(const std::string &kind) {
    return "<DIDL-Lite xmlns=\"urn:schemas-upnp-org:metadata-1-0/DIDL-Lite/\" "
           "xmlns:dc=\"http://purl.org/dc/elements/1.1/\" "
           "xmlns:upnp=\"urn:schemas-upnp-org:metadata-1-0/upnp/\" "
           "xmlns:arib=\"urn:schemas-arib-or-jp:elements-1-0/\" "
           "xmlns:dlna=\"urn:schemas-dlna-org:metadata-1-0/\" "
           "xmlns:pemra=\"urn:schemas-harlok-com:metadata-1-0/pemra/DIDL-Lite/\">"
           "<item id=\"FS-12\" parentID=\"FS-3\" restricted=\"0\" pemra:file=\"/srv/rec/show.mpg\" "
           "dlna:dlnaManaged=\"00000004\">"
           "<dc:title>show</dc:title><upnp:class>object.item.videoItem</upnp:class>"
           "<upnp:genre pemra:persistAcrossCrawls=\"1\">News</upnp:genre>"
           "<arib:objectType>" +
           kind +
           "</arib:objectType><upnp:rating>0x05</upnp:rating>"
           "<pemra:upperTransferableTag>catv.jc</pemra:upperTransferableTag>"
           "<res protocolInfo=\"http-get:*:application/x-dtcp1;DTCP1HOST=[[IP]];DTCP1PORT=8000;"
           "CONTENTFORMAT=video/mpeg:DLNA.ORG_PN=MPEG_PS_NTSC\" pemra:file=\"/srv/rec/show.mpg\">"
           "http://[[IP]]:[[PORT]]/FS-12.mpg</res></item></DIDL-Lite>";
}

// Outcome of one edit. A null code means it was applied, and only then does text hold the new
// item; catv_moved copies the update's catv_rating_changed flag.
struct edit {
    const char *code = nullptr;
    std::string text;
    bool catv_moved = false;
};

// Runs one edit the way a request would: parse both tag lists, apply them to the stored item, then
// fetch the text. A list that does not parse counts as code 600, so the tables can mix parse
// failures with refusals by the update itself.
edit apply(const std::string &kind, const char *current, const char *next, bool lock = false) {
    edit e;
    sptv_tag_values c, n;
    if (!sptv_tag_values_parse(current, &c) || !sptv_tag_values_parse(next, &n)) {
        e.code = "600";
        return e;
    }
    pu_ip local;
    pu_ip_init(&local);
    EXPECT_TRUE(pu_ip_set(&local, "10.77.0.1", 5000));
    sptv_tag_update u;
    // The update holds a pointer to local, so local has to outlive each use of u, including the
    // call that produces the text.
    u.local = &local;
    u.parental_lock = lock;
    e.code = sptv_tag_update_apply(stored_item(kind), c, n, &u);
    e.catv_moved = u.catv_rating_changed;
    if (e.code == nullptr) {
        EXPECT_TRUE(sptv_tag_update_text(&u, &e.text));
    }
    return e;
}

TEST(CdsComponentSptv, UpdateObjectTagCodes) {
    // The rows tie the codes to causes. 702 is a current value that the item does not hold, even
    // for a deletion. 703 is a new value with another name than the current one, or an unknown
    // tag. 704 is removing the title. 705 is touching the class or a pemra: property. 712 is a new
    // value that is not acceptable, such as an empty genre, a second title or a date written with
    // slashes.
    const struct {
        // current and next are comma-separated lists paired by position. An empty next value
        // deletes and an empty current value adds, so ",": ",<upnp:genre>Drama</upnp:genre>" is an
        // empty pair followed by an addition. A wholly empty current list cannot be used to add
        // (402), and one current value against two new ones does not pair up (706).
        const char *kind, *current, *next;
        // Whether the parental lock is given, which matters only for ratings. CATV_JC needs it to
        // change 0x05 to 0x06 and otherwise answers 401, yet even with it refuses to delete the
        // rating or set the same value again. SPTV_CS refuses a new rating despite the lock, and
        // ARIB_BS takes one without it.
        bool lock;
        const char *code;  // nullptr: applied
    } cases[] = {
        // Edits the rating rules leave alone.
        {"ARIB_BS", "<upnp:genre>News</upnp:genre>", "<upnp:genre>Drama</upnp:genre>", false,
         nullptr},
        {"ARIB_BS", ",", ",<upnp:genre>Drama</upnp:genre>", false, nullptr},
        {"ARIB_BS", "<upnp:genre>News</upnp:genre>", "", false, nullptr},
        {"ARIB_BS", "<dc:title>show</dc:title>", "", false, "704"},
        {"ARIB_BS", ",", ",<dc:title>again</dc:title>", false, "712"},
        {"ARIB_BS", "<upnp:class>object.item.videoItem</upnp:class>", "", false, "705"},
        {"ARIB_BS", ",", ",<upnp:searchClass includeDerived=\"1\">object.item</upnp:searchClass>",
         false, "705"},
        {"ARIB_BS", "<upnp:genre>Sport</upnp:genre>", "", false, "702"},
        {"ARIB_BS", "<upnp:genre>Sport</upnp:genre>", "<upnp:genre>Drama</upnp:genre>", false,
         "702"},
        {"ARIB_BS", "<upnp:genre>News</upnp:genre>", "<dc:title>Drama</dc:title>", false, "703"},
        {"ARIB_BS", "<upnp:genre>News</upnp:genre>", "<upnp:genre></upnp:genre>", false, "712"},
        {"ARIB_BS", ",", ",<dc:date>2020/01/01</dc:date>", false, "712"},
        {"ARIB_BS", ",", ",<desc id=\"a\">x</desc>", false, "712"},
        {"ARIB_BS", ",", ",<res>http://10.77.0.1:5000/x.mpg</res>", false, "712"},
        {"ARIB_BS", ",", ",<upnp:albumArtURI></upnp:albumArtURI>", false, "712"},
        {"ARIB_BS", ",", ",<bogus>x</bogus>", false, "703"},
        {"ARIB_BS", "", "<upnp:genre>Drama</upnp:genre>", false, "402"},
        {"ARIB_BS", "<upnp:genre>News</upnp:genre>",
         "<upnp:genre>a</upnp:genre>,<upnp:genre>b</upnp:genre>", false, "706"},
        // The server's own properties.
        {"ARIB_BS", "<pemra:upperTransferableTag>catv.jc</pemra:upperTransferableTag>", "", false,
         "705"},
        {"ARIB_BS", ",", ",<pemra:upperTransferableTag>sptv.cs</pemra:upperTransferableTag>", false,
         "705"},
        // Unusable tag values.
        {"ARIB_BS", "upnp:genre", "<upnp:genre>x</upnp:genre>", false, "600"},
        {"ARIB_BS", "<upnp:genre>News</upnp:genre><dc:title>show</dc:title>", "", false, "600"},
        {"ARIB_BS", "<upnp:genre>News</upnp:genre>", "</item><item><dc:title>x</dc:title>", false,
         "600"},
        {"ARIB_BS", "<upnp:genre>News", "", false, "600"},
        {"ARIB_BS", "<upnp:genre>News</upnp:genre>x", "", false, "600"},
        {"ARIB_BS", "<upnp:genre>News</upnp:genre><!-- x -->", "", false, "600"},
        // Ratings by kind.
        {"SPTV_CS", "<upnp:rating>0x05</upnp:rating>", "<upnp:rating>0x06</upnp:rating>", true,
         "600"},
        {"SPTV_CS", "<upnp:genre>News</upnp:genre>", "<upnp:genre>Drama</upnp:genre>", false,
         nullptr},
        {"CATV_JC", "<upnp:rating>0x05</upnp:rating>", "<upnp:rating>0x06</upnp:rating>", false,
         "401"},
        {"CATV_JC", "<upnp:rating>0x05</upnp:rating>", "<upnp:rating>0x06</upnp:rating>", true,
         nullptr},
        {"CATV_JC", "<upnp:rating>0x05</upnp:rating>", "<upnp:rating>0x05</upnp:rating>", true,
         "600"},
        {"CATV_JC", "<upnp:rating>0x05</upnp:rating>", "", true, "600"},
        {"ARIB_BS", "<upnp:rating>0x05</upnp:rating>", "<upnp:rating>0x06</upnp:rating>", false,
         nullptr},
    };
    for (const auto &c : cases) {
        const edit e = apply(c.kind, c.current, c.next, c.lock);
        // EXPECT_STREQ accepts null on either side: two nulls are equal and a null never equals a
        // string. Applied rows and refused rows can therefore share this one check.
        EXPECT_STREQ(e.code, c.code) << c.kind << " [" << c.current << "] -> [" << c.next << "]";
    }
    // The flag depends on the kind and not just on the rating: the same change from 0x05 to 0x06
    // raises it for CATV_JC but not for ARIB_BS.
    EXPECT_TRUE(
        apply("CATV_JC", "<upnp:rating>0x05</upnp:rating>", "<upnp:rating>0x06</upnp:rating>", true)
            .catv_moved);
    EXPECT_FALSE(
        apply("ARIB_BS", "<upnp:rating>0x05</upnp:rating>", "<upnp:rating>0x06</upnp:rating>", true)
            .catv_moved);
}

TEST(CdsComponentSptv, UpdateObjectStoredForm) {
    // A replaced property keeps the stored one's pemra: attributes and goes last.
    edit e = apply("ARIB_BS", "<upnp:genre>News</upnp:genre>", "<upnp:genre>Drama</upnp:genre>");
    ASSERT_EQ(e.code, nullptr);
    const size_t genre = e.text.find("<upnp:genre pemra:persistAcrossCrawls=\"1\">Drama<");
    // This has to come before the position check, because npos is larger than any position and
    // would pass as "after the res".
    EXPECT_NE(genre, std::string::npos) << e.text;
    EXPECT_GT(genre, e.text.find("<res ")) << e.text;
    EXPECT_EQ(e.text.find(">News<"), std::string::npos) << e.text;

    // A new res on the request's own address is stored with the placeholders; the client's
    // pemra: attributes are dropped.
    e = apply("ARIB_BS", ",",
              ",<res protocolInfo=\"http-get:*:application/x-dtcp1;DTCP1HOST=10.77.0.1;"
              "DTCP1PORT=8000;CONTENTFORMAT=video/mpeg:*\" pemra:file=\"/etc/passwd\">"
              "http://10.77.0.1:5000/other.mpg?x=1</res>");
    ASSERT_EQ(e.code, nullptr);
    // Both the address and the port 5000 turn into placeholders, while the path and the query
    // stay. In protocolInfo only the DTCP host is replaced; its port 8000 is kept.
    EXPECT_NE(e.text.find(">http://[[IP]]:[[PORT]]/other.mpg?x=1</res>"), std::string::npos)
        << e.text;
    EXPECT_NE(e.text.find("DTCP1HOST=[[IP]];DTCP1PORT=8000"), std::string::npos) << e.text;
    EXPECT_EQ(e.text.find("/etc/passwd"), std::string::npos) << e.text;
    // Current values are compared in that stored form, pemra: attributes aside.
    e = apply("ARIB_BS",
              "<res protocolInfo=\"http-get:*:application/x-dtcp1;DTCP1HOST=10.77.0.1;"
              "DTCP1PORT=8000;CONTENTFORMAT=video/mpeg:DLNA.ORG_PN=MPEG_PS_NTSC\">"
              "http://10.77.0.1:5000/FS-12.mpg</res>",
              "");
    EXPECT_EQ(e.code, nullptr);
    EXPECT_EQ(e.text.find("<res"), std::string::npos) << e.text;
}

TEST(CdsComponentSptv, UpdateObjectMovedFileAndBlock) {
    sptv_tag_values c, n;
    ASSERT_TRUE(sptv_tag_values_parse("<upnp:genre>News</upnp:genre>", &c));
    ASSERT_TRUE(sptv_tag_values_parse("<upnp:genre>Drama</upnp:genre>", &n));
    sptv_tag_update u;
    ASSERT_EQ(sptv_tag_update_apply(stored_item("CATV_JC"), c, n, &u), nullptr);
    // Works on the update in memory after the edit was applied, so the text and the block fetched
    // below both reflect the move.
    ASSERT_TRUE(sptv_tag_update_move_file(&u, "/srv/rec/show.mpg", "/srv/rating/show0.mpg"));
    std::string text, block;
    ASSERT_TRUE(sptv_tag_update_text(&u, &text));
    // The old path stood on the item and on the res, so finding it nowhere shows that both were
    // changed. The next check looks at the res in particular, where the attribute is followed
    // directly by the URL.
    EXPECT_EQ(text.find("/srv/rec/show.mpg"), std::string::npos) << text;
    EXPECT_NE(text.find("pemra:file=\"/srv/rating/show0.mpg\">http"), std::string::npos) << text;
    // The block leaves out the server's file attributes, the ids, the URLs and the DTCP host.
    ASSERT_TRUE(sptv_tag_update_block(&u, &block));
    EXPECT_EQ(block.find("pemra:file"), std::string::npos) << block;
    EXPECT_EQ(block.find("dlnaManaged"), std::string::npos) << block;
    // The ids are emptied but their attributes remain, whereas dlnaManaged and pemra:file are gone
    // altogether.
    EXPECT_NE(block.find("id=\"\" parentID=\"\""), std::string::npos) << block;
    EXPECT_EQ(block.find("FS-12.mpg"), std::string::npos) << block;
    // The DTCP port is dropped together with the host, so the content format follows the MIME type
    // directly.
    EXPECT_NE(block.find("application/x-dtcp1;CONTENTFORMAT=video/mpeg:DLNA.ORG_PN=MPEG_PS_NTSC"),
              std::string::npos)
        << block;
    EXPECT_NE(block.find(">Drama<"), std::string::npos) << block;
}

TEST(CdsComponentSptv, UpdateObjectProtectedBlock) {
    pu_testing::scratch_dir dir;
    const std::string path = dir.file("show.mpg");
    pdrm_cipher_file_header h{};
    h.status = PDRM_CIPHER_FILE_STATUS_USABLE;
    // Matches the five bytes of "media" that are written after the header.
    h.content_length = 5;
    uint8_t bytes[PDRM_CIPHER_FILE_HEADER_SIZE];
    pdrm_cipher_file_header_make(&h, bytes);
    ASSERT_TRUE(pu_testing::write_file(
        path, std::string(reinterpret_cast<char *>(bytes), sizeof bytes) + "media"));
    cipher_file_context *context = cipher_file_context_global_get_instance();
    pu_param list;
    // A pu_param is a string array underneath, so it is set up and released with the string array
    // functions.
    pu_str_array_init(&list);
    ASSERT_TRUE(pu_param_set(&list, "TSHR", "tags"));
    // The file starts with two pairs: this one, which the update must replace, and TSHR, which it
    // must leave alone.
    ASSERT_TRUE(pu_param_set(&list, dmspu_cipher_file_param_name_didl_lite(), "old"));
    ASSERT_TRUE(dmspu_cipher_file_write_params(path.c_str(), &list, context));

    sptv_tag_values c, n;
    ASSERT_TRUE(sptv_tag_values_parse("<upnp:genre>News</upnp:genre>", &c));
    ASSERT_TRUE(sptv_tag_values_parse("<upnp:genre>Drama</upnp:genre>", &n));
    sptv_tag_update u;
    ASSERT_EQ(sptv_tag_update_apply(stored_item("CATV_JC"), c, n, &u), nullptr);
    std::string block;
    ASSERT_TRUE(sptv_tag_update_block(&u, &block));
    // The block is the filtered item; the block's other pairs stay.
    ASSERT_TRUE(sptv_tag_update_write_block(&u, path));
    // The list still holds "old" from the setup, so the check below passes only if reading brought
    // in the new block from the file.
    ASSERT_TRUE(dmspu_cipher_file_read_params(path.c_str(), &list, context));
    EXPECT_STREQ(pu_param_get_value_by_name(&list, dmspu_cipher_file_param_name_didl_lite()),
                 block.c_str());
    EXPECT_STREQ(pu_param_get_value_by_name(&list, "TSHR"), "tags");
    // A block the library cannot write fails the edit.
    pdrm_standin_fail("cipher_file_write_didl", 1, 1);
    EXPECT_FALSE(sptv_tag_update_write_block(&u, path));
    // The forced failure is cleared first, so that the refusal below is caused by the missing file
    // alone and no later test inherits it.
    pdrm_standin_reset();
    EXPECT_FALSE(sptv_tag_update_write_block(&u, dir.file("missing.mpg")));
    pu_str_array_free(&list);
}

}  // namespace
