// The broadcast-recording populator: which items get the parental-lock tag and dlnaManaged, the
// shared kind and rating readers, check_update on new and stored items (a re-crawl of an
// unchanged recording writes nothing), and the populator's fixed answers.
#include <gtest/gtest.h>
#include <libxml/parser.h>

#include <string>

#include "av/pav_xml.h"
#include "control/sptv_object.h"
#include "control/sptv_populator.h"
#include "media/pmedia_source.h"
#include "testing/pu_test_support.h"
#include "util/pu_str_array.h"
#include "util/pu_xml_dom.h"

namespace {

// The text stops inside an open item, so item() can append children and then close both elements.
// It declares each prefix that the tests' properties and attributes use, since XML with namespaces
// does not allow an undeclared one.
const char kHead[] =
    "<DIDL-Lite xmlns=\"urn:schemas-upnp-org:metadata-1-0/DIDL-Lite/\" "
    "xmlns:dc=\"http://purl.org/dc/elements/1.1/\" "
    "xmlns:upnp=\"urn:schemas-upnp-org:metadata-1-0/upnp/\" "
    "xmlns:arib=\"urn:schemas-arib-or-jp:elements-1-0/\" "
    "xmlns:dlna=\"urn:schemas-dlna-org:metadata-1-0/\" "
    "xmlns:pemra=\"urn:schemas-harlok-com:metadata-1-0/pemra/DIDL-Lite/\">"
    "<item id=\"FS-1\" parentID=\"FS-0\" restricted=\"0\"><dc:title>t</dc:title>";

// Builds a one-item document from kHead, the children and the closing tags. Attributes are
// inserted before the first "restricted", which is the item's own attribute, so
// dlna:dlnaManaged="00000004" lands between parentID and restricted. The caller owns the document
// and releases it with xmlFreeDoc.
xmlDoc *item(const std::string &children, const std::string &attributes = "") {
    std::string text = kHead;
    if (!attributes.empty()) text.replace(text.find("restricted"), 0, attributes + " ");
    text += children + "</item></DIDL-Lite>";
    return pav_xml_parse_memory(text.c_str(), text.size());
}

std::string prop(const char *name, const char *text) {
    return std::string("<") + name + ">" + text + "</" + name + ">";
}

// Reads a child of the item, or "(none)" when there is no value, so that a table row can state an
// absence as a string. The value is copied to out before the buffer is freed. Neither the root nor
// the item is checked, so the document must have both.
std::string first_text(xmlDoc *doc, const char *name) {
    xmlNode *it = pav_xml_find_element(xmlDocGetRootElement(doc)->children, "item");
    pu_uchar_array b;
    pu_uchar_array_init(&b);
    const char *v = pav_xml_get_element_value2(it->children, name, &b);
    std::string out = v != nullptr ? v : "(none)";
    pu_array_free(&b);
    return out;
}

// Same reading as first_text, but of an attribute on the item element itself rather than of a
// child.
std::string managed(xmlDoc *doc) {
    xmlNode *it = pav_xml_find_element(xmlDocGetRootElement(doc)->children, "item");
    pu_uchar_array b;
    pu_uchar_array_init(&b);
    const char *v = pav_xml_get_attribute_value2(it, "dlna:dlnaManaged", &b);
    std::string out = v != nullptr ? v : "(none)";
    pu_array_free(&b);
    return out;
}

class SptvPopulator : public ::testing::Test {
protected:
    void SetUp() override {
        p_ = pmetadata_sptv_populator_create();
        ASSERT_NE(p_, nullptr);
    }
    void TearDown() override { p_->destroy(p_); }
    pmetadata_populator *p_ = nullptr;
};

// The table fixes the edges of the rating reader. It needs 0x and one to eight hex digits, so nine
// digits fail even with the value 1, and so does a bare 5. Zero is unrated at each length shown,
// 0x11 (17) is still rated, and 0x12 (18) is invalid. A null text counts as unrated, while an
// empty one is invalid.
TEST(SptvObject, RatingsAndKinds) {
    const struct {
        const char *text;
        sptv_rating rating;
    } ratings[] = {
        {nullptr, sptv_rating_unrated},      {"0x00", sptv_rating_unrated},
        {"0x0", sptv_rating_unrated},        {"0x00000000", sptv_rating_unrated},
        {"0x01", sptv_rating_rated},         {"0x05", sptv_rating_rated},
        {"0x11", sptv_rating_rated},         {"0xB", sptv_rating_rated},
        {"0x12", sptv_rating_invalid},       {"0x", sptv_rating_invalid},
        {"5", sptv_rating_invalid},          {"0x0g", sptv_rating_invalid},
        {"", sptv_rating_invalid},           {"0x000000001", sptv_rating_invalid},
        {"0xffffffff", sptv_rating_invalid},
    };
    for (const auto &r : ratings) {
        EXPECT_EQ(sptv_rating_from_text(r.text), r.rating) << (r.text ? r.text : "NULL");
    }
    // Kinds match on the full name, so SPTV_CSX is not taken for SPTV_CS. An unknown name gives
    // other and a null one gives none, which are separate values.
    EXPECT_EQ(sptv_kind_from_text(nullptr), sptv_kind_none);
    EXPECT_EQ(sptv_kind_from_text("SPTV_CS"), sptv_kind_sptv);
    EXPECT_EQ(sptv_kind_from_text("SPTV_CSX"), sptv_kind_other);
    EXPECT_EQ(sptv_kind_from_text("CATV_JC"), sptv_kind_catv);
    EXPECT_EQ(sptv_kind_from_text("CATV_XX"), sptv_kind_other);
    EXPECT_EQ(sptv_kind_from_text("ARIB_BS"), sptv_kind_bs);
    EXPECT_EQ(sptv_kind_from_text("ARIB_TB"), sptv_kind_terrestrial);
    EXPECT_EQ(sptv_kind_from_text("ARIB_ZZ"), sptv_kind_other);
}

// Two rules meet in this table. The managed mark depends on the kind alone, while the tag needs a
// recognised kind and a rating that is not unrated. An unreadable rating such as junk therefore
// still gets the tag, just as 0x05 does.
TEST_F(SptvPopulator, LabelsByKindAndRating) {
    const struct {
        const char *type;    // NULL: no arib:objectType
        const char *rating;  // NULL: no upnp:rating
        // The tag goes by family, not by the exact type: CATV_CB and CATV_JC both give catv.jc,
        // and ARIB_TB gives arib.cs.
        const char *tag;
        const char *managed;
    } cases[] = {
        {"SPTV_CS", "0x05", "sptv.cs", "00000004"}, {"SPTV_CS", "0x00", "(none)", "00000004"},
        {"SPTV_CS", "0x0", "(none)", "00000004"},   {"SPTV_CS", nullptr, "(none)", "00000004"},
        {"CATV_CB", "0x05", "catv.jc", "00000004"}, {"CATV_JC", "0x11", "catv.jc", "00000004"},
        {"ARIB_TB", "0x05", "arib.cs", "00000004"}, {"ARIB_BS", "0x0", "(none)", "00000004"},
        {"SPTV_CSX", "0x05", "(none)", "(none)"},   {nullptr, "0x05", "(none)", "(none)"},
        {"SPTV_CS", "junk", "sptv.cs", "00000004"},
    };
    for (const auto &c : cases) {
        std::string children;
        if (c.type) children += prop("arib:objectType", c.type);
        if (c.rating) children += prop("upnp:rating", c.rating);
        xmlDoc *doc = item(children);
        ASSERT_NE(doc, nullptr);
        EXPECT_TRUE(p_->populate(p_, nullptr, doc));
        const std::string what =
            std::string(c.type ? c.type : "-") + "/" + (c.rating ? c.rating : "-");
        EXPECT_EQ(first_text(doc, "pemra:upperTransferableTag"), c.tag) << what;
        EXPECT_EQ(managed(doc), c.managed) << what;
        // Populated once, the item asks for nothing more.
        EXPECT_EQ(p_->check_update(p_, nullptr, "video/mpeg", doc, 1), 0) << what;
        xmlFreeDoc(doc);
    }
}

TEST_F(SptvPopulator, AnExistingWrongTagIsReplaced) {
    // The item starts with another kind's tag and without dlna:dlnaManaged, so it has two reasons
    // to need an update. After populate the tag must follow objectType and check_update must drop
    // to 0, or a re-crawl would write the same item again.
    xmlDoc *doc = item(prop("arib:objectType", "CATV_JC") + prop("upnp:rating", "0x05") +
                       prop("pemra:upperTransferableTag", "sptv.cs"));
    EXPECT_EQ(p_->check_update(p_, nullptr, "video/mpeg", doc, 1), 1);
    EXPECT_TRUE(p_->populate(p_, nullptr, doc));
    EXPECT_EQ(first_text(doc, "pemra:upperTransferableTag"), "catv.jc");
    EXPECT_EQ(p_->check_update(p_, nullptr, "video/mpeg", doc, 1), 0);
    xmlFreeDoc(doc);
}

TEST_F(SptvPopulator, CheckUpdate) {
    const struct {
        std::string children;
        std::string attributes;
        // 1 stands for an item already stored and 0 for a new one. The last two rows differ in
        // this field only, and it alone turns the answer from 0 to 1.
        int32_t existing;
        int32_t expected;
    } cases[] = {
        // Stored and unrated, already managed: nothing to write on a re-crawl.
        {prop("arib:objectType", "SPTV_CS"), "dlna:dlnaManaged=\"00000004\"", 1, 0},
        {prop("arib:objectType", "SPTV_CS") + prop("upnp:rating", "0x0"),
         "dlna:dlnaManaged=\"00000004\"", 1, 0},
        // Not yet managed, or rated without its tag.
        {prop("arib:objectType", "SPTV_CS"), "", 1, 1},
        {prop("arib:objectType", "SPTV_CS") + prop("upnp:rating", "0x05"),
         "dlna:dlnaManaged=\"00000004\"", 1, 1},
        {prop("arib:objectType", "SPTV_CS") + prop("upnp:rating", "0x05") +
             prop("pemra:upperTransferableTag", "sptv.cs"),
         "dlna:dlnaManaged=\"00000004\"", 1, 0},
        // Not a broadcast recording.
        {prop("upnp:rating", "0x05"), "", 1, 0},
        // A new object is always populated.
        {prop("upnp:rating", "0x05"), "", 0, 1},
    };
    for (const auto &c : cases) {
        xmlDoc *doc = item(c.children, c.attributes);
        ASSERT_NE(doc, nullptr);
        EXPECT_EQ(p_->check_update(p_, nullptr, "video/mpeg", doc, c.existing), c.expected)
            << c.children << " " << c.attributes;
        xmlFreeDoc(doc);
    }
    // Without a document a stored item still asks for an update. A document with no item answers 0
    // even as a new object, and populate then reports failure.
    EXPECT_EQ(p_->check_update(p_, nullptr, "video/mpeg", nullptr, 1), 1);
    const std::string empty = "<DIDL-Lite xmlns=\"urn:schemas-upnp-org:metadata-1-0/DIDL-Lite/\"/>";
    xmlDoc *doc = pav_xml_parse_memory(empty.c_str(), empty.size());
    EXPECT_EQ(p_->check_update(p_, nullptr, "video/mpeg", doc, 0), 0);
    EXPECT_FALSE(p_->populate(p_, nullptr, doc));
    xmlFreeDoc(doc);
}

TEST_F(SptvPopulator, FixedAnswers) {
    EXPECT_STREQ(p_->id, "9907621a-c0bb-46cb-aca5-c28c9cd24a1f");
    EXPECT_STREQ(pmetadata_sptv_populator_get_id(), p_->id);
    EXPECT_EQ(p_->external_resource_enabled, 1);
    EXPECT_EQ(p_->internal_resource_enabled, 0);
    EXPECT_FALSE(p_->is_mime_type_supported(p_, "video/mpeg"));
    EXPECT_FALSE(p_->is_upload_mime_type_supported(p_, "video/mpeg"));
    pu_str_array list;
    pu_str_array_init(&list);
    // Both calls succeed yet add nothing, so one check of the shared list covers the two of them.
    EXPECT_TRUE(p_->get_protocol_info_list(p_, "video/mpeg", &list));
    EXPECT_TRUE(p_->get_upload_profile_list(p_, "video/mpeg", &list));
    EXPECT_EQ(list.list.used, 0u);
    pu_str_array_free(&list);
    EXPECT_FALSE(p_->set_parameter(p_, "anything", "x"));
    const void *out = nullptr;
    EXPECT_FALSE(p_->get_parameter(p_, "anything", &out));
    // The test populates nothing, so only registration is checked: post_populate is accepted and
    // post_add refused. Removal is given the same name, function and data as the add.
    auto hook = [](pmetadata_populator *, pmedia_metadata *, xmlDoc *, void *, void *) -> pu_bool {
        return true;
    };
    EXPECT_TRUE(p_->add_hook(p_, "post_populate", hook, nullptr));
    EXPECT_FALSE(p_->add_hook(p_, "post_add", hook, nullptr));
    EXPECT_TRUE(p_->remove_hook(p_, "post_populate", hook, nullptr));
}

// One byte of content is enough for rec.m2ts to be a target, so the answer rests on the path
// naming a file and on a MIME type being given, not on the stream inside. A missing path, a
// directory, a null type and a null source are each refused.
TEST_F(SptvPopulator, TargetsExistingFilesOnly) {
    pu_testing::scratch_dir dir;
    const std::string file = dir.file("rec.m2ts");
    ASSERT_TRUE(pu_testing::write_file(file, "x"));
    const struct {
        std::string path;
        const char *mime;
        bool target;
    } cases[] = {
        {file, "video/mpeg", true},
        {file, nullptr, false},
        {dir.file("missing.m2ts"), "video/mpeg", false},
        {dir.path(), "video/mpeg", false},
    };
    for (const auto &c : cases) {
        pmedia_source *source = pmedia_file_source_create();
        ASSERT_TRUE(pmedia_file_source_set_path(source, c.path.c_str()));
        EXPECT_EQ(p_->is_target(p_, source, c.mime, nullptr) != 0, c.target) << c.path;
        source->free(source);
    }
    EXPECT_FALSE(p_->is_target(p_, nullptr, "video/mpeg", nullptr));
}

}  // namespace
