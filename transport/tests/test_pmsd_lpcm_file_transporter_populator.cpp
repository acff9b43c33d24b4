// The LPCM file transporter populator: the label and the time-seek announcement on the first
// res without reading the file, its refusals, its entries, and the protocolInfo list.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "av/pav_xml.h"
#include "media/pmedia_metadata.h"
#include "media/pmedia_source.h"
#include "metadata/pmetadata_didl.h"
#include "testing/pu_test_support.h"
#include "transport/pmsd_lpcm_file_transporter_populator.h"

namespace {

// Runs the populator on DIDL items built in memory and checks the attributes it writes to their
// res. The fixture creates a populator for each test and keeps the documents and metadata that
// item() and over() hand out until TearDown. A test passes both to populate() and reads the
// outcome back through attr(). The remaining tests cover the populator's other entries, its hook
// and the list of protocolInfo strings.
constexpr const char *kFlags = "DLNA.ORG_FLAGS=01700000000000000000000000000000";

// Counts its calls through user, which must point to an int that lives as long as the hook is
// registered. The result also reports whether argument was null.
pu_bool count_hook(pmetadata_populator *, pmedia_metadata *, xmlDoc *, void *argument, void *user) {
    ++*static_cast<int *>(user);
    return argument == nullptr;
}

// Owns what the helpers create, so a test must not free an item or metadata object it got from
// them.
struct populator : ::testing::Test {
    pu_testing::scratch_dir dir;
    pmetadata_populator *p = nullptr;
    std::vector<xmlDoc *> docs;
    std::vector<pmedia_metadata *> metadata;

    void SetUp() override {
        p = pmsd_lpcm_file_transporter_populator_create();
        ASSERT_NE(p, nullptr);
    }
    // googletest runs this even after a failed SetUp, which is why p may still be null here.
    void TearDown() override {
        for (xmlDoc *d : docs) xmlFreeDoc(d);
        for (pmedia_metadata *m : metadata) m->free(m);
        if (p != nullptr) p->destroy(p);
    }

