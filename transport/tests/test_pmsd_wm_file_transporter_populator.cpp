// The WM file transporter populator: which res elements it labels (audio always, WMV only with
// a Simple Index Object, internal ones never), the rebuilt protocolInfo, its refusals, and the
// protocolInfo list.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "av/pav_xml.h"
#include "media/pmedia_metadata.h"
#include "media/pmedia_source.h"
#include "media/pmedia_wm.h"
#include "media/pmedia_wm_info.h"
#include "metadata/pmetadata_didl.h"
#include "testing/pu_test_support.h"
#include "transport/pmsd_wm_file_transporter_populator.h"

namespace {

// Goes in at the end of the WMV protocolInfo and is expected back unchanged, so the test shows
// that the rewrite alters the OP digits and leaves later parameters alone.
constexpr const char *kFlags = "DLNA.ORG_FLAGS=01700000000000000000000000000000";

// Adapter to the untyped free callback that pmedia_format_metadata_create takes. The cast holds
// only because wm() attaches nothing but a pmedia_wm_info to metadata created with it.
void free_wm(void *info) {
    pmedia_wm_info_free(static_cast<pmedia_wm_info *>(info));
}

// The fixture owns each document and metadata object its helpers make, so a test can pass item()
// and wm() results straight to populate and never free them. Both helpers register what they
// create, and TearDown releases it even when an assertion has ended the test early.
struct populator : ::testing::Test {
    pu_testing::scratch_dir dir;
    pmetadata_populator *p = nullptr;
    std::vector<xmlDoc *> docs;
    std::vector<pmedia_metadata *> metadata;

