// The server's populators: the creator table's order, set-up with the URL base and the common
// populator's configuration (filter "*" and the "Unknown" post-populate hook), seen through a
// whole population of a file, and the restricted setting.
#include <gtest/gtest.h>
#include <string.h>

#include <string>

#include "av/pav_xml.h"
#include "media/pmedia_parser.h"
#include "metadata/pmetadata_didl.h"
#include "server/app/dms_cache_store.h"
#include "server/app/dms_populators.h"
#include "testing/pu_test_support.h"
#include "transport/pmsd_thumbnailer_cache_file_populator.h"
#include "util/pu_file.h"
#include "util/pu_xml_dom.h"

namespace {

// The test pins positions and not just names, so inserting or moving a creator fails it until the
// indexes here are brought into line. With 39 entries the last index is 38.
TEST(DmsPopulators, CreatorTableOrder) {
    uint32_t count = 0;
    const dms_populator_creator *table = dms_populators_get_creator_table(&count);
    ASSERT_EQ(count, 39u);
    EXPECT_STREQ(table[0].name, "LPCM");
    EXPECT_STREQ(table[19].name, "DTCP base");
    EXPECT_STREQ(table[20].name, "common");
    EXPECT_NE(table[20].create, nullptr);
    EXPECT_STREQ(table[38].name, "WM internal resource");
}

class DmsPopulatorsSetup : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(dms_populators_init(&populators_));
        // Set before the set-up on purpose: the check after dms_populators_setup shows that it
        // keeps the value of 1048576.
        dms_populators_set_max_heap_size(&populators_, 1 << 20);
        dms_populators_config config = {};
        config.base_path = "/dms/media/";
        ASSERT_TRUE(dms_populators_setup(&populators_, &config));
        EXPECT_EQ(populators_.max_heap_size, 1u << 20);
        // The directories are made one level at a time, parent first. Their names matter, because
        // the album title expected below, "album (music)", is made from them.
        ASSERT_TRUE(pu_dir_make(dir_.file("music").c_str()));
        ASSERT_TRUE(pu_dir_make(dir_.file("music/album").c_str()));
        path_ = dir_.file("music/album/t.mp3");
        // The file holds no tags, so artist, genre and creator have nothing to come from but the
        // "Unknown" hook.
        ASSERT_TRUE(pu_testing::write_file(path_, "not really mp3"));
        ASSERT_TRUE(pmedia_parse_file(nullptr, path_.c_str(), "audio/mpeg", &metadata_));
    }
    void TearDown() override {
        // The pointer is still null when SetUp stopped before the parse.
        if (metadata_) metadata_->free(metadata_);
        dms_populators_free(&populators_);
    }
    // Runs one whole population on a new item and returns the value of an XPath expression on the
    // result. The metadata is shared by the calls while the document is new, so a changed setting
    // shows in the next call.
    std::string populate(const std::string &what) {
        xmlDoc *doc = pmetadata_didl_create_item("FS-1", "FS-0", nullptr, "audio/mpeg");
        EXPECT_NE(doc, nullptr);
        pmetadata_populator_manager_populate_new(&populators_.manager, metadata_, doc);
        pu_uchar_array text;
        pu_uchar_array_init(&text);
        EXPECT_NE(pu_xml_dom_doc_dump(doc, &text, true), nullptr);
        xmlFreeDoc(doc);
        const std::string file = dir_.file("out.xml");
        // The length is passed explicitly, so the text need not end in a null byte.
        pu_testing::write_file(file, std::string(static_cast<const char *>(text.data), text.used));
        pu_array_free(&text);
        // Error output is merged in, so a missing tool or a bad expression appears in the failed
        // comparison and not as an empty value.
        std::string out = pu_testing::run_command(
            "xmllint --xpath " + pu_testing::shell_quote(what) + " " + file + " 2>&1");
        while (!out.empty() && out.back() == '\n') out.pop_back();
        return out;
    }

    pu_testing::scratch_dir dir_;
    dms_populators populators_;
    std::string path_;
    pmedia_metadata *metadata_ = nullptr;
};

TEST_F(DmsPopulatorsSetup, PopulatesWithTheBaseAndTheUnknownHook) {
    // local-name() leaves out the namespace, so no prefix has to be registered with xmllint.
    const std::string item = "//*[local-name()='item']";
    // The URL joins the configured base path and the item id FS-1; the address and port stay
    // placeholders at this stage.
    EXPECT_EQ(populate("string(" + item + "/*[local-name()='res'][1])"),
              "http://[[IP]]:[[PORT]]/dms/media/FS-1_C0.mp3");
    EXPECT_EQ(populate("string(" + item + "/*[local-name()='album'])"), "album (music)");
    EXPECT_EQ(populate("string(" + item + "/*[local-name()='artist'])"), "Unknown");
    EXPECT_EQ(populate("string(" + item + "/*[local-name()='genre'])"), "Unknown");
    EXPECT_EQ(populate("string(" + item + "/*[local-name()='creator'])"), "Unknown");
    EXPECT_EQ(populate("string(" + item + "/@restricted)"), "1");

    ASSERT_TRUE(dms_populators_set_restricted(&populators_, 0));
    // The setting takes effect without another set-up.
    EXPECT_EQ(populate("string(" + item + "/@restricted)"), "0");
    EXPECT_EQ(populate("string(" + item + "/@*[local-name()='dlnaManaged'])"), "00000014");
    // 0 is accepted above, while 2 is refused.
    EXPECT_FALSE(dms_populators_set_restricted(&populators_, 2));
}

// The cacher the thumbnailer cache-file populator holds after set-up: the store's when it is
// enabled, none otherwise.
TEST(DmsPopulators, ThumbnailerCacheFilePopulatorGetsTheEnabledCache) {
    for (const bool enabled : {true, false}) {
        SCOPED_TRACE(enabled);
        dms_populators populators;
        ASSERT_TRUE(dms_populators_init(&populators));
        // The store is cleared and not opened: the test compares the address of its cacher and
        // does not use it.
        dms_cache_store store = {};
        store.enabled = enabled;
        dms_populators_config config = {};
        config.base_path = "/dms/media/";
        config.cache_store = &store;
        ASSERT_TRUE(dms_populators_setup(&populators, &config));
        const void *held = nullptr;
        pmetadata_populator_manager_for_each(
            &populators.manager,
            [](pmetadata_populator *p, void *user) -> int32_t {
                // Other populators return 1 and the one looked for returns 0. The lambda captures
                // nothing, so the result goes out through the user pointer, which is the address
                // of held.
                if (strcmp(p->id, pmsd_thumbnailer_cache_file_populator_get_id()) != 0) return 1;
                p->get_parameter(p, pmsd_thumbnailer_cache_file_populator_parameter_name_cacher(),
                                 static_cast<const void **>(user));
                return 0;
            },
            &held);
        // held points to the place where the populator keeps its cacher pointer. It is therefore
        // not null even with the store disabled; the null is found one level further in.
        ASSERT_NE(held, nullptr);
        EXPECT_EQ(*static_cast<pmsd_cacher *const *>(held), enabled ? &store.cacher : nullptr);
        dms_populators_free(&populators);
    }
}

TEST(DmsPopulators, RestrictedNeedsTheCommonPopulator) {
    dms_populators populators;
    ASSERT_TRUE(dms_populators_init(&populators));
    // init alone adds no common populator, so without dms_populators_setup there is nothing to
    // take the setting.
    EXPECT_FALSE(dms_populators_set_restricted(&populators, 0));
    dms_populators_free(&populators);
}

}  // namespace
