// The MP4 transporter populator on the generated MP4 fixtures: which files and which res it
// labels "mp4", what it leaves to the file transporter, and its fixed entries.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "av/pav_xml.h"
#include "media/pmedia_metadata.h"
#include "media/pmedia_source.h"
#include "metadata/pmetadata_didl.h"
#include "transport/pmsd_mp4_transporter_populator.h"
#include "transport/tests/pmsd_mp4_test_support.h"

namespace {

using namespace pmsd_mp4_test;

// An original video/mp4 res, the plain case that qualifies for the label when the file does too.
constexpr const char *kAvc =
    "http-get:*:video/mp4:DLNA.ORG_PN=AVC_MP4_BL_CIF15_AAC_520;"
    "DLNA.ORG_CI=0;DLNA.ORG_FLAGS=01700000000000000000000000000000";

// Documents and metadata are collected as the helpers make them, because the table tests build a
// new pair for each case; TearDown frees them.
struct mp4_populator : ::testing::Test {
    pmetadata_populator *p = nullptr;
    std::vector<xmlDoc *> docs;
    std::vector<pmedia_metadata *> metadata;

    void SetUp() override {
        ASSERT_FALSE(fixture_dir().empty()) << "no MP4 fixtures";
        p = pmsd_mp4_transporter_populator_create();
        ASSERT_NE(p, nullptr);
    }
    void TearDown() override {
        for (xmlDoc *d : docs) xmlFreeDoc(d);
        for (pmedia_metadata *m : metadata) m->free(m);
        if (p != nullptr) p->destroy(p);
    }
    // An item whose res elements carry the protocolInfo texts in order.
    xmlDoc *item(const std::vector<std::string> &infos) {
        // The new item already holds one res. The first protocolInfo is put on that one, and only
        // the later ones add elements, which keeps their order.
        xmlDoc *d = pmetadata_didl_create_item("7", "0", nullptr, "video/mp4");
        // EXPECT is used because the helper returns a value, and the fatal assertions of Google
        // Test work only in functions returning void.
        EXPECT_NE(d, nullptr);
        docs.push_back(d);
        xmlNode *it = pav_xml_find_element(xmlDocGetRootElement(d)->children, "item");
        xmlNode *res = pav_xml_find_element(it->children, "res");
        for (size_t i = 0; i < infos.size(); ++i) {
            // With a null namespace libxml2 gives the new child its parent's, so it matches the
            // res that was there before.
            if (i > 0) res = xmlNewChild(it, nullptr, BAD_CAST "res", nullptr);
            EXPECT_TRUE(pav_xml_set_attribute(res, "protocolInfo", infos[i].c_str()));
        }
        return d;
    }
    pmedia_metadata *over(const std::string &path) {
        pmedia_metadata *m = pmedia_metadata_create();
        pmedia_source *source = pmedia_file_source_create();
        EXPECT_TRUE(pmedia_file_source_set_path(source, path.c_str()));
        EXPECT_TRUE(m->set_source(m, source));
        // Gives up the test's own hold on the source; the metadata goes on supplying it to
        // populate.
        source->free(source);
        metadata.push_back(m);
        return m;
    }
    // The pemra:transporter of each res, "-" where there is none.
    static std::string labels(xmlDoc *d) {
        xmlNode *it = pav_xml_find_element(xmlDocGetRootElement(d)->children, "item");
        std::string out;
        pu_uchar_array v;
        pu_uchar_array_init(&v);
        for (xmlNode *n = it->children; n != nullptr; n = n->next) {
            // The item has other children too, such as its title; only res elements add to the
            // text.
            if (n->type != XML_ELEMENT_NODE || std::string((const char *)n->name) != "res")
                continue;
            const char *t = pav_xml_get_attribute_value2(n, "pemra:transporter", &v);
            // The value is appended before v is used again for the next res.
            out += t != nullptr ? t : "-";
            // Each entry is followed by a space, so a labelled res and an unlabelled one read as
            // "mp4 - " with a space at the end.
            out += ' ';
        }
        pu_array_free(&v);
        return out;
    }
};

TEST_F(mp4_populator, labels_the_first_res_that_the_relocated_file_serves) {
    const std::string audio = "http-get:*:audio/mp4:DLNA.ORG_PN=AAC_ISO_320";
    // In the fourth case a converted res, an internal protocol, another media type and a one-digit
    // OP are passed over, and the fifth res gets the label. The co64 case has two matching res
    // elements, and only the first is labelled.
    const struct {
        const char *name;
        std::string file;
        std::vector<std::string> infos;
        // True does not mean that a label was set. A file that cannot be relocated, or already has
        // its movie box first, also gives true and is left to the file transporter; false means
        // that no res qualified.
        bool populated;
        const char *labels;
    } cases[] = {
        {"movie box last", "last.mp4", {kAvc}, true, "mp4 "},
        {"co64 tables", "co64.mp4", {kAvc, audio}, true, "mp4 - "},
        {"audio type, no fourth-field parameters",
         "last.mp4",
         {"http-get:*:audio/mp4:*"},
         true,
         "mp4 "},
        {"converted res passed over",
         "last.mp4",
         {"http-get:*:video/mp4:DLNA.ORG_CI=1", "internal:*:video/mp4:*", "http-get:*:video/mpeg:*",
          "http-get:*:video/mp4:DLNA.ORG_OP=1", audio},
         true,
         "- - - - mp4 "},
        {"nothing qualifies", "last.mp4", {"http-get:*:video/mp4:DLNA.ORG_CI=1"}, false, "- "},
        {"unreadable protocolInfo", "last.mp4", {"video/mp4"}, false, "- "},
        {"movie box first", "faststart.mp4", {kAvc}, true, "- "},
        {"external data reference", "extdref.mp4", {kAvc}, true, "- "},
        {"crafted stco count", "count.mp4", {kAvc}, true, "- "},
        {"offsets past 4 GiB", "huge.mp4", {kAvc}, true, "- "},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        xmlDoc *d = item(c.infos);
        // The answer is an integer type, so it is turned into a bool before it is compared.
        EXPECT_EQ(p->populate(p, over(fixture(c.file)), d) != 0, c.populated);
        EXPECT_EQ(labels(d), c.labels);
    }
}

TEST_F(mp4_populator, needs_a_file_source_and_an_item) {
    pmedia_metadata *without_source = pmedia_metadata_create();
    metadata.push_back(without_source);
    // The item would qualify, so the refusal can only come from the missing source.
    EXPECT_FALSE(p->populate(p, without_source, item({kAvc})));
    xmlDoc *empty = xmlNewDoc(BAD_CAST "1.0");
    docs.push_back(empty);
    // A root without an item: the file is fine this time, and the document is what makes populate
    // fail.
    xmlDocSetRootElement(empty, xmlNewNode(nullptr, BAD_CAST "DIDL-Lite"));
    EXPECT_FALSE(p->populate(p, over(fixture("last.mp4")), empty));
}

TEST_F(mp4_populator, offers_no_types_or_lists_of_its_own) {
    EXPECT_STREQ(p->id, "0fd23893-953e-4a61-8214-a2993126c4d9");
    EXPECT_STREQ(pmsd_mp4_transporter_populator_get_id(), p->id);
    EXPECT_TRUE(p->is_external_resource_enabled(p));
    EXPECT_TRUE(p->is_internal_resource_enabled(p));
    pmedia_source *source = pmedia_file_source_create();
    ASSERT_TRUE(pmedia_file_source_set_path(source, fixture("last.mp4").c_str()));
    // The type decides here: the same file is a target as video/mp4 or audio/3gpp, but not as
    // video/mpeg or with no type at all.
    EXPECT_TRUE(p->is_target(p, source, "video/mp4", nullptr));
    EXPECT_TRUE(p->is_target(p, source, "audio/3gpp", nullptr));
    EXPECT_FALSE(p->is_target(p, source, "video/mpeg", nullptr));
    EXPECT_FALSE(p->is_target(p, source, nullptr, nullptr));
    source->free(source);
    // Being a target for video/mp4 does not make it a supported type here: the list calls and the
    // upload calls refuse it as well.
    EXPECT_FALSE(p->is_mime_type_supported(p, "video/mp4"));
    pu_str_array list;
    pu_str_array_init(&list);
    EXPECT_FALSE(p->get_protocol_info_list(p, "video/mp4", &list));
    EXPECT_FALSE(p->is_upload_mime_type_supported(p, "video/mp4"));
    EXPECT_FALSE(p->get_upload_profile_list(p, "video/mp4", &list));
    pu_str_array_free(&list);
    // There is no hook point before populate, as with the LPCM populator.
    EXPECT_FALSE(p->add_hook(p, "pre_populate", nullptr, nullptr));
}

}  // namespace