    void SetUp() override {
        p = pmsd_wm_file_transporter_populator_create();
        ASSERT_NE(p, nullptr);
        // 64 zero bytes carry no ASF header, so the file only gives the source a path that exists.
        // Whether there is an index is decided by the flag that wm() sets.
        ASSERT_TRUE(pu_testing::write_file(dir.file("f.asf"), std::string(64, '\0')));
    }
    void TearDown() override {
        for (xmlDoc *d : docs) xmlFreeDoc(d);
        for (pmedia_metadata *m : metadata) m->free(m);
        // TearDown also runs after a failed assertion in SetUp, so the create call may have
        // returned NULL.
        if (p != nullptr) p->destroy(p);
    }
    // An item with one res per protocolInfo (NULL: a res without one).
    xmlDoc *item(std::initializer_list<const char *> infos) {
        xmlDoc *d = pmetadata_didl_create_item("1", "0", nullptr, "video/x-ms-wmv");
        docs.push_back(d);
        xmlNode *it = pav_xml_find_element(xmlDocGetRootElement(d)->children, "item");
        // The new item already has a res of its own. It is looked up before others are added, so
        // that the removal below takes this one and not one of the test's.
        xmlNode *first = pav_xml_find_element(it->children, "res");
        for (const char *info : infos) {
            // With a null namespace argument xmlNewChild gives the child its parent's namespace,
            // so these elements match the item they are put in.
            xmlNode *r = xmlNewChild(it, nullptr, BAD_CAST "res", BAD_CAST "http://h/x");
            if (info != nullptr) {
                EXPECT_TRUE(pav_xml_set_attribute(r, "protocolInfo", info));
            }
        }
        // xmlFreeNode does not detach a node from its tree, so the unlink must come first.
        // Afterwards the res elements stand in the order of infos, which lets the tests address
        // them by index.
        xmlUnlinkNode(first);
        xmlFreeNode(first);
        return d;
    }
    pmedia_metadata *wm(bool indexed) {
        pmedia_format_metadata *m =
            pmedia_format_metadata_create(pmedia_wm_metadata_get_type_id(), free_wm);
        pmedia_wm_info *info = pmedia_wm_info_create();
        info->has_simple_index = indexed ? 1 : 0;
        // From here the test no longer frees the info itself; free_wm, registered at creation, is
        // the release for it.
        pmedia_format_metadata_set_info(m, info);
        pmedia_source *source = pmedia_file_source_create();
        EXPECT_TRUE(pmedia_file_source_set_path(source, dir.file("f.asf").c_str()));
        EXPECT_TRUE(m->base.set_source(&m->base, source));
        // The local handle is given up once the metadata has been given the source. Only the
        // metadata goes on the fixture's list for TearDown.
        source->free(source);
        metadata.push_back(&m->base);
        return &m->base;
    }
    // Gives one entry per child element of the item, with "-" where the attribute is missing.
    // Because absent values keep their place, entry 2 here belongs to the third string passed to
    // item().
    static std::vector<std::string> attrs(xmlDoc *d, const char *name) {
        std::vector<std::string> out;
        xmlNode *it = pav_xml_find_element(xmlDocGetRootElement(d)->children, "item");
        for (xmlNode *n = it->children; n != nullptr; n = n->next) {
            if (n->type != XML_ELEMENT_NODE) continue;
            pu_uchar_array v;
            pu_uchar_array_init(&v);
            const char *t = pav_xml_get_attribute_value2(n, name, &v);
            // The returned text may lie in v, so it is copied into a std::string before v is
            // freed.
            out.push_back(t != nullptr ? t : "-");
            pu_array_free(&v);
        }
        return out;
    }
};

// In DLNA.ORG_OP the first digit stands for time seeking and the second for byte ranges. Going
// from 01 to 11 thus adds time seeking and keeps ranges, which for video is expected only with an
// index.
TEST_F(populator, labels_audio_always_and_video_only_with_an_index) {
    const std::string wmv =
        "http-get:*:video/x-ms-wmv:DLNA.ORG_PN=WMVMED_BASE;DLNA.ORG_OP=01;DLNA.ORG_CI=0;" +
        std::string(kFlags);
    const std::string wma = "http-get:*:audio/x-ms-wma:DLNA.ORG_PN=WMABASE;DLNA.ORG_OP=01";
    const std::string internal = "internal:127.0.0.1:audio/x-ms-wma:*";
    for (bool indexed : {false, true}) {
        SCOPED_TRACE(indexed);
        // The res without protocolInfo and the internal one stand between the two candidates, so
        // the audio result at index 3 also proves that skipping an element does not end the walk.
        // Each round builds a new document, since populate changes the one it gets.
        xmlDoc *d = item({wmv.c_str(), nullptr, internal.c_str(), wma.c_str()});
        ASSERT_TRUE(p->populate(p, wm(indexed), d));
        const std::vector<std::string> infos = attrs(d, "protocolInfo");
        const std::vector<std::string> labels = attrs(d, "pemra:transporter");
        ASSERT_EQ(infos.size(), 4u);
        EXPECT_EQ(infos[0], indexed ? "http-get:*:video/x-ms-wmv:DLNA.ORG_PN=WMVMED_BASE;"
                                      "DLNA.ORG_OP=11;DLNA.ORG_CI=0;" +
                                          std::string(kFlags)
                                    : wmv);
        EXPECT_EQ(labels[0], indexed ? "wm_file" : "-");
        EXPECT_EQ(infos[2], internal);
        EXPECT_EQ(labels[2], "-");
        // No choice on indexed here: the audio entry must come out the same in both rounds.
        EXPECT_EQ(infos[3], "http-get:*:audio/x-ms-wma:DLNA.ORG_PN=WMABASE;DLNA.ORG_OP=11");
        EXPECT_EQ(labels[3], "wm_file");
        EXPECT_EQ(labels[1], "-");
    }
    // The metadata has an index, so the refusal can come only from the text that does not parse as
    // a protocolInfo.
    EXPECT_FALSE(p->populate(p, wm(true), item({"not a protocolInfo"})));
    EXPECT_TRUE(p->is_mime_type_supported(p, "audio/x-ms-wma"));
    EXPECT_TRUE(p->is_mime_type_supported(p, "video/x-ms-asf"));
    EXPECT_FALSE(p->is_mime_type_supported(p, "video/mp4"));
    EXPECT_STREQ(pmsd_wm_file_transporter_populator_get_id(),
                 "7bee4e9e-89a8-4620-8771-8928acdb7b2a");
}

TEST_F(populator, appends_the_rewritten_protocol_info_strings) {
    pu_str_array list;
    pu_str_array_init(&list);
    ASSERT_TRUE(pu_str_array_cato(&list,
                                  "http-get:*:audio/x-ms-wma:DLNA.ORG_PN=WMABASE;"
                                  "DLNA.ORG_OP=01;DLNA.ORG_CI=0"));
    ASSERT_TRUE(pu_str_array_cato(&list, "http-get:*:video/x-ms-asf:*"));
    // The list is both input and output: two strings go in and two rewritten ones are added, which
    // makes the count 4 with the results at positions 2 and 3. No metadata is passed, so the video
    // entry is rewritten without an index to consult.
    ASSERT_TRUE(p->get_protocol_info_list(p, "audio/x-ms-wma", &list));
    ASSERT_EQ(pu_array_count(&list.list), 4u);
    EXPECT_STREQ(pu_str_array_get_pos(&list, 2),
                 "http-get:*:audio/x-ms-wma:DLNA.ORG_PN=WMABASE;DLNA.ORG_OP=11;DLNA.ORG_CI=0");
    // A fourth field of "*" is replaced by the OP parameter, not extended with it.
    EXPECT_STREQ(pu_str_array_get_pos(&list, 3), "http-get:*:video/x-ms-asf:DLNA.ORG_OP=11");
    pu_str_array_free(&list);
}

}  // namespace