    // A null protocol_info removes the attribute, giving an item whose res has none; otherwise the
    // given string replaces the one the new item came with.
    xmlDoc *item(const char *protocol_info) {
        xmlDoc *d = pmetadata_didl_create_item("1", "0", nullptr, "audio/L16");
        EXPECT_NE(d, nullptr);
        docs.push_back(d);
        if (protocol_info != nullptr)
            EXPECT_TRUE(pav_xml_set_attribute(res(d), "protocolInfo", protocol_info));
        else
            EXPECT_TRUE(pav_xml_remove_attribute(res(d), "protocolInfo"));
        return d;
    }
    static xmlNode *res(xmlDoc *d) {
        xmlNode *it = pav_xml_find_element(xmlDocGetRootElement(d)->children, "item");
        return pav_xml_find_element(it->children, "res");
    }
    // A file source over a path that need not exist: the populator never reads it.
    pmedia_metadata *over(const std::string &path) {
        // The local source handle is released once the metadata has taken the source; the metadata
        // itself is kept for TearDown.
        pmedia_metadata *m = pmedia_metadata_create();
        pmedia_source *source = pmedia_file_source_create();
        EXPECT_TRUE(pmedia_file_source_set_path(source, path.c_str()));
        EXPECT_TRUE(m->set_source(m, source));
        source->free(source);
        metadata.push_back(m);
        return m;
    }
    // Gives "(none)" for a missing attribute, which keeps it apart from an empty one. The text may
    // lie in v, so it is copied into out before the array is freed.
    static std::string attr(xmlDoc *d, const char *name) {
        pu_uchar_array v;
        pu_uchar_array_init(&v);
        const char *text = pav_xml_get_attribute_value2(res(d), name, &v);
        std::string out = text != nullptr ? text : "(none)";
        pu_array_free(&v);
        return out;
    }
};

// DLNA.ORG_OP ends up as 11 whatever was there: 01 is overwritten in place, a missing one is put
// in front of the other parameters, and a lone "*" is replaced by it. The remaining parameters
// keep their order and values.
TEST_F(populator, announces_time_seek_on_the_first_res_unprobed) {
    const struct {
        std::string given;
        std::string expected;
    } cases[] = {
        {"http-get:*:audio/L16;rate=44100;channels=2:DLNA.ORG_PN=LPCM;DLNA.ORG_OP=01;" +
             std::string(kFlags),
         "http-get:*:audio/L16;rate=44100;channels=2:DLNA.ORG_PN=LPCM;DLNA.ORG_OP=11;" +
             std::string(kFlags)},
        {"http-get:*:audio/L16;rate=48000;channels=1:DLNA.ORG_CI=0",
         "http-get:*:audio/L16;rate=48000;channels=1:DLNA.ORG_OP=11;DLNA.ORG_CI=0"},
        {"http-get:*:audio/L16;rate=48000;channels=1:*",
         "http-get:*:audio/L16;rate=48000;channels=1:DLNA.ORG_OP=11"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.given);
        xmlDoc *d = item(c.given.c_str());
        // The path names a file that was never created, so success here shows that the
        // announcement comes from the protocolInfo alone.
        ASSERT_TRUE(p->populate(p, over(dir.file("missing.lpcm")), d));
        EXPECT_EQ(attr(d, "protocolInfo"), c.expected);
        EXPECT_EQ(attr(d, "pemra:transporter"), "lpcm_file");
    }
    // Without a protocolInfo, or with one of three fields, nothing is populated.
    EXPECT_FALSE(p->populate(p, over(dir.file("missing.lpcm")), item(nullptr)));
    // The fourth field is absent, so there is nowhere to announce the seek; the res must then also
    // stay without a transporter label.
    xmlDoc *short_info = item("http-get:*:audio/L16");
    EXPECT_FALSE(p->populate(p, over(dir.file("missing.lpcm")), short_info));
    EXPECT_EQ(attr(short_info, "pemra:transporter"), "(none)");
}

// The type checks accept audio/L16 with or without parameters and refuse a null type, and uploads
// are refused even for audio/L16.
TEST_F(populator, has_the_shape_of_a_populator) {
    EXPECT_STREQ(p->id, "6c2e2a03-7abb-4605-8b4d-b2502cdf9fd7");
    EXPECT_STREQ(pmsd_lpcm_file_transporter_populator_get_id(), p->id);
    EXPECT_TRUE(p->is_mime_type_supported(p, "audio/L16;rate=44100;channels=2"));
    EXPECT_FALSE(p->is_mime_type_supported(p, "audio/mpeg"));
    EXPECT_FALSE(p->is_mime_type_supported(p, nullptr));
    EXPECT_FALSE(p->is_upload_mime_type_supported(p, "audio/L16"));
    const std::string file = dir.file("a.lpcm");
    ASSERT_TRUE(pu_testing::write_file(file, std::string(400, '\0')));
    pmedia_source *source = pmedia_file_source_create();
    ASSERT_TRUE(pmedia_file_source_set_path(source, file.c_str()));
    EXPECT_TRUE(p->is_target(p, source, "audio/L16", nullptr));
    EXPECT_FALSE(p->is_target(p, source, "audio/mpeg", nullptr));
    EXPECT_FALSE(p->is_target(p, source, nullptr, nullptr));
    // The same source now points at a directory: a matching mime type is not enough for a target.
    ASSERT_TRUE(pmedia_file_source_set_path(source, dir.path().c_str()));
    EXPECT_FALSE(p->is_target(p, source, "audio/L16", nullptr));
    source->free(source);
    // The two calls differ only in the last argument, so that alone turns the answer from 1 to 0.
    EXPECT_EQ(p->check_update(p, nullptr, "audio/L16", nullptr, 0), 1);
    EXPECT_EQ(p->check_update(p, nullptr, "audio/L16", nullptr, 1), 0);

    int calls = 0;
    // Only post_populate is accepted of the two names tried. Had the refused call registered the
    // hook anyway, the count checked below could be too high.
    EXPECT_FALSE(p->add_hook(p, "pre_populate", count_hook, &calls));
    ASSERT_TRUE(p->add_hook(p, "post_populate", count_hook, &calls));
    EXPECT_TRUE(p->populate(p, over(file), item("http-get:*:audio/L16:*")));
    EXPECT_FALSE(p->populate(p, over(file), item(nullptr)));
    // One of the two populate calls succeeds, and the hook runs for that one only; the item
    // without a protocolInfo fails and leaves the count at 1.
    EXPECT_EQ(calls, 1);
    // Removal takes the same name, function and user pointer as the registration. It comes before
    // calls goes out of scope, while the populator lives on until TearDown.
    ASSERT_TRUE(p->remove_hook(p, "post_populate", count_hook, &calls));
}

// The list is both input and output: the string already in it is left untouched at position 0, and
// a copy with DLNA.ORG_OP raised from 10 to 11 is appended behind it.
TEST_F(populator, appends_the_rewritten_protocol_info_strings) {
    pu_str_array list;
    pu_str_array_init(&list);
    const std::string given =
        "http-get:*:audio/L16;rate=48000;channels=1:DLNA.ORG_PN=LPCM;DLNA.ORG_OP=10;"
        "DLNA.ORG_CI=1;" +
        std::string(kFlags);
    ASSERT_TRUE(pu_str_array_cato(&list, given.c_str()));
    ASSERT_TRUE(p->get_protocol_info_list(p, "audio/L16", &list));
    // Stops the test before position 1 is read if nothing was appended.
    ASSERT_EQ(pu_array_count(&list.list), 2u);
    EXPECT_EQ(pu_str_array_get_pos(&list, 0), given);
    EXPECT_EQ(pu_str_array_get_pos(&list, 1),
              "http-get:*:audio/L16;rate=48000;channels=1:DLNA.ORG_PN=LPCM;DLNA.ORG_OP=11;"
              "DLNA.ORG_CI=1;" +
                  std::string(kFlags));
    pu_str_array_free(&list);
}

}  // namespace
